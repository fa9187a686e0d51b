// The integral kernels of the moving and time-based windows (see
// lib/window_integers.h): msum, mavg, mcount, mmax, mmin, mimax, mimin,
// mfirst, mlast, mmed, tmsum, tmavg, tmmax, tmmin, tmfirst and tmlast over
// the units of BOOL, CHAR, SHORT, INT and LONG vectors.
#include <algorithm>
#include <type_traits>

#include "core/int_overflow.h"
#include "krv/interrupt.h"
#include "lib/window_integers.h"
#include "lib/window_state.h"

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

// Steps the exact total and count of the non-null units of each window of
// the last w rows, calls emit(i, total, count) for each row and `checked()`
// after each block of CHUNK rows. NULLS false: x holds no null (its vector's
// null flag is clear), so no unit is tested.
template <class U, bool NULLS, class Emit, class Checked>
void slideTotals(const U* x, INDEX n, int w, Emit emit, Checked checked) {
    using T = Total<U>;
    constexpr U null = nullOf<U>();
    T s = 0;
    INDEX count = 0;
    for (INDEX start = 0; start < n; start += CHUNK) {
        const INDEX end = std::min<INDEX>(n, start + CHUNK);
        // Rows before w have no row leaving the window: a loop of their own.
        const INDEX split = std::min<INDEX>(end, std::max<INDEX>(start, w));
        for (INDEX i = start; i < split; ++i) {
            const U v = x[i];
            if constexpr (NULLS) {
                s += v == null ? T(0) : T(v);
                count += v != null;
            } else {
                s += T(v);
                ++count;
            }
            emit(i, s, count);
        }
        for (INDEX i = split; i < end; ++i) {
            const U v = x[i], gone = x[i - w];
            if constexpr (NULLS) {
                s += (v == null ? T(0) : T(v)) - (gone == null ? T(0) : T(gone));
                count += static_cast<INDEX>(v != null) - static_cast<INDEX>(gone != null);
            } else {
                s += T(v) - T(gone);
            }
            emit(i, s, count);
        }
        checked();
    }
}

template <class U>
ConstantSP sums(const Vector& v, const moving::Rule& rule, SumKind kind, const char* name) {
    using T = Total<U>;
    Units<U> units(v);
    const U* x = units.data();
    const INDEX n = units.size();
    const int w = rule.window;
    const bool nulls = v.getNullFlag();
    auto run = [&](auto emit, auto checked) {
        if (nulls) {
            slideTotals<U, true>(x, n, w, emit, checked);
        } else {
            slideTotals<U, false>(x, n, w, emit, checked);
        }
    };
    auto unchecked = [] {};
    VectorSP out;
    if (kind == SumKind::Total) {
        out = Util::createVector(DT_LONG, n);
        long long* o = static_cast<long long*>(out->getDataArray());
        // Overflow is ORed into a flag a row and tested once a block.
        bool bad = false;
        run(
            [&](INDEX i, T s, INDEX c) {
                const bool ready = rule.ready(i, c);
                bad |= ready & !fitsLong(s);
                o[i] = ready ? static_cast<long long>(s) : NULL_LONG;
            },
            [&] {
                if (bad) throwIntegerOverflow(name, v.getType());
            });
    } else if (kind == SumKind::Average) {
        double* o;
        out = doubleVector(n, o);
        run([&](INDEX i, T s, INDEX c) {
                o[i] = rule.ready(i, c) ? toDouble(s) / static_cast<double>(c) : NULL_DOUBLE;
            },
            unchecked);
    } else {
        out = Util::createVector(DT_INT, n);
        int* o = static_cast<int*>(out->getDataArray());
        // A count needs the window's rows (or minPeriods values), not a value.
        run(
            [&](INDEX i, T, INDEX c) {
                const bool full = rule.minPeriods > 0 ? c >= rule.minPeriods : i >= w - 1;
                o[i] = full ? static_cast<int>(c) : NULL_INT;
            },
            unchecked);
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

template <class U>
ConstantSP medians(const Vector& v, const moving::Rule& rule) {
    Units<U> units(v);
    const U* x = units.data();
    const INDEX n = units.size();
    double* o;
    VectorSP out = doubleVector(n, o);
    std::vector<U> values;
    values.reserve(static_cast<size_t>(std::min<INDEX>(rule.window, n)));  // a window never holds more than the input
    Present<U> present;
    const BlockChecks checks;
    for (INDEX from = 0, to = 0; from < n; from = to) {
        to = checks.blockEnd(from, n, moving::rowsPerCheck(rule.window));
        for (INDEX i = from; i < to; ++i) {
            o[i] = NULL_DOUBLE;
            if (!full(rule, i, present.step(x, i, rule.window))) continue;
            values.clear();
            for (INDEX j = startOf(rule, i); j <= i; ++j) {
                if (x[j] != nullOf<U>()) values.push_back(x[j]);
            }
            if (values.empty()) continue;
            const size_t mid = values.size() / 2;
            std::nth_element(values.begin(), values.begin() + mid, values.end());
            const U upper = values[mid];
            o[i] = medianOf(values.size() % 2 ? upper : *std::max_element(values.begin(), values.begin() + mid), upper);
        }
    }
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
