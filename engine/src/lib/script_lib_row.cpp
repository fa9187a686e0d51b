// Row-wise aggregates: one value per row of a matrix, table, tuple of
// vectors (or several vector arguments) or array vector, as numpy's
// `axis=1` reductions and pandas' `DataFrame.sum(axis=1)` and friends. Nulls
// are skipped as the aggregates skip them; a row without values gives null
// (a count 0). Sums, maxima and minima of integers are LONG, of decimals
// exact decimals (script_lib_row_decimal.cpp); the statistics
// are DOUBLE; sample forms (rowStd, rowVar, rowSkew, rowKurtosis) use ddof 1.
#include <cfloat>
#include <cmath>
#include <type_traits>

#include "lib/aggregate_kernels.h"
#include "lib/sum_kernels.h"
#include "lib/script_lib_row.h"
#include "lib/script_lib_statistics_noise.h"
#include "runtime/builtin_table.h"
#include "vector/unfilled_vector.h"

namespace krv {
namespace lib {
namespace row {
namespace {

// True when every numeric column of the input holds integers or booleans.
bool integralInput(const std::vector<ConstantSP>& args) {
    auto integral = [](DATA_TYPE t) {
        if (isArrayType(t)) t = static_cast<DATA_TYPE>(t - ARRAY_TYPE_BASE);
        DATA_CATEGORY c = typeCategory(t);
        return c == INTEGRAL || c == LOGICAL;
    };
    auto check = [&](const ConstantSP& v) {
        if (!v || v->getType() == DT_VOID) return true;
        if (v->isTable()) {
            const Table& t = static_cast<const Table&>(*v);
            for (INDEX c = 0; c < t.columns(); ++c) {
                DATA_TYPE type = t.getColumn(c)->getType();
                if (numericType(type) && !integral(type)) return false;
            }
            return true;
        }
        if (v->isTuple()) {
            for (INDEX i = 0; i < v->size(); ++i) {
                ConstantSP e = v->get(i);
                if (e && e->getType() != DT_VOID && !integral(e->getType())) return false;
            }
            return true;
        }
        return integral(v->getType());
    };
    for (const ConstantSP& v : args) {
        if (!check(v)) return false;
    }
    return true;
}

template <class T>
VectorSP resultVector(DATA_TYPE type, INDEX n, T*& out) {
    VectorSP v = Util::createVector(type, n);
    out = static_cast<T*>(v->getDataArray());
    v->setNullFlag(true);
    return v;
}

// The simplest folds over DOUBLE columns keep the block's running values in
// plain arrays, so each column's loop is one the compiler vectorises.
enum class Fast { None, Sum, Avg, Max, Min, Count };

template <Fast F, class R>
void fastColumns(const Rows<double>& in, R* out) {
    INDEX n = in.rows();
    double acc[CHUNK];
    double counted[CHUNK];  // doubles, so every lane of the loop has one width
    for (INDEX start = 0; start < n; start += CHUNK) {
        const int len = static_cast<int>(std::min<INDEX>(CHUNK, n - start));
        const double init = F == Fast::Max ? NULL_DOUBLE : F == Fast::Min ? DBL_MAX : 0.0;
        std::fill(acc, acc + len, init);
        std::fill(counted, counted + len, 0.0);
        for (INDEX c = 0; c < in.columns(); ++c) {
            const double* __restrict col = in.column(c) + start;
            for (int k = 0; k < len; ++k) {
                const double v = col[k];
                const bool ok = v != NULL_DOUBLE;
                if constexpr (F == Fast::Avg) acc[k] += ok ? v : 0.0;
                if constexpr (F == Fast::Max) acc[k] = v > acc[k] ? v : acc[k];  // the null is the lowest value
                if constexpr (F == Fast::Min) {
                    const double m = ok ? v : DBL_MAX;
                    acc[k] = acc[k] < m ? acc[k] : m;
                }
                counted[k] += ok ? 1.0 : 0.0;
            }
        }
        for (int k = 0; k < len; ++k) {
            if constexpr (F == Fast::Count) {
                out[start + k] = static_cast<R>(counted[k]);
            } else if constexpr (F == Fast::Avg) {
                out[start + k] = counted[k] ? acc[k] / counted[k] : NULL_DOUBLE;
                if (counted[k] && !std::isfinite(acc[k])) {
                    // The sum left the doubles: the row again, in units of 2^64
                    // (as avg: finite values whose mean is finite give it).
                    double scaled = 0;
                    for (INDEX c = 0; c < in.columns(); ++c) {
                        const double v = in.column(c)[start + k];
                        if (v != NULL_DOUBLE) scaled += v * 0x1p-64;
                    }
                    out[start + k] = scaled / counted[k] * 0x1p64;
                }
            } else {
                out[start + k] = counted[k] ? acc[k] : NULL_DOUBLE;
            }
        }
    }
}

// Integer row sums of columns, a chunk of rows at a time (sum_kernels.h):
// 64-bit totals whose adds OR their overflow into a flag; a chunk whose flag
// is set is added again in 128 bits, so a row's sum is exact or refused
// whatever order its values come in.
void integerRowSums(const Rows<long long>& in, long long* out, const char* name) {
    const INDEX n = in.rows();
    const INDEX columns = in.columns();
    const bool nulls = in.mayHoldNull();
    std::vector<const long long*> cols(static_cast<size_t>(columns));
    for (INDEX start = 0; start < n; start += CHUNK) {
        const int len = static_cast<int>(std::min<INDEX>(CHUNK, n - start));
        for (INDEX c = 0; c < columns; ++c) cols[static_cast<size_t>(c)] = in.column(c) + start;
        if (sums::longRowSums(cols.data(), columns, len, out + start, nulls)) continue;
        for (int k = 0; k < len; ++k) {
            agg::Wide total = 0;
            bool any = false;
            for (INDEX c = 0; c < columns; ++c) {
                const long long v = in.column(c)[start + k];
                if (v == NULL_LONG) continue;
                total += v;
                any = true;
            }
            out[start + k] = agg::longOrOverflow(total, any, name, DT_LONG);
        }
    }
}

// DOUBLE row sums of columns, a chunk of rows at a time (sum_kernels.h):
// each row's values added in column order, the null for a row without a
// value or whose sum is not finite.
void doubleRowSums(const Rows<double>& in, double* out) {
    const INDEX n = in.rows();
    const INDEX columns = in.columns();
    const bool nulls = in.mayHoldNull();
    std::vector<const double*> cols(static_cast<size_t>(columns));
    for (INDEX start = 0; start < n; start += CHUNK) {
        const int len = static_cast<int>(std::min<INDEX>(CHUNK, n - start));
        for (INDEX c = 0; c < columns; ++c) cols[static_cast<size_t>(c)] = in.column(c) + start;
        sums::doubleRowSums(cols.data(), columns, len, out + start, nulls);
    }
}

// A result vector of n units whose storage the caller fills whole.
template <class T>
VectorSP unfilledResult(DATA_TYPE type, INDEX n, T*& out) {
    void* data = nullptr;
    VectorSP v = vecimpl::unfilledOf(type, n, data);
    if (!v) return resultVector(type, n, out);
    out = static_cast<T*>(data);
    v->setNullFlag(true);
    return v;
}

// `Acc` over the rows into a vector of `Type` (R its storage unit).
template <class Acc, DATA_TYPE Type, class R, Fast F = Fast::None>
ConstantSP typedResultFold(std::vector<ConstantSP>& args, const char* name) {
    Rows<double> in(args, 0, args.size(), name, "argument");
    R* o;
    VectorSP out = resultVector(Type, in.rows(), o);
    if constexpr (F != Fast::None) {
        if (!in.isArray()) {
            fastColumns<F>(in, o);
            return out;
        }
    }
    foldRows(in, Acc(), o);
    return out;
}

// `Acc<double>` over the rows, DOUBLE result.
template <class Acc, Fast F = Fast::None>
ConstantSP doubleFold(std::vector<ConstantSP>& args, const char* name) {
    Rows<double> in(args, 0, args.size(), name, "argument");
    if constexpr (F == Fast::Sum) {
        if (!in.isArray()) {
            double* o;
            VectorSP out = unfilledResult(DT_DOUBLE, in.rows(), o);
            doubleRowSums(in, o);
            return out;
        }
    }
    double* o;
    VectorSP out = resultVector(DT_DOUBLE, in.rows(), o);
    bool done = false;
    if constexpr (F != Fast::None) {
        if (!in.isArray()) {
            fastColumns<F>(in, o);
            done = true;
        }
    }
    if (!done) foldRows(in, Acc(), o);
    cum::nullNonFinite(o, in.rows());
    return out;
}

// `Acc<T>` over the rows: LONG for integer inputs, decimal for decimal
// inputs (exact, in the type and scale `+` gives them), else DOUBLE.
template <template <class> class Acc, Fast F>
ConstantSP typedFold(std::vector<ConstantSP>& args, const char* name) {
    DATA_TYPE decimalType;
    int decimalScale;
    if (decimalRows(args, decimalType, decimalScale)) {
        return decimalRowFold(args, name, decimalType, decimalScale, F == Fast::Sum ? 0 : F == Fast::Max ? 1 : -1);
    }
    if (integralInput(args)) {
        Rows<long long> in(args, 0, args.size(), name, "argument");
        long long* o;
        if constexpr (F == Fast::Sum) {
            if (!in.isArray()) {
                VectorSP out = unfilledResult(DT_LONG, in.rows(), o);
                integerRowSums(in, o, name);
                return out;
            }
        }
        VectorSP out = resultVector(DT_LONG, in.rows(), o);
        foldRows(in, Acc<long long>(), o);
        return out;
    }
    return doubleFold<Acc<double>, F>(args, name);
}

// ---- accumulators (add(value, position); result()) ------------------------------------

template <class T>
struct SumAcc {
    T sum = 0;
    bool any = false;
    void add(T v, INDEX) {
        if (v != nullValue<T>()) {
            sum += v;
            any = true;
        }
    }
    T result() const { return any ? sum : nullValue<T>(); }
};
// Integers: the exact sum in 128 bits, a row's LONG sum exact or refused.
template <>
struct SumAcc<long long> {
    agg::Wide sum = 0;
    bool any = false;
    void add(long long v, INDEX) {
        if (v != NULL_LONG) {
            sum += v;
            any = true;
        }
    }
    long long result() const { return agg::longOrOverflow(sum, any, "rowSum", DT_LONG); }
};

template <class T, bool WantMax>
struct ExtremeAcc {
    T best = 0;
    bool any = false;
    void add(T v, INDEX) {
        if (v != nullValue<T>() && (!any || (WantMax ? v > best : v < best))) {
            best = v;
            any = true;
        }
    }
    T result() const { return any ? best : nullValue<T>(); }
};
template <class T>
using MaxAcc = ExtremeAcc<T, true>;
template <class T>
using MinAcc = ExtremeAcc<T, false>;

struct Sum2Acc {
    double sum = 0;
    bool any = false;
    void add(double v, INDEX) {
        if (v != NULL_DOUBLE) {
            sum += v * v;
            any = true;
        }
    }
    double result() const { return any ? sum : NULL_DOUBLE; }
};

struct AvgAcc {
    double sum = 0;
    double scaled = 0;  // the sum in units of 2^64, for a sum that leaves the doubles
    INDEX count = 0;
    void add(double v, INDEX) {
        if (v != NULL_DOUBLE) {
            sum += v;
            scaled += v * 0x1p-64;
            ++count;
        }
    }
    double result() const {
        if (!count) return NULL_DOUBLE;
        const double c = static_cast<double>(count);
        return std::isfinite(sum) ? sum / c : scaled / c * 0x1p64;
    }
};

struct ProdAcc {
    double product = 1;
    bool any = false;
    void add(double v, INDEX) {
        if (v != NULL_DOUBLE) {
            product *= v;
            any = true;
        }
    }
    double result() const { return any ? product : NULL_DOUBLE; }
};

struct CountAcc {
    int count = 0;
    void add(double v, INDEX) { count += v != NULL_DOUBLE; }
    int result() const { return count; }
};

// Power sums of t = (v - shift) * scale over a row's values: the shift (the
// row's first value) keeps the sums small for data far from 0, and the scale
// (a power of two set by the first value that differs from it) keeps their
// powers inside the range of doubles whatever the data's magnitude.
struct MomentAcc {
    double shift = 0, scale = 0, s1 = 0, s2 = 0, s3 = 0, s4 = 0;
    INDEX count = 0;
    void add(double v, INDEX) {
        if (v == NULL_DOUBLE) return;
        if (count == 0) shift = v;
        // Halved deviations: never beyond the doubles, whatever the values.
        double d = v * 0.5 - shift * 0.5;
        if (scale == 0 && d != 0 && std::fabs(d) <= DBL_MAX) scale = std::ldexp(1.0, -std::ilogb(d));
        d *= scale;
        double d2 = d * d;
        s1 += d;
        s2 += d2;
        s3 += d2 * d;
        s4 += d2 * d2;
        ++count;
    }
    // Central moments about the mean (divided by the count), in the scaled
    // units (of half the values); m2Unscaled in the values' own.
    double n() const { return static_cast<double>(count); }
    double mean() const { return s1 / n(); }
    double m2() const { return std::max(0.0, s2 / n() - mean() * mean()); }
    double m2Unscaled() const { return scale == 0 ? 0.0 : m2() / scale / scale * 4; }
    // The root of m2 * factor in the values' own units (finite where it is).
    double rootUnscaled(double factor) const { return scale == 0 ? 0.0 : std::sqrt(m2() * factor) / scale * 2; }
    double m3() const {
        double m = mean();
        return s3 / n() - 3 * m * s2 / n() + 2 * m * m * m;
    }
    double m4() const {
        double m = mean();
        return s4 / n() - 4 * m * s3 / n() + 6 * m * m * s2 / n() - 3 * m * m * m * m;
    }
    // A spread within the rounding of the subtraction that centres it counts as none.
    bool flat() const { return shiftedSpreadIsNoise(m2() * n(), n(), s2); }
};

template <int Ddof, bool Root>
struct VarianceAcc : MomentAcc {
    double result() const {
        if (count <= Ddof) return NULL_DOUBLE;
        if (Root) return rootUnscaled(n() / (n() - Ddof));
        return m2Unscaled() * n() / (n() - Ddof);
    }
};

struct SkewAcc : MomentAcc {
    double result() const {
        if (count < 3 || flat()) return NULL_DOUBLE;
        return std::sqrt(n() * (n() - 1)) / (n() - 2) * m3() / std::pow(m2(), 1.5);
    }
};

struct KurtosisAcc : MomentAcc {
    double result() const {
        if (count < 4 || flat()) return NULL_DOUBLE;
        double c = n(), v = m2();
        double ratio = m4() / (v * v);
        return (c + 1) * (c - 1) / ((c - 2) * (c - 3)) * ratio - 3 * (c - 1) * (c - 1) / ((c - 2) * (c - 3));
    }
};

// Position of the first (or last) extreme in the row; null without values.
// T: double, or int128 for decimal units (compared exactly).
template <bool WantMax, bool Last, class T = double>
struct IndexAcc {
    T best = 0;
    int at = NULL_INT;
    void add(T v, INDEX j) {
        if (v == nullValue<T>()) return;
        if (at == NULL_INT || (WantMax ? v > best : v < best) || (Last && v == best)) {
            best = v;
            at = static_cast<int>(j);
        }
    }
    int result() const { return at; }
};

// 0 and, 1 or, 2 xor over the non-null values (non-zero is true).
template <int Op>
struct LogicAcc {
    int state = Op == 0 ? 1 : 0;
    bool any = false;
    void add(double v, INDEX) {
        if (v == NULL_DOUBLE) return;
        bool b = v != 0;
        state = Op == 0 ? (state && b) : Op == 1 ? (state || b) : (state != b);
        any = true;
    }
    char result() const { return any ? static_cast<char>(state) : NULL_BOOL; }
};

// ---- bodies ---------------------------------------------------------------------------

ConstantSP rowSumBody(Heap*, std::vector<ConstantSP>& args) { return typedFold<SumAcc, Fast::Sum>(args, "rowSum"); }
ConstantSP rowMaxBody(Heap*, std::vector<ConstantSP>& args) { return typedFold<MaxAcc, Fast::Max>(args, "rowMax"); }
ConstantSP rowMinBody(Heap*, std::vector<ConstantSP>& args) { return typedFold<MinAcc, Fast::Min>(args, "rowMin"); }
ConstantSP rowSum2Body(Heap*, std::vector<ConstantSP>& args) { return doubleFold<Sum2Acc>(args, "rowSum2"); }
ConstantSP rowAvgBody(Heap*, std::vector<ConstantSP>& args) { return doubleFold<AvgAcc, Fast::Avg>(args, "rowAvg"); }
ConstantSP rowProdBody(Heap*, std::vector<ConstantSP>& args) { return doubleFold<ProdAcc>(args, "rowProd"); }
ConstantSP rowStdBody(Heap*, std::vector<ConstantSP>& args) { return doubleFold<VarianceAcc<1, true>>(args, "rowStd"); }
ConstantSP rowStdpBody(Heap*, std::vector<ConstantSP>& args) {
    return doubleFold<VarianceAcc<0, true>>(args, "rowStdp");
}
ConstantSP rowVarBody(Heap*, std::vector<ConstantSP>& args) { return doubleFold<VarianceAcc<1, false>>(args, "rowVar"); }
ConstantSP rowVarpBody(Heap*, std::vector<ConstantSP>& args) {
    return doubleFold<VarianceAcc<0, false>>(args, "rowVarp");
}
ConstantSP rowSkewBody(Heap*, std::vector<ConstantSP>& args) { return doubleFold<SkewAcc>(args, "rowSkew"); }
ConstantSP rowKurtosisBody(Heap*, std::vector<ConstantSP>& args) {
    return doubleFold<KurtosisAcc>(args, "rowKurtosis");
}

ConstantSP rowCountBody(Heap*, std::vector<ConstantSP>& args) {
    return typedResultFold<CountAcc, DT_INT, int, Fast::Count>(args, "rowCount");
}

// Values in each row, nulls included.
ConstantSP rowSizeBody(Heap*, std::vector<ConstantSP>& args) {
    Rows<double> in(args, 0, args.size(), "rowSize", "argument");
    int* o;
    VectorSP out = resultVector(DT_INT, in.rows(), o);
    for (INDEX r = 0; r < in.rows(); ++r) o[r] = static_cast<int>(in.length(r));
    return out;
}

// The position of each row's extreme; decimal columns compared by their
// units at the scale `+` gives them, exactly.
template <bool WantMax, bool Last>
ConstantSP extremePositions(std::vector<ConstantSP>& args, const char* name) {
    DATA_TYPE decimalType;
    int decimalScale;
    if (decimalRows(args, decimalType, decimalScale)) {
        Rows<int128> in(args, 0, args.size(), name, "argument", decimalScale);
        int* o;
        VectorSP out = resultVector(DT_INT, in.rows(), o);
        foldRows(in, IndexAcc<WantMax, Last, int128>(), o);
        return out;
    }
    return typedResultFold<IndexAcc<WantMax, Last>, DT_INT, int>(args, name);
}

ConstantSP rowImaxBody(Heap*, std::vector<ConstantSP>& args) { return extremePositions<true, false>(args, "rowImax"); }
ConstantSP rowIminBody(Heap*, std::vector<ConstantSP>& args) { return extremePositions<false, false>(args, "rowImin"); }
ConstantSP rowImaxLastBody(Heap*, std::vector<ConstantSP>& args) {
    return extremePositions<true, true>(args, "rowImaxLast");
}
ConstantSP rowIminLastBody(Heap*, std::vector<ConstantSP>& args) {
    return extremePositions<false, true>(args, "rowIminLast");
}
ConstantSP rowAndBody(Heap*, std::vector<ConstantSP>& args) {
    return typedResultFold<LogicAcc<0>, DT_BOOL, char>(args, "rowAnd");
}
ConstantSP rowOrBody(Heap*, std::vector<ConstantSP>& args) {
    return typedResultFold<LogicAcc<1>, DT_BOOL, char>(args, "rowOr");
}
ConstantSP rowXorBody(Heap*, std::vector<ConstantSP>& args) {
    return typedResultFold<LogicAcc<2>, DT_BOOL, char>(args, "rowXor");
}

constexpr int ANY_COUNT = 1 << 20;  // several vector arguments form the rows

const bool registeredRow = [] {
    const BuiltinEntry entries[] = {
        {"rowSum", &rowSumBody, 1, ANY_COUNT},            // as numpy `np.nansum(x, axis=1)` (null for a row of nulls)
        {"rowAvg", &rowAvgBody, 1, ANY_COUNT},            // as pandas `DataFrame.mean(axis=1)`
        {"rowMax", &rowMaxBody, 1, ANY_COUNT},            // as pandas `DataFrame.max(axis=1)`
        {"rowMin", &rowMinBody, 1, ANY_COUNT},            // as pandas `DataFrame.min(axis=1)`
        {"rowCount", &rowCountBody, 1, ANY_COUNT},        // as pandas `DataFrame.count(axis=1)`
        {"rowSize", &rowSizeBody, 1, ANY_COUNT},          // as numpy `x.shape[1]` per row (nulls included)
        {"rowProd", &rowProdBody, 1, ANY_COUNT},          // as pandas `DataFrame.prod(axis=1)` (null for a row of nulls)
        {"rowStd", &rowStdBody, 1, ANY_COUNT},            // as pandas `DataFrame.std(axis=1)`
        {"rowStdp", &rowStdpBody, 1, ANY_COUNT},          // as pandas `DataFrame.std(axis=1, ddof=0)`
        {"rowVar", &rowVarBody, 1, ANY_COUNT},            // as pandas `DataFrame.var(axis=1)`
        {"rowVarp", &rowVarpBody, 1, ANY_COUNT},          // as pandas `DataFrame.var(axis=1, ddof=0)`
        {"rowSkew", &rowSkewBody, 1, ANY_COUNT},          // as pandas `DataFrame.skew(axis=1)`
        {"rowKurtosis", &rowKurtosisBody, 1, ANY_COUNT},  // as pandas `DataFrame.kurt(axis=1)`
        {"rowSum2", &rowSum2Body, 1, ANY_COUNT},          // as pandas `(df ** 2).sum(axis=1)`
        {"rowImax", &rowImaxBody, 1, ANY_COUNT},          // as numpy `np.nanargmax(x, axis=1)`
        {"rowImin", &rowIminBody, 1, ANY_COUNT},          // as numpy `np.nanargmin(x, axis=1)`
        {"rowImaxLast", &rowImaxLastBody, 1, ANY_COUNT},  // as numpy `np.nanargmax` of each reversed row, from the end
        {"rowIminLast", &rowIminLastBody, 1, ANY_COUNT},  // as numpy `np.nanargmin` of each reversed row, from the end
        {"rowAnd", &rowAndBody, 1, ANY_COUNT},            // as numpy `np.all(x, axis=1)` over the non-null values
        {"rowOr", &rowOrBody, 1, ANY_COUNT},              // as numpy `np.any(x, axis=1)` over the non-null values
        {"rowXor", &rowXorBody, 1, ANY_COUNT},            // as numpy `np.logical_xor.reduce(x, axis=1)` over the non-null values
    };
    return registerBuiltins(entries);
}();

}  // namespace
}  // namespace row
}  // namespace lib
}  // namespace krv
