// Column iterators: read one engine vector (a table column) in blocks.
//
// KRVIterator is the base every schema reader holds; VectorIterator<T> reads
// a plain column of int (INT, DATE), long long (LONG, TIMESTAMP,
// NANOTIMESTAMP), double, int128 (DECIMAL128 raw at the column's own scale) or
// KalvString* (SYMBOL, STRING) in blocks of 4096 bytes, and
// VectorIterator<std::vector<E>> (E = double, long long, int128) reads an
// array-vector column (a FastArrayVector) one row (a run of values) at a time
// in blocks of about 512 values (256 for DECIMAL128[]).
//
// Reading protocols, both supported:
//   - stepping a plain column: read *current, then step(); the next block is
//     loaded when the block end is reached while rows remain;
//   - positioning: setIndex(row) in any order, then read current (and, for
//     array rows, valueCount values). A row inside the loaded block costs a
//     pointer move; any other row loads a block starting there.
// Past the end: a plain iterator's current becomes null (position kept); an
// array iterator stays on its row. An empty column positions nowhere.
// Array blocks hold at least 2 rows; the row-length estimate is at least 1,
// and the value buffer grows when a block's values do not fit.
#pragma once

#include <algorithm>
#include <cstddef>
#include <memory>
#include <type_traits>
#include <vector>

#include "krv/array_vector.h"
#include "krv/exceptions.h"
#include "krv/vector.h"

namespace krv {

class KRVIterator {
public:
    // What a reader reads, so schema readers can check a reader without RTTI.
    enum Kind { INT32, INT64, FLOAT64, DECIMAL128, TEXT, DOUBLE_ROWS, LONG_ROWS, DECIMAL128_ROWS };

    KRVIterator(VectorSP col, Kind k) : column(std::move(col)), kind(k) {}
    virtual ~KRVIterator() = default;
    virtual void setIndex(size_t row) { (void)row; }

    VectorSP column;        // the column read (an array column's flat values)
    Kind kind;
    size_t blockSize = 0;   // rows per block
    size_t position = 0;    // the current row
    size_t blockStart = 0;  // the loaded block is rows [blockStart, blockEnd)
    size_t blockEnd = 0;
    size_t rowCount = 0;
};

namespace iterimpl {

template <class T> struct Traits;
template <> struct Traits<int> {
    static constexpr size_t BLOCK = 1024;
    static constexpr KRVIterator::Kind KIND = KRVIterator::INT32;
    static const int* read(const Vector& v, size_t s, size_t n, int* buf) {
        return v.getIntConst(static_cast<INDEX>(s), static_cast<int>(n), buf);
    }
};
template <> struct Traits<long long> {
    static constexpr size_t BLOCK = 512;
    static constexpr KRVIterator::Kind KIND = KRVIterator::INT64;
    static const long long* read(const Vector& v, size_t s, size_t n, long long* buf) {
        return v.getLongConst(static_cast<INDEX>(s), static_cast<int>(n), buf);
    }
};
template <> struct Traits<double> {
    static constexpr size_t BLOCK = 512;
    static constexpr KRVIterator::Kind KIND = KRVIterator::FLOAT64;
    static const double* read(const Vector& v, size_t s, size_t n, double* buf) {
        return v.getDoubleConst(static_cast<INDEX>(s), static_cast<int>(n), buf);
    }
};
template <> struct Traits<int128> {
    static constexpr size_t BLOCK = 256;
    static constexpr KRVIterator::Kind KIND = KRVIterator::DECIMAL128;
    static const int128* read(const Vector& v, size_t s, size_t n, int128* buf) {
        return v.getDecimal128Const(static_cast<INDEX>(s), static_cast<int>(n), v.getExtraParamForType(), buf);
    }
};
template <> struct Traits<KalvString*> {
    static constexpr size_t BLOCK = 512;
    static constexpr KRVIterator::Kind KIND = KRVIterator::TEXT;
    static KalvString* const* read(const Vector& v, size_t s, size_t n, KalvString** buf) {
        return v.getStringConst(static_cast<INDEX>(s), static_cast<int>(n), buf);
    }
};

template <class E> struct RowTraits;
template <> struct RowTraits<double> {
    static constexpr size_t BUDGET = 512;
    static constexpr KRVIterator::Kind KIND = KRVIterator::DOUBLE_ROWS;
};
template <> struct RowTraits<long long> {
    static constexpr size_t BUDGET = 512;
    static constexpr KRVIterator::Kind KIND = KRVIterator::LONG_ROWS;
};
template <> struct RowTraits<int128> {
    static constexpr size_t BUDGET = 256;
    static constexpr KRVIterator::Kind KIND = KRVIterator::DECIMAL128_ROWS;
};

}  // namespace iterimpl

// A plain column.
template <class T>
class VectorIterator : public KRVIterator {
public:
    using Traits = iterimpl::Traits<T>;

    explicit VectorIterator(const VectorSP& col) : KRVIterator(col, Traits::KIND) {
        rowCount = static_cast<size_t>(std::max<INDEX>(0, column->size()));
        blockSize = Traits::BLOCK;
        blockBuffer.resize(blockSize);
        setIndex(0);
    }

    void setIndex(size_t row) override {
        if (row >= blockStart && row < blockEnd) {
            blockData = blockBase + (row - blockStart);
            position = row;
            current = blockData;
            return;
        }
        if (row >= rowCount) {
            current = nullptr;
            return;
        }
        blockBuffer.resize(blockSize);
        const size_t n = std::min(rowCount - row, blockSize);
        blockBase = Traits::read(*column, row, n, blockBuffer.data());
        blockStart = row;
        blockEnd = row + n;
        blockData = blockBase;
        position = row;
        current = blockData;
    }

    // Moves to the next row after reading *current (the stepping protocol).
    void step() {
        ++current;
        ++position;
        if (position == blockEnd && position < rowCount) setIndex(position);
    }
    // True while current stands on a row of the column.
    bool valid() const { return current != nullptr && position < rowCount; }

    const T* current = nullptr;
    std::vector<T> blockBuffer;
    const T* blockData = nullptr;

private:
    const T* blockBase = nullptr;  // the loaded block's first row
};

// An array-vector column: one run of values per row.
template <class E>
class VectorIterator<std::vector<E>> : public KRVIterator {
public:
    using Traits = iterimpl::RowTraits<E>;

    // Throws RuntimeException unless `col` is a FastArrayVector.
    explicit VectorIterator(const VectorSP& col) : KRVIterator(VectorSP(), Traits::KIND) {
        auto* av = dynamic_cast<FastArrayVector*>(col.get());
        if (!av) throw RuntimeException("[PLUGIN::BACKTEST] An array row reader needs an array vector column.");
        column = av->getValueVector();
        indexVector = av->getIndexVector();
        rowCount = static_cast<size_t>(std::max<INDEX>(0, av->size()));
        const size_t values = static_cast<size_t>(std::max<INDEX>(0, column->size()));
        const size_t average = rowCount ? std::max<size_t>(1, values / rowCount) : 1;
        blockSize = std::max<size_t>(2, Traits::BUDGET / average);
        blockBuffer.resize(blockSize * average);
        indexBuffer.resize(blockSize + 1);
        setIndex();
    }

    void setIndex() { setIndex(0); }

    void setIndex(size_t row) override {
        if (row >= rowCount) return;
        if (!(row >= blockStart && row < blockEnd)) load(row);
        const size_t k = row - blockStart;
        indexEntry = &indexBuffer[k + 1];
        valueCount = static_cast<long long>(indexBuffer[k + 1]) - indexBuffer[k];
        blockData = valueBase + (indexBuffer[k] - indexBuffer[0]);
        current = blockData;
        position = row;
    }

    const E* current = nullptr;
    long long valueCount = 0;
    std::vector<E> blockBuffer;
    const E* blockData = nullptr;
    VectorSP indexVector;
    std::vector<int> indexBuffer;  // row ends: entry 0 ends the row before the block
    const int* indexEntry = nullptr;

private:
    // Loads rows [row, row + blockSize) (capped at the end): their index
    // entries with the end of the row before, and their values.
    void load(size_t row) {
        const size_t n = std::min(blockSize, rowCount - row);
        if (row == 0) {
            indexBuffer[0] = 0;
            const int* ends = indexVector->getIntConst(0, static_cast<int>(n), indexBuffer.data() + 1);
            if (ends != indexBuffer.data() + 1) std::copy(ends, ends + n, indexBuffer.begin() + 1);
        } else {
            const int* ends =
                indexVector->getIntConst(static_cast<INDEX>(row - 1), static_cast<int>(n + 1), indexBuffer.data());
            if (ends != indexBuffer.data()) std::copy(ends, ends + n + 1, indexBuffer.begin());
        }
        const size_t first = static_cast<size_t>(indexBuffer[0]);
        const size_t count = static_cast<size_t>(indexBuffer[n]) - first;
        if (count > blockBuffer.size()) blockBuffer.resize(count);
        valueBase = count ? readValues(first, count) : blockBuffer.data();
        blockStart = row;
        blockEnd = row + n;
    }

    const E* readValues(size_t first, size_t count) {
        const INDEX s = static_cast<INDEX>(first);
        const int n = static_cast<int>(count);
        if constexpr (std::is_same<E, double>::value) return column->getDoubleConst(s, n, blockBuffer.data());
        else if constexpr (std::is_same<E, long long>::value) return column->getLongConst(s, n, blockBuffer.data());
        else return column->getDecimal128Const(s, n, column->getExtraParamForType(), blockBuffer.data());
    }

    const E* valueBase = nullptr;
};

using KRVIteratorSP = std::shared_ptr<KRVIterator>;

}  // namespace krv
