// Membership (`in`), item access (`at`) and in-place assignment (`fillInPlace`).
//
// Index forms, shared by `at` and `fillInPlace`: an integral scalar (negative
// counts from the end); a pair as a slice [start, stop) with null bounds open
// and bounds clamped like Python's; a vector of positions; a BOOL vector mask
// of the container's length; a BOOL matrix mask of a matrix's shape (the
// cells where it is true, column by column); a STRING naming a table column;
// any scalar key of a dictionary; an ANY vector [row, col] whose parts are any
// of the positional forms (a table column also by name). A position outside
// the container throws RuntimeException.
#include <algorithm>
#include <cstdint>

#include "krv/dictionary.h"
#include "krv/operator_imp.h"
#include "krv/set.h"
#include "krv/table.h"
#include "krv/interrupt.h"
#include "krv/stream/stream_table.h"
#include "krv/symbol_base.h"
#include "ops/operator_kernels.h"
#include "util/row_keys.h"
#include "vector/decimal_keys.h"
#include "vector/sort_kernels.h"

namespace krv {

using namespace opimpl;

namespace {

// ---- membership ------------------------------------------------------------------------------

template <class T> bool lessThan(T x, T y) { return x < y; }
// Text is used through a pointer, so the templates above would compare addresses. This overload
// and the one of sameValue dereference both sides, and overload resolution prefers them to the
// templates.
bool lessThan(Text x, Text y) { return x->compare(*y) < 0; }
template <class T> bool sameValue(T x, T y) { return x == y; }
bool sameValue(Text x, Text y) { return *x == *y; }

// C is the type of the domain the plan chose, and both sides are read as C: the item through
// plan.ra and the elements through plan.rb. Several items are answered by sorting the elements
// once and searching per item, about (n + m) log n comparisons for n elements and m items instead
// of n * m.
template <class C>
ConstantSP membership(const Operand& item, const Operand& elements, const ComparePlan& plan) {
    const Shape shape = shapeOf(item);
    Column<C> items(item, shape.size, plan.ra);
    Column<C> source(elements, elements.size, plan.rb);
    Output<char> out("in", shape, DT_BOOL, 0);
    char buf[BLOCK_SIZE];
    // A scalar needs at most one pass, and both loops stop at the first match. With no elements
    // the loop body is not entered and the answer is false.
    if (shape.scalar) {
        // One item: a scan, no sort.
        const C x = items.read(0, 1)[0];
        bool found = false;
        const BlockChecks checks;
        for (INDEX start = 0; start < elements.size && !found; start += BLOCK_SIZE) {
            // The check runs on the first block and then whenever start reaches another multiple
            // of INTERRUPT_BLOCK, not for each element. The block loops below follow the same
            // pattern.
            if (start % INTERRUPT_BLOCK == 0) checks.check();
            const int len = static_cast<int>(std::min<INDEX>(BLOCK_SIZE, elements.size - start));
            const C* v = source.read(start, len);
            for (int k = 0; k < len && !found; ++k) found = sameValue(x, v[k]);
        }
        buf[0] = found;
        out.put(buf, 1);
        return out.result();
    }
    // Sized up front because the blocks are copied in by offset. For Text the copies are views,
    // not texts, so what they point to has to stay in place until the last search below.
    std::vector<C> sorted(static_cast<size_t>(elements.size));
    const BlockChecks checks;
    for (INDEX start = 0; start < elements.size; start += BLOCK_SIZE) {
        if (start % INTERRUPT_BLOCK == 0) checks.check();
        const int len = static_cast<int>(std::min<INDEX>(BLOCK_SIZE, elements.size - start));
        const C* v = source.read(start, len);
        std::copy(v, v + len, sorted.begin() + start);
    }
    // One comparison serves both the sort and the binary searches. Searching with another order
    // than the one the vector was sorted in would miss values that are there.
    auto less = [](C x, C y) { return lessThan(x, y); };
    // On the pool, stopped between its pieces when the run is interrupted.
    vecimpl::stableSort(sorted.data(), elements.size, less);
    for (INDEX start = 0; start < shape.size; start += BLOCK_SIZE) {
        if (start % INTERRUPT_BLOCK == 0) checks.check();
        const int len = static_cast<int>(std::min<INDEX>(BLOCK_SIZE, shape.size - start));
        const C* x = items.read(start, len);
        for (int k = 0; k < len; ++k) buf[k] = std::binary_search(sorted.begin(), sorted.end(), x[k], less);
        out.put(buf, len);
    }
    return out.result();
}

// Membership of a SYMBOL vector's items among texts: each element's text
// looked up once in the items' dictionary, the ids found marked in a bitmap
// over it, and each item's id tested there (no text read per item). The
// null item (the empty text) is found when an element is the empty text.
ConstantSP symbolMembership(const Operand& item, const Operand& elements, const ComparePlan& plan) {
    // The caller has checked that the item is a plain SYMBOL vector, so item.vec can be
    // dereferenced here without a test.
    const Shape shape = shapeOf(item);
    const Vector& vec = *item.vec;
    // Without a dictionary, symbols is 0: no id can be marked or found, and the null item alone
    // can still match.
    SymbolBaseSP base = vec.getSymbolBase();
    // Read once: the ids of the items are below it (texts are only added).
    const int symbols = base ? base->size() : 0;
    // One bit per id, with one word more than the whole division gives, so that the remainder has
    // room. 130 symbols give 130 / 64 + 1 = 3 words, and ids 128 and 129 fall in the third; 0
    // symbols still give one word.
    std::vector<uint64_t> marked(static_cast<size_t>(symbols) / 64 + 1, 0);
    bool nullFound = false;
    Column<Text> source(elements, elements.size, plan.rb);
    std::string text;
    const BlockChecks checks;
    for (INDEX start = 0; start < elements.size; start += BLOCK_SIZE) {
        checks.check();
        const int len = static_cast<int>(std::min<INDEX>(BLOCK_SIZE, elements.size - start));
        const Text* v = source.read(start, len);
        for (int k = 0; k < len; ++k) {
            // The null item is stored as NULL_INT, not as an id with a bit, so an empty element is
            // remembered in a flag instead of being looked up.
            if (v[k]->empty()) {
                nullFound = true;
                continue;
            }
            text.assign(v[k]->data(), v[k]->size());
            const int id = base ? base->find(text) : -1;
            // The dictionary may have grown since its size was read, and an id at or above symbols
            // would write past the bitmap. Dropping it loses nothing, as the items' ids are all
            // below symbols. Id 70, for example, sets bit 70 & 63 = 6 of word 70 >> 6 = 1.
            if (id >= 0 && id < symbols) marked[static_cast<size_t>(id) >> 6] |= uint64_t(1) << (id & 63);
        }
    }
    Output<char> out("in", shape, DT_BOOL, 0);
    char buf[BLOCK_SIZE];
    int ids[BLOCK_SIZE];
    for (INDEX start = 0; start < shape.size; start += BLOCK_SIZE) {
        if (start % INTERRUPT_BLOCK == 0) checks.check();
        const int len = static_cast<int>(std::min<INDEX>(BLOCK_SIZE, shape.size - start));
        const int* p = vec.getIntConst(start, len, ids);
        for (int k = 0; k < len; ++k) {
            const int id = p[k];
            // The null is tested first because it has no bit. The unsigned comparison then rejects
            // negative ids along with those past the end, since a negative int becomes a large
            // unsigned value, and so guards the bitmap read after it.
            buf[k] = id == NULL_INT ? nullFound
                                    : static_cast<unsigned>(id) < static_cast<unsigned>(symbols) &&
                                          ((marked[static_cast<size_t>(id) >> 6] >> (id & 63)) & 1);
        }
        out.put(buf, len);
    }
    return out.result();
}

// Membership of decimals beside decimals or whole numbers, by exact value at
// the greater scale. A value with no form there (a DECIMAL128 value of many
// whole digits) equals none of the other side's values, which all have one:
// as an item it is not found, as an element it is never matched.
ConstantSP decimalMembership(const Operand& item, const Operand& elements) {
    // Taking the greater scale means neither side has to be rounded. 1.5 is 150 units at scale 2
    // and 15000 at scale 4; with both sides read at scale 4, equal values have equal units.
    const int scale = std::max(deckeys::scaleOf(*item.value), deckeys::scaleOf(*elements.value));
    // Fills one block of units from either side, with a flag in ok for each value that has an
    // exact form at the common scale. A scalar has its one value repeated over the block, so the
    // loops below need no case for it.
    const auto read = [scale](const Operand& o, INDEX start, int len, int128* out, char* ok) {
        if (o.vec) {
            deckeys::readAt(*o.vec, scale, start, len, out, ok);
            return;
        }
        int128 v = NULL_INT128_DECIMAL;
        // A null skips the conversion, leaves v at NULL_INT128_DECIMAL and counts as exact. It
        // therefore takes part in the sort and the search like a value, and a null item can match
        // a null element.
        const char exact = o.value->isNull() || deckeys::exactAt(*o.value, scale, v);
        std::fill(out, out + len, v);
        std::fill(ok, ok + len, exact);
    };
    const Shape shape = shapeOf(item);
    int128 units[deckeys::BLOCK];
    char ok[deckeys::BLOCK];
    std::vector<int128> sorted;
    // elements.size is an upper bound: elements with no exact form are left out below, so the
    // search has to use the vector's own size, not elements.size.
    sorted.reserve(static_cast<size_t>(elements.size));
    const BlockChecks checks;
    for (INDEX start = 0; start < elements.size; start += deckeys::BLOCK) {
        if (start % INTERRUPT_BLOCK == 0) checks.check();
        const int len = static_cast<int>(std::min<INDEX>(deckeys::BLOCK, elements.size - start));
        read(elements, start, len, units, ok);
        for (int k = 0; k < len; ++k)
            if (ok[k]) sorted.push_back(units[k]);
    }
    vecimpl::stableSort(sorted.data(), static_cast<INDEX>(sorted.size()), [](int128 x, int128 y) { return x < y; });
    Output<char> out("in", shape, DT_BOOL, 0);
    char buf[deckeys::BLOCK];
    for (INDEX start = 0; start < shape.size; start += deckeys::BLOCK) {
        if (start % INTERRUPT_BLOCK == 0) checks.check();
        const int len = static_cast<int>(std::min<INDEX>(deckeys::BLOCK, shape.size - start));
        read(item, start, len, units, ok);
        // The flag is tested before the units are searched. Units without an exact form stand for
        // no value and could equal those of an unrelated element.
        for (int k = 0; k < len; ++k) buf[k] = ok[k] && std::binary_search(sorted.begin(), sorted.end(), units[k]);
        out.put(buf, len);
    }
    return out.result();
}

// ---- index selections ---------------------------------------------------------------------------

// What an index selects in a container of `size` elements.
struct Selection {
    // At most one of single and slice is set. When both are false the selection is the list in
    // positions, which may be empty, unordered or hold duplicates, as the index gave them.
    bool single = false;  // one element (an integral scalar): the element itself, not a vector
    bool slice = false;   // [start, start + length)
    INDEX start = 0;
    INDEX length = 0;
    std::vector<INDEX> positions;  // neither single nor slice

    // Callers size results and check value counts with this, whichever form the selection has. A
    // single selection counts 1 although its length field stays 0.
    INDEX count() const { return single ? 1 : slice ? length : static_cast<INDEX>(positions.size()); }
    // Maps the k-th selected element to its position, for k in [0, count()). A slice with start 3
    // gives at(2) = 5; a single one is asked for k = 0 and gives start. The range of k is not
    // checked here.
    INDEX at(INDEX k) const { return slice || single ? start + k : positions[k]; }
};

// Looks at the type alone. Vectors, pairs and nulls of an integral type pass as well, so callers
// test the form and the null themselves.
bool isIntegralIndex(const Constant& index) {
    Kind k = kindOf(index.getType());
    return k == K_INTEGRAL;
}

// For size 5, -1 becomes 4 and -5 becomes 0, while -6 and 5 throw. The arithmetic stays in long
// long and is narrowed after the range test, so a large index cannot wrap into a valid one. The
// message quotes p as the caller wrote it.
INDEX checkedPosition(const char* op, long long p, INDEX size) {
    long long q = p < 0 ? p + size : p;
    if (q < 0 || q >= size)
        throw RuntimeException(std::string(op) + ": index " + std::to_string(p) + " is out of range for size " +
                               std::to_string(size) + ".");
    return static_cast<INDEX>(q);
}

// The positions where a BOOL scalar or vector is true.
std::vector<INDEX> truePositions(const Constant& mask) {
    // Nulls count as not true. Positions come out in ascending order, and for a matrix they are
    // flat positions in its storage, which is what the mask branches of matrixAt and fillMatrix
    // pass on.
    std::vector<INDEX> out;
    if (mask.isScalar()) {
        if (!mask.isNull() && mask.getBool() != 0) out.push_back(0);
        return out;
    }
    const auto& vec = static_cast<const Vector&>(mask);
    char buf[BLOCK_SIZE];
    const INDEX n = vec.size();
    for (INDEX start = 0; start < n; start += BLOCK_SIZE) {
        const int len = static_cast<int>(std::min<INDEX>(BLOCK_SIZE, n - start));
        const char* b = vec.getBoolConst(start, len, buf);
        for (int k = 0; k < len; ++k)
            if (b[k] != 0 && b[k] != NULL_BOOL) out.push_back(start + k);
    }
    return out;
}

// Turns an index into a Selection over size elements, trying the forms in turn and throwing for
// what is left over. Names, tuples and matrix masks have to be handled by the caller beforehand.
// Op serves the error texts only.
Selection select(const char* op, const Constant& index, INDEX size) {
    Selection sel;
    if (index.isScalar() && isIntegralIndex(index)) {
        if (index.isNull()) throw RuntimeException(std::string(op) + ": the index is null.");
        sel.single = true;
        sel.start = checkedPosition(op, index.getLong(), size);
        return sel;
    }
    // A pair with both bounds null may have type VOID rather than an integral one, so that type is
    // accepted too and selects the whole container.
    if (index.isPair() && (isIntegralIndex(index) || index.getType() == DT_VOID)) {
        auto bound = [&](INDEX i, long long open) {
            // The null is tested before the number is read, so that an open bound gives its
            // default: 0 for the start and size for the stop.
            if (index.isNull(i)) return open;
            long long b = index.getLong(i);
            // Counting from the end comes before the clamp; in the other order every negative
            // bound would become 0. For size 10, (-3, null) gives 7 to 10, (8, 20) gives 8 to 10,
            // and (-15, 2) gives 0 to 2.
            if (b < 0) b += size;
            return std::min<long long>(std::max<long long>(b, 0), size);
        };
        long long from = bound(0, 0), to = bound(1, size);
        sel.slice = true;
        sel.start = static_cast<INDEX>(from);
        // Bounds that cross select nothing instead of throwing: (5, 2) would give -3 and is held
        // at 0.
        sel.length = static_cast<INDEX>(std::max<long long>(to - from, 0));
        return sel;
    }
    // A mask yields positions, not a single selection, so even a BOOL scalar gives a vector
    // result: true selects position 0, false or null selects nothing.
    if (index.getType() == DT_BOOL && (index.isVector() || index.isScalar())) {
        if (index.isVector() && index.size() != size)
            throw RuntimeException(std::string(op) + ": the BOOL mask has " + std::to_string(index.size()) +
                                   " elements for " + std::to_string(size) + ".");
        sel.positions = truePositions(index);
        // A true scalar selects position 0, which an empty container does not have; this makes
        // that case throw. For a vector mask the length test above already keeps the positions in
        // range.
        if (index.isScalar())
            for (INDEX p : sel.positions) checkedPosition(op, p, size);
        return sel;
    }
    if (index.isVector() && isIntegralIndex(index)) {
        const auto& vec = static_cast<const Vector&>(index);
        const INDEX n = vec.size();
        sel.positions.resize(static_cast<size_t>(n));
        long long buf[BLOCK_SIZE];
        for (INDEX start = 0; start < n; start += BLOCK_SIZE) {
            const int len = static_cast<int>(std::min<INDEX>(BLOCK_SIZE, n - start));
            const long long* p = vec.getLongConst(start, len, buf);
            for (int k = 0; k < len; ++k) {
                // Tested before checkedPosition, which would take the null for a number and report
                // it as out of range.
                if (p[k] == NULL_LONG) throw RuntimeException(std::string(op) + ": the index holds a null position.");
                // Written by offset into the resized vector, so the order and the duplicates of
                // the index are kept: [2, 0, 2] selects three elements.
                sel.positions[start + k] = checkedPosition(op, p[k], size);
            }
        }
        return sel;
    }
    throw RuntimeException(std::string(op) + ": an index of type " + typeText(index) + " is not supported here.");
}

// True for a BOOL matrix index of the matrix's own shape; throws for a BOOL
// matrix of another shape.
bool isMatrixMask(const char* op, const Constant& index, const Vector& matrix) {
    // False means the index is of another form and the caller goes on to read it as columns or as
    // [row, col]. It has to be asked before that, because a mask addresses cells, not columns.
    if (!index.isMatrix() || index.getType() != DT_BOOL) return false;
    const auto& mask = static_cast<const Vector&>(index);
    if (mask.rows() != matrix.rows() || mask.columns() != matrix.columns())
        throw RuntimeException(std::string(op) + ": the BOOL mask is a " + std::to_string(mask.rows()) + " x " +
                               std::to_string(mask.columns()) + " matrix for a " + std::to_string(matrix.rows()) +
                               " x " + std::to_string(matrix.columns()) + " matrix.");
    return true;
}

VectorSP asVector(const ConstantSP& v) { return v.dynamicCast<Vector>(); }

// The vector is created empty with room for the positions, which are then appended in one call.
// Order and duplicates are kept, and no positions give an empty INT vector.
VectorSP indexVector(const std::vector<INDEX>& positions) {
    VectorSP v = Util::createVector(DT_INT, 0, static_cast<INDEX>(positions.size()));
    v->appendInt(positions.data(), static_cast<int>(positions.size()));
    return v;
}

// The parts of an ANY vector index: [row, col] or [single].
bool tupleParts(const char* op, const Constant& index, ConstantSP& first, ConstantSP& second) {
    // On false, first and second are left as they were. The matrix functions rely on that: a null
    // first tells them to use the index itself.
    if (!index.isTuple()) return false;
    const INDEX n = index.size();
    if (n < 1 || n > 2)
        throw RuntimeException(std::string(op) + ": an index tuple takes one or two parts, not " + std::to_string(n) + ".");
    first = index.get(0);
    // A one-part tuple leaves second null, which is how callers tell [single] from [row, col].
    second = n == 2 ? index.get(1) : ConstantSP();
    if (!first || (n == 2 && !second)) throw RuntimeException(std::string(op) + ": an index part is empty.");
    return true;
}

// ---- at -------------------------------------------------------------------------------------------

ConstantSP vectorAt(const ConstantSP& container, const ConstantSP& index) {
    // A one-part tuple is unwrapped by calling this function again, so tuples nested in it are
    // unwrapped as well.
    ConstantSP first, second;
    if (tupleParts("at", *index, first, second)) {
        if (second) throw RuntimeException("at: a " + typeText(*container) + " takes one index, not two.");
        return vectorAt(container, first);
    }
    const auto& vec = static_cast<const Vector&>(*container);
    Selection sel = select("at", *index, vec.size());
    // A single position returns the element itself, while a slice or a list of positions returns a
    // vector, even when it selects one element.
    if (sel.single) return vec.get(sel.start);
    if (sel.slice) return vec.getSubVector(sel.start, sel.length);
    return detail::gatherRows(asVector(container), sel.positions.data(), static_cast<INDEX>(sel.positions.size()));
}

// Cells are stored column by column, so row r of column c sits at c * rows + r. Each selection is
// turned into such flat positions, and one gather reads them.
ConstantSP matrixAt(const ConstantSP& container, const ConstantSP& index) {
    const auto& m = static_cast<const Vector&>(*container);
    const INDEX rows = m.rows(), cols = m.columns();
    if (isMatrixMask("at", *index, m)) {
        // The true cells form no rectangle in general, so the result stays a plain vector in
        // storage order and is not reshaped.
        const std::vector<INDEX> cells = truePositions(*index);
        return detail::gatherRows(asVector(container), cells.data(), static_cast<INDEX>(cells.size()));
    }
    ConstantSP first, second;
    Selection rowSel, colSel;
    // A one-part tuple fails the second test but has already set first, which the else branch then
    // uses as its column index.
    if (tupleParts("at", *index, first, second) && second) {
        rowSel = select("at", *first, rows);
        colSel = select("at", *second, cols);
    } else {
        // One index on a matrix selects columns, not rows or cells. The row selection becomes a
        // slice from 0 over all rows, so the code below treats both cases alike.
        colSel = select("at", first ? *first : *index, cols);
        rowSel.slice = true;
        rowSel.length = rows;
    }
    if (rowSel.single && colSel.single) return m.get(colSel.start * rows + rowSel.start);
    std::vector<INDEX> flat;
    flat.reserve(static_cast<size_t>(rowSel.count()) * colSel.count());
    // Columns form the outer loop so that the gathered values are already in storage order for the
    // reshape. With 4 rows, rows [1, 3] and columns [0, 2] give 1, 3, 9, 11.
    for (INDEX c = 0; c < colSel.count(); ++c)
        for (INDEX r = 0; r < rowSel.count(); ++r) flat.push_back(colSel.at(c) * rows + rowSel.at(r));
    VectorSP out = detail::gatherRows(asVector(container), flat.data(), static_cast<INDEX>(flat.size()));
    // The result is a matrix when neither part is a single position. With one single part it stays
    // a vector: part of a row or of a column. The column count is passed first.
    if (!rowSel.single && !colSel.single) out->reshape(colSel.count(), rowSel.count());
    return out;
}

ConstantSP tableAt(const ConstantSP& container, const ConstantSP& index) {
    TableSP table = container.staticCast<Table>();
    // A name picks a column, while other indexes without a second part pick rows. It is tested
    // first because select accepts no names.
    if (index->isScalar() && kindOf(index->getType()) == K_LITERAL) return table->getColumn(index->getString());
    ConstantSP first, second;
    if (tupleParts("at", *index, first, second)) {
        if (!second) return tableAt(container, first);
        ConstantSP column;
        // The column is settled first and must be exactly one, so the row part can go to vectorAt
        // and take any form it accepts. A position for the column may be negative, as select
        // resolves it.
        if (second->isScalar() && kindOf(second->getType()) == K_LITERAL) column = table->getColumn(second->getString());
        else if (second->isScalar() && isIntegralIndex(*second))
            column = table->getColumn(select("at", *second, table->columns()).start);
        else throw RuntimeException("at: a table column is selected by one name or position.");
        return vectorAt(column, first);
    }
    // What is left selects rows: a single position takes one row through get, a slice passes its
    // bounds, and other selections pass a vector of positions.
    Selection sel = select("at", *index, table->rows());
    if (sel.single) return table->get(sel.start);
    if (sel.slice) return SubTable(table, sel.start, sel.length).getValue();
    return SubTable(table, indexVector(sel.positions)).getValue();
}

// ---- fillInPlace ----------------------------------------------------------------------------------

[[noreturn]] void refuseStore(const Constant& target, const Constant& value) {
    throw RuntimeException("fillInPlace: cannot store a " + typeText(value) + " in a " + typeText(target) + ".");
}

// Copies units of width U: dst[pos(k)] = src[k] (or src[0] for every k).
template <class U, class Pos>
void copyUnits(void* dst, const void* src, INDEX count, Pos pos, bool broadcast) {
    // U stands for a width, not for the values' type: the units are copied bit for bit, which is
    // correct because fillUnits has already converted the source to the target's type.
    U* d = static_cast<U*>(dst);
    const U* s = static_cast<const U*>(src);
    for (INDEX k = 0; k < count; ++k) d[pos(k)] = s[broadcast ? 0 : k];
}

// Fixed-width storage: the values are converted to the target's type once
// (refused as a whole when they do not convert), then copied unit by unit.
// False when the target has no such storage.
template <class Pos>
bool fillUnits(Vector& target, INDEX count, Pos pos, const ConstantSP& value) {
    // Each return of false comes before the first write, so fillPositions can go on to its slower
    // ways with the target unchanged.
    void* dst = target.getDataArray();
    const int unit = target.getUnitLength();
    // SYMBOL units are ids that mean something only with their own dictionary, so copying them as
    // plain numbers is ruled out. Array types are left to the other paths too.
    if (!dst || target.getType() == DT_SYMBOL || isArrayType(target.getType())) return false;
    const bool broadcast = value->isScalar();
    // Copying from this separate vector also covers a value that is the target itself: with
    // positions [1, 0], later reads do not see elements already overwritten. A scalar is converted
    // once, into a single unit.
    ConstantSP converted = target.getInstance(broadcast ? 1 : count);
    auto& units = static_cast<Vector&>(*converted);
    // The refusal comes before any unit is copied, so a value that does not convert leaves the
    // target as it was.
    if (!units.append(value)) refuseStore(target, *value);
    const void* src = units.getDataArray();
    if (!src || units.size() != (broadcast ? 1 : count)) return false;
    switch (unit) {
        case 1: copyUnits<uint8_t>(dst, src, count, pos, broadcast); break;
        case 2: copyUnits<uint16_t>(dst, src, count, pos, broadcast); break;
        case 4: copyUnits<uint32_t>(dst, src, count, pos, broadcast); break;
        case 8: copyUnits<uint64_t>(dst, src, count, pos, broadcast); break;
        case 16: copyUnits<uint128>(dst, src, count, pos, broadcast); break;
        default: return false;
    }
    // The flag is raised but not cleared when the new units hold no null, since elements outside
    // the selection may still be null.
    if (units.getNullFlag()) target.setNullFlag(true);
    return true;
}

// Writes value (a scalar for every selected element, or one element per
// selected element) at the flat positions pos(0..count).
template <class Pos>
void fillPositions(Vector& target, INDEX count, Pos pos, const ConstantSP& value) {
    const bool scalar = value->isScalar();
    // Checked before anything is written, and before the test for an empty selection, so two
    // values for no positions still throw.
    if (!scalar && value->size() != count)
        throw RuntimeException("fillInPlace: " + std::to_string(value->size()) + " values for " +
                               std::to_string(count) + " positions.");
    // Returning here for a count of 0 also means pos is not called; fillMatrix depends on it,
    // because its pos divides by the number of selected rows.
    if (count == 0 || fillUnits(target, count, pos, value)) return;
    if (!scalar && kindOf(target.getType()) == K_LITERAL && kindOf(value->getType()) == K_LITERAL) {
        // Texts into texts: read in blocks, no scalar made per element. The
        // texts are views of the value's storage, which writes into the
        // target would move if they were the same vector: copy it first.
        const ConstantSP source = value.get() == &target ? value->getValue() : value;
        const Operand texts = operandOf("fillInPlace", source);
        Column<Text> column(texts, count);
        for (INDEX start = 0; start < count; start += BLOCK_SIZE) {
            const int len = static_cast<int>(std::min<INDEX>(BLOCK_SIZE, count - start));
            const Text* t = column.read(start, len);
            for (int k = 0; k < len; ++k) target.setString(pos(start + k), std::string(*t[k]));
        }
        return;
    }
    // The general way, for targets without fixed-width storage when the text path does not apply.
    // A scalar is stored as it is at each position; otherwise get(k) supplies the element for
    // each.
    for (INDEX k = 0; k < count; ++k)
        if (!target.set(pos(k), scalar ? value : value->get(k))) refuseStore(target, *value);
}

// Mirrors vectorAt: a one-part tuple is unwrapped by another call, and a two-part one is refused.
void fillVector(const ConstantSP& target, const ConstantSP& index, const ConstantSP& value) {
    ConstantSP first, second;
    if (tupleParts("fillInPlace", *index, first, second)) {
        if (second) throw RuntimeException("fillInPlace: a " + typeText(*target) + " takes one index, not two.");
        return fillVector(target, first, value);
    }
    auto& vec = static_cast<Vector&>(*target);
    Selection sel = select("fillInPlace", *index, vec.size());
    if (sel.single) {
        // A single element takes the value itself (an ANY element or an array vector row may be a vector).
        if (!vec.set(sel.start, value)) refuseStore(vec, *value);
    } else if (sel.slice) {
        // This path does not go through fillPositions, so it makes the same length check itself,
        // for an empty slice too.
        if (!value->isScalar() && value->size() != sel.length)
            throw RuntimeException("fillInPlace: " + std::to_string(value->size()) + " values for " +
                                   std::to_string(sel.length) + " positions.");
        if (sel.length > 0) vec.fill(sel.start, sel.length, value);
    } else {
        // Values are written in the order of the index, so for a repeated position the last one
        // stays: positions [2, 2] with values [7, 9] leave 9.
        fillPositions(vec, sel.count(), [&](INDEX k) { return sel.positions[k]; }, value);
    }
}

void fillMatrix(const ConstantSP& target, const ConstantSP& index, const ConstantSP& value) {
    auto& m = static_cast<Vector&>(*target);
    const INDEX rows = m.rows(), cols = m.columns();
    if (isMatrixMask("fillInPlace", *index, m)) {
        const std::vector<INDEX> cells = truePositions(*index);
        // The k-th true cell, counted down each column in turn, takes the k-th value.
        fillPositions(m, static_cast<INDEX>(cells.size()), [&](INDEX k) { return cells[k]; }, value);
        return;
    }
    ConstantSP first, second;
    Selection rowSel, colSel;
    if (tupleParts("fillInPlace", *index, first, second) && second) {
        rowSel = select("fillInPlace", *first, rows);
        colSel = select("fillInPlace", *second, cols);
    } else {
        colSel = select("fillInPlace", first ? *first : *index, cols);
        rowSel.slice = true;
        rowSel.length = rows;
    }
    const INDEX n = rowSel.count();
    // Values are taken column by column, in the order matrixAt returns them. With 4 rows, rows [1,
    // 3] and columns [0, 2], n is 2 and k = 3 gives column 2 and row 3, flat position 2 * 4 + 3 =
    // 11.
    fillPositions(m, n * colSel.count(), [&](INDEX k) { return colSel.at(k / n) * rows + rowSel.at(k % n); }, value);
}

void fillTable(const ConstantSP& target, const ConstantSP& index, const ConstantSP& value) {
    TableSP table = target.staticCast<Table>();
    if (table->getTableType() == SUBTBL) throw RuntimeException("fillInPlace: a SubTable is a read-only window.");
    // A column written in place, under the table's rules for that.
    auto columnOf = [&](const Constant& key) -> ConstantSP {
        if (key.isScalar() && kindOf(key.getType()) == K_LITERAL) {
            // Looked up first so that an unknown name gets its own message before the table is
            // asked for a column to write in.
            INDEX c = table->getColumnIndex(key.getString());
            if (c < 0) throw RuntimeException("fillInPlace: the table has no column '" + key.getString() + "'.");
            return table->getColumnToWrite(table->columnToWriteIn(key.getString()));
        }
        if (key.isScalar() && isIntegralIndex(key)) {
            // A position is turned into a name because columnToWriteIn takes one; both kinds of
            // key therefore go through the same calls before a column is written.
            const INDEX c = select("fillInPlace", key, table->columns()).start;
            return table->getColumnToWrite(table->columnToWriteIn(table->getColumnName(c)));
        }
        throw RuntimeException("fillInPlace: a table is assigned by column name, or by [row, column].");
    };
    ConstantSP first, second;
    if (tupleParts("fillInPlace", *index, first, second)) {
        // The column is resolved first, then the row part is applied to it as to any vector, so it
        // may be a position, a slice, a mask or a list.
        if (second) return fillVector(columnOf(*second), first, value);
        return fillTable(target, first, value);
    }
    // Unlike tableAt, an index without a column part is refused: an integral scalar would name a
    // row there, and whole rows are not assigned here.
    if (!(index->isScalar() && kindOf(index->getType()) == K_LITERAL))
        throw RuntimeException("fillInPlace: a table is assigned by column name, or by [row, column].");
    ConstantSP column = columnOf(*index);
    const INDEX rows = table->rows();
    // A whole column is replaced, so a vector must bring one value per row. A scalar is repeated
    // over the rows, and for a table without rows fill is not called.
    if (!value->isScalar() && value->size() != rows)
        throw RuntimeException("fillInPlace: " + std::to_string(value->size()) + " values for " +
                               std::to_string(rows) + " rows.");
    if (rows > 0) static_cast<Vector&>(*column).fill(0, rows, value);
}

// The key column of a table keyed by one column (`in` looks its values up
// there); refused for a table with no keys or with several key columns.
ConstantSP keyColumnOf(const Table& table) {
    // key ends as the last key column met, which is the right one only when count is 1; the two
    // tests below rule out the rest.
    INDEX key = -1, count = 0;
    for (INDEX c = 0; c < table.columns(); ++c)
        if (table.isKeyColumn(c)) {
            key = c;
            ++count;
        }
    if (count == 0) throwIncompatible("in", table);
    if (count > 1)
        throw RuntimeException("in: the table is keyed by " + std::to_string(count) +
                               " columns; in looks up the keys of a table keyed by one column.");
    return table.getColumn(key);
}

// `found`, the membership of `item` among the rows' keys of a keyed stream
// table, with the keys of the rows it purged too: the table took them and
// refuses them still, so they are its keys as much as those it holds.
ConstantSP withPurgedKeys(const StreamTable& table, const ConstantSP& item, ConstantSP found) {
    // Items of other shapes, and tables that have purged no rows, keep the answer already found.
    if (!(item->isScalar() || (item->isVector() && !item->isMatrix() && !item->isArrayVector())) || !table.purgedRows())
        return found;
    // The search has no end test: keyColumnOf must have accepted the table before, as it has in
    // OperatorImp::in, so one key column is certain to exist.
    INDEX key = 0;
    while (!table.isKeyColumn(key)) ++key;
    ConstantSP items = item;
    if (item->isScalar()) {
        // The lookup below works on vectors, so a scalar is wrapped in one of a single element. An
        // untyped null has no usable type of its own and takes the key column's.
        VectorSP v = Util::createVector(item->getType() == DT_VOID ? table.getColumnType(key) : item->getType(), 0, 1, true,
                                        item->getExtraParamForType());
        if (!v || !v->append(item)) return found;
        items = v;
    }
    const INDEX n = items->size();
    // One flag per item, passed along with the conversion to the column's type. An item whose flag
    // is set is not counted below, whatever tookKeys answers for it.
    std::vector<char> absent(static_cast<size_t>(n), 0);
    const ConstantSP keys = keysInColumnType(items, table.getColumnType(key), table.getColumnExtraParam(key), absent);
    const std::vector<char> took = table.tookKeys({keys}, n);
    // A scalar gets a new BOOL when its key was taken, and the earlier answer otherwise.
    if (item->isScalar()) return took[0] && !absent[0] ? makeIntegral(DT_BOOL, true) : found;
    // Purged keys can turn an answer to true but not back to false, so matches among the rows
    // still held are kept. found has one element per item, in the same order.
    for (INDEX i = 0; i < n; ++i)
        if (took[static_cast<size_t>(i)] && !absent[static_cast<size_t>(i)]) found->setBool(i, true);
    return found;
}

// Declared ahead because OperatorImp::in uses it, while its body follows in the next unnamed
// namespace.
ConstantSP membershipOf(const ConstantSP& item, const ConstantSP& elements);

}  // namespace

// Reduces each kind of container to a list of elements and hands it to membershipOf: a set or
// dictionary gives its keys, a table its key column, and a scalar or array is used as it is.
ConstantSP OperatorImp::in(Heap*, std::vector<ConstantSP>& args) {
    const ConstantSP& item = argument(args, 0, "in");
    const ConstantSP& container = argument(args, 1, "in");
    ConstantSP elements = container;
    if (container->isSet() || container->isDictionary()) {
        // A scalar of the key type itself: the container's own hash lookup.
        const bool isSet = container->isSet();
        const DATA_TYPE keyType =
            isSet ? container->getType() : static_cast<const Dictionary&>(*container).getKeyType();
        const int keyScale =
            isSet ? container->getExtraParamForType() : static_cast<const Dictionary&>(*container).getKeyScale();
        // Type and scale must both match for the direct lookup. An item of another type, say an
        // INT beside LONG keys, goes on to the comparison over keys(), where both sides are
        // brought to a common domain.
        if (item->isScalar() && item->getType() == keyType && item->getExtraParamForType() == keyScale) {
            bool found = isSet ? static_cast<const Set&>(*container).contains(item)
                               : static_cast<const Dictionary&>(*container).contains(item);
            return makeIntegral(DT_BOOL, found);
        }
        // For a dictionary this tests the keys, not the values.
        elements = container->keys();
    } else if (container->isTable()) {
        // A keyed table: the values of its key column.
        elements = keyColumnOf(static_cast<const Table&>(*container));
        // The membership among the rows still held is worked out first, then extended by the keys
        // of purged rows. Other keyed tables go on to the plain comparison.
        if (const auto* stream = dynamic_cast<const StreamTable*>(container.get()))
            return withPurgedKeys(*stream, item, membershipOf(item, elements));
    } else if (!container->isScalar() && !container->isArray()) {
        throwIncompatible("in", *container);
    }
    return membershipOf(item, elements);
}

namespace {

ConstantSP membershipOf(const ConstantSP& item, const ConstantSP& elements) {
    Operand oi = operandOf("in", item);
    Operand oc = operandOf("in", elements);
    // The item is passed first, so plan.ra describes how to read the item and plan.rb the
    // elements. The functions called below count on that order.
    ComparePlan plan = planCompare("in", oi, oc);
    switch (plan.domain) {
        case D_INT: return membership<int>(oi, oc, plan);
        case D_LONG: return membership<long long>(oi, oc, plan);
        case D_DOUBLE: return membership<double>(oi, oc, plan);
        case D_DECIMAL:
            // Both sides must be decimals or whole numbers for the comparison by exact value;
            // other mixes in this domain are compared as the plan converts them.
            if (deckeys::keyableWithDecimal(*oi.value) && deckeys::keyableWithDecimal(*oc.value))
                return decimalMembership(oi, oc);
            return membership<int128>(oi, oc, plan);
        case D_BINARY: return membership<uint128>(oi, oc, plan);
        default:
            // The bitmap needs one id per item, so array vectors and shapes other than a vector
            // are compared by text instead.
            if (oi.vec && oi.type == DT_SYMBOL && !oi.vec->isArrayVector() && shapeOf(oi).form == DF_VECTOR)
                return symbolMembership(oi, oc, plan);
            return membership<Text>(oi, oc, plan);
    }
}

}  // namespace

ConstantSP OperatorImp::at(Heap*, std::vector<ConstantSP>& args) {
    const ConstantSP& container = argument(args, 0, "at");
    // With one argument, the positions of the true elements are returned as an INT vector: [false,
    // true, true] gives [1, 2]. A matrix gives flat positions, column by column.
    if (isNothingArgument(args, 1)) {
        if (container->getType() != DT_BOOL || !(container->isScalar() || container->isArray()))
            throw RuntimeException("at: the one-argument form takes a BOOL scalar, vector or matrix, not a " +
                                   typeText(*container) + ".");
        return indexVector(truePositions(*container));
    }
    const ConstantSP& index = args[1];
    switch (container->getForm()) {
        case DF_VECTOR: case DF_PAIR: return vectorAt(container, index);
        case DF_MATRIX: return matrixAt(container, index);
        case DF_TABLE: return tableAt(container, index);
        case DF_DICTIONARY:
            // The key goes to the dictionary as it is; slices, masks and lists of keys have no
            // meaning here and are refused.
            if (!index->isScalar()) throw RuntimeException("at: a dictionary is indexed by one key.");
            return container->getMember(index);
        default: throw RuntimeException("at: a " + typeText(*container) + " cannot be indexed.");
    }
}

ConstantSP OperatorImp::fillInPlace(Heap* heap, std::vector<ConstantSP>& args) {
    // This check has to pass before anything is written. fillColumnInPlace makes the same
    // assignment without it, so a caller going there directly does not get the check.
    checkHeldColumnWrite(*argument(args, 0, "fillInPlace"));
    return fillColumnInPlace(heap, args);
}

ConstantSP OperatorImp::fillColumnInPlace(Heap*, std::vector<ConstantSP>& args) {
    const ConstantSP& target = argument(args, 0, "fillInPlace");
    ConstantSP index = argument(args, 1, "fillInPlace");
    const ConstantSP& value = argument(args, 2, "fillInPlace");
    // Tested once here for every form of target, before any of the fill functions can write.
    if (target->isReadOnly()) throw RuntimeException("fillInPlace: the " + typeText(*target) + " is read-only.");
    switch (target->getForm()) {
        case DF_VECTOR: case DF_PAIR: fillVector(target, index, value); break;
        case DF_MATRIX: fillMatrix(target, index, value); break;
        case DF_TABLE: fillTable(target, index, value); break;
        case DF_DICTIONARY: {
            auto& dict = static_cast<Dictionary&>(*target);
            // A refused store is explained afterwards: when both keys are decimals and their
            // scales differ, the message names the scales; otherwise it names the types of the
            // value and the key.
            if (!dict.set(index, value)) {
                // A decimal key of another scale: the scales are what does not match.
                if (kindOf(dict.getKeyType()) == K_DECIMAL && kindOf(index->getType()) == K_DECIMAL &&
                    index->getExtraParamForType() != dict.getKeyScale())
                    throw RuntimeException("fillInPlace: a key of " + Util::getDataTypeString(index->getType()) +
                                           " at scale " +
                                           std::to_string(index->getExtraParamForType()) +
                                           " has no exact value among the dictionary's " +
                                           Util::getDataTypeString(dict.getKeyType()) + " keys at scale " +
                                           std::to_string(dict.getKeyScale()) + ".");
                throw RuntimeException("fillInPlace: cannot store a " + typeText(*value) + " under a " +
                                       typeText(*index) + " key in the dictionary.");
            }
            break;
        }
        default: throw RuntimeException("fillInPlace: a " + typeText(*target) + " cannot be assigned in place.");
    }
    // The object that was written to is returned, not a copy, so the caller sees the assignment
    // through both.
    return target;
}

}  // namespace krv
