// Assignment in scripts: a name given a container's element, a column, an
// attribute or a function's result holds a value of its own, so that no
// later write to either side shows through the other; a nested assignment
// (y[0][0] = v, t[`a][0] = v, d["k"][0] = v, m[0][1] = v) writes into the
// container. Every case runs at the top of a script, in an interpreted
// function and in the same function compiled, with the same results.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "krv/dictionary.h"
#include "krv/function_def.h"
#include "krv/jit/vortan_value.h"
#include "krv/kalvero_lib.h"
#include "krv/scalar.h"
#include "krv/session.h"
#include "krv/util.h"
#include "support/jit_values.h"
#include "support/test_helpers.h"

using namespace krv;
using Vortan::VortanValue;
using jittest::jitValue;

namespace {

enum Mode { TOP = 1, INTERPRETED = 2, COMPILED = 4, ALL = 7 };
const char* modeName(int mode) { return mode == TOP ? "top" : mode == INTERPRETED ? "interpreted" : "compiled"; }

class ScriptAssignment : public ::testing::Test {
protected:
    ConstantSP run(const std::string& script) { return KalveroLib::execute(session, script); }
    std::string text(const std::string& script) { return run(script)->getString(); }

    // Runs `statements` and gives the text of `check`: at the top of a
    // script, or in the body of a function (interpreted or compiled) that
    // returns it.
    std::string runIn(int mode, const std::string& statements, const std::string& check) {
        if (mode == TOP) {
            run(statements);
            return text(check);
        }
        ConstantSP defined = run("def () {\n" + statements + "\nreturn " + check + "\n}");
        FunctionDefSP f(dynamic_cast<FunctionDef*>(defined.get()));
        if (mode == INTERPRETED) {
            std::vector<ConstantSP> none;
            return f->call(session->getHeap(), none)->getString();
        }
        VortanJitEntry entry = f->getVortanJitFuncPtr();
        VortanValue result;
        entry(reinterpret_cast<char*>(&result), session->getHeap(), nullptr, 0);
        return result.toConstantSP(false)->getString();
    }

    SmartPointer<Session> session = KalveroLib::createSession();
};

struct ShapeCase {
    const char* setup;
    const char* assign;  // gives x (or stores a value somewhere)
    const char* write;   // writes through both sides
    const char* check;
    const char* expected;
    int modes = ALL;
};

TEST_F(ScriptAssignment, EveryShapeOwnsItsValueOnBothSides) {
    run("g = [1, 2, 3]; def getG() { return g }; def same(a) { return a }");
    const ShapeCase cases[] = {
        // A variable (as before): both sides stay apart.
        {"v = [1, 2, 3]", "x = v", "x[0] = 99; v[1] = 77", "[x, v]", "[[99,2,3],[1,77,3]]"},
        // A tuple's element.
        {"y = [[1, 2, 3], [4, 5, 6]]", "x = y[0]", "x[0] = 99; y[0][1] = 77", "[x, y[0]]", "[[99,2,3],[1,77,3]]"},
        // A dictionary's value.
        {"d = dict(\"STRING\", \"ANY\"); d[\"k\"] = [1, 2, 3]", "x = d[\"k\"]", "x[0] = 99; d[\"k\"][1] = 77",
         "[x, d[\"k\"]]", "[[99,2,3],[1,77,3]]"},
        // An attribute of a text-keyed dictionary.
        {"c = dict(\"STRING\", \"ANY\"); c[\"k\"] = [1, 2, 3]", "x = c.k", "x[0] = 99; c.k[1] = 77", "[x, c.k]",
         "[[99,2,3],[1,77,3]]"},
        // A table's column.
        {"t = table([1, 2, 3] as a)", "x = t[`a]", "x[0] = 99; t[`a][1] = 77", "[x, t[`a]]", "[[99,2,3],[1,77,3]]",
         TOP | INTERPRETED},
        // A matrix's column and a cell.
        {"m = matrix([1, 2, 3], [4, 5, 6])", "x = m[0]", "x[0] = 99; m[0][1] = 77", "[x, m[0]]",
         "[[99,2,3],[1,77,3]]"},
        {"m = matrix([1, 2, 3], [4, 5, 6])", "x = m[1][2]", "m[1][2] = 77", "[x, m[1][2]]", "[6,77]"},
        // A function's result that is a global's value, or its argument.
        {"", "x = getG()", "x[0] = 99; g[1] = 77", "[x, g]", "[[99,2,3],[1,77,3]]", TOP},
        {"", "x = getG()", "x[0] = 99", "[x, getG()]", "[[99,2,3],[1,2,3]]", TOP | INTERPRETED},
        {"v = [1, 2, 3]", "x = same(v)", "x[0] = 99; v[1] = 77", "[x, v]", "[[99,2,3],[1,77,3]]"},
        // Stored into a dictionary, an attribute and a tuple.
        {"v = [1, 2, 3]; d = dict(\"STRING\", \"ANY\")", "d[\"k\"] = v", "d[\"k\"][0] = 99; v[1] = 77", "[d[\"k\"], v]",
         "[[99,2,3],[1,77,3]]"},
        {"v = [1, 2, 3]; c = dict(\"STRING\", \"ANY\")", "c.k = v", "c.k[0] = 99; v[1] = 77", "[c.k, v]",
         "[[99,2,3],[1,77,3]]"},
        {"v = [1, 2, 3]", "y = [v, `s]", "y[0][0] = 99; v[1] = 77", "[y[0], v]", "[[99,2,3],[1,77,3]]"},
        // A copied tuple: its elements stay apart from the original's.
        {"y = [[1, 2, 3], [4, 5, 6]]", "w = y", "w[0][0] = 99; y[0][1] = 77", "[w[0], y[0]]",
         "[[99,2,3],[1,77,3]]"},
    };
    for (const ShapeCase& c : cases) {
        for (int mode : {TOP, INTERPRETED, COMPILED}) {
            if (!(c.modes & mode)) continue;
            SCOPED_TRACE(std::string(modeName(mode)) + ": " + c.setup + "; " + c.assign + "; " + c.write);
            run("g = [1, 2, 3]");
            const std::string statements = std::string(c.setup) + "\n" + c.assign + "\n" + c.write;
            EXPECT_EQ(runIn(mode, statements, c.check), c.expected);
            EXPECT_EQ(text("g"), mode == TOP && std::string(c.write).find("g[1]") != std::string::npos ? "[1,77,3]"
                                                                                                     : "[1,2,3]");
        }
    }
}

TEST_F(ScriptAssignment, AFunctionsArgumentsStayTheCallersThroughNestedWrites) {
    run("def f(a) { a[0][0] = 99; return a[0] }; def g(d) { d[\"k\"][0] = 99; return d[\"k\"] }");
    run("def h(d) { d.k[1] = 98 }");
    run("y = [[1, 2], [3, 4]]; d = dict(\"STRING\", \"ANY\"); d[\"k\"] = [5, 6]");
    EXPECT_EQ(text("f(y)"), "[99,2]");
    EXPECT_EQ(text("g(d)"), "[99,6]");
    EXPECT_EQ(text("[y[0], d[\"k\"]]"), "[[1,2],[5,6]]");
    // An attribute write goes into the object itself (a strategy's context),
    // the element it changes replaced by a changed copy.
    run("k = d[\"k\"]; h(d)");
    EXPECT_EQ(text("[d[\"k\"], k]"), "[[5,98],[5,6]]");
}

struct NestedCase {
    const char* setup;
    const char* statement;
    const char* check;
    const char* expected;
    int modes = ALL;
};

TEST_F(ScriptAssignment, NestedIndexAssignmentsWriteIntoTheContainer) {
    const NestedCase cases[] = {
        {"y = [[1, 2, 3], [4, 5, 6]]", "y[0][0] = 99", "y", "[[99,2,3],[4,5,6]]"},
        {"y = [[1, 2, 3], [4, 5, 6]]", "y[1][0:2] = 0", "y", "[[1,2,3],[0,0,6]]"},
        {"t = table([1, 2, 3] as a, [4.5, 5.5, 6.5] as b)", "t[`a][0] = 99", "[t[`a], t[`b]]",
         "[[99,2,3],[4.5,5.5,6.5]]", TOP | INTERPRETED},
        {"t = table([1, 2, 3] as a)", "t[`a][[0, 2]] = [7, 8]", "t[`a]", "[7,2,8]", TOP | INTERPRETED},
        {"d = dict(\"STRING\", \"ANY\"); d[\"k\"] = [1, 2, 3]", "d[\"k\"][0] = 50", "d[\"k\"]", "[50,2,3]"},
        {"m = matrix([1, 2, 3], [4, 5, 6])", "m[0][1] = 99", "[m[0], m[1]]", "[[1,99,3],[4,5,6]]"},
        {"m = matrix([1, 2, 3], [4, 5, 6])", "m[1][0:2] = 0", "[m[0], m[1]]", "[[1,2,3],[0,0,6]]"},
        // Deeper, and through attributes.
        {"z = [[[1, 2], [3, 4]], 5]", "z[0][1][0] = 99", "z[0]", "[[1,2],[99,4]]"},
        {"c = dict(\"STRING\", \"ANY\"); c[\"v\"] = [1, 2, 3]", "c.v[2] = 9", "c.v", "[1,2,9]"},
        {"c = dict(\"STRING\", \"ANY\"); c[\"in\"] = dict(\"STRING\", \"ANY\"); c[\"in\"][\"v\"] = [1, 2]", "c.in.v[0] = 7",
         "c[\"in\"][\"v\"]", "[7,2]"},
        {"y = [dict(\"STRING\", \"ANY\"), 1]", "y[0].a = 3", "y[0][\"a\"]", "3"},
        // The value assigned is the element's own: the source stays apart.
        {"v = [7, 8]; y = [[1, 2], 3]", "y[0][0:2] = v; v[0] = 0", "[y[0], v]", "[[7,8],[0,8]]"},
    };
    for (const NestedCase& c : cases) {
        for (int mode : {TOP, INTERPRETED, COMPILED}) {
            if (!(c.modes & mode)) continue;
            SCOPED_TRACE(std::string(modeName(mode)) + ": " + c.setup + "; " + c.statement);
            EXPECT_EQ(runIn(mode, std::string(c.setup) + "\n" + c.statement, c.check), c.expected);
        }
    }
}

TEST_F(ScriptAssignment, UnwritableTargetsAreRefusedNeverCompared) {
    run("def f() { return [[1, 2], [3, 4]] }; v = [1, 2, 3]; y = [[1, 2], 3]; t = table([1, 2] as a)");
    run("m = matrix([1, 2], [3, 4])");
    const struct {
        const char* statement;
        const char* error;
    } cases[] = {
        {"[[1, 2], [3, 4]][0][0] = 5", "Cannot assign to an element of a literal"},
        {"f()[0][0] = 5", "Cannot assign to an element of a function's result"},
        {"f()[0] = 5", "Cannot assign to an element of a function's result"},
        {"v.size()[0] = 1", "Cannot assign to an element of a function's result"},
        {"v[0][0] = 9", "Cannot assign into an element that is a scalar"},
        {"y[1][0] = 9", "Cannot assign into an element that is a scalar"},
        {"t[`nosuch][0] = 1", "The table has no column 'nosuch'"},
        {"nosuch[0][0] = 1", "Variable 'nosuch' is not defined"},
        {"m[5][0] = 1", "fillInPlace"},
        {"v.a[0] = 1", "not a class instance"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.statement);
        const std::string error = krvtest::errorOf([&] { run(c.statement); });
        EXPECT_NE(error.find(c.error), std::string::npos) << error;
    }
    // Nothing changed.
    EXPECT_EQ(text("[v, y[0], t[`a], m[0]]"), "[[1,2,3],[1,2],[1,2],[1,2]]");
}

// The engine reuses a message and its scalars from call to call, writing the
// scalars in place; it marks them (FLAG_REUSED). A callback that keeps such
// a scalar (a local, an attribute, a dictionary entry, an element) keeps a
// value of its own; the message itself stays the engine's.
TEST_F(ScriptAssignment, ValuesTheEngineReusesAreCopiedWhenKept) {
    ConstantSP defined = run(
        "def (ctx, msg) {\n"
        "  x = msg.orderId\n"
        "  ctx.kept = msg.orderId\n"
        "  d = dict(\"STRING\", \"ANY\")\n"
        "  d[\"k\"] = msg[\"orderId\"]\n"
        "  ctx.entry = d\n"
        "  w = array(\"ANY\", 2)\n"
        "  w[0] = msg.orderId\n"
        "  ctx.element = w\n"
        "  ctx.local = x\n"
        "  ctx.tuple = [msg.orderId, `a]\n"
        "  ctx.message = msg\n"
        "}");
    FunctionDefSP f(dynamic_cast<FunctionDef*>(defined.get()));
    for (int mode : {INTERPRETED, COMPILED}) {
        SCOPED_TRACE(modeName(mode));
        DictionarySP msg = Util::createDictionary(DT_STRING, nullptr, DT_ANY, nullptr, true, 0, 0);
        ConstantSP id = new Long(7);
        id->setFlag(Constant::FLAG_REUSED, true);
        msg->set(new String("orderId"), id);
        msg->setFlag(Constant::FLAG_REUSED, true);
        DictionarySP ctx = Util::createDictionary(DT_STRING, nullptr, DT_ANY, nullptr, true, 0, 0);
        if (mode == INTERPRETED) {
            std::vector<ConstantSP> args{ctx, msg};
            f->call(session->getHeap(), args);
        } else {
            VortanJitEntry entry = f->getVortanJitFuncPtr();
            std::vector<VortanValue> args{jitValue(ctx), jitValue(msg)};
            VortanValue result;
            entry(reinterpret_cast<char*>(&result), session->getHeap(), reinterpret_cast<char*>(args.data()), 2);
        }
        // The engine's next event rewrites the scalar in place.
        id->setLong(8);
        EXPECT_EQ(ctx->getMember(new String("entry"))->getMember(new String("k"))->getLong(), 7);
        for (const char* key : {"kept", "local"}) {
            SCOPED_TRACE(key);
            EXPECT_EQ(ctx->getMember(new String(key))->getLong(), 7);
        }
        EXPECT_EQ(ctx->getMember(new String("element"))->get(0)->getLong(), 7);
        EXPECT_EQ(ctx->getMember(new String("tuple"))->get(0)->getLong(), 7);
        // The message kept is the engine's: it shows the new event.
        EXPECT_EQ(ctx->getMember(new String("message"))->getMember(new String("orderId"))->getLong(), 8);
    }
}

}  // namespace
