// The vector creation helpers of Util. A type without a vector form gives an
// empty pointer; bad sizes and scales throw RuntimeException.
#include <algorithm>
#include <climits>

#include "vector/any_vector.h"
#include "vector/binary_vector.h"
#include "vector/decimal_vector.h"
#include "vector/fast_vector.h"
#include "vector/string_vector.h"
#include "vector/symbol_vector.h"
#include "krv/array_vector.h"
#include "krv/exceptions.h"
#include "krv/type_traits.h"
#include "krv/util.h"

namespace krv {

namespace vecimpl {

// Element types of array vectors: the fixed-width types except SYMBOL.
bool arrayElementSupported(DATA_TYPE type) { return typeWidth(type) > 0 && type != DT_SYMBOL; }

// Creates vectors of every shape: plain, matrix, array, index run and pair. newVector picks the
// class for a type and does not check sizes itself, so the Util methods test theirs first and then
// call it. createVector is the general way in: it passes array types on to createArrayVector and
// can fill the new vector from raw data. createMatrix makes a plain vector through it and then
// reshapes that.
VectorSP newVector(DATA_TYPE type, INDEX size, INDEX capacity, int extraParam) {
    switch (typeCategory(type)) {
        case LOGICAL: case INTEGRAL: case TEMPORAL: case FLOATING:
            // visitRawType hands the lambda a tag for the type's storage unit. The `if constexpr`
            // is needed because the lambda is compiled for other units too, for which FastVector
            // must not be instantiated.
            return visitRawType(type, [&](auto tag) -> VectorSP {
                using T = typename decltype(tag)::type;
                if constexpr (IS_FAST_UNIT<T>) return new FastVector<T>(type, size, capacity);
                else return VectorSP();
            });
        case DENARY:
            return visitRawType(type, [&](auto tag) -> VectorSP {
                using T = typename decltype(tag)::type;
                if constexpr (IS_DECIMAL_UNIT<T>) return new DecimalVector<T>(type, extraParam, size, capacity);
                else return VectorSP();
            });
        case BINARY: return new Binary16Vector(type, size, capacity);
        default: break;
    }
    switch (type) {
        case DT_VOID: return new VoidVector(size, capacity);
        case DT_SYMBOL: return new SymbolVector(SymbolBaseSP(), size, capacity);
        case DT_STRING: return new StringVector(false, size, capacity);
        case DT_BLOB: return new StringVector(true, size, capacity);
        case DT_ANY: return new AnyVector(size, capacity);
        case DT_DURATION:
        case DT_POINT:
        case DT_COMPLEX: {
            // Boxed: scalars of the type, as long as the type has a null scalar.
            ConstantSP null = Util::createNullConstant(type);
            // createNullConstant has no case for COMPLEX, so that type ends here with an empty
            // pointer, while DURATION and POINT get a boxed vector.
            if (!null || null->getType() != type) return VectorSP();
            return new AnyVector(type, null, size, capacity);
        }
        default:
            return VectorSP();
    }
}

}  // namespace vecimpl

namespace {

// Tests two values at once; a caller with only one passes 0 for the other. The wider parameters
// take int and INDEX alike.
void checkNotNegative(long long a, long long b, const char* what) {
    if (a < 0 || b < 0) throw RuntimeException(std::string("The ") + what + " must not be negative.");
}

// These overloads let the generic lambda in appendRaw reach the append method of its unit through
// the pointer type alone.
bool appendUnits(Vector& v, const char* p, INDEX n) { return v.appendChar(p, n); }
bool appendUnits(Vector& v, const short* p, INDEX n) { return v.appendShort(p, n); }
bool appendUnits(Vector& v, const int* p, INDEX n) { return v.appendInt(p, n); }
bool appendUnits(Vector& v, const long long* p, INDEX n) { return v.appendLong(p, n); }
bool appendUnits(Vector& v, const float* p, INDEX n) { return v.appendFloat(p, n); }
bool appendUnits(Vector& v, const double* p, INDEX n) { return v.appendDouble(p, n); }
bool appendUnits(Vector& v, const KalvString* p, INDEX n) { return v.appendString(p, n); }

// Appends n raw elements of the vector's storage unit from `src`.
void appendRaw(Vector& v, const void* src, INDEX n) {
    const DATA_TYPE type = v.getType();
    const DATA_CATEGORY category = typeCategory(type);
    bool ok;
    if (category == BINARY || category == DENARY) {
        // These elements go in as bytes, with the vector's own unit length telling where each one
        // ends.
        ok = v.appendBinary(static_cast<const unsigned char*>(src), n, v.getUnitLength());
    } else if (category == LOGICAL || category == INTEGRAL || category == TEMPORAL || category == FLOATING ||
               type == DT_STRING || type == DT_BLOB) {
        ok = visitRawType(type, [&](auto tag) {
            using T = typename decltype(tag)::type;
            // The cast trusts the caller: `src` must point to n elements of the storage unit, such
            // as int for a DATE vector or KalvString for a STRING one.
            if constexpr (vecimpl::IS_FAST_UNIT<T> || std::is_same<T, KalvString>::value)
                return appendUnits(v, static_cast<const T*>(src), n);
            else return false;
        });
    } else {
        // The types left over, such as SYMBOL and ANY, take no raw initial data.
        throw RuntimeException("Initial data cannot be given for a vector of type " + Util::getDataTypeString(type) +
                               ".");
    }
    if (!ok) throw RuntimeException("The initial data does not fit a vector of type " +
                                    Util::getDataTypeString(type) + ".");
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
    // With initial data the vector starts empty, because the data is appended; starting at `size`
    // would put that many default elements before it. A capacity below the size is raised to the
    // size.
    VectorSP v = vecimpl::newVector(type, hasData ? 0 : size, std::max(size, capacity), extraParam);
    if (!v) return v;
    // `data` wins when both sources are given.
    if (data) {
        appendRaw(*v, data, size);
    } else if (dataSegment) {
        // INDEX(1) shifted by 31 would not fit INDEX. A segment holds 2 to the power of this many
        // elements and the last one holds the rest: 10 elements at 2 bits come as 4, 4 and 2.
        if (segmentSizeInBit <= 0 || segmentSizeInBit > 30)
            throw RuntimeException("The segment size of a vector must be 1 to 30 bits.");
        INDEX segment = INDEX(1) << segmentSizeInBit;
        for (INDEX done = 0, k = 0; done < size; done += segment, ++k)
            appendRaw(*v, dataSegment[k], std::min(segment, size - done));
    }
    // The flag is only ever raised here: a false containNull leaves what the vector has set for
    // itself.
    if (containNull) v->setNullFlag(true);
    return v;
}

VectorSP Util::createMatrix(DATA_TYPE type, int cols, int rows, int colCapacity, int extraParam, void* data,
                            void** dataSegment, int segmentSizeInBit, bool containNull) {
    checkNotNegative(cols, rows, "columns and rows of a matrix");
    checkNotNegative(colCapacity, 0, "column capacity of a matrix");
    if (isArrayType(type)) return VectorSP();
    // Widened before multiplying, as 65536 columns of 65536 rows would wrap to 0 in an int and
    // pass the test below.
    long long cells = static_cast<long long>(cols) * rows;
    if (cells > INT_MAX) throw RuntimeException("A matrix cannot hold more than 2147483647 cells.");
    // Room is only a reservation, so too much of it is cut to INT_MAX rather than refused. 3
    // columns of 10 rows with a column capacity of 5 reserve 50 cells.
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
    // Both parts start empty, so `size` and `valueSize` act only as lower bounds for the room
    // reserved.
    VectorSP index = vecimpl::newVector(DT_INT, 0, std::max(size, capacity), 0);
    VectorSP values = vecimpl::newVector(arrayElementType(type), 0, std::max(valueSize, valueCapacity), extraParam);
    return new FastArrayVector(index, values);
}

VectorSP Util::createIndexVector(INDEX start, INDEX length) {
    checkNotNegative(length, 0, "length of an index vector");
    // Tests the last value of the run, start + length - 1, in 64 bits so that the sum itself
    // cannot overflow.
    if (static_cast<long long>(start) + length - 1 > INT_MAX)
        throw RuntimeException("An index vector cannot go beyond 2147483647.");
    VectorSP v = vecimpl::newVector(DT_INT, length, length, 0);
    // The values are written straight into the storage, past the append methods, so the null flag
    // has to be set by hand afterwards.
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
    // The extra parameter carries the scale of a decimal over to the pair. The vector starts empty
    // with room for two, and the appends below do the conversion.
    VectorSP v = vecimpl::newVector(typed->getType(), 0, 2, typed->getExtraParamForType());
    if (!v || !v->append(first) || !v->append(second)) return VectorSP();
    // Set last, once both elements are in, so a pair always has exactly two.
    v->setForm(DF_PAIR);
    return v;
}

}  // namespace krv
