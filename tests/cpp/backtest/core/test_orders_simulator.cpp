// Orders through the real simulator: a stock engine on minute bars whose
// fills come back through the trade table, acknowledgements during the
// insert handled after it, partial fills, cancels, sequence numbers and the
// day-end rows of orders still open.
#include "SimulatorPlugin.h"
#include "test_fixed_fee_account.h"
#include "test_orders_fixture.h"

namespace bttest {
namespace {

// A stock engine with a matching engine of its own whose account books
// nothing: the router's fill loop with the base's order steps alone. Each
// delivered fill is noted as "order id:status:quantity" when its onOrder call
// is made.
class SimEngine : public OrdersEngine, public FillBooking {
public:
    SimEngine(Heap* heap, const BacktestConfig& config, const std::string& name)
        : OrdersEngine(heap, config), FillBooking(capabilityTable()), account_(capabilityTable(), 0) {
        account_.onCheck = [this](const Fill& fill) {
            lastStatus = toCode(fill.orderStatus);
            lastQty = fill.tradeQty;
        };
        setTradeDetailTable();
        stockEngines().singleEngine = createMatchEngineHelper(heap, name, "XSHE");
    }

    TradeRoute tradeRoute(const GeneralOrderInfo&) override { return TradeRoute::NONE; }
    void deliverTrades(Heap*, FillBatch&) override {}
    void callOnOrder(Heap*, const GeneralOrderInfo& order) override {
        events.push_back(std::to_string(order.orderId) + ":" + std::to_string(lastStatus) + ":" +
                         std::to_string(lastQty));
    }

    // Submits like an account engine: fills of the insert are delivered after it.
    void submit(Heap* heap, GeneralOrderInfo& order) {
        orders().submit(heap, order, toCode(order.direction), false);
        orders().deliverFills(heap);
    }
    // A bar into the simulator alone.
    void insertBar(Heap* heap, const std::string& symbol, long long time, double low, double high, double close,
                   long long volume) {
        const NameTypeList& cols = stockBarCols();
        std::vector<ConstantSP> values{krvtest::strings({symbol}),   krvtest::longs({time}, DT_TIMESTAMP),
                                       krvtest::doubles({close}),    krvtest::doubles({low}),
                                       krvtest::doubles({high}),     krvtest::doubles({close}),
                                       krvtest::longs({volume}),     krvtest::doubles({close * volume}),
                                       krvtest::doubles({close * 1.1}), krvtest::doubles({close * 0.9})};
        std::vector<ConstantSP> args{stockEngines().singleEngine, Util::createTable(cols.names, values), new Int(1)};
        simulatorPlugin().insertMsg(heap, args);
    }
    // A bar as an account feeds it: its fills are delivered once the simulator returns.
    void bar(Heap* heap, const std::string& symbol, long long time, double low, double high, double close,
             long long volume) {
        insertBar(heap, symbol, time, low, high, close, volume);
        orders().deliverEach();
        clock().lastMsgTime() = time;
    }

    std::vector<std::string> events;
    int lastStatus = 0;
    long long lastQty = 0;

private:
    FixedFeeAccount account_;
};

class SimulatorOrders : public OrdersTest {
protected:
    void TearDown() override {
        for (auto& e : engines) {
            std::vector<ConstantSP> args{e->stockEngines().singleEngine};
            simulatorPlugin().dropMatchEngine(heap, args);
        }
    }
    SimEngine& make(bool seqNums) {
        static int count = 0;
        BacktestConfig config = configOf(STOCK, false, false, 3);
        config.matchingMode = 1;
        config.orderBookMatchingRatio = 1;
        config.outputSeqNum = seqNums;
        config.outputTradeSeqNum = seqNums;
        engines.emplace_back(new SimEngine(heap, config, "orders_sim" + std::to_string(++count) + "_backtest"));
        return *engines.back();
    }
    static GeneralOrderInfo buy(long long id, long long time, double price, long long qty, int direction = 1) {
        GeneralOrderInfo o;
        o.orderId = id;
        o.symbol = "000001.XSHE";
        o.label = "s";
        o.time = time;
        o.updateTime = time;
        o.orderType = OrderTypeCode::LIMIT;
        o.price = price;
        o.qty = qty;
        o.direction = static_cast<Direction>(direction);
        return o;
    }
    static long long at(int h, int m) { return T0 + ((h - 9) * 60 + m - 30) * 60000LL; }

    std::vector<std::unique_ptr<SimEngine>> engines;
};

TEST_F(SimulatorOrders, PartialFillThenCancel) {
    SimEngine& e = make(true);
    GeneralOrderInfo o = buy(1, at(9, 31), 10.0, 1000);
    e.submit(heap, o);
    EXPECT_EQ(e.orders().openOrders().at(1).matchingOrderId, o.matchingOrderId);

    // The bar engine acknowledges with the next bar, then fills in lots of 100.
    e.bar(heap, o.symbol, at(9, 32), 9.98, 10.05, 10.0, 450);
    EXPECT_EQ(e.events, (std::vector<std::string>{"1:4:0", "1:0:400"}));
    EXPECT_EQ(e.orders().openOrders().at(1).tradeQty, 400);
    EXPECT_DOUBLE_EQ(e.orders().openOrders().at(1).tradeAmount, 4000);

    // The cancel row counts the cancelled rest as well.
    e.cancelOrder(heap, "", {}, "");
    EXPECT_EQ(e.events.back(), "1:2:600");
    EXPECT_TRUE(e.orders().openOrders().empty());
    ASSERT_EQ(e.orders().finishedOrders().count(1), 1u);
    EXPECT_EQ(e.orders().finishedOrders().at(1).tradeQty, 1000);
    EXPECT_EQ(e.orders().finishedOrders().at(1).cancelQty, 600);

    // Fill rows: strategy ids, label, consecutive sequence numbers; trade
    // sequence numbers only for fills.
    const TableSP& d = e.ledger().tradeDetails();
    ASSERT_EQ(d->rows(), 3);
    EXPECT_EQ(krvtest::texts(d->getColumn("orderId")), (std::vector<std::string>{"1", "1", "1"}));
    EXPECT_EQ(krvtest::texts(d->getColumn("label")), (std::vector<std::string>{"s", "s", "s"}));
    EXPECT_EQ(krvtest::texts(d->getColumn("orderStatus")), (std::vector<std::string>{"4", "0", "2"}));
    EXPECT_EQ(krvtest::texts(d->getColumn("seqNum")), (std::vector<std::string>{"1", "2", "3"}));
    EXPECT_EQ(krvtest::texts(d->getColumn("tradeSeqNum")), (std::vector<std::string>{"null", "1", "null"}));
}

TEST_F(SimulatorOrders, FillsOfMarketDataWaitForTheSimulatorToReturn) {
    SimEngine& e = make(false);
    GeneralOrderInfo a = buy(1, at(9, 31), 10.0, 200);
    GeneralOrderInfo b = buy(2, at(9, 31), 10.0, 300);
    e.submit(heap, a);
    e.submit(heap, b);
    e.insertBar(heap, a.symbol, at(9, 32), 9.98, 10.05, 10.0, 100000);
    EXPECT_TRUE(e.events.empty());
    EXPECT_EQ(e.orders().openOrders().at(1).tradeQty, 0);
    EXPECT_TRUE(e.orders().hasUndelivered());
    e.orders().deliverEach();
    EXPECT_EQ(e.events, (std::vector<std::string>{"1:4:0", "2:4:0", "1:1:200", "2:1:300"}));
    EXPECT_TRUE(e.orders().openOrders().empty());
    EXPECT_FALSE(e.orders().hasUndelivered());
}

TEST_F(SimulatorOrders, DayEndRowsAndANewDay) {
    SimEngine& e = make(true);
    GeneralOrderInfo a = buy(1, at(9, 31), 9.0, 500);
    GeneralOrderInfo b = buy(2, at(9, 31), 10.0, 300);
    e.submit(heap, a);
    e.submit(heap, b);
    e.bar(heap, a.symbol, at(9, 32), 9.98, 10.05, 10.0, 100000);
    EXPECT_EQ(e.events.back(), "2:1:300");
    EXPECT_EQ(e.orders().openOrders().size(), 1u);

    e.clock().lastMsgTime() = at(15, 0);
    e.orders().endDay();
    const TableSP& d = e.ledger().tradeDetails();
    const INDEX last = d->rows() - 1;
    EXPECT_EQ(d->getColumn("orderId")->getLong(last), 1);
    EXPECT_EQ(d->getColumn("orderStatus")->getInt(last), -3);
    EXPECT_EQ(d->getColumn("tradeQty")->getLong(last), 500);
    EXPECT_EQ(d->getColumn("tradeTime")->getLong(last), at(15, 0));
    EXPECT_EQ(d->getColumn("seqNum")->getLong(last), 4);  // after two acknowledgements and a fill
    EXPECT_TRUE(e.orders().openOrders().empty());
    EXPECT_EQ(e.orders().nextSeqNum(), 1);

    // The matching engine still holds order 1; its rows now name an id the
    // engine no longer knows.
    EXPECT_EQ(krvtest::errorOf([&] { e.bar(heap, a.symbol, at(9, 33), 8.9, 9.1, 9.0, 100000); }),
              "[PLUGIN::BACKTEST] cannot find simulator order id " + std::to_string(a.matchingOrderId) + ".");
}

TEST_F(SimulatorOrders, FillsDuringTheInsertAreHandledAfterIt) {
    SimEngine& e = make(false);
    e.bar(heap, "000001.XSHE", at(9, 32), 12.0, 12.5, 12.34, 300);
    // A market order fills at once against the last bar: its rows arrive
    // while the order is being inserted, before the order is recorded.
    GeneralOrderInfo o = buy(1, at(9, 33), 0, 1000);
    o.orderType = OrderTypeCode::MARKET;
    e.orders().submit(heap, o, toCode(o.direction), false);
    // Nothing of them is delivered inside the simulator's call.
    EXPECT_TRUE(e.events.empty());
    EXPECT_TRUE(e.orders().hasUndelivered());
    EXPECT_EQ(toCode(e.orders().openOrders().at(1).status), toCode(OrderStatus::NEW));
    e.orders().deliverFills(heap);
    // Delivered in the simulator's order.
    EXPECT_EQ(e.events, (std::vector<std::string>{"1:4:0", "1:0:300", "1:2:700"}));
    EXPECT_FALSE(e.orders().hasUndelivered());
    EXPECT_TRUE(e.orders().openOrders().empty());
    EXPECT_EQ(e.orders().finishedOrders().at(1).tradeQty, 1000);
    EXPECT_EQ(krvtest::texts(e.ledger().tradeDetails()->getColumn("tradePrice")), (std::vector<std::string>{"0", "12.34", "0"}));
}

}  // namespace
}  // namespace bttest
