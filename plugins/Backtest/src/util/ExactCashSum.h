// A running sum of cash amounts that adds and takes away exactly, so that
// after any sequence of add and remove calls it reads the correctly rounded
// sum of the amounts it holds, whatever their order. Amounts are kept as
// integer multiples of 2^-64 in 128 bits; an amount that is not such a
// multiple (below about 2.4e-4 with a full mantissa, at or above 2^40, not
// finite) is counted instead, and while one is held the sum says it cannot
// answer (exact() is false) and the holder sums its amounts afresh.
#pragma once

#include <cmath>

namespace krv {
namespace BacktestPlugin {

class ExactCashSum {
public:
    void add(double amount) { move(amount, 1); }
    void remove(double amount) { move(amount, -1); }
    // An amount changed from `before` to `after`.
    void change(double before, double after) {
        remove(before);
        add(after);
    }
    void clear() {
        units_ = 0;
        inexact_ = 0;
    }
    // Whether value() is the sum of the amounts held.
    bool exact() const { return inexact_ == 0; }
    // The correctly rounded sum (only when exact()).
    double value() const { return std::ldexp(static_cast<double>(units_), -kFractionBits); }

private:
    static constexpr int kFractionBits = 64;

    void move(double amount, int sign) {
        if (amount == 0) return;
        const double scaled = std::ldexp(amount, kFractionBits);
        if (!(std::fabs(amount) < 0x1p40) || scaled != std::trunc(scaled)) {
            inexact_ += sign;
            return;
        }
        const __int128 units = static_cast<__int128>(scaled);
        units_ += sign > 0 ? units : -units;
    }

    __int128 units_ = 0;
    long long inexact_ = 0;
};

}  // namespace BacktestPlugin
}  // namespace krv
