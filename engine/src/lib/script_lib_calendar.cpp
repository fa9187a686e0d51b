// Calendar fields of temporal values, element by element, as pandas' `.dt`
// accessors: the day, month, day of the year, days in the month, ISO week,
// weekday, the parts of the time of day, and the start and end tests of
// months, quarters and years. Nulls give null.
#include "lib/script_lib_calendar.h"
#include "runtime/builtin_table.h"

namespace krv {
namespace lib {
namespace calendar {
namespace {

struct Ymd {
    long long y;
    int m, d;
};

inline Ymd ymdOf(DATA_TYPE type, long long raw) {
    Ymd r;
    if (type == DT_MONTH) {
        r.y = floorDiv(raw, 12LL);
        r.m = static_cast<int>(floorMod(raw, 12LL)) + 1;
        r.d = 1;
        return r;
    }
    civilFromDays(daysOf(type, raw), r.y, r.m, r.d);
    return r;
}

// ISO 8601 week of the year (1-53): the week with the year's first Thursday is 1.
int isoWeek(long long days) {
    const int weekday = weekdayOfDays(days);   // Monday 0
    const long long thursday = days - weekday + 3;
    long long y;
    int m, d;
    civilFromDays(thursday, y, m, d);
    return static_cast<int>((thursday - daysFromCivil(y, 1, 1)) / 7 + 1);
}

template <class F>
ConstantSP dateField(std::vector<ConstantSP>& args, const char* name, bool monthAllowed, F&& f) {
    if (monthAllowed) {
        requireTemporal(args[0], name);
        if (!hasDate(args[0]->getType())) throw RuntimeException(std::string(name) + ": the argument must hold a date.");
    } else {
        requireDate(args[0], name);
    }
    const DATA_TYPE type = args[0]->getType();
    return mapCounts<int>(args[0], DT_INT, [&](long long raw) { return f(ymdOf(type, raw), raw); });
}

template <class F>
ConstantSP dateTest(std::vector<ConstantSP>& args, const char* name, F&& f) {
    requireDate(args[0], name);
    const DATA_TYPE type = args[0]->getType();
    return mapCounts<char>(args[0], DT_BOOL, [&](long long raw) { return static_cast<char>(f(ymdOf(type, raw)) ? 1 : 0); });
}

ConstantSP dayOfMonthBody(Heap*, std::vector<ConstantSP>& args) {
    return dateField(args, "dayOfMonth", false, [](const Ymd& t, long long) { return t.d; });
}
ConstantSP monthOfYearBody(Heap*, std::vector<ConstantSP>& args) {
    return dateField(args, "monthOfYear", true, [](const Ymd& t, long long) { return t.m; });
}
ConstantSP dayOfYearBody(Heap*, std::vector<ConstantSP>& args) {
    return dateField(args, "dayOfYear", false, [](const Ymd& t, long long) {
        return static_cast<int>(daysFromCivil(t.y, t.m, t.d) - daysFromCivil(t.y, 1, 1) + 1);
    });
}
ConstantSP daysInMonthBody(Heap*, std::vector<ConstantSP>& args) {
    return dateField(args, "daysInMonth", true, [](const Ymd& t, long long) { return daysInMonth(t.y, t.m); });
}
ConstantSP weekOfYearBody(Heap*, std::vector<ConstantSP>& args) {
    const DATA_TYPE type = args[0] ? args[0]->getType() : DT_VOID;
    return dateField(args, "weekOfYear", false, [type](const Ymd&, long long raw) { return isoWeek(daysOf(type, raw)); });
}
ConstantSP weekdayBody(Heap*, std::vector<ConstantSP>& args) {
    const DATA_TYPE type = args[0] ? args[0]->getType() : DT_VOID;
    return dateField(args, "weekday", false, [type](const Ymd&, long long raw) { return weekdayOfDays(daysOf(type, raw)); });
}

ConstantSP isLeapYearBody(Heap*, std::vector<ConstantSP>& args) {
    requireTemporal(args[0], "isLeapYear");
    if (!hasDate(args[0]->getType())) throw RuntimeException("isLeapYear: the argument must hold a date.");
    const DATA_TYPE type = args[0]->getType();
    return mapCounts<char>(args[0], DT_BOOL, [type](long long raw) { return static_cast<char>(isLeap(ymdOf(type, raw).y)); });
}
ConstantSP isMonthStartBody(Heap*, std::vector<ConstantSP>& args) {
    return dateTest(args, "isMonthStart", [](const Ymd& t) { return t.d == 1; });
}
ConstantSP isMonthEndBody(Heap*, std::vector<ConstantSP>& args) {
    return dateTest(args, "isMonthEnd", [](const Ymd& t) { return t.d == daysInMonth(t.y, t.m); });
}
ConstantSP isQuarterStartBody(Heap*, std::vector<ConstantSP>& args) {
    return dateTest(args, "isQuarterStart", [](const Ymd& t) { return t.d == 1 && t.m % 3 == 1; });
}
ConstantSP isQuarterEndBody(Heap*, std::vector<ConstantSP>& args) {
    return dateTest(args, "isQuarterEnd", [](const Ymd& t) { return t.m % 3 == 0 && t.d == daysInMonth(t.y, t.m); });
}
ConstantSP isYearStartBody(Heap*, std::vector<ConstantSP>& args) {
    return dateTest(args, "isYearStart", [](const Ymd& t) { return t.m == 1 && t.d == 1; });
}
ConstantSP isYearEndBody(Heap*, std::vector<ConstantSP>& args) {
    return dateTest(args, "isYearEnd", [](const Ymd& t) { return t.m == 12 && t.d == 31; });
}

// A part of the time of day: nanoseconds since midnight / unit % modulo.
template <long long Unit, long long Modulo>
ConstantSP timeField(std::vector<ConstantSP>& args, const char* name) {
    requireTime(args[0], name);
    const DATA_TYPE type = args[0]->getType();
    return mapCounts<int>(args[0], DT_INT, [type](long long raw) {
        return static_cast<int>(nanosOfDay(type, raw) / Unit % Modulo);
    });
}
ConstantSP hourOfDayBody(Heap*, std::vector<ConstantSP>& args) {
    return timeField<3600 * NANOS_PER_SECOND, 24>(args, "hourOfDay");
}
ConstantSP minuteOfHourBody(Heap*, std::vector<ConstantSP>& args) {
    return timeField<60 * NANOS_PER_SECOND, 60>(args, "minuteOfHour");
}
ConstantSP secondOfMinuteBody(Heap*, std::vector<ConstantSP>& args) {
    return timeField<NANOS_PER_SECOND, 60>(args, "secondOfMinute");
}
ConstantSP millisecondBody(Heap*, std::vector<ConstantSP>& args) { return timeField<1000000, 1000>(args, "millisecond"); }
ConstantSP microsecondBody(Heap*, std::vector<ConstantSP>& args) { return timeField<1000, 1000000>(args, "microsecond"); }
ConstantSP nanosecondBody(Heap*, std::vector<ConstantSP>& args) {
    return timeField<1, NANOS_PER_SECOND>(args, "nanosecond");
}

const bool registeredCalendar = [] {
    const BuiltinEntry entries[] = {
        {"dayOfMonth", &dayOfMonthBody, 1, 1},          // as pandas `.dt.day`
        {"monthOfYear", &monthOfYearBody, 1, 1},        // as pandas `.dt.month`
        {"dayOfYear", &dayOfYearBody, 1, 1},            // as pandas `.dt.dayofyear`
        {"daysInMonth", &daysInMonthBody, 1, 1},        // as pandas `.dt.days_in_month`
        {"weekOfYear", &weekOfYearBody, 1, 1},          // as pandas `.dt.isocalendar().week`
        {"weekday", &weekdayBody, 1, 1},                // as pandas `.dt.weekday` (Monday 0)
        {"isLeapYear", &isLeapYearBody, 1, 1},          // as pandas `.dt.is_leap_year`
        {"isMonthStart", &isMonthStartBody, 1, 1},      // as pandas `.dt.is_month_start`
        {"isMonthEnd", &isMonthEndBody, 1, 1},          // as pandas `.dt.is_month_end`
        {"isQuarterStart", &isQuarterStartBody, 1, 1},  // as pandas `.dt.is_quarter_start`
        {"isQuarterEnd", &isQuarterEndBody, 1, 1},      // as pandas `.dt.is_quarter_end`
        {"isYearStart", &isYearStartBody, 1, 1},        // as pandas `.dt.is_year_start`
        {"isYearEnd", &isYearEndBody, 1, 1},            // as pandas `.dt.is_year_end`
        {"hourOfDay", &hourOfDayBody, 1, 1},            // as pandas `.dt.hour`
        {"minuteOfHour", &minuteOfHourBody, 1, 1},      // as pandas `.dt.minute`
        {"secondOfMinute", &secondOfMinuteBody, 1, 1},  // as pandas `.dt.second`
        {"millisecond", &millisecondBody, 1, 1},        // milliseconds within the second (0-999)
        {"microsecond", &microsecondBody, 1, 1},        // as pandas `.dt.microsecond` (0-999999)
        {"nanosecond", &nanosecondBody, 1, 1},          // nanoseconds within the second (0-999999999)
    };
    return registerBuiltins(entries);
}();

}  // namespace
}  // namespace calendar
}  // namespace lib
}  // namespace krv
