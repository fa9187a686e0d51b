// The stock account: basic orders with a buy or sell direction, algorithm
// orders, the per-transaction minimum fee and the sell-close restriction.
#include "AccountPolicy.h"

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
};

}  // namespace

const AccountPolicy& stockPolicy(bool subAccount) {
    static const StockPolicy own(false), sub(true);
    return subAccount ? sub : own;
}

}  // namespace BacktestPlugin
}  // namespace krv
