// Bond money and analytics: the fee rule, mid values, accrued interest, DV01,
// the argument lists of the host functions and their result checks.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "Bond/BondAnalytics.h"
#include "krv/kalvero_lib.h"
#include "krv/scalar.h"
#include "krv/session.h"
#include "krv/util.h"
#include "support/test_helpers.h"
#include "util/PluginTypeUtils.h"
#include "util/TableHelpers.h"

namespace {

using namespace krv;
using namespace krv::BacktestPlugin;

BondSecuRefData reference() {
    BondSecuRefData ref;
    ref.couponRate = 0.0365;
    ref.valueDate = 19000;
    ref.maturityDate = 20000;
    ref.frequency = 2;
    return ref;
}

// Arguments of the last call of a recording host function, as text.
std::vector<std::string>& lastArgs() {
    static std::vector<std::string> args;
    return args;
}

ConstantSP recordAndAnswer(Heap*, std::vector<ConstantSP>& args) {
    lastArgs().clear();
    for (const ConstantSP& a : args) lastArgs().push_back(a->isNull() ? "null" : a->getString());
    return new Double(1.5);
}

FunctionDefSP recorder(int minParams, int maxParams) {
    return Util::createSystemFunction("recorder", &recordAndAnswer, minParams, maxParams, true);
}

FunctionDefSP answering(ConstantSP (*entry)(Heap*, std::vector<ConstantSP>&)) {
    return Util::createSystemFunction("answer", entry, 5, 6, true);
}

TEST(BondAnalytics, FeeRuleAndCashFactors) {
    BondFees fees{0.001, 0.002};
    EXPECT_DOUBLE_EQ(fees.buyCost(1000), 1001);
    EXPECT_DOUBLE_EQ(fees.sellProceeds(1000), 997);
    // Commission on the bought value, commission and tax on the sold value.
    EXPECT_DOUBLE_EQ(fees.totalFee(1000, 2000), 0.001 * 1000 + 0.003 * 2000);
}

TEST(BondAnalytics, MidValue) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        double bid, ask, mid;
    } cases[] = {{100.2, 100.4, 100.3}, {100.2, 0, 100.2}, {0, 100.4, 100.4},
                 {0, 0, 0},             {-1, -2, 0},       {nan, nan, 0},
                 {nan, 100.4, 100.4},   {100.2, nan, 100.2}};
    for (const Case& c : cases) EXPECT_DOUBLE_EQ(bondMidValue(c.bid, c.ask), c.mid) << c.bid << " " << c.ask;
}

TEST(BondAnalytics, AccruedInterestAndDV01) {
    BondSecuRefData ref = reference();
    EXPECT_NEAR(bondAccruedInterest(ref.valueDate + 30, ref), 0.3, 1e-12);
    EXPECT_NEAR(bondAccruedInterest(ref.valueDate - 10, ref), -0.1, 1e-12);
    ref.frequency = 1;
    EXPECT_DOUBLE_EQ(bondDV01(101, 0.03, 5, ref), 5 / 1.03 * 101 * 0.0001);
}

TEST(BondAnalytics, ArgumentListFollowsTheDurationArity) {
    BondSecuRefData ref = reference();
    BondAnalytics ten(recorder(10, 11), recorder(5, 11), recorder(5, 11));
    ten.fullPrice(nullptr, ref, 0.025);
    EXPECT_EQ(lastArgs(), (std::vector<std::string>{"1970.01.01", "2024.10.04", "100", "0.0365", "2", "ActualActual",
                                                    "FixedRate", "2022.01.08", "0.025", "YTM"}));
    // A duration declaring 5 to 6 arguments gives every function the short list.
    BondAnalytics five(recorder(5, 6), recorder(5, 11), recorder(5, 11));
    five.fullPrice(nullptr, ref, std::numeric_limits<double>::quiet_NaN());
    EXPECT_EQ(lastArgs(), (std::vector<std::string>{"2022.01.08", "2024.10.04", "0.0365", "null", "2"}));
}

TEST(BondAnalytics, ResultsMustBeDoubleScalars) {
    BondSecuRefData ref = reference();
    struct Case {
        ConstantSP (*entry)(Heap*, std::vector<ConstantSP>&);
    } wrong[] = {{[](Heap*, std::vector<ConstantSP>&) -> ConstantSP { return new Float(1.5f); }},
                 {[](Heap*, std::vector<ConstantSP>&) -> ConstantSP { return new Int(1); }},
                 {[](Heap*, std::vector<ConstantSP>&) -> ConstantSP { return krvtest::doubles({1.0}); }},
                 {[](Heap*, std::vector<ConstantSP>&) -> ConstantSP { return Util::createConstant(DT_VOID); }}};
    FunctionDefSP good = answering([](Heap*, std::vector<ConstantSP>&) -> ConstantSP { return new Double(2.0); });
    for (const Case& c : wrong) {
        FunctionDefSP bad = answering(c.entry);
        EXPECT_EQ(krvtest::errorOf([&] { BondAnalytics(good, good, bad).fullPrice(nullptr, ref, 0.02); }),
                  "[PLUGIN::BACKTEST] call fiDirtyPrice failed.");
        EXPECT_EQ(krvtest::errorOf([&] { BondAnalytics(bad, good, good).durationAndConvexity(nullptr, ref, 0.02); }),
                  "[PLUGIN::BACKTEST] call fiDuration failed.");
        EXPECT_EQ(krvtest::errorOf([&] { BondAnalytics(good, bad, good).durationAndConvexity(nullptr, ref, 0.02); }),
                  "[PLUGIN::BACKTEST] call fiConvexity failed.");
    }
    FunctionDefSP empty(new JITEmptyFunctionDef());
    EXPECT_EQ(krvtest::errorOf([&] { BondAnalytics(good, good, empty).fullPrice(nullptr, ref, 0.02); }),
              "[PLUGIN::BACKTEST] call fiDirtyPrice failed.");
    EXPECT_EQ(BondAnalytics(good, good, good).durationAndConvexity(nullptr, ref, 0.02), std::make_pair(2.0, 2.0));
}

TEST(BondAnalytics, HostBuiltinsTakeTheTenElementList) {
    SmartPointer<Session> session = KalveroLib::createSession();
    Heap* heap = session->getHeap();
    BondAnalytics host(heap);
    BondSecuRefData ref = reference();
    std::vector<ConstantSP> args = host.computingParams(ref, 0.03);
    ASSERT_EQ(args.size(), 10u);
    const double full = host.fullPrice(heap, ref, 0.03);
    EXPECT_DOUBLE_EQ(full, host.dirtyPrice->call(heap, args)->getDouble());
    const auto risk = host.durationAndConvexity(heap, ref, 0.03);
    EXPECT_DOUBLE_EQ(risk.first, host.duration->call(heap, args)->getDouble());
    EXPECT_GT(risk.first, 0);
    EXPECT_GT(risk.second, 0);

    // Calls one after another for other bonds and yields (the argument list is
    // reused between calls) answer what a fresh list gives.
    BondSecuRefData other = ref;
    other.couponRate = 0.05;
    other.frequency = 2;
    other.maturityDate = ref.maturityDate + 700;
    for (int round = 0; round < 2; ++round) {
        for (const auto& c : {std::make_pair(ref, 0.03), std::make_pair(other, 0.045), std::make_pair(ref, 0.01)}) {
            std::vector<ConstantSP> fresh = host.computingParams(c.first, c.second);
            EXPECT_DOUBLE_EQ(host.fullPrice(heap, c.first, c.second), host.dirtyPrice->call(heap, fresh)->getDouble());
            const auto both = host.durationAndConvexity(heap, c.first, c.second);
            EXPECT_DOUBLE_EQ(both.first, host.duration->call(heap, fresh)->getDouble());
            EXPECT_DOUBLE_EQ(both.second, host.convexity->call(heap, fresh)->getDouble());
        }
    }
}

// The arguments of every call of a function that keeps them.
std::vector<std::vector<ConstantSP>>& keptArgs() {
    static std::vector<std::vector<ConstantSP>> kept;
    return kept;
}

// A function other than an engine built-in may keep its arguments: what it
// kept of one call still holds that call's values after later calls.
TEST(BondAnalytics, ArgumentsKeptByTheCalleeKeepTheirValues) {
    keptArgs().clear();
    FunctionDefSP keeping = answering([](Heap*, std::vector<ConstantSP>& args) -> ConstantSP {
        keptArgs().push_back(args);
        return new Double(1.0);
    });
    BondAnalytics analytics(keeping, keeping, keeping);
    BondSecuRefData ref = reference();
    BondSecuRefData other = ref;
    other.couponRate = 0.05;
    other.maturityDate = ref.maturityDate + 700;
    analytics.fullPrice(nullptr, ref, 0.02);
    analytics.durationAndConvexity(nullptr, other, 0.04);
    analytics.fullPrice(nullptr, ref, 0.03);
    ASSERT_EQ(keptArgs().size(), 4u);
    const double yields[] = {0.02, 0.04, 0.04, 0.03};
    const double coupons[] = {0.0365, 0.05, 0.05, 0.0365};
    for (size_t k = 0; k < keptArgs().size(); ++k) {
        ASSERT_EQ(keptArgs()[k].size(), 5u);
        EXPECT_DOUBLE_EQ(keptArgs()[k][2]->getDouble(), coupons[k]) << k;
        EXPECT_DOUBLE_EQ(keptArgs()[k][3]->getDouble(), yields[k]) << k;
    }
    EXPECT_NE(keptArgs()[0][3].get(), keptArgs()[3][3].get());
    keptArgs().clear();
}

}  // namespace

namespace {

// Old-layout interbank tables may carry settlement types as LONG lists; the
// engine's "int" makes them INT lists.
TEST(BondAnalytics, IntTurnsALongArrayVectorIntoAnIntOne) {
    SmartPointer<Session> session = KalveroLib::createSession();
    Heap* heap = session->getHeap();
    VectorSP array = Util::createArrayVector(static_cast<DATA_TYPE>(DT_LONG + ARRAY_TYPE_BASE), 0, 0, 0, 0);
    for (const std::vector<long long>& row : std::vector<std::vector<long long>>{{1, 2}, {}, {3}}) {
        VectorSP any = Util::createVector(DT_ANY, 1, 1);
        any->set(0, krvtest::longs(row));
        array->append(any);
    }
    std::vector<ConstantSP> args{array};
    ConstantSP result = krv::BacktestPlugin::callServerFunc(heap, "int", args);
    EXPECT_EQ(result->getType(), DT_INT + ARRAY_TYPE_BASE);
    ASSERT_EQ(result->size(), 3);
    EXPECT_EQ(result->get(0)->getString(), array->get(0)->getString());
    EXPECT_EQ(result->get(1)->size(), 0);
    EXPECT_EQ(result->get(2)->getInt(0), 3);
}

}  // namespace
