// Baselines of the session benchmark: the engine work of a built-in call and
// of a script run done directly, on a fixed session, with an int result.
#include <pybind11/pybind11.h>

#include <string>
#include <vector>

#include "krv/kalvero_lib.h"
#include "krv/scalar.h"
#include "krv/session.h"

namespace py = pybind11;

namespace {

krv::SmartPointer<krv::Session>& fixedSession() {
    static krv::SmartPointer<krv::Session> session = krv::KalveroLib::createSession();
    return session;
}

// The int converted to an engine LONG, the engine's abs over it, the result as an int.
long long engineAbs(long long x) {
    static const krv::FunctionDefSP abs = krv::KalveroLib::getBuiltin("abs");
    std::vector<krv::ConstantSP> args{krv::ConstantSP(new krv::Long(x))};
    return abs->call(fixedSession()->getHeap(), args)->getLong();
}

// The text run in the fixed session, the result as an int.
long long engineExec(const std::string& script) {
    krv::ConstantSP result;
    {
        py::gil_scoped_release release;
        result = krv::KalveroLib::execute(fixedSession(), script);
    }
    return result->getLong();
}

}  // namespace

void registerSessionBaselines(py::module_& m) {
    m.def("engine_abs", &engineAbs);
    m.def("engine_exec", &engineExec);
    m.def("noop", []() {});
}
