// Civil calendar arithmetic on the raw counts of the temporal types: days
// since 1970-01-01 to (year, month, day) and back (proleptic Gregorian,
// branch-light so whole columns vectorise), and the split of a count into
// its day and its time of day.
#pragma once

#include "core/int_math.h"
#include "krv/type_traits.h"
#include "krv/types.h"

namespace krv {
namespace lib {
namespace calendar {

constexpr long long NANOS_PER_SECOND = 1000000000LL;

inline bool isLeap(long long y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

inline int daysInMonth(long long y, int m) {
    static constexpr int DAYS[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && isLeap(y) ? 29 : DAYS[m - 1];
}

// Days since 1970-01-01 of a date.
inline long long daysFromCivil(long long y, int m, int d) {
    y -= m <= 2;
    const long long era = (y >= 0 ? y : y - 399) / 400;
    const long long yoe = y - era * 400;
    const long long doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const long long doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

// The date of a count of days since 1970-01-01.
inline void civilFromDays(long long z, long long& y, int& m, int& d) {
    z += 719468;
    const long long era = (z >= 0 ? z : z - 146096) / 146097;
    const long long doe = z - era * 146097;
    const long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const long long mp = (5 * doy + 2) / 153;
    d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    y = yoe + era * 400 + (m <= 2);
}

// Monday is 0.
inline int weekdayOfDays(long long days) { return static_cast<int>(floorMod(days + 3, 7LL)); }

// Whether a temporal type carries a date, and whether a time of day.
inline bool hasDate(DATA_TYPE t) {
    return t == DT_DATE || t == DT_MONTH || t == DT_DATEHOUR || t == DT_DATETIME || t == DT_TIMESTAMP ||
           t == DT_NANOTIMESTAMP;
}
inline bool hasTime(DATA_TYPE t) { return t != DT_DATE && t != DT_MONTH; }

// Raw units of a date-carrying type per day (0 for MONTH).
inline long long unitsPerDay(DATA_TYPE t) {
    switch (t) {
        case DT_DATE: return 1;
        case DT_DATEHOUR: return 24;
        case DT_DATETIME: return 86400;
        case DT_TIMESTAMP: return MILLIS_PER_DAY;
        case DT_NANOTIMESTAMP: return NANOS_PER_DAY;
        default: return 0;
    }
}

// Nanoseconds per raw unit of a type carrying a time of day.
inline long long nanosPerUnit(DATA_TYPE t) {
    switch (t) {
        case DT_DATEHOUR: return 3600 * NANOS_PER_SECOND;
        case DT_DATETIME:
        case DT_SECOND: return NANOS_PER_SECOND;
        case DT_TIMESTAMP:
        case DT_TIME: return 1000000;
        case DT_MINUTE: return 60 * NANOS_PER_SECOND;
        default: return 1;  // NANOTIME, NANOTIMESTAMP
    }
}

}  // namespace calendar
}  // namespace lib
}  // namespace krv
