// Engine functions whose body is a Python callable, and the two ways Python
// makes a FunctionDef (from a callable, from script code).
#pragma once

#include <string>
#include <vector>

#include "core/pybind.h"
#include "krv/exceptions.h"
#include "krv/function_def.h"

namespace pybind_kalvero {

class TervaneFunctionDef;
class TervaneConstant;

// A Python error raised by a callable the engine called. It passes through
// the engine unchanged (what() is pybind11's text of the error) and is
// restored as the original Python exception where the engine call began.
class PythonCallbackError : public krv::ForeignException {
public:
    explicit PythonCallbackError(const pybind11::error_already_set& error)
        : krv::ForeignException(error.what()), error_(error) {}
    // Sets the original error as Python's current error (GIL held).
    void restore() const { error_.restore(); }

private:
    mutable pybind11::error_already_set error_;  // releases its objects under the GIL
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
