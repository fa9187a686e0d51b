// The module every binding test shares.
#include "binding_test_module.h"

#include <pybind11/embed.h>

#include "core/registration.h"

namespace py = pybind11;

namespace bindingtest {

py::module_ valueModule() {
    // Kept for the whole process (never released: the interpreter ends after
    // the tests, before static destruction).
    static py::module_* module = [] {
        static PyModuleDef definition;
        auto* m = new py::module_(py::module_::create_extension_module("_krv_binding_test", nullptr, &definition));
        pybind_kalvero::registerSessionClasses(*m);
        pybind_kalvero::registerValueRootClasses(*m);
        pybind_kalvero::registerFunctionDefClass(*m);
        pybind_kalvero::registerContainerClasses(*m);
        pybind_kalvero::registerScalarClasses(*m);
        pybind_kalvero::registerCodeClasses(*m);
        pybind_kalvero::registerDecimalPointClasses(*m);
        pybind_kalvero::registerExceptions(*m);
        py::module_::import("sys").attr("modules")["_krv_binding_test"] = *m;
        return m;
    }();
    return *module;
}

}  // namespace bindingtest
