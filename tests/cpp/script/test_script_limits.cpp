// Scripts that once took the process down or exhausted it: nesting of
// expressions times recursion (on the main thread and on small stacks),
// code built from values without the parser's bound, recursion through
// callOnThread, and sizes taken from arguments. Each ends in an error (or
// the right value) and leaves the session usable.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <regex>
#include <string>

#include "krv/exceptions.h"
#include "krv/kalvero_lib.h"
#include "krv/session.h"
#include "support/script_shapes.h"

using namespace krv;
using krvtest::onThreadWithStack;

namespace {

// def f(n){ if (n <= 0) return 0; return 1 + (1 + ( ... f(n - 1))) } with
// `levels` nested additions, then f(calls).
std::string nestedRecursion(int levels, int calls) {
    std::string inner = "f(n - 1)";
    for (int i = 0; i < levels; ++i) inner = "1 + (" + inner + ")";
    return "def f(n){ if (n <= 0) return 0; return " + inner + " }; f(" + std::to_string(calls) + ")";
}

// The message of the RuntimeException the script throws, or "<no error>".
std::string scriptError(const SmartPointer<Session>& session, const std::string& script) {
    try {
        KalveroLib::execute(session, script);
    } catch (const RuntimeException& e) {
        return e.what();
    }
    return "<no error>";
}

// A value's text, or the message of the RuntimeException the script throws.
std::string outcome(const SmartPointer<Session>& session, const std::string& script) {
    try {
        return KalveroLib::execute(session, script)->getString();
    } catch (const RuntimeException& e) {
        return e.what();
    }
}

const std::regex TOO_DEEP_FOR_STACK(
    R"(The nesting of expressions and calls is too deep for the thread's stack at line 1, column \d+\.)");

void expectDeepRecursionRefused() {
    auto session = KalveroLib::createSession();
    const std::string message = scriptError(session, nestedRecursion(200, 250));
    EXPECT_TRUE(std::regex_match(message, TOO_DEEP_FOR_STACK)) << message;
    // The session is usable afterwards, with the function defined.
    EXPECT_EQ(KalveroLib::execute(session, "f(2)")->getInt(), 400);
    EXPECT_EQ(KalveroLib::execute(session, "def g(n){ if (n <= 0) return 0; return 1 + g(n - 1) }; g(100)")->getInt(),
              100);
}

TEST(ScriptLimits, NestingTimesRecursionIsAnErrorOnTheMainThread) { expectDeepRecursionRefused(); }

TEST(ScriptLimits, NestingTimesRecursionIsAnErrorOnASmallStack) {
    SKIP_SMALL_STACKS_UNDER_TSAN();
    onThreadWithStack(1 << 20, expectDeepRecursionRefused);
}

TEST(ScriptLimits, ParsingOnASmallStackRefusesWhatItCannotHold) {
    SKIP_SMALL_STACKS_UNDER_TSAN();
    onThreadWithStack(256 << 10, [] {
        auto session = KalveroLib::createSession();
        // A first parse on this thread does the one-time set-up, so what is
        // refused below is the nesting alone (below the parser's own bound of
        // 500 levels, so the thread's stack is what refuses it).
        EXPECT_EQ(KalveroLib::execute(session, "(1 + 2)")->getInt(), 3);
        const std::string parens = std::string(490, '(') + "1" + std::string(490, ')');
        const std::string message = scriptError(session, parens);
        EXPECT_TRUE(std::regex_match(message, std::regex(R"(The expression is nested too deeply at line 1, column \d+\.)")))
            << message;
        EXPECT_EQ(KalveroLib::execute(session, "((((1 + 2))))")->getInt(), 3);
    });
}

TEST(ScriptLimits, CodeBuiltFromValuesIsBoundedLikeParsedCode) {
    auto session = KalveroLib::createSession();
    EXPECT_EQ(scriptError(session, "e = <1>; for (i in 0:100000) e = binaryExpr(e, 1, \"+\"); 1"),
              "The expression is nested too deeply at line 1, column 34.");
    EXPECT_EQ(scriptError(session, "e = makeCall(neg, 1); for (i in 0:100000) e = makeCall(neg, e); 1"),
              "The expression is nested too deeply at line 1, column 47.");
    // Ordinary depths build, print and evaluate.
    EXPECT_EQ(KalveroLib::execute(session, "e = <1>; for (i in 0:500) e = binaryExpr(e, 1, \"+\"); eval(e)")->getInt(),
              501);
    EXPECT_EQ(KalveroLib::execute(session, "binaryExpr(binaryExpr(<x>, 2, \"*\"), 1, \"+\")")->getString(),
              "(x * 2) + 1");
}

TEST(ScriptLimits, CallOnThreadContinuesTheCallersDepth) {
    auto session = KalveroLib::createSession();
    EXPECT_EQ(scriptError(session, "def f(n) { if (n <= 0) return 1; return callOnThread(f, n - 1) }; f(10000)"),
              "Function calls are nested too deeply (more than 256 levels) at line 1, column 41.");
    // Within the limit the threads nest as before, and the session is usable.
    EXPECT_EQ(KalveroLib::execute(session, "f(200)")->getInt(), 1);
    EXPECT_EQ(KalveroLib::execute(session, "def h(n) { return callOnThread(f, n) + 1 }; h(3)")->getInt(), 2);
}

struct SizeCase {
    const char* script;
    const char* expected;  // the value's text, or the error message
};

// Sizes from arguments: lengths computed without overflow, counts checked
// against the largest vector (2147483647 elements), windows sized by the input.
const SizeCase SIZES[] = {
    {"seq(-5, 9223372036854775807)", "seq: the range is too long at line 1, column 1."},
    {"seq(-9223372036854775807, 9223372036854775807)", "seq: the range is too long at line 1, column 1."},
    {"seq(0, 2147483647)", "seq: the range is too long at line 1, column 1."},
    {"seq(9223372036854775806, 9223372036854775807)", "[9223372036854775806,9223372036854775807]"},
    {"seq(-3, 1)", "[-3,-2,-1,0,1]"},
    {"seq(3, 1)", "[]"},
    // INT's smallest value is its null: such a range is LONG.
    {"seq(-2147483648, -2147483647)", "[-2147483648,-2147483647]"},
    {"typestr(seq(-2147483648, -2147483647))", "LONG VECTOR"},
    {"til(2147483648)", "til: the count must be between 0 and 2147483647 at line 1, column 1."},
    {"take([1, 2, 3], 2147483648)", "take: the count is too large at line 1, column 1."},
    {"take([1, 2, 3], -2147483648)", "take: the count is too large at line 1, column 1."},
    {"take([1, 2, 3], 7)", "[1,2,3,1,2,3,1]"},
    {"take([1, 2, 3], -7)", "[3,1,2,3,1,2,3]"},
    {"take([1, 2, 3], -2)", "[2,3]"},
    {"mmed([3, 1, 2], 2147483647)", "[,,]"},
    {"mmed([3, 1, 2], 2)", "[,2,1.5]"},
    {"ema([1.0, 2.0], 2147483647)", "[,]"},
    {"ema([1.0, 2.0, 4.0], 2)", "[,1.6666666666666665,3.2222222222222223]"},
    {"getMarketCalendar(\"XSHG\", date(-2147483647), date(2147483647))",
     "getMarketCalendar: the range is too long at line 1, column 1."},
    {"getMarketCalendar(\"XSHG\", 2024.01.05, 2024.01.08)", "[2024.01.05,2024.01.08]"},
    // Positions and lengths in texts take the whole LONG range (not cut to 32 bits).
    {"left(\"abcdef\", 4294967298)", "abcdef"},
    {"right(\"abcdef\", 4294967298)", "abcdef"},
    // A negative count is refused, as substr refuses a negative start.
    {"left(\"abc\", -4294967295)", "left: the length must not be negative at line 1, column 1."},
    {"right(\"abc\", -2)", "right: the length must not be negative at line 1, column 1."},
    {"substr(\"abcdef\", 4294967298)", ""},
    {"substr(\"abcdef\", 1, 4294967298)", "bcdef"},
};

TEST(ScriptLimits, SizesFromArguments) {
    auto session = KalveroLib::createSession();
    for (const SizeCase& c : SIZES) EXPECT_EQ(outcome(session, c.script), c.expected) << c.script;
}

// Counts the engine can hold but this process cannot: under an address-space
// cap (as on a machine without that memory) the allocation fails with an
// error naming the function, never std::bad_alloc, and no more is allocated
// than the result needs (a window never more than the input).
const SizeCase UNAFFORDABLE[] = {
    {"til(2147483647)", "til: out of memory at line 1, column 1."},
    {"take([1, 2, 3], 2147483647)", "take: out of memory at line 1, column 1."},
    {"take([1, 2, 3], -2147483647)", "take: out of memory at line 1, column 1."},
    {"take(1.5, 2147483647)", "take: out of memory at line 1, column 1."},
    {"seq(1, 2147483647)", "seq: out of memory at line 1, column 1."},
    {"mmed([3, 1, 2], 2147483647)", "[,,]"},
};

// Runs UNAFFORDABLE under a 1 GiB address-space cap; exits 0 when every case
// gives its expected text and the session is usable afterwards.
[[noreturn]] void runUnaffordableCases() {
    const rlim_t cap = rlim_t(1) << 30;
    rlimit limit{cap, cap};
    if (setrlimit(RLIMIT_AS, &limit) != 0) std::_Exit(2);
    auto session = KalveroLib::createSession();
    int mismatches = 0;
    for (const SizeCase& c : UNAFFORDABLE) {
        std::string got = outcome(session, c.script);
        if (got != c.expected) {
            std::fprintf(stderr, "%s gave \"%s\"\n", c.script, got.c_str());
            ++mismatches;
        }
    }
    if (outcome(session, "sum(til(10))") != "45") ++mismatches;
    std::fflush(stderr);
    std::_Exit(mismatches == 0 ? 0 : 1);
}

TEST(ScriptLimits, UnaffordableSizesFailNamingTheFunction) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "an address-space cap conflicts with the sanitizer's shadow memory";
#endif
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(runUnaffordableCases(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
