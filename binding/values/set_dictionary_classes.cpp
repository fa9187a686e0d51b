// Set, Dictionary and the dictionary's item views: iteration, factories and
// conversion to Python.
#include "convert/converter.h"
#include "convert/engine_builders.h"
#include "convert/from_containers.h"
#include "convert/type_spec.h"
#include "core/exceptions.h"
#include "core/iteration.h"
#include "core/pybind.h"
#include "core/wrapped_object.h"
#include "pycache/pyobjs.h"
#include "values/containers.h"
#include "values/dictionary_elements.h"
#include "values/wrap.h"

namespace py = pybind11;

namespace pybind_kalvero {

namespace {

// Puts engine sets and dictionaries behind Python objects that can be built from a set or dict,
// walked and converted back. The factories check the Python type, parse the requested engine types
// and wrap what the converter builds. Walking item pairs goes from the dictionary to a
// TervaneDictionaryItems view and on to an iterator that steps a walk over the engine dictionary.
// registerSetDictionaryClasses publishes the classes and puts subscriptDictionary in front of the
// ordinary item lookup.
py::object iteratorOver(const krv::ConstantSP& value) {
    krv::ConstantSP iterator = value->getIterator(value);
    // take_ownership makes the Python wrapper delete the heap object; with a copying or
    // referencing policy nobody would.
    return py::cast(new TervaneIterator(iterator), py::return_value_policy::take_ownership);
}

// Subclasses pass too: a collections.OrderedDict is accepted where a dict is asked for.
void requireInstance(py::handle data, const py::object& type, const char* message) {
    const int r = PyObject_IsInstance(data.ptr(), type.ptr());
    // -1 means the check itself raised, so that pending Python exception is passed on and not
    // replaced by the message.
    if (r < 0) throw py::error_already_set();
    if (r == 0) throw BindDataException(message);
}

}  // namespace

// ---- Set -----------------------------------------------------------------------------------

py::object TervaneSet::toSet() const {
    return converter::Converter::toPython_Set(checkValidReference(value()), converter::ToPythonOption());
}

// The walk runs over the constant keys() returns, which is also the object the iterator is made
// from.
py::object TervaneSet::getIterator() const { return iteratorOver(checkValidReference(value())->keys()); }

py::object TervaneSet::fromSet(py::object data, py::object type) {
    // Tested before the type spec is parsed, so wrong data is reported ahead of a wrong type.
    requireInstance(data, getPyObjects().stdlib.setType, "need convert from python set.");
    return wrapConstant(converter::createSetWithSet(data, converter::parseTypeSpec(type)));
}

// ---- Dictionary ------------------------------------------------------------------------------

py::object TervaneDictionary::toDict() const {
    return converter::Converter::toPython_Dictionary(checkValidReference(value()), converter::ToPythonOption());
}

py::object TervaneDictionary::getIterator() const { return iterateDictionary(value(), DictionaryPart::KEYS); }

py::object TervaneDictionary::items() const {
    // Casting a temporary moves it into a new Python object, so the view outlives this call.
    return py::cast(TervaneDictionaryItems(checkValidReference(value())));
}

py::object TervaneDictionary::keys() const { return dictionaryView(value(), DictionaryPart::KEYS); }

py::object TervaneDictionary::values() const { return dictionaryView(value(), DictionaryPart::VALUES); }

py::object TervaneDictionary::fromDict(py::object data, py::object keyType, py::object valueType) {
    requireInstance(data, getPyObjects().stdlib.dictType, "need convert from python dict.");
    // Both specs are parsed before the dict is converted, so a bad value type fails before any
    // entry is touched.
    const converter::TypeRequest keyRequest = converter::parseTypeSpec(keyType);
    const converter::TypeRequest valueRequest = converter::parseTypeSpec(valueType);
    return wrapConstant(converter::createDictionaryWithDict(data, keyRequest, valueRequest, true));
}

// Takes self as a Python object because the iterator needs a counted reference to it, not just the
// C++ view inside.
py::object TervaneDictionaryItems::getIterator(py::object self) {
    const auto& view = self.cast<const TervaneDictionaryItems&>();
    return py::cast(new TervaneDictionaryItemsIterator(self, view), py::return_value_policy::take_ownership);
}

// view_ points into the object items_ owns, so items_ must be held as long as view_ is used; a
// loop over d.items() may drop its own reference to the view.
TervaneDictionaryItemsIterator::TervaneDictionaryItemsIterator(py::object items, const TervaneDictionaryItems& view)
    : items_(std::move(items)), view_(&view) {
    walk_.start(view.dictionary(), DictionaryPart::ITEMS);
}

// Throwing form of step(), which reports both the end and a failure as null; the pending Python
// error tells them apart.
py::object TervaneDictionaryItemsIterator::next() {
    PyObject* pair = step();
    if (pair == nullptr) {
        if (PyErr_Occurred()) throw py::error_already_set();
        throw py::stop_iteration("");
    }
    // step() hands over a new reference, so it is taken without another increment.
    return py::reinterpret_steal<py::object>(pair);
}

// ---- registration -------------------------------------------------------------------------

namespace {

// d[key] without the method call: an exact str key the dictionary holds
// comes from its kept value objects; every other index takes __getitem__'s
// path.
PyObject* subscriptDictionary(PyObject* self, PyObject* key) {
    // The interpreter calls this slot through a C function pointer, so no C++ exception may leave
    // it.
    try {
        const auto& wrapper = wrappedSelf<const TervaneDictionary>(self);
        // A str subclass may define its own hash or equality and takes the general path, as does a
        // wrapper that holds nothing.
        if (PyUnicode_CheckExact(key) && wrapper.value()) {
            // A miss is no error here: getItem below decides what an absent key gives.
            if (PyObject* hit = lookupTextKey(wrapper.value(), key)) return hit;
        }
        // release() gives the reference to the caller, since the slot must return one the
        // interpreter will own.
        return wrapper.getItem(py::reinterpret_borrow<py::object>(key)).release().ptr();
    } catch (...) {
        // Turns the active exception into a pending Python error, which a null result from the
        // slot requires.
        py::detail::try_translate_exceptions();
        return nullptr;
    }
}

}  // namespace

// TervaneConstant must be registered before this runs, as pybind11 refuses a class whose base it
// does not know.
void registerSetDictionaryClasses(py::module_& m) {
    py::class_<TervaneSet, TervaneConstant>(m, "Set")
        .def(py::init<>())
        .def("__iter__", &TervaneSet::getIterator)
        .def_static("from_set", &TervaneSet::fromSet, py::arg("data"), py::kw_only(), py::arg("type") = py::none())
        .def("to_set", &TervaneSet::toSet);
    py::class_<TervaneDictionary, TervaneConstant> dictionary(m, "Dictionary");
    dictionary
        .def(py::init<>())
        .def("__getitem__", &TervaneDictionary::getItem)
        .def("__setitem__", &TervaneDictionary::setItem)
        .def("__iter__", &TervaneDictionary::getIterator)
        .def("items", &TervaneDictionary::items)
        .def("keys", &TervaneDictionary::keys)
        .def("values", &TervaneDictionary::values)
        .def_static("from_dict", &TervaneDictionary::fromDict, py::arg("data"), py::kw_only(),
                    py::arg("key_type") = py::none(), py::arg("val_type") = py::none())
        .def("to_dict", &TervaneDictionary::toDict);
    {
        // Has to follow the definition of __getitem__: setting that attribute on the type makes
        // Python rewrite the same slot, which would undo this assignment.
        auto* type = reinterpret_cast<PyTypeObject*>(dictionary.ptr());
        type->tp_as_mapping->mp_subscript = subscriptDictionary;
        // A slot written directly goes unnoticed by the interpreter's type caches until they are
        // invalidated.
        PyType_Modified(type);
    }
    refuseConstruction(py::class_<TervaneDictionaryItems>(m, "DictionaryItems")
                           .def("__iter__", &TervaneDictionaryItems::getIterator));
    py::class_<TervaneDictionaryItemsIterator> itemsIterator(m, "DictionaryItemsIterator");
    itemsIterator.def("__next__", &TervaneDictionaryItemsIterator::next);
    endIterationWithoutThrowing<TervaneDictionaryItemsIterator, &TervaneDictionaryItemsIterator::step>(
        itemsIterator);
    refuseConstruction(itemsIterator);
    registerDictionaryViews(m);
}

}  // namespace pybind_kalvero
