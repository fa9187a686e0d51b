// Compiled functions of extreme shape: a long flat chain (a + b + c + ...
// of a hundred thousand terms, long `and` / `or` chains, a long vector
// literal) compiles and runs without stack per term and gives the
// interpreter's value, on a small stack too; deeper nesting than the
// parser takes never reaches the compiler.
#include <gtest/gtest.h>

#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "support/jit_values.h"
#include "krv/exceptions.h"
#include "krv/function_def.h"
#include "krv/kalvero_lib.h"
#include "krv/scalar.h"
#include "krv/session.h"
#include "support/script_shapes.h"

using namespace krv;
using Vortan::VortanValue;
using krvtest::atScale;
using krvtest::chain;
using krvtest::DEPTH_ERROR;
using krvtest::nested;
using krvtest::onThreadWithStack;

namespace {

struct Shape {
    const char* name;
    std::string body;  // of def (x) { ... }
    const char* argument;
};

// The value's text (a condition as 0 or 1), or the error's message.
std::string textOf(const std::function<ConstantSP()>& f) {
    try {
        ConstantSP v = f();
        return v->getType() == DT_BOOL ? std::to_string(v->getBool()) : v->getString();
    } catch (const RuntimeException& e) {
        return e.what();
    }
}

void runShapes(int n) {
    auto session = KalveroLib::createSession();
    const std::vector<Shape> flat = {
        {"plus chain", "return " + chain(n, "x", " + ", "1"), "1"},
        {"mixed chain", "return " + chain(n, "x", " - 1 + ", "1.5"), "2.0"},
        {"and chain", "return " + chain(n, "x > 0", " and ", "x < 5"), "1"},
        {"or chain", "return " + chain(n, "x < 0", " or ", "x > 5") + " or x == 1", "1"},
        {"vector literal", "return sum([" + chain(n, "x", ", ", "x") + "])", "2"},
        {"chain in a condition", "y = 0; if (" + chain(n, "x", " + ", "1") + " > 2) y = 1; return y", "1"},
        // Short chains keep their nodes: the same values.
        {"short chain", "return " + chain(10, "x", " * ", "2") + " - 1", "1"},
    };
    for (const Shape& shape : flat) {
        ConstantSP defined = KalveroLib::execute(session, "def (x) { " + shape.body + " }");
        FunctionDefSP f(dynamic_cast<FunctionDef*>(defined.get()));
        ASSERT_TRUE(f) << shape.name;
        ConstantSP argument = KalveroLib::execute(session, shape.argument);
        const std::string interpreted = textOf([&] {
            std::vector<ConstantSP> args{argument};
            return f->call(session->getHeap(), args);
        });
        const std::string compiled = textOf([&] {
            VortanJitEntry entry = f->getVortanJitFuncPtr();
            if (!entry) throw RuntimeException("not compiled");
            std::vector<VortanValue> values{jittest::jitValue(argument)};
            VortanValue result;
            entry(reinterpret_cast<char*>(&result), session->getHeap(), reinterpret_cast<char*>(values.data()), 1);
            return result.toConstantSP(false);
        });
        EXPECT_EQ(compiled, interpreted) << shape.name << ", " << n;
        EXPECT_TRUE(interpreted.find("nested") == std::string::npos) << shape.name << ": " << interpreted;
    }
    // Deep nesting: a body the parser refuses never reaches the compiler.
    for (const std::string& deep : {nested(n, "(", "x", ")"), nested(n, "-(", "x", ")"), nested(n, "abs(", "x", ")")}) {
        const std::string got = textOf([&] { return KalveroLib::execute(session, "def (x) { return " + deep + " }"); });
        EXPECT_TRUE(std::regex_match(got, DEPTH_ERROR)) << got;
    }
}

TEST(JitShapes, FlatChainsCompileAndDeepNestingIsRefused) {
    runShapes(atScale(100000));
    runShapes(600);
}

TEST(JitShapes, TheSameOnAThreadOfSmallStack) {
    SKIP_SMALL_STACKS_UNDER_TSAN();
    onThreadWithStack(256 << 10, [] { runShapes(atScale(100000)); });
}

// A compiled function calling itself, each call a compiled call: as deep as
// the bound of calls allows on the main thread, and stopped by the stack's
// bound with the interpreter's error on a thread of small stack, whose end
// it would otherwise pass. The same with a deeply nested body (parsed and
// compiled on the main thread), which takes more stack per call.
void runRecursion(bool smallStack) {
    auto session = KalveroLib::createSession();
    const std::string deep = nested(200, "abs(", "f(n - 1)", ")");
    for (const std::string& body : {std::string("f(n - 1) + 1"), deep + " + 1"}) {
        // 100 calls of the deep body nest 20,000 levels: under AddressSanitizer
        // (frames several times larger) the main thread's stack may refuse them
        // too, and under ThreadSanitizer even 100 plain calls.
        const bool mayRefuse = smallStack || krvtest::LARGE_FRAMES_EVERYWHERE ||
                               (krvtest::STACK_SCALE > 1 && body != "f(n - 1) + 1");
        ConstantSP defined = KalveroLib::execute(session, "def f(n) { if (n <= 0) return 0; return " + body + " }; f");
        FunctionDefSP f(dynamic_cast<FunctionDef*>(defined.get()));
        ASSERT_TRUE(f);
        VortanJitEntry entry = f->getVortanJitFuncPtr();
        ASSERT_TRUE(entry);
        auto run = [&] {
            for (int depth : {100, 250, 1000}) {
                const std::string got = textOf([&] {
                    std::vector<VortanValue> values{jittest::jitValue(new Int(depth))};
                    VortanValue result;
                    entry(reinterpret_cast<char*>(&result), session->getHeap(), reinterpret_cast<char*>(values.data()),
                          1);
                    return result.toConstantSP(false);
                });
                if (depth < 250 && !mayRefuse) {
                    EXPECT_EQ(got, std::to_string(depth)) << body.substr(0, 20);
                } else if (got != std::to_string(depth)) {
                    EXPECT_TRUE(std::regex_match(got, DEPTH_ERROR) ||
                                got.find("Function calls are nested too deeply") != std::string::npos)
                        << depth << ": " << got;
                }
            }
        };
        if (smallStack) onThreadWithStack(256 << 10, run);
        else run();
    }
}

TEST(JitShapes, RecursionOfCompiledCallsStopsAtTheBounds) {
    runRecursion(false);
    SKIP_SMALL_STACKS_UNDER_TSAN();
    runRecursion(true);
}

}  // namespace
