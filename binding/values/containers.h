// The container classes: Vector (with Matrix, ArrayVector and AnyVector),
// Pair, Set, Dictionary with its item views, and Table. Each holds only the
// engine value; this file gives their form, type and text forms.
#pragma once

#include <string>

#include "core/pybind.h"
#include "values/dictionary_elements.h"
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
    // A pandas Series or DataFrame labelled by the matrix's row and column
    // labels; a matrix labelled by a Series' or DataFrame's index and columns.
    pybind11::object toPandas() const;
    static pybind11::object fromPandas(pybind11::object data);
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

    // A dictionary's [key, value] item, made of the wrappers of its two
    // elements (the dictionary's kept key and value objects): iterating it,
    // as `for k, v in d.items()` does, hands those out instead of new
    // wrappers. Its engine value, a read-only ANY vector of the very engine
    // objects the two wrap, is made when something first reads it (as a
    // walk's unpacking never does): it cannot change after, so the parts
    // stay its elements. The parts are kept until the wrapper's end.
    struct ItemParts {
        pybind11::object key, value;
    };
    explicit TervaneAnyVector(ItemParts parts);
    // The kept key wrapper (borrowed), null when none is kept.
    PyObject* partKey() const { return partKey_.ptr(); }
    PyObject* partValue() const { return partValue_.ptr(); }

protected:
    krv::ConstantSP makeDeferredValue() const override;

private:
    pybind11::object partKey_;
    pybind11::object partValue_;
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
    virtual pybind11::object toSet() const;

    // An Iterator over the members.
    pybind11::object getIterator() const;
    // DataError "need convert from python set." for another input.
    static pybind11::object fromSet(pybind11::object data, pybind11::object type);
};

class TervaneDictionary : public TervaneConstant {
public:
    using TervaneConstant::TervaneConstant;
    pybind11::object getDataForm() const override;
    pybind11::object getDataType() const override;  // always DICTIONARY
    std::string OperatorStr() const override;
    std::string OperatorRepr() const override;
    // The entries as a Python dict (ANY values stay wrappers).
    virtual pybind11::object toDict() const;

    // An iterator over the keys (values/dictionary_elements.h).
    pybind11::object getIterator() const;
    // A new DictionaryItems view: iterating it yields [key, value] AnyVector
    // pairs, which unpack as `k, v`.
    pybind11::object items() const;
    // New DictionaryKeys / DictionaryValues views.
    pybind11::object keys() const;
    pybind11::object values() const;
    // DataError "need convert from python dict." for another input.
    static pybind11::object fromDict(pybind11::object data, pybind11::object keyType, pybind11::object valueType);
};

// A view over a dictionary's entries (no Constant base).
class TervaneDictionaryItems {
public:
    explicit TervaneDictionaryItems(krv::ConstantSP dictionary) : dictionary_(std::move(dictionary)) {}

    const krv::ConstantSP& dictionary() const { return dictionary_; }
    // A new iterator over the [key, value] pairs (values/dictionary_elements.h).
    static pybind11::object getIterator(pybind11::object self);

private:
    krv::ConstantSP dictionary_;
};

// The iteration of a DictionaryItems view: each step gives the pair [key,
// value] as an AnyVector (DictionaryWalk over the items). It has __next__
// only, no __iter__: a for loop over the view steps it, iter() of it is
// refused.
class TervaneDictionaryItemsIterator {
public:
    // Walks the items of the dictionary of `items`, the DictionaryItems
    // object whose view `view` is (kept alive by the iterator).
    TervaneDictionaryItemsIterator(pybind11::object items, const TervaneDictionaryItems& view);
    TervaneDictionaryItemsIterator(const TervaneDictionaryItemsIterator&) = delete;
    TervaneDictionaryItemsIterator& operator=(const TervaneDictionaryItemsIterator&) = delete;

    // The next [key, value] pair; StopIteration at the end.
    pybind11::object next();
    // The next pair as a new reference; null at the end, or with the Python
    // error set.
    PyObject* step() { return walk_.next(); }

private:
    pybind11::object items_;  // keeps the view alive
    const TervaneDictionaryItems* view_;
    DictionaryWalk walk_;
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
    // As every value's, but a column read by its name is a column wrapper
    // (values/table_columns.h): writes through it go into the table.
    pybind11::object getItem(pybind11::object index) const override;

    pybind11::object getIterator() const;
    // A column (as getItem gives it), or a column reference in a meta-code
    // context; AttributeError
    // "Attribute '<name>' was not found." for anything that fails.
    pybind11::object getAttr(const std::string& name) const;
    // DataError "need convert from pandas DataFrame." for another input.
    static pybind11::object fromPandas(pybind11::object data, pybind11::dict types);
    pybind11::object toPandas() const;
    pybind11::object getName() const;
    // Column name -> DataType; the first column of a name wins.
    pybind11::object getTypes() const;
    TervaneTable& share(const std::string& name, bool readonly);
    bool isShared() const;
};

}  // namespace pybind_kalvero

namespace pybind_kalvero {
// Members of Set, Dictionary and its views, and Table (step 7).
void registerSetDictionaryClasses(pybind11::module_& m);
void registerTableClass(pybind11::module_& m);

// numpy's array protocol over an array the object made of its values:
// `dtype` (None: the array's own) converts it; `copy` False asks for no
// copy, which a conversion out of the engine cannot promise.
pybind11::object arrayProtocol(pybind11::object array, const pybind11::object& dtype, const pybind11::object& copy,
                               const char* className);
}  // namespace pybind_kalvero
