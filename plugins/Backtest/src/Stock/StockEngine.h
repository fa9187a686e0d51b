// The stock account engine (account kind 0): picks its matching engines and
// run loop by data type, feeds quotation rows straight into the simulator's
// per-symbol handlers, checks orders and has its account (StockAccount)
// freeze, book and settle them, and reports positions, portfolios, today's
// profit and loss and the return summary.
// Declarations are grouped by the source file that defines them.
#pragma once

#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "QuoteRecords.h"
#include "Stock/PositionStock.h"
#include "Stock/StockAccount.h"
#include "engine/EngineBase.h"
#include "core/JitCapabilities.h"
#include "engine/SingleAccountCapabilities.h"
#include "feed/TickQuotations.h"
#include "orders/AlgoSubOrders.h"
#include "core/MultiAssetAccount.h"
#include "orders/UserOrders.h"
#include "results/PositionQuery.h"
#include "results/ReturnSummaryQuery.h"
#include "orders/OpenOrdersQuery.h"
#include "feed/QuotationTables.h"
#include "feed/QuotationFeed.h"
#include "core/TradingDays.h"
#include "indicators/IndicatorSubscriptions.h"
#include "results/RealTimeOutputs.h"
#include "results/TodayPnlQuery.h"
#include "core/HeldSimulator.h"
#include "core/PositionLedger.h"
#include "feed/DataSourceSources.h"

namespace krv {

class QuotationHandler;

namespace MatchingEnginePlugin {
class StockSnapshotEngine;
class MidLowSnapshotEngine;
class StockTickEngine;
}  // namespace MatchingEnginePlugin

namespace BacktestPlugin {

// The JIT result classes and indicator classes of the stock engine, with
// their kept instances.
struct StockJITField {
    KalvClassSP onBarIndicatorClass;
    KalvClassSP onSnapshotIndicatorClass;
    KalvClassSP tickIndicatorClass;
    KalvClassSP tradeIndicatorClass;
    KalvClassSP entrustIndicatorClass;
    KalvClassSP openOrderDefaultClass;
    KalvClassSP openOrderOPQClass;
    Vortan::JITKalvInstanceSP positionInstance;
    Vortan::JITKalvInstanceSP todayPnlInstance;
    Vortan::JITKalvInstanceSP totalPortfoliosInstance;
    std::vector<Vortan::JITKalvInstanceSP> onBarIndicatorInstances;
    std::vector<Vortan::JITKalvInstanceSP> onSnapshotIndicatorInstances;
    std::vector<Vortan::JITKalvInstanceSP> tickIndicatorInstances;
    std::vector<Vortan::JITKalvInstanceSP> tradeIndicatorInstances;
    std::vector<Vortan::JITKalvInstanceSP> entrustIndicatorInstances;
};

// The total-portfolios figures of a stock or bond account, in order.
struct StockBondTotalPortfoliosInfo {
    double cash = 0;
    double totalMarketValue = 0;
    double totalEquity = 0;
    double netValue = 0;
    double totalReturn = 0;
    double ratio = 0;
    double pnl = 0;
};

// Engine value into a JIT value slot (type code and payload; objects by reference).
void constantToJITValue(const ConstantSP& value, Vortan::VortanValue& slot);

// Releases a host quotation handler (defined beside the data type 0 loops).
struct QuotationHandlerDeleter {
    void operator()(QuotationHandler* handler) const;
};
using QuotationHandlerPtr = std::unique_ptr<QuotationHandler, QuotationHandlerDeleter>;

// Sets the time of the book onSnapshot shows for the length of the call.
struct SnapshotBookTime {
    SnapshotBookTime(long long& held, long long time) : held(held) { held = time; }
    ~SnapshotBookTime() { held = 0; }
    SnapshotBookTime(const SnapshotBookTime&) = delete;
    SnapshotBookTime& operator=(const SnapshotBookTime&) = delete;
    long long& held;
};

class StockBacktestEngine : public BacktestEngine,
                            public SingleAccountCapabilities,
                            public JitPositionQuery,
                            public JitSnapshotCalls,
                            public JitBarInSnapshotCalls,
                            public AlgoSubOrders,
                            public TickQuotations,
                            public MultiAssetAccount,
                            public TodayPnlQuery,
                            public PositionQuery,
                            public FillBooking {
public:
    // ==== StockEngine.cpp: construction, callbacks, binding, dispatch ====
    StockBacktestEngine(Heap* heap, const std::string& name, const BacktestConfig& config);
    ~StockBacktestEngine() override;
    void initStockBasicHelper(Heap* heap);
    void initializeEngine(Heap* heap, const std::vector<FunctionDefSP>& callbacks,
                          const DictionarySP& context) override;
    ConstantSP getContextDict() override;
    void setDataSource(Heap* heap, const TableSP& table) override;
    void cacheDataFromSource() override;
    void clearDataSource() override;
    void appendQuotationMsg(Heap* heap, const TableSP& table) override;
    void updateAllDates(int date) override;
    // Refuses, before any row is fed, a bound table with a null price the
    // simulator cannot scale (rows inside the universe and the window).
    void checkNullPrices(const TableSP& table);

    // ==== StockFeed.cpp: snapshots and bars into the simulator ====
    void updateSnapshotQuotation(Heap* heap, int& cursor, int target, long long timestamp, bool flag, bool parseOnly,
                                 long long period) override;
    void updateBarQuotation(Heap* heap, const TableSP& table, int& cursor, int target, bool parseOnly) override;
    bool updateQuotationHelper(Heap* heap, int cursor, int target, bool parseOnly);
    void parseQuotation(Heap* heap, int from, int to);
    void parseSnapshotQuotationAndUpdateStatus(Heap* heap, int from, int to);
    void parseMinuteOrDayQuotationAndUpdateStatus(Heap* heap, int from, int to);
    void insertMultiSnapData(QuotationSource& source, const GeneralQuotationCache& cache, const std::string& symbol,
                             int row, int sourceRow);
    void insertMultiBarData(const GeneralQuotationCache& cache, const std::string& symbol, int row);
    // Fills snapshotInfo from block position `position` and the four array
    // cursors of `source` (moved to `row`); data type 2 also takes the trades.
    void fillSnapshotInfo(QuotationSource& source, const std::string& symbol, long long time, double lastPrice,
                          double upLimit, double downLimit, long long totalBid, long long totalOffer, int row,
                          bool withTrades, int position);
    // The snapshot handler of `symbol` in the one engine gets snapshotInfo;
    // with mutualTrigger every other handler is triggered at its time.
    void feedSnapshotInfo(const std::string& symbol);
    void feedBar(const std::string& symbol, MatchingEnginePlugin::MidLowFreqHqInfo& bar);
    // The block's column pointers of the cached rows, for the base's price helpers.
    GeneralQuotationCache blockCache() const;
    // Finds the simulator engines behind the engine handles.
    void resolveMatchEngines();

    // ==== StockFeedTick.cpp: tick rows into the simulator ====
    void updateTickQuotation(Heap* heap, bool onFrequency, const TableSP& table, int& cursor, int target,
                             long long period, bool parseOnly) override;
    void parseTickQuotationAndUpdateStatus(Heap* heap, int from, int to);
    // The snapshot rows of the tick loops' periods. When the strategy gets row
    // copies (dictionaries, JIT instances) the table is its own: emptied and
    // refilled every period. When the table is the message itself
    // (msgAsTable) it is lent: each period's rows are appended after the
    // earlier ones and the message is a new read-only window over them, so a
    // kept message, or a column taken from it, keeps its rows; the columns
    // start anew once they hold PERIOD_RUN_ROWS rows, the earlier ones living
    // on as long as a kept window holds them.
    struct PeriodSnapshotTable {
        TableSP table;
        std::vector<ConstantSP> columns;
        INDEX firstRow = 0;  // the current period's first row
        bool lent = false;
    };
    static constexpr INDEX PERIOD_RUN_ROWS = 256;
    // Readies `period` for a period's rows.
    void startPeriodSnapshots(PeriodSnapshotTable& period, MatchingEnginePlugin::StockTickEngine& engine);
    // The period's rows, stamped `time`: the table itself, or a window over the period's rows when lent.
    TableSP finishPeriodSnapshots(PeriodSnapshotTable& period, long long time);
    // The simulator's current snapshots of `symbols` (then emptied) in one
    // exchange's engine, every row stamped `time`, their last prices taken;
    // null when `symbols` is empty.
    TableSP periodSnapshots(PeriodSnapshotTable& period, MatchingEnginePlugin::StockTickEngine& engine,
                            TickSymbolSet& symbols, long long time);
    // Sets the totalBidQty and totalOfferQty of rows firstRow.. of the period
    // table to the sums of their bid and offer level quantities.
    static void writeBookTotals(PeriodSnapshotTable& period);
    // Sets column 1 of rows firstRow.. of `table` to `time`.
    static void stampSnapshots(const TableSP& table, long long time, INDEX firstRow = 0);
    // Empties the snapshot output tables of the simulator tick engines. They
    // get a row per interval and symbol, which the backtest never reads (it
    // asks the engines for current snapshots), so a long backtest would keep
    // them all.
    void dropSimulatorSnapshotRows();

    // ==== StockCallbacks.cpp: onBar, onSnapshot and the JIT classes ====
    void prepareJITMode();
    void prepareTotalPortfoliosInstance();
    void preparePositionInstance();
    void prepareTodayPnlInstance();
    void prepareOpenOrderClass();
    void handleOnBar(Heap* heap, const ConstantSP& message, long long barTime);
    void handleOnBarJIT(Heap* heap, const ConstantSP& message);
    void handleOnBarOnFrequency(Heap* heap, const ConstantSP& message, const ConstantSP& indicators);
    void handleOnBarOnFrequencyJIT(Heap* heap, const ConstantSP& message, const ConstantSP& indicators);
    void callOnBarInSnapshotModeJIT(Heap* heap, const TableSP& barTable, const TableSP& indicatorTable) override;
    void callOnSnapshotJIT(Heap* heap, const TableSP& indicatorTable) override;
    void handleTickSnapshotJITHelper(Heap* heap, const TableSP& snapshotTable, bool withIndicators);

    // ==== StockOutputs.cpp: real-time output tables and the quotation tail ====
    void setRealTimeOutputTable(Heap* heap, const RealTimeOutputTables& tables) override;
    void initQuotationTail(QuotationTail& tail, const TableSP& table) override;

    // ==== StockOrders.cpp: order submission and the fee rule ====
    ConstantSP submitUserOrder(Heap* heap, const std::string& label, const ConstantSP& message, int algoOrderType,
                               const std::string& extra) override;
    bool submitBasicOrder(Heap* heap, const std::string& label, const BasicOrderRow& row, ConstantSP* ids) override;
    // Places the records of one submission: filled at once in matching
    // mode 3, else checked against cash and position and handed on.
    void placeUserOrders(Heap* heap, std::vector<GeneralOrderInfo>& orders, bool isAlgo);
    void submitTradeOrder(Heap* heap, std::vector<GeneralOrderInfo>& orders, bool isAlgorithmOrder);
    void rejectUserOrder(Heap* heap, GeneralOrderInfo& order, const std::string& reason);
    void submitAlgoSubOrder(Heap* heap, const AlgorithmOrder& algo, const GeneralOrderInfo& mother,
                            long long timestamp) override;
    void monitorAlgorithmOrder(Heap* heap, const std::string& symbol, long long timestamp, double price);
    // Freezes and inserts a closing order (direction 3 or 4); false when it
    // was rejected instead.
    bool submitCloseOrder(Heap* heap, GeneralOrderInfo& order, Direction direction, bool isAlgorithmOrder);

    // ==== StockFills.cpp: what follows the account's booking of a fill ====
    // The return summary's fee, and the real-time position and portfolio rows.
    void fillBooked(Heap* heap, const Fill& fill, GeneralOrderInfo& order, const BookedFill& booked) override;
    TradeRoute tradeRoute(const GeneralOrderInfo& order) override;
    void deliverTrades(Heap* heap, FillBatch& batch) override;

    // ==== StockDayEnd.cpp: day end, initial positions ====
    void handleAfterTrade(Heap* heap, bool manual) override;
    void handleAccountSettment(bool countDay) override;

    // ==== StockOpenOrders.cpp ====
    ConstantSP getOpenOrders(Heap* heap, const std::string& symbol, const std::vector<long>& orderIds,
                             const std::string& label, bool withQueuePosition) override;

    // ==== StockValuation.cpp: valuation and portfolios ====
    // The account and what it holds.
    const StockAccount& account() const { return account_; }
    double computeTotalMarketValue() const { return account_.marketValue(lastPrices()); }
    // The last price of position `index`; refused without one.
    double positionPrice(size_t index) const { return account_.priceOf(lastPrices(), index); }
    // checkRejectLimitPrice for an order on position `index` (NO_INDEX: none
    // yet), its limit price read through the position's kept slot.
    bool rejectsAtLimitPrice(size_t index, const std::string& symbol, Direction direction, double price,
                             std::string& reason);
    double computeFloatingPnl() const { return account_.floatingPnl(lastPrices()); }
    double getFrozenDividendCash() const { return account_.frozenDividendCash(); }
    double computeNetValue() const;
    double openOrderFrozenCash() const;
    using HeldValuation = StockAccount::HeldValuation;
    HeldValuation valueHoldings() const { return account_.valueHoldings(lastPrices()); }
    using DayEndFlags = StockAccount::DayEndFlags;
    // The day's position rows (StockDayEnd.cpp); with `valued`, the same pass
    // values the held positions as valueHoldings() does and returns true, or
    // false when a held symbol has no price yet (valueHoldings() then says so);
    // with `flags`, it takes the day end's flags too. One pass instead of
    // three: the day end is bound by reading every position.
    bool computeDailyPosition(bool countDay, HeldValuation* valued = nullptr, DayEndFlags* flags = nullptr);
    void getTotalPortfolios(StockBondTotalPortfoliosInfo& info, bool realTime, bool countDay,
                            const HeldValuation& held);
    // `valued`: the held positions' valuation when already made.
    void computePortfoliosHelper(bool realTime, bool dictResult, bool countDay,
                                 const HeldValuation* valued = nullptr);
    ConstantSP computeRealTimeTotalPortfolios() override;
    ConstantSP getTotalPortfoliosByJIT();
    void updateAccountPortfolios(AccountPortfoliosInfo& accumulator) override;
    // Nothing to enter: the stock account has no reference table, and a
    // symbol the multi-asset engine's map lacks is taken for a stock.
    void setSymbolAssetMap(std::unordered_map<std::string, Strategy>&) override {}
    PosResData preparePosData(const StockPosition& position, const std::string& symbol) const;
    void calculateBalance(const StockPositionData& data, const double& price, double& pnl, double& todayPnl) const;

    // ==== StockResults.cpp: result queries ====
    ConstantSP getPosition(Heap* heap, const std::string& symbol) override;
    ConstantSP getPositionByJIT(Heap* heap, const std::string& symbol) override;
    ConstantSP getPositionByJIT(const std::string& symbol);
    ConstantSP getTodayPnl(const std::string& symbol, const std::string& account) override;
    // The two answers of getTodayPnl: the dictionary or table, the JIT instance.
    ConstantSP getTodayPnlAnswer(const std::string& symbol);
    ConstantSP getTodayPnlByJIT(const std::string& symbol);
    ConstantSP getReturnSummary(Heap* heap) override;

    // ==== StockIndicators.cpp: indicator subscription ====
    void subscribeIndicatorImpl(Heap* heap, const ConstantSP& quotationTable) override;
    static void appendIndicatorIdx(IndicatorComputation& computation);
    void clearAllTickIndicatorComputeIndex();

    // ==== StockTick*.cpp: tick loops of data types 5 and 6 and data type 0 ====
    // Gives the three quotation handlers of data type 0 their schemas.
    void initQuotationHandlers(Heap* heap);
    void handleTickMsg(Heap* heap, const TableSP& table, int& cursor, long long& lastPeriod);
    void handleTick(Heap* heap, const TableSP& rows, bool isEntrust);
    void handleTickJIT(Heap* heap, const TableSP& rows, bool isEntrust);
    void handleTickNonJIT(Heap* heap, const TableSP& rows, bool isEntrust);
    void handleTickSnapshot(Heap* heap, const TableSP& snapshots, bool fromSimulator);
    void handleTickSnapshotJIT(Heap* heap, const TableSP& snapshots);
    void handleTickSnapshotNonJIT(Heap* heap, const TableSP& snapshots, bool fromSimulator);
    // The time of tick snapshots: a frequency period's end, else their first
    // row's timestamp, else the last quotation time.
    long long tickSnapshotTime(const TableSP& snapshots) const;
    // A row's message dictionary, for a strategy that reads dictionaries.
    void appendTickMsgHelper(TickMsgDict& dict, const std::string& symbol, int row);
    void updateTickLastPrice(const TableSP& snapshots);
    void setXSHEPrevPrice(Heap* heap, int date);
    void handleCombineQuotationMsg(Heap* heap, const TableSP& table);
    void handleTickQuotationMsg(Heap* heap, const TableSP& table);
    // The row walk both data type 0 loops share (StockTickCombine.cpp).
    template <class CheckType, class AtEnd, class Row>
    void walkCombineRows(Heap* heap, const TableSP& table, CheckType checkType, AtEnd atEnd, Row row);
    void handleTickOnFrequency(Heap* heap, long long period);
    void handleTick(Heap* heap, bool isXSHG, const TableSP& ticks);
    using BacktestEngine::handleSnapshot;
    void handleSnapshot(Heap* heap);
    void inputEntrustTradeReactiveState(const TableSP& ticks, int sourceTypeColumn);
    // Last prices from a snapshot message (a table, or symbol -> row
    // dictionary); a simulator table keeps its last price in column 10.
    void updateStockLastPrice(const ConstantSP& message, bool simulatorTable);
    // The indicator record of an onTick call, with its real-time table, the
    // flag getIndicatorHelper takes and its JIT class and instances.
    struct TickIndicatorSource {
        IndicatorEngine* record = nullptr;
        ConstantSP* realtime = nullptr;
        bool second = false;
        KalvClassSP* jitClass = nullptr;
        std::vector<Vortan::JITKalvInstanceSP>* instances = nullptr;
        const char* className = nullptr;
    };
    TickIndicatorSource tickIndicatorSource(bool isEntrust);
    // One JIT call per pooled message (context, message, indicator or null
    // BOOL); the pool's count goes back to 0.
    void callTickJIT(Heap* heap, const JitCallback& entry, JITMsgInstances& pool,
                     const std::vector<Vortan::JITKalvInstanceSP>* indicators);
    // The day whose previous closes an appended table hands to the Shenzhen
    // engine: the day in progress, or the start date before any day.
    int prevCloseDate() const;
    // Data type 0: the input check, one exchange's tick flush, the day steps
    // and the end of an accepted row.
    void checkCombineTable(const TableSP& table) const;
    void flushTicks(Heap* heap, bool isXSHG);
    void combineNewDay(Heap* heap, long long time, bool withSnapshots);
    void combineRowEnd(long long time, const ConstantSP& tradeTimeValue);
    // Results as dictionaries (engines made by createBacktester), unless a
    // caller asked for tables.
    bool dictResults() const { return config().createdByBacktester && !forceTableResults; }
    // The Shanghai tick simulator (tick data types; null otherwise).
    MatchingEnginePlugin::StockTickEngine* xshgTickSimulator() const { return xshgTickEngine; }

    // The frequency period a tick row at `time` belongs to: period p holds
    // the times p x frequency + 1 to (p + 1) x frequency, so a record exactly
    // at a multiple of the frequency closes the period that ends there. The
    // period's snapshots show the book after its last record and are stamped
    // with its end (tickPeriodEnd): no snapshot shows a record later than its
    // time, and the first one is never stamped before the first record.
    static long long tickPeriodOf(long long time, long long frequency) { return (time - 1) / frequency; }
    static long long tickPeriodEnd(long long period, long long frequency) { return (period + 1) * frequency; }
    // The period of the tick row at `time`, the next row after the one at
    // `lastMsgTime` (0 before the first): tickPeriodOf, except that a day's
    // first records open the period that ends at the first multiple of the
    // frequency after them. The simulator's books start afresh every day and
    // a book's first snapshot is due at that multiple, so records exactly on
    // a multiple at the start of a day (09:30:00.000, say) are shown by the
    // snapshot one frequency later, not by one stamped with their own time.
    long long tickRowPeriod(long long time, long long lastMsgTime);

private:
    // The 11 simulator tick columns of each tick handler (its own vectors,
    // channelNo left out), the table "appendMsg" receives.
    TableSP xshgSimulatorTicks;
    TableSP xsheSimulatorTicks;
    // The argument vector of that "appendMsg" call, kept between flushes.
    std::vector<ConstantSP> appendTickArgs;

    // ==== members ====
    // The frequency period of the last tick row (data type 5, and 0 with a
    // frequency) and the time of the day's first row; see tickRowPeriod.
    long long lastTickPeriod = 0;
    long long dayFirstTickTime = 0;
    // While onSnapshot runs on the snapshots of a frequency period: the
    // period's end, the time of the book the strategy sees; 0 otherwise.
    long long snapshotBookTime = 0;
    TickSymbolSet xshgPeriodSymbols;
    TickSymbolSet xshePeriodSymbols;
    // The snapshot messages of the frequency loops: one per exchange for data
    // type 5, the first for data type 0.
    PeriodSnapshotTable periodSnapshotTables[2];
    // The account: positions and cash.
    StockAccount account_;
    QuotationHandlerPtr combineQuotationHandler;
    QuotationHandlerPtr xshgQuotationHandler;
    QuotationHandlerPtr xsheQuotationHandler;
    StockQuotationSource quotationSource;
    MatchingEnginePlugin::ExtraType::HqSnapshotInfo snapshotInfo;
    StockJITField jitFields;
    // Data type 0 without frequency: true while snapshot rows are buffered.
    bool snapshotPhase = false;
    // The simulator engines behind stockEngines, resolved once at construction.
    HeldSimulator<MatchingEnginePlugin::StockSnapshotEngine> snapshotEngine;
    HeldSimulator<MatchingEnginePlugin::MidLowSnapshotEngine> barEngine;
    HeldSimulator<MatchingEnginePlugin::StockTickEngine> xshgTickEngine;
    HeldSimulator<MatchingEnginePlugin::StockTickEngine> xsheTickEngine;
    // The symbol of the row being parsed; its storage is reused row after row.
    std::string rowSymbol;
    // Set while a fill feeds the real-time position table, which takes tables.
    bool forceTableResults = false;
    // The bar time of the last bar row parsed.
    long long currentBarTime = 0;
    // Per position (the account's order), its symbol's slot in
    // upLimitPrices() and downLimitPrices() (keptSlot).
    std::vector<PriceBook::Slot> positionUpLimitSlots;
    std::vector<PriceBook::Slot> positionDownLimitSlots;
    // afterTrading's argument vector (a day end started from the callback gets its own).
    Scratch<std::vector<ConstantSP>> afterTradingArgs;
    // The day's rows of the daily position table, refilled each day, and the
    // table's own columns when the rows go there directly.
    std::vector<ConstantSP> dailyPositionColumns;
    std::vector<ConstantSP> dailyPositionTargets;
};

}  // namespace BacktestPlugin
}  // namespace krv
