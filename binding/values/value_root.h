// The root of the Python value classes: Constant, Scalar and FunctionDef.
//
// A wrapper holds one counted reference to an engine value (none in an object
// that Python made through Constant() or Scalar()). Its virtual operations are
// the single path by which the Python protocols reach the engine; a Python
// subclass of Constant or Scalar overrides them by defining methods of the
// same names (isNull, OperatorStr, ...), which the trampolines below call.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>

#include "core/pybind.h"
#include "krv/constant.h"

namespace pybind_kalvero {

// The engine value of a wrapper; InterfaceError "Invalid Reference of
// Object." when the wrapper holds none.
const krv::ConstantSP& checkValidReference(const krv::ConstantSP& value);

class TervaneConstant {
public:
    TervaneConstant() = default;
    // Takes a reference to `value` and clears its temporary flag, so the
    // engine never reuses a value Python can still see.
    explicit TervaneConstant(krv::ConstantSP value);
    TervaneConstant(const TervaneConstant&) = default;
    TervaneConstant(TervaneConstant&&) = default;
    TervaneConstant& operator=(const TervaneConstant&) = default;
    TervaneConstant& operator=(TervaneConstant&&) = default;
    virtual ~TervaneConstant();

    // Virtual operations, in slot order.
    virtual bool isNull() const;
    virtual bool OperatorBool() const = 0;
    virtual pybind11::int_ OperatorInt() const = 0;
    virtual std::string OperatorStr() const = 0;
    virtual std::string OperatorRepr() const = 0;

    // Element count and hash of the held value (InterfaceError without one).
    pybind11::int_ OperatorLen() const;
    pybind11::int_ OperatorHash() const;

    const krv::ConstantSP& value() const { return value_; }
    // The held value's text with invalid UTF-8 escaped (InterfaceError without one).
    std::string getString() const;

protected:
    krv::ConstantSP value_;
};

class TervaneScalar : public TervaneConstant {
public:
    using TervaneConstant::TervaneConstant;

    // NotSupportedError: a scalar wrapper has no truth value and no int form
    // unless its class gives one.
    bool OperatorBool() const override;
    pybind11::int_ OperatorInt() const override;

    virtual pybind11::object toPython() const = 0;
};

// Used for Python subclasses of Constant: every operation calls the Python
// method of the same name; without one it raises RuntimeError "Tried to call
// pure virtual function "TervaneConstant::<operation>"".
class PyTervaneConstant : public TervaneConstant {
public:
    using TervaneConstant::TervaneConstant;
    bool isNull() const override;
    bool OperatorBool() const override;
    pybind11::int_ OperatorInt() const override;
    std::string OperatorStr() const override;
    std::string OperatorRepr() const override;
};

// Used for Python subclasses of Scalar: the text operations and toPython call
// Python methods; the other operations are TervaneScalar's.
class PyTervaneScalar : public TervaneScalar {
public:
    using TervaneScalar::TervaneScalar;
    std::string OperatorStr() const override;
    std::string OperatorRepr() const override;
    pybind11::object toPython() const override;
};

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

    std::string OperatorStr() const override;
    std::string OperatorRepr() const override;
    pybind11::object toPython() const override;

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
    std::unordered_map<std::string, std::string> meta_;
    int32_t kind_;
    pybind11::object signature_;
    int64_t paramCount_;
    bool bound_;
};

}  // namespace pybind_kalvero
