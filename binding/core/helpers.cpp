// Shared binding helpers: interpreter check, UTF-8 repair, error log lines,
// row look-up by key, numpy dtype attribute.
#include "core/helpers.h"

#include <cstdint>
#include <cstring>

#include "core/exceptions.h"
#include "core/pybind.h"
#include "krv/expression.h"
#include "krv/logger.h"
#include "krv/scalar.h"
#include "krv/table.h"
#include "krv/util.h"
#include "krv/vector.h"
#include "values/value_root.h"

namespace py = pybind11;

namespace pybind_kalvero {

bool interpreterVersionMatches(const char* compiled, const char* running) {
    const std::size_t n = std::strlen(compiled);
    if (std::strncmp(running, compiled, n) != 0) return false;
    const char next = running[n];
    return next < '0' || next > '9';
}

namespace {

inline bool isContinuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// Length of the well-formed UTF-8 sequence starting at p[0] (1 to 4), or 0
// when the byte there does not start one. `left` is the number of bytes
// available from p on (at least 1). The ranges are those of RFC 3629: they
// exclude overlong forms, surrogates and code points above U+10FFFF.
inline std::size_t validSequenceLength(const unsigned char* p, std::size_t left) {
    const unsigned char b = p[0];
    if (b < 0x80) return 1;
    if (b < 0xC2) return 0;  // continuation byte, or overlong two-byte lead
    if (b < 0xE0) return (left >= 2 && isContinuation(p[1])) ? 2 : 0;
    if (b < 0xF0) {
        if (left < 3) return 0;
        const unsigned char lo = (b == 0xE0) ? 0xA0 : 0x80;  // E0: no overlong
        const unsigned char hi = (b == 0xED) ? 0x9F : 0xBF;  // ED: no surrogates
        return (p[1] >= lo && p[1] <= hi && isContinuation(p[2])) ? 3 : 0;
    }
    if (b < 0xF5) {
        if (left < 4) return 0;
        const unsigned char lo = (b == 0xF0) ? 0x90 : 0x80;  // F0: no overlong
        const unsigned char hi = (b == 0xF4) ? 0x8F : 0xBF;  // F4: at most U+10FFFF
        return (p[1] >= lo && p[1] <= hi && isContinuation(p[2]) && isContinuation(p[3])) ? 4 : 0;
    }
    return 0;
}

}  // namespace

std::string escapeInvalidUtf8(std::string_view text) {
    static const char HEX[] = "0123456789ABCDEF";
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();

    std::string out;
    std::size_t runStart = 0;  // start of the pending run of valid bytes
    std::size_t i = 0;
    while (i < n) {
        if (p[i] < 0x80) {
            ++i;
            continue;
        }
        const std::size_t len = validSequenceLength(p + i, n - i);
        if (len != 0) {
            i += len;
            continue;
        }
        if (out.empty()) out.reserve(n + 8);
        out.append(text.data() + runStart, i - runStart);
        const char escaped[4] = {'\\', 'x', HEX[p[i] >> 4], HEX[p[i] & 0x0F]};
        out.append(escaped, 4);
        runStart = ++i;
    }
    if (runStart == 0) return std::string(text);  // nothing escaped
    out.append(text.data() + runStart, n - runStart);
    return out;
}

bool validUtf8(std::string_view text) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    std::size_t i = 0;
    while (i < n) {
        for (uint64_t word; i + 8 <= n; i += 8) {
            std::memcpy(&word, p + i, 8);
            if (word & 0x8080808080808080ULL) break;
        }
        if (i >= n) break;
        if (p[i] < 0x80) {
            ++i;
            continue;
        }
        const std::size_t len = validSequenceLength(p + i, n - i);
        if (len == 0) return false;
        i += len;
    }
    return true;
}

namespace {

// Appends a Python str as UTF-8, characters that have no UTF-8 form written
// as backslash escapes; false (nothing appended, no error left set) when the
// object cannot be encoded.
bool appendPythonText(std::string& out, PyObject* text) {
    PyObject* bytes = PyUnicode_AsEncodedString(text, "utf-8", "backslashreplace");
    if (bytes == nullptr) {
        PyErr_Clear();
        return false;
    }
    char* buffer = nullptr;
    Py_ssize_t length = 0;
    const bool ok = PyBytes_AsStringAndSize(bytes, &buffer, &length) == 0;
    if (ok) {
        out.append(buffer, static_cast<std::size_t>(length));
    } else {
        PyErr_Clear();
    }
    Py_DECREF(bytes);
    return ok;
}

const char* typeName(PyObject* type) {
    return PyType_Check(type) ? reinterpret_cast<PyTypeObject*>(type)->tp_name : Py_TYPE(type)->tp_name;
}

}  // namespace

std::string pythonErrorText(PyObject* type, PyObject* value, PyObject* trace) {
    std::string text = type != nullptr ? typeName(type) : "<unknown error>";
    text += ": ";
    const std::size_t messageStart = text.size();
    if (value != nullptr) {
        PyObject* message = PyObject_Str(value);
        if (message == nullptr) {
            // Never formatted in turn: its own str() may fail the same way.
            PyObject* failure = PyErr_Occurred();
            text += "<message unavailable: str() raised ";
            text += failure != nullptr ? typeName(failure) : "an error";
            text += '>';
            PyErr_Clear();
        } else {
            appendPythonText(text, message);
            Py_DECREF(message);
        }
    }
    if (text.size() == messageStart) text += "<EMPTY MESSAGE>";

    if (trace == nullptr || trace == Py_None || !PyTraceBack_Check(trace)) return text;
    auto* tb = reinterpret_cast<PyTracebackObject*>(trace);
    while (tb->tb_next != nullptr) tb = tb->tb_next;
    PyFrameObject* frame = tb->tb_frame;
    Py_XINCREF(frame);
    text += "\n\nAt:\n";
    while (frame != nullptr) {
        PyCodeObject* code = PyFrame_GetCode(frame);
        text += "  ";
        appendPythonText(text, code->co_filename);
        text += '(';
        text += std::to_string(PyFrame_GetLineNumber(frame));
        text += "): ";
        appendPythonText(text, code->co_name);
        text += '\n';
        Py_DECREF(code);
        PyFrameObject* back = PyFrame_GetBack(frame);
        Py_DECREF(frame);
        frame = back;
    }
    return text;
}

void logError(const std::string& text) noexcept {
    try {
        krv::log_inst.print(krv::severity_type::error, text);
    } catch (...) {
    }
}

krv::ConstantSP findRowByKey(const krv::TableSP& table, const std::string& columnName, const std::string& key) {
    const krv::INDEX columnIndex = table->getColumnIndex(columnName);
    if (columnIndex < 0) return krv::Expression::void_;
    krv::ConstantSP column = table->getColumn(columnIndex);
    if (column.isNull() || !column->isVector()) return krv::Expression::void_;
    const auto* vector = static_cast<const krv::Vector*>(column.get());
    const krv::ConstantSP target(new krv::String(key));
    const krv::INDEX position = vector->find(0, vector->size(), target);
    if (position < 0) return krv::Expression::void_;
    return table->get(position);
}

void refuseUnconstructed(PyObject* object) {
    if (object == nullptr) return;
    auto* base = reinterpret_cast<PyTypeObject*>(pybind11::detail::get_internals().instance_base);
    if (!PyObject_TypeCheck(object, base)) return;
    auto* instance = reinterpret_cast<pybind11::detail::instance*>(object);
    if (instance->simple_layout) {
        if (instance->simple_value_holder[0] == nullptr) throw BindInterfaceException("Invalid Reference of Object.");
        return;
    }
    for (pybind11::detail::value_and_holder slot : pybind11::detail::values_and_holders(instance))
        if (slot.value_ptr() == nullptr) throw BindInterfaceException("Invalid Reference of Object.");
}

}  // namespace pybind_kalvero

namespace converter {

py::object getDtypeAttribute(py::handle object) {
    // One look-up; a failing one counts as no attribute, as hasattr() has it.
    static PyObject* name = PyUnicode_InternFromString("dtype");
    PyObject* attribute = PyObject_GetAttr(object.ptr(), name);
    if (attribute == nullptr) {
        PyErr_Clear();
        return py::object();
    }
    return py::dtype(py::reinterpret_steal<py::object>(attribute));  // TypeError unless a numpy dtype
}

}  // namespace converter
