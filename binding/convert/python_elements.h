// Reading the elements of a Python container in order: a list or tuple by its
// item array, a one-dimensional numpy object array through its buffer, any
// other iterable by Python iteration.
#pragma once

#include <cstddef>

#include "core/pybind.h"
#include "krv/interrupt.h"

namespace converter {

// Elements read between two checks for a stop of the conversion (a Ctrl-C,
// see interruptibleConversion): a check runs no Python code, so the items a
// loop borrowed stay valid across it.
constexpr std::size_t ELEMENT_CHECK_BLOCK = std::size_t(1) << 16;

class ElementReader {
public:
    // A list or tuple may be read from `start` on; any other container is
    // read from its first element.
    explicit ElementReader(pybind11::handle container, std::size_t start = 0);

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

// The items of a list or tuple read in place from `start`: each one borrowed,
// valid only until Python code runs (a caller that runs any holds a
// reference first). The length and the item array are read afresh at each
// step, so a sequence changed by such code is never read past its end.
class SequenceItems {
public:
    explicit SequenceItems(pybind11::handle sequence, std::size_t start = 0)
        : sequence_(sequence.ptr()), isList_(PyList_Check(sequence.ptr())), position_(start) {}

    PyObject* next() {
        if (position_ >= static_cast<std::size_t>(Py_SIZE(sequence_))) return nullptr;
        if ((position_ & (ELEMENT_CHECK_BLOCK - 1)) == 0) krv::checkInterrupt();
        PyObject* const* items = isList_ ? reinterpret_cast<PyListObject*>(sequence_)->ob_item
                                         : reinterpret_cast<PyTupleObject*>(sequence_)->ob_item;
        return items[position_++];
    }
    std::size_t position() const { return position_ - 1; }

private:
    PyObject* sequence_;
    bool isList_;
    std::size_t position_;
};

// The element at `position` reached by Python iteration from the start (for
// error texts), or None when the iterable is shorter.
pybind11::object elementAt(pybind11::handle iterable, std::size_t position);

// True for a numpy array of dtype object.
bool isObjectArray(pybind11::handle object);

}  // namespace converter
