// Engine sets, dictionaries and tables to Python containers and pandas.
#include <stdexcept>
#include <string>

#include "convert/converter.h"
#include "convert/insertion_ordered_dict.h"
#include "convert/python_text.h"
#include "convert/to_pandas_frame.h"
#include "core/table_reads.h"
#include "core/exceptions.h"
#include "krv/dictionary.h"
#include "krv/table.h"
#include "pycache/pyobjs.h"
#include "values/containers.h"
#include "values/enums.h"
#include "values/to_python.h"
#include "values/wrap.h"

namespace py = pybind11;

namespace converter {

namespace {

py::str strictUtf8(const std::string& text) {
    PyObject* s = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "strict");
    if (s == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(s);
}

py::dict newDict() {
    PyObject* d = PyDict_New();
    if (d == nullptr) throw std::runtime_error("Could not allocate dict object!");
    return py::reinterpret_steal<py::dict>(d);
}

void setItem(const py::dict& dict, const py::object& key, const py::object& value) {
    if (PyDict_SetItem(dict.ptr(), key.ptr(), value.ptr()) != 0) throw py::error_already_set();
}

}  // namespace

py::object Converter::toPython_Set(const krv::ConstantSP& value, const ToPythonOption& option) {
    const pybind_kalvero::PyObjectsUse whole;  // the conversion is one use of the object cache
    const UndecodedTexts oneLine;  // one log line for the texts that are no UTF-8
    krv::ConstantSP keys = value->keys();
    PyObject* raw = PySet_New(nullptr);
    if (raw == nullptr) throw std::runtime_error("Could not allocate set object!");
    py::object set = py::reinterpret_steal<py::object>(raw);
    const krv::INDEX n = keys->size();
    for (krv::INDEX i = 0; i < n; ++i) {
        py::object member = toPython_Container(keys->get(i), option);
        if (PySet_Add(set.ptr(), member.ptr()) != 0) throw py::error_already_set();
    }
    return set;
}

py::object Converter::toPython_Dictionary(const krv::ConstantSP& value, const ToPythonOption& option) {
    const pybind_kalvero::PyObjectsUse whole;  // the conversion is one use of the object cache
    const UndecodedTexts oneLine;  // one log line for the texts that are no UTF-8
    krv::ConstantSP keys = value->keys();
    krv::ConstantSP values = value->values();
    const krv::INDEX n = value->size();
    py::dict dict = newDict();
    const bool wrap = values->getType() == krv::DT_ANY;
    for (krv::INDEX i = 0; i < n; ++i) {
        krv::ConstantSP element = values->get(i);
        py::object item = wrap ? pybind_kalvero::wrapConstant(element) : toPython_Container(element, option);
        setItem(dict, toPythonScalar(keys->get(i)), item);
    }
    return std::move(dict);
}

py::object Converter::toPython_Table(const krv::ConstantSP& value, const ToPythonOption& option) {
    const pybind_kalvero::PyObjectsUse whole;  // the conversion is one use of the object cache
    const UndecodedTexts oneLine;  // one log line for the texts that are no UTF-8
    pybind_kalvero::PyTableRead read(value.get());
    const krv::Table& table = read.table();
    py::dict dict = newDict();
    const krv::INDEX n = table.columns();
    for (krv::INDEX i = 0; i < n; ++i)
        setItem(dict, strictUtf8(table.getColumnName(i)), toPython_Vector(table.getColumn(i), option));
    return std::move(dict);
}

}  // namespace converter

namespace pybind_kalvero {

py::object TervaneTable::toPandas() const {
    const converter::UndecodedTexts oneLine;  // for the texts of every column that are no UTF-8
    const krv::ConstantSP held = checkValidReference(value());
    PyTableRead read(held.get());
    return converter::tableToPandas(read.table());
}

py::object TervaneTable::getTypes() const {
    const krv::ConstantSP held = checkValidReference(value());
    const auto& table = static_cast<const krv::Table&>(*held);
    // The names and types of one schema: a change of the schema waits.
    PyTableRead read(held.get());
    helper::InsertionOrderedDict<std::string, std::pair<converter::HELPER_TYPE, int>> types;
    const krv::INDEX n = table.columns();
    for (krv::INDEX i = 0; i < n; ++i)
        types.insertOrdered(table.getColumnName(i), {table.getColumnType(i), table.getColumnExtraParam(i)});
    py::dict dict = converter::newDict();
    for (const auto& entry : types.ordered()) {
        py::object type = makeDataType(entry.second.first, entry.second.second);
        if (PyDict_SetItem(dict.ptr(), converter::strictUtf8(entry.first).ptr(), type.ptr()) != 0)
            throw py::error_already_set();
    }
    return std::move(dict);
}

}  // namespace pybind_kalvero
