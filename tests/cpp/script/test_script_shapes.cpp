// Scripts of extreme shape: long flat chains (a + b + c + ... of a million
// terms, long `and` / `or` chains, long vector literals) and deep nesting
// (parentheses, unary minus, calls, meta code). Every pass over the tree -
// parsing, the parsed-script cache, evaluation, the text of built code,
// meta code - takes a flat chain without using stack per term and gives
// the right value, and refuses a deep shape with the depth error; neither
// kind crashes, on the main thread nor on a thread of small stack.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "krv/data_stream.h"
#include "krv/exceptions.h"
#include "krv/kalvero_lib.h"
#include "krv/marshal.h"
#include "krv/session.h"
#include "support/cpu_time.h"
#include "support/script_shapes.h"

using namespace krv;
using krvtest::atScale;
using krvtest::chain;
using krvtest::DEPTH_ERROR;
using krvtest::nested;
using krvtest::onThreadWithStack;

namespace {

struct Shape {
    const char* name;
    std::function<std::string(int)> text;  // an expression of n terms or levels
    // The value's text for a flat shape of n terms; empty for a deep shape,
    // which is refused with the depth error.
    std::function<std::string(int)> value;
};

const Shape SHAPES[] = {
    {"plus chain", [](int n) { return chain(n, "1", " + ", "1"); }, [](int n) { return std::to_string(n); }},
    {"mixed chain", [](int n) { return chain(n, "7", " - 1 + ", "1"); }, [](int) { return std::string("7"); }},
    {"and chain", [](int n) { return chain(n, "true", " and ", "1 < 2"); }, [](int) { return std::string("1"); }},
    {"or chain", [](int n) { return chain(n, "false", " or ", "false") + " or true"; },
     [](int) { return std::string("1"); }},
    {"vector literal", [](int n) { return "sum([" + chain(n, "1", ", ", "1") + "])"; },
     [](int n) { return std::to_string(n); }},
    {"parentheses", [](int n) { return nested(n, "(", "1", ")"); }, nullptr},
    {"unary minus", [](int n) { return nested(n, "-(", "1", ")"); }, nullptr},
    {"calls", [](int n) { return nested(n, "abs(", "1", ")"); }, nullptr},
    {"meta code", [](int n) { return nested(n, "<", "1", ">"); }, nullptr},
    {"vectors", [](int n) { return nested(n, "[", "1", "]"); }, nullptr},
    {"parenthesised chains", [](int n) { return nested(n, "1 + (", "1", ")"); }, nullptr},
};

// The value's text (a true condition as 1), or the message of the error.
std::string outcome(const SmartPointer<Session>& session, const std::string& script) {
    try {
        ConstantSP v = KalveroLib::execute(session, script);
        return v->getType() == DT_BOOL ? std::to_string(v->getBool()) : v->getString();
    } catch (const RuntimeException& e) {
        return e.what();
    }
}

void expectOutcome(const Shape& shape, int n, const std::string& got, const char* pass) {
    if (shape.value) {
        EXPECT_EQ(got, shape.value(n)) << shape.name << ", " << n << ", " << pass;
    } else {
        EXPECT_TRUE(std::regex_match(got, DEPTH_ERROR)) << shape.name << ", " << n << ", " << pass << ": " << got;
    }
}

// Every shape at n through each pass: the script itself, the same in a
// function, as meta code evaluated, and as built code whose text is made
// from the parsed tree (expr over parseExpr) and which is then evaluated.
void runShapes(int n) {
    auto session = KalveroLib::createSession();
    for (const Shape& shape : SHAPES) {
        const std::string text = shape.text(n);
        expectOutcome(shape, n, outcome(session, text), "script");
        expectOutcome(shape, n, outcome(session, "def f() { return " + text + " }; f()"), "function");
        expectOutcome(shape, n, outcome(session, "eval(<" + text + ">)"), "meta code");
        const std::string built = "e = expr(parseExpr(\"" + text + "\"), \"+\", 0); ";
        const std::string shown = outcome(session, built + "e");
        if (shape.value) {
            // The text is made from the tree: the chain (in parentheses), then the new operator.
            EXPECT_EQ(shown.size() - shown.rfind(" + 0"), 4u) << shape.name << ": " << shown.substr(0, 80);
            EXPECT_EQ(outcome(session, built + "eval(e)"), shape.value(n)) << shape.name;
        } else {
            EXPECT_TRUE(std::regex_match(shown, DEPTH_ERROR)) << shape.name << ": " << shown;
        }
    }
    const std::string plus = outcome(session, "expr(parseExpr(\"" + chain(n, "1", "+", "1") + "\"), \"+\", 0)");
    EXPECT_EQ(plus.find_first_not_of('('), static_cast<size_t>(n - 1));
    EXPECT_EQ(plus.substr(n - 1, 16), "1 + 1) + 1) + 1)");
    EXPECT_EQ(outcome(session, "expr(parseExpr(\"1 + 1 + 1\"), \"+\", 0)"), "((1 + 1) + 1) + 0");
    EXPECT_EQ(outcome(session, "expr(parseExpr(\"a and b or c\"), \"+\", 0)"), "((a and b) or c) + 0");
    // The session is usable afterwards.
    EXPECT_EQ(outcome(session, "(1 + 2) * 3"), "9");
}

TEST(ScriptShapes, FlatChainsRunAndDeepNestingIsRefused) {
    runShapes(atScale(100000));
    runShapes(600);  // around the parser's bound of nesting
}

TEST(ScriptShapes, TheSameOnAThreadOfSmallStack) {
    SKIP_SMALL_STACKS_UNDER_TSAN();
    onThreadWithStack(256 << 10, [] {
        runShapes(atScale(100000));
        runShapes(600);
    });
}

TEST(ScriptShapes, AMillionTerms) {
    auto session = KalveroLib::createSession();
    const int n = atScale(1000000);
    const std::string plus = chain(n, "1", "+", "1");
    EXPECT_EQ(outcome(session, plus), std::to_string(n));
    EXPECT_EQ(outcome(session, "x = 2; " + chain(n, "x", " * ", "1") + " - 1"), "1");
    EXPECT_EQ(outcome(session, chain(n, "1 < 2", " and ", "true")), "1");
    // Built code over the chain prints and evaluates too.
    EXPECT_EQ(outcome(session, "e = expr(parseExpr(\"" + plus + "\"), \"+\", 1); eval(e)"), std::to_string(n + 1));
}

// Nesting past the parser's bound is refused at a cost no more than linear
// in the text: a million parentheses take less than a hundred times what
// fifty thousand take (about twenty when linear; four hundred for a refusal
// that grew with the square of the depth). The two lengths are timed by
// turns in one run on the thread's CPU clock, which a wait for a core adds
// nothing to, best of three each, each side as many refusals in a row as
// cost a fifth of a second in the build that runs it, so the verdict holds
// on a slow build or a busy machine. The sanitizer builds take DEPTH_SCALE
// times fewer of each: the same ratio, at the same depth of stack.
TEST(ScriptShapes, AMillionParenthesesAreRefusedQuickly) {
    constexpr double MOST_LONG_OVER_SHORT = 100;
    auto session = KalveroLib::createSession();
    const auto forms = [](int n) {
        const std::string text = nested(n, "(", "1", ")");
        return std::vector<std::string>{text, "eval(<" + text + ">)", "parseExpr(\"" + text + "\")"};
    };
    const std::vector<std::string> longForms = forms(atScale(1000000)), shortForms = forms(atScale(50000));
    for (size_t k = 0; k < longForms.size(); ++k) {
        const auto refuse = [&](const std::string& script) {
            const std::string got = outcome(session, script);
            EXPECT_TRUE(std::regex_match(got, DEPTH_ERROR)) << got;
        };
        const krvtest::Repeats longRepeats = krvtest::repeatsCosting([&] { refuse(longForms[k]); });
        const krvtest::Repeats shortRepeats = krvtest::repeatsCosting([&] { refuse(shortForms[k]); });
        ASSERT_TRUE(longRepeats.enough() && shortRepeats.enough())
            << "form " << k << ": the refusals cost only " << shortRepeats.seconds << " and " << longRepeats.seconds
            << " s of CPU: too little for a verdict on two timings";
        // The least of the thread's CPU seconds a refusal of `script` takes, over `repeats` in a row.
        const auto perRefusal = [&](const std::string& script, int repeats, double& least) {
            const double seconds = krvtest::threadCpuOf([&] {
                for (int i = 0; i < repeats; ++i) refuse(script);
            });
            least = std::min(least, seconds / repeats);
        };
        double longest = 1e300, shortest = 1e300;
        for (int round = 0; round < 3; ++round) {
            perRefusal(shortForms[k], shortRepeats.count, shortest);
            perRefusal(longForms[k], longRepeats.count, longest);
        }
        EXPECT_LT(longest, MOST_LONG_OVER_SHORT * shortest)
            << "form " << k << ": " << atScale(50000) << " in " << shortest << " s, " << atScale(1000000) << " in "
            << longest << " s (" << shortRepeats.count << " and " << longRepeats.count << " refusals a measure)";
    }
}

// Code has no bytes in the marshal format: a long chain is refused like any
// code, without walking it.
TEST(ScriptShapes, MarshallingCodeOfALongChainIsRefused) {
    auto session = KalveroLib::createSession();
    ConstantSP code = KalveroLib::execute(session, "<" + chain(100000, "1", " + ", "1") + ">");
    ASSERT_EQ(code->getType(), DT_CODE);
    DataOutputStream out(DataOutputStream::InMemory{}, 64);
    EXPECT_NE(marshal::write(out, code), OK);
    EXPECT_EQ(outcome(session, "eval(<" + chain(100000, "1", " + ", "1") + ">)"), "100000");
}

}  // namespace
