// prod over many windows. Each window's product is kept as a mantissa and
// an exponent of its own (no order of the factors takes it out of range),
// slid over the windows. The built-in multiplies left to right, and where a
// partial product of that loop leaves the doubles' range its answer is no
// longer the product: past the top it is an infinity for good (NaN once a
// zero follows), below the bottom a zero for good. Where each window's loop
// first leaves the range follows from the prefix sums of log2 |x| (a tree
// of their minima and maxima finds the first crossing of a level in log
// time); a window whose loop comes near an end without plainly passing it
// goes to the built-in.
#include <cmath>
#include <limits>

#include "krv/util.h"
#include "krv/vector.h"
#include "lib/range_aggregates_detail.h"
#include "lib/script_lib.h"

namespace krv {
namespace lib {
namespace ranges {
namespace detail {
namespace {

struct Product {
    long long n = 0;
    double mantissa = 1;
    long long exponent = 0;
};

struct ProductOp {
    const double* x;
    Product identity() const { return {}; }
    Product leaf(INDEX i) const {
        if (x[i] == NULL_DOUBLE) return {};
        int e = 0;
        const double m = std::frexp(x[i], &e);
        return {1, m, e};
    }
    Product merge(const Product& a, const Product& b) const {
        int e = 0;
        const double m = std::frexp(a.mantissa * b.mantissa, &e);
        return {a.n + b.n, m, a.exponent + b.exponent + e};
    }
};

// Minima and maxima of a sequence over ranges, and the first position of a
// range whose value passes a level.
class Extrema {
public:
    explicit Extrema(const std::vector<double>& v) {
        while (size_ < v.size()) size_ <<= 1;
        min_.assign(2 * size_, std::numeric_limits<double>::infinity());
        max_.assign(2 * size_, -std::numeric_limits<double>::infinity());
        for (size_t i = 0; i < v.size(); ++i) min_[size_ + i] = max_[size_ + i] = v[i];
        for (size_t i = size_ - 1; i > 0; --i) {
            min_[i] = std::min(min_[2 * i], min_[2 * i + 1]);
            max_[i] = std::max(max_[2 * i], max_[2 * i + 1]);
        }
    }
    // The first position of [from, to) whose value is above `level` (or
    // below it); -1 when there is none.
    INDEX first(INDEX from, INDEX to, double level, bool above) const {
        return find(1, 0, size_, static_cast<size_t>(from), static_cast<size_t>(to), level, above);
    }
    double most(INDEX from, INDEX to, bool greatest) const {
        double r = greatest ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
        for (size_t l = static_cast<size_t>(from) + size_, h = static_cast<size_t>(to) + size_; l < h;
             l >>= 1, h >>= 1) {
            if (l & 1) r = pick(r, l++, greatest);
            if (h & 1) r = pick(r, --h, greatest);
        }
        return r;
    }

private:
    double pick(double r, size_t node, bool greatest) const {
        return greatest ? std::max(r, max_[node]) : std::min(r, min_[node]);
    }
    INDEX find(size_t node, size_t l, size_t r, size_t from, size_t to, double level, bool above) const {
        if (r <= from || l >= to) return -1;
        if (above ? !(max_[node] > level) : !(min_[node] < level)) return -1;
        if (r - l == 1) return static_cast<INDEX>(l);
        const size_t mid = (l + r) / 2;
        const INDEX k = find(2 * node, l, mid, from, to, level, above);
        return k >= 0 ? k : find(2 * node + 1, mid, r, from, to, level, above);
    }

    size_t size_ = 1;
    std::vector<double> min_, max_;
};

// Levels in binades, measured from the window's start: inside NEAR the loop
// is a product to rounding; past FAR it has plainly left the range.
constexpr double NEAR = 1000, ENTER = 1015, OVER = 1030, UNDER = 1085;

}  // namespace

ConstantSP products(const std::vector<double>& x, const std::vector<INDEX>& lo, const std::vector<INDEX>& hi,
                    const DirectCall& direct) {
    const INDEX n = static_cast<INDEX>(x.size());
    // logs[k]: log2 of the magnitude of the product of the first k factors
    // (zeros and nulls add nothing); negatives[k]: their count of negative
    // signs; nextZero[i]: the first zero at or after row i (n: none).
    std::vector<double> logs(static_cast<size_t>(n) + 1, 0.0);
    std::vector<INDEX> negatives(static_cast<size_t>(n) + 1, 0), nextZero(static_cast<size_t>(n) + 1, n);
    std::vector<INDEX> odd(static_cast<size_t>(n) + 1, 0);  // rows not finite: the built-in's
    for (INDEX i = 0; i < n; ++i) {
        const double v = x[i];
        const bool null = v == NULL_DOUBLE;
        logs[i + 1] = logs[i] + (null || v == 0 || !std::isfinite(v) ? 0.0 : std::log2(std::fabs(v)));
        negatives[i + 1] = negatives[i] + (!null && std::signbit(v) ? 1 : 0);
        odd[i + 1] = odd[i] + (!null && !std::isfinite(v) ? 1 : 0);
    }
    for (INDEX i = n; i-- > 0;) nextZero[i] = x[i] == 0 ? i : nextZero[i + 1];
    const Extrema tree(logs);
    double* p;
    VectorSP out = doubleVector(static_cast<INDEX>(lo.size()), p);
    std::fill(p, p + lo.size(), NULL_DOUBLE);
    const double inf = std::numeric_limits<double>::infinity();
    auto ask = [&](INDEX r) {
        ConstantSP v = direct(r);
        return !v || v->isNull() ? NULL_DOUBLE : v->getDouble();
    };
    slide<Product>(lo, hi, ProductOp{x.data()}, [&](INDEX r, const Product& s) {
        if (s.n == 0) return;
        const INDEX a = lo[r], b = hi[r];
        const double base = logs[a];
        const bool negative = (negatives[b] - negatives[a]) % 2 == 1;
        auto none = [&](INDEX k) { return k < 0 ? b + 1 : k; };
        // Positions k in (a, b] of logs: the loop's partial product after row k - 1.
        const INDEX down = none(tree.first(a + 1, b + 1, base - ENTER, false));
        const INDEX up = none(tree.first(a + 1, b + 1, base + ENTER, true));
        const INDEX zero = nextZero[a] < b ? nextZero[a] + 1 : b + 1;
        const INDEX first = std::min(std::min(down, up), zero);
        if (odd[b] > odd[a]) {
            p[r] = ask(r);
        } else if (first > b) {
            p[r] = std::ldexp(s.mantissa, static_cast<int>(s.exponent));
        } else if (first == zero) {
            p[r] = negative ? -0.0 : 0.0;
        } else if (first == down && tree.most(down, b + 1, true) < base - NEAR &&
                   (zero <= b || tree.first(down, b + 1, base - UNDER, false) >= 0)) {
            p[r] = negative ? -0.0 : 0.0;  // below the range for good: zero
        } else if (first == up) {
            const INDEX over = none(tree.first(up, b + 1, base + OVER, true));
            if (over <= b && over < zero && tree.most(up, over + 1, false) > base + NEAR) {
                p[r] = zero <= b ? std::numeric_limits<double>::quiet_NaN() : (negative ? -inf : inf);
            } else {
                p[r] = ask(r);
            }
        } else {
            p[r] = ask(r);
        }
    });
    out->setNullFlag(true);
    return out;
}

}  // namespace detail
}  // namespace ranges
}  // namespace lib
}  // namespace krv
