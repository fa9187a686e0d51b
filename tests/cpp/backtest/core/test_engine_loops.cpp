// The base run loops over a recording account engine: which flushes, day
// steps and context writes an append produces.
#include <thread>

#include "engine_fixture.h"

namespace bttest {
namespace {

// The loops need the quotation schema pieces and finalize; until those are
// in place the loop scenarios are skipped.
bool loopPiecesReady(Heap* heap) {
    try {
        // Three columns are not needed for the probe: the map only has to get past the point where
        // an unbuilt piece would throw.
        std::vector<ConstantSP> columns{krvtest::strings({"A"}), krvtest::longs({1}, DT_TIMESTAMP)};
        QuotationBuffer buffer;
        parseQuotationColMap(columns, STOCK, buffer, false, false, true, false, BondMarket::INTERBANK);
        RecordingEngine probe(heap, "probe", makeConfig(STOCK, 3));
        std::vector<ConstantSP> args{probe.callbacks().contextDict()};
        probe.finalize(heap, args);
        return true;
    } catch (const RuntimeException& e) {
        // Only this exact text counts as "skip". Anything else is thrown again, so that a genuine
        // failure of the column map or of finalize shows up as an error and does not silently skip
        // every loop test.
        if (std::string(e.what()) == "not built") return false;
        throw;
    }
}

class Loops : public EngineTest {
protected:
    void SetUp() override {
        // The base SetUp has to run first because the probe below already uses the fixture's heap.
        // A skip raised in SetUp keeps the test body from running.
        EngineTest::SetUp();
        if (!loopPiecesReady(heap)) GTEST_SKIP() << "quotation schema pieces not built yet";
    }
    // Appends the rows and returns the calls whose text starts with a prefix.
    std::vector<std::string> run(RecordingEngine& engine, const std::vector<Row>& rows,
                                 const std::vector<std::string>& prefixes) {
        // Clearing first means that a second run on the same engine reports only its own calls.
        // The table is laid out after the engine's own quotation buffer, so the schema has to be
        // in place before this is called. Tests that only expect an error pass no prefixes.
        engine.calls.clear();
        engine.appendQuotationMsg(heap, quotationTable(rows, engine.cursor().quotationBuffer()));
        return engine.callsOf(prefixes);
    }
    // Builds the text the recording engine logs for a snapshot flush, so both formats have to stay
    // identical. The row range is half-open, and time is the timestamp that triggered the flush,
    // not that of the rows in it: snap(0, 2, t2) covers rows 0 and 1, which are older than t2. The
    // final flush of an append has no trigger and carries 0.
    static std::string snap(int first, int end, long long time, bool barEnd = false, bool final = false,
                            long long barTime = 0) {
        return "snapshot(" + std::to_string(first) + "," + std::to_string(end) + "," + std::to_string(time) + "," +
               (barEnd ? "1" : "0") + "," + (final ? "1" : "0") + "," + std::to_string(barTime) + ")";
    }
    // Bar flushes are logged without any timestamp, so for bars the tests can only check the row
    // ranges and the final mark.
    static std::string bar(int first, int end, bool final = false) {
        return "bar(" + std::to_string(first) + "," + std::to_string(end) + "," + (final ? "1" : "0") + ")";
    }
};

// The calls that make up the course of a day. The order within this list means nothing, as results
// come back in the order the calls were made. Account hooks and the margin step are left out here
// and have a test of their own below.
const std::vector<std::string> FLOW{"snapshot", "bar", "handleAfterTrade", "updateAllDates", "updateInterestAndFee",
                                    "updateReference", "clearDataSource"};

TEST_F(Loops, SnapshotGroupsFlushAtNewTimestampAndDayAndKeepTheLastGroup) {
    auto engine = make(makeConfig(STOCK, 1));
    const long long t1 = at(JAN02, 9, 30), t2 = at(JAN02, 9, 31), t3 = at(JAN02 + 1, 9, 30);
    // Rows 0 and 1 share t1 and are flushed when row 2 brings t2; row 2 is flushed when row 3
    // brings t3. That second flush has to precede handleAfterTrade, so that the old day's rows are
    // matched before the day is settled. Only then do the dates move on, followed by a flush of
    // the empty range 3 to 3 on the new day and the final one for row 3.
    EXPECT_EQ(run(*engine, {{"A", t1}, {"B", t1}, {"A", t2}, {"A", t3}}, FLOW),
              (std::vector<std::string>{snap(0, 2, t2), snap(2, 3, t3), "handleAfterTrade(0)",
                                        "updateAllDates(" + std::to_string(JAN02 + 1) + ")", snap(3, 3, t3),
                                        snap(3, 4, 0, false, true), "clearDataSource"}));
    EXPECT_EQ(engine->clock().tradeDate(), JAN02 + 1);
    EXPECT_EQ(engine->callbacks().contextDict()->getMember(new String("tradeDate"))->getInt(), JAN02 + 1);
    EXPECT_EQ(engine->callbacks().contextDict()->getMember(new String("tradeTime"))->getLong(), t3);
    EXPECT_EQ(engine->status().snapshotTimestamp, t3);
    // The last group is matched but kept for the next append.
    EXPECT_EQ(engine->cursor().tail().quotation->size(), 1);

    // The next append hands the kept row on with its first new timestamp.
    const long long t4 = at(JAN02 + 1, 9, 31);
    // Row numbers start at 0 again with each append. The range 0 to 0 holds no row of the new
    // table, so this flush serves the kept row alone.
    EXPECT_EQ(run(*engine, {{"A", t4}}, {"snapshot"}),
              (std::vector<std::string>{snap(0, 0, t4), snap(0, 1, 0, false, true)}));
}

TEST_F(Loops, ChunksOf1024DoNotSplitATimestampGroup) {
    auto engine = make(makeConfig(STOCK, 1));
    std::vector<Row> rows;
    // Integer division puts 100 rows on each timestamp, which makes 25 groups. The chunk borders
    // at rows 1024 and 2048 fall inside the groups 1000 to 1099 and 2000 to 2099, the two that a
    // careless chunk change would split.
    for (int i = 0; i < 2500; ++i) rows.push_back({"S" + std::to_string(i % 100), at(JAN02, 9, 30) + (i / 100) * 1000});
    std::vector<std::string> expected;
    // The first 24 groups are each flushed by the timestamp of the next one, hence k + 1. The 25th
    // has no successor and is left to the final flush.
    for (int k = 0; k < 24; ++k) expected.push_back(snap(100 * k, 100 * k + 100, at(JAN02, 9, 30) + (k + 1) * 1000));
    expected.push_back(snap(2400, 2500, 0, false, true));
    EXPECT_EQ(run(*engine, rows, {"snapshot"}), expected);
}

TEST_F(Loops, WindowEdgesPerKind) {
    struct Case {
        Strategy kind;
        int dataType;
        long long inside;   // last in-window time of the end date
        long long outside;  // first time past it
    };
    // The end of the window is inclusive to the millisecond: 15:30:00.000 still counts and
    // 15:30:00.001 does not. The third case repeats the stock edge for the bar loop, which is
    // separate code.
    const Case cases[] = {
        {STOCK, 1, at(JAN31, 15, 30), at(JAN31, 15, 30, 0, 1)},
        {BOND, 2, at(JAN31, 20, 0), at(JAN31, 20, 0, 0, 1)},
        {STOCK, 4, at(JAN31, 15, 30), at(JAN31, 15, 30, 0, 1)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.kind) + "/" + std::to_string(c.dataType));
        auto engine = make(makeConfig(c.kind, c.dataType));
        const bool isBar = c.dataType == 4;
        // Row 1 at midnight of the first date is already inside, so ranges start at 1. Rows 1 and
        // 2 lie on different days, which explains the empty range 2 to 2 after the day change.
        // Rows past the end are never part of a range, but the final flush and clearDataSource
        // still take place.
        auto flushes = run(*engine,
                           {{"A", at(JAN02 - 1, 10, 0)}, {"A", at(JAN02, 0, 0)}, {"A", c.inside}, {"A", c.outside},
                            {"A", c.outside + 1000}},
                           {isBar ? "bar" : "snapshot", "clearDataSource"});
        // Row 0 is before the window; rows 3 and 4 after it; the final flush ends at row 3.
        if (isBar)
            EXPECT_EQ(flushes, (std::vector<std::string>{bar(1, 2), bar(2, 2), bar(2, 3, true), "clearDataSource"}));
        else
            EXPECT_EQ(flushes, (std::vector<std::string>{snap(1, 2, c.inside), snap(2, 2, c.inside),
                                                         snap(2, 3, 0, false, true), "clearDataSource"}));
    }
}

TEST_F(Loops, FuturesTestTheTradeDateAgainstTheDateWindow) {
    auto engine = make(makeConfig(FUTURES_ACCOUNT, 1));
    // A night-session row of the first trade date has the previous calendar day.
    auto flushes = run(*engine,
                       {{"F", at(JAN02 - 2, 21, 0), JAN02 - 1}, {"F", at(JAN02 - 1, 21, 0), JAN02},
                        {"F", at(JAN02, 9, 0), JAN02}},
                       {"snapshot"});
    EXPECT_EQ(flushes, (std::vector<std::string>{snap(1, 2, at(JAN02, 9, 0)), snap(2, 3, 0, false, true)}));
    EXPECT_EQ(engine->clock().tradeDate(), JAN02);
}

TEST_F(Loops, EndMarkerFirstEndsTheBacktestAndLaterRowsAreIgnored) {
    for (int dataType : {1, 4}) {
        SCOPED_TRACE(dataType);
        auto engine = make(makeConfig(STOCK, dataType));
        std::vector<Row> rows{{"END", 0}};
        // With 1500 rows after the marker the table exceeds one chunk of 1024, so the rows have to
        // stay ignored beyond the chunk in which the marker was found.
        for (int i = 0; i < 1500; ++i) rows.push_back({"A", at(JAN02, 9, 30) + i});
        auto calls = run(*engine, rows, FLOW);
        // The marker closes the day with an empty flush, which in the snapshot loop is flagged as
        // a bar end but not as final, and then with the settlement. FLOW also covers
        // clearDataSource, so its absence here is part of the expectation.
        EXPECT_EQ(calls, (std::vector<std::string>{dataType == 1 ? snap(0, 0, 0, true) : bar(0, 0),
                                                   "handleAfterTrade(0)"}));
        EXPECT_EQ(columnOf(engine->status().getStatusTable(), "status"), "END");
        EXPECT_TRUE(engine->status().isEnded);
    }
}

TEST_F(Loops, ZeroTimestampIsRefusedEvenBeforeTheWindow) {
    for (int dataType : {1, 3}) {
        auto engine = make(makeConfig(STOCK, dataType));
        // A timestamp of 0 lies long before the window, where rows are normally skipped without a
        // word. The error therefore proves that the zero check comes ahead of the window check.
        // Only the end marker row may carry a 0.
        EXPECT_EQ(krvtest::errorOf([&] { run(*engine, {{"A", 0}}, {}); }),
                  "[PLUGIN::BACKTEST] Quotation timestamp can'te be zero.");
    }
}

TEST_F(Loops, CallbackForSnapshotOneClosesBarsAfterTheBoundary) {
    BacktestConfig config = makeConfig(STOCK, 1);
    auto engine = make(config);
    // The mode is written straight to the cursor, without initBacktest, and the schema is set
    // again afterwards, before run lays out the table from it.
    engine->cursor().snapshotMode().callbackForSnapshot = 1;
    engine->cursor().snapshotMode().frequency = 60000;
    engine->setQuotationSchema();
    const long long t0 = at(JAN02, 9, 30), t1 = at(JAN02, 9, 30, 59, 999), t2 = at(JAN02, 9, 31),
                    t3 = at(JAN02, 9, 31, 0, 1);
    // A row exactly on the boundary still belongs to the bar that ends there. So t2, 09:31:00.000,
    // does not close the bar; t3, one millisecond later, does, and the flush of row 2 carries the
    // bar end flag and bar time t2. Each timestamp still gets a flush of its own in this mode.
    EXPECT_EQ(run(*engine, {{"A", t0}, {"A", t1}, {"A", t2}, {"A", t3}}, {"snapshot"}),
              (std::vector<std::string>{snap(0, 1, t1), snap(1, 2, t2), snap(2, 3, t3, true, false, t2),
                                        snap(3, 4, 0, false, true)}));
    EXPECT_EQ(engine->callbacks().contextDict()->getMember(new String("barTime"))->getLong(), t2);
}

TEST_F(Loops, CallbackForSnapshotTwoHandsRowsOnOnlyAtBoundaries) {
    auto engine = make(makeConfig(STOCK, 1));
    engine->cursor().snapshotMode().callbackForSnapshot = 2;
    engine->cursor().snapshotMode().frequency = 60000;
    engine->setQuotationSchema();
    const long long t0 = at(JAN02, 9, 30), t1 = at(JAN02, 9, 30, 30), t2 = at(JAN02, 9, 31, 0, 1);
    // Rows 0 and 1 have different timestamps but leave in one flush, because nothing is handed on
    // until a row passes the 09:31 boundary. The bar time is the boundary itself, not t2, and the
    // bar end flag stays down in this mode.
    EXPECT_EQ(run(*engine, {{"A", t0}, {"B", t1}, {"A", t2}}, {"snapshot"}),
              (std::vector<std::string>{snap(0, 2, t2, false, false, at(JAN02, 9, 31)), snap(2, 3, 0, false, true)}));
}

TEST_F(Loops, CreditCalendarCatchUpFromFridayToMonday) {
    // JAN02 is Tuesday, 2 January 2024, so these are the 5th and the 8th.
    const int friday = JAN02 + 3, monday = JAN02 + 6;
    auto engine = make(makeConfig(SECURITIES_CREDIT, 1));
    engine->cursor().tradingCalendar() = krvtest::ints({friday, monday}, DT_DATE);
    auto calls = run(*engine, {{"A", at(friday, 10, 0)}, {"A", at(monday, 10, 0)}}, FLOW);
    // Friday is settled before anything of Monday begins. The two updateInterestAndFee calls match
    // the 6th and 7th, the calendar days in between without trading. They come after the dates
    // have moved on and before Monday's reference data is refreshed and its first flush happens.
    EXPECT_EQ(calls, (std::vector<std::string>{"updateReference(" + std::to_string(friday) + ")",
                                               snap(0, 1, at(monday, 10, 0)), "handleAfterTrade(0)",
                                               "updateAllDates(" + std::to_string(monday) + ")", "updateInterestAndFee",
                                               "updateInterestAndFee",
                                               "updateReference(" + std::to_string(monday) + ")",
                                               snap(1, 1, at(monday, 10, 0)), snap(1, 2, 0, false, true),
                                               "clearDataSource"}));
}

TEST_F(Loops, CreditCalendarErrors) {
    struct Case {
        std::vector<int> calendar;
        std::vector<int> days;
        std::string error;
    };
    // Three rules for the calendar of a credit engine: it may not be empty, its first day has to
    // be the day of the first quotation (here the 4th against the 5th), and each later day has to
    // be in it (the 9th is missing from the 5th and 8th). Data type 3 sends these cases through
    // the bar loop, while the test above used snapshots.
    const Case cases[] = {
        {{}, {JAN02 + 3}, "[PLUGIN::BACKTEST] The num of trade days can't be zero"},
        {{JAN02 + 2}, {JAN02 + 3},
         "[PLUGIN::BACKTEST] The date of first quotation should be the same with first trade date, can't be empty."},
        {{JAN02 + 3, JAN02 + 6}, {JAN02 + 3, JAN02 + 7}, "[PLUGIN::BACKTEST] Invalid trade date: 2024.01.09."},
    };
    for (const Case& c : cases) {
        auto engine = make(makeConfig(SECURITIES_CREDIT, 3));
        engine->cursor().tradingCalendar() = krvtest::ints(c.calendar, DT_DATE);
        std::vector<Row> rows;
        for (int day : c.days) rows.push_back({"A", at(day, 15, 0)});
        EXPECT_EQ(krvtest::errorOf([&] { run(*engine, rows, {}); }), c.error);
    }
}

TEST_F(Loops, BarDatesMustIncrease) {
    auto engine = make(makeConfig(STOCK, 4));
    // Both days lie inside the window, so neither row is skipped beforehand and the step back from
    // the 3rd to the 2nd is what raises the error.
    EXPECT_EQ(krvtest::errorOf([&] { run(*engine, {{"A", at(JAN02 + 1, 15, 0)}, {"A", at(JAN02, 15, 0)}}, {}); }),
              "[PLUGIN::BACKTEST] The dates of quotation must be increasive.");
}

TEST_F(Loops, MinuteBarsFlushOnceEveryUniverseSymbolHasItsBar) {
    auto engine = make(makeConfig(STOCK, 3));
    engine->universe() = {"A", "B"};
    const long long m1 = at(JAN02, 9, 31), m2 = at(JAN02, 9, 32);
    // C is outside the universe: it neither completes the minute nor is handed on twice.
    EXPECT_EQ(run(*engine, {{"A", m1}, {"C", m1}, {"B", m1}, {"A", m2}}, {"bar"}),
              (std::vector<std::string>{bar(0, 3), bar(3, 3), bar(3, 4, true)}));
}

TEST_F(Loops, RowsBeforeTheWindowAdvanceTheSourceCache) {
    auto engine = make(makeConfig(STOCK, 1));
    // 1030 rows make one full block of 1024 and a rest of 6, hence two calls. The argument is the
    // row total in both, not the block length. With every row skipped, not even a final flush is
    // made.
    std::vector<Row> rows(1030, Row{"A", at(JAN02 - 1, 10, 0)});
    // Skipped rows never reach a flush; the source caches its next block when
    // the skipped row is the last cached one (rows 1023 and 1029).
    auto calls = run(*engine, rows, {"cacheDataFromSource", "snapshot"});
    EXPECT_EQ(calls, (std::vector<std::string>{"cacheDataFromSource(1030)", "cacheDataFromSource(1030)"}));
}

TEST_F(Loops, AStopFromAnotherThreadEndsTheAppend) {
    // The flag has to be honoured with and without JIT, so both settings are run.
    for (bool jit : {false, true}) {
        BacktestConfig config = makeConfig(STOCK, 1);
        config.isJIT = jit;
        auto engine = make(config);
        std::thread stopper([&] { engine->status().forceStop.store(true); });
        // Joining before the append guarantees that the flag is already set, which keeps the
        // outcome independent of thread timing.
        stopper.join();
        EXPECT_EQ(krvtest::errorOf([&] { run(*engine, {{"A", at(JAN02, 9, 30)}}, {}); }),
                  "[PLUGIN::BACKTEST] Engine has been stopped by other thread.");
        // Although the append ends in an exception, the engine may not stay marked as running.
        EXPECT_FALSE(engine->isRunning());
    }
}

}  // namespace
}  // namespace bttest

namespace bttest {
namespace {

// Per-kind day hooks of the loops: which kinds call the account hooks, the
// margin step and the reference refresh, in which loop.
TEST_F(Loops, DayHooksPerKindAndLoop) {
    const int d1 = JAN02, d2 = JAN02 + 1;
    struct Case {
        Strategy kind;
        int dataType;
        int callbackForSnapshot;
        // Passed to setReferenceDataChanged before the append. It stands for the mark that asks
        // for a refresh of the reference data.
        bool referenceChanged;
        std::vector<std::string> expected;
    };
    const std::string D1 = std::to_string(d1), D2 = std::to_string(d2);
    const std::string T1 = std::to_string(at(d1, 9, 31)), T2 = std::to_string(at(d2, 9, 31));
    const std::vector<std::string> HOOKS{"updateAccountDate", "updateAccountLastMsgTime", "computeMaxMarginRatio",
                                         "updateReference"};
    // The two rows fall on consecutive days, so each list shows the first day and one day change.
    // For multi-asset snapshots the margin step appears once, after the date has moved to D2 and
    // before the message time becomes T2. A mark is used up by the first refresh: marked cases
    // list updateReference for D1 only, whereas futures bars refresh on both days without a mark.
    const Case cases[] = {
        // Multi-asset snapshots: account hooks and the margin step on every row.
        {MULTI_ASSET, 1, 0, false,
         {"updateAccountDate(" + D1 + ")", "updateAccountLastMsgTime(" + T1 + ")", "updateAccountDate(" + D2 + ")",
          "computeMaxMarginRatio", "updateAccountLastMsgTime(" + T2 + ")"}},
        // The frequency loop calls the account hooks too, but no margin step.
        {MULTI_ASSET, 1, 2, false,
         {"updateAccountDate(" + D1 + ")", "updateAccountLastMsgTime(" + T1 + ")", "updateAccountDate(" + D2 + ")",
          "updateAccountLastMsgTime(" + T2 + ")"}},
        {FUTURES_ACCOUNT, 1, 2, false, {"computeMaxMarginRatio"}},
        // Bars: futures refresh reference data every day, multi-asset only when marked.
        {FUTURES_ACCOUNT, 3, 0, false, {"updateReference(" + D1 + ")", "updateReference(" + D2 + ")"}},
        {MULTI_ASSET, 3, 0, true,
         {"updateAccountDate(" + D1 + ")", "updateReference(" + D1 + ")", "updateAccountLastMsgTime(" + T1 + ")",
          "updateAccountDate(" + D2 + ")", "updateAccountLastMsgTime(" + T2 + ")"}},
        // Snapshots refresh when marked, for every kind.
        {STOCK, 1, 0, true, {"updateReference(" + D1 + ")"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.kind) + "/" + std::to_string(c.dataType) + "/" +
                     std::to_string(c.callbackForSnapshot));
        auto engine = make(makeConfig(c.kind, c.dataType));
        engine->cursor().snapshotMode().callbackForSnapshot = c.callbackForSnapshot;
        // The frequency is set for mode 0 as well. initBacktest would refuse that pair, but the
        // loops are driven here without it, and the expected calls of mode 0 show no effect.
        engine->cursor().snapshotMode().frequency = 60000;
        engine->setQuotationSchema();
        engine->setReferenceDataChanged(c.referenceChanged);
        // Both rows carry an explicit trade date as their third value, since futures engines take
        // the day from there and not from the timestamp.
        EXPECT_EQ(run(*engine, {{"A", at(d1, 9, 31), d1}, {"A", at(d2, 9, 31), d2}}, HOOKS), c.expected);
    }
}

TEST_F(Loops, TickRowsOfTheLastGroupAreKeptBySourceType) {
    auto engine = make(makeConfig(STOCK, 6));
    const long long t1 = at(JAN02, 9, 30), t2 = at(JAN02, 9, 31);
    std::vector<Row> rows{{"A", t1}, {"A", t2}, {"B", t2}, {"C", t2}};
    TableSP table = quotationTable(rows, engine->cursor().quotationBuffer());
    // The kind of each row: entrust 0, trade 1, snapshot 2.
    std::vector<ConstantSP> columns;
    std::vector<std::string> names;
    for (INDEX i = 0; i < table->columns(); ++i) {
        names.push_back(table->getColumnName(i));
        // Only the sourceType column is swapped; names and order stay as the schema laid them out,
        // so the append still finds each column where it expects it.
        columns.push_back(names.back() == "sourceType" ? krvtest::ints({0, 0, 1, 2}) : table->getColumn(i));
    }
    engine->appendQuotationMsg(heap, Util::createTable(names, columns));
    // Tick data of this type runs through the bar hook. Row 0 leaves when t2 arrives, and rows 1
    // to 3 form the last group.
    EXPECT_EQ(engine->callsOf({"bar"}), (std::vector<std::string>{bar(0, 1), bar(1, 4, true)}));
    // Stops the test here if nothing was kept, since the next lines reach through the handle.
    ASSERT_FALSE(engine->cursor().tickIndex().lastEntrustTb.isNull());
    // Exactly one A proves that the kept entrust is row 1: had row 0 of the earlier timestamp been
    // kept too, the column would hold two.
    EXPECT_EQ(krvtest::texts(engine->cursor().tickIndex().lastEntrustTb->getColumn(0)), (std::vector<std::string>{"A"}));
    EXPECT_EQ(krvtest::texts(engine->cursor().tickIndex().lastTradeTb->getColumn(0)), (std::vector<std::string>{"B"}));
    EXPECT_EQ(krvtest::texts(engine->cursor().tickIndex().lastSnapshotTb->getColumn(0)), (std::vector<std::string>{"C"}));
}

TEST_F(Loops, UniverseLimitsTheKeptRows) {
    auto engine = make(makeConfig(STOCK, 4));
    engine->universe() = {"A"};
    const long long t = at(JAN02, 15, 0);
    // Both rows share one timestamp and so form the last group together. B is dropped from the
    // tail only because it is outside the universe.
    run(*engine, {{"A", t}, {"B", t}}, {});
    EXPECT_EQ(krvtest::texts(engine->cursor().tail().quotation->getColumn(0)), (std::vector<std::string>{"A"}));
}

}  // namespace
}  // namespace bttest

namespace bttest {
namespace {

// An engine whose kind set no quotation schema for its data type refuses an
// append before it binds the table or touches its tail.
TEST_F(Loops, AnEngineWithoutAQuotationSchemaRefusesTheAppend) {
    // Data types 1 and 4 cover the snapshot loop and the bar loop.
    for (int dataType : {1, 4}) {
        SCOPED_TRACE(dataType);
        auto engine = make(makeConfig(STOCK, dataType));
        TableSP table = quotationTable({{"A", at(JAN02, 9, 30)}}, engine->cursor().quotationBuffer());
        // The schema is wiped only after the table has been laid out from it. For the same reason
        // the append is called directly and not through run, which would build its table from the
        // emptied buffer.
        engine->cursor().quotationBuffer() = QuotationBuffer();
        EXPECT_EQ(krvtest::errorOf([&] { engine->appendQuotationMsg(heap, table); }),
                  "[PLUGIN::BACKTEST] The quotation schema of the engine is not set.");
        EXPECT_TRUE(engine->callsOf({"setDataSource", "snapshot", "bar"}).empty());
        EXPECT_TRUE(engine->cursor().tail().quotation.isNull());
    }
}

// The column map never reads past the schema's names or the table's columns.
TEST(QuotationColumnMapBounds, ShortSchemaOrTableFails) {
    // These cases need no engine, only a buffer and a column list, so the test uses no fixture and
    // is not subject to the skip in SetUp.
    struct Case {
        const char* what;
        std::vector<std::string> schema;  // empty: no schema set
        Strategy kind;
        bool byName;
        int tableColumns;
        std::string error;
    };
    const std::string p = "[PLUGIN::BACKTEST] ";
    // By name, the length of the schema is what counts; by position, that of the table. Indices
    // start at 0: a stock needs columns 0 to 2, while futures and options also need the trading
    // day in column 3. That is why three columns are too few for options and four are enough for
    // futures.
    const std::vector<Case> cases = {
        {"no schema by name", {}, STOCK, true, 3, p + "The quotation schema of the engine is not set."},
        {"no trading day in schema", {"symbol", "symbolSource", "timestamp"}, FUTURES_ACCOUNT, true, 3,
         p + "The quotation schema has no column 3."},
        {"no time column in schema", {"symbol", "symbolSource"}, STOCK, true, 2,
         p + "The quotation schema has no column 2."},
        {"short table by position", {}, STOCK, false, 2, p + "The quotation table has no column 2."},
        {"short table with trading day", {}, OPTION_ACCOUNT, false, 3, p + "The quotation table has no column 3."},
        {"enough by position", {}, FUTURES_ACCOUNT, false, 4, "<no error>"},
    };
    for (const Case& c : cases) {
        QuotationBuffer buffer;
        std::vector<ConstantSP> columns;
        for (int i = 0; i < c.tableColumns; ++i) columns.push_back(krvtest::strings({"A"}));
        if (!c.schema.empty()) {
            buffer.setSchema(c.schema, std::vector<DATA_TYPE>(c.schema.size(), DT_STRING), false);
            // The name lookup is filled by hand alongside the schema, each name at its own
            // position, so that the names present can be found and the failure comes from the
            // missing one. The column types play no part here and are all STRING.
            for (size_t i = 0; i < c.schema.size(); ++i) buffer.nameToIdx[c.schema[i]] = static_cast<int>(i);
        }
        // errorOf gives "<no error>" when nothing is thrown, which lets the accepted case share
        // this comparison with the refusals.
        EXPECT_EQ(krvtest::errorOf([&] { parseQuotationColMap(columns, c.kind, buffer, c.byName, true, false, false, BondMarket::INTERBANK); }),
                  c.error)
            << c.what;
    }
}

}  // namespace
}  // namespace bttest
