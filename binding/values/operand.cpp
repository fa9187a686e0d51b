// Python operands to engine values.
#include "values/operand.h"

#include "convert/converter.h"

namespace py = pybind11;

namespace pybind_kalvero {

krv::ConstantSP toEngineValue(py::handle object) { return converter::Converter::toConstant(object); }

}  // namespace pybind_kalvero
