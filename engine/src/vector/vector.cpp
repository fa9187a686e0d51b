// Defaults of the vector interface: refusals for what a kind of vector does
// not support, and the operations every vector shares (matrix views, form
// flips, indexing by vectors, text, iteration, copies).
#include "krv/vector.h"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "krv/exceptions.h"
#include "krv/interrupt.h"
#include "krv/iterator.h"
#include "krv/null_origins.h"
#include "krv/symbol_base.h"
#include "krv/util.h"

namespace krv {

// ---- sizes and forms ------------------------------------------------------------------

INDEX Vector::rows() const {
    // A vector that is not a matrix counts as one column, so its rows are its elements. A matrix
    // of 12 elements and 3 columns has 4 rows; one with no columns reports 0 rows instead of
    // dividing by zero.
    if (!isMatrix()) return size();
    return matrixColumns_ > 0 ? size() / matrixColumns_ : 0;
}

INDEX Vector::columns() const { return isMatrix() ? matrixColumns_ : 1; }

// The column count must be in matrixColumns_ before a vector is turned into a matrix, since the
// check reads it. A vector that is already a matrix is not checked again.
void Vector::setForm(DATA_FORM form) {
    if (form == DF_MATRIX && !isMatrix()) {
        INDEX n = size();
        // With 3 columns, 12 elements fit and 10 do not. Without a positive column count only an
        // empty vector passes, which also keeps the remainder from dividing by zero.
        bool fits = matrixColumns_ > 0 ? n % matrixColumns_ == 0 : n == 0;
        if (!fits)
            throw RuntimeException("A vector of " + std::to_string(n) + " elements cannot be a matrix of " +
                                   std::to_string(matrixColumns_) + " columns.");
    }
    Constant::setForm(form);
}

// Refuses with false where setForm throws, and changes nothing in that case. The elements stay
// where they are: only the column count, the labels and the form change, so 6 elements pass as 2
// columns of 3 rows but not as 4 columns of 2.
bool Vector::reshape(INDEX columns, INDEX rows) {
    if (columns < 0 || rows < 0 || static_cast<long long>(columns) * rows != size()) return false;
    if (isArrayType(getType())) return false;
    // Labels survive only when a matrix keeps its column count. Since the size is fixed, that
    // means its row count is unchanged too, unless there are no columns.
    if (!isMatrix() || columns != matrixColumns_) labels_.reset();
    matrixColumns_ = columns;
    // The base class is called directly because the product test above has already shown that the
    // elements fill the shape.
    Constant::setForm(DF_MATRIX);
    return true;
}

// ---- matrices --------------------------------------------------------------------------

ConstantSP Vector::getColumn(INDEX column) const {
    if (column < 0 || column >= columns())
        throw RuntimeException("Column " + std::to_string(column) + " is out of range for " +
                               std::to_string(columns()) + " columns.");
    // Matrices are stored column by column, so a column is one contiguous run: with 4 rows, column
    // 2 is positions 8 to 11. On a plain vector column 0 is the whole vector.
    INDEX r = rows();
    return getSubVector(column * r, r);
}

// A row is scattered through storage, one element every r positions, so it is collected by
// appending. In a matrix of 4 rows and 3 columns, row 1 takes positions 1, 5 and 9. The result is
// a plain run of c elements in column order.
ConstantSP Vector::getRow(INDEX row) const {
    INDEX r = rows(), c = columns();
    if (row < 0 || row >= r)
        throw RuntimeException("Row " + std::to_string(row) + " is out of range for " + std::to_string(r) + " rows.");
    ConstantSP result = getInstance(c);
    auto* out = static_cast<Vector*>(result.get());
    for (INDEX j = 0; j < c; ++j)
        if (!out->append(get(j * r + row))) unsupported("getRow");
    return result;
}

// A scalar fills the column; a vector of k * rows() values fills columns
// column .. column+k-1, column by column.
bool Vector::setColumn(INDEX column, const ConstantSP& value) {
    // Reports every misfit it tests for as false; a TraceableException thrown by fill becomes
    // false as well, so callers have to look at the result.
    INDEX r = rows(), c = columns();
    if (!value || column < 0 || column >= c) return false;
    INDEX length = r;
    if (!value->isScalar()) {
        INDEX n = value->size();
        // The values must make up whole columns and end inside the matrix. With 4 rows and 3
        // columns, 8 values at column 1 end at 4 + 8 = 12 and fit, while at column 2 they would
        // end at 16 and are refused. With no rows only an empty vector passes, and the remainder
        // is never taken.
        if ((r == 0 ? n != 0 : n % r != 0) || static_cast<long long>(column) * r + n > size()) return false;
        length = n;
    }
    try {
        fill(column * r, length, value);
    } catch (const TraceableException&) {
        return false;
    }
    return true;
}

// ---- element access by index values -------------------------------------------------

namespace {

// Copies bit patterns by width alone, so the element type does not matter. A position outside 0 ..
// size-1 leaves its slot as the resize of the output left it; the nulls the result shows there
// come from that resize, not from this loop.
template <class U>
void copyUnits(const void* src, void* dst, const long long* positions, INDEX n, INDEX size) {
    const U* s = static_cast<const U*>(src);
    U* d = static_cast<U*>(dst);
    for (INDEX k = 0; k < n; ++k)
        if (positions[k] >= 0 && positions[k] < size) d[k] = s[positions[k]];
}

// Fixed-width storage: `out` (an empty instance of `self`) takes the units at
// the positions straight from storage, nulls where a position is null or out
// of range, with no element objects made. False when `self`, `out` or the
// index cannot be read that way.
bool gatherUnits(const Vector& self, const ConstantSP& index, Vector& out) {
    const int unit = self.getUnitLength();
    const void* src = self.getDataArray();
    const INDEX size = self.size();
    auto* positionsOf = dynamic_cast<const Vector*>(index.get());
    // All tests up to the resize leave `out` untouched, so after a refusal the caller can still
    // fill it by appending.
    if (src == nullptr || self.isArrayVector() || positionsOf == nullptr || !index->isArray()) return false;
    if (unit != 1 && unit != 2 && unit != 4 && unit != 8 && unit != 16) return false;
    const INDEX n = index->size();
    std::vector<long long> positions(static_cast<size_t>(n));
    // The whole index is converted to long long in one call. An index whose kind keeps the default
    // getLong ends here, and get goes on element by element.
    if (!positionsOf->getLong(0, n, positions.data())) return false;
    // The resize may have succeeded without giving contiguous storage. Clearing puts `out` back to
    // empty; otherwise the caller's appends would land behind the n slots already made.
    if (!out.resize(n) || out.getDataArray() == nullptr) {
        out.clear();
        return false;
    }
    void* dst = out.getDataArray();
    switch (unit) {
        case 1: copyUnits<uint8_t>(src, dst, positions.data(), n, size); break;
        case 2: copyUnits<uint16_t>(src, dst, positions.data(), n, size); break;
        case 4: copyUnits<uint32_t>(src, dst, positions.data(), n, size); break;
        case 8: copyUnits<uint64_t>(src, dst, positions.data(), n, size); break;
        default: copyUnits<unsigned __int128>(src, dst, positions.data(), n, size); break;
    }
    // The units were written straight to storage, past set and append, so the null flag has to be
    // worked out from the finished contents.
    out.setNullFlag(out.hasNull(0, n));
    carryInfiniteNulls(self, out, positions.data(), n);
    return true;
}

}  // namespace

// A scalar index gives one element, a vector index gives a vector with one element per position,
// in index order and with repeats kept. The direct copy of gatherUnits is tried first; the loop
// below serves the kinds it refuses.
ConstantSP Vector::get(const ConstantSP& index) const {
    if (!index) unsupported("get");
    if (index->isScalar()) return get(index->isNull() ? -1 : index->getIndex());
    INDEX n = index->size();
    ConstantSP result = getInstance(n);
    auto* out = static_cast<Vector*>(result.get());
    if (gatherUnits(*this, index, *out)) return result;
    bool rows = isArrayVector();  // rows append as one-element tuples
    for (INDEX k = 0; k < n; ++k) {
        INDEX i = index->isNull(k) ? -1 : index->getIndex(k);
        ConstantSP element = get(i);
        if (rows) {
            // Appending the row itself could be read as appending its elements; the tuple around
            // it makes it one entry.
            VectorSP tuple = Util::createVector(DT_ANY, 0, 1);
            tuple->append(element);
            element = tuple;
        }
        if (!out->append(element)) unsupported("get");
    }
    return result;
}

// Writes in index order, so a position that occurs twice keeps the later value. It stops at the
// first null index or refused element and returns false, with the elements before it already
// written. Unlike get, it accepts no null position.
bool Vector::set(const ConstantSP& index, const ConstantSP& value) {
    if (!index || !value) return false;
    if (index->isScalar()) return !index->isNull() && set(index->getIndex(), value);
    INDEX n = index->size();
    bool scalar = value->isScalar();
    // A vector of values is matched to the index one to one; only a scalar is repeated.
    if (!scalar && value->size() != n) return false;
    bool ok = true;
    for (INDEX k = 0; k < n && ok; ++k) {
        if (index->isNull(k)) return false;
        ok = set(index->getIndex(k), scalar ? value : value->get(k));
    }
    return ok;
}

// ---- appends: refused unless a kind supports them ---------------------------------------

bool Vector::append(const ConstantSP&) { return false; }
bool Vector::append(const ConstantSP&, INDEX, INDEX) { return false; }
bool Vector::appendBool(const char*, int) { return false; }
bool Vector::appendChar(const char*, int) { return false; }
bool Vector::appendShort(const short*, int) { return false; }
bool Vector::appendInt(const int*, int) { return false; }
bool Vector::appendLong(const long long*, int) { return false; }
bool Vector::appendFloat(const float*, int) { return false; }
bool Vector::appendDouble(const double*, int) { return false; }
bool Vector::appendString(const std::string*, int) { return false; }
bool Vector::appendString(const char**, int) { return false; }
bool Vector::appendString(const std::string_view*, int) { return false; }
bool Vector::appendBinary(const unsigned char*, int, int) { return false; }

// ---- bulk reads --------------------------------------------------------------------------

bool Vector::getBool(INDEX, int, char*) const { return false; }
bool Vector::getChar(INDEX, int, char*) const { return false; }
bool Vector::getShort(INDEX, int, short*) const { return false; }
bool Vector::getInt(INDEX, int, int*) const { return false; }
// gatherUnits reads its index through this call, so a kind that overrides it can serve as an index
// on the fast path. The default getLongConst and getLongBuffer depend on it too.
bool Vector::getLong(INDEX, int, long long*) const { return false; }
bool Vector::getFloat(INDEX, int, float*) const { return false; }
bool Vector::getDouble(INDEX, int, double*) const { return false; }
bool Vector::getString(INDEX, int, std::string*) const { return false; }
bool Vector::getDecimal32(INDEX, int, int, int*) const { return false; }
bool Vector::getDecimal64(INDEX, int, int, long long*) const { return false; }
bool Vector::getDecimal128(INDEX, int, int, int128*) const { return false; }

// Windows fall back to a converting read into the caller's buffer.
const char* Vector::getBoolConst(INDEX start, int len, char* buf) const {
    // This default hands back the caller's buffer, but the return type leaves an override free to
    // return another pointer. Callers should read through the result and not assume that buf was
    // filled.
    if (!getBool(start, len, buf)) unsupported("getBoolConst");
    return buf;
}
const char* Vector::getCharConst(INDEX start, int len, char* buf) const {
    if (!getChar(start, len, buf)) unsupported("getCharConst");
    return buf;
}
const short* Vector::getShortConst(INDEX start, int len, short* buf) const {
    if (!getShort(start, len, buf)) unsupported("getShortConst");
    return buf;
}
const int* Vector::getIntConst(INDEX start, int len, int* buf) const {
    if (!getInt(start, len, buf)) unsupported("getIntConst");
    return buf;
}
const long long* Vector::getLongConst(INDEX start, int len, long long* buf) const {
    if (!getLong(start, len, buf)) unsupported("getLongConst");
    return buf;
}
const float* Vector::getFloatConst(INDEX start, int len, float* buf) const {
    if (!getFloat(start, len, buf)) unsupported("getFloatConst");
    return buf;
}
const double* Vector::getDoubleConst(INDEX start, int len, double* buf) const {
    if (!getDouble(start, len, buf)) unsupported("getDoubleConst");
    return buf;
}
char** Vector::getStringConst(INDEX, int, char**) const { unsupported("getStringConst"); }
KalvString** Vector::getStringConst(INDEX, int, KalvString**) const { unsupported("getStringConst"); }
// The views are not copies: they point at characters held elsewhere and are good only as long as
// that text is. Types outside the four listed and ranges outside the vector give false, but a
// listed kind that does not override getStringConst ends in unsupported.
bool Vector::getStringView(INDEX start, int len, std::string_view* buf) const {
    const DATA_TYPE type = getType();
    if (type != DT_STRING && type != DT_BLOB && type != DT_SYMBOL && type != DT_VOID) return false;
    if (start < 0 || len < 0 || static_cast<long long>(start) + len > size()) return false;
    // The string pointers pass through a fixed array on the stack, so any length works without an
    // allocation: 600 texts go as 256, 256 and 88.
    constexpr int CHUNK = 256;
    KalvString* texts[CHUNK];
    for (int off = 0; off < len; off += CHUNK) {
        const int n = std::min(CHUNK, len - off);
        // Read through p, not through texts, because the call may return pointers kept elsewhere
        // and leave the array unfilled.
        KalvString** p = getStringConst(start + off, n, texts);
        for (int i = 0; i < n; ++i) buf[off + i] = *p[i];
    }
    return true;
}
const unsigned char* Vector::getBinaryConst(INDEX, int, int, unsigned char*) const {
    unsupported("getBinaryConst");
}
const int* Vector::getDecimal32Const(INDEX start, int len, int scale, int* buf) const {
    if (!getDecimal32(start, len, scale, buf)) unsupported("getDecimal32Const");
    return buf;
}
const long long* Vector::getDecimal64Const(INDEX start, int len, int scale, long long* buf) const {
    if (!getDecimal64(start, len, scale, buf)) unsupported("getDecimal64Const");
    return buf;
}
const int128* Vector::getDecimal128Const(INDEX start, int len, int scale, int128* buf) const {
    if (!getDecimal128(start, len, scale, buf)) unsupported("getDecimal128Const");
    return buf;
}

// In this default the buffer holds a converted copy, so what a caller writes into it reaches the
// vector only through a setter such as setInt.
int* Vector::getIntBuffer(INDEX start, int len, int* buf) {
    if (!getInt(start, len, buf)) unsupported("getIntBuffer");
    return buf;
}
long long* Vector::getLongBuffer(INDEX start, int len, long long* buf) {
    if (!getLong(start, len, buf)) unsupported("getLongBuffer");
    return buf;
}
double* Vector::getDoubleBuffer(INDEX start, int len, double* buf) {
    if (!getDouble(start, len, buf)) unsupported("getDoubleBuffer");
    return buf;
}
int* Vector::getDecimal32Buffer(INDEX start, int len, int scale, int* buf) {
    if (!getDecimal32(start, len, scale, buf)) unsupported("getDecimal32Buffer");
    return buf;
}
long long* Vector::getDecimal64Buffer(INDEX start, int len, int scale, long long* buf) {
    if (!getDecimal64(start, len, scale, buf)) unsupported("getDecimal64Buffer");
    return buf;
}
int128* Vector::getDecimal128Buffer(INDEX start, int len, int scale, int128* buf) {
    if (!getDecimal128(start, len, scale, buf)) unsupported("getDecimal128Buffer");
    return buf;
}

// ---- run setters -------------------------------------------------------------------------

bool Vector::setBool(INDEX, int, const char*) { return false; }
bool Vector::setChar(INDEX, int, const char*) { return false; }
bool Vector::setShort(INDEX, int, const short*) { return false; }
bool Vector::setInt(INDEX, int, const int*) { return false; }
bool Vector::setLong(INDEX, int, const long long*) { return false; }
bool Vector::setFloat(INDEX, int, const float*) { return false; }
bool Vector::setDouble(INDEX, int, const double*) { return false; }
bool Vector::setString(INDEX, int, const std::string*) { return false; }
bool Vector::setBinary(INDEX, int, int, const unsigned char*) { return false; }
bool Vector::setDecimal32(INDEX, int, int, const int*) { return false; }
bool Vector::setDecimal64(INDEX, int, int, const long long*) { return false; }
bool Vector::setDecimal128(INDEX, int, int, const int128*) { return false; }

// ---- whole-vector operations ---------------------------------------------------------------

// Element by element through set(); kinds with storage of their own override it.
void Vector::fill(INDEX start, INDEX length, const ConstantSP& value) {
    // The end is added up in long long so that a large start plus length is compared with the size
    // before it can wrap in a narrower INDEX.
    if (start < 0 || length < 0 || static_cast<long long>(start) + length > size())
        throw RuntimeException("Range [" + std::to_string(start) + ", " +
                               std::to_string(static_cast<long long>(start) + length) +
                               ") is out of bounds for a vector of size " + std::to_string(size()) + ".");
    if (!value) throw RuntimeException("Cannot fill a vector with an empty value.");
    bool scalar = value->isScalar();
    // A longer value vector is accepted and only its first `length` elements are used; a shorter
    // one is refused before anything is written.
    if (!scalar && value->size() < length)
        throw RuntimeException("The fill vector holds " + std::to_string(value->size()) +
                               " elements, fewer than the " + std::to_string(length) + " to fill.");
    for (INDEX k = 0; k < length; ++k) {
        // A refusal here comes after the elements before k have been stored, and they stay
        // changed.
        if (!set(start + k, scalar ? value : value->get(k)))
            throw RuntimeException("A value of type " + Util::getDataTypeString(value->getType()) +
                                   " cannot be stored in a vector of type " + Util::getDataTypeString(getType()) +
                                   ".");
    }
}

// Clips the range to the vector where fill would throw: with 12 elements, start 8 and length 10
// look at positions 8 to 11, and start -2 with length 5 at 0 to 2. An empty range holds no null.
bool Vector::hasNull(INDEX start, INDEX length) const {
    INDEX end = static_cast<INDEX>(std::min<long long>(static_cast<long long>(start) + length, size()));
    for (INDEX i = std::max<INDEX>(start, 0); i < end; ++i)
        if (isNull(i)) return true;
    return false;
}

// getColumn and getValue are built on this call, so a kind that does not override it refuses those
// as well.
ConstantSP Vector::getSubVector(INDEX, INDEX) const { unsupported("getSubVector"); }

// A copy of the same form: a matrix stays a matrix, a pair a pair.
ConstantSP Vector::getValue() const {
    // The elements are copied as a flat run; the column count, form and labels are not taken from
    // it but set below.
    ConstantSP copy = getSubVector(0, size());
    auto* v = static_cast<Vector*>(copy.get());
    v->columnarTupleType_ = columnarTupleType_;
    if (isMatrix()) {
        v->matrixColumns_ = matrixColumns_;
        // Goes past the check in Vector::setForm, which is not needed for a copy with as many
        // elements as this matrix.
        v->Constant::setForm(DF_MATRIX);
        v->labels_ = labels_;
    } else if (isPair()) {
        v->Constant::setForm(DF_PAIR);
    }
    return copy;
}

INDEX Vector::find(INDEX, INDEX, const ConstantSP&) const { unsupported("find"); }

// `out` needs room for one position per target. Each target is looked up over the whole vector, so
// the work grows with the product of both sizes; a kind without find refuses as soon as there is a
// target.
void Vector::findEach(const Vector& targets, INDEX* out) const {
    const INDEX n = targets.size();
    InterruptBudget budget;  // each target is a scan of this vector
    for (INDEX k = 0; k < n; ++k) {
        // The extra 1 charges something for a target even when this vector is empty, so a long
        // target list still uses up the budget.
        budget.spend(static_cast<long long>(size()) + 1);
        out[k] = find(0, size(), targets.get(k));
    }
}

// The result is an empty pointer unless a kind overrides this, so callers must test it before use.
SymbolBaseSP Vector::getSymbolBase() const { return SymbolBaseSP(); }

// True when each element in the range is either null or within 0 .. bound-1. A range outside the
// vector, or a kind that cannot be read as int, counts as not valid. An empty range inside the
// vector is valid.
bool Vector::validIndex(INDEX start, INDEX length, INDEX bound) const {
    if (start < 0 || length < 0 || static_cast<long long>(start) + length > size()) return false;
    int buf[1024];
    for (INDEX off = 0; off < length; off += 1024) {
        // The last block is cut to what remains: 2500 elements are read as 1024, 1024 and 452.
        int n = static_cast<int>(std::min<INDEX>(1024, length - off));
        if (!getInt(start + off, n, buf)) return false;
        for (int i = 0; i < n; ++i)
            if (buf[i] != NULL_INT && (buf[i] < 0 || buf[i] >= bound)) return false;
    }
    return true;
}

// The iterator is built on the handle passed in, not on this object, so `self` should be the
// handle of this same vector.
ConstantSP Vector::getIterator(const ConstantSP& self) const { return ConstantSP(new Iterator(self)); }

namespace {

// Vectors of more elements print as a preview: the first and last
// PREVIEW_EDGE elements (of a matrix, rows and cells of a row) around "...".
constexpr INDEX MAX_PRINTED_ELEMENTS = 1000000;
constexpr INDEX PREVIEW_EDGE = 10;

// Calls each(i) for the positions 0 .. n-1 that print, and gap() once where
// the middle is left out.
template <class Each, class Gap>
void printedPositions(INDEX n, bool preview, Each&& each, Gap&& gap) {
    // Up to 20 positions print in full even in a preview. Otherwise both ends would overlap: for
    // 15 positions the head 0 to 9 and the tail 5 to 14 would print 5 to 9 twice.
    if (!preview || n <= 2 * PREVIEW_EDGE) {
        for (INDEX i = 0; i < n; ++i) each(i);
        return;
    }
    for (INDEX i = 0; i < PREVIEW_EDGE; ++i) each(i);
    gap();
    for (INDEX i = n - PREVIEW_EDGE; i < n; ++i) each(i);
}

}  // namespace

// "[1,2,3]" for a vector (texts quoted), "1 : 2" for a pair, and for a
// matrix one line per row with the cells separated by spaces; a preview
// past MAX_PRINTED_ELEMENTS.
std::string Vector::getString() const {
    // Decided by the total element count, also for a matrix. One of 400000 rows and 5 columns is a
    // preview that shows 20 rows, yet each of them prints all 5 cells.
    const bool preview = size() > MAX_PRINTED_ELEMENTS;
    bool quote = getCategory() == LITERAL;
    auto text = [&](INDEX i) {
        std::string s = getString(i);
        // Nulls stay without quotes, so in a literal vector they can be told from real texts.
        if (!quote || isNull(i)) return s;
        return "\"" + s + "\"";
    };
    if (isPair()) return text(0) + " : " + text(1);
    std::string out;
    if (isMatrix()) {
        const INDEX r = rows(), c = columns();
        bool firstRow = true;
        auto row = [&](INDEX i) {
            if (!firstRow) out += '\n';
            firstRow = false;
            bool firstCell = true;
            auto cell = [&](const std::string& s) {
                if (!firstCell) out += ' ';
                firstCell = false;
                out += s;
            };
            // Cell (i, j) sits at j * r + i because storage runs down the columns: with 3 rows and
            // 2 columns, row 0 prints positions 0 and 3.
            printedPositions(c, preview, [&](INDEX j) { cell(text(j * r + i)); }, [&] { cell("..."); });
        };
        // The gap brings its own line break and leaves firstRow alone, since it can only come
        // after the first ten rows have printed.
        printedPositions(r, preview, row, [&] { out += "\n..."; });
        return out;
    }
    out += '[';
    bool first = true;
    auto element = [&](const std::string& s) {
        if (!first) out += ',';
        first = false;
        out += s;
    };
    // The dots go through `element` like a value, so they get a comma on both sides: the tenth
    // element, then "...", then the last ten.
    printedPositions(size(), preview, [&](INDEX i) { element(text(i)); }, [&] { element("..."); });
    out += ']';
    return out;
}

}  // namespace krv
