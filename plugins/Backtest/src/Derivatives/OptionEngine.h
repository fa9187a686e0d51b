// The options account (kind 3): the shared derivative account over option
// positions, the written-option margin, premiums, exercise and the
// last-trading-day close, contract adjustments, and callbacks through the
// strategy-callback object.
#pragma once

#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "Derivatives/DerivativeAccount.h"
#include "Derivatives/DerivativeFeed.h"
#include "Derivatives/FutureEngine.h"
#include "core/OptionContractAdjustment.h"

namespace krv {
namespace BacktestPlugin {

struct ContractAdjustment {
    int exDate = 0;
    double adjStrikePrice = 0;
    double adjMultiplier = 0;
};

class OptionBacktestEngine : public DerivativeAccount<OptionPosition, OptionMoney>, public OptionContractAdjustment {
public:
    OptionBacktestEngine(Heap* heap, const std::string& name, const BacktestConfig& config,
                         const ConstantSP& securityReferenceTable);
    ~OptionBacktestEngine() override;

    // ---- construction, reference data, callbacks (OptionEngine.cpp) ----
    void convertOptionSecuRefTb(const std::vector<ConstantSP>& columns, bool hasUnderlyingCode);
    void adjustSecrRef(int date);
    void adjustOptionSecrRef(int date) override { adjustSecrRef(date); }
    void initializeEngine(Heap* heap, const std::vector<FunctionDefSP>& callbacks,
                          const DictionarySP& context) override;
    ConstantSP Uninitialize(Heap* heap) override;
    ConstantSP stopMatchEngine(Heap* heap);
    void setRealTimeOutputTable(Heap* heap, const RealTimeOutputTables& tables) override;
    void callOnOrder(Heap* heap, const GeneralOrderInfo& order) override;
    void triggerTradeOrderCallBack(Heap* heap, GeneralOrderInfo& order, double tradePrice, double extra) override;
    void deliverOneTrade(Heap* heap, const DictionarySP& trade) override;
    void deliverTrades(Heap* heap, FillBatch& trades) override;

    // ---- money (OptionMoney.cpp) ----
    // The written margin of qty contracts (the account's margin model).
    double computeOptionMargin(const OptionPosition& position, const std::string& symbol, long long qty) const {
        return account().margins().written(position, symbol, qty);
    }
    double getLastestUnderlyingPrice(const std::string& symbol) const {
        return account().margins().underlyingPrice(symbol);
    }
    // The written options' margin: the running sum inside a holdings scope, else a walk.
    double computeShortRealTimeMargin() const;
    void holdingChanged(const OptionPosition& position, bool isLong, long long oldQty, double oldValue) override;
    void holdingsChanged() override { writtenMargin_.valid = false; }
    double computeShortPreDeductedMargin() const;
    // Cash that open buy-open orders took at hand-over.
    double computeBuyOpenFrozenCash() const;
    double computeFloatingPnl(bool withLong) const;
    double computeTotalMarketValue() const;
    void updateAccountCash() const;
    double getEnableCashHelper() override;
    double totalEquity();
    double initialCapital() const { return accountInfo()->initialCash + initialPositionValue(); }
    double computeNetValue() const override;
    void computeMaxMarginRatio() override;
    void checkMaintenanceMargin() override {}
    void updateAccountPortfolios(AccountPortfoliosInfo& info) override;
    void computePortfoliosHelper(bool daily, bool toResult, bool settle) override;
    ConstantSP computeRealTimeTotalPortfolios() override;

    // ---- exercise and day end (OptionExercise.cpp) ----
    void exerciseOrder(Heap* heap, GeneralOrderInfo& order) override;
    void handleOrderExerciseOption(Heap* heap, GeneralOrderInfo& order, OptionPosition& shortPosition);
    void processExerciseOptionOrder(Heap* heap, const std::string& symbol, long long qty, Direction side,
                                    const std::string& label);
    void handleAfterTrade(Heap* heap, bool forced) override;
    std::vector<ExerciseOptionInfo> handleAccountAfterTrade(Heap* heap, int date);
    ConstantSP insertAccountUserOrder(Heap* heap, const std::string& label, const ConstantSP& msg, int type,
                                      const std::string& account, std::vector<ExerciseOptionInfo>& exerciseOrders);

    // ---- snapshot loops (OptionSnapshotFeed.cpp) ----
    // Per-snapshot groups, or frequency bars when `frequencyMode`; returns the
    // first row not handled yet (carried into the next append).
    int handleSnapshotQuotationMsg(Heap* heap, const TableSP& table, bool frequencyMode);
    void parseSnapshotRows(int first, int end);
    // Feeds one cached snapshot row (block position i, table row `row` of s)
    // to the account: last and underlying prices, then the scaled record
    // into the simulator (null: orders fill at once, the limit prices are
    // kept instead). Unequal level arrays refuse the row before any change.
    void feedSnapshotRow(QuotationSource& s, MatchingEnginePlugin::FuturesSnapshotEngine* simulator,
                         const std::string& symbol, int i, int row, double underlyingPrice, bool toSimulator);
    // A multi-asset engine's snapshot row: s is its source, laid out like
    // this account's snapshots up to lowPrice; the underlying price comes apart.
    void insertMultiSnapData(QuotationSource& s, const std::string& symbol, int position, int row,
                             double underlyingPrice);
    void updateSnapshotQuotation(Heap* heap, int& first, int end, long long time, bool barEnd, bool skipCallbacks,
                                 long long barTime) override;

    // ---- bar loop (OptionBarFeed.cpp) ----
    void appendQuotationMsg(Heap* heap, const TableSP& table) override;
    void subscribeIndicatorImpl(Heap* heap, const ConstantSP& table) override;
    void setDataSource(Heap* heap, const TableSP& table) override;
    void cacheDataFromSource() override;
    void clearDataSource() override;
    void updateBarQuotation(Heap* heap, const TableSP& table, int& first, int end, bool skipCallbacks) override;
    // Returns the first row not handled yet (carried into the next append).
    int handleMinuteOrDayQuotationMsg(Heap* heap, const TableSP& table);
    void parseBarRows(int first, int end);
    // The simulator's bar handler; null in matching mode 3.
    MatchingEnginePlugin::FuturesMidLowSnapshotEngine* barSimulator() const;
    // Feeds one cached bar row (block position i of s) to the account.
    void feedBarRow(const QuotationSource& s, MatchingEnginePlugin::FuturesMidLowSnapshotEngine* bars,
                    const std::string& symbol, int i, double underlyingPrice, const BarLayout& layout);
    // A multi-asset engine's bar row: s is its source, laid out like this
    // account's bars up to the limit prices; the underlying price comes apart.
    void insertMultiBarData(const QuotationSource& s, const std::string& symbol, int position,
                            double underlyingPrice);
    void updateQuotationTime(long long time);

    // The quotations kept for the next append, the underlying prices, and
    // the options that expire by date (read by a multi-asset engine).
    const TableSP& carried() const { return carriedTable; }
    PriceBook& underlyingPriceBook() { return underlyingPrices; }
    const PriceBook& underlyingPriceBook() const { return underlyingPrices; }
    const std::unordered_map<int, std::vector<std::pair<std::string, std::string>>>& expiring() const {
        return expiringOptions;
    }
    const std::unordered_map<std::string, ContractAdjustment>& adjustmentsPending() const { return pendingAdjustments; }
    // The exercise requests for the futures account not handed over yet.
    const std::vector<ExerciseOptionInfo>& exerciseRequestsPending() const { return exerciseRequests; }
    // How many carried head rows were already fed and shown.
    int carriedRowsFed() const { return carriedFedCount; }

private:
    // ---- members ----
    // The written options' margin, valid inside a holdings scope from a walk
    // until a price or term change, moved by each booked short side's difference.
    struct WrittenMargin {
        bool valid = false;
        double sum = 0;
    };
    mutable WrittenMargin writtenMargin_;
    // The simulators' handlers, kept once found.
    SimulatorHandle<MatchingEnginePlugin::FuturesSnapshotEngine> snapshotHandle_;
    mutable SimulatorHandle<MatchingEnginePlugin::FuturesMidLowSnapshotEngine> barHandle_;
    // One record reused for every snapshot row fed to the simulator.
    MatchingEnginePlugin::ExtraType::FuturesSnapshotInfo snapshotRecord_;
    // Bars alongside onSnapshot: the largest row of a completed bar (-1 when
    // none), and how many carried head rows were already fed and shown.
    int lastBarRow = -1;
    int carriedFedCount = 0;
    OptionQuotationSource quotationSource;
    TableSP carriedTable;
    int cachedRows_ = 0;
    int currentDate_ = 0;
    long long lastBarTime_ = 0;
    std::string symbolText_;
    MatchingEnginePlugin::MidLowFreqHqInfo barRecord_;
    // Where this engine's own quotation layout (short, or full in JIT mode)
    // keeps the limit and underlying prices.
    BarLayout barLayout_;
    int snapshotUnderlyingCol_ = SNAP_COL_UNDERLYING;
    PriceBook underlyingPrices;
    // The price entries of each bar group row (storeBarPricesBySlots).
    BarPriceSlots barSlots_;
    std::vector<ExerciseOptionInfo> exerciseRequests;
    std::unordered_map<int, std::vector<std::pair<std::string, std::string>>> expiringOptions;
    std::unordered_map<std::string, ContractAdjustment> pendingAdjustments;
    std::vector<std::string> adjustedSymbols;
    int accountSettlementDate = 0;
};

}  // namespace BacktestPlugin
}  // namespace krv
