// The futures snapshot engine and its handler, through the entry points and
// through the direct entries the futures and options backtests use.
#include "Futures/FuturesSnapshotEngine.h"
#include "test_futures_helpers.h"

namespace futtest {
namespace {

class FuturesSnapshotTest : public FuturesCryptoTest {
protected:
    MatchEngineSP universal(std::vector<std::pair<std::string, double>> c = {}) {
        c.push_back({"outputRejectDetails", 1});
        return make(FUTURES_SNAPSHOT, "universal", c);
    }
    FuturesSnapshotEngine& futures() { return dynamic_cast<FuturesSnapshotEngine&>(*engine); }
    // The text column of the rows (outputRejectDetails).
    std::string text(INDEX row) const { return cell(11, row); }
    // Offers 100 x 5 and 101 x 10, bids 98 x 7 and 97 x 3.
    FSnap book(long long time, double last) {
        return {"IF", time, last, {98, 97}, {7, 3}, {100, 101}, {5, 10}};
    }
};

TEST_F(FuturesSnapshotTest, IncomingOrderWalksTheOppositeSideAtTheClampedLastPrice) {
    struct Case {
        double last;
        std::vector<Row> fills;
    };
    const long long t = at(10, 0);
    const Case cases[] = {
        {99, {{1, t, 100, 5, PARTIALLY_FILLED}, {1, t, 101, 7, FILLED}}},
        {100.5, {{1, t, 100.5, 5, PARTIALLY_FILLED}, {1, t, 101, 7, FILLED}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.last);
        universal();
        snaps({book(t, c.last)});
        EXPECT_EQ(order(limitBuy("IF", t, 101, 12)), 1);
        EXPECT_EQ(results(), c.fills);
        // The handler's copy of the quote keeps 3 at 101: the next buy takes them and rests the rest.
        const INDEX from = details->rows();
        const long long id = order(limitBuy("IF", t, 101, 5));
        EXPECT_EQ(results(from), (std::vector<Row>{{id, t, 101, 3, PARTIALLY_FILLED}}));
        TableSP open = openOrders();
        ASSERT_EQ(open->size(), 1);
        EXPECT_EQ(open->getColumn(5)->getLong(0), 2);
    }
}

TEST_F(FuturesSnapshotTest, OrderMessagesReturnIdsOfTheirOwnWhileHeld) {
    universal();
    const long long t = at(10, 0);
    snaps({book(t, 99)});
    auto insert = [&](const std::vector<FOrder>& list) {
        std::vector<ConstantSP> a{ConstantSP(engine), futuresOrderTable(list, true), ConstantSP(new Int(2))};
        return insertMsg(nullptr, a);
    };
    ConstantSP first = insert({limitBuy("IF", t, 90, 1), limitBuy("IF", t, 91, 1)});
    ConstantSP second = insert({limitBuy("IF", t, 92, 1)});
    ASSERT_EQ(first->size(), 2);
    EXPECT_EQ(first->getLong(0), 1);
    EXPECT_EQ(first->getLong(1), 2);
    ASSERT_EQ(second->size(), 1);
    EXPECT_EQ(second->getLong(0), 3);
    EXPECT_NE(first.get(), second.get());
    // Ids let go are not changed by the messages after them either.
    const ConstantSP* keep = &second;
    first = ConstantSP();
    ConstantSP third = insert({limitBuy("IF", t, 93, 1), limitBuy("IF", t, 94, 1), limitBuy("IF", t, 95, 1)});
    EXPECT_EQ((*keep)->getLong(0), 3);
    ASSERT_EQ(third->size(), 3);
    EXPECT_EQ(third->getLong(2), 6);
    EXPECT_EQ(openOrders()->size(), 6);
}

TEST_F(FuturesSnapshotTest, FillOrKillLeavesTheQuoteAndFillAndKillCancelsTheRest) {
    universal();
    const long long t = at(10, 0);
    snaps({book(t, 99)});
    const long long fok = order(limitBuy("IF", t, 101, 20, 1));
    EXPECT_EQ(results(), (std::vector<Row>{{fok, t, 0, 20, CANCELLED}}));
    const INDEX from = details->rows();
    const long long fak = order(limitBuy("IF", t, 101, 20, 2));
    EXPECT_EQ(results(from), (std::vector<Row>{{fak, t, 100, 5, PARTIALLY_FILLED},
                                               {fak, t, 101, 10, PARTIALLY_FILLED},
                                               {fak, t, 0, 5, CANCELLED}}));
    EXPECT_EQ(openOrders()->size(), 0);
}

TEST_F(FuturesSnapshotTest, MarketOrderReferencePrices) {
    universal();
    const long long t = at(10, 0);
    // No symbol limit and no quote limit: a buy is priced at 10 x the last price and sweeps the offers.
    snaps({book(t, 99)});
    const long long buy = order(marketOf("IF", t, true, 15));
    EXPECT_EQ(results(), (std::vector<Row>{{buy, t, 100, 5, PARTIALLY_FILLED}, {buy, t, 101, 10, FILLED}}));
    // A sell without any limit is priced at 0 and takes every bid.
    const INDEX from = details->rows();
    const long long sell = order(marketOf("IF", t, false, 10));
    EXPECT_EQ(results(from), (std::vector<Row>{{sell, t, 98, 7, PARTIALLY_FILLED}, {sell, t, 97, 3, FILLED}}));
}

TEST_F(FuturesSnapshotTest, RestingOrdersMeetANewQuote) {
    struct Case {
        const char* what;
        std::vector<std::pair<std::string, double>> config;
        FSnap first, second;
        std::vector<Row> fills;
    };
    const long long t0 = at(10, 0), t1 = at(10, 1);
    // A resting buy of 50 at 100 meets the second quote.
    const Case cases[] = {
        {"last price crossed, capped by orderBookMatchingRatio of the total offer",
         {{"orderBookMatchingRatio", 0.2}},
         {"IF", t0, 101, {99}, {5}, {102}, {5}},
         {"IF", t1, 99, {99}, {5}, {102}, {5}, 1000, 53},
         {{1, t1, 99, 10, PARTIALLY_FILLED}}},
        {"a ratio of 0 fills nothing there", {{"orderBookMatchingRatio", 0}},
         {"IF", t0, 101, {99}, {5}, {102}, {5}},
         {"IF", t1, 99, {99}, {5}, {102}, {5}, 1000, 53},
         {}},
        {"best bid traded through, capped by matchingRatio of the previous bid quantity",
         {{"matchingRatio", 0.5}},
         {"IF", t0, 101, {100}, {40}, {102}, {5}},
         {"IF", t1, 101, {99}, {5}, {102}, {5}},
         {{1, t1, 100, 20, PARTIALLY_FILLED}}},
        {"new low at or below the order's price, at the order's price",
         {{"orderBookMatchingRatio", 0.1}},
         {"IF", t0, 101, {}, {}, {102}, {5}, 1000, 1000, 102, 100.5},
         {"IF", t1, 101, {}, {}, {102}, {5}, 1000, 300, 102, 99.5},
         {{1, t1, 100, 30, PARTIALLY_FILLED}}},
        {"a null low makes no new low", {{"orderBookMatchingRatio", 0.1}},
         {"IF", t0, 101, {}, {}, {102}, {5}, 1000, 1000, 102, 100.5},
         {"IF", t1, 101, {}, {}, {102}, {5}, 1000, 300, 102, NUL},
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        universal(c.config);
        snaps({c.first});
        EXPECT_EQ(order(limitBuy("IF", t0, 100, 50)), 1);
        snaps({c.second});
        EXPECT_EQ(results(), c.fills);
    }
}

TEST_F(FuturesSnapshotTest, ARatioAboveOneNeverFillsANegativeQuantity) {
    universal({{"orderBookMatchingRatio", 2}});
    const long long t0 = at(10, 0), t1 = at(10, 1);
    snaps({{"IF", t0, 101, {99}, {5}, {102}, {5}}});
    orders({limitBuy("IF", t0, 100, 50), limitBuy("IF", t0, 100, 50)});
    // Total offer 10: the first order fills 20 and drives the budget below 0; the second fills nothing.
    snaps({{"IF", t1, 99, {99}, {5}, {102}, {5}, 1000, 10}});
    EXPECT_EQ(results(), (std::vector<Row>{{1, t1, 99, 20, PARTIALLY_FILLED}}));
    TableSP open = openOrders();
    ASSERT_EQ(open->size(), 2);
    EXPECT_EQ(open->getColumn(5)->getLong(0), 30);
    EXPECT_EQ(open->getColumn(5)->getLong(1), 50);
}

TEST_F(FuturesSnapshotTest, LatencyDecidesWhenAnOrderMeetsAQuote) {
    const long long t0 = at(10, 0), t1 = at(10, 1);
    struct Case {
        double latency;
        long long orderTime;
        std::vector<Row> afterOrder, afterNextQuote;
    };
    const Case cases[] = {
        // Latency 0: an order stamped at the last quote time matches at once.
        {0, t0, {{1, t0, 100, 5, FILLED}}, {{1, t0, 100, 5, FILLED}}},
        // Latency 5: active exactly at the last quote time, it waits for the next quote
        // and meets the snapshot it waited on at the new quote's time.
        {5, t0 - 5, {}, {{1, t1, 100, 5, FILLED}}},
        // Unset latency: every order matches at once against the last quote.
        {-1, t0 + 500, {{1, t0 + 500, 100, 5, FILLED}}, {{1, t0 + 500, 100, 5, FILLED}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.latency);
        universal({{"latency", c.latency}});
        snaps({book(t0, 99)});
        order(limitBuy("IF", c.orderTime, 100, 5));
        EXPECT_EQ(results(), c.afterOrder);
        snaps({book(t1, 99)});
        EXPECT_EQ(results(), c.afterNextQuote);
    }
}

TEST_F(FuturesSnapshotTest, OrdersBeforeTheFirstQuote) {
    universal({{"latency", -1}});
    const long long t0 = at(10, 0);
    const long long a = order(limitBuy("IF", t0 - 2000, 100, 2));
    const long long b = order(limitBuy("IF", t0 + 2000, 101, 2));
    const long long m = order(marketOf("IF", t0 - 1000, true, 2));
    EXPECT_EQ(results(), (std::vector<Row>{{m, t0 - 1000, 0, 0, ORDER_REJECTED}}));
    EXPECT_EQ(text(1), "No quotes are available for this market order. ");
    // Unset latency: both limit orders meet the first quote whatever their times.
    snaps({book(t0, 99)});
    EXPECT_EQ(results(2), (std::vector<Row>{{a, t0, 100, 2, FILLED}, {b, t0 + 2000, 100, 2, FILLED}}));
}

TEST_F(FuturesSnapshotTest, NoCancelWindowsPerExchangeKind) {
    struct Case {
        const char* exchange;
        long long cancelTime;
        bool refused;
    };
    const Case cases[] = {
        {"commodity", at(21, 0), true},
        {"commodity", at(21, 0, 0, 1), false},
        {"commodity", at(8, 59, 30) + 86400000, true},
        {"equity", at(9, 25), true},
        {"equity", at(9, 25, 0, 1), false},
        {"universal", at(21, 0), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.exchange) + " " + std::to_string(c.cancelTime));
        make(FUTURES_SNAPSHOT, c.exchange, {{"latency", -1}, {"outputRejectDetails", 1}});
        // The first quote of the day session; the order rests below the book.
        snaps({book(at(9, 1), 99)});
        const long long id = order(limitBuy("IF", at(9, 1, 1), 90, 5));
        const INDEX from = details->rows();
        order(cancelOf("IF", c.cancelTime, id));
        std::vector<Row> r = results(from);
        ASSERT_EQ(r.size(), 1u);
        EXPECT_EQ(r[0].status, c.refused ? CANCEL_REJECTED : CANCELLED);
        if (c.refused) {
            EXPECT_EQ(text(from), std::string(c.exchange) == "commodity"
                                      ? "An order cannot be canceled in [20:59, 21:00] or [08:59, 09:00]."
                                      : "An order cannot be canceled in [9:20, 9:25] or [14:57, 15:00].");
        }
    }
}

TEST_F(FuturesSnapshotTest, CommodityDayOpenCancelRunsOncePerReset) {
    make(FUTURES_SNAPSHOT, "commodity", {{"outputRejectDetails", 1}});
    const long long day = 86400000;
    // A night-session quote, an order resting from it.
    snaps({book(at(21, 5) - day, 99)});
    const long long first = order(limitBuy("IF", at(21, 5) - day, 90, 5));
    EXPECT_EQ(results(), std::vector<Row>{});
    // The first quote of the day session cancels it, at the quote's time.
    snaps({book(at(9, 0, 1), 99)});
    EXPECT_EQ(results(), (std::vector<Row>{{first, at(9, 0, 1), 0, 5, CANCELLED}}));
    // Not again the next day.
    snaps({book(at(21, 5), 99)});
    order(limitBuy("IF", at(21, 5), 90, 5));
    snaps({book(at(9, 0, 1) + day, 99)});
    EXPECT_EQ(openOrders()->size(), 1);
    // After a reset the next day-session quote cancels again.
    reset(false);
    snaps({book(at(21, 5) + day, 99)});
    const long long third = order(limitBuy("IF", at(21, 5) + day, 90, 5));
    const INDEX from = details->rows();
    snaps({book(at(9, 0, 1) + 2 * day, 99)});
    EXPECT_EQ(results(from), (std::vector<Row>{{third, at(9, 0, 1) + 2 * day, 0, 5, CANCELLED}}));
}

TEST_F(FuturesSnapshotTest, CommodityOrdersBeforeTheDaySessionAreOutsideTradingHours) {
    make(FUTURES_SNAPSHOT, "commodity", {{"outputRejectDetails", 1}});
    // No day-session quote was seen: an order active before 20:55 of its
    // trading day, waiting for the first quote of the night session, is refused.
    const long long id = order(limitBuy("IF", at(20, 50), 100, 5));
    snaps({book(at(21, 1), 99)});
    EXPECT_EQ(results(), (std::vector<Row>{{id, at(21, 1), 0, 0, ORDER_REJECTED}}));
    EXPECT_EQ(text(details->rows() - 1), "User orders must be placed during trading hours.");
}

TEST_F(FuturesSnapshotTest, OrderTypesOutsideZeroFiveSixAreRefusedAtEntry) {
    universal();
    const long long t0 = at(10, 0);
    // Before any quote: refused at once, never kept to fail a later quote.
    const long long id = order({"IF", t0 - 10, 3, 100, 5, 1});
    EXPECT_EQ(rows(), (std::vector<Row>{{id, t0 - 10, 0, 0, ACKNOWLEDGED}, {id, t0 - 10, 0, 0, ORDER_REJECTED}}));
    EXPECT_EQ(text(1), "order type must be 0, 5 or 6.");
    snaps({book(t0, 99)});
    // The quote was taken: a buy at 100 fills against it.
    const INDEX from = details->rows();
    const long long buy = order(limitBuy("IF", t0, 100, 5));
    EXPECT_EQ(results(from), (std::vector<Row>{{buy, t0, 100, 5, FILLED}}));
}

TEST_F(FuturesSnapshotTest, QuoteTableChecks) {
    universal();
    const long long t0 = at(10, 0);
    // A null last price refuses the whole table, naming symbol and row.
    EXPECT_EQ(errorOf([&] { snaps({book(t0, 99), book(t0 + 1, NUL)}); }),
              "[PLUGIN::MatchingEngineSimulator]: The quote of IF in row 1 has a null last; the quote table is refused.");
    EXPECT_EQ(futures().handlerCount(), 0u);
    // Mismatched level counts fail at their row; the rows before it are applied.
    FSnap bad{"IH", t0 + 1, 99, {10.5, 10.4}, {3}, {}, {}};
    EXPECT_EQ(errorOf([&] { snaps({book(t0, 99), bad}); }), "the size of bid price and bid qty must be equal");
    EXPECT_EQ(futures().findOrCreateHandler("IF")->currentSnapshot().timestamp, t0);
    EXPECT_EQ(futures().handlerCount(), 1u);
    // At most 50 levels a side per row.
    FSnap deep{"IC", t0, 99, std::vector<double>(51, 98), std::vector<long long>(51, 1), {}, {}};
    EXPECT_EQ(errorOf([&] { snaps({deep}); }),
              "[PLUGIN::MatchingEngineSimulator]: bid price value size exceed limit size 50");
    EXPECT_EQ(futures().handlerCount(), 1u);
}

TEST_F(FuturesSnapshotTest, QuoteRecordsFromRows) {
    universal();
    const long long t0 = at(10, 0);
    // A null level price ends its side; null totals, quantities and limits read as 0; null high / low stay null.
    FSnap s{"IF", t0, 4123.5, {10.5, 10.4, 10.3, NUL, 10.1}, {3, NULL_LONG, 1, 1, 1}, {NUL, 11}, {1, 1}, NULL_LONG,
            NULL_LONG};
    s.up = NUL;
    snaps({s});
    const ExtraType::FuturesSnapshotInfo& q = futures().findOrCreateHandler("IF")->currentSnapshot();
    EXPECT_EQ(q.lastPrice, 412350000);
    EXPECT_EQ(q.bidDepth, 3);
    EXPECT_EQ(q.bidPrice[2], 1030000);
    EXPECT_EQ(q.bidQty[1], 0);
    EXPECT_EQ(q.bidPrice[3], 0);
    EXPECT_EQ(q.offerDepth, 0);
    EXPECT_EQ(q.totalBidQty, 0);
    EXPECT_EQ(q.upLimitPrice, 0);
    EXPECT_EQ(q.highPrice, NULL_LONG);
}

TEST_F(FuturesSnapshotTest, EngineOperations) {
    // Prices scale by the exchange kind.
    for (auto kind : {std::make_pair("commodity", 4123500LL), std::make_pair("universal", 412350000LL)}) {
        make(FUTURES_SNAPSHOT, kind.first);
        engine->setLimitDataWithSymbol("IF", 4123.5, 0);
        EXPECT_EQ(futures().findOrCreateHandler("IF")->upLimitPrice(), kind.second);
        EXPECT_EQ(futures().priceScale(), kind.second / 4123.5);
    }
    universal();
    // A refused band leaves the previous one.
    engine->setLimitDataWithSymbol("IF", 0, 5.0);
    EXPECT_EQ(futures().findOrCreateHandler("IF")->upLimitPrice(), LLONG_MAX);
    EXPECT_EQ(futures().findOrCreateHandler("IF")->downLimitPrice(), 500000);
    EXPECT_EQ(errorOf([&] { engine->setLimitDataWithSymbol("IF", 4.0, 5.0); }),
              "upLimitPrice must be not less than downLimitPrice");
    EXPECT_EQ(futures().findOrCreateHandler("IF")->upLimitPrice(), LLONG_MAX);
    EXPECT_EQ(futures().findOrCreateHandler("IF")->downLimitPrice(), 500000);
    // Ids restart at 1 after a reset; a cancel row returns the id it names and takes none.
    reset(false);
    const long long t0 = at(10, 0);
    EXPECT_EQ(orders({limitBuy("IF", t0, 100, 1), limitBuy("IF", t0, 100, 1), cancelOf("IF", t0 + 1, 1),
                      limitBuy("IF", t0, 100, 1)}),
              (std::vector<long long>{1, 2, 1, 3}));
}

// The table with its symbol column replaced by a SYMBOL column holding `code`.
TableSP withSymbolCode(const TableSP& table, int code) {
    std::vector<std::string> names;
    std::vector<ConstantSP> cols;
    for (INDEX i = 0; i < table->columns(); ++i) {
        names.push_back(table->getColumnName(i));
        cols.push_back(table->getColumn(i));
    }
    VectorSP sym = Util::createVector(DT_SYMBOL, 0);
    sym->appendInt(&code, 1);
    cols[0] = sym;
    return Util::createTable(names, cols);
}

TEST_F(FuturesSnapshotTest, SymbolCodesOutsideTheSymbolBase) {
    universal();
    const long long t0 = at(10, 0);
    EXPECT_EQ(errorOf([&] { quotes(withSymbolCode(futuresSnapTable({book(t0, 99)}), 99)); }),
              "FuturesSnapshotEngine invalid Quote symbol vector");
    std::vector<ConstantSP> a{ConstantSP(engine),
                              withSymbolCode(futuresOrderTable({limitBuy("IF", t0, 100, 1)}, true), 99),
                              ConstantSP(new Int(2))};
    EXPECT_EQ(errorOf([&] { insertMsg(nullptr, a); }), "FuturesSnapshotEngine invalid UserOrder symbol vector");
    EXPECT_EQ(futures().handlerCount(), 0u);
    EXPECT_EQ(engine->nextOrderId, 1);
}

TEST_F(FuturesSnapshotTest, BacktestHandlersFedDirectly) {
    universal();
    FuturesSnapshotEngine& e = futures();
    // A handler made through the engine's accessor, fed a quote directly, is the engine's.
    std::shared_ptr<FuturesSnapshotHandler> h = e.findOrCreateHandler("IF");
    ExtraType::FuturesSnapshotInfo q;
    q.timestamp = at(10, 0);
    q.lastPrice = 99 * 100000;
    q.offerPrice[0] = 100 * 100000;
    q.offerQty[0] = 5;
    q.offerDepth = 1;
    q.totalOfferQty = 5;
    h->insertQuote(q);
    FuturesUserOrderInfo o;
    o.orderId = 7;
    o.orderType = LIMIT_ORDER;
    o.isBuy = true;
    o.direction = 1;
    o.price = o.orderPrice = 101 * 100000;
    o.orderQty = o.remainQty = 8;
    o.timestamp = at(10, 0);
    h->insertUserOrder(o);
    EXPECT_EQ(results(), (std::vector<Row>{{7, at(10, 0), 100, 5, PARTIALLY_FILLED}}));
    TableSP open = openOrders();
    ASSERT_EQ(open->size(), 1);
    EXPECT_EQ(open->getColumn(0)->getLong(0), 7);
    EXPECT_EQ(open->getColumn(3)->getDouble(0), 101);
    // insertMsg makes the handler of a new symbol.
    q.timestamp = at(10, 1);
    e.insertMsg("IH", q);
    EXPECT_EQ(e.handlerCount(), 2u);
}

}  // namespace
}  // namespace futtest
