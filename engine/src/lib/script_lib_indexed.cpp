// Built-ins over indexed series and indexed matrices: matrices whose rows
// (and columns) carry labels, as pandas' Series and DataFrame carry an
// index. indexedSeries makes one; isIndexedSeries, isIndexedMatrix,
// setIndexedSeries! and setIndexedMatrix! test and mark them; rowNames reads
// the row labels; loc selects by label; merge joins two on their row labels;
// stretch spreads a vector evenly over a length.
#include <algorithm>
#include <numeric>
#include <type_traits>

#include "krv/interrupt.h"
#include "krv/expression.h"
#include "krv/function_def.h"
#include "lib/script_lib_indexed.h"
#include "runtime/builtin_table.h"

namespace krv {
namespace lib {
namespace indexed {

VectorSP cellsOf(const std::vector<ConstantSP>& columns, INDEX rows, DATA_TYPE type, int scale, const char* function);

const Vector& labelledArgument(const ConstantSP& x, const char* function, bool indexed) {
    const auto* v = x && x->isMatrix() ? static_cast<const Vector*>(x.get()) : nullptr;
    if (!v || !v->getRowLabel() || (indexed && !v->isIndexed()))
        throw RuntimeException(std::string(function) + ": X must be an indexed series or an indexed matrix.");
    return *v;
}

VectorSP labelledMatrix(const std::vector<ConstantSP>& columns, INDEX rows, const ConstantSP& rowLabel,
                        const ConstantSP& columnLabel, const char* function, bool knownAscending) {
    DATA_TYPE type = DT_VOID;
    int scale = 0;
    for (const ConstantSP& c : columns) {
        if (c->getType() == DT_VOID) continue;
        if (type == DT_VOID) {
            type = c->getType();
            scale = c->getExtraParamForType();
        } else if (c->getType() != type) {
            const bool numeric = isNumeric(*c) && (Util::getCategory(type) == INTEGRAL ||
                                                   Util::getCategory(type) == FLOATING || Util::getCategory(type) == LOGICAL);
            if (!numeric)
                throw RuntimeException(std::string(function) + ": the columns hold values of types " +
                                       Util::getDataTypeString(type) + " and " + Util::getDataTypeString(c->getType()) + ".");
            type = DT_DOUBLE;
        }
    }
    if (type == DT_VOID) type = DT_DOUBLE;
    // The matrix has cells of its own: a column, however fresh, may be held
    // by a caller that reads it again.
    VectorSP out = cellsOf(columns, rows, type, scale, function);
    if (rowLabel) out->setRowLabel(labels::shareable(rowLabel));
    if (columnLabel) out->setColumnLabel(labels::shareable(columnLabel));
    if (rowLabel && (knownAscending || labels::ascending(labels::readKeys(out->getRowLabel(), function, "row labels"))))
        out->setIndexed(true);
    return out;
}

VectorSP cellsOf(const std::vector<ConstantSP>& columns, INDEX rows, DATA_TYPE type, int scale, const char* function) {
    const long long cells = static_cast<long long>(rows) * static_cast<long long>(columns.size());
    if (cells > MAX_VECTOR_SIZE) throw RuntimeException(std::string(function) + ": the result is too large.");
    VectorSP out = Util::createVector(type, 0, static_cast<INDEX>(cells), true, scale);
    for (const ConstantSP& c : columns) {
        if (c->getType() == DT_VOID || c->getType() != type) {
            VectorSP cast = Util::createVector(type, rows, 0, true, scale);
            if (type == DT_DOUBLE && c->getType() != DT_VOID && c->isVector()) {
                static_cast<const Vector*>(c.get())->getDouble(0, rows, static_cast<double*>(cast->getDataArray()));
            } else {
                cast->fill(0, rows, Util::createNullConstant(type, scale));
            }
            cast->setNullFlag(true);
            out->append(cast);
        } else if (!out->append(c)) {
            throw RuntimeException(std::string(function) + ": the columns cannot form a matrix.");
        }
    }
    out->reshape(static_cast<INDEX>(columns.size()), rows);
    out->setNullFlag(true);
    return out;
}

ConstantSP matrixColumnNames(const ConstantSP& x) {
    ConstantSP label = static_cast<const Vector*>(x.get())->getColumnLabel();
    return label ? label->getValue() : Expression::null_;
}

namespace {

bool given(const std::vector<ConstantSP>& args, size_t k) {
    return args.size() > k && args[k] && !args[k]->isNothing() && args[k]->getType() != DT_VOID;
}

}  // namespace

ConstantSP renameMatrix(const ConstantSP& x, const std::vector<ConstantSP>& args) {
    auto* v = static_cast<Vector*>(x.get());
    try {
        if (args.size() < 3) {
            if (given(args, 1)) v->setColumnLabel(args[1]);
        } else {
            if (given(args, 1)) v->setRowLabel(args[1]);
            if (given(args, 2)) v->setColumnLabel(args[2]);
        }
    } catch (const RuntimeException& e) {
        throw RuntimeException(std::string("rename!: ") + e.what());
    }
    return x;
}

namespace {

// ---- making and marking ------------------------------------------------------------------

// indexedSeries(index, value): the values labelled by the index (ascending,
// no nulls), as pandas `Series(value, index=index)` over a sorted index.
ConstantSP indexedSeriesBody(Heap*, std::vector<ConstantSP>& args) {
    const ConstantSP &index = args[0], &value = args[1];
    if (!index || !index->isVector() || index->isMatrix())
        throw RuntimeException("indexedSeries: the index must be a vector.");
    if (!value || !value->isVector() || value->isArrayVector() || (value->isMatrix() && value->columns() != 1))
        throw RuntimeException("indexedSeries: the values must be a vector.");
    if (index->size() != value->size())
        throw RuntimeException("indexedSeries: the index and the values must have the same length.");
    if (!labels::ascending(labels::readKeys(index, "indexedSeries", "index")))
        throw RuntimeException("indexedSeries: the index must be ascending and hold no null.");
    VectorSP out = labels::plainMatrix(value);
    out->setRowLabel(index);
    out->setIndexed(true);
    return out;
}

ConstantSP isIndexedSeriesBody(Heap*, std::vector<ConstantSP>& args) {
    const ConstantSP& x = args[0];
    return new Bool(x && x->isMatrix() && static_cast<const Vector*>(x.get())->isIndexedSeries());
}

ConstantSP isIndexedMatrixBody(Heap*, std::vector<ConstantSP>& args) {
    const ConstantSP& x = args[0];
    return new Bool(x && x->isMatrix() && static_cast<const Vector*>(x.get())->isIndexedMatrix());
}

bool onArgument(const std::vector<ConstantSP>& args, const char* function) {
    if (args.size() < 2 || !args[1] || args[1]->isNothing()) return true;
    if (!args[1]->isScalar() || args[1]->getType() != DT_BOOL || args[1]->isNull())
        throw RuntimeException(std::string(function) + ": on must be a boolean.");
    return args[1]->getBool() != 0;
}

void markIndexed(const ConstantSP& x, bool on, bool series, const char* function) {
    auto* v = x && x->isMatrix() ? static_cast<Vector*>(x.get()) : nullptr;
    if (!v || !v->getRowLabel() || (series && v->columns() != 1) || (!series && !v->getColumnLabel()))
        throw RuntimeException(std::string(function) + (series ? ": X must be a matrix of one column with row labels."
                                                               : ": X must be a matrix with row and column labels."));
    if (x->isReadOnly()) throw RuntimeException(std::string(function) + ": X cannot be changed.");
    try {
        v->setIndexed(on);
    } catch (const RuntimeException& e) {
        throw RuntimeException(std::string(function) + ": " + e.what());
    }
}

// setIndexedSeries!(X, [on=true]): marks a one-column matrix with ascending
// row labels as an indexed series (or, with false, a plain labelled matrix).
ConstantSP setIndexedSeriesBody(Heap*, std::vector<ConstantSP>& args) {
    markIndexed(args[0], onArgument(args, "setIndexedSeries!"), true, "setIndexedSeries!");
    return args[0];
}

ConstantSP setIndexedMatrixBody(Heap*, std::vector<ConstantSP>& args) {
    markIndexed(args[0], onArgument(args, "setIndexedMatrix!"), false, "setIndexedMatrix!");
    return args[0];
}

// rowNames(X): the row labels of a matrix (NULL when it has none), as
// pandas `DataFrame.index`.
ConstantSP rowNamesBody(Heap*, std::vector<ConstantSP>& args) {
    const ConstantSP& x = args[0];
    if (!x || !x->isMatrix()) throw RuntimeException("rowNames: X must be a matrix.");
    ConstantSP label = static_cast<const Vector*>(x.get())->getRowLabel();
    return label ? label->getValue() : Expression::null_;
}

// ---- loc ------------------------------------------------------------------------------------

// The labels of one axis, with an ascending order of their positions for
// look-ups (the identity when the labels are already ascending).
struct Axis {
    ConstantSP label;
    labels::Keys keys;
    std::vector<INDEX> order;
    bool sorted = false;
};

Axis axisOf(const ConstantSP& label, const char* what, bool knownAscending = false) {
    Axis a;
    a.label = label;
    a.keys = labels::readKeys(label, "loc", what);
    a.sorted = knownAscending || labels::ascending(a.keys);
    if (!a.sorted) {
        a.order.resize(static_cast<size_t>(a.keys.size));
        std::iota(a.order.begin(), a.order.end(), 0);
        labels::visit(a.keys, [&](const auto* k) {
            std::stable_sort(a.order.begin(), a.order.end(), [&](INDEX x, INDEX y) { return k[x] < k[y]; });
        });
    }
    return a;
}

// The positions (ascending) holding the label keys want[i].
template <class T>
void positionsOf(const Axis& axis, const T* have, const T& want, std::vector<INDEX>& out) {
    if (axis.sorted) {
        const INDEX n = axis.keys.size;
        const INDEX lo = static_cast<INDEX>(std::lower_bound(have, have + n, want) - have);
        const INDEX hi = static_cast<INDEX>(std::upper_bound(have + lo, have + n, want) - have);
        for (INDEX i = lo; i < hi; ++i) out.push_back(i);
        return;
    }
    auto lo = std::lower_bound(axis.order.begin(), axis.order.end(), want, [&](INDEX p, const T& w) { return have[p] < w; });
    auto hi = std::upper_bound(lo, axis.order.end(), want, [&](const T& w, INDEX p) { return w < have[p]; });
    std::vector<INDEX> found(lo, hi);
    std::sort(found.begin(), found.end());
    out.insert(out.end(), found.begin(), found.end());
}

// What a selector picks on one axis: positions, and whether it was one label.
struct Pick {
    std::vector<INDEX> at;
    bool single = false;
    bool all = false;
    bool keepsOrder = true;  // positions ascending
    bool range = false;      // at is from, from + 1, ..., to - 1
    INDEX from = 0, to = 0;
};

std::string labelText(const ConstantSP& v, INDEX i) { return v->isScalar() ? v->getString() : v->getString(i); }

Pick pick(const Axis& axis, const ConstantSP& sel, const char* what) {
    Pick p;
    const INDEX n = axis.keys.size;
    if (!sel || sel->isNothing() || (sel->isScalar() && sel->getType() == DT_VOID)) {
        p.all = true;
        p.at.resize(static_cast<size_t>(n));
        std::iota(p.at.begin(), p.at.end(), 0);
        return p;
    }
    if (sel->getType() == DT_BOOL && (sel->isVector() || sel->isMatrix())) {
        // A boolean mask of the axis' length (an indexed boolean series must carry the same labels).
        if (sel->size() != n)
            throw RuntimeException(std::string("loc: the boolean ") + what + " selector must have " + std::to_string(n) +
                                   " elements.");
        if (sel->isMatrix() && static_cast<const Vector*>(sel.get())->getRowLabel()) {
            labels::Keys k = labels::readKeys(static_cast<const Vector*>(sel.get())->getRowLabel(), "loc", "selector labels");
            labels::checkComparable(axis.keys, k, "loc");
            const bool same = labels::visit2(axis.keys, k, [&](const auto* x, const auto* y) {
                for (INDEX i = 0; i < n; ++i)
                    if (x[i] < y[i] || y[i] < x[i]) return false;
                return true;
            });
            if (!same) throw RuntimeException("loc: the boolean series' labels differ from X's (unalignable boolean series).");
        }
        std::vector<char> mask(static_cast<size_t>(n));
        if (n > 0) static_cast<const Vector*>(sel.get())->getBool(0, n, mask.data());
        for (INDEX i = 0; i < n; ++i)
            if (mask[static_cast<size_t>(i)] == 1) p.at.push_back(i);
        return p;
    }
    if (sel->isPair()) {
        // A slice of labels, both ends included, as pandas `.loc[a:b]`; a null end is open.
        if (!axis.sorted) throw RuntimeException(std::string("loc: a slice of ") + what + " needs ascending labels.");
        const ConstantSP lo = sel->get(0), hi = sel->get(1);
        INDEX from = 0, to = n;
        labels::visit(axis.keys, [&](const auto* have) {
            using T = std::remove_const_t<std::remove_pointer_t<decltype(have)>>;
            auto bound = [&](const ConstantSP& end, bool upper) {
                labels::Keys k = labels::readKeys(end, "loc", "slice ends");
                labels::checkComparable(axis.keys, k, "loc");
                const T& w = *labels::keysOf<T>(k);
                return static_cast<INDEX>(upper ? std::upper_bound(have, have + n, w) - have
                                                : std::lower_bound(have, have + n, w) - have);
            };
            if (!lo->isNull()) from = bound(lo, false);
            if (!hi->isNull()) to = bound(hi, true);
        });
        p.range = true;
        p.from = from;
        p.to = std::max(from, to);
        return p;
    }
    if (!(sel->isScalar() || (sel->isVector() && !sel->isMatrix())))
        throw RuntimeException(std::string("loc: the ") + what + " selector must be a label, labels, a pair or booleans.");
    labels::Keys want = labels::readKeys(sel, "loc", "selector");
    labels::checkComparable(axis.keys, want, "loc");
    p.single = sel->isScalar();
    InterruptBudget checks;  // a label's work: its search and the positions it found
    labels::visit2(axis.keys, want, [&](const auto* have, const auto* w) {
        for (INDEX i = 0; i < want.size; ++i) {
            const size_t before = p.at.size();
            positionsOf(axis, have, w[i], p.at);
            checks.spend(1 + static_cast<long long>(p.at.size() - before));
            if (p.at.size() == before)
                throw RuntimeException("loc: the label " + labelText(sel, i) + " is not among the " + what + ".");
        }
    });
    for (size_t i = 1; i < p.at.size() && p.keepsOrder; ++i) p.keepsOrder = p.at[i - 1] < p.at[i];
    return p;
}

// loc(X, rowSelector, [columnSelector]): the cells of X picked by label, as
// pandas `.loc[rows, columns]`: a label, a vector of labels, a pair a:b (a
// slice of labels, both ends included) or a boolean vector; one label on
// each axis gives a scalar, one label on one axis a series over the other.
ConstantSP locBody(Heap*, std::vector<ConstantSP>& args) {
    const Vector& x = indexed::labelledArgument(args[0], "loc", false);
    const Axis rowsAxis = axisOf(x.getRowLabel(), "row labels", x.isIndexed());
    const Pick rows = pick(rowsAxis, args[1], "row labels");
    Pick cols;
    ConstantSP columnLabel = x.getColumnLabel();
    const bool colSelector = args.size() > 2 && args[2] && !args[2]->isNothing() &&
                             !(args[2]->isScalar() && args[2]->getType() == DT_VOID);
    if (colSelector) {
        if (!columnLabel) throw RuntimeException("loc: X has no column labels to select by.");
        cols = pick(axisOf(columnLabel, "column labels"), args[2], "column labels");
    } else {
        cols.all = true;
        cols.at.resize(static_cast<size_t>(x.columns()));
        std::iota(cols.at.begin(), cols.at.end(), 0);
    }
    const bool oneRow = rows.single && rows.at.size() == 1;
    const bool oneCol = (cols.single && cols.at.size() == 1) || (!colSelector && x.columns() == 1);
    const INDEX r = x.rows();
    if (oneRow && oneCol) return x.get(cols.at[0] * r + rows.at[0]);
    if (oneRow && (colSelector || x.columns() > 1)) {
        // One row: a series over the picked columns.
        std::vector<INDEX> cells;
        for (INDEX c : cols.at) cells.push_back(c * r + rows.at[0]);
        ConstantSP values = labels::gather(args[0], cells);
        ConstantSP label = columnLabel ? labels::gather(columnLabel, cols.at)
                                       : ConstantSP(Util::createIndexVector(0, static_cast<INDEX>(cols.at.size())));
        return labelledMatrix({values}, static_cast<INDEX>(cells.size()), label, ConstantSP(), "loc");
    }
    std::vector<ConstantSP> columns;
    ConstantSP rowLabel;
    if (rows.range) {
        // A slice: runs of each column.
        for (INDEX c : cols.at) columns.push_back(x.getSubVector(c * r + rows.from, rows.to - rows.from));
        rowLabel = static_cast<const Vector&>(*x.getRowLabel()).getSubVector(rows.from, rows.to - rows.from);
        VectorSP out = labelledMatrix(columns, rows.to - rows.from, rowLabel,
                                      columnLabel && !(oneCol && colSelector) ? labels::gather(columnLabel, cols.at)
                                                                              : ConstantSP(),
                                      "loc", x.isIndexed());
        if (!x.isIndexed()) out->setIndexed(false);
        return out;
    }
    for (INDEX c : cols.at) {
        std::vector<INDEX> cells(rows.at.size());
        for (size_t i = 0; i < rows.at.size(); ++i) cells[i] = c * r + rows.at[i];
        columns.push_back(labels::gather(args[0], cells));
    }
    rowLabel = labels::gather(x.getRowLabel(), rows.at);
    ConstantSP colLabel = columnLabel && !(oneCol && colSelector) ? labels::gather(columnLabel, cols.at) : ConstantSP();
    VectorSP out = labelledMatrix(columns, static_cast<INDEX>(rows.at.size()), rowLabel, colLabel, "loc");
    if (!x.isIndexed()) out->setIndexed(false);
    return out;
}

// ---- merge ----------------------------------------------------------------------------------

// merge(left, right, [how="inner"]): the columns of both side by side on
// their row labels: "inner" (labels in both), "left" (left's labels) or
// "outer" (the union), as pandas `concat([left, right], axis=1, join=how)`
// and `left.join(right, how=how)`; repeated labels pair every left row with
// every right row.
ConstantSP mergeBody(Heap*, std::vector<ConstantSP>& args) {
    const Vector& a = labelledArgument(args[0], "merge");
    const Vector& b = labelledArgument(args[1], "merge");
    labels::JoinKind kind = labels::JoinKind::Inner;
    if (args.size() > 2 && args[2] && !args[2]->isNothing()) {
        const std::string how = args[2]->isScalar() && args[2]->getCategory() == LITERAL ? args[2]->getString() : "";
        if (how == "inner") kind = labels::JoinKind::Inner;
        else if (how == "left") kind = labels::JoinKind::Left;
        else if (how == "outer") kind = labels::JoinKind::Outer;
        else throw RuntimeException("merge: how must be \"inner\", \"left\" or \"outer\".");
    }
    labels::Keys ka = labels::readKeys(a.getRowLabel(), "merge", "row labels");
    labels::Keys kb = labels::readKeys(b.getRowLabel(), "merge", "row labels");
    labels::checkComparable(ka, kb, "merge");
    const labels::JoinRows rows = labels::joinSorted(ka, kb, kind);
    const INDEX n = static_cast<INDEX>(rows.left.size());
    std::vector<ConstantSP> columns;
    for (int side = 0; side < 2; ++side) {
        const Vector& m = side == 0 ? a : b;
        const std::vector<INDEX>& at = side == 0 ? rows.left : rows.right;
        const INDEX r = m.rows();
        std::vector<INDEX> cells(static_cast<size_t>(n));
        for (INDEX c = 0; c < m.columns(); ++c) {
            for (INDEX i = 0; i < n; ++i) {
                const INDEX row = at[static_cast<size_t>(i)];
                cells[static_cast<size_t>(i)] = row < 0 ? -1 : c * r + row;
            }
            columns.push_back(labels::gather(side == 0 ? args[0] : args[1], cells));
        }
    }
    // Column labels: both sides' when both carry them, else positions as pandas numbers unnamed series.
    ConstantSP colLabel;
    const ConstantSP ca = a.getColumnLabel(), cb = b.getColumnLabel();
    if (ca && cb) {
        VectorSP both = Util::createVector(ca->getType(), 0, ca->size() + cb->size(), true, ca->getExtraParamForType());
        if (!both->append(ca) || !both->append(cb))
            throw RuntimeException("merge: the column labels of the two sides have different types.");
        colLabel = both;
    } else {
        colLabel = Util::createIndexVector(0, static_cast<INDEX>(columns.size()));
    }
    ConstantSP rowLabel = labels::joinedLabels(a.getRowLabel(), b.getRowLabel(), rows);
    return labelledMatrix(columns, n, rowLabel, colLabel, "merge");
}

// ---- stretch --------------------------------------------------------------------------------

// stretch(X, n): X spread evenly over n elements: element i is X[i * size(X) / n]
// (each element repeated n / size(X) times when n is a multiple, as numpy
// `np.repeat(X, n // len(X))`).
ConstantSP stretchBody(Heap*, std::vector<ConstantSP>& args) {
    const ConstantSP& x = args[0];
    if (!x || !x->isVector() || x->isMatrix() || x->isPair())
        throw RuntimeException("stretch: X must be a vector.");
    const ConstantSP& len = args[1];
    if (!len || !len->isScalar() || len->getCategory() != INTEGRAL || len->isNull() || len->getLong() < 0 ||
        len->getLong() > MAX_VECTOR_SIZE)
        throw RuntimeException("stretch: n must be a non-negative integer.");
    const INDEX n = static_cast<INDEX>(len->getLong());
    const long long size = x->size();
    std::vector<INDEX> rows(static_cast<size_t>(n));
    for (INDEX i = 0; i < n; ++i)
        rows[static_cast<size_t>(i)] = size == 0 ? -1 : static_cast<INDEX>(static_cast<long long>(i) * size / n);
    return labels::gather(x, rows);
}

const bool registeredIndexed = [] {
    static const BuiltinEntry entries[] = {
        {"indexedSeries", &indexedSeriesBody, 2, 2},          // as pandas `Series(value, index=index)`, sorted index
        {"isIndexedSeries", &isIndexedSeriesBody, 1, 1},      // an indexed series (one labelled column)
        {"isIndexedMatrix", &isIndexedMatrixBody, 1, 1},      // an indexed matrix (row and column labels)
        {"setIndexedSeries!", &setIndexedSeriesBody, 1, 2},   // marks a labelled one-column matrix indexed
        {"setIndexedMatrix!", &setIndexedMatrixBody, 1, 2},   // marks a labelled matrix indexed
        {"rowNames", &rowNamesBody, 1, 1},                    // as pandas `DataFrame.index`
        {"loc", &locBody, 2, 3},                              // as pandas `.loc[rows, columns]`
        {"merge", &mergeBody, 2, 3},                          // as pandas `concat([l, r], axis=1, join=how)`
        {"stretch", &stretchBody, 2, 2},                      // as numpy `X[np.arange(n) * len(X) // n]`
    };
    return registerBuiltins(entries);
}();

}  // namespace
}  // namespace indexed
}  // namespace lib
}  // namespace krv
