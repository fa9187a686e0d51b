// Exact folds of decimal values over their unscaled units (decimal_folds.h).
#include "lib/decimal_folds.h"

#include <algorithm>

#include "krv/util.h"
#include "lib/aggregate_kernels.h"
#include "runtime/worker_pool.h"

namespace krv {
namespace lib {
namespace dec {
namespace {

using agg::BLOCK;

// The exact sum and count of the non-null units of a block. DECIMAL32 and
// DECIMAL64 units take the integer sums' lanes (exact in 128 bits per
// block); DECIMAL128 units are added one at a time into the wide total.
template <class U>
void addBlock(const U* p, int len, bool nulls, Total& total, long long& count) {
    // A null among DECIMAL128 units is found by comparing each unit, whatever `nulls` says. The
    // units go straight into the 192-bit total because a 128-bit subtotal of a block could itself
    // wrap.
    if constexpr (std::is_same<U, int128>::value) {
        const U null = nullOf<U>();
        for (int k = 0; k < len; ++k) {
            if (p[k] == null) continue;
            total.add(p[k]);
            ++count;
        }
    } else {
        // `present` comes back from the lane sum as the number of values it took in, so the count
        // leaves out nulls here too.
        int present = 0;
        total.add(agg::blockIntegralSum(p, len, nulls, present));
        count += present;
    }
}

// What one range of rows contributes. The count is kept beside the total because a total of 0
// can't tell rows that cancel out from rows that are all null.
struct Part {
    Total total;
    long long count = 0;
};

// Folds rows [from, to) a block at a time, so `buf` never has to hold more than BLOCK units; the
// last block may be shorter.
template <class U>
Part sumIn(const Vector& v, INDEX from, INDEX to, bool nulls) {
    Part part;
    U buf[BLOCK];
    for (INDEX start = from; start < to; start += BLOCK) {
        const int len = static_cast<int>(std::min<INDEX>(BLOCK, to - start));
        addBlock(unitWindow<U>(v, start, len, buf), len, nulls, part.total, part.count);
    }
    return part;
}

}  // namespace

// The null flag is set up front because the folds write null units straight into the data array,
// past any setter that could raise it.
VectorSP vectorOf(DATA_TYPE type, int scale, INDEX n) {
    VectorSP out = Util::createVector(type, n, 0, true, scale);
    out->setNullFlag(true);
    return out;
}

ConstantSP sum(const Vector& v) {
    const DATA_TYPE type = v.getType();
    const int scale = v.getExtraParamForType();
    return visitDecimal(type, [&](auto tag) -> ConstantSP {
        using U = typename decltype(tag)::type;
        const bool nulls = v.getNullFlag();
        const INDEX n = v.size();
        Part all;
        if (!agg::splitReads(v)) {
            all = sumIn<U>(v, 0, n, nulls);
        } else {
            // One slot per morsel, rounded up: 2 * MORSEL + 1 rows need 3.
            std::vector<Part> parts(static_cast<size_t>((n + pool::MORSEL - 1) / pool::MORSEL));
            pool::forMorsels(n, [&](INDEX from, INDEX to) {
                // Each task writes only the slot of its own morsel, so no lock is needed. This
                // relies on every range starting at a multiple of MORSEL.
                parts[static_cast<size_t>(from / pool::MORSEL)] = sumIn<U>(v, from, to, nulls);
            });
            // Integer totals are exact, so the split into morsels can't change the result. A
            // partial total may exceed the type as long as the final one fits.
            for (const Part& part : parts) {
                all.total.add(part.total);
                all.count += part.count;
            }
        }
        return scalarOf<U>(scale, all.count > 0 ? all.total.value<U>(type, scale) : nullOf<U>());
    });
}

INDEX extremePosition(const Vector& v, bool wantMax) {
    return visitDecimal(v.getType(), [&](auto tag) {
        using U = typename decltype(tag)::type;
        return agg::extremePosition<U>(
            v.size(), wantMax, v.getNullFlag(),
            [&](INDEX start, int len, U* buf) { return unitWindow<U>(v, start, len, buf); }, agg::splitReads(v));
    });
}

// `codes` must hold an entry for each row of v, and each code must be below `groups`; only
// negative codes are tested for.
VectorSP groupSums(const Vector& v, const std::vector<INDEX>& codes, INDEX groups) {
    const DATA_TYPE type = v.getType();
    const int scale = v.getExtraParamForType();
    return visitDecimal(type, [&](auto tag) {
        using U = typename decltype(tag)::type;
        const U null = nullOf<U>();
        std::vector<Total> totals(static_cast<size_t>(groups));
        // Tells a group without values (null) from one whose values cancel, such as 5 and -5 (0).
        std::vector<char> any(static_cast<size_t>(groups), 0);
        const INDEX n = v.size();
        U buf[BLOCK];
        for (INDEX start = 0; start < n; start += BLOCK) {
            const int len = static_cast<int>(std::min<INDEX>(BLOCK, n - start));
            const U* p = unitWindow<U>(v, start, len, buf);
            const INDEX* g = codes.data() + start;
            for (int i = 0; i < len; ++i) {
                if (g[i] < 0 || p[i] == null) continue;
                totals[static_cast<size_t>(g[i])].add(p[i]);
                any[static_cast<size_t>(g[i])] = 1;
            }
        }
        VectorSP out = vectorOf(type, scale, groups);
        U* o = static_cast<U*>(out->getDataArray());
        // The range check happens here, once per group, so a single group that doesn't fit its
        // type refuses the whole result.
        for (INDEX g = 0; g < groups; ++g)
            o[g] = any[static_cast<size_t>(g)] ? totals[static_cast<size_t>(g)].template value<U>(type, scale) : null;
        return out;
    });
}

std::vector<INDEX> groupExtremeRows(const Vector& v, const std::vector<INDEX>& codes, INDEX groups, bool wantMax) {
    return visitDecimal(v.getType(), [&](auto tag) {
        using U = typename decltype(tag)::type;
        const U null = nullOf<U>();
        // A -1 in `best` also marks that the group's entry in `value` isn't set yet, so it is
        // tested before the comparison.
        std::vector<INDEX> best(static_cast<size_t>(groups), -1);
        std::vector<U> value(static_cast<size_t>(groups));
        const INDEX n = v.size();
        U buf[BLOCK];
        for (INDEX start = 0; start < n; start += BLOCK) {
            const int len = static_cast<int>(std::min<INDEX>(BLOCK, n - start));
            const U* p = unitWindow<U>(v, start, len, buf);
            for (int i = 0; i < len; ++i) {
                const INDEX g = codes[static_cast<size_t>(start + i)];
                if (g < 0 || p[i] == null) continue;
                const size_t k = static_cast<size_t>(g);
                // The strict comparison keeps the earliest row on ties: units 5, 7, 7 in one group
                // give its second row for the maximum.
                if (best[k] < 0 || (wantMax ? p[i] > value[k] : p[i] < value[k])) {
                    best[k] = start + i;
                    value[k] = p[i];
                }
            }
        }
        return best;
    });
}

VectorSP runningSums(const Vector& v) {
    const DATA_TYPE type = v.getType();
    const int scale = v.getExtraParamForType();
    return visitDecimal(type, [&](auto tag) {
        using U = typename decltype(tag)::type;
        const U null = nullOf<U>();
        const INDEX n = v.size();
        VectorSP out = vectorOf(type, scale, n);
        U* o = static_cast<U*>(out->getDataArray());
        Total total;
        bool any = false;
        U buf[BLOCK];
        for (INDEX start = 0; start < n; start += BLOCK) {
            const int len = static_cast<int>(std::min<INDEX>(BLOCK, n - start));
            const U* p = unitWindow<U>(v, start, len, buf);
            for (int i = 0; i < len; ++i) {
                // A null row adds nothing and repeats the sum so far: null, 5, null, 3 gives null,
                // 5, 5, 8.
                if (p[i] != null) {
                    total.add(p[i]);
                    any = true;
                }
                // Each prefix has to fit the type, so a sum that leaves the range midway is
                // refused even if later rows would bring it back.
                o[start + i] = any ? total.value<U>(type, scale) : null;
            }
        }
        return out;
    });
}

VectorSP runningExtremes(const Vector& v, bool wantMax) {
    const DATA_TYPE type = v.getType();
    const int scale = v.getExtraParamForType();
    return visitDecimal(type, [&](auto tag) {
        using U = typename decltype(tag)::type;
        const INDEX n = v.size();
        VectorSP out = vectorOf(type, scale, n);
        U* o = static_cast<U*>(out->getDataArray());
        const U null = nullOf<U>();
        U best = null;  // null until the first value
        U buf[BLOCK];
        for (INDEX start = 0; start < n; start += BLOCK) {
            const int len = static_cast<int>(std::min<INDEX>(BLOCK, n - start));
            const U* p = unitWindow<U>(v, start, len, buf);
            for (int i = 0; i < len; ++i) {
                // The null is an ordinary unit value to the comparison operators, so both sides
                // are tested for it first. Without that, a null could win as an extreme or block
                // the first real value.
                if (p[i] != null && (best == null || (wantMax ? p[i] > best : p[i] < best))) best = p[i];
                o[start + i] = best;
            }
        }
        return out;
    });
}

}  // namespace dec
}  // namespace lib
}  // namespace krv
