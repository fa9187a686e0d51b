// Data type 0: encoded records grouped by time and kind, the frequency loop's
// simulator snapshots, the input check, the initial position and seqNum
// reaching the simulator.
#include "backtest/stock/tick_fixture.h"

namespace sttest {
namespace {

using TickCombine = TickTest;

const std::string SH = "600000.XSHG";

Record entrust(long long t, long long seq, double price = 10.0, bool buy = true) {
    return {t, "entrust", tickBody(SH, t, 0, 2, price, 100, buy ? seq : 0, buy ? 0 : seq, buy ? 1 : 2, seq), SH};
}
Record deal(long long t, long long seq) { return {t, "trade", tickBody(SH, t, 1, 0, 10.0, 100, 1, 2, 1, seq), SH}; }
Record snapshot(long long t, double lastPrice) { return {t, "snapshot", snapshotBody(SH, t, lastPrice), SH}; }
Record end(long long t) { return {t, "END", "", "END"}; }

TEST_F(TickCombine, GroupsCloseOnANewTimeOrAChangeOfKind) {
    struct Case {
        const char* name;
        std::vector<Record> rows;
        std::vector<Call> calls;
    };
    const long long t = atMs(JAN02, 9, 30, 0);
    const std::vector<Case> cases = {
        {"ticks of one time flush when a snapshot arrives, the snapshot when a tick arrives",
         {entrust(t, 1), deal(t, 2), snapshot(t, 10.0), entrust(t + 10, 3)},
         {{"onTick", 2}, {"onSnapshot", 1}}},
        {"snapshots at different times go out one by one",
         {snapshot(t, 10.0), snapshot(t + 10, 10.1), snapshot(t + 20, 10.2)},
         {{"onSnapshot", 1}, {"onSnapshot", 1}}},
        {"END flushes ticks, then snapshots",
         {snapshot(t, 10.0), entrust(t + 10, 1), snapshot(t + 20, 10.1), end(t + 30)},
         {{"onSnapshot", 1}, {"onTick", 1}, {"onSnapshot", 1}}},
    };
    int n = 0;
    for (const Case& c : cases) {
        calls.clear();
        ConstantSP handle = createTick("stockb_t0_groups_" + std::to_string(n++), tickConfig(0, 0));
        append(handle, recordTable(c.rows));
        EXPECT_EQ(calls, c.calls) << c.name;
    }
}

TEST_F(TickCombine, SnapshotMessagesSetLastPricesAndTheHandlerTableIsEmptiedAfterTheCall) {
    ConstantSP handle = createTick("stockb_t0_prices", tickConfig(0, 0));
    const long long t = atMs(JAN02, 9, 30, 0);
    append(handle, recordTable({snapshot(t, 10.25), entrust(t + 10, 1)}));
    ASSERT_EQ(calls, (std::vector<Call>{{"onSnapshot", 1}}));
    EXPECT_EQ(engineOf(handle).lastPrices().at(SH), 10.25);
    // msgAsTable hands out the handler's own table, empty once the call returned.
    EXPECT_EQ(messages[0]->size(), 0);
}

TEST_F(TickCombine, FrequencyLoopAsksTheSimulatorForSnapshotsEveryPeriod) {
    ConstantSP handle = createTick("stockb_t0_frequency", tickConfig(0, 60000));
    const long long t = atMs(JAN02, 9, 30, 1);
    // Orders 5 and 6 rest on the bid; the cancel record names order 5 by its
    // seqNum, so only order 6 is left when seqNum reaches the simulator intact.
    append(handle, recordTable({{t, "entrust", tickBody(SH, t, 0, 2, 10.0, 100, 0, 0, 1, 5), SH},
                                {t, "entrust", tickBody(SH, t, 0, 2, 10.1, 200, 0, 0, 1, 6), SH},
                                {t + 1, "trade", tickBody(SH, t + 1, 1, 1, 0, 100, 5, 0, 1, 7), SH},
                                {t + 60000, "entrust", tickBody(SH, t + 60000, 0, 2, 9.0, 100, 8, 0, 1, 8), SH}}));
    // The first row flushes period 0 (no symbols); the last closes the 09:30 period, whose ticks go out together.
    ASSERT_EQ(calls, (std::vector<Call>{{"onSnapshot", 0}, {"onTick", 3}, {"onSnapshot", 1}}));
    TableSP snapshots = messages[2].staticCast<Table>();
    // The period (09:30:00, 09:31:00] is stamped with its end.
    EXPECT_EQ(snapshots->getColumn("timestamp")->getLong(0), atMs(JAN02, 9, 31, 0));
    // The first two bid levels (empty levels read 0).
    auto levels = [&](const char* column) {
        std::vector<std::string> all = krvtest::texts(snapshots->getColumn(column)->get(0));
        all.resize(2);
        return all;
    };
    EXPECT_EQ(levels("bidPrice"), (std::vector<std::string>{"10.1", "0"}));
    EXPECT_EQ(levels("bidQty"), (std::vector<std::string>{"200", "0"}));
    EXPECT_EQ(appendError(handle, recordTable({snapshot(t + 60001, 10.0)})),
              "[PLUGIN::BACKTEST] Invalid message type, only trade and entrust types are supported when the dataType "
              "is 0 and the frequency is greater than 0.");
}

// A day's first records exactly on a multiple of the frequency open the
// period that ends one frequency later (each day's book and schedule start
// afresh); records at that time join them, and a later record exactly on a
// multiple still closes the period that ends there.
TEST_F(TickCombine, FrequencyLoopDayFirstRecordsOnABoundaryOpenTheNextPeriod) {
    ConstantSP handle = createTick("stockb_t0_day_first", tickConfig(0, 60000));
    const long long t = atMs(JAN02, 9, 30, 0);
    const long long u = atMs(JAN02 + 1, 9, 30, 0);
    append(handle, recordTable({entrust(t, 1, 10.0), entrust(t, 2, 10.1), entrust(t + 60000, 3, 10.2),
                                entrust(t + 60001, 4, 10.3), entrust(u, 5, 11.0), entrust(u, 6, 11.1),
                                end(u + 90000)}));
    ASSERT_EQ(calls, (std::vector<Call>{{"onSnapshot", 0}, {"onTick", 3}, {"onSnapshot", 1}, {"onTick", 1},
                                        {"onSnapshot", 1}, {"onTick", 2}, {"onSnapshot", 1}}));
    auto stampAndBid = [&](size_t i) {
        TableSP m = messages[i].staticCast<Table>();
        return std::make_pair(m->getColumn("timestamp")->getLong(0),
                              krvtest::texts(m->getColumn("bidPrice")->get(0))[0]);
    };
    EXPECT_EQ(stampAndBid(2), std::make_pair(t + 60000, std::string("10.2")));
    EXPECT_EQ(stampAndBid(4), std::make_pair(t + 120000, std::string("10.3")));
    EXPECT_EQ(stampAndBid(6), std::make_pair(u + 60000, std::string("11.1")));
}

TEST_F(TickCombine, OrdersSubmittedInACallbackLeaveTheRowsOfTheChunkIntact) {
    ConstantSP handle = createTick("stockb_t0_submit", tickConfig(0, 60000));
    const long long t = atMs(JAN02, 9, 30, 1);
    // Several order rows: more than the rows of the chunk already read.
    onSnapshotHook = [&] { submit(handle, {{SH, 1, 100, 9.0}, {SH, 1, 100, 9.0}, {SH, 1, 100, 9.0}}, t); };
    append(handle, recordTable({entrust(t, 1), deal(t + 1, 2), entrust(t + 60000, 3), deal(t + 60001, 4),
                                entrust(t + 120000, 5)}));
    EXPECT_EQ(calls, (std::vector<Call>{{"onSnapshot", 0}, {"onTick", 2}, {"onSnapshot", 1}, {"onTick", 2},
                                        {"onSnapshot", 1}}));
}

TEST_F(TickCombine, InputTableIsCheckedBeforeAnyRow) {
    const std::string message =
        "[PLUGIN::BACKTEST] The quotation table of dataType 0 needs the columns time (LONG or TIMESTAMP), msgType, "
        "record and symbol (STRING).";
    const std::vector<TableSP> tables = {
        Util::createTable({"time", "msgType", "record"}, {DT_TIMESTAMP, DT_STRING, DT_STRING}, 1, 1),
        Util::createTable({"time", "msgType", "record", "symbol"}, {DT_INT, DT_STRING, DT_STRING, DT_STRING}, 1, 1),
        Util::createTable({"time", "msgType", "record", "symbol"}, {DT_LONG, DT_STRING, DT_INT, DT_STRING}, 1, 1),
    };
    int n = 0;
    for (const TableSP& table : tables) {
        ConstantSP handle = createTick("stockb_t0_check_" + std::to_string(n++), tickConfig(0, 0));
        EXPECT_EQ(appendError(handle, table), message);
    }
    ConstantSP handle = createTick("stockb_t0_check_rows", tickConfig(0, 0));
    const long long t = atMs(JAN02, 9, 30, 0);
    EXPECT_EQ(appendError(handle, recordTable({{t, "quote", "", SH}})), "[PLUGIN::BACKTEST] Wrong msgType: quote");
    ConstantSP zero = createTick("stockb_t0_check_zero", tickConfig(0, 0));
    EXPECT_EQ(appendError(zero, recordTable({{0, "entrust", "", SH}})),
              "[PLUGIN::BACKTEST] Quotation timestamp can'te be zero.");
    ConstantSP bad = createTick("stockb_t0_check_body", tickConfig(0, 0));
    EXPECT_EQ(appendError(bad, recordTable({{t, "entrust", "x,y", SH}})),
              "Invalid quotation record: expected 12 fields, found 2 in: x,y");
}

TEST_F(TickCombine, InitialPositionIsAppliedOnTheFirstDay) {
    DictionarySP cfg = tickConfig(0, 0);
    set(cfg, "setLastDayPosition",
        Util::createTable({"symbol", "qty", "price", "lastPrice"},
                          {krvtest::strings({SH}), krvtest::longs({500}), krvtest::doubles({9.5}),
                           krvtest::doubles({9.8})}));
    ConstantSP handle = createTick("stockb_t0_position", cfg);
    append(handle, recordTable({entrust(atMs(JAN02, 9, 30, 0), 1)}));
    StockBacktestEngine& engine = engineOf(handle);
    ConstantSP position = engine.getPosition(heap, SH);
    ASSERT_TRUE(position->isTable());
    EXPECT_EQ(static_cast<Table*>(position.get())->getColumn("longPosition")->getLong(0), 500);
}

}  // namespace
}  // namespace sttest
