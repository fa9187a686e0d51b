// Python operands to engine values.
#include "values/operand.h"

#include "core/exceptions.h"
#include "values/value_root.h"

namespace py = pybind11;

namespace pybind_kalvero {

// Values that already carry an engine value pass unchanged; other Python
// values wait for the scalar converters.
krv::ConstantSP toEngineValue(py::handle object) {
    if (py::isinstance<TervaneConstant>(object)) return checkValidReference(object.cast<const TervaneConstant&>().value());
    throw BindDataException("Cannot convert " + py::type::of(object).attr("__name__").cast<std::string>() +
                            " to unknown as it is an unsupported python type.");
}

}  // namespace pybind_kalvero
