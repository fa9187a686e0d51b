// The records that the backtest engine base holds beside its configuration:
// the run loops' scratch arrays, the return-summary series, the quotation
// tail, the matching-engine handles, the strategy callbacks, the account
// records, the algorithm-order state, the flush tables, a quotation cache
// view and the benchmark record.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/EngineRecords.h"
#include "krv/function_def.h"
#include "krv/table.h"
#include "krv/types.h"
#include "krv/vector.h"

namespace krv {
namespace BacktestPlugin {

constexpr int BACKTEST_BATCH = 1024;

// 21 fixed arrays of 1024 entries, zero-filled: 14 of eight bytes, 7 of four
// bytes, in the order below. The run loops read a chunk's symbols into
// `syms`, its timestamps into `times` and its trade dates into `dates`; order
// extraction uses the middle arrays.
struct BacktestBuffers {
    char* syms[BACKTEST_BATCH];
    char* symbolSources[BACKTEST_BATCH];
    char* labels[BACKTEST_BATCH];
    long long times[BACKTEST_BATCH];
    int dates[BACKTEST_BATCH];
    int orderTypes[BACKTEST_BATCH];
    int directions[BACKTEST_BATCH];
    double prices[BACKTEST_BATCH];
    double stopPrices[BACKTEST_BATCH];
    long long qtys[BACKTEST_BATCH];
    long long orderIds[BACKTEST_BATCH];
    int timeInForces[BACKTEST_BATCH];
    double bidPrices[BACKTEST_BATCH];
    int settlTypes[BACKTEST_BATCH];
    int ints2[BACKTEST_BATCH];
    long long bidQtys[BACKTEST_BATCH];
    double askPrices[BACKTEST_BATCH];
    long long askQtys[BACKTEST_BATCH];
    char* channels[BACKTEST_BATCH];
    double doubles2[BACKTEST_BATCH];
    int ints3[BACKTEST_BATCH];

    BacktestBuffers();
};

// The net-value and benchmark series of the return summary.
struct SummaryData {
    VectorSP netValues;  // DOUBLE; the engine constructor appends 1.0
    int countedDays = 0;
    int settledDays = 0;
    int winningDays = 0;
    int turnoverDays = 0;
    double turnoverSum = 0.0;
    bool dayOpen = false;
    bool hasBenchmark = false;
    double benchmarkStartPrice = NULL_DOUBLE;
    VectorSP benchmarkPrices;     // DOUBLE
    VectorSP benchmarkNetValues;  // DOUBLE; the engine constructor appends 1.0
    double maxMarginRatio = 0.0;
    double totalFee = 0.0;
    double financialFee = 0.0;
    double secuLendingFee = 0.0;
    bool positionSettled = false;  // used by the stock, futures and option day ends

    SummaryData();
};

// The rows of the last append kept for the next one: the quotation part and
// two indicator parts.
struct QuotationTail {
    TableSP quotation;
    TableSP indicator;
    TableSP secondIndicator;
};

// The matching engines of the stock kind: Shanghai and Shenzhen for the tick
// data types, one engine for the others.
struct StockEngine {
    ConstantSP xshgEngine;
    ConstantSP xsheEngine;
    ConstantSP singleEngine;
};

// The strategy callbacks and the host functions the engine calls by name.
struct BacktestFunctions {
    FunctionDefSP initialize;
    FunctionDefSP beforeTrading;
    FunctionDefSP onBar;
    FunctionDefSP onTick;
    FunctionDefSP onSnapshot;
    FunctionDefSP afterTrading;
    FunctionDefSP finalize;
    FunctionDefSP onTransaction;
    FunctionDefSP appendMsg;
    FunctionDefSP dropStreamEngine;
    FunctionDefSP createReactiveStateEngine;
};

// The money of one account.
struct AccountInfo {
    double initialCash = 0.0;
    double cash = 0.0;
    double optionMargin = 0.0;
    double futuresPnl = 0.0;
    double futuresMargin = 0.0;
};

// Figures an account-kind engine adds when several accounts are summed.
struct AccountPortfoliosInfo {
    double initialPositionValue = 0.0;
    double margin = 0.0;
    double floatingPnl = 0.0;
    double settledAmount = 0.0;
    double marketValue = 0.0;
    double heldValue = 0.0;
    double optionFloatingPnl = 0.0;
    double totalFee = 0.0;
    double frozenDividendCash = 0.0;
};

// The portfolio figures of one account of a multi-asset backtest, kept by
// the multi-asset engine; the base only holds the record.
struct StrategyPortfoliosData {
    std::unordered_map<std::string, MultiPortfoliosData> accounts;
    // With separate cash each account overwrites these with its own totals
    // whenever it computes its portfolio row; the multi-asset engine sums them.
    double initialEquity = 0.0;
    double margin = 0.0;
    double floatingPnl = 0.0;
    double realizedPnl = 0.0;
    double cash = 0.0;
    double totalMarketValue = 0.0;
    double totalEquity = 0.0;
    double pnl = 0.0;
    double frozenFunds = 0.0;
    double totalFee = 0.0;
};

// The benchmark of an account, shared by the accounts of a multi-asset engine.
struct AccountBenchmark {
    std::string symbol;
    double startPrice = NULL_DOUBLE;
    double lastPrice = NULL_DOUBLE;

    void updateLastPrice(const std::string& symbol, double price);
};

// The record of the last appended message; constructed and destroyed with
// the engine.
struct LastMsgData {
    TableSP table;
};

// One stop-loss and take-profit order registered for monitoring.
struct AlgorithmOrder {
    long long orderId = 0;
    std::string symbol;
    std::string symbolSource;
    AlgoType algoType = AlgoType::NONE;
    long long registeredTradeQty = 0;
    Direction direction = Direction::NONE;
    int triggerKind = 0;  // 0 not triggered, 1 take-profit, 2 stop-loss

    // The record of an accepted order, not yet triggered.
    static AlgorithmOrder registeredFor(const GeneralOrderInfo& order) {
        AlgorithmOrder algo;
        algo.orderId = order.orderId;
        algo.symbol = order.symbol;
        algo.symbolSource = order.symbolSource;
        algo.algoType = order.algoType;
        algo.registeredTradeQty = order.tradeQty;
        algo.direction = order.direction;
        return algo;
    }
};

struct AlgoOrderHandler {
    double takeProfitPrices[BACKTEST_BATCH];
    double slippages[BACKTEST_BATCH];
    long long expireTimes[BACKTEST_BATCH];
    int bidOffsetFlags[BACKTEST_BATCH];
    int askOffsetFlags[BACKTEST_BATCH];
    std::unordered_map<std::string, std::vector<AlgorithmOrder>> symbolAlgoOrders;
    std::unordered_map<long long, GeneralOrderInfo> algoOrderStates;
    std::unordered_set<long long> cancelRequestedIds;

    AlgoOrderHandler();
};

// One leg of a two-sided bond quote.
struct BondBilateralOrder {
    double price = 0;
    long long qty = 0;
    int direction = 0;
};

// The tables a flush hands to the callback step; an entry a builder does not
// set is null.
struct SnapshotTables {
    TableSP snapshotTable;
    TableSP barFirstRows;
    TableSP barLastRows;
};

// The per-column view of a cached block of quotation rows, indexed by the
// row's position in the block.
struct GeneralQuotationCache {
    char** symbols = nullptr;
    char** symbolSources = nullptr;
    const long long* timestamps = nullptr;
    const int* tradeDates = nullptr;
    const double* open = nullptr;
    const double* low = nullptr;
    const double* high = nullptr;
    const double* close = nullptr;
    const long long* volume = nullptr;
    const double* upLimitPrice = nullptr;
    const double* downLimitPrice = nullptr;
    const double* prevClosePrice = nullptr;
    const double* lastPrice = nullptr;
    const long long* totalBidQty = nullptr;
    const long long* totalOfferQty = nullptr;
};

// Strategy callback kind (UserCallbackType value) -> the callback's name.
extern const std::unordered_map<int, std::string> callbackNames;

}  // namespace BacktestPlugin
}  // namespace krv
