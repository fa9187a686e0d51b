// Grouped queries on their fast paths: built-in aggregates computed in one
// pass over a column must give exactly what evaluating the same built-in on
// each group's rows gives (a script function wrapping it takes that path),
// for every key type, nulls in keys and values, filters, one group, groups
// of one row and empty input; context by writes each group's window back to
// its own rows.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "krv/kalvero_lib.h"
#include "krv/scalar.h"
#include "krv/table.h"
#include "krv/util.h"
#include "krv/vector.h"
#include "support/test_helpers.h"

using namespace krv;
using krvtest::errorOf;

namespace {

class ScriptQueryGroupsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // 12 rows; keys and values with nulls (empty texts are null symbols
        // and strings), -0.0 and 0.0 as the same DOUBLE key.
        const char* syms[] = {"B", "A", "", "B", "C", "A", "", "B", "D", "A", "B", "C"};
        const char* strs[] = {"x", "y", "x", "", "z", "y", "x", "", "w", "y", "x", "z"};
        const int kis[] = {3, 1, NULL_INT, 3, 2, 1, NULL_INT, 7, 2, 1, 3, 2};
        const double kds[] = {0.5, -0.0, 0.0, NULL_DOUBLE, 0.5, 1.5, 0.0, NULL_DOUBLE, 2.5, -0.0, 0.5, 1.5};
        const int qis[] = {5, NULL_INT, 25, 35, NULL_INT, 55, 65, NULL_INT, 85, 95, -5, 15};
        const double pxs[] = {10, 20, NULL_DOUBLE, 30, 21, NULL_DOUBLE, 12, NULL_DOUBLE, 9, 22, 31, 40};
        const int days[] = {100, 101, NULL_INT, 103, 99, 105, 106, 107, NULL_INT, 98, 110, 111};
        VectorSP sym = Util::createVector(DT_SYMBOL, 0, 12);
        VectorSP ks = Util::createVector(DT_STRING, 0, 12);
        for (int i = 0; i < 12; ++i) {
            sym->append(new String(DT_SYMBOL, syms[i]));
            ks->append(new String(strs[i]));
        }
        VectorSP ki = Util::createVector(DT_INT, 12, 0, true, 0, const_cast<int*>(kis));
        VectorSP kd = Util::createVector(DT_DOUBLE, 12, 0, true, 0, const_cast<double*>(kds));
        VectorSP qi = Util::createVector(DT_INT, 12, 0, true, 0, const_cast<int*>(qis));
        VectorSP px = Util::createVector(DT_DOUBLE, 12, 0, true, 0, const_cast<double*>(pxs));
        VectorSP day = Util::createVector(DT_DATE, 12, 0, true, 0, const_cast<int*>(days));
        for (const VectorSP& v : {ki, kd, qi, px, day}) v->setNullFlag(true);
        // Columns without nulls (counts are the groups' sizes).
        const int ns[] = {4, 8, 15, 16, 23, 42, 4, 8, 15, 16, 23, 42};
        VectorSP nn = Util::createVector(DT_INT, 12, 0, true, 0, const_cast<int*>(ns));
        VectorSP nd = Util::createVector(DT_DOUBLE, 0, 12);
        VectorSP nsym = Util::createVector(DT_SYMBOL, 0, 12);
        for (int i = 0; i < 12; ++i) {
            nd->append(new Double(ns[i] * 0.5));
            nsym->append(new String(DT_SYMBOL, i % 2 ? "P" : "Q"));
        }
        nn->setNullFlag(false);
        session->setVariable("t", Util::createTable({"sym", "ks", "ki", "kd", "qi", "px", "day", "nn", "nd", "nsym"},
                                                    {ConstantSP(sym), ConstantSP(ks), ConstantSP(ki), ConstantSP(kd),
                                                     ConstantSP(qi), ConstantSP(px), ConstantSP(day), ConstantSP(nn),
                                                     ConstantSP(nd), ConstantSP(nsym)}));
        run("def w_sum(x) { return sum(x) }; def w_avg(x) { return avg(x) }; def w_mean(x) { return mean(x) };"
            "def w_count(x) { return count(x) }; def w_first(x) { return first(x) };"
            "def w_last(x) { return last(x) }; def w_min(x) { return min(x) }; def w_max(x) { return max(x) }");
    }

    ConstantSP run(const std::string& script) { return KalveroLib::execute(session, script); }

    // The result's columns as texts (type and values), or the error.
    std::string outcome(const std::string& script) {
        std::string text;
        std::string error = errorOf([&] {
            ConstantSP r = run(script);
            auto* t = static_cast<Table*>(r.get());
            for (INDEX c = 0; c < t->columns(); ++c) {
                ConstantSP col = t->getColumn(c);
                text += Util::getDataTypeString(col->getType()) + ":";
                for (const std::string& v : krvtest::texts(col)) text += v + ",";
                text += "|";
            }
        });
        // Where the error is reported differs between the two forms.
        return error == "<no error>" ? text : "error: " + error.substr(0, error.find(" at line"));
    }

    SmartPointer<Session> session = KalveroLib::createSession();
};

TEST_F(ScriptQueryGroupsTest, AggregatesInOnePassMatchPerGroupEvaluation) {
    const char* aggregates[] = {"sum", "avg", "mean", "count", "first", "last", "min", "max"};
    const char* columns[] = {"qi", "px", "sym", "ks", "day", "nn", "nd", "nsym"};
    const char* keys[] = {"sym", "ks", "ki", "kd", "day", "sym, ki", "kd, ks, sym", "qi", "nsym, day"};
    const char* filters[] = {"", " where px > 15", " where qi > 1000", " where sym = `D"};
    int compared = 0;
    for (const char* key : keys) {
        for (const char* filter : filters) {
            for (const char* a : aggregates) {
                for (const char* c : columns) {
                    std::string from = std::string(" from t") + filter + " group by " + key;
                    std::string fast = std::string("select ") + a + "(" + c + ")" + from;
                    std::string slow = std::string("select w_") + a + "(" + c + ")" + from;
                    EXPECT_EQ(outcome(fast), outcome(slow)) << fast;
                    ++compared;
                }
            }
        }
    }
    EXPECT_GT(compared, 0);
    // Several aggregates in one query, mixed with a column that is not one.
    EXPECT_EQ(outcome("select sum(qi), max(px), w_avg(px), first(sym) from t group by sym"),
              outcome("select w_sum(qi), w_max(px), w_avg(px), w_first(sym) from t group by sym"));
}

TEST_F(ScriptQueryGroupsTest, GroupsAreInKeyOrderWithNullKeysAsAGroup) {
    ConstantSP r = run("select count(qi), sum(qi) from t group by sym");
    EXPECT_EQ(krvtest::columnText(r, "sym"), "[,\"A\",\"B\",\"C\",\"D\"]");
    EXPECT_EQ(krvtest::columnText(r, "count_qi"), "[2,2,3,1,1]");
    EXPECT_EQ(krvtest::columnText(r, "sum_qi"), "[90,150,35,15,85]");
    // -0.0 and 0.0 are one key (shown as its first row's); the null DOUBLE
    // key sorts first.
    ConstantSP d = run("select count(px) from t group by kd");
    EXPECT_EQ(krvtest::columnText(d, "kd"), "[,-0,0.5,1.5,2.5]");
    EXPECT_EQ(krvtest::columnText(d, "count_px"), "[1,3,3,1,1]");
    // One group; groups of one row.
    EXPECT_EQ(krvtest::columnText(run("select sum(qi) from t where sym = `B group by sym"), "sum_qi"), "[35]");
    EXPECT_EQ(krvtest::columnText(run("select max(px) from t group by day"), "max_px"),
              "[9,22,21,10,20,30,,12,,31,40]");
    // Empty input: no groups.
    EXPECT_EQ(run("select sum(qi) from t where qi > 1000 group by sym")->rows(), 0);
}

// Integral keys of every width group by value through the keys' range:
// negative values, values at the type's bounds, nulls (one group, first),
// every key null, and a second key.
TEST_F(ScriptQueryGroupsTest, IntegralKeysAtTheirBoundsGroupByValue) {
    run("a = [-127, 127, NULL, -127, 0, 127, NULL, 5]; b = [1, 2, 1, 1, 2, 2, 1, 1]");
    for (const char* type : {"char", "short", "int", "long"}) {
        run(std::string("u = table(") + type + "(a) as k, " + type + "(b) as j, til(8) + 1 as v)");
        ConstantSP r = run("select count(v) as n, sum(v) as s from u group by k");
        EXPECT_EQ(krvtest::columnText(r, "k"), "[,-127,0,5,127]") << type;
        EXPECT_EQ(krvtest::columnText(r, "n"), "[2,2,1,1,2]") << type;
        EXPECT_EQ(krvtest::columnText(r, "s"), "[10,5,5,8,8]") << type;
        r = run("select sum(v) as s from u group by k, j");
        EXPECT_EQ(krvtest::columnText(r, "k"), "[,-127,0,5,127]") << type;
        EXPECT_EQ(krvtest::columnText(r, "s"), "[10,5,5,8,8]") << type;
        r = run("select sum(v) as s from u where k > 200 or isNull(k) group by k");
        EXPECT_EQ(krvtest::columnText(r, "s"), "[10]") << type;
    }
    run("u = table(int([2147483647, -2147483647, NULL, 2147483647]) as k, long([9223372036854775807, "
        "-9223372036854775807, 0, 9223372036854775807]) as l, til(4) as v)");
    EXPECT_EQ(krvtest::columnText(run("select sum(v) as s from u group by k"), "s"), "[2,1,3]");
    EXPECT_EQ(krvtest::columnText(run("select sum(v) as s from u group by l"), "s"), "[1,2,3]");
    EXPECT_EQ(krvtest::columnText(run("select sum(v) as s from u group by k, l"), "s"), "[2,1,3]");
}

TEST_F(ScriptQueryGroupsTest, ColumnAgainstConstantFiltersAsTheMaskDoes) {
    // `column op constant` is found straight from the column; `and true`
    // takes the path through the BOOL mask. Nulls are below every value.
    run("t2 = select sym, px, qi, day, long(qi) as ql from t");
    const char* columns[] = {"px", "qi", "ql", "day"};
    const char* ops[] = {"<", "<=", ">", ">=", "==", "!="};
    const char* constants[] = {"15", "15.5", "-5", "0", "100000", "-100000", "25l", "35h"};
    for (const char* c : columns) {
        for (const char* op : ops) {
            for (const char* k : constants) {
                std::string cond = std::string(c) + " " + op + " " + k;
                std::string fused = "select * from t2 where " + cond;
                std::string masked = "select * from t2 where (" + cond + ") and true";
                EXPECT_EQ(outcome(fused), outcome(masked)) << fused;
            }
        }
    }
    EXPECT_EQ(run("select * from t where px > 1000")->rows(), 0);
    EXPECT_EQ(run("select * from t where px >= -1000")->rows(), 9);
}

TEST_F(ScriptQueryGroupsTest, ContextByWindowsStayWithinTheirGroup) {
    // Rows of a group are not adjacent; a window never reaches into the rows
    // of another group, and results return to their own rows.
    ConstantSP r = run("select sym, msum(qi, 2) as m, cumsum(qi) as c from t context by sym");
    EXPECT_EQ(krvtest::columnText(r, "sym"), run("exec sym from t")->getString());
    EXPECT_EQ(krvtest::columnText(r, "m"), "[,,,40,,55,90,35,,150,-5,15]");
    EXPECT_EQ(krvtest::columnText(r, "c"), "[5,,25,40,,55,90,40,85,150,35,15]");
    // A filter before the grouping; a limit within each group.
    EXPECT_EQ(krvtest::columnText(run("select cumsum(qi) as c from t where px > 10 context by sym"), "c"),
              "[,35,,65,95,30,15]");
    EXPECT_EQ(krvtest::columnText(run("select qi from t context by sym limit 1"), "qi"), "[5,,25,,85]");
    // A column the groups give in different types keeps the first group's
    // type (the null key's group, INT here); the others' values convert as
    // storing them into it converts (2.5 rounds to 3).
    run("def half(x) { if (size(x) > 2) return x / 2.0; return x }");
    EXPECT_EQ(outcome("select half(qi) as h from t context by sym"), "INT:3,null,25,18,null,28,65,null,85,48,-3,15,|");
}

}  // namespace
