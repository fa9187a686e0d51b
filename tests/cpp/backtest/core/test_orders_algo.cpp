// Algorithm orders: the checks of each type per account kind, closing
// instead of opening (type 9), and the watch of stop-loss and take-profit
// levels with the closing child order it sends.
#include "orders/AlgoSubOrders.h"
#include "test_orders_fixture.h"

namespace bttest {
namespace {

// Records the child orders the monitoring asks for instead of sending them.
class AlgoEngine : public OrdersEngine, public AlgoSubOrders {
public:
    AlgoEngine(Heap* heap, const BacktestConfig& config) : OrdersEngine(heap, config), AlgoSubOrders(capabilityTable()) {}
    void submitAlgoSubOrder(Heap*, const AlgorithmOrder& algo, const GeneralOrderInfo& mother,
                            long long time) override {
        children.push_back(submitAlgoSubOrderHelper(algo, mother, time));
        if (onSubmit) onSubmit();
    }
    std::vector<GeneralOrderInfo> children;
    std::function<void()> onSubmit;
};

class AlgoOrders : public OrdersTest {
protected:
    std::unique_ptr<AlgoEngine> algoEngine(Strategy kind = STOCK) {
        BacktestConfig config = configOf(kind);
        config.enableAlgoOrder = true;
        return std::unique_ptr<AlgoEngine>(new AlgoEngine(heap, config));
    }
    // A stop order as the strategy submitted it, registered as sent.
    static GeneralOrderInfo stopOrder(long long id, int algoType, int direction, double stop, double takeProfit) {
        GeneralOrderInfo o;
        o.orderId = id;
        o.symbol = "000001.XSHE";
        o.symbolSource = "XSHE";
        o.algoType = static_cast<AlgoType>(algoType);
        o.direction = static_cast<Direction>(direction);
        o.price = 10;
        o.qty = 300;
        o.tradeQty = 200;
        o.stopPrice = stop;
        o.takeProfitPrice = takeProfit;
        o.slippage = 0.02;
        return o;
    }
    static void registerOpen(AlgoEngine& e, const GeneralOrderInfo& o) {
        e.orders().openOrders()[o.orderId] = o;
        AlgorithmOrder a;
        a.orderId = o.orderId;
        a.symbol = o.symbol;
        a.symbolSource = o.symbolSource;
        a.algoType = o.algoType;
        a.direction = o.direction;
        e.algoOrders().symbolAlgoOrders[o.symbol].push_back(a);
    }
};

TEST_F(AlgoOrders, TypeChecksPerKind) {
    const std::string need =
        "[PLUGIN::BACKTEST] Invalid config: need set enableAlgoOrder to enable order type other than 0.";
    const std::string only89 = "[PLUGIN::BACKTEST] Only futures and option backtest support algorithm type 8 and 9.";
    struct Case {
        Strategy kind;
        bool jit, enabled;
        int type;
        std::string outcome;  // "stop", "plain" or the error
    };
    const Case cases[] = {
        {STOCK, false, true, 0, "plain"},
        {STOCK, false, false, 7, "plain"},
        {STOCK, false, true, 5, "stop"},
        {FUTURES_ACCOUNT, false, true, 6, "stop"},
        {STOCK, false, false, 5, need},
        {OPTION_ACCOUNT, false, true, 5,
         "[PLUGIN::BACKTEST] Option backtest only support type 8 and 9 algorithm order."},
        {STOCK, false, true, 8, only89},
        {SECURITIES_CREDIT, false, true, 9, only89},
        {FUTURES_ACCOUNT, true, true, 9, "[PLUGIN::BACKTEST] Not support algorithm type 8 and 9 in JIT mode."},
        {OPTION_ACCOUNT, false, false, 8, need},
        {OPTION_ACCOUNT, false, true, 8, "plain"},
        {FUTURES_ACCOUNT, false, true, 9, "plain"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.kind) + " type " + std::to_string(c.type));
        BacktestConfig config = configOf(c.kind, false, c.jit);
        config.enableAlgoOrder = c.enabled;
        OrdersEngine e(heap, config);
        std::string outcome = krvtest::errorOf([&] { EXPECT_EQ(e.checkAlgoOrder(c.type), c.outcome == "stop"); });
        EXPECT_EQ(outcome == "<no error>" ? (c.outcome == "stop" ? "stop" : "plain") : outcome, c.outcome);
    }
}

TEST_F(AlgoOrders, InvalidStopLevels) {
    struct Case {
        bool isStop;
        int direction;
        double price, stop, takeProfit;
        const char* reason;
    };
    const Case cases[] = {
        {false, 1, 0, 0, 0, ""},
        {true, 1, 10, 9.5, 11, ""},
        {true, 1, 0, 9.5, 11, "orderPrice, stopPrice and takeProfitPrice must be greater than zero"},
        {true, 2, 10, 11, 0, "orderPrice, stopPrice and takeProfitPrice must be greater than zero"},
        {true, 1, 10, 11, 11, "takeProfitPrice price must be greater than stopPrice when direction is 1"},
        {true, 2, 10, 9.5, 11, "takeProfitPrice price must be less than stopPrice when direction is 2"},
        {true, 3, 10, 9.5, 11, ""},
    };
    auto e = algoEngine();
    for (const Case& c : cases) {
        GeneralOrderInfo o = stopOrder(1, 5, c.direction, c.stop, c.takeProfit);
        o.price = c.price;
        std::string reason;
        EXPECT_EQ(e->checkInvalidAlgoSubmit(c.isStop, o, reason), *c.reason != 0);
        EXPECT_EQ(reason, c.reason);
    }
}

TEST_F(AlgoOrders, TypeNineClosesWhenThePositionCovers) {
    auto e = algoEngine(FUTURES_ACCOUNT);
    struct Case {
        int direction;
        long long cover;
        int expected;
    };
    for (const Case& c : {Case{1, 100, 3}, Case{1, 99, 1}, Case{2, 150, 4}, Case{2, 0, 2}}) {
        GeneralOrderInfo o;
        o.direction = static_cast<Direction>(c.direction);
        o.qty = 100;
        e->handleAutoAlgoOrder(o, c.cover);
        EXPECT_EQ(toCode(o.direction), c.expected);
    }
    GeneralOrderInfo close;
    close.direction = Direction::CLOSE_LONG;
    EXPECT_EQ(krvtest::errorOf([&] { e->handleAutoAlgoOrder(close, 100); }),
              "[PLUGIN::BACKTEST] Only support direction 1 and 2 in algorithm type 9 order.");
}

TEST_F(AlgoOrders, LevelsTriggerOneClosingChild) {
    struct Case {
        const char* name;
        int algoType, direction;
        double stop, takeProfit, price;
        int childType, childDirection;  // childDirection 0: no trigger
        double childPrice;
    };
    const Case cases[] = {
        {"long, between the levels", 5, 1, 9.5, 11, 10, 0, 0, 0},
        {"long take-profit", 5, 1, 9.5, 11, 11, 5, 3, 10.98},
        {"long stop-loss", 6, 1, 9.5, 11, 9.5, 0, 3, 9.48},
        {"short stop-loss", 6, 2, 11, 9.5, 11.2, 0, 4, 11.02},
        {"short take-profit", 5, 2, 11, 9.5, 9.5, 5, 4, 9.52},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto e = algoEngine();
        e->orders().nextOrderId() = 50;
        GeneralOrderInfo mother = stopOrder(7, c.algoType, c.direction, c.stop, c.takeProfit);
        registerOpen(*e, mother);
        e->monitorAlgorithmOrderHelper(heap, mother.symbol, T0, c.price);
        if (c.childDirection == 0) {
            EXPECT_TRUE(e->children.empty());
            EXPECT_EQ(e->algoOrders().symbolAlgoOrders.at(mother.symbol).size(), 1u);
            EXPECT_TRUE(e->triggeredAlgoOrders().empty());
            continue;
        }
        ASSERT_EQ(e->children.size(), 1u);
        const GeneralOrderInfo& child = e->children[0];
        EXPECT_EQ(toCode(child.orderType), c.childType);
        EXPECT_EQ(toCode(child.direction), c.childDirection);
        EXPECT_DOUBLE_EQ(child.price, c.childPrice);
        EXPECT_EQ(child.qty, 200);  // the mother's traded quantity
        EXPECT_EQ(child.orderId, 50);
        EXPECT_EQ(child.motherOrderId, 7);
        EXPECT_EQ(toCode(child.motherAlgoType), c.algoType);
        EXPECT_EQ(child.symbolSource, "XSHE");
        EXPECT_EQ(child.time, T0);
        EXPECT_EQ(toCode(child.status), 4);
        // The unfinished mother is collected for cancelling; the watch ends.
        EXPECT_EQ(e->triggeredAlgoOrders(), std::vector<long long>{7});
        EXPECT_EQ(e->algoOrders().symbolAlgoOrders.count(mother.symbol), 0u);
    }
}

TEST_F(AlgoOrders, ExpiryCancelRequestsAndBadLevels) {
    auto e = algoEngine();
    GeneralOrderInfo open = stopOrder(1, 5, 1, 9.5, 11);
    open.expireTime = T0;
    registerOpen(*e, open);
    GeneralOrderInfo heldOver = stopOrder(2, 5, 1, 9.5, 11);
    heldOver.expireTime = T0;
    registerOpen(*e, heldOver);
    e->algoOrders().algoOrderStates[2] = heldOver;
    e->orders().openOrders().erase(2);

    // Both expired and unfinished: collected, and nothing triggers at 10.
    e->monitorAlgorithmOrderHelper(heap, open.symbol, T0, 10);
    EXPECT_EQ(e->triggeredAlgoOrders(), (std::vector<long long>{1, 2}));
    // Cancelling puts the open one's id into the requests (here by hand:
    // no matching engine); an id held over a day end is requested directly.
    e->algoOrders().cancelRequestedIds.insert(1);
    e->cancelOrder(heap, "", {2, 99}, "");
    EXPECT_EQ(e->algoOrders().cancelRequestedIds.count(2), 1u);
    e->monitorAlgorithmOrderHelper(heap, open.symbol, T0 + 1, 10);
    EXPECT_TRUE(e->triggeredAlgoOrders().empty());
    EXPECT_EQ(e->algoOrders().symbolAlgoOrders.count(open.symbol), 0u);
    EXPECT_EQ(e->algoOrders().algoOrderStates.count(2), 0u);

    e->algoOrders().cancelRequestedIds.clear();
    registerOpen(*e, open);
    // Levels on the wrong sides fail once the price reaches both.
    e->orders().openOrders()[1].stopPrice = 12;
    EXPECT_EQ(krvtest::errorOf([&] { e->monitorAlgorithmOrderHelper(heap, open.symbol, T0, 11.5); }),
              "[PLUGIN::BACKTEST] Invalid takeProfitPrice or stopLossPrice of algorithm order.");
    e->orders().openOrders().erase(1);
    EXPECT_EQ(krvtest::errorOf([&] { e->monitorAlgorithmOrderHelper(heap, open.symbol, T0, 10); }),
              "[PLUGIN::BACKTEST] Can't get user order info of backtest id 1.");
    // A symbol with nothing registered.
    e->monitorAlgorithmOrderHelper(heap, "000002.XSHE", T0, 10);
    EXPECT_TRUE(e->triggeredAlgoOrders().empty());
}

TEST_F(AlgoOrders, OrdersFilledAtOnceStayWatched) {
    auto e = algoEngine();
    GeneralOrderInfo o = stopOrder(3, 6, 1, 9.5, 11);
    o.tradeQty = 0;
    e->filldAlgoInfoPriceTrade(true, o);
    const GeneralOrderInfo& held = e->algoOrders().algoOrderStates.at(3);
    EXPECT_TRUE(held.finished);
    EXPECT_EQ(held.tradeQty, 300);
    // Finished: the trigger sends the child but collects nothing to cancel.
    e->monitorAlgorithmOrderHelper(heap, o.symbol, T0, 9.4);
    ASSERT_EQ(e->children.size(), 1u);
    EXPECT_EQ(e->children[0].qty, 300);
    EXPECT_EQ(toCode(e->children[0].orderType), 0);
    EXPECT_TRUE(e->triggeredAlgoOrders().empty());
    EXPECT_EQ(e->algoOrders().algoOrderStates.count(3), 0u);
    // Plain orders are not registered.
    e->filldAlgoInfoPriceTrade(false, stopOrder(4, 0, 1, 9.5, 11));
    EXPECT_TRUE(e->algoOrders().symbolAlgoOrders.empty());
}

TEST_F(AlgoOrders, ChildSubmissionMayRegisterMoreOrdersOfTheSymbol) {
    // The child's fills run callbacks; a callback registering a new stop
    // order of the same symbol must not upset the walk.
    auto e = algoEngine();
    registerOpen(*e, stopOrder(1, 5, 1, 9.5, 11));
    registerOpen(*e, stopOrder(2, 5, 1, 9.5, 12));
    bool added = false;
    e->onSubmit = [&] {
        if (added) return;
        added = true;
        for (int k = 0; k < 50; ++k) registerOpen(*e, stopOrder(100 + k, 5, 1, 1, 20));
    };
    e->monitorAlgorithmOrderHelper(heap, "000001.XSHE", T0, 11);
    ASSERT_EQ(e->children.size(), 1u);
    EXPECT_EQ(e->children[0].motherOrderId, 1);
    EXPECT_EQ(e->algoOrders().symbolAlgoOrders.at("000001.XSHE").size(), 51u);
    EXPECT_EQ(e->algoOrders().symbolAlgoOrders.at("000001.XSHE")[0].orderId, 2);
}

TEST_F(AlgoOrders, ChildOfAMotherWithoutADirection) {
    auto e = algoEngine();
    AlgorithmOrder a;
    a.triggerKind = 1;
    GeneralOrderInfo mother = stopOrder(1, 5, 3, 9.5, 11);
    EXPECT_EQ(krvtest::errorOf([&] { e->submitAlgoSubOrderHelper(a, mother, T0); }),
              "[PLUGIN::BACKTEST] Invalid direction of an algorithm order.");
    EXPECT_EQ(e->orders().nextOrderId(), 1);
}

}  // namespace
}  // namespace bttest
