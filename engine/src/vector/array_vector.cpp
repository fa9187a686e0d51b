// Array vectors: rows of values over an index vector of row ends and a value
// vector, both held (not copied).
#include "krv/array_vector.h"

#include <algorithm>
#include <vector>

#include "vector/fast_vector_base.h"
#include "krv/exceptions.h"
#include "krv/util.h"

namespace krv {

namespace {

// Keeps rows of varying length as one flat value vector plus an INT vector of row ends, so row i
// covers the values from end i-1 up to end i. The ends never decrease and the last one equals the
// number of values; the constructor checks this and each change must preserve it. Reads turn a row
// range into a value range through rowEnd(). Changes update both vectors and then call
// syncNullFlag(), and the append helpers roll the values back when a step fails.
DATA_TYPE arrayTypeOf(const VectorSP& values) {
    if (!values) throw RuntimeException("An array vector needs a value vector.");
    DATA_TYPE type = values->getType();
    if (!values->isArray() || isArrayType(type) || !vecimpl::arrayElementSupported(type))
        throw RuntimeException("An array vector cannot hold values of type " + Util::getDataTypeString(type) + ".");
    return static_cast<DATA_TYPE>(ARRAY_TYPE_BASE + type);
}

}  // namespace

// Ends 2, 2, 5 over 5 values describe rows of 2, 0 and 3 values. With no rows, the value vector
// must be empty too.
FastArrayVector::FastArrayVector(const VectorSP& index, const VectorSP& values)
    : Vector(arrayTypeOf(values)), index_(index), values_(values) {
    if (!index_ || index_->getType() != DT_INT || !index_->isArray())
        throw RuntimeException("The index of an array vector must be an INT vector.");
    INDEX rows = index_->size();
    int buf[1024];
    // Starting at 0 rules out a negative first end. It is carried from block to block, so the
    // order is also checked across block borders.
    int previous = 0;
    for (INDEX off = 0; off < rows; off += 1024) {
        int n = static_cast<int>(std::min<INDEX>(1024, rows - off));
        const int* ends = index_->getIntConst(off, n, buf);
        for (int i = 0; i < n; ++i) {
            if (ends[i] < previous)
                throw RuntimeException("The index of an array vector must hold non-decreasing row ends.");
            previous = ends[i];
        }
    }
    if (previous != values_->size())
        throw RuntimeException("The last row end of an array vector must equal the number of values (" +
                               std::to_string(values_->size()) + "), not " + std::to_string(previous) + ".");
    syncNullFlag();
}

// Row -1 ends at 0, so rowEnd(i - 1) gives the start of row i even for the first row.
INDEX FastArrayVector::rowEnd(INDEX row) const { return row < 0 ? 0 : index_->getInt(row); }

INDEX FastArrayVector::size() const { return index_->size(); }
// Capacity, like size, counts rows and not values.
INDEX FastArrayVector::capacity() const { return index_->capacity(); }
bool FastArrayVector::reserve(INDEX capacity) { return index_->reserve(capacity); }
int FastArrayVector::getExtraParamForType() const { return values_->getExtraParamForType(); }

bool FastArrayVector::resize(INDEX size) {
    INDEX rows = this->size();
    if (size < 0) return false;
    if (size <= rows) {
        // The row end must be read before the index is cut. With ends 2, 5, 9, resizing to 2 keeps
        // 5 values and the ends 2, 5.
        values_->resize(rowEnd(size - 1));
        index_->resize(size);
    } else {
        // New rows are empty, so they repeat the last end: growing 2, 5, 9 to five rows gives 2,
        // 5, 9, 9, 9.
        std::vector<int> ends(static_cast<size_t>(size - rows), static_cast<int>(rowEnd(rows - 1)));
        if (!index_->appendInt(ends.data(), static_cast<int>(ends.size()))) return false;
    }
    syncNullFlag();
    return true;
}

void FastArrayVector::clear() {
    index_->clear();
    values_->clear();
    containNull_ = false;
}

// An index out of range gives an empty vector of the value type, which looks the same as an empty
// row.
ConstantSP FastArrayVector::get(INDEX index) const {
    if (index < 0 || index >= size()) return values_->getInstance(0);
    INDEX start = rowEnd(index - 1);
    return values_->getSubVector(start, rowEnd(index) - start);
}

// A row of one null prints that null: "[]" is the empty row, and a null
// between the brackets alone would print the same.
std::string FastArrayVector::getString(INDEX index) const {
    if (index >= 0 && index < size()) {
        const INDEX start = rowEnd(index - 1);
        if (rowEnd(index) - start == 1 && values_->isNull(start)) return "[NULL]";
    }
    return get(index)->getString();
}

bool FastArrayVector::set(INDEX index, const ConstantSP& value) {
    if (!value || index < 0 || index >= size()) return false;
    ConstantSP row = value;
    // A tuple of one element is unwrapped, and that element becomes the row.
    if (value->isTuple() && value->size() == 1) row = value->get(0);
    if (!row->isScalar() && (!row->isArray() || isArrayType(row->getType()))) return false;
    // The row is first built in a separate vector of the value type, so a value that cannot be
    // converted is refused before this vector changes.
    ConstantSP converted = values_->getInstance(row->isScalar() ? 1 : row->size());
    if (!static_cast<Vector*>(converted.get())->append(row)) return false;
    INDEX start = rowEnd(index - 1), end = rowEnd(index), total = values_->size();
    INDEX length = converted->size();
    if (length == end - start) {
        values_->fill(start, length, converted);
    } else {
        // A row of a new length moves everything behind it, so the later values are saved, the
        // vector is cut at the row's start, and both parts are appended. With ends 2, 5, 9,
        // replacing row 1 by one value saves 4 values and leaves 2 + 1 + 4 = 7.
        ConstantSP tail = values_->getSubVector(end, total - end);
        values_->resize(start);
        values_->append(converted);
        values_->append(tail);
        // Shift the ends of this row and every later one in one run.
        const INDEX delta = length - (end - start);
        const INDEX n = size() - index;
        std::vector<int> scratch(static_cast<size_t>(n));
        int* ends = index_->getIntBuffer(index, n, scratch.data());
        // In that example delta is 1 - 3 = -2, which turns the ends 5, 9 into 3, 7.
        for (INDEX r = 0; r < n; ++r) ends[r] += delta;
        index_->setInt(index, n, ends);
    }
    syncNullFlag();
    return true;
}

bool FastArrayVector::append(const ConstantSP& value) {
    if (!value || value->isScalar()) return false;
    return append(value, 0, value->size());
}

// Accepts rows of another array vector or elements of a tuple. A plain vector is refused, since it
// does not say where rows begin.
bool FastArrayVector::append(const ConstantSP& value, INDEX start, INDEX length) {
    if (!value || value->isScalar() || !vecimpl::validRange(start, length, value->size())) return false;
    if (auto* other = dynamic_cast<const FastArrayVector*>(value.get())) return appendRows(*other, start, length);
    if (value->isTuple()) return appendTupleRows(static_cast<const Vector&>(*value), start, length);
    return false;
}

bool FastArrayVector::appendRows(const FastArrayVector& other, INDEX start, INDEX length) {
    INDEX valueStart = other.rowEnd(start - 1);
    INDEX valueEnd = other.rowEnd(start + length - 1);
    // Taken before the values grow, both to rebase the new ends and to know where to cut back on
    // failure.
    INDEX base = values_->size();
    // Row ends first, read in one run: `other` may be this vector. A few rows
    // (the usual one-row append) use the stack.
    constexpr INDEX STACK_ROWS = 64;
    int stackEnds[STACK_ROWS];
    std::vector<int> heapEnds;
    if (length > STACK_ROWS) heapEnds.resize(static_cast<size_t>(length));
    int* ends = length > STACK_ROWS ? heapEnds.data() : stackEnds;
    if (length > 0 && !other.index_->getInt(start, static_cast<int>(length), ends)) return false;
    // Rebases the copied ends. Adding rows 1 and 2 of ends 2, 5, 9 to a vector of 7 values turns 5
    // and 9 into 7 + 5 - 2 = 10 and 14.
    for (INDEX r = 0; r < length; ++r) ends[r] = static_cast<int>(base + ends[r] - valueStart);
    if (!values_->append(other.values_, valueStart, valueEnd - valueStart)) return false;
    if (!index_->appendInt(ends, static_cast<int>(length))) {
        values_->resize(base);
        return false;
    }
    syncNullFlag();
    return true;
}

// Each element of the tuple is one row: a vector, or a scalar as a row of one value.
bool FastArrayVector::appendTupleRows(const Vector& tuple, INDEX start, INDEX length) {
    INDEX baseValues = values_->size();
    // Saved because a row that is rolled back may already have raised the flag with its nulls.
    bool baseFlag = values_->getNullFlag();
    std::vector<int> ends;
    ends.reserve(static_cast<size_t>(length));
    for (INDEX k = 0; k < length; ++k) {
        ConstantSP row = tuple.get(start + k);
        bool ok = row && (row->isScalar() || (row->isArray() && !isArrayType(row->getType()))) &&
                  values_->append(row);
        if (!ok) {
            values_->resize(baseValues);
            values_->setNullFlag(baseFlag);
            return false;
        }
        // Ends are collected aside and added in one step after the loop, so a refused row leaves
        // the index untouched.
        ends.push_back(static_cast<int>(values_->size()));
    }
    if (!index_->appendInt(ends.data(), static_cast<int>(length))) {
        values_->resize(baseValues);
        values_->setNullFlag(baseFlag);
        return false;
    }
    syncNullFlag();
    return true;
}

bool FastArrayVector::hasNull(INDEX start, INDEX length) const {
    INDEX begin = std::max<INDEX>(start, 0);
    INDEX end = static_cast<INDEX>(std::min<long long>(static_cast<long long>(start) + length, size()));
    if (end <= begin) return false;
    INDEX valueStart = rowEnd(begin - 1);
    // Empty rows add no values to the range and so never count as null.
    return values_->hasNull(valueStart, rowEnd(end - 1) - valueStart);
}

bool FastArrayVector::hasNull() const { return values_->hasNull(); }

ConstantSP FastArrayVector::getSubVector(INDEX start, INDEX length) const {
    vecimpl::checkRange(start, length, size());
    ConstantSP copy = getInstance(length);
    // Appending to an empty vector rebases the row ends to start from 0.
    static_cast<FastArrayVector*>(copy.get())->appendRows(*this, start, length);
    return copy;
}

ConstantSP FastArrayVector::getInstance(INDEX capacity) const {
    capacity = std::max<INDEX>(capacity, 0);
    INDEX rows = size();
    long long perRow = rows > 0 ? values_->size() / rows : 0;
    // Estimates space from the average row: 10 values in 4 rows give 2 per row, so 100 rows
    // reserve 200 values. The limit of 16777216 keeps a few long rows from causing a huge
    // reservation.
    INDEX valueCapacity = static_cast<INDEX>(std::min<long long>(perRow * capacity, 1 << 24));
    VectorSP index = vecimpl::newVector(DT_INT, 0, capacity, 0);
    VectorSP values = values_->getInstance(valueCapacity).staticCast<Vector>();
    return new FastArrayVector(index, values);
}

}  // namespace krv
