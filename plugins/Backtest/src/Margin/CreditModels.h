// The money models of the securities credit account: fees by the direction's
// commission and tax legs, the margin an opening order ties up under the
// symbol's trading or lending margin rate, and what a calendar day does
// (interest on margin debt, fees on lent shares, shortfalls paid from cash;
// borrowed shares sold today are repaid from the next trading day). Each is
// built from the configuration's terms and is testable alone.
#pragma once

#include "Margin/MarginRules.h"
#include "account/Models.h"
#include "core/EngineRecords.h"

namespace krv {
namespace BacktestPlugin {

class CreditFeeModel final : public FeeModel {
public:
    CreditFeeModel(double commission, double tax) : commission_(commission), tax_(tax) {}
    double commission() const { return commission_; }
    // What a sale pays: commission and tax.
    double sellRate() const { return commission_ + tax_; }
    // The share of the traded amount an order of `direction` pays (0 for a
    // direction the account does not know).
    double rate(Direction direction) const {
        const MarginDirectionRule* rule = marginDirectionRule(direction);
        return rule == nullptr ? 0 : marginFeeRate(*rule, commission_, tax_);
    }
    // The fee of what an order traded.
    double traded(const GeneralOrderInfo& order) const {
        const MarginDirectionRule* rule = marginDirectionRule(order.direction);
        if (rule == nullptr) return 0;
        return order.tradeAmount * marginFeeRate(*rule, commission_, tax_);
    }
    double fee(const FeeBasis& basis) const override { return basis.amount * rate(basis.direction); }

private:
    double commission_;
    double tax_;
};

// An opening credit order ties up its amount with the commission, times the
// symbol's trading margin (margin buys) or lending margin (short sales).
class CreditMarginModel final : public MarginModel {
public:
    explicit CreditMarginModel(double commission) : commission_(commission) {}
    // The margin of qty at price under the symbol's margin rate.
    double opening(double marginRate, long long qty, double price) const {
        return marginRate * (qty * price * (1 + commission_));
    }
    // The generic form reads no reference data: the rate is the account's
    // to look up (opening()); a basis counts at a rate of 1.
    double margin(const MarginBasis& basis) const override { return opening(1.0, basis.qty, basis.price); }

private:
    double commission_;
};

class CreditSettlementModel final : public SettlementModel {
public:
    CreditSettlementModel(double marginInterestRate, double lendingFeeRate)
        : marginInterestRate_(marginInterestRate), lendingFeeRate_(lendingFeeRate) {}
    // Shares bought (collateral, margin buys) may be sold the same day;
    // shares borrowed and sold short today are repaid from the next trading
    // day on. The day's profit stays in the positions until they are sold.
    int sellableAfterDays() const override { return 0; }
    int repayableAfterDays() const { return 1; }
    bool marksToMarket() const override { return false; }
    // The yearly rates new positions accrue at.
    double marginInterestRate() const { return marginInterestRate_; }
    double lendingFeeRate() const { return lendingFeeRate_; }

private:
    double marginInterestRate_;
    double lendingFeeRate_;
};

}  // namespace BacktestPlugin
}  // namespace krv
