// Moving windows of any function (moving, window), the rows of each window
// (movingWindowIndex), and the ranges and streaks behind technical
// indicators: topRange / lowRange (how many rows before a value it
// dominates), their windowed forms mTopRange / mLowRange, sumbars (how many
// rows back a running total reaches a target) and mmaxPositiveStreak (the
// largest sum of consecutive positive values in each window). All but the
// first two run in O(n) or O(n log n) with no call per row.
#include <algorithm>
#include <cmath>
#include <string>

#include "krv/array_vector.h"
#include "krv/expression.h"
#include "krv/function_def.h"
#include "krv/interrupt.h"
#include "lib/range_aggregates.h"
#include "runtime/builtin_table.h"
#include "lib/moving_window.h"
#include "lib/script_lib.h"
#include "vector/decimal_keys.h"

namespace krv {
namespace lib {
namespace {

using moving::Rule;

FunctionDefSP functionArgument(const ConstantSP& value, const char* name) {
    auto* def = value && value->getType() == DT_FUNCTIONDEF && value->isScalar()
                    ? dynamic_cast<FunctionDef*>(value.get())
                    : nullptr;
    if (!def) throw RuntimeException(std::string(name) + ": func must be a function.");
    return FunctionDefSP(def);
}

// funcArgs: one vector, or a tuple of vectors of one length (one argument
// each) and scalars, each scalar going whole to every call (the percent of
// percentile).
std::vector<ConstantSP> functionArguments(const ConstantSP& value, const char* name) {
    std::vector<ConstantSP> columns;
    const bool tuple = value && value->isVector() && value->getType() == DT_ANY;
    if (tuple) {
        for (INDEX k = 0; k < value->size(); ++k) columns.push_back(value->get(k));
    } else {
        columns.push_back(value);
    }
    if (columns.empty()) throw RuntimeException(std::string(name) + ": funcArgs holds no argument.");
    const std::string refused = std::string(name) + ": funcArgs must be a vector or a tuple of vectors of one length.";
    INDEX length = -1;
    for (const ConstantSP& c : columns) {
        if (!c || c->isTable() || c->getType() == DT_ANY) throw RuntimeException(refused);
        if (c->isScalar() && tuple) continue;
        if (!(c->isVector() || c->isPair()) || (length >= 0 && c->size() != length)) throw RuntimeException(refused);
        length = c->size();
    }
    if (length < 0) throw RuntimeException(refused);
    return columns;
}

// The rows the windows run over: those of funcArgs' vectors.
INDEX rowsOf(const std::vector<ConstantSP>& columns) {
    for (const ConstantSP& c : columns)
        if (!c->isScalar()) return c->size();
    return 0;
}

// Calls func on rows [lo, hi] of every column (hi < lo: a null result).
struct WindowCaller {
    WindowCaller(Heap* heap, FunctionDefSP f, std::vector<ConstantSP> columns)
        : heap_(heap), f_(std::move(f)), columns_(std::move(columns)) {}
    ConstantSP call(INDEX lo, INDEX hi) {
        if (hi < lo) return Expression::null_;
        args_.clear();
        for (const ConstantSP& c : columns_) {
            args_.push_back(c->isScalar() ? c : static_cast<const Vector*>(c.get())->getSubVector(lo, hi - lo + 1));
        }
        return f_->call(heap_, args_);
    }
    Heap* heap_;
    FunctionDefSP f_;
    std::vector<ConstantSP> columns_;
    std::vector<ConstantSP> args_;
};

// A built-in aggregate with a running form (range_aggregates.h) over every
// row's window [from, to) at once, at a cost per window that does not grow
// with its rows; the rows that get no call (called[i] false) null. Empty
// when func has no such form for these arguments, or no row gets a call.
ConstantSP runningWindows(const FunctionDefSP& f, const std::vector<ConstantSP>& columns,
                          const std::vector<INDEX>& from, const std::vector<INDEX>& to,
                          const std::vector<char>& called, WindowCaller& caller) {
    if (f->getFunctionDefType() != SYSTEM_FUNC || std::find(called.begin(), called.end(), 1) == called.end())
        return ConstantSP();
    ConstantSP out = ranges::aggregate(f->getName(), columns, from, to,
                                       [&](INDEX r) { return caller.call(from[r], to[r] - 1); });
    if (!out) return out;
    for (size_t i = 0; i < called.size(); ++i)
        if (!called[i]) out->setNull(static_cast<INDEX>(i));
    return out;
}

// moving(func, funcArgs, window, [minPeriods]): func over each window's rows
// (nulls included); a window counts the rows where every argument is present.
ConstantSP movingBody(Heap* heap, std::vector<ConstantSP>& args) {
    const char* name = "moving";
    FunctionDefSP f = functionArgument(args[0], name);
    std::vector<ConstantSP> columns = functionArguments(args[1], name);
    Rule rule = moving::ruleOf(args, 2, name);
    INDEX n = rowsOf(columns);
    std::vector<char> present(static_cast<size_t>(n), 1);
    for (const ConstantSP& c : columns) {
        if (c->isScalar()) continue;
        for (INDEX i = 0; i < n; ++i) {
            if (c->isNull(i)) present[static_cast<size_t>(i)] = 0;
        }
    }
    WindowCaller caller(heap, f, columns);
    INDEX count = 0;
    int w = rule.window;
    std::vector<INDEX> from(static_cast<size_t>(n)), to(static_cast<size_t>(n));
    std::vector<char> called(static_cast<size_t>(n));
    for (INDEX i = 0; i < n; ++i) {
        count += present[static_cast<size_t>(i)];
        if (i >= w) count -= present[static_cast<size_t>(i - w)];
        called[static_cast<size_t>(i)] = rule.ready(i, count) ? 1 : 0;
        from[static_cast<size_t>(i)] = called[static_cast<size_t>(i)] ? std::max<INDEX>(0, i - w + 1) : i;
        to[static_cast<size_t>(i)] = called[static_cast<size_t>(i)] ? i + 1 : i;
    }
    if (ConstantSP out = runningWindows(f, columns, from, to, called, caller)) return out;
    std::vector<ConstantSP> results;
    results.reserve(static_cast<size_t>(n));
    const BlockChecks checks;
    for (INDEX i = 0; i < n; ++i) {
        if (i % INTERRUPT_BLOCK == 0) checks.check();
        results.push_back(called[static_cast<size_t>(i)] ? caller.call(from[static_cast<size_t>(i)], i)
                                                         : Expression::null_);
    }
    return scalarResults(results, name);
}

// window(func, funcArgs, range): func over rows [i + d1, i + d2] of each row
// i (cut at both ends of the data; null where nothing is left), range being
// the integer pair d1:d2.
ConstantSP windowBody(Heap* heap, std::vector<ConstantSP>& args) {
    const char* name = "window";
    FunctionDefSP f = functionArgument(args[0], name);
    std::vector<ConstantSP> columns = functionArguments(args[1], name);
    const ConstantSP& range = args[2];
    if (!range || !range->isPair() || range->getCategory() != INTEGRAL || range->isNull(0) || range->isNull(1) ||
        range->getLong(0) > range->getLong(1)) {
        throw RuntimeException("window: range must be a pair of integers d1:d2 with d1 <= d2.");
    }
    long long d1 = range->getLong(0), d2 = range->getLong(1);
    INDEX n = rowsOf(columns);
    WindowCaller caller(heap, f, columns);
    std::vector<INDEX> from(static_cast<size_t>(n)), to(static_cast<size_t>(n));
    std::vector<char> called(static_cast<size_t>(n));
    for (INDEX i = 0; i < n; ++i) {
        const long long lo = std::max<long long>(0, i + d1), hi = std::min<long long>(n - 1, i + d2);
        called[static_cast<size_t>(i)] = hi >= lo ? 1 : 0;
        from[static_cast<size_t>(i)] = static_cast<INDEX>(std::min<long long>(lo, n));
        to[static_cast<size_t>(i)] = hi >= lo ? static_cast<INDEX>(hi + 1) : from[static_cast<size_t>(i)];
    }
    if (ConstantSP out = runningWindows(f, columns, from, to, called, caller)) return out;
    std::vector<ConstantSP> results;
    results.reserve(static_cast<size_t>(n));
    const BlockChecks checks;
    for (INDEX i = 0; i < n; ++i) {
        if (i % INTERRUPT_BLOCK == 0) checks.check();
        results.push_back(caller.call(from[static_cast<size_t>(i)], to[static_cast<size_t>(i)] - 1));
    }
    return scalarResults(results, name);
}

// movingWindowIndex(X, window): the rows of each window (the first windows
// hold the rows seen so far), an INT array vector.
ConstantSP movingWindowIndexBody(Heap*, std::vector<ConstantSP>& args) {
    const char* name = "movingWindowIndex";
    const ConstantSP& x = args[0];
    if (!x || !(x->isVector() || x->isPair()) || x->isTable()) {
        throw RuntimeException("movingWindowIndex: X must be a vector.");
    }
    int w = windowArgument(args[1], name);
    INDEX n = x->size();
    long long total = 0;
    for (INDEX i = 0; i < n; ++i) total += std::min<INDEX>(i + 1, w);
    if (total > MAX_VECTOR_SIZE) {
        throw RuntimeException("movingWindowIndex: the windows hold more rows than a vector can.");
    }
    VectorSP ends = Util::createVector(DT_INT, n);
    VectorSP rows = Util::createVector(DT_INT, static_cast<INDEX>(total));
    int* e = static_cast<int*>(ends->getDataArray());
    int* r = static_cast<int*>(rows->getDataArray());
    INDEX at = 0;
    for (INDEX i = 0; i < n; ++i) {
        for (INDEX j = std::max<INDEX>(0, i - w + 1); j <= i; ++j) r[at++] = static_cast<int>(j);
        e[i] = static_cast<int>(at);
    }
    return new FastArrayVector(ends, rows);
}

// ---- ranges ----------------------------------------------------------------------------

// For each row, how many rows right before it hold values strictly below
// (`top`) or above it; a null stops the count and gives null. A stack of
// rows whose values no later row has passed.
void ranges(const Doubles& x, bool top, int* out) {
    INDEX n = x.size();
    std::vector<INDEX> stack;
    INDEX barrier = -1;  // the last null row
    for (INDEX i = 0; i < n; ++i) {
        double v = x[i];
        if (v == NULL_DOUBLE) {
            stack.clear();
            barrier = i;
            out[i] = NULL_INT;
            continue;
        }
        while (!stack.empty() && (top ? x[stack.back()] < v : x[stack.back()] > v)) stack.pop_back();
        INDEX stop = stack.empty() ? barrier : stack.back();
        out[i] = static_cast<int>(i - stop - 1);
        stack.push_back(i);
    }
}

ConstantSP rangeBody(std::vector<ConstantSP>& args, const char* name, bool top, bool windowed) {
    moving::requireNumeric(args[0], name, "X");
    // Decimals by their order codes: the ranges compare values exactly.
    Doubles x(deckeys::orderCodesOfDecimal(args[0]), name, "X");
    Rule rule;
    if (windowed) rule = moving::ruleOf(args, 1, name);
    INDEX n = x.size();
    VectorSP out = Util::createVector(DT_INT, n);
    int* o = static_cast<int*>(out->getDataArray());
    ranges(x, top, o);
    if (windowed) {
        int w = rule.window;
        INDEX count = 0;
        for (INDEX i = 0; i < n; ++i) {
            count += x[i] != NULL_DOUBLE;
            if (i >= w) count -= x[i - w] != NULL_DOUBLE;
            if (o[i] == NULL_INT) continue;
            INDEX inWindow = i - std::max<INDEX>(0, i - w + 1);  // rows before i in its window
            o[i] = rule.ready(i, count) ? static_cast<int>(std::min<INDEX>(o[i], inWindow)) : NULL_INT;
        }
    }
    out->setNullFlag(true);
    return moving::shaped(args[0], out);
}

ConstantSP topRangeBody(Heap*, std::vector<ConstantSP>& args) { return rangeBody(args, "topRange", true, false); }
ConstantSP lowRangeBody(Heap*, std::vector<ConstantSP>& args) { return rangeBody(args, "lowRange", false, false); }
ConstantSP mTopRangeBody(Heap*, std::vector<ConstantSP>& args) { return rangeBody(args, "mTopRange", true, true); }
ConstantSP mLowRangeBody(Heap*, std::vector<ConstantSP>& args) { return rangeBody(args, "mLowRange", false, true); }

// sumbars(X, Y): for each row, the fewest rows back (counting the row
// itself) whose values of X add up to at least Y; null where even all rows
// up to it fall short. X must be non-negative (nulls count as 0), so the
// running totals grow and each row is a binary search over them.
ConstantSP sumbarsBody(Heap*, std::vector<ConstantSP>& args) {
    const char* name = "sumbars";
    moving::requireNumeric(args[0], name, "X");
    moving::requireNumeric(args[1], name, "Y");
    Doubles x(args[0], name, "X");
    Doubles y(args[1], name, "Y");
    INDEX n = x.size();
    bool scalarY = y.size() == 1 && args[1]->isScalar();
    if (!scalarY && y.size() != n) throw RuntimeException("sumbars: Y must be a scalar or a vector as long as X.");
    std::vector<double> totals(static_cast<size_t>(n) + 1, 0.0);
    for (INDEX i = 0; i < n; ++i) {
        double v = x[i] == NULL_DOUBLE ? 0.0 : x[i];
        if (v < 0) throw RuntimeException("sumbars: X must be non-negative.");
        totals[static_cast<size_t>(i) + 1] = totals[static_cast<size_t>(i)] + v;
    }
    VectorSP out = Util::createVector(DT_INT, n);
    int* o = static_cast<int*>(out->getDataArray());
    for (INDEX i = 0; i < n; ++i) {
        double target = scalarY ? y[0] : y[i];
        o[i] = NULL_INT;
        if (target == NULL_DOUBLE) continue;
        // The largest start s <= i with totals[i + 1] - totals[s] >= target.
        double limit = totals[static_cast<size_t>(i) + 1] - target;
        auto end = totals.begin() + i + 1;
        auto it = std::upper_bound(totals.begin(), end, limit);
        if (it == totals.begin()) continue;  // no start reaches it
        INDEX start = static_cast<INDEX>(it - totals.begin()) - 1;
        o[i] = static_cast<int>(i + 1 - start);
    }
    out->setNullFlag(true);
    return moving::shaped(args[0], out);
}

// mmaxPositiveStreak(X, window, [minPeriods]): the largest sum of
// consecutive positive values within each window. run[j] is the sum of the
// positive run ending at row j; a window [lo, i] takes the part of the run
// crossing lo and, over the later rows, the largest run[j] (a monotonic queue
// whose left end, past the crossing run, only moves right).
ConstantSP mmaxPositiveStreakBody(Heap*, std::vector<ConstantSP>& args) {
    const char* name = "mmaxPositiveStreak";
    moving::requireNumeric(args[0], name, "X");
    Doubles x(args[0], name, "X");
    Rule rule = moving::ruleOf(args, 1, name);
    INDEX n = x.size();
    int w = rule.window;
    auto positive = [&](INDEX j) { return x[j] != NULL_DOUBLE && x[j] > 0; };
    std::vector<double> run(static_cast<size_t>(n));
    std::vector<INDEX> runEnd(static_cast<size_t>(n));
    for (INDEX j = 0; j < n; ++j) {
        size_t k = static_cast<size_t>(j);
        double before = j > 0 && positive(j - 1) ? run[k - 1] : 0;
        run[k] = positive(j) ? before + x[j] : 0;
    }
    for (INDEX j = n - 1; j >= 0; --j) {
        size_t k = static_cast<size_t>(j);
        runEnd[k] = positive(j) && j + 1 < n && positive(j + 1) ? runEnd[k + 1] : j;
    }
    double* o;
    VectorSP out = doubleVector(n, o);
    std::vector<INDEX> queue(static_cast<size_t>(std::max<INDEX>(n, 1)));
    size_t head = 0, tail = 0;
    INDEX count = 0;
    for (INDEX i = 0; i < n; ++i) {
        count += x[i] != NULL_DOUBLE;
        if (i >= w) count -= x[i - w] != NULL_DOUBLE;
        while (tail > head && run[static_cast<size_t>(queue[tail - 1])] <= run[static_cast<size_t>(i)]) --tail;
        queue[tail++] = i;
        INDEX lo = std::max<INDEX>(0, i - w + 1);
        double best = 0;
        INDEX crossingEnd = lo - 1;  // rows up to here belong to a run begun before lo
        if (lo > 0 && positive(lo) && positive(lo - 1)) {
            crossingEnd = std::min(runEnd[static_cast<size_t>(lo)], i);
            best = run[static_cast<size_t>(crossingEnd)] - run[static_cast<size_t>(lo) - 1];
            if (!std::isfinite(best)) {
                // The run's sum left the DOUBLE range before lo: its part in
                // the window summed anew.
                best = 0;
                for (INDEX j = lo; j <= crossingEnd; ++j) best += x[j];
            }
        }
        while (tail > head && queue[head] <= crossingEnd) ++head;
        if (tail > head) best = std::max(best, run[static_cast<size_t>(queue[head])]);
        o[i] = rule.ready(i, count) ? best : NULL_DOUBLE;
    }
    return moving::shaped(args[0], out);
}

const bool registeredMovingApply = [] {
    const BuiltinEntry entries[] = {
        {"moving", &movingBody, 3, 4},                                             // as pandas `rolling(w).apply(func)`
        {"window", &windowBody, 3, 3},                                             // rows i + d1 .. i + d2, as pandas `rolling` with offsets
        {"movingWindowIndex", &movingWindowIndexBody, 2, 2},                       // numpy `arange(max(0, i - w + 1), i + 1)` per row
        {"topRange", &moving::byColumn<&topRangeBody>, 1, 1},                      // TA "bars since a higher value" minus one
        {"lowRange", &moving::byColumn<&lowRangeBody>, 1, 1},                      // TA "bars since a lower value" minus one
        {"mTopRange", &moving::byColumn<&mTopRangeBody>, 2, 3},                    // topRange capped at the window's rows before it
        {"mLowRange", &moving::byColumn<&mLowRangeBody>, 2, 3},                    // lowRange capped at the window's rows before it
        {"sumbars", &sumbarsBody, 2, 2},                                           // TA SUMBARS: rows back until the sum reaches Y
        {"mmaxPositiveStreak", &moving::byColumn<&mmaxPositiveStreakBody>, 2, 3},  // maxPositiveStreak of each window
    };
    return registerBuiltins(entries);
}();

}  // namespace
}  // namespace lib
}  // namespace krv
