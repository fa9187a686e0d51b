// Block-buffered row cursors over the simulator's input tables, and the
// conversion of inserted messages into tables.
//
// Cursors read a column in blocks of Util::BUF_SIZE values through the
// vector's typed block read, so a forward walk pays one virtual call per
// block instead of one per cell.
#pragma once

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "krv/exceptions.h"
#include "krv/table.h"
#include "krv/type_traits.h"
#include "krv/util.h"
#include "krv/vector.h"

namespace krv {
namespace MatchingEnginePlugin {

struct Guid16 {
    unsigned char bytes[16];
};

namespace MESUtil {

// The vector's values [start, start+count) as a pointer into its storage or
// into `buffer`, which the caller sizes to at least `count`.
inline const char* getConstKRVData(const Vector& v, INDEX start, int count, std::vector<char>& buffer) {
    return v.getCharConst(start, count, buffer.data());
}
inline const int* getConstKRVData(const Vector& v, INDEX start, int count, std::vector<int>& buffer) {
    return v.getIntConst(start, count, buffer.data());
}
inline const long long* getConstKRVData(const Vector& v, INDEX start, int count, std::vector<long long>& buffer) {
    return v.getLongConst(start, count, buffer.data());
}
inline const float* getConstKRVData(const Vector& v, INDEX start, int count, std::vector<float>& buffer) {
    return v.getFloatConst(start, count, buffer.data());
}
inline const double* getConstKRVData(const Vector& v, INDEX start, int count, std::vector<double>& buffer) {
    return v.getDoubleConst(start, count, buffer.data());
}
inline KalvString* const* getConstKRVData(const Vector& v, INDEX start, int count,
                                          std::vector<KalvString*>& buffer) {
    return v.getStringConst(start, count, buffer.data());
}

[[noreturn]] void throwOutOfRange(const char* what);

// Time columns. Every time the simulator keeps is in milliseconds since the
// epoch. A NANOTIMESTAMP column (what a pandas datetime64[ns] column becomes)
// is read floored to whole milliseconds, its nulls staying null; any other
// column is read as its 64-bit values, as they are. The reader is picked once
// per column, so the row loops carry no branch on the type.
using LongBlockReader = const long long* (*)(const Vector&, INDEX, int, long long*);
LongBlockReader timeReaderOf(DATA_TYPE type);
inline LongBlockReader timeReaderOf(const Vector& column) { return timeReaderOf(column.getType()); }
inline LongBlockReader timeReaderOf(const ConstantSP& column) { return timeReaderOf(column->getType()); }

// A forward cursor over one plain vector (T = long long or double).
template <class T>
class KRVVectorIter {
public:
    // Reads a block of values into the buffer, or returns the vector's own storage.
    using Reader = const T* (*)(const Vector&, INDEX, int, T*);

    explicit KRVVectorIter(const ConstantSP& value = ConstantSP()) { setVector(value); }

    // Points the cursor at a vector, before its first row; `reader`, when
    // given, reads its blocks instead of the vector's typed block read.
    void setVector(const ConstantSP& value, Reader reader = nullptr) {
        vector_ = value.isNull() ? VectorSP() : value.staticCast<Vector>();
        reader_ = reader;
        buffer_.resize(Util::BUF_SIZE);
        data_ = nullptr;
        blockStart_ = blockEnd_ = 0;
        row_ = -1;
    }

    // Moves to the next row.
    void next() {
        if (++row_ != blockEnd_ || vector_.isNull()) return;
        INDEX size = vector_->size();
        if (row_ >= size) throwOutOfRange("KRVVectorIter out of range");
        blockStart_ = blockEnd_;
        int n = std::min(Util::BUF_SIZE, size - blockStart_);
        if (static_cast<int>(buffer_.size()) < n) buffer_.resize(n);
        data_ = reader_ != nullptr ? reader_(*vector_, blockStart_, n, buffer_.data())
                                   : getConstKRVData(*vector_, blockStart_, n, buffer_);
        blockEnd_ = blockStart_ + n;
    }
    T value() const { return data_[row_ - blockStart_]; }
    int row() const { return row_; }

private:
    VectorSP vector_;
    Reader reader_ = nullptr;
    std::vector<T> buffer_;
    const T* data_ = nullptr;
    int blockStart_ = 0;
    int blockEnd_ = 0;
    int row_ = -1;
};

// A forward cursor over an array-vector column (T = long long or double) that
// bounds the number of values a block may hold to levelLimit per row.
template <class T>
class KRVArrayVectorIter {
public:
    KRVArrayVectorIter(int levelLimit, const std::string& name, const ConstantSP& value = ConstantSP());

    // Points the cursor at another column, before its first row; the buffers are kept.
    void setVector(const ConstantSP& value);
    // Moves to the next row; a row inside the loaded block costs no call.
    // Without a vector every row is a block end, where loadBlock reads nothing.
    void next() {
        if (++row_ == blockEnd_) loadBlock();
    }
    // Values of the current row: count() of them from values(); none before
    // the first row and without a vector.
    const T* values() const { return values_ + (rowEnds_[row_ - 1] - valueBase_); }
    int count() const { return rowEnds_[row_] - rowEnds_[row_ - 1]; }
    int row() const { return row_; }

private:
    // Loads the block starting at the current row, which ends the loaded one.
    void loadBlock();

    VectorSP vector_;
    VectorSP indexVector_;
    VectorSP valueVector_;
    std::vector<int> indexBuffer_;
    std::vector<T> valueBuffer_;
    std::string name_;
    // Row ends by table row: indexBuffer_ holds the end of the row before the
    // block, then the block's row ends, so rowEnds_[r - 1] is row r's start
    // for every row r of the block.
    const int* rowEnds_ = nullptr;
    const T* values_ = nullptr;
    int blockStart_ = 0;
    int blockEnd_ = 0;
    int row_ = -1;
    int valueBase_ = 0;
    int levelLimit_;
};

}  // namespace MESUtil

// A row cursor over a whole table with one typed, block-buffered reader per
// column. Columns of array types get no reader.
class ResultSet {
public:
    template <class T>
    struct Column {
        using Reader = const T* (*)(const Vector&, INDEX, int, T*);
        VectorSP vector;
        Reader reader;
        std::vector<T> buffer;
        const T* data = nullptr;
        int blockStart = 0;
        int blockEnd = 0;
        int size;

        Column(const VectorSP& v, Reader r) : vector(v), reader(r), buffer(Util::BUF_SIZE), size(v->size()) {}
        // Reads another column of the same type from its first row; the buffer is kept.
        void bind(const VectorSP& v) {
            vector = v;
            data = nullptr;
            blockStart = blockEnd = 0;
            size = v.isNull() ? 0 : static_cast<int>(v->size());
        }
        // Makes `row` current and returns its index in `data`.
        int offsetConst(int row) {
            if (row >= blockStart && row < blockEnd) return row - blockStart;
            if (row < 0 || row >= size) throw RuntimeException("Position is out of range.");
            int n = std::min(Util::BUF_SIZE, size - row);
            if (static_cast<int>(buffer.size()) < n) buffer.resize(n);
            data = reader(*vector, row, n, buffer.data());
            blockStart = row;
            blockEnd = row + n;
            return 0;
        }
        T at(int row) {
            int i = offsetConst(row);
            return data[i];
        }
    };

    // One reader per element type; exactly one is set for a readable column.
    struct ReaderSet {
        VectorSP vector;
        std::unique_ptr<Column<char>> charReader;
        std::unique_ptr<Column<short>> shortReader;
        std::unique_ptr<Column<int>> intReader;
        std::unique_ptr<Column<long long>> longReader;
        std::unique_ptr<Column<float>> floatReader;
        std::unique_ptr<Column<double>> doubleReader;
        std::unique_ptr<Column<KalvString*>> stringReader;
        std::unique_ptr<Column<Guid16>> guidReader;
        std::unique_ptr<Column<int>> decimal32Reader;
        std::unique_ptr<Column<long long>> decimal64Reader;
        std::unique_ptr<Column<int128>> decimal128Reader;
        // The 64-bit reader getTime goes through: the long reader, or for a
        // NANOTIMESTAMP column its own reader of whole milliseconds.
        std::unique_ptr<Column<long long>> nanoTimeReader;
        Column<long long>* timeReader = nullptr;
    };

    // An empty cursor, to be pointed at a table by reset().
    ResultSet() : rowCount(0), columnCount(0) {}
    explicit ResultSet(const TableSP& table);

    // Points the cursor at the first row of `table`. When its columns have the
    // types of the previous table's, the readers and their buffers are kept,
    // so a cursor reused for messages of one layout allocates nothing.
    void reset(const TableSP& table);
    // Lets go of the table and its columns; the readers are kept for reset().
    void release();

    long long position = 0;
    int rowCount;
    int columnCount;

    bool hasNext() const { return position < rowCount; }
    void next() {
        if (position < rowCount) ++position;
    }
    // Cell of the current row of a column stored as LONG or, widened as it
    // is (a null INT stays the INT's null value), as INT.
    long long getLong(int col);
    // Time cell of the current row in milliseconds: a 64-bit column through
    // its long reader, a 32-bit one widened as it is.
    long long getTime(int col);
    // Cell of a column stored as DOUBLE or, widened as it is, as FLOAT.
    double getDouble(int col);
    int getInt(int col);
    // DECIMAL128 cell of the current row, unscaled.
    int128 getDecimal128(int col);
    const KalvString& getString(int col);
    ReaderSet& column(int col) { return columns_[col]; }
    DATA_TYPE storageType(int col) const { return types_[col]; }

private:
    // Calls f on each reader of `rs` that is set.
    template <class F>
    static void eachReader(ReaderSet& rs, F f) {
        if (rs.charReader) f(*rs.charReader);
        if (rs.shortReader) f(*rs.shortReader);
        if (rs.intReader) f(*rs.intReader);
        if (rs.longReader) f(*rs.longReader);
        if (rs.floatReader) f(*rs.floatReader);
        if (rs.doubleReader) f(*rs.doubleReader);
        if (rs.stringReader) f(*rs.stringReader);
        if (rs.guidReader) f(*rs.guidReader);
        if (rs.decimal32Reader) f(*rs.decimal32Reader);
        if (rs.decimal64Reader) f(*rs.decimal64Reader);
        if (rs.decimal128Reader) f(*rs.decimal128Reader);
        if (rs.nanoTimeReader) f(*rs.nanoTimeReader);
    }

    TableSP table_;
    std::vector<ReaderSet> columns_;
    std::vector<DATA_TYPE> types_;
    // The declared type of each column (types_ holds the storage type).
    std::vector<DATA_TYPE> logicalTypes_;
};

// The cursor one order message is read through: the engine's own cursor,
// kept between messages and pointed at the table, or, for a message inserted
// from inside an output callback of another one, a cursor of its own.
class OrderCursorScope {
public:
    OrderCursorScope(ResultSet& own, bool& reading, const TableSP& table) : reading_(reading), nested_(reading) {
        if (nested_) {
            owned_.reset(new ResultSet(table));
            cursor_ = owned_.get();
        } else {
            own.reset(table);
            cursor_ = &own;
        }
        reading_ = true;
    }
    ~OrderCursorScope() {
        if (!nested_) cursor_->release();
        reading_ = nested_;
    }
    OrderCursorScope(const OrderCursorScope&) = delete;
    OrderCursorScope& operator=(const OrderCursorScope&) = delete;

    ResultSet& cursor() { return *cursor_; }
    // True when another message of the engine is being read meanwhile.
    bool nested() const { return nested_; }

private:
    bool& reading_;
    const bool nested_;
    std::unique_ptr<ResultSet> owned_;
    ResultSet* cursor_ = nullptr;
};

// Turns an inserted message into a table with the given column names: a
// table is returned as it is; a tuple gives one column per item.
TableSP createTableWithDataExtra(const ConstantSP& data, const std::vector<std::string>& columnNames);

}  // namespace MatchingEnginePlugin
}  // namespace krv
