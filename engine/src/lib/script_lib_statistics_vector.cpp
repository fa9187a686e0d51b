// Statistics that give a value per element (standard scores, deviations
// from the mean, winsorizing, the larger or lesser of two values ignoring
// nulls), the dictionary of descriptive statistics `stat`, and aggrTopN,
// which applies an aggregate to the top rows by a sorting column.
#include "krv/dictionary.h"
#include "krv/function_def.h"
#include "krv/table.h"
#include "krv/operator_imp.h"
#include "lib/script_lib_statistics.h"
#include "runtime/builtin_table.h"
#include "vector/sort_kernels.h"

namespace krv {
namespace lib {
namespace stat {
namespace {

void requireNumericVector(const ConstantSP& x, const char* function) {
    if (!x || !(x->isVector() || x->isPair()) || x->isMatrix() || !isNumeric(*x))
        fail(function, "the argument must be a numeric vector.");
}

// zscore(X): (x - mean) / std with the sample standard deviation; null
// where X is null and everywhere when std is undefined.
ConstantSP zscoreBody(Heap*, std::vector<ConstantSP>& args) {
    requireNumericVector(args[0], "zscore");
    Doubles x(args[0], "zscore");
    MeanStd m = meanStd(x);
    double* o;
    VectorSP out = doubleVector(x.size(), o);
    const double mean = m.mean, s = m.std;
    for (INDEX i = 0; i < x.size(); ++i) {
        double v = x[i];
        o[i] = v == NULL_DOUBLE || s == NULL_DOUBLE ? NULL_DOUBLE : (v - mean) / s;
    }
    return out;
}

// demean(X): x - mean(x).
ConstantSP demeanBody(Heap*, std::vector<ConstantSP>& args) {
    requireNumericVector(args[0], "demean");
    Doubles x(args[0], "demean");
    // Four running sums, so that the additions overlap.
    double sums[4] = {0, 0, 0, 0};
    INDEX n = 0;
    const INDEX size = x.size();
    INDEX i = 0;
    for (; i + 4 <= size; i += 4) {
        for (int k = 0; k < 4; ++k) {
            const bool present = x[i + k] != NULL_DOUBLE;
            sums[k] += present ? x[i + k] : 0.0;
            n += present;
        }
    }
    for (; i < size; ++i) {
        const bool present = x[i] != NULL_DOUBLE;
        sums[0] += present ? x[i] : 0.0;
        n += present;
    }
    const double sum = (sums[0] + sums[1]) + (sums[2] + sums[3]);
    double* o;
    VectorSP out = doubleVector(x.size(), o);
    const double mean = n > 0 ? sum / n : 0.0;
    for (INDEX i = 0; i < x.size(); ++i) o[i] = x[i] == NULL_DOUBLE ? NULL_DOUBLE : x[i] - mean;
    return out;
}

// The bounds winsorize(X, limit, [inclusive=true]) clips to: the values at
// the positions cut off from each end of the sorted present values, as
// scipy's `mstats.winsorize(x, limits, inclusive)`. A scalar limit applies
// to both ends; a pair or vector of two gives the lower and upper limits.
struct Bounds {
    bool low = false, high = false;
    double lo = 0, hi = 0;
};

Bounds winsorBounds(const Doubles& x, const std::vector<ConstantSP>& args, const char* function) {
    const ConstantSP& limit = args[1];
    double lowLimit, highLimit;
    if (limit && limit->isScalar()) {
        lowLimit = highLimit = numberArgument(limit, function, "limit");
    } else if (limit && (limit->isVector() || limit->isPair()) && isNumeric(*limit) && limit->size() == 2) {
        lowLimit = limit->isNull(0) ? 0 : limit->getDouble(0);
        highLimit = limit->isNull(1) ? 0 : limit->getDouble(1);
    } else {
        fail(function, "the limit must be a number or two numbers.");
    }
    if (!(lowLimit >= 0 && lowLimit <= 1 && highLimit >= 0 && highLimit <= 1))
        fail(function, "the limit must be between 0 and 1.");
    bool inclusiveLow = true, inclusiveHigh = true;
    if (args.size() > 2 && args[2] && (args[2]->isVector() || args[2]->isPair()) && args[2]->size() == 2) {
        inclusiveLow = args[2]->getBool(0) != 0;
        inclusiveHigh = args[2]->getBool(1) != 0;
    } else {
        inclusiveLow = inclusiveHigh = boolArgument(args, 2, true, function, "inclusive flag");
    }
    std::vector<double> v = presentValues(x);
    Bounds b;
    const double n = static_cast<double>(v.size());
    if (v.empty()) return b;
    // scipy: int(limit * n) when inclusive, else round(limit * n).
    auto cut = [&](double limitValue, bool inclusive) {
        double c = limitValue * n;
        return static_cast<size_t>(inclusive ? std::floor(c) : std::nearbyint(c));
    };
    size_t lowCount = cut(lowLimit, inclusiveLow);
    size_t highCount = cut(highLimit, inclusiveHigh);
    if (lowLimit > 0 && lowCount > 0 && lowCount < v.size()) {
        vecimpl::selectNth(v.data(), v.data() + lowCount, v.data() + v.size());
        b.low = true;
        b.lo = v[lowCount];
    }
    if (highLimit > 0 && highCount > 0 && highCount <= v.size()) {
        size_t at = v.size() - highCount;
        if (at > 0) {
            vecimpl::selectNth(v.data(), v.data() + (at - 1), v.data() + v.size());
            b.high = true;
            b.hi = v[at - 1];
        }
    }
    return b;
}

ConstantSP winsorizeBody(Heap*, std::vector<ConstantSP>& args) {
    requireNumericVector(args[0], "winsorize");
    Doubles x(args[0], "winsorize");
    Bounds b = winsorBounds(x, args, "winsorize");
    double* o;
    VectorSP out = doubleVector(x.size(), o);
    for (INDEX i = 0; i < x.size(); ++i) {
        double v = x[i];
        if (v != NULL_DOUBLE) {
            if (b.low && v < b.lo) v = b.lo;
            if (b.high && v > b.hi) v = b.hi;
        }
        o[i] = v;
    }
    return out;
}

// winsorize!(X, limit, [inclusive]): the same in X itself (the bounds are
// values of X, so integral vectors keep their type).
ConstantSP winsorizeInPlaceBody(Heap*, std::vector<ConstantSP>& args) {
    const char* function = "winsorize!";
    const ConstantSP& x = args[0];
    requireNumericVector(x, function);
    if (x->isReadOnly()) fail(function, "the vector is read-only.");
    DATA_TYPE type = x->getType();
    if (!(type == DT_DOUBLE || type == DT_FLOAT || type == DT_LONG || type == DT_INT || type == DT_SHORT ||
          type == DT_CHAR))
        fail(function, "the vector must be of an integral or floating type.");
    Bounds b;
    {
        Doubles values(x, function);
        b = winsorBounds(values, args, function);
    }
    Vector& v = static_cast<Vector&>(*x);
    const INDEX n = v.size();
    if (type == DT_DOUBLE || type == DT_FLOAT) {
        double buf[CHUNK];
        for (INDEX start = 0; start < n; start += CHUNK) {
            const int len = static_cast<int>(std::min<INDEX>(CHUNK, n - start));
            v.getDouble(start, len, buf);
            for (int k = 0; k < len; ++k) {
                if (buf[k] == NULL_DOUBLE) continue;
                if (b.low && buf[k] < b.lo) buf[k] = b.lo;
                if (b.high && buf[k] > b.hi) buf[k] = b.hi;
            }
            if (type == DT_DOUBLE) {
                v.setDouble(start, len, buf);
            } else {
                float f[CHUNK];
                v.getFloat(start, len, f);
                for (int k = 0; k < len; ++k)
                    if (f[k] != NULL_FLOAT) f[k] = static_cast<float>(buf[k]);
                v.setFloat(start, len, f);
            }
        }
        return x;
    }
    const long long lo = static_cast<long long>(b.lo), hi = static_cast<long long>(b.hi);
    long long buf[CHUNK];
    for (INDEX start = 0; start < n; start += CHUNK) {
        const int len = static_cast<int>(std::min<INDEX>(CHUNK, n - start));
        v.getLong(start, len, buf);
        for (int k = 0; k < len; ++k) {
            if (buf[k] == NULL_LONG) continue;
            if (b.low && buf[k] < lo) buf[k] = lo;
            if (b.high && buf[k] > hi) buf[k] = hi;
        }
        if (!v.setLong(start, len, buf)) fail(function, "the vector cannot be written.");
    }
    return x;
}

// maxIgnoreNull(X, Y) / minIgnoreNull(X, Y): element by element the larger
// (lesser) of x and y; a null loses to a value; null only where both are.
// Integral inputs give LONG, others DOUBLE.
template <bool MAX>
ConstantSP extremeIgnoreNull(std::vector<ConstantSP>& args, const char* function) {
    const ConstantSP &a = args[0], &b = args[1];
    for (const ConstantSP* v : {&a, &b}) {
        if (!*v || !((*v)->isScalar() || (*v)->isVector() || (*v)->isPair()) || (*v)->isMatrix() ||
            !(isNumeric(**v) || (*v)->getType() == DT_VOID))
            fail(function, "the arguments must be numeric scalars or vectors.");
    }
    const bool scalar = a->isScalar() && b->isScalar();
    const INDEX na = a->isScalar() ? 1 : a->size(), nb = b->isScalar() ? 1 : b->size();
    if (!a->isScalar() && !b->isScalar()) checkSameSize(na, nb, function);
    const INDEX n = a->isScalar() ? nb : na;  // the vector's length (1 for two scalars)
    auto integral = [](const ConstantSP& v) {
        return v->getCategory() == INTEGRAL || v->getCategory() == LOGICAL || v->getType() == DT_VOID;
    };
    auto pick = [](auto x, auto y, auto null) {
        if (x == null) return y;
        if (y == null) return x;
        return MAX ? (x > y ? x : y) : (x < y ? x : y);
    };
    if (integral(a) && integral(b)) {
        auto read = [](const ConstantSP& v, INDEX start, int len, long long* buf) {
            if (v->isScalar()) std::fill(buf, buf + len, v->isNull() ? NULL_LONG : v->getLong());
            else static_cast<const Vector&>(*v).getLong(start, len, buf);
        };
        if (scalar) {
            long long x, y;
            read(a, 0, 1, &x);
            read(b, 0, 1, &y);
            return new Long(pick(x, y, NULL_LONG));
        }
        VectorSP out = Util::createVector(DT_LONG, n);
        long long* o = static_cast<long long*>(out->getDataArray());
        long long x[CHUNK], y[CHUNK];
        for (INDEX start = 0; start < n; start += CHUNK) {
            const int len = static_cast<int>(std::min<INDEX>(CHUNK, n - start));
            read(a, start, len, x);
            read(b, start, len, y);
            for (int k = 0; k < len; ++k) o[start + k] = pick(x[k], y[k], NULL_LONG);
        }
        out->setNullFlag(true);
        return out;
    }
    Doubles x(a, function, "first argument"), y(b, function, "second argument");
    if (scalar) return doubleScalar(pick(x[0], y[0], NULL_DOUBLE));
    double* o;
    VectorSP out = doubleVector(n, o);
    const bool xs = na == 1 && a->isScalar(), ys = nb == 1 && b->isScalar();
    for (INDEX i = 0; i < n; ++i) o[i] = pick(x[xs ? 0 : i], y[ys ? 0 : i], NULL_DOUBLE);
    return out;
}

ConstantSP maxIgnoreNullBody(Heap*, std::vector<ConstantSP>& args) {
    return extremeIgnoreNull<true>(args, "maxIgnoreNull");
}
ConstantSP minIgnoreNullBody(Heap*, std::vector<ConstantSP>& args) {
    return extremeIgnoreNull<false>(args, "minIgnoreNull");
}

// stat(X): a dictionary of the descriptive statistics of X: "avg", "std"
// (sample), "min", "max", "median", "count" (present values) and "size".
ConstantSP statBody(Heap*, std::vector<ConstantSP>& args) {
    if (!args[0] || !(args[0]->isVector() || args[0]->isPair()) || !isNumeric(*args[0]))
        fail("stat", "the argument must be a numeric vector.");
    Doubles x(args[0], "stat");
    MeanStd m = meanStd(x);
    std::vector<double> v = presentValues(x);
    double lo = NULL_DOUBLE, hi = NULL_DOUBLE;
    if (!v.empty()) {
        auto mm = std::minmax_element(v.begin(), v.end());
        lo = *mm.first;
        hi = *mm.second;
    }
    double median = quantileOf(v, 0.5, Interpolation::Linear);
    DictionarySP d = Util::createDictionary(DT_STRING, nullptr, DT_ANY, nullptr);
    auto put = [&](const char* key, const ConstantSP& value) { d->set(new String(key), value); };
    put("avg", doubleScalar(m.mean));
    put("std", doubleScalar(m.n >= 2 && m.std == NULL_DOUBLE ? 0.0 : m.std));
    put("min", doubleScalar(lo));
    put("max", doubleScalar(hi));
    put("median", doubleScalar(median));
    put("count", new Long(static_cast<long long>(v.size())));
    put("size", new Long(x.size()));
    return d;
}

// summary(X): one row of descriptive statistics per numeric column of a
// table (or for one numeric vector, named ""): name, count (present
// values), avg, std (sample), min, p25, p50, p75 (linear), max.
ConstantSP summaryBody(Heap*, std::vector<ConstantSP>& args) {
    const ConstantSP& x = args[0];
    std::vector<std::string> names;
    std::vector<ConstantSP> columns;
    if (x && x->isTable()) {
        const Table& t = static_cast<const Table&>(*x);
        for (INDEX c = 0; c < t.columns(); ++c) {
            ConstantSP col = t.getColumn(c);
            if (!isNumeric(*col) || isArrayType(col->getType())) continue;
            names.push_back(t.getColumnName(c));
            columns.push_back(col);
        }
    } else if (x && (x->isVector() || x->isPair()) && !x->isMatrix() && isNumeric(*x)) {
        names.push_back("");
        columns.push_back(x);
    } else {
        fail("summary", "the argument must be a table or a numeric vector.");
    }
    const INDEX rows = static_cast<INDEX>(columns.size());
    VectorSP name = Util::createVector(DT_STRING, 0, rows), count = Util::createVector(DT_LONG, 0, rows);
    std::vector<VectorSP> stats;
    for (int k = 0; k < 7; ++k) stats.push_back(Util::createVector(DT_DOUBLE, 0, rows));
    for (INDEX r = 0; r < rows; ++r) {
        Doubles v(columns[r], "summary");
        MeanStd m = meanStd(v);
        std::vector<double> present = presentValues(v);
        long long n = static_cast<long long>(present.size());
        double values[7] = {m.mean, m.n >= 2 && m.std == NULL_DOUBLE ? 0.0 : m.std, NULL_DOUBLE, NULL_DOUBLE,
                            NULL_DOUBLE, NULL_DOUBLE, NULL_DOUBLE};
        if (!present.empty()) {
            auto mm = std::minmax_element(present.begin(), present.end());
            values[2] = *mm.first;
            values[6] = *mm.second;
            values[3] = quantileOf(present, 0.25, Interpolation::Linear);
            values[4] = quantileOf(present, 0.5, Interpolation::Linear);
            values[5] = quantileOf(present, 0.75, Interpolation::Linear);
        }
        name->append(new String(names[r]));
        count->appendLong(&n, 1);
        for (int k = 0; k < 7; ++k) stats[k]->appendDouble(&values[k], 1);
    }
    std::vector<ConstantSP> cols{name, count};
    for (auto& c : stats) {
        c->setNullFlag(true);
        cols.push_back(c);
    }
    return Util::createTable({"name", "count", "avg", "std", "min", "p25", "p50", "p75", "max"}, cols);
}

FunctionDefSP functionArgument(const ConstantSP& value, const char* function) {
    auto* def = value && value->getType() == DT_FUNCTIONDEF && value->isScalar()
                    ? dynamic_cast<FunctionDef*>(value.get())
                    : nullptr;
    if (!def) fail(function, "the first argument must be a function.");
    return FunctionDefSP(def);
}

// aggrTopN(func, funcArgs, sortingCol, top, [ascending=true]): func over the
// rows of funcArgs (a vector, or a tuple of vectors) that come first when
// sortingCol is sorted; top is a count of rows, or a fraction of them when
// it is a floating value in (0, 1). Null sorting values come last.
ConstantSP aggrTopNBody(Heap* heap, std::vector<ConstantSP>& args) {
    const char* function = "aggrTopN";
    FunctionDefSP func = functionArgument(args[0], function);
    const ConstantSP& sorting = args[2];
    if (!sorting || !(sorting->isVector() || sorting->isPair()) || !isNumeric(*sorting))
        fail(function, "the sorting column must be a numeric vector.");
    const INDEX n = sorting->size();
    std::vector<ConstantSP> columns;
    if (args[1] && args[1]->isTuple()) {
        for (INDEX i = 0; i < args[1]->size(); ++i) columns.push_back(args[1]->get(i));
    } else {
        columns.push_back(args[1]);
    }
    for (const ConstantSP& c : columns) {
        if (!c || !(c->isVector() || c->isPair()) || c->size() != n)
            fail(function, "the function arguments must be vectors as long as the sorting column.");
    }
    const ConstantSP& topArg = args[3];
    if (!topArg || !topArg->isScalar() || !isNumeric(*topArg) || topArg->isNull())
        fail(function, "top must be a positive number.");
    bool ascending = boolArgument(args, 4, true, function, "order");
    Doubles keys(sorting, function, "sorting column");
    std::vector<INDEX> order;
    order.reserve(n);
    for (INDEX i = 0; i < n; ++i)
        if (keys[i] != NULL_DOUBLE) order.push_back(i);
    double top = topArg->getDouble();
    INDEX count;
    if (topArg->getCategory() == FLOATING && top > 0 && top < 1) {
        count = static_cast<INDEX>(std::floor(top * order.size()));
    } else if (top >= 1) {
        count = static_cast<INDEX>(std::min<double>(top, static_cast<double>(order.size())));
    } else {
        fail(function, "top must be a positive number.");
    }
    auto before = [&](INDEX a, INDEX b) { return ascending ? keys[a] < keys[b] : keys[b] < keys[a]; };
    vecimpl::stableSort(order.data(), static_cast<INDEX>(order.size()), before);
    order.resize(count);
    VectorSP index = Util::createVector(DT_INT, count);
    if (count > 0) std::copy(order.begin(), order.end(), static_cast<INDEX*>(index->getDataArray()));
    std::vector<ConstantSP> callArgs;
    for (const ConstantSP& c : columns) callArgs.push_back(c->get(ConstantSP(index)));
    return func->call(heap, callArgs);
}

const bool registeredStatisticsVector = [] {
    const BuiltinEntry elementwise[] = {
        {"zscore", &zscoreBody, 1, 1},               // as pandas `(s - s.mean()) / s.std()`
        {"demean", &demeanBody, 1, 1},               // as pandas `s - s.mean()`
        {"winsorize", &winsorizeBody, 2, 3},         // as scipy `stats.mstats.winsorize(x, limits, inclusive)`
        {"winsorize!", &winsorizeInPlaceBody, 2, 3},  // winsorize in place
        {"maxIgnoreNull", &maxIgnoreNullBody, 2, 2},  // as numpy `np.fmax`
        {"minIgnoreNull", &minIgnoreNullBody, 2, 2},  // as numpy `np.fmin`
        {"stat", &statBody, 1, 1},                   // as pandas `Series.describe()` (as a dictionary)
        {"summary", &summaryBody, 1, 1},             // as pandas `DataFrame.describe().T`
    };
    const BuiltinEntry aggregates[] = {
        {"aggrTopN", &aggrTopNBody, 4, 5},  // as pandas `f(s.loc[key.sort_values().index[:top]])`
    };
    registerBuiltins(elementwise);
    return registerBuiltins(aggregates, true);
}();

}  // namespace
}  // namespace stat
}  // namespace lib
}  // namespace krv
