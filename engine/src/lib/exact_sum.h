// The exact sum of doubles that the moving window sums are rebuilt from.
#pragma once

#include <algorithm>
#include <cmath>
#include <utility>

namespace krv {
namespace window {

// The exact sum of doubles as non-overlapping partials, smallest first (as
// Python's math.fsum): at most about 40 of them over the range of doubles.
// Values whose partial sums could overflow are added in smaller units by the
// caller.
class ExactSum {
public:
    void add(double x) {
        int kept = 0;
        for (int j = 0; j < n_; ++j) {
            double y = partials_[j];
            if (std::fabs(x) < std::fabs(y)) std::swap(x, y);
            const double hi = x + y, lo = y - (hi - x);
            if (lo != 0) partials_[kept++] = lo;
            x = hi;
        }
        n_ = kept;
        if (n_ == CAPACITY) {  // never for finite values; kept for safety
            partials_[0] += partials_[1];
            for (int j = 1; j + 1 < n_; ++j) partials_[j] = partials_[j + 1];
            --n_;
        }
        partials_[n_++] = x;
    }
    // The sum rounded to the nearest double (ties to even, as math.fsum),
    // with what it leaves, rounded the same way, in `rest`: both depend
    // only on the exact sum, not on the partials that hold it, so a sum
    // kept by adding and taking away values gives the bits of one summed
    // afresh.
    double rounded(double& rest) const {
        const double hi = nearest();
        ExactSum left;
        left.n_ = n_;
        std::copy(partials_, partials_ + n_, left.partials_);
        left.add(-hi);
        rest = left.nearest();
        return hi;
    }

private:
    // The partials' sum rounded once (math.fsum's last step: the rounding
    // of the two largest, mended when it fell on a tie the rest breaks).
    double nearest() const {
        if (n_ == 0) return 0;
        int j = n_ - 1;
        double hi = partials_[j], lo = 0;
        while (j > 0) {
            const double x = hi, y = partials_[--j];
            hi = x + y;
            lo = y - (hi - x);
            if (lo != 0) break;
        }
        if (j > 0 && ((lo < 0 && partials_[j - 1] < 0) || (lo > 0 && partials_[j - 1] > 0))) {
            const double y = lo * 2, x = hi + y;
            if (y == x - hi) hi = x;
        }
        return hi;
    }

    static constexpr int CAPACITY = 64;
    double partials_[CAPACITY];
    int n_ = 0;
};

}  // namespace window
}  // namespace krv
