// The data type table: names, storage codes, categories, the INT encoding of
// types with a scale, and the default and null scalar of each type.
#include <cstring>

#include "krv/decimal.h"
#include "krv/scalar.h"
#include "krv/temporal.h"
#include "krv/type_traits.h"
#include "krv/util.h"

namespace krv {

// Answers questions about type codes from one table indexed by the code, and makes the default and
// null scalars. Lookups by code go through scalarInfo, which turns codes out of range and gaps in
// the table into a null pointer. Array types have no entries of their own: their code is the
// element's code plus ARRAY_TYPE_BASE, which the functions here add or take off. encodeType and
// decodeType must agree on one bit layout, and createConstant and createNullConstant differ only
// in the flag they give makeScalar.
int Util::BUF_SIZE = 1024;

namespace {

// Names and storage codes; the other facts of each type are in krv/type_traits.h.
struct TypeInfo {
    const char* name;  // null: the code is not a type
    // The type code this type is stored under. Several types can share one: DATE, MONTH and SECOND
    // are all kept as INT.
    DATA_TYPE raw;
};

// Indexed by type code; constant-initialised, so it is usable during any
// static initialisation.
constexpr TypeInfo TYPE_INFOS[] = {
    {"VOID", DT_VOID},
    {"BOOL", DT_BOOL},
    {"CHAR", DT_CHAR},
    {"SHORT", DT_SHORT},
    {"INT", DT_INT},
    {"LONG", DT_LONG},
    {"DATE", DT_INT},
    {"MONTH", DT_INT},
    {"TIME", DT_INT},
    {"MINUTE", DT_INT},
    {"SECOND", DT_INT},
    {"DATETIME", DT_INT},
    {"TIMESTAMP", DT_TIMESTAMP},
    {"NANOTIME", DT_LONG},
    {"NANOTIMESTAMP", DT_LONG},
    {"FLOAT", DT_FLOAT},
    {"DOUBLE", DT_DOUBLE},
    {"SYMBOL", DT_INT},
    {"STRING", DT_STRING},
    {"UUID", DT_INT128},
    {"FUNCTIONDEF", DT_FUNCTIONDEF},
    {"HANDLE", DT_HANDLE},
    {"CODE", DT_CODE},
    {"DATASOURCE", DT_DATASOURCE},
    {"RESOURCE", DT_RESOURCE},
    {"ANY", DT_ANY},
    {nullptr, DT_VOID},  // 26
    {"DICTIONARY", DT_DICTIONARY},
    {"DATEHOUR", DT_INT},
    {nullptr, DT_VOID},  // 29
    {"IPADDR", DT_INT128},
    {"INT128", DT_INT128},
    {"BLOB", DT_BLOB},
    {nullptr, DT_VOID},  // 33: storage code of DECIMAL32/64 only
    {"COMPLEX", DT_COMPLEX},
    {"POINT", DT_POINT},
    {"DURATION", DT_DURATION},
    {"DECIMAL32", DT_DECIMAL},
    {"DECIMAL64", DT_DECIMAL},
    {"DECIMAL128", DT_DECIMAL128},
    {"OBJECT", DT_OBJECT},
};
// Follows the length of the table. An entry's position is its type code, so an entry put in the
// middle would give every later type a wrong name.
constexpr int TYPE_COUNT = sizeof(TYPE_INFOS) / sizeof(TYPE_INFOS[0]);

// Indexed by the DATA_FORM value, so the order must match that enum; the same goes for
// CATEGORY_NAMES and DATA_CATEGORY.
constexpr const char* FORM_NAMES[] = {"SCALAR", "VECTOR", "PAIR", "MATRIX", "SET", "DICTIONARY", "TABLE"};
constexpr const char* CATEGORY_NAMES[] = {"NOTHING",  "LOGICAL", "INTEGRAL", "FLOATING", "TEMPORAL", "LITERAL",
                                          "SYSTEM",   "MIXED",   "BINARY",   "COMPLEX",  "ARRAY",    "DENARY"};

// Takes an int, so that a code from outside the enum, even a negative one, can be tested before it
// indexes the table.
const TypeInfo* scalarInfo(int type) {
    return (type >= 0 && type < TYPE_COUNT && TYPE_INFOS[type].name) ? &TYPE_INFOS[type] : nullptr;
}

// Element types an array type (64 + element) can be built on: the types with
// a per-element storage.
bool isArrayElementType(int type) {
    const TypeInfo* info = scalarInfo(type);
    if (!info) return false;
    // The info test above has already dropped the gaps, so typeCategory is asked only about codes
    // that have a name.
    switch (typeCategory(type)) {
        case LOGICAL:
        case INTEGRAL:
        case FLOATING:
        case TEMPORAL:
        case LITERAL:
        case BINARY:
        case DENARY:
            return true;
        default:
            return false;
    }
}

bool isValidArrayType(int type) {
    return type >= ARRAY_TYPE_BASE && isArrayElementType(type - ARRAY_TYPE_BASE);
}

// A scalar of `type`: the null when `null`, else the zero / empty value.
ConstantSP makeScalar(DATA_TYPE type, int extraParam, bool null) {
    // extraParam matters only to the decimal types, as their scale. A type with no case gives an
    // empty pointer, which vecimpl::newVector relies on to refuse a boxed vector.
    switch (type) {
        case DT_VOID: return new Void(true, false);
        case DT_BOOL: return new Bool(null ? NULL_BOOL : 0);
        case DT_CHAR: return new Char(null ? NULL_CHAR : 0);
        case DT_SHORT: return new Short(null ? NULL_SHORT : 0);
        case DT_INT: return new Int(null ? NULL_INT : 0);
        case DT_LONG: return new Long(null ? NULL_LONG : 0);
        case DT_DATE: return new Date(null ? NULL_INT : 0);
        case DT_MONTH: return new Month(null ? NULL_INT : 0);
        case DT_TIME: return new Time(null ? NULL_INT : 0);
        case DT_MINUTE: return new Minute(null ? NULL_INT : 0);
        case DT_SECOND: return new Second(null ? NULL_INT : 0);
        case DT_DATETIME: return new DateTime(null ? NULL_INT : 0);
        case DT_DATEHOUR: return new DateHour(null ? NULL_INT : 0);
        case DT_TIMESTAMP: return new Timestamp(null ? NULL_LONG : 0);
        case DT_NANOTIME: return new NanoTime(null ? NULL_LONG : 0);
        case DT_NANOTIMESTAMP: return new NanoTimestamp(null ? NULL_LONG : 0);
        case DT_FLOAT: return new Float(null ? NULL_FLOAT : 0);
        case DT_DOUBLE: return new Double(null ? NULL_DOUBLE : 0);
        // From here to INT128, `null` is not looked at: the default and the null of these types
        // are made the same way.
        case DT_SYMBOL:
        case DT_STRING:
        case DT_BLOB: return new String(type, std::string());
        case DT_UUID: return new Uuid(false);
        case DT_IPADDR: return new IPAddr();
        case DT_INT128: return new Int128();
        case DT_DURATION: return new Duration(DU_NS, null ? NULL_INT : 0);
        case DT_POINT: return null ? new Point(NULL_DOUBLE, NULL_DOUBLE) : new Point(0, 0);
        case DT_DECIMAL32: return new Decimal32(extraParam, null ? NULL_INT : 0);
        case DT_DECIMAL64: return new Decimal64(extraParam, null ? NULL_LONG : 0);
        case DT_DECIMAL128: return new Decimal128(extraParam, null ? NULL_INT128_DECIMAL : 0);
        default: return nullptr;
    }
}

}  // namespace

DATA_CATEGORY Util::getCategory(DATA_TYPE type) {
    // Codes from the base up are settled here, as scalarInfo has no entry for them. An array code
    // on an unsuitable element type gives NOTHING.
    if (type >= ARRAY_TYPE_BASE) return isValidArrayType(type) ? ARRAY : NOTHING;
    return scalarInfo(type) ? typeCategory(type) : NOTHING;
}

DATA_TYPE Util::getRawType(DATA_TYPE type) {
    const TypeInfo* info = scalarInfo(type);
    // Array codes and unknown codes come back unchanged, so the result is not sure to be a known
    // type.
    return info ? info->raw : type;
}

std::string Util::getDataTypeString(DATA_TYPE type) {
    // Must come before the scalar lookup, which would report an array code as UNKNOWN. The code 64
    // + 4 gives "INT[]".
    if (isValidArrayType(type)) return std::string(TYPE_INFOS[type - ARRAY_TYPE_BASE].name) + "[]";
    const TypeInfo* info = scalarInfo(type);
    return info ? info->name : "UNKNOWN";
}

DATA_TYPE Util::getDataType(const std::string& name) {
    size_t n = name.size();
    // More than two characters are required, so that a bare "[]" is not taken as an array with an
    // empty element name.
    bool array = n > 2 && name[n - 2] == '[' && name[n - 1] == ']';
    size_t baseLen = array ? n - 2 : n;
    for (int code = 0; code < TYPE_COUNT; ++code) {
        const char* typeName = TYPE_INFOS[code].name;
        // The match is exact, case included, on the part before any brackets. "INT[]" matches
        // entry 4 and gives 68, while "int" matches nothing.
        if (!typeName || std::strlen(typeName) != baseLen || name.compare(0, baseLen, typeName) != 0) continue;
        if (!array) return static_cast<DATA_TYPE>(code);
        return isArrayElementType(code) ? static_cast<DATA_TYPE>(code + ARRAY_TYPE_BASE) : DT_VOID;
    }
    // An unknown name gives the same result as "VOID", so a caller that must tell them apart has
    // to look at the name.
    return DT_VOID;
}

std::string Util::getDataFormString(DATA_FORM form) {
    if (form < 0 || form >= static_cast<int>(sizeof(FORM_NAMES) / sizeof(FORM_NAMES[0]))) return "UNKNOWN";
    return FORM_NAMES[form];
}

std::string Util::getCategoryName(DATA_CATEGORY category) {
    if (category < 0 || category >= static_cast<int>(sizeof(CATEGORY_NAMES) / sizeof(CATEGORY_NAMES[0])))
        return "UNKNOWN";
    return CATEGORY_NAMES[category];
}

int Util::encodeType(DATA_TYPE type, int scale) {
    // Only decimals and arrays of them carry a scale. Any other type is returned as it is and its
    // scale is dropped.
    if (!isDecimalType(arrayElementType(type))) return type;
    unsigned s = scale < 0 ? 0u : static_cast<unsigned>(scale) & 0x7fffu;
    // The top bit marks an encoded value, the next 15 bits hold the scale and the low 16 the type.
    // DECIMAL32 (37) with scale 4 gives 0x80040025, a negative int. A negative scale is stored as
    // 0.
    return static_cast<int>(0x80000000u | (s << 16) | (static_cast<unsigned>(type) & 0xffffu));
}

void Util::decodeType(int encoded, DATA_TYPE& type, int& scale) {
    auto bits = static_cast<unsigned>(encoded);
    // Only the top bit tells the two layouts apart, so a plain type code must not be negative.
    if (bits & 0x80000000u) {
        type = static_cast<DATA_TYPE>(bits & 0xffffu);
        scale = static_cast<int>((bits >> 16) & 0x7fffu);
    } else {
        type = static_cast<DATA_TYPE>(encoded);
        scale = 0;
    }
}

ConstantSP Util::createConstant(DATA_TYPE type, int extraParam) { return makeScalar(type, extraParam, false); }

ConstantSP Util::createNullConstant(DATA_TYPE type, int extraParam) { return makeScalar(type, extraParam, true); }

}  // namespace krv
