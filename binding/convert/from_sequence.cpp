// Flat Python containers to engine vectors: inference, the decision, and the
// typed builds (per element with fast paths for exact Python values, or in
// buffered chunks for object arrays).
#include "convert/from_sequence.h"
#include "convert/instance_check.h"

#include <algorithm>
#include <climits>
#include <limits>
#include <cmath>
#include <cstring>
#include <memory>
#include <string_view>
#include <type_traits>
#include <vector>

#include "convert/chunk_appenders.h"
#include "convert/converter.h"
#include "convert/engine_builders.h"
#include "convert/float_units.h"
#include "convert/from_nested.h"
#include "convert/from_python_decimal.h"
#include "convert/from_python_scalar.h"
#include "convert/from_sequence_exact.h"
#include "convert/infer_python_type.h"
#include "convert/numpy_dtype.h"
#include "convert/object_texts.h"
#include "convert/python_elements.h"
#include "convert/python_text.h"
#include "convert/scalar_makers.h"
#include "convert/keyboard_interrupts.h"
#include "krv/type_traits.h"
#include "pycache/pyobjs.h"

namespace py = pybind11;

namespace converter {

namespace {

// The run buffer of n elements: a short sequence does not pay for a long run.
inline int runLength(std::size_t n) {
    return static_cast<int>(std::min<std::size_t>(FAST_RUN, std::max<std::size_t>(n, 1)));
}

// ---- fast paths: exact Python values converted inline -------------------------------

// The unit of an exact None, bool, int or float element under the request's
// code, as the scalar converter would store it; false when the element must
// take the scalar converter.
template <class T>
bool fastUnit(PyObject* o, HELPER_TYPE code, T& out) {
    if (o == Py_None) {
        out = krv::nullOf<T>();
        return true;
    }
    PyTypeObject* type = Py_TYPE(o);
    if constexpr (std::is_floating_point<T>::value) {
        if (type == &PyFloat_Type) {
            const double x = PyFloat_AS_DOUBLE(o);
            // A finite value FLOAT cannot hold takes the scalar rule, which refuses it.
            if constexpr (std::is_same<T, float>::value)
                if (std::isfinite(x) && !fitsFloat(x)) return false;
            out = std::isfinite(x) ? static_cast<T>(x) : krv::nullOf<T>();
            return true;
        }
        long long v;
        if (type == &PyLong_Type && exactLong(o, v)) {
            out = static_cast<T>(v);
            return true;
        }
        return false;
    } else {
        if (code == krv::DT_BOOL && type == &PyBool_Type) {
            out = static_cast<T>(o == Py_True ? 1 : 0);
            return true;
        }
        long long v;
        if (type != &PyLong_Type || !exactLong(o, v)) return false;
        if (v < static_cast<long long>(std::numeric_limits<T>::min()) ||
            v > static_cast<long long>(std::numeric_limits<T>::max()))
            return false;
        out = static_cast<T>(v);
        return true;
    }
}

// Codes whose elements have inline rules: the plain numbers.
bool hasFastUnits(HELPER_TYPE code) {
    switch (code) {
        case krv::DT_BOOL: case krv::DT_CHAR: case krv::DT_SHORT: case krv::DT_INT: case krv::DT_LONG:
        case krv::DT_FLOAT: case krv::DT_DOUBLE:
            return true;
        default:
            return false;
    }
}

bool hasFastTexts(HELPER_TYPE code) {
    return code == krv::DT_STRING || code == krv::DT_SYMBOL || code == krv::DT_BLOB;
}

// Appends one element through the scalar converter.
void appendScalar(const krv::VectorSP& vector, PyObject* element, TypeRequest request) {
    krv::ConstantSP scalar = Converter::toScalar(py::handle(element), request, true);
    if (!vector->append(scalar))
        throwDataError("Failed to append data to a " + getDataTypeString(request.type) + " vector.");
}

// The builds below read the elements through `Reader`: an ElementReader, or
// SequenceItems for a list or tuple (borrowed items: an element that goes to
// the scalar converter, which may run Python code, is held first).
template <class T, class Reader>
void buildUnits(const krv::VectorSP& vector, Reader& reader, TypeRequest request, std::size_t n) {
    const int length = runLength(n);
    std::unique_ptr<T[]> run(new T[length]);
    int filled = 0;
    auto flush = [&] {
        if (filled > 0 && !appendChunk(vector, run.get(), filled))
            throwDataError("Failed to append data to a " + getDataTypeString(request.type) + " vector.");
        filled = 0;
    };
    while (PyObject* element = reader.next()) {
        if (fastUnit<T>(element, request.type, run[filled])) {
            if (++filled == length) flush();
            continue;
        }
        flush();
        py::object held = py::reinterpret_borrow<py::object>(element);
        appendScalar(vector, element, request);
    }
    flush();
}

// Elements that STRING and SYMBOL hold as the text of str(), as every other
// container does: numbers, decimals, dates and other plain objects. Texts,
// bytes, null markers and engine values keep the scalar rule.
bool takesStrText(PyObject* o) {
    PyTypeObject* type = Py_TYPE(o);
    if (type == &PyLong_Type || type == &PyBool_Type) return true;
    if (type == &PyFloat_Type) return std::isfinite(PyFloat_AS_DOUBLE(o));
    if (PyUnicode_Check(o) || PyBytes_Check(o) || isNullValue(o)) return false;
    krv::ConstantSP value;
    return !tryGetConstant(o, value);
}

template <class Reader>
void buildTexts(const krv::VectorSP& vector, Reader& reader, TypeRequest request, std::size_t n) {
    const int length = runLength(n);
    std::vector<std::string_view> run(static_cast<std::size_t>(length));
    std::vector<std::string> owned;  // the str() texts viewed by the run
    const bool literal = request.type == krv::DT_STRING || request.type == krv::DT_SYMBOL;
    int filled = 0;
    auto flush = [&] {
        if (filled > 0 && !vector->appendString(run.data(), filled))
            throwDataError("Failed to append data to a " + getDataTypeString(request.type) + " vector.");
        filled = 0;
    };
    while (PyObject* element = reader.next()) {
        if (element == Py_None) {
            run[filled] = std::string_view();
            if (++filled == length) flush();
            continue;
        }
        if (Py_TYPE(element) == &PyUnicode_Type) {
            Py_ssize_t size = 0;
            const char* utf8 = PyUnicode_AsUTF8AndSize(element, &size);
            // Texts with a zero byte, and undecodable ones, take the scalar rule.
            if (utf8 != nullptr && std::memchr(utf8, 0, static_cast<std::size_t>(size)) == nullptr) {
                run[filled] = std::string_view(utf8, static_cast<std::size_t>(size));
                if (++filled == length) flush();
                continue;
            }
            clearUnlessInterrupt();
        }
        if (literal && takesStrText(element)) {
            if (owned.empty()) owned.resize(static_cast<std::size_t>(length));
            owned[filled] = toStdString(element);
            run[filled] = owned[filled];
            if (++filled == length) flush();
            continue;
        }
        flush();
        py::object held = py::reinterpret_borrow<py::object>(element);
        appendScalar(vector, element, request);
    }
    flush();
}

template <class Reader>
void buildElements(const krv::VectorSP& vector, Reader& reader, TypeRequest request, std::size_t n) {
    if (hasFastUnits(request.type)) {
        krv::visitRawType(static_cast<krv::DATA_TYPE>(request.type), [&](auto tag) {
            using T = typename decltype(tag)::type;
            if constexpr (std::is_same<T, char>::value || std::is_same<T, short>::value ||
                          std::is_same<T, int>::value || std::is_same<T, long long>::value ||
                          std::is_same<T, float>::value || std::is_same<T, double>::value)
                buildUnits<T>(vector, reader, request, n);
        });
    } else if (hasFastTexts(request.type)) {
        buildTexts(vector, reader, request, n);
    } else {
        while (PyObject* element = reader.next()) {
            py::object held = py::reinterpret_borrow<py::object>(element);
            appendScalar(vector, element, request);
        }
    }
}

// Every element converted to `request` (the scalar rule, engine values
// accepted), appended to a new vector of capacity n. A list or tuple is read
// in place.
krv::VectorSP buildPerElement(py::handle container, TypeRequest request, std::size_t n) {
    krv::VectorSP vector = createVector(request, 0, checkedVectorSize(n));
    if (PyList_Check(container.ptr()) || PyTuple_Check(container.ptr())) {
        SequenceItems items(container);
        buildElements(vector, items, request, n);
    } else {
        ElementReader reader(container);
        buildElements(vector, reader, request, n);
    }
    return vector;
}

krv::VectorSP nullVector(TypeRequest type, std::size_t n) {
    if (type.type == krv::DT_OBJECT || type.type == HT_NONE) type = TypeRequest{krv::DT_VOID, UNSET_SCALE};
    const krv::INDEX size = checkedVectorSize(n);
    return createNullVector(type, size, size);
}

// The scale of the first element that gives one, counting the elements
// skipped before it in `skipped`; UNSET_SCALE when none does.
int32_t discoverScale(py::handle container, TypeRequest request, const VectorInfo& info, std::size_t& skipped) {
    const auto& cache = pybind_kalvero::getPyObjects();
    ElementReader reader(container);
    skipped = 0;
    while (PyObject* element = reader.next()) {
        py::handle e(element);
        krv::ConstantSP value;
        if (tryGetConstant(e, value)) {
            if (!value->isScalar() || krv::typeCategory(value->getType()) != krv::DENARY)
                throwElementError(static_cast<int32_t>(reader.position()), toStdString(e),
                                  getDataTypeString(request.type), info);
            if (!value->isNull()) return value->getExtraParamForType();
        } else if (!isNullValue(e)) {
            if (!isInstance(element, cache.stdlib.decimalType))
                throwElementError(static_cast<int32_t>(reader.position()), toStdString(e),
                                  getDataTypeString(request.type), info);
            const int32_t scale = getDecimalScale(e);
            if (scale != UNSET_SCALE) return scale;
        }
        ++skipped;
    }
    return UNSET_SCALE;
}

// ---- object arrays by requested type ----------------------------------------------------

// An element of an object array as an integer unit of T, or as a float.
// `numpyBool` is the type of numpy's boolean scalars, which count by their truth.
template <class T>
bool objectUnit(PyObject* o, T& out, PyObject* numpyBool) {
    if constexpr (std::is_floating_point<T>::value) {
        (void)numpyBool;
        const double x = PyFloat_AsDouble(o);
        if (x == -1.0 && PyErr_Occurred()) return false;
        if constexpr (std::is_same<T, float>::value)
            if (std::isfinite(x) && !fitsFloat(x)) return false;  // beyond FLOAT's range
        out = static_cast<T>(x);
        return true;
    } else {
        if (PyFloat_Check(o)) return false;
        long long v;
        if (PyLong_Check(o)) {
            if (!exactLong(o, v)) return false;
        } else if (reinterpret_cast<PyObject*>(Py_TYPE(o)) == numpyBool) {
            const int truth = PyObject_IsTrue(o);
            if (truth < 0) return false;
            v = truth;
        } else {
            PyObject* index = PyNumber_Index(o);
            if (index == nullptr) return false;
            const bool ok = exactLong(index, v);
            Py_DECREF(index);
            if (!ok) return false;
        }
        if (v < static_cast<long long>(std::numeric_limits<T>::min()) ||
            v > static_cast<long long>(std::numeric_limits<T>::max()))
            return false;
        out = static_cast<T>(v);
        return true;
    }
}

template <class T>
krv::VectorSP objectArrayChunks(py::handle array, TypeRequest request, std::size_t n, const VectorInfo& info) {
    krv::VectorSP vector = createVector(request, 0, checkedVectorSize(n));
    if (n == 0) return vector;
    const int capacity = static_cast<int>(std::min<std::size_t>(n, DECIMAL_CHUNK));
    std::unique_ptr<T[]> chunk(new T[capacity]);
    const bool isBool = request.type == krv::DT_BOOL;
    bool anyNull = false;
    int filled = 0;
    auto flush = [&] {
        if constexpr (std::is_same<T, float>::value) anyNull |= nullNonFinite(chunk.get(), filled);
        if (filled > 0 && !appendChunk(vector, chunk.get(), filled))
            throwDataError("Failed to append data to a " + getDataTypeString(request.type) + " vector.");
        filled = 0;
    };
    py::object numpyBool = pybind_kalvero::getPyObjects().numpy.dtypeBool.attr("type");
    ElementReader reader(array);
    while (PyObject* element = reader.next()) {
        T& slot = chunk[filled];
        if (isNullValue(element)) {
            slot = krv::nullOf<T>();
            anyNull = true;
        } else if (!objectUnit<T>(element, slot, numpyBool.ptr())) {
            clearUnlessInterrupt();
            throwElementError(static_cast<int32_t>(reader.position()), toStdString(element),
                              getDataTypeString(request.type), info);
        } else if (isBool && slot != krv::nullOf<T>()) {
            slot = static_cast<T>(slot != 0 ? 1 : 0);
        }
        if (slot == krv::nullOf<T>()) anyNull = true;
        if (++filled == capacity) flush();
    }
    flush();
    vector->setNullFlag(anyNull);
    return vector;
}

krv::VectorSP objectArrayDecimals(py::handle array, TypeRequest request, std::size_t n, const VectorInfo& info) {
    std::size_t skipped = 0;
    if (!request.hasScale()) {
        request.scale = discoverScale(array, request, info, skipped);
        if (request.scale == UNSET_SCALE) return nullVector(request, n);
    }
    krv::VectorSP vector = createNullVector(request, checkedVectorSize(skipped), checkedVectorSize(n));
    const int scale = request.scaleOrZero();
    bool anyNull = false;
    krv::visitRawType(static_cast<krv::DATA_TYPE>(request.type), [&](auto tag) {
        using T = typename decltype(tag)::type;
        if constexpr (std::is_same<T, int>::value || std::is_same<T, long long>::value ||
                      std::is_same<T, krv::int128>::value) {
            anyNull = appendDecimalChunks<T>(
                array, n, skipped, request,
                [&](const T* values, int count) { appendDecimalRawChunk(vector, values, count, scale); }, info);
        }
    });
    vector->setNullFlag(skipped > 0 || anyNull);
    return vector;
}

krv::VectorSP objectArrayTyped(py::handle array, TypeRequest request, std::size_t n, const VectorInfo& info) {
    const HELPER_TYPE code = request.type;
    switch (code) {
        case krv::DT_BOOL: case krv::DT_CHAR: return objectArrayChunks<char>(array, request, n, info);
        case krv::DT_SHORT: return objectArrayChunks<short>(array, request, n, info);
        case krv::DT_INT: return objectArrayChunks<int>(array, request, n, info);
        case krv::DT_LONG: return objectArrayChunks<long long>(array, request, n, info);
        case krv::DT_FLOAT: return objectArrayChunks<float>(array, request, n, info);
        case krv::DT_DOUBLE: return objectArrayChunks<double>(array, request, n, info);
        case krv::DT_SYMBOL: case krv::DT_STRING: case krv::DT_UUID: case krv::DT_IPADDR: case krv::DT_INT128: {
            krv::VectorSP vector = createVector(request, 0, checkedVectorSize(n));
            appendLiteralBatches(vector, array, n, info);
            return vector;
        }
        case krv::DT_BLOB: {
            const krv::INDEX size = checkedVectorSize(n);
            krv::VectorSP vector = createVector(TypeRequest{krv::DT_BLOB, UNSET_SCALE}, size, size);
            _fill_BlobVector_With_ITERABLE(vector, array, info);
            return vector;
        }
        case krv::DT_DECIMAL32: case krv::DT_DECIMAL64: case krv::DT_DECIMAL128:
            return objectArrayDecimals(array, request, n, info);
        default:
            break;
    }
    if (krv::typeCategory(code) == krv::TEMPORAL) {
        krv::VectorSP vector = createVector(request, 0, checkedVectorSize(n));
        ElementReader reader(array);
        while (PyObject* element = reader.next()) {
            try {
                appendScalar(vector, element, request);
            } catch (OutOfRangeError&) {
                // A date or count beyond the type: the range error says so,
                // where the element error would read as a value of the wrong kind.
                throw;
            } catch (py::error_already_set& failure) {
                passInterrupt(failure);
                throwElementError(static_cast<int32_t>(reader.position()), toStdString(element),
                                  getDataTypeString(code), info);
            } catch (std::exception&) {
                throwElementError(static_cast<int32_t>(reader.position()), toStdString(element),
                                  getDataTypeString(code), info);
            }
        }
        return vector;
    }
    throwDataError("Cannot convert to data type " + getDataTypeString(code) + ".");
}

// ---- the decision ------------------------------------------------------------------------

enum class Member { Sequence, Set, ObjectArray };

Member memberOf(py::handle container) {
    if (PyList_Check(container.ptr()) || PyTuple_Check(container.ptr())) return Member::Sequence;
    if (isObjectArray(container)) return Member::ObjectArray;
    return Member::Set;
}

// The rows of a DOUBLE or FLOAT vector built from a list, tuple or object
// array whose nulls were infinite floats there, noted on it
// (krv/null_origins.h): a check refusing such a null says that the value was
// infinite. Only a vector holding nulls is looked at, and of a list or tuple
// only the items at its nulls.
void noteElementInfinities(py::handle container, krv::Vector& vector) {
    const krv::DATA_TYPE type = vector.getType();
    if ((type != krv::DT_DOUBLE && type != krv::DT_FLOAT) || !vector.isFastMode() || !vector.getNullFlag()) return;
    const krv::INDEX n = vector.size();
    PyObject* sequence = container.ptr();
    const bool list = PyList_Check(sequence), tuple = PyTuple_Check(sequence);
    std::unique_ptr<ElementReader> reader;
    if (!list && !tuple) reader.reset(new ElementReader(container));
    double buf[1024];
    InfiniteRows infinities;
    bool more = true;
    for (krv::INDEX start = 0; start < n && more; start += 1024) {
        const int len = static_cast<int>(std::min<krv::INDEX>(1024, n - start));
        const double* units = vector.getDoubleConst(start, len, buf);
        for (int k = 0; k < len; ++k) {
            const krv::INDEX row = start + k;
            py::object element;
            if (reader) {
                PyObject* next = reader->next();
                if (next == nullptr) {
                    more = false;
                    break;
                }
                element = py::reinterpret_borrow<py::object>(next);
            }
            if (units[k] != krv::NULL_DOUBLE) continue;
            if (!reader) {
                // Read afresh, and held while it is looked at: the items are
                // the sequence's own.
                if (row >= Py_SIZE(sequence)) {
                    more = false;
                    break;
                }
                element = py::reinterpret_borrow<py::object>(list ? PyList_GET_ITEM(sequence, row)
                                                                  : PyTuple_GET_ITEM(sequence, row));
            }
            if (!element.is_none() && isInfiniteFloat(element)) infinities.add(row);
        }
    }
    infinities.noteOn(vector);
}

krv::VectorSP buildIndicated(py::handle container, TypeRequest request, std::size_t n, const CreateKind& kind,
                             VectorInfo info);

}  // namespace

krv::VectorSP createAndIndicateAsVector(py::handle container, TypeRequest request, std::size_t n,
                                             const CreateKind& kind, VectorInfo info) {
    krv::VectorSP vector = buildIndicated(container, request, n, kind, std::move(info));
    // Sets are read again by iteration only for nulls of their own order:
    // none is noted; lists, tuples and object arrays are read in place.
    if (vector && memberOf(container) != Member::Set) noteElementInfinities(container, *vector);
    return vector;
}

namespace {

krv::VectorSP buildIndicated(py::handle container, TypeRequest request, std::size_t n, const CreateKind& kind,
                             VectorInfo info) {
    // A count the engine cannot hold is refused before any element is read.
    checkedVectorSize(n);
    const Member member = memberOf(container);
    const HELPER_TYPE code = request.type;
    if (code >= krv::ARRAY_TYPE_BASE) {
        if (member == Member::Sequence) return createArrayVectorWithSequence(container, request, n, info);
        return createArrayVectorWithIterable(container, request, n, info);
    }
    if (code == krv::DT_ANY) return createAnyVectorWithIterable(container, n);
    if (code != krv::DT_OBJECT && code != HT_NONE) {
        if (member == Member::ObjectArray) return objectArrayTyped(container, request, n, info);
        if (krv::isDecimalType(code) && !request.hasScale()) {
            std::size_t skipped = 0;
            request.scale = discoverScale(container, request, info, skipped);
            if (request.scale == UNSET_SCALE) return nullVector(request, n);
        }
        return buildPerElement(container, request, n);
    }

    // An object array of strs and missing values is STRING: measured and
    // copied in bulk, as the inference and the build below would take it.
    if (member == Member::ObjectArray) {
        ObjectTexts found;
        if (measureObjectTexts(container, n, found) && found.anyStr) {
            krv::VectorSP vector = createVector(TypeRequest{krv::DT_STRING, UNSET_SCALE}, 0, checkedVectorSize(n));
            appendObjectTexts(vector, container, n, found);
            return vector;
        }
    }

    // Inference over the elements, then the decision. A list or tuple of
    // exact floats, ints, bools or strs is inferred and built in one pass;
    // one that holds anything else is inferred on from the first such element.
    InferenceState state;
    state.common = request;
    std::size_t from = 0;
    if (member == Member::Sequence) {
        if (krv::VectorSP built = buildExactSequence(container, request, state, from)) return built;
    }
    {
        ElementReader reader(container, from);
        while (PyObject* element = reader.next()) {
            bool isNull = false;
            const bool stop = inferElementType(py::handle(element), state.common, kind, state.arrayLike, isNull,
                                               state.nullRank, state.nullType);
            if (!isNull) state.allNull = false;
            if (stop) break;
        }
    }
    TypeRequest common = state.common;
    const bool arrayLike = state.arrayLike, allNull = state.allNull;
    const TypeRequest nullType = state.nullType;
    if (allNull && nullType.hasType()) common = nullType;
    if (allNull && (kind == CreateKind::Set || kind == CreateKind::DictionaryKey)) {
        if (common.type == HT_NONE || common.type == krv::DT_OBJECT || common.type == krv::DT_VOID)
            throwCreateError(kind, "containing only null elements.");
        if (common.type == krv::DT_ANY) throwCreateError(kind, "with mixing incompatible types.");
        return nullVector(common, n);
    }
    if (kind == CreateKind::AnyVector && common.type == krv::DT_ANY)
        return createAnyVectorWithIterable(container, n);
    if (common.type == krv::DT_ANY) throwCreateError(kind, "with mixing incompatible types.");
    if (kind == CreateKind::Vector && arrayLike)
        throwDataError("Cannot convert the specified object to a 1D Vector as it contains array-like elements.");
    if (kind == CreateKind::ArrayVector && arrayLike) return createAndIndicateAsArrayVector(container, n, info);
    if (allNull) return nullVector(common, n);
    return buildPerElement(container, common, n);
}

}  // namespace

krv::VectorSP listToVector(py::handle list, TypeRequest request, const CreateKind& kind, const VectorInfo& info) {
    const auto n = static_cast<std::size_t>(PyList_Size(list.ptr()));
    return createAndIndicateAsVector(list, request, n, kind, info);
}

krv::VectorSP tupleToVector(py::handle tuple, TypeRequest request, const CreateKind& kind, const VectorInfo& info) {
    const auto n = static_cast<std::size_t>(PyTuple_Size(tuple.ptr()));
    return createAndIndicateAsVector(tuple, request, n, kind, info);
}

krv::VectorSP createAnyVectorWithIterable(py::handle iterable, std::size_t n) {
    krv::VectorSP vector = createVector(TypeRequest{krv::DT_ANY, UNSET_SCALE}, 0, checkedVectorSize(n));
    ElementReader reader(iterable);
    while (PyObject* element = reader.next()) {
        if (!vector->append(Converter::toConstant(py::handle(element))))
            throwDataError("Failed to append data to an ANY vector.");
    }
    return vector;
}

void _fill_BlobVector_With_ITERABLE(const krv::VectorSP& vector, py::handle iterable, const VectorInfo& info) {
    ElementReader reader(iterable);
    const krv::INDEX size = vector->size();
    while (PyObject* element = reader.next()) {
        const auto i = static_cast<krv::INDEX>(reader.position());
        if (i >= size) break;
        try {
            if (isNullValue(element)) {
                vector->setString(i, std::string());
            } else if (PyBytes_Check(element)) {
                vector->setString(i, std::string(PyBytes_AS_STRING(element),
                                                 static_cast<std::size_t>(PyBytes_GET_SIZE(element))));
            } else {
                vector->setString(i, toStdString(element));
            }
        } catch (py::error_already_set& failure) {
            passInterrupt(failure);
            throwElementError(static_cast<int32_t>(i), toStdString(element), getDataTypeString(vector->getType()), info);
        } catch (std::exception&) {
            throwElementError(static_cast<int32_t>(i), toStdString(element), getDataTypeString(vector->getType()), info);
        }
    }
}

}  // namespace converter
