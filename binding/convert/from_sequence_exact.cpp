// Lists and tuples of exact Python values built in one pass.
//
// Inference gives an exact float DOUBLE (a NaN or infinite one is a null of
// rank DOUBLE), an exact int LONG, an exact bool BOOL, an exact str STRING and
// None a null of rank VOID; LONG and DOUBLE combine to DOUBLE, other pairs do
// not combine. The typed build then turns each element into its unit inline.
// Here both happen in the same read of the items, and the pass stops at the
// first item either step would treat otherwise (a subclass, an int past 64
// bits, a str with a zero byte or one that does not encode, a NaN where the
// type is not DOUBLE, any other kind of value): the general path takes over
// from that item with the inference so far.
#include "convert/from_sequence_exact.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <string_view>
#include <type_traits>

#include "convert/chunk_appenders.h"
#include "convert/conversion_errors.h"
#include "convert/engine_builders.h"
#include "convert/infer_python_type.h"
#include "convert/keyboard_interrupts.h"
#include "krv/interrupt.h"
#include "krv/type_traits.h"

namespace py = pybind11;

namespace converter {

namespace {

// The items of the sequence and what the pass has seen of them.
struct Pass {
    PyObject* const* items;
    std::size_t size;
    std::size_t lead;         // leading null items (None, NaN, infinite floats)
    int length;               // elements per append
    bool sawNone = false;
    bool sawNonFinite = false;
};

void refused(HELPER_TYPE code) {
    throwDataError("Failed to append data to a " + getDataTypeString(code) + " vector.");
}

template <class T>
void append(const krv::VectorSP& vector, const T* units, int count, HELPER_TYPE code) {
    if (count > 0 && !appendChunk(vector, units, count)) refused(code);
}

void append(const krv::VectorSP& vector, const std::string_view* texts, int count, HELPER_TYPE code) {
    if (count > 0 && !vector->appendString(texts, count)) refused(code);
}

template <class T>
T nullUnit() {
    if constexpr (std::is_same<T, std::string_view>::value) return std::string_view();
    else return krv::nullOf<T>();
}

// The vector of `code` for the whole sequence, starting with the leading nulls.
template <class T>
krv::VectorSP startVector(HELPER_TYPE code, const Pass& pass, T* units) {
    krv::VectorSP vector = createVector(TypeRequest{code, UNSET_SCALE}, 0, checkedVectorSize(pass.size));
    std::fill(units, units + pass.length, nullUnit<T>());
    for (std::size_t done = 0; done < pass.lead;) {
        const int count = static_cast<int>(std::min<std::size_t>(pass.length, pass.lead - done));
        append(vector, units, count, code);
        done += static_cast<std::size_t>(count);
    }
    return vector;
}

// DOUBLE from `from` on: exact floats (NaN and infinities null), exact ints
// within 64 bits, None. Returns the first item not taken.
std::size_t fillDoubles(const krv::VectorSP& vector, Pass& pass, std::size_t from, double* units) {
    constexpr double null = krv::nullOf<double>();
    for (std::size_t base = from; base < pass.size;) {
        krv::checkInterrupt();  // a stop between chunks (a Ctrl-C, see interruptibleConversion)
        const int count = static_cast<int>(std::min<std::size_t>(pass.length, pass.size - base));
        PyObject* const* items = pass.items + base;
        int k = 0;
        for (; k < count; ++k) {
            PyObject* o = items[k];
            PyTypeObject* type = Py_TYPE(o);
            if (type == &PyFloat_Type) {
                const double x = PyFloat_AS_DOUBLE(o);
                if (std::isfinite(x)) {
                    units[k] = x;
                } else {
                    units[k] = null;
                    pass.sawNonFinite = true;
                }
            } else if (o == Py_None) {
                units[k] = null;
                pass.sawNone = true;
            } else if (type == &PyLong_Type) {
                long long v;
                if (!exactLong(o, v)) break;
                units[k] = static_cast<double>(v);
            } else {
                break;
            }
        }
        append(vector, units, k, krv::DT_DOUBLE);
        if (k < count) return base + static_cast<std::size_t>(k);
        base += static_cast<std::size_t>(count);
    }
    return pass.size;
}

// LONG from `from` on: exact ints within 64 bits and None. Returns the first
// item not taken; `sawFloat` when it is a finite exact float (the type turns
// DOUBLE there), `sawLongNull` when an int was the LONG null itself.
std::size_t fillLongs(const krv::VectorSP& vector, Pass& pass, std::size_t from, long long* units, bool& sawFloat,
                      bool& sawLongNull) {
    constexpr long long null = krv::nullOf<long long>();
    for (std::size_t base = from; base < pass.size;) {
        krv::checkInterrupt();  // a stop between chunks (a Ctrl-C, see interruptibleConversion)
        const int count = static_cast<int>(std::min<std::size_t>(pass.length, pass.size - base));
        PyObject* const* items = pass.items + base;
        int k = 0;
        for (; k < count; ++k) {
            PyObject* o = items[k];
            if (Py_TYPE(o) == &PyLong_Type) {
                long long v;
                if (!exactLong(o, v)) break;
                units[k] = v;
                sawLongNull |= v == null;
            } else if (o == Py_None) {
                units[k] = null;
                pass.sawNone = true;
            } else {
                sawFloat = Py_TYPE(o) == &PyFloat_Type && std::isfinite(PyFloat_AS_DOUBLE(o));
                break;
            }
        }
        append(vector, units, k, krv::DT_LONG);
        if (k < count) return base + static_cast<std::size_t>(k);
        base += static_cast<std::size_t>(count);
    }
    return pass.size;
}

// BOOL from `from` on: exact bools and None.
std::size_t fillBools(const krv::VectorSP& vector, Pass& pass, std::size_t from, char* units) {
    constexpr char null = krv::nullOf<char>();
    for (std::size_t base = from; base < pass.size;) {
        krv::checkInterrupt();  // a stop between chunks (a Ctrl-C, see interruptibleConversion)
        const int count = static_cast<int>(std::min<std::size_t>(pass.length, pass.size - base));
        PyObject* const* items = pass.items + base;
        int k = 0;
        for (; k < count; ++k) {
            PyObject* o = items[k];
            if (o == Py_True) {
                units[k] = 1;
            } else if (o == Py_False) {
                units[k] = 0;
            } else if (o == Py_None) {
                units[k] = null;
                pass.sawNone = true;
            } else {
                break;
            }
        }
        append(vector, units, k, krv::DT_BOOL);
        if (k < count) return base + static_cast<std::size_t>(k);
        base += static_cast<std::size_t>(count);
    }
    return pass.size;
}

// STRING from `from` on: exact strs as views of their UTF-8 bytes (none with
// a zero byte) and None as the empty text.
std::size_t fillTexts(const krv::VectorSP& vector, Pass& pass, std::size_t from, std::string_view* texts) {
    for (std::size_t base = from; base < pass.size;) {
        krv::checkInterrupt();  // a stop between chunks (a Ctrl-C, see interruptibleConversion)
        const int count = static_cast<int>(std::min<std::size_t>(pass.length, pass.size - base));
        PyObject* const* items = pass.items + base;
        int k = 0;
        for (; k < count; ++k) {
            PyObject* o = items[k];
            if (Py_TYPE(o) == &PyUnicode_Type) {
                Py_ssize_t size = 0;
                const char* utf8 = PyUnicode_AsUTF8AndSize(o, &size);
                if (utf8 == nullptr) {
                    clearUnlessInterrupt();
                    break;
                }
                const auto bytes = static_cast<std::size_t>(size);
                if (std::memchr(utf8, 0, bytes) != nullptr) break;
                texts[k] = std::string_view(utf8, bytes);
            } else if (o == Py_None) {
                texts[k] = std::string_view();
                pass.sawNone = true;
            } else {
                break;
            }
        }
        append(vector, texts, k, krv::DT_STRING);
        if (k < count) return base + static_cast<std::size_t>(k);
        base += static_cast<std::size_t>(count);
    }
    return pass.size;
}

// The run of an existing LONG vector as a new DOUBLE vector for the whole
// sequence, each value converted as the typed DOUBLE build converts an int.
krv::VectorSP longsAsDoubles(const krv::VectorSP& longs, const Pass& pass, double* units) {
    krv::VectorSP doubles = createVector(TypeRequest{krv::DT_DOUBLE, UNSET_SCALE}, 0, checkedVectorSize(pass.size));
    const krv::INDEX size = longs->size();
    for (krv::INDEX done = 0; done < size;) {
        const int count = static_cast<int>(std::min<krv::INDEX>(pass.length, size - done));
        if (!longs->getDouble(done, count, units)) refused(krv::DT_DOUBLE);
        append(doubles, units, count, krv::DT_DOUBLE);
        done += count;
    }
    return doubles;
}

void noteNulls(InferenceState& state, const Pass& pass) {
    if (pass.sawNone && state.nullRank < NULL_RANK_VOID) {
        state.nullRank = NULL_RANK_VOID;
        state.nullType = TypeRequest{krv::DT_VOID, UNSET_SCALE};
    }
    if (pass.sawNonFinite && state.nullRank < NULL_RANK_DOUBLE) {
        state.nullRank = NULL_RANK_DOUBLE;
        state.nullType = TypeRequest{krv::DT_DOUBLE, UNSET_SCALE};
    }
}

}  // namespace

krv::VectorSP buildExactSequence(py::handle sequence, TypeRequest request, InferenceState& state, std::size_t& stop) {
    PyObject* seq = sequence.ptr();
    Pass pass{PyList_Check(seq) ? reinterpret_cast<PyListObject*>(seq)->ob_item
                                : reinterpret_cast<PyTupleObject*>(seq)->ob_item,
              static_cast<std::size_t>(Py_SIZE(seq)), 0, 0};
    state = InferenceState();
    state.common = request;

    // Leading nulls: None, NaN and infinite floats.
    std::size_t i = 0;
    for (; i < pass.size; ++i) {
        PyObject* o = pass.items[i];
        if (o == Py_None) {
            pass.sawNone = true;
        } else if (Py_TYPE(o) == &PyFloat_Type && !std::isfinite(PyFloat_AS_DOUBLE(o))) {
            pass.sawNonFinite = true;
        } else {
            break;
        }
    }
    pass.lead = i;
    pass.length = static_cast<int>(std::min<std::size_t>(FAST_RUN, std::max<std::size_t>(pass.size, 1)));
    stop = i;
    krv::VectorSP vector;
    HELPER_TYPE code = HT_NONE;
    PyTypeObject* first = i < pass.size ? Py_TYPE(pass.items[i]) : nullptr;
    if (first == &PyFloat_Type) {
        code = krv::DT_DOUBLE;
        std::unique_ptr<double[]> units(new double[pass.length]);
        vector = startVector(code, pass, units.get());
        stop = fillDoubles(vector, pass, i, units.get());
    } else if (first == nullptr || pass.sawNonFinite) {
        // All null, or a NaN that a type other than DOUBLE takes by the scalar rule.
    } else if (first == &PyLong_Type) {
        code = krv::DT_LONG;
        std::unique_ptr<long long[]> units(new long long[pass.length]);
        vector = startVector(code, pass, units.get());
        bool sawFloat = false, sawLongNull = false;
        stop = fillLongs(vector, pass, i, units.get(), sawFloat, sawLongNull);
        if (sawFloat) {
            // The type turns DOUBLE: the ints so far as doubles (from the items
            // again when one was the LONG null, which is no null as a double).
            code = krv::DT_DOUBLE;
            std::unique_ptr<double[]> doubles(new double[pass.length]);
            std::size_t from = stop;
            if (sawLongNull) {
                vector = startVector(code, pass, doubles.get());
                from = i;
            } else {
                vector = longsAsDoubles(vector, pass, doubles.get());
            }
            stop = fillDoubles(vector, pass, from, doubles.get());
        }
    } else if (first == &PyBool_Type) {
        code = krv::DT_BOOL;
        std::unique_ptr<char[]> units(new char[pass.length]);
        vector = startVector(code, pass, units.get());
        stop = fillBools(vector, pass, i, units.get());
    } else if (first == &PyUnicode_Type) {
        code = krv::DT_STRING;
        std::unique_ptr<std::string_view[]> texts(new std::string_view[pass.length]);
        vector = startVector(code, pass, texts.get());
        stop = fillTexts(vector, pass, i, texts.get());
    }

    noteNulls(state, pass);
    if (stop > pass.lead) {
        state.common = TypeRequest{code, UNSET_SCALE};
        state.allNull = false;
        if (stop == pass.size) return vector;
    }
    return krv::VectorSP();
}

}  // namespace converter
