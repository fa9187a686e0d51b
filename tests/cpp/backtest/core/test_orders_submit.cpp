// Orders into a matching engine and cancels, against a recording matching
// engine: the order table each account kind writes, the engine and id map
// each symbol goes to, the insert's failure paths, the cancel messages, the
// legs of a bilateral quote, and fill rows applied to the orders.
#include <sstream>

#include "core/ContractMultiplier.h"
#include "krv/matching_engine.h"
#include "test_orders_fixture.h"

namespace bttest {
namespace {

using MatchingEnginePlugin::EngineArgument;
using MatchingEnginePlugin::MatchEngine;
using MatchingEnginePlugin::SimulatorManager;
using MatchingEnginePlugin::UserOrder;

// Keeps a copy of every order it gets and answers with the next id, or
// refuses with `refusal` when set.
class RecordingMatcher : public MatchEngine {
public:
    // The base class wants a table and an argument block, so it gets an empty one-column table.
    // The recorder's own behaviour comes from the overrides below.
    explicit RecordingMatcher(const std::string& name, EngineArgument& arg)
        : MatchEngine("MATCHING_ENGINE_SNAP", name, "test", Util::createTable({"a"}, {DT_INT}, 0, 1), arg) {}
    void reset(bool) override {}
    ConstantSP getAllSymbol() override { return Util::createVector(DT_STRING, 0); }
    void stopMatchEngine(const std::string&) override {}
    ConstantSP getOpenOrders(const std::string&) override { return MatchEngine::void_; }
    void setLimitDataWithSymbol(const std::string&, double, double) override {}
    void handleQuote(const ConstantSP&) override {}
    ConstantSP handleUserOrder(const ConstantSP&, bool) override { throw RuntimeException("orders come typed"); }
    // The order is stored first, then the hook runs, then the refusal is raised, so a refused
    // order still shows up in `orders`. The id advances on acceptance alone: a refusal uses up no
    // number.
    long long submit(const UserOrder& order) override {
        orders.push_back(order);
        if (onOrder) onOrder();
        if (!refusal.empty()) throw RuntimeException(refusal);
        return nextId++;
    }
    // Takes the engine out of the registry under the same identity that TearDown uses.
    void finalize() override { SimulatorManager::removeEngine(SimulatorManager::identity(this)); }

    std::vector<UserOrder> orders;
    std::string refusal;
    // Every recorder counts from 501 on its own, so two recorders in one test hand out equal ids.
    // The exchange split test relies on that.
    long long nextId = 501;
    // Runs while submit is still in progress, after the order was stored and before an id is
    // returned. An empty function is skipped.
    std::function<void()> onOrder;
};

std::string number(double v) {
    if (v == NULL_DOUBLE) return "null";
    std::ostringstream out;
    out << v;
    return out.str();
}

// An order's fields as "name=value" cells.
std::string cells(const UserOrder& o) {
    // One string for the whole order lets a single comparison cover every field listed here, and a
    // mismatch prints them all. A field added to UserOrder goes unchecked until it is added here
    // and in the expected strings.
    return "symbol=" + o.symbol + " symbolSource=" + o.symbolSource + " time=" + std::to_string(o.time) +
           " orderType=" + std::to_string(o.orderType) + " price=" + number(o.price) + " stopPrice=" +
           number(o.stopPrice) + " qty=" + std::to_string(o.qty) + " direction=" + std::to_string(o.direction) +
           " timeInForce=" + std::to_string(o.timeInForce) + " userOrderId=" + std::to_string(o.userOrderId) +
           " settlType=" + std::to_string(o.settlType) + " bidPrice=" + number(o.bidPrice) + " bidQty=" +
           std::to_string(o.bidQty) + " askPrice=" + number(o.askPrice) + " askQty=" + std::to_string(o.askQty) +
           " channel=" + o.channel;
}

// Builds engines whose matching side is a recorder, and keeps the recorders so that they can be
// unregistered after each test.
class OrderSubmission : public OrdersTest {
protected:
    // Registration goes through SimulatorManager's static functions and not through the fixture,
    // so the entries have to be taken out by hand. The recorders are still alive here because
    // `matchers` holds them.
    void TearDown() override {
        for (auto& m : matchers) SimulatorManager::removeEngine(SimulatorManager::identity(m.get()));
    }
    ObjectPtr<RecordingMatcher> matcher() {
        // The counter is static so that names stay distinct across all tests of the process:
        // orders_rec1, orders_rec2 and so on.
        static int count = 0;
        EngineArgument arg;
        ObjectPtr<RecordingMatcher> m(new RecordingMatcher("orders_rec" + std::to_string(++count), arg));
        SimulatorManager::registerEngine(m);
        // This reference keeps the recorder alive until TearDown, even when the engine under test
        // is destroyed earlier at the end of the test body.
        matchers.push_back(m);
        return m;
    }
    // An engine of the kind with its order table and a recording matching engine.
    std::unique_ptr<OrdersEngine> submitting(Strategy kind, int dataType = 1, int bondMarket = 0) {
        // The data type matters for stock and the bond market for bonds; the defaults give a stock
        // engine with one matching engine and an interbank bond engine.
        BacktestConfig config = configOf(kind, false, false, dataType);
        config.bondMarket = static_cast<BondMarket>(bondMarket);
        std::unique_ptr<OrdersEngine> e(new OrdersEngine(heap, config));
        // Stock with data type 0, 5 or 6 gets one recorder per exchange, and with other data types
        // a single one. The remaining kinds, credit included, use the general matching engine
        // handle, so a test has to read back the handle that belongs to its kind.
        if (kind == STOCK && (dataType == 0 || dataType == 5 || dataType == 6)) {
            e->stockEngines().xshgEngine = matcher();
            e->stockEngines().xsheEngine = matcher();
        } else if (kind == STOCK) {
            e->stockEngines().singleEngine = matcher();
        } else {
            e->setMatchingEngine(matcher());
        }
        return e;
    }
    // The cast is unchecked: the handle must be one that `submitting` filled. With data type 5,
    // for example, singleEngine is not set there and must not be passed.
    static RecordingMatcher& recorder(const ConstantSP& handle) {
        return *static_cast<RecordingMatcher*>(handle.get());
    }
    // Fills nearly every field with a value that differs from its unset state, so a field that an
    // account kind leaves out is visible in the recorded order. The stop price of 9, for instance,
    // has to come out as null for stock. The direction is a plain int because the tests also use
    // codes such as -1 for a two-sided quote.
    static GeneralOrderInfo order(long long id, int direction, const std::string& symbol = "000001.XSHE") {
        GeneralOrderInfo o;
        o.orderId = id;
        o.symbol = symbol;
        o.symbolSource = "XSHE";
        o.time = T0;
        o.orderType = OrderTypeCode::LIMIT;
        o.price = 10.5;
        o.qty = 300;
        o.direction = static_cast<Direction>(direction);
        o.stopPrice = 9;
        o.timeInForce = 1;
        o.settlType = 1;
        o.bidPrice = 99;
        o.bidQty = 10;
        o.askPrice = 101;
        o.askQty = 20;
        o.channel = "ch";
        return o;
    }

    std::vector<ObjectPtr<RecordingMatcher>> matchers;
};

TEST_F(OrderSubmission, OrderFieldsOfEachKind) {
    // The source is empty for stock and bonds although the order carries "XSHE"; the futures case
    // spells out its own string because it does pass the source on.
    const std::string head = "symbol=000001.XSHE symbolSource= time=" + std::to_string(T0) + " orderType=5 ";
    // Stock and credit orders share this layout. The stop price, time in force and settlement type
    // set on the order do not reach the engine.
    auto stock = [&](int direction) {
        return head + "price=10.5 stopPrice=null qty=300 direction=" + std::to_string(direction) +
               " timeInForce=0 userOrderId=0 settlType=0 bidPrice=null bidQty=0 askPrice=null askQty=0 channel=";
    };
    // A bond quote travels in the bid and ask fields, so the single price is null and the single
    // quantity 0. The channel is passed on, and the user order id is -1 where the other kinds have
    // 0.
    auto bond = [&](int settlType, int direction) {
        return head + "price=null stopPrice=null qty=0 direction=" + std::to_string(direction) +
               " timeInForce=0 userOrderId=-1 settlType=" + std::to_string(settlType) +
               " bidPrice=99 bidQty=10 askPrice=101 askQty=20 channel=ch";
    };
    struct Case {
        const char* name;
        Strategy kind;
        int bondMarket;
        int direction;       // the order's
        int directionArg;    // submit's
        std::string expected;
    };
    // Stock takes its side from submit's argument: an order with direction 1 and argument 3 goes
    // out as 2. Credit ignores the argument and folds the order's own direction into 1 or 2:
    // direction 5 with argument 1 goes out as 2. Futures send the order's direction unchanged,
    // here 4 despite argument 1.
    const Case cases[] = {
        {"stock: argument 3 sells", STOCK, 0, 1, 3, stock(2)},
        {"stock: argument 4 buys", STOCK, 0, 2, 4, stock(1)},
        {"stock: argument 2 sells", STOCK, 0, 1, 2, stock(2)},
        {"credit: direction 5 sells", SECURITIES_CREDIT, 0, 5, 1, stock(2)},
        {"credit: direction 8 buys", SECURITIES_CREDIT, 0, 8, 1, stock(1)},
        {"credit: direction 4 sells", SECURITIES_CREDIT, 0, 4, 1, stock(2)},
        {"credit: direction 7 buys", SECURITIES_CREDIT, 0, 7, 2, stock(1)},
        {"credit: direction 9 buys", SECURITIES_CREDIT, 0, 9, 2, stock(1)},
        {"futures: the order's own direction", FUTURES_ACCOUNT, 0, 4, 1,
         "symbol=000001.XSHE symbolSource=XSHE time=" + std::to_string(T0) +
             " orderType=5 price=10.5 stopPrice=9 qty=300 direction=4 timeInForce=1 userOrderId=0 settlType=0 "
             "bidPrice=null bidQty=0 askPrice=null askQty=0 channel="},
        {"interbank bond", BOND, 0, 3, 1, bond(1, 3)},
        {"exchange bond: settlement type 2", BOND, 1, 1, 1, bond(2, 1)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh engine for each case gives a fresh recorder, which is why the id below is 501
        // every time.
        auto e = submitting(c.kind, 1, c.bondMarket);
        GeneralOrderInfo o = order(7, c.direction);
        e->orders().submit(heap, o, c.directionArg, false);
        // Credit is not STOCK here: its recorder sits behind the general handle, as `submitting`
        // placed it.
        const ConstantSP& handle = c.kind == STOCK ? e->stockEngines().singleEngine : e->matchingEngine();
        ASSERT_EQ(recorder(handle).orders.size(), 1u);
        EXPECT_EQ(cells(recorder(handle).orders[0]), c.expected);
        // The engine's id must land in three places: the caller's order, the map from engine id
        // 501 back to backtest id 7, and the copy in the open orders. Fills and cancels look
        // orders up through the last two.
        EXPECT_EQ(o.matchingOrderId, 501);
        EXPECT_EQ(e->orders().orderIdsSingle().at(501), 7);
        EXPECT_EQ(e->orders().openOrders().at(7).matchingOrderId, 501);
        EXPECT_EQ(e->orders().lastRequest().orderType, 5);
    }
}

// With data type 5 both exchanges have their own recorder, and both answer 501. The id alone is
// therefore ambiguous, and the symbol's suffix has to choose the map.
TEST_F(OrderSubmission, TickDataSplitsTheExchanges) {
    auto e = submitting(STOCK, 5);
    GeneralOrderInfo sh = order(1, 1, "600000.XSHG");
    GeneralOrderInfo sz = order(2, 1, "000001.XSHE");
    e->orders().submit(heap, sh, 1, false);
    e->orders().submit(heap, sz, 1, false);
    EXPECT_EQ(recorder(e->stockEngines().xshgEngine).orders.size(), 1u);
    EXPECT_EQ(recorder(e->stockEngines().xsheEngine).orders.size(), 1u);
    EXPECT_EQ(e->orders().orderIdsXSHG(), (std::unordered_map<long long, long long>{{501, 1}}));
    EXPECT_EQ(e->orders().orderIdsXSHE(), (std::unordered_map<long long, long long>{{501, 2}}));
    Fill fill;
    fill.orderId = 501;
    fill.symbol = "600000.XSHG";
    EXPECT_EQ(e->orders().engineOrderId(fill), 1);
    // No order was sent for this symbol. It still resolves to order 2, because the suffix picks
    // the map and the id is then looked up without comparing symbols.
    fill.symbol = "000002.XSHE";
    EXPECT_EQ(e->orders().engineOrderId(fill), 2);
    // Neither recorder has issued 502, so the lookup must throw and not return a default id.
    fill.orderId = 502;
    EXPECT_EQ(krvtest::errorOf([&] { e->orders().engineOrderId(fill); }), "[PLUGIN::BACKTEST] cannot find simulator order id 502.");
    long long id = 0;
    std::string label;
    e->orders().backtestIdAndLabel(501, id, label, "600000.XSHG");
    EXPECT_EQ(id, 1);
    EXPECT_EQ(krvtest::errorOf([&] { e->orders().backtestIdAndLabel(9, id, label, "600000.XSHG"); }),
              "[PLUGIN::BACKTEST] Miss corresponding backtest id.");
    // The id map still knows 501 for this exchange, but the order behind it is gone. That is a
    // separate failure from an unknown id and has its own message.
    e->orders().openOrders().erase(2);
    EXPECT_EQ(krvtest::errorOf([&] { e->orders().backtestIdAndLabel(501, id, label, "000001.XSHE"); }),
              "[PLUGIN::BACKTEST] Miss the corresponding user order.");
}

// The engine's exception must reach the caller unchanged, and no open order, id mapping or
// algorithm order may be left behind that no engine order answers to.
TEST_F(OrderSubmission, ARefusedOrderRecordsNothing) {
    auto e = submitting(FUTURES_ACCOUNT);
    recorder(e->matchingEngine()).refusal = "refused";
    GeneralOrderInfo o = order(3, 1);
    EXPECT_EQ(krvtest::errorOf([&] { e->orders().submit(heap, o, 1, true); }), "refused");
    EXPECT_TRUE(e->orders().openOrders().empty());
    EXPECT_TRUE(e->orders().orderIdsSingle().empty());
    EXPECT_TRUE(e->algoOrders().symbolAlgoOrders.empty());
}

// Submitting with the last argument true also files the stop order under its symbol, with the
// backtest id 4 and not the engine's 501.
TEST_F(OrderSubmission, StopOrdersAreRegisteredWhenSent) {
    auto e = submitting(STOCK);
    GeneralOrderInfo o = order(4, 1);
    o.algoType = AlgoType::STOP_MARKET;
    o.tradeQty = 0;
    e->orders().submit(heap, o, 1, true);
    const AlgorithmOrder& a = e->algoOrders().symbolAlgoOrders.at(o.symbol).at(0);
    EXPECT_EQ(a.orderId, 4);
    EXPECT_EQ(toCode(a.algoType), 6);
    EXPECT_EQ(toCode(a.direction), 1);
    EXPECT_EQ(a.symbolSource, "XSHE");
    EXPECT_EQ(a.triggerKind, 0);
}

// Orders 1, 2 and 3 get the engine ids 501, 502 and 503. A cancel names its target by that engine
// id, in userOrderId.
TEST_F(OrderSubmission, CancelMessages) {
    auto e = submitting(FUTURES_ACCOUNT);
    RecordingMatcher& m = recorder(e->matchingEngine());
    GeneralOrderInfo a = order(1, 1), b = order(2, 2, "IF2401"), done = order(3, 1);
    b.label = "x";
    for (GeneralOrderInfo* o : {&a, &b, &done}) e->orders().submit(heap, *o, 1, false);
    // The status is changed directly in the table, so order 3 counts as cancelled without any
    // message having been sent.
    e->orders().openOrders().at(3).status = OrderStatus::CANCELLED;
    // Moving the clock away from T0 shows that a cancel is stamped with the current message time
    // and not with the order's time.
    e->clock().lastMsgTime() = T0 + 5000;
    // Drops the three submissions, so the sizes below count cancel messages alone.
    m.orders.clear();

    // A cancelled order sends nothing; an unknown id does nothing.
    e->orders().cancel(heap, 3);
    e->orders().cancel(heap, 99);
    EXPECT_TRUE(m.orders.empty());
    // Filters: label, then symbol.
    e->cancelOrder(heap, "", {}, "x");
    // Direction 1 in the expected cells comes from order 3, the last one submitted; order 2 itself
    // has direction 2. Symbol, time, order type and the id 502 are the cancel's own.
    ASSERT_EQ(m.orders.size(), 1u);
    // The request carries the rest of the last order's fields.
    EXPECT_EQ(cells(m.orders[0]), "symbol=IF2401 symbolSource=XSHE time=" + std::to_string(T0 + 5000) +
                                      " orderType=6 price=10.5 stopPrice=9 qty=300 direction=1 timeInForce=1 "
                                      "userOrderId=502 settlType=0 bidPrice=null bidQty=0 askPrice=null askQty=0 "
                                      "channel=");
    // Both ids are listed, but order 2 is on IF2401 and fails the symbol filter, which leaves
    // order 1 with engine id 501. The recorder was not cleared, so the message is the second one.
    e->cancelOrder(heap, "000001.XSHE", {2, 1}, "");
    ASSERT_EQ(m.orders.size(), 2u);
    EXPECT_EQ(m.orders[1].userOrderId, 501);
    // Everything open: three orders, one of them already cancelled.
    m.orders.clear();
    EXPECT_EQ(e->cancelOrder(heap, "", {}, "")->getType(), DT_VOID);
    // Orders 1 and 2 are sent again although each was already asked to cancel: a request does not
    // close an order by itself.
    EXPECT_EQ(m.orders.size(), 2u);
}

// A cancel is a request of its own: the order requests and order records the
// router keeps are left as they were, and the next order carries nothing of it.
TEST_F(OrderSubmission, ACancelRequestLeavesTheKeptRecordsAlone) {
    auto e = submitting(FUTURES_ACCOUNT);
    RecordingMatcher& m = recorder(e->matchingEngine());
    GeneralOrderInfo a = order(1, 1), b = order(2, 2, "IF2401");
    e->orders().submit(heap, a, 1, false);
    e->orders().submit(heap, b, 1, false);
    // The text and the order record are copied before the cancel; a reference would follow a
    // change and the comparison could not fail.
    const std::string lastOrder = cells(e->orders().lastRequest());
    const GeneralOrderInfo kept = e->orders().openOrders().at(1);
    e->clock().lastMsgTime() = T0 + 7000;
    e->orders().cancel(heap, 1);
    ASSERT_EQ(m.orders.size(), 3u);
    // This points into the recorder's vector, which may reallocate on the next submit, so it must
    // not be read after order 3 is sent below.
    const UserOrder& request = m.orders[2];
    EXPECT_EQ(request.orderType, 6);
    EXPECT_EQ(request.userOrderId, a.matchingOrderId);
    EXPECT_EQ(request.symbol, a.symbol);
    EXPECT_EQ(request.time, T0 + 7000);
    EXPECT_EQ(cells(e->orders().lastRequest()), lastOrder);
    const GeneralOrderInfo& after = e->orders().openOrders().at(1);
    EXPECT_EQ(after.status, kept.status);
    EXPECT_EQ(after.orderType, kept.orderType);
    EXPECT_EQ(after.matchingOrderId, kept.matchingOrderId);
    EXPECT_EQ(after.time, kept.time);
    EXPECT_EQ(after.price, kept.price);
    GeneralOrderInfo c = order(3, 1);
    // The new order must show type 5, user order id 0 and time T0. Leftovers of the cancel would
    // be type 6, id 501 and T0 + 7000.
    e->orders().submit(heap, c, 1, false);
    ASSERT_EQ(m.orders.size(), 4u);
    EXPECT_EQ(m.orders[3].orderType, toCode(c.orderType));
    EXPECT_EQ(m.orders[3].userOrderId, 0);
    EXPECT_EQ(m.orders[3].time, c.time);
}

// A two-sided quote becomes a bid leg and an ask leg, ordinary orders that point back to the
// mother by id.
TEST_F(OrderSubmission, BilateralQuoteLegs) {
    auto e = submitting(OPTION_ACCOUNT);
    // A known start value makes the ids predictable: the legs take 20 and 21, and the counter ends
    // at 22.
    e->orders().nextOrderId() = 20;
    GeneralOrderInfo mother = order(10, -1, "IO2401-C-3500");
    mother.algoType = AlgoType::BILATERAL;
    mother.label = "q";
    mother.account = "option";
    // The offset flags become the legs' directions: 1 for the bid leg and 4 for the ask leg. The
    // mother's own -1 is not used for either.
    mother.bidOffsetFlag = 1;
    mother.askOffsetFlag = 4;
    std::vector<GeneralOrderInfo> legs = e->orders().splitBilateralQuote(mother);
    ASSERT_EQ(legs.size(), 2u);
    EXPECT_EQ(legs[0].orderId, 20);
    EXPECT_EQ(legs[1].orderId, 21);
    EXPECT_EQ(e->orders().nextOrderId(), 22);
    EXPECT_EQ(toCode(legs[0].direction), 1);
    // Each leg takes its side of the quote as its plain price and quantity: 99 for 10 on the bid,
    // 101 for 20 on the ask.
    EXPECT_EQ(legs[0].price, 99);
    EXPECT_EQ(legs[0].qty, 10);
    EXPECT_EQ(toCode(legs[1].direction), 4);
    EXPECT_EQ(legs[1].price, 101);
    EXPECT_EQ(legs[1].qty, 20);
    for (const GeneralOrderInfo& leg : legs) {
        EXPECT_EQ(leg.motherOrderId, 10);
        EXPECT_EQ(toCode(leg.motherAlgoType), 8);
        EXPECT_EQ(leg.label, "q");
        EXPECT_EQ(leg.account, "option");
        EXPECT_EQ(toCode(leg.status), 4);
        EXPECT_EQ(leg.time, T0);
        EXPECT_EQ(toCode(leg.orderType), 5);
    }
    // The leg ids are written to the caller's mother as well as to the copy in the open orders.
    // The cancel further down is given just the mother's id, so it depends on the stored copy.
    EXPECT_EQ(mother.bidOrderId, 20);
    EXPECT_EQ(mother.askOrderId, 21);
    EXPECT_EQ(e->orders().openOrders().at(10).askOrderId, 21);

    // Cancelling the mother cancels each open leg, not the mother.
    e->orders().submit(heap, legs[0], 1, false);
    e->orders().submit(heap, legs[1], 1, false);
    RecordingMatcher& m = recorder(e->matchingEngine());
    m.orders.clear();
    e->orders().cancel(heap, 10);
    ASSERT_EQ(m.orders.size(), 2u);
    EXPECT_EQ(m.orders[0].userOrderId, legs[0].matchingOrderId);
    EXPECT_EQ(m.orders[1].userOrderId, legs[1].matchingOrderId);
    // With the bid leg gone from the open orders, cancelling the mother must pass over the missing
    // id and still send the ask leg's cancel.
    e->orders().openOrders().erase(20);
    m.orders.clear();
    e->orders().cancel(heap, 10);
    EXPECT_EQ(m.orders.size(), 1u);
}

// Cancelling twice leaves one entry in the set of requested ids but sends a message each time: one
// order and two cancels make three records.
TEST_F(OrderSubmission, StopOrdersAskedToCancel) {
    auto e = submitting(STOCK);
    GeneralOrderInfo o = order(5, 1);
    o.algoType = AlgoType::STOP_LIMIT;
    e->orders().submit(heap, o, 1, true);
    e->orders().cancel(heap, 5);
    e->orders().cancel(heap, 5);
    EXPECT_EQ(e->algoOrders().cancelRequestedIds, (std::unordered_set<long long>{5}));
    EXPECT_EQ(recorder(e->stockEngines().singleEngine).orders.size(), 3u);
}

// A fill as the simulator's order event reports it.
Fill fillOf(long long matchingId, const std::string& symbol, int direction, double orderPrice, long long time,
            double price, long long qty, int status) {
    MatchingEnginePlugin::OrderEvent e;
    e.orderId = matchingId;
    e.symbol = symbol;
    e.direction = direction;
    e.sendTime = T0;
    e.orderPrice = orderPrice;
    e.tradeTime = time;
    e.tradePrice = price;
    e.tradeQty = qty;
    e.orderStatus = status;
    Fill fill;
    // Going through assign means the tests also cover the mapping from event to fill. The fill's
    // orderId is still the matching engine's id; callers translate it with engineOrderId.
    fill.assign(e);
    return fill;
}

// An orders engine that also supplies a contract multiplier, fixed at 10. Bases are constructed in
// the order listed, so OrdersEngine is complete by the time capabilityTable() is called for
// ContractMultiplier.
class CoefficientEngine : public OrdersEngine, public ContractMultiplier {
public:
    CoefficientEngine(Heap* heap, const BacktestConfig& config)
        : OrdersEngine(heap, config), ContractMultiplier(capabilityTable()) {}
    double getCoefficient(const std::string&, Direction) override { return 10; }
};

TEST_F(OrderSubmission, FillRowsUpdateTheOrder) {
    auto e = submitting(STOCK);
    GeneralOrderInfo o = order(1, 1);
    o.qty = 1000;
    e->orders().submit(heap, o, 1, false);
    // Declared outside the loop because the checks after it reuse the last row with other
    // statuses.
    Fill r;
    struct Step {
        double price;
        long long qty;
        int status;
        long long tradeQty;
        double amount;
    };
    // Quantity and amount accumulate: 300 at 10.4 gives 3120, and 400 at 10.5 adds 4200 for 7320.
    // The last row, status 2, cancels the remaining 300: it raises tradeQty to 1000 and cancelQty
    // to 300 but adds nothing to the amount, as its price is 0.
    for (const Step& s : {Step{10.4, 300, 0, 300, 3120}, Step{10.5, 400, 0, 700, 7320}, Step{0, 300, 2, 1000, 7320}}) {
        r = fillOf(501, o.symbol, 1, 10.5, T0 + s.qty, s.price, s.qty, s.status);
        EXPECT_EQ(r.orderId, 501);
        EXPECT_EQ(r.tradeQty, s.qty);
        GeneralOrderInfo* updated = e->orders().updateOrder(r, e->orders().engineOrderId(r));
        ASSERT_NE(updated, nullptr);
        EXPECT_EQ(updated->tradeQty, s.tradeQty);
        EXPECT_DOUBLE_EQ(updated->tradeAmount, s.amount);
        EXPECT_EQ(toCode(updated->status), s.status);
        EXPECT_EQ(updated->updateTime, T0 + s.qty);
    }
    EXPECT_EQ(e->orders().openOrders().at(1).cancelQty, 300);

    // A cancelled order moves to the finished orders; later rows still find it.
    std::vector<long long> finished;
    // finishOrder marks the order, notes its id and keeps it among the finished orders, but leaves
    // the open entry in place. Removing that entry is up to the caller, as done two steps below.
    e->orders().finishOrder(1, e->orders().openOrders().at(1), finished);
    EXPECT_EQ(finished, std::vector<long long>{1});
    EXPECT_TRUE(e->orders().openOrders().at(1).finished);
    e->orders().openOrders().erase(1);
    r.orderStatus = OrderStatus::CANCEL_REJECTED;
    r.tradeQty = 0;
    EXPECT_NE(e->orders().updateOrder(r, 1), nullptr);
    e->orders().finishedOrders().clear();
    // A rejected cancel for an order found in neither table is ignored with a null result, whereas
    // a fill for such an order is an error.
    EXPECT_EQ(e->orders().updateOrder(r, 1), nullptr);
    r.orderStatus = OrderStatus::FILLED;
    EXPECT_EQ(krvtest::errorOf([&] { e->orders().updateOrder(r, 1); }),
              "[PLUGIN::BACKTEST] cannot find the user order info of id 1.");
    r.orderStatus = static_cast<OrderStatus>(3);
    // The order is put back so that the lookup succeeds and the unknown status is what raises the
    // error.
    e->orders().openOrders()[1] = o;
    EXPECT_EQ(krvtest::errorOf([&] { e->orders().updateOrder(r, 1); }), "[PLUGIN::BACKTEST] wrong trade order state 3.");

    // Futures amounts carry the contract multiplier.
    CoefficientEngine f(heap, configOf(FUTURES_ACCOUNT));
    f.orders().openOrders()[1] = o;
    Fill fill;
    fill.tradePrice = 4000;
    fill.tradeQty = 2;
    fill.orderStatus = OrderStatus::PARTIAL;
    // 4000 * 2 * 10 = 80000; without the multiplier it would be 8000.
    EXPECT_DOUBLE_EQ(f.orders().updateOrder(fill, 1)->tradeAmount, 80000);
}

// One bond order carries both sides, so a row's direction decides which side it counts for:
// OPEN_LONG the bid, OPEN_SHORT the ask.
TEST_F(OrderSubmission, BondFillsCountPerSide) {
    auto e = submitting(BOND);
    GeneralOrderInfo o = order(1, 3);
    e->orders().openOrders()[1] = o;
    Fill r;
    r.direction = Direction::OPEN_LONG;
    r.orderPrice = 99.5;
    r.tradePrice = 99.4;
    r.tradeQty = 10;
    r.orderStatus = OrderStatus::PARTIAL;
    e->orders().updateOrder(r, 1);
    r.direction = Direction::OPEN_SHORT;
    r.orderPrice = 100.5;
    r.tradePrice = 0;
    r.tradeQty = 20;
    r.orderStatus = OrderStatus::CANCELLED;
    GeneralOrderInfo* u = e->orders().updateOrder(r, 1);
    EXPECT_EQ(u->bidTradeQty, 10);
    // 10 at the trade price 99.4 gives 994. The row's order price, 99.5, replaces the quoted 99 as
    // the bid price.
    EXPECT_DOUBLE_EQ(u->bidTradeAmount, 994);
    EXPECT_EQ(u->bidPrice, 99.5);
    EXPECT_EQ(u->askTradeQty, 20);
    EXPECT_EQ(u->askPrice, 100.5);
    // The cancelled row belongs to the ask side, so the bid side must not be flagged. Its 20 count
    // in both askTradeQty and cancelQty, while the order's overall tradeQty stays 0.
    EXPECT_FALSE(u->cancelBidSide);
    EXPECT_EQ(u->cancelQty, 20);
    EXPECT_EQ(u->tradeQty, 0);
    // Closing directions match neither side of a quote and must throw, not fall through to one of
    // them.
    r.direction = Direction::CLOSE_LONG;
    EXPECT_EQ(krvtest::errorOf([&] { e->orders().updateOrder(r, 1); }),
              "[PLUGIN::BACKTEST] Invalid trade buy sell flag.");
}

// The fee is adjusted in place. With the setting on, 3.2 is raised to 5 and 5.01 stays; with it
// off, both stay as they were.
TEST_F(OrderSubmission, MinimumFee) {
    for (bool enabled : {false, true}) {
        BacktestConfig config = configOf(STOCK);
        config.enableMinimumPerTransactionFee = enabled;
        OrdersEngine e(heap, config);
        double low = 3.2, high = 5.01;
        e.setMinimumFee(low);
        e.setMinimumFee(high);
        EXPECT_EQ(low, enabled ? 5 : 3.2);
        EXPECT_EQ(high, 5.01);
    }
}

}  // namespace
}  // namespace bttest
