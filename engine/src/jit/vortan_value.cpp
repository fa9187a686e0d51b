/*
 * Implements a tagged value for compiled code: kind_ tells which member of payload_ is in use, a
 * raw number or, for COUNTER, a counted pointer to a Constant. Storing an object takes a reference
 * that releaseHeld later drops, and toConstantSP boxes either form again. The tables and the
 * switch translate between kinds and data types.
 */
#include "krv/jit/vortan_value.h"

#include "krv/decimal.h"
#include "krv/exceptions.h"
#include "krv/scalar.h"
#include "krv/type_traits.h"
#include "krv/util.h"

namespace krv {
namespace Vortan {

namespace {

// Indexed by kind, so the order must follow the kinds' values. There are 13 names but 12 types
// below, because COUNTER has no single data type.
constexpr const char* KIND_NAMES[] = {"BOOL", "CHAR",   "SHORT", "INT",   "LONG",      "TIME",   "TIMESTAMP",
                                      "SECOND", "DATE", "FLOAT", "DOUBLE", "DECIMAL64", "COUNTER"};
constexpr DATA_TYPE KIND_TYPES[] = {DT_BOOL,   DT_CHAR, DT_SHORT, DT_INT,    DT_LONG,      DT_TIME,
                                    DT_TIMESTAMP, DT_SECOND, DT_DATE, DT_FLOAT, DT_DOUBLE, DT_DECIMAL64};

}  // namespace

std::string ValueTypeToString(int kind) {
    return kind >= BOOL && kind <= COUNTER ? KIND_NAMES[kind] : "UNKNOWN";
}

// The strict bound keeps COUNTER from reading past KIND_TYPES; it gives DT_VOID, like a kind out
// of range.
DATA_TYPE valueTypeToDataType(int kind) { return kind >= BOOL && kind < COUNTER ? KIND_TYPES[kind] : DT_VOID; }

int dataTypeToValueType(DATA_TYPE type) {
    // Every boxed value read by compiled code passes here: a switch, not a search.
    switch (type) {
        case DT_BOOL: return BOOL;
        case DT_CHAR: return CHAR;
        case DT_SHORT: return SHORT;
        case DT_INT: return INT;
        case DT_LONG: return LONG;
        case DT_TIME: return TIME;
        case DT_TIMESTAMP: return TIMESTAMP;
        case DT_SECOND: return SECOND;
        case DT_DATE: return DATE;
        case DT_FLOAT: return FLOAT;
        case DT_DOUBLE: return DOUBLE;
        case DT_DECIMAL64: return DECIMAL64;
        default: return COUNTER;
    }
}

// Needs a non-null payload_.obj, as the pointer is used untested. The object is deleted only when
// decRef reports that this was the last reference.
void VortanValue::releaseHeld() noexcept {
    Constant* held = payload_.obj;
    payload_.obj = nullptr;
    if (held->decRef()) delete held;
}

void VortanValue::clear() noexcept {
    // Must precede the zeroing of payload_, or the held pointer would be lost with its reference
    // still counted.
    release();
    kind_ = 0;
    flags_ = 0;
    payload_.l = 0;
}

void VortanValue::setObject(const ConstantSP& value) {
    Constant* p = value.get();
    // Taken before release(), because value may live inside the object now held, and dropping that
    // first could free p.
    if (p) p->incRef();
    release();
    kind_ = COUNTER;
    flags_ = 0;
    payload_.l = 0;
    payload_.obj = p;
}

void VortanValue::setNull() {
    if (kind_ == COUNTER) {
        if (payload_.obj && payload_.obj->isScalar()) {
            ConstantSP null = Util::createNullConstant(payload_.obj->getType(), payload_.obj->getExtraParamForType());
            if (null) setObject(null);
        }
        // Set after setObject, which clears flags_. An empty or non-scalar object keeps its
        // payload and gets only the flag.
        flags_ |= FLAG_NULL;
        return;
    }
    DATA_TYPE type = valueTypeToDataType(kind_);
    if (type == DT_VOID) throw RuntimeException("VortanValue::setNull not support type: " + ValueTypeToString(kind_));
    visitRawType(type, [this](auto tag) {
        using T = typename decltype(tag)::type;
        if constexpr (std::is_same<T, char>::value) payload_.b = nullOf<char>();
        else if constexpr (std::is_same<T, short>::value) payload_.s = nullOf<short>();
        else if constexpr (std::is_same<T, int>::value) payload_.i = nullOf<int>();
        else if constexpr (std::is_same<T, long long>::value) payload_.l = nullOf<long long>();
        else if constexpr (std::is_same<T, float>::value) payload_.f = nullOf<float>();
        else if constexpr (std::is_same<T, double>::value) payload_.d = nullOf<double>();
    });
    flags_ |= FLAG_NULL;
}

ConstantSP VortanValue::toConstantSP(bool copy) const {
    if (kind_ == COUNTER) {
        if (!payload_.obj) return ConstantSP();
        // Without copy the result shares the held object, so a change made through it shows here
        // too.
        return copy ? payload_.obj->getValue() : ConstantSP(payload_.obj);
    }
    DATA_TYPE type = valueTypeToDataType(kind_);
    if (type == DT_VOID) throw RuntimeException("VortanValue::toConstantSP not support type: " + ValueTypeToString(kind_));
    // Tested before the numeric conversions, so a null is built from the type and scale and the
    // payload is not read as a value.
    if (isNull()) return Util::createNullConstant(type, getScale());
    if (kind_ == DECIMAL64) return new Decimal64(getScale(), payload_.l);
    if (isFloatingKind(kind_)) return makeFloatingScalar(type, getFloating());
    return makeIntegralScalar(type, getInteger());
}

}  // namespace Vortan
}  // namespace krv
