// The stock account: basic orders with a buy or sell direction, algorithm
// orders, the per-transaction minimum fee and the sell-close restriction.
#include "engine/AccountPolicy.h"
#include "feed/QuotationBuffer.h"
#include "jit/DataSourceJIT.h"
#include "util/Schema.h"

namespace krv {
namespace BacktestPlugin {

namespace {

class StockPolicy final : public AccountPolicy {
public:
    using AccountPolicy::AccountPolicy;
    OrderForm orderForm() const override { return OrderForm::Basic; }
    bool takesAlgoOrders() const override { return true; }
    bool takesMinimumPerTransactionFee() const override { return true; }
    bool takesSellCloseRestrict() const override { return true; }
    ReferenceData referenceData() const override { return ReferenceData::None; }
    bool takesStockDividends() const override { return true; }
    InitialPositions initialPositions() const override { return InitialPositions::Stock; }
    bool takesSetPosition() const override { return true; }
    const char* accountName(bool plural) const override { return plural ? "stocks" : "stock"; }
    void setMultiAssetQuotationBuffer(int dataType, bool, const SnapshotMode& mode,
                                      QuotationBuffer& buffer) const override {
        setStockQuotationBuffer(dataType, mode, buffer);
    }
    int multiAssetType() const override { return 0; }
    std::vector<JITPoolClass> jitMessagePools(int dataType, BondMarket, bool hasFrequency) const override {
        return stockJitPools(dataType, hasFrequency);
    }
    PortfolioLayout portfolioLayout() const override {
        PortfolioLayout layout;
        layout.columns = &stockPortfoliosCols();
        layout.totalEquityCol = 6;
        layout.forwardedToMultiAsset = true;
        return layout;
    }
};

}  // namespace

const AccountPolicy& stockPolicy(bool subAccount) {
    static const StockPolicy own(false), sub(true);
    return subAccount ? sub : own;
}

}  // namespace BacktestPlugin
}  // namespace krv
