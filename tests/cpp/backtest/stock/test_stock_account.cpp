// The stock account alone, without an engine: its fee model, the booking of
// simulator fills against reserved cash and shares, trades filled at once,
// refusals that change nothing, the day change (T+1) and the valuation.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "Stock/StockAccount.h"
#include "krv/exceptions.h"
#include "krv/scalar.h"
#include "krv/util.h"
#include "orders/TradeFees.h"

namespace {

using namespace krv;
using namespace krv::BacktestPlugin;

// Drives a stock account directly and checks cash, reservations, lots and profit against numbers
// worked out by hand. Most tests place an order through the fixture, which reserves cash or
// shares, and then pass in fills that consume or give back that reservation. The account works on
// the money state, dividend table and clock held next to it, so a test can change those and see
// the account react. The last test runs random trades through both ways of booking and compares
// the outcomes.
constexpr double CASH = 100000;

// An account with `cash`, commission 0.001 and tax 0.002 unless given.
struct Fixture {
    // The account is built from members declared before it, so money, dividends, clock and
    // notedPrices must stay above it in the struct. The callback captures this, so a Fixture must
    // not be copied or moved after it is built. The cash is set after the account exists and still
    // reaches it through the shared money state.
    explicit Fixture(StockAccount::Terms terms = defaultTerms(), double cash = CASH)
        : account(money, terms, dividends, clock,
                  [this](const std::string& symbol, double price) { notedPrices.emplace_back(symbol, price); }) {
        money.info()->cash = cash;
        money.info()->initialCash = cash;
    }
    static StockAccount::Terms defaultTerms() {
        StockAccount::Terms terms;
        terms.commission = 0.001;
        terms.tax = 0.002;
        return terms;
    }

    // A buy or sell order of `qty` at `price`, with what it reserves.
    GeneralOrderInfo order(const std::string& symbol, Direction direction, long long qty, double price) {
        // Opening 1000 at 10 reserves 10010: the amount of 10000 and 10 in commission. A short
        // open reserves by the same rule, with the fee of a buy. A close reserves shares, and only
        // when the symbol has a position; without one the order is returned with nothing reserved.
        // The order is returned by value, and the caller must pass that same object to its fills,
        // because it carries the reservation.
        GeneralOrderInfo o;
        o.symbol = symbol;
        o.direction = direction;
        o.qty = qty;
        o.price = price;
        o.orderType = OrderTypeCode::LIMIT;
        o.orderId = ++nextId;
        if (direction == Direction::OPEN_LONG || direction == Direction::OPEN_SHORT) {
            const double amount = static_cast<double>(qty) * price;
            account.reserveCash(o, amount + account.fees().of(amount, Direction::OPEN_LONG));
        } else {
            const size_t index = account.indexOf(symbol);
            if (index != StockAccount::NO_INDEX)
                account.reserveClose(o, index, direction == Direction::CLOSE_LONG);
        }
        return o;
    }

    // A fill of `order` as the router hands it over: the order is updated
    // with it, then checked and booked.
    BookedFill fill(GeneralOrderInfo& o, OrderStatus status, long long qty, double price) {
        Fill f;
        f.symbol = o.symbol;
        f.direction = o.direction;
        f.orderStatus = status;
        f.tradeQty = qty;
        f.tradePrice = price;
        // The check sees the order as it was before this fill. It throws when it refuses, so
        // neither the order nor the account has been changed by then.
        account.checkFill(f, &o, true);
        o.status = status;
        // Only real trades add to the traded quantity and amount. The quantity of a cancellation
        // or rejection is what remains untraded, and counting it would charge a fee on shares
        // never bought.
        if (status == OrderStatus::PARTIAL || status == OrderStatus::FILLED) {
            o.tradeQty += qty;
            o.tradeAmount += static_cast<double>(qty) * price;
        }
        return account.bookFill(f, o);
    }

    // A symbol never held counts as 0, so tests need not tell a missing position from an empty
    // one.
    long long held(const std::string& symbol, bool isLong = true) const {
        const StockPosition* p = account.find(symbol);
        return p == nullptr ? 0 : p->getPositionQty(isLong);
    }

    AccountState money;
    DividendInfo dividends;
    RunClock clock;
    // The last prices the account noted for positions set.
    std::vector<std::pair<std::string, double>> notedPrices;
    StockAccount account;
    long long nextId = 0;
};

// An empty result means nothing was thrown. Exceptions not derived from std::exception pass
// through and fail the test.
std::string refusal(const std::function<void()>& f) {
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

TEST(StockAccountModels, FeeOfBuysSellsAndTheMinimum) {
    struct Case {
        const char* name;
        bool minimum;
        double amount;
        Direction direction;
        double fee;
    };
    // The rates are 0.001 commission and 0.002 tax, and tax is due on closes only: 10000 costs 10
    // to open and 30 to close. The minimum lifts the fee of 1 on a buy of 1000 to 5, but leaves a
    // fee of 30 as it is.
    const Case cases[] = {
        {"buy: commission", false, 10000, Direction::OPEN_LONG, 10},
        {"short open: commission", false, 10000, Direction::OPEN_SHORT, 10},
        {"sell: commission and tax", false, 10000, Direction::CLOSE_LONG, 30},
        {"buy-close: commission and tax", false, 10000, Direction::CLOSE_SHORT, 30},
        {"small buy without the minimum", false, 1000, Direction::OPEN_LONG, 1},
        {"small buy raised to the minimum", true, 1000, Direction::OPEN_LONG, 5},
        {"large sell above the minimum", true, 10000, Direction::CLOSE_LONG, 30},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const StockFeeModel model(0.001, 0.002, c.minimum);
        FeeBasis basis;
        basis.amount = c.amount;
        basis.direction = c.direction;
        // The two ways to ask for a fee must agree, since the account and the generic trade code
        // do not have to use the same one.
        EXPECT_DOUBLE_EQ(model.fee(basis), c.fee);
        EXPECT_DOUBLE_EQ(model.of(c.amount, c.direction), c.fee);
    }
    // With the restriction shares can be sold one day after they are bought, without it on the
    // same day.
    EXPECT_EQ(StockSettlement(true).sellableAfterDays(), 1);
    EXPECT_EQ(StockSettlement(false).sellableAfterDays(), 0);
    EXPECT_FALSE(StockSettlement(true).marksToMarket());
}

TEST(StockAccountBooking, PartialFillsOfABuyReleaseTheRestOfTheReservation) {
    Fixture f;
    GeneralOrderInfo buy = f.order("A", Direction::OPEN_LONG, 1000, 10);
    EXPECT_DOUBLE_EQ(f.account.frozenCash(), 10010);
    EXPECT_DOUBLE_EQ(f.account.availableCash(), CASH - 10010);

    BookedFill first = f.fill(buy, OrderStatus::PARTIAL, 400, 10);
    EXPECT_DOUBLE_EQ(first.fee, 4);
    // The first fill uses up 4000 and a fee of 4, which leaves 6006 of the 10010 reserved.
    EXPECT_DOUBLE_EQ(buy.frozenCash, 10010 - 4004);
    EXPECT_EQ(f.held("A"), 400);
    // The rest fills below the reserved price: what is left over comes back.
    BookedFill rest = f.fill(buy, OrderStatus::FILLED, 600, 9.5);
    EXPECT_DOUBLE_EQ(rest.fee, 5.7);
    EXPECT_DOUBLE_EQ(buy.frozenCash, 0);
    EXPECT_NEAR(f.account.frozenCash(), 0, 1e-9);
    EXPECT_EQ(f.held("A"), 1000);
    EXPECT_NEAR(f.account.cash(), CASH - 4004 - 5705.7, 1e-9);
    // Buying realizes no price gain, so the settled profit is just the fees paid, 4 and 5.7.
    EXPECT_NEAR(f.money.settledPnl(), -9.7, 1e-9);
    // The fee of an order is worked out from its accumulated trade amount of 9700, which has to
    // match the sum of the fees of its fills.
    EXPECT_DOUBLE_EQ(f.account.fee(buy), (4000 + 5700) * 0.001);
}

TEST(StockAccountBooking, CancellationsGiveBackCashAndShares) {
    Fixture f;
    GeneralOrderInfo buy = f.order("A", Direction::OPEN_LONG, 1000, 10);
    f.fill(buy, OrderStatus::PARTIAL, 300, 10);
    // The first fill took 3003, so the cancellation gives back the other 7007. Its price is 0 and
    // it carries no fee.
    BookedFill cancelled = f.fill(buy, OrderStatus::CANCELLED, 700, 0);
    EXPECT_DOUBLE_EQ(cancelled.fee, 0);
    EXPECT_NEAR(f.account.cash(), CASH - 3003, 1e-9);
    EXPECT_NEAR(f.account.frozenCash(), 0, 1e-9);

    GeneralOrderInfo sell = f.order("A", Direction::CLOSE_LONG, 200, 11);
    // Of 300 shares held, 200 are reserved by the open sell, so a second order could close only
    // 100.
    EXPECT_EQ(f.account.closableQty(f.account.indexOf("A"), true), 100);
    // A rejection returns the whole reservation, and the position itself is never touched.
    f.fill(sell, OrderStatus::REJECTED, 200, 0);
    EXPECT_EQ(sell.frozenLongQty, 0);
    EXPECT_EQ(f.account.closableQty(f.account.indexOf("A"), true), 300);
    EXPECT_EQ(f.held("A"), 300);
}

TEST(StockAccountBooking, SellsRealizeAgainstTheFirstLots) {
    Fixture f;
    // Two lots at different prices make the matching order visible in the profit of the sell.
    GeneralOrderInfo first = f.order("A", Direction::OPEN_LONG, 100, 10);
    f.fill(first, OrderStatus::FILLED, 100, 10);
    GeneralOrderInfo second = f.order("A", Direction::OPEN_LONG, 100, 12);
    f.fill(second, OrderStatus::FILLED, 100, 12);
    const double before = f.account.cash();
    GeneralOrderInfo sell = f.order("A", Direction::CLOSE_LONG, 150, 13);
    BookedFill booked = f.fill(sell, OrderStatus::FILLED, 150, 13);
    // 100 at 10 and 50 at 12 against 150 at 13.
    EXPECT_DOUBLE_EQ(booked.realizedPnl, 1950 - (1000 + 600));
    EXPECT_DOUBLE_EQ(booked.fee, 1950 * 0.003);
    // The fee is kept apart from the realized profit and comes off the cash: 1950 less 5.85.
    EXPECT_NEAR(f.account.cash(), before + 1950 - booked.fee, 1e-9);
    EXPECT_EQ(f.held("A"), 50);
    EXPECT_EQ(sell.frozenLongQty, 0);
}

TEST(StockAccountBooking, RefusedFillsChangeNothing) {
    Fixture f;
    GeneralOrderInfo buy = f.order("A", Direction::OPEN_LONG, 100, 10);
    f.fill(buy, OrderStatus::FILLED, 100, 10);
    const double cash = f.account.cash();
    const double pnl = f.money.settledPnl();

    // These orders are built by hand and reserve nothing, so the refusals come from the position
    // and its lots, not from a reservation.
    GeneralOrderInfo noPosition;
    noPosition.symbol = "B";
    noPosition.direction = Direction::CLOSE_LONG;
    // The close asks for 101 shares where 100 are held, one more than the lots can give.
    GeneralOrderInfo beyond;
    beyond.symbol = "A";
    beyond.direction = Direction::CLOSE_LONG;
    struct Case {
        const char* name;
        GeneralOrderInfo* order;
        OrderStatus status;
        long long qty;
        const char* text;
    };
    const Case cases[] = {
        {"close without a position", &noPosition, OrderStatus::FILLED, 10,
         "[PLUGIN::BACKTEST] Fail to close position from symbol B."},
        {"cancel of a close without a position", &noPosition, OrderStatus::CANCELLED, 10,
         "[PLUGIN::BACKTEST] Fail to get position info."},
        {"close beyond the lots", &beyond, OrderStatus::FILLED, 101, "[PLUGIN::BACKTEST] Close position failed."},
    };
    // Only checkFill is called, never bookFill: a refusal has to come from the check, before
    // anything is booked. Cash and profit are therefore compared exactly.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fill fill;
        fill.symbol = c.order->symbol;
        fill.orderStatus = c.status;
        fill.tradeQty = c.qty;
        fill.tradePrice = 10;
        EXPECT_EQ(refusal([&] { f.account.checkFill(fill, c.order, true); }), c.text);
        EXPECT_EQ(f.account.cash(), cash);
        EXPECT_EQ(f.money.settledPnl(), pnl);
        EXPECT_EQ(f.held("A"), 100);
    }
    // A fill of an order nobody knows is left to the router.
    Fill unknown;
    unknown.symbol = "B";
    unknown.orderStatus = OrderStatus::FILLED;
    EXPECT_NO_THROW(f.account.checkFill(unknown, nullptr, false));
}

TEST(StockAccountDays, TodaysBuysAreSellableAfterTheDayChange) {
    StockAccount::Terms terms = Fixture::defaultTerms();
    terms.sellCloseRestrict = true;
    Fixture f(terms);
    GeneralOrderInfo buy = f.order("A", Direction::OPEN_LONG, 500, 10);
    f.fill(buy, OrderStatus::FILLED, 500, 10);
    const size_t a = f.account.indexOf("A");
    // The shares are held but not closable yet, because the restriction blocks those bought today.
    EXPECT_EQ(f.account.closableQty(a, true), 0);

    const PriceBook closes{{"A", 10.5}};
    // DayPrices holds only a pointer to the price book, so the book must outlive it.
    DayPrices day;
    day.date = 1;
    day.prices = &closes;
    // Settling the day turns today's quantity into last day's quantity, which lifts the
    // restriction, and stores the close as the last price.
    f.account.settleDay(day);
    EXPECT_EQ(f.account.closableQty(a, true), 500);
    EXPECT_DOUBLE_EQ(f.account.positionAt(a).getData().lastPrice, 10.5);
    EXPECT_EQ(f.account.positionAt(a).getData().longSide.lastDayQty, 500);

    // Without the restriction today's shares are closable at once.
    Fixture free;
    GeneralOrderInfo other = free.order("A", Direction::OPEN_LONG, 500, 10);
    free.fill(other, OrderStatus::FILLED, 500, 10);
    EXPECT_EQ(free.account.closableQty(free.account.indexOf("A"), true), 500);
}

TEST(StockAccountDays, ValueAtTheCloseAndTheUnpricedRefusal) {
    Fixture f;
    GeneralOrderInfo buy = f.order("A", Direction::OPEN_LONG, 1000, 10);
    f.fill(buy, OrderStatus::FILLED, 1000, 10);
    // This order stays open on purpose, so that the valuation has reserved cash to report.
    GeneralOrderInfo open = f.order("B", Direction::OPEN_LONG, 100, 20);
    const PriceBook closes{{"A", 11}, {"B", 20}};
    DayPrices day;
    day.prices = &closes;
    const AccountValue v = f.account.value(day);
    EXPECT_DOUBLE_EQ(v.marketValue, 11000);
    EXPECT_DOUBLE_EQ(v.floatingPnl, 1000);
    EXPECT_DOUBLE_EQ(v.frozenCash, 2002);
    EXPECT_NEAR(v.cash, CASH - 10010 - 2002, 1e-9);
    // Equity counts cash, reserved cash and market value: 87988 + 2002 + 11000 = 100990. Reserving
    // cash does not change it; only the fee of 10 and the gain of 1000 do.
    EXPECT_NEAR(v.totalEquity, CASH - 10 + 1000, 1e-9);

    // The day end gives back what the open orders reserve.
    OrderTable openOrders;
    // The table is keyed by order id, and the order put in it carries the 2002 that the release
    // has to give back.
    openOrders[open.orderId] = open;
    f.account.releaseOpenOrders(openOrders);
    EXPECT_NEAR(f.account.cash(), CASH - 10010, 1e-9);
    EXPECT_EQ(f.account.frozenCash(), 0);

    // The book lacks A, which is held. Both the valuation and the day change must refuse instead
    // of valuing the position at some other price.
    const PriceBook none{{"B", 20}};
    day.prices = &none;
    EXPECT_EQ(refusal([&] { f.account.value(day); }),
              "[PLUGIN::BACKTEST] Market data for symbol A has not been received yet, and its last price is "
              "unavailable.");
    EXPECT_EQ(refusal([&] { f.account.settleDay(day); }),
              "[PLUGIN::BACKTEST] Market data for symbol A has not been received yet, and its last price is "
              "unavailable.");
}

TEST(StockAccountPositions, SetPositionPaysOrCountsAsPrincipal) {
    Fixture f(Fixture::defaultTerms(), 5000);
    // 1000 shares at 10 need more than the 5000 available. The refusal must come before a position
    // is created, which the next check confirms.
    EXPECT_EQ(refusal([&] { f.account.setPosition("A", 1000, 10, 10, true, true); }),
              "Insufficient available cash to setPosition. (Available cash: 5000.000000)");
    EXPECT_EQ(f.account.find("A"), nullptr);
    EXPECT_EQ(f.account.cash(), 5000);

    f.account.setPosition("A", 400, 10, 10, true, true);
    // Paid with cash: 4000 for the shares and a fee of 4.
    EXPECT_DOUBLE_EQ(f.account.cash(), 5000 - 4000 - 4);
    f.account.setPosition("B", 100, 20, 21, false, true);
    // Not paid with cash: the position counts as principal at its last price, 100 at 21, and not
    // at the order price of 20.
    EXPECT_DOUBLE_EQ(f.money.initialPositionValue(), 2100);
    EXPECT_EQ(f.held("B"), 100);
}

// setPosition through the engine's table notes the last price once the
// position is set, whether cash pays for it or not; a refusal notes nothing.
TEST(StockAccountPositions, SetPositionThroughTheTableNotesTheLastPrice) {
    // This constructor also takes the engine's table and enters the account in it, so the test
    // reaches the account through the table as an engine would.
    EngineCapabilities table;
    AccountState money;
    money.info()->cash = money.info()->initialCash = 5000;
    DividendInfo dividends;
    RunClock clock;
    std::vector<std::pair<std::string, double>> noted;
    StockAccount account(table, money, Fixture::defaultTerms(), dividends, clock,
                         [&](const std::string& symbol, double price) { noted.emplace_back(symbol, price); });
    // Asserted, not just expected, because the pointer is dereferenced on the next line.
    ASSERT_EQ(table.positionSetting, &account);
    PositionSetting& setting = *table.positionSetting;
    EXPECT_FALSE(refusal([&] { setting.setPositionImpl("A", 1000, 10, 10, true, true); }).empty());
    EXPECT_TRUE(noted.empty());
    setting.setPositionImpl("A", 400, 10, 10.5, true, true);
    setting.setPositionImpl("B", 100, 20, 21, false, true);
    // Exactly two notes in call order also show that the refused call left none.
    EXPECT_EQ(noted, (std::vector<std::pair<std::string, double>>{{"A", 10.5}, {"B", 21}}));
    EXPECT_DOUBLE_EQ(account.cash(), 5000 - 400 * 10.5 - 4);  // value at the last price, fee at the order price
    EXPECT_DOUBLE_EQ(money.initialPositionValue(), 2100);
    ASSERT_NE(account.find("B"), nullptr);
    EXPECT_EQ(account.find("B")->getPositionQty(true), 100);
}

TEST(StockAccountPositions, DividendsAndBonusShares) {
    Fixture f;
    GeneralOrderInfo buy = f.order("A", Direction::OPEN_LONG, 1000, 10);
    f.fill(buy, OrderStatus::FILLED, 1000, 10);
    // The index is looked up once and used for all four steps, so it has to stay valid while the
    // position changes.
    const size_t a = f.account.indexOf("A");
    const double cash = f.account.cash();
    // At the record date 0.5 a share on 1000 shares is set aside as 500. It reaches the cash only
    // when it is paid.
    f.account.recordDividend(a, 0.5);
    EXPECT_DOUBLE_EQ(f.account.frozenDividendCash(), 500);
    // The bonus ratio of 0.2 adds 200 shares to the 1000 held. They count as held from here, and
    // listBonusShares then has to leave all 1200 free to sell.
    f.account.exclude(a, 0, 0.2, 0, 0);
    f.account.payDividend(a);
    EXPECT_DOUBLE_EQ(f.account.cash(), cash + 500);
    EXPECT_EQ(f.held("A"), 1200);
    f.account.listBonusShares(a);
    EXPECT_EQ(f.account.positionAt(a).getFreePositionQty(true), 1200);
}

// A stockDividend index of one row of `symbol`: recorded on `recordDate`, ex,
// paid and listed on `exDate`; `cash` per share unless null, `bonus` per share.
DividendInfo dividendOf(const std::string& symbol, int recordDate, int exDate, double cash, double bonus) {
    // Each index maps a date to symbols and a symbol to its row, so the outer dictionary has int
    // keys and the inner ones string keys.
    auto dict = [](DATA_TYPE key) { return Util::createDictionary(key, nullptr, DT_ANY, nullptr); };
    DictionarySP row = dict(DT_STRING);
    const std::pair<const char*, double> fields[] = {
        {"capitalConversion", 0}, {"bonusRatio", bonus}, {"allotRatio", 0}, {"allotPrice", 0}};
    for (const auto& field : fields) row->set(new String(field.first), new Double(field.second));
    // A cash value of NaN leaves the key out completely, which is how a test makes a row with
    // missing data.
    if (!std::isnan(cash)) row->set(new String("afterTaxCashDiv"), new Double(cash));
    auto on = [&](int date) {
        DictionarySP rows = dict(DT_STRING);
        rows->set(new String(symbol), row);
        DictionarySP byDate = dict(DT_INT);
        byDate->set(new Int(date), rows);
        return byDate;
    };
    DividendInfo info;
    info.byRecordDate = on(recordDate);
    info.byExDate = on(exDate);
    info.byPayDate = on(exDate);
    info.byDivListDate = on(exDate);
    return info;
}

// The corporate actions of the table, by the trading date the account is
// moved to; days without quotations between two trading days count.
TEST(StockAccountPositions, DividendTableAppliesTheDaysBetweenTradingDates) {
    Fixture f;
    // The table is replaced after the account was built, and the account still sees it because it
    // refers to the fixture's member.
    f.dividends = dividendOf("A", 20000, 20002, 0.5, 0.2);
    GeneralOrderInfo buy = f.order("A", Direction::OPEN_LONG, 1000, 10);
    f.fill(buy, OrderStatus::FILLED, 1000, 10);
    // B has no row in the table, and its 100 shares must come through unchanged.
    GeneralOrderInfo other = f.order("B", Direction::OPEN_LONG, 100, 10);
    f.fill(other, OrderStatus::FILLED, 100, 10);
    const double cash = f.account.cash();

    // The clock holds the date moved to and the argument the date before. Both must be set for the
    // days between them to be found.
    f.clock.tradeDate() = 20001;
    f.account.handleStockDiviend(20000);  // the record date only
    EXPECT_DOUBLE_EQ(f.account.frozenDividendCash(), 500);
    EXPECT_DOUBLE_EQ(f.account.cash(), cash);
    EXPECT_EQ(f.held("A"), 1000);

    // Moving from 20001 to 20003 skips 20002, a day without quotations, where ex, pay and listing
    // dates all fall. All three take effect in this one call: 500 is paid and 200 shares are added
    // and free at once.
    f.clock.tradeDate() = 20003;
    f.account.handleStockDiviend(20001);  // ex, pay and listing on the day between
    EXPECT_DOUBLE_EQ(f.account.cash(), cash + 500);
    EXPECT_DOUBLE_EQ(f.account.frozenDividendCash(), 0);
    EXPECT_EQ(f.held("A"), 1200);
    EXPECT_EQ(f.account.positionAt(f.account.indexOf("A")).getFreePositionQty(true), 1200);
    EXPECT_EQ(f.held("B"), 100);
}

TEST(StockAccountPositions, DividendRowWithoutCashIsRefused) {
    Fixture f;
    f.dividends = dividendOf("A", 20000, 20002, std::nan(""), 0);
    GeneralOrderInfo buy = f.order("A", Direction::OPEN_LONG, 1000, 10);
    f.fill(buy, OrderStatus::FILLED, 1000, 10);
    // The same row is refused in two places with different texts: first as the record date passes,
    // where only the cash value is needed.
    f.clock.tradeDate() = 20001;
    EXPECT_EQ(refusal([&] { f.account.handleStockDiviend(20000); }), "[PLUGIN::BACKTEST] Miss afterTaxCashDiv data.");
    // The ex date equals the trading date here, so the date moved to is itself included. The ex
    // step names all the fields it needs in its message.
    f.clock.tradeDate() = 20002;
    EXPECT_EQ(refusal([&] { f.account.handleStockDiviend(0); }),
              "[PLUGIN::BACKTEST] Miss capitalConversion, bonusRatio, allotRatio, allotPrice or afterTaxCashDiv data.");
}

TEST(StockAccountEngine, EntersItselfInTheTableAndAnswersTheFee) {
    EngineCapabilities table;
    AccountState money;
    DividendInfo dividends;
    RunClock clock;
    StockAccount account(table, money, Fixture::defaultTerms(), dividends, clock, [](const std::string&, double) {});
    EXPECT_EQ(table.account, &account);
    EXPECT_EQ(table.stockDividends, &account);
    // The addresses are compared, so the account has to hand out the shared stock rules and not a
    // copy.
    EXPECT_EQ(&account.rules(), &stockRules());
    GeneralOrderInfo order;
    order.direction = Direction::CLOSE_LONG;
    // Only direction and traded amount are set, and they are enough for the fee: a close of 10000
    // at 0.003 costs 30.
    order.tradeAmount = 10000;
    EXPECT_DOUBLE_EQ(tradeFee(table, order), 30);
}

// Trades filled at once (no matching engine) and the same trades filled by
// the simulator in one fill each must leave the same cash, profit and lots.
TEST(StockAccountBooking, TradesAtOnceAgreeWithSimulatorFills) {
    // A fixed seed repeats the same trades on each run, so a failure can be reproduced.
    std::mt19937 random(7);
    for (int round = 0; round < 20; ++round) {
        Fixture filled;
        Fixture atOnce;
        for (int step = 0; step < 40; ++step) {
            const std::string symbol = random() % 2 ? "A" : "B";
            // Prices run from 5 to 14.99 and quantities from 100 to 500 in steps of 100.
            const double price = 5 + static_cast<double>(random() % 1000) / 100;
            const long long qty = 100 * static_cast<long long>(1 + random() % 5);
            const bool isLong = random() % 2 == 0;
            const size_t index = filled.account.indexOf(symbol);
            Direction direction = isLong ? Direction::OPEN_LONG : Direction::OPEN_SHORT;
            // A close is chosen only if the filled account can close the full quantity. The other
            // account has booked the same trades, so it must be able to close it too.
            if (index != StockAccount::NO_INDEX && random() % 2 == 0 &&
                filled.account.closableQty(index, isLong) >= qty)
                direction = isLong ? Direction::CLOSE_LONG : Direction::CLOSE_SHORT;
            GeneralOrderInfo order = filled.order(symbol, direction, qty, price);
            const BookedFill a = filled.fill(order, OrderStatus::FILLED, qty, price);
            // The index is looked up in this account's own positions. For the first trade of a
            // symbol it is NO_INDEX, which is why the symbol is passed along with it.
            const BookedFill b = atOnce.account.tradeAtOnce(atOnce.account.indexOf(symbol), symbol, direction, qty, price);
            ASSERT_DOUBLE_EQ(a.fee, b.fee);
            ASSERT_NEAR(a.realizedPnl, b.realizedPnl, 1e-6);
        }
        // One account reserves and releases cash around each trade and the other does not, so
        // rounding may differ slightly and the sums are compared with a tolerance. The share
        // counts below must match exactly.
        EXPECT_NEAR(filled.account.cash(), atOnce.account.cash(), 1e-6);
        EXPECT_NEAR(filled.money.settledPnl(), atOnce.money.settledPnl(), 1e-6);
        for (const char* symbol : {"A", "B"}) {
            EXPECT_EQ(filled.held(symbol, true), atOnce.held(symbol, true));
            EXPECT_EQ(filled.held(symbol, false), atOnce.held(symbol, false));
        }
    }
}

}  // namespace
