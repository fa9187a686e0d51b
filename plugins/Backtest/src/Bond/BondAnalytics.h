// Bond money and analytics: the one fee rule of a bond account (commission on
// bought value, commission plus tax on sold value, and the cash factors that
// follow from it), the argument lists of the host's bond functions, accrued
// interest, DV01 and the mid value of a bid and an ask figure.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "account/Models.h"
#include "core/EngineRecords.h"
#include "util/Lease.h"
#include "krv/function_def.h"
#include "krv/types.h"

namespace krv {
namespace BacktestPlugin {

// The fee rule of a bond account, its fee model: a commission on both
// sides, a tax on sales. Checks, fills, updatePosition and setPosition all
// take their money figures from here.
struct BondFees final : public FeeModel {
    double commission = 0;
    double tax = 0;

    BondFees() = default;
    BondFees(double commissionRate, double taxRate) : commission(commissionRate), tax(taxRate) {}

    // Cash a purchase of `value` takes, fee included.
    double buyCost(double value) const { return (1.0 + commission) * value; }
    // Cash a sale of `value` brings, fees deducted.
    double sellProceeds(double value) const { return (1.0 - commission - tax) * value; }
    // Fee of an order from its filled bid and ask values.
    double totalFee(double bidValue, double askValue) const {
        return (commission + tax) * askValue + commission * bidValue;
    }
    // The bid amount and the ask amount of the basis.
    double fee(const FeeBasis& basis) const override { return totalFee(basis.amount, basis.askAmount); }
};

// Mid value of a bid figure and an ask figure: the mean when both are
// positive, else the positive one, else 0 (NaN counts as not positive).
double bondMidValue(double bid, double ask);

// Simple interest per 100 of face value from the value date to `tradeDate`
// (365-day year, no reset at coupon dates).
double bondAccruedInterest(int tradeDate, const BondSecuRefData& ref);

// Price change for one basis point of yield.
double bondDV01(double fullPrice, double yield, double duration, const BondSecuRefData& ref);

// The host's bondDirtyPrice, bondDuration and bondConvexity.
class BondAnalytics {
public:
    BondAnalytics() = default;
    // Looks the three functions up by name (duration, convexity, dirty price).
    explicit BondAnalytics(Heap* heap);
    BondAnalytics(FunctionDefSP duration, FunctionDefSP convexity, FunctionDefSP dirtyPrice);

    // The argument list of the three functions: ten elements when
    // bondDuration declares 10 to 11 arguments, else five.
    std::vector<ConstantSP> computingParams(const BondSecuRefData& ref, double yield) const;
    double fullPrice(Heap* heap, const BondSecuRefData& ref, double yield) const;
    // (duration, convexity).
    std::pair<double, double> durationAndConvexity(Heap* heap, const BondSecuRefData& ref, double yield) const;

    FunctionDefSP duration;
    FunctionDefSP convexity;
    FunctionDefSP dirtyPrice;

private:
    bool tenElementParams() const;
    // Calls `function` with computingParams. An engine built-in keeps no
    // argument, so it gets the list kept in params_, its scalars rewritten in
    // place (lent for the call); any other function gets a new list.
    double callWithParams(Heap* heap, const FunctionDefSP& function, const BondSecuRefData& ref, double yield,
                          const char* message) const;
    struct Params {
        std::vector<ConstantSP> made;  // the scalars, rewritten for each call
        std::vector<ConstantSP> args;  // the list handed to the call
    };
    mutable Scratch<Params, KeepBuffer> params_;
};

}  // namespace BacktestPlugin
}  // namespace krv
