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

#include "core/pybind.h"
#include "krv/dictionary.h"

namespace pybind_kalvero {

// What an iteration over a dictionary yields.
enum class DictionaryPart { KEYS, VALUES, ITEMS };

// A new iterator over the dictionary's keys, values or [key, value] items
// (AnyVector pairs, read-only).
// It walks the keys as they are at this call; while the dictionary stays
// unchanged it hands out the kept element objects, and once it changes each
// further step reads the value of the next of those keys as it is then (a
// null of the value type for a removed key), with new wrappers.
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

// Readies the type of the iterators iterateDictionary makes (from
// registerDictionaryViews).
void readyDictionaryIterator();

// Registers DictionaryKeys and DictionaryValues on the module and readies the
// iterator type.
void registerDictionaryViews(pybind11::module_& m);

}  // namespace pybind_kalvero
