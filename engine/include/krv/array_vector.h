// Array vectors: a column whose every row is a run of values of one base type
// (type code 64 + base, e.g. INT[] = 68, DOUBLE[] = 80).
//
// The rows live one after another in a value vector; an INT index vector holds
// the cumulative end of each row, so row i is values [end(i-1), end(i)) with
// end(-1) = 0. Both vectors are held, not copied: writes through them are seen
// by the array vector.
#pragma once

#include "krv/vector.h"

namespace krv {

class FastArrayVector : public Vector {
public:
    // `index`: INT vector of non-decreasing row ends, the last equal to the size
    // of `values`; `values`: a plain vector of a type that array vectors hold.
    // Throws RuntimeException otherwise.
    FastArrayVector(const VectorSP& index, const VectorSP& values);

    VectorSP getIndexVector() const { return index_; }
    VectorSP getValueVector() const { return values_; }

    // ---- rows ---------------------------------------------------------------------
    INDEX size() const override;
    INDEX capacity() const override;
    bool reserve(INDEX capacity) override;
    // Shrinks to `size` rows, or grows with empty rows.
    bool resize(INDEX size) override;
    void clear() override;
    int getExtraParamForType() const override;

    // Row `index` as a new vector of the base type.
    ConstantSP get(INDEX index) const override;
    using Vector::get;
    // A row is never null; its values may be (see hasNull).
    bool isNull(INDEX) const override { return false; }
    std::string getString(INDEX index) const override;
    using Vector::getString;
    // Replaces a row by a vector (or a one-element ANY vector holding one), or
    // by a scalar as a row of one value.
    bool set(INDEX index, const ConstantSP& value) override;
    using Vector::set;

    // Appends a one-element ANY vector holding a row (a vector, or a scalar as a
    // row of one value) as one row, an ANY vector of k such rows as k rows, or
    // every row of an array vector. All or nothing.
    bool append(const ConstantSP& value) override;
    bool append(const ConstantSP& value, INDEX start, INDEX length) override;

    // True when a value of rows [start, start+length) is null.
    bool hasNull(INDEX start, INDEX length) const override;
    bool hasNull() const override;

    ConstantSP getSubVector(INDEX start, INDEX length) const override;
    ConstantSP getInstance(INDEX capacity) const override;

private:
    // End of row `row` (0 for row -1).
    INDEX rowEnd(INDEX row) const;
    // Appends rows [start, start+length) of another array vector.
    bool appendRows(const FastArrayVector& other, INDEX start, INDEX length);
    // Appends each element of an ANY vector in [start, start+length) as one row.
    bool appendTupleRows(const Vector& tuple, INDEX start, INDEX length);
    void syncNullFlag() { containNull_ = values_->getNullFlag(); }

    VectorSP index_;
    VectorSP values_;
};

}  // namespace krv
