// The parsed configuration of one backtest engine. Every engine keeps its own
// copy; copying adds a reference to each host value it holds.
#pragma once

#include <string>
#include <vector>

#include "core/BacktestDataType.h"
#include "core/BacktestTypes.h"
#include "core/OrderCodes.h"
#include "krv/dictionary.h"
#include "krv/table.h"
#include "krv/types.h"

namespace krv {
namespace BacktestPlugin {

struct BacktestConfig {
    int startDate = 0;
    int endDate = 0;
    // The no-frequency flag: the engine constructor sets it when the
    // configured frequency was 0 or less (and then uses 1000 ms).
    bool stockEngineFlag = false;
    long long frequency = 0;
    long long depth = 5;
    double cash = 0;
    double commission = 0;
    double tax = 0;
    bool msgAsTable = false;
    int dataType = DATA_TICK;  // a BacktestDataType code
    int matchingMode = 0;
    int latency = 0;
    bool enableSubscriptionToTickQuotes = false;
    int outputQueuePosition = 0;
    double matchingRatio = NULL_DOUBLE;
    double orderBookMatchingRatio = NULL_DOUBLE;
    bool outputOrderInfo = false;
    double maintenanceMargin = 0;
    bool addTimeColumnInIndicator = false;
    bool createdByBacktester = false;
    bool isJIT = false;
    bool enableAlgoOrder = false;
    bool dailySettlementTriggered = false;
    bool enableIndicatorOptimize = false;
    bool hasInitialPosition = false;
    std::string futuresType = "commodity";
    BondMarket bondMarket = BondMarket::INTERBANK;
    bool tradeInLots = true;
    bool isMultiAssetAccount = false;
    bool outputSeqNum = false;
    bool outputTradeSeqNum = false;
    bool multiAssetQuoteUnifiedInput = true;
    bool msgAsPiecesOnSnapshot = false;
    bool enableMinimumPerTransactionFee = false;
    bool enableSellCloseRestrict = false;
    bool mutualTrigger = false;
    bool immediateOrderConfirmation = false;
    bool immediateCancel = false;
    Strategy strategy = STOCK;
    std::string benchmark;
    // Kept for the engines; nothing in the add-on fills it.
    std::vector<std::string> benchmarkSymbols;
    TableSP stockDividend;
    double lineOfCredit = 0;
    double marginTradingInterestRate = 0;
    double secuLendingInterestRate = 0;
    bool hasLongConcentration = false;
    bool hasShortConcentration = false;
    bool repayWithoutMarginBuy = false;
    double longConcentration[3] = {0, 0, 0};
    double shortConcentration[3] = {0, 0, 0};
    double marginCallRatio[3] = {0, 0, 0};
    DictionarySP prevClosePrice;
    DictionarySP config;
    DictionarySP context;
    TableSP initialPosition;
    DictionarySP eventCallbacks;

    // Fills the record from the configuration dictionary `dict` (STRING to
    // ANY, already stored in `config`); throws on the first bad key.
    void getBacktestConfig(const DictionarySP& dict, bool isCreatedByBacktester, bool jit);
    // The securities credit keys (account kind 1).
    void getMarginTradingConfig(const DictionarySP& dict);
    // maintenanceMargin of the futures and option accounts (default 0.75).
    void readMaintenanceMargin(const DictionarySP& dict);
    // Checks and keeps the initial-position table ("setLastDayPosition").
    void setPosition(const ConstantSP& table);
    // trade date text -> (symbol -> previous close), from "prevClosePrice".
    DictionarySP convertPreClosePrice(const TableSP& table);
};

// The range checks of "matchingRatio" (0 to 1) and "orderBookMatchingRatio"
// (at least 0) when given (DOUBLE null: not given); a NaN, or either key
// given as a null of a number type, is refused too.
void checkMatchingRatios(const DictionarySP& dict, double matchingRatio, double orderBookMatchingRatio);

}  // namespace BacktestPlugin
}  // namespace krv
