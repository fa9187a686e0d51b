// The bond backtest engine (account kind 4) for two markets: interbank bonds,
// whose snapshots and trade bars feed the simulator's bond engine, and
// exchange bonds, whose quote and trade rows the engine aggregates into books
// itself. What differs between the two markets is one rules row each.
// Declarations are grouped by the source file that defines them.
#pragma once

#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "Bond/BondAccount.h"
#include "Bond/BondAnalytics.h"
#include "Bond/BondCffexQuotationHandler.h"
#include "Bond/BondCffexSnapshot.h"
#include "Bond/DataSourceBond.h"
#include "Stock/PositionStock.h"
#include "XBond/XBondRecords.h"
#include "engine/EngineBase.h"
#include "core/JitCapabilities.h"
#include "orders/UserOrders.h"
#include "results/PositionQuery.h"
#include "results/ReturnSummaryQuery.h"
#include "orders/OpenOrdersQuery.h"
#include "feed/QuotationTables.h"
#include "feed/QuotationFeed.h"
#include "engine/SingleAccountCapabilities.h"
#include "core/TradingDays.h"
#include "indicators/IndicatorSubscriptions.h"
#include "results/RealTimeOutputs.h"
#include "core/PositionLedger.h"
#include "feed/DataSourceSources.h"

namespace krv {
namespace MatchingEnginePlugin {
class XSHEXBondSnapshotEngine;
class XSHEXBondSnapshotHandler;
}

namespace BacktestPlugin {

// What a bond market kind fixes.
// Bond order types as the bond simulator reads them.
enum class BondOrderType : int {
    LIMIT = 1,
    MARKET_CANCEL_REST = 3,  // a market order whose rest is cancelled
    LAST_PRICE = 5,          // at the last price; sent as MARKET_CANCEL_REST
};

inline BondOrderType bondOrderType(OrderTypeCode type) { return static_cast<BondOrderType>(type); }
inline OrderTypeCode orderTypeOf(BondOrderType type) { return static_cast<OrderTypeCode>(type); }

struct BondMarketRules {
    BondMarket bondMarket;
    const char* exchange;        // the simulator's exchange code
    const char* channelDefault;  // the order channel when a message leaves it empty (none: nullptr)
    bool barData;                // minute and day trade bars (data types 3, 4) are taken
    bool matchingModeThree;      // orders may be filled at once (matching mode 3)
    bool backtesterOnly;         // only createBacktester may make the engine
    bool exchangeFigures;        // accrued interest and full price are the latest exchange figures
    bool klineIndicator;         // "kline" indicators may be subscribed
};
const BondMarketRules& bondMarketRules(BondMarket bondMarket);

// The latest trade-derived figures of one bond.
struct BondLastestInfos {
    bool hasTradePrice = false;
    double yield = 0;  // a fraction, except as a bar row gives it
    double accruedInterest = 0;
    double fullPrice = 0;
};

// The last exchange trade row read.
struct CffexTransaction {
    std::string symbol;
    std::string symbolName;
    long long timestamp = 0;
    long long tradeTime = 0;
    long long tradeVolume = 0;
    double tradeClean = 0;
    double tradeAccruedInterest = 0;
    double tradeDirty = 0;
    double yield = 0;
    double tradeValue = 0;
    int tradeType = 0;
};

// What the exchange path keeps per aggregator symbol number, found on first
// use instead of by name for every book: the bond's latest figures, its
// last-price entry (entries of both maps are never removed) and its handler
// in the matching engine, held so that it outlives a call that removes it
// (an output callback may stop its symbol) and fetched again once the
// engine's handler epoch has moved.
struct CffexSymbolSlots {
    BondLastestInfos* latest = nullptr;
    double* lastPrice = nullptr;
    std::shared_ptr<MatchingEnginePlugin::XSHEXBondSnapshotHandler> matcher;
    long long matcherEpoch = 0;
};

// What the interbank path keeps per bond, found by one lookup per row
// instead of one per map: the bond's latest figures and last-price entry
// (entries of both maps are never removed) and its handler in the matching
// engine per quote channel, held so that it outlives a call that removes it
// and fetched again once the engine's handler epoch has moved.
struct CfetsSymbolSlots {
    BondLastestInfos* latest = nullptr;
    double* lastPrice = nullptr;
    std::shared_ptr<MatchingEnginePlugin::XSHEXBondSnapshotHandler> matchers[MatchingEnginePlugin::BOND_CHANNELS];
    long long matcherEpochs[MatchingEnginePlugin::BOND_CHANNELS] = {};
};

// The first element of each row of a DOUBLE array column (0 for an empty row
// or a null element), read straight from the column's storage when it has
// one in one block.
struct BondFirstElements {
    ConstantSP column;
    const int* ends = nullptr;
    const double* values = nullptr;
    void bind(const ConstantSP& arrays);
    double at(INDEX row) const;
};

// JIT-mode classes and instances of the engine.
struct BondJITField {
    std::vector<Vortan::JITKalvInstanceSP> snapshotIndicatorInstances;
    std::vector<Vortan::JITKalvInstanceSP> barIndicatorInstances;
    std::vector<Vortan::JITKalvInstanceSP> transactionIndicatorInstances;
    KalvClassSP snapshotIndicatorClass;
    KalvClassSP barIndicatorClass;
    KalvClassSP transactionIndicatorClass;
    KalvClassSP openOrderClass;
    Vortan::JITKalvInstanceSP positionInstance;
    Vortan::JITKalvInstanceSP totalPortfoliosInstance;
};

// The indicator argument of a compiled callback when there is none: the BOOL null.
Vortan::VortanValue bondNoIndicator();
// Calls a compiled callback's native entry (nothing when it has none).
void callBondEntry(const JitCallback& entry, Heap* heap, Vortan::VortanValue* args, int count);

class BondBacktestEngine : public BacktestEngine,
                           public SingleAccountCapabilities,
                           public JitPositionQuery,
                           public JitSnapshotCalls,
                           public PositionQuery,
                           public FillBooking {
public:
    // ==== BondEngine.cpp: construction, set-up and teardown ====
    BondBacktestEngine(Heap* heap, const std::string& name, const BacktestConfig& config, const ConstantSP& reference);
    ~BondBacktestEngine() override;
    void initializeEngine(Heap* heap, const std::vector<FunctionDefSP>& callbacks,
                          const DictionarySP& context) override;
    ConstantSP Uninitialize(Heap* heap) override;
    void setRealTimeOutputTable(Heap* heap, const RealTimeOutputTables& tables) override;
    void setSymbolAssetMap(std::unordered_map<std::string, Strategy>& symbolAssets);
    void updatePosSymbols();
    const BondMarketRules& market() const { return *market_; }
    // The simulator's bond engine behind matchingEngine().
    MatchingEnginePlugin::XSHEXBondSnapshotEngine* simulatorEngine() const { return bondEngine; }

    // ==== BondReference.cpp ====
    void getBondSecurityReferenceData(const TableSP& table);
    void updateAllDates(int date) override;

    // ==== BondQuotation.cpp: intake, interbank rows and bars ====
    void appendQuotationMsg(Heap* heap, const TableSP& table) override;
    TableSP parseOldQuotation(Heap* heap, const TableSP& table);
    void setDataSource(Heap* heap, const TableSP& table) override;
    void refuseNullTradePrices(const TableSP& table) const;
    void cacheDataFromSource() override;
    void clearDataSource() override;
    void updateSnapshotQuotation(Heap* heap, int& first, int end, long long time, bool barEnd, bool final,
                                 long long barTime) override;
    void updateBarQuotation(Heap* heap, const TableSP& table, int& first, int end, bool final) override;
    // Parses the rows first .. end - 1 of the bound table, caching chunks as it goes.
    void walkRows(int first, int end);
    void parseQuotation(int firstSlot, int endSlot);
    void parseCfetsSnapshotQuotationAndUpdateStatus(int firstSlot, int endSlot);
    void updateCfetsQuotation(CfetsSymbolSlots& slot, const std::string& symbol,
                              const std::vector<double>& tradePrices, const std::vector<double>& tradeYields,
                              int row);
    // The row's bond slot, made on first sight.
    CfetsSymbolSlots& cfetsSlot(const std::string& symbol);
    MatchingEnginePlugin::XSHEXBondSnapshotHandler& cfetsMatcher(CfetsSymbolSlots& slot, int channel,
                                                                 const std::string& symbol);
    BondLastestInfos& getLastestInfo(const std::string& symbol, bool mustExist);
    void updateLatestInfo();
    // The same for one trade row of the step.
    void applyTransaction(const CffexTransaction& trade);
    // The last exchange trade row read.
    const CffexTransaction& lastTransaction() const { return lastCffexTransaction; }
    void handleOnBar(Heap* heap, const TableSP& bars, long long barTime);

    // ==== BondJIT.cpp: JIT mode of the interbank path ====
    void prepareJITMode();
    void handleOnBarJIT(Heap* heap, const TableSP& bars);
    void callOnSnapshotJIT(Heap* heap, const TableSP& indicators) override;
    ConstantSP getPositionByJIT(Heap* heap, const std::string& symbol) override;
    ConstantSP getTotalPortfoliosByJIT();
    ConstantSP getOpenOrdersByJIT(const std::string& symbol, const std::vector<long>& orderIds,
                                  const std::string& label);

    // ==== BondCffexQuotationHandler.cpp: the exchange row reader ====
    void parseCffexSnapshotQuotationAndUpdateStatus(int firstSlot, int endSlot);
    // Feeds every group flushed since the last feed to the matching engine, once.
    void feedCffexGroups();
    CffexSymbolSlots& cffexSlot(int symbolId);
    MatchingEnginePlugin::XSHEXBondSnapshotHandler& cffexMatcher(int symbolId);

    // ==== BondCffexSnapshot.cpp ====
    void prepareCFFEXOnSnapshotMsg();
    void prepareCFFEXOnSnapshotMsgJIT();
    // The indicator row table and row buffer of either message form.
    void prepareCFFEXIndicatorRow();
    void handleCFFEXSnapshot(Heap* heap);
    void handleCFFEXSnapshotNonJIT(Heap* heap);
    void handleCFFEXSnapshotJIT(Heap* heap);
    void updateCffexQuotation(int symbolId, const BondCffexTotalQuotation& total);
    void fillCFFEXSnapshotMsg(const std::string& symbol, const BondCffexTotalQuotation& total);
    void appendCFFEXSnapshotIndicator(const std::string& symbol, long long timestamp);

    // ==== BondTransactions.cpp ====
    void handleTransaction(Heap* heap, const TableSP& stepRows);
    void handleTransactionNonJIT(Heap* heap, const TableSP& stepRows);
    void handleTransactionJIT(Heap* heap, const TableSP& stepRows);
    // Prices every trade row of the step on its own bond, in row order.
    void applyStepTrades();
    void subscribeIndicatorImpl(Heap* heap, const ConstantSP& quotationTable) override;

    // ==== BondOrders.cpp ====
    ConstantSP submitUserOrder(Heap* heap, const std::string& label, const ConstantSP& orderMsg, int algoOrderType,
                               const std::string& account) override;
    void submitTradeOrder(Heap* heap, std::vector<GeneralOrderInfo>& orders);
    void rejectUserOrder(Heap* heap, GeneralOrderInfo& order, const std::string& reason);
    // After the account booked a fill: the real-time position and portfolio rows.
    void fillBooked(Heap* heap, const Fill& fill, GeneralOrderInfo& order, const BookedFill& booked) override;
    TradeRoute tradeRoute(const GeneralOrderInfo& order) override;
    void deliverTrades(Heap* heap, FillBatch& batch) override;
    const BondAccount& account() const { return account_; }

    // ==== BondResults.cpp ====
    PosResData preparePosData(Heap* heap, const std::string& symbol, bool checkDates);
    // (accrued interest, full price) per 100 of face value.
    std::pair<double, double> getAccrInterestAndFullBondPrice(Heap* heap, const std::string& symbol, double yield,
                                                              const BondSecuRefData& ref);
    ConstantSP getPosition(Heap* heap, const std::string& symbol) override;
    // Appends the symbol's row to the bound real-time position table.
    void appendRealTimePosition(Heap* heap, const std::string& symbol);
    void computeDailyPosition(Heap* heap);
    void handleAfterTrade(Heap* heap, bool forced) override;
    // The last prices as the account values positions at.
    DayPrices lastDayPrices() const { return DayPrices{clock().tradeDate(), &lastPrices(), true}; }
    double computeNetValue() const;
    // cash, totalMarketValue, totalEquity, netValue, totalReturn, ratio, pnl.
    void getTotalPortfolios(double (&info)[7], bool realTime);
    void computePortfoliosHelper(bool realTime, bool toBoundTable);
    ConstantSP computeRealTimeTotalPortfolios() override;
    ConstantSP getReturnSummary(Heap* heap) override;
    ConstantSP getOpenOrders(Heap* heap, const std::string& symbol, const std::vector<long>& orderIds,
                             const std::string& label, bool withQueuePosition) override;
    // The open orders as dictionaries, the answer to an interpreted strategy.
    ConstantSP getOpenOrderDicts(const std::string& symbol, const std::vector<long>& orderIds,
                                 const std::string& label);

private:
    // The engine's side of the account's updatePosition (BondOrders.cpp).
    class UpdateEffects final : public BondUpdateEffects {
    public:
        explicit UpdateEffects(BondBacktestEngine& engine) : engine_(engine) {}
        void admitUpdate() override;
        double updatePrice(Heap* heap, const std::string& symbol, double price) override;
        long long takeOrderId() override;
        void updateDone(Heap* heap, GeneralOrderInfo& order, double price, const std::string& refusal) override;

    private:
        BondBacktestEngine& engine_;
    };

    const BondMarketRules* market_;
    UpdateEffects updateEffects_{*this};
    // Cash, positions and reservations, fees and the day change.
    BondAccount account_;
    BondQuotationSource quotationSource;
    TransactionMsgDict transactionMsgDict;
    std::unordered_map<std::string, BondLastestInfos> latestInfos;
    BondCffexQuotationHandler cffexQuotationHandler;
    BondCffexSnapshotMsg cffexSnapshotMsg;
    std::vector<CffexSymbolSlots> cffexSlots;
    std::unordered_map<std::string, CfetsSymbolSlots> cfetsSlots;
    // The slots of the cached block's rows (null: not known yet).
    std::vector<CfetsSymbolSlots*> cfetsRowSlots;
    // The best bid and ask price and yield columns of the bound interbank table.
    BondFirstElements cfetsBest[4];
    BondAnalytics analytics;
    CffexTransaction lastCffexTransaction;
    MatchingEnginePlugin::XBondSnapshotExtraInfo cfetsQuote;
    CfetsVecBuffer cfetsBuffer;
    // The simulator's bond engine behind matchingEngine.
    MatchingEnginePlugin::XSHEXBondSnapshotEngine* bondEngine = nullptr;
    // Scratch of the row readers, reused row after row.
    std::string rowSymbol;
    BondCffexOffer bidOffer, askOffer;
    // The exchange trade rows of the current step, in row order (slots reused).
    std::vector<CffexTransaction> stepTrades;
    size_t stepTradeCount = 0;
    // The appended table being read, and the time of the latest bar row.
    TableSP boundTable;
    long long barTime_ = 0;
    ConstantSP tradeTimeKey;
    BondJITField jitFields;
    // The bonds held at the latest day end.
    std::unordered_set<std::string> heldAtDayEnd;
};

// The factory of account kind 4.
BacktestEngineSP makeBondBacktestEngine(Heap* heap, const std::string& name, const BacktestConfig& config,
                                        const ConstantSP& reference);

}  // namespace BacktestPlugin
}  // namespace krv
