// The binding's own exception family. Each class mirrors one exception class
// of the Python database API; registerExceptions (registration.h) creates those
// Python classes and translates each native class into its own Python class.
// Free of pybind11, so code that only throws needs nothing more.
#pragma once

#include <string>

#include "krv/exceptions.h"

namespace pybind_kalvero {

// Tag shared by every class of the family.
class BindBaseException {};

#define KRV_BIND_EXCEPTION(Name, Base)                                            \
    class Name : public Base {                                                   \
    public:                                                                      \
        explicit Name(std::string message) : Base(std::move(message)) {}         \
    }

class BindException : public BindBaseException, public krv::RuntimeException {
public:
    explicit BindException(std::string message) : krv::RuntimeException(std::move(message)) {}
};

class BindWarning : public BindBaseException, public krv::RuntimeException {
public:
    explicit BindWarning(std::string message) : krv::RuntimeException(std::move(message)) {}
};

// The binding is not ready for the call (runtime not started, empty wrapper).
KRV_BIND_EXCEPTION(BindInterfaceException, BindException);
// An engine function call failed; carries the session's error text.
KRV_BIND_EXCEPTION(BindDatabaseException, BindException);
// A value cannot be converted or does not fit the requested type.
KRV_BIND_EXCEPTION(BindDataException, BindDatabaseException);
// A named database object does not exist.
KRV_BIND_EXCEPTION(BindOperationalException, BindDatabaseException);
KRV_BIND_EXCEPTION(BindIntegrityException, BindDatabaseException);
KRV_BIND_EXCEPTION(BindInternalException, BindDatabaseException);
// A call the caller should not have made.
KRV_BIND_EXCEPTION(BindProgrammingException, BindDatabaseException);
// A valid request without an implementation.
KRV_BIND_EXCEPTION(BindNotSupportedException, BindDatabaseException);

#undef KRV_BIND_EXCEPTION

}  // namespace pybind_kalvero
