// Python classes of the binding's exception family and their translators.
#include "core/exceptions.h"

#include <exception>
#include <new>

#include "core/pybind.h"
#include "core/registration.h"

namespace py = pybind11;

namespace pybind_kalvero {

// pybind11 tries the most recently registered translator first. Registering
// from Warning down to NotSupportedError therefore tries every class before
// its bases, and each exception reaches Python as its most specific class.
// Each Python class is created once per process; the module attribute's base
// is looked up on the module, so the tree is built from the module's own
// classes.
void registerExceptions(py::module_& m) {
    py::register_exception<BindWarning>(m, "Warning", PyExc_Exception);
    py::register_exception<BindException>(m, "Error", PyExc_Exception);
    py::register_exception<BindInterfaceException>(m, "InterfaceError", m.attr("Error"));
    py::register_exception<BindDatabaseException>(m, "DatabaseError", m.attr("Error"));
    py::register_exception<BindDataException>(m, "DataError", m.attr("DatabaseError"));
    py::register_exception<BindOperationalException>(m, "OperationalError", m.attr("DatabaseError"));
    py::register_exception<BindIntegrityException>(m, "IntegrityError", m.attr("DatabaseError"));
    py::register_exception<BindInternalException>(m, "InternalError", m.attr("DatabaseError"));
    py::register_exception<BindProgrammingException>(m, "ProgrammingError", m.attr("DatabaseError"));
    py::register_exception<BindNotSupportedException>(m, "NotSupportedError", m.attr("DatabaseError"));
    // An allocation that failed without saying where (std::bad_alloc, whose
    // own text is "std::bad_alloc") is a MemoryError that says so.
    py::register_exception_translator([](std::exception_ptr error) {
        try {
            if (error) std::rethrow_exception(error);
        } catch (const std::bad_alloc&) {
            PyErr_SetString(PyExc_MemoryError, "Out of memory: the call could not allocate the memory it needed.");
        }
    });
}

}  // namespace pybind_kalvero
