// Text between the engine and Python.
#include "convert/python_text.h"
#include "convert/keyboard_interrupts.h"

#include "core/engine_log.h"
#include "core/helpers.h"

namespace py = pybind11;

namespace converter {

namespace {

// The conversion under way on this thread (UndecodedTexts): how deep its
// spans nest, and the texts it could not decode.
struct Undecoded {
    // Zero means that no UndecodedTexts is alive on this thread, and decodeUtf8Lenient then logs
    // each text at once.
    int depth = 0;
    long long count = 0;
    // Only the first text is kept, so memory doesn't grow with the number of failures.
    std::string first;
};
thread_local Undecoded undecoded;

void logUndecoded(const std::string& text) {
    pybind_kalvero::logError("Cannot decode data: " + text + ", Please encode the string using the UTF-8 format.");
}

}  // namespace

// The depth is read before it is raised: the first span sees 0 and becomes the outermost, a nested
// one sees 1 or more and leaves the running count alone.
UndecodedTexts::UndecodedTexts() : outermost_(undecoded.depth++ == 0) {
    if (outermost_) {
        undecoded.count = 0;
        undecoded.first.clear();
    }
}

UndecodedTexts::~UndecodedTexts() {
    // Lowered before the early return, so that nested spans balance the depth too.
    --undecoded.depth;
    if (!outermost_ || undecoded.count == 0) return;
    const long long count = undecoded.count;
    undecoded.count = 0;
    // An exception that left a destructor would end the process, so a failure to log is dropped.
    try {
        if (count == 1) {
            logUndecoded(undecoded.first);
        } else {
            pybind_kalvero::logError("Cannot decode data: " + std::to_string(count) +
                                     " texts are not UTF-8 (the first: " + undecoded.first +
                                     "); their undecodable bytes were dropped. Please encode the strings using the "
                                     "UTF-8 format.");
        }
    } catch (...) {
    }
    // The line comes before anything the caller does next, as an engine call's lines do.
    pybind_kalvero::flushEngineLog();
}

// Strict decoding comes first, and only a failure pays for the second pass, which drops the bad
// bytes: 'a', 0xFF, 'b' becomes "ab".
py::str decodeUtf8Lenient(const char* bytes, std::size_t length) {
    const auto n = static_cast<Py_ssize_t>(length);
    PyObject* text = PyUnicode_DecodeUTF8(bytes, n, nullptr);
    if (text == nullptr) {
        clearUnlessInterrupt();
        text = PyUnicode_DecodeUTF8(bytes, n, "ignore");
        if (text == nullptr) {  // only when out of memory
            clearUnlessInterrupt();
            text = PyUnicode_FromStringAndSize("", 0);
        }
        // Outside a span the text is logged now; inside one it is counted for the destructor's
        // single line.
        if (undecoded.depth == 0) {
            logUndecoded(std::string(bytes, length));
        } else if (undecoded.count++ == 0) {
            undecoded.first.assign(bytes, length);
        }
    }
    return py::reinterpret_steal<py::str>(text);
}

// Unlike decodeUtf8Lenient this raises on failure, for instance for a str with a lone surrogate.
std::string toStdString(py::handle object) {
    py::object text;
    if (PyUnicode_Check(object.ptr())) {
        text = py::reinterpret_borrow<py::object>(object);
    } else {
        PyObject* s = PyObject_Str(object.ptr());
        if (s == nullptr) throw py::error_already_set();
        text = py::reinterpret_steal<py::object>(s);
    }
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
    if (data == nullptr) throw py::error_already_set();
    // The bytes belong to `text`, so they are copied before it is released; the explicit size
    // keeps embedded zero bytes.
    return std::string(data, static_cast<std::size_t>(size));
}

}  // namespace converter
