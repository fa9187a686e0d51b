// Chunk appenders: native buffers, decimal object arrays and text batches.
#include "convert/chunk_appenders.h"
#include "convert/instance_check.h"

#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "convert/converter.h"
#include "convert/from_python_decimal.h"
#include "convert/from_python_scalar.h"
#include "convert/object_texts.h"
#include "convert/python_elements.h"
#include "convert/python_text.h"
#include "convert/keyboard_interrupts.h"
#include "krv/expression.h"
#include "krv/logger.h"
#include "krv/scalar.h"
#include "krv/type_traits.h"
#include "pycache/pyobjs.h"

namespace py = pybind11;

namespace converter {

namespace {

// An engine refusal inside a batch write, turned into the element error.
struct BatchRefused {};

// The element error for `element`; a Python error pending from the failure is
// dropped first.
[[noreturn]] void elementFailed(std::size_t position, py::handle element, HELPER_TYPE code, const VectorInfo& info) {
    // Must come first: toStdString runs Python code, which must not start with an error still
    // pending.
    clearUnlessInterrupt();
    throwElementError(static_cast<int32_t>(position), toStdString(element), getDataTypeString(code), info);
}

// Picks the converter by the width of T; the last branch serves int128. A null is reported through
// isNull, which the caller has to set to false beforehand.
template <class T>
T decimalOf(py::handle element, bool& isNull, int32_t scale) {
    if constexpr (std::is_same<T, int>::value) return decimalToInt32(element, isNull, scale);
    else if constexpr (std::is_same<T, long long>::value) return decimalToInt64(element, isNull, scale);
    else return decimalToInt128(element, isNull, scale);
}

// The getter is given the target scale, so the result is unscaled at that scale: 1.5 at scale 2 is
// 150.
template <class T>
T scalarDecimal(const krv::ConstantSP& scalar, int32_t scale) {
    if constexpr (std::is_same<T, int>::value) return scalar->getDecimal32(scale);
    else if constexpr (std::is_same<T, long long>::value) return scalar->getDecimal64(scale);
    else return scalar->getDecimal128(scale);
}

}  // namespace

bool appendChunk(const krv::VectorSP& vector, const double* values, int n) { return vector->appendDouble(values, n); }
bool appendChunk(const krv::VectorSP& vector, const float* values, int n) { return vector->appendFloat(values, n); }
bool appendChunk(const krv::VectorSP& vector, const long long* values, int n) { return vector->appendLong(values, n); }
bool appendChunk(const krv::VectorSP& vector, const int* values, int n) { return vector->appendInt(values, n); }
bool appendChunk(const krv::VectorSP& vector, const short* values, int n) { return vector->appendShort(values, n); }
// BOOL and CHAR share the native type char, so the element type cannot choose the append; the
// vector's own type does.
bool appendChunk(const krv::VectorSP& vector, const char* values, int n) {
    return vector->getType() == krv::DT_BOOL ? vector->appendBool(values, n) : vector->appendChar(values, n);
}

// The last argument of appendBinary is the size of one value in bytes and n counts values, so
// three int128 values cover 48 bytes. The scale is not looked at in any of the three widths: no
// rescaling happens here.
bool appendDecimalRawChunk(const krv::VectorSP& vector, const krv::int128* values, int n, int) {
    return vector->appendBinary(reinterpret_cast<const unsigned char*>(values), n, 16);
}
bool appendDecimalRawChunk(const krv::VectorSP& vector, const long long* values, int n, int) {
    return vector->appendBinary(reinterpret_cast<const unsigned char*>(values), n, 8);
}
bool appendDecimalRawChunk(const krv::VectorSP& vector, const int* values, int n, int) {
    return vector->appendBinary(reinterpret_cast<const unsigned char*>(values), n, 4);
}

// Note the order of the arguments: end comes before start. The function does not touch a vector
// itself; it hands chunks to append and reports nulls through its result, so acting on a null is
// up to the caller. Chunks already handed over are not taken back when a later element fails.
template <class T>
bool appendDecimalChunks(py::handle array, std::size_t end, std::size_t start, TypeRequest request,
                         const std::function<void(const T*, int)>& append, const VectorInfo& info) {
    if (end <= start) return false;
    const auto& cache = pybind_kalvero::getPyObjects();
    const std::size_t total = end - start;
    // The buffer is no larger than the range needs. For 70000 elements it holds 65535 values, and
    // append is called with 65535 and then 4465.
    const int capacity = static_cast<int>(std::min<std::size_t>(total, DECIMAL_CHUNK));
    std::unique_ptr<T[]> chunk(new T[capacity]);
    ElementReader reader(array);
    // The reader starts at element 0, so the elements before start are read and dropped. If it
    // runs out on the way there is nothing to append.
    for (std::size_t skip = 0; skip < start; ++skip)
        if (reader.next() == nullptr) return false;
    bool anyNull = false;
    int filled = 0;
    for (std::size_t position = start; position < end; ++position) {
        PyObject* element = reader.next();
        // A reader that ends before end stops the loop; the values gathered so far are still
        // appended below.
        if (element == nullptr) break;
        py::handle e(element);
        T value;
        try {
            // Missing values are sorted out first, so they reach neither the Decimal path nor the
            // scalar converter.
            if (isNullValue(e)) {
                value = krv::nullOf<T>();
                anyNull = true;
            } else if (isInstance(element, cache.stdlib.decimalType)) {
                bool isNull = false;
                value = decimalOf<T>(e, isNull, request.scale);
                anyNull |= isNull;
            } else {
                // Ints, floats, strings and the like take this path. The type check matters
                // because the getter below assumes a decimal of the requested width.
                krv::ConstantSP scalar = Converter::toScalar(e, request, true);
                // An engine-refused decimal text gives no scalar: that element fails.
                if (!scalar || scalar->getType() != request.type) elementFailed(position, e, request.type, info);
                value = scalarDecimal<T>(scalar, request.scale);
                // This path has no isNull flag, so a null is recognised by the width's null value.
                if (value == krv::nullOf<T>()) anyNull = true;
            }
        } catch (py::error_already_set& failure) {
            // A KeyboardInterrupt must leave as itself; without this line a Ctrl-C would be
            // reported as a bad element.
            passInterrupt(failure);
            elementFailed(position, e, request.type, info);
        } catch (std::exception&) {
            elementFailed(position, e, request.type, info);
        }
        chunk[filled++] = value;
        if (filled == capacity) {
            // The buffer is reused right afterwards, so append has to consume the values before it
            // returns. It returns nothing, so it can signal a refusal only by throwing, and being
            // outside the try such an exception passes through unchanged.
            append(chunk.get(), filled);
            filled = 0;
        }
    }
    if (filled > 0) append(chunk.get(), filled);
    return anyNull;
}

// The template's body is in this source file, so other files can link only the widths instantiated
// here. A further width needs a line here and a branch in decimalOf and scalarDecimal.
template bool appendDecimalChunks<int>(py::handle, std::size_t, std::size_t, TypeRequest,
                                       const std::function<void(const int*, int)>&, const VectorInfo&);
template bool appendDecimalChunks<long long>(py::handle, std::size_t, std::size_t, TypeRequest,
                                             const std::function<void(const long long*, int)>&, const VectorInfo&);
template bool appendDecimalChunks<krv::int128>(py::handle, std::size_t, std::size_t, TypeRequest,
                                               const std::function<void(const krv::int128*, int)>&,
                                               const VectorInfo&);

void appendLiteralBatches(const krv::VectorSP& vector, py::handle iterable, std::size_t n, const VectorInfo& info) {
    const auto type = static_cast<HELPER_TYPE>(vector->getType());
    // An object array of strs and missing values into STRING: in bulk.
    if (type == krv::DT_STRING && vector->size() == 0) {
        ObjectTexts found;
        // Measuring comes before any append, so when it declines the vector is still empty and the
        // batches below start from the first element.
        if (measureObjectTexts(iterable, n, found)) {
            appendObjectTexts(vector, iterable, n, found);
            return;
        }
    }
    // At least 1, so the arrays have a slot even for n = 0, and at most 1024. For n = 2500 the
    // batches hold 1024, 1024 and 452 texts.
    const int capacity = static_cast<int>(std::min<std::size_t>(std::max<std::size_t>(n, 1), LITERAL_BATCH));
    // Three arrays share one index. A view points either into the Python object held in kept or
    // into the string in owned, so both must stay unchanged until the batch is written. They are
    // sized once, because growing owned could move short strings away from under their views.
    std::vector<std::string_view> views(capacity);
    std::vector<std::string> owned(capacity);
    std::vector<py::object> kept(capacity);
    int filled = 0;
    std::size_t batchStart = 0;

    // Writes the batch; the position of a failing element on failure.
    auto flush = [&]() -> std::ptrdiff_t {
        if (filled == 0) return -1;
        switch (type) {
            case krv::DT_SYMBOL:
            case krv::DT_STRING:
                // The engine takes or refuses the batch as a whole, so the position given is that
                // of its first element: 1024 for a refusal in the second full batch.
                if (!vector->appendString(views.data(), filled)) return static_cast<std::ptrdiff_t>(batchStart);
                break;
            case krv::DT_UUID:
            case krv::DT_INT128:
            case krv::DT_IPADDR:
                for (int i = 0; i < filled; ++i) {
                    const std::string_view text = views[i];
                    // These types are appended one at a time into a vector that began empty, so
                    // its size before the append is the index of the element.
                    const auto position = static_cast<std::ptrdiff_t>(vector->size());
                    bool ok;
                    if (type == krv::DT_IPADDR) {
                        krv::IPAddr address(text.data(), static_cast<int>(text.size()));
                        ok = vector->appendBinary(address.getBinary(), 1, 16);
                    } else if (text.empty()) {
                        ok = vector->append(krv::Expression::null_);
                    } else if (type == krv::DT_UUID) {
                        unsigned char bytes[16];
                        // The bytes are appended only if the text parsed; otherwise they would be
                        // uninitialised.
                        ok = krv::Guid::fromGuid(text.data(), static_cast<int>(text.size()), bytes) &&
                             vector->appendBinary(bytes, 1, 16);
                    } else {
                        // 32 zeros are the null's text (to_pandas gives it): a null.
                        krv::ConstantSP value = krv::Int128::parseInt128(text.data(), static_cast<int>(text.size()));
                        ok = value && vector->append(value);
                    }
                    if (!ok) return position;
                }
                break;
            default:
                // Other vector types are refused at the first non-empty batch; with no elements
                // nothing is raised.
                return static_cast<std::ptrdiff_t>(batchStart);
        }
        batchStart += static_cast<std::size_t>(filled);
        filled = 0;
        return -1;
    };
    // Does not return. The element is fetched again by its position, since a failure found by
    // flush belongs to an earlier element than the one the loop has just read.
    auto fail = [&](std::size_t position) {
        clearUnlessInterrupt();
        py::object element = elementAt(iterable, position);
        throwElementError(static_cast<int32_t>(position), toStdString(element), getDataTypeString(type), info);
    };

    ElementReader reader(iterable);
    for (std::size_t position = 0; position < n; ++position) {
        PyObject* element = reader.next();
        if (element == nullptr) break;
        kept[filled] = py::object();
        std::string_view text;
        try {
            // Python keeps the UTF-8 form inside the str object, so the view is valid for as long
            // as kept holds that object.
            if (PyUnicode_Check(element)) {
                Py_ssize_t size = 0;
                const char* utf8 = PyUnicode_AsUTF8AndSize(element, &size);
                if (utf8 == nullptr) {
                    clearUnlessInterrupt();
                    if (krv::log_inst.enabled(krv::severity_type::info))
                        krv::log_inst.print(krv::severity_type::info, "Cannot parse string as UTF-8 string.");
                } else {
                    text = std::string_view(utf8, static_cast<std::size_t>(size));
                }
            } else if (PyBytes_Check(element)) {
                text = std::string_view(PyBytes_AS_STRING(element), static_cast<std::size_t>(PyBytes_GET_SIZE(element)));
            } else if (!isNullValue(element)) {
                // The str() result is a temporary, so its text is copied into this slot's own
                // string. Missing values skip this and leave the text empty.
                owned[filled] = toStdString(element);
                text = owned[filled];
            }
        } catch (py::error_already_set& failure) {
            passInterrupt(failure);
            // The texts gathered since the last flush are not written when an element fails here;
            // batches flushed earlier stay in the vector.
            fail(position);
        }
        // The element stays alive while its text is viewed (iteration may hand out new objects).
        kept[filled] = py::reinterpret_borrow<py::object>(element);
        views[filled++] = text;
        if (filled == capacity) {
            const std::ptrdiff_t failed = flush();
            if (failed >= 0) fail(static_cast<std::size_t>(failed));
        }
    }
    // Writes the last, partly filled batch. If the count was an exact multiple of the capacity,
    // filled is 0 and flush does nothing.
    const std::ptrdiff_t failed = flush();
    if (failed >= 0) fail(static_cast<std::size_t>(failed));
}

}  // namespace converter
