// The engine's strategy callbacks: which ones a data type requires, the
// onTimer setting, the quotation callbacks in their three message forms,
// snapshot bars, and onOrder / onTrade.
#include "test_callbacks_fixtures.h"

namespace cbtest {
namespace {

using krvtest::errorOf;

constexpr long long DAY = 20000;  // a day number; times below are on this day
// Milliseconds in one day; multiplied by a day number it gives that day's midnight.
constexpr long long MS_DAY = 86400000LL;
// Builds a millisecond timestamp from the day and a time of day. at(9, 30, 0) is 20000 * 86400000
// + 34200000 = 1728034200000. The LL operands keep the arithmetic 64-bit, since the day part alone
// exceeds a 32-bit int.
long long at(int hour, int minute, int second) {
    return DAY * MS_DAY + ((hour * 60LL + minute) * 60 + second) * 1000;
}

class EngineCallbacks : public SessionTest {
protected:
    // The start date equals DAY, so times made with at() fall on the first day of the configured
    // range. The snapshot mode is not part of the config passed in here: it is written to the
    // engine's cursor after construction, and must be in place before initializeEngine checks the
    // callbacks against it.
    std::unique_ptr<CallbackEngine> engine(int dataType, int snapshotMode = 0, bool jit = false) {
        BacktestConfig config;
        config.dataType = dataType;
        config.isJIT = jit;
        config.startDate = 20000;
        config.endDate = 20010;
        auto e = std::make_unique<CallbackEngine>(heap, config);
        e->cursor().snapshotMode().callbackForSnapshot = snapshotMode;
        return e;
    }
    // initialize, beforeTrading, bar/tick, snapshot, onOrder, onTrade, afterTrading, finalize, onTransaction
    std::vector<FunctionDefSP> callbacks(bool bar, bool snapshot) {
        // The position in this vector decides the role, not the function's name. Tests overwrite
        // slots by index (0 initialize, 4 onOrder, 5 onTrade, 7 finalize), so the order must not
        // change. An omitted bar or snapshot callback is a null pointer, while finalize gets the
        // empty JIT function as its placeholder.
        return {recording("init", 1, log),
                recording("before", 1, log),
                bar ? recording("bar", 3, log) : FunctionDefSP(),
                snapshot ? recording("snap", 3, log) : FunctionDefSP(),
                recording("order", 2, log),
                recording("trade", 2, log),
                recording("after", 1, log),
                FunctionDefSP(new JITEmptyFunctionDef()),
                FunctionDefSP()};
    }
    // A null slot prints as "-", which keeps it apart from a slot filled with the empty
    // placeholder, whose name the expectations below give as "emptyJIT".
    static std::string nameOf(const FunctionDefSP& f) { return f.isNull() ? "-" : f->getName(); }
    // Reads back what the engine kept after its checks, so one string shows which callbacks were
    // dropped, moved or replaced. The bar/tick argument can end up under either name: for data
    // type 0 the function called "bar" is reported as "tick=bar".
    static std::string stored(const BacktestEngine& e) {
        return "bar=" + nameOf(e.callbacks().functions().onBar) + " tick=" + nameOf(e.callbacks().functions().onTick) +
               " snap=" + nameOf(e.callbacks().functions().onSnapshot);
    }
    // The by-second form of the setting maps a second of the day to a function. 34200 is 9 * 3600
    // + 30 * 60, that is 09:30:00.
    ConstantSP secondTimer() {
        DictionarySP timers = Util::createDictionary(DT_SECOND, nullptr, DT_ANY, nullptr);
        timers->set(scalar(DT_SECOND, 34200), recording("timer", 3, log));
        return timers;
    }
    // The date-list form uses two fixed string keys, one for the DATE vector and one for the
    // function. Dates are day numbers, so 20000 is DAY.
    ConstantSP dateListTimer(std::vector<int> dates) {
        DictionarySP timer = Util::createDictionary(DT_STRING, nullptr, DT_ANY, nullptr);
        timer->set(new String("dateList"), krvtest::ints(dates, DT_DATE));
        timer->set(new String("onTimeCallback"), recording("timer", 3, log));
        return timer;
    }
    // A pending onTimer entry of DAY at `timeOfDay` (milliseconds).
    static void schedule(BacktestEngine& e, int timeOfDay, const FunctionDefSP& f) {
        // Writes to the schedule directly, so the timing tests do not depend on how
        // initOnTimeCallback turns a setting into entries. The key is the day number, and the time
        // is counted from that day's midnight.
        e.callbacks().onTime().schedule[static_cast<int>(DAY)].push_back({true, timeOfDay, f});
    }
    // The recording functions keep a reference to this log, and engines made in a test body are
    // destroyed before the fixture. Each test starts with an empty log, but a loop inside a test
    // has to clear it between cases.
    CallLog log;
};

TEST_F(EngineCallbacks, RequirementsByDataTypeAndMode) {
    // Each row pairs a configuration with either the stored() text or the exact error message. The
    // messages are compared in full, spelling included, so changing a message in the engine means
    // changing it here.
    struct Case {
        const char* name;
        int dataType;
        int mode;
        bool tickQuotes;
        int timer;  // 0 none, 1 by second, 2 date list
        bool bar;
        bool snapshot;
        std::string expected;  // the stored set, or the error
    } cases[] = {
        {"minute drops onSnapshot", 3, 0, false, 0, true, true, "bar=bar tick=- snap=-"},
        {"day with a date list needs no onBar", 4, 0, false, 2, false, false, "bar=emptyJIT tick=- snap=-"},
        {"minute with a timer needs no onBar", 3, 0, false, 1, false, false, "bar=emptyJIT tick=- snap=-"},
        {"minute without onBar", 3, 0, false, 0, false, true,
         "[PLUGIN::BACKTEST] Must set onBar in minute or day mode when not set onTimer callback."},
        {"snapshot mode 0 drops onBar", 1, 0, false, 0, true, true, "bar=- tick=- snap=snap"},
        {"snapshot mode 0 without onSnapshot", 2, 0, false, 0, true, false,
         "[PLUGIN::BACKTEST] Must set onSnapshot in snasphot mode 0."},
        {"snapshot mode 1 keeps both", 1, 1, false, 0, true, true, "bar=bar tick=- snap=snap"},
        {"snapshot mode 1 checks onSnapshot first", 1, 1, false, 0, false, false,
         "[PLUGIN::BACKTEST] Must set onSnapshot in snasphot mode 1."},
        {"snapshot mode 1 without onBar", 1, 1, false, 0, false, true,
         "[PLUGIN::BACKTEST] Must set onBar in snasphot mode 1."},
        {"snapshot mode 2 drops onSnapshot", 1, 2, false, 0, true, true, "bar=bar tick=- snap=-"},
        {"snapshot mode 2 without onBar", 2, 2, false, 0, false, true,
         "[PLUGIN::BACKTEST] Must set onBar in snasphot mode 2."},
        {"tick keeps onTick", 0, 0, true, 0, true, true, "bar=- tick=bar snap=snap"},
        {"tick without onSnapshot", 5, 0, false, 0, false, false,
         "[PLUGIN::BACKTEST] Must set onSnapshot in tick data type."},
        {"tick quotes without onTick", 5, 0, true, 0, false, true,
         "[PLUGIN::BACKTEST] Invalid config: enableSubscriptionToTickQuotes is true but onTick is not set."},
        {"onTick without tick quotes", 6, 0, false, 0, true, true,
         "[PLUGIN::BACKTEST] Invalid config: can't set onTick when enableSubscriptionToTickQuotes is false."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto e = engine(c.dataType, c.mode);
        // Both the tick-quote flag and the timer must be set before initializeEngine. Its checks
        // depend on them: with a timer installed a missing onBar is filled by the placeholder, and
        // without one it is refused.
        e->config().enableSubscriptionToTickQuotes = c.tickQuotes;
        if (c.timer == 1) e->initOnTimeCallback(secondTimer());
        if (c.timer == 2) e->initOnTimeCallback(dateListTimer({20000}));
        std::string error = errorOf([&] { e->initializeEngine(heap, callbacks(c.bar, c.snapshot), nullptr); });
        // errorOf gives "<no error>" when nothing was thrown, and only then is the stored set
        // compared. A case that should fail but passes therefore shows its stored set against the
        // expected error text.
        EXPECT_EQ(error == "<no error>" ? stored(*e) : error, c.expected);
    }
    EXPECT_TRUE(log.calls.empty()) << "installing calls nothing";

    // A refused set leaves the installed one in place.
    auto e = engine(1, 1);
    e->initializeEngine(heap, callbacks(true, true), nullptr);
    // The second set has onBar but lacks the onSnapshot that mode 1 requires. The lines after it
    // check that the refusal happened before anything of the first set was overwritten, initialize
    // included.
    EXPECT_EQ(errorOf([&] { e->initializeEngine(heap, callbacks(true, false), nullptr); }),
              "[PLUGIN::BACKTEST] Must set onSnapshot in snasphot mode 1.");
    EXPECT_EQ(stored(*e), "bar=bar tick=- snap=snap");
    EXPECT_EQ(nameOf(e->callbacks().functions().initialize), "init");
}

TEST_F(EngineCallbacks, OnTimerSettingAndFinalize) {
    auto multi = engine(3);
    multi->config().strategy = MULTI_ASSET;
    // The refusal concerns the by-second form. The engine still holds the one-entry map
    // afterwards, so a caller that catches this error must not take the setting as unchanged.
    EXPECT_EQ(errorOf([&] { multi->initOnTimeCallback(secondTimer()); }),
              "[PLUGIN::BACKTEST] Not support onTimer in multiAsset backtest yet.");
    EXPECT_EQ(multi->callbacks().onTimeCallbacks().size(), 1u) << "the map is replaced before the refusal";
    // Same multi-asset engine, now with data type 4 and a date list. The two dates come out as two
    // entries in the parsed setting.
    multi->config().dataType = 4;
    multi->initOnTimeCallback(dateListTimer({20000, 20003}));
    EXPECT_EQ(multi->callbacks().onTime().dates.size(), 2u) << "a date list is not refused";

    auto e = engine(3);
    // A null setting is accepted and leaves no timers, so the onBar passed below is required in
    // the usual way.
    e->initOnTimeCallback(nullptr);
    EXPECT_TRUE(e->callbacks().onTimeCallbacks().empty());
    e->initializeEngine(heap, callbacks(true, false), nullptr);
    // finalize is handed its arguments by the caller. The context is the single one here, and it
    // appears as "ctx" in the log.
    std::vector<ConstantSP> args{e->callbacks().contextDict()};
    e->finalize(heap, args);  // the placeholder: nothing runs
    EXPECT_TRUE(log.calls.empty());
    std::vector<FunctionDefSP> withFinalize = callbacks(true, false);
    // Index 7 is the finalize slot. Replacing the placeholder and calling initializeEngine again
    // on the same engine installs the new set, after which the same finalize call reaches the
    // function.
    withFinalize[7] = recording("fin", 1, log);
    e->initializeEngine(heap, withFinalize, nullptr);
    e->finalize(heap, args);
    EXPECT_EQ(log.calls, std::vector<std::string>{"fin(ctx)"});
}

TEST_F(EngineCallbacks, SnapshotFormsAndTimers) {
    // The timer's first argument after the context has the form that onSnapshot gets in that mode.
    // In the per-message form it is the first message alone: with A and B the timer sees row:A
    // once, while onSnapshot runs for row:A and then for row:B.
    struct Case {
        const char* name;
        bool msgAsTable;
        bool byBacktester;
        bool pieces;
        std::vector<std::string> calls;
    } cases[] = {
        {"table", true, false, false, {"timer(ctx,table[A,B],void)", "snap(ctx,table[A,B],void)"}},
        {"per message", false, true, false, {"timer(ctx,row:A,void)", "snap(ctx,row:A,void)", "snap(ctx,row:B,void)"}},
        {"wrapper", false, true, true, {"timer(ctx,dict[A,B],void)", "snap(ctx,dict[A,B],void)"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        log.calls.clear();
        auto e = engine(1);
        e->config().msgAsTable = c.msgAsTable;
        e->config().createdByBacktester = c.byBacktester;
        e->config().msgAsPiecesOnSnapshot = c.pieces;
        e->initializeEngine(heap, callbacks(false, true), nullptr);
        schedule(*e, 34200000, recording("timer", 3, log));  // 09:30:00
        // Skips this form alone when the wrapper dictionary cannot be built, so the other cases of
        // the loop still count.
        if (c.pieces && notBuilt([&] { e->callbacks().snapshotMsgs().getWrapperDict(false); })) continue;
        // The snapshots handed over are those of the last quotation time (the
        // loops hand them over at the next time, the last argument). At
        // 09:29:59 the timer is not yet reached; at 09:30:00 it runs once,
        // before the first onSnapshot call, with its arguments.
        e->clock().lastMsgTime() = at(9, 29, 59);
        fillMessages(e->callbacks().snapshotMsgs(), {"A", "B"});
        // The last argument is already past 09:30:00, but the timer is judged by lastMsgTime,
        // which is still 09:29:59.
        e->handleSnapshot(heap, symbolTable({"A", "B"}), false, nullptr, nullptr, at(9, 30, 3));
        // The first hand-over's calls are dropped without a check of their own. A timer that fired
        // too early would still be noticed, because it would then be absent from the next
        // hand-over's expected calls.
        log.calls.clear();
        e->clock().lastMsgTime() = at(9, 30, 0);
        // The store is filled again because handing over a batch resets its message count outside
        // table mode, as checked below. Without the refill the second hand-over would have no
        // messages in those two forms.
        fillMessages(e->callbacks().snapshotMsgs(), {"A", "B"});
        e->handleSnapshot(heap, symbolTable({"A", "B"}), false, nullptr, nullptr, at(9, 30, 3));
        EXPECT_EQ(log.calls, c.calls);
        if (!c.msgAsTable) { EXPECT_EQ(e->callbacks().snapshotMsgs().count, 0); }
        log.calls.clear();
        e->clock().lastMsgTime() = at(9, 31, 0);
        fillMessages(e->callbacks().snapshotMsgs(), {"A"});
        e->handleSnapshot(heap, symbolTable({"A"}), false, nullptr, nullptr, at(9, 32, 0));
        // One symbol gives one onSnapshot call in each of the three forms, so a size of 2 would
        // mean the timer ran again at 09:31:00.
        EXPECT_EQ(log.calls.size(), 1u) << "the timer fires once a day";
    }

    // JIT mode hands the batch to the account kind's slot; no rows, no call.
    auto e = engine(1, 0, true);
    e->handleSnapshot(heap, symbolTable({"A"}), false, nullptr, nullptr, at(9, 30, 0));
    e->handleSnapshot(heap, symbolTable({}), false, nullptr, nullptr, at(9, 30, 0));
    // Two batches were handed over but one call is recorded, since the second table has no rows.
    // The indicator is null because no indicator engine was set up, and no callback set had to be
    // installed for this path.
    EXPECT_EQ(e->jitCalls, std::vector<std::string>{"onSnapshotJIT(null)"});
}

TEST_F(EngineCallbacks, SnapshotBars) {
    // The expected text is the onBar call alone. Its third argument is void when no indicator
    // engine is set, and otherwise takes the same form as the bars: a table with a table, a
    // dictionary with a dictionary.
    struct Case {
        const char* name;
        bool msgAsTable;
        bool kline;
        std::string onBar;
    } cases[] = {
        {"table without indicators", true, false, "bar(ctx,table[A],void)"},
        {"dictionaries without indicators", false, false, "bar(ctx,dict[A],void)"},
        {"table with indicators", true, true, "bar(ctx,table[A],table[A])"},
        {"dictionaries with indicators", false, true, "bar(ctx,dict[A],dict[A])"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        log.calls.clear();
        // Snapshot mode 1 keeps both callbacks, so one hand-over can produce an onSnapshot call
        // followed by an onBar call.
        auto e = engine(1, 1);
        e->config().msgAsTable = c.msgAsTable;
        e->config().createdByBacktester = true;  // per-message onSnapshot
        e->initializeEngine(heap, callbacks(true, true), nullptr);
        TableSP realtime = symbolTable({});
        IndicatorEngine& kline = e->indicatorInfo().snapshotKlineEngine;
        if (c.kline) {
            kline.engine = symbolTable({});  // stands for the reactive state engine: it takes the bar rows
            // The output row is put in by hand, because a plain table in the engine's place
            // computes nothing. The engine table starts empty instead, so its row count afterwards
            // shows how many bars were fed to it.
            kline.outputTable = symbolTable({"A"});
            e->ledger().realTimeTables().snapshotOhlc = realtime;
        }
        fillMessages(e->callbacks().snapshotMsgs(), {"A"});
        // The flag says that bars come with this batch. The next two arguments are the bar
        // messages for onBar and the bar rows for the indicators; here both hold one row for A.
        e->handleSnapshot(heap, symbolTable({"A"}), true, symbolTable({"A"}), symbolTable({"A"}), 0);
        const std::string onSnapshot = c.msgAsTable ? "snap(ctx,table[A],void)" : "snap(ctx,row:A,void)";
        // The whole vector is compared, so this fixes the order as well as the calls: the
        // snapshots first, then the bars.
        EXPECT_EQ(log.calls, (std::vector<std::string>{onSnapshot, c.onBar}));
        if (c.kline) {
            EXPECT_EQ(static_cast<Table*>(kline.engine.get())->rows(), 1);
            EXPECT_EQ(kline.outputTable->rows(), 0) << "the output rows are cleared";
            // The indicator row is appended to the real-time table as well, so clearing the output
            // does not lose it.
            EXPECT_EQ(realtime->rows(), 1);
        }
    }

    // Bars are announced in each of these cases, but the messages or the rows do not fit: one of
    // them is null, or two messages meet one row. The counts must agree because indicator rows are
    // matched to messages.
    struct Failure {
        const char* name;
        ConstantSP messages;
        TableSP rows;
        std::string error;
    } failures[] = {
        {"no bar messages", nullptr, symbolTable({"A"}), "[PLUGIN::BACKTEST] Can not get data for onBar."},
        {"no bar rows", symbolTable({"A"}), nullptr, "[PLUGIN::BACKTEST] Can not get data for onBar."},
        {"unequal counts", symbolTable({"A", "B"}), symbolTable({"A"}), "[PLUGIN::BACKTEST] Compute indicator failed."},
    };
    for (const Failure& f : failures) {
        SCOPED_TRACE(f.name);
        log.calls.clear();
        auto e = engine(1, 1);
        e->config().msgAsTable = true;
        e->initializeEngine(heap, callbacks(true, true), nullptr);
        // The error comes from the bar part of the hand-over. By then onSnapshot has already run,
        // so a caller cannot treat a failed batch as one the strategy has not seen.
        EXPECT_EQ(errorOf([&] { e->handleSnapshot(heap, symbolTable({"A"}), true, f.messages, f.rows, 0); }), f.error);
        EXPECT_EQ(log.calls, std::vector<std::string>{"snap(ctx,table[A],void)"}) << "onSnapshot ran first";
    }

    // At a frequency boundary onBar gets the bars without a row-count check.
    log.calls.clear();
    auto e = engine(1, 2);
    e->initializeEngine(heap, callbacks(true, false), nullptr);
    // Two messages against one row, the same mismatch that fails with "Compute indicator failed."
    // above. Here it passes, and onBar gets both symbols with a void indicator.
    e->handleOnBarOnFrequencyNonJIT(heap, symbolTable({"A", "B"}), symbolTable({"A"}));
    EXPECT_EQ(log.calls, std::vector<std::string>{"bar(ctx,dict[A,B],void)"});
}

// Checks for each argument form that the indicator reaches the callback in the same shape as the
// data beside it. Both the bar path and the snapshot path go through the same steps: feed the
// engine, read its output, call the strategy, clear the output and keep a copy in the real-time
// table.
TEST_F(EngineCallbacks, IndicatorsInEachForm) {
    struct Case {
        const char* name;
        bool bar;
        bool msgAsTable;
        bool byBacktester;
        std::vector<std::string> calls;
    } cases[] = {
        {"snapshot table", false, true, false, {"snap(ctx,table[A,B],table[A,B])"}},
        {"snapshot per message", false, false, true, {"snap(ctx,row:A,row:A)", "snap(ctx,row:B,row:B)"}},
        {"snapshot wrapper", false, false, false, {"snap(ctx,dict[A,B],dict[A,B])"}},
        {"bar table", true, true, false, {"bar(ctx,table[A,B],table[A,B])"}},
        {"bar wrapper", true, false, false, {"bar(ctx,dict[A,B],dict[A,B])"}},
    };
    IndicatorEngine probe;
    probe.engine = symbolTable({});
    MsgDict store;
    // Tries the two routines the cases depend on with empty input, on objects of its own, so no
    // engine under test is touched.
    if (notBuilt([&] { getIndicatorHelper(probe, symbolTable({}), false); }) ||
        notBuilt([&] { store.getWrapperDict(false); }))
        GTEST_SKIP() << "indicator reads or message stores are not built here";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        log.calls.clear();
        // Data type 3 takes the bar path and data type 1 the snapshot path. The callback set below
        // holds just the one that path requires.
        auto e = engine(c.bar ? 3 : 1);
        e->config().msgAsTable = c.msgAsTable;
        e->config().createdByBacktester = c.byBacktester;
        e->initializeEngine(heap, callbacks(c.bar, !c.bar), nullptr);
        IndicatorEngine& record = c.bar ? e->indicatorInfo().klineEngine : e->indicatorInfo().snapshotEngine;
        record.engine = symbolTable({});  // stands for the reactive state engine
        // One output row per symbol, in the order of the messages. The per-message form pairs them
        // row by row, so A's message must come with A's indicator and B's with B's.
        record.outputTable = symbolTable({"A", "B"});
        TableSP realtime = symbolTable({});
        (c.bar ? e->ledger().realTimeTables().ohlc : e->ledger().realTimeTables().snapshot) = realtime;
        // The cast gives both arms of the conditional the type MsgDict&, so fillMessages changes
        // the engine's own store.
        fillMessages(c.bar ? static_cast<MsgDict&>(e->callbacks().barMsgs()) : e->callbacks().snapshotMsgs(), {"A", "B"});
        if (c.bar)
            e->handleOnBarNonJIT(heap, symbolTable({"A", "B"}), 0);
        else
            e->handleSnapshot(heap, symbolTable({"A", "B"}), false, nullptr, nullptr, 0);
        EXPECT_EQ(log.calls, c.calls);
        EXPECT_EQ(static_cast<Table*>(record.engine.get())->rows(), 2) << "the batch feeds the engine";
        EXPECT_EQ(record.outputTable->rows(), 0) << "output rows are cleared after the call";
        // The real-time table started empty, so its two rows are the batch's indicator rows, one
        // for A and one for B.
        EXPECT_EQ(realtime->rows(), 2);
    }
}

// onBar of snapshot-bar mode never receives the snapshot indicator that the
// batch's onSnapshot call left in the argument vector.
TEST_F(EngineCallbacks, SnapshotBarGetsNoSnapshotIndicator) {
    auto e = engine(1, 1);
    e->config().msgAsTable = true;
    e->initializeEngine(heap, callbacks(true, true), nullptr);
    IndicatorEngine& snapshot = e->indicatorInfo().snapshotEngine;
    snapshot.engine = symbolTable({});
    snapshot.outputTable = symbolTable({"A"});
    // This probe reads through the engine's own indicator record, unlike the one in the test
    // above, so it may change the output table.
    if (notBuilt([&] { getIndicatorHelper(snapshot, symbolTable({"A"}), false); }))
        GTEST_SKIP() << "indicator reads are not built here";
    // Puts a fresh one-row output in place after the probe, so the hand-over has an indicator to
    // read whatever the probe did.
    snapshot.outputTable = symbolTable({"A"});
    // Snapshots are for A and bars for B, which makes it visible which batch reached which
    // callback. The snapshot-bar indicator engine is left unset, so void is the right third
    // argument for onBar; table[A] there would be a leftover from onSnapshot.
    e->handleSnapshot(heap, symbolTable({"A"}), true, symbolTable({"B"}), symbolTable({"B"}), 0);
    EXPECT_EQ(log.calls,
              (std::vector<std::string>{"snap(ctx,table[A],table[A])", "bar(ctx,table[B],void)"}));
}

TEST_F(EngineCallbacks, BarsAndBarTimers) {
    auto e = engine(3);
    e->config().msgAsTable = true;
    e->initializeEngine(heap, callbacks(true, false), nullptr);
    // No timer is scheduled yet, so a single onBar call is expected even though a real time is
    // passed.
    e->handleOnBarNonJIT(heap, symbolTable({"A", "B"}), at(9, 30, 0));
    EXPECT_EQ(log.calls, std::vector<std::string>{"bar(ctx,table[A,B],void)"});

    if (notBuilt([&] { e->callbacks().barMsgs().getWrapperDict(false); })) GTEST_SKIP() << "message stores are not built here";
    // A bar timer fires only at its exact time, before onBar, with dictionaries.
    log.calls.clear();
    // 34260000 is (9 * 60 + 31) * 60 * 1000.
    schedule(*e, 34260000, recording("timer", 3, log));  // 09:31:00
    fillMessages(e->callbacks().barMsgs(), {"A"});
    e->handleOnBarNonJIT(heap, symbolTable({"A"}), at(9, 30, 0));
    e->handleOnBarNonJIT(heap, symbolTable({"A"}), at(9, 31, 0));
    e->handleOnBarNonJIT(heap, symbolTable({"A"}), at(9, 31, 0));
    // Three calls at 09:30, 09:31 and 09:31 give three onBar entries and one timer entry. The
    // repeat at the same minute shows that an entry is used up once it has fired.
    EXPECT_EQ(log.calls, (std::vector<std::string>{"bar(ctx,table[A],void)", "timer(ctx,dict[A],void)",
                                                   "bar(ctx,table[A],void)", "bar(ctx,table[A],void)"}));
}

TEST_F(EngineCallbacks, OrderAndTradeCallbacks) {
    auto e = engine(3);
    // The strategy kind decides which directions are valid. Under BOND, CLOSE_LONG is refused when
    // the position is to be updated.
    e->config().strategy = BOND;
    e->initializeEngine(heap, callbacks(true, false), nullptr);
    GeneralOrderInfo order;
    order.orderId = 7;
    order.symbol = "A";
    order.direction = Direction::CLOSE_LONG;
    EXPECT_EQ(errorOf([&] { e->triggerTradeOrderCallBack(heap, order, 10.5, 0); }),
              "[PLUGIN::BACKTEST] Invalid bond order direction to update position.");
    // The refusal must come before the order is changed or the strategy is told: the status is
    // still NEW and neither onOrder nor onTrade was called.
    EXPECT_EQ(toCode(order.status), toCode(OrderStatus::NEW));
    EXPECT_TRUE(log.calls.empty());

    e->callOnOrder(heap, order);
    ASSERT_EQ(log.calls.size(), 1u);
    // The square brackets are a tuple. In this form onOrder gets its order dictionary wrapped in a
    // tuple of one, and not the dictionary itself.
    EXPECT_EQ(log.calls[0], "order(ctx,[row:A])");
}

// A whole order filled by the engine itself: its trade-details row first,
// then onOrder with the order filled, then onTrade with the fee.
TEST_F(EngineCallbacks, WholeOrderFilledByTheEngine) {
    // The probe uses an engine of its own, because a successful call may add a trade-details row,
    // and the test below expects exactly one.
    auto probe = engine(3);
    probe->setTradeDetailTable();
    GeneralOrderInfo probeOrder;
    long long seq = 0, tradeSeq = 0;
    if (notBuilt([&] {
            probe->fillPriceTradeOrRejectTradeDetail(probeOrder, false, seq, tradeSeq, 1, "", BondBilateralOrder());
        }))
        GTEST_SKIP() << "trade details are not built here";

    auto e = engine(3);
    e->setTradeDetailTable();
    std::vector<FunctionDefSP> cbs = callbacks(true, false);
    std::vector<std::string> seen;
    // createBacktestEngine's callbacks get a tuple of one dictionary.
    auto text = [](const ConstantSP& arg, const char* key) {
        // Unwraps the tuple when there is one, so the same reader works for both argument forms.
        ConstantSP dict = arg->getForm() == DF_VECTOR ? arg->get(0) : arg;
        return std::string(key) + "=" + dict->getMember(new String(key))->getString();
    };
    cbs[4] = recording("order", 2, log, [&](std::vector<ConstantSP>& args) {
        // The row count is read while onOrder is running. "details=1" therefore proves that the
        // trade-details row was written before the callback, which a check after the fill could
        // not show.
        seen.push_back("details=" + std::to_string(e->ledger().tradeDetails()->rows()) + " " + text(args[1], "status") + " " +
                       text(args[1], "tradeQty") + " " + text(args[1], "tradeValue"));
    });
    cbs[5] = recording("trade", 2, log, [&](std::vector<ConstantSP>& args) {
        seen.push_back(text(args[1], "tradePrice") + " " + text(args[1], "orderPrice") + " " +
                       text(args[1], "tradeQty") + " " + text(args[1], "totalFee"));
    });
    e->initializeEngine(heap, cbs, nullptr);
    GeneralOrderInfo order;
    order.orderId = 1;
    order.symbol = "000001.XSHE";
    order.direction = Direction::OPEN_LONG;
    order.qty = 300;
    order.price = 10.5;
    // The order is filled whole at 10.5, so the trade value is 300 * 10.5 = 3150. The fee of 1.5
    // is the fixed one that CallbackEngine gives its account.
    e->triggerTradeOrderCallBack(heap, order, 10.5, 0);
    EXPECT_EQ(seen, (std::vector<std::string>{"details=1 status=1 tradeQty=300 tradeValue=3150",
                                              "tradePrice=10.5 orderPrice=10.5 tradeQty=300 totalFee=1.5"}));
    // The caller's own order object is updated in place with the status, quantity and amount of
    // the fill.
    EXPECT_EQ(toCode(order.status), toCode(OrderStatus::FILLED));
    EXPECT_EQ(order.tradeQty, 300);
    EXPECT_DOUBLE_EQ(order.tradeAmount, 3150);
}

// Fills the engine makes itself, one after another: each onTrade sees the
// keys of setTradeDict with its own fill's values, in both argument forms
// (createBacktestEngine: a tuple of one dictionary; createBacktester: the
// dictionary), and a callback that throws leaves the next fill's call intact.
TEST_F(EngineCallbacks, EachEngineFillReachesOnTradeWithItsOwnValues) {
    auto probe = engine(3);
    probe->setTradeDetailTable();
    GeneralOrderInfo probeOrder;
    long long seq = 0, tradeSeq = 0;
    if (notBuilt([&] {
            probe->fillPriceTradeOrRejectTradeDetail(probeOrder, false, seq, tradeSeq, 1, "", BondBilateralOrder());
        }))
        GTEST_SKIP() << "trade details are not built here";

    // Lists the keys in the order the dictionary returns them. Comparing two dumps thus checks the
    // key order too, which holds as long as both dictionaries are built by the same steps.
    auto dump = [](const ConstantSP& dict) {
        std::string text;
        ConstantSP keys = dict->keys();
        for (INDEX i = 0; i < keys->size(); ++i)
            text += keys->getString(i) + "=" + dict->getMember(keys->get(i))->getString() + " ";
        return text;
    };
    struct Fill {
        long long id, qty;
        int direction;
        double price;
        const char* symbol;
        const char* label;
    };
    // The two fills differ in id, quantity, direction, price, symbol and label, so a value left
    // over from the first fill would show in the second one's text.
    const Fill fills[] = {{1, 300, 1, 10.5, "000001.XSHE", "first"}, {2, 100, 3, 11.25, "600000.XSHG", "second"}};
    for (bool byBacktester : {false, true}) {
        SCOPED_TRACE(byBacktester ? "createBacktester" : "createBacktestEngine");
        auto e = engine(3);
        e->setTradeDetailTable();
        // For onTrade the argument form is chosen by this flag on the trade data, so it is set
        // here directly and not through the config.
        e->ledger().onTradeData().createdByBacktester = byBacktester;
        std::vector<FunctionDefSP> cbs = callbacks(true, false);
        std::vector<std::string> seen;
        // Declared inside the loop, so the first fill throws once in each of the two argument
        // forms.
        bool throwOnce = true;
        cbs[5] = recording("trade", 2, log, [&](std::vector<ConstantSP>& args) {
            // ASSERT_EQ leaves just this lambda on failure, not the test. The comparison of seen
            // with expected below then fails as well, because no text was added.
            ASSERT_EQ(args[1]->getForm(), byBacktester ? DF_DICTIONARY : DF_VECTOR);
            // The text is taken during the call and before the throw. The failing fill is
            // therefore still recorded, and a later change to the dictionary cannot alter what was
            // seen.
            seen.push_back(dump(byBacktester ? args[1] : args[1]->get(0)));
            if (throwOnce) {
                throwOnce = false;
                throw RuntimeException("trade callback failed");
            }
        });
        e->initializeEngine(heap, cbs, nullptr);
        std::vector<std::string> expected;
        for (const Fill& f : fills) {
            GeneralOrderInfo order;
            order.orderId = f.id;
            order.symbol = f.symbol;
            order.label = f.label;
            order.direction = static_cast<Direction>(f.direction);
            order.qty = f.qty;
            order.price = f.price;
            order.time = at(9, 31, 0);
            const std::string error = errorOf([&] { e->triggerTradeOrderCallBack(heap, order, f.price, 0); });
            EXPECT_EQ(error, f.id == 1 ? "trade callback failed" : "<no error>");
            // The reference: setTradeDict's dictionary of the same fill.
            GeneralOrderInfo filled = order;
            // Built after the engine's call and from a copy of the order, so neither the call
            // under test nor the order is affected. The price is passed both as the trade price
            // and as the order price, and 1.5 is the fixed fee.
            expected.push_back(dump(e->ledger().onTradeData().setTradeDict(filled, f.price, order.time, f.price, f.qty, 1.5, 0,
                                                                0, e->orders().openOrders(), -1)));
        }
        EXPECT_EQ(seen, expected);
        EXPECT_NE(expected[0].find("symbol=000001.XSHE"), std::string::npos) << expected[0];
        // 100 * 11.25 = 1125. These two checks tie the dumps to known values, since comparing seen
        // with expected alone would also pass if both were wrong in the same way.
        EXPECT_NE(expected[1].find("tradeValue=1125"), std::string::npos) << expected[1];
    }
}

// initialize re-run on the first append prints nowhere; a throwing initialize
// leaves the session output and the engine's flags restored, and is not retried.
TEST_F(EngineCallbacks, MutedRerunRestoredAfterAThrow) {
    auto e = engine(3);
    std::vector<FunctionDefSP> cbs = callbacks(true, false);
    OutputSP seen;
    // Throws on each call, and first keeps the output that the session has at that moment, which
    // is compared with the usual one afterwards.
    cbs[0] = recording("init", 1, log, [&](std::vector<ConstantSP>&) {
        seen = session->getOutput();
        throw RuntimeException("init failed");
    });
    e->initializeEngine(heap, cbs, nullptr);
    OutputSP before = session->getOutput();
    // The error text is needed for two purposes, to skip and to check the message, so errorOf is
    // used here in place of notBuilt.
    std::string error = errorOf([&] { e->initAgainToSubIndicator(heap, symbolTable({"A"})); });
    if (error == "not built") GTEST_SKIP() << "the indicator re-run is not built here";
    EXPECT_EQ(error, "init failed");
    // One entry means that initialize ran in the re-run alone; installing the callbacks did not
    // call it.
    EXPECT_EQ(log.calls, std::vector<std::string>{"init(ctx)"});
    EXPECT_NE(seen.get(), before.get()) << "the re-run writes to a muted output";
    EXPECT_EQ(session->getOutput().get(), before.get());
    // The state of the re-run must be undone on the error path too: both flags are off and the
    // quotation table is released, so the next append starts from a clean state.
    EXPECT_FALSE(e->indicatorInfo().resubscribing);
    EXPECT_FALSE(e->indicatorInfo().resubscribePending);
    EXPECT_TRUE(e->indicatorInfo().quotationTable.isNull());
    // A retry would fail this test in two ways: the callback would throw again out of this
    // unguarded call, and the log would hold two entries.
    e->initAgainToSubIndicator(heap, symbolTable({"A"}));
    EXPECT_EQ(log.calls.size(), 1u) << "a later append does not retry";
}

}  // namespace
}  // namespace cbtest
