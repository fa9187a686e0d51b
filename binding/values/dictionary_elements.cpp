// The element objects kept with an engine dictionary and the walks over
// them (the cache itself: values/dictionary_elements_cache.h; reads by a
// text key: values/dictionary_elements_text.cpp; the views:
// values/dictionary_elements_views.cpp).
#include "values/dictionary_elements.h"
#include "values/dictionary_elements_cache.h"

#include <memory>
#include <new>
#include <typeinfo>
#include <utility>
#include <vector>

#include "convert/engine_builders.h"
#include "core/exceptions.h"
#include "core/wrapped_object.h"
#include "krv/scalar.h"
#include "values/containers.h"
#include "values/scalars.h"
#include "values/value_root.h"
#include "values/wrap.h"

namespace py = pybind11;

namespace pybind_kalvero {

namespace {

// ---- the cache kept with a dictionary ------------------------------------------------------

// Whether the collector follows the object. The class's flag is read first:
// the wrappers a walk makes are outside the collector, and the call per
// element was 3 to 5% of a first walk (perf).
bool tracked(PyObject* object) {
    return PyType_HasFeature(Py_TYPE(object), Py_TPFLAGS_HAVE_GC) && PyObject_IS_GC(object) &&
           PyObject_GC_IsTracked(object);
}

// Takes a tuple none of whose elements is tracked out of the collector's
// lists, as the collector itself would at its next pass: a walk of a large
// dictionary otherwise gives each collection that many more objects to visit.
void untrackUnless(PyObject* tuple, bool holdsTracked) {
    if (!holdsTracked && tracked(tuple)) PyObject_GC_UnTrack(tuple);
}

// A new item of the dictionary: an AnyVector of two elements, the key and
// the value, keeping their wrappers for unpacking. The item may be handed
// out again by later walks, so a write into it is refused (its engine vector
// is read-only): what one walk handed out never changes under another. The
// engine vector is made when something reads it, which a walk's unpacking
// does not: a first walk of items() of a new 10k STRING->DOUBLE dictionary
// went from about 310 to about 195 ns per item (bench/convert/bench_dictionary_access.py).
PyObject* makeItem(PyObject* keyObject, PyObject* valueObject) {
    return wrapItem(keyObject, valueObject).release().ptr();
}

const krv::Dictionary* asDictionary(const krv::ConstantSP& value) {
    return value && value->isDictionary() ? static_cast<const krv::Dictionary*>(value.get()) : nullptr;
}

bool textKeys(const krv::Dictionary& dictionary) { return dictionary.getKeyType() == krv::DT_STRING; }

// Whether the kept key at position i (< the kept count) is the key of the live slot.
bool keptKeyIs(const krv::Dictionary& dictionary, krv::INDEX slot, const ElementCache& cache, Py_ssize_t i) {
    if (!textKeys(dictionary)) return dictionary.entryKeyIs(slot, *cache.keyObjects[static_cast<size_t>(i)]);
    const auto* key = wrappedObject<TervaneString>(PyTuple_GET_ITEM(cache.keys, i));
    return key != nullptr && dictionary.entryKeyTextIs(slot, key->keyText());
}

// Whether a kept value wrapper holds the stored value: the very object, or
// the same DOUBLE held plain.
bool holdsValue(PyObject* wrapper, const krv::ConstantSP& stored) {
    const auto* held = wrappedObject<TervaneConstant>(wrapper);
    return held != nullptr && stored && held->holds(*stored);
}

// Whether the dictionary holds, position by position, the kept keys (as many
// of them).
bool sameKeys(const krv::Dictionary& dictionary, const ElementCache& cache) {
    const Py_ssize_t kept = PyTuple_GET_SIZE(cache.keys);
    Py_ssize_t i = 0;
    for (krv::INDEX slot = 0, slots = dictionary.entrySlots(); slot < slots; ++slot) {
        if (!dictionary.entryLive(slot)) continue;
        if (i >= kept || !keptKeyIs(dictionary, slot, cache, i)) return false;
        ++i;
    }
    return i == kept;
}

// Whether the kept value at position i (< the kept count) is the stored
// value: the recorded object, else what its wrapper tells.
bool keptValueIs(const ElementCache& cache, Py_ssize_t i, const krv::ConstantSP& stored) {
    const krv::Constant* recorded = cache.valueObjects[static_cast<size_t>(i)];
    return recorded != nullptr ? recorded == stored.get() : holdsValue(PyTuple_GET_ITEM(cache.values, i), stored);
}

// What valueObjects records of a new wrapper of the stored value.
const krv::Constant* objectHeld(PyObject* wrapper, const krv::ConstantSP& value) {
    // A DOUBLE is held plain; a function definition's wrapper may take
    // another object later.
    if (!value || value->getType() == krv::DT_FUNCTIONDEF || heldPlainInDictionary(*value))
        return nullptr;
    const auto* held = wrappedObject<TervaneConstant>(wrapper);
    return held != nullptr && held->holdsObject(*value) ? value.get() : nullptr;
}

// A new wrapper of the stored value, and in `recorded` what valueObjects
// records of it (as objectHeld tells it). A container's wrapper is known to
// hold the container itself without asking the wrapper: for the bar message
// of bench/convert/bench_dictionary_access.py, asking was 55 of the 584
// instructions of making an entry's objects in a first walk of items()
// (callgrind), about 2 ns of the 57 ns that making took.
PyObject* newOtherValue(const krv::ConstantSP& value, const krv::Constant*& recorded) {
    const krv::Constant* held = nullptr;
    PyObject* wrapper = wrapDictionaryValue(value, held).release().ptr();
    recorded = held != nullptr ? held : objectHeld(wrapper, value);
    return wrapper;
}

// The same, a DOUBLE scalar's number read here and wrapped straight away:
// the general path's calls were about 80 of the 300 instructions of each
// value of a first walk of values() of a 10k STRING->DOUBLE dictionary
// (callgrind; bench/convert/bench_dictionary_access.py).
[[gnu::always_inline]] inline PyObject* newValue(const krv::ConstantSP& value, const krv::Constant*& recorded) {
    const krv::Constant* stored = value.get();
    if (stored != nullptr && heldPlainInDictionary(*stored)) {
        recorded = nullptr;
        return wrapPlainDouble(stored->getDouble()).release().ptr();
    }
    return newOtherValue(value, recorded);
}

// Whether it holds, position by position, the very objects the kept value
// wrappers hold.
bool sameValues(const krv::Dictionary& dictionary, const ElementCache& cache) {
    const Py_ssize_t kept = PyTuple_GET_SIZE(cache.values);
    Py_ssize_t i = 0;
    for (krv::INDEX slot = 0, slots = dictionary.entrySlots(); slot < slots; ++slot) {
        if (!dictionary.entryLive(slot)) continue;
        if (i >= kept || !keptValueIs(cache, i, dictionary.entryValue(slot))) return false;
        ++i;
    }
    return i == kept;
}

// Brings the cache to the dictionary's version. A part whose entries are all
// unchanged (a message dictionary cleared and set again with the same keys
// or the same value objects for the next call) stays the dictionary's; the
// others turn stale. Keys not known to be unchanged let the key vector go.
void refresh(const krv::Dictionary& dictionary, ElementCache& cache) {
    const uint64_t version = dictionary.version();
    if (cache.version == version) return;
    cache.version = version;
    if (cache.keys != nullptr && !cache.keysStale && cache.keysVersion != dictionary.keysVersion()) {
        cache.keysStale = !sameKeys(dictionary, cache);
        cache.keysVersion = dictionary.keysVersion();
    }
    if (cache.values != nullptr && !cache.valuesStale) cache.valuesStale = !sameValues(dictionary, cache);
    if (cache.keysStale || cache.valuesStale) cache.itemsStale = true;
    if (cache.keys == nullptr || cache.keysStale) cache.keyVector = nullptr;
}

const krv::ConstantSP& keyVectorOf(const krv::Dictionary& dictionary, ElementCache& cache) {
    if (!cache.keyVector) cache.keyVector = dictionary.keys();
    return cache.keyVector;
}

// Sets a kept part to a new tuple, letting the old one go.
void replacePart(PyObject*& part, py::object tuple) {
    PyObject* old = part;
    part = tuple.release().ptr();
    Py_XDECREF(old);
}

[[noreturn]] void invalidReference() { throw BindInterfaceException("Invalid Reference of Object."); }

// A new wrapper of the key of the live slot, the i-th in key order; the
// engine key of one other than a STRING key goes into keyObjects[i].
[[gnu::always_inline]] inline PyObject* newKey(const krv::Dictionary& dictionary, ElementCache& cache,
                                               krv::INDEX slot, Py_ssize_t i,
                                               std::vector<krv::ConstantSP>& keyObjects) {
    if (textKeys(dictionary)) return wrapKeyText(dictionary.entryKeyText(slot)).release().ptr();
    krv::ConstantSP& key = keyObjects[static_cast<size_t>(i)];
    key = keyVectorOf(dictionary, cache)->get(static_cast<krv::INDEX>(i));
    return wrapConstant(key).release().ptr();
}

// Makes the key tuple of the dictionary as it is, taking the wrappers of
// keys found at the same position in the stale tuple. Keys are snapshots, as
// the dictionary's key vector gives them: new engine scalars, made for a
// STRING key only when first read.
void makeKeys(const krv::Dictionary& dictionary, ElementCache& cache) {
    const Py_ssize_t n = dictionary.size();
    const Py_ssize_t kept = cache.keys != nullptr ? PyTuple_GET_SIZE(cache.keys) : 0;
    const bool texts = textKeys(dictionary);
    py::tuple keys(n);
    std::vector<krv::ConstantSP> keyObjects(texts ? 0 : static_cast<size_t>(n));
    bool holdsTracked = false;
    Py_ssize_t i = 0;
    for (krv::INDEX slot = 0, slots = dictionary.entrySlots(); slot < slots && i < n; ++slot) {
        if (!dictionary.entryLive(slot)) continue;
        PyObject* keyObject;
        if (i < kept && keptKeyIs(dictionary, slot, cache, i)) {
            keyObject = newRef(PyTuple_GET_ITEM(cache.keys, i));
            if (!texts) keyObjects[i] = cache.keyObjects[i];
        } else {
            keyObject = newKey(dictionary, cache, slot, i, keyObjects);
        }
        holdsTracked = holdsTracked || tracked(keyObject);
        PyTuple_SET_ITEM(keys.ptr(), i, keyObject);
        ++i;
    }
    if (i != n) invalidReference();
    untrackUnless(keys.ptr(), holdsTracked);
    replacePart(cache.keys, std::move(keys));
    cache.keyObjects = std::move(keyObjects);
    cache.keysVersion = dictionary.keysVersion();
    cache.keysStale = false;
}

// The value tuple of the dictionary as it is, and whether the cache keeps it.
struct Values {
    py::object tuple;
    bool kept = false;
};

// Makes the value tuple, taking the wrappers of the very value objects (the
// same DOUBLE numbers) found at the same position in the stale tuple. Kept unless the dictionary holds
// itself, which the kept wrapper would keep alive for ever.
void makeValues(const krv::Dictionary& dictionary, ElementCache& cache, Values& out) {
    const Py_ssize_t n = dictionary.size();
    const Py_ssize_t kept = cache.values != nullptr ? PyTuple_GET_SIZE(cache.values) : 0;
    py::tuple values(n);
    std::vector<const krv::Constant*> valueObjects(static_cast<size_t>(n));
    bool holdsItself = false;
    bool holdsTracked = false;
    Py_ssize_t i = 0;
    for (krv::INDEX slot = 0, slots = dictionary.entrySlots(); slot < slots && i < n; ++slot) {
        if (!dictionary.entryLive(slot)) continue;
        const krv::ConstantSP& value = dictionary.entryValue(slot);
        holdsItself = holdsItself || value.get() == &dictionary;
        PyObject* valueObject;
        if (i < kept && keptValueIs(cache, i, value)) {
            valueObject = newRef(PyTuple_GET_ITEM(cache.values, i));
            valueObjects[static_cast<size_t>(i)] = cache.valueObjects[static_cast<size_t>(i)];
        } else {
            valueObject = newValue(value, valueObjects[static_cast<size_t>(i)]);
        }
        holdsTracked = holdsTracked || tracked(valueObject);
        PyTuple_SET_ITEM(values.ptr(), i, valueObject);
        ++i;
    }
    if (i != n) invalidReference();
    untrackUnless(values.ptr(), holdsTracked);
    out.tuple = std::move(values);
    out.kept = !holdsItself;
    if (holdsItself) return;
    replacePart(cache.values, out.tuple);
    cache.valueObjects = std::move(valueObjects);
    cache.valuesStale = false;
}

void currentValues(const krv::Dictionary& dictionary, ElementCache& cache, Values& out) {
    if (cache.values != nullptr && !cache.valuesStale) {
        out.tuple = py::reinterpret_borrow<py::object>(cache.values);
        out.kept = true;
        return;
    }
    makeValues(dictionary, cache, out);
}

// The item tuple of the current key and value tuples; an item of the stale
// tuple whose parts are the same two wrappers is taken as it is.
py::object makeItems(ElementCache& cache, const Values& values) {
    const Py_ssize_t n = PyTuple_GET_SIZE(cache.keys);
    if (PyTuple_GET_SIZE(values.tuple.ptr()) != n) invalidReference();
    const Py_ssize_t kept = cache.items != nullptr ? PyTuple_GET_SIZE(cache.items) : 0;
    py::tuple items(n);
    bool holdsTracked = false;
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* key = PyTuple_GET_ITEM(cache.keys, i);
        PyObject* value = PyTuple_GET_ITEM(values.tuple.ptr(), i);
        PyObject* item = nullptr;
        if (i < kept) {
            PyObject* old = PyTuple_GET_ITEM(cache.items, i);
            const auto* pair = wrappedObject<TervaneAnyVector>(old);
            if (pair != nullptr && pair->partKey() == key && pair->partValue() == value) item = newRef(old);
        }
        if (item == nullptr) item = makeItem(key, value);
        holdsTracked = holdsTracked || tracked(item);
        PyTuple_SET_ITEM(items.ptr(), i, item);
    }
    untrackUnless(items.ptr(), holdsTracked);
    return std::move(items);
}

// The first walk of the items of a dictionary none of whose parts is kept:
// each entry's key, value and item are made together, as one pass, where a
// pass per part touched each key and value wrapper again when it made the
// items, out of the processor's caches by then for a large dictionary (the
// count taken of the key was half of the time of making an item, perf).
// The parts are kept as makeKeys, makeValues and makeItems keep them.
py::object makeFirstItems(const krv::Dictionary& dictionary, ElementCache& cache) {
    const Py_ssize_t n = dictionary.size();
    py::tuple keys(n), values(n), items(n);
    std::vector<krv::ConstantSP> keyObjects(textKeys(dictionary) ? 0 : static_cast<size_t>(n));
    std::vector<const krv::Constant*> valueObjects(static_cast<size_t>(n));
    bool holdsItself = false, holdsTracked = false;
    Py_ssize_t i = 0;
    for (krv::INDEX slot = 0, slots = dictionary.entrySlots(); slot < slots && i < n; ++slot) {
        if (!dictionary.entryLive(slot)) continue;
        PyObject* key = newKey(dictionary, cache, slot, i, keyObjects);
        PyTuple_SET_ITEM(keys.ptr(), i, key);
        const krv::ConstantSP& value = dictionary.entryValue(slot);
        holdsItself = holdsItself || value.get() == &dictionary;
        PyObject* valueObject = newValue(value, valueObjects[static_cast<size_t>(i)]);
        PyTuple_SET_ITEM(values.ptr(), i, valueObject);
        PyObject* item = makeItem(key, valueObject);
        PyTuple_SET_ITEM(items.ptr(), i, item);
        holdsTracked = holdsTracked || tracked(key) || tracked(valueObject) || tracked(item);
        ++i;
    }
    if (i != n) invalidReference();
    for (PyObject* part : {keys.ptr(), values.ptr(), items.ptr()}) untrackUnless(part, holdsTracked);
    replacePart(cache.keys, keys);
    cache.keyObjects = std::move(keyObjects);
    cache.keysVersion = dictionary.keysVersion();
    cache.keysStale = false;
    if (!holdsItself) {
        replacePart(cache.values, std::move(values));
        cache.valueObjects = std::move(valueObjects);
        replacePart(cache.items, items);
        cache.valuesStale = cache.itemsStale = false;
    }
    return std::move(items);
}

// What a walk hands out: the part's tuple while the dictionary stays at
// `version`, and what a step after a change needs to find its key: the key
// tuple (keys, items), or for the values the engine's key vector when the
// cache holds it already, else the dictionary's witness of its keys (the
// keys are copied only if they change during the walk: a copy up front was
// about a third of a first walk of 10k STRING keys' values).
struct Walk {
    py::object parts;
    py::object keys;
    krv::ConstantSP keyVector;
    krv::ObjectPtr<krv::Dictionary::KeysWitness> keysWitness;
    uint64_t version;
};

Walk startWalk(const krv::Dictionary& dictionary, DictionaryPart part) {
    ElementCache& cache = *cacheOf(dictionary);
    refresh(dictionary, cache);
    Walk walk;
    walk.version = cache.version;
    if (part == DictionaryPart::VALUES) {
        Values values;
        currentValues(dictionary, cache, values);
        walk.parts = std::move(values.tuple);
        if (cache.keyVector) walk.keyVector = cache.keyVector;
        else walk.keysWitness = dictionary.keysWitness();
        return walk;
    }
    if (part == DictionaryPart::ITEMS && cache.keys == nullptr && cache.values == nullptr && cache.items == nullptr) {
        walk.parts = makeFirstItems(dictionary, cache);
        walk.keys = py::reinterpret_borrow<py::object>(cache.keys);
        return walk;
    }
    if (cache.keys == nullptr || cache.keysStale) makeKeys(dictionary, cache);
    walk.keys = py::reinterpret_borrow<py::object>(cache.keys);
    if (part == DictionaryPart::KEYS) {
        walk.parts = walk.keys;
        return walk;
    }
    if (cache.items != nullptr && !cache.itemsStale) {
        walk.parts = py::reinterpret_borrow<py::object>(cache.items);
        return walk;
    }
    Values values;
    currentValues(dictionary, cache, values);
    py::object items = makeItems(cache, values);
    // Kept with the values they pair (not when the dictionary holds itself).
    if (values.kept) {
        replacePart(cache.items, items);
        cache.itemsStale = false;
    }
    walk.parts = std::move(items);
    return walk;
}

}  // namespace

// ---- the walk ------------------------------------------------------------------------------

DictionaryWalk::~DictionaryWalk() {
    Py_XDECREF(parts_);
    Py_XDECREF(keys_);
}

void DictionaryWalk::start(const krv::ConstantSP& dictionary, DictionaryPart part) {
    const krv::Dictionary* d = asDictionary(checkValidReference(dictionary));
    if (d == nullptr) throw BindInterfaceException("Invalid Reference of Object.");
    Walk walk = startWalk(*d, part);
    parts_ = walk.parts.release().ptr();
    keys_ = walk.keys.release().ptr();
    position_ = 0;
    version_ = walk.version;
    part_ = part;
    dictionary_ = dictionary;
    keyVector_ = std::move(walk.keyVector);
    keysWitness_ = std::move(walk.keysWitness);
}

// The step after the dictionary changed: the value of the walked key as it
// is now, wrapped anew. Out of line, and out of next(): inlined there, its
// frame and saved registers were part of every step of every walk, about a
// third of the instructions of a step over unchanged elements (callgrind;
// bench/convert/bench_dictionary_access.py).
[[gnu::noinline]] PyObject* DictionaryWalk::stepAfterChange(Py_ssize_t i) {
    try {
        if (part_ == DictionaryPart::KEYS) return newRef(PyTuple_GET_ITEM(keys_, i));
        if (part_ == DictionaryPart::VALUES) {
            if (!keyVector_) {
                // The keys the walk started with: those the witness was given
                // when they changed, else the dictionary's own, unchanged since.
                keyVector_ = static_cast<const krv::Dictionary&>(*dictionary_).keysWitnessed(*keysWitness_);
                keysWitness_ = nullptr;
            }
            const krv::ConstantSP key = keyVector_->get(static_cast<krv::INDEX>(i));
            return wrapConstant(dictionary_->get(key)).release().ptr();
        }
        PyObject* key = PyTuple_GET_ITEM(keys_, i);
        const krv::ConstantSP& keyValue = py::handle(key).cast<TervaneConstant&>().value();
        py::object value = wrapConstant(dictionary_->get(keyValue));
        return makeItem(key, value.ptr());
    } catch (...) {
        py::detail::try_translate_exceptions();
        return nullptr;
    }
}

py::object iterateDictionary(const krv::ConstantSP& dictionary, DictionaryPart part) {
    return py::cast(new TervaneIterator(dictionary, part), py::return_value_policy::take_ownership);
}

ElementCache* cacheOf(const krv::Dictionary& dictionary) {
    krv::RefCounted* kept = dictionary.cache();
    if (kept != nullptr && typeid(*kept) == typeid(ElementCache)) return static_cast<ElementCache*>(kept);
    auto* cache = new ElementCache();
    dictionary.setCache(krv::ObjectPtr<krv::RefCounted>(cache));
    return cache;
}

}  // namespace pybind_kalvero
