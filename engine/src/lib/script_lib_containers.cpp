// Built-ins over the shape of vectors, matrices, tuples and tables: dropping
// leading or trailing elements, one-element lists, copies, transposes
// (a table's columns as a dictionary and back), reshapes, tiling and
// concatenation of matrices, diagonals, shapes, and reading rows, columns,
// cells and ranges. Matrices are stored column by column; reshapes keep that
// order (numpy's order="F").
#include <algorithm>

#include "krv/dictionary.h"
#include "krv/expression.h"
#include "krv/interrupt.h"
#include "krv/operator_imp.h"
#include "krv/table.h"
#include "lib/script_lib_nulls.h"
#include "runtime/builtin_table.h"

namespace krv {
namespace lib {
namespace {

long long intArg(const ConstantSP& v, const char* function, const char* what) {
    if (!v || !v->isScalar() || (v->getCategory() != INTEGRAL && v->getCategory() != LOGICAL) || v->isNull()) {
        argumentError(function, what, "an integer");
    }
    return v->getLong();
}

ConstantSP gather(Heap* heap, const ConstantSP& x, const VectorSP& positions) {
    return takeRows(heap, x, positions);
}

// [start, end) positions as an INT vector.
VectorSP rangePositions(INDEX start, INDEX end) {
    return Util::createIndexVector(start, std::max<INDEX>(0, end - start));
}

// A pair lo:hi over `size` elements as [lo, hi); a null side is that end.
void resolveRange(const ConstantSP& range, INDEX size, INDEX& lo, INDEX& hi, const char* function) {
    if (!range->isPair()) argumentError(function, "range", "a pair start:end");
    ConstantSP a = range->get(0), b = range->get(1);
    if ((!a->isNull() && a->getCategory() != INTEGRAL) || (!b->isNull() && b->getCategory() != INTEGRAL)) {
        argumentError(function, "range", "a pair of integers");
    }
    long long l = a->isNull() ? 0 : a->getLong();
    long long h = b->isNull() ? size : b->getLong();
    if (l < 0 || h < l || h > size) {
        throw RuntimeException(std::string(function) + ": the range " + std::to_string(l) + ":" + std::to_string(h) +
                               " is outside the " + std::to_string(size) + " elements.");
    }
    lo = static_cast<INDEX>(l);
    hi = static_cast<INDEX>(h);
}

// Row positions chosen by an index: a scalar, a vector of positions or a range pair.
VectorSP rowChoice(const ConstantSP& index, INDEX size, const char* function, bool& scalar) {
    scalar = false;
    if (index->isPair()) {
        INDEX lo, hi;
        resolveRange(index, size, lo, hi, function);
        return rangePositions(lo, hi);
    }
    if (index->isScalar()) {
        long long i = intArg(index, function, "index");
        if (i < 0 || i >= size) {
            throw RuntimeException(std::string(function) + ": the index " + std::to_string(i) + " is outside the " +
                                   std::to_string(size) + " elements.");
        }
        scalar = true;
        return Util::createIndexVector(static_cast<INDEX>(i), 1);
    }
    if (!index->isVector() || index->getCategory() != INTEGRAL) argumentError(function, "index", "integers or a pair");
    VectorSP p = Util::createVector(DT_INT, index->size());
    if (index->size() > 0) static_cast<Vector*>(index.get())->getInt(0, index->size(), static_cast<int*>(p->getDataArray()));
    const int* q = static_cast<const int*>(p->getDataArray());
    for (INDEX i = 0; i < p->size(); ++i) {
        if (q[i] < 0 || q[i] >= size) {
            throw RuntimeException(std::string(function) + ": the index " + std::to_string(q[i]) +
                                   " is outside the " + std::to_string(size) + " elements.");
        }
    }
    return p;
}

// ---- drop, enlist, copies ----------------------------------------------------------------

// drop(x, n), as q's `n _ x`: x without its first n elements (rows of a
// table, columns of a matrix), or without its last -n for a negative n.
ConstantSP dropBody(Heap* heap, std::vector<ConstantSP>& args) {
    const ConstantSP& x = args[0];
    long long n = intArg(args[1], "drop", "count");
    if (x->isScalar() || !(x->isArray() || x->isTable())) argumentError("drop", "first argument", "a vector, matrix or table");
    INDEX size = x->isMatrix() ? x->columns() : x->rows();
    long long k = std::min<long long>(n < 0 ? -n : n, size);
    INDEX start = n >= 0 ? static_cast<INDEX>(k) : 0;
    INDEX end = n >= 0 ? size : size - static_cast<INDEX>(k);
    VectorSP p = rangePositions(start, end);
    if (x->isMatrix()) {
        const Vector* m = static_cast<const Vector*>(x.get());
        INDEX cols = end - start;
        VectorSP out = Util::createMatrix(x->getType(), cols, m->rows(), cols, x->getExtraParamForType());
        for (INDEX c = 0; c < cols; ++c) out->setColumn(c, m->getColumn(start + c));
        return out;
    }
    return gather(heap, x, p);
}

// enlist(x): a one-element vector holding x (of x's type for a scalar, else a tuple).
ConstantSP enlistBody(Heap*, std::vector<ConstantSP>& args) {
    const ConstantSP& x = args[0];
    if (x->isScalar() && x->getType() != DT_VOID && x->getType() != DT_FUNCTIONDEF) {
        VectorSP out = Util::createVector(x->getType(), 0, 1, true, x->getExtraParamForType());
        if (out && out->append(x)) return out;
    }
    VectorSP out = Util::createVector(DT_ANY, 0, 1);
    out->append(x);
    return out;
}

ConstantSP copyBody(Heap* heap, std::vector<ConstantSP>& args) { return OperatorImp::copy(heap, args); }
ConstantSP deepCopyBody(Heap* heap, std::vector<ConstantSP>& args) { return OperatorImp::deepCopy(heap, args); }

// ---- transposes ---------------------------------------------------------------------------

ConstantSP flatCopy(const ConstantSP& m) {
    ConstantSP v = m->getValue();
    static_cast<Vector*>(v.get())->setForm(DF_VECTOR);
    return v;
}

ConstantSP transposeMatrix(Heap* heap, const ConstantSP& x) {
    INDEX rows = x->rows(), cols = x->columns();
    // Cell (r, c) of the result is cell (c, r) of x: position c*rows + r of x's storage.
    VectorSP p = Util::createVector(DT_INT, rows * cols);
    int* q = static_cast<int*>(p->getDataArray());
    for (INDEX r = 0; r < rows; ++r) {
        for (INDEX c = 0; c < cols; ++c) q[r * cols + c] = c * rows + r;
    }
    std::vector<ConstantSP> a{flatCopy(x), p};
    ConstantSP flat = OperatorImp::at(heap, a);
    static_cast<Vector*>(flat.get())->reshape(rows, cols);
    return flat;
}

// flip(x) / transpose(x): a matrix transposed; a table as a dictionary of its
// columns by name; a dictionary of equal-length vectors (or a tuple of them)
// as a table (a tuple of rows).
ConstantSP flipValue(Heap* heap, const ConstantSP& x, const char* function) {
    if (x->isMatrix()) return transposeMatrix(heap, x);
    if (x->isTable()) {
        const Table* t = static_cast<const Table*>(x.get());
        DictionarySP d = Util::createDictionary(DT_STRING, nullptr, DT_ANY, nullptr, true);
        for (INDEX c = 0; c < t->columns(); ++c) d->set(new String(t->getColumnName(c)), t->getColumn(c));
        return d;
    }
    if (x->isDictionary()) {
        ConstantSP keys = x->keys();
        if (keys->getCategory() != LITERAL) argumentError(function, "dictionary's keys", "texts (column names)");
        std::vector<std::string> names;
        std::vector<ConstantSP> cols;
        for (INDEX i = 0; i < keys->size(); ++i) {
            names.push_back(keys->getString(i));
            ConstantSP v = x->get(keys->get(i));
            if (!v->isVector()) argumentError(function, "dictionary's values", "vectors of one length");
            cols.push_back(v);
        }
        TableSP t = Util::createTable(names, cols);
        if (!t) argumentError(function, "dictionary's values", "vectors of one length");
        return t;
    }
    if (x->isTuple()) {
        INDEX k = x->size();
        if (k == 0) return x->getValue();
        INDEX n = -1;
        for (INDEX i = 0; i < k; ++i) {
            ConstantSP e = x->get(i);
            if (!e->isVector() || (n >= 0 && e->size() != n)) argumentError(function, "tuple", "vectors of one length");
            n = e->size();
        }
        VectorSP out = Util::createVector(DT_ANY, 0, n);
        for (INDEX r = 0; r < n; ++r) {
            VectorSP row = Util::createVector(DT_ANY, 0, k);
            for (INDEX i = 0; i < k; ++i) row->append(x->get(i)->get(r));
            ConstantSP typed = callBuiltin(heap, "flatten", {row});
            out->append(typed->getType() != DT_ANY && typed->size() == k ? typed : ConstantSP(row));
        }
        return out;
    }
    if (x->isVector()) {
        // A vector as a one-row matrix.
        ConstantSP m = x->getValue();
        static_cast<Vector*>(m.get())->reshape(x->size(), 1);
        return m;
    }
    argumentError(function, "argument", "a matrix, table, dictionary or tuple");
}

ConstantSP flipBody(Heap* heap, std::vector<ConstantSP>& args) { return flipValue(heap, args[0], "flip"); }
ConstantSP transposeBody(Heap* heap, std::vector<ConstantSP>& args) { return flipValue(heap, args[0], "transpose"); }

// ---- reshapes ------------------------------------------------------------------------------

// reshape(x, rows:cols), as numpy `reshape(x, (rows, cols), order="F")`: a
// vector or matrix as a matrix of that shape (one side may be null: inferred);
// without a shape, a matrix as a vector.
ConstantSP reshapeBody(Heap*, std::vector<ConstantSP>& args) {
    const ConstantSP& x = args[0];
    if (!x->isVector() && !x->isMatrix()) argumentError("reshape", "first argument", "a vector or matrix");
    if (x->isArrayVector() || x->getType() == DT_ANY) argumentError("reshape", "first argument", "a vector of scalars");
    ConstantSP flat = flatCopy(x);
    if (args.size() < 2 || args[1]->isNothing()) return flat;
    const ConstantSP& dim = args[1];
    if (!dim->isPair()) argumentError("reshape", "shape", "a pair rows:cols");
    ConstantSP a = dim->get(0), b = dim->get(1);
    INDEX n = x->size();
    if (a->isNull() && b->isNull()) argumentError("reshape", "shape", "a pair with at most one null side");
    long long rows = a->isNull() ? -1 : intArg(a, "reshape", "row count");
    long long cols = b->isNull() ? -1 : intArg(b, "reshape", "column count");
    if (rows == -1) rows = cols > 0 && n % cols == 0 ? n / cols : -2;
    if (cols == -1) cols = rows > 0 && n % rows == 0 ? n / rows : -2;
    if (rows < 0 || cols < 0 || rows * cols != n) {
        throw RuntimeException("reshape: " + std::to_string(n) + " elements cannot form the shape " +
                               a->getString() + ":" + b->getString() + ".");
    }
    if (n == 0 && cols == 0) cols = 0;
    static_cast<Vector*>(flat.get())->reshape(static_cast<INDEX>(cols), static_cast<INDEX>(rows));
    return flat;
}

ConstantSP asMatrix(const ConstantSP& x, const char* function) {
    if (x->isMatrix()) return x;
    if (x->isVector() && !x->isArrayVector() && x->getType() != DT_ANY) {
        ConstantSP m = x->getValue();
        static_cast<Vector*>(m.get())->reshape(1, x->size());
        return m;
    }
    argumentError(function, "argument", "a matrix or a vector");
}

// repmat(x, rowRep, colRep), as numpy `tile(x, (rowRep, colRep))`.
ConstantSP repmatBody(Heap* heap, std::vector<ConstantSP>& args) {
    ConstantSP m = asMatrix(args[0], "repmat");
    long long rr = intArg(args[1], "repmat", "row repetition");
    long long cr = intArg(args[2], "repmat", "column repetition");
    if (rr < 0 || cr < 0) argumentError("repmat", "repetitions", "non-negative");
    INDEX rows = m->rows(), cols = m->columns();
    long long outRows = rows * rr, outCols = cols * cr;
    if (outRows * outCols > MAX_VECTOR_SIZE) throw RuntimeException("repmat: the result is too large.");
    VectorSP p = Util::createVector(DT_INT, static_cast<INDEX>(outRows * outCols));
    int* q = static_cast<int*>(p->getDataArray());
    // Up to billions of positions: a check every block of them.
    const BlockChecks checks;
    for (long long c = 0; c < outCols; ++c) {
        INDEX sc = static_cast<INDEX>(c % cols);
        for (long long from = 0, to = 0; from < outRows; from = to) {
            to = checks.blockEnd(from, outRows);
            for (long long r = from; r < to; ++r) q[c * outRows + r] = sc * rows + static_cast<INDEX>(r % rows);
        }
    }
    std::vector<ConstantSP> a{flatCopy(m), p};
    ConstantSP out = OperatorImp::at(heap, a);
    static_cast<Vector*>(out.get())->reshape(static_cast<INDEX>(outCols), static_cast<INDEX>(outRows));
    return out;
}

// concatMatrix(matrices, [horizontal=true]), as numpy `hstack` / `vstack`.
ConstantSP concatMatrixBody(Heap* heap, std::vector<ConstantSP>& args) {
    const ConstantSP& list = args[0];
    bool horizontal = true;
    if (args.size() > 1 && !args[1]->isNothing()) {
        if (!args[1]->isScalar() || args[1]->getType() != DT_BOOL) argumentError("concatMatrix", "direction", "a BOOL scalar");
        horizontal = args[1]->getBool() != 0;
    }
    if (!list->isTuple() || list->size() == 0) argumentError("concatMatrix", "first argument", "a tuple of matrices");
    std::vector<ConstantSP> ms;
    for (INDEX i = 0; i < list->size(); ++i) ms.push_back(asMatrix(list->get(i), "concatMatrix"));
    DATA_TYPE type = ms[0]->getType();
    for (const ConstantSP& m : ms) {
        if (m->getType() != type) {
            if (isNumeric(*m) && isNumeric(*ms[0])) type = DT_DOUBLE;
            else argumentError("concatMatrix", "matrices", "of one type");
        }
    }
    if (horizontal) {
        INDEX rows = ms[0]->rows(), cols = 0;
        for (const ConstantSP& m : ms) {
            if (m->rows() != rows) argumentError("concatMatrix", "matrices", "of one row count to join side by side");
            cols += m->columns();
        }
        VectorSP out = Util::createMatrix(type, cols, rows, cols, ms[0]->getExtraParamForType());
        INDEX c = 0;
        for (const ConstantSP& m : ms) {
            for (INDEX k = 0; k < m->columns(); ++k) out->setColumn(c++, static_cast<Vector*>(m.get())->getColumn(k));
        }
        return out;
    }
    INDEX cols = ms[0]->columns(), rows = 0;
    for (const ConstantSP& m : ms) {
        if (m->columns() != cols) argumentError("concatMatrix", "matrices", "of one column count to stack");
        rows += m->rows();
    }
    VectorSP out = Util::createMatrix(type, cols, rows, cols, ms[0]->getExtraParamForType());
    for (INDEX c = 0; c < cols; ++c) {
        VectorSP col = Util::createVector(type, 0, rows, true, ms[0]->getExtraParamForType());
        for (const ConstantSP& m : ms) col->append(static_cast<Vector*>(m.get())->getColumn(c));
        out->setColumn(c, col);
    }
    (void)heap;
    return out;
}

// diag(x), as numpy `diag`: a vector as the diagonal of a square matrix
// (zeros elsewhere); a matrix's diagonal as a vector.
ConstantSP diagBody(Heap* heap, std::vector<ConstantSP>& args) {
    const ConstantSP& x = args[0];
    if (x->isMatrix()) {
        INDEX rows = x->rows(), k = std::min(rows, x->columns());
        VectorSP p = Util::createVector(DT_INT, k);
        int* q = static_cast<int*>(p->getDataArray());
        for (INDEX i = 0; i < k; ++i) q[i] = i * rows + i;
        std::vector<ConstantSP> a{flatCopy(x), p};
        return OperatorImp::at(heap, a);
    }
    if (!(x->isVector() || x->isScalar()) || !isNumeric(*x)) argumentError("diag", "argument", "a numeric vector or a matrix");
    INDEX n = x->isScalar() ? 1 : x->size();
    if (static_cast<long long>(n) * n > MAX_VECTOR_SIZE) throw RuntimeException("diag: the matrix is too large.");
    // A matrix of zeros, then the n cells of the diagonal: the cost of the output.
    VectorSP out = Util::createMatrix(x->getType(), n, n, n, x->getExtraParamForType());
    for (INDEX i = 0; i < n; ++i) out->set(static_cast<INDEX>(static_cast<long long>(i) * n + i), x->isScalar() ? x : x->get(i));
    return out;
}

// shape(x): rows:columns of a matrix or table (n:1 for a vector, 1:1 for a scalar).
ConstantSP shapeBody(Heap*, std::vector<ConstantSP>& args) {
    const ConstantSP& x = args[0];
    INDEX rows = x->isScalar() ? 1 : x->rows();
    INDEX cols = x->isScalar() || x->isVector() || x->isPair() ? 1 : x->columns();
    if (x->isDictionary() || x->isSet()) cols = 1;
    return Util::createPair(new Int(rows), new Int(cols));
}

// ---- rows, columns, cells, ranges ---------------------------------------------------------

ConstantSP columnOf(const ConstantSP& x, const ConstantSP& index, const char* function) {
    if (x->isTable()) {
        const Table* t = static_cast<const Table*>(x.get());
        if (index->isScalar() && index->getCategory() == LITERAL) {
            INDEX c = t->getColumnIndex(index->getString());
            if (c < 0) throw RuntimeException(std::string(function) + ": the table has no column '" + index->getString() + "'.");
            return t->getColumn(c);
        }
        long long c = intArg(index, function, "column index");
        if (c < 0 || c >= t->columns()) throw RuntimeException(std::string(function) + ": the column index is outside the table.");
        return t->getColumn(static_cast<INDEX>(c));
    }
    if (x->isMatrix()) {
        long long c = intArg(index, function, "column index");
        if (c < 0 || c >= x->columns()) throw RuntimeException(std::string(function) + ": the column index is outside the matrix.");
        return static_cast<const Vector*>(x.get())->getColumn(static_cast<INDEX>(c));
    }
    argumentError(function, "first argument", "a matrix or table");
}

// col(x, j): column j of a matrix, or a table's column by position or name.
ConstantSP colBody(Heap*, std::vector<ConstantSP>& args) { return columnOf(args[0], args[1], "col"); }

// row(x, i): row i of a matrix as a vector, of a table as a dictionary of column name to value.
ConstantSP rowBody(Heap*, std::vector<ConstantSP>& args) {
    const ConstantSP& x = args[0];
    long long i = intArg(args[1], "row", "row index");
    if (i < 0 || i >= x->rows()) throw RuntimeException("row: the row index " + std::to_string(i) + " is outside the rows.");
    if (x->isMatrix()) return static_cast<const Vector*>(x.get())->getRow(static_cast<INDEX>(i));
    if (x->isTable()) {
        const Table* t = static_cast<const Table*>(x.get());
        DictionarySP d = Util::createDictionary(DT_STRING, nullptr, DT_ANY, nullptr, true);
        for (INDEX c = 0; c < t->columns(); ++c) d->set(new String(t->getColumnName(c)), t->getColumn(c)->get(static_cast<INDEX>(i)));
        return d;
    }
    if (x->isVector()) return x->get(static_cast<INDEX>(i));
    argumentError("row", "first argument", "a matrix, table or vector");
}

// cell(x, i, j): the element at row i, column j of a matrix or table.
ConstantSP cellBody(Heap*, std::vector<ConstantSP>& args) {
    const ConstantSP& x = args[0];
    long long i = intArg(args[1], "cell", "row index");
    ConstantSP column = columnOf(x, args[2], "cell");
    if (i < 0 || i >= column->size()) throw RuntimeException("cell: the row index is outside the rows.");
    return column->get(static_cast<INDEX>(i));
}

// cells(x, rows, cols): the elements at (rows[k], cols[k]) of a matrix, as a vector.
ConstantSP cellsBody(Heap* heap, std::vector<ConstantSP>& args) {
    const ConstantSP& x = args[0];
    if (!x->isMatrix()) argumentError("cells", "first argument", "a matrix");
    const ConstantSP& r = args[1];
    const ConstantSP& c = args[2];
    if (!r->isVector() || !c->isVector() || r->getCategory() != INTEGRAL || c->getCategory() != INTEGRAL || r->size() != c->size()) {
        argumentError("cells", "row and column indices", "integer vectors of one length");
    }
    INDEX n = r->size(), rows = x->rows(), cols = x->columns();
    std::vector<int> rv(n), cv(n);
    if (n > 0) {
        static_cast<Vector*>(r.get())->getInt(0, n, rv.data());
        static_cast<Vector*>(c.get())->getInt(0, n, cv.data());
    }
    VectorSP p = Util::createVector(DT_INT, n);
    int* q = static_cast<int*>(p->getDataArray());
    for (INDEX k = 0; k < n; ++k) {
        if (rv[k] < 0 || rv[k] >= rows || cv[k] < 0 || cv[k] >= cols) throw RuntimeException("cells: an index is outside the matrix.");
        q[k] = cv[k] * rows + rv[k];
    }
    std::vector<ConstantSP> a{flatCopy(x), p};
    return OperatorImp::at(heap, a);
}

// slice(x, rowIndex, [colIndex]): rows (a position, positions or a range
// pair) of a vector, matrix or table, and for a matrix or table the columns
// (positions, a range, or a table's column names).
ConstantSP sliceBody(Heap* heap, std::vector<ConstantSP>& args) {
    const ConstantSP& x = args[0];
    if (!(x->isArray() || x->isTable())) argumentError("slice", "first argument", "a vector, matrix or table");
    bool scalarRow = false;
    ConstantSP rowsPicked = x;
    if (!args[1]->isNothing() && !(args[1]->isScalar() && args[1]->getType() == DT_VOID)) {
        VectorSP rp = rowChoice(args[1], x->rows(), "slice", scalarRow);
        if (x->isVector() || x->isPair()) {
            ConstantSP v = gather(heap, x, rp);
            return scalarRow ? v->get(0) : v;
        }
        rowsPicked = gather(heap, x, rp);
    }
    if (args.size() < 3 || args[2]->isNothing()) {
        if (scalarRow && x->isMatrix()) return static_cast<Vector*>(rowsPicked.get())->getRow(0);
        return rowsPicked;
    }
    const ConstantSP& ci = args[2];
    if (x->isVector()) argumentError("slice", "column index", "absent for a vector");
    std::vector<INDEX> cols;
    if (x->isTable() && ci->getCategory() == LITERAL) {
        const Table* t = static_cast<const Table*>(x.get());
        for (INDEX k = 0; k < ci->size(); ++k) {
            std::string name = ci->isScalar() ? ci->getString() : ci->getString(k);
            INDEX c = t->getColumnIndex(name);
            if (c < 0) throw RuntimeException("slice: the table has no column '" + name + "'.");
            cols.push_back(c);
        }
    } else {
        bool scalarCol = false;
        VectorSP cp = rowChoice(ci, x->columns(), "slice", scalarCol);
        const int* q = static_cast<const int*>(cp->getDataArray());
        cols.assign(q, q + cp->size());
        if (scalarCol && x->isMatrix()) {
            ConstantSP column = static_cast<Vector*>(rowsPicked.get())->getColumn(cols[0]);
            return scalarRow ? column->get(0) : column;
        }
    }
    if (rowsPicked->isTable()) {
        const Table* t = static_cast<const Table*>(rowsPicked.get());
        std::vector<std::string> names;
        std::vector<ConstantSP> picked;
        for (INDEX c : cols) {
            names.push_back(t->getColumnName(c));
            picked.push_back(t->getColumn(c));
        }
        return Util::createTable(names, picked);
    }
    const Vector* m = static_cast<const Vector*>(rowsPicked.get());
    INDEX k = static_cast<INDEX>(cols.size());
    VectorSP out = Util::createMatrix(x->getType(), k, m->rows(), k, x->getExtraParamForType());
    for (INDEX i = 0; i < k; ++i) out->setColumn(i, m->getColumn(cols[i]));
    if (scalarRow) return out->getRow(0);
    return out;
}

// subarray(x, start:end): elements [start, end) of a vector (rows of a matrix or table).
ConstantSP subarrayBody(Heap* heap, std::vector<ConstantSP>& args) {
    const ConstantSP& x = args[0];
    if (!(x->isArray() || x->isTable())) argumentError("subarray", "first argument", "a vector, matrix or table");
    INDEX lo, hi;
    resolveRange(args[1], x->rows(), lo, hi, "subarray");
    return gather(heap, x, rangePositions(lo, hi));
}

// subtuple(x, start:end): each vector of a tuple cut to elements [start, end).
ConstantSP subtupleBody(Heap* heap, std::vector<ConstantSP>& args) {
    const ConstantSP& x = args[0];
    if (!x->isTuple()) argumentError("subtuple", "first argument", "a tuple of vectors");
    VectorSP out = Util::createVector(DT_ANY, 0, x->size());
    for (INDEX i = 0; i < x->size(); ++i) {
        ConstantSP e = x->get(i);
        if (!e->isArray()) argumentError("subtuple", "tuple's elements", "vectors");
        INDEX lo, hi;
        resolveRange(args[1], e->size(), lo, hi, "subtuple");
        out->append(gather(heap, e, rangePositions(lo, hi)));
    }
    return out;
}

const bool registeredContainers = registerBuiltins({
        {"drop", &dropBody, 2, 2},                  // as q's `n _ x`
        {"enlist", &enlistBody, 1, 1},              // as q's `enlist`
        {"copy", &copyBody, 1, 1},                  // as Python `copy.copy`
        {"deepCopy", &deepCopyBody, 1, 1},          // as Python `copy.deepcopy`
        {"flip", &flipBody, 1, 1},                  // as numpy `transpose`; a table's columns as a dictionary
        {"transpose", &transposeBody, 1, 1},        // as numpy `transpose`; a table's columns as a dictionary
        {"reshape", &reshapeBody, 1, 2},            // as numpy `reshape(order="F")`
        {"repmat", &repmatBody, 3, 3},              // as numpy `tile`
        {"concatMatrix", &concatMatrixBody, 1, 2},  // as numpy `hstack` / `vstack`
        {"diag", &diagBody, 1, 1},                  // as numpy `diag`
        {"shape", &shapeBody, 1, 1},                // as numpy `shape`
        {"slice", &sliceBody, 2, 3},                // as numpy `x[rows, cols]`
        {"subarray", &subarrayBody, 2, 2},          // as Python `x[start:end]`
        {"subtuple", &subtupleBody, 2, 2},          // as Python `[v[start:end] for v in x]`
        {"row", &rowBody, 2, 2},                    // as numpy `x[i, :]`; a table row as a dictionary
        {"col", &colBody, 2, 2},                    // as numpy `x[:, j]`; a table column
        {"cell", &cellBody, 3, 3},                  // as numpy `x[i, j]`
        {"cells", &cellsBody, 3, 3},                // as numpy `x[rows, cols]` (fancy indexing)
});

}  // namespace
}  // namespace lib
}  // namespace krv
