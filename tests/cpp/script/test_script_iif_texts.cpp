// iif over texts against a choice made here: STRING, BLOB and SYMBOL values
// as vectors, scalars (short, of a fixed copy's width, long) or NULL, a
// condition with nulls over more rows than a block, and SYMBOL vectors of
// other dictionaries than the result's.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "krv/kalvero_lib.h"
#include "krv/scalar.h"
#include "krv/script.h"
#include "krv/session.h"
#include "krv/vector.h"

using namespace krv;

namespace {

class ScriptIifTextsTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { session_ = KalveroLib::createSession(); }
    static void TearDownTestSuite() { session_ = SmartPointer<Session>(); }
    static ConstantSP run(const std::string& script) { return Script::run(session_->getHeap(), script); }
    static SmartPointer<Session> session_;
};
SmartPointer<Session> ScriptIifTextsTest::session_;

std::vector<std::string> textsOf(const ConstantSP& x) {
    std::vector<std::string> out;
    for (INDEX i = 0; i < x->size(); ++i) out.push_back(x->isNull(i) ? std::string() : x->getString(i));
    return out;
}

}  // namespace

TEST_F(ScriptIifTextsTest, ChoosesTextsRowByRow) {
    constexpr int N = 2500;  // past the blocks of 1024 rows
    std::mt19937 rng(138);
    const std::vector<std::string> words = {"", "a", "big", "small", std::string(12, 'w'), std::string(13, 'x'),
                                            std::string(16, 'y'), std::string(300, 'z')};
    std::vector<int> cond(N);  // 1 true, 0 false, 2 null
    std::vector<std::string> a(N), b(N);
    std::string k = "k = [", ta = "sa = [", tb = "sb = [";
    for (int i = 0; i < N; ++i) {
        cond[i] = static_cast<int>(rng() % 3);
        a[i] = words[rng() % words.size()];
        b[i] = words[rng() % words.size()];
        const char* comma = i ? ", " : "";
        k += comma + std::to_string(cond[i]);
        ta += comma + ("'" + a[i] + "'");
        tb += comma + ("'" + b[i] + "'");
    }
    run(k + "]; c = bool(k); c[k == 2] = NULL; " + ta + "]; " + tb + "]; 0");
    const struct {
        std::string x, y;  // the script of a value; "" for the vector a or b
        std::string one;   // the scalar's text
    } sides[] = {{"", "", ""}, {"'big'", "", "big"}, {"'" + words[4] + "'", "", words[4]},
                 {"'" + words[5] + "'", "", words[5]}, {"'" + words[7] + "'", "", words[7]}, {"NULL", "", ""}};
    for (const char* kind : {"string", "blob", "symbol"}) {
        for (const auto& left : sides) {
            for (const auto& right : sides) {
                const std::string x = left.x.empty() ? std::string(kind) + "(sa)" : std::string(kind) + "(" + left.x + ")";
                const std::string y = right.x.empty() ? std::string(kind) + "(sb)" : std::string(kind) + "(" + right.x + ")";
                const std::string script = "iif(c, " + (left.x == "NULL" ? "NULL" : x) + ", " +
                                           (right.x == "NULL" ? "NULL" : y) + ")";
                if (left.x == "NULL" && right.x == "NULL") continue;
                std::vector<std::string> want(N);
                for (int i = 0; i < N; ++i) {
                    if (cond[i] == 2) continue;
                    const auto& side = cond[i] == 1 ? left : right;
                    want[i] = side.x.empty() ? (cond[i] == 1 ? a[i] : b[i]) : side.one;
                }
                const ConstantSP got = run(script);
                ASSERT_EQ(got->size(), N) << script;
                EXPECT_EQ(textsOf(got), want) << script;
            }
        }
    }
    // SYMBOL vectors of other dictionaries: a slice of a large one, and one of its own.
    const ConstantSP got = run("big = symbol(string(til(5000))); e = 100 + size(c); iif(c, big[100:e], symbol(sb))");
    std::vector<std::string> want(N);
    for (int i = 0; i < N; ++i)
        if (cond[i] != 2) want[i] = cond[i] == 1 ? std::to_string(100 + i) : b[i];
    EXPECT_EQ(got->getType(), DT_SYMBOL);
    EXPECT_EQ(textsOf(got), want);
}
