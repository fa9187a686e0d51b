// The stock snapshot engines: reading snapshot rows, ids, open orders, reset,
// limits, the composite output and the handler entries the backtests use.
#include "Stock/StockSnapshotEngine.h"
#include "test_composite_helpers.h"
#include "test_snapshot_helpers.h"

namespace snaptest {
namespace {

using Level = std::pair<double, long long>;

// The default offer of 100 at 10.05 lets tests about bids leave that side out. Prices and
// quantities of a side need equal counts unless the size error is what is tested.
Snap level(const std::string& sym, long long time, std::vector<double> bidPrices, std::vector<long long> bidQtys,
           std::vector<double> offerPrices = {10.05}, std::vector<long long> offerQtys = {100}) {
    return Snap{sym, time, 10.0, 0, 0, bidPrices, bidQtys, offerPrices, offerQtys};
}

class SnapshotEngineTest : public SimEngineTest {
protected:
    // Also sets the fixture's engine, which the tests go on to use. Several tests call it again to
    // go on with a fresh engine under another config.
    MatchEngineSP snapshot(const std::string& exchange, std::vector<std::pair<std::string, double>> c = {}) {
        return make(STOCK_SNAPSHOT, exchange, c);
    }
    // The cast is unchecked and dereferences engine, so it holds only after snapshot() has built
    // one.
    StockSnapshotEngine& engineRef() { return static_cast<StockSnapshotEngine&>(*engine); }
};

TEST_F(SnapshotEngineTest, FactoryBuildsTheEngineOfTheExchange) {
    snapshot("XSHG");
    EXPECT_NE(dynamic_cast<XSHGStockSnapshotEngine*>(engine.get()), nullptr);
    EXPECT_EQ(engine->getEngineType(), "MATCHING_ENGINE_SNAP");
    snapshot("XSHE");
    EXPECT_NE(dynamic_cast<XSHEStockSnapshotEngine*>(engine.get()), nullptr);
    // An exchange that is not known gets the XSHE engine instead of an error.
    snapshot("other");
    EXPECT_NE(dynamic_cast<XSHEStockSnapshotEngine*>(engine.get()), nullptr);
}

// Only the kinds that read `depth` check it: a snapshot holds at most 50
// levels a side; a replayed tick book has as many as its records make, but
// needs one to match against; bars have no book.
TEST_F(SnapshotEngineTest, DepthIsCheckedByTheKindsThatReadIt) {
    // error is the expected message, or "<no error>" for a depth that must be accepted, so one
    // comparison covers both outcomes.
    struct Case {
        int dataType;
        double depth;
        std::string error;
    };
    const std::string ok = "<no error>";
    // 0 and 51 lie just outside the range and 50 on its upper edge. The minute and day kinds take
    // values such as -3 and 500 without complaint.
    for (const Case& c : {Case{STOCK_SNAPSHOT, 0, "depth must be between 1 and 50, not 0."},
                          Case{STOCK_SNAPSHOT, 51, "depth must be between 1 and 50, not 51."},
                          Case{STOCK_SNAPSHOT, 50, ok}, Case{STOCK_MINUTE, 0, ok}, Case{STOCK_MINUTE, 51, ok},
                          Case{STOCK_DAY, -3, ok}, Case{STOCK_DAY, 500, ok}}) {
        SCOPED_TRACE(std::to_string(c.dataType) + " depth " + std::to_string(c.depth));
        EXPECT_EQ(errorOf([&] { make(c.dataType, "XSHE", {{"depth", c.depth}}); }), c.error);
    }
    EXPECT_EQ(errorOf([&] { create("XSHE", {{"depth", 0}}); }), "depth must be at least 1, not 0.");
    // The handler is built here without an engine, so it has to make the depth check by itself.
    Config config;
    config.depth = -1;
    ExtraType::MESExtraConfig extra;
    EXPECT_EQ(errorOf([&] { XSHGStockTickHandler h("600000", "XSHG", &config, OutputTableList(), extra); }),
              "depth must be at least 1, not -1.");

    // A tick book shows and walks as many levels as asked for.
    create("XSHE", {{"latency", -1}, {"outputOrderBook", 1}, {"depth", 60}});
    std::vector<ticktest::Tick> asks;
    // Prices rise by 0.01 from 10.00 to 10.54 with 100 at each. The 55 levels are more than a
    // snapshot's 50 and fewer than the 60 asked for.
    for (int i = 0; i < 55; ++i)
        asks.push_back(ticktest::limitOrder("000001", at(9, 30), false, 10.0 + i * 0.01, 100, i + 1));
    quotes(asks);
    TableSP s = snapshotTable();
    ASSERT_EQ(s->rows(), 1);
    // The cell is an array as long as depth. Entry 54 is the last real level, 10.0 + 54 * 0.01 =
    // 10.54; from entry 55 on it is filled with 0.
    ConstantSP askPrices = s->getColumn(8)->get(0);
    ASSERT_EQ(askPrices->size(), 60);
    EXPECT_DOUBLE_EQ(askPrices->getDouble(54), 10.54);
    EXPECT_DOUBLE_EQ(askPrices->getDouble(55), 0.0);
    // 5500 is 55 levels of 100, and 10.54 reaches the highest of them, so each level gives one
    // fill.
    orders({{"000001", at(9, 31), 5, 10.54, 5500, 1}});
    EXPECT_EQ(fills().size(), 55u);
}

TEST_F(SnapshotEngineTest, CompositeEntriesHoldTheRecordJustProduced) {
    // timeInfo must agree with outputTimeInfo in config, because it tells the comparison which
    // columns to expect.
    struct Case {
        const char* exchange;
        std::vector<std::pair<std::string, double>> config;
        bool timeInfo;
    } cases[] = {
        {"XSHE", {}, false},
        {"XSHG", {{"outputTimeInfo", 1}, {"outputOrderAcknowledgement", 1}}, true},
        {"XSHE", {{"outputTimeInfo", 1}, {"outputQueuePosition", 1}, {"outputRejectDetails", 1}}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.exchange + std::string(c.timeInfo ? " with times" : ""));
        std::vector<std::pair<std::string, double>> config = c.config;
        config.push_back({"outputOrderDetailsAndSnapshot", 1});
        // A new table for each case, assigned before the engine is built, keeps one engine's
        // entries apart from those of the next.
        composite = comptest::compositeTable();
        snapshot(c.exchange, config);
        snaps({level("000001", at(9, 31), {10.00, 9.98}, {300, 500})});
        order(sell("000001", at(9, 31), 9.98, 500));             // fills, then rests
        order(sell("000001", at(9, 31), 0, 100));                // refused: no price
        // Without this an empty details table could reach the comparison and leave nothing to
        // compare.
        ASSERT_GE(details->rows(), 2);
        comptest::expectEntriesHoldTheRows(composite, details, c.timeInfo);
    }
    composite = nullptr;
}

TEST_F(SnapshotEngineTest, RowsBecomeRecordsLevelByLevel) {
    snapshot("XSHE", {{"outputQueuePosition", 1}});
    // A null bid price cuts the side there: a sell down to 9.98 meets only the bid of 10.00.
    snaps({level("000001", at(9, 31), {10.00, NUL, 9.98}, {300, 400, 500})});
    order(sell("000001", at(9, 31), 9.98, 500));
    // 500 ordered less the 300 bid at 10.00 leaves 200 in column 5.
    EXPECT_EQ(openOrders()->getColumn(5)->getLong(0), 200);
    // The null comes first, so the side is cut before its first level. The 10.00 behind it is not
    // seen, and the sell at 9.99 stays open.
    snaps({level("000002", at(9, 31), {NUL, 10.00}, {300, 400})});
    order(sell("000002", at(9, 31), 9.99, 100));
    EXPECT_EQ(openOrders("000002")->size(), 1);  // no bid at all
    // Unequal counts fail after the rows before them reached their handlers.
    EXPECT_EQ(errorOf([&] {
                  snaps({level("000003", at(9, 31), {10.0}, {100}), level("000004", at(9, 31), {10.5, 10.4}, {100, 200, 300})});
              }),
              "the size of bid price and bid qty must be equal");
    // 000003 stands before the faulty row and has its handler; 000004, the faulty row itself, has
    // none.
    EXPECT_EQ(symbols(), (std::vector<std::string>{"000001", "000002", "000003"}));
    EXPECT_EQ(errorOf([&] { snaps({level("000005", at(9, 31), {10.0}, {100}, {10.1, 10.2}, {100})}); }),
              "the size of offer price and offer qty must be equal");
    // An empty message creates nothing.
    snaps({});
    // Still three: neither the refused 000005 nor the empty message added a symbol.
    EXPECT_EQ(symbols().size(), 3u);
}

TEST_F(SnapshotEngineTest, TradeListsMustMatchInModeTwoOnly) {
    snapshot("XSHE");
    // Three trade prices against two quantities. The default mode does not compare the lists,
    // while mode 2 refuses the same snapshot.
    Snap s = level("000001", at(9, 31), {10.0}, {100});
    s.tradePrice = {10.0, 10.0, 10.0};
    s.tradeQty = {1, 2};
    EXPECT_NO_THROW(snaps({s}));
    snapshot("XSHE", {{"matchingMode", 2}});
    EXPECT_EQ(errorOf([&] { snaps({s}); }), "the size of trade price and trade qty must be equal");
}

TEST_F(SnapshotEngineTest, IdsOpenOrderTablesAndReset) {
    snapshot("XSHG", {{"outputQueuePosition", 1}, {"latency", 10}});
    snaps({level("600000", at(9, 31), {10.00}, {700})});
    std::vector<long long> ids = orders({buy("600000", at(9, 30), 10.00, 100), sell("600000", at(9, 30), 10.10, 100),
                                         buy("600000", at(9, 32), 10.00, 100), cancelOf("600000", at(9, 33), 1)});
    // A cancel takes no new id but returns that of the order it names, here 1. It is sent for 9:33
    // while the last snapshot is from 9:31, so order 1 is still open below.
    EXPECT_EQ(ids, (std::vector<long long>{1, 2, 3, 1}));
    TableSP open = openOrders();
    ASSERT_EQ(open->columns(), 14);
    ASSERT_EQ(open->size(), 3);
    // Buys, then sells, then the waiting order, which takes no part in matching yet.
    EXPECT_EQ(open->getColumn(0)->getLong(0), 1);
    EXPECT_EQ(open->getColumn(0)->getLong(1), 2);
    EXPECT_EQ(open->getColumn(0)->getLong(2), 3);
    // Column 7 tells whether an order takes part in matching: true for the first buy, false for
    // the waiting order 3.
    EXPECT_TRUE(open->getColumn(7)->getBool(0));
    EXPECT_FALSE(open->getColumn(7)->getBool(2));
    EXPECT_EQ(open->getColumn(10)->getLong(0), 700);  // volume at the buy's price
    EXPECT_TRUE(open->getColumn(11)->isNull(0));      // mode 1: no queue ahead
    for (int c = 8; c <= 12; ++c) EXPECT_TRUE(open->getColumn(c)->isNull(2));
    // This column holds the time of the last snapshot, 9:31, and not the order's own time of 9:30.
    EXPECT_EQ(open->getColumn(13)->getLong(0), at(9, 31));
    // A symbol without orders gives an empty table that still has the full set of columns.
    EXPECT_EQ(openOrders("nothing")->size(), 0);
    EXPECT_EQ(openOrders("nothing")->columns(), 14);

    // Remembers where the rows added by the reset begin, so earlier records are not counted.
    const INDEX before = details->rows();
    reset(true);
    std::vector<Row> cancelled;
    for (const Row& r : rows(before))
        if (r.status == CANCELLED) cancelled.push_back(r);
    // reset(true) writes one cancel record for each open order, the waiting one included.
    EXPECT_EQ(cancelled.size(), 3u);
    EXPECT_EQ(openOrders()->size(), 0);
    // Ids start again at 1 after a reset.
    EXPECT_EQ(order(buy("600000", at(9, 34), 10.0, 100)), 1);
    const INDEX quiet = details->rows();
    // With false the open order is dropped without any record: the row count stays the same while
    // the open-order table becomes empty.
    reset(false);
    EXPECT_EQ(details->rows(), quiet);
    EXPECT_EQ(openOrders()->size(), 0);

    snapshot("XSHE");
    order(buy("000001", at(9, 31), 10.0, 100));
    // Without outputQueuePosition the table has 8 columns instead of 14.
    EXPECT_EQ(openOrders()->columns(), 8);
}

TEST_F(SnapshotEngineTest, SequenceNumbersRunAcrossSymbols) {
    snapshot("XSHE", {{"outputSeqNum", 1}});
    const int seqColumn = 11;
    snaps({level("A", at(9, 31), {10.0}, {100}), level("B", at(9, 31), {10.0}, {100})});
    orders({buy("A", at(9, 31), 10.05, 100), buy("B", at(9, 31), 9.0, 100), cancelOf("B", at(9, 31), 99)});
    std::vector<long long> seq;
    for (INDEX i = 0; i < details->rows(); ++i) seq.push_back(details->getColumn(seqColumn)->getLong(i));
    // Two symbols share one counter: their four records run from 1 to 4 with no restart at B.
    EXPECT_EQ(seq, (std::vector<long long>{1, 2, 3, 4}));
    reset(false);
    snaps({level("A", at(9, 32), {10.0}, {100})});
    order(buy("A", at(9, 32), 9.0, 100));
    // The reset started the numbering over. The buy at 9.0 stays below the offer of 10.05, and its
    // record carries number 1.
    EXPECT_EQ(details->getColumn(seqColumn)->getLong(details->rows() - 1), 1);
}

TEST_F(SnapshotEngineTest, RefusedLimitsKeepTheBand) {
    snapshot("XSHE", {{"outputRejectDetails", 1}});
    limits("000001", 11.0, 9.5);
    // The refused pair must leave 11.0 and 9.5 in force. The buy at 10.5 then passes, though it is
    // above the refused 9.0, and the one at 11.5 is rejected.
    EXPECT_EQ(errorOf([&] { limits("000001", 9.0, 10.0); }), "upLimitPrice must be not less than downLimitPrice");
    snaps({level("000001", at(9, 31), {9.0}, {100})});
    order(buy("000001", at(9, 31), 10.5, 100));
    EXPECT_NE(rows().back().status, ORDER_REJECTED);
    order(buy("000001", at(9, 31), 11.5, 100));
    EXPECT_EQ(rows().back().status, ORDER_REJECTED);
    // An upper limit of 0 means none.
    limits("000001", 0, 9.5);
    order(buy("000001", at(9, 31), 20.0, 100));
    EXPECT_NE(rows().back().status, ORDER_REJECTED);
}

TEST_F(SnapshotEngineTest, BacktestsDriveTheEnginesHandlersDirectly) {
    snapshot("XSHG");
    StockSnapshotEngine& eng = engineRef();
    std::shared_ptr<StockSnapshotHandler> h = eng.findOrCreateHandler("600000");
    EXPECT_NE(dynamic_cast<XSHGStockSnapshotHandler*>(h.get()), nullptr);
    // The same pointer comes back, so a symbol keeps one handler and its state.
    EXPECT_EQ(h, eng.findOrCreateHandler("600000"));

    ExtraType::HqSnapshotInfo quote;
    quote.timestamp = at(9, 31);
    // Prices inside the handlers are whole thousandths: 10000 is the 10.00 seen in the fill below.
    quote.offerPrice[0] = 10000;
    quote.offerQty[0] = 500;
    // The price and quantity arrays have a fixed size; this count says how many entries are in
    // use.
    quote.offerLevels = 1;
    quote.lastPrice = 10000;
    quote.trades.tradePrice.reserve(64);
    h->insertQuote(quote);
    // The caller's vectors are left empty with their capacity; its arrays stay.
    EXPECT_TRUE(quote.trades.tradePrice.empty());
    EXPECT_EQ(quote.offerQty[0], 500);

    ExtraType::UserOrderInfo o;
    o.orderId = 7;
    o.isBuy = true;
    o.orderType = LIMIT_ORDER;
    // orderQty is the full size and remainQty what is still open, so both start at 800. The fill
    // of 500 leaves 300.
    o.orderQty = o.remainQty = 800;
    o.price = o.origPrice = 10000;
    o.orderTime = at(9, 31);
    h->insertUserOrder(o);
    // Rows are in the engine's table before the call returns.
    EXPECT_EQ(fills(), (std::vector<Row>{{7, at(9, 31), 10.00, 500, 0}}));
    TableSP open = openOrders();
    ASSERT_EQ(open->size(), 1);
    EXPECT_EQ(open->getColumn(5)->getLong(0), 300);
    // The offer of 500 was used up by the first fill. Moving on to 9:32 must not fill against it
    // again, and the cancel record below still shows 300.
    h->triggerUserOrder(at(9, 32), false);
    reset(true);
    EXPECT_EQ(rows().back(), (Row{7, at(9, 31), 0.0, 300, CANCELLED}));

    // A handler built apart with the engine's values writes to the engine's tables.
    HandlerArguments a = eng.handlerArguments();
    XSHGStockSnapshotHandler own("600001", a.exchange, a.config, a.outputTables, a.extraConfig);
    o.orderId = 8;
    o.orderType = 0;
    // o has already been through one insert, so this field is set back along with the new id and
    // type.
    o.acknowledged = false;
    own.insertUserOrder(o);
    EXPECT_EQ(rows().back().id, 8);
}

TEST_F(SnapshotEngineTest, CompositeEntryAndSnapshotRowsOfAHandler) {
    snapshot("XSHE", {{"outputTimeInfo", 1}});
    std::shared_ptr<StockSnapshotHandler> h = engineRef().findOrCreateHandler("000001");
    StockTradeDetail d;
    // Most fields get values of their own, so a column filled from the wrong field shows up in the
    // checks.
    d.orderId = 3;
    d.symbol = "000001";
    d.direction = 2;
    d.sendTime = at(9, 31);
    d.orderPrice = 10.5;
    d.orderQty = 400;
    d.tradeTime = at(9, 32);
    d.tradePrice = 10.5;
    d.tradeQty = 100;
    d.orderStatus = 0;
    d.sysReceiveTime = 5;
    d.insertTime = at(9, 30);
    d.startMatchTime = 11;
    d.endMatchTime = 12;
    TableSP t = h->compositeOrderDetails(d);
    // The time columns are part of the entry because the engine was made with outputTimeInfo;
    // EndMatchTime is the last of them.
    ASSERT_EQ(t->columns(), 14);
    ASSERT_EQ(t->size(), 1);
    EXPECT_EQ(t->getColumnName(0), "OrderSysID");
    EXPECT_EQ(t->getColumnName(13), "EndMatchTime");
    EXPECT_EQ(t->getColumn(0)->getLong(0), 3);
    EXPECT_EQ(t->getColumn(2)->getInt(0), 2);
    EXPECT_EQ(t->getColumn(8)->getLong(0), 100);
    EXPECT_EQ(t->getColumn(13)->getLong(0), 12);

    ExtraType::HqSnapshotInfo quote;
    quote.timestamp = at(9, 31);
    // Offers of 10.00, 10.01 and 10.02 with 100, 200 and 300. No bids are given.
    for (int i = 0; i < 3; ++i) {
        quote.offerPrice[i] = 10000 + i * 10;
        quote.offerQty[i] = 100 * (i + 1);
    }
    quote.offerLevels = 3;
    quote.lastPrice = 9990;
    h->insertQuote(quote);
    TableSP out = Util::createTable(SimulatorManager::SNAPSHOT_OUTPUT_NAMES,
                                    MatchingEngineSimulatorPlugin::SNAPSHOT_OUTPUT_TYPES, 0, 1);
    std::vector<ConstantSP> cells;
    // fillSnapshotTable gets one cell per output column: a one-row vector for a plain type, an
    // empty pointer for an array type.
    for (DATA_TYPE type : MatchingEngineSimulatorPlugin::SNAPSHOT_OUTPUT_TYPES)
        cells.push_back(isArrayType(type) ? ConstantSP() : ConstantSP(Util::createVector(type, 1)));
    ExtraType::MatchTraceUserInfo trace;
    h->fillSnapshotTable(out, cells, &trace);
    ASSERT_EQ(out->size(), 1);
    ConstantSP offerQty = out->getColumn(9)->get(0);
    // The list is as long as the default depth of 10. Entry 2 is the third offer, 300, and the
    // entries past the three levels are null.
    ASSERT_EQ(offerQty->size(), 10);
    EXPECT_EQ(offerQty->getLong(2), 300);
    EXPECT_TRUE(offerQty->isNull(3));
    EXPECT_TRUE(out->getColumn(6)->get(0)->isNull(0));
    // 9990 thousandths come out as 9.99.
    EXPECT_DOUBLE_EQ(out->getColumn(10)->getDouble(0), 9.99);
}

}  // namespace
}  // namespace snaptest
