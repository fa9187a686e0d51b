// The DictionaryKeys / DictionaryValues views of an engine dictionary.
#include <memory>
#include <new>

#include "core/exceptions.h"
#include "values/dictionary_elements.h"
#include "values/value_root.h"

namespace py = pybind11;

namespace pybind_kalvero {

namespace {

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

py::object dictionaryView(const krv::ConstantSP& dictionary, DictionaryPart part) {
    if (!checkValidReference(dictionary)->isDictionary())
        throw BindInterfaceException("Invalid Reference of Object.");
    auto* view = PyObject_New(DictionaryView, part == DictionaryPart::KEYS ? keysType : valuesType);
    if (view == nullptr) throw py::error_already_set();
    view->part = part;
    new (&view->dictionary) krv::ConstantSP(dictionary);
    return py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(view));
}

void registerDictionaryViews(py::module_& m) {
    keysType = makeType(keysSpec);
    valuesType = makeType(valuesSpec);
    // The module keeps the view classes; iterating one gives an Iterator.
    m.add_object("DictionaryKeys", py::handle(reinterpret_cast<PyObject*>(keysType)));
    m.add_object("DictionaryValues", py::handle(reinterpret_cast<PyObject*>(valuesType)));
}

}  // namespace pybind_kalvero
