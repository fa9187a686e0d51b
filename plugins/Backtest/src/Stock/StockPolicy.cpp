// The stock account: basic orders with a buy or sell direction, algorithm
// orders, the per-transaction minimum fee and the sell-close restriction.
#include "Stock/StockPolicy.h"

#include "Stock/StockEngine.h"
#include "core/AccountPolicy.h"
#include "engine/EngineFactories.h"
#include "feed/QuotationBuffer.h"
#include "jit/DataSourceJIT.h"
#include "util/Schema.h"

namespace krv {
namespace BacktestPlugin {

namespace {

// Builds the stock account's rule set at compile time and ties it to a policy that supplies the
// quotation buffer, the JIT message pools and the portfolio layout. The rules are reached through
// stockRules() and the policy through stockPolicy(), while stockAccountKind() bundles both with a
// factory that creates the engine.
constexpr AccountRules makeStockRules() {
    AccountRules r;
    r.orderForm = OrderForm::Basic;
    r.takesAlgoOrders = true;
    r.takesMinimumPerTransactionFee = true;
    r.takesSellCloseRestrict = true;
    r.referenceData = ReferenceData::None;
    r.takesStockDividends = true;
    r.initialPositions = InitialPositions::Stock;
    r.takesSetPosition = true;
    r.accountName = "stock";
    r.accountNamePlural = "stocks";
    r.multiAssetType = 0;
    return r;
}
// Being constexpr, this is ready before any dynamic initialisation, so stockRules() can be used
// from another file's static initialiser.
constexpr AccountRules STOCK_RULES = makeStockRules();

class StockPolicy final : public AccountPolicy {
public:
    using AccountPolicy::AccountPolicy;
    void setMultiAssetQuotationBuffer(int dataType, bool, const SnapshotMode& mode,
                                      QuotationBuffer& buffer) const override {
        setStockQuotationBuffer(dataType, mode, buffer);
    }
    std::vector<JITPoolClass> jitMessagePools(int dataType, BondMarket, bool hasFrequency) const override {
        return stockJitPools(dataType, hasFrequency);
    }
    PortfolioLayout portfolioLayout() const override {
        PortfolioLayout layout;
        // Keeps an address, so the list returned by stockPortfoliosCols() must outlive the layout.
        layout.columns = &stockPortfoliosCols();
        layout.totalEquityCol = 6;
        layout.forwardedToMultiAsset = true;
        return layout;
    }
};

}  // namespace

const AccountRules& stockRules() { return STOCK_RULES; }

const AccountPolicy& stockPolicy(bool subAccount) {
    // Both are built on the first call and live until the program exits, so callers may keep the
    // reference.
    static const StockPolicy own(stockRules(), false), sub(stockRules(), true);
    return subAccount ? sub : own;
}

// The stock kind's entry: its names, rules, policies and engine.
AccountKind stockAccountKind() {
    // The rules and policy go in as functions, not results, so no policy is built until
    // stockPolicy is called.
    return {{STOCK, {{"stock"}, {"stocks"}}, stockRules, stockPolicy},
            [](Heap* heap, const std::string& name, const BacktestConfig& config, const ConstantSP&) {
                return BacktestEngineSP(new StockBacktestEngine(heap, name, config));
            }};
}

}  // namespace BacktestPlugin
}  // namespace krv
