// Technical indicators with TA-Lib's formulas and lookback: sma, wma, dema,
// tema, trima, kama, t3, gema, wilder, ma (by TA-Lib's MA type code) and
// trueRange. The series starts at its first non-null value and skips later
// nulls: the indicator runs over the non-null values and each result goes to
// its row; null rows, and the rows of the lookback (TA-Lib's first outputs
// it does not give), stay null.
#include <algorithm>
#include <cmath>
#include <vector>

#include "krv/function_def.h"
#include "krv/interrupt.h"
#include "lib/indicator_step.h"
#include "lib/script_lib.h"
#include "lib/script_lib_timewindow.h"
#include "lib/window_state.h"
#include "runtime/builtin_table.h"

namespace krv {
namespace lib {
namespace {

constexpr double NUL = NULL_DOUBLE;

// ---- kernels over m values without nulls; out[k] is null within the lookback ----------
//
// Sums of values near the ends of the DOUBLE range can leave it, and a large
// value that passed through a window's running sum leaves its rounding
// behind: the window sums are those of the moving built-ins
// (lib/window_state.h), taken again from the window's values when their
// rounding could show or they left the range, so a window whose values
// overflow gives the null and the windows after it their values again.

void smaKernel(const double* in, INDEX m, int n, double* out) {
    window::SumCount state;
    window::slideSumBlocks(in, m, n, state, [out, n](INDEX i, const window::SumCount& s) { out[i] = s.average(i >= n - 1); },
                           window::BlockMeans{out});
}

using indicator::emaStep;

// TA-Lib's EMA: seeded by the average of the first n values, then
// e += alpha * (x - e). Reads from `from` on (earlier entries are null).
void emaKernel(const double* in, INDEX m, INDEX from, int n, double alpha, double* out) {
    for (INDEX i = 0; i < std::min(m, from + n - 1); ++i) out[i] = NUL;
    if (m < from + n) return;
    double e = 0;
    for (INDEX i = from; i < from + n; ++i) e += in[i];
    e /= n;
    if (!std::isfinite(e)) {
        // The seed's sum left the range: the mean of the values scaled down.
        e = 0;
        for (INDEX i = from; i < from + n; ++i) e += in[i] / n;
    }
    out[from + n - 1] = e;
    for (INDEX i = from + n; i < m; ++i) {
        e = emaStep(e, in[i], alpha);
        out[i] = e;
    }
}

void wmaKernel(const double* in, INDEX m, int n, double* out) {
    const double divider = static_cast<double>(n) * (n + 1) / 2;
    // A direct O(n) recurrence: W_i = W_{i-1} + n * x_i - S_{i-1}, S_i = S_{i-1} + x_i - x_{i-n}.
    // Both are taken again from the window when the sum asks (window::SumCount),
    // when W's rounding could show, or either left the range. W is a plain
    // running sum: its rounding is bounded by the magnitudes entered since
    // it was taken (see window::Tolerance), kept in units of 2^40 so that
    // they never overflow.
    constexpr double UNIT = 0x1p-40;
    const window::Tolerance tol(n);
    const double ratio = (1 + tol.factor * 0x1p-52) / tol.limit;
    window::SumCount plain;
    double weighted = 0, size = 0, entered = 0;
    for (INDEX i = 0; i < m; ++i) {
        const bool leaves = i >= n;
        const double before = plain.sum + plain.carry;
        plain.step(in[i], leaves, leaves ? in[i - n] : NUL, tol);
        weighted += leaves ? n * in[i] - before : static_cast<double>(i + 1) * in[i];
        const double a = std::fabs(in[i]) * UNIT;
        size += a - (leaves ? std::fabs(in[i - n]) * UNIT : 0);
        entered += a;
        if (plain.stale || !(entered * ratio <= size) || !std::isfinite(weighted)) {
            const INDEX first = leaves ? i - n + 1 : 0;
            plain = window::SumCount::rebuilt([in, first](INDEX j) { return in[first + j]; }, i - first + 1);
            weighted = 0;
            size = 0;
            for (INDEX k = first; k <= i; ++k) {
                weighted += static_cast<double>(k - first + 1) * in[k];
                size += std::fabs(in[k]) * UNIT;
            }
            entered = size;
        }
        out[i] = i >= n - 1 ? weighted / divider : NUL;
    }
}

void trimaKernel(const double* in, INDEX m, int n, double* out, std::vector<double>& scratch) {
    const int first = n % 2 ? (n + 1) / 2 : n / 2;
    const int second = n % 2 ? (n + 1) / 2 : n / 2 + 1;
    scratch.resize(static_cast<size_t>(m));
    smaKernel(in, m, first, scratch.data());
    // The second average runs over the first one's outputs.
    const INDEX start = first - 1;
    for (INDEX i = 0; i < m; ++i) out[i] = NUL;
    if (m <= start) return;
    smaKernel(scratch.data() + start, m - start, second, out + start);
}

void kamaKernel(const double* in, INDEX m, int n, double* out) {
    for (INDEX i = 0; i < std::min<INDEX>(m, n); ++i) out[i] = NUL;
    if (m <= n) return;
    // path[i]: the sum of |x[k] - x[k-1]| over the n steps ending at row i,
    // kept as the moving sums keep theirs (infinite where a step or the sum
    // leaves the range).
    std::vector<double> steps(static_cast<size_t>(m)), path(static_cast<size_t>(m));
    steps[0] = 0;
    for (INDEX k = 1; k < m; ++k) steps[static_cast<size_t>(k)] = std::fabs(in[k] - in[k - 1]);
    window::SumCount state;
    window::slide(steps.data(), m, n, state,
                  [&path](INDEX i, const window::SumCount& s) { path[static_cast<size_t>(i)] = s.value(); });
    double kama = in[n - 1];
    for (INDEX i = n; i < m; ++i) {
        const double c = indicator::kamaFactor(path[static_cast<size_t>(i)], in[i] - in[i - n]);
        kama = emaStep(kama, in[i], c);
        out[i] = kama;
    }
}

void demaKernel(const double* in, INDEX m, int n, double* out, std::vector<double>& a, std::vector<double>& b) {
    const double alpha = 2.0 / (n + 1);
    a.resize(static_cast<size_t>(m));
    b.resize(static_cast<size_t>(m));
    emaKernel(in, m, 0, n, alpha, a.data());
    emaKernel(a.data(), m, n - 1, n, alpha, b.data());
    for (INDEX i = 0; i < m; ++i) out[i] = i >= 2 * (n - 1) ? 2 * a[i] - b[i] : NUL;
}

void temaKernel(const double* in, INDEX m, int n, double* out, std::vector<double>& a, std::vector<double>& b,
                std::vector<double>& c) {
    const double alpha = 2.0 / (n + 1);
    a.resize(static_cast<size_t>(m));
    b.resize(static_cast<size_t>(m));
    c.resize(static_cast<size_t>(m));
    emaKernel(in, m, 0, n, alpha, a.data());
    emaKernel(a.data(), m, n - 1, n, alpha, b.data());
    emaKernel(b.data(), m, 2 * static_cast<INDEX>(n - 1), n, alpha, c.data());
    for (INDEX i = 0; i < m; ++i) out[i] = i >= 3 * (n - 1) ? 3 * a[i] - 3 * b[i] + c[i] : NUL;
}

void t3Kernel(const double* in, INDEX m, int n, double v, double* out, std::vector<double>& a,
              std::vector<double>& b) {
    const double alpha = 2.0 / (n + 1);
    a.resize(static_cast<size_t>(m));
    b.resize(static_cast<size_t>(m));
    const indicator::T3Weights t3(v);
    const double c1 = t3.c1, c2 = t3.c2, c3 = t3.c3, c4 = t3.c4;
    // e1 .. e6 one after the other, keeping e3 .. e6 weighted into out.
    const double* src = in;
    std::vector<double>* buffers[2] = {&a, &b};
    for (INDEX i = 0; i < m; ++i) out[i] = 0;
    for (int stage = 1; stage <= 6; ++stage) {
        std::vector<double>& dst = *buffers[stage % 2];
        emaKernel(src, m, static_cast<INDEX>(stage - 1) * (n - 1), n, alpha, dst.data());
        const double weight = stage == 3 ? c4 : stage == 4 ? c3 : stage == 5 ? c2 : stage == 6 ? c1 : 0;
        if (weight != 0) {
            for (INDEX i = static_cast<INDEX>(6) * (n - 1); i < m; ++i) out[i] += weight * dst[i];
        }
        src = dst.data();
    }
    for (INDEX i = 0; i < std::min<INDEX>(m, static_cast<INDEX>(6) * (n - 1)); ++i) out[i] = NUL;
}

void mamaKernel(const double* in, INDEX m, double fastLimit, double slowLimit, double* out) {
    constexpr INDEX LOOKBACK = indicator::Mama::LOOKBACK;
    for (INDEX i = 0; i < std::min(m, LOOKBACK); ++i) out[i] = NUL;
    if (m <= LOOKBACK) return;
    indicator::Mama state;
    state.start(in[0], in[1], in[2]);
    INDEX today = 3;
    for (; today < indicator::Mama::WARM; ++today) state.smooth(in[today], in[today - 3]);
    const BlockChecks checks;  // four filters and two arctangents a price
    for (; today < m; ++today) {
        if (today % INTERRUPT_BLOCK == 0) checks.check();
        const double mama = state.step(in[today], in[today - 3], today, fastLimit, slowLimit);
        out[today] = today >= LOOKBACK ? mama : NUL;
    }
}

// ---- the series: leading and inner nulls skipped ---------------------------------------

void requireSeries(const ConstantSP& x, const char* function, const char* what = "X") {
    if (!x || !(x->isVector() || x->isPair()) || !isNumeric(*x)) {
        throw RuntimeException(std::string(function) + ": " + what + " must be a numeric vector.");
    }
}

// Runs `kernel(in, m, out)` over the non-null values of X and places the
// results at their rows. Without nulls the kernel writes the result directly.
template <class Kernel>
ConstantSP overValues(const ConstantSP& value, const char* function, Kernel kernel) {
    requireSeries(value, function);
    Values x(value, function, "X");
    const INDEX n = x.size();
    double* o;
    VectorSP out = doubleVector(n, o);
    INDEX present = 0;
    for (INDEX i = 0; i < n; ++i) present += x[i] != NUL;
    if (present == n) {
        kernel(x.data(), n, o);
        return out;
    }
    std::vector<double> values, results(static_cast<size_t>(present));
    values.reserve(static_cast<size_t>(present));
    for (INDEX i = 0; i < n; ++i) {
        if (x[i] != NUL) values.push_back(x[i]);
    }
    if (present > 0) kernel(values.data(), present, results.data());
    for (INDEX i = 0, k = 0; i < n; ++i) o[i] = x[i] != NUL ? results[k++] : NUL;
    return out;
}

int periodOf(const ConstantSP& v, const char* function) {
    if (!v || !v->isScalar() || v->getCategory() != INTEGRAL || v->isNull() || v->getLong() < 1 ||
        v->getLong() > 100000) {
        throw RuntimeException(std::string(function) + ": timePeriod must be an integer between 1 and 100000.");
    }
    return static_cast<int>(v->getLong());
}

// A number in [0, 1].
double fractionOf(const ConstantSP& v, const char* function, const char* what) {
    if (!v || !v->isScalar() || !isNumeric(*v) || v->isNull() || !(v->getDouble() >= 0 && v->getDouble() <= 1)) {
        throw RuntimeException(std::string(function) + ": " + what + " must be a number between 0 and 1.");
    }
    return v->getDouble();
}

ConstantSP movingAverage(const ConstantSP& x, int n, int type, double vfactor, const char* function) {
    switch (type) {
        case 0:
            return overValues(x, function, [n](const double* in, INDEX m, double* out) { smaKernel(in, m, n, out); });
        case 1:
            return overValues(x, function, [n](const double* in, INDEX m, double* out) {
                emaKernel(in, m, 0, n, 2.0 / (n + 1), out);
            });
        case 2:
            return overValues(x, function, [n](const double* in, INDEX m, double* out) { wmaKernel(in, m, n, out); });
        case 3:
            return overValues(x, function, [n](const double* in, INDEX m, double* out) {
                std::vector<double> a, b;
                demaKernel(in, m, n, out, a, b);
            });
        case 4:
            return overValues(x, function, [n](const double* in, INDEX m, double* out) {
                std::vector<double> a, b, c;
                temaKernel(in, m, n, out, a, b, c);
            });
        case 5:
            return overValues(x, function, [n](const double* in, INDEX m, double* out) {
                std::vector<double> scratch;
                trimaKernel(in, m, n, out, scratch);
            });
        case 6:
            return overValues(x, function, [n](const double* in, INDEX m, double* out) { kamaKernel(in, m, n, out); });
        case 8:
            return overValues(x, function, [n, vfactor](const double* in, INDEX m, double* out) {
                std::vector<double> a, b;
                t3Kernel(in, m, n, vfactor, out, a, b);
            });
        case 7:
            return overValues(x, function, [](const double* in, INDEX m, double* out) { mamaKernel(in, m, 0.5, 0.05, out); });
        default: throw RuntimeException(std::string(function) + ": maType must be an integer from 0 to 8.");
    }
}

// The moving average of one type over (X, timePeriod).
template <int Type>
ConstantSP averageBody(Heap*, std::vector<ConstantSP>& args) {
    static constexpr const char* names[] = {"sma", "ema", "wma", "dema", "tema", "trima", "kama"};
    return movingAverage(args[0], periodOf(args[1], names[Type]), Type, 0, names[Type]);
}

// t3(X, timePeriod, [vfactor=0.7])
ConstantSP t3Body(Heap*, std::vector<ConstantSP>& args) {
    const int n = periodOf(args[1], "t3");
    const double v = args.size() > 2 ? fractionOf(args[2], "t3", "vfactor") : 0.7;
    return movingAverage(args[0], n, 8, v, "t3");
}

// ma(X, timePeriod, [maType=0]): TA-Lib's MA; 0 SMA, 1 EMA, 2 WMA, 3 DEMA,
// 4 TEMA, 5 TRIMA, 6 KAMA, 7 MAMA (timePeriod unused), 8 T3 (vfactor 0.7).
ConstantSP maBody(Heap*, std::vector<ConstantSP>& args) {
    const int n = periodOf(args[1], "ma");
    int type = 0;
    if (args.size() > 2) {
        const ConstantSP& t = args[2];
        if (!t || !t->isScalar() || t->getCategory() != INTEGRAL || t->isNull()) {
            throw RuntimeException("ma: maType must be an integer from 0 to 8.");
        }
        type = static_cast<int>(std::max<long long>(-1, std::min<long long>(99, t->getLong())));
    }
    return movingAverage(args[0], n, type, 0.7, "ma");
}

// gema(X, timePeriod, alpha): the EMA of smoothing factor alpha, seeded by
// the average of the first timePeriod values.
ConstantSP gemaBody(Heap*, std::vector<ConstantSP>& args) {
    const int n = periodOf(args[1], "gema");
    const double alpha = fractionOf(args[2], "gema", "alpha");
    return overValues(args[0], "gema", [n, alpha](const double* in, INDEX m, double* out) {
        emaKernel(in, m, 0, n, alpha, out);
    });
}

// wilder(X, timePeriod): Wilder's smoothing, the EMA of alpha 1 / timePeriod
// seeded by the average of the first timePeriod values.
ConstantSP wilderBody(Heap*, std::vector<ConstantSP>& args) {
    const int n = periodOf(args[1], "wilder");
    return overValues(args[0], "wilder", [n](const double* in, INDEX m, double* out) {
        emaKernel(in, m, 0, n, 1.0 / n, out);
    });
}

// trueRange(high, low, close): max(high, previous close) - min(low, previous
// close) over the rows where all three are present; null for the first such row.
ConstantSP trueRangeBody(Heap*, std::vector<ConstantSP>& args) {
    const char* names[] = {"high", "low", "close"};
    for (int k = 0; k < 3; ++k) requireSeries(args[k], "trueRange", names[k]);
    Values high(args[0], "trueRange", "high"), low(args[1], "trueRange", "low"), close(args[2], "trueRange", "close");
    const INDEX n = high.size();
    if (low.size() != n || close.size() != n) {
        throw RuntimeException("trueRange: high, low and close must have the same length.");
    }
    double* o;
    VectorSP out = doubleVector(n, o);
    double previous = NUL;
    for (INDEX i = 0; i < n; ++i) {
        const double h = high[i], l = low[i], c = close[i];
        if (h == NUL || l == NUL || c == NUL) {
            o[i] = NUL;
            continue;
        }
        o[i] = previous == NUL ? NUL : std::max(h, previous) - std::min(l, previous);
        previous = c;
    }
    return out;
}

// ---- leading nulls -----------------------------------------------------------------------

// The first row at which every vector argument holds a value (the length
// when there is none), checking that the vectors share one length.
INDEX firstCompleteRow(const std::vector<ConstantSP>& values, size_t from, const char* function, INDEX& length) {
    length = -1;
    INDEX first = 0;
    for (size_t k = from; k < values.size(); ++k) {
        const ConstantSP& v = values[k];
        if (!v) throw RuntimeException(std::string(function) + ": argument " + std::to_string(k + 1) + " is empty.");
        if (!v->isVector()) continue;
        if (length >= 0 && v->size() != length) {
            throw RuntimeException(std::string(function) + ": the vector arguments must have the same length.");
        }
        length = v->size();
        INDEX i = 0;
        while (i < length && v->isNull(i)) ++i;
        first = std::max(first, i);
    }
    return first;
}

// The vector with its first `k` rows null.
ConstantSP nullPrefix(const ConstantSP& v, INDEX k, INDEX length, const char* function) {
    VectorSP out = Util::createVector(v->getType(), 0, length, true, v->getExtraParamForType());
    ConstantSP null = Util::createNullConstant(v->getType(), v->getExtraParamForType());
    if (!out || !null || !out->append(null, 0, k) || !out->append(v, k, length - k)) {
        throw RuntimeException(std::string(function) + ": values of type " + Util::getDataTypeString(v->getType()) +
                               " cannot take nulls.");
    }
    out->setNullFlag(true);
    return out;
}

// talib(func, args...): calls func from the first row where every vector
// argument holds a value, and puts back the rows before it as nulls, so a
// function that stops at nulls sees none in front.
ConstantSP talibBody(Heap* heap, std::vector<ConstantSP>& args) {
    auto* def = args[0] && args[0]->getType() == DT_FUNCTIONDEF && args[0]->isScalar()
                    ? dynamic_cast<FunctionDef*>(args[0].get())
                    : nullptr;
    if (!def) throw RuntimeException("talib: func must be a function.");
    FunctionDefSP func(def);
    INDEX length;
    const INDEX k = firstCompleteRow(args, 1, "talib", length);
    std::vector<ConstantSP> rest(args.begin() + 1, args.end());
    if (length < 0 || k == 0 || k == length) return func->call(heap, rest);
    for (ConstantSP& v : rest) {
        if (v->isVector()) v = static_cast<const Vector*>(v.get())->getSubVector(k, length - k);
    }
    ConstantSP result = func->call(heap, rest);
    auto padded = [&](const ConstantSP& r) -> ConstantSP {
        if (!r || !r->isVector() || r->size() != length - k) {
            throw RuntimeException("talib: func must return a vector as long as its arguments.");
        }
        VectorSP out = Util::createVector(r->getType(), 0, length, true, r->getExtraParamForType());
        ConstantSP null = Util::createNullConstant(r->getType(), r->getExtraParamForType());
        if (!out || !null || !out->append(null, 0, k) || !out->append(r, 0, length - k)) {
            throw RuntimeException("talib: the result cannot take nulls in front.");
        }
        out->setNullFlag(true);
        return out;
    };
    if (result && result->isVector() && result->getType() == DT_ANY) {
        // Several outputs: each gets its nulls.
        VectorSP tuple = Util::createVector(DT_ANY, 0, result->size());
        for (INDEX j = 0; j < result->size(); ++j) tuple->append(padded(result->get(j)));
        return tuple;
    }
    return padded(result);
}

// talibNull(x1, x2, ...): the vectors with nulls up to the first row where
// all of them hold a value, as a tuple.
ConstantSP talibNullBody(Heap*, std::vector<ConstantSP>& args) {
    INDEX length;
    const INDEX k = firstCompleteRow(args, 0, "talibNull", length);
    VectorSP tuple = Util::createVector(DT_ANY, 0, static_cast<INDEX>(args.size()));
    for (const ConstantSP& v : args) {
        if (!v->isVector()) throw RuntimeException("talibNull: every argument must be a vector.");
        tuple->append(k == 0 ? v : nullPrefix(v, std::min(k, length), length, "talibNull"));
    }
    return tuple;
}

const bool registeredIndicators = [] {
    const BuiltinEntry entries[] = {
        {"sma", &averageBody<0>, 2, 2},              // as TA-Lib `SMA(x, timeperiod)`
        {"wma", &averageBody<2>, 2, 2},              // as TA-Lib `WMA(x, timeperiod)`
        {"dema", &averageBody<3>, 2, 2},            // as TA-Lib `DEMA(x, timeperiod)`
        {"tema", &averageBody<4>, 2, 2},            // as TA-Lib `TEMA(x, timeperiod)`
        {"trima", &averageBody<5>, 2, 2},          // as TA-Lib `TRIMA(x, timeperiod)`
        {"kama", &averageBody<6>, 2, 2},            // as TA-Lib `KAMA(x, timeperiod)`
        {"t3", &t3Body, 2, 3},                // as TA-Lib `T3(x, timeperiod, vfactor)`
        {"ma", &maBody, 2, 3},                // as TA-Lib `MA(x, timeperiod, matype)`
        {"gema", &gemaBody, 3, 3},            // as TA-Lib's EMA with a given alpha
        {"wilder", &wilderBody, 2, 2},        // as TA-Lib's Wilder smoothing (RSI, ATR): EMA of alpha 1/n
        {"trueRange", &trueRangeBody, 3, 3},  // as TA-Lib `TRANGE(high, low, close)`
        {"talib", &talibBody, 2, 64},         // TA-Lib's functions over a pandas series after its leading NaNs
        {"talibNull", &talibNullBody, 1, 64},  // the leading NaNs of several series aligned, as TA-Lib's inputs
    };
    return registerBuiltins(entries);
}();

}  // namespace
}  // namespace lib
}  // namespace krv
