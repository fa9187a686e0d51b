// Lists and tuples of exact Python floats, ints, bools and strs: the element
// type inferred and the vector built in one pass over the items.
#pragma once

#include <cstddef>

#include "convert/type_request.h"
#include "convert/keyboard_interrupts.h"
#include "core/pybind.h"
#include "krv/vector.h"

namespace converter {

// Where inference over the elements of a container stands: the type common
// to the non-null elements (the request until one is seen), whether one was
// nested, whether all were null, and the strongest null seen
// (infer_python_type.h).
struct InferenceState {
    TypeRequest common = NO_TYPE_REQUEST;
    bool arrayLike = false;
    bool allNull = true;
    int nullRank = 0;
    TypeRequest nullType = NO_TYPE_REQUEST;
};

// Elements buffered for one append to an engine vector.
constexpr int FAST_RUN = 8192;

// An exact int as a 64-bit value; false beyond it (the scalar converter then
// reports the error).
inline bool exactLong(PyObject* o, long long& v) {
    int overflow = 0;
    v = PyLong_AsLongLongAndOverflow(o, &overflow);
    if (overflow != 0 || (v == -1 && PyErr_Occurred())) {
        clearUnlessInterrupt();
        return false;
    }
    return true;
}

// Reads the items of a list or tuple in place while each is None or an exact
// float, int, bool or str that inference and the typed build both take
// inline, inferring the type and appending to the vector of that type as it
// goes. Runs no Python code.
//
// When every item was read and one was not null, returns the vector that
// inference followed by the typed build gives. Otherwise returns an empty
// pointer with `stop` the first item not taken and `state` the inference over
// the items before it, started from `request`: the caller infers on from
// `stop` and builds from the start.
krv::VectorSP buildExactSequence(pybind11::handle sequence, TypeRequest request, InferenceState& state,
                                 std::size_t& stop);

}  // namespace converter
