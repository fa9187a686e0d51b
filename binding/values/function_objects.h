// Function objects (FunctionDef), engine code (MetaCode) and the opaque
// engine handles (Handle, Resource).
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/pybind.h"
#include "values/value_root.h"

namespace pybind_kalvero {

// A callable engine function: a built-in, a plugin system function, a Python
// callable or engine code made a function, or a partial application.
class TervaneFunctionDef : public TervaneScalar {
public:
    enum Kind : int32_t { ENGINE_FUNCTION = 0, PLUGIN_SYSTEM_FUNCTION = 3, USER_FUNCTION = 4, PARTIAL_FUNCTION = 5 };

    // No engine function, kind 0, no signature, not bound: the state of a
    // built-in wrapper before the runtime binds it.
    TervaneFunctionDef();
    // `signature` None (or empty) leaves the parameter count 0.
    TervaneFunctionDef(krv::ConstantSP function, int32_t kind, pybind11::object signature, bool bound);
    TervaneFunctionDef(const TervaneFunctionDef&) = default;
    ~TervaneFunctionDef() override;

    pybind11::object getDataType() const override;
    std::string OperatorStr() const override;
    std::string OperatorRepr() const override;
    pybind11::object toPython() const override;

    // Runs the engine function over the converted arguments (in a meta-code
    // context: builds the call expression instead) and wraps the result.
    pybind11::object call(pybind11::args args, pybind11::kwargs kwargs);
    // The same over a positional tuple and a keyword dict (null: none).
    pybind11::object call(pybind11::handle args, PyObject* kwargs);

    // Replaces the meta map (a dict of text to text; None keeps it) and the
    // Python signature, and takes the parameter count from the signature.
    void setMeta(pybind11::object signature, pybind11::object meta);

    // Holds `function` in place of the one held so far (empty: none).
    void setFunction(krv::ConstantSP function);
    // Set once the object was given its engine function: a built-in wrapper
    // by the runtime's start, a plugin function object when it is made.
    void setBound(bool bound) { bound_ = bound; }
    bool isBound() const { return bound_; }
    int32_t kind() const { return kind_; }
    int64_t paramCount() const { return paramCount_; }
    const std::unordered_map<std::string, std::string>& meta() const { return meta_; }
    // None or empty when the object has no Python signature.
    const pybind11::object& signature() const { return signature_; }
    // Drops the Python signature (the runtime's stop does this to every
    // built-in; needs the GIL).
    void clearSignature();

private:
    // Reads from the signature what binding positional arguments needs.
    void readSignature();
    // The positional list of `args` bound through a signature of positional
    // parameters only, defaults applied; false (nothing set) when the
    // signature's own binding must decide.
    bool bindPositional(pybind11::handle args, pybind11::object& positional) const;

    std::unordered_map<std::string, std::string> meta_;
    int32_t kind_;
    pybind11::object signature_;
    int64_t paramCount_;
    bool bound_;
    // Set when every parameter of the signature is positional; then the
    // parameters' defaults (null: none).
    bool positionalOnly_ = false;
    std::vector<pybind11::object> defaults_;
};

// Engine code (CODE values).
class TervaneMetaCode : public TervaneScalar {
public:
    using TervaneScalar::TervaneScalar;
    pybind11::object getDataType() const override;
    std::string OperatorStr() const override;
    std::string OperatorRepr() const override;
    pybind11::object toPython() const override;  // refused

    // Evaluates the code on the current heap (`connection` None) or on the
    // heap of the connection that `connection.__tn_connection__` names.
    pybind11::object eval(pybind11::object connection) const;

    // The operators build engine expressions (meta-code operators file).
    pybind11::object OperatorNeg() const override;
    pybind11::object OperatorAbs() const override;
    pybind11::object OperatorAdd(pybind11::object other) const override;
    pybind11::object OperatorAddR(pybind11::object other) const override;
    pybind11::object OperatorSub(pybind11::object other) const override;
    pybind11::object OperatorSubR(pybind11::object other) const override;
    pybind11::object OperatorMul(pybind11::object other) const override;
    pybind11::object OperatorMulR(pybind11::object other) const override;
    pybind11::object OperatorTrueDiv(pybind11::object other) const override;
    pybind11::object OperatorTrueDivR(pybind11::object other) const override;
    pybind11::object OperatorFloorDiv(pybind11::object other) const override;
    pybind11::object OperatorFloorDivR(pybind11::object other) const override;
    pybind11::object OperatorMod(pybind11::object other) const override;
    pybind11::object OperatorModR(pybind11::object other) const override;
    pybind11::object OperatorPow(pybind11::object other) const override;
    pybind11::object OperatorPowR(pybind11::object other) const override;
    pybind11::object OperatorLT(pybind11::object other) const override;
    pybind11::object OperatorLE(pybind11::object other) const override;
    pybind11::object OperatorEQ(pybind11::object other) const override;
    pybind11::object OperatorNE(pybind11::object other) const override;
    pybind11::object OperatorGT(pybind11::object other) const override;
    pybind11::object OperatorGE(pybind11::object other) const override;
    pybind11::object OperatorAnd(pybind11::object other) const override;
    pybind11::object OperatorAndR(pybind11::object other) const override;
    pybind11::object OperatorOr(pybind11::object other) const override;
    pybind11::object OperatorOrR(pybind11::object other) const override;
    pybind11::object OperatorXor(pybind11::object other) const override;
    pybind11::object OperatorXorR(pybind11::object other) const override;
};

// HANDLE values of handle kind 3.
class TervaneHandle : public TervaneScalar {
public:
    using TervaneScalar::TervaneScalar;
    pybind11::object getDataType() const override;
    std::string OperatorStr() const override;
    std::string OperatorRepr() const override;
    pybind11::object toPython() const override;  // refused
};

class TervaneResource : public TervaneScalar {
public:
    using TervaneScalar::TervaneScalar;
    pybind11::object getDataType() const override;
    std::string OperatorStr() const override;
    std::string OperatorRepr() const override;
    pybind11::object toPython() const override;  // refused
};

}  // namespace pybind_kalvero
