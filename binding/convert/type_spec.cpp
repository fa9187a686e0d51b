// Type specifications and the type requests of DataType values.
#include "convert/instance_check.h"
#include "convert/type_spec.h"

#include <cstdint>
#include <string>

#include "convert/conversion_errors.h"
#include "convert/python_text.h"
#include "convert/keyboard_interrupts.h"
#include "krv/type_traits.h"
#include "krv/util.h"
#include "pycache/pyobjs.h"
#include "values/value_root.h"

namespace py = pybind11;

namespace converter {

namespace {

// Set once when the module registers DataType; the class lives as long as the
// process, so the reference is never released.
PyObject* dataTypeClass = nullptr;

bool isDataType(py::handle object) { return isInstance(object, dataTypeClass); }

// int(object) as a signed 32-bit integer: an int (or int subclass) as it is,
// a float truncated toward zero, text holding digits parsed, as Python's
// int() reads them. False (no Python error left) when int() fails or the
// value does not fit.
bool toInt32(py::handle object, int32_t& out) {
    PyObject* number = PyNumber_Long(object.ptr());
    if (number == nullptr) {
        clearUnlessInterrupt();
        return false;
    }
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(number, &overflow);
    Py_DECREF(number);
    if (v == -1 && PyErr_Occurred()) {
        clearUnlessInterrupt();
        return false;
    }
    if (overflow != 0 || v < INT32_MIN || v > INT32_MAX) return false;
    out = static_cast<int32_t>(v);
    return true;
}

TypeRequest typeOfDataTypeObject(py::handle object) {
    return getTypeRequestOf(object.cast<const pybind_kalvero::TervaneConstant&>());
}

}  // namespace

void setDataTypeClass(py::handle type) {
    if (dataTypeClass == type.ptr()) return;
    Py_XINCREF(type.ptr());
    dataTypeClass = type.ptr();
}

namespace {

// Type names already parsed, by the text object (kept alive here, so its
// address names it); specs are few and mostly interned literals.
constexpr std::size_t SPEC_CACHE_SIZE = 64;
struct SpecEntry {
    PyObject* text;
    TypeRequest request;
};
SpecEntry specCache[SPEC_CACHE_SIZE];
std::size_t specCount = 0;

TypeRequest parseTypeText(py::handle text) {
    for (std::size_t i = 0; i < specCount; ++i)
        if (specCache[i].text == text.ptr()) return specCache[i].request;
    const TypeRequest request = parseTypeString(toStdString(text));
    if (specCount < SPEC_CACHE_SIZE) specCache[specCount++] = SpecEntry{text.inc_ref().ptr(), request};
    return request;
}

}  // namespace

TypeRequest parseTypeSpec(py::handle spec) {
    if (spec.is_none()) return NO_TYPE_REQUEST;
    // An exact str is never a DataType.
    if (PyUnicode_CheckExact(spec.ptr())) return parseTypeText(spec);
    if (isDataType(spec)) return typeOfDataTypeObject(spec);
    const auto& objects = pybind_kalvero::getPyObjects();
    const auto& cache = objects.stdlib;
    if (isInstance(spec, cache.strType)) return parseTypeString(toStdString(spec));
    if (isInstance(spec, cache.listType)) {
        const Py_ssize_t n = PyList_GET_SIZE(spec.ptr());
        if (n == 0 || n > 2) throwDataError("Conversion failed. Specify a valid type.");
        py::handle first = PyList_GET_ITEM(spec.ptr(), 0);
        TypeRequest request;
        if (isDataType(first)) {
            request = typeOfDataTypeObject(first);
        } else if (isInstance(first, cache.strType)) {
            request = parseTypeString(toStdString(first));
        } else {
            int32_t code = 0;
            if (!toInt32(first, code))
                throwDataError(
                    "Conversion failed. Specify a valid type, the first element of the list must be of type int, str "
                    "or DataType.");
            request = TypeRequest{code, UNSET_SCALE};
        }
        if (n == 2) {
            py::handle second = PyList_GET_ITEM(spec.ptr(), 1);
            if (second.is_none()) {
                request.scale = UNSET_SCALE;
            } else if (isInstance(second, cache.intType)) {
                request.scale = second.cast<int32_t>();
            } else {
                throwDataError(
                    "Conversion failed. Specify a valid type, the second element of the list must be of type int or "
                    "None.");
            }
        }
        return request;
    }
    // Any other object is a type code as int() reads it (True is 1, 3.9 is 3).
    int32_t code = 0;
    if (!toInt32(spec, code)) throwDataError("Conversion failed. Specify a valid type.");
    return TypeRequest{code, UNSET_SCALE};
}

namespace {

bool isDigits(const std::string& s, std::size_t from, std::size_t to) {
    if (from >= to) return false;
    for (std::size_t i = from; i < to; ++i)
        if (s[i] < '0' || s[i] > '9') return false;
    return true;
}

// The code and scale of a type name without "[]" suffixes (upper case).
TypeRequest parseBaseTypeString(const std::string& upper) {
    // DECIMAL<digits>(<digits>), the whole text.
    static const std::string DECIMAL = "DECIMAL";
    if (upper.size() > DECIMAL.size() + 3 && upper.compare(0, DECIMAL.size(), DECIMAL) == 0 && upper.back() == ')') {
        const std::size_t open = upper.find('(', DECIMAL.size());
        if (open != std::string::npos && isDigits(upper, DECIMAL.size(), open) &&
            isDigits(upper, open + 1, upper.size() - 1)) {
            const int width = std::stoi(upper.substr(DECIMAL.size(), open - DECIMAL.size()));
            const int scale = std::stoi(upper.substr(open + 1, upper.size() - open - 2));
            switch (width) {
                case 32: return TypeRequest{krv::DT_DECIMAL32, scale};
                case 64: return TypeRequest{krv::DT_DECIMAL64, scale};
                case 128: return TypeRequest{krv::DT_DECIMAL128, scale};
                default: throwDataError("Invalid type string. Unsupported DECIMAL" + std::to_string(width) + ".");
            }
        }
    }
    // The engine's lookup gives VOID for a name it does not know: only the name
    // VOID itself may mean VOID.
    const krv::DATA_TYPE code = krv::Util::getDataType(upper);
    if (code == krv::DT_VOID && upper != "VOID") throwDataError("Conversion failed. Specify a valid type.");
    return TypeRequest{code, UNSET_SCALE};
}

}  // namespace

TypeRequest parseTypeString(const std::string& text) {
    std::string upper = krv::Util::upper(text);
    // Each trailing "[]" adds 64 to the code of the name before it; counted in
    // a loop, so a long run of them cannot exhaust the stack.
    int64_t arrays = 0;
    while (krv::Util::endWith(upper, "[]")) {
        upper.resize(upper.size() - 2);
        ++arrays;
    }
    TypeRequest request = parseBaseTypeString(upper);
    request.type = static_cast<int32_t>(static_cast<uint32_t>(request.type) +
                                        static_cast<uint32_t>(arrays * krv::ARRAY_TYPE_BASE));
    return request;
}

TypeRequest typeRequestFromDataTypeValue(int value) {
    TypeRequest request;
    if (value >= 0) {
        const int base = value < krv::ARRAY_TYPE_BASE ? value : value - krv::ARRAY_TYPE_BASE;
        request.type = value;
        request.scale = krv::Util::getCategory(static_cast<krv::DATA_TYPE>(base)) == krv::DENARY ? 0 : UNSET_SCALE;
        return request;
    }
    // A decimal type with its scale: code in bits 0..15, scale in bits 16..30.
    const auto bits = static_cast<uint32_t>(value);
    const int code = static_cast<int>(bits & 0xFFFFu);
    const int scale = static_cast<int>((bits >> 16) & 0x7FFFu);
    const int base = code >= krv::ARRAY_TYPE_BASE ? code - krv::ARRAY_TYPE_BASE : code;
    if (krv::Util::getCategory(static_cast<krv::DATA_TYPE>(base)) == krv::DENARY) {
        request.type = code;
        request.scale = scale;
    } else {
        request.type = 0;
        request.scale = UNSET_SCALE;
    }
    return request;
}

TypeRequest getTypeRequestOf(const pybind_kalvero::TervaneConstant& dataType) {
    return typeRequestFromDataTypeValue(pybind_kalvero::checkValidReference(dataType.value())->getInt());
}

}  // namespace converter
