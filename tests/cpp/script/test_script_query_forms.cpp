// Query forms as people write them: count(*), a group by key named in the
// select list, aliases of group by keys, having (group by and context by),
// duration literals wherever a duration is taken, and the error for a name
// that is no column of the table. Each case is a script and its result
// (the columns of a table as name=values, or a value's text) or its error.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "krv/kalvero_lib.h"
#include "krv/table.h"
#include "support/test_helpers.h"

using namespace krv;

namespace {

// Both members are borrowed C strings, so whatever they point to has to outlive the check() call
// that reads them. Plain literals do; texts joined at run time need the care described where they
// are used.
struct FormCase {
    const char* script;
    // One text serves for results and errors alike: outcome() puts "error: " before a message, so
    // a case that expects a value fails with the message in view when its script throws.
    const char* expected;  // "error: <message>" for an error
};

// GoogleTest makes a new fixture object for each test, so the table, and variables such as r or
// limitPx, last for one test. Inside a test the scripts share the session, and a later one sees
// what an earlier one changed.
class ScriptQueryFormsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The offsets are milliseconds, giving 09:30:00, 09:30:20, 09:31:05, 09:32:10, 10:30:00
        // and 10:30:10. Nearly every expected number follows from these six rows: qty sums to 100
        // for a (10+30+60), 70 for b and 40 for c, while the null px sits in a row of a, so
        // count(px) there is 2 against 3 rows. Changing a row means working the cases out again.
        run("t = table(symbol(['a','b','a','c','b','a']) as sym, "
            "2024.01.02T09:30:00.000 + [0, 20000, 65000, 130000, 3600000, 3610000] as time, "
            "[1.0, 2.0, NULL, 4.0, 5.0, 6.0] as px, [10, 20, 30, 40, 50, 60] as qty)");
    }

    ConstantSP run(const std::string& script) { return KalveroLib::execute(session, script); }

    // Runs one script and flattens what came of it to a single line: a table as name=values pairs
    // with a space between them, anything else as its own text, a failure as its message. The work
    // is done inside the callback so that an error raised while the result is being printed is
    // caught as well as one from the script.
    std::string outcome(const std::string& script) {
        std::string text;
        std::string error = krvtest::errorOf([&] {
            ConstantSP r = run(script);
            if (!r->isTable()) {
                text = r->getString();
                return;
            }
            // A borrowed pointer: r holds the table for as long as the loop reads it.
            auto* t = static_cast<Table*>(r.get());
            for (INDEX c = 0; c < t->columns(); ++c) {
                text += (c ? " " : "") + t->getColumnName(c) + "=" + t->getColumn(c)->getString();
            }
        });
        // "<no error>" is the text errorOf gives when nothing was thrown, and it must match
        // exactly. On an error, any text gathered before it is dropped.
        return error == "<no error>" ? text : "error: " + error;
    }

    void check(const std::vector<FormCase>& cases) {
        // outcome() returns a std::string, so this compares characters and not pointers. EXPECT
        // rather than ASSERT lets the remaining cases run after a mismatch, and the script is
        // printed to tell which one failed.
        for (const FormCase& c : cases) EXPECT_EQ(outcome(c.script), c.expected) << c.script;
    }

    // Set as the fixture is constructed, hence ready before SetUp() runs its first script.
    SmartPointer<Session> session = KalveroLib::createSession();
};

TEST_F(ScriptQueryFormsTest, CountStarCountsRowsNullsIncluded) {
    // With context by, the group's size is repeated on each of its rows in table order, hence
    // 3,2,3,1,2,3, where group by gives 3,2,1. The columns in the error texts count from 1: in
    // "select sum(*)" the star is the 12th character.
    check({
        {"select count(*), count(px) from t", "count=[6] count_px=[5]"},
        {"select count(*) from t group by sym", "sym=[\"a\",\"b\",\"c\"] count=[3,2,1]"},
        {"select count(*) as n from t where qty > 20", "n=[4]"},
        {"exec count(*) from t group by sym", "[3,2,1]"},
        {"select sym, count(*) from t context by sym", "sym=[\"a\",\"b\",\"a\",\"c\",\"b\",\"a\"] count=[3,2,3,1,2,3]"},
        {"select sym, count(*) as n from t group by sym order by count(*) desc", "sym=[\"a\",\"b\",\"c\"] n=[3,2,1]"},
        // Written as code and printed back.
        {"<select count(*) from t>", "select count(*) from t"},
        {"count(*)",
         "error: count(*) counts the rows of a query: use it in a select, having or order by clause at line 1, column 1."},
        {"select sum(*) from t", "error: Unexpected '*' at line 1, column 12."},
    });
}

TEST_F(ScriptQueryFormsTest, GroupByKeysInTheSelectListTakeTheirPlaceThere) {
    // In the bar(time, 5m) case the first four rows, 09:30:00 to 09:32:10, share the bar of 09:30
    // and the last two that of 10:30, so the counts are 4 and 2. The time column in the last case
    // is neither a key nor aggregated, and its error points at column 13, where that name starts.
    check({
        {"select sym, count(px) from t group by sym", "sym=[\"a\",\"b\",\"c\"] count_px=[2,2,1]"},
        {"select count(px), sym from t group by sym", "count_px=[2,2,1] sym=[\"a\",\"b\",\"c\"]"},
        {"select sym as s, count(*) as n from t group by sym", "s=[\"a\",\"b\",\"c\"] n=[3,2,1]"},
        {"select sym, sym as s2, count(*) from t group by sym",
         "sym=[\"a\",\"b\",\"c\"] s2=[\"a\",\"b\",\"c\"] count=[3,2,1]"},
        // A key the select list does not name comes first, as before.
        {"select sym, sum(qty) from t group by date(time), sym",
         "date_time=[2024.01.02,2024.01.02,2024.01.02] sym=[\"a\",\"b\",\"c\"] sum_qty=[100,70,40]"},
        {"select bar(time, 5m), count(*) from t group by bar(time, 5m)",
         "bar_time=[2024.01.02T09:30:00.000,2024.01.02T10:30:00.000] count=[4,2]"},
        {"exec sym, count(*) from t group by sym", "sym=[\"a\",\"b\",\"c\"] count=[3,2,1]"},
        {"select sym, time, count(*) from t group by sym",
         "error: A column of a group by query must give one value per group: aggregate it (sum, avg, count, "
         "first, last, ...) or select a group by key at line 1, column 13."},
    });
    // The key column is the result's own: changing it leaves its twin alone.
    run("r = select sym, sym as s2, count(*) from t group by sym; r[\"s2\"] = symbol(['x','y','z'])");
    // r is read back from the session by name, after the assignment to s2 has taken effect.
    EXPECT_EQ(krvtest::columnText(run("r"), "sym"), "[\"a\",\"b\",\"c\"]");
}

TEST_F(ScriptQueryFormsTest, GroupByKeysTakeAliases) {
    // Only minutes that hold rows appear: 09:30 has two (10+20), 09:31 and 09:32 one each, 10:30
    // two (50+60), which gives the sums 30,30,40,110 below.
    const char* minutes =
        "[2024.01.02T09:30:00.000,2024.01.02T09:31:00.000,2024.01.02T09:32:00.000,2024.01.02T10:30:00.000]";
    // The c_str() pointers come from temporary strings. These live until the end of the full
    // expression, thus until check() has returned; building the case list in a variable first
    // would leave the pointers dangling.
    check({
        {"select sum(qty) from t group by bar(time, 1m) as minute",
         (std::string("minute=") + minutes + " sum_qty=[30,30,40,110]").c_str()},
        {"select minute, sum(qty) as q from t group by bar(time, 1m) as minute order by minute desc limit 1",
         "minute=[2024.01.02T10:30:00.000] q=[110]"},
        {"<select count(*) from t group by bar(time, 1m) as minute having count(*) > 1>",
         "select count(*) from t group by bar(time, 1m) as minute having count(*) > 1"},
        // A key built by sql() from sqlColAlias is named by its alias.
        {"eval(sql(sqlColAlias(<sum(qty)>, \"q\"), t, , sqlColAlias(<bar(time, 1m)>, \"minute\")))",
         (std::string("minute=") + minutes + " q=[30,30,40,110]").c_str()},
        {"select sym, qty from t context by sym as s",
         "error: A context by key takes no alias (a group by key does) at line 1, column 39."},
    });
}

TEST_F(ScriptQueryFormsTest, HavingKeepsTheGroupsWhereItHolds) {
    // The thresholds are picked to part the groups: max(px) is 6 for a but exactly 5 for b, so ">
    // 5" keeps a alone, and first(px) is 1, 2 and 4, so "> 1.5" drops a. With where qty > 10, a
    // loses its first row and ties with b at 2, and sym settles the order before the limit. In the
    // context by case with limit 1, c goes out for its sum of 40, then a and b keep one row each.
    check({
        {"select sum(qty) from t group by sym having sum(qty) > 60", "sym=[\"a\",\"b\"] sum_qty=[100,70]"},
        {"select sym, count(*) as n from t group by sym having count(*) > 1 and max(px) > 5", "sym=[\"a\"] n=[3]"},
        // Aggregates of the condition alone, and none kept.
        {"select sum(qty) from t group by sym having first(px) > 1.5", "sym=[\"b\",\"c\"] sum_qty=[70,40]"},
        {"select sym, avg(px) from t group by sym having avg(px) > 100", "sym=[] avg_px=[]"},
        {"select sym, count(*) as n from t where qty > 10 group by sym having count(*) >= 1 order by n desc, sym limit 2",
         "sym=[\"a\",\"b\"] n=[2,2]"},
        // context by: every row of the groups kept, the limit within each.
        {"select sym, qty from t context by sym having count(*) > 1",
         "sym=[\"a\",\"b\",\"a\",\"b\",\"a\"] qty=[10,20,30,50,60]"},
        {"select sym, cumsum(qty) as c from t context by sym having sum(qty) > 50 limit 1", "sym=[\"a\",\"b\"] c=[10,20]"},
        {"select sum(qty) from t having sum(qty) > 1",
         "error: A having clause follows a group by or context by clause at line 1, column 24."},
        {"select sum(qty) from t group by sym having sum(qty)",
         "error: The having condition must be true or false for each group, not of type LONG at line 1, column 44."},
        {"select sum(qty) from t group by sym having qty > 1",
         "error: The having condition must give one value per group at line 1, column 44."},
        {"select sym, qty from t context by sym having qty > 1",
         "error: The having condition must give one value per group at line 1, column 46."},
    });
}

TEST_F(ScriptQueryFormsTest, AMissingColumnNamesTheTablesColumns) {
    // The part of the message shared by the cases that read t itself; it lists the columns in
    // table order. The order by case spells out its own list, since there the names are sym and
    // sum_qty.
    const std::string columns = "(columns: sym, time, px, qty) and no variable has that name";
    check({
        {"select nosuch from t", ("error: Column 'nosuch' is not in the table " + columns + " at line 1, column 8.").c_str()},
        {"select sum(qty) from t where nosuch > 1",
         ("error: Column 'nosuch' is not in the table " + columns + " at line 1, column 30.").c_str()},
        {"select sum(qty) from t group by sym having max(nosuch) > 1",
         ("error: Column 'nosuch' is not in the table " + columns + " at line 1, column 48.").c_str()},
        {"update t set px = nosuch", ("error: Column 'nosuch' is not in the table " + columns + " at line 1, column 19.").c_str()},
        // After grouping, order by reads the result's columns.
        {"select sum(qty) from t group by sym order by nosuch",
         "error: Column 'nosuch' is not in the table (columns: sym, sum_qty) and no variable has that name at line 1, "
         "column 46."},
        // Outside a query a name is a variable, as before.
        {"nosuch + 1", "error: Variable 'nosuch' is not defined at line 1, column 1."},
    });
    // A variable of that name is still found.
    run("limitPx = 3.0");
    // Counts px 4, 5 and 6; the null does not pass the comparison. The number also relies on the
    // failed update above having left px as SetUp() filled it.
    EXPECT_EQ(outcome("select count(*) from t where px > limitPx"), "count=[3]");
}

TEST_F(ScriptQueryFormsTest, DurationLiterals) {
    // Case tells units apart: 1m is a minute and 1M a month, and H is the hour, so 1h is refused.
    // The list must print back just as written, the negative count included. For 12abc the message
    // quotes only 12a, the text up to the first wrong letter.
    check({
        {"[1m, 5s, 1H, 1d, 1w, 1M, 1y, 10ms, 3us, 7ns, -2m]", "[1m,5s,1H,1d,1w,1M,1y,10ms,3us,7ns,-2m]"},
        {"typestr(1m)", "DURATION"},
        {"1h", "error: Invalid duration '1h': the units are ns, us, ms, s, m, H, d, w, M, y (m is minute, M is month) at "
               "line 1, column 1."},
        {"1min", "error: Invalid duration '1min': the units are ns, us, ms, s, m, H, d, w, M, y (m is minute, M is "
                 "month) at line 1, column 1."},
        {"1.5s", "error: Invalid duration '1.5s': the count must be a whole number at line 1, column 1."},
        {"3000000000ns", "error: Duration out of range '3000000000ns' at line 1, column 1."},
        {"12abc", "error: Invalid number '12a' at line 1, column 1."},
        // Temporal literals keep their forms.
        {"[13:30m, 2024.01M]", "[13:30m,2024.01M]"},
    });
}

TEST_F(ScriptQueryFormsTest, DurationsWhereADurationIsTaken) {
    // 2024.01.10 is day 19732 from 1970.01.01; 2818 whole weeks make 19726, which is 2024.01.04.
    // By the same count 2024.01.03 is day 19725, and 2d bins it to 19724, the day before. The
    // moving sums tmsum, twindow and wj agree row by row: at 09:31:05 a one-minute window reaches
    // back past 09:30:20 but not to 09:30:00, so it gives 20+30=50. No two rows lie exactly a
    // minute apart, so these cases do not show whether a window's far end is included. In the
    // interval case the empty 30-second bars appear with a sum of 0.
    check({
        {"exec bar(time, 1m) == bar(time, 60000) from t", "[true,true,true,true,true,true]"},
        {"exec bar(time, 1H) from t",
         "[2024.01.02T09:00:00.000,2024.01.02T09:00:00.000,2024.01.02T09:00:00.000,2024.01.02T09:00:00.000,"
         "2024.01.02T10:00:00.000,2024.01.02T10:00:00.000]"},
        // A week is 7 days (counted from 1970.01.01, a Thursday); months and years bin MONTH values.
        {"bar(2024.01.10T09:30:00, 1w)", "2024.01.04T00:00:00"},
        {"bar(2024.01M + [0, 1, 2, 3, 4], 3M)", "[2024.01M,2024.01M,2024.01M,2024.04M,2024.04M]"},
        {"bar(2024.01M + [0, 12], 1y)", "[2024.01M,2025.01M]"},
        {"bar(2024.01.03, 2d)", "2024.01.02"},
        {"bar(2024.01.15, 1M)",
         "error: bar: an interval in months or years (M, y) needs MONTH values; DATE values take a fixed interval (ns "
         "to w) at line 1, column 1."},
        {"bar(2024.01M, 1d)", "error: bar: MONTH values take an interval in months or years (M, y) at line 1, column 1."},
        {"bar(09:30:00, 1ms)",
         "error: bar: the interval 1ms is not a whole number of the SECOND values' unit at line 1, column 1."},
        {"bar(2024.01.02T09:30:00.000, -1m)", "error: bar: the interval must be positive at line 1, column 1."},
        {"exec tmsum(time, qty, 1m) from t", "[10,30,50,40,50,110]"},
        {"exec twindow(sum, qty, time, -1m:0m) from t", "[10,30,50,40,50,110]"},
        {"exec sum_qty from wj(select time from t, t, -1m:0m, <[sum(qty)]>, `time)", "[10,30,50,40,50,110]"},
        {"exec sum_qty from wj(select time from t, t, -1ns:0m, <[sum(qty)]>, `time)",
         "error: wj: the window -1ns is not a whole number of units of T (TIMESTAMP) at line 1, column 19."},
        {"select sum(qty) from t group by interval(time, 30s, 0) as m having count(*) > 0 limit 4",
         "m=[2024.01.02T09:30:00.000,2024.01.02T09:30:30.000,2024.01.02T09:31:00.000,2024.01.02T09:31:30.000] "
         "sum_qty=[30,0,30,0]"},
        // Temporal arithmetic takes a count in the value's unit, not a duration.
        {"exec time + 1m from t",
         "error: add: incompatible operand types TIMESTAMP VECTOR and DURATION at line 1, column 6."},
    });
}

}  // namespace
