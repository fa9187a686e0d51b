// Engine functions whose body is a Python callable, and the two ways Python
// makes a FunctionDef (from a callable, from script code).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/pybind.h"
#include "krv/exceptions.h"
#include "krv/function_def.h"

namespace pybind_kalvero {

class TervaneFunctionDef;
class TervaneConstant;

// A Python error raised by a callable the engine called. It passes through
// the engine unchanged and is restored as the original Python exception
// where the engine call began. what() is the error's text as
// pythonErrorText (core/helpers.h) gives it, made once when the error is
// taken: never a call into a str() that may fail without end. Copies share
// the error, which may be restored any number of times; its objects are let
// go under the GIL (never once the interpreter is gone).
class PythonCallbackError : public krv::ForeignException {
public:
    // Takes Python's current error (GIL held, an error set).
    static PythonCallbackError fetch();
    // Takes the error pybind11 fetched (GIL held).
    explicit PythonCallbackError(const pybind11::error_already_set& error);
    // Sets the original error as Python's current error (GIL held).
    void restore() const;

    struct Objects {
        PyObject* type;
        PyObject* value;
        PyObject* trace;
    };

private:
    PythonCallbackError(std::shared_ptr<Objects> objects, std::string text);

    std::shared_ptr<Objects> objects_;  // never null; owns a reference to each object
};

// Calls may come on any thread; the callable's reference count changes and
// the call itself take the GIL.
class PythonFunctionDef : public krv::FunctionDef {
public:
    // Definition type code of Python functions.
    static constexpr int DEF_TYPE = 999;

    // Needs the GIL.
    PythonFunctionDef(const std::string& name, std::vector<krv::ParamSP> params, bool aggregation,
                      pybind11::handle callable);
    ~PythonFunctionDef() override;

    int serialize(krv::Heap* heap, const krv::SmartPointer<krv::ByteArrayCodeBuffer>& buffer) const override;
    krv::ConstantSP getInstance() const override;
    krv::ConstantSP getValue() const override;
    krv::ConstantSP call(krv::Heap* heap, std::vector<krv::ConstantSP>& args) override;
    krv::ConstantSP call(krv::Heap* heap, const krv::ConstantSP& a, const krv::ConstantSP& b) override;
    using krv::FunctionDef::call;
    // One GIL acquisition and one heap context for the whole loop.
    void callEach(krv::Heap* heap, const std::vector<krv::ConstantSP>& args, const std::vector<bool>& perElement,
                  krv::INDEX count, std::vector<krv::ConstantSP>& results) override;
    void registerVortanImplementation(krv::VortanJitEntry entry) override;
    krv::VortanJitEntry getVortanJitFuncPtr() override;

    PyObject* callable() const { return pyFunc_; }

private:
    PythonFunctionDef(const PythonFunctionDef& other);

    PyObject* pyFunc_;
    bool baseFlag_;
    bool aggregation_;
};

// True while the interpreter cannot run Python code (not started, finalising).
bool interpreterUnavailable();

// FunctionDef(func, *, name, aggregation) and FunctionDef(code, *, state).
TervaneFunctionDef* functionDefFromCallable(const pybind11::function& func, const std::string& name,
                                            bool aggregation);
TervaneFunctionDef* functionDefFromCode(const std::string& code, bool state);

}  // namespace pybind_kalvero
