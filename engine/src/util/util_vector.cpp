// The vector creation helpers of Util. A type without a vector form gives an
// empty pointer; bad sizes and scales throw RuntimeException.
#include <algorithm>
#include <climits>

#include "vector/fast_vector.h"
#include "krv/array_vector.h"
#include "krv/exceptions.h"
#include "krv/util.h"

namespace krv {

namespace vecimpl {

bool arrayElementSupported(DATA_TYPE type) {
    switch (type) {
        case DT_BOOL: case DT_CHAR: case DT_SHORT: case DT_INT: case DT_LONG:
        case DT_DATE: case DT_MONTH: case DT_TIME: case DT_MINUTE: case DT_SECOND:
        case DT_DATETIME: case DT_TIMESTAMP: case DT_NANOTIME: case DT_NANOTIMESTAMP: case DT_DATEHOUR:
        case DT_FLOAT: case DT_DOUBLE:
        case DT_UUID: case DT_IPADDR: case DT_INT128:
        case DT_DECIMAL32: case DT_DECIMAL64: case DT_DECIMAL128:
            return true;
        default:
            return false;
    }
}

VectorSP newVector(DATA_TYPE type, INDEX size, INDEX capacity, int extraParam) {
    switch (type) {
        case DT_VOID: return new VoidVector(size, capacity);
        case DT_BOOL:
        case DT_CHAR: return new FastVector<char>(type, size, capacity);
        case DT_SHORT: return new FastVector<short>(type, size, capacity);
        case DT_INT: case DT_DATE: case DT_MONTH: case DT_TIME: case DT_MINUTE:
        case DT_SECOND: case DT_DATETIME: case DT_DATEHOUR:
            return new FastVector<int>(type, size, capacity);
        case DT_LONG: case DT_TIMESTAMP: case DT_NANOTIME: case DT_NANOTIMESTAMP:
            return new FastVector<long long>(type, size, capacity);
        case DT_FLOAT: return new FastVector<float>(type, size, capacity);
        case DT_DOUBLE: return new FastVector<double>(type, size, capacity);
        case DT_SYMBOL: return new SymbolVector(SymbolBaseSP(), size, capacity);
        case DT_STRING: return new StringVector(false, size, capacity);
        case DT_BLOB: return new StringVector(true, size, capacity);
        case DT_UUID: case DT_IPADDR: case DT_INT128: return new Binary16Vector(type, size, capacity);
        case DT_DECIMAL32: return new DecimalVector<int>(type, extraParam, size, capacity);
        case DT_DECIMAL64: return new DecimalVector<long long>(type, extraParam, size, capacity);
        case DT_DECIMAL128: return new DecimalVector<int128>(type, extraParam, size, capacity);
        case DT_ANY: return new AnyVector(size, capacity);
        case DT_DURATION:
        case DT_POINT:
        case DT_COMPLEX: {
            // Boxed: scalars of the type, as long as the type has a null scalar.
            ConstantSP null = Util::createNullConstant(type);
            if (!null || null->getType() != type) return VectorSP();
            return new AnyVector(type, null, size, capacity);
        }
        default:
            return VectorSP();
    }
}

}  // namespace vecimpl

namespace {

void checkNotNegative(long long a, long long b, const char* what) {
    if (a < 0 || b < 0) throw RuntimeException(std::string("The ") + what + " must not be negative.");
}

// Appends n raw elements of the vector's storage width from `src`.
void appendRaw(Vector& v, const void* src, INDEX n) {
    bool ok;
    switch (v.getType()) {
        case DT_BOOL: case DT_CHAR: ok = v.appendChar(static_cast<const char*>(src), n); break;
        case DT_SHORT: ok = v.appendShort(static_cast<const short*>(src), n); break;
        case DT_INT: case DT_DATE: case DT_MONTH: case DT_TIME: case DT_MINUTE:
        case DT_SECOND: case DT_DATETIME: case DT_DATEHOUR:
            ok = v.appendInt(static_cast<const int*>(src), n);
            break;
        case DT_LONG: case DT_TIMESTAMP: case DT_NANOTIME: case DT_NANOTIMESTAMP:
            ok = v.appendLong(static_cast<const long long*>(src), n);
            break;
        case DT_FLOAT: ok = v.appendFloat(static_cast<const float*>(src), n); break;
        case DT_DOUBLE: ok = v.appendDouble(static_cast<const double*>(src), n); break;
        case DT_UUID: case DT_IPADDR: case DT_INT128:
        case DT_DECIMAL32: case DT_DECIMAL64: case DT_DECIMAL128:
            ok = v.appendBinary(static_cast<const unsigned char*>(src), n, v.getUnitLength());
            break;
        case DT_STRING: case DT_BLOB: ok = v.appendString(static_cast<const std::string*>(src), n); break;
        default:
            throw RuntimeException("Initial data cannot be given for a vector of type " +
                                   Util::getDataTypeString(v.getType()) + ".");
    }
    if (!ok) throw RuntimeException("The initial data does not fit a vector of type " +
                                    Util::getDataTypeString(v.getType()) + ".");
}

}  // namespace

VectorSP Util::createVector(DATA_TYPE type, INDEX size, INDEX capacity, bool fast, int extraParam, void* data,
                            void** dataSegment, int segmentSizeInBit, bool containNull) {
    (void)fast;  // every vector here is contiguous
    checkNotNegative(size, capacity, "size and capacity of a vector");
    if (isArrayType(type)) {
        // `size` empty rows, so that columns made side by side have equal lengths.
        VectorSP v = createArrayVector(type, 0, std::max(size, capacity), 0, 0, true, extraParam);
        if (v && size > 0) v->resize(size);
        return v;
    }
    bool hasData = data != nullptr || dataSegment != nullptr;
    VectorSP v = vecimpl::newVector(type, hasData ? 0 : size, std::max(size, capacity), extraParam);
    if (!v) return v;
    if (data) {
        appendRaw(*v, data, size);
    } else if (dataSegment) {
        if (segmentSizeInBit <= 0 || segmentSizeInBit > 30)
            throw RuntimeException("The segment size of a vector must be 1 to 30 bits.");
        INDEX segment = INDEX(1) << segmentSizeInBit;
        for (INDEX done = 0, k = 0; done < size; done += segment, ++k)
            appendRaw(*v, dataSegment[k], std::min(segment, size - done));
    }
    if (containNull) v->setNullFlag(true);
    return v;
}

VectorSP Util::createMatrix(DATA_TYPE type, int cols, int rows, int colCapacity, int extraParam, void* data,
                            void** dataSegment, int segmentSizeInBit, bool containNull) {
    checkNotNegative(cols, rows, "columns and rows of a matrix");
    checkNotNegative(colCapacity, 0, "column capacity of a matrix");
    if (isArrayType(type)) return VectorSP();
    long long cells = static_cast<long long>(cols) * rows;
    if (cells > INT_MAX) throw RuntimeException("A matrix cannot hold more than 2147483647 cells.");
    long long room = std::min<long long>(static_cast<long long>(std::max(colCapacity, cols)) * rows, INT_MAX);
    VectorSP v = createVector(type, static_cast<INDEX>(cells), static_cast<INDEX>(room), true, extraParam, data,
                              dataSegment, segmentSizeInBit, containNull);
    if (v) v->reshape(cols, rows);
    return v;
}

VectorSP Util::createArrayVector(DATA_TYPE type, INDEX size, INDEX capacity, INDEX valueSize, INDEX valueCapacity,
                                 bool fast, int extraParam) {
    (void)fast;
    checkNotNegative(size, capacity, "size and capacity of an array vector");
    checkNotNegative(valueSize, valueCapacity, "value size and capacity of an array vector");
    if (!isArrayType(type) || !vecimpl::arrayElementSupported(arrayElementType(type))) return VectorSP();
    VectorSP index = vecimpl::newVector(DT_INT, 0, std::max(size, capacity), 0);
    VectorSP values = vecimpl::newVector(arrayElementType(type), 0, std::max(valueSize, valueCapacity), extraParam);
    return new FastArrayVector(index, values);
}

VectorSP Util::createIndexVector(INDEX start, INDEX length) {
    checkNotNegative(length, 0, "length of an index vector");
    if (static_cast<long long>(start) + length - 1 > INT_MAX)
        throw RuntimeException("An index vector cannot go beyond 2147483647.");
    VectorSP v = vecimpl::newVector(DT_INT, length, length, 0);
    int* d = static_cast<int*>(v->getDataArray());
    for (INDEX i = 0; i < length; ++i) d[i] = start + i;
    v->setNullFlag(length > 0 && start == NULL_INT);  // only a run from INT_MIN holds the null
    return v;
}

// The pair takes the type of the first element (of the second when the first
// is VOID); the second converts to it or the pair is refused.
VectorSP Util::createPair(const ConstantSP& first, const ConstantSP& second) {
    if (!first || !second || !first->isScalar() || !second->isScalar()) return VectorSP();
    const ConstantSP& typed = first->getType() != DT_VOID ? first : second;
    VectorSP v = vecimpl::newVector(typed->getType(), 0, 2, typed->getExtraParamForType());
    if (!v || !v->append(first) || !v->append(second)) return VectorSP();
    v->setForm(DF_PAIR);
    return v;
}

}  // namespace krv
