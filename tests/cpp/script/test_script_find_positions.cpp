// find(x, y) of a vector y: the first position in x of each element, -1
// where absent, as find of each element alone gives it (the element's own
// rule for types, nulls and exactness), whichever side is the longer.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "krv/builtin_registry.h"
#include "krv/function_def.h"
#include "krv/interrupt.h"
#include "krv/kalvero_lib.h"
#include "krv/script.h"
#include "krv/session.h"
#include "krv/vector.h"
#include "support/test_helpers.h"

using namespace krv;

namespace {

class FindPositionsTest : public ::testing::Test {
protected:
    ConstantSP run(const std::string& text) { return KalveroLib::execute(session_, text); }

    std::vector<int> positions(const ConstantSP& v) {
        std::vector<int> out(static_cast<size_t>(v->size()));
        for (INDEX i = 0; i < v->size(); ++i) out[i] = v->getInt(i);
        return out;
    }

    // find(x, y) against find of each element of y alone.
    void expectAsEachElement(const std::string& x, const std::string& y) {
        SCOPED_TRACE("find(" + x + ", " + y + ")");
        ConstantSP xs = run(x), ys = run(y);
        session_->setVariable("fx", xs);
        session_->setVariable("fy", ys);
        std::vector<int> got = positions(run("find(fx, fy)"));
        ASSERT_EQ(got.size(), static_cast<size_t>(ys->size()));
        const auto* vec = static_cast<const Vector*>(xs.get());
        for (INDEX k = 0; k < ys->size(); ++k)
            ASSERT_EQ(got[k], vec->find(0, vec->size(), ys->get(k))) << "element " << k << ": " << ys->get(k)->getString();
    }

    SmartPointer<Session> session_ = KalveroLib::createSession();
};

TEST_F(FindPositionsTest, GivesTheFirstPositionOfEachValueWithNullsAndRepeats) {
    struct Case {
        const char* x;
        const char* y;
        std::vector<int> want;
    };
    const Case cases[] = {
        // Repeats in x: the first; repeats in y: each answered; the null finds the null.
        {"[3, 1, 3, NULL, 2, NULL]", "[3, NULL, 4, 1, 3, 2]", {0, 3, -1, 1, 0, 4}},
        {"[3, 1, 3]", "take([1, 3, 9, NULL], 10)", {1, 0, -1, -1, 1, 0, -1, -1, 1, 0}},
        // A value of another type only when exactly one of x's type.
        {"[1, 2, 3]", "[2.0, 2.5, 3.0]", {1, -1, 2}},
        {"[1.5, -0.0, NULL, 2.0]", "[0.0, 2, NULL, 1.5]", {1, 3, 2, 0}},
        {"[\"b\", \"\", \"a\", \"b\"]", "symbol([\"a\", \"b\", \"c\", \"\"])", {2, 0, -1, 1}},
        {"symbol([\"b\", \"\", \"a\", \"b\"])", "[\"a\", \"zz\", \"b\", \"\"]", {2, -1, 0, 1}},
        {"decimal64([1.5, 2.25, NULL], 2)", "decimal64([2.25, 1.5, 1.505, NULL], 4)", {1, 0, -1, 2}},
        {"[2024.01.02, 2024.01.03]", "[2024.01.03, 2024.01.04]", {1, -1}},
        {"[true, false, NULL]", "[false, NULL, true]", {1, 2, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("find(") + c.x + ", " + c.y + ")");
        session_->setVariable("fx", run(c.x));
        session_->setVariable("fy", run(c.y));
        EXPECT_EQ(positions(run("find(fx, fy)")), c.want);
        expectAsEachElement(c.x, c.y);
    }
}

TEST_F(FindPositionsTest, AgreesWithFindOfEachElementOnEitherLongerSide) {
    // Small value ranges give repeats on both sides; y shorter, then longer, than x.
    const char* const pairs[][2] = {
        {"rand(3000, 20000)", "rand(4000, 2000)"},
        {"rand(3000, 2000)", "rand(4000, 20000)"},
        {"int(rand(3000, 20000))", "join(join(rand(4000, 1000), rand(4000.0, 10)), [NULL, 7.5])"},
        {"rand(300.0, 5000) - 150.0", "join(join(rand(300.0, 100), [0.0, -0.0, NULL]), double(rand(300, 50)))"},
        {"string(rand(3000, 20000))", "symbol(string(rand(4000, 2000)))"},
        {"symbol(string(rand(300, 3000)))", "join(string(rand(400, 5000)), [\"\", NULL])"},
        {"decimal64(rand(3000, 5000), 2) / 100", "decimal32(rand(4000, 6000), 3) / 1000"},
        {"[1, 2, 3]", "[1, \"a\", NULL, 2.0, 3]"},
        {"[\"a\", \"\"]", "[1, \"a\", NULL, \"\"]"},
    };
    for (const auto& p : pairs) expectAsEachElement(p[0], p[1]);
}

TEST_F(FindPositionsTest, StopsWhenItsRunIsInterrupted) {
    std::vector<ConstantSP> args{run("rand(1000000000, 1000000)"), run("rand(1000000000, 100000)")};
    FunctionDefSP f = BuiltinRegistry::find("find");
    auto* system = dynamic_cast<SystemFunction*>(f.get());
    ASSERT_NE(system, nullptr);
    Interrupt interrupt;
    interrupt.raise("stopped by the test");
    InterruptScope scope(&interrupt);
    EXPECT_EQ(krvtest::errorOf([&] { system->getEntry()(session_->getHeap(), args); }), "stopped by the test");
}

}  // namespace
