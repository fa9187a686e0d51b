// Reading the elements of a Python container in order: a list or tuple by its
// item array, a one-dimensional numpy object array through its buffer, any
// other iterable by Python iteration.
#pragma once

#include <cstddef>

#include "core/pybind.h"

namespace converter {

class ElementReader {
public:
    explicit ElementReader(pybind11::handle container);

    // The next element (held by the reader until the next call), or
    // nullptr at the end. Errors of the iteration propagate.
    PyObject* next();
    // Position of the element the last next() returned.
    std::size_t position() const { return position_ - 1; }

private:
    enum class Kind { List, Tuple, Buffer, Iterator };
    Kind kind_;
    pybind11::handle container_;
    pybind11::object iterator_, current_;
    // Buffer: a weak reference to the array while it is read (numpy refuses
    // to resize an array that has one).
    pybind11::object pin_;
    std::size_t position_ = 0;
};

// The element at `position` reached by Python iteration from the start (for
// error texts), or None when the iterable is shorter.
pybind11::object elementAt(pybind11::handle iterable, std::size_t position);

// True for a numpy array of dtype object.
bool isObjectArray(pybind11::handle object);

}  // namespace converter
