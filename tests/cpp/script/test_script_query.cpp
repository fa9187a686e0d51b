// Queries in scripts: select and exec, where, group by, context by (per-group
// evaluation written back in row order), order by, limit, and column names
// resolving before variables.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "krv/exceptions.h"
#include "krv/kalvero_lib.h"
#include "krv/scalar.h"
#include "krv/script.h"
#include "krv/table.h"
#include "krv/util.h"
#include "krv/vector.h"
#include "support/test_helpers.h"

using namespace krv;
using krvtest::columnText;
using krvtest::runningSums;

namespace {

// total(v): the sum of a numeric vector (a test aggregate).
ConstantSP total(Heap*, std::vector<ConstantSP>& args) {
    double s = 0;
    for (INDEX i = 0; i < args[0]->size(); ++i) s += args[0]->getDouble(i);
    return new Double(s);
}

class ScriptQueryTest : public ::testing::Test {
protected:
    void SetUp() override {
        VectorSP sym = Util::createVector(DT_SYMBOL, 0, 6);
        for (const char* s : {"B", "A", "B", "C", "A", "B"}) sym->append(new String(DT_SYMBOL, s));
        const double prices[] = {10, 20, 11, 30, 21, 12};
        const int qtys[] = {5, 15, 25, 35, 45, 55};
        VectorSP price = Util::createVector(DT_DOUBLE, 6, 0, true, 0, const_cast<double*>(prices));
        VectorSP qty = Util::createVector(DT_INT, 6, 0, true, 0, const_cast<int*>(qtys));
        session->setVariable("t", Util::createTable({"sym", "price", "qty"}, {ConstantSP(sym), ConstantSP(price), ConstantSP(qty)}));
        session->setVariable("total", Util::createSystemFunction("total", &total, 1, 1, true));
        session->setVariable("running", Util::createSystemFunction("running", &runningSums, 1, 1, true));
    }

    ConstantSP run(const std::string& script) { return KalveroLib::execute(session, script); }
    std::vector<std::string> names(const ConstantSP& table) {
        std::vector<std::string> out;
        auto* t = static_cast<Table*>(table.get());
        for (INDEX c = 0; c < t->columns(); ++c) out.push_back(t->getColumnName(c));
        return out;
    }

    SmartPointer<Session> session = KalveroLib::createSession();
};

TEST_F(ScriptQueryTest, SelectAllAndColumns) {
    ConstantSP all = run("select * from t");
    EXPECT_EQ(names(all), (std::vector<std::string>{"sym", "price", "qty"}));
    EXPECT_EQ(all->rows(), 6);
    ConstantSP some = run("select qty, price * 2 as double_price, price + qty from t");
    EXPECT_EQ(names(some), (std::vector<std::string>{"qty", "double_price", "col3"}));
    EXPECT_EQ(columnText(some, "double_price"), "[20,40,22,60,42,24]");
    // A scalar in the select list is repeated on every row.
    EXPECT_EQ(columnText(run("select qty, 1 as one from t"), "one"), "[1,1,1,1,1,1]");
}

TEST_F(ScriptQueryTest, ExecGivesAVectorOrAScalar) {
    ConstantSP v = run("exec price from t where sym = `B");
    EXPECT_TRUE(v->isVector());
    EXPECT_EQ(v->getString(), "[10,11,12]");
    EXPECT_EQ(run("exec total(qty) from t")->getDouble(), 180.0);
    ConstantSP agg = run("select total(qty), size(qty) from t");
    EXPECT_EQ(agg->rows(), 1);
    EXPECT_EQ(names(agg), (std::vector<std::string>{"total_qty", "size_qty"}));
}

TEST_F(ScriptQueryTest, WhereFilters) {
    EXPECT_EQ(run("exec qty from t where price > 11 and sym != `C")->getString(), "[15,45,55]");
    EXPECT_EQ(run("exec qty from t where price > 100")->size(), 0);
    EXPECT_EQ(run("exec qty from t where sym in [`A, `C]")->getString(), "[15,35,45]");
    // A scalar condition keeps all rows or none.
    EXPECT_EQ(run("exec qty from t where 1 = 1")->size(), 6);
    EXPECT_EQ(run("exec qty from t where false")->size(), 0);
}

TEST_F(ScriptQueryTest, ResultsAreCopiesOfTheirSources) {
    run("r = select * from t; tableInsert(r, `D, 1.0, 1); v = exec qty from t; v[0] = -1");
    run("w = exec price from t where qty > 0; w[0] = -1; s = select sym, qty from t; dropColumns!(s, `qty)");
    run("x = [1, 2, 3, 4, 5, 6]; y = exec x from t; y[0] = 100");
    EXPECT_EQ(run("rows(r)")->getInt(), 7);
    EXPECT_EQ(columnText(session->getVariable("t"), "qty"), "[5,15,25,35,45,55]");
    EXPECT_EQ(columnText(session->getVariable("t"), "price"), "[10,20,11,30,21,12]");
    EXPECT_EQ(names(session->getVariable("t")), (std::vector<std::string>{"sym", "price", "qty"}));
    EXPECT_EQ(run("x")->getString(), "[1,2,3,4,5,6]");
}

// itself(v): its argument itself (a native function that keeps nothing new).
ConstantSP itself(Heap*, std::vector<ConstantSP>& args) { return args[0]; }

TEST_F(ScriptQueryTest, ResultColumnsAreTheResultsOwn) {
    // Every kind of select-list column, over all rows, some rows, rows in
    // another order, and within groups; the same column twice; values that
    // others hold (columns, a variable, a function's stored or captured
    // value, an argument a function gives back). Rows appended to the result
    // in place must leave every holder alone and grow every column once.
    session->setVariable("itself", Util::createSystemFunction("itself", &itself, 1, 1, false));
    run("v = [1.0, 2.0, 3.0, 4.0, 5.0, 6.0]; keep = [7, 8, 9, 10, 11, 12]; def stored() { return keep }");
    run("def same(x) { return x }; def maker(c) { return x -> c }; held = maker(v * 1)");
    run("def twice(x) { return x * 2 }; def smooth(x) { return mavg(x, 2) }; dbl = x -> x * 2; kept = x -> keep");
    const std::string columns =
        "sym, price, price as p2, qty * 2 as q2, -price as np, same(price) as s, itself(qty) as it, "
        "running(price) as rp, mavg(price, 2) as m, move(price, 0) as mv, iif(true, price, qty) as ii, "
        "double(price) as d, abs(price) as ab, nullFill(price, 0.0) as nf, ffill(price) as ff, 1 as one, "
        "twice(price) as tw, smooth(price) as sm, dbl(price) as db";
    const std::string held = ", v as vv, stored() as st, held(0) as h, kept(0) as kk";
    const std::string queries[] = {
        "select " + columns + held + " from t",
        "select " + columns + " from t where qty > 10",
        "select " + columns + held + " from t order by price",
        "select " + columns + " from t where qty > 10 limit 3",
        "select sym, price, price as p2, qty, cumsum(qty) as cq from t context by sym",
        "select sym, price, price as p2, qty, cumsum(qty) as cq from t where qty > 10 context by sym",
        "select * from t",
        "select * from t where qty > 10",
    };
    const std::string tBefore = run("t")->getString();
    for (const std::string& q : queries) {
        run("r = " + q);
        const INDEX rows = run("rows(r)")->getInt();
        run("tableInsert(r, select * from r limit 1)");
        auto* r = static_cast<Table*>(session->getVariable("r").get());
        for (INDEX c = 0; c < r->columns(); ++c) EXPECT_EQ(r->getColumn(c)->size(), rows + 1) << q << ": " << c;
        EXPECT_EQ(run("t")->getString(), tBefore) << q;
        EXPECT_EQ(run("v")->getString(), "[1,2,3,4,5,6]") << q;
        EXPECT_EQ(run("keep")->getString(), "[7,8,9,10,11,12]") << q;
        EXPECT_EQ(run("held(0)")->getString(), "[1,2,3,4,5,6]") << q;
    }
    // The values are those of the columns' expressions.
    ConstantSP r = run("select " + columns + " from t where qty > 10");
    EXPECT_EQ(columnText(r, "p2"), "[20,11,30,21,12]");
    EXPECT_EQ(columnText(r, "np"), "[-20,-11,-30,-21,-12]");
    EXPECT_EQ(columnText(r, "m"), "[,15.5,20.5,25.5,16.5]");
    EXPECT_EQ(columnText(r, "ii"), "[20,11,30,21,12]");
    // exec of one column: a vector changed in place leaves its source alone.
    const char* execs[] = {"exec price from t", "exec price from t where qty > 10", "exec v from t",
                           "exec same(price) from t", "exec stored() from t", "exec held(0) from t",
                           "exec itself(price) from t", "exec move(price, 0) from t",
                           "exec iif(true, price, qty) from t", "exec mavg(price, 1) from t"};
    for (const char* e : execs) {
        run(std::string("x = ") + e + "; x[0] = -1");
        EXPECT_EQ(run("x")->getDouble(0), -1.0) << e;
        EXPECT_EQ(run("t")->getString(), tBefore) << e;
        EXPECT_EQ(run("v")->getString(), "[1,2,3,4,5,6]") << e;
        EXPECT_EQ(run("keep")->getString(), "[7,8,9,10,11,12]") << e;
        EXPECT_EQ(run("held(0)")->getString(), "[1,2,3,4,5,6]") << e;
    }
}

TEST_F(ScriptQueryTest, ColumnsResolveBeforeVariables) {
    run("qty = 1000; limitPrice = 20");
    EXPECT_EQ(run("exec qty from t where price >= limitPrice")->getString(), "[15,35,45]");
}

TEST_F(ScriptQueryTest, ComparisonRightSidePrefersTheFunctionsLocal) {
    run("def bySym(sym) { return exec qty from t where sym = sym }");
    EXPECT_EQ(run("bySym(`A)")->getString(), "[15,45]");
    // Without a local of that name both sides are the column.
    EXPECT_EQ(run("exec qty from t where sym = sym")->size(), 6);
}

TEST_F(ScriptQueryTest, GroupByAggregatesPerGroupInKeyOrder) {
    ConstantSP r = run("select total(qty) as q, size(price) as n from t group by sym");
    EXPECT_EQ(names(r), (std::vector<std::string>{"sym", "q", "n"}));
    EXPECT_EQ(columnText(r, "sym"), "[\"A\",\"B\",\"C\"]");
    EXPECT_EQ(columnText(r, "q"), "[60,85,35]");
    EXPECT_EQ(columnText(r, "n"), "[2,3,1]");
    ConstantSP filtered = run("select total(qty) as q from t where qty > 10 group by sym order by q desc limit 2");
    EXPECT_EQ(columnText(filtered, "sym"), "[\"B\",\"A\"]");
    EXPECT_EQ(columnText(filtered, "q"), "[80,60]");
    EXPECT_THROW(run("select qty from t group by sym"), RuntimeException);
}

TEST_F(ScriptQueryTest, ContextByEvaluatesWithinGroupsInRowOrder) {
    ConstantSP r = run("select sym, running(price) as rp, total(qty) as q from t context by sym");
    EXPECT_EQ(columnText(r, "sym"), "[\"B\",\"A\",\"B\",\"C\",\"A\",\"B\"]");
    EXPECT_EQ(columnText(r, "rp"), "[10,20,21,30,41,33]");
    EXPECT_EQ(columnText(r, "q"), "[85,60,85,35,60,85]");
    // The limit applies within each group: the first row of each.
    ConstantSP firsts = run("select sym, qty from t context by sym limit 1");
    EXPECT_EQ(columnText(firsts, "qty"), "[5,15,35]");
    ConstantSP lasts = run("select sym, qty from t context by sym limit -1");
    EXPECT_EQ(columnText(lasts, "qty"), "[35,45,55]");
}

TEST_F(ScriptQueryTest, ContextByWithMovingFunctionsPerGroup) {
    // B rows: prices 10, 11, 12; A rows: 20, 21; C: 30.
    ConstantSP r = run("select sym, mavg(price, 2) as ma, prev(qty) as pq, cumsum(qty) as cq from t context by sym");
    EXPECT_EQ(columnText(r, "ma"), "[,,10.5,,20.5,11.5]");
    EXPECT_EQ(columnText(r, "pq"), "[,,5,,15,25]");
    EXPECT_EQ(columnText(r, "cq"), "[5,15,30,35,60,85]");
    // The same values as computing each group alone.
    EXPECT_EQ(run("exec mavg(price, 2) from t where sym = `B")->getString(), "[,10.5,11.5]");
}

TEST_F(ScriptQueryTest, OrderByAndLimit) {
    EXPECT_EQ(run("exec qty from t order by price desc")->getString(), "[35,45,15,55,25,5]");
    EXPECT_EQ(run("exec qty from t order by sym, price desc")->getString(), "[45,15,55,25,5,35]");
    EXPECT_EQ(run("exec qty from t order by sym asc limit 3")->getString(), "[15,45,5]");
    EXPECT_EQ(run("exec qty from t limit -2")->getString(), "[45,55]");
    EXPECT_EQ(run("exec qty from t limit 100")->size(), 6);
}

TEST_F(ScriptQueryTest, MultiLineQueryInAFunction) {
    run("def heavy(minQty) {\n  return select sym, qty\n    from t\n    where qty >= minQty\n    order by qty desc\n}");
    ConstantSP r = run("heavy(40)");
    EXPECT_EQ(columnText(r, "qty"), "[55,45]");
}

TEST_F(ScriptQueryTest, Errors) {
    try {
        run("select x from 5");
        FAIL();
    } catch (const RuntimeException& e) {
        EXPECT_STREQ(e.what(), "The from clause must give a table at line 1, column 15.");
    }
    try {
        run("select qty from t where qty");
        FAIL();
    } catch (const RuntimeException& e) {
        EXPECT_STREQ(e.what(), "The where clause must give a BOOL value per row at line 1, column 25.");
    }
    EXPECT_THROW(run("select nothere from t"), RuntimeException);
}

TEST_F(ScriptQueryTest, LargeTableRunsAsColumnOperations) {
    const INDEX n = 2000000;
    VectorSP id = Util::createIndexVector(0, n);
    VectorSP grp = Util::createVector(DT_INT, n);
    for (INDEX i = 0; i < n; ++i) grp->setInt(i, i % 100);
    session->setVariable("big", Util::createTable({"id", "grp"}, {ConstantSP(id), ConstantSP(grp)}));
    ConstantSP r = run("select grp, running(id) as s from big where id % 2 = 0 context by grp");
    ASSERT_EQ(r->rows(), n / 2);
    ConstantSP g = run("select size(id) as n from big group by grp");
    EXPECT_EQ(g->rows(), 100);
    EXPECT_EQ(columnText(g, "n").substr(0, 12), "[20000,20000");
}

}  // namespace
