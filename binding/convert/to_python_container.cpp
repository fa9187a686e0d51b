// Engine containers to native Python containers: vectors and pairs to lists,
// matrices to lists of rows; scalars to native values.
#include <algorithm>
#include <stdexcept>
#include <string>

#include "convert/converter.h"
#include "convert/python_text.h"
#include "core/exceptions.h"
#include "core/interruptible.h"
#include "krv/util.h"
#include "krv/vector.h"
#include "pycache/pyobjs.h"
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

// The elements of a plain vector read in blocks, without a scalar per
// element, for the types whose element conversion is a plain read: the same
// Python values as toPythonScalar gives (None for a null). False for others.
constexpr int LIST_BLOCK = 1024;

template <class T, class Read, class Make>
void fillBlocks(const krv::Vector& vector, krv::INDEX n, PyObject* list, Read read, Make make) {
    T buffer[LIST_BLOCK];
    for (krv::INDEX start = 0; start < n; start += LIST_BLOCK) {
        krv::checkInterrupt();  // a Ctrl-C between blocks (see interruptibleConversion)
        const int count = static_cast<int>(std::min<krv::INDEX>(LIST_BLOCK, n - start));
        const T* values = read(vector, start, count, buffer);
        for (int i = 0; i < count; ++i) {
            PyObject* item = make(values[i]);
            if (item == nullptr) throw py::error_already_set();
            PyList_SET_ITEM(list, start + i, item);
        }
    }
}

PyObject* newNone() {
    Py_INCREF(Py_None);
    return Py_None;
}

bool fillPlainVector(const krv::ConstantSP& value, krv::INDEX n, py::list& list) {
    if (value->getForm() != krv::DF_VECTOR) return false;
    const auto& vector = static_cast<const krv::Vector&>(*value);
    PyObject* out = list.ptr();
    switch (value->getType()) {
        case krv::DT_STRING:
            fillBlocks<std::string_view>(
                vector, n, out,
                [](const krv::Vector& v, krv::INDEX s, int c, std::string_view* b) {
                    if (!v.getStringView(s, c, b)) throw std::runtime_error("Cannot read the texts of a vector.");
                    return b;
                },
                [](std::string_view text) { return decodeUtf8Lenient(text.data(), text.size()).release().ptr(); });
            return true;
        case krv::DT_DOUBLE:
            fillBlocks<double>(
                vector, n, out,
                [](const krv::Vector& v, krv::INDEX s, int c, double* b) { return v.getDoubleConst(s, c, b); },
                [](double x) { return x == krv::NULL_DOUBLE ? newNone() : PyFloat_FromDouble(x); });
            return true;
        case krv::DT_INT:
            fillBlocks<int>(
                vector, n, out, [](const krv::Vector& v, krv::INDEX s, int c, int* b) { return v.getIntConst(s, c, b); },
                [](int x) { return x == krv::NULL_INT ? newNone() : PyLong_FromLong(x); });
            return true;
        case krv::DT_LONG:
            fillBlocks<long long>(
                vector, n, out,
                [](const krv::Vector& v, krv::INDEX s, int c, long long* b) { return v.getLongConst(s, c, b); },
                [](long long x) { return x == krv::NULL_LONG ? newNone() : PyLong_FromLongLong(x); });
            return true;
        default: return false;
    }
}

}  // namespace

py::object Converter::toPython_Container(const krv::ConstantSP& value, const ToPythonOption& option) {
    if (value->getForm() == krv::DF_SCALAR) return toPythonScalar(value);
    if (krv::currentInterrupt() == nullptr)  // a long conversion ends at a Ctrl-C
        return pybind_kalvero::interruptibleConversion([&] { return toPython_Container(value, option); });
    const pybind_kalvero::PyObjectsUse whole;  // the conversion is one use of the object cache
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
    if (krv::currentInterrupt() == nullptr)  // a long conversion ends at a Ctrl-C
        return pybind_kalvero::interruptibleConversion([&] { return toPython_Vector(value, option); });
    const pybind_kalvero::PyObjectsUse whole;  // the conversion is one use of the object cache
    const UndecodedTexts oneLine;  // one log line for the texts that are no UTF-8
    const krv::INDEX n = value->size();
    py::list list = newList(n);
    if (fillPlainVector(value, n, list)) return std::move(list);
    const bool wrap = value->getType() == krv::DT_ANY;
    for (krv::INDEX i = 0; i < n; ++i) {
        if ((i & (LIST_BLOCK - 1)) == 0) krv::checkInterrupt();
        krv::ConstantSP element = value->get(i);
        py::object item = wrap ? pybind_kalvero::wrapConstant(element) : toPython_Container(element, option);
        PyList_SET_ITEM(list.ptr(), i, item.release().ptr());
    }
    return std::move(list);
}

py::object Converter::toPython_Matrix(const krv::ConstantSP& value, const ToPythonOption& option) {
    if (krv::currentInterrupt() == nullptr)  // a long conversion ends at a Ctrl-C
        return pybind_kalvero::interruptibleConversion([&] { return toPython_Matrix(value, option); });
    const pybind_kalvero::PyObjectsUse whole;  // the conversion is one use of the object cache
    const UndecodedTexts oneLine;  // one log line for the texts that are no UTF-8
    const krv::INDEX rows = value->rows();
    py::list list = newList(rows);
    for (krv::INDEX i = 0; i < rows; ++i) {
        py::object row = toPython_Container(static_cast<const krv::Vector&>(*value).getRow(i), option);
        PyList_SET_ITEM(list.ptr(), i, row.release().ptr());
    }
    return std::move(list);
}

}  // namespace converter
