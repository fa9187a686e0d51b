// Compiled script functions: the same results as the interpreter for the
// constructs the compiler takes, attribute reads and writes on JIT class
// instances in both, and the refusals of constructs it does not take.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "krv/exceptions.h"
#include "krv/function_def.h"
#include "krv/jit/jit_instance.h"
#include "krv/kalvero_lib.h"
#include "krv/operator_imp.h"
#include "krv/scalar.h"
#include "krv/session.h"
#include "krv/util.h"
#include "krv/vector.h"
#include "jit/jit_function_test.h"
#include "support/test_helpers.h"

using namespace krv;
using Vortan::VortanValue;

namespace {

class JitCompilerTest : public jittest::JitFunctionTest {
protected:
    ConstantSP callInterpreted(const FunctionDefSP& f, std::vector<ConstantSP> args) {
        return f->call(session->getHeap(), args);
    }
};

struct SameCase {
    const char* function;
    std::vector<const char*> args;  // script expressions
};

TEST_F(JitCompilerTest, CompiledFunctionsGiveTheInterpretersResults) {
    const char* const SHAPES =
        "def (a, b, c) { x = a + 0.3 * (b - a); y = (a - b) * 2.0 + c; z = b / c - 1; w = a * 2 + 1; "
        "p = a <= b and c > 1.5; q = a > b or 2 >= c; n = isNull(a); r = 0; m = 0; "
        "if (a < c and b < c) r = 1; if (isNull(b)) m = 1; return [x, y, z, w, p, q, n, r, m] }";
    const char* const KEYED =
        "def (d, e, x) { for (k in d.keys()) { v = d[k]; w = e[k]; e[k] = v; d[k] = x; u = d[k]; e[k] = w }; "
        "return [d.keys(), d.values(), e.keys(), e.values(), u] }";
    // Numeric expressions stored by the loop's key: nulls, an overflow, a LONG dictionary, an INT x.
    const char* const KEYED_NUMERIC =
        "def (d, e, x) { for (k in d.keys()) { v = d[k]; w = e[k]; e[k] = v + x * (w - v); d[k] = w * 2.0 - v }; "
        "return [d.values(), e.keys(), e.values()] }";
    const std::vector<SameCase> cases = {
        {"def (a, b) { return a + b * 2 - 1 }", {"3", "4"}},
        {"def (a, b) { return a + b }", {"2147483647", "1"}},          // leaves INT: the engine decides
        {"def (a, b) { return a * b }", {"9223372036854775807", "2"}},
        {"def (a, b) { return a / b }", {"7", "2"}},
        {"def (a, b) { return a / b }", {"7.0", "0.0"}},
        {"def (a, b) { return a % b }", {"-7", "3"}},
        {"def (a, b) { return a + b }", {"int()", "1"}},                 // null operands
        {"def (a, b) { return a < b }", {"double()", "1.0"}},
        {"def (a, b) { return [a == b, a != b, a <= b, a > b] }", {"2", "2.5"}},
        {"def (a) { return -a }", {"int()"}},
        {"def (a) { return not a }", {"0"}},
        {"def (a, b) { return a and b or not b }", {"true", "false"}},
        {"def (a) { s = 0.0; for (i in 0:a) { if (i % 3 == 0) continue; if (i > 50) break; s = s + i * 0.5 }; return s }",
         {"100"}},
        {"def (n) { v = [0.5]; for (i in 0:n) append!(v, i * 1.5); return sum(v) / size(v) }", {"10"}},
        {"def (v) { s = 0; for (x in v) s = s + x; return s }", {"[1, 2, 3, 4]"}},
        {"def (a, b) { return [a \\ b, a / b, b \\ 0] }", {"7", "2.0"}},
        {"def (a, b) { return a \\ b }", {"7", "2"}},
        {"def (v) { w = v; w[0] = 100; return [v[0], w[0]] }", {"[1, 2, 3]"}},
        // A dictionary read from an attribute is shared, one read from a variable copied.
        {"def (d) { e = d.inner; e[\"k\"] = 2.0; f = e; f[\"k\"] = 3.0; return d.inner[\"k\"] }",
         {"dict([\"inner\"], [dict([\"k\"], [1.0])])"}},
        {"def (a) { d = dict([\"x\"], [0.0]); d[\"x\"] = a; d[\"y\"] = a * 2; return d[\"y\"] }", {"1.5"}},
        {"def (a, b = 10) { return a + b }", {"1"}},
        {"def (a) { if (a > 0) { return \"pos\" } else { return `neg } }", {"-1"}},
        {"def (d) { return d + 1 }", {"2024.01.31"}},
        {"def (a) { return mavg(a, 2) }", {"[1.0, 2.0, 4.0]"}},
        // Sums past the largest double are the null, whole or of a tail, compared and tested.
        {"def (v) { s = sum(v); return [isNull(sum(v)), sum(v) <= 1.0, isNull(avg(v)), avg(v) > 1.0, isNull(s), "
         "sum(tail(v, 2)) <= 1.0, avg(tail(v, 3)) > 0.0, sum(v) + 1] }",
         {"[1.7976931348623157e308, 1e308, 1.5]"}},
        {"def (x) { return x }", {"NULL"}},
        // Duration literals as the window or interval of built-ins, and as values.
        {"def (t, x) { return [tmsum(t, x, 1m), bar(t, 5m), bar(t, 1H)] }",
         {"2024.01.02T09:30:00.000 + [0, 20000, 65000, 400000]", "[1, 2, 3, 4]"}},
        {"def () { return [1m, -5s, 3M] }", {}},
        // A local named like a function and read before it is set: the function, as the interpreter finds it.
        {"def (a, v) { if (a > 0) max = 1; return max(v) }", {"0", "[1, 5, 2]"}},
        {"def (a) { if (a > 0) bar = 1; return bar.x }", {"0"}},
        {"def (a) { if (a > 0) y = 1; return y }", {"0"}},
        {"def (a, b, v) { return [isNull(a), isNull(b), isNull(v)] }", {"int()", "2.5", "[1, NULL]"}},
        {"def (d) { return [d[\"a\"], d[\"missing\"]] }", {"dict([\"a\"], [1.5])"}},
        // Method-call form and text-keyed dictionaries read and written as attributes.
        {"def (v) { w = v.take(2); return w.size() }", {"[1, 2, 3]"}},
        {"def (d) { d.b = d.a * 2; return [d.a, d.b] }", {"dict([\"a\"], [1.5])"}},
        // Entries found in an order other than the dictionary's, converted as set() converts,
        // and added when absent; the loop's key text is each key in turn.
        {"def (d, ks) { s = 0.0; for (k in ks) { d[k] = d[k] + 1; s = s + d[k] }; d[\"new\"] = 5; "
         "for (k in d.keys()) d[k] = 7; return [s, d.values(), d.keys()] }",
         {"dict([\"a\", \"b\", \"c\"], [1.0, 2.0, 3.0])", "[\"c\", \"a\", \"b\", \"a\"]"}},
        // Plain numbers written into typed dictionaries, read back by compiled and interpreted code:
        // converted as set() converts, nulls and other types stored as objects.
        {"def (d, ks) { for (k in ks) d[k] = d[k] * 2 + 1; d[\"b\"] = 2; d[\"c\"] = double(); return d }",
         {"dict([\"a\", \"b\", \"c\"], [1.0, 2.0, 3.0])", "[\"a\", \"b\", \"c\", \"a\"]"}},
        {"def (d) { for (k in d.keys()) d[k] = d[k] * 3; s = d[\"a\"] + d[\"b\"]; d[\"a\"] = int(); return [s, d[\"a\"], d.values()] }",
         {"dict([\"a\", \"b\"], [1, 2])"}},
        {"def (d) { d[\"a\"] = d[\"a\"] + 1; x = d[\"a\"]; d[\"a\"] = 2; d[\"b\"] = x * 3; return [x, d.values(), d.keys()] }",
         {"dict([\"a\"], [long(5)])"}},
        // Loops over dictionary keys: the key read after the loop, after a break, through nested
        // loops of one variable, returned from inside, stored as a value, and added when absent.
        {"def (d, e) { n = 0; for (k in d.keys()) { d[k] = d[k] + 1; e[k] = k; if (k == \"b\") break }; x = k; "
         "for (k in e.keys()) { for (k in d.keys()) n = n + 1 }; return [x, k, n, e.values(), d.values()] }",
         {"dict([\"a\", \"b\", \"c\"], [1.0, 2.0, 3.0])", "dict([\"z\"], [\"\"])"}},
        {"def (d) { for (k in d.keys()) { if (d[k] > 1.5) return k }; return \"none\" }",
         {"dict([\"a\", \"b\", \"c\"], [1.0, 2.0, 3.0])"}},
        {"def (d) { e = dict([\"z\"], [0.0]); for (k in d.keys()) { e[k] = d[k] * 2; e[k] = e[k] + 1; d[k] = 7 }; return [e.keys(), e.values(), d.values()] }",
         {"dict([\"a\", \"\", \"c\"], [1.0, 2.0, double()])"}},
        // append! of numbers of the vector's type, of other types and of nulls, to a vector
        // held by a dictionary (changed in place) and to empty vectors.
        {"def (x) { d = dict([\"a\", \"b\", \"c\"], [[1.5], take(int(1), 0), take(1.0, 0)]); h = d[\"a\"]; "
         "h.append!(x); h.append!(2); h.append!(double()); append!(h, x * 2); e = d[\"b\"]; e.append!(7); "
         "e.append!(int()); f = d[\"c\"]; f.append!(x); return [d[\"a\"], d[\"b\"], f, avg(h), sum(e)] }",
         {"2.5"}},
        // Numeric expressions of locals and constants run as one: DOUBLE locals, INT and LONG
        // constants among them, null and non-DOUBLE locals, results the engine must decide (an
        // infinity, a division by zero), a short-circuit past a local not set yet, BOOL results
        // stored and tested.
        {"def (a, b, c) { x = a + 0.5 * (b - a); y = a < b and b >= c; z = not (a > b) or isNull(c); "
         "return [x, y, z, -(a - b) * 2 + 1, a \\ b, b * 2 < 9, isNull(a) or a > 1.0] }",
         {"1.5", "4.25", "4.25"}},
        {"def (a, b, c) { return [a + 0.5 * (b - a), a < b and b >= c, isNull(a), not (a > b)] }",
         {"double()", "2.0", "1"}},
        {"def (a, b, c) { return [a * b, a \\ c, a + 1 > c, b * 3 - 1] }", {"1e308", "10.0", "0.0"}},
        {"def (a, b, c) { return [a * 2 + 1 < 10, a * 0.5, isNull(b), b * 2.0] }", {"3", "int()", "long(7)"}},
        {"def (a) { if (a > 0.0 or x > 1.0) { return 1 } else { x = 2.0 }; return 0 }", {"1.0"}},
        {"def (a, v) { n = 0; for (i in 0:4) { f = a * i; if (isNull(v) or f >= 1.5 and f < 4.0) n = n + 1 }; return n }",
         {"1.0", "\"abc\""}},
        // A local that is a DOUBLE on some runs of an expression and an INT or null on others.
        {"def (n) { s = 0.0; for (i in 0:n) { if (i % 3 == 0) { v = 1.5 } else if (i % 3 == 1) { v = 2 } else { v = double() }; "
         "w = v * 2.0 - 1.0; if (not isNull(w)) s = s + w; if (v * 2.0 > 3.5 and v > 0.0) s = s + 100 }; return s }",
         {"200"}},
        // The usual shapes of numeric expressions (an arithmetic chain on either side, two
        // comparisons joined, isNull of a local), assigned and tested: plain DOUBLEs, nulls, INT
        // and LONG locals, a division by zero, an overflow and a step giving the null form.
        {SHAPES, {"1.5", "4.25", "2.0"}},
        {SHAPES, {"double()", "2.0", "1.0"}},
        {SHAPES, {"1", "2", "0"}},
        {SHAPES, {"1.0", "2.0", "0.0"}},
        {SHAPES, {"1e308", "-1e308", "1.0"}},
        {SHAPES, {"-8.988465674311579e307", "0.0", "1e300"}},
        {SHAPES, {"long(3)", "2.5", "int()"}},
        {SHAPES, {"3.0", "double()", "2"}},
        // The same shapes over a local whose kind changes from run to run.
        {"def (n) { s = 0.0; k = 0; for (i in 0:n) { if (i % 3 == 0) { v = 1.5 } else if (i % 3 == 1) { v = 2 } else { v = double() }; "
         "x = v + 0.5 * (3.0 - v); if (isNull(v)) k = k + 1; if (v > 1.0 and 2.5 > v) k = k + 10; if (not isNull(x)) s = s + x }; "
         "return [s, k] }",
         {"9"}},
        // Entries found by a loop's key and reused within the iteration: one dictionary under two
        // locals, keys added while the loop runs, an inner loop of the same variable over another
        // dictionary between reads of the outer one's.
        {"def (p) { ctx = dict([\"x\"], [dict([\"p\", \"q\", \"r\"], p)]); a = ctx.x; b = ctx.x; s = 0.0; "
         "for (k in a.keys()) { v = a[k]; b[k] = v * 2; s = s + a[k] + b[k] }; return [s, a.values(), b.values()] }",
         {"[1.0, 2.0, 3.0]"}},
        {"def (d) { n = 0; for (k in d.keys()) { d[concat(k, \"x\")] = d[k] * 2; d[k] = d[k] + 1; n = n + 1 }; return [n, d.keys(), d.values()] }",
         {"dict([\"a\", \"b\"], [1.0, 2.0])"}},
        {"def (d, e) { s = 0.0; for (k in d.keys()) { x = d[k]; for (k in e.keys()) { e[k] = e[k] + x }; d[\"b\"] = x * 10 }; "
         "return [d.values(), e.values()] }",
         {"dict([\"a\", \"b\", \"c\"], [1.0, 2.0, 3.0])", "dict([\"b\", \"a\"], [0.5, 0.25])"}},
        // Locals read from and written into dictionaries by the loop's key: numbers of every kind and
        // nulls into DOUBLE, LONG and INT dictionaries, a key absent from the other dictionary, the
        // other dictionary cleared while the loop runs.
        {KEYED, {"dict([\"a\", \"b\", \"c\"], [1.0, double(), 3.0])", "dict([\"b\"], [0.5])", "3"}},
        {KEYED, {"dict([\"a\", \"b\"], [1, 2])", "dict([\"b\", \"a\"], [long(5), long(6)])", "long(7)"}},
        {KEYED, {"dict([\"a\", \"b\"], [long(1), long(2)])", "dict([\"a\"], [1])", "int()"}},
        {KEYED, {"dict([\"a\", \"b\"], [1.5, 2.5])", "dict([\"a\", \"b\"], [1, 2])", "2.5"}},
        {KEYED_NUMERIC, {"dict([\"a\", \"b\", \"c\"], [1.0, double(), 3.0])", "dict([\"c\", \"a\"], [0.5, 1.5])", "0.25"}},
        {KEYED_NUMERIC, {"dict([\"a\", \"b\"], [1.0, 2.0])", "dict([\"a\", \"b\"], [long(1), long(2)])", "0.5"}},
        {KEYED_NUMERIC, {"dict([\"a\", \"b\"], [1e308, 2.0])", "dict([\"a\", \"b\"], [-1e308, 1.0])", "3.0"}},
        {KEYED_NUMERIC, {"dict([\"a\", \"b\"], [1.0, 2.0])", "dict([\"a\", \"b\"], [1.0, 2.0])", "2"}},
        {"def (d, e) { for (k in d.keys()) { v = d[k]; if (k == \"b\") clear!(e); e[k] = v; d[k] = v }; return [e.keys(), e.values()] }",
         {"dict([\"a\", \"b\", \"c\"], [1.0, 2.0, 3.0])", "dict([\"a\", \"b\", \"c\"], [0.0, 0.0, 0.0])"}},
        // Negating the largest DOUBLE gives the null of DOUBLE, as the engine's operator gives it.
        {"def (a) { y = -a; return [isNull(y), isNull(-a), y] }", {"1.7976931348623157e308"}},
        // Mixed vector literals: the tree's literals stay as parsed after a change of the vector.
        {"def (s, p) { for (i in 0:2) { v = [s, p, 5, \"lbl\"]; v[3] = \"changed\" }; return [s, p, 5, \"lbl\"] }",
         {"`sym", "1.5"}},
    };
    for (const SameCase& c : cases) {
        SCOPED_TRACE(c.function);
        FunctionDefSP f = define(c.function);
        ASSERT_TRUE(f);
        std::vector<ConstantSP> args;
        for (const char* a : c.args) args.push_back(run(a));
        std::vector<ConstantSP> copies;
        for (const ConstantSP& a : args) copies.push_back(a->getValue());
        // The same result, or the same error.
        ConstantSP expected, actual;
        std::string expectedError, actualError;
        try {
            expected = callInterpreted(f, copies);
        } catch (const std::exception& e) {
            expectedError = e.what();
        }
        try {
            actual = callCompiled(f, args);
        } catch (const std::exception& e) {
            actualError = e.what();
        }
        EXPECT_EQ(actualError, expectedError);
        if (!expected || !actual) continue;
        EXPECT_EQ(actual->getType(), expected->getType());
        EXPECT_EQ(actual->getForm(), expected->getForm());
        EXPECT_EQ(actual->getString(), expected->getString());
    }
}

TEST_F(JitCompilerTest, CompiledFunctionsReadATableSharedByItsName) {
    run("share(table([1, 2, 3] as x), \"jit_shared_rows\")");
    FunctionDefSP f = define("def (n) { return size(jit_shared_rows) + n }");
    ASSERT_NE(f->getVortanJitFuncPtr(), nullptr);
    EXPECT_EQ(callCompiled(f, {new Int(1)})->getInt(), 4);
    EXPECT_EQ(callInterpreted(f, {new Int(1)})->getInt(), 4);
    OperatorImp::undefShared("jit_shared_rows");
    EXPECT_EQ(krvtest::errorOf([&] { callCompiled(f, {new Int(1)}); }),
              "Variable 'jit_shared_rows' is not defined at line 1, column 23.");
}

TEST_F(JitCompilerTest, CompiledFunctionsCallScriptAndSessionFunctions) {
    run("def helper(x) { return x * x + 1 }");
    run("def sq(x) { return helper(x) - 1 }");
    FunctionDefSP f = define("def (n) { s = 0; for (i in 0:n) s = s + sq(i); return s }");
    EXPECT_EQ(callCompiled(f, {new Int(10)})->getInt(), 285);
    // A session function defined after compiling is found on the first run.
    FunctionDefSP g = define("def (x) { return later(x) }");
    ASSERT_NE(g->getVortanJitFuncPtr(), nullptr);
    run("def later(x) { return x + 7 }");
    EXPECT_EQ(callCompiled(g, {new Int(1)})->getInt(), 8);
    // Errors carry the position in the function's text.
    FunctionDefSP h = define("def (x) {\n  return nothere(x)\n}");
    EXPECT_EQ(krvtest::errorOf([&] { callCompiled(h, {new Int(1)}); }),
              "Function 'nothere' is not defined at line 2, column 10.");
    // The entry checks the argument count.
    EXPECT_NE(krvtest::errorOf([&] { callCompiled(f, {}); }).find("expects 1 argument(s)"), std::string::npos);
}

TEST_F(JitCompilerTest, TheEntryIsMadeOnceAndKeptWithTheDefinition) {
    FunctionDefSP f = define("def (x) { return x + 1 }");
    VortanJitEntry entry = f->getVortanJitFuncPtr();
    EXPECT_EQ(f->getVortanJitFuncPtr(), entry);
    ConstantSP copy = f->getValue();
    EXPECT_EQ(dynamic_cast<FunctionDef*>(copy.get())->getVortanJitFuncPtr(), entry);
    // A registered native entry wins over compiling.
    auto native = [](char* result, Heap*, char*, int) { reinterpret_cast<VortanValue*>(result)->setInteger(Vortan::INT, 9); };
    FunctionDefSP g = define("def (x) { return x }");
    g->registerVortanImplementation(native);
    EXPECT_EQ(g->getVortanJitFuncPtr(), static_cast<VortanJitEntry>(native));
    EXPECT_EQ(run("isJIT()")->getBool(), 1);
}

TEST_F(JitCompilerTest, SetGlobalTJCompilableTurnsCompilingOnAndOff) {
    FunctionDefSP made = define("def (x) { return x }");
    VortanJitEntry entry = made->getVortanJitFuncPtr();
    run("setGlobalTJCompilable(false)");
    FunctionDefSP later = define("def (x) { return x + 1 }");
    EXPECT_EQ(later->getVortanJitFuncPtr(), nullptr);
    EXPECT_EQ(made->getVortanJitFuncPtr(), entry);  // made before: kept
    run("setGlobalTJCompilable(true)");
    EXPECT_NE(later->getVortanJitFuncPtr(), nullptr);
    EXPECT_NE(krvtest::errorOf([&] { run("setGlobalTJCompilable(1)"); }).find("must be a boolean scalar"),
              std::string::npos);
}

TEST_F(JitCompilerTest, ConstructsTheCompilerDoesNotTakeAreRefusedWhenCompiling) {
    const std::vector<std::pair<const char*, const char*>> cases = {
        {"def (t) { return select * from t }", "an SQL query is not supported in JIT mode at line 1, column 18."},
        {"def (x) { f = def (y) { return y }; return f(x) }",
         "a function literal is not supported in JIT mode at line 1, column 15."},
        {"def (x) { return each(y -> y + 1, x) }", "a lambda is not supported in JIT mode at line 1, column 23."},
        {"def (x) { return <x + 1> }", "meta code is not supported in JIT mode at line 1, column 18."},
        {"def (x) { return x + undefinedGlobal }",
         "the global variable 'undefinedGlobal' is not supported in JIT mode at line 1, column 22."},
        {"def (x) { def inner(y) { return y }; return inner(x) }",
         "a function definition inside a function is not supported in JIT mode at line 1, column 11."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first);
        FunctionDefSP f = define(c.first);
        EXPECT_EQ(krvtest::errorOf([&] { f->getVortanJitFuncPtr(); }), c.second);
    }
}

}  // namespace
