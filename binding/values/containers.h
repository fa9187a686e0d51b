// The container classes: Vector (with Matrix, ArrayVector and AnyVector),
// Pair, Set, Dictionary with its item views, and Table. Each holds only the
// engine value; this file gives their form, type and text forms.
#pragma once

#include <string>

#include "core/pybind.h"
#include "values/value_root.h"

namespace pybind_kalvero {

// "<prefix><text>, type=<type name>)".
std::string typedContainerRepr(const TervaneConstant& wrapper, const char* prefix);

class TervaneVector : public TervaneConstant {
public:
    using TervaneConstant::TervaneConstant;
    pybind11::object getDataForm() const override;
    pybind11::object getDataType() const override;
    std::string OperatorStr() const override;
    std::string OperatorRepr() const override;
    // A numpy array / a list of native values (ANY elements stay wrappers).
    virtual pybind11::object toNumpy() const;
    virtual pybind11::object toList() const;

    // A new Iterator over the held value.
    pybind11::object getIterator() const;
    // Factories: DataError "need convert from python list." (tuple, numpy
    // ndarray) for another input; the class of the result follows its type.
    static pybind11::object fromList(pybind11::object data, pybind11::object type);
    static pybind11::object fromTuple(pybind11::object data, pybind11::object type);
    static pybind11::object fromNumpy(pybind11::object data, pybind11::object type);
};

class TervaneMatrix : public TervaneVector {
public:
    using TervaneVector::TervaneVector;
    pybind11::object getDataForm() const override;
    std::string OperatorRepr() const override;
    // A (rows, columns) array; DataError "Cannot create Matrix with mixing
    // incompatible types." for an ANY matrix.
    pybind11::object toNumpy() const override;
    // A list of rows.
    pybind11::object toList() const override;

    static pybind11::object fromNumpy(pybind11::object data, pybind11::object type);
};

class TervaneArrayVector : public TervaneVector {
public:
    using TervaneVector::TervaneVector;
    std::string OperatorRepr() const override;

    static pybind11::object fromList(pybind11::object data, pybind11::object type);
    static pybind11::object fromTuple(pybind11::object data, pybind11::object type);
    static pybind11::object fromNumpy(pybind11::object data, pybind11::object type);
};

class TervaneAnyVector : public TervaneVector {
public:
    using TervaneVector::TervaneVector;
    std::string OperatorRepr() const override;

    static pybind11::object fromList(pybind11::object data);
    static pybind11::object fromTuple(pybind11::object data);
    static pybind11::object fromNumpy(pybind11::object data);
};

// Backs Python subclasses of Vector: the repr, toNumpy and toList call Python
// methods of those names.
class PyTervaneVector : public TervaneVector {
public:
    using TervaneVector::TervaneVector;
    std::string OperatorRepr() const override;
    pybind11::object toNumpy() const override;
    pybind11::object toList() const override;
};

class TervanePair : public TervaneConstant {
public:
    using TervaneConstant::TervaneConstant;
    pybind11::object getDataForm() const override;
    pybind11::object getDataType() const override;
    std::string OperatorStr() const override;
    std::string OperatorRepr() const override;

    pybind11::object getIterator() const;
    pybind11::object toList() const;
};

class TervaneSet : public TervaneConstant {
public:
    using TervaneConstant::TervaneConstant;
    pybind11::object getDataForm() const override;
    pybind11::object getDataType() const override;
    std::string OperatorStr() const override;
    std::string OperatorRepr() const override;
    // The members as a Python set.
    virtual pybind11::object toPython() const;
};

class TervaneDictionary : public TervaneConstant {
public:
    using TervaneConstant::TervaneConstant;
    pybind11::object getDataForm() const override;
    pybind11::object getDataType() const override;  // always DICTIONARY
    std::string OperatorStr() const override;
    std::string OperatorRepr() const override;
    // The entries as a Python dict.
    virtual pybind11::object toPython() const;
};

// Views over a dictionary's entries (no Constant base).
class TervaneDictionaryItems {
public:
    explicit TervaneDictionaryItems(krv::ConstantSP dictionary) : dictionary_(std::move(dictionary)) {}
    virtual ~TervaneDictionaryItems() = default;

private:
    krv::ConstantSP dictionary_;
};

class TervaneDictionaryItemsIterator {
public:
    explicit TervaneDictionaryItemsIterator(krv::ConstantSP dictionary) : dictionary_(std::move(dictionary)) {}
    virtual ~TervaneDictionaryItemsIterator() = default;

private:
    krv::ConstantSP dictionary_;
};

class TervaneTable : public TervaneConstant {
public:
    TervaneTable() = default;
    // Takes the value as every wrapper does; a table without a usable name
    // gets a new 4-character one.
    explicit TervaneTable(krv::ConstantSP value);
    pybind11::object getDataForm() const override;
    pybind11::object getDataType() const override;
    std::string OperatorStr() const override;
    std::string OperatorRepr() const override;  // the same as OperatorStr
};

}  // namespace pybind_kalvero
