// Engine values to Python wrapper objects: each value comes back as a new
// object of the class that fits its form and type, sharing the engine value.
#pragma once

#include <string_view>

#include "core/pybind.h"
#include "krv/constant.h"

namespace pybind_kalvero {

// By data form; InterfaceError "Invalid Reference of Object." for an empty reference.
pybind11::object wrapConstant(const krv::ConstantSP& value);
// The same, taking over the caller's reference (an element it made).
pybind11::object wrapConstant(krv::ConstantSP&& value);
// The element at `index` of a value an iterator walks (see
// krv::Iterator::step): as wrapConstant(source.get(index)), but an element of a
// BOOL ... DOUBLE or temporal vector is held plain (see
// TervaneConstant::PlainElement), with no engine scalar made for it.
pybind11::object wrapElement(const krv::Constant& source, krv::INDEX index);
// A dictionary's value: as wrapConstant(value), but a DOUBLE scalar is held
// plain (see TervaneConstant::PlainElement), an equal engine scalar made
// when first read.
pybind11::object wrapDictionaryValue(const krv::ConstantSP& value);
// Whether wrapDictionaryValue holds the value plain: a DOUBLE scalar.
inline bool heldPlainInDictionary(const krv::Constant& value) {
    return value.getType() == krv::DT_DOUBLE && value.isScalar();
}
// The same, telling in `held` the engine object the new wrapper holds when
// the wrapper is made over `value` itself (a vector, pair, matrix, set or
// dictionary): `value`; null for any other value, whose wrapper the caller
// asks instead.
pybind11::object wrapDictionaryValue(const krv::ConstantSP& value, const krv::Constant*& held);
// A dictionary's DOUBLE scalar value given as its number: what
// wrapDictionaryValue gives for it, made without reading the value again.
pybind11::object wrapPlainDouble(double number);
// A STRING key of a dictionary given as its characters: a String whose
// engine scalar is made when first read (see TervaneString::KeyText).
pybind11::object wrapKeyText(std::string_view text);
// A dictionary's item over the wrappers of its key and value (see
// TervaneAnyVector::ItemParts): its engine pair is made when first read.
pybind11::object wrapItem(pybind11::handle key, pybind11::handle value);
// By scalar type: every VOID value gives the shared null Void.
pybind11::object wrapScalar(const krv::ConstantSP& value);
// ArrayVector for array types, AnyVector for ANY, else Vector.
pybind11::object wrapVector(const krv::ConstantSP& value);
// Table (stream tables and stream engines too, until their classes exist).
pybind11::object wrapTable(const krv::ConstantSP& value);

}  // namespace pybind_kalvero
