// The conversion entry from Python to the engine, the engine-value protocol
// and the small shape checks every converter uses.
#pragma once

#include "convert/conversion_errors.h"
#include "convert/from_containers.h"
#include "convert/type_request.h"
#include "core/pybind.h"
#include "krv/constant.h"
#include "krv/vector.h"

namespace converter {

// Options of every engine-to-Python conversion: one flag, false by default,
// handed on unchanged.
struct ToPythonOption {
    bool flag = false;
};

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

    // One engine vector from anything one-dimensional: an engine vector (with
    // `allowEngineValue`; cast to the request), a list, a tuple, a 1-D numpy
    // array. DataError "Cannot convert <type> to Vector as it is an
    // unsupported python type." otherwise.
    static krv::VectorSP toVector(pybind11::handle object, TypeRequest request, const CreateKind& kind,
                                  VectorInfo& info, bool allowEngineValue = true);

    // An engine dictionary (keys and values cast to the requests; the same
    // value when nothing changes) or a Python dict.
    static krv::ConstantSP toDictionary(pybind11::handle object, TypeRequest keyRequest, TypeRequest valueRequest,
                                        bool ordered);
    // An engine table (columns cast to the checker; the same value when
    // nothing changes), a pandas DataFrame or a dict of columns.
    static krv::ConstantSP toTable(pybind11::handle object, const TableChecker& checker);

    // Engine values to Python (to_numpy.h, to_python_container.h).
    static pybind11::object toNumpy_Vector(const krv::ConstantSP& value, const ToPythonOption& option,
                                           bool forceNullable);
    static pybind11::object toPython_Container(const krv::ConstantSP& value, const ToPythonOption& option);
    static pybind11::object toPython_Vector(const krv::ConstantSP& value, const ToPythonOption& option);
    static pybind11::object toPython_Matrix(const krv::ConstantSP& value, const ToPythonOption& option);
    static pybind11::object toPython_Set(const krv::ConstantSP& value, const ToPythonOption& option);
    static pybind11::object toPython_Dictionary(const krv::ConstantSP& value, const ToPythonOption& option);
    // A dict of column name -> list of the column's values.
    static pybind11::object toPython_Table(const krv::ConstantSP& value, const ToPythonOption& option);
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
