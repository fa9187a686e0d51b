// The cache of Python objects kept with an engine dictionary (shared by the
// files of values/dictionary_elements*.cpp; not for other readers).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/pybind.h"
#include "krv/dictionary.h"
#include "values/dictionary_elements.h"

namespace pybind_kalvero {

// The object, with a reference taken for the caller or the holder (Python
// 3.9 has no Py_NewRef).
inline PyObject* newRef(PyObject* object) {
    Py_INCREF(object);
    return object;
}

// The element objects of one dictionary: its key, value and item tuples, each
// made by the first walk that asks for it (a walk of the keys makes no value
// wrapper, one of the values no key wrapper: each half of a first walk's
// cost). A value wrapper holds the very engine object the dictionary stored
// (a DOUBLE: the number, plain), so a kept value is told unchanged by that
// object (that number) alone, and a STRING key wrapper holds the key's
// characters.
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

    // The dictionary's version the parts were last checked against.
    uint64_t version = 0;
    // The keys at `version` as the engine's key vector: taken by the first
    // walk that needs them (a walk of the values, keys other than STRING
    // ones), let go once the keys may have changed.
    krv::ConstantSP keyVector;
    // The parts, null until a walk asks for them. A stale part no longer
    // tells the dictionary as it is; its wrappers serve the entries found
    // unchanged when the part is made again.
    PyObject* keys = nullptr;    // tuple of key wrappers in key order
    PyObject* values = nullptr;  // tuple of value wrappers, in the same order
    PyObject* items = nullptr;   // tuple of [key, value] AnyVector items
    bool keysStale = false;
    bool valuesStale = false;
    bool itemsStale = false;
    // The engine keys of `keys`, when they are not STRING keys (those are
    // told by the text their wrappers hold).
    std::vector<krv::ConstantSP> keyObjects;
    // The dictionary's keysVersion() the keys were last found the same at:
    // while it stays, a change of the values alone leaves them unread (a
    // backtest's message takes new values under the same keys each call).
    uint64_t keysVersion = 0;
    // Per kept value, the engine object its wrapper holds, read without the
    // wrapper; null for a value held plain or by another object (the
    // wrapper is asked then). Each recorded object is alive while its
    // wrapper is kept.
    std::vector<const krv::Constant*> valueObjects;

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
        if (hash == -1) throw pybind11::error_already_set();
        for (size_t i = 0; i < textCount; ++i) {
            if (texts[i].hash != hash) continue;
            const int same = PyUnicode_Compare(texts[i].key, key);
            if (same == -1 && PyErr_Occurred()) throw pybind11::error_already_set();
            if (same == 0) return newRef(texts[i].value);
        }
        if (byText == nullptr) return nullptr;
        PyObject* hit = PyDict_GetItemWithError(byText, key);
        if (hit != nullptr) return newRef(hit);
        if (PyErr_Occurred()) throw pybind11::error_already_set();
        return nullptr;
    }

    void keepText(PyObject* key, PyObject* value) {
        if (textCount < FLAT_TEXTS) {
            const Py_hash_t hash = PyObject_Hash(key);
            if (hash == -1) throw pybind11::error_already_set();
            texts[textCount++] = {newRef(key), hash, newRef(value)};
            return;
        }
        if (byText == nullptr) {
            byText = PyDict_New();
            if (byText == nullptr) throw pybind11::error_already_set();
        }
        if (PyDict_SetItem(byText, key, value) != 0) throw pybind11::error_already_set();
    }
};

// The dictionary's cache, made and set on it at the first call.
ElementCache* cacheOf(const krv::Dictionary& dictionary);

}  // namespace pybind_kalvero
