// The Python objects of an engine dictionary's elements, kept with the
// dictionary: its keys, values and [key, value] items as wrappers, each part
// made by the first walk that asks for it and handed out again until the
// dictionary's version says its entries changed. Walking a dictionary from
// Python (iteration, items(), keys(), values()) again and reading it by a
// text key then make no wrapper per element.
//
// The element objects a dictionary hands out are the wrappers of the very
// engine objects the dictionary stores, as new wrappers would be, but for
// DOUBLE values, held plain as a vector's elements are (an equal engine
// scalar made when first read); only their identity is shared between
// reads. A write through a value wrapper (v[0] = x, an in-place built-in)
// changes the dictionary's own value, which every wrapper of it shows. Keys
// are snapshots, as the dictionary's key vector always gave: new engine
// scalars, a STRING key's made from its text when first read.
#pragma once

#include <cstdint>
#include <utility>

#include "core/pybind.h"
#include "krv/dictionary.h"

namespace pybind_kalvero {

// What an iteration over a dictionary yields.
enum class DictionaryPart { KEYS, VALUES, ITEMS };

// A walk over a dictionary's keys, values or [key, value] items (AnyVector
// pairs, read-only), as the iterator objects hold it (Iterator over the keys
// or values, DictionaryItemsIterator over the items). It walks the keys as
// they are at start(); while the dictionary stays unchanged it hands out the
// kept element objects, and once it changes each further step reads the
// value of the next of those keys as it is then (a null of the value type
// for a removed key), with new wrappers. Used and ended with the GIL held.
class DictionaryWalk {
public:
    DictionaryWalk() = default;
    ~DictionaryWalk();
    DictionaryWalk(const DictionaryWalk&) = delete;
    DictionaryWalk& operator=(const DictionaryWalk&) = delete;
    // Takes over the walk (the iterator objects are moved into Python objects).
    DictionaryWalk(DictionaryWalk&& other) noexcept
        : parts_(other.parts_),
          keys_(other.keys_),
          position_(other.position_),
          version_(other.version_),
          part_(other.part_),
          dictionary_(std::move(other.dictionary_)),
          keyVector_(std::move(other.keyVector_)),
          keysWitness_(std::move(other.keysWitness_)) {
        other.parts_ = other.keys_ = nullptr;
    }
    DictionaryWalk& operator=(DictionaryWalk&&) = delete;

    // Starts the walk over `dictionary` (InterfaceError "Invalid Reference
    // of Object." for a value that is no dictionary); once only.
    void start(const krv::ConstantSP& dictionary, DictionaryPart part);
    bool started() const { return parts_ != nullptr; }
    const krv::ConstantSP& dictionary() const { return dictionary_; }

    // The next element as a new reference; null at the end (no error set)
    // or on a failure (the Python error set). Inline: it is each step of
    // every walk, the kept object handed out while nothing changed.
    PyObject* next() {
        if (parts_ == nullptr || position_ >= PyTuple_GET_SIZE(parts_)) return nullptr;
        const Py_ssize_t i = position_++;
        if (static_cast<const krv::Dictionary&>(*dictionary_).version() == version_) {
            PyObject* kept = PyTuple_GET_ITEM(parts_, i);
            Py_INCREF(kept);
            return kept;
        }
        return stepAfterChange(i);
    }

private:
    PyObject* stepAfterChange(Py_ssize_t i);

    PyObject* parts_ = nullptr;  // the tuple handed out while the dictionary is unchanged
    PyObject* keys_ = nullptr;   // the key wrappers, in the order walked (keys, items)
    Py_ssize_t position_ = 0;
    uint64_t version_ = 0;
    DictionaryPart part_ = DictionaryPart::KEYS;
    krv::ConstantSP dictionary_;
    krv::ConstantSP keyVector_;  // the keys walked (values), once known
    krv::ObjectPtr<krv::Dictionary::KeysWitness> keysWitness_;  // else where to find them
};

// A new Iterator walking the dictionary's keys or values (see DictionaryWalk).
pybind11::object iterateDictionary(const krv::ConstantSP& dictionary, DictionaryPart part);

// A view of the dictionary's keys (`DictionaryKeys`) or values
// (`DictionaryValues`): len() and iteration, each iteration as
// iterateDictionary gives it.
pybind11::object dictionaryView(const krv::ConstantSP& dictionary, DictionaryPart part);

// d[key] for an exact str key of a dictionary with text keys that holds the
// key: the kept value wrapper; null without an error otherwise (the caller
// takes the general path).
PyObject* lookupTextKey(const krv::ConstantSP& dictionary, PyObject* key);

// Marks an engine call made from Python on this thread: constructed with the
// GIL held, before the GIL is released for the call; destroyed once it is
// held again. The Python objects kept with dictionaries the call lets go on
// this thread wait in a list of the thread's until then (or until the
// thread's next callback into Python, dropHeldObjects), where otherwise
// each would wait for a pending call of the interpreter: a strategy's
// onTrade message is let go per fill, and the pending calls were 0.5% of the
// instructions of bench/backtest/bench_bar_backtest.py's per-symbol run
// (callgrind).
class EngineCallRelease {
public:
    EngineCallRelease();
    ~EngineCallRelease();
    EngineCallRelease(const EngineCallRelease&) = delete;
    EngineCallRelease& operator=(const EngineCallRelease&) = delete;
};

// With the GIL held: drops the objects waiting in this thread's list.
void dropHeldObjects();

// Drops a reference to each of `count` objects (nulls skipped): at once with
// the GIL; without it, in a list of the thread's inside an engine call made
// from Python, else later on the main thread (all under one lock); never
// once the interpreter is gone (then the objects are left alone). For the
// objects kept with a dictionary, which dies wherever its last holder lets
// it go (values/dictionary_elements_release.cpp).
void letGo(PyObject* const* objects, size_t count);

// Registers DictionaryKeys and DictionaryValues on the module.
void registerDictionaryViews(pybind11::module_& m);

}  // namespace pybind_kalvero
