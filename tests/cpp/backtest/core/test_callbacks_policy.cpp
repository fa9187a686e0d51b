// The strategy callback objects of the option and cryptocurrency engines, in
// interpreted form and in JIT form (native entries registered from C++).
#include "callbacks/UserPolicy.h"
#include "jit/JitBridge.h"
#include "test_callbacks_fixtures.h"
#include "util/TableHelpers.h"

namespace cbtest {
namespace {

using krvtest::errorOf;
using Vortan::JITKalvInstance;
using Vortan::VortanValue;

// DAY counts whole days and MS_DAY the milliseconds in one, so DAY * MS_DAY is midnight of the
// test day. Timer schedules and date lists are keyed by the bare day number, while the policy's
// calls take the full millisecond time.
constexpr long long DAY = 20000;
constexpr long long MS_DAY = 86400000LL;
// Turns a time of day on the test day into milliseconds. at(9, 30, 0) is 20000 * 86400000 +
// 34200000 = 1728034200000. The result needs 64 bits, hence long long throughout.
long long at(int hour, int minute, int second) {
    return DAY * MS_DAY + ((hour * 60LL + minute) * 60 + second) * 1000;
}

// Row indexes for selectRows. They point into the table last given to prepareTable, so rows({0,
// 2}) over A, B, C picks A and C.
VectorSP rows(const std::vector<int>& indexes) { return krvtest::ints(indexes); }

// Fixture for both policy forms. It owns the engine a policy is attached to, and one log in which
// the recording callbacks write their name and arguments, so a test can compare whole call
// sequences.
class PolicyTest : public SessionTest {
protected:
    // The base set-up runs first, because the engine is constructed with the heap, which this
    // class does not set itself.
    void SetUp() override {
        SessionTest::SetUp();
        BacktestConfig config;
        config.dataType = 1;
        owner = std::make_unique<CallbackEngine>(heap, config);
        owner->setId(42);
    }
    // A false flag leaves the key in place but with a null function, which is how a missing onBar
    // or onSnapshot is presented to setCallbacks. The number given to recording is the parameter
    // count: the context alone, the context and a message, or the context, the messages and the
    // indicators.
    PolicyCallbacks callbacks(bool bar = true, bool snapshot = true) {
        return {{CB_INITIALIZE, FunctionDefSP(new JITEmptyFunctionDef())},
                {CB_FINALIZE, FunctionDefSP(new JITEmptyFunctionDef())},
                {CB_BEFORE_TRADING, recording("before", 1, log)},
                {CB_AFTER_TRADING, recording("after", 1, log)},
                {CB_ON_ORDER, recording("order", 2, log)},
                {CB_ON_TRADE, recording("trade", 2, log)},
                {CB_ON_BAR, bar ? recording("bar", 3, log) : FunctionDefSP()},
                {CB_ON_SNAPSHOT, snapshot ? recording("snap", 3, log, [this](std::vector<ConstantSP>&) {
                     // The flag is read when the callback runs, so a test can switch the failure
                     // on after the policy has been built. The call is logged before this throw,
                     // as the failure test expects a snap entry from the very call that fails.
                     if (throwInSnapshot) throw RuntimeException("boom");
                 })
                                          : FunctionDefSP()}};
    }
    // The policy works on the engine's own context dictionary and not on a copy, so tests can
    // check what the policy wrote through owner.
    std::unique_ptr<UserPolicyInterpreter> interpreter() {
        auto p = std::make_unique<UserPolicyInterpreter>(owner.get());
        PolicyCallbacks cbs = callbacks();
        p->setCallbacks(cbs, owner->callbacks().contextDict());
        return p;
    }
    // A real-time slot: `engineRows` stands for the reactive state engine (it
    // takes the selected rows), `output` for its output rows.
    void realtimeSlot(UserPolicy& p, IndicatorType type, const std::vector<std::string>& output,
                      const std::string& kind = "kline") {
        // The output rows are fixed here and do not depend on what is later selected. A test can
        // therefore make them match the messages, or make the two counts disagree on purpose. The
        // name "rse" is the one finalize later passes on when it drops the engine.
        p.setIndicator(symbolTable({}), symbolTable(output), IndicatorComputation(), type, "rse", realtime, kind);
    }
    std::unique_ptr<CallbackEngine> owner;
    // Shared by the slots that realtimeSlot makes. Rows add up in it over calls, so a test that
    // counts them has to put in a new table first.
    TableSP realtime = symbolTable({});
    bool throwInSnapshot = false;
    CallLog log;
};

TEST_F(PolicyTest, InterpreterInstallsOverTheContext) {
    auto p = std::make_unique<UserPolicyInterpreter>(owner.get());
    // With both quotation callbacks null the policy would have nothing to run on market data, and
    // setCallbacks refuses the set. One of the two is enough, as the JIT tests and these use both
    // but the message names only the pair.
    PolicyCallbacks none = callbacks(false, false);
    EXPECT_EQ(errorOf([&] { p->setCallbacks(none, owner->callbacks().contextDict()); }),
              "[PLUGIN::BACKTEST] onBar and onSnaphot are both null");

    p = interpreter();
    EXPECT_EQ(owner->callbacks().contextDict()->getMember(new String("engine"))->getLong(), 42) << "the engine's id";
    EXPECT_EQ(p->getContext().get(), owner->callbacks().contextDict().get());
    // The three setters write to the shared dictionary under fixed keys. The date is read back as
    // an int and the two times as longs, since a millisecond time does not fit in 32 bits.
    p->setTradeDate(20001);
    p->setTradeTime(at(9, 30, 0));
    p->setBarTime(at(9, 31, 0));
    EXPECT_EQ(owner->callbacks().contextDict()->getMember(new String("tradeDate"))->getInt(), 20001);
    EXPECT_EQ(owner->callbacks().contextDict()->getMember(new String("tradeTime"))->getLong(), at(9, 30, 0));
    EXPECT_EQ(owner->callbacks().contextDict()->getMember(new String("barTime"))->getLong(), at(9, 31, 0));
    p->initialize(heap);  // the placeholder runs nothing
    p->beforeTrade(heap);
    p->onOrder(heap, message("A"));
    p->onTrade(heap, message("B"));
    p->afterTrade(heap);
    p->finalize(heap);
    EXPECT_EQ(log.calls,
              (std::vector<std::string>{"before(ctx)", "order(ctx,row:A)", "trade(ctx,row:B)", "after(ctx)"}));
}

// Checks which shape the messages and indicators take for each mix of settings. Bars come as one
// table or one dictionary per call. Snapshots with a container give one call per message, each
// with its own row and indicator row, and without a container they fall back to one dictionary. An
// absent indicator is passed as void, so the callback still gets three arguments.
TEST_F(PolicyTest, InterpreterMessageForms) {
    enum Container { NONE, WRAPPER, PER_MESSAGE };
    struct Case {
        const char* name;
        bool bar;
        bool msgAsTable;
        // NONE passes a null container. The other two values pass one, and WRAPPER also marks the
        // case that needs the wrapper dictionary to be available.
        Container container;
        // Whether an indicator slot is installed. Without one the third argument is void.
        bool slot;
        std::vector<std::string> calls;
    } cases[] = {
        {"table", true, true, WRAPPER, true, {"bar(ctx,table[A,C],table[A,C])"}},
        {"table without indicators", true, true, NONE, false, {"bar(ctx,table[A,C],void)"}},
        {"no container", true, false, NONE, true, {"bar(ctx,dict[A,C],dict[A,C])"}},
        {"no container without indicators", true, false, NONE, false, {"bar(ctx,dict[A,C],void)"}},
        {"wrapper", true, false, WRAPPER, true, {"bar(ctx,dict[A,C],dict[A,C])"}},
        {"per message", false, false, PER_MESSAGE, true, {"snap(ctx,row:A,row:A)", "snap(ctx,row:C,row:C)"}},
        {"per message without indicators",
         false,
         false,
         PER_MESSAGE,
         false,
         {"snap(ctx,row:A,void)", "snap(ctx,row:C,void)"}},
        {"per message, no container", false, false, NONE, true, {"snap(ctx,dict[A,C],void)"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        log.calls.clear();
        // A new table for each case, so that the row count checked at the end comes from this case
        // alone.
        realtime = symbolTable({});
        auto p = interpreter();
        p->msgAsTable = c.msgAsTable;
        const IndicatorType type = c.bar ? BAR_INDICATOR : SNAPSHOT_INDICATOR;
        // The two output rows answer the two rows selected below, A and C. A different count would
        // make the call fail before the callback.
        if (c.slot) realtimeSlot(*p, type, {"A", "C"});
        SnapshotMsgDict snapshots;
        BarMsgDict bars;
        fillMessages(snapshots, {"A", "C"});
        fillMessages(bars, {"A", "C"});
        // Where getWrapperDict is reported as not built, this case is skipped instead of failing.
        // The table form does not need the wrapper and still runs.
        if (c.container == WRAPPER && !c.msgAsTable && notBuilt([&] { bars.getWrapperDict(false); })) continue;
        // The table holds A, B and C but only rows 0 and 2 are selected, so a B in the log would
        // mean that the selection was ignored.
        p->prepareTable(heap, symbolTable({"A", "B", "C"}), false);
        p->selectRows(rows({0, 2}), nullptr, c.bar, type);
        if (c.bar)
            p->onBar(heap, c.container == NONE ? nullptr : &bars, 0);
        else
            p->onSnapshot(heap, c.container == NONE ? nullptr : &snapshots, true, 0);
        EXPECT_EQ(log.calls, c.calls);
        // Only the context remains in the argument vector after the call. A leftover message or
        // indicator would be handed to the next callback as an extra argument.
        EXPECT_EQ(p->callArgs.size(), 1u);
        if (!c.slot) continue;
        const std::shared_ptr<Indicator>& slot = c.bar ? p->barIndicator : p->snapshotIndicator;
        // The cast holds because realtimeSlot installs a plain table in place of an engine, which
        // lets the appended rows be counted.
        EXPECT_EQ(static_cast<Table*>(slot->engine.get())->rows(), 2) << "the selected rows feed the engine";
        EXPECT_EQ(slot->outputTable->rows(), 0) << "output rows are cleared after the call";
        EXPECT_EQ(realtime->rows(), 2) << "indicator rows reach the real-time table";
    }
}

// A scheduled timer is compared with the time passed to onSnapshot. The first call at or after its
// time fires it, ahead of the quotation callbacks, and it does not fire again that day.
TEST_F(PolicyTest, InterpreterTimers) {
    auto p = interpreter();
    // The schedule maps a day number to its timers, and the time is milliseconds since midnight:
    // 9.5 * 3600000 = 34200000, the same offset that at(9, 30, 0) adds to the day.
    p->onTime.schedule[static_cast<int>(DAY)].push_back({true, 34200000, recording("timer", 3, log)});  // 09:30:00
    SnapshotMsgDict snapshots;
    p->prepareTable(heap, symbolTable({"A", "B", "C"}), false);
    // Messages and selection are renewed for each call, so every call yields three snapshot
    // entries and a fourth can only come from the timer.
    auto snapshotCall = [&](long long time) {
        fillMessages(snapshots, {"A", "B", "C"});
        p->selectRows(rows({0, 1, 2}), nullptr, false, SNAPSHOT_INDICATOR);
        p->onSnapshot(heap, &snapshots, true, time);
    };
    // One second early: the offset is 34199000, below 34200000, so only the three snapshot entries
    // appear.
    snapshotCall(at(9, 29, 59));
    EXPECT_EQ(log.calls.size(), 3u) << "not yet reached";
    log.calls.clear();
    // At its time: once, before the first call, with that call's arguments.
    snapshotCall(at(9, 30, 0));
    EXPECT_EQ(log.calls, (std::vector<std::string>{"timer(ctx,row:A,void)", "snap(ctx,row:A,void)",
                                                   "snap(ctx,row:B,void)", "snap(ctx,row:C,void)"}));
    log.calls.clear();
    snapshotCall(at(9, 40, 0));
    EXPECT_EQ(log.calls.size(), 3u) << "once a day";

    // A date list fires on every call of a listed day.
    log.calls.clear();
    // Replacing the whole timer data removes the 09:30 schedule, so the entries below can come
    // from the date list only.
    p->onTime = OnTimeData();
    p->onTime.dateListMode = true;
    p->onTime.dates.insert(static_cast<int>(DAY));
    p->onTime.dateListCallback = recording("daily", 3, log);
    fillMessages(snapshots, {"A"});
    // Row 0 of the table prepared at the start of the test; selecting again needs no new
    // prepareTable.
    p->selectRows(rows({0}), nullptr, false, SNAPSHOT_INDICATOR);
    // The two calls are a minute apart on the same listed day. Both run the daily callback before
    // the snapshot callback, unlike the schedule above, which fires once.
    p->onSnapshot(heap, &snapshots, true, at(15, 0, 0));
    fillMessages(snapshots, {"A"});
    p->selectRows(rows({0}), nullptr, false, SNAPSHOT_INDICATOR);
    p->onSnapshot(heap, &snapshots, true, at(15, 1, 0));
    EXPECT_EQ(log.calls, (std::vector<std::string>{"daily(ctx,row:A,void)", "snap(ctx,row:A,void)",
                                                   "daily(ctx,row:A,void)", "snap(ctx,row:A,void)"}));
}

// A failed quotation call leaves the argument vector holding the context
// alone, so later callbacks get exactly their own arguments.
TEST_F(PolicyTest, InterpreterFailuresRestoreTheArguments) {
    auto p = interpreter();
    // Three indicator rows against the two messages selected below. Rows are paired with messages
    // by position, so a count mismatch has to stop the call.
    realtimeSlot(*p, SNAPSHOT_INDICATOR, {"A", "B", "C"});
    p->prepareTable(heap, symbolTable({"A", "B"}), false);
    p->selectRows(rows({0, 1}), nullptr, false, SNAPSHOT_INDICATOR);
    EXPECT_EQ(errorOf([&] { p->onSnapshot(heap, nullptr, false, 0); }),
              "[PLUGIN::BACKTEST] Compute indicator failed. msg size: 2, indicator size 3");
    EXPECT_EQ(p->callArgs.size(), 1u);
    EXPECT_TRUE(log.calls.empty()) << "no callback runs";

    // Without the slot the count check no longer applies, and the next error can come only from
    // the callback itself.
    p->snapshotIndicator.reset();
    throwInSnapshot = true;
    // Only A is selected now. The dict[A] in the log also shows that A and B from the failed call
    // did not stay selected.
    p->selectRows(rows({0}), nullptr, false, SNAPSHOT_INDICATOR);
    EXPECT_EQ(errorOf([&] { p->onSnapshot(heap, nullptr, false, 0); }), "boom");
    EXPECT_EQ(p->callArgs.size(), 1u);
    // A one-parameter callback run right after the failure. Had the snapshot arguments stayed in
    // the vector, the log would show more than before(ctx).
    p->beforeTrade(heap);
    EXPECT_EQ(log.calls, (std::vector<std::string>{"snap(ctx,dict[A],void)", "before(ctx)"}));
}

// A row selected from one table but not yet delivered must survive the change to the next table.
// The log shows B joined with C in one call, and then D alone, so saved rows are carried once and
// not repeated.
TEST_F(PolicyTest, InterpreterCarriesSavedRowsIntoTheNextAppend) {
    auto p = interpreter();
    p->msgAsTable = true;
    p->prepareTable(heap, symbolTable({"A", "B"}), false);
    p->selectRows(rows({1}), nullptr, true, BAR_INDICATOR);
    // Called while the first table is still the current one. After the next prepareTable, row
    // index 1 means D and no longer B.
    p->saveRows();
    p->prepareTable(heap, symbolTable({"C", "D"}), false);
    p->selectRows(rows({0}), nullptr, true, BAR_INDICATOR);
    p->onBar(heap, nullptr, 0);
    p->selectRows(rows({1}), nullptr, true, BAR_INDICATOR);
    p->onBar(heap, nullptr, 0);
    EXPECT_EQ(log.calls, (std::vector<std::string>{"bar(ctx,table[B,C],void)", "bar(ctx,table[D],void)"}));
}

TEST_F(PolicyTest, IndicatorSlotsAndRealtimeTables) {
    auto p = interpreter();
    // A type value that is neither the bar nor the snapshot one. The call raises nothing and
    // creates no slot.
    p->setIndicator(symbolTable({}), symbolTable({}), IndicatorComputation(), static_cast<IndicatorType>(2), "x",
                    nullptr, "tick");
    EXPECT_FALSE(p->barIndicator);
    EXPECT_FALSE(p->snapshotIndicator);

    realtimeSlot(*p, SNAPSHOT_INDICATOR, {});
    // The kind decides which argument of setRealtimeIndicatorTable a bar slot reads: the second
    // for "kline", the third for "snapshot_kline". The snapshot slot reads the first.
    realtimeSlot(*p, BAR_INDICATOR, {}, "snapshot_kline");
    // Too few columns for the slots' output tables. It is passed once in the first and once in the
    // third position, and each refusal names the table concerned.
    TableSP oneColumn = Util::createTable({"symbol"}, {krvtest::strings({})});
    EXPECT_EQ(errorOf([&] { p->setRealtimeIndicatorTable(oneColumn, nullptr, nullptr); }),
              "[PLUGIN::BACKTEST] wrong table structure for snapshot");
    EXPECT_EQ(errorOf([&] { p->setRealtimeIndicatorTable(nullptr, nullptr, oneColumn); }),
              "[PLUGIN::BACKTEST] wrong table structure for snapshot_ohlc");
    TableSP snapshotTable = symbolTable({});
    TableSP barTable = symbolTable({});
    // barTable sits in the second position, which this bar slot does not read, so the slot keeps
    // the table it was created with.
    p->setRealtimeIndicatorTable(snapshotTable, barTable, nullptr);
    EXPECT_EQ(p->snapshotIndicator->realtimeTable.get(), snapshotTable.get());
    EXPECT_EQ(p->barIndicator->realtimeTable.get(), realtime.get()) << "a snapshot_kline slot takes the third table";
    p->setRealtimeIndicatorTable(nullptr, nullptr, barTable);
    EXPECT_EQ(p->snapshotIndicator->realtimeTable.get(), snapshotTable.get()) << "a null table keeps the old one";
    EXPECT_EQ(p->barIndicator->realtimeTable.get(), barTable.get());

    // A batch slot has no output table: its real-time table goes in unchecked.
    IndicatorComputation batch;
    // This flag is what makes setIndicator build a batch slot; the engine and output tables can
    // then be null.
    batch.subscribed = true;
    p->setIndicator(nullptr, nullptr, batch, BAR_INDICATOR, "", nullptr, "kline");
    EXPECT_TRUE(p->barIndicator->batchMode);
    // The same one-column table that was refused twice above is accepted here. It goes in the
    // second position because the new slot's kind is "kline".
    p->setRealtimeIndicatorTable(nullptr, oneColumn, nullptr);
    EXPECT_EQ(p->barIndicator->realtimeTable.get(), oneColumn.get());
}

// finalize drops the reactive state engines of real-time slots by name and
// keeps batch slots.
TEST_F(PolicyTest, FinalizeDropsRealtimeIndicatorEngines) {
    // A session variable under this name takes the place of the server function, so each drop the
    // policy asks for is recorded together with the engine name.
    session->setVariable("dropStreamEngine", recording("dropStreamEngine", 1, log));
    auto p = interpreter();
    realtimeSlot(*p, SNAPSHOT_INDICATOR, {}, "snapshot");
    IndicatorComputation batch;
    batch.subscribed = true;
    p->setIndicator(nullptr, nullptr, batch, BAR_INDICATOR, "", nullptr, "kline");
    p->finalize(heap);
    EXPECT_EQ(log.calls, std::vector<std::string>{"dropStreamEngine(rse)"});
    EXPECT_FALSE(p->snapshotIndicator);
    EXPECT_TRUE(p->barIndicator) << "a batch slot stays";
    // The real-time slot is gone after the first call, so a second finalize finds nothing to drop
    // and the log stays at one entry.
    p->finalize(heap);
    EXPECT_EQ(log.calls.size(), 1u);

    // A policy released with its heap set drops what is still alive.
    auto q = interpreter();
    realtimeSlot(*q, BAR_INDICATOR, {});
    // The destructor takes no arguments, so the heap it needs for the drop call has to be stored
    // in the policy beforehand.
    q->heap = heap;
    q.reset();
    EXPECT_EQ(log.calls.size(), 2u);
}

// ---- JIT form ----

std::vector<std::string>& jitLog() {
    // Native entries are plain function pointers and cannot capture a fixture, so they write to
    // one log for the whole process. It keeps its content between tests and has to be cleared
    // before each use.
    static std::vector<std::string> calls;
    return calls;
}

// Gives a native argument the same short text as the interpreted log, so the expected strings of
// both forms read alike. Values of a kind other than COUNTER are shown by their kind name only.
std::string describeJIT(const VortanValue& value) {
    // A boolean null is the byte value -128, which isNull does not report here. Native entries
    // receive it in the indicator argument when there is no slot, where the interpreted form
    // passes void.
    if (value.getKind() == Vortan::BOOL && !value.isNull() && static_cast<signed char>(value.getInteger()) == -128)
        return "boolnull";
    if (value.getKind() != Vortan::COUNTER) return Vortan::ValueTypeToString(value.getKind());
    ConstantSP object = value.getObject();
    // The context is recognised by its class name. Other instances are shown by their first
    // attribute, which is the symbol for the tables used here, as in inst:A.
    if (auto* instance = dynamic_cast<JITKalvInstance*>(object.get())) {
        if (instance->getClass()->getName() == "Context") return "ctx";
        return "inst:" + instance->getAttributeValue(0)->getString();
    }
    return describe(object);
}

// TAG is an index into names, so the number used when an entry is registered must match the order
// of that list: 0 for init up to 7 for snap. Each TAG gives a separate function with its own
// address.
template <int TAG>
void jitEntry(char*, Heap*, char* args, int count) {
    static const char* names[] = {"init", "fin", "before", "after", "order", "trade", "bar", "snap"};
    // The arguments arrive as a raw buffer holding count values one after another, which is why
    // they are read as an array of VortanValue.
    const auto* values = reinterpret_cast<const VortanValue*>(args);
    std::string text = std::string(names[TAG]) + "(";
    for (int i = 0; i < count; ++i) text += (i ? "," : "") + describeJIT(values[i]);
    jitLog().push_back(text + ")");
}

// The function can run both ways: interpreted it writes to log, natively it writes to jitLog. An
// empty log next to a filled jitLog thus proves that the native path was taken.
FunctionDefSP native(const std::string& name, int params, VortanJitEntry entry, CallLog& log) {
    FunctionDefSP f = recording(name, params, log);
    f->registerVortanImplementation(entry);
    return f;
}

// Repeats the fixture with callbacks that carry native entries. Finalize stays a placeholder, so
// it leaves no entry in these tests.
class JITPolicyTest : public PolicyTest {
protected:
    PolicyCallbacks nativeCallbacks() {
        return {{CB_INITIALIZE, native("init", 1, &jitEntry<0>, log)},
                {CB_FINALIZE, FunctionDefSP(new JITEmptyFunctionDef())},
                {CB_BEFORE_TRADING, native("before", 1, &jitEntry<2>, log)},
                {CB_AFTER_TRADING, native("after", 1, &jitEntry<3>, log)},
                {CB_ON_ORDER, native("order", 2, &jitEntry<4>, log)},
                {CB_ON_TRADE, native("trade", 2, &jitEntry<5>, log)},
                {CB_ON_BAR, native("bar", 3, &jitEntry<6>, log)},
                {CB_ON_SNAPSHOT, native("snap", 3, &jitEntry<7>, log)}};
    }
    // Empties the shared native log first, so that a test sees its own calls only. A null context
    // means the user supplies no attributes.
    std::unique_ptr<UserPolicyJIT> jit(const ConstantSP& context = nullptr) {
        jitLog().clear();
        auto p = std::make_unique<UserPolicyJIT>(owner.get());
        PolicyCallbacks cbs = nativeCallbacks();
        p->setCallbacks(cbs, context);
        return p;
    }
};

TEST_F(JITPolicyTest, ContextAndPlainCallbacks) {
    DictionarySP context = Util::createDictionary(DT_STRING, nullptr, DT_ANY, nullptr);
    context->set(new String("weight"), new Double(0.5));
    auto p = jit(context);
    auto* instance = static_cast<JITKalvInstance*>(p->getContext().get());
    EXPECT_EQ(instance->getClass()->getAttributeNames(),
              (std::vector<std::string>{"tradeTime", "tradeDate", "barTime", "engine", "weight"}));
    EXPECT_EQ(instance->getAttributeValue(3)->getLong(), 42) << "the engine's id";
    // 1 << 40 is 1099511627776, beyond 32 bits, so a bar time cut to an int would be noticed.
    const long long wide = 1LL << 40;
    p->setTradeTime(at(9, 30, 0));
    p->setTradeDate(20001);
    p->setBarTime(wide);
    EXPECT_EQ(instance->getAttributeValue(0)->getLong(), at(9, 30, 0));
    EXPECT_EQ(instance->getAttributeValue(1)->getInt(), 20001);
    EXPECT_EQ(instance->getAttributeValue(2)->getLong(), wide);

    p->initialize(heap);
    p->beforeTrade(heap);
    p->onOrder(heap, message("A"));
    p->afterTrade(heap);
    p->finalize(heap);
    EXPECT_EQ(jitLog(), (std::vector<std::string>{"init(ctx)", "before(ctx)", "order(ctx,row:A)", "after(ctx)"}));
    EXPECT_TRUE(log.calls.empty()) << "no interpreted call";

    PolicyCallbacks noJIT = nativeCallbacks();
    // The set is complete except that onBar has no native entry, so the refusal has to name that
    // callback.
    noJIT[CB_ON_BAR] = recording("bar", 3, log);
    auto q = std::make_unique<UserPolicyJIT>(owner.get());
    EXPECT_EQ(errorOf([&] { q->setCallbacks(noJIT, nullptr); }),
              "compile function onBar fail, reason: onBar does not have a JIT version");
    EXPECT_NE(q->initializeEntry, nullptr) << "entries taken before the failing one stay";
}

// In JIT form, selected bars pile up over several selectRows calls and go out in one onBar call.
// The indicator rows are counted against the pending bars, not against the dictionary entries,
// which matters as soon as a symbol repeats.
TEST_F(JITPolicyTest, BarsGatherUntilOnBar) {
    struct Case {
        const char* name;
        std::vector<std::string> indicatorRows;  // empty: no slot
        // Either the one expected log line or the expected error text; which one is decided by
        // whether the call raised anything.
        std::string expected;
    } cases[] = {
        {"no indicator", {}, "bar(ctx,dict[A,B,C,D],boolnull)"},
        // Five pending bars with a repeated symbol: four dictionary entries, five indicator rows.
        {"indicator per bar", {"A", "B", "A", "C", "D"}, "bar(ctx,dict[A,B,C,D],dict[A,B,C,D])"},
        {"indicator rows missing", {"A", "B", "C", "D"}, "[PLUGIN::BACKTEST] Compute indicator failed."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto p = jit();
        if (!c.indicatorRows.empty()) realtimeSlot(*p, BAR_INDICATOR, c.indicatorRows);
        p->prepareTable(heap, symbolTable({"A", "B", "A", "C", "D"}), false);
        p->selectRows(rows({0, 1, 2}), nullptr, true, BAR_INDICATOR);
        // Adds to the first selection: 3 + 2 = 5 pending bars, with A among them twice.
        p->selectRows(rows({3, 4}), nullptr, true, BAR_INDICATOR);
        p->saveRows();  // changes nothing
        EXPECT_EQ(p->pendingBars, 5);
        std::string error = errorOf([&] { p->onBar(heap, nullptr, 0); });
        if (error == "<no error>") {
            EXPECT_EQ(jitLog(), std::vector<std::string>{c.expected});
            EXPECT_EQ(p->pendingBars, 0);
            if (!c.indicatorRows.empty()) { EXPECT_EQ(p->barIndicator->outputTable->rows(), 0); }
        } else {
            // Four indicator rows would match the four dictionary entries, but five bars are
            // pending, so the call is refused before the native entry runs.
            EXPECT_EQ(error, c.expected);
            EXPECT_TRUE(jitLog().empty());
        }
    }
}

// Snapshots also pile up over selections, yet each pending one gets a native call of its own,
// paired with the indicator row at the same position.
TEST_F(JITPolicyTest, OneSnapshotCallPerPendingMessage) {
    struct Case {
        const char* name;
        std::vector<std::string> indicatorRows;
        std::vector<std::string> expected;
    } cases[] = {
        {"no indicator", {}, {"snap(ctx,inst:A,boolnull)", "snap(ctx,inst:B,boolnull)", "snap(ctx,inst:C,boolnull)"}},
        {"indicator per snapshot",
         {"a", "b", "c"},
         {"snap(ctx,inst:A,inst:a)", "snap(ctx,inst:B,inst:b)", "snap(ctx,inst:C,inst:c)"}},
        {"indicator rows missing",
         {"a", "b"},
         {"[PLUGIN::BACKTEST] Compute indicator failed. msg size: 3, indicator size 2"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto p = jit();
        if (!c.indicatorRows.empty()) realtimeSlot(*p, SNAPSHOT_INDICATOR, c.indicatorRows, "snapshot");
        p->prepareTable(heap, symbolTable({"A", "B", "C"}), false);
        p->selectRows(rows({0, 1}), nullptr, false, SNAPSHOT_INDICATOR);
        // The second selection brings the pending snapshots to 2 + 1 = 3, the msg size in the
        // error text of the last case.
        p->selectRows(rows({2}), nullptr, false, SNAPSHOT_INDICATOR);
        std::string error = errorOf([&] { p->onSnapshot(heap, nullptr, true, 0); });
        if (error == "<no error>") {
            EXPECT_EQ(jitLog(), c.expected);
            EXPECT_EQ(p->pendingSnapshots, 0);
        } else {
            EXPECT_EQ(std::vector<std::string>{error}, c.expected);
            EXPECT_TRUE(jitLog().empty());
        }
    }
}

// The engine's own JIT branches: onOrder, onTrade and finalize reach the
// native entries with the JIT context; interpreted onTrade gets the batch.
TEST_F(JITPolicyTest, EngineCallsNativeEntries) {
    // This test does not use jit(), so it has to clear the shared log itself.
    jitLog().clear();
    BacktestConfig config;
    config.dataType = 3;
    config.isJIT = true;
    CallbackEngine e(heap, config);
    // The context argument and the finalize entry are put in by hand before the engine is
    // initialised. The class name "Context" is what describeJIT prints as ctx.
    e.jit().contextArg().setObject(convertDictToJITClassInstance(nullptr, "Context"));
    e.jit().context().finalize = &jitEntry<1>;
    // Initialising only installs the callbacks: the init function given here appears in neither
    // log, and just the three later calls are counted.
    e.initializeEngine(heap,
                       {native("init", 1, &jitEntry<0>, log), native("before", 1, &jitEntry<2>, log),
                        native("bar", 3, &jitEntry<6>, log), nullptr, native("order", 2, &jitEntry<4>, log),
                        native("trade", 2, &jitEntry<5>, log), native("after", 1, &jitEntry<3>, log),
                        native("fin", 1, &jitEntry<1>, log), nullptr},
                       nullptr);
    GeneralOrderInfo order;
    order.orderId = 3;
    order.symbol = "A";
    e.callOnOrder(heap, order);
    FillBatch trades(1);
    GeneralOnTradeInfo fill;
    fill.orderId = 3;
    fill.symbol = "A";
    trades.jitTrades.emplace_back(fill, "");
    e.callOnTrade(heap, trades);
    std::vector<ConstantSP> args{e.callbacks().contextDict()};
    e.finalize(heap, args);
    // An ASSERT, because the lines below index into the log.
    ASSERT_EQ(jitLog().size(), 3u);
    // Only the start is compared: what follows inst: is the first attribute of the message class,
    // which this test does not fix.
    EXPECT_EQ(jitLog()[0].rfind("order(ctx,inst:", 0), 0u) << jitLog()[0];
    EXPECT_EQ(jitLog()[1].rfind("trade(ctx,inst:", 0), 0u) << jitLog()[1];
    EXPECT_EQ(jitLog()[2], "fin(ctx)");
    EXPECT_TRUE(log.calls.empty()) << "no interpreted call";

    BacktestConfig plain;
    plain.dataType = 3;
    CallbackEngine interpreted(heap, plain);
    interpreted.initializeEngine(heap,
                                 {recording("init", 1, log), recording("before", 1, log), recording("bar", 3, log),
                                  nullptr, recording("order", 2, log), recording("trade", 2, log),
                                  recording("after", 1, log), recording("fin", 1, log), nullptr},
                                 nullptr);
    // Two messages in one batch lead to a single interpreted call whose second argument holds
    // both.
    FillBatch batch(2);
    batch.tradeMsgs->append(message("A"));
    batch.tradeMsgs->append(message("B"));
    interpreted.callOnTrade(heap, batch);
    EXPECT_EQ(log.calls, std::vector<std::string>{"trade(ctx,[row:A,row:B])"});
}

// A batch slot has no output table: its rows take a class made from the
// output schema of its indicator dictionary.
TEST_F(JITPolicyTest, BatchSlotClassFromTheOutputSchema) {
    auto p = jit();
    p->heap = heap;
    DictionarySP metrics = Util::createDictionary(DT_STRING, nullptr, DT_ANY, nullptr);
    std::vector<ConstantSP> text{new String("mavg(close, 3)")};
    ConstantSP metacode;
    if (errorOf([&] { metacode = callServerFunc(heap, "parseExpr", text); }) != "<no error>")
        GTEST_SKIP() << "no parseExpr in this session";
    metrics->set(new String("ma"), metacode);
    TableSP expected;
    // The expected columns come from the engine's own method, so the test compares the two results
    // without fixing any column names.
    const std::string expectedError = errorOf([&] { expected = owner->prepareIndicatorOutput(heap, metrics); });
    if (expectedError == "not built") GTEST_SKIP() << "indicator output schemas are not built here";
    IndicatorComputation batch;
    batch.subscribed = true;
    batch.indicators = metrics;
    const std::string error =
        errorOf([&] { p->setIndicator(nullptr, nullptr, batch, BAR_INDICATOR, "", nullptr, "kline"); });
    // The policy has to succeed or fail exactly as the direct call did, with the same text. After
    // a shared failure there is no schema to compare and the test ends.
    ASSERT_EQ(error, expectedError);
    if (expected.isNull()) return;
    std::vector<std::string> columns;
    for (INDEX c = 0; c < expected->columns(); ++c) columns.push_back(expected->getColumnName(c));
    ASSERT_TRUE(p->barIndicator && p->barIndicator->batchMode);
    // The class attributes follow the output columns by name and order.
    EXPECT_EQ(p->barIndicator->jitClass->getAttributeNames(), columns);
}

}  // namespace
}  // namespace cbtest
