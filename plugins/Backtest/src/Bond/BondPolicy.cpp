// The bond account: two-sided quotes with settlement type and channel; order
// messages come as dictionaries only.
#include "Bond/BondPolicy.h"

#include "Bond/BondEngine.h"
#include "core/AccountPolicy.h"
#include "core/Config.h"
#include "engine/EngineFactories.h"
#include "feed/QuotationBuffer.h"
#include "jit/DataSourceJIT.h"
#include "util/Schema.h"

namespace krv {
namespace BacktestPlugin {

namespace {

// Starts from the defaults of AccountRules and sets only what bonds state for themselves. Being
// constexpr, the result is a compile-time constant.
constexpr AccountRules makeBondRules() {
    AccountRules r;
    r.orderForm = OrderForm::Bond;
    r.takesMessagesAsTable = false;
    r.takesSnapshotCallbackModes = false;
    r.initialPositions = InitialPositions::Bond;
    r.partyQuoteMarkets.exchange = true;
    r.tradeInLotsMarkets.interbank = true;
    r.snapshotTimeColumnOne.exchange = true;
    // The same position that BondQuotation.cpp reads as BAR_TRADE_DATE; the two must move
    // together.
    r.barTimeColumn = 2;
    r.takesSetPosition = true;
    r.takesUpdatePosition = true;
    return r;
}
constexpr AccountRules BOND_RULES = makeBondRules();

class BondPolicy final : public AccountPolicy {
public:
    using AccountPolicy::AccountPolicy;
    // The buffer is laid out for the interbank market whatever the snapshot mode, which is ignored
    // here.
    void setMultiAssetQuotationBuffer(int dataType, bool, const SnapshotMode&, QuotationBuffer& buffer) const override {
        setBondQuotationBuffer(dataType, buffer, BondMarket::INTERBANK, true);
    }
    std::vector<JITPoolClass> jitMessagePools(int dataType, BondMarket bondType, bool) const override {
        return bondJitPools(dataType, bondType);
    }
    PortfolioLayout portfolioLayout() const override {
        PortfolioLayout layout;
        layout.columns = &bondPortfoliosCols();
        // An index into bondPortfoliosCols(), so it has to follow any reordering of those columns.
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

const AccountRules& bondRules() { return BOND_RULES; }

// Both policies are built on the first call and live until the program ends, so callers may keep
// the reference. They share one set of rules and differ only in the sub-account flag.
const AccountPolicy& bondPolicy(bool subAccount) {
    static const BondPolicy own(bondRules(), false), sub(bondRules(), true);
    return subAccount ? sub : own;
}

// The bond kind's entry: its names ("XSHGBond" names the exchange market),
// rules, policies and engine.
AccountKind bondAccountKind() {
    // Only "XSHGBond" carries a hook that changes the config; the other two names leave bondMarket
    // as it was.
    return {{BOND,
             {{"CFETSBond"},
              {"cfets_bond"},
              {"XSHGBond", [](BacktestConfig& config) { config.bondMarket = BondMarket::EXCHANGE; }}},
             bondRules,
             bondPolicy},
            makeBondBacktestEngine};
}

}  // namespace BacktestPlugin
}  // namespace krv
