// The JIT paths of the tick data types 5 and 6 and of snapshots by
// frequency, on engines built with the JIT flag and native entries set from
// C++: one onTick call per pooled tick message and one onSnapshot call per
// snapshot row or simulator snapshot, with a null BOOL as third argument;
// bars made from snapshots reach onBar once per period.
#include "krv/jit/jit_instance.h"
#include "krv/jit/vortan_value.h"
#include "backtest/stock/tick_fixture.h"

#include <algorithm>

namespace sttest {
namespace {

// Filled by record(): every call adds its name, but messageKinds and nullThirds grow only for
// calls with three arguments, so comparing their sizes with calls also proves the argument count.
struct TickJITCalls {
    std::vector<std::string> calls;
    std::vector<int> messageKinds;
    int nullThirds = 0;
};
// The native entries are plain functions that carry no state of their own, so they report through
// this global; a test has to reset it before it appends rows.
TickJITCalls tickJIT;

// args points at count consecutive VortanValue slots: slot 1 is the message and slot 2 the third
// argument. Slot 0 is not looked at.
void record(const char* name, char* args, int count) {
    auto* values = reinterpret_cast<Vortan::VortanValue*>(args);
    tickJIT.calls.push_back(name);
    // Slots 1 and 2 are read only when the count says they exist; a call with another count still
    // shows up by name.
    if (count != 3) return;
    tickJIT.messageKinds.push_back(values[1].getKind());
    if (values[2].getKind() == Vortan::BOOL && values[2].isNull()) ++tickJIT.nullThirds;
}
void nativeOnTick(char*, Heap*, char* args, int count) { record("onTick", args, count); }
void nativeOnSnapshot(char*, Heap*, char* args, int count) { record("onSnapshot", args, count); }

// An attribute of the instance a JIT message slot holds, as text.
std::string attribute(const Vortan::VortanValue& slot, const std::string& name) {
    // A slot without a JIT instance, or a class without the attribute, gives a marker text, so the
    // mismatch appears in the compared strings instead of as a crash.
    auto* instance = dynamic_cast<Vortan::JITKalvInstance*>(slot.getObjectPointer());
    if (instance == nullptr) return "<no instance>";
    const int index = instance->getClass()->getAttributeIndex(name);
    return index < 0 ? "<no " + name + ">" : instance->getAttributeValue(index)->getString();
}

// What the snapshot entries of the frequency tests saw, one text per call.
std::vector<std::string> seen;
// Puts symbol, timestamp and bidPrice of the message in one line and ends it with " null" only
// when there are three arguments and the third is null, so one string comparison covers both data
// and calling convention.
void seeSnapshot(char*, Heap*, char* args, int count) {
    auto* values = reinterpret_cast<Vortan::VortanValue*>(args);
    seen.push_back("onSnapshot " + attribute(values[1], "symbol") + " " + attribute(values[1], "timestamp") + " " +
                   attribute(values[1], "bidPrice") + (count == 3 && values[2].isNull() ? " null" : ""));
}
// Writes the message size (-1 for a null message), then name:open/high/low/close for each entry of
// a dictionary message. Two symbols give "onBar 2 A.XSHG:... B.XSHG:...".
void seeBar(char*, Heap*, char* args, int count) {
    auto* values = reinterpret_cast<Vortan::VortanValue*>(args);
    ConstantSP message = values[1].toConstantSP(false);
    std::string text = "onBar " + std::to_string(message.isNull() ? -1 : message->size());
    if (!message.isNull() && message->isDictionary()) {
        ConstantSP keys = message->keys();
        std::vector<std::string> names;
        for (INDEX i = 0; i < keys->size(); ++i) names.push_back(keys->getString(i));
        // Sorted so that the text does not depend on the dictionary's key order.
        std::sort(names.begin(), names.end());
        for (const std::string& n : names) {
            ConstantSP bar = message->getMember(new String(n));
            Vortan::VortanValue slot;
            // Dictionary members are constants while attribute() reads a JIT slot, so each bar is
            // converted first.
            constantToJITValue(bar, slot);
            text += " " + n + ":" + attribute(slot, "open") + "/" + attribute(slot, "high") + "/" +
                    attribute(slot, "low") + "/" + attribute(slot, "close");
        }
    }
    seen.push_back(text + (count == 3 && values[2].isNull() ? " null" : ""));
}

// The config dictionary is created here because callers add further keys to it, such as frequency,
// before they build the engine.
BacktestConfig jitConfig(int dataType) {
    BacktestConfig c;
    c.strategy = STOCK;
    c.dataType = dataType;
    c.startDate = JAN02;
    c.endDate = JAN31;
    c.cash = 100000;
    c.isJIT = true;
    c.config = Util::createDictionary(DT_STRING, nullptr, DT_ANY, nullptr);
    c.config->set(new String("context"), Util::createDictionary(DT_STRING, nullptr, DT_ANY, nullptr));
    return c;
}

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
    e.callbacks().functions().onTick = callback("onTick", 3);
    e.callbacks().functions().onSnapshot = callback("onSnapshot", 3);
    // The native entry for tick messages goes into the context's onBar slot; the calls recorded as
    // "onTick" arrive through it.
    e.jit().context().onBar = nativeOnTick;
    e.jit().context().onSnapshot = nativeOnSnapshot;
    e.clock().inInitialize() = false;
    tickJIT = TickJITCalls();
    const long long t0 = atMs(JAN02, 10, 0, 0);
    // The first four rows share t0 and form one batch: two entrust rows and one trade row make
    // three onTick calls, the snapshot row one onSnapshot call. The row at t0 + 10 closes that
    // batch and opens the next, which nothing closes.
    e.appendQuotationMsg(heap, tickTable({{"600000.XSHG", t0, 0},
                                          {"600001.XSHG", t0, 0},
                                          {"600000.XSHG", t0, 1, 0},
                                          {"600000.XSHG", t0, 2},
                                          {"600000.XSHG", t0 + 10, 0}},
                                         true));
    EXPECT_EQ(tickJIT.calls, (std::vector<std::string>{"onTick", "onTick", "onTick", "onSnapshot"}));
    EXPECT_EQ(tickJIT.messageKinds, std::vector<int>(4, Vortan::COUNTER));
    EXPECT_EQ(tickJIT.nullThirds, 4);
    EXPECT_EQ(e.jit().tickEntrustMsgs().count, 1u) << "the unfinished batch's entrust row stays pooled";
    // The only snapshot row was in the dispatched batch, so its pool is back to zero.
    EXPECT_EQ(e.jit().tickSnapshotMsgs().count, 0u);
    e.Uninitialize(heap);
}


// Data type 5: each period's simulator snapshots, one call per symbol with
// records in the period, stamped with the period's start.
TEST_F(TickJIT, DataType5SnapshotsFromTheSimulator) {
    BacktestConfig c = jitConfig(5);
    c.frequency = 1000;
    StockBacktestEngine e(heap, "stockb_tick5_jit", c);
    e.callbacks().functions().onSnapshot = callback("onSnapshot", 3);
    e.jit().context().onSnapshot = seeSnapshot;
    e.clock().inInitialize() = false;
    seen.clear();
    const long long t0 = atMs(JAN02, 10, 0, 0, 200);
    // Times run from 10:00:00.200 in periods of 1000 ms. The first two rows fall in the period
    // ending at 10:00:01. The rows at 01.100 and 01.200 fall in the next: the sell at 10.01 leaves
    // the bids alone, the buy at 9.98 adds a second level below 9.99. The last row, at 02.200,
    // closes that period, and its own stays open, so 600001.XSHG has no second call.
    e.appendQuotationMsg(heap, tickTable({{"600000.XSHG", t0, 0, 2, 9.99, 100, 1, 0, 1, 1},
                                          {"600001.XSHG", t0 + 100, 0, 2, 19.99, 100, 1, 0, 1, 2},
                                          {"600000.XSHG", t0 + 900, 0, 2, 10.01, 100, 0, 2, 2, 3},
                                          {"600000.XSHG", t0 + 1000, 0, 2, 9.98, 100, 3, 0, 1, 4},
                                          {"600001.XSHG", t0 + 2000, 0, 2, 19.98, 100, 2, 0, 1, 5}},
                                         false));
    // The order of symbols within one period is not part of the test, so only the first period's
    // two calls are sorted. The min keeps the range valid if fewer calls arrived, leaving the
    // comparison below to report it.
    std::sort(seen.begin(), seen.begin() + std::min<size_t>(2, seen.size()));
    // Each period's snapshots are stamped with its end.
    EXPECT_EQ(seen, (std::vector<std::string>{"onSnapshot 600000.XSHG 2024.01.02T10:00:01.000 [9.99,0,0,0,0] null",
                                              "onSnapshot 600001.XSHG 2024.01.02T10:00:01.000 [19.99,0,0,0,0] null",
                                              "onSnapshot 600000.XSHG 2024.01.02T10:00:02.000 [9.99,9.98,0,0,0] null"}));
    e.Uninitialize(heap);
}

// Snapshots by frequency: with callbackForSnapshot 1 every snapshot reaches
// onSnapshot and each finished period's bars (each symbol's last snapshot row
// of the period, its bar columns as given) reach onBar; with 2 only onBar.
TEST_F(TickJIT, SnapshotsByFrequency) {
    struct Case {
        int callbackForSnapshot;
        std::vector<std::string> expected;
    };
    const std::vector<Case> cases = {
        {1,
         {"onSnapshot A.XSHG 2024.01.02T10:00:10.000 [9.99] null", "onSnapshot B.XSHG 2024.01.02T10:00:10.000 [19.99] null",
          "onSnapshot A.XSHG 2024.01.02T10:00:40.000 [10.49] null",
          "onBar 2 A.XSHG:10.5/10.5/10.5/10.5 B.XSHG:20/20/20/20 null",
          "onSnapshot A.XSHG 2024.01.02T10:01:10.000 [10.19] null"}},
        {2, {"onBar 2 A.XSHG:10.5/10.5/10.5/10.5 B.XSHG:20/20/20/20 null"}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.callbackForSnapshot);
        BacktestConfig c = jitConfig(1);
        // Here the frequency goes in through the config dictionary, not through the frequency
        // field as in the data type 5 test.
        c.config->set(new String("frequency"), new Int(60000));
        c.config->set(new String("callbackForSnapshot"), new Int(k.callbackForSnapshot));
        StockBacktestEngine e(heap, "stockb_snapfreq_jit" + std::to_string(k.callbackForSnapshot), c);
        e.callbacks().functions().onSnapshot = callback("onSnapshot", 3);
        e.callbacks().functions().onBar = callback("onBar", 3);
        e.jit().context().onSnapshot = seeSnapshot;
        e.jit().context().onBar = seeBar;
        e.clock().inInitialize() = false;
        seen.clear();
        const long long t0 = at(JAN02, 10, 0);
        // A's last row in the first minute is the one at 40 s, so its bar reads 10.5, and B's only
        // row gives 20. The row at 70 s ends that minute, hence onBar comes before that row's own
        // onSnapshot. The row at 75 s has no later row behind it and is not delivered, nor is the
        // second minute's bar.
        e.appendQuotationMsg(heap, snapshotRows({{"A.XSHG", t0 + 10000, 10},
                                                  {"B.XSHG", t0 + 10000, 20},
                                                  {"A.XSHG", t0 + 40000, 10.5},
                                                  {"A.XSHG", t0 + 70000, 10.2},
                                                  {"A.XSHG", t0 + 75000, 10.3}},
                                                 true));
        EXPECT_EQ(seen, k.expected);
        e.Uninitialize(heap);
    }
}

}  // namespace
}  // namespace sttest
