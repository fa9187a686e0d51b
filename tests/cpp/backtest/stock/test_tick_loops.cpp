// The run loop of the tick data types 5 and 6: batches by timestamp or by
// frequency period, snapshot stamping, rows carried to the next table, and
// the previous closes handed to the Shenzhen engine.
#include <algorithm>

#include "backtest/stock/tick_fixture.h"
#include "krv/matching_engine.h"
#include "Stock/StockTickEngine.h"

namespace sttest {
namespace {

using TickLoops = TickTest;

TEST_F(TickLoops, DataType6BatchesRowsOfOneTimestamp) {
    ConstantSP handle = createTick("stockb_t6_batches", tickConfig(6, 0));
    const long long t0 = atMs(JAN02, 10, 0, 0);
    append(handle, tickTable({{"600000.XSHG", t0, 0},
                              {"600001.XSHG", t0, 1, 0},
                              {"600000.XSHG", t0, 2},
                              {"600000.XSHG", t0 + 500, 0},
                              {"600000.XSHG", t0 + 500, 0},
                              {"END", t0 + 900}},
                             true));
    // The first three rows go out when the fourth arrives: entrust rows,
    // trade rows, then snapshot rows; END flushes the last batch.
    EXPECT_EQ(calls, (std::vector<Call>{{"onTick", 1}, {"onTick", 1}, {"onSnapshot", 1}, {"onTick", 2}}));
    EXPECT_EQ(log.back(), "finalize");
}

TEST_F(TickLoops, DictionaryMessagesMapEachSymbolToItsRow) {
    ConstantSP handle = createTick("stockb_t6_dicts", tickConfig(6, 0, false));
    const long long t0 = atMs(JAN02, 10, 0, 0);
    append(handle, tickTable({{"600000.XSHG", t0, 0, 2, 10.0, 100, 1, 0, 1, 11},
                              {"600001.XSHG", t0, 0, 2, 10.0, 100, 2, 0, 1, 12},
                              {"600000.XSHG", t0, 2, 0, 0, 0, 0, 0, 1, 13, 10.5},
                              {"END", t0 + 1}},
                             true));
    ASSERT_EQ(calls, (std::vector<Call>{{"onTick", 2}, {"onSnapshot", 1}}));
    EXPECT_EQ(seqNums, (std::vector<long long>{11, 12, 13}));
    EXPECT_EQ(engineOf(handle).lastPrices().at("600000.XSHG"), 10.5);
}

TEST_F(TickLoops, DictionaryMessagesReadRowsPastTheFirstBlock) {
    ConstantSP handle = createTick("stockb_t6_dict_blocks", tickConfig(6, 0, false));
    const long long t0 = atMs(JAN02, 10, 0, 0);
    std::vector<TickRow> rows;
    for (int i = 0; i < 1100; ++i) rows.push_back({"600000.XSHG", t0 + i, 0, 2, 10.0, 100, i + 1, 0, 1, i + 1});
    rows.push_back({"END", t0 + 2000});
    append(handle, tickTable(rows, true));
    ASSERT_EQ(seqNums.size(), 1100u);
    EXPECT_EQ(seqNums[1023], 1024);
    EXPECT_EQ(seqNums[1099], 1100);
}

TEST_F(TickLoops, DataType5StampsSnapshotsWithThePeriodEnd) {
    ConstantSP handle = createTick("stockb_t5_stamps", tickConfig(5, 3000));
    const long long t = atMs(JAN02, 10, 0, 3);
    // After the day's first row, 10:00:03.000 closes the period that ends
    // there; 10:00:03.001 opens the next.
    append(handle, tickTable({{"600000.XSHG", t - 1000, 0, 2, 9.9, 100, 1, 0, 1, 1},
                              {"600000.XSHG", t, 0, 2, 10.0, 100, 2, 0, 1, 2},
                              {"600000.XSHG", t + 1, 0, 2, 10.5, 100, 0, 3, 2, 3}},
                             false));
    ASSERT_EQ(calls, (std::vector<Call>{{"onTick", 2}, {"onSnapshot", 1}}));
    TableSP snapshot = messages[1].staticCast<Table>();
    // The period (09:59:57, 10:00:03] is stamped with its end: the book it shows is of that time.
    EXPECT_EQ(snapshot->getColumn("timestamp")->getLong(0), t);
    EXPECT_EQ(snapshot->getColumn("symbol")->getString(0), "600000.XSHG");
    // An earlier time inside the same period is accepted; an earlier period is not.
    calls.clear();
    append(handle, tickTable({{"600000.XSHG", t + 1000, 0, 2, 10.0, 100, 4, 0, 1, 4}}, false));
    append(handle, tickTable({{"600000.XSHG", t + 500, 0, 2, 10.0, 100, 5, 0, 1, 5}}, false));
    EXPECT_TRUE(calls.empty());
    EXPECT_EQ(appendError(handle, tickTable({{"600000.XSHG", t - 2999, 0, 2, 10.0, 100, 6, 0, 1, 6}}, false)),
              "[PLUGIN::BACKTEST] The timestamp of quotation must be incremental.");
}

// A day's first rows exactly on a multiple of the frequency open the period
// that ends one frequency later, as the simulator's snapshot schedule, which
// starts afresh each day, has it; rows at that same time join them, and a
// later row exactly on a multiple still closes the period that ends there.
TEST_F(TickLoops, DataType5DayFirstRowsOnABoundaryOpenTheNextPeriod) {
    ConstantSP handle = createTick("stockb_t5_day_first", tickConfig(5, 3000));
    const long long t = atMs(JAN02, 10, 0, 0);
    const long long u = atMs(JAN02 + 1, 10, 0, 0);
    const std::string sh = "600000.XSHG";
    append(handle, tickTable({{sh, t, 0, 2, 10.0, 100, 1, 0, 1, 1},
                              {sh, t, 0, 2, 10.1, 100, 2, 0, 1, 2},
                              {sh, t + 3000, 0, 2, 10.2, 100, 3, 0, 1, 3},
                              {sh, t + 3001, 0, 2, 10.3, 100, 4, 0, 1, 4},
                              {sh, u, 0, 2, 11.0, 100, 5, 0, 1, 5},
                              {sh, u, 0, 2, 11.1, 100, 6, 0, 1, 6},
                              {sh, u + 1, 0, 2, 11.2, 100, 7, 0, 1, 7},
                              {"END", u + 5000}},
                             false));
    ASSERT_EQ(calls, (std::vector<Call>{{"onTick", 3}, {"onSnapshot", 1}, {"onTick", 1}, {"onSnapshot", 1},
                                        {"onTick", 3}, {"onSnapshot", 1}}));
    auto stampAndBid = [&](size_t i) {
        TableSP m = messages[i].staticCast<Table>();
        return std::make_pair(m->getColumn("timestamp")->getLong(0),
                              krvtest::texts(m->getColumn("bidPrice")->get(0))[0]);
    };
    EXPECT_EQ(stampAndBid(1), std::make_pair(t + 3000, std::string("10.2")));
    EXPECT_EQ(stampAndBid(3), std::make_pair(t + 6000, std::string("10.3")));
    // The next day's book starts afresh, and so does its schedule.
    EXPECT_EQ(stampAndBid(5), std::make_pair(u + 3000, std::string("11.2")));
    // A row at the first time in a later table joins the first period; one
    // before it goes back past that period's start.
    ConstantSP back = createTick("stockb_t5_day_first_back", tickConfig(5, 3000));
    append(back, tickTable({{sh, t, 0, 2, 10.0, 100, 1, 0, 1, 1}}, false));
    append(back, tickTable({{sh, t, 0, 2, 10.1, 100, 2, 0, 1, 2}}, false));
    EXPECT_EQ(appendError(back, tickTable({{sh, t - 1, 0, 2, 10.0, 100, 3, 0, 1, 3}}, false)),
              "[PLUGIN::BACKTEST] The timestamp of quotation must be incremental.");
}

// A period's table message is the strategy's to keep: a kept message, or a
// column taken from one, keeps its rows through the later periods, also
// past the point where the engine starts new columns for its snapshot rows.
TEST_F(TickLoops, KeptSnapshotMessagesKeepTheirRows) {
    ConstantSP handle = createTick("stockb_t5_kept", tickConfig(5, 1000));
    const long long t = atMs(JAN02, 10, 0, 0, 500);
    std::vector<TickRow> rows;
    for (int k = 0; k < 4; ++k)
        rows.push_back({"600000.XSHG", t + 1000 * k, 0, 2, 10.0 - 0.01 * k, 100, k + 1, 0, 1, k + 1});
    append(handle, tickTable(rows, false));
    auto describe = [](const ConstantSP& message) {
        TableSP m = message.staticCast<Table>();
        EXPECT_EQ(m->rows(), 1);
        return m->getColumn("timestamp")->get(0)->getString() + " " +
               krvtest::texts(m->getColumn("bidPrice")->get(0))[0];
    };
    std::vector<std::string> seen;
    for (size_t i = 0; i < calls.size(); ++i)
        if (calls[i].name == "onSnapshot") seen.push_back(describe(messages[i]));
    EXPECT_EQ(seen, (std::vector<std::string>{"2024.01.02T10:00:01.000 10", "2024.01.02T10:00:02.000 10",
                                              "2024.01.02T10:00:03.000 10"}));
    // A column of the first message of the next append kept, and every
    // message; the periods run past PERIOD_RUN_ROWS rows.
    messages.clear();
    std::vector<ConstantSP> kept;
    ConstantSP keptTimes;
    onSnapshotHook = [&] {
        kept.push_back(messages.back());
        if (keptTimes.isNull()) keptTimes = messages.back().staticCast<Table>()->getColumn("timestamp");
        messages.clear();
    };
    const int periods = static_cast<int>(StockBacktestEngine::PERIOD_RUN_ROWS) + 10;
    rows.clear();
    for (int k = 4; k < 4 + periods; ++k)
        rows.push_back({"600000.XSHG", t + 1000LL * k, 0, 2, 9.9, 100, k + 1, 0, 1, k + 1});
    append(handle, tickTable(rows, false));
    ASSERT_EQ(kept.size(), static_cast<size_t>(periods));
    EXPECT_EQ(keptTimes->size(), 1);
    EXPECT_EQ(keptTimes->get(0)->getString(), "2024.01.02T10:00:04.000");
    for (size_t k = 0; k < kept.size(); ++k) {
        TableSP m = kept[k].staticCast<Table>();
        ASSERT_EQ(m->rows(), 1) << k;
        EXPECT_EQ(m->getColumn("timestamp")->getLong(0), atMs(JAN02, 10, 0, 4) + 1000LL * static_cast<long long>(k))
            << k;
    }
    EXPECT_EQ(describe(kept[0]), "2024.01.02T10:00:04.000 10");
}

// Dictionary messages are copies of the period table's rows: one kept keeps
// its values while the table is refilled for the later periods.
TEST_F(TickLoops, KeptSnapshotDictionariesKeepTheirValues) {
    ConstantSP handle = createTick("stockb_t5_kept_dict", tickConfig(5, 1000, false));
    const long long t = atMs(JAN02, 10, 0, 0, 500);
    std::vector<ConstantSP> kept;
    onSnapshotHook = [&] {
        kept.push_back(messages.back());
        messages.clear();
    };
    std::vector<TickRow> rows;
    for (int k = 0; k < 5; ++k)
        rows.push_back({"600000.XSHG", t + 1000 * k, 0, 2, 10.0 - 0.01 * k, 100, k + 1, 0, 1, k + 1});
    append(handle, tickTable(rows, false));
    ASSERT_EQ(kept.size(), 4u);
    for (size_t k = 0; k < kept.size(); ++k) {
        ConstantSP row = kept[k]->get(new String("600000.XSHG"));
        ASSERT_FALSE(row.isNull());
        EXPECT_EQ(row->get(new String("timestamp"))->getString(),
                  "2024.01.02T10:00:0" + std::to_string(k + 1) + ".000");
    }
}

// The simulator engines' own snapshot rows (one per interval, never read by
// the backtest) are not kept.
TEST_F(TickLoops, SimulatorSnapshotRowsAreNotKept) {
    ConstantSP handle = createTick("stockb_sim_rows", tickConfig(5, 1000));
    const long long t = atMs(JAN02, 10, 0, 0, 500);
    std::vector<TickRow> rows;
    for (int k = 0; k < 10; ++k) rows.push_back({"600000.XSHG", t + 1000 * k, 0, 2, 10.0, 100, k + 1, 0, 1, k + 1});
    append(handle, tickTable(rows, false));
    StockBacktestEngine& e = engineOf(handle);
    ASSERT_NE(e.xshgTickSimulator(), nullptr);
    // At most the row the records after the last period wrote, not one per second.
    EXPECT_LE(e.xshgTickSimulator()->getArgument().outputTables.snapshotOutput->rows(), 1);
    EXPECT_EQ(std::count(calls.begin(), calls.end(), Call{"onSnapshot", 1}), 9);
}

TEST_F(TickLoops, UndispatchedRowsAreCarriedToTheNextTable) {
    ConstantSP handle = createTick("stockb_t6_carry", tickConfig(6, 0));
    const long long t0 = atMs(JAN02, 10, 0, 0);
    append(handle, tickTable({{"600000.XSHG", t0, 0}, {"600001.XSHG", t0, 0}}, true));
    EXPECT_TRUE(calls.empty());
    // The first batch of the next table starts with the carried rows.
    append(handle, tickTable({{"600002.XSHG", t0 + 10, 0}, {"END", t0 + 20}}, true));
    ASSERT_EQ(calls, (std::vector<Call>{{"onTick", 2}, {"onTick", 1}}));
    TableSP carried = messages[0].staticCast<Table>();
    // The carried table handed out is emptied once its callback has returned.
    EXPECT_EQ(carried->rows(), 0);
    EXPECT_EQ(engineOf(handle).cursor().tickIndex().lastEntrustTb->rows(), 0);
}

TEST_F(TickLoops, PreviousClosesFollowTheTradeDate) {
    const int JAN03 = JAN02 + 1;
    DictionarySP cfg = tickConfig(6, 0);
    TableSP prev = Util::createTable({"symbol", "tradeDate", "prevClose"},
                                     {krvtest::strings({"300001.XSHE", "300001.XSHE"}),
                                      krvtest::ints({JAN02, JAN03}, DT_DATE), krvtest::doubles({10.0, 11.0})});
    set(cfg, "prevClosePrice", prev);
    ConstantSP handle = createTick("stockb_prev_close", cfg);
    auto handedOver = [&] {
        StockBacktestEngine& engine = engineOf(handle);
        auto simulator = MatchingEnginePlugin::SimulatorManager::findEngine(engine.stockEngines().xsheEngine);
        return simulator->prevCloseDict->getMember(new String("300001.XSHE"))->getDouble();
    };
    append(handle, tickTable({{"300001.XSHE", atMs(JAN02, 10, 0, 0), 0}, {"300001.XSHE", atMs(JAN03, 10, 0, 0), 0}},
                             true));
    EXPECT_EQ(handedOver(), 11.0);
    // A table appended in the middle of the backtest keeps the day in progress.
    append(handle, tickTable({{"300001.XSHE", atMs(JAN03, 10, 0, 1), 0}}, true));
    EXPECT_EQ(handedOver(), 11.0);

    // Before any day the start date's closes are needed.
    DictionarySP late = tickConfig(6, 0);
    set(late, "prevClosePrice", prev->getValue());
    set(late, "startDate", new Date(JAN02 - 1));
    ConstantSP other = createTick("stockb_prev_close_missing", late);
    EXPECT_EQ(appendError(other, tickTable({{"300001.XSHE", atMs(JAN02, 10, 0, 0), 0}}, true)),
              "[PLUGIN::BACKTEST] Can't get previous price of day 2024.01.01.");
}

TEST_F(TickLoops, RowChecks) {
    ConstantSP handle = createTick("stockb_t6_checks", tickConfig(6, 0));
    EXPECT_EQ(appendError(handle, tickTable({{"600000.XSHG", atMs(JAN02, 10, 0, 0), 0}, {"600000.XSHG", 0, 0}}, true)),
              "[PLUGIN::BACKTEST] Quotation timestamp can'te be zero.");
    ConstantSP five = createTick("stockb_t5_checks", tickConfig(5, 1000));
    EXPECT_EQ(appendError(five, tickTable({{"600000.XSHG", atMs(JAN02, 10, 0, 0), 2}}, false)),
              "[PLUGIN::BACKTEST] Invalid snapshot quotation in data type 5.");
}

}  // namespace
}  // namespace sttest
