// What only the credit account (kind 1) answers: its three position tables.
// The manager asks an engine for this face after its kind check instead of
// calling a base function every other kind refuses.
#pragma once

#include "krv/constant.h"

namespace krv {
namespace BacktestPlugin {

class CreditPositionQueries {
public:
    virtual ~CreditPositionQueries() = default;
    // Each takes a STRING or SYMBOL vector of symbols, or VOID for all.
    virtual ConstantSP getMarginSecuPosition(const ConstantSP& symbols) = 0;
    virtual ConstantSP getMarginBuyPosition(const ConstantSP& symbols) = 0;
    virtual ConstantSP getSecuLendingSecuPosition(const ConstantSP& symbols) = 0;
};

}  // namespace BacktestPlugin
}  // namespace krv
