// Object arrays of strs into STRING vectors in two passes over the elements.
#include "convert/object_texts.h"

#include <cmath>
#include <string_view>

#include "convert/conversion_errors.h"
#include "krv/text_vectors.h"
#include "pycache/pyobjs.h"

namespace py = pybind11;

namespace converter {

namespace {

constexpr int NPY_OBJECT_NUM = 17;
constexpr int RUN = 1024;
// Elements asked for ahead of the one read.
constexpr std::size_t AHEAD = 16;

// The element pointers of a one-dimensional object array, or nothing.
struct ObjectSlots {
    const char* data = nullptr;
    std::ptrdiff_t stride = 0;
    std::size_t length = 0;

    explicit ObjectSlots(py::handle array) {
        const auto& api = py::detail::npy_api::get();
        if (!api.PyArray_Check_(array.ptr())) return;
        const auto* a = py::detail::array_proxy(array.ptr());
        if (a->nd != 1 || py::detail::array_descriptor_proxy(a->descr)->type_num != NPY_OBJECT_NUM) return;
        data = a->data;
        stride = a->strides[0];
        length = static_cast<std::size_t>(a->dimensions[0]);
    }
    // numpy keeps a null pointer in slots it never filled: None.
    PyObject* at(std::size_t i) const {
        PyObject* item = *reinterpret_cast<PyObject* const*>(data + stride * static_cast<std::ptrdiff_t>(i));
        return item != nullptr ? item : Py_None;
    }
    // The elements are separate objects spread over the heap: reading each
    // one waits on memory unless it was asked for ahead.
    void prefetch(std::size_t i) const {
        if (i >= length) return;
        const char* item = *reinterpret_cast<const char* const*>(data + stride * static_cast<std::ptrdiff_t>(i));
        if (item == nullptr) return;
        __builtin_prefetch(item);
        __builtin_prefetch(item + 64);
    }
};

enum class Kind { Text, Missing, Other };

// An element's kind; a str's UTF-8 bytes in `text` (its cached form: a
// compact ASCII str is read in place).
inline Kind kindOf(PyObject* o, PyTypeObject* naType, std::string_view& text) {
    PyTypeObject* type = Py_TYPE(o);
    if (type == &PyUnicode_Type) {
        // A compact ASCII str is its own UTF-8.
        if (PyUnicode_IS_COMPACT_ASCII(o)) {
            text = std::string_view(static_cast<const char*>(PyUnicode_DATA(o)),
                                    static_cast<std::size_t>(PyUnicode_GET_LENGTH(o)));
            return Kind::Text;
        }
        Py_ssize_t size = 0;
        const char* utf8 = PyUnicode_AsUTF8AndSize(o, &size);
        if (utf8 == nullptr) {
            PyErr_Clear();
            return Kind::Other;
        }
        text = std::string_view(utf8, static_cast<std::size_t>(size));
        return Kind::Text;
    }
    if (o == Py_None || type == naType) return Kind::Missing;
    if (type == &PyFloat_Type && !std::isfinite(PyFloat_AS_DOUBLE(o))) return Kind::Missing;
    return Kind::Other;
}

PyTypeObject* pandasNaType() {
    const auto& na = pybind_kalvero::getPyObjects().pandas.naType;
    return na ? reinterpret_cast<PyTypeObject*>(na.ptr()) : nullptr;
}

}  // namespace

bool measureObjectTexts(py::handle array, std::size_t n, ObjectTexts& found) {
    found = ObjectTexts();
    const ObjectSlots slots(array);
    if (slots.data == nullptr && n > 0) return false;
    if (n > slots.length) return false;
    PyTypeObject* naType = pandasNaType();
    std::size_t bytes = 0, texts = 0;
    bool anyStr = false;
    for (std::size_t i = 0; i < n; ++i) {
        slots.prefetch(i + AHEAD);
        std::string_view text;
        switch (kindOf(slots.at(i), naType, text)) {
            case Kind::Text:
                anyStr = true;
                bytes += text.size();
                texts += !text.empty();
                break;
            case Kind::Missing: break;
            case Kind::Other: return false;
        }
    }
    found.bytes = bytes;
    found.texts = texts;
    found.anyStr = anyStr;
    return true;
}

void appendObjectTexts(const krv::VectorSP& vector, py::handle array, std::size_t n, const ObjectTexts& found) {
    krv::reserveTexts(*vector, found.bytes, found.texts);
    const ObjectSlots slots(array);
    PyTypeObject* naType = pandasNaType();
    std::string_view run[RUN];
    for (std::size_t start = 0; start < n; start += RUN) {
        const int length = static_cast<int>(std::min<std::size_t>(RUN, n - start));
        for (int k = 0; k < length; ++k) {
            slots.prefetch(start + k + AHEAD);
            std::string_view text;
            // The elements are those measured: no Python code ran since.
            if (kindOf(slots.at(start + k), naType, text) == Kind::Other)
                throwDataError("The array changed while its texts were read.");
            run[k] = text;
        }
        if (!vector->appendString(run, length)) throwDataError("Failed to append data to a STRING vector.");
    }
}

}  // namespace converter
