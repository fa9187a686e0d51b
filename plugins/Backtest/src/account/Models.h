// The three models an account holds for its money: what a trade costs
// (FeeModel), what a position or an opening order ties up (MarginModel) and
// what happens at a day's close (SettlementModel). Each kind's account holds
// the ones it needs (a kind may have no margin model); each is a small class
// of its own, built from the configuration and testable alone. A kind's
// model may offer more than these methods; the shared code asks only these.
#pragma once

#include <string>

#include "core/BacktestTypes.h"
#include "core/OrderCodes.h"

namespace krv {
namespace BacktestPlugin {

// What the fee of a trade (or of an order's traded part) is computed from.
struct FeeBasis {
    const std::string* symbol = nullptr;  // null when the kind's fee does not depend on it
    Direction direction = Direction::NONE;
    long long qty = 0;
    // The traded amount (price times quantity, times the contract multiplier
    // where the kind values so); for a two-sided quote, its bid side.
    double amount = 0;
    // The ask side's amount of a two-sided quote (bond); 0 otherwise.
    double askAmount = 0;
};

class FeeModel {
public:
    virtual ~FeeModel() = default;
    // The fee of the trade, minimums applied.
    virtual double fee(const FeeBasis& basis) const = 0;
};

// What a margin is computed from: a position or an opening order of `qty`
// at `price`.
struct MarginBasis {
    const std::string* symbol = nullptr;
    Direction direction = Direction::NONE;
    long long qty = 0;
    double price = 0;
};

class MarginModel {
public:
    virtual ~MarginModel() = default;
    // The margin the position or order ties up at the price.
    virtual double margin(const MarginBasis& basis) const = 0;
};

// What a day's close does to an account.
class SettlementModel {
public:
    virtual ~SettlementModel() = default;
    // The trading days after which a bought quantity may be sold: 0 when at
    // once, 1 for T+1 (a quantity bought today is sellable tomorrow).
    virtual int sellableAfterDays() const = 0;
    // The day's profit and loss moves into cash at the close (daily
    // mark-to-market), instead of when the position is closed.
    virtual bool marksToMarket() const = 0;
};

}  // namespace BacktestPlugin
}  // namespace krv
