// Element-wise operators write into an operand that is a temporary of the
// evaluation (held by nothing else) instead of a new vector: values held
// elsewhere (variables, arguments, locals, columns, literals) never change,
// and results and their nulls are the same either way.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "krv/kalvero_lib.h"
#include "krv/operator_imp.h"
#include "krv/scalar.h"
#include "krv/util.h"
#include "krv/vector.h"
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

TEST_F(ScriptTemporariesTest, ResultsAndNullsAsWithNewVectors) {
    run("a = [1, 2, NULL, 4]; d = [0.5, NULL, 2.5, 4.0]");
    // Types that differ from the temporary's give a new vector.
    EXPECT_EQ(text("(a * 2) + d"), "[2.5,,,12]");
    EXPECT_EQ(text("(a + 1) * 2"), "[4,6,,10]");
    EXPECT_EQ(text("(d * 0) / 0"), "[,,,]");
    EXPECT_EQ(text("(d * 2) / (a - 2)"), "[-1,,,4]");
    // Nulls of the result are known: a null made by the kernel shows.
    ConstantSP r = run("(a * 1.0) / (a - 1)");
    EXPECT_EQ(r->getString(), "[,2,,1]");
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
    using Op = ConstantSP (*)(Heap*, std::vector<ConstantSP>&);
    const Op ops[] = {&OperatorImp::add, &OperatorImp::sub, &OperatorImp::multiply};
    for (int op = 0; op < 3; ++op) {
        std::vector<ConstantSP> args{krvtest::doubles(xs), krvtest::doubles(ys)};
        ConstantSP r = ops[op](nullptr, args);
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

}  // namespace
