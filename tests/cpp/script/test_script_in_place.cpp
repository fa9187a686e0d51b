// Built-ins that change their first argument in place (append!, sort!,
// erase!, ...) write what an assignment through the same target writes: a
// table's column only where t[`a][i] = v may write, and never to another
// length than its table's; a name the caller lent (a parameter, a lambda's
// argument) is copied before its first change. Cases run at the top of a
// script, in an interpreted function and in the same function compiled.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "krv/function_def.h"
#include "krv/jit/vortan_value.h"
#include "krv/kalvero_lib.h"
#include "krv/session.h"
#include "support/script_modes.h"
#include "support/test_helpers.h"

using namespace krv;
using namespace krvtest;

namespace {

class ScriptInPlace : public krvtest::ScriptModesTest {
protected:
    // Calls the function the script text defines with the values of the
    // session's variables `names`, interpreted or through its compiled entry.
    ConstantSP call(int mode, const std::string& definition, const std::vector<std::string>& names) {
        ConstantSP defined = run(definition);
        FunctionDefSP f(dynamic_cast<FunctionDef*>(defined.get()));
        std::vector<ConstantSP> args;
        for (const std::string& name : names) args.push_back(run(name));
        return callIn(mode, *f, args);
    }
};

std::string lengthRefused(const std::string& function, const std::string& column, const std::string& table) {
    return function + ": cannot change the length of column '" + column + "' of table '" + table +
           "' in place; a column has as many rows as its table";
}
const char* const KEY_REFUSED = "Cannot assign into key column 'k' of a keyed table in place; use update";
const char* const STREAM_REFUSED = "Cannot assign into column 'a' of a shared or stored table in place; use update";

// The tables every case starts from, and what they read as unchanged.
const char* const TABLES =
    "t = table([0, 1, 2] as a, [10, 11, 12] as b, [1, NULL, 3] as c)\n"
    "kt = keyedTable(\"k\", table([1, 2, 3] as k, [3, 4, 5] as v))\n"
    "st = streamTable(10:0, [\"a\"], [\"INT\"]); tableInsert(st, [2, 0, 1])";
const char* const UNCHANGED = "[0,1,2]|[10,11,12]|[1,,3]|[1,2,3]|[3,4,5]|[2,0,1]";

struct ColumnCase {
    const char* statement;
    std::string error;  // "" when the change is allowed
    const char* after = UNCHANGED;  // t.a|t.b|t.c|kt.k|kt.v|st.a
    int modes = ALL;
};

TEST_F(ScriptInPlace, InPlaceBuiltinsOnAColumnFollowTheRuleForWritesIntoColumns) {
    const ColumnCase cases[] = {
        // A change of a column's length, however the column is reached.
        {"append!(t[`a], 5)", lengthRefused("append!", "a", "t")},
        {"append!(t[`a], take(1, 100))", lengthRefused("append!", "a", "t")},
        {"t[`a].append!(5)", lengthRefused("append!", "a", "t")},
        {"t[\"b\"].append!([5, 6])", lengthRefused("append!", "b", "t")},
        {"pop!(t[`a])", lengthRefused("pop!", "a", "t")},
        {"removeHead!(t[`b], 1)", lengthRefused("removeHead!", "b", "t")},
        {"removeTail!(t[`a], 2)", lengthRefused("removeTail!", "a", "t")},
        {"clear!(t[`a])", lengthRefused("clear!", "a", "t")},
        {"t[`a].clear!()", lengthRefused("clear!", "a", "t")},
        {"push!(t[`a], 3)", lengthRefused("push!", "a", "t")},
        {"x = [t, 1]; append!(x[0][`a], 5)", lengthRefused("append!", "a", "x[0]")},
        {"x = [t, 1]; x[0][`b].pop!()", lengthRefused("pop!", "b", "x[0]")},
        {"append!(kt[`v], 6)", lengthRefused("append!", "v", "kt")},
        {"def g(tb) { append!(tb[`a], 5) }; g(t)", lengthRefused("append!", "a", "tb"), UNCHANGED, TOP},
        // Key columns, and the columns of a stream table, not at all.
        {"sort!(kt[`k], false)", KEY_REFUSED},
        {"replace!(kt[`k], 1, 2)", KEY_REFUSED},
        {"kt[`k].nullFill!(0)", KEY_REFUSED},
        {"append!(kt[`k], 4)", KEY_REFUSED},
        {"kt[`k] = [3, 2, 1]", KEY_REFUSED},
        {"append!(st[`a], 5)", STREAM_REFUSED},
        {"sort!(st[`a])", STREAM_REFUSED},
        {"st[`a].clear!()", STREAM_REFUSED},
        {"st[`a] = 7", STREAM_REFUSED},
        // A change that keeps the length goes into the table, as t[`a][i] = v would.
        {"sort!(t[`a], false)", "", "[2,1,0]|[10,11,12]|[1,,3]|[1,2,3]|[3,4,5]|[2,0,1]"},
        {"replace!(t[`b], 11, 99)", "", "[0,1,2]|[10,99,12]|[1,,3]|[1,2,3]|[3,4,5]|[2,0,1]"},
        {"t[`c].nullFill!(0)", "", "[0,1,2]|[10,11,12]|[1,0,3]|[1,2,3]|[3,4,5]|[2,0,1]"},
        {"x = [t, 1]; sort!(x[0][`b], false)", "", "[0,1,2]|[12,11,10]|[1,,3]|[1,2,3]|[3,4,5]|[2,0,1]"},
        {"sort!(kt[`v], false)", "", "[0,1,2]|[10,11,12]|[1,,3]|[1,2,3]|[5,4,3]|[2,0,1]"},
    };
    for (const ColumnCase& c : cases) {
        for (int mode : {TOP, INTERPRETED, COMPILED}) {
            if (!(c.modes & mode)) continue;
            SCOPED_TRACE(std::string(modeName(mode)) + ": " + c.statement);
            run(TABLES);
            const std::string error = krvtest::errorOf([&] {
                if (mode == TOP) run(c.statement);
                else call(mode, std::string("def (t, kt, st) {\n") + c.statement + "\nreturn 0\n}", {"t", "kt", "st"});
            });
            if (c.error.empty()) EXPECT_EQ(error, "<no error>");
            else EXPECT_NE(error.find(c.error), std::string::npos) << error;
            EXPECT_EQ(text("t[`a]") + "|" + text("t[`b]") + "|" + text("t[`c]") + "|" + text("kt[`k]") + "|" +
                          text("kt[`v]") + "|" + text("st[`a]"),
                      c.after);
            // Queries read every column over the table's rows, and the keyed
            // table finds each key at its row.
            EXPECT_EQ(text("exec sum(b) from t where a >= 0"), text("sum(t[`b])"));
            EXPECT_EQ(text("size(select b from t order by a)"), "3");
            EXPECT_EQ(text("exec v from kt where k = 1"), "[" + text("kt[`v][0]") + "]");
            run("tableInsert(kt, 2, 100)");
            EXPECT_EQ(text("[size(kt), exec v from kt where k = 2]"), "[3,[100]]");
        }
    }
}

struct LentCase {
    const char* setup;  // at the top: gives v
    const char* body;   // changes x, the function's parameter
    const char* result; // x after the change
    const char* source; // v after the call
};

TEST_F(ScriptInPlace, AnInPlaceBuiltinThroughAParameterChangesACopy) {
    const LentCase cases[] = {
        {"v = [1, 2]", "append!(x, 3)", "[1,2,3]", "[1,2]"},
        {"v = [1, 2]", "x.append!(3)", "[1,2,3]", "[1,2]"},
        {"v = [1, 2]", "push!(x, 3)", "[1,2,3]", "[1,2]"},
        {"v = [3, 1, 2]", "sort!(x)", "[1,2,3]", "[3,1,2]"},
        {"v = [3, 1, 2]", "x.clear!()", "[]", "[3,1,2]"},
        {"v = [3, 1, 2]", "replace!(x, 1, 9)", "[3,9,2]", "[3,1,2]"},
        {"v = [3, NULL, 2]", "nullFill!(x, 0)", "[3,0,2]", "[3,,2]"},
        {"v = [3, 1, 2]", "removeHead!(x, 1)", "[1,2]", "[3,1,2]"},
        {"v = [3, 1, 2]", "removeTail!(x, 1)", "[3,1]", "[3,1,2]"},
        {"v = [3, 1, 2]", "pop!(x)", "[3,1]", "[3,1,2]"},
        {"v = dict([\"a\", \"b\"], [1, 2])", "erase!(x, \"a\")", "b->2\n", "a->1\nb->2\n"},
        {"v = dict([\"a\", \"b\"], [1, 2])", "x.clear!()", "", "a->1\nb->2\n"},
        // An element of the parameter: the parameter's own copy changes.
        {"v = [[1, 2], [3, 4]]", "append!(x[0], 9)", "[[1,2,9],[3,4]]", "[[1,2],[3,4]]"},
        {"v = [[3, 1], [4, 2]]", "x[1].sort!()", "[[3,1],[2,4]]", "[[3,1],[4,2]]"},
    };
    for (const LentCase& c : cases) {
        for (int mode : {INTERPRETED, COMPILED}) {
            SCOPED_TRACE(std::string(modeName(mode)) + ": " + c.setup + "; " + c.body);
            run(c.setup);
            ConstantSP result = call(mode, std::string("def (x) {\n") + c.body + "\nreturn x\n}", {"v"});
            EXPECT_EQ(result->getString(), c.result);
            EXPECT_EQ(text("v"), c.source);
        }
    }
}

TEST_F(ScriptInPlace, AnInPlaceBuiltinThroughALentNameChangesACopy) {
    const struct {
        const char* script;
        const char* expected;
    } cases[] = {
        {"v = [1, 2]; def f(x) { append!(x, 3); return 0 }; f(v); v", "[1,2]"},
        {"d = dict([\"a\"], [1]); def f(x) { x.erase!(\"a\"); return size(x) }; [f(d), size(d)]", "[0,1]"},
        // A lambda's argument in a higher-order function.
        {"y = [[1, 2], [3, 4]]; each(x -> append!(x, 0), y); y", "[[1,2],[3,4]]"},
        {"y = [[3, 1], [4, 2]]; z = each(x -> x.sort!(), y); [y, z]", "[[[3,1],[4,2]],[[1,3],[2,4]]]"},
        {"y = [[1, 2], [3, 4]]; loop(x -> x.pop!(), y); y", "[[1,2],[3,4]]"},
        // A table's column given to a function.
        {"t = table([0, 1, 2] as a); def g(col) { append!(col, 5); return size(col) }; [g(t[`a]), size(t[`a])]",
         "[4,3]"},
        // A value a function captured.
        {"def f() { w = [1]; g = x -> append!(w, x); g(5); return [w, g(6)] }; f()", "[[1],[1,6]]"},
        // Another name's value, and the variable itself.
        {"v = [1, 2]; y = v; append!(y, 3); [v, y]", "[[1,2],[1,2,3]]"},
        {"v = [1, 2]; append!(v, 3); v", "[1,2,3]"},
        {"y = [[1, 2], [3, 4]]; append!(y[0], 9); y", "[[1,2,9],[3,4]]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.script);
        EXPECT_EQ(text(c.script), c.expected);
    }
}

}  // namespace
