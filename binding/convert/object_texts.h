// The texts of a numpy object array of strs into a STRING vector in bulk:
// one pass measures them, the vector's text store is sized once, a second
// pass copies them. Nothing is allocated per text.
#pragma once

#include <cstddef>

#include "core/pybind.h"
#include "krv/vector.h"

namespace converter {

// What the measuring pass found.
struct ObjectTexts {
    std::size_t bytes = 0;  // UTF-8 bytes of the non-empty texts
    std::size_t texts = 0;  // non-empty texts
    bool anyStr = false;    // at least one str
};

// Measures the first n elements of a one-dimensional numpy object array
// whose elements are all exact strs or missing values (None, pandas NA, a
// float NaN or infinity, an empty slot). False, with nothing kept, when the
// array is of another shape or an element is anything else, or a str that
// has no UTF-8 form (a lone surrogate): the caller then takes the general
// path, whose rules cover every element.
bool measureObjectTexts(pybind11::handle array, std::size_t n, ObjectTexts& found);

// Appends the elements measured above to an empty STRING vector, a missing
// value as the empty text, with the text store sized once; a long array is
// copied in parts by the engine's workers while this thread holds the GIL.
// Run with no Python code between the measuring and this call.
void appendObjectTexts(const krv::VectorSP& vector, pybind11::handle array, std::size_t n, const ObjectTexts& found);

}  // namespace converter
