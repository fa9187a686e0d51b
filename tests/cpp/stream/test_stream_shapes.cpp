// Stream engine metrics of extreme shape: a long flat chain (a + a + ... of a
// hundred thousand terms, long `and` / `or` chains), as a metric, inside the
// calls that keep per-key state and in the filter, is compiled by the
// reactive state engine without stack per term and gives its values; deeper
// nesting is refused with the depth error. Neither crashes, on the main
// thread nor on a thread of small stack.
#include <gtest/gtest.h>

#include <functional>
#include <regex>
#include <string>

#include "krv/exceptions.h"
#include "krv/kalvero_lib.h"
#include "krv/session.h"
#include "krv/stream_engine.h"
#include "support/script_shapes.h"

using namespace krv;
using krvtest::atScale;
using krvtest::chain;
using krvtest::DEPTH_ERROR;
using krvtest::nested;
using krvtest::onThreadWithStack;

namespace {

// Two keys, a row each: a = 1 for key a, 2 for key b.
const char* const ROWS = "t = table(symbol([\"a\", \"b\"]) as sym, [1, 2] as a); ";

struct Shape {
    const char* name;
    std::function<std::string(int)> metric;  // the metric's text (code), n terms
    std::function<std::string(int)> filter;  // the filter's text, or null
    const char* column;                      // a value of the output column's type
    std::function<std::string(int)> value;   // the output column's text (as LONG for DOUBLE)
};

std::string plus(int n) { return chain(n, "a", " + ", "a"); }
std::string sums(int n) { return "[" + std::to_string(n) + "," + std::to_string(2 * n) + "]"; }

const Shape SHAPES[] = {
    {"plus chain", [](int n) { return "<" + plus(n) + ">"; }, nullptr, "0", sums},
    {"mixed chain", [](int n) { return "<" + chain(n, "a", " - 1 + ", "1") + ">"; }, nullptr, "0",
     [](int) { return std::string("[1,2]"); }},
    {"and chain", [](int n) { return "<" + chain(n, "a != 0", " and ", "a != 0") + ">"; }, nullptr, "true",
     [](int) { return std::string("[true,true]"); }},
    {"or chain", [](int n) { return "<" + chain(n, "a == 0", " or ", "a == 0") + " or a == 2>"; }, nullptr, "true",
     [](int) { return std::string("[false,true]"); }},
    // Chains as the input of a call with per-key state, of a call kept by
    // each key's history, and of a recursion over its own outputs.
    {"chain in cumsum", [](int n) { return "<cumsum(" + plus(n) + ")>"; }, nullptr, "0", sums},
    {"chain in mmed", [](int n) { return "<mmed(" + plus(n) + ", 1)>"; }, nullptr, "0.0", sums},
    {"chain in genericStateIterate",
     [](int n) { return "<genericStateIterate(" + plus(n) + ", 0, 1, def(h, x) { return x })>"; }, nullptr, "0.0",
     sums},
    {"chain in the filter", [](int) { return std::string("<a>"); },
     [](int n) { return "<" + chain(n, "a != 0", " and ", "a != 2") + ">"; }, "0",
     [](int) { return std::string("[1]"); }},
};

// The output column `v` after both rows, or the message of the error.
std::string outcome(const SmartPointer<Session>& session, const std::string& metric, const std::string& filter,
                    const std::string& column) {
    const std::string script = std::string(ROWS) + "out = table(symbol([\"x\"]) as sym, [" + column +
                               "] as v)[0:0]; e = createReactiveStateEngine(\"shape_rse\", " + metric +
                               ", t[0:0], out, \"sym\"" + (filter.empty() ? "" : ", " + filter) +
                               "); appendMsg(e, t); exec " + (column == "0.0" ? "long(v)" : "v") + " from out";
    try {
        std::string got = KalveroLib::execute(session, script)->getString();
        StreamEngineManager::instance().remove("shape_rse");
        return got;
    } catch (const RuntimeException& e) {
        StreamEngineManager::instance().remove("shape_rse");
        return e.what();
    }
}

void runShapes(int n) {
    auto session = KalveroLib::createSession();
    for (const Shape& shape : SHAPES) {
        const std::string got =
            outcome(session, shape.metric(n), shape.filter ? shape.filter(n) : std::string(), shape.column);
        EXPECT_EQ(got, shape.value(n)) << shape.name << ", " << n;
    }
}

void runDeepShapes(int n) {
    auto session = KalveroLib::createSession();
    for (const std::string& deep : {nested(n, "(", "a", ")"), nested(n, "-(", "a", ")"), nested(n, "abs(", "a", ")"),
                                    nested(n, "cumsum(", "a", ")"), nested(n, "a + (", "a", ")")}) {
        for (const std::string& metric : {"<" + deep + ">", "parseExpr(\"" + deep + "\")"}) {
            const std::string got = outcome(session, metric, "", "0");
            EXPECT_TRUE(std::regex_match(got, DEPTH_ERROR)) << metric.substr(0, 20) << ": " << got;
        }
    }
}

TEST(StreamShapes, FlatChainsCompileAndDeepNestingIsRefused) {
    runShapes(atScale(100000));
    runDeepShapes(600);
}

TEST(StreamShapes, TheSameOnAThreadOfSmallStack) {
    SKIP_SMALL_STACKS_UNDER_TSAN();
    onThreadWithStack(256 << 10, [] {
        runShapes(atScale(100000));
        runDeepShapes(600);
    });
}

}  // namespace
