// Time-based windows of decimal vectors (tmsum, tmmax, tmmin, tmfirst,
// tmlast): over the values' unscaled units, so each window's result keeps
// the input's type and scale and is exact. A window sum the type cannot
// hold is refused with the decimal overflow error; a window without values
// gives null. The window rule is the other types' (script_lib_timewindow.h).
#include <vector>

#include "lib/decimal_folds.h"
#include "lib/script_lib_timewindow.h"

namespace krv {
namespace lib {
namespace dec {
namespace {

// Runs body(x, o, null) over the units x of v and o of a new vector of v's
// type and scale, typed by the units.
template <class Body>
ConstantSP overUnits(const Vector& v, Body&& body) {
    const DATA_TYPE type = v.getType();
    const int scale = v.getExtraParamForType();
    return visitDecimal(type, [&](auto tag) -> ConstantSP {
        using U = typename decltype(tag)::type;
        std::vector<U> copy;
        const U* x = allUnits<U>(v, copy);
        VectorSP out = vectorOf(type, scale, v.size());
        body(x, static_cast<U*>(out->getDataArray()), nullOf<U>(), type, scale);
        return out;
    });
}

}  // namespace

ConstantSP timeSum(const Vector& v, const timewindow::Times& t) {
    return overUnits(v, [&](const auto* x, auto* o, auto null, DATA_TYPE type, int scale) {
        using U = std::remove_const_t<std::remove_pointer_t<decltype(x)>>;
        // Exact whatever entered and left the window; only the totals given
        // out have to fit the type.
        Total total;
        INDEX count = 0;
        timewindow::scan(
            t,
            [&](INDEX i) {
                if (x[i] == null) return;
                total.add(x[i]);
                ++count;
            },
            [&](INDEX j) {
                if (x[j] == null) return;
                total.add(-static_cast<int128>(x[j]));
                --count;
            },
            [&](INDEX i, INDEX) { o[i] = count > 0 ? total.value<U>(type, scale) : null; });
    });
}

ConstantSP timeExtreme(const Vector& v, const timewindow::Times& t, bool wantMax) {
    return overUnits(v, [&](const auto* x, auto* o, auto null, DATA_TYPE, int) {
        // Candidate rows in time order, each worse than the one before.
        std::vector<INDEX> queue(static_cast<size_t>(v.size()));
        INDEX head = 0, tail = 0;
        timewindow::scan(
            t,
            [&](INDEX i) {
                if (x[i] == null) return;
                while (tail > head && (wantMax ? x[queue[tail - 1]] <= x[i] : x[queue[tail - 1]] >= x[i])) --tail;
                queue[tail++] = i;
            },
            [&](INDEX j) {
                if (tail > head && queue[head] == j) ++head;
            },
            [&](INDEX i, INDEX) { o[i] = tail > head ? x[queue[head]] : null; });
    });
}

ConstantSP timeEdge(const Vector& v, const timewindow::Times& t, bool first) {
    return overUnits(v, [&](const auto* x, auto* o, auto, DATA_TYPE, int) {
        timewindow::scan(
            t, [](INDEX) {}, [](INDEX) {}, [&](INDEX i, INDEX start) { o[i] = x[first ? start : i]; });
    });
}

}  // namespace dec
}  // namespace lib
}  // namespace krv
