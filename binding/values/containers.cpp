// Vector, AnyVector, ArrayVector, Pair, Matrix, Set, Dictionary, its item
// views and Table: forms, types and text forms.
#include "values/containers.h"

#include <cstdint>
#include <random>

#include "convert/engine_builders.h"
#include "core/exceptions.h"
#include "core/pybind.h"
#include "core/registration.h"
#include "core/wrapped_object.h"
#include "krv/scalar.h"
#include "krv/table.h"
#include "krv/util.h"
#include "values/enums.h"

namespace py = pybind11;

namespace pybind_kalvero {

namespace {

std::string typeNameOf(const krv::ConstantSP& value) {
    return TervaneDataType(value->getType(), value->getExtraParamForType()).getString();
}

}  // namespace

std::string typedContainerRepr(const TervaneConstant& wrapper, const char* prefix) {
    const std::string type = typeNameOf(checkValidReference(wrapper.value()));
    return prefix + wrapper.getString() + ", type=" + type + ")";
}

// ---- vectors --------------------------------------------------------------------------

py::object TervaneVector::getDataForm() const { return makeDataForm(krv::DF_VECTOR); }
py::object TervaneVector::getDataType() const { return makeDataTypeOf(checkValidReference(value())); }
std::string TervaneVector::OperatorStr() const { return getString(); }
std::string TervaneVector::OperatorRepr() const { return typedContainerRepr(*this, "Vector("); }

py::object TervaneMatrix::getDataForm() const { return makeDataForm(krv::DF_MATRIX); }
std::string TervaneMatrix::OperatorRepr() const { return typedContainerRepr(*this, "Matrix(\n"); }

std::string TervaneArrayVector::OperatorRepr() const { return typedContainerRepr(*this, "ArrayVector("); }

std::string TervaneAnyVector::OperatorRepr() const { return "AnyVector(" + getString() + ")"; }

TervaneAnyVector::TervaneAnyVector(ItemParts parts)
    : partKey_(std::move(parts.key)), partValue_(std::move(parts.value)) {
    deferValue();
}

// Made empty with room for two: set() would overwrite two nulls put there first.
krv::ConstantSP TervaneAnyVector::makeDeferredValue() const {
    const krv::ConstantSP& key = wrappedSelf<const TervaneConstant>(partKey_.ptr()).value();
    const krv::ConstantSP& value = wrappedSelf<const TervaneConstant>(partValue_.ptr()).value();
    krv::VectorSP pair = converter::createVector(converter::TypeRequest{krv::DT_ANY, converter::UNSET_SCALE}, 0, 2);
    if (!pair->append(key) || !pair->append(value))
        throw BindInterfaceException("Invalid Reference of Object.");
    pair->setReadOnly(true);
    return pair;
}

std::string PyTervaneVector::OperatorRepr() const {
    PYBIND11_OVERRIDE_PURE_NAME(std::string, TervaneVector, "OperatorRepr", OperatorRepr);
}
py::object PyTervaneVector::toNumpy() const {
    PYBIND11_OVERRIDE_PURE_NAME(py::object, TervaneVector, "toNumpy", toNumpy);
}
py::object PyTervaneVector::toList() const {
    PYBIND11_OVERRIDE_PURE_NAME(py::object, TervaneVector, "toList", toList);
}

// ---- pair, set, dictionary --------------------------------------------------------------

py::object TervanePair::getDataForm() const { return makeDataForm(krv::DF_PAIR); }
py::object TervanePair::getDataType() const { return makeDataTypeOf(checkValidReference(value())); }
std::string TervanePair::OperatorStr() const { return getString(); }
std::string TervanePair::OperatorRepr() const { return typedContainerRepr(*this, "Pair("); }

py::object TervaneSet::getDataForm() const { return makeDataForm(krv::DF_SET); }
py::object TervaneSet::getDataType() const { return makeDataTypeOf(checkValidReference(value())); }
std::string TervaneSet::OperatorStr() const { return getString(); }
std::string TervaneSet::OperatorRepr() const { return typedContainerRepr(*this, "Set("); }

py::object TervaneDictionary::getDataForm() const { return makeDataForm(krv::DF_DICTIONARY); }
py::object TervaneDictionary::getDataType() const { return makeDataType(krv::DT_DICTIONARY); }
std::string TervaneDictionary::OperatorStr() const { return getString(); }
std::string TervaneDictionary::OperatorRepr() const {
    const krv::ConstantSP& dictionary = checkValidReference(value());
    const std::string keyType = typeNameOf(dictionary->keys());
    const std::string valueType = typeNameOf(dictionary->values());
    return "Dictionary(\n" + getString() + ", key_type=" + keyType + ", val_type=" + valueType + ")";
}

// ---- table --------------------------------------------------------------------------------

TervaneTable::TervaneTable(krv::ConstantSP value) : TervaneConstant(std::move(value)) {
    if (!this->value()) return;
    auto* table = static_cast<krv::Table*>(this->value().get());
    const std::string current = table->hasName() ? table->getName() : std::string();
    if (!current.empty() || krv::Util::isVariableCandidate(table->getName())) return;
    // Four random lowercase hex digits, starting with a letter (as the
    // first four of a random UUID's text that form a name).
    thread_local std::mt19937_64 engine{std::random_device{}()};
    static const char digits[] = "0123456789abcdef";
    std::string name(4, ' ');
    do {
        const uint64_t bits = engine();
        for (int i = 0; i < 4; ++i) name[i] = digits[(bits >> (4 * i)) & 0xf];
    } while (!krv::Util::isVariableCandidate(name));
    // The table keeps counting as unnamed: `name` of it is None.
    table->setDrawnName(name);
}

py::object TervaneTable::getDataForm() const { return makeDataForm(krv::DF_TABLE); }
py::object TervaneTable::getDataType() const { return makeDataTypeOf(checkValidReference(value())); }
std::string TervaneTable::OperatorStr() const { return getString(); }
std::string TervaneTable::OperatorRepr() const { return getString(); }

// ---- registration ---------------------------------------------------------------------------

namespace {

// ---- unpacking a dictionary's item ----------------------------------------------------------

// `k, v = item` asks the item for an iterator and reads it to its end, once
// per item of every walk: the iterator over an item's kept parts is a small
// object of its own. It holds the item, whose wrapper keeps the two parts
// from its making to its end, and nothing leads back from the item to it, so
// it stays out of the collector; the memory of a few freed ones serves the
// next (each is a new object all the same).
struct PartsIterator {
    PyObject_HEAD
    PyObject* item;      // the AnyVector, a reference held
    PyObject* parts[2];  // its kept key and value: the item's wrapper holds them while the item lives
    Py_ssize_t position;
};

// A static type: its objects hold no reference to it.
PyTypeObject partsIteratorType;
PyTypeObject* anyVectorType = nullptr;

// Touched with the GIL held only.
constexpr int SPARE_PARTS_ITERATORS = 8;
PartsIterator* spareIterators[SPARE_PARTS_ITERATORS];
int spareCount = 0;

PyObject* newPartsIterator(PyObject* item, PyObject* key, PyObject* value) {
    PartsIterator* it;
    if (spareCount > 0) {
        it = spareIterators[--spareCount];
        PyObject_Init(reinterpret_cast<PyObject*>(it), &partsIteratorType);
    } else {
        it = PyObject_New(PartsIterator, &partsIteratorType);
        if (it == nullptr) return nullptr;
    }
    Py_INCREF(item);
    it->item = item;
    it->parts[0] = key;
    it->parts[1] = value;
    it->position = 0;
    return reinterpret_cast<PyObject*>(it);
}

void partsIteratorDealloc(PyObject* self) {
    auto* it = reinterpret_cast<PartsIterator*>(self);
    Py_DECREF(it->item);
    if (spareCount < SPARE_PARTS_ITERATORS)
        spareIterators[spareCount++] = it;
    else
        PyObject_Free(self);
}

PyObject* partsIteratorNext(PyObject* self) {
    auto* it = reinterpret_cast<PartsIterator*>(self);
    if (it->position >= 2) return nullptr;
    PyObject* part = it->parts[it->position++];
    Py_INCREF(part);
    return part;
}

void readyPartsIteratorType() {
    PyTypeObject& type = partsIteratorType;
    Py_SET_REFCNT(reinterpret_cast<PyObject*>(&type), 1);
    type.tp_name = "_tervanecpp.AnyVectorPartsIterator";
    type.tp_basicsize = sizeof(PartsIterator);
    type.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION;
    type.tp_dealloc = partsIteratorDealloc;
    type.tp_iter = PyObject_SelfIter;
    type.tp_iternext = partsIteratorNext;
    if (PyType_Ready(&type) != 0) throw py::error_already_set();
}

// iter() of an AnyVector without the method call. A dictionary's item (an
// AnyVector itself, never a subclass) is read straight from the object: its
// wrapper, then the kept parts. Anything else gets the Iterator over the
// held value.
PyObject* iterateAnyVector(PyObject* self) {
    if (Py_TYPE(self) == anyVectorType) {
        auto* instance = reinterpret_cast<py::detail::instance*>(self);
        if (instance->simple_layout) {
            const auto* wrapper = static_cast<const TervaneAnyVector*>(instance->simple_value_holder[0]);
            if (wrapper != nullptr && wrapper->partKey() != nullptr)
                return newPartsIterator(self, wrapper->partKey(), wrapper->partValue());
        }
    }
    try {
        return wrappedSelf<const TervaneAnyVector>(self).getIterator().release().ptr();
    } catch (...) {
        py::detail::try_translate_exceptions();
        return nullptr;
    }
}

}  // namespace

py::object arrayProtocol(py::object array, const py::object& dtype, const py::object& copy, const char* className) {
    if (!copy.is_none() && !copy.cast<bool>())
        throw py::value_error(std::string("A ") + className +
                              " is converted to a new numpy array: it cannot be given without a copy.");
    if (!dtype.is_none()) array = array.attr("astype")(dtype, py::arg("copy") = false);
    return array;
}

void registerContainerClasses(py::module_& m) {
    // np.asarray(v), np.array(v) and pandas take the values through to_numpy.
    auto arrayOf = [](const char* className) {
        return [className](py::object self, py::object dtype, py::object copy) {
            return arrayProtocol(self.attr("to_numpy")(), dtype, copy, className);
        };
    };
    py::class_<TervaneVector, PyTervaneVector, TervaneConstant>(m, "Vector")
        .def(py::init<>())
        .def("__getitem__", &TervaneVector::getItem)
        .def("__setitem__", &TervaneVector::setItem)
        .def("__iter__", &TervaneVector::getIterator)
        .def_static("from_list", &TervaneVector::fromList, py::arg("data"), py::kw_only(), py::arg("type") = py::none())
        .def_static("from_tuple", &TervaneVector::fromTuple, py::arg("data"), py::kw_only(),
                    py::arg("type") = py::none())
        .def_static("from_numpy", &TervaneVector::fromNumpy, py::arg("data"), py::kw_only(),
                    py::arg("type") = py::none())
        .def("to_numpy", &TervaneVector::toNumpy)
        .def("__array__", arrayOf("Vector"), py::arg("dtype") = py::none(), py::kw_only(),
             py::arg("copy") = py::none())
        .def("to_list", &TervaneVector::toList);
    py::class_<TervaneAnyVector, TervaneVector> anyVector(m, "AnyVector");
    anyVector.def(py::init<>())
        .def_static("from_list", &TervaneAnyVector::fromList, py::arg("data"))
        .def_static("from_tuple", &TervaneAnyVector::fromTuple, py::arg("data"))
        .def_static("from_numpy", &TervaneAnyVector::fromNumpy, py::arg("data"))
        .def("to_numpy", &TervaneAnyVector::toNumpy)
        .def("to_list", &TervaneAnyVector::toList);
    {
        // Reached only through its objects, as Python's own iterators are.
        readyPartsIteratorType();
        anyVectorType = reinterpret_cast<PyTypeObject*>(anyVector.ptr());
        anyVectorType->tp_iter = iterateAnyVector;
        PyType_Modified(anyVectorType);
    }
    py::class_<TervaneArrayVector, TervaneVector>(m, "ArrayVector")
        .def(py::init<>())
        .def_static("from_list", &TervaneArrayVector::fromList, py::arg("data"), py::kw_only(),
                    py::arg("type") = py::none())
        .def_static("from_tuple", &TervaneArrayVector::fromTuple, py::arg("data"), py::kw_only(),
                    py::arg("type") = py::none())
        .def_static("from_numpy", &TervaneArrayVector::fromNumpy, py::arg("data"), py::kw_only(),
                    py::arg("type") = py::none())
        .def("to_numpy", &TervaneArrayVector::toNumpy)
        .def("to_list", &TervaneArrayVector::toList);
    py::class_<TervanePair, TervaneConstant>(m, "Pair")
        .def(py::init<>())
        .def("__getitem__", &TervanePair::getItem)
        .def("__setitem__", &TervanePair::setItem)
        .def("__iter__", &TervanePair::getIterator)
        .def("to_list", &TervanePair::toList);
    py::class_<TervaneMatrix, TervaneVector>(m, "Matrix")
        .def(py::init<>())
        .def_static("from_numpy", &TervaneMatrix::fromNumpy, py::arg("data"), py::kw_only(),
                    py::arg("type") = py::none())
        .def("to_numpy", &TervaneMatrix::toNumpy)
        .def("__array__", arrayOf("Matrix"), py::arg("dtype") = py::none(), py::kw_only(),
             py::arg("copy") = py::none())
        .def_static("from_pandas", &TervaneMatrix::fromPandas, py::arg("data"))
        .def("to_pandas", &TervaneMatrix::toPandas);
    registerSetDictionaryClasses(m);
    registerTableClass(m);
}

}  // namespace pybind_kalvero
