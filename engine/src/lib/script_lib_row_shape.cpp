// Row-wise built-ins whose result keeps the rows: ranks within each row
// (rowRank, rowDenseRank), values shifted along each row (rowMove, rowPrev,
// rowNext), and the value at a given position of each row (rowAt). They take
// a matrix (rows across its columns) or an array vector (each of its rows).
#include <algorithm>
#include <cmath>

#include "lib/script_lib_row.h"
#include "runtime/builtin_table.h"
#include "vector/decimal_keys.h"

namespace krv {
namespace lib {
namespace row {
namespace {

// Callers rely on this check before they static_cast an argument that is not a matrix to
// FastArrayVector. An array-typed vector of another class fails the dynamic_cast and is refused
// here, as is a null argument.
void requireRows(const ConstantSP& x, const char* name) {
    bool ok = x && (x->isMatrix() || (x->isVector() && isArrayType(x->getType()) &&
                                      dynamic_cast<const FastArrayVector*>(x.get())));
    if (!ok) throw RuntimeException(std::string(name) + ": the argument must be a matrix or an array vector.");
}

// The flat values of a matrix, column after column (a copy).
VectorSP flatValues(const ConstantSP& m) {
    // The value of row r in column c lands at offset c * rows + r, the layout that rowAtBody's
    // position formula depends on. The vector starts empty with capacity for the whole matrix, so
    // the appends fill it in column order.
    const Vector& v = static_cast<const Vector&>(*m);
    VectorSP flat = Util::createVector(v.getType(), 0, v.size(), true, v.getExtraParamForType());
    for (INDEX c = 0; c < v.columns(); ++c) {
        ConstantSP column = v.getColumn(c);
        if (!flat->append(column, 0, column->size())) throw RuntimeException("the matrix values could not be read.");
    }
    return flat;
}

// ---- ranks -----------------------------------------------------------------------------

enum class Ties { Average, Min, Max, First, Dense };

// The match is exact and case-sensitive; any other text throws rather than falling back to a
// default.
Ties tiesOf(const std::string& text, const char* name) {
    if (text == "average") return Ties::Average;
    if (text == "min") return Ties::Min;
    if (text == "max") return Ties::Max;
    if (text == "first") return Ties::First;
    if (text == "dense") return Ties::Dense;
    throw RuntimeException(std::string(name) + ": the ties method must be 'average', 'min', 'max', 'first' or 'dense'.");
}

// Ranks (from 1) of the non-null values of one row, written at their
// positions `at[k]` of `out`; nulls rank null.
struct RowRanker {
    // One ranker serves all rows of a call: the three settings stay fixed, while `items` is
    // cleared and refilled for each row so its storage is reused.
    bool ascending;
    Ties ties;
    bool percent;
    std::vector<std::pair<double, INDEX>> items;  // (value, position in the row), reused
    template <class Get, class Put>
    void rank(INDEX length, Get get, Put put) {
        items.clear();
        for (INDEX j = 0; j < length; ++j) {
            double v = get(j);
            if (v == NULL_DOUBLE) {
                put(j, NULL_DOUBLE);
            } else {
                // Descending order sorts negated values instead of reversing the sorted list.
                // Equal values thus stay in position order, and 'first' still gives the earlier
                // one the smaller rank.
                items.emplace_back(ascending ? v : -v, j);
            }
        }
        std::sort(items.begin(), items.end());  // equal values keep their order by position
        size_t m = items.size();
        INDEX dense = 0;
        // Each pass handles one run [a, b) of equal values. For 10, 20, 20, 30 the run of 20s has
        // a = 1 and b = 3: average gives (1 + 3 + 1) / 2 = 2.5, min 2, max 3, first 2 and 3, dense
        // 2.
        for (size_t a = 0; a < m;) {
            size_t b = a;
            while (b < m && items[b].first == items[a].first) ++b;
            ++dense;
            for (size_t k = a; k < b; ++k) {
                double r = 0;
                switch (ties) {
                    case Ties::Average: r = (static_cast<double>(a) + static_cast<double>(b) + 1) / 2; break;
                    case Ties::Min: r = static_cast<double>(a + 1); break;
                    case Ties::Max: r = static_cast<double>(b); break;
                    case Ties::First: r = static_cast<double>(k + 1); break;
                    case Ties::Dense: r = static_cast<double>(dense); break;
                }
                // The rank overwrites the sort key. This must wait until the run's end b is known,
                // since the scan compares keys with items[a]; later runs start at b and never read
                // the overwritten entries.
                items[k].first = r;
            }
            a = b;
        }
        // Percent ranks divide by the largest rank possible: the number of distinct values for
        // dense, otherwise the number of non-null values. In 10, 20, 20, 30 a 20 gets 2/3 under
        // dense and 3/4 under max. A row with no non-null value has a divisor of 0, but then
        // nothing is left to divide.
        double total = ties == Ties::Dense ? static_cast<double>(dense) : static_cast<double>(m);
        for (const auto& item : items) put(item.second, percent ? item.first / total : item.first);
    }
};

// A decimal matrix or array vector as the order codes of its values (INT):
// the ranks of the codes are those of the values, exact.
ConstantSP rankable(const ConstantSP& x) {
    // For an array vector the element type is what decides, so the array offset is taken off
    // first. Types other than decimals pass through unchanged.
    const bool array = x->isVector() && isArrayType(x->getType());
    const DATA_TYPE type = array ? static_cast<DATA_TYPE>(x->getType() - ARRAY_TYPE_BASE) : x->getType();
    if (!isDecimalType(type)) return x;
    if (x->isMatrix()) {
        VectorSP codes = deckeys::orderCodes(static_cast<const Vector&>(*x));
        // The codes are given the matrix's columns and rows again, so that rankRows still takes
        // its matrix branch.
        codes->reshape(x->columns(), x->rows());
        return codes;
    }
    const auto* av = array ? dynamic_cast<const FastArrayVector*>(x.get()) : nullptr;
    if (!av) return x;
    // The codes replace the values one for one, so the row ends of the original array vector still
    // apply.
    ConstantSP index = av->getIndexVector()->getValue();
    return new FastArrayVector(VectorSP(static_cast<Vector*>(index.get())), deckeys::orderCodes(*av->getValueVector()));
}

// Shared body of rowRank and rowDenseRank: it reads the options, turns decimals into codes, then
// ranks row by row into a DOUBLE result of the input's shape.
ConstantSP rankRows(std::vector<ConstantSP>& args, const char* name, bool dense) {
    requireRows(args[0], name);
    RowRanker ranker;
    ranker.ascending = cum::boolArgument(args, 1, true, name, "ascending");
    // The third argument is the ties method for rowRank but percent for rowDenseRank. `next` moves
    // on only when a ties method is read, so percent comes from args[3] or args[2] respectively.
    size_t next = 2;
    ranker.ties = dense ? Ties::Dense : tiesOf(cum::textArgument(args, next++, "average", name, "the ties method"), name);
    ranker.percent = cum::boolArgument(args, next, false, name, "percent");
    // Coding comes before the values are read as doubles: a double holds integers exactly only up
    // to 2^53, so distinct large decimals could otherwise become ties.
    std::vector<ConstantSP> coded{rankable(args[0])};
    Rows<double> in(coded, 0, 1, name, "argument");
    const ConstantSP& x = coded[0];
    if (x->isMatrix()) {
        INDEX rows = in.rows(), cols = in.columns();
        VectorSP out = Util::createMatrix(DT_DOUBLE, static_cast<int>(cols), static_cast<int>(rows),
                                          static_cast<int>(cols));
        double* o = static_cast<double*>(out->getDataArray());
        // Storage runs down the columns, so a row is gathered by stepping across them: the value
        // of row r in column j is read from column j and its rank written at j * rows + r.
        for (INDEX r = 0; r < rows; ++r) {
            ranker.rank(cols, [&](INDEX j) { return in.column(j)[r]; },
                        [&](INDEX j, double v) { o[j * rows + r] = v; });
        }
        out->setNullFlag(true);
        return out;
    }
    const auto* av = static_cast<const FastArrayVector*>(x.get());
    INDEX total = av->getValueVector()->size();
    double* o;
    VectorSP values = doubleVector(total, o);
    const double* v = in.values();
    for (INDEX r = 0; r < in.rows(); ++r) {
        INDEX b = in.begin(r);
        // Ranks go to the same flat offsets as their values, b + j for position j of the row. That
        // is why the input's row ends can be reused for the result below.
        ranker.rank(in.end(r) - b, [&](INDEX j) { return v[b + j]; }, [&](INDEX j, double value) { o[b + j] = value; });
    }
    ConstantSP index = av->getIndexVector()->getValue();
    return new FastArrayVector(VectorSP(static_cast<Vector*>(index.get())), values);
}

ConstantSP rowRankBody(Heap*, std::vector<ConstantSP>& args) { return rankRows(args, "rowRank", false); }
ConstantSP rowDenseRankBody(Heap*, std::vector<ConstantSP>& args) { return rankRows(args, "rowDenseRank", true); }

// ---- shifts ----------------------------------------------------------------------------

// Each row moved by `steps` positions (later for positive steps), nulls
// filling the gap; the type is kept.
ConstantSP moveRows(const ConstantSP& x, long long steps, const char* name) {
    // Matrices and array vectors are shifted differently: a matrix moves whole columns, while an
    // array vector is gathered through an index of source positions.
    requireRows(x, name);
    if (x->isMatrix()) {
        const Vector& m = static_cast<const Vector&>(*x);
        INDEX cols = m.columns(), rows = m.rows();
        VectorSP out = Util::createMatrix(m.getType(), static_cast<int>(cols), static_cast<int>(rows),
                                          static_cast<int>(cols), m.getExtraParamForType());
        ConstantSP nullColumn;
        for (INDEX c = 0; c < cols; ++c) {
            // Column c takes its values from column c - steps. With steps = 1, column 0 becomes
            // null and column 1 receives column 0; with steps = -1 the last column becomes null.
            long long from = c - steps;
            ConstantSP column;
            if (from >= 0 && from < cols) {
                column = m.getColumn(static_cast<INDEX>(from));
            } else {
                // The null column is built at the first gap and used again for the others, so a
                // shift that leaves no gap never builds it.
                if (!nullColumn) {
                    VectorSP nulls = Util::createVector(m.getType(), 0, rows, true, m.getExtraParamForType());
                    nulls->append(Util::createNullConstant(m.getType(), m.getExtraParamForType()), 0, rows);
                    nullColumn = nulls;
                }
                column = nullColumn;
            }
            if (!out->setColumn(c, column)) throw RuntimeException(std::string(name) + ": the rows could not be moved.");
        }
        out->setNullFlag(true);
        return out;
    }
    const auto* av = static_cast<const FastArrayVector*>(x.get());
    INDEX rows = av->size();
    // Entry r is the flat offset just past row r, so ends of 2, 5 describe the rows [0, 2) and [2,
    // 5).
    std::vector<int> ends(static_cast<size_t>(rows));
    if (rows > 0) av->getIndexVector()->getInt(0, static_cast<int>(rows), ends.data());
    VectorSP values = av->getValueVector();
    VectorSP index = Util::createVector(DT_INT, values->size());
    int* p = static_cast<int*>(index->getDataArray());
    for (INDEX r = 0; r < rows; ++r) {
        INDEX b = r == 0 ? 0 : ends[r - 1], e = ends[r];
        for (INDEX j = b; j < e; ++j) {
            // The source is tested against the row's own bounds, not those of the flat vector, so
            // no value crosses into a neighbouring row. With ends 2, 5 and steps = 1, the index
            // becomes null, 0, null, 2, 3.
            long long from = j - steps;
            p[j] = from >= b && from < e ? static_cast<int>(from) : NULL_INT;
        }
    }
    index->setNullFlag(true);
    // Gathering by index keeps the element type, and the null positions are what fill the gaps.
    // Row lengths do not change, so the original row ends are used for the result.
    ConstantSP moved = values->get(ConstantSP(index));
    ConstantSP ends_ = av->getIndexVector()->getValue();
    return new FastArrayVector(VectorSP(static_cast<Vector*>(ends_.get())), VectorSP(static_cast<Vector*>(moved.get())));
}

ConstantSP rowPrevBody(Heap*, std::vector<ConstantSP>& args) { return moveRows(args[0], 1, "rowPrev"); }
ConstantSP rowNextBody(Heap*, std::vector<ConstantSP>& args) { return moveRows(args[0], -1, "rowNext"); }
ConstantSP rowMoveBody(Heap*, std::vector<ConstantSP>& args) {
    const ConstantSP& steps = args[1];
    // A null is refused along with non-integers, because its stored marker would otherwise be used
    // as a shift distance.
    if (!steps || !steps->isScalar() || steps->getCategory() != INTEGRAL || steps->isNull()) {
        throw RuntimeException("rowMove: the steps must be an integer.");
    }
    return moveRows(args[0], steps->getLong(), "rowMove");
}

// ---- rowAt -----------------------------------------------------------------------------

// rowAt(X, Y): the value of each row of X at position Y[i] (null when out of
// the row); with Y an array vector of positions, the values at each of them.
ConstantSP rowAtBody(Heap*, std::vector<ConstantSP>& args) {
    const char* name = "rowAt";
    const ConstantSP& x = args[0];
    const ConstantSP& y = args[1];
    requireRows(x, name);
    // Row starts and lengths of X, and its values as one flat vector.
    INDEX rows;
    // These are filled only for an array vector; a matrix has the same length `cols` for each row
    // and needs no starts.
    std::vector<INDEX> starts, lengths;
    VectorSP flat;
    if (x->isMatrix()) {
        rows = x->rows();
        flat = flatValues(x);
    } else {
        const auto* av = static_cast<const FastArrayVector*>(x.get());
        rows = av->size();
        std::vector<int> ends(static_cast<size_t>(rows));
        if (rows > 0) av->getIndexVector()->getInt(0, static_cast<int>(rows), ends.data());
        starts.resize(static_cast<size_t>(rows));
        lengths.resize(static_cast<size_t>(rows));
        for (INDEX r = 0; r < rows; ++r) {
            starts[r] = r == 0 ? 0 : ends[r - 1];
            lengths[r] = ends[r] - starts[r];
        }
        flat = av->getValueVector();
    }
    INDEX cols = x->isMatrix() ? x->columns() : 0;
    // Turns position j of row r into an offset in `flat`. In a matrix of 3 rows, r = 1 and j = 2
    // give 2 * 3 + 1 = 7; with row ends 2, 5 they give 2 + 2 = 4, while j = 3 is past the row and
    // gives null. Negative positions give null too and do not count from the end.
    auto position = [&](INDEX r, long long j) -> int {
        if (j == NULL_LONG) return NULL_INT;
        INDEX length = x->isMatrix() ? cols : lengths[r];
        if (j < 0 || j >= length) return NULL_INT;
        return static_cast<int>(x->isMatrix() ? j * rows + r : starts[r] + j);
    };
    bool arrayY = y && y->isVector() && isArrayType(y->getType());
    DATA_TYPE yBase = arrayY ? static_cast<DATA_TYPE>(y->getType() - ARRAY_TYPE_BASE) : (y ? y->getType() : DT_VOID);
    // The size must equal X's row count in both forms, since position() is called with Y's row
    // number and uses it to index X's rows. A scalar is refused even when X has one row.
    if (!y || typeCategory(yBase) != INTEGRAL || !(y->isVector() || y->isPair()) || y->size() != rows) {
        throw RuntimeException(std::string(name) +
                               ": the positions must be an integer vector or array vector with one row per row of X.");
    }
    if (!arrayY) {
        VectorSP index = Util::createVector(DT_INT, rows);
        int* p = static_cast<int*>(index->getDataArray());
        // Positions are read in chunks as long long, whatever integer type Y has, so the range
        // test happens before anything is narrowed to int.
        long long buf[CHUNK];
        const Vector& positions = static_cast<const Vector&>(*y);
        for (INDEX start = 0; start < rows; start += CHUNK) {
            int len = static_cast<int>(std::min<INDEX>(CHUNK, rows - start));
            positions.getLong(start, len, buf);
            for (int k = 0; k < len; ++k) p[start + k] = position(start + k, buf[k]);
        }
        index->setNullFlag(true);
        return flat->get(ConstantSP(index));
    }
    auto* ya = dynamic_cast<const FastArrayVector*>(y.get());
    if (!ya) throw RuntimeException(std::string(name) + ": the positions must be an integer array vector.");
    std::vector<int> yEnds(static_cast<size_t>(rows));
    if (rows > 0) ya->getIndexVector()->getInt(0, static_cast<int>(rows), yEnds.data());
    VectorSP yValues = ya->getValueVector();
    INDEX total = yValues->size();
    // Here the positions are read flat in one go, and yEnds tells which row of X each one refers
    // to.
    std::vector<long long> wanted(static_cast<size_t>(total));
    if (total > 0) yValues->getLong(0, total, wanted.data());
    VectorSP index = Util::createVector(DT_INT, total);
    int* p = static_cast<int*>(index->getDataArray());
    for (INDEX r = 0; r < rows; ++r) {
        // With X's row ends 2, 5 and Y holding the rows (1) and (0, 3), the index becomes 1, 2,
        // null: the 3 is past the end of X's second row.
        for (INDEX k = r == 0 ? 0 : yEnds[r - 1]; k < yEnds[r]; ++k) p[k] = position(r, wanted[k]);
    }
    index->setNullFlag(true);
    ConstantSP picked = flat->get(ConstantSP(index));
    // The result takes its row lengths from Y, not X, because it has one value for each position
    // asked for.
    ConstantSP ends = ya->getIndexVector()->getValue();
    return new FastArrayVector(VectorSP(static_cast<Vector*>(ends.get())), VectorSP(static_cast<Vector*>(picked.get())));
}

// Initialising this constant is what registers the built-ins. The bodies index their required
// arguments without checking the size of `args`, so the counts in each entry must agree with what
// its body reads. rowDenseRank takes one argument fewer than rowRank because its ties method is
// fixed.
const bool registeredRowShape = [] {
    const BuiltinEntry entries[] = {
        {"rowRank", &rowRankBody, 1, 4},            // as pandas `DataFrame.rank(axis=1, ascending, method, pct)`
        {"rowDenseRank", &rowDenseRankBody, 1, 3},  // as pandas `DataFrame.rank(axis=1, method='dense', ascending, pct)`
        {"rowMove", &rowMoveBody, 2, 2},            // as pandas `DataFrame.shift(steps, axis=1)`
        {"rowPrev", &rowPrevBody, 1, 1},            // as pandas `DataFrame.shift(1, axis=1)`
        {"rowNext", &rowNextBody, 1, 1},            // as pandas `DataFrame.shift(-1, axis=1)`
        {"rowAt", &rowAtBody, 2, 2},                // as numpy `x[np.arange(n), y]` (null out of the row)
    };
    return registerBuiltins(entries);
}();

}  // namespace
}  // namespace row
}  // namespace lib
}  // namespace krv
