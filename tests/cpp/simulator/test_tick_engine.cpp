// The tick engines end to end: records and user orders through insertMsg,
// order-detail rows, open orders and snapshots read back through the entry
// points.
#include <cmath>
#include <limits>

#include "test_tick_helpers.h"

using namespace ticktest;

namespace {

// Taken as the start of continuous trading below: the record stamped exactly with it releases the
// orders parked during the call auction.
const long long T0930 = at(9, 30);

// Only gives the suite its own name; the engine, its output tables and the helpers come from the
// base fixture. A test may call create more than once, and each call starts over: the latency test
// counts a single fill and id 1 after its second create.
class TickEngine : public TickEngineTest {};

}  // namespace

// The casts check the concrete class behind the returned pointer, so a factory that mixed up the
// two exchanges would fail here even though both share one interface.
TEST_F(TickEngine, FactoryBuildsBothExchangesAndRefusesABadInterval) {
    MatchEngineSP sz = create("XSHE", {});
    EXPECT_NE(dynamic_cast<XSHEStockTickEngine*>(sz.get()), nullptr);
    EXPECT_EQ(sz->getEngineType(), "MATCHING_ENGINE_TICK");
    MatchEngineSP sh = create("XSHG", {});
    EXPECT_NE(dynamic_cast<XSHGStockTickEngine*>(sh.get()), nullptr);

    // The interval is refused only when it schedules snapshot rows.
    struct IntervalCase {
        double interval;
        bool orderBook;
        bool refused;
    };
    for (const IntervalCase& c : {IntervalCase{0.0, true, true}, IntervalCase{-5.0, true, true},
                                  IntervalCase{0.0, false, false}, IntervalCase{-5.0, false, false}}) {
        // The interval goes in for every case and outputOrderBook only for half of them, so the
        // same 0 and -5 are seen once refused and once accepted.
        std::vector<std::pair<std::string, double>> config{{"outputInterval", c.interval}};
        if (c.orderBook) config.push_back({"outputOrderBook", 1});
        std::string err = errorOf([&] { create("XSHE", config); });
        // Comparing the search result with c.refused tests both directions: the message must be
        // there when refused and absent when not. The full error text is printed on a mismatch.
        EXPECT_EQ(err.find("outputInterval must be a positive number of milliseconds") != std::string::npos, c.refused)
            << c.interval << " " << c.orderBook << ": " << err;
    }
    // Handlers built without the factory follow the same rule.
    Config config;
    // The handlers read this one Config through a pointer. Interval 0 is accepted while
    // outputOrderBook is off; switching it on before the second construction is what makes the
    // same interval fail.
    config.outputInterval = 0;
    ExtraType::MESExtraConfig extra;
    EXPECT_EQ(errorOf([&] { XSHGStockTickHandler h("600000", "XSHG", &config, OutputTableList(), extra); }), "<no error>");
    config.outputOrderBook = true;
    EXPECT_NE(errorOf([&] { XSHGStockTickHandler h("600000", "XSHG", &config, OutputTableList(), extra); })
                  .find("outputInterval must be a positive number of milliseconds"),
              std::string::npos);
}

// A due time gets its row only when a record with a later time arrives, and due times that pass
// with no record in between get none. The four records show both rules.
TEST_F(TickEngine, SnapshotRowsFollowTheSchedule) {
    // With a 1000 ms interval the first record, at +1500, makes +2000 the first due time.
    create("XSHG", {{"outputOrderBook", 1}, {"outputInterval", 1000}, {"depth", 2}});
    // Times of day before the open: the schedule does not care.
    quotes({limitOrder("600000", DAY + 1500, true, 10.00, 100, 1)});
    quotes({limitOrder("600000", DAY + 2000, false, 10.02, 200, 2)});
    // The record stamped +2000 does not close the due time +2000. Its row needs a later record,
    // here the one at +2500, so it includes what arrived at +2000 itself.
    EXPECT_EQ(snapshots->rows(), 0);
    quotes({limitOrder("600000", DAY + 2500, true, 10.01, 300, 3)});
    quotes({limitOrder("600000", DAY + 5500, false, 10.05, 400, 4)});
    // The record at +5500 brings out the row for +3000 only. The due times +4000 and +5000 also
    // lie before it but produce no rows, hence 2 and not 4.
    ASSERT_EQ(snapshots->rows(), 2);
    EXPECT_EQ(snapshots->getColumn(1)->getLong(0), DAY + 2000);
    EXPECT_EQ(snapshots->getColumn(1)->getLong(1), DAY + 3000);
    // The row for 3000 shows the book before the 5500 record, padded to depth.
    ConstantSP bidPrices = snapshots->getColumn(6)->get(1);
    ConstantSP askPrices = snapshots->getColumn(8)->get(1);
    ConstantSP askQtys = snapshots->getColumn(9)->get(1);
    ASSERT_EQ(bidPrices->size(), 2);
    // Levels run from the best price outwards: the bid of 10.01 entered at +2500 comes before the
    // older 10.00. The ask side has one level, 10.02, so its second slot holds price 0 and
    // quantity 0.
    EXPECT_DOUBLE_EQ(bidPrices->getDouble(0), 10.01);
    EXPECT_DOUBLE_EQ(bidPrices->getDouble(1), 10.00);
    EXPECT_DOUBLE_EQ(askPrices->getDouble(0), 10.02);
    EXPECT_DOUBLE_EQ(askPrices->getDouble(1), 0.0);
    EXPECT_EQ(askQtys->getLong(1), 0);

    // The query shows the book now, one row per symbol.
    TableSP now = snapshotTable();
    ASSERT_EQ(now->rows(), 1);
    EXPECT_EQ(now->getColumn(0)->getString(0), "600000");
    // The queried row carries the time of the last record, not a scheduled time, and already
    // includes the 10.05 ask that the row for +3000 lacks.
    EXPECT_EQ(now->getColumn(1)->getLong(0), DAY + 5500);
    EXPECT_DOUBLE_EQ(now->getColumn(8)->get(0)->getDouble(1), 10.05);

    // Without outputOrderBook there is no snapshot table to take the layout from, so the query
    // throws instead of returning an empty table.
    create("XSHG", {});
    EXPECT_EQ(errorOf([&] { snapshotTable(); }), "The snapshot output table must be set up before getSnapshotTable. ");
}

// A gap of decades between two records, with an interval of 1 ms, moves the
// schedule in one step: one row for the missed time, none for the gap.
TEST_F(TickEngine, SnapshotScheduleCrossesLongGapsAtOnce) {
    create("XSHE", {{"outputOrderBook", 1}, {"outputInterval", 1}, {"depth", 1}});
    // The LL suffix keeps the product in 64 bits: 50 * 365 * 86400000 is 1,576,800,000,000 ms, far
    // beyond a 32-bit int. Stepping through that gap one interval at a time would make the test
    // run practically forever.
    const long long later = DAY + 50LL * 365 * 86400000;
    for (long long t : {DAY + 10, DAY + 20, later, later + 5})
        quotes({limitOrder("000001", t, true, 10.00, 100, t - DAY)});
    std::vector<long long> times;
    for (INDEX r = 0; r < snapshots->rows(); ++r) times.push_back(snapshots->getColumn(1)->getLong(r));
    // The record at +10 makes +11 due. The one at +20 writes the row for +11 and makes +20 due,
    // the one at later writes +20 and makes later due, and later + 5 writes the row for later.
    EXPECT_EQ(times, (std::vector<long long>{DAY + 11, DAY + 20, later}));
}

// A user order queues by price and then time among the market's own orders, and only what is left
// after the earlier quantity reaches it.
TEST_F(TickEngine, RestingBuyWaitsBehindEarlierQueueOnly) {
    create("XSHE", {{"latency", -1}});
    quotes({limitOrder("000001", at(9, 30), true, 10.00, 500, 1)});
    std::vector<long long> ids = orders({{"000001", at(9, 31), 5, 10.00, 1000, 1}});
    ASSERT_EQ(ids, std::vector<long long>{1});
    quotes({limitOrder("000001", at(9, 32), true, 10.00, 300, 2)});
    EXPECT_TRUE(fills().empty());
    // Taken after the order's own rows, so that fills(before) sees only what the next record
    // causes.
    INDEX before = details->rows();
    quotes({limitOrder("000001", at(9, 33), false, 10.00, 700, 3)});
    // 500 queued at 09:30 go first; the user's order at 09:31 is ahead of the 300 at 09:32.
    EXPECT_EQ(fills(before), (std::vector<Row>{{1, at(9, 33), 10.00, 200, 0}}));
    TableSP open = openOrders("000001");
    ASSERT_EQ(open->rows(), 1);
    // Of the incoming 700, the first 500 go to the earlier queue and 200 to the user, which leaves
    // 1000 - 200 = 800 open. The fill above therefore has status 0, partly filled.
    EXPECT_EQ(open->getColumn(5)->getLong(0), 800);
}

// Price comes before time: the user's 10.01 entered after the 500 at 10.00 and is still served
// first. It trades at its own resting price, not at the seller's 9.99.
TEST_F(TickEngine, BetterPricedUserBuyFillsFirstAtItsOwnPrice) {
    create("XSHE", {{"latency", -1}});
    quotes({limitOrder("000001", at(9, 35), true, 10.00, 500, 1)});
    orders({{"000001", at(9, 36), 5, 10.01, 300, 1}});
    INDEX before = details->rows();
    quotes({limitOrder("000001", at(9, 37), false, 9.99, 400, 2)});
    // All 300 of the order are covered by the incoming 400, so the status is 1, completely filled,
    // and no open order remains.
    EXPECT_EQ(fills(before), (std::vector<Row>{{1, at(9, 37), 10.01, 300, 1}}));
    EXPECT_EQ(openOrders()->rows(), 0);
}

// Orders entered in the call auction are held without any row until the first record of continuous
// trading, then released as one sorted batch rather than in order of arrival.
TEST_F(TickEngine, OpeningBatchReleasesBuysByPriceThenSells) {
    create("XSHE", {{"latency", -1}});
    quotes({limitOrder("000001", at(9, 16), false, 10.05, 100, 1)});
    // Parked during the call auction, without acknowledgement.
    std::vector<long long> ids = orders({{"000001", at(9, 20), 5, 10.00, 100, 1},
                                         {"000001", at(9, 21), 5, 10.10, 100, 2},
                                         {"000001", at(9, 25), 5, 10.02, 100, 1},
                                         {"000001", at(9, 25), 5, 10.02, 100, 1},
                                         {"000001", at(9, 26), 1, 0.0, 100, 1}});
    ASSERT_EQ(ids, (std::vector<long long>{1, 2, 3, 4, 5}));
    EXPECT_TRUE(rows().empty());
    // Parked orders already count as open, including the market order that will be refused on
    // release.
    ASSERT_EQ(openOrders()->rows(), 5);

    // This record triggers the release. Its price does not cross any of the parked limits, so it
    // adds no fills to the rows checked below.
    quotes({limitOrder("000001", T0930, false, 10.06, 100, 2)});
    // Acknowledgements give the release order: the market order is refused
    // without one, buys by price (equal price and time by id), then the sell.
    std::vector<long long> acks;
    for (const Row& r : rows(0, 4)) acks.push_back(r.id);
    // Ids 3 and 4 both buy at 10.02 from 09:25 and keep their id order, id 1 buys at 10.00, and id
    // 2, the sell at 10.10, comes last although it was entered second.
    EXPECT_EQ(acks, (std::vector<long long>{3, 4, 1, 2}));
    std::vector<Row> refused = rows(0, -1);
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_EQ(refused[0].id, 5);
}

// With a latency of 100 the order of 10:00:00.000 is due at .100, and a quote must be later than
// that to set it off. With -1 no quote is needed.
TEST_F(TickEngine, LatencyParksUntilALaterQuoteAndMinusOneMatchesAtOnce) {
    create("XSHE", {{"latency", 100}});
    quotes({limitOrder("000001", at(10, 0), false, 10.00, 1000, 1)});
    orders({{"000001", at(10, 0), 5, 10.00, 100, 1}});
    EXPECT_TRUE(fills().empty());
    // The two buy quotes at 9.90 do not cross the 10.00 ask, so they serve only to move the clock;
    // the fill comes from the ask already in the book.
    quotes({limitOrder("000001", at(10, 0, 0, 100), true, 9.90, 100, 2)});
    EXPECT_TRUE(fills().empty()) << "due exactly at the quote: waits for the next one";
    quotes({limitOrder("000001", at(10, 0, 0, 150), true, 9.90, 100, 3)});
    EXPECT_EQ(fills(), (std::vector<Row>{{1, at(10, 0, 0, 150), 10.00, 100, 1}}));

    create("XSHE", {{"latency", -1}});
    quotes({limitOrder("000001", at(10, 0), false, 10.00, 1000, 1)});
    orders({{"000001", at(10, 0), 5, 10.00, 100, 1}});
    // The fill carries the order's own time, since it matched on entry and not on a later record.
    EXPECT_EQ(fills(), (std::vector<Row>{{1, at(10, 0), 10.00, 100, 1}}));
}

// With mutualTrigger, a quote of any symbol advances the clock for orders of the others, but
// matching still waits for a quote of the order's own symbol. Acknowledgement and fill thus come
// from different records.
TEST_F(TickEngine, MutualTriggerAcrossThreeSymbols) {
    create("XSHE", {{"latency", 100}, {"mutualTrigger", 1}});
    quotes({limitOrder("000001", at(10, 0), false, 10.00, 1000, 1),
            limitOrder("000002", at(10, 0), false, 20.00, 1000, 1),
            limitOrder("000003", at(10, 0), false, 30.00, 1000, 1)});
    orders({{"000003", at(10, 0), 5, 30.00, 100, 1}});
    EXPECT_TRUE(rows().empty());
    // A quote of another symbol makes the order due: acknowledged, still parked.
    quotes({limitOrder("000001", at(10, 0, 0, 200), true, 9.00, 100, 2)});
    // Status 4 is the acknowledgement, with price and quantity 0. It is stamped with the time of
    // the 000001 quote, 200 ms after entry and so past the 100 ms latency.
    EXPECT_EQ(rows(), (std::vector<Row>{{1, at(10, 0, 0, 200), 0.0, 0, 4}}));
    // Column 7 tells whether the order is in the matching stage: false while it is parked, even
    // though it has been acknowledged.
    EXPECT_FALSE(openOrders("000003")->getColumn(7)->getBool(0));
    quotes({limitOrder("000002", at(10, 0, 0, 250), true, 19.00, 100, 2)});
    EXPECT_EQ(rows().size(), 1u) << "acknowledged once";
    // Its own symbol's next quote matches it against the book.
    quotes({limitOrder("000003", at(10, 0, 0, 300), true, 29.00, 100, 2)});
    EXPECT_EQ(fills(), (std::vector<Row>{{1, at(10, 0, 0, 300), 30.00, 100, 1}}));
}

// In Shenzhen a symbol starting with 3 needs a previous close before its first record. Other
// Shenzhen symbols and the Shanghai engine do without one.
TEST_F(TickEngine, PreviousCloseOfShenzhenSymbolsStartingWith3) {
    create("XSHE", {});
    // The good row comes first on purpose: the failure at the second row must not undo it, and the
    // failing symbol must not appear in the symbol list.
    EXPECT_EQ(errorOf([&] { quotes({limitOrder("000001", at(9, 31), true, 10.0, 100, 1),
                                     limitOrder("300001", at(9, 31), true, 10.0, 100, 1)}); }),
              "Can't find the previous close price for 300001");
    std::vector<ConstantSP> a{ConstantSP(engine)};
    std::vector<std::string> symbols;
    ConstantSP list = getSymbolList(nullptr, a);
    for (INDEX i = 0; i < list->size(); ++i) symbols.push_back(list->getString(i));
    EXPECT_EQ(symbols, std::vector<std::string>{"000001"}) << "rows before the failing one stay applied";

    std::vector<ConstantSP> p{ConstantSP(engine), doubleDict({{"300001", 10.0}})};
    setPrevClose(nullptr, p);
    quotes({limitOrder("300001", at(9, 31), true, 10.0, 100, 1)});
    // Prices are held as integers in thousandths, so 10.0 reads back as 10000. A symbol without a
    // previous close reads 0, which is no error for 000001.
    EXPECT_EQ(static_cast<XSHEStockTickEngine&>(*engine).getPreClose("300001"), 10000);
    EXPECT_EQ(static_cast<XSHEStockTickEngine&>(*engine).getPreClose("000001"), 0);

    create("XSHG", {});
    // The same symbol that failed above must pass here without a previous close; an exception
    // would fail the test.
    quotes({limitOrder("300001", at(9, 31), true, 10.0, 100, 1)});
}

// Ids and sequence numbers are counted per engine, not per symbol, and both start again at 1 after
// a reset.
TEST_F(TickEngine, OrderIdsSequenceNumbersAndReset) {
    create("XSHE", {{"latency", -1}, {"outputSeqNum", 1}});
    // The asks at 10.5 and 20.5 lie above all the user buys, so the orders stay open and the ids
    // and rows can be followed without fills.
    quotes({limitOrder("000001", at(9, 31), false, 10.5, 100, 1), limitOrder("000002", at(9, 31), false, 20.5, 100, 1)});
    EXPECT_EQ(orders({{"000001", at(9, 32), 5, 10.0, 100, 1}, {"000002", at(9, 32), 5, 20.0, 100, 1}}),
              (std::vector<long long>{1, 2}));
    // Type 6 cancels the order named in the last field. It returns that order's id, 1, and uses up
    // no new one, so the next order gets 3. Ids 2 and 3 are then open.
    EXPECT_EQ(orders({{"000001", at(9, 33), 6, 0.0, 0, 1, 1}, {"000001", at(9, 33), 5, 10.0, 100, 1}}),
              (std::vector<long long>{1, 3}));
    // Sequence numbers run across the symbols of the engine.
    const int seqColumn = 11;
    for (INDEX r = 0; r < details->rows(); ++r) EXPECT_EQ(details->getColumn(seqColumn)->getLong(r), r + 1);
    ASSERT_EQ(openOrders()->rows(), 2);

    // Reset with cancelOpen closes the open orders with rows, numbered from 1 again.
    INDEX before = details->rows();
    std::vector<ConstantSP> a{ConstantSP(engine), ConstantSP(new Bool(true))};
    resetMatchEngine(nullptr, a);
    // Status 2 marks the cancelled orders: one row each for ids 2 and 3. The first of them has
    // sequence number 1, so the counter restarts before the closing rows are written, not after.
    EXPECT_EQ(rows(before, 2).size(), 2u);
    EXPECT_EQ(details->getColumn(seqColumn)->getLong(before), 1);
    EXPECT_EQ(openOrders()->rows(), 0);

    // Ids and sequence numbers restart.
    std::vector<ConstantSP> b{ConstantSP(engine), ConstantSP(new Bool(false))};
    resetMatchEngine(nullptr, b);
    before = details->rows();
    quotes({limitOrder("000001", at(9, 40), false, 10.5, 100, 1)});
    EXPECT_EQ(orders({{"000001", at(9, 41), 5, 10.0, 100, 1}}), std::vector<long long>{1});
    // Must hold before the row at index before is read; otherwise that index would lie past the
    // end of the table.
    ASSERT_GT(details->rows(), before);
    EXPECT_EQ(details->getColumn(seqColumn)->getLong(before), 1);
}

// The table has 8 columns, and 14 with outputQueuePosition. The extra six, columns 8 to 13, are
// filled only once the order rests in the book.
TEST_F(TickEngine, OpenOrderTablesWithAndWithoutQueuePositions) {
    create("XSHE", {{"latency", -1}});
    EXPECT_EQ(openOrders()->columns(), 8);
    EXPECT_EQ(openOrders()->rows(), 0);
    quotes({limitOrder("000001", at(9, 31), false, 10.05, 100, 1)});
    orders({{"000001", at(9, 32), 5, 10.00, 100, 1}, {"000001", at(9, 32), 5, 10.01, 100, 1},
            {"000001", at(9, 32), 5, 10.03, 100, 2}, {"000001", at(9, 32), 5, 10.02, 100, 2}});
    TableSP t = openOrders("000001");
    ASSERT_EQ(t->rows(), 4);
    std::vector<double> prices;
    for (INDEX r = 0; r < 4; ++r) prices.push_back(t->getColumn(3)->getDouble(r));
    // Rows come buys first and then sells, each side from its best price: buys 10.01 and 10.00
    // downwards, sells 10.02 and 10.03 upwards, regardless of the order of entry.
    EXPECT_EQ(prices, (std::vector<double>{10.01, 10.00, 10.02, 10.03}));
    EXPECT_EQ(openOrders("999999")->rows(), 0);

    create("XSHE", {{"latency", 100}, {"outputQueuePosition", 1}});
    TableSP empty = openOrders();
    EXPECT_EQ(empty->columns(), 14);
    orders({{"000001", at(9, 32), 5, 10.00, 100, 1}});
    TableSP waiting = openOrders();
    ASSERT_EQ(waiting->rows(), 1);
    EXPECT_FALSE(waiting->getColumn(7)->getBool(0));
    // A parked order has no place in the queue yet, so its position columns are null rather than
    // 0, which would read as nobody ahead.
    for (int c = 8; c <= 13; ++c) EXPECT_TRUE(waiting->getColumn(c)->isNull(0)) << c;
    // This quote is older than the order of 09:32 and so counts as ahead of it. The quote at 09:33
    // is past the due time of 09:32:00.100, brings the order into the book and adds 200 behind it:
    // 500 in total, 300 of them prior.
    quotes({limitOrder("000001", at(9, 31), true, 10.00, 300, 1)});
    quotes({limitOrder("000001", at(9, 33), true, 10.00, 200, 2)});
    TableSP resting = openOrders();
    ASSERT_EQ(resting->rows(), 1);
    EXPECT_TRUE(resting->getColumn(7)->getBool(0));
    EXPECT_EQ(resting->getColumn(10)->getLong(0), 500);  // open volume at its price
    EXPECT_EQ(resting->getColumn(11)->getLong(0), 300);  // of which entered before it
    EXPECT_EQ(resting->getColumn(13)->getLong(0), at(9, 33));
}

// The same 10.30 buy is entered for two symbols with the same previous close, once before the open
// and once after it, so the difference in the snapshots comes from the trading phase.
TEST_F(TickEngine, BookSnapshotsFromScriptedRecordsAndThePriceCage) {
    create("XSHE", {{"outputOrderBook", 1}, {"depth", 3}});
    // Both symbols start with 3, so their previous closes must be set before the first quote.
    std::vector<ConstantSP> p{ConstantSP(engine), doubleDict({{"300001", 10.0}, {"300002", 10.0}})};
    setPrevClose(nullptr, p);
    // A buy 3% above the previous close counts before the open ...
    quotes({limitOrder("300001", at(9, 25), true, 10.30, 100, 1), limitOrder("300001", at(9, 25), true, 9.90, 100, 2),
            limitOrder("300001", at(9, 25), false, 10.60, 100, 3), limitOrder("300001", at(9, 26), true, 9.80, 50, 4),
            {"300001", at(9, 26), 1, 1, 0.0, 50, 4, 0, 1, 5}});  // the 9.80 buy is cancelled
    // ... and rests held back by the cage after it.
    quotes({limitOrder("300002", at(9, 31), true, 10.30, 100, 1), limitOrder("300002", at(9, 31), true, 9.95, 200, 2),
            limitOrder("300002", at(9, 31), false, 10.10, 300, 3)});
    std::vector<ConstantSP> a{ConstantSP(engine), str("300001")};
    TableSP s = getSnapshotTable(nullptr, a).staticCast<Table>();
    ASSERT_EQ(s->rows(), 1);
    ConstantSP bids = s->getColumn(6)->get(0);
    ASSERT_EQ(bids->size(), 3);
    EXPECT_DOUBLE_EQ(bids->getDouble(0), 10.30);
    EXPECT_DOUBLE_EQ(bids->getDouble(1), 9.90);
    EXPECT_DOUBLE_EQ(bids->getDouble(2), 0.0);  // padded to depth
    EXPECT_DOUBLE_EQ(s->getColumn(8)->get(0)->getDouble(0), 10.60);

    a[1] = str("300002");
    s = getSnapshotTable(nullptr, a).staticCast<Table>();
    bids = s->getColumn(6)->get(0);
    // The held-back 10.30 buy is not shown as a level and does not trade with the 10.10 ask,
    // although its price would cross it. The best bid is 9.95 with its 200.
    EXPECT_DOUBLE_EQ(bids->getDouble(0), 9.95);
    EXPECT_EQ(s->getColumn(7)->get(0)->getLong(0), 200);
    EXPECT_DOUBLE_EQ(bids->getDouble(1), 0.0);
    EXPECT_DOUBLE_EQ(s->getColumn(8)->get(0)->getDouble(0), 10.10);
    EXPECT_EQ(snapshotTable()->rows(), 2);
}

// Codes are checked row by row while the table is being applied, so the row of 000001 before the
// bad one stays. The meaning of orderType depends on sourceType: 0 is a deal for a trade but
// invalid for an order.
TEST_F(TickEngine, QuoteCodeErrorsKeepEarlierRows) {
    create("XSHE", {});
    struct Case {
        int src, type;
        const char* message;
    };
    for (const Case& c : {Case{2, 0, "sourceType must be 0 for order or 1 for trade!"},
                          Case{-1, 0, "sourceType must be 0 for order or 1 for trade!"},
                          Case{1, -1, "orderType must be 0 for deal or 1 for cancel order!"},
                          Case{0, 0, "orderType must be 1,3 for market order or 2 for limit order or 10 for cancel order!"}}) {
        EXPECT_EQ(errorOf([&] { quotes({limitOrder("000001", at(9, 31), true, 10.0, 100, 1),
                                         {"000002", at(9, 31), c.src, c.type, 10.0, 100, 1, 0, 1, 2}}); }),
                  c.message);
    }
    EXPECT_EQ(openOrders()->rows(), 0);
    std::vector<ConstantSP> a{ConstantSP(engine)};
    // Only 000001 is listed: the refused row creates no handler for 000002.
    EXPECT_EQ(getSymbolList(nullptr, a)->size(), 1);
}

// Unlike the code errors above, a null price is found before anything is applied, so the good
// first row is dropped as well. Only limit orders and trades are held to this, as the last call
// shows.
TEST_F(TickEngine, NullPricesOfLimitOrdersAndTradesRefuseTheTable) {
    create("XSHE", {{"outputOrderBook", 1}});
    for (const Tick& bad : {limitOrder("000002", at(9, 31), true, NULL_DOUBLE, 100, 2),
                            trade("000002", at(9, 31), NULL_DOUBLE, 100, 1, 2, 3)}) {
        std::string err = errorOf([&] { quotes({limitOrder("000001", at(9, 31), true, 10.0, 100, 1), bad}); });
        // Rows are numbered from 0 in the message, so the second row of the table is row 1.
        EXPECT_NE(err.find("000002 in row 1 has a null price"), std::string::npos) << err;
        EXPECT_EQ(snapshotTable()->rows(), 0) << "nothing of the table is applied";
    }
    // Market orders and cancels with a null price are harmless.
    quotes({limitOrder("000001", at(9, 31), false, 10.0, 100, 1), {"000001", at(9, 32), 0, 1, NULL_DOUBLE, 50, 2, 0, 1, 2},
            {"000001", at(9, 33), 1, 1, NULL_DOUBLE, 50, 0, 1, 2, 3}});
    EXPECT_EQ(snapshotTable()->rows(), 1);
}

// The refusal comes when the order is entered, not when its latency of 100 ms has passed: the rows
// are complete before another quote arrives.
TEST_F(TickEngine, UnsupportedOrderTypesAreRefusedAtIntake) {
    // Shenzhen acknowledges an invalid order and then rejects it; Shanghai only rejects it.
    struct Case {
        const char* exchange;
        int type;
        std::vector<int> statuses;
    };
    const std::vector<int> ackThenReject{ACKNOWLEDGED, ORDER_REJECTED}, rejectOnly{ORDER_REJECTED};
    for (const Case& c : {Case{"XSHE", 7, ackThenReject}, Case{"XSHE", 10, ackThenReject}, Case{"XSHG", 4, rejectOnly},
                          Case{"XSHG", 11, rejectOnly}, Case{"XSHE", -1, ackThenReject}}) {
        SCOPED_TRACE(std::string(c.exchange) + " type " + std::to_string(c.type));
        create(c.exchange, {{"latency", 100}, {"outputRejectDetails", 1}});
        quotes({limitOrder("600000", at(9, 31), false, 10.0, 100, 1)});
        orders({{"600000", at(9, 32), c.type, 10.0, 100, 1}});
        std::vector<int> statuses;
        for (const Row& r : rows()) statuses.push_back(r.status);
        EXPECT_EQ(statuses, c.statuses);
        std::vector<Row> refused = rows(0, -1);
        ASSERT_EQ(refused.size(), 1u);
        // Column 11 holds the reason because outputRejectDetails is on. With outputSeqNum alone
        // the same index is the sequence number, so column indexes depend on the configuration.
        EXPECT_EQ(cell(11, details->rows() - 1), "The order type " + std::to_string(c.type) + " is not supported for " +
                                                     c.exchange + " tick data.");
        EXPECT_EQ(openOrders()->rows(), 0) << "nothing is parked";
        quotes({limitOrder("600000", at(9, 33), false, 10.0, 100, 2)});  // no error later
        // A record after the close must not bring the order up again; the count of refusals stays
        // at 1.
        quotes({limitOrder("600000", at(15, 1), false, 10.0, 100, 3)});
        EXPECT_EQ(rows(0, -1).size(), 1u);
    }
}

// Prices that cannot be turned into a positive integer price, and directions other than 1 and 2,
// are refused on entry. Market orders do not use their price, so 0 or NaN is accepted there.
TEST_F(TickEngine, OrdersWithoutADirectionOrAUsablePriceAreRefusedAtIntake) {
    const char* price = "The user order price cannot be greater than upLimitPrice or less than downLimitPrice.";
    const char* direction = "The direction of the user order must be 1 or 2.";
    struct Case {
        const char* what;
        const char* exchange;
        OrderRow order;
        const char* refusal;  // null: taken
    };
    const double inf = std::numeric_limits<double>::infinity();
    const long long T = at(9, 32);
    // The refused prices include ones that slip through simple range checks: comparisons with NaN
    // are false, and 1e300 does not fit an integer price. INT_MIN is the INT null.
    const Case cases[] = {
        {"NaN limit price", "XSHE", {"600000", T, 5, std::nan(""), 100, 1}, price},
        {"infinite limit price", "XSHG", {"600000", T, 5, inf, 100, 1}, price},
        {"limit price beyond the LONG range", "XSHE", {"600000", T, 5, 1e300, 100, 2}, price},
        {"null limit price", "XSHG", {"600000", T, 5, NULL_DOUBLE, 100, 2}, price},
        {"zero limit price", "XSHE", {"600000", T, 5, 0.0, 100, 2}, price},
        {"negative limit price", "XSHE", {"600000", T, 5, -10.0, 100, 1}, price},
        {"capped best price of 0", "XSHG", {"600000", T, 9, 0.0, 100, 1}, price},
        {"direction 7", "XSHE", {"600000", T, 5, 10.0, 100, 7}, direction},
        {"direction 0", "XSHG", {"600000", T, 5, 10.0, 100, 0}, direction},
        {"null direction", "XSHE", {"600000", T, 0, 0.0, 100, INT_MIN}, direction},
        {"market order of price 0", "XSHE", {"600000", T, 0, 0.0, 100, 1}, nullptr},
        {"market order of NaN price", "XSHG", {"600000", T, 1, std::nan(""), 100, 2}, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Both ways in are covered, matching at once (-1) and parking first (100), because the
        // check must come before either of them.
        for (double latency : {-1.0, 100.0}) {
            SCOPED_TRACE(latency);
            create(c.exchange, {{"latency", latency}, {"outputRejectDetails", 1}});
            // One ask and one bid, so that the accepted market orders of either direction find a
            // counterpart.
            quotes({limitOrder("600000", at(9, 31), false, 10.0, 100, 1),
                    limitOrder("600000", at(9, 31), true, 9.9, 100, 2)});
            orders({c.order});
            if (c.refusal == nullptr) {
                EXPECT_TRUE(rows(0, ORDER_REJECTED).empty());
                continue;
            }
            // Shenzhen acknowledges an invalid order first; nothing waits or rests.
            std::vector<int> statuses;
            for (const Row& r : rows()) statuses.push_back(r.status);
            const std::vector<int> expected = std::string(c.exchange) == "XSHE"
                                                  ? std::vector<int>{ACKNOWLEDGED, ORDER_REJECTED}
                                                  : std::vector<int>{ORDER_REJECTED};
            EXPECT_EQ(statuses, expected);
            EXPECT_EQ(cell(11, details->rows() - 1), c.refusal);
            // Every row of the order reports the direction it gave (the INT null for none).
            for (INDEX r = 0; r < details->rows(); ++r)
                EXPECT_EQ(details->getColumn(D_DIR)->getInt(r), c.order.dir) << "row " << r;
            EXPECT_EQ(openOrders()->rows(), 0);
            // These quotes go well beyond the cases' usual price of 10.0 on both sides, a sell at
            // 9.0 and a buy at 11.0, so a leftover of a refused order at that price would show up
            // as a fill.
            quotes({limitOrder("600000", at(9, 33), false, 9.0, 1000, 3),
                    limitOrder("600000", at(9, 33), true, 11.0, 1000, 4)});
            EXPECT_TRUE(fills().empty()) << "nothing of the order trades later";
        }
    }
}

// The pair is checked before either limit is stored. Had the refused upper limit of 9.0 been kept,
// the buy at 10.5 would be rejected too, not just the one at 11.5.
TEST_F(TickEngine, RefusedLimitBandLeavesTheOldOne) {
    create("XSHE", {{"latency", -1}, {"outputRejectDetails", 1}});
    engine->setLimitDataWithSymbol("000001", 11.0, 9.0);
    EXPECT_EQ(errorOf([&] { engine->setLimitDataWithSymbol("000001", 9.0, 9.5); }),
              "upLimitPrice must be not less than downLimitPrice");
    quotes({limitOrder("000001", at(9, 31), false, 12.0, 100, 1)});
    orders({{"000001", at(9, 32), 5, 10.5, 100, 1}, {"000001", at(9, 32), 5, 11.5, 100, 1}});
    std::vector<Row> refused = rows(0, -1);
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_EQ(refused[0].id, 2);
    // An upper limit of 0 means none.
    engine->setLimitDataWithSymbol("000001", 0, 9.5);
    // The same 11.5 that was refused under the limit of 11.0 now passes, so the number of refusals
    // remains 1.
    orders({{"000001", at(9, 33), 5, 11.5, 100, 1}});
    EXPECT_EQ(rows(0, -1).size(), 1u);
}

TEST_F(TickEngine, EngineOperationsOnHandlers) {
    create("XSHE", {});
    quotes({});
    std::vector<ConstantSP> a{ConstantSP(engine)};
    EXPECT_EQ(getSymbolList(nullptr, a)->size(), 0) << "an empty message creates no handler";
    EXPECT_EQ(orders({}).size(), 0u);
    quotes({limitOrder("000001", at(9, 31), true, 10.0, 100, 1)});
    engine->stopMatchEngine("000001");
    // Stopping a symbol that has no handler is accepted silently.
    engine->stopMatchEngine("000009");
    EXPECT_EQ(getSymbolList(nullptr, a)->size(), 0);
    // A stopped symbol is not barred: its next quote builds a new handler, and order number 1 can
    // be used again.
    quotes({limitOrder("000001", at(9, 31), true, 10.0, 100, 1)});
    EXPECT_EQ(getSymbolList(nullptr, a)->size(), 1);
}

TEST_F(TickEngine, SymbolTypedQuoteColumns) {
    create("XSHG", {{"outputOrderBook", 1}, {"depth", 1}});
    TableSP t = quoteTable({limitOrder("600001", at(9, 31), true, 10.0, 100, 1),
                            limitOrder("600002", at(9, 31), true, 20.0, 200, 1),
                            limitOrder("600001", at(9, 32), true, 10.1, 300, 2)});
    // Replaces the string symbol column by a SYMBOL one, which stores dictionary-encoded strings,
    // and keeps the other columns as they are. Rows of the two symbols alternate, so each must
    // still reach its own book.
    VectorSP symbols = Util::createVector(DT_SYMBOL, 0, 3);
    for (INDEX i = 0; i < 3; ++i) symbols->append(str(t->getColumn(0)->getString(i)));
    std::vector<ConstantSP> cols{symbols};
    for (INDEX c = 1; c < t->columns(); ++c) cols.push_back(t->getColumn(c));
    std::vector<ConstantSP> a{ConstantSP(engine), Util::createTable(quoteNames(), cols), ConstantSP(new Int(1))};
    insertMsg(nullptr, a);
    TableSP s = snapshotTable();
    ASSERT_EQ(s->rows(), 2);
    for (INDEX r = 0; r < 2; ++r) {
        // Looks the row up by name because the order of the symbols is not part of the check. With
        // depth 1, 600001 shows its later and higher bid of 10.1, not 10.0.
        bool first = s->getColumn(0)->getString(r) == "600001";
        EXPECT_DOUBLE_EQ(s->getColumn(6)->get(r)->getDouble(0), first ? 10.1 : 20.0);
    }
}
