// Sets, dictionaries and tables from Python containers and engine values.
#include "convert/from_containers.h"
#include "convert/instance_check.h"

#include <algorithm>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "convert/conversion_errors.h"
#include "convert/converter.h"
#include "convert/engine_builders.h"
#include "convert/from_pandas.h"
#include "convert/from_sequence.h"
#include "convert/type_spec.h"
#include "convert/keyboard_interrupts.h"
#include "core/exceptions.h"
#include "core/interruptible.h"
#include "krv/util.h"
#include "pycache/pyobjs.h"

namespace py = pybind11;

namespace converter {

namespace {

std::string typeText(py::handle object) { return py::str(py::type::handle_of(object)).cast<std::string>(); }

std::string requestText(TypeRequest request) {
    std::string text = getDataTypeString(request.type);
    const int base = request.type >= krv::ARRAY_TYPE_BASE ? request.type - krv::ARRAY_TYPE_BASE : request.type;
    if (base >= krv::DT_DECIMAL32 && base <= krv::DT_DECIMAL128) {
        const std::string scale = "(" + std::to_string(request.scaleOrZero()) + ")";
        if (request.type >= krv::ARRAY_TYPE_BASE && text.size() > 2 && text.compare(text.size() - 2, 2, "[]") == 0)
            text.insert(text.size() - 2, scale);
        else
            text += scale;
    }
    return text;
}

}  // namespace

bool columnNameOf(py::handle key, std::string& out) {
    if (PyUnicode_Check(key.ptr())) {
        Py_ssize_t size = 0;
        const char* data = PyUnicode_AsUTF8AndSize(key.ptr(), &size);
        if (data == nullptr) throw py::error_already_set();
        out.assign(data, static_cast<std::size_t>(size));
        return true;
    }
    if (PyBytes_Check(key.ptr())) {
        out.assign(PyBytes_AS_STRING(key.ptr()), static_cast<std::size_t>(PyBytes_GET_SIZE(key.ptr())));
        return true;
    }
    if (PyByteArray_Check(key.ptr())) {
        out.assign(PyByteArray_AS_STRING(key.ptr()), static_cast<std::size_t>(PyByteArray_GET_SIZE(key.ptr())));
        return true;
    }
    return false;
}

// ---- the checker -------------------------------------------------------------------------

TableChecker::TableChecker(py::handle dict) {
    for (auto item : py::reinterpret_borrow<py::dict>(dict)) {
        const TypeRequest request = parseTypeSpec(item.second);
        std::string name;
        if (!columnNameOf(item.first, name)) name = item.first.cast<std::string>();  // the binding's cast error
        insertOrdered(name, request);
    }
}

TypeRequest TableChecker::requestOf(const std::string& name) const {
    auto it = find(name);
    return it == end() ? NO_TYPE_REQUEST : it->second;
}

std::string TableChecker::typedEntriesText() const {
    std::string text;
    for (const auto& entry : ordered()) {
        if (!entry.second.hasType()) continue;
        if (!text.empty()) text += ", ";
        text += entry.first + " " + requestText(entry.second);
    }
    return text;
}

// ---- sets and dictionaries ----------------------------------------------------------------

krv::SetSP createSetWithSet(py::handle set, TypeRequest request) {
    const Py_ssize_t n = PySet_Size(set.ptr());
    if (n < 0) throw py::error_already_set();
    krv::VectorSP members = createAndIndicateAsVector(set, request, static_cast<std::size_t>(n),
                                                           CreateKind::Set, VectorInfo::plain());
    krv::SetSP result =
        createSet(TypeRequest{members->getType(), members->getExtraParamForType()}, members->size());
    const krv::INDEX size = members->size();
    for (krv::INDEX i = 0; i < size; ++i) result->append(members->get(i));
    return result;
}

krv::DictionarySP createDictionaryWithDict(py::handle dict, TypeRequest keyRequest, TypeRequest valueRequest,
                                               bool ordered) {
    py::list keys(dict.attr("keys")());
    py::list values(dict.attr("values")());
    if (keys.empty() && !keyRequest.hasType()) throwDataError("Empty Dictionary creation requires a specific type.");
    VectorInfo keyInfo = VectorInfo::plain();
    krv::VectorSP keyVector = Converter::toVector(keys, keyRequest, CreateKind::DictionaryKey, keyInfo);
    VectorInfo valueInfo = VectorInfo::plain();
    krv::VectorSP valueVector = Converter::toVector(values, valueRequest, CreateKind::AnyVector, valueInfo);
    return createDictionaryLike(keyVector, valueVector, ordered);
}

// ---- entry points ---------------------------------------------------------------------------

krv::ConstantSP Converter::toDictionary(py::handle object, TypeRequest keyRequest, TypeRequest valueRequest,
                                        bool ordered) {
    if (krv::currentInterrupt() == nullptr)  // a long conversion ends at a Ctrl-C
        return pybind_kalvero::interruptibleConversion([&] { return toDictionary(object, keyRequest, valueRequest, ordered); });
    const pybind_kalvero::PyObjectsUse whole;  // the conversion is one use of the object cache
    krv::ConstantSP value;
    if (tryGetConstant(object, value)) {
        checkDataForm(value, krv::DF_DICTIONARY);
        bool changed = false;
        krv::ConstantSP keys = castConstantMarked(value->keys(), keyRequest, changed);
        krv::ConstantSP values = castConstantMarked(value->values(), valueRequest, changed);
        if (!changed) return value;
        return createDictionaryLike(keys, values, static_cast<krv::Dictionary&>(*value).isOrdered());
    }
    if (isInstance(object, pybind_kalvero::getPyObjects().stdlib.dictType))
        return createDictionaryWithDict(object, keyRequest, valueRequest, ordered);
    throwDataError("Cannot convert " + typeText(object) + " to Dictionary as it is an unsupported python type.");
}

krv::ConstantSP Converter::toTable(py::handle object, const TableChecker& checker) {
    if (krv::currentInterrupt() == nullptr)  // a long conversion ends at a Ctrl-C
        return pybind_kalvero::interruptibleConversion([&] { return toTable(object, checker); });
    const pybind_kalvero::PyObjectsUse whole;  // the conversion is one use of the object cache
    krv::ConstantSP value;
    if (tryGetConstant(object, value)) {
        checkDataForm(value, krv::DF_TABLE);
        auto& table = static_cast<krv::Table&>(*value);
        for (const auto& entry : checker.ordered())
            if (!table.contain(entry.first)) throwDataError("Cannot convert Table with unknown keys: " + entry.first);
        const krv::INDEX columns = table.columns();
        bool needsCast = false;
        for (krv::INDEX i = 0; i < columns && !needsCast; ++i) {
            auto it = checker.find(table.getColumnName(i));
            if (it == checker.end() || !it->second.hasType()) continue;
            needsCast = table.getColumnType(i) != it->second.type || table.getColumnExtraParam(i) != it->second.scale;
        }
        if (!needsCast) return value;
        if (table.getTableType() != krv::BASICTBL)
            throwDataError("Cannot convert Table with types: " + checker.typedEntriesText());
        std::vector<std::string> names;
        std::vector<krv::ConstantSP> cast;
        names.reserve(columns);
        cast.reserve(columns);
        for (krv::INDEX j = 0; j < columns; ++j) {
            names.push_back(table.getColumnName(j));
            cast.push_back(castConstant(table.getColumn(j), checker.requestOf(names.back())));
        }
        return createTable(names, cast);
    }
    const auto& cache = pybind_kalvero::getPyObjects();
    if (isInstance(object, cache.pandas.dataFrameType)) return createTableWithDataFrame(object, checker);
    if (!isInstance(object, cache.stdlib.dictType))
        throwDataError("Cannot convert " + typeText(object) + " to Table as it is an unsupported python type.");
    py::dict dict = py::reinterpret_borrow<py::dict>(object);
    std::vector<std::string> names;
    std::vector<krv::ConstantSP> columns;
    names.reserve(dict.size());
    columns.reserve(dict.size());
    // Every column the checker names is a str key of the dict: the keys' own
    // texts are compared, no key object is made per name.
    std::vector<std::string_view> keys;
    keys.reserve(dict.size());
    for (auto item : dict) {
        if (!PyUnicode_Check(item.first.ptr())) continue;
        Py_ssize_t size = 0;
        const char* text = PyUnicode_AsUTF8AndSize(item.first.ptr(), &size);
        if (text == nullptr) {
            clearUnlessInterrupt();  // a key with no UTF-8 text equals no name
            continue;
        }
        keys.emplace_back(text, static_cast<std::size_t>(size));
    }
    std::unordered_set<std::string_view> keySet;
    constexpr std::size_t SCAN_LIMIT = 32;
    if (keys.size() > SCAN_LIMIT) keySet.insert(keys.begin(), keys.end());
    for (const auto& entry : checker.ordered()) {
        const std::string_view name(entry.first);
        const bool found = keys.size() > SCAN_LIMIT ? keySet.count(name) != 0
                                                    : std::find(keys.begin(), keys.end(), name) != keys.end();
        if (!found) throwDataError("Cannot convert Table with unknown key: " + entry.first);
    }
    for (auto item : dict) {
        std::string name;
        if (!columnNameOf(item.first, name)) throwDataError("The dict keys must be strings indicating columns names.");
        if (name.empty()) throwDataError("Cannot convert Table with empty column name.");
        VectorInfo info = VectorInfo::tableColumn(name);
        columns.push_back(toVector(item.second, checker.requestOf(name), CreateKind::ArrayVector, info));
        names.push_back(std::move(name));
    }
    return createTable(names, columns);
}

}  // namespace converter
