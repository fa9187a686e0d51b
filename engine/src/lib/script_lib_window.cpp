// Built-ins over the order of a vector: cumulative values, moving windows of
// the last n rows, exponential moving average, and shifts (prev, next,
// move, deltas, ratios, percentChange). Nulls are skipped by the
// aggregates; a moving window is null until it holds n rows, or with a
// minPeriods argument until it holds that many non-null values.
#include <algorithm>
#include <cmath>

#include "krv/expression.h"
#include "krv/interrupt.h"
#include "krv/operator_imp.h"
#include "ops/operator_kernels.h"
#include "runtime/builtin_table.h"
#include "lib/interpolation.h"
#include "lib/aggregate_kernels.h"
#include "lib/decimal_folds.h"
#include "vector/decimal_keys.h"
#include "lib/moving_order.h"
#include "lib/moving_window.h"
#include "lib/script_lib.h"
#include "lib/window_integers.h"
#include "lib/window_state.h"
#include "vector/unfilled_vector.h"

namespace krv {
namespace lib {
namespace {

bool isIntegral(const Constant& v) {
    DATA_CATEGORY c = v.getCategory();
    return c == INTEGRAL || c == LOGICAL;
}

void requireVector(const ConstantSP& v, const char* name) {
    if (!v || !(v->isVector() || v->isPair())) {
        throw RuntimeException(std::string(name) + ": the argument must be a vector.");
    }
}

// ---- cumulative ----------------------------------------------------------------------

// A running fold over the non-null values of `v` as DOUBLE: element i holds
// the fold of [0, i], null until the first non-null value.
template <class Op>
VectorSP runningDoubles(const ConstantSP& v, const char* name, double init, Op op) {
    Doubles x(v, name);
    double* o;
    VectorSP out = doubleVector(x.size(), o);
    window::RunningDouble fold(init);
    const BlockChecks checks;
    for (INDEX from = 0, to = 0; from < x.size(); from = to) {
        to = checks.blockEnd(from, x.size());
        for (INDEX i = from; i < to; ++i) o[i] = fold.step(x[i], op);
    }
    return out;
}

ConstantSP cumsumBody(Heap*, std::vector<ConstantSP>& args) {
    requireVector(args[0], "cumsum");
    const ConstantSP& v = args[0];
    if (dec::isDecimal(v) && !v->isMatrix()) return dec::runningSums(static_cast<const Vector&>(*v));
    INDEX n = v->size();
    if (isIntegral(*v)) {
        const Vector* vec = static_cast<const Vector*>(v.get());
        // Every running total is exact or the call fails. Totals of CHAR,
        // SHORT and INT values stay far inside LONG (fewer than 2^31 of
        // them); LONG values' adds OR their overflow into a flag, and the
        // least total is kept to find LONG's null, both tested once per
        // chunk. A vector whose null flag is clear skips the null test.
        // Every unit is written below (no zeroing pass first).
        void* units = nullptr;
        VectorSP out = vecimpl::unfilledVector(DT_LONG, n, units);
        long long* o = static_cast<long long*>(units);
        const DATA_TYPE type = v->getType();
        const bool watch = !(type == DT_BOOL || type == DT_CHAR || type == DT_SHORT || type == DT_INT);
        const bool nulls = vec->getNullFlag();
        unsigned long long total = 0;
        bool any = false;
        for (INDEX start = 0; start < n; start += CHUNK) {
            if (start % INTERRUPT_BLOCK == 0) checkInterrupt();
            int len = static_cast<int>(std::min<INDEX>(CHUNK, n - start));
            long long* q = o + start;
            vec->getLong(start, len, q);
            bool wrapped = false;
            long long least = 0;
            if (!nulls && !watch) {
                long long t = static_cast<long long>(total);
                for (int i = 0; i < len; ++i) q[i] = t += q[i];
                total = static_cast<unsigned long long>(t);
                any = any || len > 0;
                continue;
            }
            if (!nulls) {
                for (int i = 0; i < len; ++i) {
                    agg::addChecked(total, static_cast<unsigned long long>(q[i]), wrapped);
                    q[i] = static_cast<long long>(total);
                    least = std::min(least, q[i]);
                }
                any = any || len > 0;
            } else {
                for (int i = 0; i < len; ++i) {
                    const long long x = q[i];
                    const bool value = x != NULL_LONG;
                    agg::addChecked(total, static_cast<unsigned long long>(value ? x : 0), wrapped);
                    any |= value;
                    q[i] = any ? static_cast<long long>(total) : NULL_LONG;
                    least = std::min(least, static_cast<long long>(total));
                }
            }
            if (wrapped || least == NULL_LONG) throwIntegerOverflow("cumsum", v->getType());
        }
        out->setNullFlag(true);
        return out;
    }
    return runningDoubles(v, "cumsum", 0.0, [](double total, double x) { return total + x; });
}

ConstantSP cumprodBody(Heap*, std::vector<ConstantSP>& args) {
    requireVector(args[0], "cumprod");
    return runningDoubles(args[0], "cumprod", 1.0, [](double total, double x) { return total * x; });
}

ConstantSP cumavgBody(Heap*, std::vector<ConstantSP>& args) {
    requireVector(args[0], "cumavg");
    Doubles x(args[0], "cumavg");
    double* o;
    VectorSP out = doubleVector(x.size(), o);
    window::RunningAverage mean;
    const BlockChecks checks;
    for (INDEX from = 0, to = 0; from < x.size(); from = to) {
        to = checks.blockEnd(from, x.size());
        INDEX i = from;
        for (; i < to && !mean.shifted; ++i) o[i] = mean.step(x[i]);
        for (; i < to; ++i) o[i] = mean.shiftedStep(x[i]);
    }
    return out;
}

ConstantSP cumcountBody(Heap*, std::vector<ConstantSP>& args) {
    requireVector(args[0], "cumcount");
    const ConstantSP& v = args[0];
    INDEX n = v->size();
    VectorSP out = Util::createVector(DT_INT, n);
    int* o = static_cast<int*>(out->getDataArray());
    int count = 0;
    if (isNumeric(*v)) {
        Doubles x(v, "cumcount");
        const BlockChecks checks;
        for (INDEX from = 0, to = 0; from < n; from = to) {
            to = checks.blockEnd(from, n);
            for (INDEX i = from; i < to; ++i) o[i] = count += x[i] != NULL_DOUBLE;
        }
    } else {
        for (INDEX i = 0; i < n; ++i) o[i] = count += !v->isNull(i);
    }
    return out;
}

// Running extreme; integral and temporal values keep their type.
ConstantSP cumExtreme(const ConstantSP& v, const char* name, bool wantMax) {
    requireVector(v, name);
    if (dec::isDecimal(v) && !v->isMatrix()) return dec::runningExtremes(static_cast<const Vector&>(*v), wantMax);
    INDEX n = v->size();
    DATA_CATEGORY cat = v->getCategory();
    if (cat == INTEGRAL || cat == LOGICAL || cat == TEMPORAL) {
        const Vector* vec = static_cast<const Vector*>(v.get());
        std::vector<long long> values(n);
        if (n > 0) vec->getLong(0, n, values.data());
        window::RunningExtreme<long long> extreme;
        const BlockChecks checks;
        for (INDEX from = 0, to = 0; from < n; from = to) {
            to = checks.blockEnd(from, n);
            for (INDEX i = from; i < to; ++i) values[i] = extreme.step(values[i], wantMax);
        }
        VectorSP out = Util::createVector(v->getType(), n);
        if (n > 0) out->setLong(0, n, values.data());
        out->setNullFlag(true);
        return out;
    }
    Doubles x(v, name);
    double* o;
    VectorSP out = doubleVector(n, o);
    window::RunningExtreme<double> extreme;
    const BlockChecks checks;
    for (INDEX from = 0, to = 0; from < n; from = to) {
        to = checks.blockEnd(from, n);
        for (INDEX i = from; i < to; ++i) o[i] = extreme.step(x[i], wantMax);
    }
    return out;
}

ConstantSP cummaxBody(Heap*, std::vector<ConstantSP>& args) { return cumExtreme(args[0], "cummax", true); }
ConstantSP cumminBody(Heap*, std::vector<ConstantSP>& args) { return cumExtreme(args[0], "cummin", false); }

// ---- moving windows ------------------------------------------------------------------

// X, the window and the optional minPeriods. Without minPeriods a window
// gives a result once it holds its n rows; with it, the first windows hold
// the rows seen so far and a result needs minPeriods non-null values.
struct WindowInput {
    WindowInput(std::vector<ConstantSP>& args, const char* name)
        : x((requireVector(args[0], name), args[0]), name), rule(moving::ruleOf(args, 1, name)), window(rule.window) {}
    // Whether the window at row i, holding `count` non-null values, gives a result.
    bool full(INDEX i, INDEX count) const { return rule.minPeriods > 0 ? count >= rule.minPeriods : i >= window - 1; }
    // The first row of the window at row i.
    INDEX start(INDEX i) const { return i >= window ? i - window + 1 : 0; }
    Doubles x;
    moving::Rule rule;
    int window;
};

// The number of non-null values in the window, stepped row by row.
struct PresentCount {
    INDEX count = 0;
    INDEX step(const double* x, INDEX i, int w) {
        count += x[i] != NULL_DOUBLE;
        if (i >= w) count -= x[i - w] != NULL_DOUBLE;
        return count;
    }
};

// Sum and count of the non-null values in each window, shared by mavg, msum and mcount.
// The rule of a full window is chosen once, outside the loop, and held by
// value: a loop that asked WindowInput::full per row spilled its fields and
// made mavg a third slower (bench_node_honest). Rows writes the rows of a
// checked block (window_sum_blocks.h), made by rowsOf for the least count a
// full window holds there.
template <class Emit, class RowsOf>
void slidingSum(const WindowInput& in, Emit emit, RowsOf rowsOf) {
    const double* x = in.x.data();
    INDEX n = in.x.size();
    int w = in.window;
    window::SumCount state;
    if (in.rule.minPeriods > 0) {
        const INDEX least = in.rule.minPeriods;
        window::slideSumBlocks(x, n, w, state, [emit, least](INDEX i, const window::SumCount& s) { emit(i, s.count >= least, s); },
                               rowsOf(least));
    } else {
        const INDEX first = static_cast<INDEX>(w) - 1;
        window::slideSumBlocks(x, n, w, state, [emit, first](INDEX i, const window::SumCount& s) { emit(i, i >= first, s); },
                               rowsOf(0));
    }
}

// The result of a moving sum, whose every row slidingSum writes: left
// unwritten until then (zeroed first, a 1M-row result took a tenth of
// mavg's time more).
VectorSP everyRowWritten(INDEX n, double*& out) {
    void* units = nullptr;
    VectorSP v = vecimpl::unfilledVector(DT_DOUBLE, n, units);
    out = static_cast<double*>(units);
    v->setNullFlag(true);
    return v;
}

// An integral X goes to the kernels of its own units (lib/window_integers.h).
ConstantSP integralSum(std::vector<ConstantSP>& args, intwin::SumKind kind, const char* name) {
    return intwin::movingSum(static_cast<const Vector&>(*args[0]), moving::ruleOf(args, 1, name), kind, name);
}

ConstantSP mavgBody(Heap*, std::vector<ConstantSP>& args) {
    if (intwin::takes(args[0])) return integralSum(args, intwin::SumKind::Average, "mavg");
    WindowInput in(args, "mavg");
    double* o;
    VectorSP out = everyRowWritten(in.x.size(), o);
    slidingSum(in, [o](INDEX i, bool full, const window::SumCount& s) { o[i] = s.average(full); },
               [o](INDEX least) { return window::BlockMeans{o, least}; });
    return out;
}

ConstantSP msumBody(Heap*, std::vector<ConstantSP>& args) {
    if (dec::isDecimal(args[0]) && !args[0]->isMatrix()) return dec::movingSum(args, "msum");
    if (intwin::takes(args[0])) return integralSum(args, intwin::SumKind::Total, "msum");
    WindowInput in(args, "msum");
    double* o;
    VectorSP out = everyRowWritten(in.x.size(), o);
    slidingSum(in, [o](INDEX i, bool full, const window::SumCount& s) { o[i] = s.total(full); },
               [o](INDEX least) { return window::BlockTotals{o, least}; });
    return out;
}

ConstantSP mcountBody(Heap*, std::vector<ConstantSP>& args) {
    if (intwin::takes(args[0])) return integralSum(args, intwin::SumKind::Count, "mcount");
    WindowInput in(args, "mcount");
    VectorSP out = Util::createVector(DT_INT, in.x.size());
    int* o = static_cast<int*>(out->getDataArray());
    slidingSum(in, [o](INDEX i, bool full, const window::SumCount& s) { o[i] = s.counted(full); },
               [o](INDEX least) { return window::BlockCounts{o, least}; });
    out->setNullFlag(true);
    return out;
}

// Sample variance of each window from running power sums that are rebuilt
// from the window's values when their rounding could show (window_state.h).
ConstantSP movingVariance(std::vector<ConstantSP>& args, const char* name, bool root) {
    WindowInput in(args, name);
    const double* x = in.x.data();
    INDEX n = in.x.size();
    int w = in.window;
    double* o;
    VectorSP out = doubleVector(n, o);
    window::WindowVariance state;
    window::slide(x, n, w, state, [&](INDEX i, const window::WindowVariance& s) {
        o[i] = s.variance(in.full(i, s.count()), root);
    });
    return out;
}

ConstantSP mstdBody(Heap*, std::vector<ConstantSP>& args) { return movingVariance(args, "mstd", true); }
ConstantSP mvarBody(Heap*, std::vector<ConstantSP>& args) { return movingVariance(args, "mvar", false); }

// Extreme of each window with a monotonic queue of positions; `position`
// gives the extreme's index within the window instead of its value.
ConstantSP movingExtreme(std::vector<ConstantSP>& args, const char* name, bool wantMax, bool position) {
    if (intwin::takes(args[0])) {
        return intwin::movingExtreme(static_cast<const Vector&>(*args[0]), moving::ruleOf(args, 1, name), wantMax,
                                     position);
    }
    WindowInput in(args, name);
    const double* x = in.x.data();
    INDEX n = in.x.size();
    int w = in.window;
    std::vector<window::Candidate> slots(static_cast<size_t>(std::min<INDEX>(w, std::max<INDEX>(n, 1))));
    window::MonotonicQueue queue;
    double* o = nullptr;
    int* p = nullptr;
    VectorSP out;
    if (position) {
        out = Util::createVector(DT_INT, n);
        p = static_cast<int*>(out->getDataArray());
        out->setNullFlag(true);
    } else {
        out = doubleVector(n, o);
    }
    const int capacity = static_cast<int>(slots.size());
    PresentCount present;
    const BlockChecks checks;
    for (INDEX from = 0, to = 0; from < n; from = to) {
        to = checks.blockEnd(from, n);
        for (INDEX i = from; i < to; ++i) {
            queue.step(slots.data(), capacity, w, i, x[i], wantMax);
            bool has = in.full(i, present.step(x, i, w)) && !queue.empty();
            if (position) {
                p[i] = has ? static_cast<int>(queue.front(slots.data()).row - in.start(i)) : NULL_INT;
            } else {
                o[i] = has ? queue.front(slots.data()).value : NULL_DOUBLE;
            }
        }
    }
    return out;
}

ConstantSP mmaxBody(Heap*, std::vector<ConstantSP>& args) {
    if (dec::isDecimal(args[0]) && !args[0]->isMatrix()) return dec::movingExtreme(args, "mmax", true);
    return movingExtreme(args, "mmax", true, false);
}
ConstantSP mminBody(Heap*, std::vector<ConstantSP>& args) {
    if (dec::isDecimal(args[0]) && !args[0]->isMatrix()) return dec::movingExtreme(args, "mmin", false);
    return movingExtreme(args, "mmin", false, false);
}
// Decimals by their order codes: the positions compare values exactly.
ConstantSP mimaxBody(Heap*, std::vector<ConstantSP>& args) {
    std::vector<ConstantSP> coded(args);
    coded[0] = deckeys::orderCodesOfDecimal(args[0]);
    return movingExtreme(coded, "mimax", true, true);
}
ConstantSP miminBody(Heap*, std::vector<ConstantSP>& args) {
    std::vector<ConstantSP> coded(args);
    coded[0] = deckeys::orderCodesOfDecimal(args[0]);
    return movingExtreme(coded, "mimin", false, true);
}

// The first or last value of each window, nulls included.
ConstantSP movingEdge(std::vector<ConstantSP>& args, const char* name, bool first) {
    if (dec::isDecimalSeries(args[0])) return dec::movingEdge(args, name, first);
    if (intwin::takes(args[0])) {
        return intwin::movingEdge(static_cast<const Vector&>(*args[0]), moving::ruleOf(args, 1, name), first);
    }
    WindowInput in(args, name);
    const double* x = in.x.data();
    INDEX n = in.x.size();
    int w = in.window;
    double* o;
    VectorSP out = doubleVector(n, o);
    PresentCount present;
    const BlockChecks checks;
    for (INDEX from = 0, to = 0; from < n; from = to) {
        to = checks.blockEnd(from, n);
        for (INDEX i = from; i < to; ++i)
            o[i] = !in.full(i, present.step(x, i, w)) ? NULL_DOUBLE : first ? x[in.start(i)] : x[i];
    }
    return out;
}

ConstantSP mfirstBody(Heap*, std::vector<ConstantSP>& args) { return movingEdge(args, "mfirst", true); }
ConstantSP mlastBody(Heap*, std::vector<ConstantSP>& args) { return movingEdge(args, "mlast", false); }

// The median of each window from the window's order statistics
// (lib/moving_order.h, as mpercentile): O(log w) a row.
ConstantSP mmedBody(Heap*, std::vector<ConstantSP>& args) {
    if (intwin::takes(args[0])) {
        return intwin::movingMedian(static_cast<const Vector&>(*args[0]), moving::ruleOf(args, 1, "mmed"));
    }
    WindowInput in(args, "mmed");
    const double* x = in.x.data();
    INDEX n = in.x.size();
    double* o;
    VectorSP out = doubleVector(n, o);
    moving::withOrder(x, n, in.window, [&](auto& order) {
        for (INDEX i = 0; i < n; ++i) {
            order.advance(i);
            const INDEX count = order.count();
            if (count == 0 || !in.full(i, count)) {
                o[i] = NULL_DOUBLE;
                continue;
            }
            const double upper = order.kth(count / 2);
            o[i] = count % 2 ? upper : midpoint(order.kth(count / 2 - 1), upper);
        }
    });
    return out;
}

// The product of each window's non-null values (nulls count as 1) in O(1) a
// row and without division, so zeros, infinities and signs come out as in
// the direct product: the rows split into blocks of w, each window is the
// product of a block's suffix (from its first row) and the next block's
// prefix (up to its last row).
ConstantSP mprodBody(Heap*, std::vector<ConstantSP>& args) {
    WindowInput in(args, "mprod");
    const double* x = in.x.data();
    INDEX n = in.x.size();
    const INDEX w = in.window;
    double* o;
    VectorSP out = doubleVector(n, o);
    std::vector<double> suffix(static_cast<size_t>(n));
    const BlockChecks checks;
    INDEX sinceCheck = 0;
    for (INDEX begin = 0; begin < n; begin += w) {
        const INDEX end = std::min(n, begin + w);
        double product = 1;
        for (INDEX j = end; j-- > begin;) {
            if (x[j] != NULL_DOUBLE) product *= x[j];
            suffix[static_cast<size_t>(j)] = product;
        }
        sinceCheck += end - begin;
        if (sinceCheck >= INTERRUPT_BLOCK) {
            checks.check();
            sinceCheck = 0;
        }
    }
    PresentCount present;
    double prefix = 1;
    for (INDEX from = 0, to = 0; from < n; from = to) {
        to = checks.blockEnd(from, n);
        for (INDEX i = from; i < to; ++i) {
            if (i % w == 0) prefix = 1;
            if (x[i] != NULL_DOUBLE) prefix *= x[i];
            const INDEX count = present.step(x, i, static_cast<int>(w));
            if (count == 0 || !in.full(i, count)) {
                o[i] = NULL_DOUBLE;
                continue;
            }
            const INDEX start = in.start(i);
            o[i] = start % w == 0 ? prefix : suffix[static_cast<size_t>(start)] * prefix;
        }
    }
    return out;
}

// Exponential moving average with alpha = 2 / (window + 1), starting from
// the first value; null until `window` rows have been seen and at null inputs.
ConstantSP emaBody(Heap*, std::vector<ConstantSP>& args) {
    WindowInput in(args, "ema");
    const double* x = in.x.data();
    INDEX n = in.x.size();
    double alpha = window::Ema::alphaOf(in.window);
    double* o;
    VectorSP out = doubleVector(n, o);
    window::Ema ema;
    const BlockChecks checks;
    for (INDEX from = 0, to = 0; from < n; from = to) {
        to = checks.blockEnd(from, n);
        for (INDEX i = from; i < to; ++i) o[i] = ema.step(x[i], i, in.window, alpha);
    }
    return out;
}

// ---- shifts --------------------------------------------------------------------------

// The vector moved by `steps` rows (later for positive steps), nulls filling the gap.
ConstantSP shifted(const ConstantSP& v, long long steps, const char* name) {
    if (!v) throw RuntimeException(std::string(name) + ": the argument is empty.");
    if (v->isScalar()) {
        if (steps == 0) return v;
        ConstantSP null = Util::createNullConstant(v->getType(), v->getExtraParamForType());
        return null ? null : Expression::null_;
    }
    requireVector(v, name);
    INDEX n = v->size();
    INDEX k = static_cast<INDEX>(std::max<long long>(-n, std::min<long long>(n, steps)));
    VectorSP out = Util::createVector(v->getType(), 0, n, true, v->getExtraParamForType());
    ConstantSP null = Util::createNullConstant(v->getType(), v->getExtraParamForType());
    if (!out || !null) throw RuntimeException(std::string(name) + ": values of this type cannot be shifted.");
    bool ok = true;
    if (k >= 0) {
        ok = out->append(null, 0, k) && out->append(v, 0, n - k);
    } else {
        ok = out->append(v, -k, n + k) && out->append(null, 0, -k);
    }
    if (!ok) throw RuntimeException(std::string(name) + ": the values could not be shifted.");
    out->setNullFlag(true);
    return out;
}

ConstantSP prevBody(Heap*, std::vector<ConstantSP>& args) { return shifted(args[0], 1, "prev"); }
ConstantSP nextBody(Heap*, std::vector<ConstantSP>& args) { return shifted(args[0], -1, "next"); }
ConstantSP moveBody(Heap*, std::vector<ConstantSP>& args) {
    const ConstantSP& steps = args[1];
    if (!steps || !steps->isScalar() || steps->getCategory() != INTEGRAL || steps->isNull()) {
        throw RuntimeException("move: the steps must be an integer.");
    }
    return shifted(args[0], steps->getLong(), "move");
}

ConstantSP deltasBody(Heap* heap, std::vector<ConstantSP>& args) {
    std::vector<ConstantSP> operands{args[0], shifted(args[0], 1, "deltas")};
    return OperatorImp::sub(heap, operands);
}

// The values of a ratio: a decimal's as DOUBLE (x / prev(x) of decimals is a
// fraction, not a decimal at x's scale).
ConstantSP ratioOperand(const ConstantSP& x) {
    if (!x || x->getCategory() != DENARY || isArrayType(x->getType())) return x;
    return opimpl::castTo("ratios", x, DT_DOUBLE, 0);
}

ConstantSP ratiosBody(Heap* heap, std::vector<ConstantSP>& args) {
    const ConstantSP x = ratioOperand(args[0]);
    std::vector<ConstantSP> operands{x, shifted(x, 1, "ratios")};
    return OperatorImp::ratio(heap, operands);
}

ConstantSP percentChangeBody(Heap* heap, std::vector<ConstantSP>& args) {
    const ConstantSP x = ratioOperand(args[0]);
    std::vector<ConstantSP> operands{x, shifted(x, 1, "percentChange")};
    std::vector<ConstantSP> minusOne{OperatorImp::ratio(heap, operands), new Int(1)};
    return OperatorImp::sub(heap, minusOne);
}

// A scalar (or NULL) goes through `F` as a one-element vector; the result is
// that element.
template <SystemFunctionEntry F>
ConstantSP scalarAware(Heap* heap, std::vector<ConstantSP>& args) {
    const ConstantSP& x = args[0];
    if (!x || !x->isScalar()) return F(heap, args);
    DATA_TYPE type = x->getType() == DT_VOID ? DT_DOUBLE : x->getType();
    VectorSP one = Util::createVector(type, 1, 0, true, x->getExtraParamForType());
    if (!one) return F(heap, args);  // F names the problem
    if (x->getType() == DT_VOID || x->isNull()) {
        one->setNull(0);
    } else if (!one->set(0, x)) {
        return F(heap, args);
    }
    std::vector<ConstantSP> vectorArgs(args);
    vectorArgs[0] = one;
    return F(heap, vectorArgs)->get(0);
}

const bool registeredWindow = [] {
    const BuiltinEntry entries[] = {
        {"cumsum", &scalarAware<&cumsumBody>, 1, 1},     {"cumprod", &scalarAware<&cumprodBody>, 1, 1},
        {"cumavg", &scalarAware<&cumavgBody>, 1, 1},     {"cumcount", &scalarAware<&cumcountBody>, 1, 1},
        {"cummax", &scalarAware<&cummaxBody>, 1, 1},     {"cummin", &scalarAware<&cumminBody>, 1, 1},
        {"mavg", &scalarAware<&mavgBody>, 2, 3},         {"msum", &scalarAware<&msumBody>, 2, 3},
        {"mcount", &scalarAware<&mcountBody>, 2, 3},     {"mstd", &scalarAware<&mstdBody>, 2, 3},
        {"mvar", &scalarAware<&mvarBody>, 2, 3},         {"mmax", &scalarAware<&mmaxBody>, 2, 3},
        {"mmin", &scalarAware<&mminBody>, 2, 3},         {"mimax", &scalarAware<&mimaxBody>, 2, 3},
        {"mimin", &scalarAware<&miminBody>, 2, 3},       {"mfirst", &scalarAware<&mfirstBody>, 2, 3},
        {"mlast", &scalarAware<&mlastBody>, 2, 3},       {"mmed", &scalarAware<&mmedBody>, 2, 3},
        {"mprod", &scalarAware<&mprodBody>, 2, 3},       {"ema", &scalarAware<&emaBody>, 2, 2},
        {"prev", &prevBody, 1, 1},
        {"next", &nextBody, 1, 1},       {"move", &moveBody, 2, 2},         {"deltas", &deltasBody, 1, 1},
        {"ratios", &ratiosBody, 1, 1},   {"percentChange", &percentChangeBody, 1, 1},
    };
    // Each gives a vector of its own (a shift of a scalar by nothing gives the scalar).
    return declareMadeResults(entries) && registerBuiltins(entries);
}();

}  // namespace
}  // namespace lib
}  // namespace krv
