// Set, Dictionary and the dictionary's item views: iteration, factories and
// conversion to Python.
#include "convert/converter.h"
#include "convert/engine_builders.h"
#include "convert/from_containers.h"
#include "convert/type_spec.h"
#include "core/exceptions.h"
#include "core/iteration.h"
#include "core/pybind.h"
#include "krv/iterator.h"
#include "pycache/pyobjs.h"
#include "values/containers.h"
#include "values/wrap.h"

namespace py = pybind11;

namespace pybind_kalvero {

namespace {

py::object iteratorOver(const krv::ConstantSP& value) {
    krv::ConstantSP iterator = value->getIterator(value);
    return py::cast(new TervaneIterator(iterator), py::return_value_policy::take_ownership);
}

void requireInstance(py::handle data, const py::object& type, const char* message) {
    const int r = PyObject_IsInstance(data.ptr(), type.ptr());
    if (r < 0) throw py::error_already_set();
    if (r == 0) throw BindDataException(message);
}

}  // namespace

// ---- Set -----------------------------------------------------------------------------------

py::object TervaneSet::toSet() const {
    return converter::Converter::toPython_Set(checkValidReference(value_), converter::ToPythonOption());
}

py::object TervaneSet::getIterator() const { return iteratorOver(checkValidReference(value_)->keys()); }

py::object TervaneSet::fromSet(py::object data, py::object type) {
    requireInstance(data, getPyObjects().stdlib.setType, "need convert from python set.");
    return wrapConstant(converter::_create_Set_With_SET(data, converter::parseTypeSpec(type)));
}

// ---- Dictionary ------------------------------------------------------------------------------

py::object TervaneDictionary::toDict() const {
    return converter::Converter::toPython_Dictionary(checkValidReference(value_), converter::ToPythonOption());
}

py::object TervaneDictionary::getIterator() const { return iteratorOver(checkValidReference(value_)->keys()); }

py::object TervaneDictionary::items() const {
    return py::cast(TervaneDictionaryItems(checkValidReference(value_)));
}

py::object TervaneDictionary::fromDict(py::object data, py::object keyType, py::object valueType) {
    requireInstance(data, getPyObjects().stdlib.dictType, "need convert from python dict.");
    const converter::TypeRequest keyRequest = converter::parseTypeSpec(keyType);
    const converter::TypeRequest valueRequest = converter::parseTypeSpec(valueType);
    return wrapConstant(converter::_create_Dictionary_With_DICT(data, keyRequest, valueRequest, true));
}

py::object TervaneDictionaryItems::getIterator(py::object self) {
    const auto& view = self.cast<const TervaneDictionaryItems&>();
    py::object copy = py::cast(TervaneDictionaryItems(view.dictionary_));
    auto* copied = &copy.cast<TervaneDictionaryItems&>();
    const krv::ConstantSP& dictionary = checkValidReference(copied->dictionary_);
    krv::ConstantSP keys = dictionary->keys();
    krv::ConstantSP iterator = keys->getIterator(keys);
    return py::cast(TervaneDictionaryItemsIterator(std::move(copy), copied, std::move(iterator)));
}

py::object TervaneDictionaryItemsIterator::next() {
    py::object pair = nextOrEnd();
    if (!pair) throw py::stop_iteration("");
    return pair;
}

py::object TervaneDictionaryItemsIterator::nextOrEnd() {
    auto* iterator = dynamic_cast<krv::Iterator*>(keys_.get());
    if (iterator == nullptr) throw BindInterfaceException("Invalid Reference of Object.");
    krv::ConstantSP key = iterator->next();
    if (key.isNull()) return py::object();
    krv::VectorSP pair =
        converter::createVector(converter::TypeRequest{krv::DT_ANY, converter::UNSET_SCALE}, 2, 2);
    pair->set(0, key);
    pair->set(1, view_->dictionary()->get(key));
    return wrapConstant(pair);
}

// ---- registration -------------------------------------------------------------------------

void registerSetDictionaryClasses(py::module_& m) {
    py::class_<TervaneSet, TervaneConstant>(m, "Set")
        .def(py::init<>())
        .def("__iter__", &TervaneSet::getIterator)
        .def_static("from_set", &TervaneSet::fromSet, py::arg("data"), py::kw_only(), py::arg("type") = py::none())
        .def("to_set", &TervaneSet::toSet);
    py::class_<TervaneDictionary, TervaneConstant>(m, "Dictionary")
        .def(py::init<>())
        .def("__getitem__", &TervaneDictionary::getItem)
        .def("__setitem__", &TervaneDictionary::setItem)
        .def("__iter__", &TervaneDictionary::getIterator)
        .def("items", &TervaneDictionary::items)
        .def_static("from_dict", &TervaneDictionary::fromDict, py::arg("data"), py::kw_only(),
                    py::arg("key_type") = py::none(), py::arg("val_type") = py::none())
        .def("to_dict", &TervaneDictionary::toDict);
    refuseConstruction(py::class_<TervaneDictionaryItems>(m, "DictionaryItems")
                           .def("__iter__", &TervaneDictionaryItems::getIterator));
    py::class_<TervaneDictionaryItemsIterator> itemsIterator(m, "DictionaryItemsIterator");
    itemsIterator.def("__next__", &TervaneDictionaryItemsIterator::next);
    endIterationWithoutThrowing<TervaneDictionaryItemsIterator, &TervaneDictionaryItemsIterator::nextOrEnd>(
        itemsIterator);
    refuseConstruction(itemsIterator);
}

}  // namespace pybind_kalvero
