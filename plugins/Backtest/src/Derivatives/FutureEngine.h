// The futures account (kind 2): the shared derivative account over futures
// positions, its money side (margin, equity, maintenance stop), reference
// data, the exercise requests it books for an options account, and its feed
// through the base's quotation loops.
#pragma once

#include <string>
#include <unordered_map>
#include <vector>

#include "Derivatives/DerivativeAccount.h"
#include "Derivatives/DerivativeFeed.h"
#include "FuturesCryptoRecords.h"
#include "QuoteRecords.h"
#include "feed/DataSourceSources.h"
#include "core/ReferenceDataUpdates.h"
#include "orders/AlgoSubOrders.h"

namespace krv {
namespace MatchingEnginePlugin {
class FuturesMidLowSnapshotEngine;
class FuturesSnapshotEngine;
}
namespace BacktestPlugin {

// One exercise request: underlying contracts to buy (longQty) or sell (shortQty).
struct ExerciseOptionInfo {
    std::string underlyingCode;
    long long longQty = 0;
    long long shortQty = 0;
    std::string label;
};

// The futures reference columns (0, 4 to 10) of a multi-asset reference table.
TableSP extractFuturesRef(const TableSP& table);

class FutureBacktestEngine : public DerivativeAccount<FuturePosition, FuturesMoney>,
                             public JitSnapshotCalls,
                             public JitBarInSnapshotCalls,
                             public AlgoSubOrders,
                             public ReferenceDataUpdates {
public:
    FutureBacktestEngine(Heap* heap, const std::string& name, const BacktestConfig& config,
                         const ConstantSP& securityReferenceTable);
    ~FutureBacktestEngine() override;

    // ---- construction and lifecycle (FutureEngine.cpp) ----
    void initializeEngine(Heap* heap, const std::vector<FunctionDefSP>& callbacks,
                          const DictionarySP& context) override;
    ConstantSP Uninitialize(Heap* heap) override;
    ConstantSP stopMatchEngine(Heap* heap);
    ConstantSP getContextDict() override;
    void setRealTimeOutputTable(Heap* heap, const RealTimeOutputTables& tables) override;
    // Reference data: the checked columns in the order of the reference layout.
    void updasteSecuRefHelper(const std::vector<ConstantSP>& columns);
    void setSecurityReferenceData(const TableSP& table) override;

    // ---- money (FutureMoney.cpp) ----
    // The account's running sums are walked afresh on the next read.
    void holdingsChanged() override { account().holdingsChanged(); }
    // A last price from the feed: the running sums are walked afresh.
    void notePrice(const std::string& symbol, double price) {
        updateLastPrice(symbol, price, true);
        account().holdingsChanged();
    }
    double computeFloatingPnl() const;
    double computeRealTimeMargin() const;
    double computePreDeductedMargin() const;
    double computeOpenPosMargin() const;
    void updateAccountCash() const;
    double getFutureEquityCashHelper() const;
    double getEnableCashHelper() override;
    double totalEquity() const { return getFutureEquityCashHelper() + initialPositionValue(); }
    double initialCapital() const { return accountInfo()->initialCash + initialPositionValue(); }
    double computeNetValue() const override;
    void computeMaxMarginRatio() override;
    void checkMaintenanceMargin() override;
    void updateAccountPortfolios(AccountPortfoliosInfo& info) override;
    void computePortfoliosHelper(bool daily, bool toResult, bool settle) override;
    ConstantSP computeRealTimeTotalPortfolios() override;

    // ---- fills, day end and exercise (FutureMoney.cpp) ----
    void deliverTrades(Heap* heap, FillBatch& trades) override;
    void handleAfterTrade(Heap* heap, bool forced) override;
    void insertExerciseOptionOrder(Heap* heap, const ExerciseOptionInfo& request);
    void processExerciseOptionOrder(Heap* heap, const std::string& underlying, FuturePosition& position,
                                    long long qty, Direction direction, const std::string& label);
    void submitAlgoSubOrder(Heap* heap, const AlgorithmOrder& algo, const GeneralOrderInfo& mother,
                            long long time) override;
    void monitorAlgorithmOrder(Heap* heap, const std::string& symbol, long long time, double price);

    // ---- snapshot feed (FutureSnapshotFeed.cpp) ----
    // Refuses a snapshot table with a null last price or a side deeper than
    // the record holds, in a row the backtest would handle.
    void checkSnapshotDepth(const TableSP& table) const;
    void updateSnapshotQuotation(Heap* heap, int& first, int end, long long time, bool barEnd, bool skipCallbacks,
                                 long long barTime) override;
    // Cache positions [first, end) of the current block.
    void parseSnapshotRows(Heap* heap, int first, int end);
    // The simulator's snapshot handler; null in matching mode 3.
    MatchingEnginePlugin::FuturesSnapshotEngine* snapshotSimulator() const;
    // Feeds one cached snapshot row (block position i, table row `row` of s)
    // to the account: last price, then the scaled record into the simulator
    // or, when orders fill at once, the limit prices. A row with unequal level
    // arrays is refused before anything changes.
    void feedSnapshotRow(QuotationSource& s, MatchingEnginePlugin::FuturesSnapshotEngine* simulator,
                         const std::string& symbol, int i, int row);
    // A multi-asset engine's snapshot row: s is its source, laid out like
    // this account's snapshots up to lowPrice.
    void insertMultiSnapData(QuotationSource& s, const std::string& symbol, int position, int row);

    // ---- JIT mode (FutureJIT.cpp) ----
    // The "futureContext" instance and the result and open-order classes.
    void prepareJITMode();
    // The context's "engine" attribute: the id the manager gave the engine.
    void setJITEngineId();
    // The compiled entries of the callbacks, then the compiled initialize.
    void initializeJIT(Heap* heap, const std::vector<FunctionDefSP>& callbacks);
    // A new "FutureOnBarIndicator" class over a subscription's output, with a new pool.
    void prepareIndicatorClass(const TableSP& output);
    // symbol -> indicator instance over the rows.
    ConstantSP indicatorArgument(const TableSP& rows);
    void handleOnBarJIT(Heap* heap, const TableSP& bars);
    void callOnSnapshotJIT(Heap* heap, const TableSP& indicatorTable) override;
    void callOnBarInSnapshotModeJIT(Heap* heap, const TableSP& barTable, const TableSP& indicatorTable) override;
    void handleOnBarOnFrequencyJIT(Heap* heap, const TableSP& barTable, const TableSP& indicatorRows);

    // ---- bar feed (FutureBarFeed.cpp) ----
    void appendQuotationMsg(Heap* heap, const TableSP& table) override;
    void subscribeIndicatorImpl(Heap* heap, const ConstantSP& table) override;
    // Refuses a table with a null bar price in a row the backtest would handle.
    void checkNullPrices(const TableSP& table) const;
    void setDataSource(Heap* heap, const TableSP& table) override;
    void cacheDataFromSource() override;
    void clearDataSource() override;
    void updateBarQuotation(Heap* heap, const TableSP& table, int& first, int end, bool skipCallbacks) override;
    // Cache positions [first, end) of the current block.
    void parseBarRows(Heap* heap, int first, int end);
    // The simulator's bar handler; null in matching mode 3.
    MatchingEnginePlugin::FuturesMidLowSnapshotEngine* barSimulator() const;
    // Feeds one cached bar row (block position i of s) to the account.
    void feedBarRow(Heap* heap, const QuotationSource& s, MatchingEnginePlugin::FuturesMidLowSnapshotEngine* bars,
                    const std::string& symbol, int i);
    // feedBarRow's prices when orders fill at once, without lookups
    // (storeBarPricesBySlots); false when the row needs feedBarRow.
    bool feedBarRowBySlots(const QuotationSource& s, const std::string& symbol, int i);
    // A multi-asset engine's bar row: s is its source, laid out like this account's bars.
    void insertMultiBarData(Heap* heap, const QuotationSource& s, const std::string& symbol, int position);

private:
    // One record reused for every snapshot row fed to the simulator.
    MatchingEnginePlugin::ExtraType::FuturesSnapshotInfo snapshotRecord_;
    mutable SimulatorHandle<MatchingEnginePlugin::FuturesSnapshotEngine> snapshotHandle_;
    // The simulator's bar handler, kept once found.
    mutable SimulatorHandle<MatchingEnginePlugin::FuturesMidLowSnapshotEngine> barHandle_;
    // The price entries of each bar group row (storeBarPricesBySlots).
    BarPriceSlots barSlots_;
    FutureQuotationSource quotationSource;
    int cachedRows_ = 0;
    long long lastBarTime_ = 0;
    std::string symbolText_;
    MatchingEnginePlugin::MidLowFreqHqInfo barRecord_;
};

}  // namespace BacktestPlugin
}  // namespace krv
