// The bond account alone, without an engine: its fee model, reservations of
// resting orders, fills, cancellations, two-sided quotes, the day's release
// of reservations, the day change with coupon interest, its value and
// setPosition, over two bonds.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "Bond/BondAccount.h"
#include "krv/exceptions.h"
#include "krv/scalar.h"
#include "support/test_helpers.h"

using namespace krv;
using namespace krv::BacktestPlugin;

namespace {

constexpr int VALUE_DATE = 19700;
constexpr int MATURITY = 19740;
constexpr double COMMISSION = 0.001;
constexpr double TAX = 0.0005;

// The engine's side of updatePosition, recorded: its mode, last prices and
// order ids, what it was asked in which order, and what the strategy saw.
struct RecordingEffects final : BondUpdateEffects {
    struct Shown {
        GeneralOrderInfo order;
        double price;
        std::string refusal;
    };
    bool backtestMode = false;
    std::unordered_map<std::string, double> lastPrices;
    long long nextId = 7;
    std::vector<std::string> calls;
    std::vector<Shown> shown;

    void admitUpdate() override {
        calls.push_back("admit");
        if (backtestMode)
            throw RuntimeException(
                "[PLUGIN::BACKTEST] updatePosition can only be called when isBacktestMode is false");
    }
    double updatePrice(Heap*, const std::string& symbol, double price) override {
        calls.push_back("price");
        if (price != 0.0) return price;
        auto found = lastPrices.find(symbol);
        if (found == lastPrices.end()) throw RuntimeException("unpriced " + symbol);
        return found->second;
    }
    long long takeOrderId() override {
        calls.push_back("id");
        return nextId++;
    }
    void updateDone(Heap*, GeneralOrderInfo& order, double price, const std::string& refusal) override {
        calls.push_back("done");
        shown.push_back(Shown{order, price, refusal});
    }
};

class BondAccountTest : public ::testing::Test {
protected:
    BondAccountTest() {
        money.info()->initialCash = money.info()->cash = 10000;
        clock.tradeDate() = VALUE_DATE + 1;
        BondSecuRefData ref;
        ref.couponRate = 0.0365;
        ref.valueDate = VALUE_DATE;
        ref.maturityDate = MATURITY;
        account.addReference("B1", ref);
        ref.couponRate = 0.02;
        account.addReference("B2", ref);
        ref.couponRate = 0.5;
        account.addReference("B1", ref);  // the first of a symbol stays
    }

    // A resting order of the account, reserved as the engine reserves it.
    GeneralOrderInfo& rest(long long id, BondSide side, long long qty, double price) {
        GeneralOrderInfo& order = openOrders[id];
        order.orderId = id;
        order.symbol = "B1";
        order.direction = directionOf(side);
        if (side == BondSide::BID) {
            order.bidQty = qty;
            order.bidPrice = price;
        } else {
            order.askQty = qty;
            order.askPrice = price;
        }
        const double cash = side == BondSide::ASK ? 0.0 : account.fees().buyCost(static_cast<double>(qty) * price);
        account.reserve(order, cash);
        return order;
    }

    static Fill fill(BondSide side, OrderStatus status, long long qty, double price) {
        Fill f;
        f.symbol = "B1";
        f.direction = directionOf(side);
        f.orderStatus = status;
        f.tradeQty = qty;
        f.tradePrice = price;
        return f;
    }

    DayPrices at(const PriceBook& prices, int date = VALUE_DATE + 1) const { return DayPrices{date, &prices, true}; }

    AccountState money;
    RunClock clock;
    OrderTable openOrders;
    EngineCapabilities table;
    // The last prices the account noted for positions set.
    std::vector<std::pair<std::string, double>> notedPrices;
    RecordingEffects effects;
    BondAccount account{table,
                        money,
                        clock,
                        openOrders,
                        BondFees(COMMISSION, TAX),
                        false,
                        [this](const std::string& symbol, double price) { notedPrices.emplace_back(symbol, price); },
                        effects};
};

TEST_F(BondAccountTest, EntersItselfInTheTableWithTheBondRowAndFees) {
    EXPECT_EQ(table.account, &account);
    EXPECT_TRUE(account.rules().twoSidedOrders());
    EXPECT_DOUBLE_EQ(account.reference().at("B1").couponRate, 0.0365);
    EXPECT_EQ(account.settlement().sellableAfterDays(), 0);
    EXPECT_FALSE(account.settlement().marksToMarket());
    // The fee model: a commission on bought value, commission and tax on sold value.
    struct Case {
        double bid, ask, fee;
    } cases[] = {{1000, 0, 1}, {0, 1000, 1.5}, {1000, 2000, 4}, {0, 0, 0}};
    const FeeModel& model = account.fees();
    for (const Case& c : cases) {
        FeeBasis basis;
        basis.amount = c.bid;
        basis.askAmount = c.ask;
        EXPECT_DOUBLE_EQ(model.fee(basis), c.fee) << c.bid << " " << c.ask;
        GeneralOrderInfo order;
        order.bidTradeAmount = c.bid;
        order.askTradeAmount = c.ask;
        EXPECT_DOUBLE_EQ(account.fee(order), c.fee);
    }
    EXPECT_DOUBLE_EQ(account.fees().buyCost(1000), 1001);
    EXPECT_DOUBLE_EQ(account.fees().sellProceeds(1000), 998.5);
}

TEST_F(BondAccountTest, ABuyReservesItsCostAndPaysItFillByFill) {
    GeneralOrderInfo& order = rest(1, BondSide::BID, 10, 100);
    EXPECT_DOUBLE_EQ(account.cash(), 10000 - 1001);
    EXPECT_DOUBLE_EQ(account.frozenCash(), 1001);
    // A partial fill pays from the reservation; the cash at hand stays.
    BookedFill booked = account.bookFill(fill(BondSide::BID, OrderStatus::PARTIAL, 4, 99), order);
    EXPECT_DOUBLE_EQ(booked.fee, 4 * 99 * COMMISSION);
    EXPECT_DOUBLE_EQ(order.frozenCash, 1001 - 4 * 99 * (1 + COMMISSION));
    EXPECT_DOUBLE_EQ(account.cash(), 10000 - 1001);
    // The last fill returns what is left reserved and pays its own cost.
    account.bookFill(fill(BondSide::BID, OrderStatus::FILLED, 6, 98), order);
    EXPECT_DOUBLE_EQ(order.frozenCash, 0);
    EXPECT_NEAR(account.cash(), 10000 - (4 * 99 + 6 * 98) * (1 + COMMISSION), 1e-9);
    const BondPosition& position = *account.findPosition("B1");
    EXPECT_EQ(position.positionQty(), 10);
    EXPECT_EQ(position.todayBuyQty(), 10);
    EXPECT_EQ(account.closable("B1"), 10);
}

TEST_F(BondAccountTest, ASellReservesItsQuantityAndACancellationGivesItBack) {
    account.buy("B1", 20, 100);
    const double cash = account.cash();
    GeneralOrderInfo& order = rest(1, BondSide::ASK, 15, 101);
    EXPECT_EQ(account.closable("B1"), 5);
    BookedFill booked = account.bookFill(fill(BondSide::ASK, OrderStatus::PARTIAL, 5, 102), order);
    EXPECT_DOUBLE_EQ(booked.fee, 5 * 102 * (COMMISSION + TAX));
    EXPECT_DOUBLE_EQ(booked.realizedPnl, (5 * 102 - 5 * 100) / 100.0);
    EXPECT_DOUBLE_EQ(account.cash(), cash + 5 * 102 * (1 - COMMISSION - TAX));
    EXPECT_EQ(order.frozenQty, 10);
    EXPECT_EQ(account.closable("B1"), 5);
    // Cancelled: the rest of the reservation comes back; nothing is booked.
    order.status = OrderStatus::CANCELLED;
    booked = account.bookFill(fill(BondSide::ASK, OrderStatus::CANCELLED, 0, 0), order);
    EXPECT_DOUBLE_EQ(booked.fee, 0);
    EXPECT_EQ(order.frozenQty, 0);
    EXPECT_EQ(account.closable("B1"), 15);
    EXPECT_EQ(account.findPosition("B1")->positionQty(), 15);
    // A refused cancellation changes nothing.
    GeneralOrderInfo& other = rest(2, BondSide::BID, 1, 100);
    const double before = account.cash();
    other.status = OrderStatus::CANCEL_REJECTED;
    account.bookFill(fill(BondSide::BID, OrderStatus::CANCEL_REJECTED, 0, 0), other);
    EXPECT_DOUBLE_EQ(account.cash(), before);
    EXPECT_DOUBLE_EQ(other.frozenCash, account.fees().buyCost(100));
}

TEST_F(BondAccountTest, CompletingFillsReturnTheFrozenCashOfEitherSide) {
    // Set without cash: the cash stays, the principal grows by its value.
    account.setPosition("B1", 100, 100.0, 100.0, false, true);
    EXPECT_DOUBLE_EQ(account.principal(), 10000 + 100 * 100.0);
    const double start = account.cash();
    EXPECT_DOUBLE_EQ(start, 10000);
    struct Case {
        BondSide side;
        double returned;
    } cases[] = {{BondSide::BID, 500 - 10 * 99 * (1 + COMMISSION)},
                 {BondSide::ASK, 500 + 10 * 101 * (1 - COMMISSION - TAX)}};
    for (const Case& c : cases) {
        // A two-sided quote holding 500 back and, on its ask side, 10 bonds.
        GeneralOrderInfo order;
        order.symbol = "B1";
        order.direction = directionOf(BondSide::TWO_SIDED);
        order.askQty = 10;
        account.reserve(order, 500);
        const double cash = account.cash();  // the 500 held back already
        order.status = OrderStatus::FILLED;
        account.bookFill(fill(c.side, OrderStatus::FILLED, 10, c.side == BondSide::BID ? 99 : 101), order);
        EXPECT_DOUBLE_EQ(order.frozenCash, 0);
        EXPECT_NEAR(account.cash() - cash, c.returned, 1e-9);
        if (c.side == BondSide::ASK) {
            EXPECT_EQ(order.frozenQty, 0);
            EXPECT_EQ(account.findPosition("B1")->frozenQty(), 0);
        }
        account.releaseReservations();
        account.sell("B1", account.findPosition("B1")->positionQty() - 100, 100);  // back to 100 held
        money.info()->cash = start;
    }
}

// setPosition through the engine's table: from the strategy with cash, whose
// last price is noted once the position is set; from the configuration
// without cash, noting no price; a refusal notes nothing.
TEST_F(BondAccountTest, SetPositionThroughTheTableNotesTheLastPriceOfCashPositions) {
    ASSERT_EQ(table.positionSetting, &account);
    PositionSetting& setting = *table.positionSetting;
    EXPECT_FALSE(krvtest::errorOf([&] { setting.setPositionImpl("B2", 100, 100, 100, true, true); }).empty());
    EXPECT_TRUE(notedPrices.empty());
    setting.setPositionImpl("B1", 20, 100, 99, false, true);
    EXPECT_TRUE(notedPrices.empty());
    EXPECT_DOUBLE_EQ(money.initialPositionValue(), 20 * 100);
    setting.setPositionImpl("B2", 10, 100, 101, true, true);
    EXPECT_EQ(notedPrices, (std::vector<std::pair<std::string, double>>{{"B2", 101}}));
    EXPECT_DOUBLE_EQ(account.cash(), 10000 - 10 * 100 * COMMISSION - 10 * 101);
    EXPECT_EQ(account.findPosition("B1")->lastDayQty(), 20);
}

// updatePosition outside any order: a trade booked at once, or the reason it
// cannot be, with nothing changed.
TEST_F(BondAccountTest, UpdatePositionBooksATradeOrGivesTheReason) {
    EXPECT_EQ(account.updatePosition("B1", 50, 100), "");
    EXPECT_DOUBLE_EQ(account.cash(), 10000 - 5000 * (1 + COMMISSION));
    EXPECT_EQ(account.updatePosition("B1", 50, 100),
              "Fail to updatePosition for insufficient available cash. (Available cash: 4995.000000)");
    EXPECT_EQ(account.updatePosition("B1", -60, 100),
              "Fail to updatePosition for insufficient position to close. (Order quantity: 60, closable position: "
              "50)");
    EXPECT_EQ(account.findPosition("B1")->positionQty(), 50);
    EXPECT_DOUBLE_EQ(account.cash(), 4995);
    EXPECT_EQ(account.updatePosition("B1", -50, 101), "");
    EXPECT_DOUBLE_EQ(account.cash(), 4995 + 5050 * (1 - COMMISSION - TAX));
    EXPECT_EQ(account.findPosition("B1")->positionQty(), 0);
    EXPECT_EQ(krvtest::errorOf([&] { account.updatePosition("X", 1, 1); }),
              "[PLUGIN::BACKTEST] There is no security reference data for symbol X.");
}

// updatePosition as the manager reaches it (the account's entry in the
// table): an order of its own at the given or the last price, booked or
// rejected with its reason, which the engine shows the strategy; refusals
// in the engine's order (its mode, then the price, then the bond).
TEST_F(BondAccountTest, UpdatePositionThroughTheTableIsAnOrderOfItsOwn) {
    ASSERT_EQ(table.bondPositionUpdates, &account);
    BondPositionUpdates& updates = *table.bondPositionUpdates;
    clock.lastMsgTime() = 123456;
    effects.lastPrices["B1"] = 100;
    EXPECT_EQ(updates.updatePosition(nullptr, "B1", 50, 0.0)->getLong(), 7);
    EXPECT_EQ(updates.updatePosition(nullptr, "B1", -60, 101)->getLong(), 8);
    EXPECT_EQ(updates.updatePosition(nullptr, "B1", -20, 102)->getLong(), 9);
    EXPECT_EQ(effects.calls, (std::vector<std::string>{"admit", "price", "id", "done", "admit", "price", "id", "done",
                                                       "admit", "price", "id", "done"}));
    struct Expected {
        BondSide side;
        long long bidQty, askQty;
        double price;
        const char* refusal;
    } expected[] = {
        {BondSide::BID, 50, 0, 100, ""},
        {BondSide::ASK, 0, 60, 101,
         "Fail to updatePosition for insufficient position to close. (Order quantity: 60, closable position: 50)"},
        {BondSide::ASK, 0, 20, 102, ""},
    };
    ASSERT_EQ(effects.shown.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        const RecordingEffects::Shown& shown = effects.shown[i];
        const Expected& e = expected[i];
        EXPECT_EQ(shown.order.orderId, static_cast<long long>(7 + i));
        EXPECT_EQ(shown.order.symbol, "B1");
        EXPECT_EQ(shown.order.label, "__update_position");
        EXPECT_EQ(shown.order.status, OrderStatus::PARTIAL);
        EXPECT_EQ(shown.order.time, 123456);
        EXPECT_EQ(shown.order.updateTime, 123456);
        EXPECT_EQ(bondSide(shown.order.direction), e.side) << i;
        EXPECT_EQ(shown.order.bidQty, e.bidQty) << i;
        EXPECT_EQ(shown.order.askQty, e.askQty) << i;
        EXPECT_DOUBLE_EQ(e.side == BondSide::BID ? shown.order.bidPrice : shown.order.askPrice, e.price) << i;
        EXPECT_DOUBLE_EQ(shown.price, e.price) << i;
        EXPECT_EQ(shown.refusal, e.refusal) << i;
    }
    EXPECT_EQ(account.findPosition("B1")->positionQty(), 30);
    EXPECT_DOUBLE_EQ(account.cash(), 10000 - 5000 * (1 + COMMISSION) + 2040 * (1 - COMMISSION - TAX));

    // Refused before anything is asked of the account: nothing changes, no id is taken.
    effects.calls.clear();
    const double cash = account.cash();
    effects.backtestMode = true;
    EXPECT_EQ(krvtest::errorOf([&] { updates.updatePosition(nullptr, "B1", 1, -1.0); }),
              "[PLUGIN::BACKTEST] updatePosition can only be called when isBacktestMode is false");
    effects.backtestMode = false;
    for (double price : {-1.0, std::nan(""), -0.5})
        EXPECT_EQ(krvtest::errorOf([&] { updates.updatePosition(nullptr, "B1", 1, price); }),
                  "[PLUGIN::BACKTEST] in updatePosition, price cannot be negative.");
    EXPECT_EQ(effects.calls, (std::vector<std::string>{"admit", "admit", "admit", "admit"}));
    // An unpriced bond is refused by the engine; a bond without reference
    // data by the account, once its id is taken.
    EXPECT_EQ(krvtest::errorOf([&] { updates.updatePosition(nullptr, "B2", 1, 0.0); }), "unpriced B2");
    EXPECT_EQ(krvtest::errorOf([&] { updates.updatePosition(nullptr, "X", 1, 1.0); }),
              "[PLUGIN::BACKTEST] There is no security reference data for symbol X.");
    EXPECT_EQ(effects.nextId, 11);
    EXPECT_EQ(effects.shown.size(), 3u);
    EXPECT_DOUBLE_EQ(account.cash(), cash);
    EXPECT_EQ(account.findPosition("B2"), nullptr);
}

TEST_F(BondAccountTest, RefusedBookingsAndUnknownBonds) {
    GeneralOrderInfo order;
    order.symbol = "B1";
    EXPECT_EQ(krvtest::errorOf([&] { account.bookFill(fill(BondSide::TWO_SIDED, OrderStatus::FILLED, 1, 1), order); }),
              "[PLUGIN::BACKTEST] Unknown direction 3");
    EXPECT_EQ(krvtest::errorOf([&] { account.closable("X"); }),
              "[PLUGIN::BACKTEST] There is no security reference data for symbol X.");
    EXPECT_EQ(krvtest::errorOf([&] { account.setPosition("X", 1, 1, 1, false, true); }),
              "[PLUGIN::BACKTEST] There is no security reference data for symbol X.");
    EXPECT_EQ(account.findPosition("X"), nullptr);
    // setPosition with cash: refused, changing nothing, when the cost is not below the cash.
    EXPECT_EQ(krvtest::errorOf([&] { account.setPosition("B2", 100, 100, 100, true, true); }),
              "Insufficient available cash to setPosition. (Available cash: 10000.000000)");
    EXPECT_EQ(account.findPosition("B2"), nullptr);
    EXPECT_DOUBLE_EQ(account.cash(), 10000);
    account.setPosition("B2", 10, 100, 101, true, true);
    EXPECT_DOUBLE_EQ(account.cash(), 10000 - 10 * 100 * COMMISSION - 10 * 101);
    EXPECT_EQ(account.findPosition("B2")->lastDayQty(), 10);
    // A sale beyond every lot (the engine checks first) is refused by the position.
    EXPECT_EQ(krvtest::errorOf([&] { account.sell("B1", 1, 100); }),
              "[PLUGIN::BACKTEST] fatal error occurs in closing position.");
}

TEST_F(BondAccountTest, TheDayEndReleasesReservationsAndTheDayChangeAccruesInterest) {
    account.buy("B1", 100, 100);
    rest(1, BondSide::BID, 10, 100);
    rest(2, BondSide::ASK, 30, 101);
    const double reserved = account.fees().buyCost(1000);
    PriceBook prices{{"B1", 102.0}};
    AccountValue worth = account.value(at(prices));
    EXPECT_DOUBLE_EQ(worth.frozenCash, reserved);
    EXPECT_DOUBLE_EQ(worth.marketValue, 100 * 102.0);
    EXPECT_DOUBLE_EQ(worth.floatingPnl, 100 * 2.0 / 100);
    EXPECT_DOUBLE_EQ(worth.totalEquity, worth.cash + reserved + 100 * 102.0);
    EXPECT_EQ(account.closable("B1"), 70);

    account.releaseReservations();
    EXPECT_DOUBLE_EQ(account.frozenCash(), 0);
    EXPECT_DOUBLE_EQ(account.cash(), 10000 - account.fees().buyCost(100 * 100));
    EXPECT_EQ(account.closable("B1"), 100);

    // Three days later: today's buys become yesterday's holding, and three
    // days of coupon on 100 bonds accrue.
    account.settleDay(at(prices, VALUE_DATE + 4));
    const BondPosition& position = *account.findPosition("B1");
    EXPECT_EQ(position.lastDayQty(), 100);
    EXPECT_EQ(position.todayBuyQty(), 0);
    EXPECT_DOUBLE_EQ(position.dayPrice(), 102.0);
    EXPECT_NEAR(position.interestIncome(), 3 * 100 * 0.0365 * 100 / 365, 1e-9);
    EXPECT_EQ(position.lastDate(), VALUE_DATE + 4);
}

TEST_F(BondAccountTest, OnlyAHeldBondNeedsAPrice) {
    // A flat position of a bond never quoted rolls without a price and adds nothing.
    account.closable("B2");
    PriceBook none;
    EXPECT_EQ(krvtest::errorOf([&] { account.settleDay(at(none, VALUE_DATE + 2)); }), "<no error>");
    EXPECT_DOUBLE_EQ(account.value(at(none)).marketValue, 0);
    EXPECT_EQ(account.findPosition("B2")->lastDate(), VALUE_DATE + 2);
    account.buy("B2", 1, 100);
    const std::string unpriced =
        "[PLUGIN::BACKTEST] Market data for symbol B2 has not been received yet, and its last price is unavailable.";
    EXPECT_EQ(krvtest::errorOf([&] { account.settleDay(at(none, VALUE_DATE + 3)); }), unpriced);
    EXPECT_EQ(krvtest::errorOf([&] { account.value(at(none)); }), unpriced);
    EXPECT_EQ(account.findPosition("B2")->lastDate(), VALUE_DATE + 2);
}

}  // namespace
