// Queries over many rows on their block paths: sum and avg of arithmetic
// over columns evaluated a block at a time must give what evaluating the
// expression first gives (exactly, without group by: the sum adds in the
// same blocks; per group up to the order of additions), grouped aggregates
// over thousands of rows in 100 and 5000 groups what each group's rows
// give, and `where column op constant` the rows the BOOL mask keeps. Nulls
// sit at the block edges; NaN and infinities stand in some columns as
// values.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "krv/kalvero_lib.h"
#include "krv/scalar.h"
#include "krv/table.h"
#include "krv/util.h"
#include "krv/vector.h"
#include "support/test_helpers.h"

using namespace krv;

namespace {

const double NaN = std::numeric_limits<double>::quiet_NaN();
const double Inf = std::numeric_limits<double>::infinity();

template <class T>
VectorSP rawVector(DATA_TYPE type, const std::vector<T>& units, bool nullFlag) {
    VectorSP v = Util::createVector(type, static_cast<INDEX>(units.size()));
    if (!units.empty()) std::memcpy(v->getDataArray(), units.data(), units.size() * sizeof(T));
    v->setNullFlag(nullFlag);
    return v;
}

bool blockEdge(int i) {
    int r = i % 1024;
    return i == 0 || r == 1023 || r == 0 || r == 1 || r == 7 || r == 8;
}

class ScriptQueryBlocksTest : public ::testing::Test {
protected:
    static constexpr int N = 12000;

    void SetUp() override {
        std::vector<double> px(N), pn(N), ps(N);
        std::vector<int> qty(N), qn(N);
        std::vector<long long> lq(N);
        std::vector<float> fl(N);
        std::vector<char> b(N);
        VectorSP s100 = Util::createVector(DT_SYMBOL, 0, N);
        VectorSP s5000 = Util::createVector(DT_SYMBOL, 0, N);
        std::vector<std::string> t100(N), t5000(N);
        for (int i = 0; i < N; ++i) {
            // Quarters and small integers: sums are exact in any order.
            px[i] = blockEdge(i) ? NULL_DOUBLE : ((i * 37) % 400) * 0.25 - 20;
            pn[i] = ((i * 13) % 300) * 0.5;                       // no null
            ps[i] = i % 997 == 5 ? NaN : i % 1009 == 7 ? Inf : i % 1013 == 9 ? -0.0 : (i % 50) - 25.0;
            qty[i] = i % 211 == 3 || blockEdge(i + 5) ? NULL_INT : (i * 7) % 90 - 10;
            qn[i] = (i * 11) % 1000 + 1;                           // no null
            lq[i] = i % 333 == 0 ? NULL_LONG : (i % 5000) * 1000003LL - 2000000000LL;
            fl[i] = i % 401 == 0 ? NULL_FLOAT : static_cast<float>((i % 64) * 0.125);
            b[i] = i % 97 == 0 ? NULL_BOOL : static_cast<char>(i % 3 == 0);
            t100[i] = i % 501 == 0 ? "" : "S" + std::to_string((i * 7919) % 100);
            t5000[i] = "K" + std::to_string((i * 7919) % 5000);
        }
        for (int i = 0; i < N; ++i) {
            s100->append(new String(DT_SYMBOL, t100[i]));
            s5000->append(new String(DT_SYMBOL, t5000[i]));
        }
        std::vector<std::string> names{"s100", "s5000", "px", "pn", "ps", "qty", "qn", "lq", "fl", "b"};
        std::vector<ConstantSP> cols{s100,
                                     s5000,
                                     rawVector(DT_DOUBLE, px, true),
                                     rawVector(DT_DOUBLE, pn, false),
                                     rawVector(DT_DOUBLE, ps, true),
                                     rawVector(DT_INT, qty, true),
                                     rawVector(DT_INT, qn, false),
                                     rawVector(DT_LONG, lq, true),
                                     rawVector(DT_FLOAT, fl, true),
                                     rawVector(DT_BOOL, b, true)};
        session->setVariable("t", Util::createTable(names, cols));
        run("x = 2.5; nd = double(NULL); def w_sum(x) { return sum(x) }; def w_avg(x) { return avg(x) }; "
            "def w_count(x) { return count(x) }; def w_min(x) { return min(x) }; def w_max(x) { return max(x) }");
    }

    ConstantSP run(const std::string& script) { return KalveroLib::execute(session, script); }

    SmartPointer<Session> session = KalveroLib::createSession();
};

// "null", or the value's type and its bits.
std::string exact(const ConstantSP& v) {
    if (v->isNull()) return Util::getDataTypeString(v->getType()) + ":null";
    double d = v->getDouble();
    long long bits;
    std::memcpy(&bits, &d, sizeof bits);
    return Util::getDataTypeString(v->getType()) + ":" + std::to_string(bits);
}

// Columns equal in type, nulls and values, values up to a relative `tolerance`.
void expectSameColumns(const ConstantSP& a, const ConstantSP& b, double tolerance, const std::string& what) {
    ASSERT_TRUE(a->isTable() && b->isTable()) << what;
    const Table& ta = *static_cast<const Table*>(a.get());
    const Table& tb = *static_cast<const Table*>(b.get());
    ASSERT_EQ(ta.columns(), tb.columns()) << what;
    ASSERT_EQ(ta.rows(), tb.rows()) << what;
    for (INDEX c = 0; c < ta.columns(); ++c) {
        ConstantSP x = ta.getColumn(c), y = tb.getColumn(c);
        ASSERT_EQ(x->getType(), y->getType()) << what << " column " << c;
        for (INDEX i = 0; i < ta.rows(); ++i) {
            ASSERT_EQ(x->isNull(i), y->isNull(i)) << what << " column " << c << " row " << i;
            if (x->isNull(i)) continue;
            if (x->getCategory() == LITERAL) {
                ASSERT_EQ(x->getString(i), y->getString(i)) << what;
                continue;
            }
            double p = x->getDouble(i), q = y->getDouble(i);
            ASSERT_LE(std::fabs(p - q), tolerance * std::fabs(q)) << what << " column " << c << " row " << i;
        }
    }
}

const char* const EXPRESSIONS[] = {
    "px * qty",          "qty * px",      "px * qty + 1",         "px - qty * 0.5",   "-px",
    "-(px * qn)",        "px \\ qty",     "qty \\ 4",             "pn * qn",          "pn + qn * x",
    "px * 1e307 * 100",  "fl * 2",        "b * px",               "lq * 0.5",         "px * nd",
    "ps * 2",            "ps \\ qty",     "(px + pn) * (qn - 3)", "qty * 2",          "px * NULL",
    "pn * 0 + qn \\ 0",  "2.0 * 3",
};

TEST_F(ScriptQueryBlocksTest, ArithmeticAggregatesMatchTheColumnEvaluatedFirst) {
    for (const char* e : EXPRESSIONS) {
        for (const char* agg : {"sum", "avg"}) {
            for (const char* where : {"", " where qn > 300", " where qty > 1000"}) {
                std::string expr(e);
                std::string fused = std::string("exec ") + agg + "(" + expr + ") from t" + where;
                std::string first = std::string(agg) + "(exec " + expr + " from t" + where + ")";
                EXPECT_EQ(exact(run(fused)), exact(run(first))) << fused;
            }
        }
    }
    // In a select with other columns, under its alias.
    ConstantSP r = run("select sum(px * qty) as s, avg(pn * qn) as a, count(px) as n from t");
    const Table& table = *static_cast<const Table*>(r.get());
    EXPECT_EQ(exact(table.getColumn(0)->get(0)), exact(run("sum(exec px * qty from t)")));
    EXPECT_EQ(exact(table.getColumn(1)->get(0)), exact(run("avg(exec pn * qn from t)")));
    // A script function named sum is called as such.
    run("def sum(x) { return -1 }");
    EXPECT_EQ(run("exec sum(px * qty) from t")->getInt(), -1);
}

// Two vectors equal in type, length, nulls and every value's bits.
void expectSameBits(const ConstantSP& a, const ConstantSP& b, const std::string& what) {
    ASSERT_TRUE(a->isVector() && b->isVector()) << what;
    ASSERT_EQ(a->getType(), b->getType()) << what;
    ASSERT_EQ(a->size(), b->size()) << what;
    bool nulls = false;
    for (INDEX i = 0; i < a->size(); ++i) {
        ASSERT_EQ(a->isNull(i), b->isNull(i)) << what << " row " << i;
        nulls = nulls || a->isNull(i);
        if (a->isNull(i)) continue;
        const double p = a->getDouble(i), q = b->getDouble(i);
        ASSERT_EQ(std::memcmp(&p, &q, sizeof p), 0) << what << " row " << i << ": " << p << " and " << q;
    }
    // The flag later operators trust: set exactly when a null is held.
    EXPECT_EQ(static_cast<const Vector*>(a.get())->getNullFlag(), nulls) << what;
}

// An expression of several operators over long vectors, computed a block
// at a time straight into its result, gives what the operators called one
// by one give: over a query's columns and over variables, with nulls,
// NaN and infinities among the values and as results, zero divisors, FLOAT,
// BOOL, INT and LONG operands, and trees the blocks do not take (an
// integral part, a VOID null, a text operand).
TEST_F(ScriptQueryBlocksTest, ArithmeticTreesMatchTheOperatorsOneByOne) {
    run("px = exec px from t; pn = exec pn from t; ps = exec ps from t; qty = exec qty from t; qn = exec qn from t; "
        "lq = exec lq from t; fl = exec fl from t; b = exec b from t; s100 = exec s100 from t");
    const char* const TREES[][2] = {
        {"px + pn * 2", "add(px, mul(pn, 2))"},
        {"pn * 2 + px", "add(mul(pn, 2), px)"},
        {"px * qty + 1", "add(mul(px, qty), 1)"},
        {"-(px * qn) - pn", "sub(neg(mul(px, qn)), pn)"},
        {"px \\ qty + pn \\ 0", "add(ratio(px, qty), ratio(pn, 0))"},
        {"ps * 2 - ps", "sub(mul(ps, 2), ps)"},
        {"-ps * ps", "mul(neg(ps), ps)"},
        {"px * 1e307 * 100 + 1", "add(mul(mul(px, 1e307), 100), 1)"},
        {"fl * 2 + b * px", "add(mul(fl, 2), mul(b, px))"},
        {"lq * 0.5 - qn", "sub(mul(lq, 0.5), qn)"},
        {"pn * nd + x", "add(mul(pn, nd), x)"},
        {"(px + pn) * (qn - 3) \\ x", "ratio(mul(add(px, pn), sub(qn, 3)), x)"},
        {"-(pn * 0) * 1.0", "mul(neg(mul(pn, 0)), 1.0)"},
        {"qty * 2 + px", "add(mul(qty, 2), px)"},
        {"px * NULL + 1", "add(mul(px, NULL), 1)"},
        {"2.5 * 4 - pn", "sub(mul(2.5, 4), pn)"},
    };
    for (const auto& tree : TREES) {
        expectSameBits(run(tree[0]), run(tree[1]), tree[0]);
        expectSameBits(run(std::string("exec ") + tree[0] + " from t where qn > 2"),
                       run(std::string("exec ") + tree[1] + " from t where qn > 2"), tree[0]);
    }
    // Failures are the operators' own, where they stand, and a name not
    // defined is reported where it stands, after the operators before it.
    const char* const FAILURES[][2] = {
        {"px + pn * s100", "multiply: incompatible operand types DOUBLE VECTOR and SYMBOL VECTOR at line 1, column 6."},
        {"s100 * 2 + nosuch", "multiply: incompatible operand types SYMBOL VECTOR and INT at line 1, column 1."},
        {"pn * 2 + nosuch", "Variable 'nosuch' is not defined at line 1, column 10."},
        {"px[0:10] + pn * 2", "add: the operands have different sizes (10 and 12000) at line 1, column 1."},
    };
    for (const auto& failure : FAILURES) {
        std::string message;
        try {
            run(failure[0]);
        } catch (const std::exception& e) {
            message = e.what();
        }
        EXPECT_EQ(message, failure[1]);
    }
    // The operands are left as they were.
    EXPECT_EQ(exact(run("px[1000]")), exact(run("exec px from t")->get(1000)));
    EXPECT_EQ(exact(run("pn[1000]")), exact(run("exec pn from t")->get(1000)));
}

TEST_F(ScriptQueryBlocksTest, GroupedArithmeticAggregatesMatchEachGroupsRows) {
    for (const char* key : {"s100", "s5000"}) {
        for (const char* e : EXPRESSIONS) {
            for (const char* agg : {"sum", "avg"}) {
                std::string from = std::string(" from t where qn > 100 group by ") + key;
                std::string fast = std::string("select ") + agg + "(" + e + ") as v" + from;
                std::string slow = std::string("select w_") + agg + "(" + e + ") as v" + from;
                expectSameColumns(run(fast), run(slow), 1e-12, fast);
            }
        }
    }
}

TEST_F(ScriptQueryBlocksTest, GroupedAggregatesOverManyRowsMatchEachGroupsRows) {
    const char* columns[] = {"px", "pn", "qty", "qn", "lq", "fl", "b", "s100"};
    for (const char* key : {"s100", "s5000", "s100, b"}) {
        for (const char* agg : {"sum", "avg", "count", "min", "max"}) {
            for (const char* c : columns) {
                if (std::string(c) == "s100" && (std::string(agg) == "sum" || std::string(agg) == "avg")) continue;
                std::string from = std::string(" from t group by ") + key;
                std::string fast = std::string("select ") + agg + "(" + c + ") as v" + from;
                std::string slow = std::string("select w_") + agg + "(" + c + ") as v" + from;
                expectSameColumns(run(fast), run(slow), 0, fast);
            }
        }
    }
}

TEST_F(ScriptQueryBlocksTest, ColumnAgainstConstantKeepsTheRowsTheMaskKeeps) {
    const char* columns[] = {"px", "pn", "qty", "qn", "lq"};
    const char* ops[] = {"<", "<=", ">", ">="};
    const char* constants[] = {"0", "-0.0", "10.25", "-20", "25", "1000000", "-1999999999", "3000000000"};
    for (const char* c : columns) {
        for (const char* op : ops) {
            for (const char* k : constants) {
                std::string cond = std::string(c) + " " + op + " " + k;
                std::string fused = "select s100, px, qty, lq, b from t where " + cond;
                std::string masked = "select s100, px, qty, lq, b from t where (" + cond + ") and true";
                expectSameColumns(run(fused), run(masked), 0, fused);
            }
        }
    }
    // A column holding NaN and infinities as values: compared as they are.
    const int above = run("exec count(ps) from t where ps > 24.5")->getInt();
    EXPECT_EQ(above, run("exec count(ps) from t where ps >= 24")->getInt() -
                         run("exec count(ps) from t where ps == 24")->getInt());
    EXPECT_GT(run("exec count(ps) from t where ps > 1e308")->getInt(), 0);
}

}  // namespace
