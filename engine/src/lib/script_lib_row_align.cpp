// Row-wise alignment and grouping of array vectors: rowAlign joins the
// sorted values of two rows (as pandas `Index.join`), rowGroupby groups a
// row's values by the same row's keys (as pandas `Series.groupby`).
#include <algorithm>
#include <numeric>
#include <string>
#include <vector>

#include "krv/array_vector.h"
#include "lib/script_lib.h"
#include "lib/script_lib_higher_order.h"
#include "runtime/builtin_table.h"
#include "script/script_eval.h"
#include "vector/decimal_keys.h"

namespace krv {
namespace lib {
namespace {

const FastArrayVector& arrayArgument(const ConstantSP& v, const char* function, const char* what) {
    auto* av = v && v->isVector() && isArrayType(v->getType()) ? dynamic_cast<const FastArrayVector*>(v.get()) : nullptr;
    if (!av) throw RuntimeException(std::string(function) + ": " + what + " must be an array vector.");
    return *av;
}

// The values of an array vector and its row ends, read as one type:
// doubles for floating values, decimals (and whole numbers beside them) as
// their unscaled values at one scale (exact), integers for the others.
struct Flat {
    enum Kind { LONG, DOUBLE, WIDE };
    // The kind two array vectors' values compare as, and the scale of WIDE.
    static Kind kindOf(const FastArrayVector& a, const FastArrayVector& b, int& scale) {
        const Vector &x = *a.getValueVector(), &y = *b.getValueVector();
        scale = std::max(deckeys::scaleOf(x), deckeys::scaleOf(y));
        if ((deckeys::isDecimal(x) || deckeys::isDecimal(y)) && deckeys::keyableWithDecimal(x) &&
            deckeys::keyableWithDecimal(y))
            return WIDE;
        const auto floating = [](const Vector& v) {
            return v.getCategory() == FLOATING || v.getCategory() == DENARY;
        };
        return floating(x) || floating(y) ? DOUBLE : LONG;
    }
    Flat(const FastArrayVector& av, Kind kind, int scale, const char* function, const char* what) {
        const Vector& v = *av.getValueVector();
        const DATA_CATEGORY c = v.getCategory();
        if (!(c == INTEGRAL || c == FLOATING || c == DENARY || c == TEMPORAL || c == LOGICAL))
            throw RuntimeException(std::string(function) + ": " + what + " must hold numeric or temporal values.");
        const INDEX n = v.size();
        if (kind == WIDE) {
            wides.resize(static_cast<size_t>(n));
            char ok[CHUNK];
            for (INDEX s = 0; s < n; s += CHUNK) {
                const int len = static_cast<int>(std::min<INDEX>(CHUNK, n - s));
                deckeys::readAt(v, scale, s, len, wides.data() + s, ok);
                if (std::find(ok, ok + len, 0) != ok + len)
                    throw RuntimeException(std::string(function) + ": " + what + " holds a value beyond a decimal at scale " +
                                           std::to_string(scale) + ".");
            }
        } else if (kind == DOUBLE) {
            doubles.resize(static_cast<size_t>(n));
            for (INDEX s = 0; s < n; s += CHUNK) v.getDouble(s, static_cast<int>(std::min<INDEX>(CHUNK, n - s)), doubles.data() + s);
        } else {
            longs.resize(static_cast<size_t>(n));
            for (INDEX s = 0; s < n; s += CHUNK) v.getLong(s, static_cast<int>(std::min<INDEX>(CHUNK, n - s)), longs.data() + s);
        }
        const Vector& index = *av.getIndexVector();
        ends.resize(static_cast<size_t>(index.size()));
        for (INDEX s = 0; s < index.size(); s += CHUNK)
            index.getInt(s, static_cast<int>(std::min<INDEX>(CHUNK, index.size() - s)), ends.data() + s);
    }
    INDEX begin(INDEX r) const { return r == 0 ? 0 : ends[r - 1]; }
    INDEX end(INDEX r) const { return ends[r]; }
    bool isNull(INDEX i) const {
        if (!wides.empty()) return wides[i] == NULL_INT128_DECIMAL;
        return doubles.empty() ? longs[i] == NULL_LONG : doubles[i] == NULL_DOUBLE;
    }
    // -1, 0, 1 as value i of this and value j of other compare.
    int compare(INDEX i, const Flat& other, INDEX j) const {
        if (!wides.empty()) return wides[i] < other.wides[j] ? -1 : wides[i] > other.wides[j] ? 1 : 0;
        if (!doubles.empty()) return doubles[i] < other.doubles[j] ? -1 : doubles[i] > other.doubles[j] ? 1 : 0;
        return longs[i] < other.longs[j] ? -1 : longs[i] > other.longs[j] ? 1 : 0;
    }
    std::vector<double> doubles;
    std::vector<long long> longs;
    std::vector<int128> wides;
    std::vector<int> ends;
};

ConstantSP intRows(std::vector<int>& values, std::vector<int>& ends) {
    VectorSP v = Util::createVector(DT_INT, 0, static_cast<INDEX>(values.size()));
    VectorSP e = Util::createVector(DT_INT, 0, static_cast<INDEX>(ends.size()));
    if (!values.empty()) v->appendInt(values.data(), static_cast<int>(values.size()));
    if (!ends.empty()) e->appendInt(ends.data(), static_cast<int>(ends.size()));
    return new FastArrayVector(e, v);
}

// rowAlign(left, right, [how="outer"]): for each row, the values of the left
// and the right row (each sorted ascending, without nulls) joined by value:
// "outer" keeps the values of either row, "inner" those of both, "left" and
// "right" those of one row. The result is a tuple of two INT array vectors,
// the positions of each joined value in the left and in the right row (-1
// where that row lacks it), as pandas `Index.join(how=..., return_indexers=True)`.
ConstantSP rowAlignBody(Heap*, std::vector<ConstantSP>& args) {
    const char* fn = "rowAlign";
    const FastArrayVector& l = arrayArgument(args[0], fn, "left");
    const FastArrayVector& r = arrayArgument(args[1], fn, "right");
    std::string how = "outer";
    if (args.size() > 2 && args[2] && !(args[2]->isScalar() && args[2]->getType() == DT_VOID)) {
        if (!args[2]->isScalar() || args[2]->getCategory() != LITERAL)
            throw RuntimeException("rowAlign: how must be \"outer\", \"inner\", \"left\" or \"right\".");
        how = args[2]->getString();
    }
    const bool keepLeft = how == "outer" || how == "left";
    const bool keepRight = how == "outer" || how == "right";
    if (!keepLeft && !keepRight && how != "inner")
        throw RuntimeException("rowAlign: how must be \"outer\", \"inner\", \"left\" or \"right\".");
    if (l.size() != r.size()) throw RuntimeException("rowAlign: left and right must have the same number of rows.");
    int scale = 0;
    const Flat::Kind kind = Flat::kindOf(l, r, scale);
    Flat a(l, kind, scale, fn, "left"), b(r, kind, scale, fn, "right");
    const INDEX rows = l.size();
    std::vector<int> li, ri, ends;
    ends.reserve(static_cast<size_t>(rows));
    for (INDEX row = 0; row < rows; ++row) {
        const INDEX a0 = a.begin(row), a1 = a.end(row), b0 = b.begin(row), b1 = b.end(row);
        for (INDEX i = a0; i < a1; ++i) {
            if (a.isNull(i) || (i > a0 && a.compare(i - 1, a, i) > 0))
                throw RuntimeException("rowAlign: each row of left must be sorted ascending and hold no null.");
        }
        for (INDEX j = b0; j < b1; ++j) {
            if (b.isNull(j) || (j > b0 && b.compare(j - 1, b, j) > 0))
                throw RuntimeException("rowAlign: each row of right must be sorted ascending and hold no null.");
        }
        INDEX i = a0, j = b0;
        while (i < a1 || j < b1) {
            const int c = i == a1 ? 1 : j == b1 ? -1 : a.compare(i, b, j);
            if (c == 0) {
                li.push_back(static_cast<int>(i - a0));
                ri.push_back(static_cast<int>(j - b0));
                ++i;
                ++j;
            } else if (c < 0) {
                if (keepLeft) {
                    li.push_back(static_cast<int>(i - a0));
                    ri.push_back(-1);
                }
                ++i;
            } else {
                if (keepRight) {
                    li.push_back(-1);
                    ri.push_back(static_cast<int>(j - b0));
                }
                ++j;
            }
        }
        ends.push_back(static_cast<int>(li.size()));
    }
    std::vector<int> ends2 = ends;
    VectorSP out = Util::createVector(DT_ANY, 0, 2);
    out->append(intRows(li, ends));
    out->append(intRows(ri, ends2));
    return out;
}

// The built-in aggregates computed in place; others are called per group.
enum class Aggregate { Other, Sum, Avg, Count, Max, Min };

Aggregate aggregateOf(const FunctionDefSP& f) {
    if (f->getFunctionDefType() != SYSTEM_FUNC) return Aggregate::Other;
    const std::string& name = f->getName();
    if (name == "sum") return Aggregate::Sum;
    if (name == "avg" || name == "mean") return Aggregate::Avg;
    if (name == "count") return Aggregate::Count;
    if (name == "max") return Aggregate::Max;
    if (name == "min") return Aggregate::Min;
    return Aggregate::Other;
}

// rowGroupby(func, funcArgs, groupingCol, [mode="tuple"]): for each row, the
// values of funcArgs grouped by the keys in the same row of groupingCol,
// groups in ascending key order, func applied to each group's values (in
// row order). Null keys form no group. The result is a tuple of two array
// vectors, each row's keys and each row's results (mode "tuple"), or a table
// of row number, key and result with one row per group (mode "table").
ConstantSP rowGroupbyBody(Heap* heap, std::vector<ConstantSP>& args) {
    const char* fn = "rowGroupby";
    FunctionDefSP f = higher_order::functionArgument(args[0], fn, "first");
    const FastArrayVector& values = arrayArgument(args[1], fn, "funcArgs");
    const FastArrayVector& keys = arrayArgument(args[2], fn, "groupingCol");
    std::string mode = "tuple";
    if (args.size() > 3 && args[3] && !(args[3]->isScalar() && args[3]->getType() == DT_VOID)) {
        if (!args[3]->isScalar() || args[3]->getCategory() != LITERAL)
            throw RuntimeException("rowGroupby: mode must be \"tuple\" or \"table\".");
        mode = args[3]->getString();
    }
    if (mode != "tuple" && mode != "table") throw RuntimeException("rowGroupby: mode must be \"tuple\" or \"table\".");
    if (values.size() != keys.size() || values.getValueVector()->size() != keys.getValueVector()->size())
        throw RuntimeException("rowGroupby: funcArgs and groupingCol must have rows of the same lengths.");
    int scale = 0;
    const Flat::Kind keyKind = Flat::kindOf(keys, keys, scale);
    Flat k(keys, keyKind, scale, fn, "groupingCol");
    Flat v(values, Flat::DOUBLE, 0, fn, "funcArgs");
    if (k.ends != v.ends) throw RuntimeException("rowGroupby: funcArgs and groupingCol must have rows of the same lengths.");
    // Decimal values go to the function itself: its sums and extremes are
    // exact and keep their type and scale.
    Aggregate agg = aggregateOf(f);
    if (deckeys::isDecimal(*values.getValueVector()) && agg != Aggregate::Count) agg = Aggregate::Other;
    const ConstantSP flatValues = values.getValueVector();
    const INDEX rows = keys.size();

    std::vector<INDEX> order, firsts;  // positions of the flat values; the first of each group
    std::vector<int> ends, rowOf;
    std::vector<double> fast;
    std::vector<ConstantSP> results;
    for (INDEX row = 0; row < rows; ++row) {
        const INDEX b = k.begin(row), e = k.end(row);
        order.clear();
        for (INDEX i = b; i < e; ++i)
            if (!k.isNull(i)) order.push_back(i);
        std::stable_sort(order.begin(), order.end(), [&](INDEX x, INDEX y) { return k.compare(x, k, y) < 0; });
        for (size_t s = 0; s < order.size();) {
            size_t t = s + 1;
            while (t < order.size() && k.compare(order[s], k, order[t]) == 0) ++t;
            firsts.push_back(order[s]);
            rowOf.push_back(static_cast<int>(row));
            if (agg != Aggregate::Other) {
                double sum = 0, best = NULL_DOUBLE;
                long long count = 0;
                for (size_t u = s; u < t; ++u) {
                    const double x = v.doubles[order[u]];
                    if (x == NULL_DOUBLE) continue;
                    sum += x;
                    ++count;
                    if (best == NULL_DOUBLE || (agg == Aggregate::Max ? x > best : x < best)) best = x;
                }
                double r = NULL_DOUBLE;
                if (agg == Aggregate::Count) r = static_cast<double>(count);
                else if (count > 0) r = agg == Aggregate::Sum ? sum : agg == Aggregate::Avg ? sum / count : best;
                fast.push_back(r);
            } else {
                std::vector<INDEX> group(order.begin() + s, order.begin() + t);
                std::sort(group.begin(), group.end());
                std::vector<ConstantSP> callArgs{script::takeRows(flatValues, script::indexVector(group))};
                ConstantSP r = f->call(heap, callArgs);
                if (!r || !r->isScalar()) throw RuntimeException("rowGroupby: func must return a scalar.");
                results.push_back(r);
            }
            s = t;
        }
        ends.push_back(static_cast<int>(firsts.size()));
    }
    ConstantSP groupKeys = script::takeRows(keys.getValueVector(), script::indexVector(firsts));
    ConstantSP groupValues;
    if (agg == Aggregate::Count) {
        VectorSP c = Util::createVector(DT_INT, static_cast<INDEX>(fast.size()));
        for (size_t i = 0; i < fast.size(); ++i) c->setInt(static_cast<INDEX>(i), static_cast<int>(fast[i]));
        groupValues = c;
    } else if (agg != Aggregate::Other) {
        double* o;
        VectorSP d = doubleVector(static_cast<INDEX>(fast.size()), o);
        std::copy(fast.begin(), fast.end(), o);
        groupValues = d;
    } else {
        groupValues = scalarResults(results, fn);
    }
    if (mode == "table") {
        VectorSP rowNo = Util::createVector(DT_INT, 0, static_cast<INDEX>(rowOf.size()));
        if (!rowOf.empty()) rowNo->appendInt(rowOf.data(), static_cast<int>(rowOf.size()));
        return Util::createTable({"row", "key", "value"}, {ConstantSP(rowNo.get()), groupKeys, groupValues});
    }
    if (!groupValues->isVector() || groupValues->getType() == DT_ANY || isArrayType(groupValues->getType()))
        throw RuntimeException("rowGroupby: func must return scalars of one type for the tuple mode.");
    auto asRows = [&ends](const ConstantSP& flat) {
        VectorSP e = Util::createVector(DT_INT, 0, static_cast<INDEX>(ends.size()));
        if (!ends.empty()) e->appendInt(ends.data(), static_cast<int>(ends.size()));
        return ConstantSP(new FastArrayVector(e, VectorSP(static_cast<Vector*>(flat.get()))));
    };
    VectorSP out = Util::createVector(DT_ANY, 0, 2);
    out->append(asRows(groupKeys));
    out->append(asRows(groupValues));
    return out;
}

const bool registeredRowAlign = [] {
    const BuiltinEntry entries[] = {
        {"rowAlign", &rowAlignBody, 2, 3},      // as pandas `Index.join(other, how, return_indexers=True)` per row
        {"rowGroupby", &rowGroupbyBody, 3, 4},  // as pandas `Series(values).groupby(keys).agg(func)` per row
    };
    return registerBuiltins(entries);
}();

}  // namespace
}  // namespace lib
}  // namespace krv
