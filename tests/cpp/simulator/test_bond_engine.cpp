// The bond engine through its entry points: quote and order intake with their
// refusals, channels, symbols and open orders, hold-back and latency,
// two-sided quotes, cancellation, reset, the order-detail columns and the
// backtest's direct quote feed.
#include <cmath>

#include "test_bond_helpers.h"
#include "test_composite_helpers.h"

namespace bondtest {
namespace {

constexpr long long M = 1000000;
// The three times lie 1000 apart, far more than the largest latency set here (100). An order sent
// at Q1 with a latency of 10 or 100 is therefore due before Q2, and the tests rely on that order
// of events.
const long long Q1 = T0 + 1000;
const long long Q2 = T0 + 2000;
const long long Q3 = T0 + 3000;

class BondEngine : public BondEngineTest {
protected:
    std::string quoteError(const std::vector<BondQuote>& list) {
        return errorOf([&] { quotes(list); });
    }
};

// Each step mends the previous mismatch before it adds the next, so only one check can answer. The
// trade lists go from 1 price against 2 quantities, to 1 against 2 settlement types, to 1 against
// 2 yields.
TEST_F(BondEngine, QuoteIntakeRefusals) {
    make({{"tradeInLots", 0}});
    BondQuote good = book("B1", Q1, {99.0}, {10 * M}, {101.0}, {10 * M});
    // unequal trade lists in the last row: nothing is delivered
    BondQuote badTrades = book("B9", Q1, {}, {}, {}, {});
    badTrades.tradePrice = {100.0};
    badTrades.tradeQty = {1, 2};
    badTrades.tradeSettl = {1};
    badTrades.yields = {0.0};
    EXPECT_EQ(quoteError({good, badTrades}), "the number of tradePrice and tradeQty must be equal. ");
    // The valid first row leaves no handler behind, so the trade lists of the whole message are
    // checked before the first row is delivered. The source check further down works row by row
    // instead.
    EXPECT_TRUE(symbols().empty());
    badTrades.tradeQty = {1};
    badTrades.tradeSettl = {1, 1};
    EXPECT_EQ(quoteError({badTrades}), "the number of tradePrice and tradeSettlType must be equal. ");
    badTrades.tradeSettl = {1};
    badTrades.yields = {0.0, 1.0};
    EXPECT_EQ(quoteError({badTrades}), "the number of tradePrice and tradeYield must be equal. ");

    struct Case {
        BondQuote quote;
        std::string message;
    };
    // Every copy gets one flaw, so its message can come from one check only. The flaws cover lists
    // that are too short (empty against 1 price) and too long (2 entries against 1 price).
    BondQuote bidQty = good, askQty = good, bidSettl = good, askSettl = good, source = good;
    bidQty.bidQty = {};
    askQty.askQty = {1, 2};
    bidSettl.bidSettl = {};
    askSettl.askSettl = {1, 1};
    // The right name in lower case is refused, so the source is compared with regard to case.
    source.src = "x_bond";
    const Case cases[] = {
        {bidQty, "the number of bidPrice and bidQty must be equal. "},
        {askQty, "the number of offerPrice and offerQty must be equal. "},
        {bidSettl, "the number of bidPrice and bidSettlType must be equal. "},
        {askSettl, "the number of offerPrice and offerSettlType must be equal. "},
        {source, "symbolSource must be X_BOND, ESP or CFFEX_BOND"},
    };
    for (const Case& c : cases) EXPECT_EQ(quoteError({c.quote}), c.message);

    // a bad source in row 3: rows 1 and 2 are delivered, row 4 is not
    BondQuote r2 = good, r4 = good;
    r2.sym = "B2";
    source.sym = "B3";
    r4.sym = "B4";
    EXPECT_EQ(quoteError({good, r2, source, r4}), "symbolSource must be X_BOND, ESP or CFFEX_BOND");
    EXPECT_EQ(symbols(), (std::vector<std::string>{"B1", "B2"}));

    // 1024 levels are accepted, 1025 refused
    BondQuote deep = book("B5", Q1, {}, {}, {}, {});
    for (int i = 0; i < 1024; ++i) {
        deep.askPrice.push_back(100.0 + i * 0.01);
        deep.askQty.push_back(10 * M);
        deep.askSettl.push_back(1);
    }
    quotes({deep});
    EXPECT_EQ(bond().handlers(X_BOND).at("B5")->quote().askPrices.size(), 1024u);
    // All three ask lists grow together to 1025. If only the prices grew, the unequal lengths
    // could be reported in place of the level limit.
    deep.askPrice.push_back(200.0);
    deep.askQty.push_back(1);
    deep.askSettl.push_back(1);
    EXPECT_EQ(quoteError({deep}), "the number of bidPrice, offerPrice, bidQty, offerQty must be less than 1024");
}

TEST_F(BondEngine, QuoteRecordValues) {
    make({});
    // Prices are stored as integers times 100000, so 99.0 becomes 9900000. A null price or
    // quantity is stored as 0 and its level stays in the list, which keeps the price and quantity
    // at one index belonging together.
    BondQuote q = book("B1", Q1, {99.0, NUL, 98.0}, {1, NULL_LONG, 3}, {101.0}, {10});
    q.tradePrice = {NUL, 100.0};
    q.tradeQty = {5, 6};
    q.tradeSettl = {1, 1};
    BondQuote e = q;
    e.src = "ESP";
    // Here the null price is in the second trade. The trades are kept and that price becomes 0,
    // whereas the other row, with its null in first place, loses its trades altogether.
    e.tradePrice = {100.0, NUL};
    e.yields = {1.5, 2.5};
    quotes({q, e});
    const XBondSnapshotExtraInfo& x = bond().handlers(X_BOND).at("B1")->quote();
    EXPECT_EQ(x.bidPrices, (std::vector<long long>{9900000, 0, 9800000}));
    EXPECT_EQ(x.bidQtys, (std::vector<long long>{1, 0, 3}));
    EXPECT_TRUE(x.trades.tradePrice.empty());  // a first trade without a price drops the row's trades
    const XBondSnapshotExtraInfo& y = bond().handlers(ESP).at("B1")->quote();
    EXPECT_EQ(y.trades.tradePrice, (std::vector<long long>{10000000, 0}));
    EXPECT_EQ(y.trades.tradeYield, (std::vector<double>{1.5, 2.5}));
    EXPECT_TRUE(y.bidParties.empty());
    // The symbol has a handler in each of two channels but is listed once.
    EXPECT_EQ(symbols(), (std::vector<std::string>{"B1"}));
}

TEST_F(BondEngine, CffexOnlyForExactlyCffex) {
    // The near misses are the right name in lower case, the name with one letter more, and another
    // exchange. None of them switches the engine over.
    for (const char* exchange : {"cffex", "CFFEXX", "XSHE"}) {
        make({}, exchange);
        EXPECT_FALSE(bond().isCFFEX) << exchange;
    }
    make({}, "CFFEX");
    EXPECT_TRUE(bond().isCFFEX);
    BondQuote q = book("B1", Q1, {99.0}, {300}, {101.0}, {300});
    q.bidParty = {"buyer"};
    q.askParty = {"seller"};
    quotes({q});
    EXPECT_EQ(bond().handlers(X_BOND).at("B1")->quote().askParties, (std::vector<std::string>{"seller"}));
    // With this exchange the party lists must be as long as the price lists. One offer price
    // against no ask party is refused.
    q.askParty = {};
    EXPECT_EQ(quoteError({q}), "the number of offerPrice and askParty must be equal. ");
}

TEST_F(BondEngine, OrderIntakeIdsChannelsAndRefusals) {
    make({{"tradeInLots", 0}});
    reset(false);
    // A two-sided order takes one id for both legs, here 3. The cancel takes no new id: its entry
    // in the result is the id it names, which is why the last value is 2 and not 4.
    EXPECT_EQ(bondOrders({bondBuy("B1", Q1, 1, 100.0, 10 * M), bondSell("B1", Q1, 1, 101.0, 10 * M),
                          twoSided("B1", Q1, 99.0, 10 * M, 102.0, 10 * M), bondCancel("B1", Q2, 2)}),
              (std::vector<long long>{1, 2, 3, 2}));
    // a failing row keeps the rows before it handed on and its id taken
    BondOrder badChannel = bondBuy("B2", Q1, 1, 100.0, 10 * M, 1, "XBOND");
    EXPECT_EQ(errorOf([&] { bondOrders({bondBuy("B3", Q1, 1, 100.0, 10 * M), badChannel}); }),
              "channel must be X_BOND, ESP, CFFEX_BOND");
    BondOrder badDirection = twoSided("B2", Q1, 99.0, 10 * M, 101.0, 10 * M);
    badDirection.type = 0;
    EXPECT_EQ(errorOf([&] { bondOrders({badDirection}); }), "order type must be 1 when direction is 3");
    // Ids 1 to 3 went to the first message. The accepted B3 row took 4, the row with the bad
    // channel 5 and the row with the bad type 6, so this order gets 7.
    EXPECT_EQ(order(bondBuy("B3", Q1, 1, 100.0, 10 * M)), 7);
    // B2 is missing because both of its rows were refused before a handler was made for it.
    EXPECT_EQ(symbols(), (std::vector<std::string>{"B1", "B3"}));
    // a false returnIds gives the void value
    std::vector<ConstantSP> a{ConstantSP(engine), bondOrderTable({}), ConstantSP(new Int(2))};
    EXPECT_EQ(insertMsg(nullptr, a)->size(), 0);
}

TEST_F(BondEngine, EmptySymbolsAreRefused) {
    make({{"tradeInLots", 0}, {"outputRejectDetails", 1}});
    const long long id = order(bondBuy("", Q1, 3, 0, 10 * M));
    bondOrders({bondCancel("", Q1, id)});
    // The fields are id, direction, order price, order quantity, time, trade price, traded or
    // cancelled quantity, and status. The statuses are 4 acknowledged, 0 partly filled, 1 filled,
    // 2 cancelled, -1 order refused and -2 cancel refused. This order is acknowledged first and
    // refused afterwards, and the refused cancel reports a quantity of 0.
    EXPECT_EQ(detailRows(), (std::vector<Detail>{{id, 1, 0.0, 10 * M, Q1, 0.0, 0, 4},
                                                 {id, 1, 0.0, 10 * M, Q1, 0.0, 0, -1},
                                                 {id, 1, 0.0, 0, Q1, 0.0, 0, -2}}));
    for (INDEX r : {1, 2})
        EXPECT_EQ(field(OrderDetailsLayout::MESSAGE, r)->getString(), "The symbol for the user order must not be empty.");
}

TEST_F(BondEngine, OpenOrdersBySymbolAndChannel) {
    make({{"tradeInLots", 0}});
    // The table has 8 columns as long as outputQueuePosition is off; with that switch on, the
    // queue columns bring it to 14.
    EXPECT_EQ(openOrders()->columns(), 8);
    EXPECT_EQ(openOrders()->rows(), 0);
    BondQuote x = book("B1", Q1, {}, {}, {}, {}), e = x;
    e.src = "ESP";
    // The ESP quote and the ESP order both come first, yet the X_BOND order is expected in row 0
    // below. The rows follow the channels and not the order of arrival.
    quotes({e, x});
    // An order time before the quote's time makes the order run at once with latency 0. The book
    // is empty, so the order rests and can be cancelled later.
    const long long esp = order(bondBuy("B1", Q1 - 10, 1, 100.0, 10 * M, 1, "ESP"));
    const long long xb = order(bondBuy("B1", Q1 - 10, 1, 100.0, 20 * M));
    order(bondBuy("B2", Q2, 1, 100.0, 30 * M));  // held back, no quote yet for B2
    TableSP open = openOrders("B1");
    ASSERT_EQ(open->rows(), 2);
    EXPECT_EQ(open->getColumn(0)->getLong(0), xb);
    EXPECT_EQ(open->getColumn(0)->getLong(1), esp);
    // The total of 3 includes the B2 order, so orders that are still held back count as open.
    EXPECT_EQ(openOrders()->rows(), 3);
    // a cancel names the channel of its order
    bondOrders({bondCancel("B1", Q1, esp)});
    EXPECT_EQ(detailRows().back().status, -2);
    bondOrders({bondCancel("B1", Q1, esp, "ESP")});
    EXPECT_EQ(detailRows().back().status, 2);
    // stopping a symbol drops its handlers in every channel
    std::vector<ConstantSP> a{ConstantSP(engine), str("B1")};
    stopMatchEngine(nullptr, a);
    EXPECT_EQ(symbols(), (std::vector<std::string>{"B2"}));
    // Stopping a symbol that has no handler is accepted and leaves the other symbols as they are.
    a[1] = str("B7");
    stopMatchEngine(nullptr, a);
    EXPECT_EQ(symbols(), (std::vector<std::string>{"B2"}));
}

TEST_F(BondEngine, HoldBackByLatency) {
    // latency 0: an order at the quote's time matches at once; a later one
    // waits for a later quote and runs against the quote before it
    make({{"tradeInLots", 0}});
    quotes({book("B1", Q1, {}, {}, {100.0}, {10 * M})});
    order(bondBuy("B1", Q1, 1, 100.0, 10 * M));
    EXPECT_EQ(statuses(), (std::vector<int>{4, 1}));
    order(bondBuy("B1", Q2, 1, 100.5, 10 * M));
    EXPECT_EQ(statuses(2), std::vector<int>{});
    quotes({book("B1", Q2, {}, {}, {100.5}, {10 * M})});
    EXPECT_EQ(statuses(2), std::vector<int>{});  // not due before a quote later than Q2
    // The ask of 200.0 is above the buy's limit of 100.5, so a fill can only come from the book of
    // Q2, the one before the quote that releases the order.
    quotes({book("B1", Q3, {}, {}, {200.0}, {10 * M})});
    EXPECT_EQ(detailRows(2).back().price, 100.5);

    // positive latency: due exactly at the quote time waits; earlier matches at once
    make({{"tradeInLots", 0}, {"latency", 100}});
    // An order is due at its own time plus the latency. The first one, sent at Q1, is due at Q1 +
    // 100, equal to the quote time, and waits. The second, sent at Q1 - 50, is due at Q1 + 50 and
    // runs at once, so the two rows below belong to the second order.
    quotes({book("B1", Q1 + 100, {}, {}, {100.0}, {20 * M})});
    order(bondBuy("B1", Q1, 1, 100.0, 10 * M));
    EXPECT_TRUE(statuses().empty());
    order(bondBuy("B1", Q1 - 50, 1, 100.0, 10 * M));
    EXPECT_EQ(statuses(), (std::vector<int>{4, 1}));

    // unset latency: held back before the first quote, all run against it
    make({{"tradeInLots", 0}, {"latency", -1}});
    order(bondBuy("B1", Q3, 1, 100.0, 10 * M));
    quotes({book("B1", Q1, {}, {}, {100.0}, {10 * M})});
    EXPECT_EQ(statuses(), (std::vector<int>{4, 1}));
    order(bondBuy("B1", Q3 + 5000, 1, 100.0, 10 * M));
    // The first order took all 10 * M offered at 100.0, so this one finds nothing left in the
    // quote. It is acknowledged and rests, although its time is far after the quote's.
    EXPECT_EQ(statuses(2), (std::vector<int>{4}));  // matched at once against the latest quote
}

TEST_F(BondEngine, HeldBackCancelsAndOptions) {
    // cancel requests strictly earlier than a held-back order run before it, equal ones after
    make({{"tradeInLots", 0}, {"latency", 10}});
    quotes({book("B1", Q1, {}, {}, {100.0}, {50 * M})});
    // With a latency of 10 this order is due at Q1 + 110, after the quote at Q1, so it and both
    // cancels are kept until the quote at Q2. Its limit of 99.0 is below the ask of 100.0, so it
    // rests once it has run.
    const long long first = order(bondBuy("B1", Q1 + 100, 1, 99.0, 10 * M));
    bondOrders({bondCancel("B1", Q1 + 50, first)});  // earlier than its order: refused
    bondOrders({bondCancel("B1", Q1 + 100, first)});  // the same time: refused after the order ran
    EXPECT_TRUE(statuses().empty());
    quotes({book("B1", Q2, {}, {}, {100.0}, {50 * M})});
    // The rows are the refused cancel of Q1 + 50, the acknowledgement of the order, and the
    // refused cancel of Q1 + 100. As neither cancel took effect, one order is still open.
    EXPECT_EQ(statuses(), (std::vector<int>{-2, 4, -2}));
    EXPECT_EQ(openOrders()->rows(), 1);

    // immediateCancel carries a cancel out at arrival; immediateOrderConfirmation acknowledges at arrival
    make({{"tradeInLots", 0}, {"latency", 10}, {"immediateCancel", 1}, {"immediateOrderConfirmation", 1}});
    const long long id = order(bondBuy("B1", Q1, 1, 99.0, 10 * M));
    // The acknowledgement is written at intake but stamped with the order time plus the latency,
    // Q1 + 10. The cancel sent at Q1 + 1 is stamped Q1 + 11 in the same way.
    EXPECT_EQ(detailRows(), (std::vector<Detail>{{id, 1, 99.0, 10 * M, Q1 + 10, 0.0, 0, 4}}));
    bondOrders({bondCancel("B1", Q1 + 1, id)});
    EXPECT_EQ(detailRows().back(), (Detail{id, 1, 99.0, 10 * M, Q1 + 11, 0.0, 10 * M, 2}));
    // This ask of 99.0 would fill the buy if it were still held back. That no row is added shows
    // the cancel removed it before it ran.
    quotes({book("B1", Q2, {}, {}, {99.0}, {50 * M})});
    EXPECT_EQ(statuses(), (std::vector<int>{4, 2}));

    // a market order before any quote with latency 0 is refused
    make({{"tradeInLots", 0}, {"outputRejectDetails", 1}});
    order(bondBuy("B1", Q1, 3, 0, 10 * M));
    EXPECT_EQ(statuses(), (std::vector<int>{4, -1}));
    EXPECT_EQ(field(OrderDetailsLayout::MESSAGE, 1)->getString(), "No quotes are available for this market order. ");
}

TEST_F(BondEngine, UnknownOrderTypesAreRefusedAtArrival) {
    make({{"tradeInLots", 0}, {"latency", 10}, {"outputRejectDetails", 1}});
    quotes({book("B1", Q1, {}, {}, {100.0}, {50 * M})});
    // With a latency of 10 this order would be due after the quote at Q1, so a valid one would be
    // held back. The unknown type is refused at intake, without an acknowledgement, but it still
    // uses up id 1.
    const long long id = order(bondBuy("B1", Q2, 5, 100.0, 10 * M));
    EXPECT_EQ(id, 1);
    EXPECT_EQ(statuses(), (std::vector<int>{-1}));
    EXPECT_EQ(field(OrderDetailsLayout::MESSAGE, 0)->getString(), "The order type 5 is not supported for bond data.");
    EXPECT_EQ(openOrders()->rows(), 0);
    // later quotes and orders are taken
    order(bondBuy("B1", Q2, 1, 100.0, 10 * M));
    quotes({book("B1", Q3, {}, {}, {100.0}, {50 * M})});
    EXPECT_EQ(statuses(1), (std::vector<int>{4, 1}));
    EXPECT_EQ(bond().handlers(X_BOND).at("B1")->lastQuote(), Q3);
}

TEST_F(BondEngine, RowsWithoutADirectionOrAUsablePriceAreRefusedAtArrival) {
    const char* price = "The user order price cannot be greater than upLimitPrice or less than downLimitPrice.";
    const char* direction = "The direction of the user order must be 1, 2 or 3.";
    BondOrder dir5 = bondSell("B1", Q2, 1, 101.0, 10 * M);
    dir5.dir = 5;
    BondOrder dir0 = bondBuy("B1", Q2, 1, 100.0, 10 * M);
    dir0.dir = 0;
    struct Case {
        const char* what;
        BondOrder order;
        // Expected right after intake. An accepted order is stamped Q2, later than the quote at
        // Q1, so it is held back and has written nothing yet: its list is empty.
        std::vector<int> statuses;  // of the row's legs
        const char* refusal;        // null: taken
    };
    // The price rule also holds for types 7 and 8, while a market order (type 3) may have price 0.
    // A two-sided quote is judged as a whole: one NaN offer refuses the valid bid too, so that no
    // single leg goes on alone.
    const Case cases[] = {
        {"direction 5", dir5, {-1}, direction},
        {"direction 0", dir0, {-1}, direction},
        {"NaN price", bondBuy("B1", Q2, 1, std::nan(""), 10 * M), {-1}, price},
        {"null price", bondSell("B1", Q2, 7, NUL, 10 * M), {-1}, price},
        {"zero price", bondBuy("B1", Q2, 8, 0.0, 10 * M), {-1}, price},
        {"two-sided quote with a NaN offer", twoSided("B1", Q2, 99.0, 10 * M, std::nan(""), 10 * M), {-1, -1}, price},
        {"market order of price 0", bondBuy("B1", Q2, 3, 0.0, 10 * M), {}, nullptr},
        {"two-sided quote", twoSided("B1", Q2, 99.0, 10 * M, 101.0, 10 * M), {}, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new engine for each case lets the statuses be compared from row 0.
        make({{"tradeInLots", 0}, {"outputRejectDetails", 1}});
        quotes({book("B1", Q1, {}, {}, {}, {})});
        order(c.order);
        EXPECT_EQ(statuses(), c.statuses);
        if (c.refusal == nullptr) continue;
        for (INDEX r = 0; r < details->rows(); ++r)
            EXPECT_EQ(field(OrderDetailsLayout::MESSAGE, r)->getString(), c.refusal);
        EXPECT_EQ(openOrders()->rows(), 0);
    }
}

TEST_F(BondEngine, TwoSidedQuotes) {
    make({{"tradeInLots", 0}});
    quotes({book("B1", Q1, {99.0}, {10 * M}, {101.0}, {10 * M})});
    // both legs fill at arrival: the bid leg's fill is partial for the order, the offer's completes it
    const long long id = order(twoSided("B1", Q1, 101.0, 10 * M, 99.0, 10 * M));
    EXPECT_EQ(detailRows(), (std::vector<Detail>{{id, 1, 101.0, 10 * M, Q1, 0.0, 0, 4},
                                                 {id, 1, 101.0, 10 * M, Q1, 101.0, 10 * M, 0},
                                                 {id, 2, 99.0, 10 * M, Q1, 0.0, 0, 4},
                                                 {id, 2, 99.0, 10 * M, Q1, 99.0, 10 * M, 1}}));
    // order type 2 with direction 1 is also two-sided; its resting legs cancel together
    BondOrder two = bondBuy("B1", Q1 - 10, 2, 98.0, 10 * M);
    two.askPrice = 102.0;
    two.askQty = 10 * M;
    const long long resting = order(two);
    EXPECT_EQ(openOrders()->rows(), 2);
    INDEX before = details->rows();
    // A cancel with the same time as its order is refused, and it must be later to take effect.
    // The request names one id but writes a row for each leg, both when refused and when carried
    // out.
    bondOrders({bondCancel("B1", Q1 - 10, resting)});
    EXPECT_EQ(statuses(before), (std::vector<int>{-2, -2}));
    before = details->rows();
    bondOrders({bondCancel("B1", Q1, resting)});
    EXPECT_EQ(statuses(before), (std::vector<int>{2, 2}));
    EXPECT_EQ(openOrders()->rows(), 0);
}

TEST_F(BondEngine, CancellingAHeldBackTwoSidedQuoteTakesBothLegs) {
    make({{"tradeInLots", 0}, {"immediateCancel", 1}});
    quotes({book("B1", Q1, {}, {}, {}, {})});
    const long long id = order(twoSided("B1", Q2, 99.0, 10 * M, 101.0, 10 * M));
    EXPECT_EQ(openOrders()->rows(), 2);
    bondOrders({bondCancel("B1", Q2 + 1, id)});
    // No order has id 99. The refusal still writes a row, with the requested id, direction 1, and
    // zero for price and quantity.
    bondOrders({bondCancel("B1", Q2 + 2, 99)});
    EXPECT_EQ(detailRows(), (std::vector<Detail>{{id, 1, 99.0, 10 * M, Q2 + 1, 0.0, 10 * M, 2},
                                                 {id, 2, 101.0, 10 * M, Q2 + 1, 0.0, 10 * M, 2},
                                                 {99, 1, 0.0, 0, Q2 + 2, 0.0, 0, -2}}));
    // neither leg trades afterwards
    quotes({book("B1", Q3, {101.0}, {10 * M}, {99.0}, {10 * M})});
    EXPECT_EQ(details->rows(), 3);
}

TEST_F(BondEngine, ResetNumbersRowsFromOneAndOrdersTheCancellations) {
    make({{"tradeInLots", 0}, {"outputSeqNum", 1}});
    quotes({book("B1", Q1, {}, {}, {}, {}), book("B2", Q1, {}, {}, {}, {})});
    // The ids follow the order of entry: 1 is the B1 sell, 2 the B2 buy, 3 the B1 buy and 4 the
    // held-back B1 buy. The check after the reset depends on this numbering.
    order(bondSell("B1", Q1, 1, 101.0, 10 * M));
    order(bondBuy("B2", Q1, 1, 99.0, 10 * M));
    order(bondBuy("B1", Q1, 1, 99.0, 10 * M));
    order(bondBuy("B1", Q2, 1, 98.0, 10 * M));  // held back
    // sequence numbers run across symbols without gaps
    for (INDEX r = 0; r < details->rows(); ++r) EXPECT_EQ(field(OrderDetailsLayout::SEQ_NUM, r)->getLong(), r + 1);
    const INDEX before = details->rows();
    reset(true);
    std::vector<Detail> rows = detailRows(before);
    ASSERT_EQ(rows.size(), 4u);
    // per handler: held back, then buys, then sells
    std::vector<std::pair<long long, int>> b1;
    for (INDEX r = before; r < details->rows(); ++r) {
        // The numbering restarts with the first cancellation row of the reset and does not
        // continue from the rows before it.
        EXPECT_EQ(field(OrderDetailsLayout::SEQ_NUM, r)->getLong(), r - before + 1);
        EXPECT_EQ(rows[r - before].status, 2);
        // Only the rows of B1 are collected, so the test does not depend on which symbol's handler
        // is reset first.
        if (details->getColumn(1)->getString(r) == "B1") b1.push_back({rows[r - before].id, rows[r - before].dir});
    }
    // Order 4 was held back and comes first, then the resting buy 3, then the resting sell 1,
    // although the sell was entered first.
    EXPECT_EQ(b1, (std::vector<std::pair<long long, int>>{{4, 1}, {3, 1}, {1, 2}}));
    EXPECT_EQ(order(bondBuy("B1", Q1, 1, 99.0, 10 * M)), 1);
    EXPECT_EQ(openOrders()->rows(), 1);  // after reset the order waits for a quote
}

TEST_F(BondEngine, OrderDetailColumnsFollowTheSwitches) {
    struct Case {
        std::vector<std::pair<std::string, double>> config;
        const char* exchange;
    } cases[] = {
        {{}, "XSHE"},
        {{{"bondYieldColumn", 0}}, "XSHE"},
        {{{"outputUserOrderId", 1}, {"outputRejectDetails", 1}}, "CFFEX"},
        {{{"outputQueuePosition", 1}, {"outputTradeRole", 1}}, "XSHE"},
        {{{"outputTimeInfo", 1}, {"outputSeqNum", 1}}, "XSHE"},
    };
    using L = OrderDetailsLayout;
    for (const Case& c : cases) {
        std::vector<std::pair<std::string, double>> config = c.config;
        config.push_back({"tradeInLots", 0});
        make(config, c.exchange);
        BondQuote q = book("B1", Q1, {98.0}, {10 * M}, {100.0}, {10 * M});
        // This exchange requires one party for each price level; without these lists the quote
        // would be refused.
        if (bond().isCFFEX) q.bidParty = {"b"}, q.askParty = {"a"};
        quotes({q});
        BondOrder o = bondBuy("B1", Q1, 1, 100.0, 10 * M);
        o.id = 77;
        order(o);
        ASSERT_EQ(statuses(), (std::vector<int>{4, 1}));
        // Row 0 is the acknowledgement and row 1 the fill, as the status check just above
        // guarantees.
        const INDEX fill = 1;
        // A negative position means that the switches left the column out of the table, so each
        // block runs only for the cases that have its column.
        if (layout->position(L::BOND_YIELD) >= 0) { EXPECT_TRUE(field(L::BOND_YIELD, fill)->isNull()); }
        if (layout->position(L::QUOTE_PARTY) >= 0) { EXPECT_EQ(field(L::QUOTE_PARTY, fill)->getString(), "a"); }
        if (layout->position(L::USER_ORDER_ID) >= 0) { EXPECT_EQ(field(L::USER_ORDER_ID, fill)->getLong(), 77); }
        if (layout->position(L::MESSAGE) >= 0) { EXPECT_EQ(field(L::MESSAGE, fill)->getString(), ""); }
        if (layout->position(L::OPEN_VOLUME_WITH_WORSE_PRICE) >= 0) {
            // For a buy at 100.0 the bid of 98.0 is the worse price, which gives its 10 * M. No
            // bid is better, so the depth ahead is 0.
            EXPECT_EQ(field(L::OPEN_VOLUME_WITH_WORSE_PRICE, fill)->getLong(), 10 * M);
            EXPECT_EQ(field(L::DEPTH_WITH_BETTER_PRICE, fill)->getInt(), 0);
        }
        if (layout->position(L::TRADE_ROLE) >= 0) {
            // The role is 0 on the acknowledgement, where nothing has traded, and 2 on the fill of
            // this incoming order against the quote's ask.
            EXPECT_EQ(field(L::TRADE_ROLE, 0)->getInt(), 0);
            EXPECT_EQ(field(L::TRADE_ROLE, fill)->getInt(), 2);
        }
        if (layout->position(L::INSERT_TIME) >= 0) {
            EXPECT_EQ(field(L::INSERT_TIME, fill)->getLong(), Q1);
            EXPECT_FALSE(field(L::START_MATCH_TIME, fill)->isNull());
            // The acknowledgement has no end of matching, so its value is null.
            EXPECT_TRUE(field(L::END_MATCH_TIME, 0)->isNull());
        }
        if (layout->position(L::SEQ_NUM) >= 0) {
            // The sequence number is the last column even when the time columns are switched on as
            // well.
            EXPECT_EQ(layout->position(L::SEQ_NUM), layout->columns() - 1);
            EXPECT_EQ(field(L::SEQ_NUM, fill)->getLong(), 2);
        }
    }
}

TEST_F(BondEngine, CompositeEntriesHoldTheRecordJustProduced) {
    struct Case {
        std::vector<std::pair<std::string, double>> config;
        const char* exchange;
        bool timeInfo;
    } cases[] = {
        {{}, "XSHE", false},
        {{{"outputTimeInfo", 1}, {"outputOrderAcknowledgement", 1}}, "XSHE", true},
        {{{"outputTimeInfo", 1}, {"outputRejectDetails", 1}}, "CFFEX", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.exchange + std::string(c.timeInfo ? " with times" : ""));
        std::vector<std::pair<std::string, double>> config = c.config;
        config.push_back({"tradeInLots", 0});
        config.push_back({"outputOrderDetailsAndSnapshot", 1});
        // The entries are compared with the detail rows of one engine, so each case starts with an
        // empty composite table, put in place before the engine is made.
        composite = comptest::compositeTable();
        make(config, c.exchange);
        BondQuote q = book("B1", Q1, {98.0}, {10 * M}, {100.0}, {10 * M});
        if (bond().isCFFEX) q.bidParty = {"b"}, q.askParty = {"a"};
        quotes({q});
        order(bondBuy("B1", Q1, 1, 100.0, 10 * M));  // fills
        // The refused order follows a fill and differs from it in symbol, type and price, so
        // values left over from the fill would show in its entry.
        order(bondBuy("", Q1, 3, 0, 10 * M));        // refused
        ASSERT_GE(details->rows(), 2);
        comptest::expectEntriesHoldTheRows(composite, details, c.timeInfo);
    }
    composite = nullptr;
}

TEST_F(BondEngine, BacktestFeedsQuotesDirectly) {
    make({{"tradeInLots", 0}});
    XBondSnapshotExtraInfo record;
    // One record is filled again for each quote. Clearing it first keeps the levels of the
    // previous quote out, and the bid side stays empty. Prices must be scaled here because this
    // path takes the record as it is.
    auto fill = [&](long long time, double ask) {
        record.clear();
        record.timestamp = time;
        record.askPrices.push_back(toPriceX100000(ask));
        record.askQtys.push_back(10 * M);
        record.askSettlTypes.push_back(1);
    };
    fill(Q1, 100.0);
    bond().insertMsg("B1", record, X_BOND);
    fill(Q1, 100.2);
    bond().insertMsg("B1", record, ESP);
    // The record has been overwritten with 100.2 since this channel received it. The handler still
    // holds 100.0, so it does not share its lists with the caller's record.
    EXPECT_EQ(bond().handlers(X_BOND).at("B1")->quote().askPrices[0], 10000000);
    EXPECT_EQ(bond().handlers(ESP).at("B1")->quote().askPrices[0], 10020000);
    // orders through insertMsg type 2: the fill is in the table when the call returns
    const long long id = order(bondBuy("B1", Q1, 1, 100.2, 10 * M, 1, "ESP"));
    EXPECT_EQ(detailRows().back(), (Detail{id, 1, 100.2, 10 * M, Q1, 100.2, 10 * M, 1}));
    // a later quote on the channel matches the resting order before insertMsg returns
    order(bondBuy("B1", Q1, 1, 100.0, 10 * M, 1, "ESP"));
    fill(Q2, 100.0);
    bond().insertMsg("B1", record, ESP);
    EXPECT_EQ(detailRows().back().price, 100.0);
    EXPECT_EQ(detailRows().back().status, 1);
}

}  // namespace
}  // namespace bondtest
