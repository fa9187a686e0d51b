// The module's factory and conversion functions.
#include "convert/converter.h"
#include "convert/type_spec.h"
#include "core/pybind.h"
#include "core/registration.h"
#include "values/wrap.h"

namespace py = pybind11;

namespace pybind_kalvero {

namespace {

// `data` as a scalar of the type `type` names (None: the type its Python kind
// gives); a value wrapper must hold a scalar and is cast to the type.
py::object convertScalar(py::object data, py::object type) {
    const converter::TypeRequest request = converter::parseTypeSpec(type);
    return wrapScalar(converter::Converter::toScalar(data, request, true));
}

}  // namespace

void registerFactoryFunctions(py::module_& m) {
    m.def("convert_scalar", &convertScalar, py::arg("data"), py::arg("type") = py::none());
}

}  // namespace pybind_kalvero
