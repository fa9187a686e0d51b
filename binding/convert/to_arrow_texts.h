// Engine STRING and SYMBOL vectors to pyarrow large_string arrays built from
// offsets and bytes buffers, for pandas' pyarrow-backed str dtype, which
// takes such an array as it is (a numpy array of str objects it would read
// text by text).
#pragma once

#include "core/pybind.h"
#include "krv/vector.h"

namespace converter {

// The texts of a STRING or SYMBOL vector as a pyarrow LargeStringArray, or
// a ChunkedArray of them when a long vector is read in parts: a STRING
// element as its text (the null as the empty text), a SYMBOL element as its
// symbol's text or null when it has none, as the element-by-element path
// makes them. None when pyarrow is not imported, for other types, and when
// a text is no valid UTF-8 (the element-by-element path's lenient decoding
// applies then).
pybind11::object textsToArrow(const krv::Vector& vector);

}  // namespace converter
