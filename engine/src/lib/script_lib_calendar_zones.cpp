// Time-zone built-ins through Abseil's time library (the IANA database the
// system keeps in /usr/share/zoneinfo): convertTZ moves wall-clock times
// from one zone to another, localtime reads UTC times as the machine's zone
// and gmtime the reverse. A wall-clock time that a zone repeats (the clocks
// go back) is read with the offset in force before the change (pandas'
// ambiguous=True); one it skips (the clocks go forward) is read as the
// moment of the change, fraction of a second and all (pandas'
// nonexistent="shift_forward"). DATETIME, TIMESTAMP and NANOTIMESTAMP keep
// their type.
#include <absl/time/civil_time.h>
#include <absl/time/time.h>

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

// Moves each wall-clock time read in `from` to the same instant's wall-clock time in `to`.
ConstantSP moveZone(const ConstantSP& x, const char* function, const absl::TimeZone& from, const absl::TimeZone& to) {
    requireTemporal(x, function);
    const DATA_TYPE type = x->getType();
    if (type != DT_DATETIME && type != DT_TIMESTAMP && type != DT_NANOTIMESTAMP) {
        throw RuntimeException(std::string(function) + ": the argument must be a DATETIME, TIMESTAMP or NANOTIMESTAMP.");
    }
    const long long perSecond = type == DT_DATETIME ? 1 : type == DT_TIMESTAMP ? 1000 : NANOS_PER_SECOND;
    auto move = [&](long long raw) -> long long {
        const long long seconds = floorDiv(raw, perSecond), fraction = floorMod(raw, perSecond);
        // The wall-clock seconds as a civil time, then the instant in `from`, then `to`'s wall clock.
        const absl::CivilSecond wall = absl::CivilSecond(1970, 1, 1, 0, 0, 0) + seconds;
        const absl::TimeZone::TimeInfo read = from.At(wall);
        const bool skipped = read.kind == absl::TimeZone::TimeInfo::SKIPPED;
        const absl::CivilSecond moved = absl::ToCivilSecond(skipped ? read.trans : read.pre, to);
        return (moved - absl::CivilSecond(1970, 1, 1, 0, 0, 0)) * perSecond + (skipped ? 0 : fraction);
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

const bool registered = [] {
    const BuiltinEntry entries[] = {
        {"convertTZ", &convertTZBody, 3, 3},  // as pandas `tz_localize(src).tz_convert(dest).tz_localize(None)`
        {"localtime", &localtimeBody, 1, 1},  // UTC wall clock to the machine's zone (Python `time.localtime`)
        {"gmtime", &gmtimeBody, 1, 1},        // the machine's zone to UTC (Python `time.gmtime`)
    };
    return registerBuiltins(entries);
}();

}  // namespace
}  // namespace calendar
}  // namespace lib
}  // namespace krv
