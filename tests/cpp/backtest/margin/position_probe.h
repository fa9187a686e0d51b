// Sets a credit position's figures directly, for tests that start from a
// state the position's own operations reach only over many steps.
#pragma once

#include "Margin/PositionMargin.h"

namespace krv {
namespace BacktestPlugin {

struct MarginPositionProbe {
    static void setShortfall(AbstractMarginPosition& p, double value) { p.insufficientCash_ = value; }
    // The position misses (or has again) the reference values of `date`.
    static void setDayInfo(AbstractMarginPosition& p, bool has, int date) {
        p.hasDayInfo_ = has;
        p.infoDate_ = date;
    }
    static void setUnfinishedBalance(AbstractCreditPosition& p, double value) { p.unfinishedBalance_ = value; }
    static void setFrozenQty(CollateralPosition& p, long long qty) { p.frozenQty_ = qty; }
    static void setAccruedInterest(MarginBuyPosition& p, double value) { p.accruedInterest_ = value; }
    static void setAccruedFee(SecuLendingPosition& p, double value) { p.accruedFee_ = value; }
};

}  // namespace BacktestPlugin
}  // namespace krv
