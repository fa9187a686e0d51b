// Basic codes and sentinels of the engine's value model.
#pragma once

#include <cfloat>
#include <climits>
#include <cstdint>
#include <string>

namespace krv {

using INDEX = int;
using int128 = __int128;
using KalvString = std::string;

// The fixed underlying type int lets a DATA_TYPE hold array codes that no enumerator names. Scalar
// codes must stay below ARRAY_TYPE_BASE, which also sizes the facts table; a code without a row in
// KRV_DATA_TYPES, such as 26 or 33, reads as NOTHING with width 0.
enum DATA_TYPE : int {
    DT_VOID = 0,
    DT_BOOL = 1,
    DT_CHAR = 2,
    DT_SHORT = 3,
    DT_INT = 4,
    DT_LONG = 5,
    DT_DATE = 6,
    DT_MONTH = 7,
    DT_TIME = 8,
    DT_MINUTE = 9,
    DT_SECOND = 10,
    DT_DATETIME = 11,
    DT_TIMESTAMP = 12,
    DT_NANOTIME = 13,
    DT_NANOTIMESTAMP = 14,
    DT_FLOAT = 15,
    DT_DOUBLE = 16,
    DT_SYMBOL = 17,
    DT_STRING = 18,
    DT_UUID = 19,
    DT_FUNCTIONDEF = 20,
    DT_HANDLE = 21,
    DT_CODE = 22,
    DT_DATASOURCE = 23,
    DT_RESOURCE = 24,
    DT_ANY = 25,
    DT_DICTIONARY = 27,
    DT_DATEHOUR = 28,
    DT_IPADDR = 30,
    DT_INT128 = 31,
    DT_BLOB = 32,
    DT_DECIMAL = 33,  // storage code of DECIMAL32/64 (unit length 4 or 8); not a value type
    DT_COMPLEX = 34,
    DT_POINT = 35,
    DT_DURATION = 36,
    DT_DECIMAL32 = 37,
    DT_DECIMAL64 = 38,
    DT_DECIMAL128 = 39,
    DT_OBJECT = 40,
    // An array type is this base plus its element code: an INT array is 64 + 4 = 68.
    ARRAY_TYPE_BASE = 64,
};

enum DATA_FORM : int {
    DF_SCALAR = 0,
    DF_VECTOR = 1,
    DF_PAIR = 2,
    DF_MATRIX = 3,
    DF_SET = 4,
    DF_DICTIONARY = 5,
    DF_TABLE = 6,
};

// No row of KRV_DATA_TYPES uses ARRAY, so typeCategory gives NOTHING for an array code.
enum DATA_CATEGORY : int {
    NOTHING = 0,
    LOGICAL = 1,
    INTEGRAL = 2,
    FLOATING = 3,
    TEMPORAL = 4,
    LITERAL = 5,
    SYSTEM = 6,
    MIXED = 7,
    BINARY = 8,
    COMPLEX = 9,
    ARRAY = 10,
    DENARY = 11,
};

// Null sentinels as stored.
constexpr char NULL_BOOL = static_cast<char>(-128);
// BOOL shares char storage, so nullOf<char>() yields this value for both; NULL_BOOL must stay
// equal to it.
constexpr char NULL_CHAR = static_cast<char>(-128);
constexpr short NULL_SHORT = SHRT_MIN;
// fitsUnit needs the integer nulls to be their type's minimum: -(INT_MIN + 1) gives the upper
// bound 2147483647 without overflow.
constexpr int NULL_INT = INT_MIN;
constexpr long long NULL_LONG = LLONG_MIN;
// The lowest finite value rather than a NaN, so a null can be found with ==.
constexpr float NULL_FLOAT = -FLT_MAX;
constexpr double NULL_DOUBLE = -DBL_MAX;
// The shift is done unsigned because 2^127 does not fit in int128; the cast gives its minimum,
// -2^127.
constexpr int128 NULL_INT128_DECIMAL = static_cast<int128>(static_cast<unsigned __int128>(1) << 127);

inline bool isArrayType(int type) { return type >= ARRAY_TYPE_BASE; }
// 68 gives 4 (DT_INT); a code below the base comes back unchanged.
inline DATA_TYPE arrayElementType(int type) {
    return static_cast<DATA_TYPE>(type >= ARRAY_TYPE_BASE ? type - ARRAY_TYPE_BASE : type);
}

class Constant;
class Vector;
class Table;
class Dictionary;
class Set;
class Heap;
class SymbolBase;
class FunctionDef;

template <class T> class ObjectPtr;
template <class T> class SmartPointer;

using ConstantSP = ObjectPtr<Constant>;
using VectorSP = ObjectPtr<Vector>;
using TableSP = ObjectPtr<Table>;
using DictionarySP = ObjectPtr<Dictionary>;
using SetSP = ObjectPtr<Set>;
using FunctionDefSP = ObjectPtr<FunctionDef>;
using SymbolBaseSP = SmartPointer<SymbolBase>;

}  // namespace krv
