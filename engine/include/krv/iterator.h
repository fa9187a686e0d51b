// Iterator values over vectors and pairs (elements), tables (row dictionaries)
// and sets and dictionaries (keys).
#pragma once

#include "krv/constant.h"

namespace krv {

// A value of its own (form SCALAR, type DT_RESOURCE, text "iterator") that
// walks another value. next() gives the next element, then empty at the end
// and empty again on every later call. Vectors and tables are read at each
// step (rows appended before the end are seen); sets and dictionaries are
// walked over a snapshot of their keys.
class Iterator : public Constant {
public:
    // `source` must be iterable (vector, pair, table, set, dictionary); otherwise
    // RuntimeException "<FORM> is not iterable." is thrown.
    explicit Iterator(const ConstantSP& source);
    ConstantSP next();
    // Steps as next() does without making the element: the value it is read
    // from (the vector, pair or table, or the keys of a set or dictionary)
    // and its position in `index`; null at the end. The value stays valid
    // until the next step. A reader of fixed-width elements takes them from
    // the vector itself instead of as a new scalar each.
    const Constant* step(INDEX& index);
    std::string getString() const override;
    using Constant::getString;

private:
    ConstantSP source_;   // for sets and dictionaries: their keys
    INDEX position_ = 0;
    bool done_ = false;
};

}  // namespace krv
