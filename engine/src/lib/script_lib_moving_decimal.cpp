// Moving sums, extremes and edge values of decimal vectors (msum, mmax,
// mmin, mfirst, mlast, mfirstNot, mlastNot): over the values' unscaled
// units, so each window's result keeps the input's type and scale and is
// exact (a window sum the type cannot hold is refused).
// The window and minPeriods rules are msum's (lib/moving_window.h); nulls
// are skipped, a window without values gives null.
#include <algorithm>
#include <string>
#include <type_traits>
#include <vector>

#include "krv/exceptions.h"
#include "lib/aggregate_kernels.h"
#include "lib/decimal_folds.h"
#include "lib/moving_window.h"

namespace krv {
namespace lib {
namespace dec {
namespace {

const Vector& decimalArgument(const ConstantSP& x, const char* name) {
    if (!isDecimal(x) || x->isScalar() || !(x->isVector() || x->isPair()))
        throw RuntimeException(std::string(name) + ": the argument must be a vector.");
    return static_cast<const Vector&>(*x);
}

// Runs body(x, o, null, n, rule) over the units x of the decimal argument
// and those o of a new result of its type and scale, typed by the units.
template <class Body>
ConstantSP overUnits(std::vector<ConstantSP>& args, const char* name, Body&& body) {
    const Vector& v = decimalArgument(args[0], name);
    const moving::Rule rule = moving::ruleOf(args, 1, name);
    const DATA_TYPE type = v.getType();
    const int scale = v.getExtraParamForType();
    return visitDecimal(type, [&](auto tag) -> ConstantSP {
        using U = typename decltype(tag)::type;
        std::vector<U> copy;
        const U* x = allUnits<U>(v, copy);
        VectorSP out = vectorOf(type, scale, v.size());
        body(x, static_cast<U*>(out->getDataArray()), nullOf<U>(), v.size(), rule, type, scale);
        return out;
    });
}

}  // namespace

ConstantSP movingSum(std::vector<ConstantSP>& args, const char* name) {
    return overUnits(args, name, [](const auto* x, auto* o, auto null, INDEX n, const moving::Rule& rule,
                                    DATA_TYPE type, int scale) {
        using U = std::remove_const_t<std::remove_pointer_t<decltype(x)>>;
        const INDEX w = rule.window;
        // The window's total is exact whatever entered and left it; only
        // the totals given out have to fit the type.
        Total total;
        INDEX count = 0;
        for (INDEX i = 0; i < n; ++i) {
            if (x[i] != null) {
                total.add(x[i]);
                ++count;
            }
            if (i >= w && x[i - w] != null) {
                total.add(-static_cast<int128>(x[i - w]));
                --count;
            }
            o[i] = rule.ready(i, count) ? total.value<U>(type, scale) : null;
        }
    });
}

ConstantSP movingExtreme(std::vector<ConstantSP>& args, const char* name, bool wantMax) {
    return overUnits(args, name, [wantMax](const auto* x, auto* o, auto null, INDEX n, const moving::Rule& rule,
                                           DATA_TYPE, int) {
        const INDEX w = rule.window;
        // A ring of the window's candidate rows, their values strictly
        // decreasing (increasing for the least) from the front: the front
        // is the window's first extreme.
        const INDEX capacity = std::max<INDEX>(1, std::min<INDEX>(w, n));
        std::vector<INDEX> ring(static_cast<size_t>(capacity));
        INDEX head = 0, size = 0, count = 0;
        auto at = [&](INDEX k) -> INDEX& {
            INDEX j = head + k;
            return ring[static_cast<size_t>(j >= capacity ? j - capacity : j)];
        };
        for (INDEX i = 0; i < n; ++i) {
            if (size > 0 && at(0) <= i - w) {
                head = head + 1 == capacity ? 0 : head + 1;
                --size;
            }
            if (i >= w && x[i - w] != null) --count;
            if (x[i] != null) {
                ++count;
                while (size > 0 && (wantMax ? x[at(size - 1)] < x[i] : x[at(size - 1)] > x[i])) --size;
                at(size++) = i;
            }
            o[i] = rule.ready(i, count) && size > 0 ? x[at(0)] : null;
        }
    });
}

ConstantSP movingEdge(std::vector<ConstantSP>& args, const char* name, bool first) {
    return overUnits(args, name, [first](const auto* x, auto* o, auto null, INDEX n, const moving::Rule& rule,
                                         DATA_TYPE, int) {
        const INDEX w = rule.window;
        INDEX count = 0;
        for (INDEX i = 0; i < n; ++i) {
            count += x[i] != null;
            if (i >= w) count -= x[i - w] != null;
            // As the other types' mfirst and mlast: the window's edge row, null or not.
            const bool full = rule.minPeriods > 0 ? count >= rule.minPeriods : i >= w - 1;
            o[i] = !full ? null : first ? x[i >= w ? i - w + 1 : 0] : x[i];
        }
    });
}

ConstantSP movingNonNull(std::vector<ConstantSP>& args, const char* name, bool first) {
    return overUnits(args, name, [first](const auto* x, auto* o, auto null, INDEX n, const moving::Rule& rule,
                                         DATA_TYPE, int) {
        const INDEX w = rule.window;
        // The rows of the window's non-null values, oldest first.
        std::vector<INDEX> ring(static_cast<size_t>(std::max<INDEX>(1, std::min<INDEX>(w, n))));
        size_t head = 0, size = 0;
        for (INDEX i = 0; i < n; ++i) {
            if (size > 0 && ring[head] <= i - w) {
                head = head + 1 == ring.size() ? 0 : head + 1;
                --size;
            }
            if (x[i] != null) {
                const size_t tail = head + size;
                ring[tail >= ring.size() ? tail - ring.size() : tail] = i;
                ++size;
            }
            if (!rule.ready(i, static_cast<INDEX>(size))) {
                o[i] = null;
                continue;
            }
            const size_t at = first ? head : head + size - 1;
            o[i] = x[ring[at >= ring.size() ? at - ring.size() : at]];
        }
    });
}

}  // namespace dec
}  // namespace lib
}  // namespace krv
