// Search and comparison built-ins: binary search in a sorted vector, the
// first or last element that passes a test or differs from a value,
// order checks (monotonic, sorted), local peaks and valleys, changes of
// value, masks, a function over all pairs of two vectors, and the
// products and distances of two vectors.
#include "krv/builtin_registry.h"
#include "krv/function_def.h"
#include "krv/interrupt.h"
#include "krv/type_traits.h"
#include "lib/script_lib_statistics.h"
#include "runtime/builtin_table.h"
#include "vector/decimal_keys.h"

namespace krv {
namespace lib {
namespace linalg {
// The matrix product (script_lib_linalg_shape.cpp).
ConstantSP matrixDot(const ConstantSP& x, const ConstantSP& y);
}  // namespace linalg

namespace stat {
namespace {

VectorSP boolVector(INDEX n, char*& out) {
    VectorSP v = Util::createVector(DT_BOOL, n);
    out = static_cast<char*>(v->getDataArray());
    return v;
}

ConstantSP nullOf(const ConstantSP& v) {
    ConstantSP null = Util::createNullConstant(v->getType(), v->getExtraParamForType());
    return null ? null : Util::createNullConstant(DT_DOUBLE);
}

FunctionDefSP functionArgument(const ConstantSP& value, const char* function) {
    auto* def = value && value->getType() == DT_FUNCTIONDEF && value->isScalar()
                    ? dynamic_cast<FunctionDef*>(value.get())
                    : nullptr;
    if (!def) fail(function, "the first argument must be a function.");
    return FunctionDefSP(def);
}

// A key of one scalar in the form withSortKeys gives the vector's elements.
inline void keyOf(const ConstantSP& s, long long& k) { k = s->getLong(); }
inline void keyOf(const ConstantSP& s, double& k) { k = s->getDouble(); }
inline void keyOf(const ConstantSP& s, std::string& k) { k = s->getString(); }

// binsrch(X, Y): for each y the position of y in the ascending vector X, -1 if absent.
ConstantSP binsrchBody(Heap*, std::vector<ConstantSP>& args) {
    const char* function = "binsrch";
    const ConstantSP& y = args[1];
    if (!y || !(y->isScalar() || y->isVector() || y->isPair()) || y->isMatrix())
        fail(function, "the second argument must be a scalar or a vector.");
    // A decimal vector's keys are its unscaled values: y is read at its scale.
    const int scale = args[0] && isDecimalType(args[0]->getType()) ? args[0]->getExtraParamForType() : -1;
    return withSortKeys(args[0], function, [&](const auto& keys, auto) -> ConstantSP {
        using K = typename std::decay_t<decltype(keys)>::value_type;
        const DATA_CATEGORY c = y->getCategory();
        const bool fits = y->getType() == DT_VOID || (std::is_same_v<K, std::string> ? c == LITERAL
                                                                                       : isNumeric(*y) || c == TEMPORAL);
        if (!fits) fail(function, "the second argument must be of the same kind as the first.");
        auto find = [&](const ConstantSP& one) -> int {
            if (one->isNull()) return -1;
            K k;
            if constexpr (std::is_same_v<K, long long> || std::is_same_v<K, int128>) {
                if (scale >= 0) {
                    int128 raw;
                    if (!deckeys::exactAt(*one, scale, raw) || !fitsUnit<K>(raw)) return -1;
                    k = static_cast<K>(raw);
                } else {
                    if constexpr (std::is_same_v<K, long long>) keyOf(one, k);
                }
            } else {
                keyOf(one, k);
            }
            auto it = std::lower_bound(keys.begin(), keys.end(), k);
            return it != keys.end() && *it == k ? static_cast<int>(it - keys.begin()) : -1;
        };
        if (y->isScalar()) return new Int(find(y));
        VectorSP out = Util::createVector(DT_INT, y->size());
        int* o = static_cast<int*>(out->getDataArray());
        for (INDEX i = 0; i < y->size(); ++i) o[i] = find(y->get(i));
        return out;
    });
}

// The position of the first (or last) element of X that is present and,
// when a value is given, differs from it; -1 for none.
INDEX notPosition(std::vector<ConstantSP>& args, const char* function, bool last) {
    const ConstantSP& x = args[0];
    if (!x || !(x->isVector() || x->isPair()) || x->isMatrix()) fail(function, "the first argument must be a vector.");
    const INDEX n = x->size();
    const bool withValue = args.size() > 1 && args[1] && !args[1]->isNull();
    if (withValue && !args[1]->isScalar()) fail(function, "the second argument must be a scalar.");
    if (withValue && (x->getCategory() == LITERAL) != (args[1]->getCategory() == LITERAL))
        fail(function, "the second argument must be of the same kind as the vector.");
    if (withValue && x->getCategory() != LITERAL && !(isNumeric(*args[1]) || args[1]->getCategory() == TEMPORAL))
        fail(function, "the second argument must be of the same kind as the vector.");
    const bool literal = x->getCategory() == LITERAL;
    const double value = withValue && !literal ? args[1]->getDouble() : 0;
    const std::string text = withValue && literal ? args[1]->getString() : std::string();
    if (withValue && !literal && !isNumeric(*x) && x->getCategory() != TEMPORAL)
        fail(function, "the vector must be numeric, temporal or strings.");
    for (INDEX k = 0; k < n; ++k) {
        INDEX i = last ? n - 1 - k : k;
        if (x->isNull(i)) continue;
        if (!withValue) return i;
        if (literal ? x->getString(i) != text : x->getDouble(i) != value) return i;
    }
    return -1;
}

template <bool LAST>
ConstantSP notValue(std::vector<ConstantSP>& args, const char* function) {
    INDEX at = notPosition(args, function, LAST);
    return at < 0 ? nullOf(args[0]) : args[0]->get(at);
}
template <bool LAST>
ConstantSP notIndex(std::vector<ConstantSP>& args, const char* function) {
    return new Int(static_cast<int>(notPosition(args, function, LAST)));
}

ConstantSP firstNotBody(Heap*, std::vector<ConstantSP>& args) { return notValue<false>(args, "firstNot"); }
ConstantSP lastNotBody(Heap*, std::vector<ConstantSP>& args) { return notValue<true>(args, "lastNot"); }
ConstantSP ifirstNotBody(Heap*, std::vector<ConstantSP>& args) { return notIndex<false>(args, "ifirstNot"); }
ConstantSP ilastNotBody(Heap*, std::vector<ConstantSP>& args) { return notIndex<true>(args, "ilastNot"); }

// firstHit(func, X, target): the first present element x of X for which
// func(x, target) is true (func runs once over the whole vector).
INDEX hitPosition(Heap* heap, std::vector<ConstantSP>& args, const char* function) {
    FunctionDefSP func = functionArgument(args[0], function);
    const ConstantSP& x = args[1];
    if (!x || !(x->isVector() || x->isPair()) || x->isMatrix()) fail(function, "the second argument must be a vector.");
    ConstantSP hits = func->call(heap, x, args[2]);
    if (!hits || hits->getCategory() != LOGICAL || (!hits->isScalar() && hits->size() != x->size()))
        fail(function, "the function must give a boolean for each element.");
    for (INDEX i = 0; i < x->size(); ++i) {
        if (x->isNull(i)) continue;
        bool hit = hits->isScalar() ? hits->getBool() != 0 && !hits->isNull()
                                    : hits->getBool(i) != 0 && !hits->isNull(i);
        if (hit) return i;
    }
    return -1;
}

ConstantSP firstHitBody(Heap* heap, std::vector<ConstantSP>& args) {
    INDEX at = hitPosition(heap, args, "firstHit");
    return at < 0 ? nullOf(args[1]) : args[1]->get(at);
}
ConstantSP ifirstHitBody(Heap* heap, std::vector<ConstantSP>& args) {
    return new Int(static_cast<int>(hitPosition(heap, args, "ifirstHit")));
}

// ---- order ---------------------------------------------------------------------------------

// Whether the keys never decrease (increase) when walked in order; nulls
// take part as the least values when allowed (their keys are the least),
// else they make it false.
template <class K, class IsNull>
bool ordered(const std::vector<K>& keys, IsNull isNull, bool ascending, bool nullsAllowed) {
    const INDEX n = static_cast<INDEX>(keys.size());
    if (!nullsAllowed)
        for (INDEX i = 0; i < n; ++i)
            if (isNull(i)) return false;
    for (INDEX i = 1; i < n; ++i)
        if (ascending ? keys[i] < keys[i - 1] : keys[i - 1] < keys[i]) return false;
    return true;
}

// The same over the storage of a DOUBLE vector, whose null is the least
// double; each block is checked whole, so the loop vectorises.
template <bool ASCENDING, bool NULLS>
bool orderedRun(const double* __restrict x, INDEX n) {
    if (!NULLS && n > 0 && x[0] == NULL_DOUBLE) return false;
    for (INDEX start = 1; start < n; start += CHUNK) {
        const INDEX end = std::min<INDEX>(n, start + CHUNK);
        int broken = 0;
        for (INDEX i = start; i < end; ++i) {
            broken |= ASCENDING ? x[i] < x[i - 1] : x[i - 1] < x[i];
            if (!NULLS) broken |= x[i] == NULL_DOUBLE;
        }
        if (broken) return false;
    }
    return true;
}

bool orderedDoubles(const double* x, INDEX n, bool ascending, bool nullsAllowed) {
    if (nullsAllowed) return ascending ? orderedRun<true, true>(x, n) : orderedRun<false, true>(x, n);
    return ascending ? orderedRun<true, false>(x, n) : orderedRun<false, false>(x, n);
}

const double* doubleStorage(const ConstantSP& x) {
    if (!x || x->getType() != DT_DOUBLE || !(x->isVector() || x->isPair()) || x->isMatrix()) return nullptr;
    return static_cast<const double*>(static_cast<const Vector&>(*x).getDataArray());
}

ConstantSP monotonic(const ConstantSP& x, const char* function, int direction) {
    if (x && x->isScalar()) return new Bool(!x->isNull());
    if (const double* d = doubleStorage(x)) {
        const INDEX n = x->size();
        return new Bool((direction >= 0 && orderedDoubles(d, n, true, false)) ||
                        (direction <= 0 && orderedDoubles(d, n, false, false)));
    }
    return withSortKeys(x, function, [&](const auto& keys, auto isNull) -> ConstantSP {
        bool up = direction >= 0 && ordered(keys, isNull, true, false);
        bool down = direction <= 0 && ordered(keys, isNull, false, false);
        return new Bool(up || down);
    });
}

ConstantSP isMonotonicBody(Heap*, std::vector<ConstantSP>& args) { return monotonic(args[0], "isMonotonic", 0); }
ConstantSP isMonotonicIncreasingBody(Heap*, std::vector<ConstantSP>& args) {
    return monotonic(args[0], "isMonotonicIncreasing", 1);
}
ConstantSP isMonotonicDecreasingBody(Heap*, std::vector<ConstantSP>& args) {
    return monotonic(args[0], "isMonotonicDecreasing", -1);
}

// isSorted(X, [ascending=true]): ordered as sort(X, ascending) orders it
// (nulls are the least values).
ConstantSP isSortedBody(Heap*, std::vector<ConstantSP>& args) {
    bool ascending = boolArgument(args, 1, true, "isSorted", "order");
    if (args[0] && args[0]->isScalar()) return new Bool(true);
    if (const double* d = doubleStorage(args[0])) return new Bool(orderedDoubles(d, args[0]->size(), ascending, true));
    return withSortKeys(args[0], "isSorted", [&](const auto& keys, auto isNull) -> ConstantSP {
        return new Bool(ordered(keys, isNull, ascending, true));
    });
}

// isPeak(X, [strict=true]) / isValley: whether each element is above (below)
// both neighbours. Not strict, a run of equal values above (below) the
// values on both sides is a peak (valley) in all its elements. The ends and
// nulls are not.
template <bool PEAK>
ConstantSP extremum(std::vector<ConstantSP>& args, const char* function) {
    if (!args[0] || !(args[0]->isVector() || args[0]->isPair()) || !isNumeric(*args[0]))
        fail(function, "the argument must be a numeric vector.");
    bool strict = boolArgument(args, 1, true, function, "strict flag");
    Doubles x(args[0], function);
    const INDEX n = x.size();
    char* o;
    VectorSP out = boolVector(n, o);
    std::fill(o, o + n, 0);
    auto above = [](double a, double b) { return PEAK ? a > b : a < b; };
    for (INDEX i = 1; i + 1 < n;) {
        if (x[i] == NULL_DOUBLE || x[i - 1] == NULL_DOUBLE) {
            ++i;
            continue;
        }
        INDEX j = i;
        if (!strict)
            while (j + 1 < n && x[j + 1] == x[i]) ++j;
        if (j + 1 < n && x[j + 1] != NULL_DOUBLE && above(x[i], x[i - 1]) && above(x[i], x[j + 1])) {
            for (INDEX k = i; k <= j; ++k) o[k] = 1;
        }
        i = j + 1;
    }
    return out;
}

ConstantSP isPeakBody(Heap*, std::vector<ConstantSP>& args) { return extremum<true>(args, "isPeak"); }
ConstantSP isValleyBody(Heap*, std::vector<ConstantSP>& args) { return extremum<false>(args, "isValley"); }

// valueChanged(X, [mode="prev"]): whether each element differs from the one
// before ("prev"), after ("next"), either of them ("either") or both
// ("both"); a missing neighbour counts as no change. Nulls equal each other.
ConstantSP valueChangedBody(Heap*, std::vector<ConstantSP>& args) {
    const char* function = "valueChanged";
    std::string mode = stringArgument(args, 1, "prev", function, "mode");
    if (mode != "prev" && mode != "next" && mode != "either" && mode != "both")
        fail(function, "the mode must be \"prev\", \"next\", \"either\" or \"both\".");
    const int m = mode == "prev" ? 0 : mode == "next" ? 1 : mode == "either" ? 2 : 3;
    auto mark = [m](const auto* keys, INDEX n, char* o) {
        for (INDEX start = 0; start < n; start += CHUNK) {
            const INDEX end = std::min<INDEX>(n, start + CHUNK);
            for (INDEX i = start; i < end; ++i) {
                const char prev = i > 0 && !(keys[i] == keys[i - 1]);
                const char next = i + 1 < n && !(keys[i] == keys[i + 1]);
                o[i] = m == 0 ? prev : m == 1 ? next : m == 2 ? (prev | next) : (prev & next);
            }
        }
    };
    if (const double* d = doubleStorage(args[0])) {
        char* o;
        VectorSP out = boolVector(args[0]->size(), o);
        mark(d, args[0]->size(), o);
        return out;
    }
    return withSortKeys(args[0], function, [&](const auto& keys, auto) -> ConstantSP {
        const INDEX n = static_cast<INDEX>(keys.size());
        char* o;
        VectorSP out = boolVector(n, o);
        mark(keys.data(), n, o);
        return out;
    });
}

// mask(X, Y): X with the elements where Y is true set to null.
ConstantSP maskBody(Heap*, std::vector<ConstantSP>& args) {
    const ConstantSP &x = args[0], &y = args[1];
    if (!x || !(x->isVector() || x->isPair() || x->isScalar())) fail("mask", "the first argument must be a scalar or a vector.");
    if (!y || y->getCategory() != LOGICAL || !(y->isScalar() || y->size() == x->size()))
        fail("mask", "the second argument must be booleans, one per element of the first.");
    if (x->isScalar()) return y->getBool() && !y->isNull() ? nullOf(x) : x;
    ConstantSP out = x->getValue();
    for (INDEX i = 0; i < x->size(); ++i) {
        bool hit = y->isScalar() ? (y->getBool() != 0 && !y->isNull()) : (y->getBool(i) != 0 && !y->isNull(i));
        if (hit) out->setNull(i);
    }
    if (out->isVector()) static_cast<Vector&>(*out).setNullFlag(true);
    return out;
}

// ---- two vectors ----------------------------------------------------------------------------

// Sums over the pairs where both values are present.
struct PairSums {
    long long n = 0;
    double sx = 0, sy = 0, sxx = 0, syy = 0, sxy = 0, sdd = 0;
};

PairSums pairSums(std::vector<ConstantSP>& args, const char* function) {
    Doubles x(args[0], function, "first argument"), y(args[1], function, "second argument");
    checkSameSize(x.size(), y.size(), function);
    PairSums s;
    for (INDEX i = 0; i < x.size(); ++i) {
        double a = x[i], b = y[i];
        if (a == NULL_DOUBLE || b == NULL_DOUBLE) continue;
        ++s.n;
        s.sx += a;
        s.sy += b;
        s.sxx += a * a;
        s.syy += b * b;
        s.sxy += a * b;
        s.sdd += (a - b) * (a - b);
    }
    return s;
}

ConstantSP dotBody(Heap*, std::vector<ConstantSP>& args) {
    if ((args[0] && args[0]->isMatrix()) || (args[1] && args[1]->isMatrix())) return linalg::matrixDot(args[0], args[1]);
    PairSums s = pairSums(args, "dot");
    return doubleScalar(s.n > 0 ? s.sxy : NULL_DOUBLE);
}

ConstantSP euclideanBody(Heap*, std::vector<ConstantSP>& args) {
    PairSums s = pairSums(args, "euclidean");
    return doubleScalar(s.n > 0 ? std::sqrt(s.sdd) : NULL_DOUBLE);
}

// tanimoto(X, Y): x.y / (x.x + y.y - x.y).
ConstantSP tanimotoBody(Heap*, std::vector<ConstantSP>& args) {
    PairSums s = pairSums(args, "tanimoto");
    double d = s.sxx + s.syy - s.sxy;
    return doubleScalar(s.n > 0 && d != 0 ? s.sxy / d : NULL_DOUBLE);
}

// crossStat(X, Y): over the pairs where both are present, the tuple
// (count, sum(x), sum(y), sum(x^2), sum(y^2), sum(x*y)).
ConstantSP crossStatBody(Heap*, std::vector<ConstantSP>& args) {
    PairSums s = pairSums(args, "crossStat");
    VectorSP out = Util::createVector(DT_ANY, 0, 6);
    bool any = s.n > 0;
    out->append(new Long(s.n));
    for (double v : {s.sx, s.sy, s.sxx, s.syy, s.sxy}) out->append(doubleScalar(any ? v : NULL_DOUBLE));
    return out;
}

// The element-wise operators cross runs a column (or a row) at a time.
bool elementwiseOperator(const FunctionDefSP& f) {
    static const char* const names[] = {"add", "sub", "mul", "div", "ratio", "mod", "pow", "eq", "ne", "lt",
                                        "le", "gt", "ge", "and", "or", "bitAnd", "bitOr", "bitXor"};
    if (f->getFunctionDefType() != SYSTEM_FUNC) return false;
    for (const char* name : names) {
        if (f->getName() != name) continue;
        const FunctionDefSP builtin = BuiltinRegistry::find(name);
        return builtin && builtin.get() == f.get();
    }
    return false;
}

// cross of an element-wise operator over numbers: one call of it per
// column, func(X, y) (or per row, func(x, Y), where Y is the longer),
// written into the matrix; empty where a result is not a vector of numbers
// of its length (the caller then calls func per pair).
ConstantSP crossByVectors(Heap* heap, const FunctionDefSP& func, const ConstantSP& x, const ConstantSP& y, INDEX rows,
                          INDEX cols) {
    if (!elementwiseOperator(func) || !isNumeric(*x) || !isNumeric(*y) || (x->isScalar() && y->isScalar()))
        return ConstantSP();
    VectorSP m = Util::createMatrix(DT_DOUBLE, cols, rows, cols);
    double* o = static_cast<double*>(m->getDataArray());
    const bool byColumn = !x->isScalar() && (y->isScalar() || rows >= cols);
    const INDEX calls = byColumn ? cols : rows, length = byColumn ? rows : cols;
    std::vector<double> line(static_cast<size_t>(length));
    const BlockChecks checks;
    for (INDEX k = 0; k < calls; ++k) {
        if (k % 64 == 0) checks.check();
        const ConstantSP a = byColumn ? x : x->isScalar() ? x : x->get(k);
        const ConstantSP b = byColumn ? (y->isScalar() ? y : y->get(k)) : y;
        const ConstantSP r = func->call(heap, a, b);
        if (!r || r->isScalar() || !r->isVector() || r->isMatrix() || r->size() != length ||
            !(isNumeric(*r) || r->getType() == DT_VOID))
            return ConstantSP();
        if (byColumn) {
            static_cast<const Vector&>(*r).getDouble(0, length, o + static_cast<size_t>(k) * rows);
        } else {
            static_cast<const Vector&>(*r).getDouble(0, length, line.data());
            for (INDEX j = 0; j < length; ++j) o[static_cast<size_t>(j) * rows + k] = line[static_cast<size_t>(j)];
        }
    }
    m->setNullFlag(true);
    return m;
}

// cross(func, X, Y): func(x, y) for every x of X (rows) and y of Y
// (columns); a matrix when every result is a number, else a tuple of the
// results by rows.
ConstantSP crossOf(Heap* heap, std::vector<ConstantSP>& args, const char* function) {
    FunctionDefSP func = functionArgument(args[0], function);
    const ConstantSP &x = args[1], &y = args[2];
    for (const ConstantSP* v : {&x, &y})
        if (!*v || !((*v)->isScalar() || (*v)->isVector() || (*v)->isPair()) || (*v)->isMatrix())
            fail(function, "the second and third arguments must be scalars or vectors.");
    const INDEX rows = x->isScalar() ? 1 : x->size(), cols = y->isScalar() ? 1 : y->size();
    if (static_cast<long long>(rows) * cols > MAX_VECTOR_SIZE) fail(function, "the result is too large.");
    if (ConstantSP m = crossByVectors(heap, func, x, y, rows, cols)) return m;
    std::vector<ConstantSP> results;
    results.reserve(static_cast<size_t>(rows) * cols);
    bool numeric = true;
    for (INDEX j = 0; j < cols; ++j) {
        ConstantSP b = y->isScalar() ? y : y->get(j);
        for (INDEX i = 0; i < rows; ++i) {
            ConstantSP r = func->call(heap, x->isScalar() ? x : x->get(i), b);
            numeric = numeric && r && r->isScalar() && (isNumeric(*r) || r->getType() == DT_VOID);
            results.push_back(r);
        }
    }
    if (x->isScalar() && y->isScalar()) return results[0];
    if (numeric) {
        VectorSP m = Util::createMatrix(DT_DOUBLE, cols, rows, cols);
        double* o = static_cast<double*>(m->getDataArray());
        for (size_t k = 0; k < results.size(); ++k) o[k] = results[k]->isNull() ? NULL_DOUBLE : results[k]->getDouble();
        m->setNullFlag(true);
        return m;
    }
    VectorSP out = Util::createVector(DT_ANY, 0, static_cast<INDEX>(results.size()));
    for (INDEX i = 0; i < rows; ++i)
        for (INDEX j = 0; j < cols; ++j) out->append(results[static_cast<size_t>(j) * rows + i]);
    return out;
}

ConstantSP crossBody(Heap* heap, std::vector<ConstantSP>& args) { return crossOf(heap, args, "cross"); }
ConstantSP pcrossBody(Heap* heap, std::vector<ConstantSP>& args) { return crossOf(heap, args, "pcross"); }

const bool registeredSearch = [] {
    const BuiltinEntry entries[] = {
        {"binsrch", &binsrchBody, 2, 2},                // as numpy `np.searchsorted` with -1 for absent values
        {"isMonotonic", &isMonotonicBody, 1, 1},        // pandas `is_monotonic_increasing or is_monotonic_decreasing`
        {"isMonotonicIncreasing", &isMonotonicIncreasingBody, 1, 1},  // as pandas `Series.is_monotonic_increasing`
        {"isMonotonicDecreasing", &isMonotonicDecreasingBody, 1, 1},  // as pandas `Series.is_monotonic_decreasing`
        {"isSorted", &isSortedBody, 1, 2},              // as numpy `np.all(np.diff(x) >= 0)` (nulls least)
        {"isPeak", &isPeakBody, 1, 2},                  // as scipy `signal.argrelmax` (plateaus when not strict)
        {"isValley", &isValleyBody, 1, 2},              // as scipy `signal.argrelmin` (plateaus when not strict)
        {"valueChanged", &valueChangedBody, 1, 2},      // as pandas `s != s.shift()` (first element false)
        {"mask", &maskBody, 2, 2},                      // as pandas `Series.mask(cond)`
        {"cross", &crossBody, 3, 3},                    // as numpy `np.frompyfunc(f, 2, 1).outer(x, y)`
        {"pcross", &pcrossBody, 3, 3},                  // cross (one node: run in the caller's thread)
    };
    const BuiltinEntry aggregates[] = {
        {"firstNot", &firstNotBody, 1, 2},              // as pandas `s[s.notna() & (s != k)].iloc[0]`
        {"ifirstNot", &ifirstNotBody, 1, 2},            // its position (-1 for none)
        {"lastNot", &lastNotBody, 1, 2},                // as pandas `s[s.notna() & (s != k)].iloc[-1]`
        {"ilastNot", &ilastNotBody, 1, 2},              // its position (-1 for none)
        {"firstHit", &firstHitBody, 3, 3},              // as pandas `s[f(s, target)].iloc[0]`
        {"ifirstHit", &ifirstHitBody, 3, 3},            // its position (-1 for none)
        {"dot", &dotBody, 2, 2},                        // as numpy `np.dot` (a matrix product when one is a matrix)
        {"euclidean", &euclideanBody, 2, 2},            // as scipy `spatial.distance.euclidean`
        {"tanimoto", &tanimotoBody, 2, 2},              // x.y / (x.x + y.y - x.y)
        {"crossStat", &crossStatBody, 2, 2},            // (count, sum x, sum y, sum x2, sum y2, sum xy)
    };
    registerBuiltins(entries);
    return registerBuiltins(aggregates, true);
}();

}  // namespace
}  // namespace stat
}  // namespace lib
}  // namespace krv
