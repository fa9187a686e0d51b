#include <gtest/gtest.h>

#include <stdexcept>

#include "krv/decimal.h"
#include "krv/kalvero_lib.h"
#include "krv/scalar.h"
#include "krv/session.h"
#include "krv/temporal.h"
#include "support/backtest_helpers.h"
#include "util/PluginTypeUtils.h"

using namespace krv;

namespace {

const char* const FUNCTION_NAMES[] = {"max", "imax",  "deltas", "prev",     "cummax", "sub",
                                      "ratio", "std", "skew",   "kurtosis", "covar"};

ConstantSP answer(Heap*, std::vector<ConstantSP>&) { return new Int(77); }

}  // namespace

TEST(PluginTypeUtils, CategoryNames) {
    const std::pair<int, const char*> cases[] = {{0, "NOTHING"}, {2, "INTEGRAL"}, {5, "LITERAL"},
                                                 {11, "DENARY"}, {12, "UNKNOWN"}, {-1, "UNKNOWN"}};
    for (auto& c : cases) EXPECT_EQ(getCategoryString(static_cast<DATA_CATEGORY>(c.first)), c.second);
}

TEST(PluginTypeUtils, EmptyCallbackDoesNothing) {
    FunctionDefSP empty(new JITEmptyFunctionDef());
    EXPECT_EQ(empty->getName(), "emptyJIT");
    EXPECT_EQ(empty->getFunctionDefType(), 0);
    EXPECT_EQ(empty->getMaxParamCount(), 0);
    std::vector<ConstantSP> args{new Int(1), new Int(2), new Int(3)};
    std::vector<ObjectSP> objects;
    for (ConstantSP r : {empty->call(nullptr, args), empty->call(nullptr, args[0], args[1]),
                         empty->call(nullptr, objects), empty->getValue(), empty->getInstance()}) {
        ASSERT_TRUE(r);
        EXPECT_EQ(r->getType(), DT_VOID);
    }
    EXPECT_EQ(empty->serialize(nullptr, SmartPointer<ByteArrayCodeBuffer>()), 0);
    VortanJitEntry entry = empty->getVortanJitFuncPtr();
    ASSERT_EQ(entry, &JITEmptyFunctionDef::emptyJITFunc);
    entry(nullptr, nullptr, nullptr, 0);
}

TEST(PluginTypeUtils, ConstantToJitValueKinds) {
    struct Case {
        ConstantSP value;
        int kind;
        bool null;
    } cases[] = {
        {new Bool(1), Vortan::BOOL, false},
        {new Int(7), Vortan::INT, false},
        {new Long(NULL_LONG), Vortan::LONG, true},
        {new Timestamp(5), Vortan::TIMESTAMP, false},
        {new Date(3), Vortan::DATE, false},
        {new Double(2.5), Vortan::DOUBLE, false},
        {Util::createNullConstant(DT_DOUBLE), Vortan::DOUBLE, true},
        {new NanoTimestamp(5), Vortan::COUNTER, false},
        {Util::createNullConstant(DT_MONTH), Vortan::COUNTER, true},
        {new String("x"), Vortan::COUNTER, false},
        {new Decimal64(2, 5), Vortan::COUNTER, false},
        {krvtest::ints({1}), Vortan::COUNTER, false},
    };
    for (Case& c : cases) {
        c.value->setTemporary(true);
        Vortan::VortanValue v;
        v.setFloating(Vortan::DOUBLE, 1);
        BacktestPlugin::constantToJITValue(c.value, v, false);
        EXPECT_EQ(v.getKind(), c.kind) << c.value->getString();
        EXPECT_EQ(v.isNull(), c.null) << c.value->getString();
        EXPECT_FALSE(c.value->isTemporary());
        if (c.kind == Vortan::COUNTER && !c.null) {
            EXPECT_EQ(v.getObjectPointer(), c.value.get());
        }
        if (!c.null && c.kind == Vortan::INT) {
            EXPECT_EQ(v.getInteger(), 7);
        }
        Vortan::VortanValue skipped;
        BacktestPlugin::constantToJITValue(c.value, skipped, true);
        EXPECT_FALSE(skipped.isNull());
    }
}

TEST(PluginTypeUtils, KalveroFunctionsFetchByName) {
    SmartPointer<Session> session = KalveroLib::createSession();
    Heap* heap = session->getHeap();
    std::string firstMissing;
    for (const char* name : FUNCTION_NAMES)
        if (!KalveroLib::getBuiltin(name) && firstMissing.empty()) firstMissing = name;
    if (!firstMissing.empty()) {
        EXPECT_EQ(krvtest::errorOf([&] { KalveroFunctions f(heap); }),
                  "[PLUGIN::BACKTEST] Can't get Kalvero function: " + firstMissing);
    }
    // Session definitions come first: give the session every name.
    for (const char* name : FUNCTION_NAMES)
        session->setVariable(name, Util::createSystemFunction(name, &answer, 0, 2, true));
    KalveroFunctions functions(heap);
    EXPECT_EQ(functions.functions.size(), 11u);
    EXPECT_EQ(functions.call(heap, FUNC_KURTOSIS, {new Int(1)})->getInt(), 77);
    EXPECT_THROW(functions.call(heap, static_cast<KRVfunc>(11), {}), std::out_of_range);
}
