// JIT mode of the futures and options accounts, driven from C++ with native
// entries (the manager refuses JIT mode): the context instance, the compiled
// callbacks with (context, message, indicators), and the JIT query answers.
#include <algorithm>

#include "backtest/core/results_fixture.h"
#include "backtest/support/backtest_helpers.h"
#include "deriv_fixture.h"
#include "jit/JitBridge.h"
#include "krv/jit/jit_instance.h"
#include "krv/jit/kalv_class.h"
#include "util/Schema.h"
#include "util/TableHelpers.h"

namespace derivtest {
namespace {

using Vortan::JITKalvInstance;
using Vortan::VortanValue;

// Runs the futures and options engines in JIT mode with plain C++ functions as the compiled
// callbacks. These functions receive raw argument arrays and cannot capture anything, so they
// write the calls, prices and indicators they see to one log shared by the whole process. A test
// fills in the log's engine, subscription and metric, initializes the engine, appends quote
// tables, and compares the log and the returned JIT instances with values worked out by hand.
// Quotes wait until a later timestamp or an END row closes their group, so callbacks trail the
// append.
struct JitLog {
    std::vector<std::string> calls;
    BacktestEngine* engine = nullptr;
    std::string subscribe;    // the quote kind the compiled initialize subscribes, if any
    std::string metric;       // the indicator column read from the third argument
    std::vector<double> messages;    // onSnapshot: each message's lastPrice
    std::vector<double> indicators;  // the indicator of symbol A (onBar) or of each message (onSnapshot)
    std::vector<double> barPrices;   // onBar from snapshots: the lastPrice of A's message
};
JitLog& jitLog() {
    static JitLog log;
    return log;
}

double attribute(const ConstantSP& instance, const std::string& name) {
    // The cast to a reference throws if the value is no JIT instance. The index is not checked, so
    // the name must be an attribute of the class; onBarEntry tests for a negative index first
    // where the attribute may be absent.
    auto& object = dynamic_cast<JITKalvInstance&>(*instance);
    return object.getAttributeValue(object.getClass()->getAttributeIndex(name))->getDouble();
}

// The BOOL null: flagged, or the BOOL value -128.
bool noIndicator(const VortanValue& value) {
    return value.getKind() == Vortan::BOOL && (value.isNull() || value.getInteger() == -128);
}

// Runs inside initializeEngine, so the log must be filled in before that call. It subscribes a
// two-row moving average under the name in log.metric, of close for "kline" and of lastPrice for
// another kind. The engine pointer is used only when a subscription is asked for and must be set
// then.
void initializeEntry(char*, Heap* heap, char*, int count) {
    JitLog& log = jitLog();
    log.calls.push_back("initialize:" + std::to_string(count));
    if (!log.subscribe.empty())
        log.engine->subscribeIndicator(heap, log.subscribe, btres::metrics(heap, {{log.metric, "mavg(" + std::string(log.subscribe == "kline" ? "close" : "lastPrice") + ", 2)"}}), "");
}

void otherEntry(char*, Heap*, char*, int count) { jitLog().calls.push_back("other:" + std::to_string(count)); }

// "onBar:<bars>:<indicator class or none>"; the indicator of A is kept.
void onBarEntry(char*, Heap*, char* args, int count) {
    JitLog& log = jitLog();
    // The arguments lie end to end as count values: the context, the bars by symbol, the
    // indicators by symbol. Nothing past the first is read until the count is known to be 3.
    auto* values = reinterpret_cast<VortanValue*>(args);
    std::string text = "onBar:" + std::to_string(count);
    if (count == 3) {
        ConstantSP bars = values[1].getObject();
        text += ":" + std::to_string(bars->size());
        ConstantSP a = bars->getMember(new String("A"));
        // The pointer cast gives null when the group has no A, as with the option bars that only
        // hold O, and then no price is recorded. The test for lastPrice picks out the messages of
        // bars built from snapshots.
        auto* message = dynamic_cast<JITKalvInstance*>(a.get());
        if (message != nullptr && message->getClass()->getAttributeIndex("lastPrice") >= 0)
            log.barPrices.push_back(attribute(a, "lastPrice"));
        if (noIndicator(values[2])) {
            text += ":none";
        } else {
            // Here A has to be present, since the cast to a reference on the next line throws
            // otherwise. The bar tables sent with a subscription have A in each group.
            ConstantSP row = values[2].getObject()->getMember(new String("A"));
            text += ":" + dynamic_cast<JITKalvInstance&>(*row).getClass()->getName();
            log.indicators.push_back(attribute(row, log.metric));
        }
    }
    log.calls.push_back(text);
}

// Called once per snapshot row with a single message and a single indicator row, not with
// dictionaries by symbol, so values[1] is read directly. With a subscription both vectors grow by
// one in each call, which lets a test pair message k with indicator k.
void onSnapshotEntry(char*, Heap*, char* args, int count) {
    JitLog& log = jitLog();
    auto* values = reinterpret_cast<VortanValue*>(args);
    log.calls.push_back("onSnapshot:" + std::to_string(count));
    log.messages.push_back(attribute(values[1].getObject(), "lastPrice"));
    if (!noIndicator(values[2])) log.indicators.push_back(attribute(values[2].getObject(), log.metric));
}

// Hands its native entry to the engine through getVortanJitFuncPtr. The interpreted call logs
// nothing, so an entry in the log proves that the compiled road was taken.
class JitFunction : public FunctionDef {
public:
    JitFunction(const std::string& name, int params, VortanJitEntry jit)
        : FunctionDef(USER_DEFINED_FUNC, name, params, params, false, false, false, false), jit_(jit) {}
    // This override would hide the other call overloads of the base class, hence the using
    // declaration after it.
    ConstantSP call(Heap*, std::vector<ConstantSP>&) override { return Util::createConstant(DT_VOID); }
    using FunctionDef::call;
    VortanJitEntry getVortanJitFuncPtr() override { return jit_; }

private:
    VortanJitEntry jit_;
};

// initialize, beforeTrading, onBar, onSnapshot, onOrder, onTrade, afterTrading, finalize, onTransaction.
std::vector<FunctionDefSP> compiledCallbacks(bool bars) {
    // The nine places are fixed, so an unused callback is an empty pointer and is not left out.
    // The two "other" functions differ in their parameter count, which is logged: other:1 stands
    // for beforeTrading, afterTrading and finalize, other:2 for onOrder and onTrade.
    FunctionDefSP one(new JitFunction("other", 1, &otherEntry));
    FunctionDefSP two(new JitFunction("other", 2, &otherEntry));
    FunctionDefSP onBar = bars ? FunctionDefSP(new JitFunction("onBar", 3, &onBarEntry)) : FunctionDefSP();
    FunctionDefSP onSnapshot = bars ? FunctionDefSP() : FunctionDefSP(new JitFunction("onSnapshot", 3, &onSnapshotEntry));
    return {new JitFunction("initialize", 1, &initializeEntry), one, onBar, onSnapshot, two, two, one, one,
            FunctionDefSP()};
}

// Each row is symbol, day number, minutes after 9:30 and price. {"A", D0, 1, 12} becomes a bar at
// 9:31 with 12 in all four price columns and a volume of 100. The columns are paired with the
// buffer's names by position, so their order matters.
TableSP futuresBars(const std::vector<std::tuple<std::string, int, int, double>>& rows) {
    std::vector<std::string> s;
    std::vector<long long> t, v;
    std::vector<int> d;
    std::vector<double> p, none;
    for (const auto& r : rows) {
        s.push_back(std::get<0>(r)), d.push_back(std::get<1>(r)), p.push_back(std::get<3>(r)), v.push_back(100);
        // The long long literals keep the product in 64 bits. Milliseconds no longer fit into an
        // int from day number 25 on.
        t.push_back(std::get<1>(r) * 86400000LL + (9 * 60 + 30 + std::get<2>(r)) * 60000LL);
        none.push_back(NULL_DOUBLE);
    }
    return Util::createTable(futuresBarBufferCols().names,
                             {krvtest::strings(s), krvtest::strings(s), krvtest::longs(t, DT_TIMESTAMP),
                              krvtest::ints(d, DT_DATE), krvtest::doubles(p), krvtest::doubles(p), krvtest::doubles(p),
                              krvtest::doubles(p), krvtest::longs(v), krvtest::doubles(none), krvtest::doubles(none)});
}

class DerivJIT : public DerivTest {
protected:
    void SetUp() override {
        DerivTest::SetUp();
        // The log outlives a test, so the previous test's calls have to go, and with them its
        // pointer to an engine that belonged to that test.
        jitLog() = JitLog();
    }
    static BacktestConfig jitConfig(Strategy kind, int matchingMode, int dataType, double cash) {
        BacktestConfig c = config(kind, matchingMode, dataType, cash);
        c.isJIT = true;
        return c;
    }
    std::vector<std::string> callsOf(const std::string& prefix) const {
        std::vector<std::string> out;
        for (const std::string& c : jitLog().calls)
            if (c.rfind(prefix, 0) == 0) out.push_back(c);
        return out;
    }
};

// The kline indicators come from a reactive engine, or with
// enableIndicatorOptimize from the computation over each appended table.
class DerivJITBars : public DerivJIT, public ::testing::WithParamInterface<bool> {};

TEST_P(DerivJITBars, ContextIndicatorsAndQueries) {
    BacktestConfig c = jitConfig(FUTURES_ACCOUNT, 3, 3, 100000);
    // Both ways of computing the indicators must give the same calls and numbers. Only the
    // subscribed flag checked further down tells them apart.
    c.config->set(new String("enableIndicatorOptimize"), new Bool(GetParam()));
    c.config->set(new String("dataRetentionWindow"), new String("5"));
    DictionarySP context = Util::createDictionary(DT_STRING, nullptr, DT_ANY, nullptr);
    // A key of the user's own. It becomes the fifth attribute of the context class, behind the
    // four fixed ones.
    context->set(new String("a"), new Int(1));
    c.config->set(new String("context"), context);
    FutureBacktestEngine& e = futures(c, futuresReference({{"A"}, {"B"}}));

    // The context instance: the four fixed attributes, then the context's keys.
    JITKalvInstance& instance = *e.jit().context().contextInstance;
    EXPECT_EQ(instance.getClass()->getName(), "futureContext");
    EXPECT_EQ(instance.getClass()->getAttributeNames(),
              (std::vector<std::string>{"tradeTime", "tradeDate", "barTime", "engine", "a"}));
    EXPECT_EQ(instance.getAttribute(e.jit().context().tradeDateIndex).getInteger(), D0);
    EXPECT_EQ(instance.getAttribute(e.jit().context().barTimeIndex).getInteger(), 0);

    // The manager numbers the engine before it hands over the callbacks.
    e.setId(42);
    jitLog().engine = &e;
    jitLog().subscribe = "kline";
    jitLog().metric = "ma";
    e.initializeEngine(heap, compiledCallbacks(true), e.callbacks().contextDict());
    EXPECT_EQ(jitLog().calls, (std::vector<std::string>{"initialize:1"}));
    EXPECT_EQ(instance.getAttribute(e.jit().context().engineIndex).getInteger(), 42);
    // In JIT mode the context handed out is the instance itself, not a dictionary copied from it.
    EXPECT_EQ(e.getContextDict().get(), static_cast<Constant*>(&instance));

    // The subscription made in initialize is taken when the first table is bound.
    e.appendQuotationMsg(heap, futuresBars({{"A", D0, 0, 10}, {"B", D0, 0, 20}, {"A", D0, 1, 12}}));
    EXPECT_EQ(e.indicatorInfo().klineEngine.computation.subscribed, GetParam());
    ASSERT_FALSE(e.jitClasses().indicatorClass.isNull());
    EXPECT_EQ(e.jitClasses().indicatorClass->getName(), "FutureOnBarIndicator");
    // A buy-open fills at once; the position and portfolio answers are instances.
    submit(e, {order("A", 1, 2, 12)});
    ConstantSP position = e.getPosition(heap, "A");
    auto& held = dynamic_cast<JITKalvInstance&>(*position);
    EXPECT_EQ(held.getClass()->getName(), "FuturePosition");
    // Attributes are read by index, in the order the class lists them: 3 is the long quantity and
    // 4 its average price.
    EXPECT_EQ(held.getAttributeValue(3)->getLong(), 2);
    EXPECT_DOUBLE_EQ(held.getAttributeValue(4)->getDouble(), 12);
    // An unknown symbol reads as zeros in the same instance and makes no position.
    EXPECT_EQ(e.getPosition(heap, "Z").get(), position.get());
    // held still refers to the one instance that is used for every answer, so asking for Z has
    // overwritten the figures of A. A strategy has to take what it needs from one position before
    // it asks for the next.
    EXPECT_EQ(held.getAttributeValue(0)->getString(), "Z");
    EXPECT_EQ(held.getAttributeValue(3)->getLong(), 0);
    EXPECT_EQ(e.account().longs().count("Z"), 0u);
    // With a heap an empty symbol gives a table of the positions. The overload without a heap has
    // no such answer and fails.
    EXPECT_TRUE(e.getPositionByJIT(heap, "")->isTable());
    EXPECT_EQ(krvtest::errorOf([&] { e.getPositionByJIT(std::string()); }),
              "must specify symbol when getPosition in JIT Model");
    ConstantSP totals = e.computeRealTimeTotalPortfolios();
    auto& row = dynamic_cast<JITKalvInstance&>(*totals);
    EXPECT_EQ(row.getClass()->getName(), "MarginlPortfolios");
    EXPECT_EQ(row.getAttributeCount(), static_cast<int>(futuresPortfoliosCols().names.size()));
    // 2 lots x 12 x multiplier 10 x margin ratio 0.1 = 24.
    EXPECT_DOUBLE_EQ(attribute(totals, "margin"), 2 * 12 * 10 * 0.1);
    EXPECT_DOUBLE_EQ(attribute(totals, "totalEquity"), e.totalEquity());
    ConstantSP open = e.getOpenOrders(heap, "", {}, "", false);
    EXPECT_TRUE(open->isVector());
    // The order was filled at once, so nothing is open. The answer is then an empty vector, not a
    // table or a null.
    EXPECT_EQ(open->size(), 0);

    e.appendQuotationMsg(heap, futuresBars({{"A", D0 + 1, 0, 16}, {"END", D0 + 1, 1, 0}}));
    // One call per bar group, the message a dictionary by symbol, the
    // indicators instances of the subscription's class.
    EXPECT_EQ(callsOf("onBar"),
              (std::vector<std::string>{"onBar:3:2:FutureOnBarIndicator", "onBar:3:1:FutureOnBarIndicator",
                                        "onBar:3:1:FutureOnBarIndicator"}));
    ASSERT_EQ(jitLog().indicators.size(), 3u);
    // Averages of A's last two closes: (10 + 12) / 2 = 11, then (12 + 16) / 2 = 14. The second one
    // spans two days and two appended tables, so the window must survive both changes. The first
    // value is not compared, because the window holds a single row there.
    EXPECT_DOUBLE_EQ(jitLog().indicators[1], 11);
    EXPECT_DOUBLE_EQ(jitLog().indicators[2], 14);
    // The END row has sent out the last group, and no bar may be left waiting after it.
    EXPECT_EQ(e.jit().barMsgs().count, 0u);
    // beforeTrading and afterTrading per day, then finalize.
    EXPECT_EQ(callsOf("other:1").size(), 5u);
}

// false runs the reactive engine, true the computation over each appended table.
INSTANTIATE_TEST_SUITE_P(ReactiveAndBatch, DerivJITBars, ::testing::Bool());

// Without a subscription the callback still gets three arguments, since a compiled function has a
// fixed parameter list. The third is the null BOOL that noIndicator recognises.
TEST_F(DerivJIT, FuturesBarsWithoutIndicatorsGetANullBool) {
    FutureBacktestEngine& e = futures(jitConfig(FUTURES_ACCOUNT, 3, 4, 100000), futuresReference({{"A"}}));
    e.initializeEngine(heap, compiledCallbacks(true), e.callbacks().contextDict());
    e.appendQuotationMsg(heap, futuresBars({{"A", D0, 0, 10}, {"A", D0 + 1, 0, 11}, {"END", D0 + 1, 1, 0}}));
    EXPECT_EQ(callsOf("onBar"), (std::vector<std::string>{"onBar:3:1:none", "onBar:3:1:none"}));
}

// Futures snapshots with one level a side, all at one timestamp per table.
TableSP futuresSnapshots(const std::vector<std::pair<std::string, double>>& rows, int second) {
    // A last price of 100 gives one level at 99 and one at 101, with a quantity of 5 each. All
    // rows share the time 9:30:00 (34200000 ms) plus the given second, so one table makes one
    // group.
    const size_t n = rows.size();
    std::vector<std::string> s;
    std::vector<double> last, below, above, none(n, NULL_DOUBLE);
    for (const auto& r : rows) s.push_back(r.first), last.push_back(r.second), below.push_back(r.second - 1), above.push_back(r.second + 1);
    std::vector<int> one(n, 1);
    return Util::createTable(
        futuresSnapshotBufferCols().names,
        {krvtest::strings(s), krvtest::strings(s),
         krvtest::longs(std::vector<long long>(n, D0 * 86400000LL + 34200000LL + second * 1000LL), DT_TIMESTAMP),
         krvtest::ints(std::vector<int>(n, D0), DT_DATE), krvtest::doubles(last), krvtest::doubles(none),
         krvtest::doubles(none), krvtest::longs(std::vector<long long>(n, 10)),
         krvtest::longs(std::vector<long long>(n, 10)), bttest::arrayColumn(krvtest::doubles(below), one),
         bttest::arrayColumn(krvtest::longs(std::vector<long long>(n, 5)), one),
         bttest::arrayColumn(krvtest::doubles(above), one),
         bttest::arrayColumn(krvtest::longs(std::vector<long long>(n, 5)), one), krvtest::doubles(none),
         krvtest::doubles(none)});
}

TEST_F(DerivJIT, FuturesSnapshotGroupsAndOpenOrders) {
    BacktestConfig c = jitConfig(FUTURES_ACCOUNT, 1, 1, 100000);
    // The query of the matching engine further down depends on this setting; without it
    // getOpenOrders refuses to run.
    c.outputQueuePosition = 1;
    FutureBacktestEngine& e = futures(c, futuresReference({{"A"}, {"B"}, {"C"}}));
    jitLog().engine = &e;
    jitLog().subscribe = "snapshot";
    jitLog().metric = "avg";
    e.initializeEngine(heap, compiledCallbacks(false), e.callbacks().contextDict());

    // A group of three rows: three calls, message k with indicator row k.
    e.appendQuotationMsg(heap, futuresSnapshots({{"A", 100}, {"B", 200}, {"C", 300}}, 0));
    // The later timestamp closes the group of second 0 and sends it out. The new row itself stays
    // pending, so the log shows three calls and not four.
    e.appendQuotationMsg(heap, futuresSnapshots({{"A", 102}}, 1));
    EXPECT_EQ(callsOf("onSnapshot"), std::vector<std::string>(3, "onSnapshot:3"));
    EXPECT_EQ(jitLog().messages, (std::vector<double>{100, 200, 300}));
    ASSERT_EQ(jitLog().indicators.size(), 3u);
    EXPECT_TRUE(std::all_of(jitLog().indicators.begin(), jitLog().indicators.end(), [](double v) { return v == NULL_DOUBLE; }))
        << "a two-row average of each symbol's first snapshot";
    EXPECT_EQ(e.jit().snapshotMsgs().count, 1u) << "the pending group of the second table";

    // A resting order, from the engine's book and from the matching engine.
    OrderRow buy = order("A", 1, 1, 90);
    // Stamped with the time of the first snapshot. The price of 90 is below A's lowest offer of
    // 101, so the buy rests and can be queried.
    buy.time = D0 * 86400000LL + 34200000LL;
    ConstantSP ids = submit(e, {buy});
    ConstantSP own = e.getOpenOrders(heap, "", {}, "", false);
    ASSERT_EQ(own->size(), 1);
    auto& mine = dynamic_cast<JITKalvInstance&>(*own->get(0));
    EXPECT_EQ(mine.getClass()->getName(), "openOrderDefault");
    // Read by index as the class lists them: 0 is the backtest order id and 7 the label.
    EXPECT_EQ(mine.getAttributeValue(0)->getLong(), ids->getLong(0));
    EXPECT_EQ(mine.getAttributeValue(5)->getLong(), 1);
    EXPECT_EQ(mine.getAttributeValue(7)->getString(), "lbl");
    ConstantSP queued = e.getOpenOrders(heap, "", {}, "", true);
    ASSERT_EQ(queued->size(), 1);
    auto& theirs = dynamic_cast<JITKalvInstance&>(*queued->get(0));
    EXPECT_EQ(theirs.getClass()->getName(), "openOrderOPQ");
    // The matching engine numbers orders in its own way, so its answer is mapped back to the id
    // that submit returned. The label is put behind its last column, wherever that is.
    EXPECT_EQ(theirs.getAttributeValue(0)->getLong(), ids->getLong(0));
    EXPECT_EQ(theirs.getAttributeValue(theirs.getAttributeCount() - 1)->getString(), "lbl");

    e.appendQuotationMsg(heap, futuresSnapshots({{"END", 0}}, 2));
    // One call more, for A at 102; END only closes the group and is no message. The indicator is
    // (100 + 102) / 2 = 101, from A's rows alone, so B and C at 200 and 300 do not enter it.
    EXPECT_EQ(callsOf("onSnapshot").size(), 4u);
    EXPECT_DOUBLE_EQ(jitLog().indicators.back(), 101);
}

// The snapshot table with the five bar fields of callbacks by frequency.
TableSP withBarFields(const TableSP& table) {
    std::vector<std::string> names;
    std::vector<ConstantSP> cols;
    for (INDEX c = 0; c < table->columns(); ++c) names.push_back(table->getColumnName(c)), cols.push_back(table->getColumn(c));
    // All bar fields hold 1, far from the snapshot prices near 100, so a message that mixed them
    // up with lastPrice would show in the comparison.
    const std::vector<double> prices(table->rows(), 1);
    for (const char* name : {"open", "close", "low", "high"}) names.push_back(name), cols.push_back(krvtest::doubles(prices));
    names.push_back("volume"), cols.push_back(krvtest::longs(std::vector<long long>(table->rows(), 1)));
    return Util::createTable(names, cols);
}

TableSP concat(const std::vector<TableSP>& parts) {
    // Refers to the first table and does not copy it, so the rows are added to that table. Pass
    // tables that are not needed on their own afterwards.
    TableSP all = parts[0];
    for (size_t i = 1; i < parts.size(); ++i) appendTable(all, parts[i]);
    return all;
}

TEST_F(DerivJIT, FuturesBarsFromSnapshots) {
    struct Case {
        int mode;
        std::vector<std::string> snapshots;
        std::vector<std::string> bars;
        std::vector<double> prices;
    };
    // A at 0 s, 30 s and 61 s: the bar of the first minute closes at 61 s,
    // with A's snapshot of 30 s; the end closes the second one.
    const std::vector<Case> cases = {
        {1, std::vector<std::string>(3, "onSnapshot:3"), {"onBar:3:1:none", "onBar:3:1:none"}, {101, 102}},
        {2, {}, {"onBar:3:1:none", "onBar:3:1:none"}, {101, 102}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        // SetUp runs once for the whole test, not for each case, so the log is cleared here as
        // well.
        jitLog() = JitLog();
        BacktestConfig config = jitConfig(FUTURES_ACCOUNT, 1, 1, 100000);
        // Mode 1 calls both onSnapshot and onBar. Mode 2 calls onBar alone, although an onSnapshot
        // function is handed over. The frequency below is the length of a bar in milliseconds, so
        // 60000 means one minute.
        config.config->set(new String("callbackForSnapshot"), new Int(c.mode));
        config.config->set(new String("frequency"), new Int(60000));
        FutureBacktestEngine& e = futures(config, futuresReference({{"A"}}));
        std::vector<FunctionDefSP> callbacks = compiledCallbacks(false);
        // compiledCallbacks(false) leaves the onBar place, index 2, empty. It is filled here so
        // that both functions are there in either mode.
        callbacks[2] = new JitFunction("onBar", 3, &onBarEntry);
        e.initializeEngine(heap, callbacks, e.callbacks().contextDict());
        e.appendQuotationMsg(heap, withBarFields(concat({futuresSnapshots({{"A", 100}}, 0),
                                                         futuresSnapshots({{"A", 101}}, 30),
                                                         futuresSnapshots({{"A", 102}}, 61),
                                                         futuresSnapshots({{"END", 0}}, 62)})));
        EXPECT_EQ(callsOf("onSnapshot"), c.snapshots);
        EXPECT_EQ(callsOf("onBar"), c.bars);
        // The first bar covers 0 s and 30 s and carries the later price, 101. The snapshot at 61 s
        // opens the second minute, so 102 is delivered only when END arrives.
        EXPECT_EQ(jitLog().barPrices, c.prices);
    }
}

// Option bars in the full layout of JIT mode.
TableSP optionBarsFull(const std::vector<std::tuple<std::string, int, double>>& rows) {
    const NameTypeList& layout = optionBarFullCols();
    std::vector<ConstantSP> cols;
    const size_t n = rows.size();
    std::vector<std::string> s;
    std::vector<long long> t;
    std::vector<int> d, one(n, 1);
    std::vector<double> p;
    // Each row is symbol, day number and price, stamped 9:30 of its day.
    for (const auto& r : rows) {
        s.push_back(std::get<0>(r)), d.push_back(std::get<1>(r)), p.push_back(std::get<2>(r));
        t.push_back(std::get<1>(r) * 86400000LL + 34200000LL);
    }
    // The columns are built by walking the layout, so they stay in step with its names, and a
    // column without a rule of its own gets the row's price. amount, the two limits and the
    // underlying price hold 7, 9, 0.5 and 50: all different, so a reader that is one column off
    // picks up a wrong number.
    for (size_t c = 0; c < layout.names.size(); ++c) {
        const std::string& name = layout.names[c];
        if (c < 2) cols.push_back(krvtest::strings(s));
        else if (name == "tradeTime") cols.push_back(krvtest::longs(t, DT_TIMESTAMP));
        else if (name == "tradingDay") cols.push_back(krvtest::ints(d, DT_DATE));
        else if (name == "volume") cols.push_back(krvtest::longs(std::vector<long long>(n, 1)));
        else if (name == "signal") cols.push_back(bttest::arrayColumn(krvtest::doubles(std::vector<double>(n, 0)), one));
        else if (name == "amount") cols.push_back(krvtest::doubles(std::vector<double>(n, 7)));
        else if (name == "upLimitPrice") cols.push_back(krvtest::doubles(std::vector<double>(n, 9)));
        else if (name == "downLimitPrice") cols.push_back(krvtest::doubles(std::vector<double>(n, 0.5)));
        else if (name == "underlyingPrice") cols.push_back(krvtest::doubles(std::vector<double>(n, 50)));
        else cols.push_back(krvtest::doubles(p));
    }
    return Util::createTable(layout.names, cols);
}

TEST_F(DerivJIT, RatioAfterAZeroEquityDayAndOptionClasses) {
    // No cash: the first day ends with a totalEquity of 0.
    FutureBacktestEngine& f = futures(jitConfig(FUTURES_ACCOUNT, 3, 4, 0), futuresReference({{"A"}}));
    f.initializeEngine(heap, compiledCallbacks(true), f.callbacks().contextDict());
    // The bar of the second day makes the engine settle the first. That leaves one daily row whose
    // equity of 0 is the base of the ratio.
    f.appendQuotationMsg(heap, futuresBars({{"A", D0, 0, 10}, {"A", D0 + 1, 0, 10}}));
    ASSERT_EQ(f.ledger().portfolios().dailyTable->rows(), 1);
    // Outside JIT mode the futures table gives null in the same case, so a caller cannot treat the
    // instance and the table alike.
    EXPECT_EQ(attribute(f.computeRealTimeTotalPortfolios(), "ratio"), 0) << "the futures instance reads 0";

    OptionBacktestEngine& o = options(jitConfig(OPTION_ACCOUNT, 3, 4, 0), optionReference({{"O"}}));
    o.initializeEngine(heap, compiledCallbacks(true), o.callbacks().contextDict());
    EXPECT_EQ(o.jitClasses().userOrderClass->getName(), "UserOrder");
    EXPECT_EQ(o.jitClasses().userOrderClass->getAttributeCount(), 9);
    o.appendQuotationMsg(heap, optionBarsFull({{"O", D0, 2}, {"O", D0 + 1, 2}}));
    ASSERT_EQ(o.ledger().portfolios().dailyTable->rows(), 1);
    ConstantSP totals = o.computeRealTimeTotalPortfolios();
    EXPECT_EQ(dynamic_cast<JITKalvInstance&>(*totals).getClass()->getName(), "OptionTotalPortfolios");
    EXPECT_EQ(attribute(totals, "ratio"), NULL_DOUBLE) << "the options instance reads null, as the table";
    // The full layout's limit and underlying prices, not amount and the lower limit.
    EXPECT_DOUBLE_EQ(o.upLimitPrices()["O"], 9);
    EXPECT_DOUBLE_EQ(o.downLimitPrices()["O"], 0.5);
    EXPECT_DOUBLE_EQ(o.underlyingPriceBook()["O"], 50);
    // Puts one lot at price 2 into the account without an order. Index 3 below is the long
    // quantity, as in the futures class.
    o.account().setPositionImpl("O", 1, 2, 2, true, false);
    ConstantSP position = o.getPosition(heap, "O");
    EXPECT_EQ(dynamic_cast<JITKalvInstance&>(*position).getClass()->getName(), "OptionPosition");
    EXPECT_EQ(dynamic_cast<JITKalvInstance&>(*position).getAttributeValue(3)->getLong(), 1);
}


TEST_F(DerivJIT, ABadContextRefusesTheEngineAndLeavesItsNameFree) {
    struct Case {
        const char* name;
        ConstantSP context;
        std::string text;
    };
    // "engine" is one of the four fixed attributes of the context class, so a user key of that
    // name would clash with it.
    DictionarySP reserved = Util::createDictionary(DT_STRING, nullptr, DT_ANY, nullptr);
    reserved->set(new String("engine"), new Int(1));
    const std::vector<Case> cases = {
        {"not a dictionary", new Int(1), "[PLUGIN::BACKTEST] Invalid config: config context must be a dictionary"},
        {"a reserved key", reserved,
         "[PLUGIN::BACKTEST] Invalid config: config context dictionary should't have these keys: tradeTime, "
         "tradeDate, barTime, engine."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BacktestConfig config = jitConfig(FUTURES_ACCOUNT, 1, 3, 100000);
        config.config->set(new String("context"), c.context);
        // The constructor itself has to throw. C++ runs no destructor for an object whose
        // constructor failed, so whatever was set up under this name before the throw must be
        // undone on the way out. Both cases use the name that the engine below takes again.
        EXPECT_EQ(krvtest::errorOf([&] { FutureBacktestEngine(heap, "jit_bad_context", config, futuresReference({{"A"}})); }),
                  c.text);
    }
    // The name is free again: no simulator engine was left behind.
    FutureBacktestEngine& e =
        keep(new FutureBacktestEngine(heap, "jit_bad_context", jitConfig(FUTURES_ACCOUNT, 1, 3, 100000),
                                      futuresReference({{"A"}})));
    EXPECT_FALSE(e.matchingEngine().isNull());
}

}  // namespace
}  // namespace derivtest
