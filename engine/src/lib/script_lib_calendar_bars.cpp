// Built-ins that group times into bars and make sequences of times:
// concatDateTime (a date and a time of day into one value), duration (text
// to DURATION), bar (the start of each value's bin), dailyAlignedBar (bins
// aligned to each day's session start), transFreq (the bin of a frequency
// rule), temporalSeq (pandas' date_range) and volumeBar (bars of equal
// volume).
//
// A frequency rule is "<count><unit>": the DURATION units ns, us, ms, s, m,
// H, d, w, or pandas' aliases min, h, D, W (weeks from Monday), B (Monday
// to Friday), MS/ME (month begin and end), QS/QE, YS/YE (M, Q and Y mean
// their ends).
#include <algorithm>
#include <climits>
#include <cmath>

#include "krv/interrupt.h"
#include "krv/operator_imp.h"
#include "lib/script_lib_calendar.h"
#include "runtime/builtin_table.h"

namespace krv {
namespace lib {
namespace calendar {
namespace {

// ---- concatDateTime ------------------------------------------------------------------------

// concatDateTime(date, time): the date at the time of day; TIME gives a
// TIMESTAMP, NANOTIME a NANOTIMESTAMP, SECOND and MINUTE a DATETIME.
ConstantSP concatDateTimeBody(Heap*, std::vector<ConstantSP>& args) {
    const ConstantSP &date = args[0], &time = args[1];
    requireTemporal(date, "concatDateTime");
    requireTemporal(time, "concatDateTime");
    if (date->getType() != DT_DATE) throw RuntimeException("concatDateTime: the date must be a DATE.");
    const DATA_TYPE t = time->getType();
    DATA_TYPE out = t == DT_TIME ? DT_TIMESTAMP : t == DT_NANOTIME ? DT_NANOTIMESTAMP
                    : (t == DT_SECOND || t == DT_MINUTE) ? DT_DATETIME : DT_VOID;
    if (out == DT_VOID) throw RuntimeException("concatDateTime: the time must be a TIME, NANOTIME, SECOND or MINUTE.");
    if (date->isVector() && time->isVector() && date->size() != time->size()) {
        throw RuntimeException("concatDateTime: the date and time vectors differ in length.");
    }
    const long long perDay = unitsPerDay(out);
    const long long timeScale = t == DT_MINUTE ? 60 : 1;
    const INDEX n = date->isVector() ? date->size() : time->isVector() ? time->size() : 1;
    std::vector<long long> days(static_cast<size_t>(n)), times(static_cast<size_t>(n));
    auto read = [n](const ConstantSP& v, std::vector<long long>& into) {
        if (v->isScalar()) std::fill(into.begin(), into.end(), v->isNull() ? NULL_LONG : v->getLong());
        else if (n > 0) static_cast<const Vector*>(v.get())->getLong(0, n, into.data());
    };
    read(date, days);
    read(time, times);
    VectorSP result = Util::createVector(out, n);
    bool hasNull = false;
    for (INDEX i = 0; i < n; ++i) {
        const bool null = days[i] == NULL_LONG || times[i] == NULL_LONG;
        hasNull |= null;
        if (null) result->setNull(i);
        else result->setLong(i, days[i] * perDay + times[i] * timeScale);
    }
    result->setNullFlag(hasNull);
    if (date->isScalar() && time->isScalar()) return result->get(0);
    return result;
}

// duration(X): the DURATION a text names ("5m", "-3ms", "1d").
ConstantSP durationBody(Heap*, std::vector<ConstantSP>& args) {
    const ConstantSP& x = args[0];
    if (x && x->getType() == DT_DURATION) return x;
    if (!x || !x->isScalar() || x->getCategory() != LITERAL) {
        throw RuntimeException("duration: the argument must be a text such as \"5m\".");
    }
    ConstantSP d = Duration::parseDuration(x->getString());
    if (!d) throw RuntimeException("duration: invalid duration \"" + x->getString() + "\".");
    return d;
}

// ---- frequency rules -----------------------------------------------------------------------

// Nanoseconds in one raw unit of a temporal type that a fixed-length rule can step.
long long unitNanos(DATA_TYPE type, const char* function) {
    if (type == DT_MONTH) throw RuntimeException(std::string(function) + ": MONTH values need a calendar rule.");
    return type == DT_DATE ? NANOS_PER_DAY : nanosPerUnit(type);
}

enum class Calendar { None, Week, Business, MonthBegin, MonthEnd, QuarterBegin, QuarterEnd, YearBegin, YearEnd };

// A rule: a fixed length in nanoseconds, or a count of calendar periods.
struct Rule {
    long long nanos = 0;
    Calendar calendar = Calendar::None;
    long long count = 1;
};

Rule parseRule(const ConstantSP& v, const char* function) {
    Rule r;
    if (v && v->getType() == DT_DURATION && v->isScalar() && !v->isNull()) {
        ConstantSP text = new String(v->getString());
        return parseRule(text, function);
    }
    if (!v || !v->isScalar() || v->getCategory() != LITERAL) {
        throw RuntimeException(std::string(function) + ": the rule must be a text such as \"5m\" or \"ME\".");
    }
    const std::string text = v->getString();
    size_t i = 0;
    long long count = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9' && count < 1000000000) count = count * 10 + (text[i++] - '0');
    if (i == 0) count = 1;
    const std::string unit = text.substr(i);
    static const std::pair<const char*, long long> FIXED[] = {
        {"ns", 1}, {"us", 1000}, {"ms", 1000000}, {"s", NANOS_PER_SECOND}, {"m", 60 * NANOS_PER_SECOND},
        {"min", 60 * NANOS_PER_SECOND}, {"H", 3600 * NANOS_PER_SECOND}, {"h", 3600 * NANOS_PER_SECOND},
        {"d", NANOS_PER_DAY}, {"D", NANOS_PER_DAY}};
    static const std::pair<const char*, Calendar> CALENDAR[] = {
        {"w", Calendar::Week}, {"W", Calendar::Week}, {"B", Calendar::Business}, {"MS", Calendar::MonthBegin},
        {"ME", Calendar::MonthEnd}, {"M", Calendar::MonthEnd}, {"QS", Calendar::QuarterBegin},
        {"QE", Calendar::QuarterEnd}, {"Q", Calendar::QuarterEnd}, {"YS", Calendar::YearBegin},
        {"YE", Calendar::YearEnd}, {"Y", Calendar::YearEnd}, {"y", Calendar::YearEnd}};
    if (count <= 0) throw RuntimeException(std::string(function) + ": the rule's count must be positive.");
    for (const auto& f : FIXED) {
        if (unit == f.first) {
            r.nanos = count * f.second;
            return r;
        }
    }
    for (const auto& c : CALENDAR) {
        if (unit == c.first) {
            r.calendar = c.second;
            r.count = count;
            return r;
        }
    }
    throw RuntimeException(std::string(function) + ": unknown rule \"" + text + "\".");
}

long long monthIndexOfDays(long long days) {
    long long y;
    int m, d;
    civilFromDays(days, y, m, d);
    return y * 12 + m - 1;
}
long long firstOfMonth(long long index) {
    return daysFromCivil(floorDiv(index, 12LL), static_cast<int>(floorMod(index, 12LL)) + 1, 1);
}

// The start of the calendar bin of a day (weeks from Monday, months,
// quarters and years from their first day; counts from year 0 or day 0).
long long calendarBinStart(long long days, const Rule& r) {
    switch (r.calendar) {
        case Calendar::Week: {
            const long long monday = -3;  // 1969-12-29
            return monday + floorDiv(days - monday, 7 * r.count) * 7 * r.count;
        }
        case Calendar::Business: {
            const int w = weekdayOfDays(days);
            return w >= 5 ? days - (w - 4) : days;
        }
        default: {
            const long long months = r.calendar == Calendar::MonthBegin || r.calendar == Calendar::MonthEnd ? 1
                                     : r.calendar == Calendar::QuarterBegin || r.calendar == Calendar::QuarterEnd ? 3
                                                                                                                  : 12;
            const long long span = months * r.count;
            return firstOfMonth(floorDiv(monthIndexOfDays(days), span) * span);
        }
    }
}

// transFreq(X, rule): the start of each value's bin (pandas' `dt.floor` for
// fixed rules, the period's first day for calendar ones), in X's type.
ConstantSP transFreqBody(Heap*, std::vector<ConstantSP>& args) {
    requireTemporal(args[0], "transFreq");
    const Rule rule = parseRule(args[1], "transFreq");
    const DATA_TYPE type = args[0]->getType();
    if (rule.calendar != Calendar::None) {
        if (!hasDate(type) || type == DT_MONTH) throw RuntimeException("transFreq: a calendar rule needs dates.");
        return mapDays(args[0], [&](long long days) { return calendarBinStart(days, rule); });
    }
    const long long unit = unitNanos(type, "transFreq");
    if (rule.nanos % unit != 0) throw RuntimeException("transFreq: the rule is finer than the values' unit.");
    const long long step = rule.nanos / unit;
    auto floorTo = [step](long long raw) { return floorDiv(raw, step) * step; };
    return Util::getRawType(type) == DT_INT ? mapCounts<int>(args[0], type, [&](long long raw) { return static_cast<int>(floorTo(raw)); })
                                            : mapCounts<long long>(args[0], type, floorTo);
}

// A DURATION interval of bar in raw units of `type`: a fixed length (ns to
// w, a week being 7 days) for times and dates, months or years for MONTH.
long long durationStep(const ConstantSP& interval, DATA_TYPE type) {
    if (!interval->isScalar() || interval->isNull()) throw RuntimeException("bar: the interval must be positive.");
    const auto* d = static_cast<const Duration*>(interval.get());
    const long long count = d->getCount();
    if (count <= 0) throw RuntimeException("bar: the interval must be positive.");
    const DURATION_UNIT unit = d->getUnit();
    if (unit == DU_MONTH || unit == DU_YEAR) {
        if (type != DT_MONTH) {
            throw RuntimeException("bar: an interval in months or years (M, y) needs MONTH values; " +
                                   Util::getDataTypeString(type) + " values take a fixed interval (ns to w).");
        }
        return unit == DU_YEAR ? count * 12 : count;
    }
    if (type == DT_MONTH) throw RuntimeException("bar: MONTH values take an interval in months or years (M, y).");
    static constexpr long long UNIT_NANOS[] = {1LL, 1000LL, 1000000LL, NANOS_PER_SECOND, 60 * NANOS_PER_SECOND,
                                               3600 * NANOS_PER_SECOND, NANOS_PER_DAY, 7 * NANOS_PER_DAY};
    const __int128 nanos = static_cast<__int128>(count) * UNIT_NANOS[unit];
    const long long perValue = unitNanos(type, "bar");
    if (nanos % perValue != 0) {
        throw RuntimeException("bar: the interval " + d->getString() + " is not a whole number of the " +
                               Util::getDataTypeString(type) + " values' unit.");
    }
    const __int128 step = nanos / perValue;
    if (step > LLONG_MAX) throw RuntimeException("bar: the interval " + d->getString() + " is too long.");
    return static_cast<long long>(step);
}

// bar(X, interval, [closed="left"]): the start of each value's bin of
// `interval` (a number in X's units or a DURATION): x - mod(x, interval);
// with closed "right", bins hold (start, start + interval].
ConstantSP barBody(Heap*, std::vector<ConstantSP>& args) {
    const ConstantSP& x = args[0];
    if (!x || !(x->isScalar() || x->isVector()) ||
        !(x->getCategory() == TEMPORAL || x->getCategory() == INTEGRAL || x->getCategory() == FLOATING)) {
        throw RuntimeException("bar: X must be numbers or times.");
    }
    bool right = false;
    if (args.size() > 2) {
        std::string closed = args[2]->isScalar() && args[2]->getCategory() == LITERAL ? args[2]->getString() : "";
        if (closed != "left" && closed != "right") throw RuntimeException("bar: closed must be \"left\" or \"right\".");
        right = closed == "right";
    }
    long long step = 0;
    if (args[1] && args[1]->getType() == DT_DURATION) {
        if (x->getCategory() != TEMPORAL) throw RuntimeException("bar: a DURATION interval needs times.");
        step = durationStep(args[1], x->getType());
    } else if (args[1] && args[1]->isScalar() && args[1]->getCategory() == FLOATING && x->getCategory() == FLOATING) {
        const double width = args[1]->getDouble();
        if (!(width > 0)) throw RuntimeException("bar: the interval must be positive.");
        Doubles values(x, "bar", "X");
        double* out;
        VectorSP result = doubleVector(values.size(), out);
        for (INDEX i = 0; i < values.size(); ++i) {
            const double v = values[i];
            out[i] = v == NULL_DOUBLE ? NULL_DOUBLE : right ? std::ceil(v / width) * width - width : std::floor(v / width) * width;
        }
        return x->isScalar() ? result->get(0) : ConstantSP(result);
    } else {
        if (!args[1] || !args[1]->isScalar() || args[1]->getCategory() != INTEGRAL || args[1]->isNull()) {
            throw RuntimeException("bar: the interval must be a positive integer or a DURATION.");
        }
        step = args[1]->getLong();
    }
    if (step <= 0) throw RuntimeException("bar: the interval must be positive.");
    if (x->getCategory() == FLOATING) {
        std::vector<ConstantSP> again{x, new Double(static_cast<double>(step))};
        if (right) again.push_back(new String("right"));
        return barBody(nullptr, again);
    }
    // A bar whose start lies outside the values of its type (the first bar
    // of a count near the type's smallest) is refused, never wrapped.
    auto outside = [](long long raw) {
        return RuntimeException("bar: the bar of " + std::to_string(raw) + " starts outside the range of its type.");
    };
    auto bin = [step, right, &outside](long long raw) {
        long long start;
        const long long q = right ? -floorDiv(-raw, step) : floorDiv(raw, step);
        if (__builtin_mul_overflow(q, step, &start) || (right && __builtin_sub_overflow(start, step, &start)) ||
            start == NULL_LONG) {
            throw outside(raw);
        }
        return start;
    };
    const DATA_TYPE type = x->getType();
    const DATA_TYPE raw = Util::getRawType(type);
    if (raw == DT_LONG) return mapCounts<long long>(x, type, bin);
    if (raw == DT_INT) {
        return mapCounts<int>(x, type, [&](long long v) {
            const long long start = bin(v);
            if (start <= NULL_INT || start > INT_MAX) throw outside(v);
            return static_cast<int>(start);
        });
    }
    std::vector<ConstantSP> castArgs{mapCounts<long long>(x, DT_LONG, bin), new Int(Util::encodeType(type, 0))};
    return OperatorImp::cast(nullptr, castArgs);
}

// dailyAlignedBar(X, sessionStart, interval): bins of `interval` aligned to
// each day's session start (a time of day, or a sorted vector of the
// starts of several sessions: each value's bins start at the last session
// start at or before its time of day).
ConstantSP dailyAlignedBarBody(Heap*, std::vector<ConstantSP>& args) {
    const ConstantSP& x = args[0];
    requireTemporal(x, "dailyAlignedBar");
    const DATA_TYPE type = x->getType();
    if (type != DT_DATETIME && type != DT_TIMESTAMP && type != DT_NANOTIMESTAMP) {
        throw RuntimeException("dailyAlignedBar: X must be a DATETIME, TIMESTAMP or NANOTIMESTAMP.");
    }
    const ConstantSP& starts = args[1];
    requireTime(starts, "dailyAlignedBar");
    if (hasDate(starts->getType())) throw RuntimeException("dailyAlignedBar: the session start must be a time of day.");
    std::vector<long long> sessionNanos;
    for (INDEX i = 0; i < (starts->isScalar() ? 1 : starts->size()); ++i) {
        ConstantSP s = starts->isScalar() ? starts : starts->get(i);
        if (s->isNull()) throw RuntimeException("dailyAlignedBar: a session start is null.");
        sessionNanos.push_back(nanosOfDay(starts->getType(), s->getLong()));
    }
    if (!std::is_sorted(sessionNanos.begin(), sessionNanos.end())) {
        throw RuntimeException("dailyAlignedBar: the session starts must be sorted.");
    }
    long long intervalNanos = 0;
    if (args[2] && args[2]->getType() == DT_DURATION) {
        const Rule rule = parseRule(args[2], "dailyAlignedBar");
        if (rule.calendar != Calendar::None) throw RuntimeException("dailyAlignedBar: the interval must be fixed.");
        intervalNanos = rule.nanos;
    } else if (args[2] && args[2]->isScalar() && args[2]->getCategory() == INTEGRAL && !args[2]->isNull()) {
        intervalNanos = args[2]->getLong() * nanosPerUnit(type);
    }
    if (intervalNanos <= 0) throw RuntimeException("dailyAlignedBar: the interval must be a positive DURATION or integer.");
    const long long perUnit = nanosPerUnit(type), perDay = unitsPerDay(type);
    auto align = [&](long long raw) {
        const long long day = floorDiv(raw, perDay);
        const long long tod = floorMod(raw, perDay) * perUnit;
        auto at = std::upper_bound(sessionNanos.begin(), sessionNanos.end(), tod);
        // Before the first session start: the bins of the day's last session (one that began the day before).
        long long start = at == sessionNanos.begin() ? sessionNanos.back() - NANOS_PER_DAY : *(at - 1);
        long long binStart = start + floorDiv(tod - start, intervalNanos) * intervalNanos;
        return day * perDay + floorDiv(binStart, perUnit);
    };
    return type == DT_DATETIME ? mapCounts<int>(x, type, [&](long long raw) { return static_cast<int>(align(raw)); })
                               : mapCounts<long long>(x, type, align);
}

// temporalSeq(start, end, rule): the times from start to end (both
// included) every `rule`, as pandas' date_range(start, end, freq); calendar
// rules give the period begins or ends inside the range.
ConstantSP temporalSeqBody(Heap*, std::vector<ConstantSP>& args) {
    const ConstantSP &start = args[0], &end = args[1];
    if (!start || !end || !start->isScalar() || !end->isScalar() || start->getCategory() != TEMPORAL ||
        start->getType() != end->getType() || start->isNull() || end->isNull()) {
        throw RuntimeException("temporalSeq: start and end must be temporal scalars of one type.");
    }
    const Rule rule = parseRule(args[2], "temporalSeq");
    const DATA_TYPE type = start->getType();
    const long long from = start->getLong(), to = end->getLong();
    std::vector<long long> values;
    auto check = [&values]() {
        if (static_cast<long long>(values.size()) >= MAX_VECTOR_SIZE) throw RuntimeException("temporalSeq: the sequence is too long.");
    };
    // A sequence may run to billions of values, or of days to walk.
    const BlockChecks checks;
    if (rule.calendar == Calendar::None) {
        const long long unit = unitNanos(type, "temporalSeq");
        if (rule.nanos % unit != 0) throw RuntimeException("temporalSeq: the rule is finer than the values' unit.");
        const long long step = rule.nanos / unit;
        if (to >= from && (to - from) / step >= MAX_VECTOR_SIZE) throw RuntimeException("temporalSeq: the sequence is too long.");
        for (long long v = from, k = 0; v <= to; v += step, ++k) {
            if (k % INTERRUPT_BLOCK == 0) checks.check();
            values.push_back(v);
        }
    } else {
        if (!hasDate(type) || type == DT_MONTH) throw RuntimeException("temporalSeq: a calendar rule needs dates.");
        const long long perDay = unitsPerDay(type);
        const long long firstDay = floorDiv(from, perDay), lastDay = floorDiv(to, perDay);
        if (rule.calendar == Calendar::Business) {
            long long taken = 0;
            for (long long d = firstDay; d <= lastDay; ++d) {
                if ((d - firstDay) % INTERRUPT_BLOCK == 0) checks.check();
                if (weekdayOfDays(d) < 5 && taken++ % rule.count == 0) {
                    check();
                    if (d * perDay >= from) values.push_back(d * perDay);
                }
            }
        } else {
            const bool ends = rule.calendar == Calendar::MonthEnd || rule.calendar == Calendar::QuarterEnd ||
                              rule.calendar == Calendar::YearEnd;
            const long long months = rule.calendar == Calendar::MonthBegin || rule.calendar == Calendar::MonthEnd ? 1
                                     : rule.calendar == Calendar::QuarterBegin || rule.calendar == Calendar::QuarterEnd ? 3
                                     : rule.calendar == Calendar::Week ? 0 : 12;
            if (rule.calendar == Calendar::Week) {
                // Sundays, as pandas' "W" (W-SUN).
                long long d = firstDay + floorMod(6 - weekdayOfDays(firstDay), 7LL);
                for (long long k = 0; d <= lastDay; d += 7 * rule.count, ++k) {
                    if (k % INTERRUPT_BLOCK == 0) checks.check();
                    check();
                    values.push_back(d * perDay);
                }
            } else {
                const long long step = months * rule.count;
                long long index = floorDiv(monthIndexOfDays(firstDay), months) * months;
                for (long long k = 0;; index += step, ++k) {
                    if (k % INTERRUPT_BLOCK == 0) checks.check();
                    const long long d = ends ? firstOfMonth(index + months) - 1 : firstOfMonth(index);
                    if (d > lastDay) break;
                    if (d * perDay >= from) {
                        check();
                        values.push_back(d * perDay);
                    }
                }
            }
        }
    }
    VectorSP out = Util::createVector(type, static_cast<INDEX>(values.size()));
    if (!values.empty()) out->setLong(0, static_cast<INDEX>(values.size()), values.data());
    return out;
}

// volumeBar(X, threshold): the bar number (from 0) of each row when rows
// are taken in order into bars that close at the row bringing their running
// sum of X to `threshold` or more; nulls count as 0.
ConstantSP volumeBarBody(Heap*, std::vector<ConstantSP>& args) {
    const ConstantSP& x = args[0];
    if (!x || !x->isVector() || !isNumeric(*x)) throw RuntimeException("volumeBar: X must be a numeric vector.");
    if (!args[1] || !args[1]->isScalar() || !isNumeric(*args[1]) || args[1]->isNull() || !(args[1]->getDouble() > 0)) {
        throw RuntimeException("volumeBar: the threshold must be a positive number.");
    }
    const double threshold = args[1]->getDouble();
    Doubles values(x, "volumeBar", "X");
    VectorSP out = Util::createVector(DT_LONG, values.size());
    long long* bars = static_cast<long long*>(out->getDataArray());
    long long bar = 0;
    double sum = 0;
    for (INDEX i = 0; i < values.size(); ++i) {
        bars[i] = bar;
        if (values[i] != NULL_DOUBLE) sum += values[i];
        if (sum >= threshold) {
            ++bar;
            sum = 0;
        }
    }
    return out;
}

const bool registeredCalendarBars = [] {
    const BuiltinEntry entries[] = {
        {"concatDateTime", &concatDateTimeBody, 2, 2},    // as pandas `Timestamp.combine(date, time)`
        {"duration", &durationBody, 1, 1},                // as pandas `Timedelta("5min")`
        {"bar", &barBody, 2, 3},                          // as Python `x // i * i`
        {"dailyAlignedBar", &dailyAlignedBarBody, 3, 3},  // bins from each day's session start
        {"transFreq", &transFreqBody, 2, 2},              // as pandas `dt.floor(freq)` / the period's first day
        {"temporalSeq", &temporalSeqBody, 3, 3},          // as pandas `date_range(start, end, freq)`
        {"volumeBar", &volumeBarBody, 2, 2},              // bars closing when their volume reaches a threshold
    };
    return registerBuiltins(entries);
}();

}  // namespace
}  // namespace calendar
}  // namespace lib
}  // namespace krv
