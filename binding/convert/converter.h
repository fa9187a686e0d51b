// The conversion entry from Python to the engine, the engine-value protocol
// and the small shape checks every converter uses.
#pragma once

#include "convert/type_request.h"
#include "core/pybind.h"
#include "krv/constant.h"

namespace converter {

class Converter {
public:
    // A new engine value for a Python object. An object that carries an engine
    // value gives that value unchanged (request and form not applied);
    // containers are converted by their kind; everything else is a scalar.
    static krv::ConstantSP toConstant(pybind11::handle object, TypeRequest request = NO_TYPE_REQUEST);

    // One engine scalar of the requested type, or of the default type of the
    // object's Python kind when none is requested. With `allowEngineValue` an
    // object carrying an engine value is taken first: it must be a scalar and
    // is cast to the request.
    static krv::ConstantSP toScalar(pybind11::handle object, TypeRequest request, bool allowEngineValue);
};

// The engine-value protocol: true with a new reference in `out` for a value
// wrapper (DataError "unsupport to convert null object." when it holds none)
// or an object whose __tn_constant__ attribute leads to one (DataError
// "__tn_constant__ chain is longer than 32 links." past 32 links); false,
// with `out` empty, otherwise.
bool tryGetConstant(pybind11::handle object, krv::ConstantSP& out);

// True for a numpy array, list, tuple, pandas Series or Index, and for a value
// wrapper holding a vector, pair or matrix.
bool isVectorLike(pybind11::handle object);

// DataError "Cannot convert <form> to <expected form>." unless `value` has `form`.
void checkDataForm(const krv::ConstantSP& value, krv::DATA_FORM form);

}  // namespace converter
