// Temporal scalars and their text forms.
//
// Each temporal type is a count of its unit (DATE days since 1970.01.01, MONTH
// year*12+month-1, TIME ms since midnight, ...). Texts, one format everywhere:
//   DATE 2024.01.02          MONTH 2024.01M         DATEHOUR 2024.01.02T13
//   TIME 13:30:10.008        MINUTE 13:30m          SECOND 13:30:10
//   DATETIME 2024.01.02T13:30:10                    TIMESTAMP 2024.01.02T13:30:10.008
//   NANOTIME 13:30:10.008000000                     NANOTIMESTAMP 2024.01.02T13:30:10.008000000
// A null count prints as "". Parsers read these texts (the date separator may
// also be '-' or '/', date and time may be separated by ' ', fractions may be
// shorter, and the types with a date and a time also read a date alone). They
// never throw: unreadable text gives empty, invalid calendar parts (month 13,
// 2024.02.30, minute 60, hour 24 of a date, out of the type's range) a null of
// the type, and the empty text a null of the type.
//
// Times of day outside one day. TIME, MINUTE, SECOND and NANOTIME are counts
// from midnight that the engine never wraps to the day. A shift (+, -,
// temporalAdd) stays inside the day: a result outside [0, one day) is out of
// the type's range and refused (krv/type_traits.h fitsShift). Casts keep the
// raw count (a cast whose count does not fit the target is refused). A count
// outside [0, one day) prints with a sign and the whole hours, which may pass
// 23 (TIME -1 is "-00:00:00.001", 86400000 is "24:00:00.000", MINUTE 1441 is
// "24:01m"), and the parsers of these four types read that form back to the
// same count. Their constructors from clock parts still take a time within
// the day (hour 0 to 23).
#pragma once

#include <cstddef>
#include <string>

#include "krv/scalar.h"

namespace krv {

// Text of a count of any temporal type ("" for a null count or a non-temporal type).
std::string formatTemporal(DATA_TYPE type, long long count);
// Reads the text of a temporal type into its count (null for invalid calendar
// parts and for the empty text). False when the text is unreadable.
bool parseTemporal(DATA_TYPE type, const char* text, size_t len, long long& count);

class Date : public Int {
public:
    explicit Date(int days) : Int(DT_DATE, days) {}
    Date(int year, int month, int day);
    std::string getString() const override { return toString(getInt()); }
    ConstantSP getValue() const override;
    static std::string toString(int days);
    static ConstantSP parseDate(const std::string& text);
};

class Month : public Int {
public:
    explicit Month(int count) : Int(DT_MONTH, count) {}
    Month(int year, int month);
    std::string getString() const override { return toString(getInt()); }
    ConstantSP getValue() const override;
    static std::string toString(int count);
    static ConstantSP parseMonth(const std::string& text);
};

class Time : public Int {
public:
    explicit Time(int millis) : Int(DT_TIME, millis) {}
    Time(int hour, int minute, int second, int millisecond);
    std::string getString() const override { return toString(getInt()); }
    ConstantSP getValue() const override;
    static std::string toString(int millis);
    static ConstantSP parseTime(const std::string& text);
};

class Minute : public Int {
public:
    explicit Minute(int minutes) : Int(DT_MINUTE, minutes) {}
    Minute(int hour, int minute);
    std::string getString() const override { return toString(getInt()); }
    ConstantSP getValue() const override;
    static std::string toString(int minutes);
    static ConstantSP parseMinute(const std::string& text);
};

class Second : public Int {
public:
    explicit Second(int seconds) : Int(DT_SECOND, seconds) {}
    Second(int hour, int minute, int second);
    std::string getString() const override { return toString(getInt()); }
    ConstantSP getValue() const override;
    static std::string toString(int seconds);
    static ConstantSP parseSecond(const std::string& text);
};

class DateTime : public Int {
public:
    explicit DateTime(int seconds) : Int(DT_DATETIME, seconds) {}
    DateTime(int year, int month, int day, int hour, int minute, int second);
    std::string getString() const override { return toString(getInt()); }
    ConstantSP getValue() const override;
    static std::string toString(int seconds);
    static ConstantSP parseDateTime(const std::string& text);
};

class DateHour : public Int {
public:
    explicit DateHour(int hours) : Int(DT_DATEHOUR, hours) {}
    DateHour(int year, int month, int day, int hour);
    std::string getString() const override { return toString(getInt()); }
    ConstantSP getValue() const override;
    static std::string toString(int hours);
    static ConstantSP parseDateHour(const std::string& text);
};

class Timestamp : public Long {
public:
    explicit Timestamp(long long millis) : Long(DT_TIMESTAMP, millis) {}
    Timestamp(int year, int month, int day, int hour, int minute, int second, int millisecond);
    std::string getString() const override { return toString(getLong()); }
    ConstantSP getValue() const override;
    static std::string toString(long long millis);
    static ConstantSP parseTimestamp(const std::string& text);
};

class NanoTime : public Long {
public:
    explicit NanoTime(long long nanos) : Long(DT_NANOTIME, nanos) {}
    NanoTime(int hour, int minute, int second, int nanosecond);
    std::string getString() const override { return toString(getLong()); }
    ConstantSP getValue() const override;
    static std::string toString(long long nanos);
    static ConstantSP parseNanoTime(const std::string& text);
};

class NanoTimestamp : public Long {
public:
    explicit NanoTimestamp(long long nanos) : Long(DT_NANOTIMESTAMP, nanos) {}
    NanoTimestamp(int year, int month, int day, int hour, int minute, int second, int nanosecond);
    std::string getString() const override { return toString(getLong()); }
    ConstantSP getValue() const override;
    static std::string toString(long long nanos);
    static ConstantSP parseNanoTimestamp(const std::string& text);
};

}  // namespace krv
