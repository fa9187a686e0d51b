// The credit account alone, without an engine: a money record, a fee total,
// a directory of two symbols with one reference day each, and fills booked
// as the order router hands them over (the order already updated with the
// fill), with the reservations the engine's order roads make before.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>

#include "Margin/CreditAccount.h"
#include "core/DividendTable.h"
#include "core/EngineCapabilities.h"
#include "core/PositionLedger.h"
#include "krv/kalvero_lib.h"
#include "krv/session.h"
#include "krv/util.h"
#include "support/test_helpers.h"
#include "util/Schema.h"

namespace {

using namespace krv;
using namespace krv::BacktestPlugin;

constexpr int DAY = 19725;

Direction credit(CreditDirection direction) { return static_cast<Direction>(direction); }
const Direction SECU_BUY = credit(CreditDirection::SECU_BUY);
const Direction SECU_SELL = credit(CreditDirection::SECU_SELL);
const Direction MARGIN_BUY = credit(CreditDirection::MARGIN_BUY);
const Direction SECU_LENDING = credit(CreditDirection::SECU_LENDING);
const Direction SELL_SECU_REPAY_AMOUNT = credit(CreditDirection::SELL_SECU_REPAY_AMOUNT);
const Direction BUY_SECU_REPAY_SECU = credit(CreditDirection::BUY_SECU_REPAY_SECU);

// Where the test keeps the account's positions and the symbols' reference days.
class Directory final : public CreditDirectory {
public:
    Directory() {
        for (const char* symbol : {"A", "B"}) {
            MarginDayValues& values = days_[symbol].at(DAY);
            values.fields[CONVERSION_RATIO] = {0.5, true, false};
            values.fields[TRADING_MARGIN] = {1.0, true, false};
            values.fields[LENDING_MARGIN] = {1.0, true, false};
            for (bool& eligible : values.eligible) eligible = true;
        }
    }
    long long indexOf(int book, const std::string& symbol) override {
        auto found = index_[book].find(symbol);
        return found == index_[book].end() ? -1 : found->second;
    }
    void positionMade(int book, const std::string& symbol, size_t index) override {
        index_[book][symbol] = static_cast<long long>(index);
        ++made;
    }
    const MarginReferenceDays* referenceDays(const std::string& symbol) override {
        auto found = days_.find(symbol);
        return found == days_.end() ? nullptr : &found->second;
    }
    int tradeDate() override { return DAY; }

    int made = 0;

private:
    std::map<std::string, long long> index_[3];
    std::map<std::string, MarginReferenceDays> days_;
};

Fill fillOf(OrderStatus status, double price, long long qty) {
    Fill f;
    f.kind = MatchingEnginePlugin::OrderEventKind::FILL;
    f.symbol = "A";
    f.orderStatus = status;
    f.tradePrice = price;
    f.tradeQty = qty;
    return f;
}

GeneralOrderInfo orderOf(Direction direction, long long qty, double price) {
    GeneralOrderInfo o;
    o.symbol = "A";
    o.direction = direction;
    o.qty = qty;
    o.price = price;
    o.matchingOrderId = 3;
    return o;
}

// The router's update of the order, then the account's booking.
BookedFill book(CreditAccount& account, GeneralOrderInfo& order, const Fill& fill) {
    account.checkFill(fill, &order, true);
    order.status = fill.orderStatus;
    if (fill.isTrade()) {
        order.tradeQty += fill.tradeQty;
        order.tradeAmount += fill.tradePrice * fill.tradeQty;
    }
    return account.bookFill(fill, order);
}

class CreditAccountFills : public ::testing::Test {
protected:
    void SetUp() override {
        session = KalveroLib::createSession();
        money->cash = 100000;
        money->initialCash = 100000;
    }

    // Commission 0.001, tax 0.002; 8 % a year on margin debt, 10 % on lent shares.
    CreditAccount make() { return CreditAccount(money, feeTotal, directory, {0.001, 0.002, 0.08, 0.1}); }

    SmartPointer<Session> session;
    std::shared_ptr<AccountInfo> money = std::make_shared<AccountInfo>();
    double feeTotal = 0;
    Directory directory;
};

TEST_F(CreditAccountFills, CollateralBuysAndSalesMoveCashFeesAndPositions) {
    CreditAccount account(money, feeTotal, directory, {0.001, 0.002, 0.08, 0.1});
    // Buy 300 at 10: the engine takes 300 x 10 x 1.001 from cash at hand-over.
    GeneralOrderInfo buy = orderOf(SECU_BUY, 300, 10);
    buy.frozenCash = 3003;
    account.takeCash(buy.frozenCash);
    EXPECT_NEAR(book(account, buy, fillOf(OrderStatus::PARTIAL, 10, 100)).fee, 1, 1e-9);
    EXPECT_NEAR(buy.frozenCash, 2002, 1e-9);
    // Filled cheaper: the reservation comes back and the fill's cost leaves.
    EXPECT_NEAR(book(account, buy, fillOf(OrderStatus::FILLED, 9.5, 200)).fee, 1.9, 1e-9);
    EXPECT_EQ(buy.frozenCash, 0);
    EXPECT_NEAR(account.cash(), 100000 - 1001 - 1901.9, 1e-6);
    EXPECT_EQ(account.books().collateral.find("A")->positionQty(), 300);
    EXPECT_NEAR(feeTotal, 2.9, 1e-9);

    // Sell 100 at 11 from the collateral: the amount less commission and tax.
    GeneralOrderInfo sell = orderOf(SECU_SELL, 100, 11);
    sell.frozenCollateralQty = 100;
    account.reserveClose(account.collateral("A"), 100);
    EXPECT_NEAR(book(account, sell, fillOf(OrderStatus::FILLED, 11, 100)).fee, 3.3, 1e-9);
    EXPECT_NEAR(account.cash(), 100000 - 1001 - 1901.9 + 1096.7, 1e-6);
    const CollateralPosition& held = account.collateral("A");
    EXPECT_EQ(held.positionQty(), 200);
    EXPECT_EQ(held.unfinishedCloseQty(), 0);
    // A sale checks the margin-buy book too: two positions, each found again through the directory.
    EXPECT_EQ(directory.made, 2);

    // A cancelled buy gives its reservation back.
    GeneralOrderInfo other = orderOf(SECU_BUY, 10, 10);
    other.frozenCash = 100.1;
    account.takeCash(other.frozenCash);
    const double before = account.cash();
    book(account, other, fillOf(OrderStatus::CANCELLED, 0, 0));
    EXPECT_NEAR(account.cash(), before + 100.1, 1e-9);
    EXPECT_EQ(other.frozenCash, 0);

    // The fee of what an order traded: commission on buys, with tax on sales.
    EXPECT_NEAR(account.fee(buy), 2900 * 0.001, 1e-9);
    EXPECT_NEAR(account.fee(sell), 1100 * 0.003, 1e-9);
}

TEST_F(CreditAccountFills, MarginBuyRepaidBySaleAndDailyInterest) {
    CreditAccount account = make();
    // Margin buy 100 at 10: the engine reserves the credit before hand-over.
    GeneralOrderInfo buy = orderOf(MARGIN_BUY, 100, 10);
    account.reserveCredit(account.marginBuy("A"), buy, 10);
    buy.repayQty = 100;
    book(account, buy, fillOf(OrderStatus::FILLED, 10, 100));
    const MarginBuyPosition& position = account.marginBuy("A");
    EXPECT_DOUBLE_EQ(position.debt(), 1000);
    EXPECT_EQ(position.lots().totalQty(), 100);
    EXPECT_NEAR(account.cash(), 100000 - 1, 1e-9);  // the commission only

    // A close beyond the lots is refused before anything changes.
    GeneralOrderInfo tooMany = orderOf(SELL_SECU_REPAY_AMOUNT, 150, 12);
    tooMany.frozenMarginBuyQty = 150;
    try {
        account.checkFill(fillOf(OrderStatus::FILLED, 12, 150), &tooMany, true);
        FAIL() << "a close beyond the lots was taken";
    } catch (const RuntimeException& e) {
        EXPECT_STREQ(e.what(), "[PLUGIN::BACKTEST] Close position failed.");
    }
    EXPECT_EQ(position.lots().totalQty(), 100);

    // A day: interest on the debt, at 8 % a year over 360 days.
    const PriceBook prices{{"A", 10.0}};
    account.settleDay(DayPrices{DAY, &prices, true});
    EXPECT_DOUBLE_EQ(position.accruedInterest(), dailyCharge(0.08, 1000));

    // Selling 40 at 12 repays their debt and the interest owed; the rest of
    // the proceeds is cash.
    GeneralOrderInfo repay = orderOf(SELL_SECU_REPAY_AMOUNT, 40, 12);
    repay.frozenMarginBuyQty = 40;
    account.reserveClose(account.marginBuy("A"), 40);
    const double cash = account.cash();
    book(account, repay, fillOf(OrderStatus::FILLED, 12, 40));
    EXPECT_DOUBLE_EQ(position.debt(), 600);
    EXPECT_EQ(position.unfinishedCloseQty(), 0);
    EXPECT_NEAR(account.cash(), cash + 40 * 12 * (1 - 0.003) - 400 - dailyCharge(0.08, 1000), 1e-6);
    EXPECT_DOUBLE_EQ(position.accruedInterest(), 0);

    // A margin buy cancelled gives its reserved credit back.
    GeneralOrderInfo cancelled = orderOf(MARGIN_BUY, 50, 10);
    account.reserveCredit(account.marginBuy("A"), cancelled, 10);
    cancelled.repayQty = 50;
    EXPECT_DOUBLE_EQ(position.unfinishedBalance(), 500);
    book(account, cancelled, fillOf(OrderStatus::CANCELLED, 0, 0));
    EXPECT_DOUBLE_EQ(position.unfinishedBalance(), 0);
}

// Shares borrowed and sold today are repaid from the next trading day on.
TEST_F(CreditAccountFills, LentSharesAreRepaidFromTheNextDay) {
    CreditAccount account = make();
    GeneralOrderInfo shortSale = orderOf(SECU_LENDING, 100, 10);
    account.reserveCredit(account.lending("A"), shortSale, 10);
    shortSale.repayQty = 100;
    book(account, shortSale, fillOf(OrderStatus::FILLED, 10, 100));
    EXPECT_DOUBLE_EQ(account.lendingSellBalance(), 0) << "the sale balance is booked by the close legs only";
    GeneralOrderInfo repay = orderOf(BUY_SECU_REPAY_SECU, 100, 9);
    repay.repaySecuQty = 100;
    EXPECT_THROW(account.checkFill(fillOf(OrderStatus::FILLED, 9, 100), &repay, true), RuntimeException);
    EXPECT_EQ(account.settlement().repayableAfterDays(), 1);

    // Without the lent symbol's price the day is refused, nothing accrued.
    const PriceBook none;
    try {
        account.settleDay(DayPrices{DAY, &none, true});
        FAIL() << "a day settled without the lent shares' price";
    } catch (const RuntimeException& e) {
        EXPECT_STREQ(e.what(),
                     "[PLUGIN::BACKTEST] Market data for symbol A has not been received yet, and its last price is "
                     "unavailable.");
    }
    EXPECT_DOUBLE_EQ(account.lending("A").accruedFee(), 0);
    const PriceBook prices{{"A", 10.0}};
    account.settleDay(DayPrices{DAY, &prices, true});
    EXPECT_DOUBLE_EQ(account.lending("A").accruedFee(), dailyCharge(0.1, 1000));
    account.reserveClose(account.lending("A"), 100);
    const double fees = feeTotal;
    book(account, repay, fillOf(OrderStatus::FILLED, 9, 100));
    EXPECT_EQ(account.lending("A").lots().totalQty(), 0);
    EXPECT_NEAR(feeTotal - fees, 900 * 0.003, 1e-9);
}

// The account's worth agrees with the figures the engine reads.
TEST_F(CreditAccountFills, ValueIsTheFiguresAtThePrices) {
    CreditAccount account = make();
    GeneralOrderInfo buy = orderOf(SECU_BUY, 200, 10);
    buy.frozenCash = 2002;
    account.takeCash(2002);
    book(account, buy, fillOf(OrderStatus::FILLED, 10, 200));
    GeneralOrderInfo marginBuy = orderOf(MARGIN_BUY, 100, 10);
    account.reserveCredit(account.marginBuy("A"), marginBuy, 10);
    marginBuy.repayQty = 100;
    book(account, marginBuy, fillOf(OrderStatus::FILLED, 10, 100));

    const PriceBook prices{{"A", 12.0}};
    const AccountValue v = account.value(DayPrices{DAY, &prices, true});
    const CreditAccountFigures f = account.figures([](int, size_t, const std::string&) { return 12.0; });
    EXPECT_TRUE(v.priced);
    EXPECT_DOUBLE_EQ(v.cash, f.availableCash);
    EXPECT_DOUBLE_EQ(v.marketValue, 200 * 12 + (100 * 12 - 1000));
    EXPECT_DOUBLE_EQ(v.totalEquity, f.totalEquity(f.availableCash, f.totalMarketValue(), 0));
    EXPECT_DOUBLE_EQ(v.margin, f.collateralMargin + f.marginBuyMargin + f.secuLendingMargin);

    const PriceBook none;
    EXPECT_FALSE(account.value(DayPrices{DAY, &none, true}).priced);
}

TEST_F(CreditAccountFills, UnknownSymbolsAndStatesAreRefused) {
    CreditAccount account = make();
    GeneralOrderInfo order = orderOf(SECU_BUY, 1, 10);
    order.symbol = "X";  // no reference data: no position can be made
    EXPECT_THROW(account.checkFill(fillOf(OrderStatus::FILLED, 10, 1), &order, true), RuntimeException);
    EXPECT_EQ(account.books().collateral.size(), 0u);
    Fill odd = fillOf(OrderStatus::FILLED, 10, 1);
    odd.orderStatus = static_cast<OrderStatus>(42);
    order.symbol = "A";
    try {
        account.checkFill(odd, &order, true);
        FAIL();
    } catch (const RuntimeException& e) {
        EXPECT_STREQ(e.what(), "[PLUGIN::BACKTEST] wrong trade order state 42.");
    }
    // Fills of finished orders are not checked.
    EXPECT_NO_THROW(account.checkFill(odd, &order, false));
}

// The models alone.
TEST_F(CreditAccountFills, Models) {
    const CreditFeeModel fees(0.001, 0.002);
    FeeBasis basis;
    basis.amount = 1000;
    struct Case {
        Direction direction;
        double fee;
    } cases[] = {{SECU_BUY, 1}, {SECU_SELL, 3}, {MARGIN_BUY, 1},
                 {SELL_SECU_REPAY_AMOUNT, 3}, {Direction::NONE, 0}};
    for (const Case& c : cases) {
        basis.direction = c.direction;
        EXPECT_NEAR(fees.fee(basis), c.fee, 1e-12) << toCode(c.direction);
    }
    const CreditMarginModel margins(0.001);
    EXPECT_DOUBLE_EQ(margins.opening(0.5, 100, 10), 0.5 * (1000 * 1.001));
    const CreditSettlementModel settlement(0.08, 0.1);
    EXPECT_EQ(settlement.sellableAfterDays(), 0);
    EXPECT_FALSE(settlement.marksToMarket());

    EngineCapabilities table;
    CreditAccount registered(table, money, feeTotal, directory, {0.001, 0.002, 0.08, 0.1});
    EXPECT_EQ(table.account, &registered);
    EXPECT_EQ(&registered.rules(), &creditRules());
}

// The account's own days without an engine: the interest and fees of each
// calendar day (also the ones between two trading days), the corporate
// actions of the stockDividend table and the initial positions. The figures
// are the ones a credit engine gave over the same days and trades (bars at
// 15:00 from Wednesday 2024.01.03 to the next Monday, commission 0.0003, tax
// 0.001, 8 % a year on margin debt, 10 % on lent shares).
class CreditAccountDays : public CreditAccountFills {
protected:
    static constexpr int WED = DAY, THU = DAY + 1, FRI = DAY + 2, NEXT_MON = DAY + 5;

    void SetUp() override {
        CreditAccountFills::SetUp();
        money->cash = 1000000;
        money->initialCash = 1000000;
        clock.tradeDate() = WED;
    }
    CreditAccount::Days days() { return {&prices, &dividends, &clock, &interest, &lendingFees}; }
    CreditAccount makeWithDays() { return CreditAccount(money, feeTotal, directory, {0.0003, 0.001, 0.08, 0.1}, days()); }

    // B: recorded on Thursday, ex and paid on Friday, listed on Monday; 0.1
    // bonus share and 0.5 of cash per share.
    void setDividends() {
        const NameTypeList& cols = stockDividendCols();
        TableSP table = Util::createTable(
            cols.names, {krvtest::strings({"B"}), krvtest::ints({THU}, DT_DATE), krvtest::ints({THU}, DT_DATE),
                         krvtest::ints({THU}, DT_DATE), krvtest::ints({FRI}, DT_DATE), krvtest::ints({FRI}, DT_DATE),
                         krvtest::ints({NEXT_MON}, DT_DATE), krvtest::doubles({0.1}), krvtest::doubles({0}),
                         krvtest::doubles({0.5}), krvtest::doubles({0}), krvtest::doubles({0})});
        convertDividendTb(table, dividends);
    }
    void setPrice(const std::string& symbol, double price) { prices.at(prices.slotOf(symbol)) = price; }
    // The day change as the engine's run makes it: the day end (a day's
    // accrual with the reservations freed, the initial positions marked at
    // the close), the roll at the last prices, one accrual for each calendar
    // day between, then the new trading date and its corporate actions.
    void nextDay(CreditAccount& account, int day) {
        account.accrueDay(true);
        account.initialPositionEquity(true);
        account.rollDay([&](const std::string& symbol) { return account.lastPrice(symbol); });
        for (int d = clock.tradeDate() + 1; d < day; ++d) account.updateInterestAndFee();
        const int previous = clock.tradeDate();
        clock.tradeDate() = day;
        account.handleStockDiviend(previous);
    }

    PriceBook prices{{"A", 10.0}, {"B", 20.0}};
    DividendInfo dividends;
    RunClock clock;
    double interest = 0;
    double lendingFees = 0;
};

TEST_F(CreditAccountDays, InterestFeesAndADividendOverAWeekend) {
    setDividends();
    CreditAccount account = makeWithDays();
    // Wednesday: margin buy 1,000 A at 10 and borrow and sell 500 B at 20.
    GeneralOrderInfo buy = orderOf(MARGIN_BUY, 1000, 10);
    account.reserveCredit(account.marginBuy("A"), buy, 10);
    buy.repayQty = 1000;
    book(account, buy, fillOf(OrderStatus::FILLED, 10, 1000));
    GeneralOrderInfo shortSale = orderOf(SECU_LENDING, 500, 20);
    shortSale.symbol = "B";
    account.reserveCredit(account.lending("B"), shortSale, 20);
    shortSale.repayQty = 500;
    Fill sold = fillOf(OrderStatus::FILLED, 20, 500);
    sold.symbol = "B";
    book(account, shortSale, sold);
    EXPECT_NEAR(feeTotal, 6, 1e-9);
    // (The engine's run also bought 200 C at 5 as collateral: 1,000.3 more out of its cash.)
    EXPECT_NEAR(account.cash() - 1000.3, 998993.7, 1e-6);

    struct Day {
        int date;
        double interest, lendingFees, cash;
        long long lent;
    };
    const Day expected[] = {
        // One day on 10,000 of debt and on 10,000 of lent shares.
        {THU, 2.2222222222222223, 2.7777777777777777, 998993.7, 500},
        // Ex-date: 50 bonus shares owed, 500 x 0.5 paid to the lender.
        {FRI, 4.4444444444444446, 5.5555555555555554, 998743.7, 550},
        // Friday, Saturday and Sunday accrue: the fee on the 550 shares owed.
        {NEXT_MON, 11.111111111111111, 14.722222222222221, 998743.7, 550},
    };
    for (const Day& d : expected) {
        nextDay(account, d.date);
        EXPECT_NEAR(interest, d.interest, 1e-9) << d.date;
        EXPECT_NEAR(lendingFees, d.lendingFees, 1e-9) << d.date;
        EXPECT_NEAR(account.marginBuy("A").accruedInterest(), d.interest, 1e-9) << d.date;
        EXPECT_NEAR(account.lending("B").accruedFee(), d.lendingFees, 1e-9) << d.date;
        EXPECT_NEAR(account.cash() - 1000.3, d.cash, 1e-6) << d.date;
        EXPECT_EQ(account.lending("B").lots().totalQty(), d.lent) << d.date;
    }
    EXPECT_NEAR(feeTotal, 6, 1e-9) << "interest and lending fees are not trading fees";
}

TEST_F(CreditAccountDays, InitialPositionsAccrueAndFollowTheDividendCycle) {
    setDividends();
    CreditAccount account = makeWithDays();
    // 1,000 A bought on margin for 10,000 and 500 B lent for 10,000, closed at 10 and 20.
    CreditAccount::InitialPosition a;
    a.symbol = "A";
    a.marginBuyQty = 1000;
    a.marginBuyValue = 10000;
    a.closePrice = 10;
    a.conversionRatio = 0.5;
    a.marginBuyInterestRate = 0.08;
    CreditAccount::InitialPosition b;
    b.symbol = "B";
    b.lendingQty = 500;
    b.lendingValue = 10000;
    b.closePrice = 20;
    b.conversionRatio = 0.5;
    b.lendingFeeRate = 0.1;
    double start = 0;
    account.loadInitialPosition(a, start);
    account.loadInitialPosition(b, start);
    account.startInitialEquity(start);
    // The load accrues the night before the first day.
    account.updateInterestAndFee();
    account.handleStockDiviend(0);
    EXPECT_DOUBLE_EQ(account.initialEquity(), 1000000);
    ASSERT_EQ(account.initialPositions().marginBuy.size(), 1u);
    ASSERT_EQ(account.initialPositions().secuLending.size(), 1u);

    struct Day {
        int date;
        double closeA, closeB;  // the day's close, before its day end
        double interest, lendingFees, charges, dividends, equity, cash;
        long long distributed;
    };
    const Day expected[] = {
        {WED, 10, 20, 2.2222222222222223, 2.7777777777777777, 5, 0, 999995, 1000000, 0},
        {THU, 11, 19, 4.4444444444444446, 5.5555555555555554, 10, 0, 1001490, 1000000, 0},
        // Thursday's fee at 19; the ex-date takes the lender's 250 and owes 50 shares.
        {FRI, 10, 20, 6.666666666666667, 8.1944444444444446, 14.861111111111111, -250, 1000735.1388888889, 999750,
         50},
        {NEXT_MON, 10, 20, 13.333333333333332, 17.361111111111111, 29.861111111111111, -250, 1000720.1388888889,
         999750, 50},
    };
    for (const Day& d : expected) {
        if (d.date != WED) nextDay(account, d.date);
        setPrice("A", d.closeA);
        setPrice("B", d.closeB);
        EXPECT_NEAR(interest, d.interest, 1e-9) << d.date;
        EXPECT_NEAR(lendingFees, d.lendingFees, 1e-9) << d.date;
        EXPECT_NEAR(account.initialCharges(), d.charges, 1e-9) << d.date;
        EXPECT_NEAR(account.initialDividends(), d.dividends, 1e-9) << d.date;
        EXPECT_NEAR(account.initialPositionEquity(false), d.equity, 1e-6) << d.date;
        EXPECT_NEAR(account.cash(), d.cash, 1e-6) << d.date;
        EXPECT_EQ(account.initialPositions().secuLending[0].second.distributedQty, d.distributed) << d.date;
    }
    EXPECT_DOUBLE_EQ(account.initialEquity(), 1000000) << "the start equity stays";
}

TEST_F(CreditAccountDays, TheAccountProvidesItsDaysAndRefusesThemWithoutInputs) {
    EngineCapabilities table;
    const PriceBook onlyA{{"A", 10.0}};
    CreditAccount::Days withoutB = days();
    withoutB.prices = &onlyA;
    CreditAccount registered(table, money, feeTotal, directory, {0.0003, 0.001, 0.08, 0.1}, withoutB);
    EXPECT_EQ(table.account, &registered);
    EXPECT_EQ(table.creditInterest, &registered);
    EXPECT_EQ(table.stockDividends, &registered);
    // Lent shares without a price refuse the day's fee.
    GeneralOrderInfo shortSale = orderOf(SECU_LENDING, 100, 20);
    shortSale.symbol = "B";
    registered.openCredit(registered.lending("B"), shortSale, 20);
    EXPECT_EQ(krvtest::errorOf([&] { registered.updateInterestAndFee(); }),
              "[PLUGIN::BACKTEST] Market data for symbol B has not been received yet, and its last price is "
              "unavailable.");
    EXPECT_DOUBLE_EQ(lendingFees, 0);

    CreditAccount alone = make();
    EXPECT_EQ(krvtest::errorOf([&] { alone.updateInterestAndFee(); }),
              "[PLUGIN::BACKTEST] Not implement function updateInterestAndFee in current strategy.");
    EXPECT_EQ(krvtest::errorOf([&] { alone.handleStockDiviend(DAY); }),
              "[PLUGIN::BACKTEST] Not implement function handleStockDiviend in current strategy.");
}

}  // namespace
