// Running scripts: variables and name resolution, functions (named, literal,
// lambdas, defaults, left-out arguments, recursion), control flow, element
// assignment, execute with variables, meta code, and the exact script texts
// the add-ons and the Python module pass.
#include <gtest/gtest.h>

#include <string>
#include <unordered_map>
#include <vector>

#include "krv/exceptions.h"
#include "krv/expression.h"
#include "krv/function_def.h"
#include "krv/kalvero_lib.h"
#include "krv/scalar.h"
#include "krv/script.h"
#include "krv/table.h"
#include "krv/temporal.h"
#include "krv/util.h"
#include "krv/vector.h"

using namespace krv;

namespace {

// Google Test builds a new fixture object for each test, so what one run defines stays for the
// later runs of that test only. Scripts, setVariable and session->getHeap() all work on this one
// session, which is why the order of the calls inside a test matters.
class ScriptEvalTest : public ::testing::Test {
protected:
    // The result is the value of the script's last statement, so a script that only prepares state
    // is run for its effect and its result is dropped.
    ConstantSP run(const std::string& script) { return KalveroLib::execute(session, script); }
    // Compares the printed form: vectors print without spaces, as in "[1,2,3]", and a BOOL as
    // "true" or "false". The type itself is not checked this way.
    std::string text(const std::string& script) { return run(script)->getString(); }

    SmartPointer<Session> session = KalveroLib::createSession();
};

TEST_F(ScriptEvalTest, TopLevelAssignmentsAreSessionVariables) {
    run("x = 5");
    ASSERT_TRUE(session->getVariable("x"));
    EXPECT_EQ(session->getVariable("x")->getInt(), 5);
    EXPECT_EQ(run("x * 2")->getInt(), 10);
    // The other direction: a value set from C++ is found by name in the next run, 5 + 3 = 8.
    session->setVariable("y", new Int(3));
    EXPECT_EQ(run("x + y")->getInt(), 8);
}

TEST_F(ScriptEvalTest, AssignmentCopiesSoInPlaceChangesStayLocal) {
    run("a = [1, 2, 3]; b = a; b[0] = 100");
    EXPECT_EQ(text("a"), "[1,2,3]");
    EXPECT_EQ(text("b"), "[100,2,3]");
    // With b at [100,2,3] the mask b > 2 is [true,false,true], so elements 0 and 2 become 0 and
    // the middle one stays.
    run("b[b > 2] = 0");
    EXPECT_EQ(text("b"), "[0,2,0]");
}

TEST_F(ScriptEvalTest, ChangingAnArgumentInPlaceLeavesTheCallersValueAlone) {
    run("v = [1, 2, 3]; def f(x) { x[0] = 9; return x }");
    EXPECT_EQ(text("f(v)"), "[9,2,3]");
    EXPECT_EQ(text("v"), "[1,2,3]");
    // A returned argument or default is the caller's own copy.
    run("def same(a) { return a }; y = same(v); y[0] = 5");
    EXPECT_EQ(text("v"), "[1,2,3]");
    // z[0] = 9 writes into what the first call returned. If the default were one object shared by
    // the calls, the next withDefault() would give [9,2].
    run("def withDefault(a = [1, 2]) { return a }; z = withDefault(); z[0] = 9");
    EXPECT_EQ(text("withDefault()"), "[1,2]");
    run("def five() { return 5 }");
    ConstantSP first = run("five()");
    // Here the change comes from C++. If the function handed out the constant kept in its body,
    // the second call would return 6.
    first->setInt(6);
    EXPECT_EQ(run("five()")->getInt(), 5);
}

TEST_F(ScriptEvalTest, ElementAssignmentOfAnUnknownVariableFails) {
    try {
        run("nope[0] = 1");
        FAIL();
    } catch (const RuntimeException& e) {
        // Positions count from 1, and the one reported is that of the variable's name, here the
        // very first character.
        EXPECT_STREQ(e.what(), "Variable 'nope' is not defined at line 1, column 1.");
    }
}

TEST_F(ScriptEvalTest, NamedFunctionsWithDefaults) {
    run("def f(a, b = 10) { return a + b }");
    FunctionDefSP f = session->getFunctionDefByName("f");
    ASSERT_TRUE(f);
    // A parameter with a default does not count towards the minimum, so f takes one or two
    // arguments.
    EXPECT_EQ(f->getMinParamCount(), 1);
    EXPECT_EQ(f->getMaxParamCount(), 2);
    EXPECT_EQ(f->getFunctionDefType(), USER_DEFINED_FUNC);
    EXPECT_EQ(run("f(1)")->getInt(), 11);
    EXPECT_EQ(run("f(1, 2)")->getInt(), 3);
    // A left-out argument takes the default.
    EXPECT_EQ(run("f(1, )")->getInt(), 11);
    // The function is callable by name from the library side as well.
    std::vector<ConstantSP> args{new Int(4)};
    // With an argument vector, the text given to execute names the function to call: f(4) is 4 +
    // 10 = 14.
    EXPECT_EQ(KalveroLib::execute(session, "f", args)->getInt(), 14);
}

TEST_F(ScriptEvalTest, LeftOutArgumentWithoutDefaultIsNothing) {
    run("def g(a, b) { return isVoidArg(b) }");
    // Set only after g was defined: the name is looked up when g runs, so its body may use
    // functions that did not exist at its definition.
    session->setVariable("isVoidArg", Util::createSystemFunction(
                                          "isVoidArg",
                                          [](Heap*, std::vector<ConstantSP>& args) -> ConstantSP {
                                              return new Bool(args[0]->isNothing() ? 1 : 0);
                                          },
                                          1, 1, true));
    EXPECT_EQ(text("g(1, )"), "true");
    EXPECT_EQ(text("g(1, 2)"), "false");
}

TEST_F(ScriptEvalTest, FunctionLiteralsAndLambdas) {
    EXPECT_EQ(run("sq = x -> x * x; sq(7)")->getInt(), 49);
    // Subtraction shows the order in which arguments are bound: swapped, it would give -2.
    EXPECT_EQ(run("h = (a, b) -> a - b; h(5, 3)")->getInt(), 2);
    EXPECT_EQ(run("(def (a, b = 1) { return a * b })(6)")->getInt(), 6);
    EXPECT_EQ(run("call(x -> x + 1, 41)")->getInt(), 42);
    // A function value passed to a function and called there.
    EXPECT_EQ(run("def twice(fn, v) { return fn(fn(v)) }; twice(x -> x * 3, 2)")->getInt(), 18);
}

TEST_F(ScriptEvalTest, FunctionValuesSeeTheLocalsAroundThem) {
    // A lambda made in a function uses that function's parameters and locals.
    EXPECT_EQ(run("def scaleAll(v, k) { f = x -> x * k; return f(v) }; scaleAll([1, 2], 10)")->getString(), "[10,20]");
    // adder has returned by the time add5 is called, so k has to live on with the function value:
    // 5 + 1 = 6.
    EXPECT_EQ(run("def adder(k) { return x -> x + k }; add5 = adder(5); add5(1)")->getInt(), 6);
    // Nested: the inner lambda sees the outer function's local.
    EXPECT_EQ(run("def outer(a) { b = 2; g = () -> (y -> a + b + y); return g()(3) }; outer(1)")->getInt(), 6);
    // The value as it was when the function value was made; later changes stay outside.
    EXPECT_EQ(run("def snap() { v = [1, 2]; g = () -> v; v[0] = 9; v = 0; return g() }; snap()")->getString(), "[1,2]");
    // A change inside the function value stays inside it.
    EXPECT_EQ(run("def inner() { v = [1, 2]; g = def () { v[0] = 7; return v }; g(); return v }; inner()")
                  ->getString(),
              "[1,2]");
    // A named function defined inside a function calls itself.
    EXPECT_EQ(run("def sumTo(n) { def rec(m) { if (m < 1) return 0; return m + rec(m - 1) }; return rec(n) }; sumTo(4)")
                  ->getInt(),
              10);
    // sumTo defined rec while it ran above; the name must stay local to that call and not turn up
    // in the session.
    EXPECT_FALSE(session->contains("rec"));
    // Variables given for a run are seen by functions made in it.
    std::unordered_map<std::string, ConstantSP> vars{{"p", new Int(2)}};
    EXPECT_EQ(KalveroLib::execute(session, "times = x -> x * p; times(21)", vars)->getInt(), 42);
}

TEST_F(ScriptEvalTest, LocalsDoNotLeakAndSessionVariablesAreVisible) {
    run("base = 100; def add1(v) { t = v + 1; return t + base }");
    // t becomes 2, and base is not a local, so it comes from the session: 2 + 100 = 102.
    EXPECT_EQ(run("add1(1)")->getInt(), 102);
    EXPECT_FALSE(session->contains("t"));
    EXPECT_FALSE(session->contains("v"));
    // A local shadows the session variable of the same name.
    EXPECT_EQ(run("def shadow() { base = 1; return base }; shadow()")->getInt(), 1);
    // The assignment in shadow() made a local although a session variable of that name existed, so
    // the session still holds 100.
    EXPECT_EQ(session->getVariable("base")->getInt(), 100);
}

TEST_F(ScriptEvalTest, RecursionAndItsLimit) {
    // The calls branch many times over but nest only about 20 deep, far below the limit, which
    // counts depth and not the number of calls.
    EXPECT_EQ(run("def fib(n) { if (n < 2) return n; return fib(n - 1) + fib(n - 2) }; fib(20)")->getInt(), 6765);
    try {
        run("def down(n) { return down(n + 1) }\ndown(0)");
        FAIL();
    } catch (const RuntimeException& e) {
        EXPECT_STREQ(e.what(), "Function calls are nested too deeply (more than 256 levels) at line 1, column 22.");
    }
    // The interpreter is usable afterwards.
    EXPECT_EQ(run("fib(10)")->getInt(), 55);
}

TEST_F(ScriptEvalTest, ControlFlow) {
    EXPECT_EQ(run("if (1 > 2) 10 else 20")->getInt(), 20);
    // The range 0:5 leaves out its end: 0 + 1 + 2 + 3 + 4 = 10.
    EXPECT_EQ(run("s = 0; for (i in 0:5) s = s + i; s")->getInt(), 10);
    EXPECT_EQ(run("s = 0\nfor (v in [5, 6, 7]) {\n  if (v == 6) continue\n  s = s + v\n}\ns")->getInt(), 12);
    // The break comes before the addition, so 3 itself is not added: 0 + 1 + 2 = 3.
    EXPECT_EQ(run("s = 0; for (i in 0:100) { if (i == 3) break; s = s + i }; s")->getInt(), 3);
    // The else stands on a new line after the closing brace and must still belong to the if before
    // it, though a newline otherwise ends a statement.
    EXPECT_EQ(run("def sign(x) {\n if (x < 0) {\n  return -1\n }\n else if (x == 0) return 0\n else return 1\n}\n"
                  "[sign(-5), sign(0), sign(9)]")
                  ->getString(),
              "[-1,0,1]");
    // A return at the top level ends the script.
    EXPECT_EQ(run("return 3; 4")->getInt(), 3);
}

TEST_F(ScriptEvalTest, BuiltinsAndOperatorFunctionsByName) {
    EXPECT_EQ(run("abs(-3)")->getInt(), 3);
    // Two integers still give a fraction here; integer division would give 3.
    EXPECT_EQ(text("ratio(7, 2)"), "3.5");
    // The result takes the sign of the divisor, unlike % in C++: -7 = 3 * -3 + 2.
    EXPECT_EQ(text("mod(-7, 3)"), "2");
    EXPECT_EQ(text("pow(2, 10)"), "1024");
    EXPECT_EQ(text("eq(1, 1)"), "true");
    EXPECT_EQ(text("and(true, [true, false])"), "[true,false]");
    EXPECT_EQ(text("not(0)"), "true");
    EXPECT_EQ(text("bitXor(6, 3)"), "5");
    // A bare built-in name evaluates to the function.
    ConstantSP f = run("abs");
    EXPECT_EQ(f->getType(), DT_FUNCTIONDEF);
    EXPECT_EQ(f->getString(), "abs");
}

TEST_F(ScriptEvalTest, ExecuteWithVariablesDefinesThemForThatRunOnly) {
    std::unordered_map<std::string, ConstantSP> vars{{"p", new Int(2)}, {"q", new Int(5)}};
    EXPECT_EQ(KalveroLib::execute(session, "p * q", vars)->getInt(), 10);
    // Assigning to p binds the name to a new value for this run, so the result is 3 while the
    // caller's object keeps 2 and the session gains no p.
    EXPECT_EQ(KalveroLib::execute(session, "p = p + 1; p", vars)->getInt(), 3);
    EXPECT_FALSE(session->contains("p"));
    EXPECT_EQ(vars["p"]->getInt(), 2);
    // The values given are the caller's own: the run writes into them in
    // place, by index as by an in-place built-in.
    VectorSP given = Util::createIndexVector(0, 3);
    std::unordered_map<std::string, ConstantSP> named{{"w", given}};
    // Unlike an assignment to the whole name, these writes go into the object w refers to: [0,1,2]
    // becomes [0,7,2], then [0,7,2,3]. The final 0 just gives the script a plain result.
    EXPECT_EQ(KalveroLib::execute(session, "w[1] = 7; append!(w, 3); 0", named)->getInt(), 0);
    EXPECT_EQ(given->getString(), "[0,7,2,3]");
}

TEST_F(ScriptEvalTest, VectorisedOverLongColumns) {
    const INDEX n = 1000000;
    VectorSP a = Util::createIndexVector(0, n);
    session->setVariable("a", a);
    ConstantSP r = run("a + a * 2");
    ASSERT_EQ(r->size(), n);
    // The last element is (n - 1) + 2 * (n - 1) = 2999997, which fits an INT.
    EXPECT_EQ(r->getInt(n - 1), 3 * (n - 1));
    ConstantSP mask = run("a > 10 and a < 20 or a = 5");
    // "and" binds tighter than "or": 11 to 19 are nine elements and 5 is the tenth. Grouped the
    // other way, 5 would drop out and the size would be 9. The '=' inside the index compares and
    // does not assign.
    EXPECT_EQ(run("size(a[a > 10 and a < 20 or a = 5])")->getInt(), 10);
    EXPECT_EQ(mask->getBool(5), 1);
}

// ---- meta code --------------------------------------------------------------------------

TEST_F(ScriptEvalTest, MetaCodeKeepsItsTextAndEvaluatesLater) {
    // x is not defined yet, so this works only because the code is parsed and not evaluated. Its
    // text comes back without the angle brackets.
    ConstantSP code = run("<x + 1>");
    EXPECT_EQ(code->getType(), DT_CODE);
    EXPECT_EQ(code->getString(), "x + 1");
    session->setVariable("x", new Int(41));
    EXPECT_EQ(Script::evaluate(session->getHeap(), code)->getInt(), 42);
    run("m = <(x > 40)>");
    EXPECT_EQ(text("eval(m)"), "true");
    // Anything that is not code evaluates to itself.
    ConstantSP five(new Int(5));
    // Compares the pointers: the very same object comes back, not an equal copy.
    EXPECT_EQ(Script::evaluate(session->getHeap(), five).get(), five.get());
}

// expected is matched against getString() of the result, so a comparison shows as "true" or
// "false" and a timestamp with its milliseconds.
struct ParseExprCase {
    const char* text;
    const char* expected;  // result of eval with the variables of the test
};

TEST_F(ScriptEvalTest, ParseExprTextsOfTheAddOns) {
    session->setVariable("symbol", new String(DT_SYMBOL, "AAPL"));
    session->setVariable("assetType", new Int(1));
    session->setVariable("sourceType", new Int(0));
    session->setVariable("tradeTime", Timestamp::parseTimestamp("2024.01.02T09:30:00.000"));
    // Names of built-ins too: a variable of that name comes first.
    session->setVariable("timestamp", Timestamp::parseTimestamp("2024.01.03T10:00:00.000"));
    session->setVariable("rowNo", new Int(7));
    // The last three rows compare a timestamp with a date, which stands for the start of its day:
    // 09:30 on 2024.01.02 is ge that date but not ge 2024.01.03.
    const ParseExprCase cases[] = {
        {"symbol", "AAPL"},
        {"rowNo", "7"},
        {"timestamp", "2024.01.03T10:00:00.000"},
        {"tradeTime", "2024.01.02T09:30:00.000"},
        {"sourceType", "0"},
        {"assetType = 0", "false"},
        {"assetType = 1", "true"},
        {"assetType = 2", "false"},
        {"sourceType = 0 or sourceType = 1", "true"},
        {"sourceType = 0", "true"},
        {"sourceType = 1", "false"},
        {"sourceType = 2", "false"},
        {"timestamp ge 2024.01.03", "true"},
        {"tradeTime ge 2024.01.02", "true"},
        {"tradeTime ge 2024.01.03", "false"},
    };
    for (const ParseExprCase& c : cases) {
        SCOPED_TRACE(c.text);
        // The text is passed as a value, not pasted into a script, so it needs no quoting and
        // reaches parseExpr exactly as written.
        std::vector<ConstantSP> args{new String(c.text)};
        ConstantSP code = KalveroLib::execute(session, "parseExpr", args);
        EXPECT_EQ(code->getType(), DT_CODE);
        EXPECT_EQ(code->getString(), c.text);
        std::vector<ConstantSP> evalArgs{code};
        EXPECT_EQ(KalveroLib::execute(session, "eval", evalArgs)->getString(), c.expected);
    }
    // '=' in parsed text compares; nothing is assigned.
    EXPECT_EQ(session->getVariable("assetType")->getInt(), 1);
}

TEST_F(ScriptEvalTest, ParseExprRefusesWhatIsNotOneExpression) {
    // Two statements, an assignment without its right side, and an empty text: each must throw and
    // not yield partial code.
    for (const char* bad : {"1; 2", "x = ", ""}) {
        SCOPED_TRACE(bad);
        EXPECT_THROW(Script::parseExpression(bad), RuntimeException);
    }
    try {
        run("parseExpr(\"1 +\")");
        FAIL();
    } catch (const RuntimeException& e) {
        // The position counts within the text given to parseExpr, not the script around it: "1 +"
        // has three characters, so its end is at column 4.
        EXPECT_STREQ(e.what(), "Unexpected end of script at line 1, column 4.");
    }
}

// ---- the script texts the add-ons pass ---------------------------------------------------------

ConstantSP schemasOf(Heap*, std::vector<ConstantSP>& args) {
    std::string catalog = args[0]->getString();
    // Created with size 0 and room for 3, since append adds after the existing elements.
    VectorSP schema = Util::createVector(DT_STRING, 0, 3);
    VectorSP url = Util::createVector(DT_STRING, 0, 3);
    const std::string names[] = {"s1", "s2", "s3"};
    for (const std::string& s : names) {
        schema->append(new String(s));
        url->append(new String("dfs://" + catalog + "_" + s));
    }
    return Util::createTable({"schema", "dbUrl"}, {ConstantSP(schema), ConstantSP(url)});
}

ConstantSP oltpTable(Heap*, std::vector<ConstantSP>& args) {
    // The table is one row holding the argument, which lets the test read back the name the script
    // passed.
    VectorSP col = Util::createVector(DT_STRING, 0, 1);
    col->append(new String(args[0]->getString()));
    return Util::createTable({"name"}, {ConstantSP(col)});
}

TEST_F(ScriptEvalTest, CatalogScriptsRunAsGiven) {
    session->setVariable("getSchemaByCatalog", Util::createSystemFunction("getSchemaByCatalog", &schemasOf, 1, 1, true));
    session->setVariable("getCurrentCatalog",
                         Util::createSystemFunction(
                             "getCurrentCatalog",
                             [](Heap*, std::vector<ConstantSP>&) -> ConstantSP { return new String("trading"); }, 0,
                             0, true));
    EXPECT_EQ(run("getCurrentCatalog()")->getString(), "trading");

    // A function literal without a name is the value of the script. It is then called from C++
    // with the session's heap, through which its body finds getSchemaByCatalog.
    ConstantSP listSchemas = run("def (catalog) {return exec schema from getSchemaByCatalog(catalog)}");
    ASSERT_EQ(listSchemas->getType(), DT_FUNCTIONDEF);
    auto* f1 = dynamic_cast<FunctionDef*>(listSchemas.get());
    std::vector<ConstantSP> args1{new String("trading")};
    ConstantSP schemas = f1->call(session->getHeap(), args1);
    EXPECT_EQ(Util::getDataTypeString(schemas->getType()), "STRING");
    // exec of a single column gives the column as a vector, where a table might be expected of a
    // query.
    EXPECT_EQ(schemas->getString(), "[\"s1\",\"s2\",\"s3\"]");

    // In schema=schema the column and the parameter share a name. One side has to be the
    // parameter: were both the column, every row would match and three urls would come back
    // instead of one.
    ConstantSP urlOf =
        run("def (catalog, schema) {return exec dbUrl from getSchemaByCatalog(catalog) where schema=schema}");
    auto* f2 = dynamic_cast<FunctionDef*>(urlOf.get());
    ASSERT_NE(f2, nullptr);
    EXPECT_EQ(f2->getMinParamCount(), 2);
    std::vector<ConstantSP> args2{new String("trading"), new String("s2")};
    EXPECT_EQ(f2->call(session->getHeap(), args2)->getString(), "[\"dfs://trading_s2\"]");
}

TEST_F(ScriptEvalTest, ObjByNameWithAnUnclosedBacktick) {
    session->setVariable("objByName", Util::createSystemFunction("objByName", &oltpTable, 1, 1, true));
    std::string name = "orders";
    // The script reads objByName(`orders) and the name has no closing backtick, so it must end at
    // the parenthesis, which still closes the call.
    ConstantSP t = run("objByName(" + std::string("`") + name + ")");
    // Stops the test here if the result is no table, since the static_cast below does not check.
    ASSERT_TRUE(t->isTable());
    EXPECT_EQ(static_cast<Table*>(t.get())->getColumn(0)->getString(0), "orders");
}

TEST_F(ScriptEvalTest, FunctionDefinitionCode) {
    ConstantSP f = run("def (a, b=1) { return a + b }");
    auto* def = dynamic_cast<FunctionDef*>(f.get());
    ASSERT_NE(def, nullptr);
    ASSERT_EQ(def->getParamCount(), 2);
    EXPECT_EQ(def->getParam(0)->getName(), "a");
    EXPECT_FALSE(def->getParam(0)->hasDefault());
    ASSERT_TRUE(def->getParam(1)->hasDefault());
    // The default can be read as a value from the definition, without calling the function.
    EXPECT_EQ(def->getParam(1)->getDefault()->getInt(), 1);
    EXPECT_EQ(run("x -> x + 1")->getType(), DT_FUNCTIONDEF);
    // A copy of a function value runs like the original.
    ConstantSP copy = f->getValue();
    std::vector<ConstantSP> args{new Int(4)};
    // Only a is given, so the copy must have kept the default of b as well as the body: 4 + 1 = 5.
    EXPECT_EQ(dynamic_cast<FunctionDef*>(copy.get())->call(session->getHeap(), args)->getInt(), 5);
}

}  // namespace
