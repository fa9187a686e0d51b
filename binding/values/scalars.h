// The typed scalar classes (Void, Bool ... Duration, Point) and Unknown, the
// class of any value no other class fits.
//
// Each holds only the engine value; the class decides the type it reports,
// its text forms, its integer and truth value and its Python value. Every
// class but Point and Unknown offers its null as the class attribute
// NULL_VALUE (built when the module is loaded).
#pragma once

#include <string>
#include <string_view>

#include "core/pybind.h"
#include "values/value_root.h"

namespace pybind_kalvero {

// "<name>(null)" for a null value, else "<name>(<text>)".
std::string scalarRepr(const TervaneConstant& wrapper, const char* name);

// The declarations every typed scalar class shares.
#define KRV_TYPED_SCALAR_MEMBERS(Class)                    \
public:                                                    \
    using TervaneScalar::TervaneScalar;                    \
    static Class NULL_VALUE;                               \
    pybind11::object getDataType() const override;         \
    std::string OperatorStr() const override;              \
    std::string OperatorRepr() const override;             \
    pybind11::object toPython() const override

class TervaneVoid : public TervaneScalar {
public:
    using TervaneScalar::TervaneScalar;
    // Over the engine's shared null (isNull), default (isDefault) or void value.
    TervaneVoid(bool isNull, bool isDefault);
    static TervaneVoid VOID_VALUE;
    static TervaneVoid NULL_VALUE;
    static TervaneVoid DFLT_VALUE;

    bool isNull() const override;
    pybind11::object getDataType() const override;
    std::string OperatorStr() const override;   // "NULL"
    std::string OperatorRepr() const override;  // ""
    pybind11::object toPython() const override; // None
    bool isNothing() const;
    bool isDefault() const;
};

class TervaneBool : public TervaneScalar {
    KRV_TYPED_SCALAR_MEMBERS(TervaneBool);
    // The byte, without a null test.
    pybind11::bool_ OperatorBool() const override;
    pybind11::int_ OperatorInt() const override;
};

#define KRV_INTEGRAL_SCALAR(Class)                        \
    class Class : public TervaneScalar {                  \
        KRV_TYPED_SCALAR_MEMBERS(Class);                  \
        pybind11::int_ OperatorInt() const override;      \
    }

KRV_INTEGRAL_SCALAR(TervaneChar);
KRV_INTEGRAL_SCALAR(TervaneShort);
KRV_INTEGRAL_SCALAR(TervaneInt);
KRV_INTEGRAL_SCALAR(TervaneLong);

#undef KRV_INTEGRAL_SCALAR

#define KRV_PLAIN_SCALAR(Class)              \
    class Class : public TervaneScalar {     \
        KRV_TYPED_SCALAR_MEMBERS(Class);     \
    }

KRV_PLAIN_SCALAR(TervaneFloat);
KRV_PLAIN_SCALAR(TervaneDouble);

class TervaneString : public TervaneScalar {
    KRV_TYPED_SCALAR_MEMBERS(TervaneString);
    // Makes toPython keep the str it makes and hand it out again while the
    // text still reads the same: for the key objects a dictionary keeps
    // (values/dictionary_elements.cpp), snapshots made for their wrapper
    // alone. A strategy's `for symbol, bar in msg.items()` then gets one str
    // per symbol, whose hash Python keeps, for every bar: 4% of the
    // instructions of bench/backtest/bench_bar_backtest.py's per-symbol run
    // (callgrind), in the decoding and in the strategy's own dict lookups.
    void keepText() { keepsText_ = true; }

    // A STRING key of a dictionary, held as its characters: the engine
    // scalar (a snapshot, the one the dictionary's key vector would give) is
    // made when something first reads it, as a walk of the keys never does.
    // Making one per key was about half of a first walk of keys()
    // (bench/convert/bench_dictionary_access.py, perf). Keeps its str as
    // keepText() does.
    struct KeyText {
        std::string_view text;
    };
    // Inline: part of making each key of a dictionary's first walk.
    explicit TervaneString(KeyText key) : keepsText_(true), keyText_(key.text) { deferValue(); }
    // The key's text as it is now: the engine scalar's once made, else the
    // characters held.
    std::string_view keyText() const;

protected:
    krv::ConstantSP makeDeferredValue() const override;

private:
    bool keepsText_ = false;
    mutable pybind11::object text_;
    std::string keyText_;
};
KRV_PLAIN_SCALAR(TervaneBlob);
KRV_PLAIN_SCALAR(TervaneUuid);
KRV_PLAIN_SCALAR(TervaneInt128);
KRV_PLAIN_SCALAR(TervaneIpaddr);
KRV_PLAIN_SCALAR(TervaneDuration);

#undef KRV_PLAIN_SCALAR

class TervanePoint : public TervaneScalar {
public:
    using TervaneScalar::TervaneScalar;
    pybind11::object getDataType() const override;
    std::string OperatorStr() const override;
    std::string OperatorRepr() const override;
    pybind11::object toPython() const override;
};

// A value of a form or type without a class of its own; not a Scalar.
class TervaneUnknown : public TervaneConstant {
public:
    using TervaneConstant::TervaneConstant;
    pybind11::object getDataForm() const override;
    pybind11::object getDataType() const override;
    std::string OperatorStr() const override;
    std::string OperatorRepr() const override;  // "Unknown(<text>)"
};

// Texts of the default arguments of String, Blob and Int128 (built at load).
extern const std::string stringDefaultText;
extern const std::string blobDefaultText;
extern const std::string int128DefaultText;

// Registers Void ... Duration, with the temporal classes between Blob and Uuid.
void registerTemporalClasses(pybind11::module_& m);

}  // namespace pybind_kalvero
