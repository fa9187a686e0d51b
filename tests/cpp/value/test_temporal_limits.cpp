// Temporal counts at the edges: times of day outside one day (their texts read
// back, a count cast to one refused), casts and shifts whose result does not fit (refused, never wrapped),
// shifts of a time of day out of its day (refused), and the texts of the
// counts nearest the LONG limits.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "krv/kalvero_lib.h"
#include "krv/operator_imp.h"
#include "krv/scalar.h"
#include "krv/table.h"
#include "krv/temporal.h"
#include "krv/util.h"
#include "runtime/worker_pool.h"
#include "support/pool_size.h"
#include "support/test_helpers.h"

using namespace krv;

namespace {

// A cast refused as out of a time of day's range.
constexpr long long OUTSIDE_DAY = LLONG_MIN + 1;

ConstantSP countOf(DATA_TYPE type, long long count) {
    ConstantSP v = Util::createConstant(type);
    v->setLong(count);
    return v;
}

ConstantSP castCount(DATA_TYPE from, long long count, DATA_TYPE to) {
    std::vector<ConstantSP> args{countOf(from, count), new Int(to)};
    return OperatorImp::cast(nullptr, args);
}

struct TextCase {
    DATA_TYPE type;
    long long count;
    const char* text;
};

// A time of day keeps its raw count, inside one day or not; the text of a
// count outside one day has a sign or more than 23 hours, and parses back.
TEST(TemporalLimits, TimesOfDayOutsideOneDayReadBack) {
    const TextCase cases[] = {
        {DT_TIME, -1, "-00:00:00.001"},
        {DT_TIME, 86400000, "24:00:00.000"},
        {DT_TIME, 90061001, "25:01:01.001"},
        {DT_TIME, INT_MAX, "596:31:23.647"},
        {DT_TIME, -INT_MAX, "-596:31:23.647"},
        {DT_MINUTE, -1, "-00:01m"},
        {DT_MINUTE, 1440, "24:00m"},
        {DT_MINUTE, 1375477880, "22924631:20m"},
        {DT_SECOND, -86401, "-24:00:01"},
        {DT_SECOND, INT_MAX, "596523:14:07"},
        {DT_NANOTIME, 86400000000000LL, "24:00:00.000000000"},
        {DT_NANOTIME, -1, "-00:00:00.000000001"},
        {DT_NANOTIME, LLONG_MAX, "2562047:47:16.854775807"},
        {DT_NANOTIME, -LLONG_MAX, "-2562047:47:16.854775807"},
    };
    for (const TextCase& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(formatTemporal(c.type, c.count), c.text);
        EXPECT_EQ(countOf(c.type, c.count)->getString(), c.text);
        long long parsed = 0;
        ASSERT_TRUE(parseTemporal(c.type, c.text, std::strlen(c.text), parsed));
        EXPECT_EQ(parsed, c.count);
    }
    // Beyond the type's range, or an invalid minute or second: null, as before.
    const TextCase nulls[] = {
        {DT_TIME, 0, "596:31:23.648"}, {DT_TIME, 0, "-596:31:23.648"}, {DT_MINUTE, 0, "24:60m"},
        {DT_SECOND, 0, "-01:00:60"},   {DT_NANOTIME, 0, "2562047:47:16.854775808"},
    };
    for (const TextCase& c : nulls) {
        long long parsed = 0;
        EXPECT_TRUE(parseTemporal(c.type, c.text, std::strlen(c.text), parsed)) << c.text;
        EXPECT_EQ(parsed, c.type == DT_NANOTIME ? NULL_LONG : NULL_INT) << c.text;
    }
    // Hours of more digits than any count needs, or a sign alone: unreadable.
    long long parsed = 0;
    EXPECT_FALSE(parseTemporal(DT_NANOTIME, "1234567890:00:00", 16, parsed));
    EXPECT_FALSE(parseTemporal(DT_TIME, "-", 1, parsed));
    EXPECT_FALSE(parseTemporal(DT_TIME, "--00:00:00", 10, parsed));
}

// A count outside one day cast to a time of day is out of the type's range,
// as a shift out of the day is; the text of such a value (as stored before)
// still reads back to its count.
TEST(TemporalLimits, CountsOutsideOneDayAreRefusedTheirTextsReadBack) {
    SmartPointer<Session> session = KalveroLib::createSession();
    struct {
        const char* script;
        DATA_TYPE type;
        long long count;
        const char* text;
    } cases[] = {
        {"cast(-1, 8)", DT_TIME, -1, "-00:00:00.001"},
        {"cast(86400000, 8)", DT_TIME, 86400000, "24:00:00.000"},
        {"cast(1441, 9)", DT_MINUTE, 1441, "24:01m"},
        {"cast(-3600, 10)", DT_SECOND, -3600, "-01:00:00"},
        {"cast(86400000000000, 13)", DT_NANOTIME, 86400000000000LL, "24:00:00.000000000"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.script);
        EXPECT_EQ(krvtest::errorOf([&] { KalveroLib::execute(session, c.script); }),
                  "cast: the result is out of the range of " + Util::getDataTypeString(c.type) +
                      " at line 1, column 1.");
        std::vector<ConstantSP> args{new String(c.text), new Int(c.type)};
        ConstantSP back = OperatorImp::cast(nullptr, args);
        EXPECT_EQ(back->getType(), c.type);
        EXPECT_EQ(back->getLong(), c.count);
        EXPECT_EQ(back->getString(), c.text);
    }
}

// A temporal cast whose result does not fit the target is refused, as other
// out-of-range casts are; results that fit stay exact.
TEST(TemporalLimits, CastsThatDoNotFitAreRefused) {
    struct {
        DATA_TYPE from;
        long long count;
        DATA_TYPE to;
        long long expected;  // NULL_LONG: refused; OUTSIDE_DAY: out of a time of day's range
    } cases[] = {
        {DT_MINUTE, 1375477880, DT_NANOTIME, NULL_LONG},
        {DT_MINUTE, -1375477880, DT_NANOTIME, NULL_LONG},
        {DT_MINUTE, 1440, DT_NANOTIME, OUTSIDE_DAY},
        {DT_MINUTE, 1439, DT_NANOTIME, 86340000000000LL},
        {DT_MINUTE, 1375477880, DT_TIME, NULL_LONG},
        {DT_SECOND, INT_MAX, DT_NANOTIME, OUTSIDE_DAY},
        {DT_SECOND, INT_MAX, DT_TIME, NULL_LONG},
        {DT_TIME, -INT_MAX, DT_NANOTIME, OUTSIDE_DAY},
        {DT_NANOTIME, LLONG_MAX, DT_TIME, NULL_LONG},
        {DT_NANOTIME, 86400000000001LL, DT_SECOND, OUTSIDE_DAY},
        {DT_NANOTIME, 86399999999999LL, DT_SECOND, 86399},
        {DT_TIMESTAMP, LLONG_MAX, DT_NANOTIMESTAMP, NULL_LONG},
        {DT_TIMESTAMP, -LLONG_MAX, DT_NANOTIMESTAMP, NULL_LONG},
        {DT_TIMESTAMP, LLONG_MAX, DT_MONTH, NULL_LONG},
        {DT_TIMESTAMP, LLONG_MAX, DT_DATE, NULL_LONG},
        {DT_NANOTIMESTAMP, -LLONG_MAX, DT_TIMESTAMP, -9223372036855LL},
        {DT_DATE, INT_MAX, DT_NANOTIMESTAMP, NULL_LONG},
        {DT_DATE, INT_MAX, DT_TIMESTAMP, 185542587100800000LL},
        {DT_DATETIME, -INT_MAX, DT_NANOTIMESTAMP, -2147483647000000000LL},
        {DT_MONTH, INT_MAX, DT_DATE, NULL_LONG},
        {DT_MONTH, INT_MAX, DT_TIMESTAMP, NULL_LONG},
        {DT_MONTH, -INT_MAX, DT_TIMESTAMP, NULL_LONG},
        {DT_MONTH, 24288, DT_TIMESTAMP, 1704067200000LL},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(Util::getDataTypeString(c.from) + " " + std::to_string(c.count) + " to " +
                     Util::getDataTypeString(c.to));
        if (c.expected == OUTSIDE_DAY) {
            EXPECT_EQ(krvtest::errorOf([&] { castCount(c.from, c.count, c.to); }),
                      "cast: the result is out of the range of " + Util::getDataTypeString(c.to) + ".");
        } else if (c.expected == NULL_LONG) {
            const std::string error = krvtest::errorOf([&] { castCount(c.from, c.count, c.to); });
            EXPECT_EQ(error, "cast: cannot convert " + formatTemporal(c.from, c.count) + " to " +
                                 Util::getDataTypeString(c.to) + ".");
        } else {
            ConstantSP out = castCount(c.from, c.count, c.to);
            EXPECT_EQ(out->getType(), c.to);
            EXPECT_EQ(out->getLong(), c.expected);
        }
    }
    // The reproducer, and a vector holding one value that does not fit.
    SmartPointer<Session> session = KalveroLib::createSession();
    EXPECT_EQ(krvtest::errorOf([&] { KalveroLib::execute(session, "cast(cast(1375477880, 9), 13)"); }),
              "cast: the result is out of the range of MINUTE at line 1, column 6.");
    EXPECT_EQ(krvtest::errorOf([&] { KalveroLib::execute(session, "cast(cast([1, 1375477880], 9), 13)"); }),
              "cast: the result is out of the range of MINUTE at line 1, column 6.");
    EXPECT_EQ(KalveroLib::execute(session, "cast(cast([1, 1439], 9), 13)")->getString(),
              "[00:01:00.000000000,23:59:00.000000000]");
}

// A temporal value shifted by an integer, or the difference of two, whose
// count does not fit its type's storage (or lands on its null), or a time of
// day shifted out of its day, is refused as temporalAdd refuses it, in
// scalars, vectors (past a block, on one worker and on several) and queries;
// shifts that fit, however far, stay exact and nulls stay null.
TEST(TemporalLimits, ShiftsThatDoNotFitAreRefused) {
    SmartPointer<Session> session = KalveroLib::createSession();
    auto outcome = [&](const std::string& script) {
        std::string text;
        const std::string error = krvtest::errorOf([&] {
            ConstantSP r = KalveroLib::execute(session, script);
            if (r->isTable()) r = static_cast<Table*>(r.get())->getColumn(r->columns() - 1);
            text = Util::getDataTypeString(r->getType()) + " " + r->getString();
        });
        if (error == "<no error>") return text;
        const size_t at = error.rfind(" at line ");
        return "error: " + (at == std::string::npos ? error : error.substr(0, at) + ".");
    };
    auto refused = [](const char* op, const char* type) {
        return "error: " + std::string(op) + ": the result is out of the range of " + type + ".";
    };
    // 2024.01.02 is day 19724: `far` takes it to INT's largest count less one,
    // and 2024.01.05, three days later, past it.
    KalveroLib::execute(session,
                        "far = 2147483647 - 19725; days = take(2024.01.02, 3000); days[2500] = 2024.01.05;"
                        "t = table([2024.01.02, 2024.01.03] as d, [1, 2147483647] as n);"
                        "times = take(23:59:59.998, 3000); times[2500] = 23:59:59.999;"
                        "tt = table([00:00:00.001, 23:59:59.999] as x, [1, 2] as n)");
    const std::pair<std::string, std::string> cases[] = {
        {"2024.01.02T00:00:00 + 2147483647", refused("add", "DATETIME")},
        {"2024.01.02 + 2147483647", refused("add", "DATE")},
        {"2024.01.02T00:00:00.000 + 9223372036854775807", refused("add", "TIMESTAMP")},
        {"2024.01M + 2147483647", refused("add", "MONTH")},
        {"13:30m + 2147483647", refused("add", "MINUTE")},
        {"2147483647 + 2024.01.02", refused("add", "DATE")},
        {"1970.01.01 - 2147483648", refused("sub", "DATE")},
        {"1969.12.31T23:59:59 - 2147483647", refused("sub", "DATETIME")},  // the null
        {"2024.01.02 + [1, 2147483647]", refused("add", "DATE")},
        {"[2024.01.02, NULL] + long(2147483647)", refused("add", "DATE")},
        {"days + far", refused("add", "DATE")},
        {"select d + n from t", refused("add", "DATE")},
        {"select d from t where d + n > 2024.01.01", refused("add", "DATE")},
        {"2037.01.01T00:00:00 - 1902.01.01T00:00:00", refused("sub", "INT")},
        // A time of day stays inside its day.
        {"23:59:59.999 + 1", refused("add", "TIME")},
        {"00:00:00.000 - 1", refused("sub", "TIME")},
        {"1 + 23:59:59.999", refused("add", "TIME")},
        {"23:59m + 1", refused("add", "MINUTE")},
        {"00:00m - 1", refused("sub", "MINUTE")},
        {"23:59:59 + 1", refused("add", "SECOND")},
        {"00:00:00 + (-1)", refused("add", "SECOND")},
        {"23:59:59.999999999 + 1", refused("add", "NANOTIME")},
        {"00:00:00.000000000 - 1", refused("sub", "NANOTIME")},
        {"00:00:00.000 + 86400000", refused("add", "TIME")},
        {"12:00:00.000 - (-43200000)", refused("sub", "TIME")},
        {"23:59:59.999 + long(1)", refused("add", "TIME")},
        {"[00:00:00.001, NULL] - long(2)", refused("sub", "TIME")},
        {"times + 1", refused("add", "TIME")},
        {"select x + n from tt", refused("add", "TIME")},
        {"select x from tt where x + n > 12:00:00.000", refused("add", "TIME")},
        {"temporalAdd(23:59:59.999, 1, \"ms\")", refused("temporalAdd", "TIME")},
        {"temporalAdd(00:00m, -1, \"m\")", refused("temporalAdd", "MINUTE")},
        {"temporalAdd([01:00:00, 23:00:00], 1, \"H\")", refused("temporalAdd", "SECOND")},
        {"temporalAdd(12:00:00.000000000, 1, \"d\")", refused("temporalAdd", "NANOTIME")},
        // Shifts that fit.
        {"23:59:59.998 + 1", "TIME 23:59:59.999"},
        {"00:00:00.001 - 1", "TIME 00:00:00.000"},
        {"00:00:00.000 + 86399999", "TIME 23:59:59.999"},
        {"[23:59m, NULL] - long(1439)", "MINUTE [00:00m,]"},
        {"00:00:00.000000000 + 86399999999999", "NANOTIME 23:59:59.999999999"},
        {"(times[0:2500] + 1)[2499]", "TIME 23:59:59.999"},
        {"select x - 1 from tt where n = 1", "TIME [00:00:00.000]"},
        {"temporalAdd(23:00:00, -23, \"H\")", "SECOND 00:00:00"},
        {"2024.01.02T00:00:00 + (-2147483647)", "DATETIME 1955.12.14T20:45:53"},
        {"1970.01.01 + 2147483647", "DATE 5881580.07.11"},
        {"(days[0:2500] + far)[2499]", "DATE 5881580.07.10"},
        {"[2024.01.02, NULL] + [1, NULL]", "DATE [2024.01.03,]"},
        {"[2024.01.02, NULL] - [long(5), 1]", "DATE [2023.12.28,]"},
        {"select d + 1 from t", "DATE [2024.01.03,2024.01.04]"},
        {"2038.01.19T03:14:07 - 1970.01.01T00:00:00", "INT 2147483647"},
    };
    for (const auto& [script, expected] : cases) EXPECT_EQ(outcome(script), expected) << script;
    // Long enough to be computed a morsel per task on the pool.
    const std::string n = std::to_string(pool::PARALLEL_MIN + 5000);
    KalveroLib::execute(session, "fine = take(2024.01.02, " + n + "); long = fine; long[" +
                                     std::to_string(pool::PARALLEL_MIN + 4000) + "] = 2024.01.05;"
                                     "early = take(00:00:00.001, " + n + "); late = early; late[" +
                                     std::to_string(pool::PARALLEL_MIN + 4000) + "] = 00:00:00.000");
    for (int workers : {1, 8}) {
        krvtest::PoolSize pool(workers);
        EXPECT_EQ(outcome("last(fine + far)"), "DATE 5881580.07.10") << workers;
        EXPECT_EQ(outcome("long + far"), refused("add", "DATE")) << workers;
        EXPECT_EQ(outcome("last(early - 1)"), "TIME 00:00:00.000") << workers;
        EXPECT_EQ(outcome("late - 1"), refused("sub", "TIME")) << workers;
    }
}

// The counts nearest the LONG limits print (no overflow on the way) and read back.
TEST(TemporalLimits, TextsAtTheLongLimits) {
    const TextCase cases[] = {
        {DT_NANOTIMESTAMP, -LLONG_MAX, "1677.09.21T00:12:43.145224193"},
        {DT_NANOTIMESTAMP, LLONG_MAX, "2262.04.11T23:47:16.854775807"},
        {DT_DATETIME, -INT_MAX, "1901.12.13T20:45:53"},
        {DT_DATETIME, INT_MAX, "2038.01.19T03:14:07"},
    };
    for (const TextCase& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(formatTemporal(c.type, c.count), c.text);
        long long parsed = 0;
        ASSERT_TRUE(parseTemporal(c.type, c.text, std::strlen(c.text), parsed));
        EXPECT_EQ(parsed, c.count);
    }
    // Far TIMESTAMPs print their year (beyond what the parser reads back).
    EXPECT_EQ(formatTemporal(DT_TIMESTAMP, LLONG_MAX), "292278994.08.17T07:12:55.807");
    EXPECT_EQ(formatTemporal(DT_TIMESTAMP, -LLONG_MAX), "-292275055.05.16T16:47:04.193");
    SmartPointer<Session> session = KalveroLib::createSession();
    EXPECT_EQ(KalveroLib::execute(session, "nanotimestamp(-9223372036854775807)")->getString(),
              "1677.09.21T00:12:43.145224193");
}

}  // namespace
