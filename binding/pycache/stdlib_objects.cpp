// The standard-library part of the Python object cache.
#include "pycache/stdlib_objects.h"

#include "core/pybind.h"

namespace py = pybind11;

namespace pybind_kalvero {

// Fills the standard-library part in one pass: the imports, then the built-in types, each taken
// from a sample value, then the classes read from the modules just imported. That last group needs
// the imports done first.
void fillStdlibObjects(StdlibObjects& c) {
    c.socketModule = py::module_::import("socket");
    c.decimalModule = py::module_::import("decimal");
    c.datetimeModule = py::module_::import("datetime");

    c.noneType = py::type::of(py::none());
    c.boolType = py::type::of(py::bool_(false));
    c.intType = py::type::of(py::int_(0));
    c.floatType = py::type::of(py::float_(0.0));
    c.strType = py::type::of(py::str(""));
    c.bytesType = py::type::of(py::bytes(""));
    c.setType = py::type::of(py::set());
    c.tupleType = py::type::of(py::tuple());
    c.listType = py::type::of(py::list());
    c.dictType = py::type::of(py::dict());
    c.sliceType = py::type::of(py::slice(0, 0, 1));

    c.decimalType = c.decimalModule.attr("Decimal");
    c.datetimeType = c.datetimeModule.attr("datetime");
    // datetime is a subclass of date, so an isinstance test against dateType accepts datetime
    // values as well; code that must tell them apart tests datetimeType first.
    c.dateType = c.datetimeModule.attr("date");
    c.timeType = c.datetimeModule.attr("time");
    c.timedeltaType = c.datetimeModule.attr("timedelta");
}

}  // namespace pybind_kalvero
