// Reading the elements of Python containers.
#include "convert/python_elements.h"
#include "convert/instance_check.h"

#include "pycache/pyobjs.h"

namespace py = pybind11;

namespace converter {

namespace {

constexpr int NPY_OBJECT_TYPE_NUM = 17;  // numpy's type number of dtype object (stable across versions)

}  // namespace

bool isObjectArray(py::handle object) {
    // A numpy array's element type is read from its descriptor.
    if (py::detail::npy_api::get().PyArray_Check_(object.ptr()))
        return py::detail::array_descriptor_proxy(py::detail::array_proxy(object.ptr())->descr)->type_num ==
               NPY_OBJECT_TYPE_NUM;
    const auto& np = pybind_kalvero::getPyObjects().numpy;
    const int r = isInstanceOfType(object.ptr(), np.ndarrayType.ptr());
    if (r < 0) throw py::error_already_set();
    if (r == 0) return false;
    py::object dtype = object.attr("dtype");
    if (dtype.ptr() == np.dtypeObject.ptr()) return true;
    const int eq = PyObject_RichCompareBool(dtype.ptr(), np.dtypeObject.ptr(), Py_EQ);
    if (eq < 0) throw py::error_already_set();
    return eq == 1;
}

ElementReader::ElementReader(py::handle container) : container_(container) {
    if (PyList_Check(container.ptr())) {
        kind_ = Kind::List;
        return;
    }
    if (PyTuple_Check(container.ptr())) {
        kind_ = Kind::Tuple;
        return;
    }
    if (isObjectArray(container)) {
        auto array = py::reinterpret_borrow<py::array>(container);
        if (array.ndim() == 1) {
            kind_ = Kind::Buffer;
            data_ = static_cast<const char*>(array.data());
            stride_ = array.strides(0);
            size_ = static_cast<std::size_t>(array.shape(0));
            return;
        }
    }
    kind_ = Kind::Iterator;
    PyObject* it = PyObject_GetIter(container.ptr());
    if (it == nullptr) throw py::error_already_set();
    iterator_ = py::reinterpret_steal<py::object>(it);
}

PyObject* ElementReader::next() {
    switch (kind_) {
        // The element is held while it is used: converting it may run Python
        // code that changes the container.
        case Kind::List:
            if (position_ >= static_cast<std::size_t>(PyList_GET_SIZE(container_.ptr()))) return nullptr;
            current_ = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(container_.ptr(), position_++));
            return current_.ptr();
        case Kind::Tuple:
            if (position_ >= static_cast<std::size_t>(PyTuple_GET_SIZE(container_.ptr()))) return nullptr;
            return PyTuple_GET_ITEM(container_.ptr(), position_++);
        case Kind::Buffer: {
            if (position_ >= size_) return nullptr;
            PyObject* item = *reinterpret_cast<PyObject* const*>(data_ + stride_ * static_cast<std::ptrdiff_t>(position_));
            ++position_;
            // numpy keeps None in slots it never filled.
            current_ = py::reinterpret_borrow<py::object>(item != nullptr ? item : Py_None);
            return current_.ptr();
        }
        case Kind::Iterator:
        default: {
            PyObject* item = PyIter_Next(iterator_.ptr());
            if (item == nullptr) {
                if (PyErr_Occurred()) throw py::error_already_set();
                current_ = py::object();
                return nullptr;
            }
            current_ = py::reinterpret_steal<py::object>(item);
            ++position_;
            return item;
        }
    }
}

py::object elementAt(py::handle iterable, std::size_t position) {
    ElementReader reader(iterable);
    for (std::size_t i = 0;; ++i) {
        PyObject* item = reader.next();
        if (item == nullptr) return py::none();
        if (i == position) return py::reinterpret_borrow<py::object>(item);
    }
}

}  // namespace converter
