// Deeply nested values: their text forms and their release take bounded
// stack, so no nesting depth a script can build takes the process down.
#include <gtest/gtest.h>

#include <string>

#include "krv/kalvero_lib.h"
#include "krv/scalar.h"
#include "krv/util.h"
#include "krv/vector.h"
#include "support/script_shapes.h"

using namespace krv;
using krvtest::atScale;

namespace {

class NestingTest : public ::testing::Test {
protected:
    ConstantSP run(const std::string& script) { return KalveroLib::execute(session, script); }
    // w = [[...[1]...]] with `levels` ANY vectors around the 1.
    std::string nested(int levels) {
        return "w = 1; for (i in 0:" + std::to_string(levels) + ") w = [w]; ";
    }
    static std::string wrapped(int levels, const std::string& inner) {
        return std::string(levels, '[') + inner + std::string(levels, ']');
    }

    SmartPointer<Session> session = KalveroLib::createSession();
};

// Nested ANY vectors print in full up to 100 levels; deeper elements print as
// "..." (the innermost [1] is an INT vector, not one of the ANY levels).
TEST_F(NestingTest, TextOfDeepNestingIsElidedPastAFixedDepth) {
    struct Case {
        int levels;
        std::string text;
    };
    const Case cases[] = {
        {1, "[1]"},
        {3, "[[[1]]]"},
        {101, wrapped(101, "1")},
        {102, wrapped(101, "...")},
        {30000, wrapped(101, "...")},
    };
    for (const Case& c : cases) {
        ConstantSP w = run(nested(c.levels) + "w");
        EXPECT_EQ(w->getString(), c.text) << c.levels;
    }
    // The session is still usable, and the elision does not stick to the thread.
    EXPECT_EQ(run("[[1, 2], 3]")->getString(), "[[1,2],3]");
}

TEST_F(NestingTest, DictionaryValuesNestedDeeplyAreElided) {
    ConstantSP d = run(
        "d = dict(\"STRING\", \"ANY\"); for (i in 0:5000) { e = dict(\"STRING\", \"ANY\"); e[\"k\"] = d; d = e }; d");
    std::string text = d->getString();
    EXPECT_NE(text.find("k->..."), std::string::npos);
    EXPECT_LT(text.size(), 2000u);
}

// Freeing a value nested 300000 deep runs in a loop (one destructor inside the
// next would overflow the stack; atScale keeps the stack's depth, not the count).
TEST_F(NestingTest, ReleasingDeepNestingDoesNotRecurse) {
    EXPECT_EQ(run(nested(atScale(300000)) + "1")->getInt(), 1);
    EXPECT_EQ(run("w = 0; w")->getInt(), 0);  // the old value of w is freed here
    // A nested value that is still shared elsewhere survives the release of its holder.
    run("inner = [1, [2, 3]]; outer = [inner, inner]; outer = 0");
    EXPECT_EQ(run("inner")->getString(), "[1,[2,3]]");
    // Built and dropped outside any session too.
    VectorSP top = Util::createVector(DT_ANY, 0, 1);
    VectorSP keep;
    for (int i = 0; i < atScale(300000); ++i) {
        VectorSP next = Util::createVector(DT_ANY, 0, 1);
        next->append(top);
        top = next;
        if (i == atScale(150000)) keep = top;
    }
    top = nullptr;  // the lower half is still held by `keep`
    ASSERT_TRUE(keep);
    EXPECT_EQ(keep->size(), 1);
    keep = nullptr;
}


// Chains through dictionaries and tables, alone and mixed with ANY vectors.
// Each step wraps the value of `w` once more.
struct Chain {
    const char* name;
    const char* step;
};
const Chain CHAINS[] = {
    {"dictionaries", "d = dict(\"STRING\", \"ANY\"); d[\"k\"] = w; w = d"},
    {"dictionaries and ANY vectors", "d = dict(\"STRING\", \"ANY\"); d[\"k\"] = [w]; w = d"},
    {"tables", "w = table([w] as c)"},
    {"tables and dictionaries", "d = dict(\"STRING\", \"ANY\"); d[\"k\"] = table([w] as c); w = d"},
};

std::string chained(const Chain& chain, int levels) {
    return "w = 1; for (i in 0:" + std::to_string(levels) + ") { " + chain.step + " }; ";
}

// Freeing such a chain 300000 deep runs in a loop too.
TEST_F(NestingTest, ReleasingDeepChainsOfContainersDoesNotRecurse) {
    for (const Chain& chain : CHAINS) {
        SCOPED_TRACE(chain.name);
        EXPECT_EQ(run(chained(chain, atScale(300000)) + "1")->getInt(), 1);
        EXPECT_EQ(run("w = 0; w")->getInt(), 0);  // the chain is freed here
        EXPECT_EQ(run("d = dict(\"STRING\", \"ANY\"); d[\"x\"] = 2; d[\"x\"]")->getInt(), 2);
    }
    // A dictionary value shared elsewhere survives the release of the dictionary.
    run("inner = dict(\"STRING\", \"ANY\"); inner[\"v\"] = [1, [2]]; "
        "outer = dict(\"STRING\", \"ANY\"); outer[\"a\"] = inner; outer[\"b\"] = inner; outer = 0");
    EXPECT_EQ(run("inner")->getString(), "v->[1,[2]]\n");
}

// Their text forms stop at the fixed depth as well, and stay small: a table
// nested in a cell adds its widest line to the column, not its whole text.
TEST_F(NestingTest, TextOfDeepChainsOfContainersIsElided) {
    for (const Chain& chain : CHAINS) {
        SCOPED_TRACE(chain.name);
        const std::string text = run(chained(chain, atScale(30000)) + "w")->getString();
        EXPECT_NE(text.find("..."), std::string::npos);
        EXPECT_LT(text.size(), 100000u);
    }
    EXPECT_EQ(run("t = table([\"abc\"] as c); u = table([t] as c); table([u, 2] as c)")->getString(),
              "c\n"
              "---\n"
              "c\n"
              "---\n"
              "c\n"
              "---\n"
              "abc\n"
              "\n"
              "\n"
              "2\n");
    EXPECT_EQ(run("[[1, 2], 3]")->getString(), "[[1,2],3]");
}

}  // namespace
