// Engine vectors to numpy arrays: one bulk read into a new array for the
// numeric and temporal types (split across the engine's workers for large
// ones), element objects made in windows for the others (SYMBOL texts,
// shared by their elements, also written across the workers for long
// vectors).
#include "convert/to_numpy.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <exception>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "convert/conversion_errors.h"
#include "convert/python_text.h"
#include "convert/to_numpy_bulk.h"
#include "core/exceptions.h"
#include "core/interruptible.h"
#include "krv/array_vector.h"
#include "krv/decimal.h"
#include "krv/scalar.h"
#include "krv/symbol_base.h"
#include "krv/type_traits.h"
#include "krv/worker_pool.h"
#include "pycache/pyobjs.h"
#include "values/wrap.h"

namespace py = pybind11;

namespace converter {

namespace {

using krv::INDEX;

py::array newArray(const char* dtype, INDEX n) {
    return py::array(py::dtype(std::string(dtype)), std::vector<py::ssize_t>{static_cast<py::ssize_t>(n)});
}

// Stores a new reference at slot i of an object array, releasing the old one.
inline void store(PyObject** slots, INDEX i, PyObject* object) {
    if (object == nullptr) throw py::error_already_set();
    PyObject* old = slots[i];
    slots[i] = object;
    Py_XDECREF(old);
}

inline PyObject** objectSlots(py::array& array) { return static_cast<PyObject**>(array.mutable_data()); }

// Calls visit(window, first, count) over [start, start + n) in windows.
template <class Window, class Visit>
void forWindows(INDEX start, INDEX n, Window window, Visit visit) {
    for (INDEX off = 0; off < n; off += NUMPY_WINDOW) {
        krv::checkInterrupt();  // a Ctrl-C between windows (see interruptibleConversion)
        const int count = static_cast<int>(std::min<INDEX>(NUMPY_WINDOW, n - off));
        visit(window(start + off, count), off, count);
    }
}

// BOOL with a null: the shared None, True and False objects.
py::object boolObjects(const krv::Vector& v, INDEX start, INDEX n) {
    std::unique_ptr<char[]> buf(new char[NUMPY_WINDOW]);
    py::array array = newArray("object", n);
    PyObject** slots = objectSlots(array);
    forWindows(start, n, [&](INDEX s, int c) { return v.getCharConst(s, c, buf.get()); },
               [&](const char* w, INDEX off, int count) {
                   for (int i = 0; i < count; ++i) {
                       PyObject* o = w[i] == krv::nullOf<char>() ? Py_None : (w[i] != 0 ? Py_True : Py_False);
                       Py_INCREF(o);
                       store(slots, off + i, o);
                   }
               });
    return std::move(array);
}

// The numeric and temporal types: one bulk read into a new array.
py::object bulk(const krv::Vector& v, INDEX start, INDEX n, const BulkForm& form) {
    py::array array = newArray(form.dtype, n);
    fillBulk({BulkColumn{&v, start, form, array.mutable_data()}}, n);
    return std::move(array);
}

// Adds `count` references to `object` at once (the GIL held).
void addReferences(PyObject* object, INDEX count) {
#ifdef Py_GIL_DISABLED
    for (INDEX i = 0; i < count; ++i) Py_INCREF(object);
#else
    // An immortal object (3.12 on) keeps its count: Py_SET_REFCNT leaves it.
    Py_SET_REFCNT(object, Py_REFCNT(object) + static_cast<Py_ssize_t>(count));
#endif
}

// SYMBOL elements as the texts of their positions, each symbol decoded
// once and its text shared by its elements; a position outside the base
// (the null) is None. A long vector is filled on the workers with the GIL
// released: each lane writes the texts' pointers, counting how many of each
// it wrote, and the references are added afterwards, one addition per text
// and lane (taken one element at a time on one thread, they held up the
// fetch of a 30M-row context by result on 8 workers: 30M symbols, 75 ms
// one at a time, 45-56 ms so, load average 22 from other work).
py::object symbols(const krv::Vector& v, INDEX start, INDEX n) {
    krv::SymbolBaseSP base = v.getSymbolBase();
    if (!base) throwDataError("Cannot convert SYMBOL to numpy ndarray.");
    const int count = base->size();
    std::vector<py::object> texts(static_cast<std::size_t>(count));
    for (int k = 0; k < count; ++k) {
        const std::string& text = base->getSymbol(k);
        texts[k] = decodeUtf8Lenient(text.data(), text.size());
    }
    // objects[k]: the text of position k; objects[count]: None.
    std::vector<PyObject*> objects(static_cast<std::size_t>(count) + 1, Py_None);
    for (int k = 0; k < count; ++k) objects[k] = texts[k].ptr();
    py::array array = newArray("object", n);
    PyObject** slots = objectSlots(array);
    const INDEX part = fillPart(n, sizeof(PyObject*));
    const INDEX parts = (n + part - 1) / part;
    const INDEX lanes = n < PARALLEL_FILL_MIN ? 1 : std::min<INDEX>(krv::pool::workerCount(), parts);
    // Lanes count by text: split only while their counters are fewer than
    // the elements. A new object array holds nulls (numpy zeroes the memory
    // of a type that needs initialising), which the lanes write over without
    // reading them: a read first maps the shared zero page, whose
    // replacement at the write then stops every thread of the process to
    // flush its mapping (perf: a fifth of a 30M-element fetch on 8 workers).
    // An array seen holding anything else is filled the general way.
    const bool fresh = n > 0 && slots[0] == nullptr;
    if (lanes <= 1 || !fresh || (static_cast<long long>(count) + 1) * lanes > n) {
        std::unique_ptr<int[]> buf(new int[NUMPY_WINDOW]);
        forWindows(start, n, [&](INDEX s, int c) { return v.getIntConst(s, c, buf.get()); },
                   [&](const int* w, INDEX off, int c) {
                       for (int i = 0; i < c; ++i) {
                           const int k = w[i];
                           PyObject* o = (k >= 0 && k < count) ? objects[k] : Py_None;
                           Py_INCREF(o);
                           store(slots, off + i, o);
                       }
                   });
        return std::move(array);
    }
    // Per lane: the pointers it wrote of each object.
    std::vector<std::vector<INDEX>> written(static_cast<std::size_t>(lanes));
    std::atomic<INDEX> next{0};
    std::exception_ptr error;
    {
        py::gil_scoped_release release;
        try {
            krv::pool::parallelFor(lanes, [&](INDEX lane) {
                std::vector<INDEX>& counts = written[static_cast<std::size_t>(lane)];
                counts.assign(static_cast<std::size_t>(count) + 1, 0);
                std::unique_ptr<int[]> buf(new int[NUMPY_WINDOW]);
                while (true) {
                    const INDEX first = next.fetch_add(part, std::memory_order_relaxed);
                    if (first >= n || first < 0) break;
                    const INDEX end = std::min<INDEX>(n, first + part);
                    for (INDEX off = first; off < end; off += NUMPY_WINDOW) {
                        const int c = static_cast<int>(std::min<INDEX>(NUMPY_WINDOW, end - off));
                        const int* w = v.getIntConst(start + off, c, buf.get());
                        for (int i = 0; i < c; ++i) {
                            const unsigned k = static_cast<unsigned>(w[i]);
                            const std::size_t at = k < static_cast<unsigned>(count) ? k : static_cast<std::size_t>(count);
                            ++counts[at];
                            slots[off + i] = objects[at];
                        }
                    }
                }
            });
        } catch (...) {
            error = std::current_exception();
        }
    }
    // Every pointer written gets its reference, even when a lane failed:
    // the array releases what it holds.
    for (const std::vector<INDEX>& counts : written) {
        for (std::size_t k = 0; k < counts.size(); ++k)
            if (counts[k] > 0) addReferences(objects[k], counts[k]);
    }
    if (error) std::rethrow_exception(error);
    return std::move(array);
}

// Recently made text objects by their bytes: repeated texts share one
// Python object, as pyarrow's to_pandas does (Python texts are immutable).
class TextObjectCache {
public:
    // As many slots as texts, up to SLOTS: a short vector does not pay for a
    // large table.
    explicit TextObjectCache(INDEX texts) : slots_(slotsFor(texts)), mask_(slots_.size() - 1) {}
    ~TextObjectCache() {
        for (Slot& slot : slots_) Py_XDECREF(slot.object);
    }
    template <class Make>
    PyObject* get(std::string_view text, Make&& make) {
        Slot& slot = slots_[std::hash<std::string_view>()(text) & mask_];
        if (slot.object == nullptr || slot.key != text) {
            PyObject* made = make();
            if (made == nullptr) return nullptr;
            Py_XDECREF(slot.object);
            slot.object = made;
            slot.key.assign(text.data(), text.size());
        }
        Py_INCREF(slot.object);
        return slot.object;
    }

private:
    static constexpr std::size_t SLOTS = 4096;
    static std::size_t slotsFor(INDEX texts) {
        std::size_t slots = 16;
        while (slots < SLOTS && static_cast<INDEX>(slots) < texts) slots *= 2;
        return slots;
    }
    struct Slot {
        std::string key;
        PyObject* object = nullptr;
    };
    std::vector<Slot> slots_;
    std::size_t mask_;
};

py::object texts(const krv::Vector& v, INDEX start, INDEX n, bool asBytes) {
    py::array array = newArray("object", n);
    PyObject** slots = objectSlots(array);
    std::unique_ptr<std::string_view[]> buf(new std::string_view[std::min<INDEX>(NUMPY_WINDOW, std::max<INDEX>(n, 1))]);
    TextObjectCache cache(n);
    forWindows(start, n,
               [&](INDEX s, int c) {
                   if (!v.getStringView(s, c, buf.get())) throw std::runtime_error("Cannot read the texts of a vector.");
                   return buf.get();
               },
               [&](const std::string_view* w, INDEX off, int c) {
                   for (int i = 0; i < c; ++i) {
                       // The stored length: zero bytes inside a text are kept.
                       const std::string_view bytes = w[i];
                       PyObject* o = cache.get(bytes, [&]() -> PyObject* {
                           return asBytes ? PyBytes_FromStringAndSize(bytes.data(), static_cast<Py_ssize_t>(bytes.size()))
                                          : decodeUtf8Lenient(bytes.data(), bytes.size()).release().ptr();
                       });
                       if (o == nullptr) throw py::error_already_set();
                       store(slots, off + i, o);
                   }
               });
    return std::move(array);
}

py::object binary16(const krv::Vector& v, INDEX start, INDEX n) {
    const krv::DATA_TYPE type = v.getType();
    py::array array = newArray("object", n);
    PyObject** slots = objectSlots(array);
    std::unique_ptr<unsigned char[]> buf(new unsigned char[NUMPY_WINDOW * 16]());
    forWindows(start, n, [&](INDEX s, int c) { return v.getBinaryConst(s, c, 16, buf.get()); },
               [&](const unsigned char* w, INDEX off, int c) {
                   for (int i = 0; i < c; ++i) {
                       const unsigned char* bytes = w + 16 * i;
                       const std::string text = type == krv::DT_UUID     ? krv::Guid::toGuid(bytes)
                                                : type == krv::DT_IPADDR ? krv::IPAddr::toString(bytes)
                                                                         : krv::Int128::toString(bytes);
                       store(slots, off + i, PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
                   }
               });
    return std::move(array);
}

template <class T>
py::object decimals(const krv::Vector& v, INDEX start, INDEX n) {
    const int scale = v.getExtraParamForType();
    const auto& cache = pybind_kalvero::getPyObjects();
    const py::object& decimalType = cache.stdlib.decimalType;
    py::array array = newArray("object", n);
    PyObject** slots = objectSlots(array);
    std::unique_ptr<unsigned char[]> buf(new unsigned char[NUMPY_WINDOW * sizeof(T)]());
    forWindows(start, n, [&](INDEX s, int c) { return v.getBinaryConst(s, c, sizeof(T), buf.get()); },
               [&](const unsigned char* w, INDEX off, int c) {
                   const T* units = reinterpret_cast<const T*>(w);
                   for (int i = 0; i < c; ++i) {
                       if (units[i] == krv::nullOf<T>()) {
                           Py_INCREF(Py_None);
                           store(slots, off + i, Py_None);
                           continue;
                       }
                       const std::string text = krv::decimal_util::toString(static_cast<krv::int128>(units[i]), scale);
                       store(slots, off + i, decimalType(py::str(text)).release().ptr());
                   }
               });
    return std::move(array);
}

py::object anyElements(const krv::Vector& v, INDEX start, INDEX n) {
    py::array array = newArray("object", n);
    PyObject** slots = objectSlots(array);
    for (INDEX i = 0; i < n; ++i) {
        if ((i & (NUMPY_WINDOW - 1)) == 0) krv::checkInterrupt();
        store(slots, i, pybind_kalvero::wrapConstant(v.get(start + i)).release().ptr());
    }
    return std::move(array);
}

py::object arrayVector(const krv::Vector& v, INDEX start, INDEX n, bool forceNullable) {
    py::array array = newArray("object", n);
    PyObject** slots = objectSlots(array);
    const bool nullable = forceNullable || (v.getNullFlag() && v.hasNull(start, n));
    const auto* fast = dynamic_cast<const krv::FastArrayVector*>(&v);
    if (fast != nullptr) {
        // Rows straight from the value vector, without a vector per row.
        const krv::VectorSP index = fast->getIndexVector();
        const krv::VectorSP values = fast->getValueVector();
        for (INDEX i = 0; i < n; ++i) {
            if ((i & (NUMPY_WINDOW - 1)) == 0) krv::checkInterrupt();
            const INDEX row = start + i;
            const INDEX begin = row == 0 ? 0 : index->getInt(row - 1);
            const INDEX end = index->getInt(row);
            store(slots, i, vectorRangeToNumpy(*values, begin, end - begin, nullable).release().ptr());
        }
        return std::move(array);
    }
    for (INDEX i = 0; i < n; ++i) {
        if ((i & (NUMPY_WINDOW - 1)) == 0) krv::checkInterrupt();
        krv::ConstantSP row = v.get(start + i);
        const auto& rowVector = static_cast<const krv::Vector&>(*row);
        store(slots, i, vectorRangeToNumpy(rowVector, 0, rowVector.size(), nullable).release().ptr());
    }
    return std::move(array);
}

}  // namespace

bool hasNull(const krv::ConstantSP& value) {
    const auto* vector = dynamic_cast<const krv::Vector*>(value.get());
    if (vector == nullptr) return value->isNull();
    return vector->getNullFlag() && vector->hasNull();
}

py::object vectorRangeToNumpy(const krv::Vector& v, INDEX start, INDEX n, bool forceNullable) {
    const int type = v.getType();
    if (type >= krv::ARRAY_TYPE_BASE) return arrayVector(v, start, n, forceNullable);
    if (type == krv::DT_VOID) return newArray("object", n);
    BulkForm form;
    if (bulkForm(v, start, n, forceNullable, false, form)) return bulk(v, start, n, form);
    switch (type) {
        case krv::DT_BOOL: return boolObjects(v, start, n);
        case krv::DT_SYMBOL: return symbols(v, start, n);
        case krv::DT_STRING: return texts(v, start, n, false);
        case krv::DT_BLOB: return texts(v, start, n, true);
        case krv::DT_UUID: case krv::DT_IPADDR: case krv::DT_INT128: return binary16(v, start, n);
        case krv::DT_DECIMAL32: return decimals<int>(v, start, n);
        case krv::DT_DECIMAL64: return decimals<long long>(v, start, n);
        case krv::DT_DECIMAL128: return decimals<krv::int128>(v, start, n);
        case krv::DT_ANY: return anyElements(v, start, n);
        default: break;
    }
    throwDataError("Cannot convert " + getDataTypeString(type) + " to numpy ndarray.");
}

py::object Converter::toNumpy_Vector(const krv::ConstantSP& value, const ToPythonOption& option, bool forceNullable) {
    if (krv::currentInterrupt() == nullptr)  // a long conversion ends at a Ctrl-C
        return pybind_kalvero::interruptibleConversion([&] { return toNumpy_Vector(value, option, forceNullable); });
    const pybind_kalvero::PyObjectsUse whole;  // the conversion is one use of the object cache
    const UndecodedTexts oneLine;  // one log line for the texts that are no UTF-8
    // Held here: large reads run with the GIL released, while another Python
    // thread may replace the slot `value` refers to (a table's column).
    const krv::ConstantSP held = value;
    const auto& vector = static_cast<const krv::Vector&>(*held);
    return vectorRangeToNumpy(vector, 0, vector.size(), forceNullable);
}

}  // namespace converter
