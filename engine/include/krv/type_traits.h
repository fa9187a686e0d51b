// The facts about each data type, in one place: its storage unit (the C type
// a vector stores per element), the null sentinel of that unit, its category,
// its storage width and, for temporal types, the length of its unit in
// nanoseconds and how its count relates to the epoch.
//
//   TypeTraits<DT_X>        the facts of one type at compile time
//   typeFacts(type)         the same facts of a runtime type code
//   nullOf<T>()             the null sentinel of a storage unit type
//   visitRawType(type, f)   calls f(RawTag<T>{}) with T the storage unit of a
//                           runtime type (RawTag<void> when it has none), so
//                           code over many types is one template plus one dispatch
//
// Storage units: BOOL and CHAR char, SHORT short, INT and the int-based
// temporal types int, LONG and the 64-bit temporal types long long, FLOAT
// float, DOUBLE double, SYMBOL int (positions into its symbol base), STRING
// and BLOB KalvString (null: the empty text), UUID, IPADDR and INT128 uint128
// (null: 16 zero bytes), DECIMAL32/64/128 int, long long, int128 (unscaled).
#pragma once

#include <type_traits>

#include "krv/types.h"

namespace krv {

using uint128 = unsigned __int128;

// How the count of a temporal type relates to the epoch.
enum class TemporalEpoch : unsigned char {
    NONE,            // not temporal
    SINCE_EPOCH,     // units since 1970.01.01T00:00:00 (negative before it)
    TIME_OF_DAY,     // units since midnight, no date
    MONTHS_SINCE_0,  // months since January of year 0 (year*12 + month-1); no fixed length
};

constexpr long long NANOS_PER_SECOND = 1000000000LL;
constexpr long long NANOS_PER_MINUTE = 60 * NANOS_PER_SECOND;
constexpr long long NANOS_PER_HOUR = 3600 * NANOS_PER_SECOND;
constexpr long long NANOS_PER_DAY = 86400 * NANOS_PER_SECOND;
constexpr long long MILLIS_PER_DAY = 86400000LL;

// ---- null sentinels of the storage units ------------------------------------------

template <class T> struct StorageNull {};  // no fixed-width null (void, KalvString)
template <> struct StorageNull<char> { static constexpr char NULL_VALUE = NULL_CHAR; };
template <> struct StorageNull<short> { static constexpr short NULL_VALUE = NULL_SHORT; };
template <> struct StorageNull<int> { static constexpr int NULL_VALUE = NULL_INT; };
template <> struct StorageNull<long long> { static constexpr long long NULL_VALUE = NULL_LONG; };
template <> struct StorageNull<float> { static constexpr float NULL_VALUE = NULL_FLOAT; };
template <> struct StorageNull<double> { static constexpr double NULL_VALUE = NULL_DOUBLE; };
template <> struct StorageNull<int128> { static constexpr int128 NULL_VALUE = NULL_INT128_DECIMAL; };
template <> struct StorageNull<uint128> { static constexpr uint128 NULL_VALUE = 0; };

template <class T> constexpr T nullOf() { return StorageNull<T>::NULL_VALUE; }

// True when a non-null value `v` is representable in the signed integer unit T
// (whose minimum is its null).
template <class T, class V> constexpr bool fitsUnit(V v) {
    return v > nullOf<T>() && v <= -(nullOf<T>() + 1);
}

// Bytes of a storage unit (0 for none and for texts).
template <class T> constexpr int unitWidth() {
    if constexpr (std::is_void<T>::value || std::is_same<T, KalvString>::value) return 0;
    else return static_cast<int>(sizeof(T));
}

// ---- the type table -------------------------------------------------------------------

// X(type, storage unit, category, nanoseconds per unit, epoch relation)
#define KRV_DATA_TYPES(X)                                                                      \
    X(DT_VOID, void, NOTHING, 0, NONE)                                                         \
    X(DT_BOOL, char, LOGICAL, 0, NONE)                                                         \
    X(DT_CHAR, char, INTEGRAL, 0, NONE)                                                        \
    X(DT_SHORT, short, INTEGRAL, 0, NONE)                                                      \
    X(DT_INT, int, INTEGRAL, 0, NONE)                                                          \
    X(DT_LONG, long long, INTEGRAL, 0, NONE)                                                   \
    X(DT_DATE, int, TEMPORAL, NANOS_PER_DAY, SINCE_EPOCH)                                      \
    X(DT_MONTH, int, TEMPORAL, 0, MONTHS_SINCE_0)                                              \
    X(DT_TIME, int, TEMPORAL, 1000000LL, TIME_OF_DAY)                                          \
    X(DT_MINUTE, int, TEMPORAL, NANOS_PER_MINUTE, TIME_OF_DAY)                                 \
    X(DT_SECOND, int, TEMPORAL, NANOS_PER_SECOND, TIME_OF_DAY)                                 \
    X(DT_DATETIME, int, TEMPORAL, NANOS_PER_SECOND, SINCE_EPOCH)                               \
    X(DT_TIMESTAMP, long long, TEMPORAL, 1000000LL, SINCE_EPOCH)                               \
    X(DT_NANOTIME, long long, TEMPORAL, 1, TIME_OF_DAY)                                        \
    X(DT_NANOTIMESTAMP, long long, TEMPORAL, 1, SINCE_EPOCH)                                   \
    X(DT_FLOAT, float, FLOATING, 0, NONE)                                                      \
    X(DT_DOUBLE, double, FLOATING, 0, NONE)                                                    \
    X(DT_SYMBOL, int, LITERAL, 0, NONE)                                                        \
    X(DT_STRING, KalvString, LITERAL, 0, NONE)                                                 \
    X(DT_UUID, uint128, BINARY, 0, NONE)                                                       \
    X(DT_FUNCTIONDEF, void, SYSTEM, 0, NONE)                                                   \
    X(DT_HANDLE, void, SYSTEM, 0, NONE)                                                        \
    X(DT_CODE, void, SYSTEM, 0, NONE)                                                          \
    X(DT_DATASOURCE, void, SYSTEM, 0, NONE)                                                    \
    X(DT_RESOURCE, void, SYSTEM, 0, NONE)                                                      \
    X(DT_ANY, void, MIXED, 0, NONE)                                                            \
    X(DT_DICTIONARY, void, SYSTEM, 0, NONE)                                                    \
    X(DT_DATEHOUR, int, TEMPORAL, NANOS_PER_HOUR, SINCE_EPOCH)                                 \
    X(DT_IPADDR, uint128, BINARY, 0, NONE)                                                     \
    X(DT_INT128, uint128, BINARY, 0, NONE)                                                     \
    X(DT_BLOB, KalvString, LITERAL, 0, NONE)                                                   \
    X(DT_COMPLEX, void, COMPLEX, 0, NONE)                                                      \
    X(DT_POINT, void, COMPLEX, 0, NONE)                                                        \
    X(DT_DURATION, void, SYSTEM, 0, NONE)                                                      \
    X(DT_DECIMAL32, int, DENARY, 0, NONE)                                                      \
    X(DT_DECIMAL64, long long, DENARY, 0, NONE)                                                \
    X(DT_DECIMAL128, int128, DENARY, 0, NONE)                                                  \
    X(DT_OBJECT, void, SYSTEM, 0, NONE)

template <DATA_TYPE TYPE> struct TypeTraits;  // defined for every type code of the table

#define KRV_TYPE_TRAITS_(TYPE_, STORAGE_, CATEGORY_, NANOS_, EPOCH_)                   \
    template <> struct TypeTraits<TYPE_> : StorageNull<STORAGE_> {                     \
        using StorageType = STORAGE_;                                                  \
        static constexpr DATA_TYPE TYPE = TYPE_;                                       \
        static constexpr DATA_CATEGORY CATEGORY = CATEGORY_;                           \
        static constexpr int WIDTH = unitWidth<STORAGE_>();                            \
        static constexpr long long NANOS_PER_UNIT = NANOS_;                            \
        static constexpr TemporalEpoch EPOCH = TemporalEpoch::EPOCH_;                  \
    };
KRV_DATA_TYPES(KRV_TYPE_TRAITS_)
#undef KRV_TYPE_TRAITS_

// The facts of a runtime type code. Codes that name no type (and array
// types) have category NOTHING and width 0.
struct TypeFacts {
    DATA_CATEGORY category = NOTHING;
    int width = 0;                // bytes per element of fixed-width storage; 0 otherwise
    long long nanosPerUnit = 0;   // temporal types with a fixed unit; 0 otherwise (MONTH too)
    TemporalEpoch epoch = TemporalEpoch::NONE;
};

namespace typeimpl {

constexpr TypeFacts factsByCode(int type) {
    switch (type) {
#define KRV_TYPE_FACTS_(TYPE_, STORAGE_, CATEGORY_, NANOS_, EPOCH_) \
    case TYPE_: return TypeFacts{CATEGORY_, unitWidth<STORAGE_>(), NANOS_, TemporalEpoch::EPOCH_};
        KRV_DATA_TYPES(KRV_TYPE_FACTS_)
#undef KRV_TYPE_FACTS_
        default: return TypeFacts{};
    }
}

struct FactsTable {
    TypeFacts facts[ARRAY_TYPE_BASE];
};

constexpr FactsTable makeFactsTable() {
    FactsTable table{};
    for (int code = 0; code < ARRAY_TYPE_BASE; ++code) table.facts[code] = factsByCode(code);
    return table;
}

inline constexpr FactsTable FACTS_TABLE = makeFactsTable();

}  // namespace typeimpl

constexpr TypeFacts typeFacts(int type) {
    return type >= 0 && type < ARRAY_TYPE_BASE ? typeimpl::FACTS_TABLE.facts[type] : TypeFacts{};
}
constexpr DATA_CATEGORY typeCategory(int type) { return typeFacts(type).category; }
constexpr int typeWidth(int type) { return typeFacts(type).width; }
constexpr long long nanosPerUnit(int type) { return typeFacts(type).nanosPerUnit; }
constexpr TemporalEpoch temporalEpoch(int type) { return typeFacts(type).epoch; }
constexpr bool isTimeOfDayType(int type) { return temporalEpoch(type) == TemporalEpoch::TIME_OF_DAY; }
// The units of one day of a time of day (TIME, MINUTE, SECOND, NANOTIME),
// whose counts a shift keeps in [0, this); 0 for every other type.
constexpr long long unitsInDay(int type) {
    return isTimeOfDayType(type) ? NANOS_PER_DAY / nanosPerUnit(type) : 0;
}
constexpr bool isDecimalType(int type) { return typeCategory(type) == DENARY; }

// ---- the dispatcher ---------------------------------------------------------------------

template <class T> struct RawTag {
    using type = T;
};

// Calls f(RawTag<T>{}) with T the storage unit of `type` and returns what f
// returns; types without a storage unit (and codes that name no type) give
// f(RawTag<void>{}). f is instantiated once per storage unit, not per type.
template <class F>
decltype(auto) visitRawType(DATA_TYPE type, F&& f) {
    switch (type) {
#define KRV_VISIT_CASE_(TYPE_, STORAGE_, CATEGORY_, NANOS_, EPOCH_) \
    case TYPE_: return f(RawTag<STORAGE_>{});
        KRV_DATA_TYPES(KRV_VISIT_CASE_)
#undef KRV_VISIT_CASE_
        default: return f(RawTag<void>{});
    }
}

// True when a non-null value is representable in the storage unit of `type`,
// a type stored as a signed integer (BOOL, CHAR, SHORT, INT, LONG, the
// temporal types, the decimals as unscaled values); false for other types.
inline bool fitsType(int128 v, DATA_TYPE type) {
    return visitRawType(type, [v](auto tag) {
        using T = typename decltype(tag)::type;
        if constexpr (std::is_same<T, char>::value || std::is_same<T, short>::value || std::is_same<T, int>::value ||
                      std::is_same<T, long long>::value || std::is_same<T, int128>::value)
            return fitsUnit<T>(v);
        else return false;
    });
}

// True when a temporal count moved by a shift (+, -, temporalAdd) is in the
// range of `type`: representable in its storage, and inside one day for a
// time of day (23:59:59.999 + 1 is past TIME's range, not 24:00:00.000).
inline bool fitsShift(int128 v, DATA_TYPE type) {
    const long long day = unitsInDay(type);
    return day > 0 ? v >= 0 && v < day : fitsType(v, type);
}

}  // namespace krv
