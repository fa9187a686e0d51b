// The script's arithmetic gives one result on every path: a scalar
// expression, vectors, a scalar with a vector, a matrix, a query's column,
// and a function interpreted and compiled. `/` is the true quotient of a
// floating or decimal operand and the floor of a quotient of integers;
// integer + - * that do not fit raise the integer overflow error.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "krv/function_def.h"
#include "krv/jit/jit_instance.h"
#include "krv/kalvero_lib.h"
#include "krv/scalar.h"
#include "krv/session.h"
#include "krv/util.h"
#include "krv/vector.h"
#include "jit/jit_function_test.h"

using namespace krv;
using Vortan::VortanValue;

namespace {

class ScriptArithmeticTest : public jittest::JitFunctionTest {
protected:
    // The text of what `f` gives, or its error (after "error: ").
    template <class F>
    static std::string outcome(F&& f) {
        try {
            ConstantSP r = f();
            return r->getString();
        } catch (const std::exception& e) {
            return std::string("error: ") + e.what();
        }
    }
};

// Whether `got` is the expected text, or the error that begins with it.
void expectOutcome(const std::string& got, const std::string& expected, const std::string& path) {
    SCOPED_TRACE(path);
    if (expected.rfind("error: ", 0) == 0) EXPECT_EQ(got.substr(0, expected.size()), expected);
    else EXPECT_EQ(got, expected);
}

std::string overflow(const char* op, const char* type) {
    return std::string("error: Integer overflow in ") + op + " of " + type +
           " values: the exact result does not fit the type; ";
}

struct Case {
    const char* a;
    const char* op;
    const char* b;
    std::string expected;  // the scalar's text, or the error's beginning
};

}  // namespace

TEST_F(ScriptArithmeticTest, EveryPathGivesTheSameQuotientOrOverflow) {
    const std::vector<Case> cases = {
        {"1.0", "/", "3", "0.3333333333333333"},
        {"5.0", "/", "2", "2.5"},
        {"7", "/", "2.0", "3.5"},
        {"float(1.5)", "/", "2", "0.75"},
        {"-7.5", "/", "2", "-3.75"},
        {"decimal32(1, 2)", "/", "3", "0.33"},
        {"7", "/", "2", "3"},
        {"-7", "/", "2", "-4"},
        {"long(-7)", "/", "2", "-4"},
        {"100000", "*", "100000", overflow("multiply", "INT")},
        {"9223372036854775807", "+", "1", overflow("add", "LONG")},
        {"-2147483647", "-", "1", overflow("subtract", "INT")},
        {"-9223372036854775807", "-", "2", overflow("subtract", "LONG")},
        {"2147483647", "+", "long(1)", "2147483648"},
        {"int()", "+", "2147483647", ""},
        {"46340", "*", "-46340", "-2147395600"},
    };
    for (const Case& c : cases) {
        const std::string a = c.a, op = c.op, b = c.b;
        SCOPED_TRACE(a + " " + op + " " + b);
        const std::string expression = a + " " + op + " " + b;
        // A vector form gives the scalar's text for each of its elements.
        const std::string pair = c.expected.rfind("error: ", 0) == 0 ? c.expected : "[" + c.expected + "," + c.expected + "]";
        expectOutcome(outcome([&] { return run(expression); }), c.expected, "scalars");
        expectOutcome(outcome([&] { return run("[" + a + ", " + a + "] " + op + " [" + b + ", " + b + "]"); }), pair,
                      "vectors");
        expectOutcome(outcome([&] { return run("[" + a + ", " + a + "] " + op + " " + b); }), pair, "vector, scalar");
        // A one-column matrix prints a row per line.
        const std::string column = c.expected.rfind("error: ", 0) == 0 ? c.expected : c.expected + "\n" + c.expected;
        expectOutcome(outcome([&] { return run("matrix([" + a + ", " + a + "]) " + op + " " + b); }), column, "matrix");
        expectOutcome(outcome([&] {
                          return run("t = table([" + a + ", " + a + "] as x, [" + b + ", " + b + "] as y); "
                                     "exec x " + op + " y from t");
                      }),
                      pair, "query column");
        FunctionDefSP f = define("def (x, y) { return x " + op + " y }");
        ASSERT_TRUE(f);
        ConstantSP va = run(a), vb = run(b);
        expectOutcome(outcome([&] {
                          std::vector<ConstantSP> args{va->getValue(), vb->getValue()};
                          return f->call(session->getHeap(), args);
                      }),
                      c.expected, "function");
        expectOutcome(outcome([&] { return callCompiled(f, {va, vb}); }), c.expected, "compiled");
    }
}

// Compiled code's own fast paths (numeric expressions of DOUBLE locals, integer
// payloads, loops) agree with the interpreter and with the expected values.
TEST_F(ScriptArithmeticTest, CompiledFastPathsGiveTheTrueQuotientAndRaiseOnOverflow) {
    struct Compiled {
        const char* function;
        std::vector<const char*> args;
        std::string expected;
    };
    const std::vector<Compiled> cases = {
        {"def (x) { return x / 2 }", {"5.0"}, "2.5"},
        {"def (a, b) { return (a / b) * 2.0 - 1.0 }", {"1.0", "4"}, "-0.5"},
        {"def (a, b, c) { return a + (b - a) / c }", {"1.0", "2.0", "4.0"}, "1.25"},
        {"def (a, b) { x = a / b; y = x < 0.5; return [x, y] }", {"1.0", "4.0"}, "[0.25,true]"},
        {"def (x) { return x / 2 }", {"5"}, "2"},
        {"def (a, b) { return a * b + 1 }", {"100000", "100000"}, overflow("multiply", "INT")},
        {"def (n) { s = 2147483000; for (i in 0:n) s = s + i; return s }", {"100"}, overflow("add", "INT")},
        {"def (n) { s = long(1); for (i in 0:n) s = s * 3; return s }", {"50"}, overflow("multiply", "LONG")},
        {"def (a) { return a - 1 }", {"-2147483647"}, overflow("subtract", "INT")},
    };
    for (const Compiled& c : cases) {
        SCOPED_TRACE(c.function);
        FunctionDefSP f = define(c.function);
        ASSERT_TRUE(f);
        std::vector<ConstantSP> args;
        for (const char* a : c.args) args.push_back(run(a));
        // Twice each: the second run of a numeric expression takes the path the first chose.
        for (int round = 0; round < 2; ++round) {
            expectOutcome(outcome([&] {
                              std::vector<ConstantSP> copies;
                              for (const ConstantSP& a : args) copies.push_back(a->getValue());
                              return f->call(session->getHeap(), copies);
                          }),
                          c.expected, "interpreted");
            expectOutcome(outcome([&] { return callCompiled(f, args); }), c.expected, "compiled");
        }
    }
}

// Long columns go through the query's block evaluation: `/` of a DOUBLE
// column is the true quotient there too, of INT columns the floor.
TEST_F(ScriptArithmeticTest, LongColumnsInQueriesGiveTheTrueQuotient) {
    run("n = 100000; t = table(double(til(n)) as x, til(n) as y)");
    ConstantSP r = run("exec x / 4 + y / 3 * 1.0 - x / 8 from t");
    ASSERT_EQ(r->size(), 100000);
    for (INDEX i : {INDEX(1), INDEX(5), INDEX(99999)}) {
        SCOPED_TRACE(i);
        EXPECT_DOUBLE_EQ(r->getDouble(i), i / 4.0 + static_cast<double>(i / 3) - i / 8.0);
    }
    EXPECT_DOUBLE_EQ(run("exec sum(x / 4) from t")->getDouble(), 99999.0 * 100000.0 / 2 / 4);
    EXPECT_EQ(run("exec sum(y / 2 * 2) from t")->getLong(), 99999LL * 100000 / 2 - 50000);
    EXPECT_DOUBLE_EQ(run("exec x / 2 * 3.0 + 1 from t")->getDouble(3), 5.5);
    // An INT product past the type's range raises in a query, too.
    EXPECT_NE(outcome([&] { return run("exec y * y from t"); }).find("Integer overflow in multiply of INT values"),
              std::string::npos);
}
