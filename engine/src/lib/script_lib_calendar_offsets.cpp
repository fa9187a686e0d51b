// Calendar offsets, as pandas' date offsets (MonthBegin, QuarterEnd,
// SemiMonthBegin, Week, BusinessMonthEnd, WeekOfMonth, LastWeekOfMonth,
// FY5253, ...): each maps a date to the begin or end of the period that
// holds it, in the input's type at midnight.
//
// Periods of months (month, quarter, year and their business forms) are
// anchored by the month the period starts or ends in; `n` joins n of them,
// counted from `offset` (a date whose period starts a group; by default the
// groups start in year 0), as pandas' multiples (`MonthBegin(n)`). Week
// periods are anchored by a weekday, semi-month periods by a day of the
// month. Business forms move to the nearest Monday-to-Friday day inside the
// period.
#include "lib/script_lib_calendar.h"
#include "runtime/builtin_table.h"

namespace krv {
namespace lib {
namespace calendar {
namespace {

// Months since year 0 of a day, and the first day of such a month.
long long monthIndex(long long days) {
    long long y;
    int m, d;
    civilFromDays(days, y, m, d);
    return y * 12 + m - 1;
}
long long firstDayOfMonthIndex(long long index) {
    return daysFromCivil(floorDiv(index, 12LL), static_cast<int>(floorMod(index, 12LL)) + 1, 1);
}

// The first month index of the group of `span` months holding `index`;
// groups start at `anchor` (mod span).
long long groupStart(long long index, long long anchor, long long span) {
    return anchor + floorDiv(index - anchor, span) * span;
}

long long nextBusinessDayOnOrAfter(long long days) {
    const int w = weekdayOfDays(days);
    return w >= 5 ? days + (7 - w) : days;
}
long long businessDayOnOrBefore(long long days) {
    const int w = weekdayOfDays(days);
    return w >= 5 ? days - (w - 4) : days;
}

// A period of months: `monthsPer` months (1, 3, 12), anchored so a period
// starts in month `anchorMonth` (0-11); begin or end; business or calendar.
ConstantSP monthPeriod(std::vector<ConstantSP>& args, const char* name, long long monthsPer, long long anchorMonth,
                       size_t offsetAt, bool end, bool business) {
    requireDate(args[0], name);
    bool hasOffset = false;
    const long long offsetDay = optionalDay(args, offsetAt, hasOffset, name, "offset");
    const long long n = optionalInt(args, offsetAt + 1, 1, 1, 1000000, name, "n");
    const long long span = monthsPer * n;
    const long long anchor = hasOffset ? groupStart(monthIndex(offsetDay), anchorMonth, monthsPer) : anchorMonth;
    return mapDays(args[0], [=](long long days) {
        const long long start = groupStart(monthIndex(days), anchor, span);
        if (!end) {
            long long first = firstDayOfMonthIndex(start);
            if (!business) return first;
            // Rolled back: a day before the period's first business day belongs to the one before.
            first = nextBusinessDayOnOrAfter(first);
            return first <= days ? first : nextBusinessDayOnOrAfter(firstDayOfMonthIndex(start - span));
        }
        long long last = firstDayOfMonthIndex(start + span) - 1;
        if (!business) return last;
        // Rolled forward: a day after the period's last business day belongs to the next one.
        last = businessDayOnOrBefore(last);
        return last >= days ? last : businessDayOnOrBefore(firstDayOfMonthIndex(start + 2 * span) - 1);
    });
}

ConstantSP monthBeginBody(Heap*, std::vector<ConstantSP>& args) { return monthPeriod(args, "monthBegin", 1, 0, 1, false, false); }
ConstantSP monthEndBody(Heap*, std::vector<ConstantSP>& args) { return monthPeriod(args, "monthEnd", 1, 0, 1, true, false); }
ConstantSP businessMonthBeginBody(Heap*, std::vector<ConstantSP>& args) {
    return monthPeriod(args, "businessMonthBegin", 1, 0, 1, false, true);
}
ConstantSP businessMonthEndBody(Heap*, std::vector<ConstantSP>& args) {
    return monthPeriod(args, "businessMonthEnd", 1, 0, 1, true, true);
}

// quarterBegin(X, [startingMonth=1], [offset], [n=1]); quarterEnd(X, [endingMonth=12], ...).
template <bool End, bool Business>
ConstantSP quarter(std::vector<ConstantSP>& args, const char* name) {
    const long long month = optionalInt(args, 1, End ? 12 : 1, 1, 12, name, End ? "endingMonth" : "startingMonth");
    const long long anchor = End ? floorMod(month - 3, 3LL) : floorMod(month - 1, 3LL);
    return monthPeriod(args, name, 3, anchor, 2, End, Business);
}
ConstantSP quarterBeginBody(Heap*, std::vector<ConstantSP>& args) { return quarter<false, false>(args, "quarterBegin"); }
ConstantSP quarterEndBody(Heap*, std::vector<ConstantSP>& args) { return quarter<true, false>(args, "quarterEnd"); }
ConstantSP businessQuarterBeginBody(Heap*, std::vector<ConstantSP>& args) {
    return quarter<false, true>(args, "businessQuarterBegin");
}
ConstantSP businessQuarterEndBody(Heap*, std::vector<ConstantSP>& args) {
    return quarter<true, true>(args, "businessQuarterEnd");
}

// yearBegin(X, [month=1], [offset], [n=1]); yearEnd(X, [month=12], ...).
template <bool End, bool Business>
ConstantSP year(std::vector<ConstantSP>& args, const char* name) {
    const long long month = optionalInt(args, 1, End ? 12 : 1, 1, 12, name, "month");
    const long long anchor = End ? floorMod(month, 12LL) : month - 1;
    return monthPeriod(args, name, 12, anchor, 2, End, Business);
}
ConstantSP yearBeginBody(Heap*, std::vector<ConstantSP>& args) { return year<false, false>(args, "yearBegin"); }
ConstantSP yearEndBody(Heap*, std::vector<ConstantSP>& args) { return year<true, false>(args, "yearEnd"); }
ConstantSP businessYearBeginBody(Heap*, std::vector<ConstantSP>& args) { return year<false, true>(args, "businessYearBegin"); }
ConstantSP businessYearEndBody(Heap*, std::vector<ConstantSP>& args) { return year<true, true>(args, "businessYearEnd"); }

// weekBegin(X, [weekday=0], [offset], [n=1]): the last `weekday` on or before
// X; weekEnd(X, [weekday=6], ...): the first on or after it (pandas'
// Week(weekday) rolled back or forward). n joins n weeks from `offset`.
template <bool End>
ConstantSP week(std::vector<ConstantSP>& args, const char* name) {
    requireDate(args[0], name);
    const long long weekday = optionalInt(args, 1, End ? 6 : 0, 0, 6, name, "weekday");
    bool hasOffset = false;
    const long long offsetDay = optionalDay(args, 2, hasOffset, name, "offset");
    const long long n = optionalInt(args, 3, 1, 1, 1000000, name, "n");
    const long long span = 7 * n;
    if (!End) {
        // Groups start on an anchor weekday: the one on or before `offset`, or before day 0.
        const long long base = hasOffset ? offsetDay - floorMod(weekdayOfDays(offsetDay) - weekday, 7LL)
                                         : -floorMod(3 - weekday, 7LL);  // day 0 was a Thursday
        return mapDays(args[0], [=](long long days) { return base + floorDiv(days - base, span) * span; });
    }
    // Groups end on an anchor weekday: the group from `offset` ends n weeks on.
    const long long firstEnd = hasOffset ? offsetDay + floorMod(weekday - weekdayOfDays(offsetDay), 7LL) + 7 * (n - 1)
                                         : floorMod(weekday - 3, 7LL);
    return mapDays(args[0], [=](long long days) { return firstEnd - floorDiv(firstEnd - days, span) * span; });
}
ConstantSP weekBeginBody(Heap*, std::vector<ConstantSP>& args) { return week<false>(args, "weekBegin"); }
ConstantSP weekEndBody(Heap*, std::vector<ConstantSP>& args) { return week<true>(args, "weekEnd"); }

// semiMonthBegin(X, [dayOfMonth=15], [offset], [n=1]): the 1st or the
// dayOfMonth-th of X's month, whichever is the last on or before X;
// semiMonthEnd: the dayOfMonth-th or the month's last day, the first on or
// after X (pandas' SemiMonthBegin/SemiMonthEnd rolled).
template <bool End>
ConstantSP semiMonth(std::vector<ConstantSP>& args, const char* name) {
    requireDate(args[0], name);
    const long long day = optionalInt(args, 1, 15, End ? 1 : 2, 27, name, "dayOfMonth");
    return mapDays(args[0], [=](long long days) {
        long long y;
        int m, d;
        civilFromDays(days, y, m, d);
        if (!End) return d >= day ? daysFromCivil(y, m, static_cast<int>(day)) : daysFromCivil(y, m, 1);
        return d <= day ? daysFromCivil(y, m, static_cast<int>(day)) : daysFromCivil(y, m, daysInMonth(y, m));
    });
}
ConstantSP semiMonthBeginBody(Heap*, std::vector<ConstantSP>& args) { return semiMonth<false>(args, "semiMonthBegin"); }
ConstantSP semiMonthEndBody(Heap*, std::vector<ConstantSP>& args) { return semiMonth<true>(args, "semiMonthEnd"); }

// businessDay(X, [offset], [n=1]): X when it is Monday to Friday, else the
// Friday before (pandas' BusinessDay rolled back); n joins n business days
// counted from `offset`.
ConstantSP businessDayBody(Heap*, std::vector<ConstantSP>& args) {
    requireDate(args[0], "businessDay");
    bool hasOffset = false;
    const long long offsetDay = optionalDay(args, 1, hasOffset, "businessDay", "offset");
    const long long n = optionalInt(args, 2, 1, 1, 1000000, "businessDay", "n");
    // Business days counted from Monday 1970-01-05.
    auto indexOf = [](long long d) {
        const long long b = businessDayOnOrBefore(d) - 4;
        return floorDiv(b, 7LL) * 5 + floorMod(b, 7LL);
    };
    auto dayOf = [](long long index) { return 4 + floorDiv(index, 5LL) * 7 + floorMod(index, 5LL); };
    const long long anchor = hasOffset ? indexOf(offsetDay) : 0;
    return mapDays(args[0], [=](long long days) {
        const long long index = indexOf(days);
        return dayOf(anchor + floorDiv(index - anchor, n) * n);
    });
}

// weekOfMonth(X, [week=0], [weekday=0]): the week-th (from 0) `weekday` of
// X's month; lastWeekOfMonth(X, [weekday=0]): its last `weekday` (pandas'
// WeekOfMonth and LastWeekOfMonth anchors).
ConstantSP weekOfMonthBody(Heap*, std::vector<ConstantSP>& args) {
    requireDate(args[0], "weekOfMonth");
    const long long nth = optionalInt(args, 1, 0, 0, 3, "weekOfMonth", "week");
    const long long weekday = optionalInt(args, 2, 0, 0, 6, "weekOfMonth", "weekday");
    return mapDays(args[0], [=](long long days) {
        long long y;
        int m, d;
        civilFromDays(days, y, m, d);
        const long long first = daysFromCivil(y, m, 1);
        return first + floorMod(weekday - weekdayOfDays(first), 7LL) + 7 * nth;
    });
}
ConstantSP lastWeekOfMonthBody(Heap*, std::vector<ConstantSP>& args) {
    requireDate(args[0], "lastWeekOfMonth");
    const long long weekday = optionalInt(args, 1, 0, 0, 6, "lastWeekOfMonth", "weekday");
    return mapDays(args[0], [=](long long days) {
        long long y;
        int m, d;
        civilFromDays(days, y, m, d);
        const long long last = daysFromCivil(y, m, daysInMonth(y, m));
        return last - floorMod(weekdayOfDays(last) - weekday, 7LL);
    });
}

// The last day of the 52-53-week fiscal year that ends in calendar year y:
// the `weekday` nearest to the end of `month` or the last one in it.
long long fiscalYearEnd(long long y, long long month, long long weekday, bool nearest) {
    const long long monthEnd = daysFromCivil(y, static_cast<int>(month), daysInMonth(y, static_cast<int>(month)));
    const long long lastInMonth = monthEnd - floorMod(weekdayOfDays(monthEnd) - weekday, 7LL);
    if (!nearest) return lastInMonth;
    return monthEnd - lastInMonth > 3 ? lastInMonth + 7 : lastInMonth;
}

// The fiscal year end on or after `days`.
long long fiscalYearEndOnOrAfter(long long days, long long month, long long weekday, bool nearest) {
    long long y;
    int m, d;
    civilFromDays(days, y, m, d);
    for (long long k = y - 1; k <= y + 1; ++k) {
        long long e = fiscalYearEnd(k, month, weekday, nearest);
        if (e >= days) return e;
    }
    return fiscalYearEnd(y + 2, month, weekday, nearest);
}

bool boolArgument(std::vector<ConstantSP>& args, size_t at, bool fallback, const char* name, const char* what) {
    if (args.size() <= at || !args[at] || args[at]->isNothing() || args[at]->getType() == DT_VOID) return fallback;
    if (!args[at]->isScalar() || args[at]->getType() != DT_BOOL || args[at]->isNull()) {
        throw RuntimeException(std::string(name) + ": " + what + " must be a boolean.");
    }
    return args[at]->getBool() != 0;
}

// fy5253(X, [weekday=0], [startingMonth=12], [nearest=true]): the last day
// of X's 52-53-week fiscal year (pandas' FY5253 rolled forward).
ConstantSP fy5253Body(Heap*, std::vector<ConstantSP>& args) {
    requireDate(args[0], "fy5253");
    const long long weekday = optionalInt(args, 1, 0, 0, 6, "fy5253", "weekday");
    const long long month = optionalInt(args, 2, 12, 1, 12, "fy5253", "startingMonth");
    const bool nearest = boolArgument(args, 3, true, "fy5253", "nearest");
    return mapDays(args[0], [=](long long days) { return fiscalYearEndOnOrAfter(days, month, weekday, nearest); });
}

// fy5253Quarter(X, [weekday=0], [startingMonth=12], [qtrWithExtraWeek=1],
// [nearest=true]): the last day of X's fiscal quarter, quarters of 13 weeks
// from the fiscal year's start with the 53rd week in quarter qtrWithExtraWeek
// (pandas' FY5253Quarter rolled forward).
ConstantSP fy5253QuarterBody(Heap*, std::vector<ConstantSP>& args) {
    requireDate(args[0], "fy5253Quarter");
    const long long weekday = optionalInt(args, 1, 0, 0, 6, "fy5253Quarter", "weekday");
    const long long month = optionalInt(args, 2, 12, 1, 12, "fy5253Quarter", "startingMonth");
    const long long extra = optionalInt(args, 3, 1, 1, 4, "fy5253Quarter", "qtrWithExtraWeek");
    const bool nearest = boolArgument(args, 4, true, "fy5253Quarter", "nearest");
    return mapDays(args[0], [=](long long days) {
        const long long yearEnd = fiscalYearEndOnOrAfter(days, month, weekday, nearest);
        const long long previousEnd = fiscalYearEndOnOrAfter(yearEnd - 371, month, weekday, nearest);
        const long long weeks = (yearEnd - previousEnd) / 7;
        long long end = previousEnd;
        for (long long q = 1; q <= 4; ++q) {
            end += 7 * (13 + (weeks == 53 && q == extra ? 1 : 0));
            if (end >= days) return end;
        }
        return yearEnd;
    });
}

}  // namespace

// temporalAdd(X, n, "B"): X moved by n business days (Monday to Friday),
// keeping its time of day, as pandas `X + BDay(n)`: a weekend day first
// rolls back to the Friday before for n > 0, and forward to the Monday
// after for n <= 0 (numpy `busday_offset` with roll "backward" and
// "forward"). A result outside the range of X's type is refused.
ConstantSP addBusinessDays(const ConstantSP& x, long long n) {
    const DATA_TYPE type = x->getType();
    if (!hasDate(type) || type == DT_MONTH)
        throw RuntimeException("temporalAdd: business days need a value with a date.");
    // Beyond this count every result is out of the range of every type.
    constexpr long long LIMIT = 1LL << 50;
    const long long perDay = unitsPerDay(type);
    auto move = [&](long long raw) -> long long {
        const long long day = floorDiv(raw, perDay), rest = floorMod(raw, perDay);
        long long target = NULL_LONG;
        if (n > -LIMIT && n < LIMIT) {
            const long long start = n > 0 ? businessDayOnOrBefore(day) : nextBusinessDayOnOrAfter(day);
            const long long w = weekdayOfDays(start) + n;  // business days past the Monday of start's week
            target = start - weekdayOfDays(start) + floorDiv(w, 5LL) * 7 + floorMod(w, 5LL);
        }
        const int128 moved = static_cast<int128>(target) * perDay + rest;
        if (target == NULL_LONG || !fitsType(moved, type) || moved == static_cast<int128>(NULL_LONG) ||
            (Util::getRawType(type) == DT_INT && moved == static_cast<int128>(NULL_INT)))
            throw RuntimeException("temporalAdd: the result is out of the range of " + Util::getDataTypeString(type) + ".");
        return static_cast<long long>(moved);
    };
    if (Util::getRawType(type) == DT_INT)
        return mapCounts<int>(x, type, [&](long long raw) { return static_cast<int>(move(raw)); });
    return mapCounts<long long>(x, type, move);
}

namespace {

const bool registeredCalendarOffsets = [] {
    const BuiltinEntry entries[] = {
        {"monthBegin", &monthBeginBody, 1, 3},                       // as pandas `MonthBegin().rollback`
        {"monthEnd", &monthEndBody, 1, 3},                           // as pandas `MonthEnd().rollforward`
        {"businessMonthBegin", &businessMonthBeginBody, 1, 3},       // the first Monday-Friday day of the month
        {"businessMonthEnd", &businessMonthEndBody, 1, 3},           // as pandas `BMonthEnd().rollforward`
        {"quarterBegin", &quarterBeginBody, 1, 4},                   // as pandas `QuarterBegin(startingMonth)`
        {"quarterEnd", &quarterEndBody, 1, 4},                       // as pandas `QuarterEnd(startingMonth)`
        {"businessQuarterBegin", &businessQuarterBeginBody, 1, 4},   // as pandas `BQuarterBegin`
        {"businessQuarterEnd", &businessQuarterEndBody, 1, 4},       // as pandas `BQuarterEnd`
        {"yearBegin", &yearBeginBody, 1, 4},                         // as pandas `YearBegin(month)`
        {"yearEnd", &yearEndBody, 1, 4},                             // as pandas `YearEnd(month)`
        {"businessYearBegin", &businessYearBeginBody, 1, 4},         // as pandas `BYearBegin`
        {"businessYearEnd", &businessYearEndBody, 1, 4},             // as pandas `BYearEnd`
        {"weekBegin", &weekBeginBody, 1, 4},                         // as pandas `Week(weekday).rollback`
        {"weekEnd", &weekEndBody, 1, 4},                             // as pandas `Week(weekday).rollforward`
        {"semiMonthBegin", &semiMonthBeginBody, 1, 2},               // as pandas `SemiMonthBegin().rollback`
        {"semiMonthEnd", &semiMonthEndBody, 1, 2},                   // as pandas `SemiMonthEnd().rollforward`
        {"businessDay", &businessDayBody, 1, 3},                     // as pandas `BDay().rollback`
        {"weekOfMonth", &weekOfMonthBody, 1, 3},                     // as pandas `WeekOfMonth(week, weekday)` in X's month
        {"lastWeekOfMonth", &lastWeekOfMonthBody, 1, 2},             // as pandas `LastWeekOfMonth(weekday)` in X's month
        {"fy5253", &fy5253Body, 1, 4},                               // as pandas `FY5253(...).rollforward`
        {"fy5253Quarter", &fy5253QuarterBody, 1, 5},                 // as pandas `FY5253Quarter(...).rollforward`
    };
    return registerBuiltins(entries);
}();

}  // namespace
}  // namespace calendar
}  // namespace lib
}  // namespace krv
