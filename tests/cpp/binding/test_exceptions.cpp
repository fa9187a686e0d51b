// Translation of the binding's exception family into the module's Python
// classes: each native class arrives as its own, most specific Python class;
// engine exceptions outside the family arrive as RuntimeError.
#include <gtest/gtest.h>
#include <pybind11/embed.h>

#include <stdexcept>
#include <string>

#include "binding_test_module.h"
#include "core/exceptions.h"
#include "core/pybind.h"

namespace py = pybind11;
using namespace pybind_kalvero;

namespace {

const char* const MESSAGE = "the failure's text";

template <class E>
void raise() {
    throw E(MESSAGE);
}

// The Python exception a function throwing `thrower` raises when called from Python.
py::error_already_set pythonErrorOf(void (*thrower)()) {
    py::cpp_function function(thrower);
    try {
        function();
    } catch (py::error_already_set& e) {
        return std::move(e);
    }
    throw std::logic_error("no Python error");
}

}  // namespace

TEST(ExceptionTranslation, EachClassArrivesAsItsOwnPythonClass) {
    py::module_ m = bindingtest::valueModule();

    struct Case {
        void (*thrower)();
        const char* pythonClass;  // nullptr: Python's RuntimeError
    };
    const Case cases[] = {
        {&raise<BindWarning>, "Warning"},
        {&raise<BindException>, "Error"},
        {&raise<BindInterfaceException>, "InterfaceError"},
        {&raise<BindDatabaseException>, "DatabaseError"},
        {&raise<BindDataException>, "DataError"},
        {&raise<BindOperationalException>, "OperationalError"},
        {&raise<BindIntegrityException>, "IntegrityError"},
        {&raise<BindInternalException>, "InternalError"},
        {&raise<BindProgrammingException>, "ProgrammingError"},
        {&raise<BindNotSupportedException>, "NotSupportedError"},
        {[] { throw krv::RuntimeException(MESSAGE); }, nullptr},
        {[] { throw krv::IllegalArgumentException("f", MESSAGE); }, nullptr},
    };
    for (const Case& c : cases) {
        py::error_already_set error = pythonErrorOf(c.thrower);
        const std::string name = c.pythonClass ? c.pythonClass : "RuntimeError";
        py::object expected =
            c.pythonClass ? m.attr(c.pythonClass) : py::reinterpret_borrow<py::object>(PyExc_RuntimeError);
        EXPECT_TRUE(error.type().is(expected)) << name << " got " << py::str(error.type()).cast<std::string>();
        EXPECT_EQ(py::str(error.value()).cast<std::string>(), MESSAGE) << name;
    }
}
