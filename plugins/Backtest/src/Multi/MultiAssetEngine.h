// The multi-asset engine (account kind 6): one strategy over a stock, a
// futures and an option account engine, each an ordinary engine of its own
// kind built with isMultiAssetAccount. It parses the cash dictionary, splits
// the reference data, routes orders and queries, forwards the run loop's
// steps to the accounts in kind order and sums their figures; the money
// logic stays in the accounts. Declarations are grouped by defining file.
#pragma once

#include <initializer_list>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/OptionContractAdjustment.h"
#include "Multi/MultiAccount.h"
#include "Multi/MultiAccounts.h"
#include "core/MultiAssetAccount.h"
#include "results/TodayPnlQuery.h"
#include "feed/QuotationFeed.h"
#include "core/TradingDays.h"
#include "indicators/IndicatorSubscriptions.h"
#include "orders/UserOrders.h"
#include "core/DailyReferenceData.h"
#include "engine/MultiAssetFacet.h"
#include "Multi/MultiAssetInput.h"
#include "feed/DataSourceSources.h"

namespace krv {
namespace BacktestPlugin {

// The indicator engines of one account: snapshot and bar ("kline").
struct AccountIndicator {
    IndicatorEngine snapshot;
    IndicatorEngine bar;
};

class MultiAssetBacktestEngine : public MultiBacktestEngine,
                                 public OptionContractAdjustment,
                                 public TodayPnlQuery,
                                 public UserOrders,
                                 public DailyReferenceData,
                                 public QuotationFeed,
                                 public TradingDays,
                                 public IndicatorSubscriptions {
public:
    // ==== MultiAssetEngine.cpp: construction, accounts, forwarding ====
    MultiAssetBacktestEngine(Heap* heap, const std::string& name, const BacktestConfig& config,
                             const ConstantSP& reference);
    ~MultiAssetBacktestEngine() override;

    // Account kind -> that key's cash record; may set account sharing.
    std::map<Strategy, std::shared_ptr<AccountInfo>> parseAccountCash(const DictionarySP& cash);
    static Strategy getStrategyFromAccount(const std::string& account, bool allowEmpty);
    BacktestEngineSP getAccountEngine(Strategy kind, const std::string& operation) const;
    void checkIfSupport() const;
    // The configuration an account engine of `kind` is built from.
    BacktestConfig accountConfig(Strategy kind) const;
    // The name of the account engine of `kind`: the engine name, "_", the
    // singular account name.
    std::string accountEngineName(Strategy kind) const;
    const std::map<Strategy, BacktestEngineSP>& accounts() const { return accountEngines; }
    const std::unordered_map<std::string, Strategy>& symbolAssets() const { return account_.symbolKinds(); }
    const MultiAccount& account() const { return account_; }
    bool isAccountShared() const { return !separateAccountCash() && accountShared; }

    void initializeEngine(Heap* heap, const std::vector<FunctionDefSP>& callbacks,
                          const DictionarySP& context) override;
    ConstantSP Uninitialize(Heap* heap) override;
    // Merges one account's result table into args[0] ("unionAll") and names
    // the account in the asset column of the appended rows.
    void uninAllAccountData(Heap* heap, std::vector<ConstantSP>& args, const TableSP& table,
                            const std::string& account, int assetColumn);
    void clearDataSource() override;

    void initBottomPosition(Heap* heap) override;
    void updateAllDatesSecurityReferenceData(int date) override;
    void updateAllDates(int date) override;
    void updateAccountDate(int date) override;
    void updateAccountLastMsgTime(long long time) override;
    // Applies the option account's contract adjustments due on the date.
    void adjustOptionSecrRef(int date) override;
    void cacheDataFromSource() override;
    double computeNetValue() const;
    void computeMaxMarginRatioOnFrequency(long long time) override;

    // ==== MultiReference.cpp ====
    // (kind, reference) for stock, futures, option, in that order.
    std::vector<std::pair<Strategy, ConstantSP>> parseStrategyRef(const ConstantSP& reference,
                                                                  const std::vector<Strategy>& nonStock);
    void setAccountSecurityReferenceData(const TableSP& table, const std::string& account) override;

    // ==== MultiOrders.cpp ====
    // Checks and completes the order tuple in place; returns its account kind.
    Strategy fillOrderParam(const ConstantSP& order, const std::string& account) const;
    ConstantSP submitUserOrder(Heap* heap, const std::string& label, const ConstantSP& order, int algoOrderType,
                               const std::string& account) override;
    ConstantSP cancelAccountOrder(Heap* heap, const std::string& symbol, const std::vector<long>& orderIds,
                                  const std::string& label, const std::string& account) override;
    ConstantSP getAccountOpenOrders(Heap* heap, const std::string& symbol, const std::vector<long>& orderIds,
                                    const std::string& label, bool withQueuePosition,
                                    const std::string& account) override;
    ConstantSP getAccountPosition(Heap* heap, const std::string& symbol, const std::string& account) override;
    ConstantSP getAccountDailyPosition(const std::string& symbol, const std::string& account) override;
    ConstantSP getAccountEnableCash(const std::string& account) override;
    ConstantSP getAccountLastestPrices(const std::string& symbol, const std::string& account) override;
    ConstantSP getAccountTradeDetails(Heap* heap, const std::string& account) override;
    ConstantSP getTodayPnl(const std::string& symbol, const std::string& account) override;
    void setPosition(const std::string& symbol, long long quantity, double orderPrice, double lastPrice,
                     const std::string& account) override;
    void getDailyPositionImpl(const TableSP& result, const TableSP& table, const std::string& account);

    // ==== MultiPortfolios.cpp ====
    void handleAfterTrade(Heap* heap, bool forced) override;
    // Refuses, before any account settles, a day end on which an option
    // exercises into futures and there is no futures account.
    void checkExerciseAtDayEnd(int date) const;
    // Adds the figures the accounts wrote into the shared record (separate cash).
    void updateTotalPortfolios(StrategyPortfoliosData& total) const;
    AccountPortfoliosInfo sumAccountPortfolios() const;
    // After a bar callback: the highest margin ratio of the whole strategy
    // (shared cash) or of each derivative account (separate cash).
    void computeAccountMaxMarginRatio();
    // The whole-strategy row with separate cash, from the summed figures.
    std::vector<ConstantSP> separateRow(const StrategyPortfoliosData& total, bool daily);
    // A row with shared cash: "strategy" or one account's; `out` receives
    // the account's day-end figures.
    std::vector<ConstantSP> sharedRow(const std::string& name, bool daily, MultiPortfoliosData* out = nullptr);
    void addBenchmarkCells(std::vector<ConstantSP>& cells);
    ConstantSP getDailyTotalPortfolios(Heap* heap, const std::string& account) override;
    ConstantSP getAccountReturnSummary(Heap* heap, const std::string& account) override;
    ConstantSP computeAccountRealTimeTotalPortfolios(const std::string& account) override;

    // ==== MultiQuotation.cpp ====
    void appendMultiQuotationMsg(Heap* heap, const DictionarySP& msg) override;
    void setDataSource(Heap* heap, const TableSP& table) override;
    void updateBarQuotation(Heap* heap, const TableSP& table, int& first, int end, bool untriggered) override;
    void updateSnapshotQuotation(Heap* heap, int& first, int end, long long time, bool barEnd, bool untriggered,
                                 long long barTime) override;
    // Cache positions [first, end) of the unified table: messages, and each
    // row fed to the account of its assetType.
    void parseQuotation(Heap* heap, int first, int end);
    // The onBar call of a unified bar step.
    void handleOnBar(Heap* heap, const TableSP& bars);
    // The onSnapshot calls of a unified snapshot step.
    using BacktestEngine::handleSnapshot;
    void handleSnapshot(Heap* heap, const TableSP& snapshots);

    // ==== MultiAssetInput.cpp: one table per asset, merged by time ====
    // The per-asset state of every account (per-asset input only).
    void createAssetMsgData();
    void appendAssetQuotationMsg(Heap* heap, const DictionarySP& msg);
    void parseMsgDict(Heap* heap, const DictionarySP& msg);
    void handleAssetQuotationDictMsg(Heap* heap);
    void prepareSingleAssetMsg(MsgData& data);
    // (time, trading date) of the asset's row under the cursor; INT64_MAX
    // when no row is left.
    std::pair<long long, int> getCurrentTimestamp(MsgData& data);
    // Walks the asset's rows of the step time; true when it met its END row.
    bool parseSingleAssetQuotation(Heap* heap, MsgData& data, int stepDate);
    // Parses and feeds the rows [nextRow, end); without untriggered they
    // are delivered and nextRow moves to end.
    void updateAssetQuotation(Heap* heap, MsgData& data, int end, bool untriggered);
    void parseAssetQuotation(Heap* heap, MsgData& data, int first, int last);
    void handleUntriggeredAssetQuotation(Heap* heap, MsgData& data);
    // The onBar call of a step: every asset's pending bar messages.
    void handleAssetBar(Heap* heap);
    // One asset's delivered snapshots: one onSnapshot per message, or, with
    // msgAsPiecesOnSnapshot, their indicators kept for the step's call.
    void handleAssetSnapshot(Heap* heap, const TableSP& step, MsgData& data);
    // With msgAsPiecesOnSnapshot: one onSnapshot per step over every asset.
    void handleMsgAsPieceSnapshot(Heap* heap);
    // The cash shares of the derivative accounts fed since the last refresh.
    void refreshAccountCash();
    // Feeds one cached row of an asset's or the unified table to the account
    // through `ops` (as feedOps gave them), `cache` the block's columns as
    // that account's feed reads them.
    void feedAccount(Heap* heap, const MultiAccountKind& kind, const MultiAccountOps& ops, QuotationSource& source,
                     const GeneralQuotationCache& cache, double underlying, const std::string& symbol, int position,
                     int row);
    // The operations that feed the kind's account; refuses a kind without
    // an account or without a feed for the data type.
    const MultiAccountOps& feedOps(const MultiAccountKind& kind) const;
    // The bar or snapshot columns of a cached block as the kind's feed reads them.
    GeneralQuotationCache feedCache(const QuotationSource& source, Strategy kind, bool unified) const;

    // ==== MultiIndicators.cpp ====
    void subscribeIndicator(Heap* heap, const std::string& quote, const DictionarySP& metricDict,
                            const std::string& account) override;
    void subscribeIndicatorImpl(Heap* heap, const ConstantSP& quotationTable) override;
    bool anyBarIndicators() const;
    // symbol -> the account's bar indicator row of each row of `table`.
    DictionarySP parseIndicatorDict(const TableSP& table);
    // Each account's snapshot (0) or bar (1) indicator output to its real-time table.
    void appendRealtimeIndicatorTable(int kind);
    // Binds an appended indicator table (null: the append carries none).
    void setIndicatorSource(const TableSP& table);
    void setMultiRealTimeOutputTable(Heap* heap, const RealTimeOutputTables& stock,
                                     const RealTimeOutputTables& futures,
                                     const RealTimeOutputTables& option) override;
    TableSP genAccountIndicatorColumns(const std::string& quoteType, const std::string& account) override;

private:
    // Builds and wires every account engine; on failure uninitialises those
    // already built, so none keeps its simulator or indicator engines.
    void createAccounts(Heap* heap, const ConstantSP& reference);
    // The operations of an account kind's row, cached at construction.
    const MultiAccountOps& ops(Strategy kind) const;

    std::map<Strategy, BacktestEngineSP> accountEngines;
    // The accounts of those engines, and which of them holds each symbol.
    MultiAccount account_{capabilityTable()};
    // Per quotation assetType (0 stock, 1 futures, 2 option): the account,
    // its operations and its quoted flag, looked up once for the feed.
    struct AccountRoute {
        Strategy kind = STOCK;
        BacktestEngine* account = nullptr;
        const MultiAccountOps* ops = nullptr;
        bool* quoted = nullptr;
        // Fed since its cash share was last refreshed.
        bool fed = false;
    };
    AccountRoute routes_[3];
    std::map<Strategy, MultiAccountOps> accountOps;
    std::map<Strategy, bool> assetQuoted;
    // The non-stock kinds named by the cash dictionary, whatever their cash.
    std::vector<Strategy> nonStockKinds;
    bool accountShared = false;
    Heap* createHeap = nullptr;
    MultiQuotationSource multiSource;
    // Per-asset input: the state of each account's asset, in kind order.
    std::map<Strategy, std::unique_ptr<MsgData>> assetMsgData;
    long long nextStepTime = 0;
    // The last time forwarded to the accounts by updateAccountLastMsgTime.
    long long accountsMsgTime = 0;
    int lastStepDate = 0;
    ConstantSP tradeDateValue;
    ConstantSP tradeTimeValue;
    DictionarySP callbackMsgDict;
    // A callback's argument list kept between calls (a call nested in one
    // gets its own), handed back emptied: a step's callback allocates nothing.
    Scratch<std::vector<ConstantSP>> keptCallbackArgs;
    DictionarySP callbackIndicatorDict;
    // Indicators: per account, and rows of an appended indicator table.
    std::map<Strategy, AccountIndicator> accountIndicators;
    std::map<Strategy, RealTimeOutputTables> accountRealTimeTables;
    QuotationBuffer indicatorBuffer;
    IndicatorQuotationSource indicatorSource;
    BarMsgDict multiMsgDict;
    int multiCachedRows = 0;
    std::string symbolText;
    FunctionDefSP unionAllFunction;
    std::vector<ConstantSP> dailyPositionColumns;
    TableSP dailyPositionTemplate;
    TableSP returnSummaryTemplate;
};

// Calls a strategy callback with the context (or the given arguments) unless
// it is absent or the empty placeholder; the result is dropped.
void callMultiCallback(Heap* heap, const FunctionDefSP& function, const ConstantSP& context);
void callMultiCallback(Heap* heap, const FunctionDefSP& function, std::vector<ConstantSP>& args);

// The bar columns of a cached block as the accounts' feeds read them: the
// stock layout of an asset table, or the derivative and unified layout.
GeneralQuotationCache barCacheOf(const QuotationSource& source, Strategy kind, bool unified);
// The snapshot columns of a cached block as the stock feed reads them.
GeneralQuotationCache snapshotCacheOf(const QuotationSource& source, Strategy kind, bool unified);

// The kind-6 factory of EngineFactories.cpp.
BacktestEngineSP makeMultiBacktestEngine(Heap* heap, const std::string& name, const BacktestConfig& config,
                                         const ConstantSP& reference);

}  // namespace BacktestPlugin
}  // namespace krv
