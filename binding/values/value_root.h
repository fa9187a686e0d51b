// The root of the Python value classes: Constant, Scalar and Iterator, and
// the forwarding classes that let Python subclasses of Constant and Scalar
// supply the operations.
//
// A wrapper holds one counted reference to an engine value (none in an object
// that Python made through Constant() or Scalar(), or in a container class
// made by its default constructor), or what it makes that value of when first
// asked (a plain vector element, a dictionary's item, a dictionary walk's
// engine iterator); every reader reaches the value through value(). Its
// virtual operations are the single path by which the Python protocols reach
// the engine. The value is shared: every wrapper of one engine value, and the
// engine itself, see a change made in place through any of them.
#pragma once

#include <string>
#include <utility>

#include "core/pybind.h"
#include "krv/constant.h"
#include "values/dictionary_elements.h"

namespace krv {
class Iterator;
}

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

    // ---- virtual operations, in slot order --------------------------------
    virtual bool isNull() const;
    virtual pybind11::object getDataForm() const = 0;
    virtual pybind11::object getDataType() const = 0;
    // NotSupportedError "The truth value of a Constant is ambigous.".
    virtual pybind11::bool_ OperatorBool() const;
    // NotSupportedError "Conversion to python int is not supported.".
    virtual pybind11::int_ OperatorInt() const;
    virtual std::string OperatorStr() const = 0;
    virtual std::string OperatorRepr() const = 0;
    virtual pybind11::object getItem(pybind11::object index) const;
    virtual void setItem(pybind11::object index, pybind11::object value);
    // The engine's membership test (item in this value), wrapped.
    virtual pybind11::object contains(pybind11::object item) const;
    virtual pybind11::object OperatorNeg() const;
    virtual pybind11::object OperatorAbs() const;
    virtual pybind11::object OperatorAdd(pybind11::object other) const;
    virtual pybind11::object OperatorAddR(pybind11::object other) const;
    virtual pybind11::object OperatorSub(pybind11::object other) const;
    virtual pybind11::object OperatorSubR(pybind11::object other) const;
    virtual pybind11::object OperatorMul(pybind11::object other) const;
    virtual pybind11::object OperatorMulR(pybind11::object other) const;
    virtual pybind11::object OperatorTrueDiv(pybind11::object other) const;
    virtual pybind11::object OperatorTrueDivR(pybind11::object other) const;
    virtual pybind11::object OperatorFloorDiv(pybind11::object other) const;
    virtual pybind11::object OperatorFloorDivR(pybind11::object other) const;
    virtual pybind11::object OperatorMod(pybind11::object other) const;
    virtual pybind11::object OperatorModR(pybind11::object other) const;
    virtual pybind11::object OperatorPow(pybind11::object other) const;
    virtual pybind11::object OperatorPowR(pybind11::object other) const;
    virtual pybind11::object OperatorLT(pybind11::object other) const;
    virtual pybind11::object OperatorLE(pybind11::object other) const;
    virtual pybind11::object OperatorEQ(pybind11::object other) const;
    virtual pybind11::object OperatorNE(pybind11::object other) const;
    virtual pybind11::object OperatorGT(pybind11::object other) const;
    virtual pybind11::object OperatorGE(pybind11::object other) const;
    virtual pybind11::object OperatorAnd(pybind11::object other) const;
    virtual pybind11::object OperatorAndR(pybind11::object other) const;
    virtual pybind11::object OperatorOr(pybind11::object other) const;
    virtual pybind11::object OperatorOrR(pybind11::object other) const;
    virtual pybind11::object OperatorXor(pybind11::object other) const;
    virtual pybind11::object OperatorXorR(pybind11::object other) const;

    // ---- members bound without a slot --------------------------------------
    // Element count and hash of the held value.
    pybind11::int_ OperatorLen() const;
    pybind11::int_ OperatorHash() const;
    // A new wrapper over the engine's shallow / deep copy of the held value.
    pybind11::object OperatorCopy() const;
    pybind11::object OperatorDeepCopy(pybind11::dict memo) const;

    // The held engine value. A wrapper made before its engine value (a
    // plain element, below; a dictionary's item, see TervaneAnyVector) makes
    // it at the first call and keeps it; the calls run with the GIL held
    // (the wrapper is a Python object's), which is what makes that first
    // call safe.
    const krv::ConstantSP& value() const {
        if (!value_ && deferred_) makeValue();
        return value_;
    }
    // The held value's text with invalid UTF-8 escaped (InterfaceError without one).
    std::string getString() const;

    // An element of a BOOL ... DOUBLE or temporal vector as the vector
    // stores it: its type and its unit (FLOAT and DOUBLE in `floating`, the
    // others in `integer`).
    struct PlainElement {
        krv::DATA_TYPE type;
        union {
            long long integer;
            double floating;
        };
    };
    // Holds the element plain until value() makes the engine scalar the
    // vector's get() makes for it: `for x in vector` then makes no engine
    // object per element (see TervaneIterator::step), 46 -> 28 ns per
    // element over a DOUBLE vector (bench/convert/bench_dictionary_access.py;
    // numpy 23.5). For the scalar classes of those types only.
    // Defined here, inline: it is part of making each value of a
    // dictionary's first walk (bench/convert/bench_dictionary_access.py).
    explicit TervaneConstant(const PlainElement& element)
        : deferred_(true), plainType_(static_cast<unsigned char>(element.type)) {
        if (element.type == krv::DT_FLOAT || element.type == krv::DT_DOUBLE)
            plainFloating_ = element.floating;
        else
            plainInteger_ = element.integer;
    }
    // Whether the held value is `stored` itself, or, for a wrapper made of a
    // plain DOUBLE element, a DOUBLE of the same bits as the scalar `stored`.
    bool holds(const krv::Constant& stored) const;
    // Whether the held value, made, is `stored` itself.
    bool holdsObject(const krv::Constant& stored) const { return value_.get() == &stored; }

protected:
    // Replaces the held value (a function definition given its engine
    // function, a table's column wrapper the column the table holds now).
    void setValue(krv::ConstantSP value) {
        value_ = std::move(value);
        deferred_ = false;
    }
    // Marks the value as one value() makes with makeDeferredValue().
    void deferValue() { deferred_ = true; }
    // The held value without making a deferred one (empty until made).
    const krv::ConstantSP& heldValue() const { return value_; }
    // The engine value of a wrapper made before it: the engine scalar of the
    // plain element, or what a class deferring another way makes.
    virtual krv::ConstantSP makeDeferredValue() const;

private:
    void makeValue() const;

    mutable krv::ConstantSP value_;
    bool deferred_ = false;
    // The plain element (type 0: none).
    unsigned char plainType_ = 0;
    union {
        long long plainInteger_ = 0;
        double plainFloating_;
    };
};

class TervaneScalar : public TervaneConstant {
public:
    using TervaneConstant::TervaneConstant;

    // The SCALAR form, a new DataForm at each call.
    pybind11::object getDataForm() const override;

    virtual pybind11::object toPython() const = 0;
};

// An iteration in progress over a container.
class TervaneIterator : public TervaneConstant {
public:
    // `value` is the engine iterator (an empty one makes an empty wrapper).
    explicit TervaneIterator(krv::ConstantSP value);
    // A walk over a dictionary's keys or values (DictionaryWalk): it hands
    // out the element objects kept with the dictionary. Its engine value,
    // the engine iterator over the dictionary's keys, is made when something
    // reads it (its type, form or text), which a walk never does.
    TervaneIterator(const krv::ConstantSP& dictionary, DictionaryPart part);

    pybind11::object getDataForm() const override;
    pybind11::object getDataType() const override;
    std::string OperatorStr() const override;
    std::string OperatorRepr() const override;

    // The next element wrapped; StopIteration at the end.
    pybind11::object OperatorNext();
    // The next element wrapped, as a new reference; null at the end, or with
    // the Python error set (the Iterator class's step).
    PyObject* step() { return walk_.started() ? walk_.next() : stepIterator(); }

protected:
    krv::ConstantSP makeDeferredValue() const override;

private:
    // A step of the engine iterator.
    PyObject* stepIterator();

    // The held engine iterator, found once: a cast per step was 7% of
    // `for x in vector` (perf).
    krv::Iterator* iterator_ = nullptr;
    DictionaryWalk walk_;
};

// Backs Python subclasses of Constant: every operation but item access and
// membership calls the Python method of its own name, with no fallback;
// without one it raises RuntimeError "Tried to call pure virtual function
// "TervaneConstant::<operation>"".
class PyTervaneConstant : public TervaneConstant {
public:
    using TervaneConstant::TervaneConstant;
    bool isNull() const override;
    pybind11::object getDataForm() const override;
    pybind11::object getDataType() const override;
    pybind11::bool_ OperatorBool() const override;
    pybind11::int_ OperatorInt() const override;
    std::string OperatorStr() const override;
    std::string OperatorRepr() const override;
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

// Backs Python subclasses of Scalar: the type, the text operations and
// toPython call Python methods; the other operations are TervaneScalar's.
class PyTervaneScalar : public TervaneScalar {
public:
    using TervaneScalar::TervaneScalar;
    pybind11::object getDataType() const override;
    std::string OperatorStr() const override;
    std::string OperatorRepr() const override;
    pybind11::object toPython() const override;
};

// Registers __init__ on `cls` as pybind11 does for a class without a
// constructor: TypeError "<qualified name>: No constructor defined!", also
// for Python subclasses, so no base constructor builds its own class inside
// an instance of `cls`.
void refuseConstruction(pybind11::handle cls);

// Sets to_python on `cls` (Scalar, and each typed scalar class) as a plain C
// method. On the typed classes themselves, calling it on their objects takes
// an exact type test instead of a walk of the class's bases, and CPython's
// specialised call of a method of the object's own class: 3% of a
// per-symbol backtest's instructions reading a value or two per bar
// (bench/backtest/bench_bar_backtest.py, callgrind).
void addQuickToPython(pybind11::handle cls);

}  // namespace pybind_kalvero
