// The engine's vector interface: typed columns, pairs and matrices.
//
// A vector stores one data type. Fast vectors of fixed-width types keep their
// elements contiguous; bulk reads and appends copy whole runs. A pair is a
// vector of two elements in form PAIR; a matrix is a vector in form MATRIX
// whose cells are stored column by column.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "krv/column_homes.h"
#include "krv/constant.h"

namespace krv {

class Vector : public Constant {
public:
    Vector(DATA_TYPE type, DATA_FORM form = DF_VECTOR) : Constant(type, form) {}

    // ---- size and capacity -------------------------------------------------
    virtual INDEX capacity() const = 0;
    virtual bool reserve(INDEX capacity) = 0;
    // Grows with null elements or shrinks; capacity is kept when it suffices.
    virtual bool resize(INDEX size) = 0;
    // Removes every element; the object (and its handle) stays.
    virtual void clear() = 0;
    INDEX rows() const override;
    INDEX columns() const override;
    // Form flips keep the cells; a flip to MATRIX needs a size that is a
    // multiple of the column count (1 unless reshaped).
    void setForm(DATA_FORM form) override;

    // ---- elements by index values ----------------------------------------------
    // An index scalar gives that element; an index vector gives a vector of the
    // elements at its positions (a null or out-of-range position gives a null).
    ConstantSP get(const ConstantSP& index) const override;
    bool set(const ConstantSP& index, const ConstantSP& value) override;
    using Constant::get;
    // "[1,2,3]" (texts quoted), "1 : 2" for a pair, one line per row for a matrix.
    // Values nested more than 100 ANY levels deep print as "...". Past
    // 1,000,000 elements only the first and last 10 elements (of a matrix:
    // rows, and cells of a row) print, around "...".
    std::string getString() const override;
    ConstantSP getIterator(const ConstantSP& self) const override;

    // ---- appends (false = refused, nothing appended) ------------------------
    // A scalar, or every element of a vector (converted to this vector's type).
    // An ANY vector stores the value given as one element, whatever its form
    // (append(v, 0, v->size()) appends a vector's elements one by one).
    // For an array vector: a one-element ANY vector holding a row, or a whole array vector.
    virtual bool append(const ConstantSP& value);
    virtual bool append(const ConstantSP& value, INDEX start, INDEX length);
    virtual bool appendBool(const char* buf, int len);
    virtual bool appendChar(const char* buf, int len);
    virtual bool appendShort(const short* buf, int len);
    virtual bool appendInt(const int* buf, int len);
    virtual bool appendLong(const long long* buf, int len);
    virtual bool appendIndex(const INDEX* buf, int len) { return appendInt(buf, len); }
    virtual bool appendFloat(const float* buf, int len);
    virtual bool appendDouble(const double* buf, int len);
    virtual bool appendString(const std::string* buf, int len);
    virtual bool appendString(const char** buf, int len);
    // Texts of exact lengths (zero bytes kept): STRING and BLOB store each
    // element once from its bytes; SYMBOL resolves the batch in its symbol base
    // at once. The empty text is null. The texts must not view this vector.
    virtual bool appendString(const std::string_view* texts, int n);
    // Raw units of `unitLength` bytes: 16-byte types (16), decimals (4, 8 or 16;
    // unscaled values at this vector's scale).
    virtual bool appendBinary(const unsigned char* buf, int len, int unitLength);

    // ---- width-changing reads: converted; a null becomes the target's sentinel ----
    virtual bool getBool(INDEX start, int len, char* buf) const;
    virtual bool getChar(INDEX start, int len, char* buf) const;
    virtual bool getShort(INDEX start, int len, short* buf) const;
    virtual bool getInt(INDEX start, int len, int* buf) const;
    virtual bool getLong(INDEX start, int len, long long* buf) const;
    virtual bool getIndex(INDEX start, int len, INDEX* buf) const { return getInt(start, len, buf); }
    virtual bool getFloat(INDEX start, int len, float* buf) const;
    virtual bool getDouble(INDEX start, int len, double* buf) const;
    virtual bool getString(INDEX start, int len, std::string* buf) const;
    // Decimal values of [start, start+len) as unscaled values at `scale`.
    virtual bool getDecimal32(INDEX start, int len, int scale, int* buf) const;
    virtual bool getDecimal64(INDEX start, int len, int scale, long long* buf) const;
    virtual bool getDecimal128(INDEX start, int len, int scale, int128* buf) const;
    using Constant::getBool;
    using Constant::getChar;
    using Constant::getShort;
    using Constant::getInt;
    using Constant::getLong;
    using Constant::getIndex;
    using Constant::getFloat;
    using Constant::getDouble;
    using Constant::getString;
    using Constant::getDecimal32;
    using Constant::getDecimal64;
    using Constant::getDecimal128;

    // ---- read-only windows: point into own storage when possible, else fill buf ----
    virtual const char* getBoolConst(INDEX start, int len, char* buf) const;
    virtual const char* getCharConst(INDEX start, int len, char* buf) const;
    virtual const short* getShortConst(INDEX start, int len, short* buf) const;
    virtual const int* getIntConst(INDEX start, int len, int* buf) const;
    virtual const long long* getLongConst(INDEX start, int len, long long* buf) const;
    virtual const INDEX* getIndexConst(INDEX start, int len, INDEX* buf) const { return getIntConst(start, len, buf); }
    virtual const float* getFloatConst(INDEX start, int len, float* buf) const;
    virtual const double* getDoubleConst(INDEX start, int len, double* buf) const;
    // Zero-terminated texts (STRING, BLOB, SYMBOL).
    virtual char** getStringConst(INDEX start, int len, char** buf) const;
    virtual KalvString** getStringConst(INDEX start, int len, KalvString** buf) const;
    // Texts of exact lengths (STRING, BLOB, SYMBOL; VOID gives empty texts),
    // viewing the vector's storage until it next changes; false for other
    // types or a range outside the vector.
    virtual bool getStringView(INDEX start, int len, std::string_view* buf) const;
    // Raw units of 4, 8 or 16 bytes.
    virtual const unsigned char* getBinaryConst(INDEX start, int len, int unitLength, unsigned char* buf) const;
    virtual const int* getDecimal32Const(INDEX start, int len, int scale, int* buf) const;
    virtual const long long* getDecimal64Const(INDEX start, int len, int scale, long long* buf) const;
    virtual const int128* getDecimal128Const(INDEX start, int len, int scale, int128* buf) const;

    // ---- writable windows: fill a buffer (or point into storage), then write back with set* ----
    virtual int* getIntBuffer(INDEX start, int len, int* buf);
    virtual long long* getLongBuffer(INDEX start, int len, long long* buf);
    virtual double* getDoubleBuffer(INDEX start, int len, double* buf);
    virtual int* getDecimal32Buffer(INDEX start, int len, int scale, int* buf);
    virtual long long* getDecimal64Buffer(INDEX start, int len, int scale, long long* buf);
    virtual int128* getDecimal128Buffer(INDEX start, int len, int scale, int128* buf);

    // ---- run setters: [start, start+len) from buf (no-op copy when buf is own storage) ----
    virtual bool setBool(INDEX start, int len, const char* buf);
    virtual bool setChar(INDEX start, int len, const char* buf);
    virtual bool setShort(INDEX start, int len, const short* buf);
    virtual bool setInt(INDEX start, int len, const int* buf);
    virtual bool setLong(INDEX start, int len, const long long* buf);
    virtual bool setFloat(INDEX start, int len, const float* buf);
    virtual bool setDouble(INDEX start, int len, const double* buf);
    virtual bool setString(INDEX start, int len, const std::string* buf);
    virtual bool setBinary(INDEX start, int len, int unitLength, const unsigned char* buf);
    virtual bool setDecimal32(INDEX start, int len, int scale, const int* buf);
    virtual bool setDecimal64(INDEX start, int len, int scale, const long long* buf);
    virtual bool setDecimal128(INDEX start, int len, int scale, const int128* buf);
    using Constant::set;
    using Constant::setBool;
    using Constant::setChar;
    using Constant::setShort;
    using Constant::setInt;
    using Constant::setLong;
    using Constant::setFloat;
    using Constant::setDouble;
    using Constant::setString;
    using Constant::setBinary;
    using Constant::setNull;
    using Constant::isNull;

    // Sets [start, start+length) to value (a scalar, e.g. Expression::null_, or a
    // vector of that length); the has-null flag is recomputed.
    virtual void fill(INDEX start, INDEX length, const ConstantSP& value);

    // ---- contiguous storage --------------------------------------------------
    // Pointer to the first element for contiguous fixed-width storage, else null.
    // Valid until the vector grows beyond its capacity.
    virtual void* getDataArray() const { return nullptr; }
    virtual bool isFastMode() const { return getDataArray() != nullptr; }
    // A counted handle on the block getDataArray() points to now: the block
    // stays allocated while a handle lives, even after the vector moves to a
    // larger block or is destroyed. Empty for vectors without contiguous
    // storage (and before any storage exists).
    virtual std::shared_ptr<void> shareStorage() { return {}; }

    // ---- nulls ---------------------------------------------------------------
    // The has-null flag: set when a null may be present (appends set it when a
    // value equals the sentinel, even for raw appends).
    bool getNullFlag() const { return containNull_; }
    void setNullFlag(bool on) { containNull_ = on; }
    // The flag confirmed by a scan.
    virtual bool hasNull() const { return hasNull(0, size()); }
    virtual bool hasNull(INDEX start, INDEX length) const;

    // ---- derived vectors -----------------------------------------------------
    // A copy of [start, start+length).
    virtual ConstantSP getSubVector(INDEX start, INDEX length) const;
    // An empty vector of the same type (and scale) with `capacity`.
    virtual ConstantSP getInstance(INDEX capacity) const = 0;
    ConstantSP getValue() const override;
    // Position of the first element equal to `target` in [start, start+length), or -1.
    virtual INDEX find(INDEX start, INDEX length, const ConstantSP& target) const;
    // find() over the whole vector of each element of `targets` (a vector):
    // out[k] is the first position equal to element k, or -1. Vectors of
    // fixed-width units and of texts hash one side once (expected time
    // linear in the two sizes); others scan per element.
    virtual void findEach(const Vector& targets, INDEX* out) const;

    // ---- matrices (form MATRIX: column-major, rows() x columns()) ------------
    // Sets the column count; size must be a multiple of it. Switches the form to MATRIX.
    virtual bool reshape(INDEX columns, INDEX rows);
    virtual ConstantSP getColumn(INDEX column) const;
    virtual ConstantSP getRow(INDEX row) const;
    virtual bool setColumn(INDEX column, const ConstantSP& value);

    // ---- labels (matrices) ------------------------------------------------------
    // A matrix may carry row labels (a vector of rows() elements) and column
    // labels (columns() elements). Marked indexed, a labelled matrix is an
    // indexed series (one column, row labels ascending) or an indexed matrix
    // (row labels ascending and column labels): arithmetic between two of them
    // aligns on the union of their labels, as pandas does. Labels are shared
    // between copies and never changed in place; copies (getValue) keep them.
    // Empty (null) when the value has none or is not a matrix.
    ConstantSP getRowLabel() const;
    ConstantSP getColumnLabel() const;
    // Sets (or, with an empty value, drops) the labels; a label vector of the
    // wrong length throws. Dropping the row labels clears the indexed mark.
    void setRowLabel(const ConstantSP& label);
    void setColumnLabel(const ConstantSP& label);
    bool hasLabels() const { return isMatrix() && labels_ != nullptr; }
    bool isIndexed() const { return hasLabels() && labels_->indexed && getRowLabel(); }
    // Marks the matrix indexed (needs ascending row labels without nulls) or
    // plain; throws with the reason when it cannot be indexed.
    void setIndexed(bool on);
    bool isIndexedSeries() const { return isIndexed() && columns() == 1; }
    bool isIndexedMatrix() const { return isIndexed() && getColumnLabel(); }

    // ---- symbols ---------------------------------------------------------------
    virtual SymbolBaseSP getSymbolBase() const;
    // True when every index of [start, start+length) is below `bound` (or null).
    virtual bool validIndex(INDEX start, INDEX length, INDEX bound) const;

    // ---- tuples (ANY vectors) --------------------------------------------------
    // A tuple whose elements are all columns of one type.
    bool isColumnarTuple() const { return columnarTupleType_ != DT_VOID; }
    DATA_TYPE getColumnarTupleType() const { return static_cast<DATA_TYPE>(columnarTupleType_); }
    void setColumnarTuple(DATA_TYPE elementType) { columnarTupleType_ = elementType; }

    // ---- columns ------------------------------------------------------------------
    // The tables that took this vector as a column (krv/column_homes.h).
    ColumnHomes& columnHomes() const { return homes_; }

protected:
    struct Labels {
        ConstantSP row, column;
        bool indexed = false;
    };
    INDEX matrixColumns_ = 1;  // meaningful in form MATRIX
    std::shared_ptr<const Labels> labels_;  // meaningful in form MATRIX
    bool containNull_ = false;
    int columnarTupleType_ = DT_VOID;

private:
    mutable ColumnHomes homes_;
};

}  // namespace krv
