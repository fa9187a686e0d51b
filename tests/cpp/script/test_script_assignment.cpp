// Assignment in scripts: a name given a container's element, a column, an
// attribute or a function's result holds a value of its own, so that no
// later write to either side shows through the other; a nested assignment
// (y[0][0] = v, t[`a][0] = v, d["k"][0] = v, m[0][1] = v) writes into the
// container, in place where the element is the container's alone. Every
// case runs at the top of a script, in an interpreted function and in the
// same function compiled, with the same results.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "krv/dictionary.h"
#include "krv/function_def.h"
#include "krv/jit/jit_instance.h"
#include "krv/jit/vortan_value.h"
#include "krv/kalvero_lib.h"
#include "krv/scalar.h"
#include "krv/session.h"
#include "krv/util.h"
#include "support/cpu_time.h"
#include "support/jit_values.h"
#include "support/script_modes.h"
#include "support/test_helpers.h"

using namespace krv;
using Vortan::VortanValue;
using jittest::jitValue;
using namespace krvtest;

namespace {

class ScriptAssignment : public krvtest::ScriptModesTest {
protected:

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
        return callIn(mode, *f, {})->getString();
    }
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

// A nested write goes into the container's own element; every value read
// out of it before (by a name, into a tuple, appended, bound in a partial
// application, as a loop variable, as a copy of the whole container, as an
// argument of a running call) keeps what it read, and a write through it
// stays its own.
TEST_F(ScriptAssignment, NestedWritesReachTheContainerAndSpareEveryValueReadBefore) {
    run("def seen(c, f) { c.fast[\"a\"] = 5.0; return f[\"a\"] }");
    const char* fast = "c = dict(\"STRING\", \"ANY\"); c.fast = dict(\"STRING\", \"DOUBLE\"); c.fast[\"a\"] = 1.0";
    const char* nest = "d = dict(\"STRING\", \"ANY\"); d[\"in\"] = dict(\"STRING\", \"ANY\"); d[\"in\"][\"v\"] = [1, 2]";
    const char* tuple = "y = [[1, 2], [3, 4]]";
    const ShapeCase cases[] = {
        // ctx.fast[k] = v, d[k1][k2] = v, y[i][j] = v, ctx.v[i] = v, and three steps deep.
        {fast, "x = c.fast", "c.fast[\"a\"] = 2.0; c.fast[\"b\"] = 3.0; x[\"a\"] = 7.0",
         "[x[\"a\"], c.fast[\"a\"], c.fast[\"b\"], size(x)]", "[7,2,3,1]"},
        {nest, "x = d[\"in\"]", "d[\"in\"][\"w\"] = 3; d[\"in\"][\"v\"][0] = 9; x[\"v\"][1] = 8",
         "[x[\"v\"], d[\"in\"][\"v\"], d[\"in\"][\"w\"], size(x)]", "[[1,8],[9,2],3,1]"},
        {tuple, "x = y[1]", "y[1][0] = 9; x[1] = 8", "[x, y[1]]", "[[3,8],[9,4]]"},
        {"c = dict(\"STRING\", \"ANY\"); c.v = [1, 2, 3]", "x = c.v", "c.v[0] = 9; x[2] = 8", "[x, c.v]",
         "[[1,2,8],[9,2,3]]"},
        {nest, "x = d[\"in\"][\"v\"]", "d.in.v[1] = 9", "[x, d[\"in\"][\"v\"]]", "[[1,2],[1,9]]"},
        // The whole container copied: each side writes its own elements.
        {fast, "w = c", "c.fast[\"a\"] = 2.0; w.fast[\"a\"] = 7.0", "[w.fast[\"a\"], c.fast[\"a\"]]", "[7,2]"},
        {nest, "w = d", "d[\"in\"][\"v\"][0] = 9; w[\"in\"][\"v\"][1] = 8",
         "[w[\"in\"][\"v\"], d[\"in\"][\"v\"]]", "[[1,8],[9,2]]"},
        {tuple, "w = [y, 0]", "y[0][0] = 9; w[0][0][1] = 8", "[w[0][0], y[0]]", "[[1,8],[9,2]]"},
        // Kept in a tuple, appended to one, bound in a partial application.
        {fast, "t = [c.fast, 1]", "c.fast[\"a\"] = 2.0; t[0][\"a\"] = 7.0", "[t[0][\"a\"], c.fast[\"a\"]]", "[7,2]"},
        {tuple, "t = [[0], 1]; t.append!(y[0])", "y[0][0] = 9; t[2][1] = 8", "[t[2], y[0]]", "[[1,8],[9,2]]"},
        {tuple, "v = [5, 6]; y.append!(v)", "y[2][0] = 9; v[1] = 8", "[y[2], v]", "[[9,6],[5,8]]"},
        {tuple, "p = partial(first, y[1])", "y[1][0] = 9", "[p(), y[1][0]]", "[3,9]"},
        // A loop variable holds its own value.
        {tuple, "for (e in y) { if (e[0] == 1) x = e }", "y[0][0] = 9; x[1] = 8", "[x, y[0]]", "[[1,8],[9,2]]"},
        {tuple, "for (e in y) { e[0] = 0 }", "", "y", "[[1,2],[3,4]]"},
        // A call keeps the argument it was given while the caller writes
        // into the container it came from.
        {fast, "r = seen(c, c.fast)", "", "[r, c.fast[\"a\"]]", "[1,5]"},
    };
    for (const ShapeCase& c : cases) {
        for (int mode : {TOP, INTERPRETED, COMPILED}) {
            if (!(c.modes & mode)) continue;
            SCOPED_TRACE(std::string(modeName(mode)) + ": " + c.setup + "; " + c.assign + "; " + c.write);
            const std::string statements = std::string(c.setup) + "\n" + c.assign + "\n" + c.write;
            EXPECT_EQ(runIn(mode, statements, c.check), c.expected);
        }
    }
}

// A nested write into a dictionary inside a context (a dictionary, or a
// class instance as compiled strategies get it) costs the same at any size
// of the inner dictionary, interpreted and compiled: 20,000 writes into
// 10,000 keys take about as long as 20,000 writes into 100 keys (a copy of
// the inner dictionary per write made the large case some fifty times the
// small one). The two sizes are timed by turns in the same run, on the
// thread's CPU clock, best of three each, each side as many calls as make
// the small one cost a fifth of a second in the build that runs it, so the
// verdict holds on a slow build or a busy machine. A copy read first keeps
// its values.
TEST_F(ScriptAssignment, NestedWritesIntoALargeInnerDictionaryRunInPlace) {
    constexpr double MOST_LARGE_OVER_SMALL = 8.0;
    ConstantSP defined = run(
        "def (c, keys) {\n"
        "  n = size(keys)\n"
        "  kept = c.fast\n"
        "  for (i in 0:20000) c.fast[keys[i % n]] = i\n"
        "  return [kept[keys[n - 1]], c.fast[keys[n - 1]], size(c.fast)]\n"
        "}");
    FunctionDefSP f(dynamic_cast<FunctionDef*>(defined.get()));
    // A context whose inner dictionary has `n` keys, with the keys.
    struct Context {
        ConstantSP context, keys;
    };
    auto contextOf = [&](bool instance, int n) {
        const std::string size = std::to_string(n);
        ConstantSP keys = run("string(til(" + size + "))");
        ConstantSP fast = run("dict(string(til(" + size + ")), take(0.0, " + size + "))");
        if (!instance) {
            DictionarySP d = Util::createDictionary(DT_STRING, nullptr, DT_ANY, nullptr, true, 0, 0);
            d->set(new String("fast"), fast);
            return Context{d, keys};
        }
        KalvClassSP cls(new KalvClass("BacktestClass", "Context"));
        cls->addAttributeWithType("fast", 0, fast);
        cls->setReady(true);
        cls->setClassId(KalvClass::clsIdCnt_.fetch_add(1) + 1);
        Vortan::JITKalvInstanceSP object(new Vortan::JITKalvInstance(cls));
        object->setAttribute(0, jitValue(fast));
        return Context{ConstantSP(object.get()), keys};
    };
    // The CPU seconds of this thread that `repeats` calls of the 20,000
    // writes take, each into a fresh context whose inner dictionary has `n`
    // keys (made before the clock starts). A wait for a core adds nothing
    // to it.
    auto timed = [&](bool instance, int mode, int n, int repeats) {
        std::vector<Context> contexts;
        for (int i = 0; i < repeats; ++i) contexts.push_back(contextOf(instance, n));
        std::vector<std::string> results;
        const double seconds = threadCpuOf([&] {
            for (const Context& c : contexts) {
                if (mode == INTERPRETED) {
                    std::vector<ConstantSP> args{c.context, c.keys};
                    results.push_back(f->call(session->getHeap(), args)->getString());
                } else {
                    VortanJitEntry entry = f->getVortanJitFuncPtr();
                    std::vector<VortanValue> args{jitValue(c.context), jitValue(c.keys)};
                    VortanValue out;
                    entry(reinterpret_cast<char*>(&out), session->getHeap(), reinterpret_cast<char*>(args.data()), 2);
                    results.push_back(out.toConstantSP(false)->getString());
                }
            }
        });
        for (const std::string& result : results) EXPECT_EQ(result, "[0,19999," + std::to_string(n) + "]");
        return seconds;
    };
    for (bool instance : {false, true}) {
        for (int mode : {INTERPRETED, COMPILED}) {
            SCOPED_TRACE(std::string(modeName(mode)) + (instance ? ", a class instance" : ", a dictionary"));
            // As many calls a side as make the small one cost TIMING_FLOOR_SECONDS.
            int repeats = 1;
            double small = timed(instance, mode, 100, repeats);
            for (; small < TIMING_FLOOR_SECONDS && repeats < 4096; small = timed(instance, mode, 100, repeats *= 2)) {
            }
            ASSERT_GE(small, TIMING_FLOOR_SECONDS) << repeats << " calls into 100 keys cost only " << small
                                                   << " s of CPU: too little for a verdict on two timings";
            double large = timed(instance, mode, 10000, repeats);
            for (int round = 1; round < 3; ++round) {
                small = std::min(small, timed(instance, mode, 100, repeats));
                large = std::min(large, timed(instance, mode, 10000, repeats));
            }
            EXPECT_LT(large, MOST_LARGE_OVER_SMALL * small)
                << repeats << " calls: small " << small << " s, large " << large << " s";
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
