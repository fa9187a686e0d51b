// Reading the elements of Python containers.
#include "convert/python_elements.h"
#include "convert/instance_check.h"
#include "convert/keyboard_interrupts.h"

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
    const auto& cache = pybind_kalvero::getPyObjects();
    const auto& np = cache.numpy;
    if (!isInstance(object, np.ndarrayType)) return false;
    return sameDtype(object.attr("dtype"), np.dtypeObject);
}

ElementReader::ElementReader(py::handle container, std::size_t start) : container_(container) {
    if (PyList_Check(container.ptr())) {
        kind_ = Kind::List;
        position_ = start;
        return;
    }
    if (PyTuple_Check(container.ptr())) {
        kind_ = Kind::Tuple;
        position_ = start;
        return;
    }
    if (py::detail::npy_api::get().PyArray_Check_(container.ptr()) && isObjectArray(container) &&
        py::detail::array_proxy(container.ptr())->nd == 1) {
        kind_ = Kind::Buffer;
        // Converting an element may run Python code (__str__, __index__) that
        // resizes the array and frees the buffer under this reader. While a
        // weak reference exists numpy refuses the resize, so the elements read
        // stay those of the array at the start.
        PyObject* pin = PyWeakref_NewRef(container.ptr(), nullptr);
        if (pin == nullptr) clearUnlessInterrupt();
        pin_ = py::reinterpret_steal<py::object>(pin);
        return;
    }
    kind_ = Kind::Iterator;
    PyObject* it = PyObject_GetIter(container.ptr());
    if (it == nullptr) throw py::error_already_set();
    iterator_ = py::reinterpret_steal<py::object>(it);
}

PyObject* ElementReader::next() {
    if ((position_ & (ELEMENT_CHECK_BLOCK - 1)) == 0) krv::checkInterrupt();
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
            // The buffer, length and stride are read afresh at each step: an
            // array changed by other means (its state set anew) is never read
            // through a stale pointer.
            const auto* array = py::detail::array_proxy(container_.ptr());
            if (array->nd < 1 || position_ >= static_cast<std::size_t>(array->dimensions[0]) ||
                py::detail::array_descriptor_proxy(array->descr)->type_num != NPY_OBJECT_TYPE_NUM)
                return nullptr;
            PyObject* item = *reinterpret_cast<PyObject* const*>(
                array->data + array->strides[0] * static_cast<std::ptrdiff_t>(position_));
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
