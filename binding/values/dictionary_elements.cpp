// The element objects kept with an engine dictionary, the iterator over
// them and the DictionaryKeys / DictionaryValues views.
#include "values/dictionary_elements.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <new>
#include <typeinfo>
#include <utility>
#include <vector>

#include "convert/engine_builders.h"
#include "core/exceptions.h"
#include "core/wrapped_object.h"
#include "krv/scalar.h"
#include "session/python_function.h"
#include "values/containers.h"
#include "values/scalars.h"
#include "values/value_root.h"
#include "values/wrap.h"

namespace py = pybind11;

namespace pybind_kalvero {

namespace {

// ---- letting go of Python objects from wherever the dictionary dies ------------------------

// Objects let go by a thread that does not hold the GIL; the main thread drops
// them at its next pending call. Waiting for the GIL there could deadlock
// against a thread that holds it and waits for this one.
std::mutex pendingMutex;
std::vector<PyObject*> pendingObjects;
bool pendingScheduled = false;

int dropPending(void*) {
    std::vector<PyObject*> objects;
    {
        std::lock_guard<std::mutex> lock(pendingMutex);
        objects.swap(pendingObjects);
        pendingScheduled = false;
    }
    for (PyObject* object : objects) Py_DECREF(object);
    // The list's storage serves the next objects let go: a message let go
    // per fill otherwise grew a new list each time (1% of the instructions of
    // bench/backtest/bench_bar_backtest.py's per-symbol run, callgrind).
    objects.clear();
    std::lock_guard<std::mutex> lock(pendingMutex);
    if (pendingObjects.empty()) pendingObjects.swap(objects);
    return 0;
}

// Objects let go on a thread inside an engine call made from Python (an
// EngineCallRelease alive on it): they wait for the thread to hold the GIL
// again, at the end of that call or at its next callback into Python.
thread_local int engineCallDepth = 0;
thread_local std::vector<PyObject*> heldObjects;
// How many objects wait in the threads' lists: a thread with none to drop
// learns it without reading its own list.
std::atomic<size_t> heldTotal{0};

// Drops a reference to each of `count` objects (nulls skipped): at once with
// the GIL; without it, in a list of the thread's inside an engine call made
// from Python, else later on the main thread (all under one lock); never
// once the interpreter is gone (then the objects are left alone).
void letGo(PyObject* const* objects, size_t count) {
    if (count == 0 || interpreterUnavailable()) return;
    if (PyGILState_Check()) {
        for (size_t i = 0; i < count; ++i) Py_XDECREF(objects[i]);
        return;
    }
    if (engineCallDepth > 0) {
        std::vector<PyObject*>& held = heldObjects;
        const size_t before = held.size();
        for (size_t i = 0; i < count; ++i)
            if (objects[i] != nullptr) held.push_back(objects[i]);
        heldTotal.fetch_add(held.size() - before, std::memory_order_relaxed);
        return;
    }
    std::lock_guard<std::mutex> lock(pendingMutex);
    for (size_t i = 0; i < count; ++i)
        if (objects[i] != nullptr) pendingObjects.push_back(objects[i]);
    if (!pendingScheduled) pendingScheduled = Py_AddPendingCall(dropPending, nullptr) == 0;
}

// ---- the cache kept with a dictionary ------------------------------------------------------

PyObject* newRef(PyObject* object) {
    Py_INCREF(object);
    return object;
}

// The element objects of one dictionary. The tuples hold the wrappers, and
// the wrappers the engine objects recorded here, so a recorded object is
// alive for as long as it is recorded.
class ElementCache : public krv::RefCounted {
public:
    ~ElementCache() override {
        PyObject* held[4 + 2 * FLAT_TEXTS] = {keys, values, items, byText};
        size_t count = 4;
        for (size_t i = 0; i < textCount; ++i) {
            held[count++] = texts[i].key;
            held[count++] = texts[i].value;
        }
        letGo(held, count);
    }

    // The version the tuples were made at; valid only with `keys` set.
    uint64_t version = 0;
    PyObject* keys = nullptr;    // tuple of key wrappers in key order
    PyObject* values = nullptr;  // tuple of value wrappers, in the same order
    PyObject* items = nullptr;   // tuple of [key, value] AnyVector items
    std::vector<krv::ConstantSP> keyObjects;
    std::vector<krv::ConstantSP> valueObjects;

    // str key -> value wrapper, for the keys read since textVersion: the
    // first few in a flat list (a message is read by a handful of keys, its
    // strategy naming each by the same str constant every time), the rest in
    // byText. The list is searched by identity, then by hash and equality; a
    // Python dict here cost a hash-table insert per key of every new message
    // and a probe per read, about 1% of the instructions of
    // bench/backtest/bench_bar_backtest.py's per-symbol run (callgrind).
    struct TextEntry {
        PyObject* key;
        Py_hash_t hash;
        PyObject* value;
    };
    static constexpr size_t FLAT_TEXTS = 8;
    uint64_t textVersion = 0;
    TextEntry texts[FLAT_TEXTS];
    size_t textCount = 0;
    PyObject* byText = nullptr;

    // Forgets the text reads (with the GIL held).
    void clearTexts() {
        for (size_t i = 0; i < textCount; ++i) {
            Py_DECREF(texts[i].key);
            Py_DECREF(texts[i].value);
        }
        textCount = 0;
        if (byText != nullptr) PyDict_Clear(byText);
    }

    // The kept value wrapper of an exact str key (a new reference), or null
    // without an error when the key was not read since textVersion.
    PyObject* findText(PyObject* key) {
        for (size_t i = 0; i < textCount; ++i)
            if (texts[i].key == key) return newRef(texts[i].value);
        const Py_hash_t hash = PyObject_Hash(key);
        if (hash == -1) throw py::error_already_set();
        for (size_t i = 0; i < textCount; ++i) {
            if (texts[i].hash != hash) continue;
            const int same = PyUnicode_Compare(texts[i].key, key);
            if (same == -1 && PyErr_Occurred()) throw py::error_already_set();
            if (same == 0) return newRef(texts[i].value);
        }
        if (byText == nullptr) return nullptr;
        PyObject* hit = PyDict_GetItemWithError(byText, key);
        if (hit != nullptr) return newRef(hit);
        if (PyErr_Occurred()) throw py::error_already_set();
        return nullptr;
    }

    void keepText(PyObject* key, PyObject* value) {
        if (textCount < FLAT_TEXTS) {
            const Py_hash_t hash = PyObject_Hash(key);
            if (hash == -1) throw py::error_already_set();
            texts[textCount++] = {newRef(key), hash, newRef(value)};
            return;
        }
        if (byText == nullptr) {
            byText = PyDict_New();
            if (byText == nullptr) throw py::error_already_set();
        }
        if (PyDict_SetItem(byText, key, value) != 0) throw py::error_already_set();
    }
};

bool tracked(PyObject* object) { return PyObject_IS_GC(object) && PyObject_GC_IsTracked(object); }


// Takes a tuple of untracked objects out of the collector's lists, as the
// collector itself would at its next pass: a walk of a large dictionary
// otherwise gives each collection that many more objects to visit.
void untrackPlain(PyObject* tuple) {
    for (Py_ssize_t i = 0, n = PyTuple_GET_SIZE(tuple); i < n; ++i)
        if (tracked(PyTuple_GET_ITEM(tuple, i))) return;
    if (tracked(tuple)) PyObject_GC_UnTrack(tuple);
}

// A new item of the dictionary: an AnyVector of two elements, the key and
// the value, keeping their wrappers for unpacking. The item may be handed
// out again by later walks, so a write into it is refused (the engine vector
// is read-only): what one walk handed out never changes under another.
PyObject* makeItem(PyObject* keyObject, const krv::ConstantSP& key, PyObject* valueObject,
                   const krv::ConstantSP& value) {
    // Made empty with room for two: set() would overwrite two nulls put there first.
    krv::VectorSP pair = converter::createVector(converter::TypeRequest{krv::DT_ANY, converter::UNSET_SCALE}, 0, 2);
    if (!pair->append(key) || !pair->append(value)) throw BindInterfaceException("Invalid Reference of Object.");
    pair->setReadOnly(true);
    py::object item = wrapVector(pair);
    if (auto* vector = wrappedObject<TervaneAnyVector>(item.ptr()))
        vector->keepParts(py::reinterpret_borrow<py::object>(keyObject), py::reinterpret_borrow<py::object>(valueObject));
    return item.release().ptr();
}

ElementCache* cacheOf(const krv::Dictionary& dictionary) {
    krv::RefCounted* kept = dictionary.cache();
    if (kept != nullptr && typeid(*kept) == typeid(ElementCache)) return static_cast<ElementCache*>(kept);
    auto* cache = new ElementCache();
    dictionary.setCache(krv::ObjectPtr<krv::RefCounted>(cache));
    return cache;
}

const krv::Dictionary* asDictionary(const krv::ConstantSP& value) {
    return value && value->isDictionary() ? static_cast<const krv::Dictionary*>(value.get()) : nullptr;
}

// The key, value and item tuples of the dictionary as it is now (new
// references; the items only when asked for, else empty). Wrappers of the
// entries that are the same as when the kept tuples were made (the same key
// at the same position, the very same value object) are taken from them; the
// rest are made. The new tuples are kept unless the dictionary holds itself,
// which the kept wrapper would keep alive for ever. The items are made at the
// first walk that asks for them: walks of the keys or values alone (a
// message read key by key) make no pair per entry.
struct Elements {
    py::object keys, values, items;
    uint64_t version;
};

// Whether the dictionary holds, position by position, the keys and the very
// value objects the cache recorded (as many of them).
bool sameEntries(const krv::Dictionary& dictionary, const ElementCache& cache) {
    std::size_t i = 0;
    const std::size_t n = cache.valueObjects.size();
    for (krv::INDEX slot = 0, slots = dictionary.entrySlots(); slot < slots; ++slot) {
        if (!dictionary.entryLive(slot)) continue;
        if (i >= n || cache.valueObjects[i].get() != dictionary.entryValue(slot).get() ||
            !dictionary.entryKeyIs(slot, *cache.keyObjects[i]))
            return false;
        ++i;
    }
    return i == n;
}

// The item tuple of the kept key and value tuples.
void keepItems(ElementCache& cache) {
    const Py_ssize_t n = PyTuple_GET_SIZE(cache.keys);
    py::tuple items(n);
    for (Py_ssize_t i = 0; i < n; ++i)
        PyTuple_SET_ITEM(items.ptr(), i,
                         makeItem(PyTuple_GET_ITEM(cache.keys, i), cache.keyObjects[static_cast<size_t>(i)],
                                  PyTuple_GET_ITEM(cache.values, i), cache.valueObjects[static_cast<size_t>(i)]));
    untrackPlain(items.ptr());
    cache.items = items.release().ptr();
}

Elements keptElements(ElementCache& cache, bool withItems) {
    if (withItems && cache.items == nullptr) keepItems(cache);
    return {py::reinterpret_borrow<py::object>(cache.keys), py::reinterpret_borrow<py::object>(cache.values),
            withItems ? py::reinterpret_borrow<py::object>(cache.items) : py::object(), cache.version};
}

Elements currentElements(const krv::Dictionary& dictionary, bool withItems) {
    ElementCache* cache = cacheOf(dictionary);
    const uint64_t version = dictionary.version();
    if (cache->keys != nullptr && cache->version == version) return keptElements(*cache, withItems);
    const Py_ssize_t n = dictionary.size();
    const Py_ssize_t kept = cache->keys != nullptr ? PyTuple_GET_SIZE(cache->keys) : 0;
    // Refilled with the same entries (a message dictionary cleared and set
    // again for the next call): the kept tuples still tell it as it is.
    if (kept == n && n > 0 && sameEntries(dictionary, *cache)) {
        cache->version = version;
        return keptElements(*cache, withItems);
    }
    py::tuple keys(n), values(n);
    py::object items = withItems ? py::tuple(n) : py::object();
    // Items of unchanged entries are taken from the kept ones, if made.
    const bool keptItems = withItems && cache->items != nullptr;
    std::vector<krv::ConstantSP> keyObjects(static_cast<size_t>(n)), valueObjects(static_cast<size_t>(n));
    krv::ConstantSP keyVector;  // taken once a key is not the kept one
    bool holdsItself = false;
    Py_ssize_t i = 0;
    for (krv::INDEX slot = 0, slots = dictionary.entrySlots(); slot < slots && i < n; ++slot) {
        if (!dictionary.entryLive(slot)) continue;
        const krv::ConstantSP& value = dictionary.entryValue(slot);
        holdsItself = holdsItself || value.get() == &dictionary;
        const bool sameValue = i < kept && cache->valueObjects[i].get() == value.get();
        const bool sameKey = i < kept && dictionary.entryKeyIs(slot, *cache->keyObjects[i]);
        PyObject* valueObject;
        if (sameValue) {
            valueObject = PyTuple_GET_ITEM(cache->values, i);
            Py_INCREF(valueObject);
        } else {
            valueObject = wrapConstant(value).release().ptr();
        }
        PyTuple_SET_ITEM(values.ptr(), i, valueObject);
        valueObjects[i] = value;
        PyObject* keyObject;
        if (sameKey) {
            keyObject = PyTuple_GET_ITEM(cache->keys, i);
            Py_INCREF(keyObject);
            keyObjects[i] = cache->keyObjects[i];
        } else {
            if (!keyVector) keyVector = dictionary.keys();
            keyObjects[i] = keyVector->get(static_cast<krv::INDEX>(i));
            keyObject = wrapConstant(keyObjects[i]).release().ptr();
            // The snapshot is this cache's alone: its text, once read, is kept with it.
            if (auto* text = wrappedObject<TervaneString>(keyObject)) text->keepText();
        }
        PyTuple_SET_ITEM(keys.ptr(), i, keyObject);
        if (withItems) {
            PyObject* item;
            if (keptItems && sameKey && sameValue) {
                item = PyTuple_GET_ITEM(cache->items, i);
                Py_INCREF(item);
            } else {
                item = makeItem(keyObject, keyObjects[i], valueObject, value);
            }
            PyTuple_SET_ITEM(items.ptr(), i, item);
        }
        ++i;
    }
    if (i != n) throw BindInterfaceException("Invalid Reference of Object.");
    untrackPlain(keys.ptr());
    untrackPlain(values.ptr());
    if (withItems) untrackPlain(items.ptr());
    if (!holdsItself) {
        PyObject* old[] = {cache->keys, cache->values, cache->items};
        cache->keys = keys.inc_ref().ptr();
        cache->values = values.inc_ref().ptr();
        cache->items = withItems ? items.inc_ref().ptr() : nullptr;
        cache->keyObjects = std::move(keyObjects);
        cache->valueObjects = std::move(valueObjects);
        cache->version = version;
        for (PyObject* o : old) Py_XDECREF(o);
    }
    return {std::move(keys), std::move(values), std::move(items), version};
}

// ---- the iterator ------------------------------------------------------------------------------

struct DictionaryIterator {
    PyObject_HEAD
    PyObject* parts;  // the tuple handed out while the dictionary is unchanged
    PyObject* keys;   // the key wrappers, in the order walked
    Py_ssize_t position;
    uint64_t version;
    DictionaryPart part;
    krv::ConstantSP dictionary;
};

PyTypeObject* iteratorType = nullptr;

void iteratorDealloc(PyObject* self) {
    auto* it = reinterpret_cast<DictionaryIterator*>(self);
    PyTypeObject* type = Py_TYPE(self);
    Py_XDECREF(it->parts);
    Py_XDECREF(it->keys);
    std::destroy_at(&it->dictionary);
    PyObject_Free(self);
    Py_DECREF(type);
}

// The step after the dictionary changed: the value of the walked key as it
// is now, wrapped anew.
PyObject* changedStep(DictionaryIterator& it, PyObject* key) {
    if (it.part == DictionaryPart::KEYS) {
        Py_INCREF(key);
        return key;
    }
    const krv::ConstantSP& keyValue = py::handle(key).cast<TervaneConstant&>().value();
    const krv::ConstantSP current = it.dictionary->get(keyValue);
    py::object value = wrapConstant(current);
    if (it.part == DictionaryPart::VALUES) return value.release().ptr();
    return makeItem(key, keyValue, value.ptr(), current);
}

PyObject* iteratorNext(PyObject* self) {
    auto* it = reinterpret_cast<DictionaryIterator*>(self);
    if (it->parts == nullptr || it->position >= PyTuple_GET_SIZE(it->parts)) return nullptr;
    const Py_ssize_t i = it->position++;
    if (static_cast<const krv::Dictionary&>(*it->dictionary).version() == it->version) {
        PyObject* part = PyTuple_GET_ITEM(it->parts, i);
        Py_INCREF(part);
        return part;
    }
    try {
        return changedStep(*it, PyTuple_GET_ITEM(it->keys, i));
    } catch (...) {
        py::detail::try_translate_exceptions();
        return nullptr;
    }
}

PyType_Slot iteratorSlots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(iteratorDealloc)},
    {Py_tp_iter, reinterpret_cast<void*>(PyObject_SelfIter)},
    {Py_tp_iternext, reinterpret_cast<void*>(iteratorNext)},
    {0, nullptr},
};
PyType_Spec iteratorSpec = {"_tervanecpp.DictionaryIterator", sizeof(DictionaryIterator), 0,
                            Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, iteratorSlots};

// ---- the views ---------------------------------------------------------------------------------

struct DictionaryView {
    PyObject_HEAD
    DictionaryPart part;
    krv::ConstantSP dictionary;
};

PyTypeObject* keysType = nullptr;
PyTypeObject* valuesType = nullptr;

void viewDealloc(PyObject* self) {
    auto* view = reinterpret_cast<DictionaryView*>(self);
    PyTypeObject* type = Py_TYPE(self);
    std::destroy_at(&view->dictionary);
    PyObject_Free(self);
    Py_DECREF(type);
}

PyObject* viewIter(PyObject* self) {
    auto* view = reinterpret_cast<DictionaryView*>(self);
    try {
        return iterateDictionary(view->dictionary, view->part).release().ptr();
    } catch (...) {
        py::detail::try_translate_exceptions();
        return nullptr;
    }
}

Py_ssize_t viewLength(PyObject* self) { return reinterpret_cast<DictionaryView*>(self)->dictionary->size(); }

PyType_Slot viewSlots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(viewDealloc)},
    {Py_tp_iter, reinterpret_cast<void*>(viewIter)},
    {Py_sq_length, reinterpret_cast<void*>(viewLength)},
    {0, nullptr},
};
PyType_Spec keysSpec = {"_tervanecpp.DictionaryKeys", sizeof(DictionaryView), 0,
                        Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, viewSlots};
PyType_Spec valuesSpec = {"_tervanecpp.DictionaryValues", sizeof(DictionaryView), 0,
                          Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, viewSlots};

PyTypeObject* makeType(PyType_Spec& spec) {
    PyObject* type = PyType_FromSpec(&spec);
    if (type == nullptr) throw py::error_already_set();
    return reinterpret_cast<PyTypeObject*>(type);
}

}  // namespace

EngineCallRelease::EngineCallRelease() { ++engineCallDepth; }

EngineCallRelease::~EngineCallRelease() {
    --engineCallDepth;
    dropHeldObjects();
}

void dropHeldObjects() {
    if (heldTotal.load(std::memory_order_relaxed) == 0) return;
    std::vector<PyObject*>& held = heldObjects;
    if (held.empty() || interpreterUnavailable()) return;
    // Dropping an object may let go of more: those join the list and are
    // dropped in turn.
    std::vector<PyObject*> objects;
    while (!held.empty()) {
        objects.swap(held);
        heldTotal.fetch_sub(objects.size(), std::memory_order_relaxed);
        for (PyObject* object : objects) Py_DECREF(object);
        objects.clear();
    }
    held.swap(objects);  // the storage serves the next ones
}

py::object iterateDictionary(const krv::ConstantSP& dictionary, DictionaryPart part) {
    const krv::Dictionary* d = asDictionary(checkValidReference(dictionary));
    if (d == nullptr) throw BindInterfaceException("Invalid Reference of Object.");
    Elements elements = currentElements(*d, part == DictionaryPart::ITEMS);
    PyObject* parts = part == DictionaryPart::KEYS ? elements.keys.ptr()
                      : part == DictionaryPart::VALUES ? elements.values.ptr()
                                                       : elements.items.ptr();
    auto* it = PyObject_New(DictionaryIterator, iteratorType);
    if (it == nullptr) throw py::error_already_set();
    Py_INCREF(parts);
    it->parts = parts;
    it->keys = elements.keys.release().ptr();
    it->position = 0;
    it->version = elements.version;
    it->part = part;
    new (&it->dictionary) krv::ConstantSP(dictionary);
    return py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(it));
}

py::object dictionaryView(const krv::ConstantSP& dictionary, DictionaryPart part) {
    if (asDictionary(checkValidReference(dictionary)) == nullptr)
        throw BindInterfaceException("Invalid Reference of Object.");
    auto* view = PyObject_New(DictionaryView, part == DictionaryPart::KEYS ? keysType : valuesType);
    if (view == nullptr) throw py::error_already_set();
    view->part = part;
    new (&view->dictionary) krv::ConstantSP(dictionary);
    return py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(view));
}

PyObject* lookupTextKey(const krv::ConstantSP& dictionary, PyObject* key) {
    const krv::Dictionary* d = asDictionary(dictionary);
    if (d == nullptr) return nullptr;
    const krv::DATA_TYPE keyType = d->getKeyType();
    if (keyType != krv::DT_STRING && keyType != krv::DT_SYMBOL) return nullptr;
    ElementCache* cache = cacheOf(*d);
    const uint64_t version = d->version();
    if (cache->textVersion != version) {
        cache->clearTexts();
        cache->textVersion = version;
    }
    if (PyObject* hit = cache->findText(key)) return hit;
    Py_ssize_t length = 0;
    const char* text = PyUnicode_AsUTF8AndSize(key, &length);
    if (text == nullptr) {
        PyErr_Clear();  // the general path reports what is wrong with the key
        return nullptr;
    }
    // One key object per thread, given each text in turn: the dictionary
    // keeps no key it is asked about. A null value is told apart from a
    // missing key by a second lookup only then.
    static thread_local krv::ConstantSP probe(new krv::String(std::string()));
    probe->setString(std::string(text, static_cast<size_t>(length)));
    krv::ConstantSP value = d->get(probe);
    if (value->isNull() && !d->contains(probe)) return nullptr;
    py::object wrapped = wrapConstant(value);
    if (value.get() != d) cache->keepText(key, wrapped.ptr());
    return wrapped.release().ptr();
}

void registerDictionaryViews(py::module_& m) {
    iteratorType = makeType(iteratorSpec);
    keysType = makeType(keysSpec);
    valuesType = makeType(valuesSpec);
    // The module keeps the view classes; the iterator class is reached only
    // through its objects, as Python's own dictionary iterators are.
    m.add_object("DictionaryKeys", py::handle(reinterpret_cast<PyObject*>(keysType)));
    m.add_object("DictionaryValues", py::handle(reinterpret_cast<PyObject*>(valuesType)));
}

}  // namespace pybind_kalvero
