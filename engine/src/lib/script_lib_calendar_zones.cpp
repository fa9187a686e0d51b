// Time-zone built-ins through Abseil's time library (the IANA database the
// system keeps in /usr/share/zoneinfo): convertTZ moves wall-clock times
// from one zone to another, localtime reads UTC times as the machine's zone
// and gmtime the reverse. A wall-clock time that a zone repeats (the clocks
// go back) or skips (the clocks go forward) is read with the offset in force
// before the change, as Python's zoneinfo reads it with fold=0: New York's
// skipped 2024-03-10 02:30 is 07:30 UTC, its repeated 2024-11-03 01:30 is
// 05:30 UTC. DATETIME, TIMESTAMP and NANOTIMESTAMP keep their type.
#include <absl/time/civil_time.h>
#include <absl/time/time.h>

#include <algorithm>
#include <climits>
#include <vector>

#include "lib/script_lib_calendar.h"
#include "runtime/builtin_table.h"

namespace krv {
namespace lib {
namespace calendar {
namespace {

absl::TimeZone zoneNamed(const ConstantSP& v, const char* function, const char* what) {
    if (!v || !v->isScalar() || v->getCategory() != LITERAL || v->isNull()) {
        throw RuntimeException(std::string(function) + ": the " + what + " must be a time-zone name.");
    }
    absl::TimeZone zone;
    const std::string name = v->getString();
    if (!absl::LoadTimeZone(name, &zone)) {
        throw RuntimeException(std::string(function) + ": unknown time zone " + name + ".");
    }
    return zone;
}

// One element through the zone library: the wall-clock `raw` count read in
// `from`, then the same instant's wall clock in `to`.
long long moveOne(long long raw, long long perSecond, const absl::TimeZone& from, const absl::TimeZone& to) {
    const long long seconds = floorDiv(raw, perSecond), fraction = floorMod(raw, perSecond);
    const absl::CivilSecond wall = absl::CivilSecond(1970, 1, 1, 0, 0, 0) + seconds;
    // `pre` reads a skipped or repeated wall clock with the offset before the change.
    const absl::CivilSecond moved = absl::ToCivilSecond(from.At(wall).pre, to);
    return (moved - absl::CivilSecond(1970, 1, 1, 0, 0, 0)) * perSecond + fraction;
}

// The offset changes of a zone over a span of raw counts, read once from the
// zone library, with a per-day index into them: converting an element then
// costs a table look-up instead of a civil-time computation (the benchmark
// against pandas' tz_localize/tz_convert shows a 4-5x gain).
class OffsetTable {
public:
    // False when the span is too long for a day index; the caller then
    // converts element by element.
    bool build(const absl::TimeZone& zone, long long low, long long high, long long perSecond) {
        constexpr long long maxDays = 400LL * 366;
        perSecond_ = perSecond;
        perDay_ = 86400 * perSecond;
        const long long lowSeconds = floorDiv(low, perSecond), highSeconds = floorDiv(high, perSecond) + 1;
        if (highSeconds - lowSeconds > maxDays * 86400) return false;
        low_ = lowSeconds * perSecond;
        initial_ = zone.At(absl::FromUnixSeconds(lowSeconds)).offset;
        long long before = initial_, from = lowSeconds;
        absl::TimeZone::CivilTransition change;
        while (zone.NextTransition(absl::FromUnixSeconds(from), &change)) {
            // change.from is the wall clock the change leaves, read with the offset before it.
            const long long at = (change.from - absl::CivilSecond(1970, 1, 1, 0, 0, 0)) - before;
            const long long after = before + (change.to - change.from);
            if (at > highSeconds) break;
            if (at <= from || times_.size() > static_cast<size_t>(maxDays)) return false;
            times_.push_back(at * perSecond);
            walls_.push_back((at + before) * perSecond);
            before_.push_back(before * perSecond);
            after_.push_back(after * perSecond);
            before = after;
            from = at;
        }
        const long long days = (highSeconds - lowSeconds) / 86400 + 1;
        byInstant_.resize(static_cast<size_t>(days));
        byWall_.resize(static_cast<size_t>(days));
        size_t k = 0, w = 0;
        for (long long d = 0; d < days; ++d) {
            const long long dayStart = low_ + d * perDay_;
            while (k < times_.size() && times_[k] <= dayStart) ++k;
            while (w < walls_.size() && walls_[w] <= dayStart) ++w;
            byInstant_[static_cast<size_t>(d)] = static_cast<unsigned>(k);
            byWall_[static_cast<size_t>(d)] = static_cast<unsigned>(w);
        }
        initial_ *= perSecond;
        return true;
    }

    // The offset in force at instant `t` (raw units, within the span).
    long long offsetAt(long long t) const {
        size_t k = byInstant_[static_cast<size_t>((t - low_) / perDay_)];
        while (k < times_.size() && times_[k] <= t) ++k;
        return k == 0 ? initial_ : after_[k - 1];
    }

    // The instant of wall-clock `w` (raw units, within the span): a repeated
    // or skipped wall clock with the offset before the change. A repeated one
    // lies before the wall clock the change leaves, so it reads the earlier
    // offset; a skipped one lies between the wall clock left and the one
    // reached (the clocks go forward).
    long long instantOfWall(long long w) const {
        size_t k = byWall_[static_cast<size_t>((w - low_) / perDay_)];
        while (k < walls_.size() && walls_[k] <= w) ++k;
        if (k == 0) return w - initial_;
        --k;
        if (w < times_[k] + after_[k]) return w - before_[k];
        return w - after_[k];
    }

private:
    long long perSecond_ = 1, perDay_ = 86400, low_ = 0, initial_ = 0;
    std::vector<long long> times_, walls_, before_, after_;  // per change: instant, wall left, offsets
    std::vector<unsigned> byInstant_, byWall_;               // per day: the first change after its start
};

// Moves each wall-clock time read in `from` to the same instant's wall-clock time in `to`.
ConstantSP moveZone(const ConstantSP& x, const char* function, const absl::TimeZone& from, const absl::TimeZone& to) {
    requireTemporal(x, function);
    const DATA_TYPE type = x->getType();
    if (type != DT_DATETIME && type != DT_TIMESTAMP && type != DT_NANOTIMESTAMP) {
        throw RuntimeException(std::string(function) + ": the argument must be a DATETIME, TIMESTAMP or NANOTIMESTAMP.");
    }
    const long long perSecond = type == DT_DATETIME ? 1 : type == DT_TIMESTAMP ? 1000 : NANOS_PER_SECOND;
    auto one = [&](long long raw) { return moveOne(raw, perSecond, from, to); };
    // The span of the values, widened by four days for the offsets.
    long long low = LLONG_MAX, high = LLONG_MIN;
    if (x->isVector() && x->size() > 0) {
        const Vector& v = static_cast<const Vector&>(*x);
        long long raw[CHUNK];
        for (INDEX start = 0; start < v.size(); start += CHUNK) {
            const int count = static_cast<int>(std::min<INDEX>(CHUNK, v.size() - start));
            v.getLong(start, count, raw);
            for (int i = 0; i < count; ++i) {
                if (raw[i] == NULL_LONG) continue;
                low = std::min(low, raw[i]);
                high = std::max(high, raw[i]);
            }
        }
    }
    OffsetTable fromTable, toTable;
    const long long margin = 4 * 86400 * perSecond;
    const bool tabled = low <= high && low > LLONG_MIN / 4 && high < LLONG_MAX / 4 &&
                        fromTable.build(from, low - margin, high + margin, perSecond) &&
                        toTable.build(to, low - 2 * margin, high + 2 * margin, perSecond);
    if (!tabled) {
        return type == DT_DATETIME ? mapCounts<int>(x, type, [&](long long raw) { return static_cast<int>(one(raw)); })
                                   : mapCounts<long long>(x, type, one);
    }
    auto move = [&](long long raw) {
        const long long instant = fromTable.instantOfWall(raw);
        return instant + toTable.offsetAt(instant);
    };
    return type == DT_DATETIME ? mapCounts<int>(x, type, [&](long long raw) { return static_cast<int>(move(raw)); })
                               : mapCounts<long long>(x, type, move);
}

ConstantSP convertTZBody(Heap*, std::vector<ConstantSP>& args) {
    return moveZone(args[0], "convertTZ", zoneNamed(args[1], "convertTZ", "source zone"),
                    zoneNamed(args[2], "convertTZ", "target zone"));
}
ConstantSP localtimeBody(Heap*, std::vector<ConstantSP>& args) {
    return moveZone(args[0], "localtime", absl::UTCTimeZone(), absl::LocalTimeZone());
}
ConstantSP gmtimeBody(Heap*, std::vector<ConstantSP>& args) {
    return moveZone(args[0], "gmtime", absl::LocalTimeZone(), absl::UTCTimeZone());
}

const bool registeredCalendarZones = [] {
    const BuiltinEntry entries[] = {
        {"convertTZ", &convertTZBody, 3, 3},  // as zoneinfo `datetime(..., tzinfo=ZoneInfo(src)).astimezone(ZoneInfo(dest))` (fold=0)
        {"localtime", &localtimeBody, 1, 1},  // UTC wall clock to the machine's zone (Python `time.localtime`)
        {"gmtime", &gmtimeBody, 1, 1},        // the machine's zone to UTC (Python `time.gmtime`; a skipped or repeated time read as zoneinfo's fold=0)
    };
    return registerBuiltins(entries);
}();

}  // namespace
}  // namespace calendar
}  // namespace lib
}  // namespace krv
