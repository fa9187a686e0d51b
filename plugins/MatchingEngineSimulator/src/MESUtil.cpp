/*
 * Reads columns in blocks through typed readers and turns loosely shaped input into a table.
 * KRVArrayVectorIter walks an array vector forward, keeping the row ends and values of one block
 * at a time. ResultSet chooses a reader per column from its storage type, and its getters read the
 * row at the shared cursor `position`; reset() rebinds those readers to a new table and release()
 * lets the data go while keeping them. createTableWithDataExtra accepts a table or a tuple and
 * makes each tuple item into one column.
 */
#include "MESUtil.h"

#include <cstring>

#include "krv/array_vector.h"
#include "krv/constant.h"
#include "krv/util.h"

namespace krv {
namespace MatchingEnginePlugin {

namespace MESUtil {

const char* const PREFIX = "[PLUGIN::MatchingEngineSimulator]: ";

void throwOutOfRange(const char* what) { throw RuntimeException(std::string(PREFIX) + what); }

namespace {

constexpr long long NANOS_PER_MILLI = TypeTraits<DT_TIMESTAMP>::NANOS_PER_UNIT;

const long long* readLongs(const Vector& v, INDEX start, int count, long long* buffer) {
    return v.getLongConst(start, count, buffer);
}

// Nanoseconds floored to milliseconds (toward minus infinity, so a time
// before the epoch keeps its millisecond); the null stays null.
const long long* readNanosAsMillis(const Vector& v, INDEX start, int count, long long* buffer) {
    // The getter may return the vector's own memory instead of the buffer, so the results go to
    // buffer and the column stays unchanged. Reading and writing the same index also works when
    // both are the same array.
    const long long* nanos = v.getLongConst(start, count, buffer);
    for (int i = 0; i < count; ++i) {
        const long long n = nanos[i];
        // Integer division rounds toward zero, so a negative remainder takes one more off: -1 ns
        // gives 0 - 1 = -1 ms, while -1,000,000 ns has no remainder and stays at -1 ms. 1,999,999
        // ns gives 1 ms.
        const long long q = n / NANOS_PER_MILLI - (n % NANOS_PER_MILLI < 0 ? 1 : 0);
        buffer[i] = n == NULL_LONG ? NULL_LONG : q;
    }
    return buffer;
}

}  // namespace

// Nanosecond columns are brought to milliseconds; every other type is handed on in its own unit.
LongBlockReader timeReaderOf(DATA_TYPE type) {
    return type == DT_NANOTIMESTAMP ? readNanosAsMillis : readLongs;
}

// The index buffer has one slot more than a block has rows: slot 0 holds the end of the row before
// the block, so a row's start can be read as the previous row's end.
template <class T>
KRVArrayVectorIter<T>::KRVArrayVectorIter(int levelLimit, const std::string& name, const ConstantSP& value)
    : indexBuffer_(Util::BUF_SIZE + 1), name_(name), levelLimit_(levelLimit) {
    setVector(value);
}

template <class T>
void KRVArrayVectorIter<T>::setVector(const ConstantSP& value) {
    // Everything is cleared before the new value is checked, so a value that is refused leaves the
    // iterator without a vector instead of with the old one.
    vector_ = VectorSP();
    indexVector_ = VectorSP();
    valueVector_ = VectorSP();
    values_ = nullptr;
    blockStart_ = blockEnd_ = 0;
    row_ = -1;
    valueBase_ = 0;
    // Before the first row: no values.
    indexBuffer_[0] = indexBuffer_[1] = 0;
    // With row_ at -1, rowEnds_[-1] is slot 1 and rowEnds_[-2] is slot 0. Both are zero, so the
    // position before the first row looks like an empty row.
    rowEnds_ = indexBuffer_.data() + 2;
    // A null value is accepted: loadBlock then serves an empty row for each step.
    if (value.isNull()) return;
    const FastArrayVector* av = dynamic_cast<const FastArrayVector*>(value.get());
    if (av == nullptr) throw RuntimeException(std::string(PREFIX) + name_ + " must be an array vector.");
    vector_ = value.staticCast<Vector>();
    indexVector_ = av->getIndexVector();
    valueVector_ = av->getValueVector();
}

// Loads the block that follows the current one. It starts at blockEnd_, not at row_, so it
// contains row_ only if the rows are taken in order.
template <class T>
void KRVArrayVectorIter<T>::loadBlock() {
    if (vector_.isNull()) {
        // no vector: the row moves on, nothing is read
        blockStart_ = row_;
        // The block is one row long, so the next row comes back here. The shifted pointer makes
        // rowEnds_[row_ - 1] and rowEnds_[row_] the two zero slots.
        blockEnd_ = row_ + 1;
        indexBuffer_[0] = indexBuffer_[1] = 0;
        rowEnds_ = indexBuffer_.data() + 1 - row_;
        return;
    }
    INDEX rows = vector_->size();
    if (row_ >= rows) throwOutOfRange("KRVArrayVectorIter out of range");
    // Must be read before the block bounds move and the buffer is refilled, since the last end of
    // the old block lives in that buffer.
    valueBase_ = blockEnd_ == 0 ? 0 : rowEnds_[blockEnd_ - 1];
    blockStart_ = blockEnd_;
    int n = std::min(Util::BUF_SIZE, rows - blockStart_);
    blockEnd_ = blockStart_ + n;
    if (static_cast<int>(indexBuffer_.size()) < n + 1) indexBuffer_.resize(n + 1);
    int* ends = indexBuffer_.data() + 1;
    const int* read = indexVector_->getIntConst(blockStart_, n, ends);
    // The ends are copied even when the vector offers its own memory, because slot 0 must sit
    // directly in front of them.
    if (read != ends) std::memcpy(ends, read, static_cast<size_t>(n) * sizeof(int));
    indexBuffer_[0] = valueBase_;
    // The pointer is shifted so that it takes absolute row numbers. For a block starting at row
    // 100, rowEnds_[100] is ends[0] and rowEnds_[99] is slot 0, the value base.
    rowEnds_ = ends - blockStart_;
    int total = ends[n - 1] - valueBase_;
    // The limit applies to the block as a whole: with a limit of 10, three rows may hold 30 values
    // between them. The product is taken in long long so that it cannot overflow an int.
    if (static_cast<long long>(n) * levelLimit_ < total)
        throw RuntimeException(std::string(PREFIX) + name_ + " value size exceed limit size " +
                               std::to_string(levelLimit_));
    if (static_cast<int>(valueBuffer_.size()) < total) valueBuffer_.resize(total);
    // The values start at valueBase_, so the value at absolute offset k is values_[k -
    // valueBase_]. A block of empty rows reads nothing.
    values_ = total == 0 ? valueBuffer_.data() : getConstKRVData(*valueVector_, valueBase_, total, valueBuffer_);
}

// The member bodies are in this source file, so other sources can link just the element types
// instantiated here.
template class KRVArrayVectorIter<long long>;
template class KRVArrayVectorIter<double>;

}  // namespace MESUtil

namespace {

// These adapters give the vector getters one common shape, so that a Column can hold any of them
// as a function pointer. The result may point at the buffer or into the vector, so use the
// returned pointer.
const char* readChar(const Vector& v, INDEX s, int n, char* b) { return v.getCharConst(s, n, b); }
const char* readBool(const Vector& v, INDEX s, int n, char* b) { return v.getBoolConst(s, n, b); }
const short* readShort(const Vector& v, INDEX s, int n, short* b) { return v.getShortConst(s, n, b); }
const int* readInt(const Vector& v, INDEX s, int n, int* b) { return v.getIntConst(s, n, b); }
const long long* readLong(const Vector& v, INDEX s, int n, long long* b) { return v.getLongConst(s, n, b); }
const float* readFloat(const Vector& v, INDEX s, int n, float* b) { return v.getFloatConst(s, n, b); }
const double* readDouble(const Vector& v, INDEX s, int n, double* b) { return v.getDoubleConst(s, n, b); }
KalvString* const* readString(const Vector& v, INDEX s, int n, KalvString** b) { return v.getStringConst(s, n, b); }
const Guid16* readGuid(const Vector& v, INDEX s, int n, Guid16* b) {
    return reinterpret_cast<const Guid16*>(v.getBinaryConst(s, n, 16, reinterpret_cast<unsigned char*>(b)));
}
// The raw readers fetch a decimal's stored integer without applying its scale. The byte count must
// equal the column's unit length.
const int* readRaw4(const Vector& v, INDEX s, int n, int* b) {
    return reinterpret_cast<const int*>(v.getBinaryConst(s, n, 4, reinterpret_cast<unsigned char*>(b)));
}
const long long* readRaw8(const Vector& v, INDEX s, int n, long long* b) {
    return reinterpret_cast<const long long*>(v.getBinaryConst(s, n, 8, reinterpret_cast<unsigned char*>(b)));
}
const int128* readRaw16(const Vector& v, INDEX s, int n, int128* b) {
    return reinterpret_cast<const int128*>(v.getBinaryConst(s, n, 16, reinterpret_cast<unsigned char*>(b)));
}

[[noreturn]] void missingReader(int col, const char* what) {
    throw RuntimeException("the data for index " + std::to_string(col) + what);
}

}  // namespace

// Fails on a null or non-vector column, or on a storage type without a reader, so an unsuitable
// table is refused before any row is read.
ResultSet::ResultSet(const TableSP& table)
    : rowCount(table->rows()), columnCount(table->columns()), table_(table), columns_(columnCount) {
    types_.reserve(columnCount);
    logicalTypes_.reserve(columnCount);
    for (int i = 0; i < columnCount; ++i) {
        ReaderSet& rs = columns_[i];
        ConstantSP col = table->getColumn(i);
        if (col.isNull() || !col->isVector()) throw RuntimeException("ResultSet needs a table of vectors.");
        rs.vector = col.staticCast<Vector>();
        DATA_TYPE raw = rs.vector->getRawType();
        // Both types are kept: the storage type drives the getters, and reset() compares the two
        // to decide whether the readers still fit.
        types_.push_back(raw);
        logicalTypes_.push_back(rs.vector->getType());
        const VectorSP& v = rs.vector;
        switch (raw) {
            case DT_BOOL: rs.charReader.reset(new Column<char>(v, readBool)); break;
            case DT_CHAR: rs.charReader.reset(new Column<char>(v, readChar)); break;
            case DT_SHORT: rs.shortReader.reset(new Column<short>(v, readShort)); break;
            case DT_INT:
                // Symbols are stored as ints but read as text, so a SYMBOL column gets no int
                // reader and getInt refuses it.
                if (v->getType() == DT_SYMBOL)
                    rs.stringReader.reset(new Column<KalvString*>(v, readString));
                else
                    rs.intReader.reset(new Column<int>(v, readInt));
                break;
            case DT_LONG:
            case DT_TIMESTAMP:
                rs.longReader.reset(new Column<long long>(v, readLong));
                // A nanosecond column has two readers: getLong returns the stored nanoseconds,
                // getTime the milliseconds. timeReader merely points at one of the readers held in
                // the same set.
                if (v->getType() == DT_NANOTIMESTAMP) {
                    rs.nanoTimeReader.reset(new Column<long long>(v, MESUtil::timeReaderOf(*v)));
                    rs.timeReader = rs.nanoTimeReader.get();
                } else {
                    rs.timeReader = rs.longReader.get();
                }
                break;
            case DT_FLOAT: rs.floatReader.reset(new Column<float>(v, readFloat)); break;
            case DT_DOUBLE: rs.doubleReader.reset(new Column<double>(v, readDouble)); break;
            case DT_STRING:
            case DT_BLOB:
                rs.stringReader.reset(new Column<KalvString*>(v, readString));
                break;
            case DT_INT128: rs.guidReader.reset(new Column<Guid16>(v, readGuid)); break;
            case DT_DECIMAL:
                // Decimals of four and eight bytes share one type code, so the unit length tells
                // them apart.
                if (v->getUnitLength() == 4)
                    rs.decimal32Reader.reset(new Column<int>(v, readRaw4));
                else
                    rs.decimal64Reader.reset(new Column<long long>(v, readRaw8));
                break;
            case DT_DECIMAL128: rs.decimal128Reader.reset(new Column<int128>(v, readRaw16)); break;
            default:
                // Array columns pass without a reader; the vector stays in the set, but the scalar
                // getters throw for them.
                if (raw >= ARRAY_TYPE_BASE || v->getType() >= ARRAY_TYPE_BASE) break;
                throw RuntimeException("ResultSet doesn't support data type " + Util::getDataTypeString(v->getType()));
        }
    }
}

// Rebinds the existing readers when column count, types and decimal widths all match; otherwise
// the whole set is built anew.
void ResultSet::reset(const TableSP& table) {
    const int columns = static_cast<int>(table->columns());
    bool same = columns == columnCount && static_cast<int>(columns_.size()) == columns;
    for (int i = 0; same && i < columns; ++i) {
        ConstantSP col = table->getColumn(i);
        same = !col.isNull() && col->isVector() && col->getType() == logicalTypes_[i] &&
               static_cast<const Vector&>(*col).getRawType() == types_[i];
        // A DECIMAL column's reader follows its unit width.
        if (same && types_[i] == DT_DECIMAL)
            same = (columns_[i].decimal32Reader != nullptr) == (static_cast<const Vector&>(*col).getUnitLength() == 4);
        // Vectors are replaced while the check is still running. If a later column differs, the
        // rebuild replaces them all.
        if (same) columns_[i].vector = col.staticCast<Vector>();
    }
    if (!same) {
        *this = ResultSet(table);
        return;
    }
    table_ = table;
    rowCount = static_cast<int>(table->rows());
    position = 0;
    // Readers are bound after every column has passed, so they pick up the new vectors together
    // with the cursor at row 0.
    for (ReaderSet& rs : columns_) eachReader(rs, [&](auto& column) { column.bind(rs.vector); });
}

// Drops the references to the table and its columns but keeps the types and readers, so a later
// reset() with the same layout only has to rebind. No row may be read in between.
void ResultSet::release() {
    table_ = TableSP();
    rowCount = 0;
    position = 0;
    for (ReaderSet& rs : columns_) {
        rs.vector = VectorSP();
        eachReader(rs, [](auto& column) { column.bind(VectorSP()); });
    }
}

// By the column's storage code alone: LONG storage through the long reader,
// anything else through the int reader with its value widened as it is (a
// TIMESTAMP column, stored under its own code, is read through its reader set).
long long ResultSet::getLong(int col) {
    ReaderSet& rs = columns_[col];
    int row = static_cast<int>(position);
    if (types_[col] == DT_LONG) {
        if (!rs.longReader) missingReader(col, " must be type of long");
        return rs.longReader->at(row);
    }
    if (!rs.intReader) missingReader(col, " must be type of long or int");
    // A null int is widened too, so it arrives as NULL_INT and not as NULL_LONG.
    return rs.intReader->at(row);
}

// Columns with a time reader give milliseconds for nanosecond data, so 1,500,000 ns reads as 1.
// Others, such as times stored as ints, go through getLong.
long long ResultSet::getTime(int col) {
    ReaderSet& rs = columns_[col];
    if (rs.timeReader) return rs.timeReader->at(static_cast<int>(position));
    return getLong(col);
}

// DOUBLE storage through the double reader, anything else through the float
// reader with its value widened as it is.
double ResultSet::getDouble(int col) {
    ReaderSet& rs = columns_[col];
    int row = static_cast<int>(position);
    if (types_[col] == DT_DOUBLE) {
        if (!rs.doubleReader) missingReader(col, " must be type of double");
        return rs.doubleReader->at(row);
    }
    if (!rs.floatReader) missingReader(col, " must be type of double or float");
    // As with the ints, a null float keeps the float null's value when widened.
    return rs.floatReader->at(row);
}

// Accepts INT storage alone: CHAR, SHORT and SYMBOL columns have no int reader and throw.
int ResultSet::getInt(int col) {
    ReaderSet& rs = columns_[col];
    if (!rs.intReader) missingReader(col, " must be type of int");
    return rs.intReader->at(static_cast<int>(position));
}

// Returns the unscaled integer; the caller must get the scale from elsewhere.
int128 ResultSet::getDecimal128(int col) {
    ReaderSet& rs = columns_[col];
    if (!rs.decimal128Reader) missingReader(col, " must be type of decimal128");
    return rs.decimal128Reader->at(static_cast<int>(position));
}

// Serves STRING, BLOB and SYMBOL columns. The result is a reference, so do not keep it past
// reset() or release().
const KalvString& ResultSet::getString(int col) {
    ReaderSet& rs = columns_[col];
    if (!rs.stringReader) missingReader(col, " must be type of string");
    return *rs.stringReader->at(static_cast<int>(position));
}

namespace {

// Returns the exception without throwing it; the caller writes the throw.
RuntimeException messageError(const std::string& text) { return RuntimeException(std::string(MESUtil::PREFIX) + text); }

// One-element vector of the scalar's type holding it; a VOID scalar gives a BOOL null.
ConstantSP scalarColumn(const ConstantSP& item) {
    if (item->getType() == DT_VOID) {
        VectorSP v = Util::createVector(DT_BOOL, 1);
        v->setNull(0);
        return v;
    }
    // The vector starts empty and takes the scalar by append; the extra parameter carries a
    // decimal's scale over to the column.
    VectorSP v = Util::createVector(item->getType(), 0, 1, true, item->getExtraParamForType());
    if (v.isNull() || !v->append(item))
        throw messageError("The item of type " + Util::getDataTypeString(item->getType()) + " cannot be a column. ");
    return v;
}

bool isNumericCategory(DATA_CATEGORY c) { return c == LOGICAL || c == INTEGRAL || c == FLOATING || c == DENARY; }

}  // namespace

// Each tuple item becomes one column, in the order of columnNames. Problems are thrown, and the
// table is made last, once all columns agree in length.
TableSP createTableWithDataExtra(const ConstantSP& data, const std::vector<std::string>& columnNames) {
    // A table goes through as it is: columnNames is not compared with its columns.
    if (!data.isNull() && data->isTable()) return data.staticCast<Table>();
    if (data.isNull() || !data->isTuple()) throw messageError("The inserted data must be a tuple or a table. ");
    INDEX size = data->size();
    if (size != static_cast<INDEX>(columnNames.size()))
        throw messageError("The size of tuple data is not equal to the size of dummy table. ");
    if (size == 0) throw messageError("The size of tuple data cannot be 0. ");
    std::vector<ConstantSP> columns;
    columns.reserve(size);
    for (INDEX i = 0; i < size; ++i) {
        ConstantSP item = data->get(i);
        if (item->isScalar()) {
            columns.push_back(scalarColumn(item));
        } else if (item->isTuple()) {
            if (item->size() == 0) throw messageError("The size of an item in a tuple data cannot be 0. ");
            ConstantSP first = item->get(0);
            // The first element decides for the whole item. Text and time values are not numeric,
            // so such a tuple is taken further down as a column with one row per element.
            if (isNumericCategory(first->getCategory())) {
                // A vector of levels: one row of an array vector.
                VectorSP values;
                if (first->isScalar()) {
                    // A tuple of scalar levels: all of them make the row.
                    values = scalarColumn(first).staticCast<Vector>();
                    // The levels 10.1, 10.2 and 10.3 end up as one vector of three values with the
                    // index {3}, which is a single row. A level that the first one's type cannot
                    // take is refused.
                    for (INDEX k = 1; k < item->size(); ++k) {
                        ConstantSP level = item->get(k);
                        if (!level->isScalar() || !values->append(level))
                            throw messageError("The levels of a tuple item must be scalars of one type. ");
                    }
                } else {
                    values = first.staticCast<Vector>();
                }
                if (!values->isVector() || values->isArrayVector())
                    throw messageError("The item of data must be array vector, vector or tuple when the item of inserted data is not scalar.");
                VectorSP index = Util::createVector(DT_INT, 1);
                // With a single row, its end offset equals the number of values.
                index->setInt(0, values->size());
                columns.push_back(ConstantSP(new FastArrayVector(index, values)));
            } else {
                columns.push_back(item);
            }
        } else if (item->isArrayVector()) {
            // An array vector keeps all its rows, so it may bring several rows at once.
            columns.push_back(item);
        } else if (item->isVector()) {
            // A plain vector stands for one cell. Five levels must come as a tuple or an array
            // vector, since a vector of five is refused here.
            if (item->size() != 1) throw messageError("The size of an item in a vector data must be 1. ");
            columns.push_back(item.staticCast<Vector>()->getSubVector(0, 1));
        } else {
            throw messageError("The item of data must be array vector, vector or tuple when the item of inserted data is not scalar.");
        }
    }
    // Column 0 sets the row count. A scalar gives one row, so it cannot stand beside an array
    // vector of three rows, whereas a tuple of three strings can.
    INDEX rows = columns[0]->size();
    for (INDEX i = 1; i < size; ++i) {
        if (columns[i]->size() != rows)
            throw messageError("The items of tuple data must give columns of the same length: column " +
                               columnNames[i] + " has " + std::to_string(columns[i]->size()) + " rows, column " +
                               columnNames[0] + " has " + std::to_string(rows) + ". ");
    }
    return Util::createTable(columnNames, columns);
}

}  // namespace MatchingEnginePlugin
}  // namespace krv
