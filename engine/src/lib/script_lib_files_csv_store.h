// Field texts stored into the columns of the CSV reader: as the column's
// type reads them, or checked against the kinds of the column's first
// records.
#pragma once

#include <climits>
#include <cmath>
#include <string>

#include "krv/exceptions.h"
#include "krv/temporal.h"
#include "krv/type_traits.h"
#include "krv/types.h"
#include "krv/util.h"
#include "lib/script_lib_files_csv_fields.h"

namespace krv {
namespace files {
namespace csv {

// The day count of a column's last date (a column's times mostly share their days).
struct LastDay {
    int key = -1;  // yyyymmdd
    int days = 0;
};

// storeChecked for a DATE, DATETIME, TIMESTAMP or NANOTIMESTAMP column and
// a text in the common layout, with the kinds `classify` gives it: 1
// stored, 0 it does not read as `kinds`, -1 not that layout or not a
// valid time (the general path decides).
inline int storeDateTime(void* data, DATA_TYPE type, unsigned kinds, INDEX row, const char* s, size_t n,
                         LastDay& lastDay) {
    DateTimeParts t;
    if (!readDateTimeLayout(s, n, t)) return -1;
    const int key = t.y * 10000 + t.mo * 100 + t.d;
    if (key != lastDay.key) lastDay = LastDay{key, Util::countDays(t.y, t.mo, t.d)};
    const long long days = lastDay.days;
    if (days == NULL_INT || (t.clock && (t.h >= 24 || t.mi >= 60 || t.s >= 60))) return -1;
    const long long seconds = days * 86400 + t.h * 3600LL + t.mi * 60LL + t.s;
    const int128 nanos = static_cast<int128>(seconds) * NANOS_PER_SECOND + t.nanos;
    auto fitsInt = [](long long v) { return v > INT_MIN && v <= INT_MAX; };
    auto fitsLong = [](int128 v) { return v > NULL_LONG && v <= LLONG_MAX; };
    unsigned reads;  // what classify gives the text
    if (!t.clock) {
        reads = bit(K_DATE) | bit(K_DATETIME) | bit(K_TIMESTAMP) | bit(K_NANOTIMESTAMP) | bit(K_STRING);
    } else if (t.fracDigits == 0) {
        if (!fitsInt(seconds)) return -1;
        reads = bit(K_DATETIME) | bit(K_TIMESTAMP) | bit(K_NANOTIMESTAMP) | bit(K_STRING);
    } else if (t.fracDigits <= 3) {
        reads = bit(K_TIMESTAMP) | bit(K_NANOTIMESTAMP) | bit(K_STRING);
    } else {
        if (!fitsLong(nanos)) return -1;
        reads = bit(K_NANOTIMESTAMP) | bit(K_STRING);
    }
    if ((reads & kinds) != kinds) return 0;
    switch (type) {
        case DT_DATE: static_cast<int*>(data)[row] = static_cast<int>(days); break;
        case DT_DATETIME: static_cast<int*>(data)[row] = fitsInt(seconds) ? static_cast<int>(seconds) : NULL_INT; break;
        case DT_TIMESTAMP:
            static_cast<long long*>(data)[row] = seconds * 1000 + t.nanos / 1000000;
            break;
        default:
            static_cast<long long*>(data)[row] = fitsLong(nanos) ? static_cast<long long>(nanos) : NULL_LONG;
            break;
    }
    return 1;
}

inline void store(void* data, DATA_TYPE type, INDEX row, const char* s, size_t n) {
    long long l;
    double d;
    switch (type) {
        case DT_BOOL:
            static_cast<char*>(data)[row] = n == 0                        ? NULL_BOOL
                                            : equalsNoCase(s, n, "true")  ? 1
                                            : equalsNoCase(s, n, "false") ? 0
                                            : parseLong(s, n, l)          ? (l != 0)
                                                                          : NULL_BOOL;
            return;
        case DT_CHAR:
            static_cast<char*>(data)[row] = parseLong(s, n, l) && l > -128 && l <= 127 ? static_cast<char>(l) : NULL_CHAR;
            return;
        case DT_SHORT:
            static_cast<short*>(data)[row] = parseLong(s, n, l) && l > SHRT_MIN && l <= SHRT_MAX ? static_cast<short>(l)
                                                                                                  : NULL_SHORT;
            return;
        case DT_INT:
            static_cast<int*>(data)[row] = parseLong(s, n, l) && l > INT_MIN && l <= INT_MAX ? static_cast<int>(l) : NULL_INT;
            return;
        case DT_LONG:
            static_cast<long long*>(data)[row] = parseLong(s, n, l) ? l : NULL_LONG;
            return;
        // Stored as the vectors store them: NaN and an infinity (a text of
        // one, or a value past FLOAT's range) are the null.
        case DT_FLOAT: {
            const float f = parseDouble(s, n, d) ? static_cast<float>(d) : NULL_FLOAT;
            static_cast<float*>(data)[row] = std::isfinite(f) ? f : NULL_FLOAT;
            return;
        }
        case DT_DOUBLE:
            static_cast<double*>(data)[row] = parseDouble(s, n, d) && std::isfinite(d) ? d : NULL_DOUBLE;
            return;
        default:
            break;
    }
    if (Util::getCategory(type) == TEMPORAL) {
        bool wide = type == DT_TIMESTAMP || type == DT_NANOTIME || type == DT_NANOTIMESTAMP;
        long long count = wide ? NULL_LONG : NULL_INT;
        if (n > 0 && !parseTemporal(type, s, n, count)) count = wide ? NULL_LONG : NULL_INT;
        if (wide)
            static_cast<long long*>(data)[row] = count;
        else
            static_cast<int*>(data)[row] = static_cast<int>(count);
        return;
    }
    throw RuntimeException("the type " + Util::getDataTypeString(type) + " cannot be read from text.");
}

// Stores a non-empty field of an inferred column when its text reads as
// every kind in `kinds` (the kinds the column's first records read as).
inline bool storeChecked(void* data, DATA_TYPE type, unsigned kinds, INDEX row, const char* s, size_t n,
                         LastDay& lastDay) {
    long long l;
    double d;
    switch (type) {
        case DT_INT:
            if (!parseLong(s, n, l) || l <= INT_MIN || l > INT_MAX) return false;
            static_cast<int*>(data)[row] = static_cast<int>(l);
            return true;
        case DT_LONG:
            if (!parseLong(s, n, l) || l == LLONG_MIN) return false;
            static_cast<long long*>(data)[row] = l;
            return true;
        case DT_DOUBLE:
            if (!parseDouble(s, n, d)) return false;
            static_cast<double*>(data)[row] = std::isfinite(d) ? d : NULL_DOUBLE;
            return true;
        case DT_BOOL:
            if (equalsNoCase(s, n, "true")) static_cast<char*>(data)[row] = 1;
            else if (equalsNoCase(s, n, "false")) static_cast<char*>(data)[row] = 0;
            else return false;
            return true;
        case DT_DATE: case DT_DATETIME: case DT_TIMESTAMP: case DT_NANOTIMESTAMP: {
            const int fast = storeDateTime(data, type, kinds, row, s, n, lastDay);
            if (fast >= 0) return fast == 1;
            break;
        }
        default:
            break;
    }
    if ((classify(s, n) & kinds) != kinds) return false;
    store(data, type, row, s, n);
    return true;
}

}  // namespace csv
}  // namespace files
}  // namespace krv
