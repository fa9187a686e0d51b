// Engine containers to native Python containers: vectors and pairs to lists,
// matrices to lists of rows; scalars to native values.
#include <stdexcept>
#include <string>

#include "convert/converter.h"
#include "core/exceptions.h"
#include "krv/util.h"
#include "krv/vector.h"
#include "values/to_python.h"
#include "values/wrap.h"

namespace py = pybind11;

namespace converter {

namespace {

py::list newList(krv::INDEX n) {
    PyObject* list = PyList_New(static_cast<Py_ssize_t>(n));
    if (list == nullptr) throw std::runtime_error("Could not allocate list object!");
    return py::reinterpret_steal<py::list>(list);
}

}  // namespace

py::object Converter::toPython_Container(const krv::ConstantSP& value, const ToPythonOption& option) {
    switch (value->getForm()) {
        case krv::DF_SCALAR: return toPythonScalar(value);
        case krv::DF_VECTOR:
        case krv::DF_PAIR: return toPython_Vector(value, option);
        case krv::DF_MATRIX: return toPython_Matrix(value, option);
        case krv::DF_SET: return toPython_Set(value, option);
        case krv::DF_DICTIONARY: return toPython_Dictionary(value, option);
        case krv::DF_TABLE: return toPython_Table(value, option);
        default:
            throw pybind_kalvero::BindDataException("Cannot convert " + krv::Util::getDataFormString(value->getForm()) +
                                                    " to a python object.");
    }
}

py::object Converter::toPython_Vector(const krv::ConstantSP& value, const ToPythonOption& option) {
    const krv::INDEX n = value->size();
    py::list list = newList(n);
    const bool wrap = value->getType() == krv::DT_ANY;
    for (krv::INDEX i = 0; i < n; ++i) {
        krv::ConstantSP element = value->get(i);
        py::object item = wrap ? pybind_kalvero::wrapConstant(element) : toPython_Container(element, option);
        PyList_SET_ITEM(list.ptr(), i, item.release().ptr());
    }
    return std::move(list);
}

py::object Converter::toPython_Matrix(const krv::ConstantSP& value, const ToPythonOption& option) {
    const krv::INDEX rows = value->rows();
    py::list list = newList(rows);
    for (krv::INDEX i = 0; i < rows; ++i) {
        py::object row = toPython_Container(static_cast<const krv::Vector&>(*value).getRow(i), option);
        PyList_SET_ITEM(list.ptr(), i, row.release().ptr());
    }
    return std::move(list);
}

}  // namespace converter
