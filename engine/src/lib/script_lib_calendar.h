// Whole-column kernels shared by the calendar built-ins
// (script_lib_calendar*.cpp): read a temporal scalar or vector a block at a
// time as raw counts, map each non-null count, and write the result type.
#pragma once

#include <string>
#include <vector>

#include "lib/calendar_math.h"
#include "krv/interrupt.h"
#include "krv/util.h"
#include "lib/script_lib.h"

namespace krv {
namespace lib {
namespace calendar {

inline void requireTemporal(const ConstantSP& v, const char* function) {
    if (!v || v->getCategory() != TEMPORAL || !(v->isScalar() || v->isVector())) {
        throw RuntimeException(std::string(function) + ": the argument must be a temporal scalar or vector.");
    }
}

inline void requireDate(const ConstantSP& v, const char* function) {
    requireTemporal(v, function);
    if (!hasDate(v->getType()) || v->getType() == DT_MONTH) {
        throw RuntimeException(std::string(function) + ": the argument must hold a date.");
    }
}

inline void requireTime(const ConstantSP& v, const char* function) {
    requireTemporal(v, function);
    if (!hasTime(v->getType())) throw RuntimeException(std::string(function) + ": the argument must hold a time of day.");
}

// Maps every non-null raw count of `v` to f(raw) of storage type T (char,
// int or long long) in a result of `type`; nulls stay null, and a result
// equal to T's null is null.
template <class T, class F>
ConstantSP mapCounts(const ConstantSP& v, DATA_TYPE type, F&& f) {
    constexpr T nullValue = StorageNull<T>::NULL_VALUE;
    if (v->isScalar()) {
        ConstantSP out = Util::createNullConstant(type);
        if (!v->isNull()) {
            T r = f(v->getLong());
            if (r != nullValue) {
                if constexpr (sizeof(T) == 1) {
                    out->setBool(r);
                } else {
                    out->setLong(r);
                }
            }
        }
        return out;
    }
    const INDEX n = v->size();
    VectorSP out = Util::createVector(type, n);
    T* data = static_cast<T*>(out->getDataArray());
    long long raw[CHUNK];
    bool hasNull = false;
    // A conversion between zones can take a lookup of the zone's rules each.
    const BlockChecks checks;
    for (INDEX start = 0; start < n; start += CHUNK) {
        checks.check();
        const int count = static_cast<int>(std::min<INDEX>(CHUNK, n - start));
        static_cast<const Vector*>(v.get())->getLong(start, count, raw);
        for (int i = 0; i < count; ++i) {
            T r = raw[i] == NULL_LONG ? nullValue : f(raw[i]);
            hasNull |= r == nullValue;
            data[start + i] = r;
        }
    }
    out->setNullFlag(hasNull);
    return out;
}

// The day of a raw count of a date-carrying type (MONTH: its first day).
inline long long daysOf(DATA_TYPE type, long long raw) {
    if (type == DT_MONTH) return daysFromCivil(floorDiv(raw, 12LL), static_cast<int>(floorMod(raw, 12LL)) + 1, 1);
    return type == DT_DATE ? raw : floorDiv(raw, unitsPerDay(type));
}

// Nanoseconds since midnight of a raw count of a type with a time of day.
inline long long nanosOfDay(DATA_TYPE type, long long raw) {
    const long long perDay = unitsPerDay(type);
    return (perDay > 0 ? floorMod(raw, perDay) : raw) * nanosPerUnit(type);
}

// Maps the day of each count to a new day, written back in the input's type
// at midnight; the result keeps the input's type.
template <class F>
ConstantSP mapDays(const ConstantSP& v, F&& f) {
    const DATA_TYPE type = v->getType();
    const long long perDay = unitsPerDay(type);
    return Util::getRawType(type) == DT_INT ? mapCounts<int>(v, type, [&](long long raw) {
        return static_cast<int>(f(daysOf(type, raw)) * perDay);
    })
                              : mapCounts<long long>(v, type, [&](long long raw) { return f(daysOf(type, raw)) * perDay; });
}

// An optional integer argument in [lo, hi]; `fallback` when absent.
inline long long optionalInt(std::vector<ConstantSP>& args, size_t at, long long fallback, long long lo, long long hi,
                             const char* function, const char* what) {
    if (args.size() <= at || !args[at] || args[at]->isNothing() ||
        (args[at]->isScalar() && args[at]->getType() == DT_VOID)) {
        return fallback;
    }
    const ConstantSP& a = args[at];
    if (!a->isScalar() || a->getCategory() != INTEGRAL || a->isNull() || a->getLong() < lo || a->getLong() > hi) {
        throw RuntimeException(std::string(function) + ": " + what + " must be an integer from " + std::to_string(lo) +
                               " to " + std::to_string(hi) + ".");
    }
    return a->getLong();
}

// An optional date argument (any date-carrying temporal scalar) as days;
// `present` says whether it was given.
inline long long optionalDay(std::vector<ConstantSP>& args, size_t at, bool& present, const char* function,
                             const char* what) {
    present = false;
    if (args.size() <= at || !args[at] || args[at]->isNothing() ||
        (args[at]->isScalar() && args[at]->getType() == DT_VOID)) {
        return 0;
    }
    const ConstantSP& a = args[at];
    if (!a->isScalar() || a->getCategory() != TEMPORAL || !hasDate(a->getType()) || a->isNull()) {
        throw RuntimeException(std::string(function) + ": " + what + " must be a date.");
    }
    present = true;
    return daysOf(a->getType(), a->getLong());
}

// X moved by n business days, for temporalAdd's unit "B"
// (script_lib_calendar_offsets.cpp).
ConstantSP addBusinessDays(const ConstantSP& x, long long n);

}  // namespace calendar
}  // namespace lib
}  // namespace krv
