// distinct and nunique against a reference that keeps the values seen in a
// std::set, over each kind of column the kernels read (units marked one by
// one, a bit per value of a narrow range, a hash set of keys that grows
// past the caches, texts and symbols) and the shapes that matter: nulls,
// all equal, all distinct, empty, one value, block boundaries, and the
// floating values a set of numbers tells apart or not (NaN, infinities,
// -0.0).
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <functional>
#include <limits>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "krv/builtin_registry.h"
#include "krv/function_def.h"
#include "krv/kalvero_lib.h"
#include "krv/scalar.h"
#include "krv/script.h"
#include "krv/session.h"
#include "krv/util.h"
#include "krv/vector.h"
#include "support/test_helpers.h"

using namespace krv;

namespace {

// Each value's first position, and whether the null is among the values:
// integral, temporal and BOOL values compared as LONG; DOUBLE as double and
// FLOAT as float, with NaN the null; other types by their text, the null as
// the empty text.
struct Reference {
    std::vector<INDEX> firsts;
    bool null = false;
};

Reference reference(const Vector& x) {
    Reference r;
    auto take = [&r](bool fresh, INDEX i, bool null) {
        if (!fresh) return;
        r.firsts.push_back(i);
        r.null = r.null || null;
    };
    const DATA_CATEGORY c = x.getCategory();
    bool nullSeen = false;
    if (c == INTEGRAL || c == TEMPORAL || c == LOGICAL) {
        std::set<long long> seen;
        for (INDEX i = 0; i < x.size(); ++i) take(seen.insert(x.getLong(i)).second, i, x.getLong(i) == NULL_LONG);
    } else if (x.getType() == DT_DOUBLE) {
        std::set<double> seen;
        for (INDEX i = 0; i < x.size(); ++i) {
            const double d = x.getDouble(i);
            if (d == NULL_DOUBLE || std::isnan(d)) {
                take(!nullSeen, i, true);
                nullSeen = true;
            } else {
                take(seen.insert(d).second, i, false);
            }
        }
    } else if (x.getType() == DT_FLOAT) {
        std::set<float> seen;
        for (INDEX i = 0; i < x.size(); ++i) {
            const float f = x.getFloat(i);
            if (f == NULL_FLOAT || std::isnan(f)) {
                take(!nullSeen, i, true);
                nullSeen = true;
            } else {
                take(seen.insert(f).second, i, false);
            }
        }
    } else {
        std::set<std::string> seen;
        for (INDEX i = 0; i < x.size(); ++i) {
            const std::string s = x.isNull(i) ? std::string() : x.getString(i);
            take(seen.insert(s).second, i, s.empty());
        }
    }
    return r;
}

std::mt19937_64 rng(76);

// n values of `type` drawn by draw() (NULL_LONG a null), written as LONG.
VectorSP drawnLongs(DATA_TYPE type, INDEX n, const std::function<long long()>& draw) {
    std::vector<long long> v(n);
    for (auto& x : v) x = draw();
    return krvtest::longs(v, type);
}

// n DOUBLE or FLOAT units drawn by draw() (the null: the type's sentinel):
// DOUBLE units written as they are (NaN as an Arrow column keeps it), FLOAT
// ones as the vector stores them (NaN kept, an infinity the null).
VectorSP drawnFloating(DATA_TYPE type, INDEX n, const std::function<double()>& draw) {
    VectorSP v = Util::createVector(type, n);
    for (INDEX i = 0; i < n; ++i) {
        const double d = draw();
        if (type == DT_DOUBLE) static_cast<double*>(v->getDataArray())[i] = d;
        else v->setFloat(i, d == NULL_DOUBLE ? NULL_FLOAT : static_cast<float>(d));
    }
    v->setNullFlag(true);
    return v;
}

VectorSP drawnTexts(DATA_TYPE type, INDEX n, const std::function<std::string()>& draw) {
    std::vector<std::string> v(n);
    for (auto& x : v) x = draw();
    return krvtest::strings(v, type);
}

// A value of `pool` (a null when `nullShare` of the draws say so).
template <class T>
std::function<T()> from(std::vector<T> pool, T null, double nullShare = 0) {
    return [pool, null, nullShare]() {
        if (std::uniform_real_distribution<double>()(rng) < nullShare) return null;
        return pool[rng() % pool.size()];
    };
}

std::vector<long long> range(long long lo, long long hi) {
    std::vector<long long> v;
    for (long long k = lo; k <= hi; ++k) v.push_back(k);
    return v;
}

std::vector<double> randomDoubles(size_t n) {
    std::vector<double> v(n);
    for (auto& x : v) x = std::uniform_real_distribution<double>(-1e6, 1e6)(rng);
    return v;
}

std::vector<std::string> words(int n) {
    std::vector<std::string> v;
    for (int k = 0; k < n; ++k) v.push_back("w" + std::to_string(k * 7919 % 100003));
    return v;
}

class ScriptDistinctTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { session_ = KalveroLib::createSession(); }
    static void TearDownTestSuite() { session_ = SmartPointer<Session>(); }

    static ConstantSP call(const std::string& name, std::vector<ConstantSP> args) {
        auto* f = dynamic_cast<SystemFunction*>(BuiltinRegistry::find(name).get());
        return f->getEntry()(session_->getHeap(), args);
    }
    static std::vector<std::string> textsAt(const ConstantSP& x, const std::vector<INDEX>& positions) {
        std::vector<std::string> out;
        for (INDEX p : positions) out.push_back(x->isNull(p) ? "null" : x->getString(p));
        return out;
    }
    static SmartPointer<Session> session_;
};
SmartPointer<Session> ScriptDistinctTest::session_;

}  // namespace

TEST_F(ScriptDistinctTest, EachValueOnceInTheOrderOfItsFirstOccurrence) {
    const long long NL = NULL_LONG;
    const double ND = NULL_DOUBLE, NaN = std::nan(""), inf = std::numeric_limits<double>::infinity();
    const struct {
        const char* name;
        VectorSP x;
    } cases[] = {
        {"BOOL with nulls", drawnLongs(DT_BOOL, 3000, from<long long>({0, 1}, NL, 0.1))},
        {"CHAR, every value, past a block", drawnLongs(DT_CHAR, 65537, from<long long>(range(-127, 127), NL, 0.01))},
        {"SHORT with nulls", drawnLongs(DT_SHORT, 100000, from<long long>(range(-32767, 32767), NL, 0.01))},
        {"INT of a narrow range", drawnLongs(DT_INT, 100000, from<long long>(range(-500, 500), NL, 0.05))},
        {"INT of the whole range", drawnLongs(DT_INT, 100000, [] { return static_cast<long long>(static_cast<int>(rng() >> 1) | 1); })},
        {"LONG all distinct", drawnLongs(DT_LONG, 300000, [] { return static_cast<long long>(rng() >> 1); })},
        {"LONG extremes", drawnLongs(DT_LONG, 5000, from<long long>({LLONG_MAX, LLONG_MIN + 1, 0, -1}, NL, 0.2))},
        {"LONG all equal", drawnLongs(DT_LONG, 70000, [] { return 42LL; })},
        {"LONG all null", drawnLongs(DT_LONG, 1500, [NL] { return NL; })},
        {"LONG empty", drawnLongs(DT_LONG, 0, [] { return 0LL; })},
        {"INT one", drawnLongs(DT_INT, 1, [] { return 7LL; })},
        {"DATE with nulls", drawnLongs(DT_DATE, 20000, from<long long>(range(18000, 19000), NL, 0.1))},
        {"TIMESTAMP", drawnLongs(DT_TIMESTAMP, 20000, from<long long>({1700000000000LL, 1700000000001LL, -1}, NL))},
        {"DOUBLE of 1000 values", drawnFloating(DT_DOUBLE, 100000, from<double>(randomDoubles(1000), ND, 0.02))},
        {"DOUBLE all distinct", drawnFloating(DT_DOUBLE, 300000, [] { return std::uniform_real_distribution<double>()(rng); })},
        {"DOUBLE zeros, NaN and the null", drawnFloating(DT_DOUBLE, 3000, from<double>({-0.0, 0.0, NaN, 1.5, -NaN}, ND, 0.1))},
        {"FLOAT NaN, infinities, zeros", drawnFloating(DT_FLOAT, 3000, from<double>({NaN, inf, -inf, -0.0, 0.0, 2.5, -NaN}, ND, 0.1))},
        {"STRING with the empty text", drawnTexts(DT_STRING, 50000, from<std::string>(words(300), "", 0.05))},
        {"STRING all distinct", drawnTexts(DT_STRING, 100000, [] { return std::to_string(rng()); })},
        {"SYMBOL with the empty text", drawnTexts(DT_SYMBOL, 50000, from<std::string>(words(300), "", 0.05))},
        {"BLOB", drawnTexts(DT_BLOB, 5000, from<std::string>({"a", "b\x01", "", "a z"}, "", 0.1))},
    };
    for (const auto& c : cases) {
        const Reference r = reference(*c.x);
        const ConstantSP got = call("distinct", {c.x});
        EXPECT_EQ(got->getType(), c.x->getType()) << c.name;
        EXPECT_EQ(krvtest::texts(got), textsAt(c.x, r.firsts)) << c.name;
        const long long all = static_cast<long long>(r.firsts.size());
        EXPECT_EQ(call("nunique", {c.x})->getLong(), all - (r.null ? 1 : 0)) << c.name;
        EXPECT_EQ(call("nunique", {c.x, new Bool(0)})->getLong(), all) << c.name;
    }
}

// nunique and distinct take decimals by their units (two LONG-sized ones a
// double cannot tell apart count twice) and UUIDs by their values.
TEST_F(ScriptDistinctTest, NuniqueAndDistinctCountDecimalsAndUuids) {
    const struct {
        const char* script;
        long long present, all;
    } cases[] = {
        {"decimal64([1.25, NULL, 2.5, 1.25, 0.0, -0.0], 2)", 3, 4},
        {"decimal64([9007199254740993, 9007199254740992, NULL], 0)", 2, 3},
        {"decimal32([1.5, 1.5, NULL], 1)", 1, 2},
        {"decimal128([\"1.5\", \"1.50\", \"2\", NULL], 3)", 2, 3},
        {"uuid([\"5d212a78-cc48-e3b1-4235-b4d91473ee87\", \"\", \"5d212a78-cc48-e3b1-4235-b4d91473ee87\"])", 1, 2},
    };
    for (const auto& c : cases) {
        const ConstantSP x = Script::run(session_->getHeap(), c.script);
        EXPECT_EQ(call("nunique", {x})->getLong(), c.present) << c.script;
        EXPECT_EQ(call("nunique", {x, new Bool(0)})->getLong(), c.all) << c.script;
        const ConstantSP d = call("distinct", {x});
        EXPECT_EQ(d->size(), c.all) << c.script;
        EXPECT_EQ(d->getType(), x->getType()) << c.script;
    }
}
