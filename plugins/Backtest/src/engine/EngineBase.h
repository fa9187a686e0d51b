// The base class of every backtest engine: the state the manager and the
// handlers touch and the operations shared by all kinds. What only some
// kinds do is not here: each such operation belongs to a capability
// interface (EngineCapabilities.h) the kinds providing it derive from, and
// callers reach it through capabilities(). The few virtual functions left
// have a shared implementation some kinds replace.
// Declarations are grouped by the source file that defines them.
#pragma once

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "callbacks/OrderTradeCallbacks.h"
#include "callbacks/CallbackArgs.h"
#include "engine/CallbackMode.h"
#include "callbacks/Timers.h"
#include "callbacks/UserPolicy.h"
#include "engine/AccountState.h"
#include "core/EngineRecords.h"
#include "core/EngineState.h"
#include "core/BacktestTypes.h"
#include "core/DividendTable.h"
#include "core/EngineCapabilities.h"
#include "core/Config.h"
#include "engine/JitState.h"
#include "core/PriceBook.h"
#include "core/RunClock.h"
#include "feed/DataSource.h"
#include "feed/QuotationBuffer.h"
#include "feed/QuotationCursor.h"
#include "feed/TickQuotationIndex.h"
#include "indicators/IndicatorUtil.h"
#include "krv/dictionary.h"
#include "krv/function_def.h"
#include "orders/UserOrders.h"
#include "krv/jit/jit_instance.h"
#include "krv/jit/kalv_class.h"
#include "krv/jit/vortan_value.h"
#include "krv/mutex.h"
#include "krv/table_lock.h"
#include "krv/object_ptr.h"
#include "krv/table.h"
#include "krv/vector.h"
#include "krvplugin/FieldSchema.h"
#include "orders/OrderChecks.h"
#include "orders/OrderRouter.h"
#include "orders/RouterHost.h"
#include "results/TotalPortfolios.h"
#include "results/StatusResults.h"
#include "results/RealTimeOutputTables.h"
#include "results/ResultLedger.h"
#include "util/Lease.h"
#include "util/PluginTypeUtils.h"

namespace krv {
namespace BacktestPlugin {

struct KindRules;

class BacktestEngine : public PolicyEngine, public RouterHost {
public:
    // ==== EngineConfig.cpp ====
    BacktestEngine(Heap* heap, const std::string& name, const BacktestConfig& config);
    // Unconfigured engine; `init` configures it (per-account crypto engines).
    BacktestEngine();
    void init(Heap* heap, const std::string& name, const BacktestConfig& config);
    // The members both constructors create the same way.
    void initEmptyMembers();
    // Seeds the net-value series with 1.0 and reads the benchmark flag.
    void seedSummary();
    // The manager's id of this engine (unique for the life of the process);
    // also the context's "engine" value.
    void setId(long long id);
    // Reads and checks the run-mode keys of the configuration (kinds 0 to 4).
    void initBacktest();
    TableSP getDummyUserOrderTable() const;
    TableSP getDummyQuotationTable() const;
    // The table's columns in the order of `names`, each checked against `types`.
    std::vector<ConstantSP> sortSecuRefTb(const TableSP& table, const std::vector<std::string>& names,
                                          const std::vector<DATA_TYPE>& types);
    // Replaces the stockDividend table and re-parses it.
    void setStockDividend(const TableSP& table);

    // ==== EngineBase.cpp: class shape and the shared defaults ====
    virtual ~BacktestEngine();
    BacktestEngine(const BacktestEngine&) = delete;
    BacktestEngine& operator=(const BacktestEngine&) = delete;

    // Shared implementations; the multi-asset engine also hands the date
    // and the time on to its accounts.
    virtual void updateAccountDate(int date);
    virtual void updateAccountLastMsgTime(long long time);
    // The account's cash net of margins; the credit and derivative accounts
    // compute their own.
    virtual ConstantSP getEnableCash();
    // The user policy's context, else the callbacks' one; the kinds with a
    // compiled context answer theirs.
    virtual ConstantSP getContextDict();
    // The engine's daily portfolio table; the multi-asset engine answers per account.
    virtual ConstantSP getDailyTotalPortfolios(Heap* heap, const std::string& account);
    // Empty tail tables of the quotation schema, made once; the stock
    // account makes its own.
    virtual void initQuotationTail(QuotationTail& tail, const TableSP& table);

    // The standard refusal of an operation this engine does not provide.
    [[noreturn]] static void notImplemented(const std::string& operation);

    // The strategy callback objects' view of the engine (UserPolicy.h).
    long long policyEngineId() const override { return id_; }
    bool messagesAsTable() const override { return config_.msgAsTable; }
    TableSP indicatorOutput(Heap* heap, const DictionarySP& metricDict) const override {
        return prepareIndicatorOutput(heap, metricDict);
    }

    // What this engine does beyond the base (EngineCapabilities.h); fixed
    // when the engine is constructed.
    const EngineCapabilities& capabilities() const { return capabilities_; }

    // Per-symbol prices: last, limit and the bar's high and low. A PriceBook
    // hands out slots and takes none back, so a kept slot or price address
    // stays good for the engine's life whoever writes prices.
    PriceBook& lastPrices() { return lastPrices_; }
    const PriceBook& lastPrices() const { return lastPrices_; }
    PriceBook& upLimitPrices() { return upLimitPrices_; }
    const PriceBook& upLimitPrices() const { return upLimitPrices_; }
    PriceBook& downLimitPrices() { return downLimitPrices_; }
    const PriceBook& downLimitPrices() const { return downLimitPrices_; }
    PriceBook& highPrices() { return highPrices_; }
    const PriceBook& highPrices() const { return highPrices_; }
    PriceBook& lowPrices() { return lowPrices_; }
    const PriceBook& lowPrices() const { return lowPrices_; }

    // Accessors the manager and the handlers use.
    GraphMutex& mutex() { return mutex_; }
    const std::string& name() const { return name_; }
    Strategy strategy() const { return config_.strategy; }
    BacktestConfig& config() { return config_; }
    const BacktestConfig& config() const { return config_; }
    // The script or JIT calls of the strategy, chosen when the engine was made.
    const CallbackMode& callbackMode() const { return *callbackMode_; }
    BacktestStatusData& status() { return ledger_.status(); }
    const BacktestStatusData& status() const { return ledger_.status(); }
    std::unordered_set<std::string>& universe() { return universe_; }
    const std::unordered_set<std::string>& universe() const { return universe_; }
    bool isBacktestMode() const { return isBacktestMode_; }
    void setBacktestMode(bool value) { isBacktestMode_ = value; }
    const TimerMap& timers() const { return callbacks_.onTimeCallbacks(); }
    TableSP getTradeDetails() const { return ledger_.tradeDetails(); }
    // Set by the drop while it holds the mutex; a handler that looked the
    // engine up just before refuses it after its try-lock.
    void markDropped() { dropped_.store(true); }
    bool isDropped() const { return dropped_.load(); }
    long long id() const { return id_; }

    // ==== RunLifecycle.cpp: status, teardown, account set-up, positions ====
    // Status END (or FATAL with the message when isError) and isEnded.
    void setEnd(bool isError, const std::string& message);
    // Throws "Engine has been stopped by other thread." once forceStop is set
    // (by the stopping thread; a relaxed read sees it at the next check).
    void checkForceStop() const {
        if (ledger_.status().forceStop.load(std::memory_order_relaxed)) throwForceStopped();
    }
    [[noreturn]] static void throwForceStopped();
    // A run's order-detail rows wait for its end (or a reader) to reach the
    // table; a table that refuses them reports it to its next reader.
    void setIsRunning(bool running);
    bool isRunning() const { return running_.load(); }
    // Replaces callbackHeap unless an append is running.
    void updateCallbackHeap(Heap* heap) final;
    // Stops the matching and indicator engines; kinds with more of their own
    // (futures, option, bond, multi-asset) release those too.
    virtual ConstantSP Uninitialize(Heap* heap);
    void uninitializeIndicator(Heap* heap, const IndicatorEngine& record);
    // Keeps a copy of the dictionary as the configuration's eventCallbacks.
    void setEventCallbacks(Heap* heap, const DictionarySP& callbacks);
    void setAccountInfo(const std::shared_ptr<AccountInfo>& account, bool separateCash,
                        const std::shared_ptr<StrategyPortfoliosData>& portfolios,
                        const std::shared_ptr<AccountBenchmark>& accountBenchmark);
    void initBottomPositionHelper(Heap* heap);
    // The configured initial positions and setPosition, through the kind's
    // position setting; the credit engine books its initial positions itself
    // and the multi-asset engine hands both to its accounts.
    virtual void initBottomPosition(Heap* heap);
    virtual void setPosition(const std::string& symbol, long long quantity, double orderPrice, double lastPrice,
                             const std::string& account);
    void checkSetPosition(long long quantity, double price, double lastPrice, bool isBond) const;

    // ==== RunLoops.cpp (snapshot loops) ====
    void handleSnapshotQuotationMsg(Heap* heap, const TableSP& table, int& cachedRows);
    void handleSnapshotQuotationFrequencyMsg(Heap* heap, const TableSP& table, int& cachedRows);
    // True when the row is to be skipped: its time is outside the run's
    // window. The test of every row is inline; a row outside goes on to
    // skipQuotationTime. With checkForceStop inline too, a run-loop row of
    // an unchanged time makes no call: bench_backtest_core's snapshot and bar
    // loops then take 6.3 ns/row wherever the linker places them, against
    // 6.7 to 8.4 with the two calls, as the loop's code alignment varies.
    bool handleQuotationTime(int row, long long time, int& firstIdx, int& lastIdx, int cachedRows) {
        if (time >= clock_.startTime() && time <= clock_.endTime()) return false;
        return skipQuotationTime(row, time, firstIdx, lastIdx, cachedRows);
    }
    // A row before the window moves firstIdx past it; the first row after it
    // sets lastIdx. Always true.
    bool skipQuotationTime(int row, long long time, int& firstIdx, int& lastIdx, int cachedRows);
    void handleUntriggeredQuotation(Heap* heap, const TableSP& table, int first, int last, int rowCount, bool isBar,
                                    bool isTick);
    void recordLastAppendMsg(const TableSP& table, int first, int end);
    void appendComputationLastTb(IndicatorComputation& computation, bool second);
    void appendAllComputationLastTb();
    // The run's end; the cryptocurrency engine ends its accounts instead.
    virtual void appendEndMarker(Heap* heap);

    // ==== RunLoopsBar.cpp (dispatch and bar loop) ====
    void appendQuotationMsgHelper(Heap* heap, const TableSP& table, int& cachedRows);
    void handleMinuteAndDayQuotationMsg(Heap* heap, const TableSP& table, int& cachedRows);

    // ==== DayCycle.cpp ====
    void setTradeDate(int date, const ConstantSP& contextValue);
    void setBarTime(long long time, const ConstantSP& contextValue);
    // Stores the status time and checks the stop flag, in both modes.
    void setTradeTime(long long time, const ConstantSP& contextValue);
    void beforeTrade(Heap* heap, int date, long long time);
    // True tells the account kind's handleAfterTrade to skip its day end.
    bool prepareHandleAfterTrade(Heap* heap, bool forced);
    void triggerDailySettlement(Heap* heap);
    // Once a minute; the multi-asset engine asks its accounts.
    virtual void computeMaxMarginRatioOnFrequency(long long time);

    // ==== RunLifecycle.cpp: installing the callbacks ====
    // callbacks: initialize, beforeTrading, onBar/onTick, onSnapshot, onOrder,
    // onTrade, afterTrading, finalize, onTransaction.
    virtual void initializeEngine(Heap* heap, const std::vector<FunctionDefSP>& callbacks,
                                  const DictionarySP& context);
    // Parses the "onTimer" setting (null when absent) into the timer table.
    void initOnTimeCallback(const ConstantSP& onTimer);
    void finalize(Heap* heap, std::vector<ConstantSP>& args);

    // ==== QuotationDelivery.cpp: the interpreted quotation callbacks ====
    void handleSnapshot(Heap* heap, const TableSP& snapshots, bool barReady, const ConstantSP& barMessages,
                        const TableSP& barTable, long long time);
    void handleOnBarNonJIT(Heap* heap, const TableSP& bars, long long time);
    void handleOnBarOnFrequencyNonJIT(Heap* heap, const ConstantSP& barMessages, const ConstantSP& barTable);
    // Bar data: the timers of the bar time `time` (its time of day equal to
    // theirs), or in date-list form the callback of its date.
    void handleOnTime(Heap* heap, const ConstantSP& indicator, long long time);
    // Snapshot data (and the snapshots of level-2 ticks): before the first
    // snapshot callback of the snapshots of `time`, every timer of that day
    // still pending whose time of day is at or before it runs once, with the
    // arguments `args` of that callback.
    void fireSnapshotTimers(Heap* heap, long long time, const std::vector<ConstantSP>& args);
    bool hasTimers() { return callbacks().onTime().dateListMode || !callbacks().onTime().schedule.empty(); }
    void callOnTimeInBar(Heap* heap, const ConstantSP& indicator, const FunctionDefSP& function);

    // ==== TradeDelivery.cpp: the order and trade callbacks ====
    // onOrder, and an immediate fill's details and onTrade; the option
    // account calls its user policy and books the fill its own way.
    void callOnOrder(Heap* heap, const GeneralOrderInfo& order) override;
    void callOnTrade(Heap* heap, const FillBatch& trades);
    virtual void triggerTradeOrderCallBack(Heap* heap, GeneralOrderInfo& order, double tradePrice,
                                           double creditOrderPrice);

    // ==== ResultsAndQueries.cpp: the return summary ====
    void calcReturnSummary(Heap* heap, ReturnSummary& result, bool withFees);
    double calcAnnualReturn(double netValue, int days);
    ConstantSP calcVolatility(Heap* heap, const KalveroFunctions& functions, const VectorSP& values);
    OTableStream getReturnSummaryHelper(const std::vector<Field>& fields, const ReturnSummary& result,
                                        bool withStrategyName);

    // ==== ResultsAndQueries.cpp: the day-end rows ====
    void computeDailyPortfolios(std::vector<ConstantSP>& dayRow);
    void computeDailyTurnoverRate(const std::unordered_set<std::string>& heldAtDayEnd);
    // The same day's turnover from counts: `heldBefore` symbols held at the
    // previous day end, `added` of today's not among them.
    void addDailyTurnover(size_t heldBefore, size_t added);

    // ==== QuotationDelivery.cpp: prices and the benchmark ====
    void updateLastPrice(const std::string& symbol, double price, bool setBenchmarkStart);
    void updatePriceTradeInfo(const std::string& symbol, const GeneralQuotationCache& cache, int position);
    // The two above for a row whose symbol is looked up once: updateLastPrice
    // returning the symbol's last-price slot, and updatePriceTradeInfo given
    // that slot, through which the symbol's slots in the other books are kept.
    PriceBook::Slot storeLastPrice(const std::string& symbol, double price, bool setBenchmarkStart);
    void updatePriceTradeInfo(PriceBook::Slot lastSlot, const std::string& symbol, const GeneralQuotationCache& cache,
                              int position);
    double getPriceHelper(const std::string& symbol, const std::unordered_map<std::string, double>& prices) const;
    double getPriceHelper(const std::string& symbol, const PriceBook& prices) const;
    void updateBenchmarkStartPrice(const std::string& symbol);
    double computeBenchmarkNV(double price) const;
    void appendBenchmarkValue();

    // ==== OrderIntake.cpp: order messages and checks ====
    void extractUserOrderInfo(const ConstantSP& message, const std::string& label, int algoType,
                              std::vector<GeneralOrderInfo>& orders);
    // The record of the basic order `row`, as extractUserOrderInfo reads a
    // message that is one tuple of its six fields (the same checks); false,
    // having done nothing, where it reads that message in another form.
    bool extractBasicOrder(const BasicOrderRow& row, const std::string& label, int algoType,
                           std::vector<GeneralOrderInfo>& orders);
    // Over snapshots an order is sent at the time of the last snapshot the
    // strategy has seen at the earliest: the records of `orders` from `first`
    // on, stamped earlier, take that time (as sent time and update time).
    void raiseToQuotationTime(std::vector<GeneralOrderInfo>& orders, size_t first) const;
    // The order list of one submission: the engine's kept list, empty,
    // unless a submission is already using it (one made from its callbacks);
    // the records go when the lease ends, the storage stays.
    Scratch<std::vector<GeneralOrderInfo>>::Lease lendSubmittedOrders() { return submittedOrders.lend(); }
    // The ids a submission returns, `count` of them from `first`, in a new vector.
    ConstantSP submittedOrderIds(long long first, long long count);
    void checkOrderValid(const std::string& symbol, int direction, int orderType, double price, long long qty);
    bool checkRejectLimitPrice(const std::string& symbol, Direction direction, double price, std::string& reason);
    // The same with the symbol's limit price (limit up for a buy, limit down
    // for a sell) already read; not for tick data, which has no limit check.
    bool checkRejectLimitPrice(const std::string& symbol, Direction direction, double price, double limit,
                               std::string& reason);
    void setOrderState(GeneralOrderInfo& order, OrderStatus status) final;
    // The router's cancel by symbol or label, for the manager's cancelOrder.
    // Virtual so that the manager's argument handling can be checked against
    // an engine that records the call; no account kind replaces it.
    virtual ConstantSP cancelOrder(Heap* heap, const std::string& symbol, const std::vector<long>& orderIds,
                                   const std::string& label);
    // The router's submit for an order that reserved cash or quantities
    // first: when the simulator refuses it (it never became an open order),
    // `release` gives back what it holds before the error goes on.
    template <class Release>
    void insertReservedOrder(Heap* heap, GeneralOrderInfo& order, int direction, bool isAlgo, Release&& release) {
        try {
            orders().submit(heap, order, direction, isAlgo);
        } catch (...) {
            if (orders().openOrders().find(order.orderId) == orders().openOrders().end()) release();
            throw;
        }
    }
    // ==== TradeDelivery.cpp: trade details ====
    // The trade-details row of a fill of `order`, with the order's id, label
    // and numbering.
    void updateTradeData(const Fill& fill, GeneralOrderInfo& order, long long& seqNum, long long& tradeSeqNum) final;
    void fillPriceTradeOrRejectTradeDetail(GeneralOrderInfo& order, bool isReject, long long& seqNum,
                                           long long& tradeSeqNum, double tradePrice, const std::string& info,
                                           BondBilateralOrder leg);
    void recordDailyOpenOrders() final;
    void setMinimumFee(double& fee);

    // ==== OrderIntake.cpp: algorithm orders ====
    bool checkAlgoOrder(int algoType);
    bool checkInvalidAlgoSubmit(bool isStopOrder, const GeneralOrderInfo& order, std::string& reason);
    void handleAutoAlgoOrder(GeneralOrderInfo& order, long long coverQty);
    void filldAlgoInfoPriceTrade(bool isStopOrder, const GeneralOrderInfo& order);
    void monitorAlgorithmOrderHelper(Heap* heap, const std::string& symbol, long long time, double price);
    GeneralOrderInfo submitAlgoSubOrderHelper(const AlgorithmOrder& algo, const GeneralOrderInfo& mother,
                                              long long time);

    // ==== MatchingIndicatorEngines.cpp: matching engines ====
    DictionarySP getMatchConfig(double orderBookMatchingRatio, double dataType, double matchingMode,
                                double outputOrderBook) const;
    DictionarySP getUserOrderColMap() const;
    DictionarySP getQuotationColMap() const;
    // The empty order-detail table of the engine's matching engines.
    TableSP createBacktestBasicTable() const;
    // The optional order-detail columns of the matching engines' order events.
    FillColumns fillColumns() const;
    // A matching engine whose order events go to the engine's order router.
    ConstantSP createMatchEngineHelper(Heap* heap, const std::string& name, const std::string& exchange);
    void setTradeDetailTable();
    // The rule row of this engine's kind and data type.
    const KindRules& rules() const;
    // The matching engines this kind resets at day end and stops at teardown.
    // At most two handles, held without a heap list.
    struct EngineHandles {
        ConstantSP items[2];
        int count = 0;
        const ConstantSP* begin() const { return items; }
        const ConstantSP* end() const { return items + count; }
    };
    EngineHandles engineHandles() const;
    // The four getMatchConfig arguments this kind and configuration fix, in
    // order: order-book matching ratio, simulator data type, matching mode,
    // order-book output; checks the data type and queue-position option.
    std::vector<double> getMatchArguments() const;

    // ==== ResultsAndQueries.cpp: queries ====
    ConstantSP getOpenOrdersTable(const std::string& symbol, const std::vector<long long>& orderIds,
                                  const std::string& label, int expected);
    ConstantSP getOpenOrdersDict(const std::string& symbol, const std::vector<long long>& orderIds,
                                 const std::string& label, int expected);
    ConstantSP getOpenOrdersFromMatchingEngineByJIT(const TableSP& openOrders, const KalvClassSP& cls);
    ConstantSP getLastestPrices(const std::string& symbol);
    ConstantSP getDailyPosition(const std::string& symbol);
    ConstantSP getDailyTradingStatistics(const std::string& symbol);

    // ==== MatchingIndicatorEngines.cpp: indicator subscriptions ====
    // Records a subscription; the multi-asset engine records it per account.
    virtual void subscribeIndicator(Heap* heap, const std::string& quote, const DictionarySP& metricDict,
                                    const std::string& assetType);
    void subscribeIndicatorHelper(Heap* heap, const std::string& name, IndicatorEngine& target,
                                  const TableSP& dummyTable, const TableSP& outputTable,
                                  const ConstantSP& metricDict, int assetType);
    void checkValidSubscribeIndicator(const std::string& quote);
    TableSP prepareIndicatorOutput(Heap* heap, const DictionarySP& metricDict) const;
    // A cryptocurrency account answers for its own quotation layout.
    virtual TableSP genIndicatorColumns(Heap* heap, const std::string& quote);
    TableSP genIndicatorColumnsFromSubArgs(Heap* heap, const std::string& quote);

    // ==== MatchingIndicatorEngines.cpp: indicator engines ====
    void initAgainToSubIndicator(Heap* heap, const TableSP& quotationTable);
    void createIndicator(Heap* heap, const std::string& quote, const ConstantSP& metricDict, TableSP dummyTable,
                         TableSP realtimeTable);
    void checkIndicatorRealtimeTable(Heap* heap, TableSP realtimeTable, IndicatorEngine& record,
                                     const std::string& quote);

    // ==== QuotationDelivery.cpp: the tables of a flush ====
    void prepareUpdateQuotation(int first, int end, int cacheStart, int cacheEnd);
    // Reads the symbol of row offset + row; true when the universe skips it,
    // otherwise the row index joins selectedRows.
    bool parseHelper(const ConstantSP& symbolColumn, int offset, int row, std::string& symbol);
    // parseHelper for a symbol already read (from the cached block).
    bool skipOrSelectRow(const std::string& symbol, INDEX index);
    SnapshotTables handleSnapshotHelper(IndicatorEngine& snapshotIndicator, int& first, int end, bool barEnd,
                                        bool& quotationTailUsed, bool& indicatorTailUsed, long long barTime);
    // handleSnapshotHelper into tables the caller keeps: a table already in
    // place is not set again.
    void fillSnapshotTables(SnapshotTables& tables, IndicatorEngine& snapshotIndicator, int& first, int end,
                            bool barEnd, bool& quotationTailUsed, bool& indicatorTailUsed, long long barTime);
    SnapshotTables handleSnapshotBarHelper(bool& indicatorTailUsed, long long barTime);
    SnapshotTables handleBarHelper(const TableSP& table, IndicatorEngine& klineIndicator, bool& quotationTailUsed);
    void clearQuotationTail(bool quotation, bool indicators);

    // ==== the engine's state ====
    // Read and written through these accessors; the members are private
    // below.
    // The strategy callbacks' session heap (updateCallbackHeap outside a run).
    Heap* callbackHeap() const { return callbackHeap_; }
    void setCallbackHeap(Heap* heap) { callbackHeap_ = heap; }
    // The matching engine of a kind with one, and the stock kind's engines.
    const ConstantSP& matchingEngine() const { return matchingEngine_; }
    void setMatchingEngine(const ConstantSP& engine) { matchingEngine_ = engine; }
    StockEngine& stockEngines() { return stockEngines_; }
    const StockEngine& stockEngines() const { return stockEngines_; }
    // The callback heaps the cryptocurrency engines restore after a call.
    std::deque<Heap*>& heapStack() { return heapStack_; }
    // matchingMode 3: orders fill at once against the quotation.
    bool isMatchingModeThree() const { return isMatchingModeThree_; }
    // Set when the security reference data changes; the loops refresh the
    // derived figures at the next day or bar and clear it.
    bool referenceDataChanged() const { return referenceDataChanged_; }
    void setReferenceDataChanged(bool changed) { referenceDataChanged_ = changed; }
    // The subscribed indicators and their engines.
    IndicatorInfo& indicatorInfo() { return indicatorInfo_; }
    const IndicatorInfo& indicatorInfo() const { return indicatorInfo_; }
    // Algorithmic orders and those the last quotation triggered.
    AlgoOrderHandler& algoOrders() { return algoOrders_; }
    const AlgoOrderHandler& algoOrders() const { return algoOrders_; }
    std::vector<long long>& triggeredAlgoOrders() { return triggeredAlgoOrders_; }
    const std::vector<long long>& triggeredAlgoOrders() const { return triggeredAlgoOrders_; }
    // The strategy object behind the callbacks (null without one).
    const std::shared_ptr<UserPolicy>& policy() const { return policy_; }
    void setPolicy(const std::shared_ptr<UserPolicy>& policy) { policy_ = policy; }
    // The account's money and the figures shared by the accounts of a
    // multi-asset engine (setAccountInfo sets the four together): the cash,
    // whether this account keeps cash of its own, the shared portfolio
    // figures and the benchmark (null when not shared).
    const std::shared_ptr<AccountInfo>& accountInfo() const { return account_.info(); }
    bool separateAccountCash() const { return account_.separateCash(); }
    const std::shared_ptr<StrategyPortfoliosData>& portfoliosShared() const { return account_.portfoliosShared(); }
    const std::shared_ptr<AccountBenchmark>& benchmark() const { return account_.benchmark(); }
    // Symbols with a position entry.
    std::unordered_set<std::string>& positionSymbols() { return account_.positionSymbols(); }
    const std::unordered_set<std::string>& positionSymbols() const { return account_.positionSymbols(); }
    // The value of the positions set before the run, part of the principal,
    // and the profit settled by sales and fees.
    double initialPositionValue() const { return account_.initialPositionValue(); }
    void addInitialPositionValue(double value) { account_.addInitialPositionValue(value); }
    double settledPnl() const { return account_.settledPnl(); }
    void addSettledPnl(double amount) { account_.addSettledPnl(amount); }

private:
    // ==== members ====
    // 1. Identity and lock (accessors above: mutex(), name(), config()).
    // First member: recursive, try-locked by every handler. Held while the
    // strategy's callbacks run and the outputs are written, which may wait
    // for shared tables, so the one wait for it (a stop from another
    // thread) is entered in the graph of waits.
    GraphMutex mutex_{"a backtest engine"};
    Heap* callbackHeap_ = nullptr;
    std::string name_;
    BacktestConfig config_;
    // How the strategy is called, by the JIT flag the engine was made with.
    const CallbackMode* callbackMode_ = &BacktestPlugin::callbackMode(false);
    // 2. Matching engines.
    ConstantSP matchingEngine_;
    StockEngine stockEngines_;
    // 3. Heaps of the cryptocurrency engines.
    std::deque<Heap*> heapStack_;
    // 4. setUniverse's symbols (accessor universe()).
    std::unordered_set<std::string> universe_;
    // 5. Mode flags (accessors isBacktestMode(), isMatchingModeThree(),
    // referenceDataChanged()).
    bool isBacktestMode_ = true;
    bool isMatchingModeThree_ = false;
    bool referenceDataChanged_ = false;
    // 6. Run state (accessor isRunning()).
    std::atomic<bool> running_{false};
    // 7. Indicators.
    IndicatorInfo indicatorInfo_;
    // 8. Algorithmic orders.
    AlgoOrderHandler algoOrders_;
    std::vector<long long> triggeredAlgoOrders_;
    // 9. Strategy object; the account's money, shared figures, held symbols
    // and settled amounts.
    std::shared_ptr<UserPolicy> policy_;
    AccountState account_;

protected:
    // The table a capability of the deriving kind enters itself in.
    EngineCapabilities& capabilityTable() { return capabilities_; }
    // The money record itself, for a kind whose account object books it.
    AccountState& accountState() { return account_; }

public:
    // The order-id list of a cancel, kept for the next one (a cancel from
    // inside this one gets a list of its own).
    Scratch<std::vector<long>>::Lease lendCancelIds() { return cancelIds_.lend(); }

    // The run's window, trade date and message time.
    RunClock& clock() { return clock_; }
    const RunClock& clock() const { return clock_; }
    // The run loops' position in the quotation feed.
    QuotationCursor& cursor() { return cursor_; }
    const QuotationCursor& cursor() const { return cursor_; }
    // The records the results are built from.
    ResultLedger& ledger() { return ledger_; }
    const ResultLedger& ledger() const { return ledger_; }
    // The strategy callbacks and what is handed to them.
    CallbackArgs& callbacks() { return callbacks_; }
    const CallbackArgs& callbacks() const { return callbacks_; }
    // Open and finished orders, their ids and numbering.
    OrderRouter& orders() { return orders_; }
    const OrderRouter& orders() const { return orders_; }
    // JIT mode: the context and the message instances.
    JitState& jit() { return jit_; }
    const JitState& jit() const { return jit_; }

private:
    RunClock clock_;
    QuotationCursor cursor_;
    ResultLedger ledger_;
    CallbackArgs callbacks_;
    // The router's parts are members of this engine; those declared below
    // it are bound here and read only once the engine is constructed.
    OrderRouter orders_{*this, RouterParts{config_, capabilities_, ledger_, clock_, algoOrders_, matchingEngine_,
                                           stockEngines_, callbackHeap_}};
    JitState jit_;
    PriceBook lastPrices_;
    PriceBook upLimitPrices_;
    PriceBook downLimitPrices_;
    PriceBook highPrices_;
    PriceBook lowPrices_;
    Scratch<std::vector<long>> cancelIds_;
    // lendSubmittedOrders' kept list.
    Scratch<std::vector<GeneralOrderInfo>> submittedOrders;
    // The onSnapshot callback last checked for being callable, held so that
    // its address names no other function while it is kept, and the answer.
    FunctionDefSP checkedOnSnapshot;
    bool onSnapshotCallable = false;
    // The fields of the order message being read, let go when it is read.
    struct KeptOrderFields {
        OrderFields values;
    };
    struct ReleaseOrderFields {
        void operator()(KeptOrderFields& fields) const { releaseUserOrderFields(fields.values); }
    };
    Scratch<KeptOrderFields, ReleaseOrderFields> orderMessageFields;

    EngineCapabilities capabilities_;

    // Manager bookkeeping (markDropped(), setId()).
    std::atomic<bool> dropped_{false};
    long long id_ = 0;

    // The slots of each symbol in the limit and range books, by its slot in
    // lastPrices_. No book gives a slot back, so an entry, once found, holds.
    struct RangeSlots {
        PriceBook::Slot up = PriceBook::NO_SLOT;
        PriceBook::Slot down = PriceBook::NO_SLOT;
        PriceBook::Slot high = PriceBook::NO_SLOT;
        PriceBook::Slot low = PriceBook::NO_SLOT;
    };
    std::vector<RangeSlots> rangeSlots_;
};

using BacktestEngineSP = SmartPointer<BacktestEngine>;

}  // namespace BacktestPlugin
}  // namespace krv
