// The futures and options account alone, without an engine: a money record,
// a reference store of two contracts and a price book. Fills are booked as
// the order router hands them over (the order already updated with the
// fill), cancellations release what the order held, and a day is settled.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <random>
#include <type_traits>
#include <string>
#include <vector>

#include "Derivatives/ContractAccount.h"
#include "Derivatives/DerivativeAccount.h"
#include "krv/dictionary.h"
#include "krv/kalvero_lib.h"
#include "krv/scalar.h"
#include "krv/session.h"
#include "krv/util.h"
#include "support/test_helpers.h"

namespace {

using namespace krv;
using namespace krv::BacktestPlugin;

using FuturesBook = ContractAccount<FuturePosition, FuturesMoney>;
using OptionBook = ContractAccount<OptionPosition, OptionMoney>;

// Contract terms: multiplier 10, trade unit 1, margin ratio 0.1; fee mode 1
// (0.5 a contract) or mode 2 (0.001 of the money value).
DictionarySP terms(int mode, int assetType = 0, int optionType = 1, double strike = 100) {
    DictionarySP d = Util::createDictionary(DT_STRING, nullptr, DT_ANY, nullptr);
    d->set(new String("multiplier"), new Double(10));
    d->set(new String("marginRatio"), new Double(0.1));
    d->set(new String("tradeUnit"), new Double(1));
    d->set(new String("commission"), new Double(mode == 1 ? 0.5 : 0.001));
    d->set(new String("deliveryCommissionMode"), new Int(mode));
    if (assetType != 0) {
        d->set(new String("underlyingAssetType"), new Int(assetType));
        d->set(new String("type"), new Int(optionType));
        d->set(new String("strikePrice"), new Double(strike));
    }
    return d;
}

Fill fillOf(const std::string& symbol, OrderStatus status, double price, long long qty) {
    Fill f;
    f.kind = MatchingEnginePlugin::OrderEventKind::FILL;
    f.symbol = symbol;
    f.orderStatus = status;
    f.tradePrice = price;
    f.tradeQty = qty;
    return f;
}

GeneralOrderInfo orderOf(const std::string& symbol, Direction direction, long long qty, double price) {
    GeneralOrderInfo o;
    o.symbol = symbol;
    o.direction = direction;
    o.qty = qty;
    o.price = price;
    o.matchingOrderId = 7;
    return o;
}

// The router's update of the order with a fill, as far as the account reads it.
void apply(GeneralOrderInfo& order, const Fill& fill) {
    order.status = fill.orderStatus;
    if (fill.isTrade()) {
        order.tradeQty += fill.tradeQty;
        order.tradeAmount += fill.tradePrice * fill.tradeQty * 10;
    }
}

class ContractAccountTest : public ::testing::Test {
protected:
    void SetUp() override {
        session = KalveroLib::createSession();
        money->cash = 100000;
        money->initialCash = 100000;
        reference.set("F", terms(1));
        reference.set("G", terms(2));
        reference.set("C", terms(1, 1, 1, 100));
        reference.set("P", terms(1, 1, 2, 100));
    }

    SmartPointer<Session> session;
    std::shared_ptr<AccountInfo> money = std::make_shared<AccountInfo>();
    ReferenceStore reference;
};

TEST_F(ContractAccountTest, FuturesBooksOpeningsAndClosesIntoRealizedPnlNotCash) {
    FuturesBook account(money, reference);
    // Buy-open 4 at 50, reserved as margin + fee: 4 x 50 x 10 x 0.1 + 2.
    GeneralOrderInfo open = orderOf("F", Direction::OPEN_LONG, 4, 50);
    open.frozenCash = account.openingCost(*account.longPosition("F"), "F", Direction::OPEN_LONG, 50, 4);
    EXPECT_DOUBLE_EQ(open.frozenCash, 202);
    for (long long qty : {1, 3}) {
        const Fill fill = fillOf("F", qty == 1 ? OrderStatus::PARTIAL : OrderStatus::FILLED, 50, qty);
        account.checkFill(fill, &open, true);
        apply(open, fill);
        const BookedFill booked = account.bookFill(fill, open);
        EXPECT_DOUBLE_EQ(booked.fee, 0.5 * qty);
    }
    EXPECT_DOUBLE_EQ(open.frozenCash, 0);
    const FuturePosition& held = *account.longPosition("F");
    EXPECT_EQ(held.positionQty(), 4);
    EXPECT_EQ(held.todayOpenQty(), 4);
    EXPECT_DOUBLE_EQ(account.realizedPnl(), -2);
    EXPECT_DOUBLE_EQ(account.cash(), 100000);  // futures money moves only through the P&L

    // Sell-close 3 at 55: 1 fills, the rest is cancelled.
    GeneralOrderInfo close = orderOf("F", Direction::CLOSE_LONG, 3, 55);
    close.frozenQty = 3;
    account.reserveClose(*account.longPosition("F"), 3);
    EXPECT_EQ(FuturesBook::closable(held), 1);
    Fill fill = fillOf("F", OrderStatus::PARTIAL, 55, 1);
    apply(close, fill);
    EXPECT_DOUBLE_EQ(account.bookFill(fill, close).realizedPnl, 50);  // (55 - 50) x 10
    EXPECT_DOUBLE_EQ(account.realizedPnl(), -2 + 50 - 0.5);
    fill = fillOf("F", OrderStatus::CANCELLED, 0, 0);
    apply(close, fill);
    EXPECT_DOUBLE_EQ(account.bookFill(fill, close).fee, 0);
    EXPECT_EQ(held.positionQty(), 3);
    EXPECT_EQ(held.unfinishedCloseQty(), 0);
    EXPECT_EQ(close.frozenQty, 0);

    // At 60: floating (3 x 60 - 150) x 10, margin 3 x 60 x 10 x 0.1.
    const PriceBook prices{{"F", 60.0}};
    const AccountValue v = account.value(DayPrices{0, &prices, true});
    EXPECT_TRUE(v.priced);
    EXPECT_DOUBLE_EQ(v.floatingPnl, 300);
    EXPECT_DOUBLE_EQ(v.margin, 180);
    EXPECT_DOUBLE_EQ(v.totalEquity, 100000 + 300 + account.realizedPnl());

    // The day settles: today's holding becomes yesterday's, a reservation is freed.
    account.reserveClose(*account.longPosition("F"), 2);
    account.settleDay(DayPrices{0, &prices, true});
    EXPECT_EQ(held.lastDayQty(), 3);
    EXPECT_EQ(held.todayOpenQty(), 0);
    EXPECT_EQ(held.todayCloseQty(), 0);
    EXPECT_EQ(held.unfinishedCloseQty(), 0);
    EXPECT_EQ(held.positionQty(), 3);
}

TEST_F(ContractAccountTest, RefusedFillsChangeNothing) {
    FuturesBook account(money, reference);
    GeneralOrderInfo close = orderOf("F", Direction::CLOSE_SHORT, 2, 50);
    const Fill fill = fillOf("F", OrderStatus::FILLED, 50, 2);
    try {
        account.checkFill(fill, &close, true);
        FAIL() << "a close beyond the lots was taken";
    } catch (const RuntimeException& e) {
        EXPECT_STREQ(e.what(), "[PLUGIN::BACKTEST] Close num invalid.");
    }
    EXPECT_EQ(account.shortPosition("F")->positionQty(), 0);
    EXPECT_DOUBLE_EQ(account.realizedPnl(), 0);

    GeneralOrderInfo odd = orderOf("F", Direction::EXERCISE, 2, 50);
    EXPECT_THROW(account.checkFill(fill, &odd, true), RuntimeException);
    // A symbol without contract terms makes no position.
    GeneralOrderInfo unknown = orderOf("X", Direction::OPEN_LONG, 1, 50);
    EXPECT_THROW(account.checkFill(fill, &unknown, true), RuntimeException);
    EXPECT_FALSE(account.holds("X"));
    // Acknowledgements and fills of unknown orders are not the account's.
    EXPECT_NO_THROW(account.checkFill(fillOf("F", OrderStatus::NEW, 0, 0), &close, true));
    EXPECT_NO_THROW(account.checkFill(fill, nullptr, false));
}

TEST_F(ContractAccountTest, OptionBuyerPaysPremiumFromCashAndGetsTheRestBack) {
    OptionBook account(money, reference);
    PriceBook last{{"C", 5.0}, {"P", 4.0}};
    PriceBook underlying{{"C", 100.0}, {"P", 100.0}};
    account.margins().watch(&last, &underlying);
    // Buy-open 2 calls at 5: premium 2 x 5 x 10 + fee 1, taken at hand-over.
    GeneralOrderInfo buy = orderOf("C", Direction::OPEN_LONG, 2, 5);
    buy.frozenCash = account.openingCost(*account.longPosition("C"), "C", Direction::OPEN_LONG, 5, 2);
    EXPECT_DOUBLE_EQ(buy.frozenCash, 101);
    account.takeCash(buy.frozenCash);
    // Filled cheaper: the unused rest of the reservation goes back.
    const Fill fill = fillOf("C", OrderStatus::FILLED, 4, 2);
    apply(buy, fill);
    EXPECT_DOUBLE_EQ(account.bookFill(fill, buy).fee, 1);
    EXPECT_DOUBLE_EQ(account.cash(), 100000 - 81);
    EXPECT_DOUBLE_EQ(account.realizedPnl(), -81);
    EXPECT_DOUBLE_EQ(buy.frozenCash, 0);

    // A buy-open cancelled gives its whole reservation back.
    GeneralOrderInfo other = orderOf("C", Direction::OPEN_LONG, 1, 5);
    other.frozenCash = 51;
    account.takeCash(51);
    const Fill cancel = fillOf("C", OrderStatus::CANCELLED, 0, 0);
    apply(other, cancel);
    account.bookFill(cancel, other);
    EXPECT_DOUBLE_EQ(account.cash(), 100000 - 81);

    // Writing a put ties up margin; only its fee leaves cash.
    GeneralOrderInfo write = orderOf("P", Direction::OPEN_SHORT, 1, 4);
    const double margin = account.margins().written(*account.shortPosition("P"), "P", 1);
    EXPECT_GT(margin, 0);
    write.frozenCash = account.openingCost(*account.shortPosition("P"), "P", Direction::OPEN_SHORT, 4, 1);
    EXPECT_DOUBLE_EQ(write.frozenCash, margin + 0.5);
    const Fill sold = fillOf("P", OrderStatus::FILLED, 4, 1);
    apply(write, sold);
    account.bookFill(sold, write);
    EXPECT_DOUBLE_EQ(account.cash(), 100000 - 81 - 0.5);

    // Calls at 6, puts at 3: the bought calls are worth 2 x 6 x 10, the written
    // put gained (4 - 3) x 10.
    last.set("C", 6.0);
    last.set("P", 3.0);
    const AccountValue v = account.value(DayPrices{0, &last, true});
    EXPECT_DOUBLE_EQ(v.marketValue, 120);
    EXPECT_DOUBLE_EQ(v.floatingPnl, (2 * 6 - 8) * 10 + (4 - 3) * 10);
    EXPECT_DOUBLE_EQ(v.margin, account.margins().written(*account.shortPosition("P"), "P", 1));
    EXPECT_DOUBLE_EQ(v.totalEquity, account.cash() + 120 + 10);

    // Selling the calls at 6 brings the premium back, less the fee.
    GeneralOrderInfo sell = orderOf("C", Direction::CLOSE_LONG, 2, 6);
    sell.frozenQty = 2;
    account.reserveClose(*account.longPosition("C"), 2);
    const Fill closed = fillOf("C", OrderStatus::FILLED, 6, 2);
    apply(sell, closed);
    account.bookFill(closed, sell);
    EXPECT_DOUBLE_EQ(account.cash(), 100000 - 81 - 0.5 + 120 - 1);
    EXPECT_EQ(account.longPosition("C")->positionQty(), 0);
    EXPECT_EQ(account.longPosition("C")->unfinishedCloseQty(), 0);
}

TEST_F(ContractAccountTest, WrittenOptionWithoutUnderlyingPriceIsRefused) {
    OptionBook account(money, reference);
    PriceBook last{{"P", 4.0}};
    PriceBook underlying;
    account.margins().watch(&last, &underlying);
    GeneralOrderInfo write = orderOf("P", Direction::OPEN_SHORT, 1, 4);
    try {
        account.checkFill(fillOf("P", OrderStatus::FILLED, 4, 1), &write, true);
        FAIL() << "a written option was valued without its underlying price";
    } catch (const RuntimeException& e) {
        EXPECT_STREQ(e.what(), "[PLUGIN::BACKTEST] The underlying price of P is not exist.");
    }
    EXPECT_EQ(account.shortPosition("P")->positionQty(), 0);
    // Without the option's own price the written margin is refused likewise.
    OptionBook unpriced(money, reference);
    const PriceBook none;
    underlying.set("P", 100.0);
    unpriced.margins().watch(&none, &underlying);
    try {
        unpriced.margins().written(*unpriced.shortPosition("P"), "P", 1);
        FAIL() << "a written option was valued without its price";
    } catch (const RuntimeException& e) {
        EXPECT_STREQ(e.what(),
                     "[PLUGIN::BACKTEST] Market data for symbol P has not been received yet, and its last price is "
                     "unavailable.");
    }
}

// A holding without a price is left out of the value, which says so.
TEST_F(ContractAccountTest, ValueLeavesUnpricedHoldingsOut) {
    FuturesBook account(money, reference);
    account.bookOpening(*account.longPosition("F"), Direction::OPEN_LONG, 50, 2, false);
    account.bookOpening(*account.shortPosition("G"), Direction::OPEN_SHORT, 40, 1, false);
    const PriceBook prices{{"F", 51.0}};
    const AccountValue v = account.value(DayPrices{0, &prices, true});
    EXPECT_FALSE(v.priced);
    EXPECT_DOUBLE_EQ(v.floatingPnl, 20);
    EXPECT_DOUBLE_EQ(v.margin, 2 * 51 * 10 * 0.1);
}

// The fee of what an order traded: mode 1 by contracts, mode 2 on the value
// (kept with the contract factor for matched orders, without it for orders
// filled at once).
TEST_F(ContractAccountTest, FeeOfTheTradedPart) {
    FuturesBook account(money, reference);
    struct Case {
        const char* symbol;
        long long matchingId;
        double tradeAmount;
        double fee;
    } cases[] = {
        {"F", 7, 5000, 0.5 * 10},     // 10 contracts, per contract
        {"G", 7, 5000, 0.001 * 5000}, // matched: amount holds the factor
        {"G", -1, 500, 0.001 * 5000}, // at once: amount without it
    };
    for (const Case& c : cases) {
        GeneralOrderInfo o = orderOf(c.symbol, Direction::OPEN_LONG, 10, 50);
        o.matchingOrderId = c.matchingId;
        o.tradeQty = 10;
        o.tradeAmount = c.tradeAmount;
        EXPECT_DOUBLE_EQ(account.fee(o), c.fee) << c.symbol << " " << c.matchingId;
    }
    EXPECT_DOUBLE_EQ(account.coefficient("G", Direction::OPEN_SHORT), 10);
}

// The models alone, through the interface the shared code asks.
TEST_F(ContractAccountTest, ModelsPriceFromTheReferenceData) {
    const std::string f = "F", g = "G", p = "P";
    const ContractFeeModel fees(&reference);
    FeeBasis basis;
    basis.symbol = &f;
    basis.qty = 4;
    basis.amount = 2000;
    EXPECT_DOUBLE_EQ(fees.fee(basis), 2);
    basis.symbol = &g;
    EXPECT_DOUBLE_EQ(fees.fee(basis), 2);

    const FuturesMarginModel futures(&reference);
    MarginBasis m;
    m.symbol = &f;
    m.qty = 4;
    m.price = 50;
    EXPECT_DOUBLE_EQ(futures.margin(m), 200);

    OptionMarginModel options(&reference);
    const PriceBook last{{"P", 4.0}};
    const PriceBook underlying{{"P", 90.0}};
    options.watch(&last, &underlying);
    m.symbol = &p;
    m.qty = 2;
    m.price = 4;
    m.direction = Direction::OPEN_LONG;
    EXPECT_DOUBLE_EQ(options.margin(m), 80);  // the premium
    m.direction = Direction::OPEN_SHORT;
    // Commodity put, K 100, U 90: 4 + max(0.1 x 90 - 0.5 x 0, 0.05 x 90) per unit.
    EXPECT_DOUBLE_EQ(options.margin(m), 2 * 10 * (4 + 9.0));
    m.symbol = &f;  // a futures contract has no option terms
    EXPECT_THROW(options.margin(m), RuntimeException);

    const ContractSettlementModel settlement;
    EXPECT_EQ(settlement.sellableAfterDays(), 0);
    EXPECT_FALSE(settlement.marksToMarket());
}

// A position set before the run (setPosition), as the engine's table asks
// for it: the last price is noted first, the futures account checks the
// margin and fee against its available cash (its holdings valued at the
// noted prices, less what open orders reserve), the fee goes to the engine's
// summary. Then a close fills against the set lots and the day settles.
TEST_F(ContractAccountTest, SetPositionThenTradeAndSettleWithoutAnEngine) {
    EngineCapabilities table;
    FuturesBook account(table, money, reference);
    ASSERT_EQ(table.positionSetting, &account);
    PriceBook prices;
    OrderTable openOrders;
    std::vector<std::string> noted;
    double fees = 0;
    account.watch(&prices, &openOrders);
    account.onPositionSet(
        [&](const std::string& symbol, double price) {
            noted.push_back(symbol);
            prices[symbol] = price;
        },
        [&](double fee) { fees += fee; });

    // From the configuration: refused before anything is made or noted.
    EXPECT_EQ(krvtest::errorOf([&] { table.positionSetting->setPositionImpl("F", 2, 50, 52, false, true); }),
              futuresKind().setPositionRefusal);
    EXPECT_FALSE(account.holds("F"));
    EXPECT_TRUE(noted.empty());
    // Beyond the cash: 2000 x 50 x 10 x 0.1 margin + 1000 fee > 100000. The
    // price is noted, the position stays flat.
    EXPECT_EQ(krvtest::errorOf([&] { table.positionSetting->setPositionImpl("F", 2000, 50, 52, true, true); }),
              "Insufficient available cash to setPosition. (Available cash: 100000.000000)");
    EXPECT_EQ(noted, std::vector<std::string>{"F"});
    EXPECT_EQ(account.longPosition("F")->positionQty(), 0);
    EXPECT_DOUBLE_EQ(account.realizedPnl(), 0);
    EXPECT_DOUBLE_EQ(fees, 0);

    // 4 long at 50 as yesterday's holding, last price 52: only the fee is booked.
    table.positionSetting->setPositionImpl("F", 4, 50, 52, true, true);
    const FuturePosition& held = *account.longPosition("F");
    EXPECT_EQ(held.positionQty(), 4);
    EXPECT_EQ(held.lastDayQty(), 4);
    EXPECT_DOUBLE_EQ(fees, 2);
    EXPECT_DOUBLE_EQ(account.realizedPnl(), -2);
    EXPECT_DOUBLE_EQ(account.cash(), 100000);
    // Floating (4 x 52 - 200) x 10, margin 4 x 52 x 10 x 0.1, and an open
    // order's reservation of 100.
    openOrders[1].frozenCash = 100;
    EXPECT_DOUBLE_EQ(account.holdingSums().floating, 80);
    EXPECT_DOUBLE_EQ(account.holdingSums().margin, 208);
    account.reserve(Direction::OPEN_LONG, 100);  // as the engine's accept path notes it
    EXPECT_DOUBLE_EQ(account.availableCash(), 100000 + 80 - 2 - 208 - 100);
    EXPECT_DOUBLE_EQ(money->futuresMargin, 308);
    // The sums are kept inside a scope only: a later scope reads the price
    // that changed between the two.
    account.enterHoldingsScope();
    EXPECT_DOUBLE_EQ(account.holdingSums().floating, 80);
    account.leaveHoldingsScope();
    prices["F"] = 53;
    account.enterHoldingsScope();
    EXPECT_DOUBLE_EQ(account.holdingSums().floating, 120);
    account.leaveHoldingsScope();
    prices["F"] = 52;
    // A short set against the same cash check: 1 at 40 (price noted 40).
    table.positionSetting->setPositionImpl("G", -1, 40, 40, true, false);
    EXPECT_EQ(account.shortPosition("G")->positionQty(), 1);
    EXPECT_EQ(account.shortPosition("G")->lastDayQty(), 0);
    EXPECT_DOUBLE_EQ(fees, 2 + 0.001 * 400);

    // Sell-close 3 of the set lots at 55: (55 - 50) x 3 x 10 less 1.5 fee.
    GeneralOrderInfo close = orderOf("F", Direction::CLOSE_LONG, 3, 55);
    close.frozenQty = 3;
    account.reserveClose(*account.longPosition("F"), 3);
    const Fill fill = fillOf("F", OrderStatus::FILLED, 55, 3);
    account.checkFill(fill, &close, true);
    apply(close, fill);
    EXPECT_DOUBLE_EQ(account.bookFill(fill, close).realizedPnl, 150);
    EXPECT_DOUBLE_EQ(account.realizedPnl(), -2 - 0.4 + 150 - 1.5);
    EXPECT_EQ(held.positionQty(), 1);
    EXPECT_EQ(held.todayCloseQty(), 3);
    EXPECT_EQ(held.unfinishedCloseQty(), 0);

    // The day settles: what is held now is yesterday's, today's trades are gone.
    account.settleDay(DayPrices{1, &prices, true});
    EXPECT_EQ(held.lastDayQty(), 1);
    EXPECT_EQ(held.todayCloseQty(), 0);
    EXPECT_EQ(held.todayOpenQty(), 0);
    EXPECT_EQ(account.shortPosition("G")->lastDayQty(), 1);
    EXPECT_DOUBLE_EQ(account.value(DayPrices{1, &prices, true}).floatingPnl, (52 - 50) * 10 + 0);
}

// The options account sets a position without a cash check: a bought
// option pays its premium and fee from cash, a written one only the fee.
TEST_F(ContractAccountTest, OptionSetPositionPaysPremiumWithoutCashCheck) {
    EngineCapabilities table;
    OptionBook account(table, money, reference);
    ASSERT_EQ(table.positionSetting, &account);
    PriceBook last, underlying{{"C", 100.0}, {"P", 100.0}};
    account.margins().watch(&last, &underlying);
    double fees = 0;
    account.onPositionSet([&](const std::string& symbol, double price) { last[symbol] = price; },
                          [&](double fee) { fees += fee; });
    EXPECT_EQ(krvtest::errorOf([&] { account.setPositionImpl("C", 1, 5, 5, false, true); }),
              optionKind().setPositionRefusal);
    // Far beyond the cash: still set.
    account.setPositionImpl("C", 1000, 200, 6, true, true);
    EXPECT_DOUBLE_EQ(account.cash(), 100000 - (1000 * 200 * 10 + 500));
    account.setPositionImpl("P", -2, 4, 4, true, false);
    EXPECT_DOUBLE_EQ(account.cash(), 100000 - (1000 * 200 * 10 + 500) - 1);
    EXPECT_DOUBLE_EQ(fees, 501);
    EXPECT_EQ(account.longPosition("C")->lastDayQty(), 1000);
    EXPECT_EQ(account.shortPosition("P")->positionQty(), 2);
    EXPECT_DOUBLE_EQ(last.at(last.slotOf("C")), 6);
}

TEST_F(ContractAccountTest, EngineAccountEntersItsTable) {
    EngineCapabilities table;
    OptionBook account(table, money, reference);
    EXPECT_EQ(table.account, &account);
    // The fill loop values a fill by the account's contract multiplier.
    ASSERT_EQ(table.contractMultiplier, &account);
    EXPECT_DOUBLE_EQ(table.contractMultiplier->getCoefficient("C", Direction::OPEN_LONG), 10);
    EXPECT_EQ(&account.rules(), &optionRules());
    FuturesBook alone(money, reference);
    EXPECT_EQ(&alone.rules(), &futuresRules());
}

// What the open orders reserve is kept as a running sum. Over a seeded run
// of openings and closes of both sides that are accepted, refused by the
// simulator, partly filled, filled, cancelled, filled after their cancel
// (found with the finished orders) and ended with the day, each of the three
// sums reads, after every step, exactly the correctly rounded sum of its open
// orders' reservations, and the plain sum in table order to the last bits.
// Tiny reservations that no running sum holds exactly are summed afresh.
template <class Book>
void checkReservedSums(Book& account, const OrderTable& open) {
    ExactCashSum all, shorts, taken;
    double plain = 0;
    for (const auto& entry : open) {
        const GeneralOrderInfo& o = entry.second;
        all.add(o.frozenCash);
        plain += o.frozenCash;
        if (o.direction == Direction::OPEN_SHORT || o.direction == Direction::CLOSE_SHORT) shorts.add(o.frozenCash);
        if (OptionMoney::cashTakenAtHandover(o.direction) && std::is_same<Book, OptionBook>::value)
            taken.add(o.frozenCash);
    }
    if (all.exact()) {
        ASSERT_EQ(account.reservedMargin(), all.value());
        ASSERT_EQ(account.reservedShort(), shorts.value());
        ASSERT_EQ(account.reservedTaken(), taken.value());
    } else {
        ASSERT_EQ(account.reservedMargin(), plain);  // the fresh sum in table order
    }
    ASSERT_NEAR(account.reservedMargin(), plain, 1e-9 * (1 + std::fabs(plain)));
}

template <class Book>
void runReservations(Book& account, const std::string& symbol, double base, unsigned seed, bool tiny) {
    OrderTable open, finished;
    PriceBook prices{{symbol, base}};
    account.watch(&prices, &open);
    std::mt19937 rng(seed);
    long long nextId = 1;
    const Direction directions[] = {Direction::OPEN_LONG, Direction::OPEN_SHORT};
    for (int step = 0; step < 4000; ++step) {
        const unsigned pick = rng() % 100;
        if (pick < 45 || open.empty()) {
            // An opening accepted (or, 1 in 20, refused by the simulator).
            const Direction d = directions[rng() % 2];
            const double price = tiny && rng() % 7 == 0 ? 1e-9 * (1 + rng() % 1000)
                                                        : std::round(base * (0.9 + 0.2 * (rng() % 1000) / 1000.0) * 100) / 100;
            GeneralOrderInfo o = orderOf(symbol, d, 1 + rng() % 9, price);
            o.orderId = nextId++;
            o.frozenCash = account.openingCost(*account.sidePosition(symbol, d), symbol, d, price, o.qty);
            account.reserve(d, o.frozenCash);
            if (rng() % 20 == 0)
                account.unreserve(d, o.frozenCash);
            else
                open[o.orderId] = o;
        } else if (pick < 97) {
            // A partial fill, a fill, a cancel or a reject of a random open order.
            auto it = open.begin();
            std::advance(it, rng() % open.size());
            GeneralOrderInfo& o = it->second;
            const long long left = o.qty - o.tradeQty;
            const unsigned what = rng() % 4;
            Fill fill;
            if (what == 0 && left > 1) {
                fill = fillOf(symbol, OrderStatus::PARTIAL, o.price, 1 + rng() % (left - 1));
            } else if (what == 1) {
                fill = fillOf(symbol, OrderStatus::FILLED, o.price, left);
            } else {
                fill = fillOf(symbol, what == 2 ? OrderStatus::CANCELLED : OrderStatus::REJECTED, 0, 0);
            }
            apply(o, fill);
            account.bookFill(fill, o);
            if (o.status != OrderStatus::PARTIAL) {
                if (o.status == OrderStatus::CANCELLED) finished[o.orderId] = o;
                open.erase(it);
            }
        } else if (!finished.empty() && pick < 99) {
            // A fill that reached a cancelled order after its cancel.
            GeneralOrderInfo& o = finished.begin()->second;
            const Fill fill = fillOf(symbol, OrderStatus::PARTIAL, o.price, 1);
            apply(o, fill);
            account.bookFill(fill, o);
            finished.erase(finished.begin());
        } else {
            // The day ends: every reservation is released.
            for (auto& entry : open) entry.second.frozenCash = 0;
            account.clearReservations();
            open.clear();
        }
        checkReservedSums(account, open);
        if (::testing::Test::HasFatalFailure()) {
            ADD_FAILURE() << "seed " << seed << " step " << step;
            return;
        }
    }
}

TEST_F(ContractAccountTest, ReservedSumsFollowEveryChangeOfAnOpenOrder) {
    for (unsigned seed : {1u, 2u, 3u}) {
        for (bool tiny : {false, true}) {
            money->cash = 1e9;
            FuturesBook futuresBook(money, reference);
            runReservations(futuresBook, seed == 2 ? "G" : "F", 4000.001, seed, tiny);
            OptionBook optionBook(money, reference);
            PriceBook last{{"C", 5.0}}, underlying{{"C", 100.0}};
            optionBook.margins().watch(&last, &underlying);
            runReservations(optionBook, "C", 5.0, seed, tiny);
        }
    }
}

TEST(ExactCashSum, ReadsTheRoundedSumWhateverTheOrder) {
    std::mt19937 rng(5);
    std::vector<double> amounts;
    for (int i = 0; i < 2000; ++i) amounts.push_back(std::ldexp(static_cast<double>(rng() | 0x80000000u), -static_cast<int>(rng() % 40)) * 3.7);
    ExactCashSum forward, backward, churned;
    for (double a : amounts) forward.add(a);
    for (auto it = amounts.rbegin(); it != amounts.rend(); ++it) backward.add(*it);
    for (double a : amounts) {
        churned.add(a);
        churned.add(a * 1.5);
        churned.change(a * 1.5, 0.1);
        churned.remove(0.1);
    }
    EXPECT_TRUE(forward.exact());
    EXPECT_EQ(forward.value(), backward.value());
    EXPECT_EQ(forward.value(), churned.value());
    long double wide = 0;
    for (double a : amounts) wide += a;
    EXPECT_NEAR(forward.value(), static_cast<double>(wide), 1e-12 * static_cast<double>(wide));
    // An amount it cannot hold exactly makes it say so until it leaves.
    forward.add(1e-30);
    EXPECT_FALSE(forward.exact());
    forward.remove(1e-30);
    EXPECT_TRUE(forward.exact());
    EXPECT_EQ(forward.value(), backward.value());
    forward.add(std::ldexp(1.0, 45));
    EXPECT_FALSE(forward.exact());
}

}  // namespace
