// Object arrays of strs into STRING vectors in two passes over the elements:
// the first checks them and makes each str's UTF-8 form, the second copies
// the texts. For a long array both are split across the engine's workers,
// which read the objects' own fields while this thread holds the GIL; a
// str whose UTF-8 form is still to be made is measured on this thread.
#include "convert/object_texts.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string_view>
#include <vector>

#include "convert/conversion_errors.h"
#include "convert/engine_builders.h"
#include "convert/keyboard_interrupts.h"
#include "krv/exceptions.h"
#include "krv/text_vectors.h"
#include "krv/worker_pool.h"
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
            clearUnlessInterrupt();
            return Kind::Other;
        }
        text = std::string_view(utf8, static_cast<std::size_t>(size));
        return Kind::Text;
    }
    if (o == Py_None || type == naType) return Kind::Missing;
    if (type == &PyFloat_Type && !std::isfinite(PyFloat_AS_DOUBLE(o))) return Kind::Missing;
    return Kind::Other;
}

// An element's kind and UTF-8 bytes, read from the object's own fields only:
// no call into Python and no reference count, so the engine's workers can
// read them while the thread that holds the GIL waits (no Python code runs
// meanwhile: no element changes or goes). A str that is not compact ASCII
// has its UTF-8 form cached by the measuring pass.
inline Kind cachedKindOf(PyObject* o, PyTypeObject* naType, std::string_view& text) {
    text = std::string_view();
    PyTypeObject* type = Py_TYPE(o);
    if (type == &PyUnicode_Type) {
        if (PyUnicode_IS_COMPACT_ASCII(o)) {
            text = std::string_view(static_cast<const char*>(PyUnicode_DATA(o)),
                                    static_cast<std::size_t>(PyUnicode_GET_LENGTH(o)));
            return Kind::Text;
        }
        const auto* compact = reinterpret_cast<const PyCompactUnicodeObject*>(o);
        if (compact->utf8 == nullptr) return Kind::Other;
        text = std::string_view(compact->utf8, static_cast<std::size_t>(compact->utf8_length));
        return Kind::Text;
    }
    if (o == Py_None || type == naType) return Kind::Missing;
    if (type == &PyFloat_Type && !std::isfinite(PyFloat_AS_DOUBLE(o))) return Kind::Missing;
    return Kind::Other;
}

// Whether the passes over n elements are split across the engine's workers.
bool splits(std::size_t n) {
    return n <= static_cast<std::size_t>(std::numeric_limits<krv::INDEX>::max()) &&
           krv::pool::worthSplitting(static_cast<krv::INDEX>(n));
}

PyTypeObject* pandasNaType() {
    const auto& cache = pybind_kalvero::getPyObjects();
    const auto& na = cache.pandas.naType;
    return na ? reinterpret_cast<PyTypeObject*>(na.ptr()) : nullptr;
}

// Measures elements [begin, end) into `found` (added to it), each element
// read by `classify`. False at an element of another kind (or one
// `classify` cannot read).
template <class Classify>
bool measureWith(const ObjectSlots& slots, std::size_t begin, std::size_t end, PyTypeObject* naType,
                 ObjectTexts& found, Classify classify) {
    for (std::size_t i = begin; i < end; ++i) {
        slots.prefetch(i + AHEAD);
        std::string_view text;
        switch (classify(slots.at(i), naType, text)) {
            case Kind::Text:
                found.anyStr = true;
                found.bytes += text.size();
                found.texts += !text.empty();
                break;
            case Kind::Missing: break;
            case Kind::Other: return false;
        }
    }
    return true;
}

// The GIL path: a str's UTF-8 form is made when it has none.
bool measureRange(const ObjectSlots& slots, std::size_t begin, std::size_t end, PyTypeObject* naType,
                  ObjectTexts& found) {
    return measureWith(slots, begin, end, naType, found,
                       [](PyObject* o, PyTypeObject* na, std::string_view& text) { return kindOf(o, na, text); });
}

// Elements per part of a measuring pass split across the workers.
constexpr std::size_t PART = std::size_t(1) << 16;

// measureRange over the whole array, split across the engine's workers:
// each part is read through the objects' fields (this thread keeps the GIL
// meanwhile); a part with a str whose UTF-8 form is still to be made, or an
// element of another kind, is measured again on this thread through the
// GIL path.
bool measureInParts(const ObjectSlots& slots, std::size_t n, PyTypeObject* naType, ObjectTexts& found) {
    struct Part {
        ObjectTexts found;
        bool again = false;
    };
    std::vector<Part> parts((n + PART - 1) / PART);
    krv::pool::parallelFor(static_cast<krv::INDEX>(parts.size()), [&](krv::INDEX p) {
        const std::size_t begin = static_cast<std::size_t>(p) * PART, end = std::min(n, begin + PART);
        ObjectTexts counted;
        if (!measureWith(slots, begin, end, naType, counted, [](PyObject* o, PyTypeObject* na, std::string_view& text) {
                return cachedKindOf(o, na, text);
            })) {
            parts[static_cast<std::size_t>(p)].again = true;
            return;
        }
        parts[static_cast<std::size_t>(p)].found = counted;
    });
    for (std::size_t p = 0; p < parts.size(); ++p) {
        ObjectTexts& counted = parts[p].found;
        if (parts[p].again && !measureRange(slots, p * PART, std::min(n, (p + 1) * PART), naType, counted))
            return false;
        found.anyStr |= counted.anyStr;
        found.bytes += counted.bytes;
        found.texts += counted.texts;
    }
    return true;
}

}  // namespace

bool measureObjectTexts(py::handle array, std::size_t n, ObjectTexts& found) {
    found = ObjectTexts();
    const ObjectSlots slots(array);
    if (slots.data == nullptr && n > 0) return false;
    if (n > slots.length) return false;
    PyTypeObject* naType = pandasNaType();
#ifndef Py_GIL_DISABLED
    if (splits(n)) {
        ObjectTexts counted;
        if (!measureInParts(slots, n, naType, counted)) return false;
        found = counted;
        return true;
    }
#endif
    ObjectTexts counted;
    if (!measureRange(slots, 0, n, naType, counted)) return false;
    found = counted;
    return true;
}

void appendObjectTexts(const krv::VectorSP& vector, py::handle array, std::size_t n, const ObjectTexts& found) {
    const ObjectSlots slots(array);
    PyTypeObject* naType = pandasNaType();
#ifndef Py_GIL_DISABLED
    if (splits(n)) {
        // The engine's workers measure and copy the texts in parts. This
        // thread keeps the GIL meanwhile, so that no Python code runs while
        // they read the objects.
        const krv::TextViews views = [&](krv::INDEX first, int count, std::string_view* out) {
            for (int k = 0; k < count; ++k) {
                const std::size_t i = static_cast<std::size_t>(first) + k;
                slots.prefetch(i + AHEAD);
                if (cachedKindOf(slots.at(i), naType, out[k]) == Kind::Other)
                    throw krv::RuntimeException("The array changed while its texts were read.");
            }
        };
        if (!krv::appendTexts(*vector, checkedVectorSize(n), views))
            throwDataError("Failed to append data to a STRING vector.");
        return;
    }
#endif
    krv::reserveTexts(*vector, found.bytes, found.texts);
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
