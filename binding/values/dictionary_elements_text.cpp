// Reads of an engine dictionary by an exact str key, served from the value
// wrappers kept with it (values/dictionary_elements_cache.h).
#include <string>
#include <string_view>
#include <typeinfo>

#include "krv/scalar.h"
#include "values/dictionary_elements.h"
#include "values/dictionary_elements_cache.h"
#include "values/value_root.h"
#include "values/wrap.h"

namespace py = pybind11;

namespace pybind_kalvero {

PyObject* lookupTextKey(const krv::ConstantSP& dictionary, PyObject* key) {
    if (!dictionary || !dictionary->isDictionary()) return nullptr;
    const auto* d = static_cast<const krv::Dictionary*>(dictionary.get());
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
    krv::ConstantSP value;
    if (keyType == krv::DT_STRING && !d->isSynchronized() && typeid(*d) == typeid(krv::Dictionary)) {
        // A plain dictionary is searched by the characters themselves, as
        // get() would search the key scalar made of them: setting that
        // scalar and encoding it was about a third of a first read of a
        // fill's onTrade message (callgrind,
        // bench/backtest/bench_bar_callback_costs.py).
        const krv::INDEX slot = d->entrySlotOfText(std::string_view(text, static_cast<size_t>(length)));
        if (slot < 0) return nullptr;
        value = d->entryValue(slot);
    } else {
        // One key object per thread, given each text in turn: the
        // dictionary keeps no key it is asked about. A null value is told
        // apart from a missing key by a second lookup only then.
        static thread_local krv::ConstantSP probe(new krv::String(std::string()));
        probe->setString(std::string(text, static_cast<size_t>(length)));
        value = d->get(probe);
        if (value->isNull() && !d->contains(probe)) return nullptr;
    }
    py::object wrapped = wrapConstant(value);
    if (value.get() != d) cache->keepText(key, wrapped.ptr());
    return wrapped.release().ptr();
}

}  // namespace pybind_kalvero
