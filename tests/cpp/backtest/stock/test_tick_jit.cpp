// Tick data type 6 in JIT mode, on an engine built with the JIT flag and
// native entries set from C++: one onTick call per pooled tick message and
// one onSnapshot call per snapshot row, with a null BOOL as third argument.
#include "krv/jit/vortan_value.h"
#include "backtest/stock/tick_fixture.h"

namespace sttest {
namespace {

struct TickJITCalls {
    std::vector<std::string> calls;
    std::vector<int> messageKinds;
    int nullThirds = 0;
};
TickJITCalls tickJIT;

void record(const char* name, char* args, int count) {
    auto* values = reinterpret_cast<Vortan::VortanValue*>(args);
    tickJIT.calls.push_back(name);
    if (count != 3) return;
    tickJIT.messageKinds.push_back(values[1].getKind());
    if (values[2].getKind() == Vortan::BOOL && values[2].isNull()) ++tickJIT.nullThirds;
}
void nativeOnTick(char*, Heap*, char* args, int count) { record("onTick", args, count); }
void nativeOnSnapshot(char*, Heap*, char* args, int count) { record("onSnapshot", args, count); }

using TickJIT = TickTest;

TEST_F(TickJIT, OneCallPerPooledMessage) {
    BacktestConfig c;
    c.strategy = STOCK;
    c.dataType = 6;
    c.startDate = JAN02;
    c.endDate = JAN31;
    c.cash = 100000;
    c.isJIT = true;
    c.enableSubscriptionToTickQuotes = true;
    c.config = Util::createDictionary(DT_STRING, nullptr, DT_ANY, nullptr);
    c.config->set(new String("context"), Util::createDictionary(DT_STRING, nullptr, DT_ANY, nullptr));
    StockBacktestEngine e(heap, "stockb_tick_jit", c);
    e.functions.onTick = callback("onTick", 3);
    e.functions.onSnapshot = callback("onSnapshot", 3);
    e.jitContext.onBar = nativeOnTick;
    e.jitContext.onSnapshot = nativeOnSnapshot;
    e.inInitialize = false;
    tickJIT = TickJITCalls();
    const long long t0 = atMs(JAN02, 10, 0, 0);
    e.appendQuotationMsg(heap, tickTable({{"600000.XSHG", t0, 0},
                                          {"600001.XSHG", t0, 0},
                                          {"600000.XSHG", t0, 1, 0},
                                          {"600000.XSHG", t0, 2},
                                          {"600000.XSHG", t0 + 10, 0}},
                                         true));
    EXPECT_EQ(tickJIT.calls, (std::vector<std::string>{"onTick", "onTick", "onTick", "onSnapshot"}));
    EXPECT_EQ(tickJIT.messageKinds, std::vector<int>(4, Vortan::COUNTER));
    EXPECT_EQ(tickJIT.nullThirds, 4);
    EXPECT_EQ(e.tickEntrustJIT.count, 1u) << "the unfinished batch's entrust row stays pooled";
    EXPECT_EQ(e.tickSnapshotJIT.count, 0u);
    e.Uninitialize(heap);
}

}  // namespace
}  // namespace sttest
