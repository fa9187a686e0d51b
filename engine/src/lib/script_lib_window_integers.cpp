// The integral kernels of the moving and time-based windows (see
// lib/window_integers.h): msum, mavg, mcount, mmax, mmin, mimax, mimin,
// mfirst, mlast, mmed, tmsum, tmavg, tmmax, tmmin, tmfirst and tmlast over
// the units of BOOL, CHAR, SHORT, INT and LONG vectors.
#include <algorithm>
#include <functional>
#include <limits>
#include <type_traits>
#include <vector>

#include "core/int_overflow.h"
#include "krv/interrupt.h"
#include "lib/moving_order.h"
#include "lib/sum_kernels.h"
#include "lib/window_integers.h"
#include "lib/window_state.h"
#include "vector/sort_kernels.h"
#include "vector/unfilled_vector.h"

namespace krv {
namespace lib {
namespace intwin {
namespace {

using Wide = __int128;

// The running total of a window's units: 64 bits for units narrower than
// LONG (a window holds fewer than 2^31 of them, so the total stays below
// 2^62), 128 bits for LONG.
template <class U>
using Total = typename std::conditional<sizeof(U) == sizeof(long long), Wide, long long>::type;

// Whether a total is a LONG other than the null; narrower units' totals always are.
template <class T>
inline bool fitsLong(T s) {
    if constexpr (std::is_same<T, Wide>::value) {
        const long long r = static_cast<long long>(s);
        return static_cast<Wide>(r) == s && r != NULL_LONG;
    } else {
        return true;
    }
}

template <class T>
inline double toDouble(T s) {
    if constexpr (std::is_same<T, Wide>::value) {
        const long long r = static_cast<long long>(s);
        return static_cast<Wide>(r) == s ? static_cast<double>(r) : static_cast<double>(s);
    } else {
        return static_cast<double>(s);
    }
}

// ---- moving sums -------------------------------------------------------------------------
//
// A window's total is stepped in 64 bits, wrapping: it is always the exact
// total modulo 2^64, and it is the exact total itself whenever that lies in
// LONG's range. Totals of units narrower than LONG always do (a window
// holds fewer than 2^31 of them). A window of LONG values that all lie in
// [-bound, bound], bound = LONG's greatest / w, has its total in the range
// too and never on the null; so LONG values are read a block of rows at a
// time, and a block whose windows hold only such values is stepped in 64
// bits without a test per row. A block whose windows hold a larger value is
// stepped in 128 bits, each total tested. Nulls are left out of a window's
// total and counted apart; a block whose windows hold no null skips the
// null tests.

using ULL = unsigned long long;

// Whether a row's window gives a value: it holds `need` non-null values and
// the row is at or past `firstRow` (see moving::Rule::ready).
struct Readiness {
    INDEX need;
    INDEX firstRow;
    bool operator()(INDEX i, INDEX count) const { return (count >= need) & (i >= firstRow); }
};

// Steps the rows [from, to) of windows of w rows over x: the total s (ULL
// wrapping, or Wide exact) and the non-null count c; calls emit(i, s, c)
// for each row. NULLS false: no unit the rows read is null.
template <class U, bool NULLS, class T, class Emit>
inline void stepRows(const U* x, INDEX from, INDEX to, int w, T& s, INDEX& c, Emit& emit) {
    constexpr U null = nullOf<U>();
    auto value = [](U u) { return NULLS && u == null ? T(0) : static_cast<T>(static_cast<long long>(u)); };
    // Rows before w have no row leaving the window: a loop of their own.
    const INDEX split = std::min<INDEX>(to, std::max<INDEX>(from, w));
    for (INDEX i = from; i < split; ++i) {
        s += value(x[i]);
        c += NULLS ? static_cast<INDEX>(x[i] != null) : 1;
        emit(i, s, c);
    }
    for (INDEX i = split; i < to; ++i) {
        const U in = x[i], out = x[i - w];
        s += value(in) - value(out);
        if constexpr (NULLS) c += static_cast<INDEX>(in != null) - static_cast<INDEX>(out != null);
        emit(i, s, c);
    }
}

// The results of each kind of moving sum, row by row, from a 64-bit total
// known to be exact (ULL) or from a 128-bit one, which a sum tests.
struct TotalOut {
    long long* o;
    Readiness ready;
    bool bad = false;
    void operator()(INDEX i, ULL s, INDEX c) { o[i] = ready(i, c) ? static_cast<long long>(s) : NULL_LONG; }
    void operator()(INDEX i, Wide s, INDEX c) {
        const bool r = ready(i, c);
        bad |= r & !fitsLong(s);
        o[i] = r ? static_cast<long long>(s) : NULL_LONG;
    }
};
struct AverageOut {
    double* o;
    Readiness ready;
    void operator()(INDEX i, ULL s, INDEX c) {
        o[i] = ready(i, c) ? static_cast<double>(static_cast<long long>(s)) / static_cast<double>(c) : NULL_DOUBLE;
    }
    void operator()(INDEX i, Wide s, INDEX c) {
        o[i] = ready(i, c) ? toDouble(s) / static_cast<double>(c) : NULL_DOUBLE;
    }
};
struct CountOut {
    int* o;
    Readiness ready;
    template <class T>
    void operator()(INDEX i, T, INDEX c) {
        o[i] = ready(i, c) ? static_cast<int>(c) : NULL_INT;
    }
};

// Steps every block of rows of x into `emit` (one of the above), checking a
// TotalOut's totals once a block.
template <class U, class Emit>
void slideBlocks(const U* x, INDEX n, int w, bool nulls, Emit& emit, DATA_TYPE type, const char* name) {
    constexpr bool LONG_UNITS = sizeof(U) == sizeof(long long);
    constexpr U null = nullOf<U>();
    const long long bound = std::numeric_limits<long long>::max() / w;
    auto big = [bound](U u) { return u != null && (u > bound || u < -bound); };
    ULL s = 0;       // the total, modulo 2^64
    Wide exact = 0;  // the total, exact at each block's end
    INDEX c = 0;
    // The last null and the last LONG value outside [-bound, bound] seen.
    long long lastNull = std::numeric_limits<int>::min(), lastBig = std::numeric_limits<int>::min();
    const BlockChecks checks;
    for (INDEX start = 0; start < n; start += CHUNK) {
        checks.check();  // a stopped run ends between blocks
        const INDEX end = std::min<INDEX>(n, start + CHUNK);
        const int len = static_cast<int>(end - start);
        bool nullHere = false, bigHere = false;
        if constexpr (LONG_UNITS) {
            const sums::LongBlock scan = sums::scanLongs(x + start, len, bound);
            nullHere = nulls && scan.null;
            bigHere = scan.big;
        } else {
            nullHere = nulls && sums::hasNull(x + start, len);
        }
        if (nullHere) {
            INDEX k = end - 1;
            while (x[k] != null) --k;
            lastNull = k;
        }
        if (bigHere) {
            INDEX k = end - 1;
            while (!big(x[k])) --k;
            lastBig = k;
        }
        // The rows of this block read the units [start - w, end).
        const bool clean = lastNull < start - w;
        const bool wide = LONG_UNITS && lastBig > start - w;
        if (wide) {
            if (clean) {
                stepRows<U, false>(x, start, end, w, exact, c, emit);
            } else {
                stepRows<U, true>(x, start, end, w, exact, c, emit);
            }
            s = static_cast<ULL>(exact);
        } else {
            if (clean) {
                stepRows<U, false>(x, start, end, w, s, c, emit);
            } else {
                stepRows<U, true>(x, start, end, w, s, c, emit);
            }
            exact = static_cast<long long>(s);
        }
        if constexpr (std::is_same<Emit, TotalOut>::value) {
            if (emit.bad) throwIntegerOverflow(name, type);
        }
    }
}

template <class U>
ConstantSP sums(const Vector& v, const moving::Rule& rule, SumKind kind, const char* name) {
    Units<U> units(v);
    const U* x = units.data();
    const INDEX n = units.size();
    const int w = rule.window;
    const bool nulls = v.getNullFlag();
    const INDEX firstRow = rule.minPeriods > 0 ? 0 : w - 1;
    const DATA_TYPE type = kind == SumKind::Total ? DT_LONG : kind == SumKind::Average ? DT_DOUBLE : DT_INT;
    void* data = nullptr;
    VectorSP out = vecimpl::unfilledOf(type, n, data);
    if (!out) {
        out = Util::createVector(type, n);
        data = out->getDataArray();
    }
    if (kind == SumKind::Total) {
        TotalOut emit{static_cast<long long*>(data), {std::max(1, rule.minPeriods), firstRow}};
        slideBlocks(x, n, w, nulls, emit, v.getType(), name);
    } else if (kind == SumKind::Average) {
        AverageOut emit{static_cast<double*>(data), {std::max(1, rule.minPeriods), firstRow}};
        slideBlocks(x, n, w, nulls, emit, v.getType(), name);
    } else {
        // A count needs the window's rows (or minPeriods values), not a value.
        CountOut emit{static_cast<int*>(data), {rule.minPeriods, firstRow}};
        slideBlocks(x, n, w, nulls, emit, v.getType(), name);
    }
    out->setNullFlag(true);
    return out;
}

// The non-null units in the window of row i, stepped row by row.
template <class U>
struct Present {
    INDEX count = 0;
    INDEX step(const U* x, INDEX i, int w) {
        count += x[i] != nullOf<U>();
        if (i >= w) count -= x[i - w] != nullOf<U>();
        return count;
    }
};

// Whether the window of row i, holding `count` non-null values, gives a result.
inline bool full(const moving::Rule& rule, INDEX i, INDEX count) {
    return rule.minPeriods > 0 ? count >= rule.minPeriods : i >= rule.window - 1;
}

// The first row of the window of row i.
inline INDEX startOf(const moving::Rule& rule, INDEX i) { return i >= rule.window ? i - rule.window + 1 : 0; }

template <class U>
ConstantSP extremes(const Vector& v, const moving::Rule& rule, bool wantMax, bool position) {
    Units<U> units(v);
    const U* x = units.data();
    const INDEX n = units.size();
    const int w = rule.window;
    std::vector<window::CandidateOf<U>> slots(static_cast<size_t>(std::min<INDEX>(w, std::max<INDEX>(n, 1))));
    const int capacity = static_cast<int>(slots.size());
    window::MonotonicQueue queue;
    Present<U> present;
    VectorSP out = Util::createVector(position ? DT_INT : v.getType(), n);
    U* o = position ? nullptr : static_cast<U*>(out->getDataArray());
    int* p = position ? static_cast<int*>(out->getDataArray()) : nullptr;
    for (INDEX i = 0; i < n; ++i) {
        queue.step(slots.data(), capacity, w, i, x[i], nullOf<U>(), wantMax);
        const bool has = full(rule, i, present.step(x, i, w)) && !queue.empty();
        if (position) {
            p[i] = has ? static_cast<int>(queue.front(slots.data()).row - startOf(rule, i)) : NULL_INT;
        } else {
            o[i] = has ? queue.front(slots.data()).value : nullOf<U>();
        }
    }
    out->setNullFlag(true);
    return out;
}

template <class U>
ConstantSP edges(const Vector& v, const moving::Rule& rule, bool first) {
    Units<U> units(v);
    const U* x = units.data();
    const INDEX n = units.size();
    VectorSP out = Util::createVector(v.getType(), n);
    U* o = static_cast<U*>(out->getDataArray());
    Present<U> present;
    for (INDEX i = 0; i < n; ++i) {
        o[i] = !full(rule, i, present.step(x, i, rule.window)) ? nullOf<U>() : first ? x[startOf(rule, i)] : x[i];
    }
    out->setNullFlag(true);
    return out;
}

// The window's order statistics (lib/moving_order.h, O(log w) a row) over
// the ranks of the values among the input's distinct values: a rank is
// exact as a double where a large integer is not.
template <class U>
ConstantSP medians(const Vector& v, const moving::Rule& rule) {
    Units<U> units(v);
    const U* x = units.data();
    const INDEX n = units.size();
    constexpr U null = nullOf<U>();
    double* o;
    VectorSP out = doubleVector(n, o);
    const BlockChecks checks;
    std::vector<U> distinct;
    distinct.reserve(static_cast<size_t>(n));
    for (INDEX i = 0; i < n; ++i) {
        if (x[i] != null) distinct.push_back(x[i]);
    }
    vecimpl::stableSort(distinct.data(), static_cast<INDEX>(distinct.size()), std::less<U>());
    distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
    std::vector<double> ranks(static_cast<size_t>(n));
    for (INDEX from = 0, to = 0; from < n; from = to) {
        to = checks.blockEnd(from, n);
        for (INDEX i = from; i < to; ++i) {
            ranks[static_cast<size_t>(i)] =
                x[i] == null ? NULL_DOUBLE
                             : static_cast<double>(std::lower_bound(distinct.begin(), distinct.end(), x[i]) - distinct.begin());
        }
    }
    auto valueAt = [&](double rank) { return distinct[static_cast<size_t>(rank)]; };
    moving::withOrder(ranks.data(), n, rule.window, [&](auto& order) {
        for (INDEX i = 0; i < n; ++i) {
            order.advance(i);
            const INDEX count = order.count();
            if (count == 0 || !full(rule, i, count)) {
                o[i] = NULL_DOUBLE;
                continue;
            }
            const U upper = valueAt(order.kth(count / 2));
            o[i] = medianOf(count % 2 ? upper : valueAt(order.kth(count / 2 - 1)), upper);
        }
    });
    return out;
}

// ---- time windows ----------------------------------------------------------------------

template <class U>
ConstantSP timeSums(const Vector& v, const timewindow::Times& t, bool average, const char* name) {
    using T = Total<U>;
    Units<U> units(v);
    const U* x = units.data();
    const INDEX n = units.size();
    constexpr U null = nullOf<U>();
    T s = 0;
    INDEX count = 0;
    auto enter = [&](INDEX i) {
        s += x[i] == null ? T(0) : T(x[i]);
        count += x[i] != null;
    };
    auto leave = [&](INDEX j) {
        s -= x[j] == null ? T(0) : T(x[j]);
        count -= x[j] != null;
    };
    if (average) {
        double* o;
        VectorSP out = doubleVector(n, o);
        timewindow::scan(t, enter, leave, [&](INDEX i, INDEX) {
            o[i] = count > 0 ? toDouble(s) / static_cast<double>(count) : NULL_DOUBLE;
        });
        return out;
    }
    VectorSP out = Util::createVector(DT_LONG, n);
    long long* o = static_cast<long long*>(out->getDataArray());
    bool bad = false;
    timewindow::scan(t, enter, leave, [&](INDEX i, INDEX) {
        bad |= count > 0 && !fitsLong(s);
        o[i] = count > 0 ? static_cast<long long>(s) : NULL_LONG;
    });
    if (bad) throwIntegerOverflow(name, v.getType());
    out->setNullFlag(true);
    return out;
}

// The extreme of each window with a monotonic queue of rows, as the
// DOUBLE form does: candidates in time order, each worse than the one before.
template <class U>
ConstantSP timeExtremes(const Vector& v, const timewindow::Times& t, bool wantMax) {
    Units<U> units(v);
    const U* x = units.data();
    const INDEX n = units.size();
    VectorSP out = Util::createVector(v.getType(), n);
    U* o = static_cast<U*>(out->getDataArray());
    std::vector<INDEX> queue(static_cast<size_t>(n));
    INDEX head = 0, tail = 0;
    timewindow::scan(
        t,
        [&](INDEX i) {
            const U u = x[i];
            if (u == nullOf<U>()) return;
            while (tail > head && (wantMax ? x[queue[tail - 1]] <= u : x[queue[tail - 1]] >= u)) --tail;
            queue[tail++] = i;
        },
        [&](INDEX j) {
            if (tail > head && queue[head] == j) ++head;
        },
        [&](INDEX i, INDEX) { o[i] = tail > head ? x[queue[head]] : nullOf<U>(); });
    out->setNullFlag(true);
    return out;
}

template <class U>
ConstantSP timeEdges(const Vector& v, const timewindow::Times& t, bool first) {
    Units<U> units(v);
    const U* x = units.data();
    VectorSP out = Util::createVector(v.getType(), units.size());
    U* o = static_cast<U*>(out->getDataArray());
    timewindow::scan(
        t, [](INDEX) {}, [](INDEX) {}, [&](INDEX i, INDEX start) { o[i] = x[first ? start : i]; });
    out->setNullFlag(true);
    return out;
}

}  // namespace

ConstantSP movingSum(const Vector& v, const moving::Rule& rule, SumKind kind, const char* name) {
    return visitIntegral(v.getType(), [&](auto tag) {
        return sums<typename decltype(tag)::type>(v, rule, kind, name);
    });
}

ConstantSP movingExtreme(const Vector& v, const moving::Rule& rule, bool wantMax, bool position) {
    return visitIntegral(v.getType(), [&](auto tag) {
        return extremes<typename decltype(tag)::type>(v, rule, wantMax, position);
    });
}

ConstantSP movingEdge(const Vector& v, const moving::Rule& rule, bool first) {
    return visitIntegral(v.getType(), [&](auto tag) { return edges<typename decltype(tag)::type>(v, rule, first); });
}

ConstantSP movingMedian(const Vector& v, const moving::Rule& rule) {
    return visitIntegral(v.getType(), [&](auto tag) { return medians<typename decltype(tag)::type>(v, rule); });
}

ConstantSP timeSum(const Vector& v, const timewindow::Times& t, bool average, const char* name) {
    return visitIntegral(v.getType(), [&](auto tag) {
        return timeSums<typename decltype(tag)::type>(v, t, average, name);
    });
}

ConstantSP timeExtreme(const Vector& v, const timewindow::Times& t, bool wantMax) {
    return visitIntegral(v.getType(), [&](auto tag) {
        return timeExtremes<typename decltype(tag)::type>(v, t, wantMax);
    });
}

ConstantSP timeEdge(const Vector& v, const timewindow::Times& t, bool first) {
    return visitIntegral(v.getType(), [&](auto tag) { return timeEdges<typename decltype(tag)::type>(v, t, first); });
}

}  // namespace intwin
}  // namespace lib
}  // namespace krv
