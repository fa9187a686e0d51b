// The bond account: two-sided quotes with settlement type and channel; order
// messages come as dictionaries only.
#include "engine/AccountPolicy.h"
#include "feed/QuotationBuffer.h"
#include "jit/DataSourceJIT.h"
#include "util/Schema.h"

namespace krv {
namespace BacktestPlugin {

namespace {

class BondPolicy final : public AccountPolicy {
public:
    using AccountPolicy::AccountPolicy;
    OrderForm orderForm() const override { return OrderForm::Bond; }
    bool takesMessagesAsTable() const override { return false; }
    bool takesSnapshotCallbackModes() const override { return false; }
    InitialPositions initialPositions() const override { return InitialPositions::Bond; }
    bool partyQuotes(BondMarket bondMarket) const override { return bondMarket == BondMarket::EXCHANGE; }
    bool takesTradeInLots(BondMarket bondMarket) const override { return bondMarket == BondMarket::INTERBANK; }
    int snapshotTimeColumn(BondMarket bondMarket) const override { return bondMarket == BondMarket::EXCHANGE ? 1 : 2; }
    int barTimeColumn() const override { return 2; }
    void setMultiAssetQuotationBuffer(int dataType, bool, const SnapshotMode&, QuotationBuffer& buffer) const override {
        setBondQuotationBuffer(dataType, buffer, BondMarket::INTERBANK, true);
    }
    std::vector<JITPoolClass> jitMessagePools(int dataType, BondMarket bondType, bool) const override {
        return bondJitPools(dataType, bondType);
    }
    bool takesSetPosition() const override { return true; }
    bool takesUpdatePosition() const override { return true; }
    PortfolioLayout portfolioLayout() const override {
        PortfolioLayout layout;
        layout.columns = &bondPortfoliosCols();
        layout.totalEquityCol = 3;
        return layout;
    }
    PositionLayout positionLayout() const override {
        PositionLayout layout;
        layout.positions = &bondPositionCols();
        layout.dailyPositions = &bondDailyPositionCols();
        return layout;
    }
};

}  // namespace

const AccountPolicy& bondPolicy(bool subAccount) {
    static const BondPolicy own(false), sub(true);
    return subAccount ? sub : own;
}

}  // namespace BacktestPlugin
}  // namespace krv
