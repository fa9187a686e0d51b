// Element-wise operators write into an operand that is a temporary of the
// evaluation (held by nothing else) instead of a new vector: values held
// elsewhere (variables, arguments, locals, columns, literals) never change,
// and results and their nulls are the same either way.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "krv/expression.h"
#include "krv/kalvero_lib.h"
#include "krv/operator_imp.h"
#include "krv/scalar.h"
#include "krv/util.h"
#include "krv/vector.h"
#include "ops/operand_reuse.h"
#include "ops/operator_kernels.h"
#include "support/test_helpers.h"

using namespace krv;

namespace {

class ScriptTemporariesTest : public ::testing::Test {
protected:
    ConstantSP run(const std::string& script) { return KalveroLib::execute(session, script); }
    std::string text(const std::string& script) { return run(script)->getString(); }

    SmartPointer<Session> session = KalveroLib::createSession();
};

TEST_F(ScriptTemporariesTest, ValuesHeldElsewhereNeverChange) {
    run("x = [1.0, 2.0, NULL, 4.0]; y = [10.0, NULL, 30.0, 40.0]");
    EXPECT_EQ(text("x * 2 + y"), "[12,,,48]");
    EXPECT_EQ(text("y + x * 2"), "[12,,,48]");
    EXPECT_EQ(text("(x + 1) * (y - 1) + x"), "[19,,,199]");
    EXPECT_EQ(text("x"), "[1,2,,4]");
    EXPECT_EQ(text("y"), "[10,,30,40]");
    // A local that holds the temporary keeps it: only the expression's own
    // intermediate results are written into.
    run("def f(v) { t = v * 2; u = t + 1; w = u * 3; return [t, u, w] }");
    EXPECT_EQ(text("f(x)"), "[[2,4,,8],[3,5,,9],[9,15,,27]]");
    EXPECT_EQ(text("x"), "[1,2,,4]");
    // A column and a literal.
    run("t = table([1, 2, 3] as a, [0.5, 1.5, 2.5] as b)");
    EXPECT_EQ(text("exec b * 2 + b from t"), "[1.5,4.5,7.5]");
    EXPECT_EQ(text("exec b from t"), "[0.5,1.5,2.5]");
    EXPECT_EQ(text("[1.0, 2.0] * 2 + 1"), "[3,5]");
}

TEST_F(ScriptTemporariesTest, OnlyTheExpressionsOwnResultsAreWrittenInto) {
    // Each expression mixes values others hold (a variable used twice, a
    // variable holding an earlier result, columns, arguments, captured
    // values, a function's result that is a stored value, a loop's own
    // variable) with the intermediate results an operator may take. Writing
    // into any of the former would change the result or the holders.
    run("x = [1.0, 2.0, NULL, 4.0]; k = [1.0, 2.0]; i = [1, 2, NULL]; m = matrix([1.0, 2.0], [3.0, 4.0])");
    run("t = table([1, 1, 2] as a, [0.5, 1.5, 2.5] as b)");
    run("f = v -> v * 2 + k; def g() { return k }; def adder(c) { return v -> v * 2 + c }");
    run("w = double(til(20000)) * 0.5; q = table(til(20000) as a, double(til(20000)) as b)");
    const struct {
        const char* script;
        const char* expected;
    } cases[] = {
        {"x + x * 2", "[3,6,,12]"},
        {"x * 2 + x", "[3,6,,12]"},
        {"-(x * 2) + x", "[-1,-2,,-4]"},
        {"y = x + 1; z = y * 2 + y; [y, z]", "[[2,3,,5],[6,9,,15]]"},
        {"x[0:2] * 2 + x[0:2]", "[3,6]"},
        {"(i * 2) + i", "[3,6,]"},
        {"(i * 2) + 0.5", "[2.5,4.5,]"},
        {"(x > 1) == (x < 3)", "[false,true,false,false]"},
        {"(i & 6) | (i * 1)", "[1,2,]"},
        {"m * 2 + m", "3 9\n6 12"},
        {"f(k)", "[3,6]"},
        {"f(k * 1) * 2 + k", "[7,14]"},
        {"g() * 2 + g()", "[3,6]"},
        {"(g() + 0) * 2 + g()", "[3,6]"},
        {"h = adder(k); h(k) + h(k)", "[6,12]"},
        {"s = [1.0, 2.0]; for (j in 0:3) { s = s * 2 + s }; s", "[27,54]"},
        {"acc = k; for (j in 0:2) { acc = (acc + 1) * 2 }; acc", "[10,14]"},
        {"exec a + b * 2 from t", "[2,4,7]"},
        {"exec (a * 2) * b + b from t", "[1.5,4.5,12.5]"},
        {"exec sum(b * 2 + b) from t group by a", "[6,7.5]"},
        {"exec (b + 1) * 2 - b from t context by a", "[2.5,3.5,4.5]"},
        {"r = w * 2 + w * w - w; [sum(r), sum(w)]", "[666716662500,99995000]"},
        {"v = exec (a + b * 2) + b from q; sum(v)", "799960000"},
    };
    for (const auto& c : cases) EXPECT_EQ(text(c.script), c.expected) << c.script;
    EXPECT_EQ(text("x"), "[1,2,,4]");
    EXPECT_EQ(text("k"), "[1,2]");
    EXPECT_EQ(text("i"), "[1,2,]");
    EXPECT_EQ(text("exec b from t"), "[0.5,1.5,2.5]");
    EXPECT_EQ(text("sum(w)"), "99995000");
    EXPECT_EQ(text("[sum(exec a from q), sum(exec b from q)]"), "[199990000,199990000]");
    EXPECT_EQ(run("m")->getDouble(3), 4.0);
    // A column updated from an expression over the columns: the other column and the other table keep their values.
    run("u = select * from t; update u set b = (b + 1) * 2 + a where a = 1");
    EXPECT_EQ(text("exec b from u"), "[4,6,2.5]");
    EXPECT_EQ(text("exec a from u"), "[1,1,2]");
    EXPECT_EQ(text("exec b from t"), "[0.5,1.5,2.5]");
}

TEST_F(ScriptTemporariesTest, OperatorResultsAreNeverAnOperand) {
    // The evaluator hands an operator's result to the next operator, so each
    // operator it does so for must give a value none of its operands is,
    // whatever the path: scalars, broadcasts, empty vectors, nulls, pairs,
    // matrices, labelled series, promotions, decimals, temporal values.
    const char* values[] = {"1.5", "2", "NULL", "[1.0, 2.0, 3.0]", "[1, 2, 3]", "[NULL, NULL, NULL]",
                            "[1.0, 2.0][0:0]", "1:3", "matrix([1.0, 2.0], [3.0, 4.0])",
                            "indexedSeries(2020.01.01 + [0, 1, 2], [1.0, 2.0, 3.0])",
                            "decimal64([1.5, 2.5, 3.5], 2)", "2020.01.01 + [0, 1, 2]", "[true, false, true]"};
    const opimpl::HandingOperator ops[] = {&opimpl::add,    &opimpl::sub,   &opimpl::multiply, &opimpl::ratio,
                                           &opimpl::divide, &opimpl::mod,   &opimpl::bitAnd,   &opimpl::bitOr,
                                           &opimpl::bitXor, &opimpl::equal, &opimpl::ne,       &opimpl::lt,
                                           &opimpl::le,     &opimpl::gt,    &opimpl::ge};
    int results = 0;
    for (const char* x : values) {
        for (const char* y : values) {
            for (opimpl::HandingOperator op : ops) {
                std::vector<ConstantSP> args{run(x), run(y)};
                ConstantSP r;
                try {
                    r = op(args, opimpl::Handed());
                } catch (const std::exception&) {
                    continue;  // operands the operator refuses
                }
                ++results;
                EXPECT_TRUE(r.get() != args[0].get() && r.get() != args[1].get()) << x << ", " << y;
            }
        }
        std::vector<ConstantSP> args{run(x), Expression::void_};
        try {
            EXPECT_NE(OperatorImp::neg(nullptr, args).get(), args[0].get()) << x;
        } catch (const std::exception&) {
        }
    }
    EXPECT_GT(results, 1000);  // (refusals of all pairs would show nothing)
}

TEST_F(ScriptTemporariesTest, ResultsAndNullsAsWithNewVectors) {
    run("a = [1, 2, NULL, 4]; d = [0.5, NULL, 2.5, 4.0]");
    // Types that differ from the temporary's give a new vector.
    EXPECT_EQ(text("(a * 2) + d"), "[2.5,,,12]");
    EXPECT_EQ(text("(a + 1) * 2"), "[4,6,,10]");
    EXPECT_EQ(text("(d * 0) / 0"), "[,,,]");
    EXPECT_EQ(text("(d * 2) / (a - 2)"), "[-1,,,4]");
    // Nulls of the result are known: a null made by the kernel shows.
    ConstantSP r = run("(a * 1.0) / (a - 1)");
    EXPECT_EQ(r->getString(), "[,2,,1.3333333333333333]");
    EXPECT_TRUE(static_cast<Vector*>(r.get())->hasNull());
    ConstantSP none = run("(d * 0.0 + 1) * 2");
    EXPECT_EQ(none->getString(), "[2,,2,2]");
    // Infinities and NaN stored as the null, in a new vector or a temporary.
    for (const char* script : {"[1e308, 1.0, -1e308] * 10", "([1e308, 1.0, -1e308] * 1) * 10",
                               "(([0.0, 1.0, 0.0] * 1) / 0.0) * 0"}) {
        ConstantSP big = run(script);
        EXPECT_TRUE(static_cast<Vector*>(big.get())->hasNull()) << script;
        EXPECT_EQ(static_cast<Vector*>(big.get())->isNull(1), std::string(script).find('/') != std::string::npos) << script;
        EXPECT_TRUE(big->isNull(0) && big->isNull(2)) << script;
    }
    ConstantSP clean = run("([1.0, 2.0] * 2) + 1");
    EXPECT_FALSE(static_cast<Vector*>(clean.get())->hasNull());
}

TEST(OperatorTemporaries, LongRunsGiveWhatEachElementGives) {
    // Runs long enough for the wide instructions, with nulls, overflow to
    // infinity and NaN among ordinary values: each element is what the
    // element rules give (a null operand or a non-finite result is null).
    const int n = 37;
    std::vector<double> xs(n), ys(n);
    for (int i = 0; i < n; ++i) {
        xs[i] = i % 7 == 3 ? NULL_DOUBLE : i % 11 == 5 ? 1e308 : i * 1.25 - 9;
        ys[i] = i % 5 == 2 ? NULL_DOUBLE : i % 13 == 6 ? -1e308 : 3.5 - i * 0.5;
    }
    auto expected = [&](int op, double x, double y) {
        if (x == NULL_DOUBLE || y == NULL_DOUBLE) return NULL_DOUBLE;
        double r = op == 0 ? x + y : op == 1 ? x - y : x * y;
        return std::isfinite(r) ? r : NULL_DOUBLE;
    };
    // Into a new vector, and into a handed-over operand.
    const opimpl::HandingOperator ops[] = {&opimpl::add, &opimpl::sub, &opimpl::multiply};
    for (int run = 0; run < 6; ++run) {
        const int op = run % 3;
        std::vector<ConstantSP> args{krvtest::doubles(xs), krvtest::doubles(ys)};
        ConstantSP r = ops[op](args, opimpl::Handed{run >= 3, false});
        EXPECT_EQ(r.get() == args[0].get(), run >= 3);
        ASSERT_EQ(r->size(), n);
        bool anyNull = false;
        for (int i = 0; i < n; ++i) {
            double e = expected(op, xs[i], ys[i]);
            anyNull |= e == NULL_DOUBLE;
            if (e == NULL_DOUBLE) EXPECT_TRUE(r->isNull(i)) << op << " at " << i;
            else EXPECT_EQ(r->getDouble(i), e) << op << " at " << i;
        }
        EXPECT_EQ(static_cast<Vector*>(r.get())->hasNull(), anyNull);
    }
}

TEST(OperatorTemporaries, CallersOutsideAnEvaluationKeepTheirArguments) {
    // Called directly, an argument held only by the argument list is still
    // the caller's: the result is a new vector.
    std::vector<ConstantSP> args{krvtest::doubles({1, 2, 3}), new Double(2)};
    const Constant* first = args[0].get();
    ConstantSP r = OperatorImp::multiply(nullptr, args);
    EXPECT_NE(r.get(), first);
    EXPECT_EQ(args[0]->getString(), "[1,2,3]");
    EXPECT_EQ(r->getString(), "[2,4,6]");
}

TEST(OperatorTemporaries, OnlyHandedOverOperandsTakeTheResult) {
    // Which operand the result is written into (1: the first, 2: the
    // second, 0: a new value): only one handed over, of the result's type,
    // length and form.
    using opimpl::Handed;
    VectorSP matrix = krvtest::doubles({1, 2, 3, 4});
    matrix->reshape(2, 2);
    std::vector<ConstantSP> compared{krvtest::ints({1, 3}), new Int(2)};
    const ConstantSP truths = OperatorImp::gt(nullptr, compared);
    const ConstantSP decimals = opimpl::castTo("decimal64", krvtest::ints({1, 2}), DT_DECIMAL64, 2);
    const struct {
        const char* name;
        opimpl::HandingOperator op;
        ConstantSP a, b;
        Handed handed;
        int into;
        const char* expected;
    } cases[] = {
        {"first", &opimpl::add, krvtest::doubles({1, 2, 3}), new Double(1), {true, false}, 1, "[2,3,4]"},
        {"second", &opimpl::sub, new Double(1), krvtest::doubles({1, 2, 3}), {false, true}, 2, "[0,-1,-2]"},
        {"both", &opimpl::multiply, krvtest::doubles({1, 2}), krvtest::doubles({3, 4}), {true, true}, 1, "[3,8]"},
        {"second of two", &opimpl::ratio, krvtest::doubles({1, 2}), krvtest::doubles({4, 0}), {false, true}, 2, "[0.25,]"},
        {"not handed", &opimpl::add, krvtest::doubles({1, 2}), krvtest::doubles({3, 4}), {false, false}, 0, "[4,6]"},
        {"integral", &opimpl::mod, krvtest::ints({7, -7}), new Int(3), {true, false}, 1, "[1,2]"},
        {"bits", &opimpl::bitXor, krvtest::ints({5, 6}), new Int(3), {true, false}, 1, "[6,5]"},
        {"promoted", &opimpl::add, krvtest::ints({1, 2}), new Double(0.5), {true, false}, 0, "[1.5,2.5]"},
        {"widened", &opimpl::add, krvtest::ints({1, 2}), new Long(1), {true, false}, 0, "[2,3]"},
        {"compared", &opimpl::lt, krvtest::doubles({1, 2}), new Double(1.5), {true, false}, 0, "[true,false]"},
        {"truths", &opimpl::equal, truths, new Bool(1), {true, false}, 1, "[false,true]"},
        {"scalar", &opimpl::add, new Double(1), new Double(2), {true, true}, 0, "3"},
        {"matrix", &opimpl::add, matrix, new Double(1), {true, false}, 0, "2 4\n3 5"},
        {"decimal", &opimpl::add, decimals, new Int(1), {true, false}, 0, "[2.00,3.00]"},
    };
    for (const auto& c : cases) {
        const std::string before[] = {c.a->getString(), c.b->getString()};
        std::vector<ConstantSP> args{c.a, c.b};
        ConstantSP r = c.op(args, c.handed);
        EXPECT_EQ(r->getString(), c.expected) << c.name;
        EXPECT_EQ(r.get() == c.a.get() ? 1 : r.get() == c.b.get() ? 2 : 0, c.into) << c.name;
        // An operand not handed over keeps its value.
        if (!c.handed.first) {
            EXPECT_EQ(c.a->getString(), before[0]) << c.name;
        }
        if (!c.handed.second) {
            EXPECT_EQ(c.b->getString(), before[1]) << c.name;
        }
    }
}

}  // namespace
