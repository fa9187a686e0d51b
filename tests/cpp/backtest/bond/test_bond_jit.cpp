// JIT mode of the interbank path, driven from C++ with native entries (the
// manager refuses JIT mode): the context instance, initialize once, onBar
// with the step's bars and the null indicator, and the JIT query answers.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "BacktestUtilJIT.h"
#include "Bond/BondBacktestEngine.h"
#include "Schema.h"
#include "backtest/core/engine_fixture.h"
#include "backtest/support/backtest_helpers.h"
#include "krv/jit/jit_instance.h"

namespace bttest {
namespace {

std::vector<std::string>& jitCalls() {
    static std::vector<std::string> calls;
    return calls;
}

// "name:count:kind of the last argument"; onBar adds the bar symbols.
template <int Which>
void entry(char*, Heap*, char* args, int count) {
    static const char* names[] = {"initialize", "onBar", "other", "onSnapshot"};
    auto* values = reinterpret_cast<Vortan::VortanValue*>(args);
    std::string text = std::string(names[Which]) + ":" + std::to_string(count);
    if (count == 3) {
        const Vortan::VortanValue& indicator = values[2];
        text += indicator.getKind() == Vortan::BOOL && indicator.getInteger() == -128 ? ":noIndicator" : ":indicator";
        ConstantSP bars = values[1].getObject();
        text += ":" + std::to_string(bars.isNull() ? -1 : bars->size());
    }
    jitCalls().push_back(text);
}

class JitFunction : public FunctionDef {
public:
    JitFunction(const std::string& name, int params, VortanJitEntry jit)
        : FunctionDef(USER_DEFINED_FUNC, name, params, params, false, false, false, false), jit_(jit) {}
    ConstantSP call(Heap*, std::vector<ConstantSP>&) override { return Util::createConstant(DT_VOID); }
    using FunctionDef::call;
    VortanJitEntry getVortanJitFuncPtr() override { return jit_; }

private:
    VortanJitEntry jit_;
};

TableSP bars(int day, const std::vector<std::string>& symbols) {
    const size_t n = symbols.size();
    return Util::createTable(bondTradeCols().names,
                             {krvtest::strings(symbols), krvtest::strings(symbols),
                              krvtest::longs(std::vector<long long>(n, at(day, 15, 0)), DT_TIMESTAMP),
                              krvtest::doubles(std::vector<double>(n, 100.0)), krvtest::doubles(std::vector<double>(n, 101.0)),
                              krvtest::doubles(std::vector<double>(n, 1.0)), krvtest::doubles(std::vector<double>(n, 0.03)),
                              krvtest::doubles(std::vector<double>(n, 10.0))});
}

TEST_F(EngineTest, BondJitModeOnInterbankBars) {
    BacktestConfig config = makeConfig(BOND, 4);
    config.matchingMode = 3;
    config.isJIT = true;
    TableSP reference = Util::createTable(
        {"symbol", "couponRate", "frequency", "valueDate", "maturityDate"},
        {krvtest::strings({"B1", "B2"}), krvtest::doubles({3.0, 2.0}), krvtest::ints({1, 1}),
         krvtest::ints({19000, 19000}, DT_DATE), krvtest::ints({21000, 21000}, DT_DATE)});
    BondBacktestEngine e(heap, "bond_jit", config, reference);
    ASSERT_FALSE(e.jitContext.contextInstance.isNull());
    EXPECT_EQ(e.jitContext.contextInstance->getAttribute(e.jitContext.tradeDateIndex).getInteger(), JAN02);
    EXPECT_EQ(e.jitContext.contextInstance->getAttribute(e.jitContext.barTimeIndex).getInteger(), 0);

    jitCalls().clear();
    FunctionDefSP init(new JitFunction("initialize", 1, &entry<0>));
    FunctionDefSP onBar(new JitFunction("onBar", 3, &entry<1>));
    FunctionDefSP other1(new JitFunction("other", 1, &entry<2>));
    FunctionDefSP other2(new JitFunction("other", 2, &entry<2>));
    e.initializeEngine(heap, {init, other1, onBar, FunctionDefSP(), other2, other2, other1, other1, FunctionDefSP()},
                       DictionarySP());
    EXPECT_EQ(jitCalls(), (std::vector<std::string>{"initialize:1"}));

    jitCalls().clear();
    e.appendQuotationMsg(heap, bars(JAN02, {"B1", "B2"}));
    e.appendQuotationMsg(heap, bars(JAN02 + 1, {"B1"}));
    // Day 2's bars reach onBar when day 3 arrives; no step sees them twice.
    std::vector<std::string> onBars;
    for (const std::string& c : jitCalls())
        if (c.compare(0, 5, "onBar") == 0) onBars.push_back(c);
    EXPECT_EQ(onBars, (std::vector<std::string>{"onBar:3:noIndicator:2"}));
    // The day end of day 2 ran the compiled afterTrading (and beforeTrading twice).
    EXPECT_EQ(std::count(jitCalls().begin(), jitCalls().end(), "other:1"), 3);

    // The JIT answers: one position instance, refilled; open orders as instances.
    e.setPositionImpl("B1", 10, 100.0, 100.0, false, true);
    ConstantSP position = e.getPosition(heap, "B1");
    auto* instance = dynamic_cast<Vortan::JITKalvInstance*>(position.get());
    ASSERT_NE(instance, nullptr);
    EXPECT_EQ(instance->getAttributeValue(0)->getString(), "B1");
    EXPECT_EQ(instance->getAttributeValue(2)->getLong(), 10);
    ConstantSP empty = e.getPosition(heap, "B2");
    EXPECT_EQ(empty.get(), position.get());
    EXPECT_EQ(instance->getAttributeValue(0)->getString(), "B2");
    EXPECT_EQ(instance->getAttributeValue(2)->getLong(), 0);
    EXPECT_EQ(e.getOpenOrders(heap, "", {}, "", false)->size(), 0);
    ConstantSP portfolios = e.computeRealTimeTotalPortfolios();
    EXPECT_NE(dynamic_cast<Vortan::JITKalvInstance*>(portfolios.get()), nullptr);
    e.Uninitialize(heap);
}

// Interbank snapshot rows (symbol, time): one bid and one ask, no trades.
TableSP snapshots(const std::vector<std::string>& symbols, const std::vector<long long>& times) {
    const int n = static_cast<int>(symbols.size());
    std::vector<int> one(n, 1), none(n, 0);
    auto doubles = [&](double v) { return arrayColumn(krvtest::doubles(std::vector<double>(n, v)), one); };
    auto longs = [&](long long v) { return arrayColumn(krvtest::longs(std::vector<long long>(n, v)), one); };
    auto ints = [&](int v) { return arrayColumn(krvtest::ints(std::vector<int>(n, v)), one); };
    std::vector<ConstantSP> cols{krvtest::strings(symbols), krvtest::strings(std::vector<std::string>(n, "X_BOND")),
                                 krvtest::longs(times, DT_TIMESTAMP), ints(1), longs(10000000), doubles(99.9),
                                 doubles(2.0), ints(1), longs(10000000), doubles(100.1), doubles(2.1),
                                 arrayColumn(krvtest::doubles({}), none), arrayColumn(krvtest::longs({}), none),
                                 arrayColumn(krvtest::ints({}), none), arrayColumn(krvtest::doubles({}), none)};
    return Util::createTable(xbondSnapshotCols().names, cols);
}

TEST_F(EngineTest, BondJitSnapshotsCallOnSnapshotPerMessage) {
    BacktestConfig config = makeConfig(BOND, 2);
    config.matchingMode = 1;
    config.isJIT = true;
    config.createdByBacktester = true;
    TableSP reference = Util::createTable(
        {"symbol", "couponRate", "frequency", "valueDate", "maturityDate"},
        {krvtest::strings({"B1", "B2", "B3"}), krvtest::doubles({3.0, 2.0, 1.0}), krvtest::ints({1, 1, 1}),
         krvtest::ints({19000, 19000, 19000}, DT_DATE), krvtest::ints({21000, 21000, 21000}, DT_DATE)});
    BondBacktestEngine e(heap, "bond_jit_snap", config, reference);
    FunctionDefSP one(new JitFunction("other", 1, &entry<2>));
    FunctionDefSP two(new JitFunction("other", 2, &entry<2>));
    FunctionDefSP onSnapshot(new JitFunction("onSnapshot", 3, &entry<3>));
    e.initializeEngine(heap, {one, one, FunctionDefSP(), onSnapshot, two, two, one, one, FunctionDefSP()},
                       DictionarySP());
    jitCalls().clear();
    const long long t = at(JAN02, 10, 0);
    e.appendQuotationMsg(heap, snapshots({"B1", "B2", "B3", "B1"}, {t, t, t, t + 1000}));
    std::vector<std::string> calls;
    for (const std::string& c : jitCalls())
        if (c.compare(0, 10, "onSnapshot") == 0) calls.push_back(c);
    // Three messages of the first time, each with its own call and no indicator.
    EXPECT_EQ(calls, std::vector<std::string>(3, "onSnapshot:3:noIndicator:1"));
    EXPECT_EQ(e.lastPrices.at("B2"), 100.0);
    e.Uninitialize(heap);
}

}  // namespace
}  // namespace bttest
