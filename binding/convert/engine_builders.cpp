// Engine object builders over type requests.
#include "convert/engine_builders.h"

#include <algorithm>
#include <limits>
#include <string>

#include "convert/conversion_errors.h"
#include "convert/decimal_units.h"
#include "core/context.h"
#include "krv/exceptions.h"
#include "krv/expression.h"
#include "krv/operator_imp.h"
#include "krv/scalar.h"
#include "krv/type_traits.h"
#include "krv/util.h"

namespace converter {

namespace {

inline krv::DATA_TYPE code(TypeRequest request) { return static_cast<krv::DATA_TYPE>(request.type); }

[[noreturn]] void refuse(const char* what, TypeRequest request) {
    throwDataError(std::string("Cannot create ") + what + " with data type " + getDataTypeString(request.type) + ".");
}

}  // namespace

krv::INDEX checkedVectorSize(std::size_t n) {
    // Compared before the cast, because 2147483648 would turn negative as a 32-bit INDEX.
    // 2147483647 itself passes.
    if (n > static_cast<std::size_t>(std::numeric_limits<krv::INDEX>::max()))
        throwDataError("A vector cannot hold more than 2147483647 elements.");
    return static_cast<krv::INDEX>(n);
}

krv::VectorSP createVector(TypeRequest request, krv::INDEX size, krv::INDEX capacity) {
    if (!request.hasType()) throwDataError("Vector creation requires a specific type.");
    krv::VectorSP vector = krv::Util::createVector(code(request), size, capacity, true, request.scaleOrZero(),
                                                   nullptr, nullptr, 0, false);
    // An engine refusal arrives as an empty pointer; it becomes a DataError here so that callers
    // can use the result without a test.
    if (!vector) refuse("a Vector", request);
    return vector;
}

krv::VectorSP createNullVector(TypeRequest request, krv::INDEX size, krv::INDEX capacity) {
    if (!request.hasType()) throwDataError("Vector creation requires a specific type.");
    // Capacity is raised to the size: size 5 with capacity 0 asks for room for 5.
    krv::VectorSP vector = krv::Util::createVector(code(request), size, std::max(capacity, size), true,
                                                   request.scaleOrZero(), nullptr, nullptr, 0, false);
    if (!vector) refuse("a Vector", request);
    // Creating the vector is not relied on to set its elements, so the nulls are written here; an
    // empty vector has nothing to fill.
    if (size > 0) vector->fill(0, size, krv::Expression::null_);
    return vector;
}

krv::VectorSP createMatrix(TypeRequest request, int columns, int rows, int columnCapacity) {
    if (!request.hasType()) throwDataError("Matrix creation requires a specific type.");
    krv::VectorSP matrix = krv::Util::createMatrix(code(request), columns, rows, std::max(columnCapacity, columns),
                                                   request.scaleOrZero(), nullptr, nullptr, 0, false);
    if (!matrix) refuse("a Matrix", request);
    return matrix;
}

krv::VectorSP createArrayVector(TypeRequest request, krv::INDEX size, krv::INDEX capacity) {
    if (!request.hasType()) throwDataError("ArrayVector creation requires a specific type.");
    krv::VectorSP vector =
        krv::Util::createArrayVector(code(request), 0, 0, size, capacity, true, request.scaleOrZero());
    if (!vector) refuse("an ArrayVector", request);
    return vector;
}

krv::SetSP createSet(TypeRequest request, krv::INDEX capacity) {
    krv::SetSP set = krv::Util::createSet(code(request), krv::SymbolBaseSP(), capacity, request.scaleOrZero());
    if (!set) refuse("a Set", request);
    return set;
}

krv::DictionarySP createDictionary(TypeRequest keyRequest, TypeRequest valueRequest, bool ordered) {
    if (!keyRequest.hasType() || !valueRequest.hasType())
        throwDataError("Cannot create a Dictionary with keys or values of unknown type.");
    krv::DictionarySP dictionary =
        krv::Util::createDictionary(code(keyRequest), krv::SymbolBaseSP(), code(valueRequest), krv::SymbolBaseSP(),
                                    ordered, keyRequest.scaleOrZero(), valueRequest.scaleOrZero());
    if (!dictionary)
        throwDataError("Cannot create a Dictionary with key type " + getDataTypeString(keyRequest.type) +
                       " and value type " + getDataTypeString(valueRequest.type) + ".");
    return dictionary;
}

krv::TableSP createTable(const std::vector<std::string>& names, const std::vector<krv::ConstantSP>& columns) {
    krv::TableSP table = krv::Util::createTable(names, columns);
    if (!table) throwDataError("Failed to create a Table.");
    return table;
}

// The fill writes source->size() elements, so the source must not hold more than columns * rows: 6
// values fill 3 columns of 2 rows. With fewer, the remaining elements are not written here.
krv::VectorSP createMatrixLike(const krv::ConstantSP& source, int columns, int rows) {
    const TypeRequest request{source->getType(), source->getExtraParamForType()};
    krv::VectorSP matrix = createMatrix(request, columns, rows, columns);
    if (source->size() > 0) matrix->fill(0, source->size(), source);
    return matrix;
}

krv::DictionarySP createDictionaryLike(const krv::ConstantSP& keys, const krv::ConstantSP& values, bool ordered) {
    const krv::INDEX keyCount = keys->size();
    const krv::INDEX valueCount = values->size();
    // Checked before anything is built: keys and values are paired by position, so 3 keys with 2
    // values would leave a key without a value.
    if (keyCount != valueCount)
        throwDataError("Cannot create a Dictionary from " + std::to_string(keyCount) + " keys and " +
                       std::to_string(valueCount) + " values: the keys and the values must be of the same length.");
    krv::DictionarySP dictionary = createDictionary(TypeRequest{keys->getType(), keys->getExtraParamForType()},
                                                    TypeRequest{values->getType(), values->getExtraParamForType()},
                                                    ordered);
    if (!dictionary->set(keys, values)) throwDataError("Failed to set the keys and values of a Dictionary.");
    return dictionary;
}

krv::ConstantSP createNullConstant(TypeRequest request) {
    // Handled first because HT_NONE must not be cast to an engine type. A new Void is made for
    // each call, unlike the shared one of getVoidConstant.
    if (request.type == HT_NONE || request.type == krv::DT_VOID) return new krv::Void(true, false);
    if (krv::isDecimalType(request.type)) checkDecimalScale(request.type, request.scaleOrZero());
    krv::ConstantSP null = krv::Util::createNullConstant(code(request), request.scaleOrZero());
    if (!null) refuse("a null Constant", request);
    return null;
}

// Each call hands out the same object, so a caller must not change it.
krv::ConstantSP getVoidConstant() { return krv::Expression::void_; }

int encodeTypeRequest(TypeRequest request) { return krv::Util::encodeType(code(request), request.scaleOrZero()); }

krv::ConstantSP castConstant(const krv::ConstantSP& value, TypeRequest request) {
    bool changed = false;
    return castConstantMarked(value, request, changed);
}

krv::ConstantSP castConstantMarked(const krv::ConstantSP& value, TypeRequest request, bool& changed) {
    if (!request.hasType()) return value;
    // Both must match: a DECIMAL32 of scale 2 asked for at scale 4 still goes to the cast.
    if (value->getType() == request.type && value->getExtraParamForType() == request.scale) return value;
    std::vector<krv::ConstantSP> args{value, new krv::Int(encodeTypeRequest(request))};
    krv::ConstantSP result = krv::OperatorImp::cast(pybind_kalvero::getCurrentHeap(), args);
    // Set only after the cast returns, so a throw leaves it as it was. It is not reset to false
    // anywhere here, so one flag can be passed through the casts of several columns and tells
    // whether any was converted.
    changed = true;
    return result;
}

// Casts the whole value at once; only after a refusal are single elements cast again to find the
// one to name.
krv::ConstantSP castCountsInRange(const krv::ConstantSP& value, TypeRequest request,
                                  const std::function<std::string(krv::INDEX)>& describe) {
    try {
        return castConstant(value, request);
    } catch (const krv::RuntimeException&) {
        // Only the error path looks at single elements: a zero count of the
        // source type tells a refusal of the types from one of a value.
        const krv::DATA_TYPE source = value->getType();
        // Casts one element just to see whether the engine accepts it. Its own exception is
        // finished when the lambda returns, so a later bare throw still passes on the error of the
        // whole cast.
        auto refused = [&](const krv::ConstantSP& element) {
            try {
                castConstant(element, request);
                return false;
            } catch (const krv::RuntimeException&) {
                return true;
            }
        };
        if (krv::typeCategory(source) != krv::TEMPORAL || refused(krv::makeIntegralScalar(source, 0))) throw;
        if (value->isScalar()) throwOutOfRange(describe(0), request.type);
        for (krv::INDEX i = 0, n = value->size(); i < n; ++i) {
            krv::ConstantSP element = value->get(i);
            // Nulls are skipped since they carry no count that could be out of range. The search
            // stops at the first refused element, so a good value, a null and a too large value
            // lead to describe(2).
            if (!element->isNull() && refused(element)) throwOutOfRange(describe(i), request.type);
        }
        // No single element was refused, so the engine's own error is passed on.
        throw;
    }
}

bool appendSingleton(const krv::VectorSP& target, const krv::ConstantSP& value) {
    // Size 0 with capacity 1, because a size of 1 would put the value second. The row is filled
    // before the target is touched, so a failure there leaves the target alone.
    krv::VectorSP row = createVector(TypeRequest{krv::DT_ANY, UNSET_SCALE}, 0, 1);
    if (!row->append(value)) return false;
    return target->append(row);
}

}  // namespace converter
