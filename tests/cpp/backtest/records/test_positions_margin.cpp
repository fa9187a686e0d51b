/*
 * Checks the three margin account positions: collateral holdings, shares bought on credit, and
 * borrowed shares sold short. They read ratios per symbol and date from nested reference
 * dictionaries, then trades, interest, fees and day changes alter their lots and balances. The
 * cash and frozen amounts belong to the caller and are passed by reference, so a close can settle
 * debt and interest directly against them. Errors are expected as exact messages, and a rejected
 * close must leave lots, debt, profit and both funds as they were. A probe sets inner balances
 * where reaching them through trades would take many steps.
 */
#include <gtest/gtest.h>

#include "Margin/PositionMargin.h"
#include "backtest/margin/position_probe.h"
#include "krv/scalar.h"
#include "krv/util.h"
#include "support/test_helpers.h"

using namespace krv;
using namespace krv::BacktestPlugin;
using krvtest::errorOf;

namespace {

constexpr int DAY = 19723;  // 2024-01-01

DictionarySP newDict(DATA_TYPE key) { return Util::createDictionary(key, nullptr, DT_ANY, nullptr); }

// symbol "S": one day of values per date given.
DictionarySP references(const std::vector<int>& dates, double ratio = 0.5, double trading = 0.2,
                        double lending = 0.3) {
    // The result nests symbol, then date, then field name. The values dictionary is created anew
    // for every date, so a test can change one day without affecting the others.
    DictionarySP days = newDict(DT_INT);
    for (int date : dates) {
        DictionarySP values = newDict(DT_STRING);
        values->set(new String("conversionRatio"), new Double(ratio));
        values->set(new String("tradingMargin"), new Double(trading));
        values->set(new String("lendingMargin"), new Double(lending));
        days->set(new Int(date), values);
    }
    DictionarySP refs = newDict(DT_STRING);
    refs->set(new String("S"), days);
    return refs;
}

// Gives the open quantities oldest first, so a test can see which lot a close has used.
std::vector<long long> quantities(const MarginBuyPosition& p) {
    std::vector<long long> out;
    p.lots().forEachLot([&](const TradeData& lot, const MarginBuyPositionData*, bool) { out.push_back(lot.qty); });
    return out;
}

std::vector<long long> quantities(const SecuLendingPosition& p) {
    std::vector<long long> out;
    p.lots().forEachLot(
        [&](const SecuLendingTradeData& lot, const SecuLendingPositionData*, bool) { out.push_back(lot.qty); });
    return out;
}

}  // namespace

TEST(MarginPositions, ReferenceDataErrors) {
    // The symbol is looked up first and the date second, and the two failures have different
    // messages.
    DictionarySP refs = references({DAY});
    EXPECT_EQ(errorOf([&] { CollateralPosition("T", refs, DAY); }),
              "[PLUGIN::BACKTEST] Can't get margin trading infomation of symbol T.");
    EXPECT_EQ(errorOf([&] { MarginBuyPosition("S", refs, DAY + 1, 0.08); }),
              "[PLUGIN::BACKTEST] Can't get margin trading infomation of S at date 2024.01.02.");
    // An integer replaces the Double stored before. The field exists but has the wrong type, and
    // it must be rejected instead of being converted.
    refs->get(new String("S"))->get(new Int(DAY))->set(new String("lendingMargin"), new Int(1));
    EXPECT_EQ(errorOf([&] { SecuLendingPosition("S", refs, DAY, 0.1); }),
              "[PLUGIN::BACKTEST] Invalid margin trading infomation, can't get lendingMargin.");

    MarginBuyPosition held("S", references({DAY}), DAY, 0.08);
    held.addTradeOrder(10, 100, 10, 100, 0);
    // A position that still holds shares cannot move to a date without ratios, because its margin
    // could not be computed.
    EXPECT_EQ(errorOf([&] { held.updateDateSecurityReferenceData(DAY + 1); }),
              "[PLUGIN::BACKTEST] Can't get margin trading infomation of symbol S at date 2024.01.02.");
    MarginBuyPosition flat("S", references({DAY}), DAY, 0.08);
    // Without holdings the same date is accepted. The position then has no day data and a ratio of
    // 0, and it refuses trades until ratios are available.
    flat.updateDateSecurityReferenceData(DAY + 1);
    EXPECT_FALSE(flat.hasDayInfo());
    EXPECT_DOUBLE_EQ(flat.conversionRatio(), 0);
    EXPECT_EQ(errorOf([&] { flat.addTradeOrder(1, 1, 1, 1, 0); }),
              "[PLUGIN::BACKTEST] Can't update margin buy position because miss margin trading infomation of symbol S "
              "at date 2024.01.02.");
}

TEST(CollateralPosition, BuysSellsAndMargin) {
    CollateralPosition p("S", references({DAY, DAY + 1}, 0.5), DAY);
    // The opening holding brings its own ratio of 0.6, while shares bought today use the 0.5 from
    // the reference data. At price 11 that makes 660 + 275 = 935.
    p.initPosition(100, 10, 0.6);
    p.updatePosition(1, 50, 12);
    EXPECT_DOUBLE_EQ(p.computeMargin(11), 100 * 11 * 0.6 + 50 * 11 * 0.5);
    // Direction 1 buys and 2 sells. The sale takes the 100 older shares before 20 of today's 50,
    // and the result is total cost less proceeds: 1000 + 600 - 1560 = 40.
    EXPECT_DOUBLE_EQ(p.updatePosition(2, 120, 13), 1000 + 600 - 1560.0);
    EXPECT_EQ(p.positionQty(), 30);
    EXPECT_EQ(p.todayRecord().qty, 30) << "the rest of the sale comes from today's purchases";
    EXPECT_TRUE(p.earlierRecords().empty());
    EXPECT_EQ(errorOf([&] { p.updatePosition(3, 1, 1); }), "[PLUGIN::BACKTEST] Unknown trade direction 3.");
    // The day change moves the remaining 30 from today's record into the earlier ones and empties
    // today's.
    p.updateDate();
    EXPECT_EQ(p.earlierRecords().lotCount(), 1u);
    EXPECT_EQ(p.todayRecord().qty, 0);
    EXPECT_EQ(p.lastDayPositionQty(), 30);
    CollateralPosition empty("S", references({DAY}), DAY);
    // With no shares the average price must be 0, not the result of a division by zero.
    EXPECT_DOUBLE_EQ(empty.getBuyAvgPrice(), 0);
}

TEST(MarginBuyPosition, TradesInterestAndMargin) {
    MarginBuyPosition p("S", references({DAY, DAY + 1}, 0.5, 0.2), DAY, 0.072);
    GeneralOrderInfo order;
    order.qty = 100;
    // The open order reserves 10.5 * 100 = 1050 of credit and notes the price used in creditValue.
    // The trade below passes the same order price and quantity, so the reservation returns to
    // exactly 0.
    p.increaseUnfinishedBalance(order, 10.5);
    EXPECT_DOUBLE_EQ(order.creditValue, 10.5);
    // The order price releases the reservation, while the debt uses the trade price: 10 * 100 =
    // 1000. The result is the cash effect, here just the fee of 1000 * 0.001 as a negative amount.
    EXPECT_DOUBLE_EQ(p.addTradeOrder(10.5, 100, 10, 100, 0.001), -1.0);
    EXPECT_DOUBLE_EQ(p.debt(), 1000);
    EXPECT_DOUBLE_EQ(p.unfinishedBalance(), 0);
    double total = 0;
    // One day of interest is 0.072 * 1000 / 360 = 0.2. It is added to the caller's total and also
    // lowers the margin computed below.
    p.updateInterest(total);
    EXPECT_DOUBLE_EQ(total, 0.2);
    // price 12: profit at ratio 0.5; margin 0.2 on cost
    EXPECT_DOUBLE_EQ(p.computeMargin(12), -0.2 + 2 * 100 * 0.5 - 10 * 100 * 0.2);
    // within the tolerance the profit counts in full
    EXPECT_DOUBLE_EQ(p.computeMargin(10.000009), -0.2 + 0.000009 * 100 * 1 - 10 * 100 * 0.2);
    p.updateDate();
    EXPECT_EQ(p.lastDayQty(), 100);
    EXPECT_DOUBLE_EQ(p.lastDayBalance(), 1000);
    EXPECT_EQ(p.getClosableTotalQty(), 100);
}

TEST(MarginBuyPosition, CloseRepaysDebtThenInterest) {
    MarginBuyPosition p("S", references({DAY}), DAY, 0.072);
    p.initPosition(100, 1000, 0.5, 0.2);
    p.addTradeOrder(0, 0, 12, 50, 0);
    MarginPositionProbe::setAccruedInterest(p, 3);
    double cash = 0, frozen = 400;
    // The sale brings 1320 against a cost of 1240. Frozen funds of 400 pay the remaining debt of
    // 360 and then the interest of 3, leaving 37, so cash receives just the gain of 80.
    p.addCloseOrder(11, 120, 0, cash, frozen);
    // cost 100 * 10 + 20 * 12; debt 1600 - 1240 = 360 paid from frozen funds
    EXPECT_DOUBLE_EQ(p.realizedProfit(), 120 * 11.0 - 1240);
    EXPECT_DOUBLE_EQ(p.debt(), 0);
    EXPECT_DOUBLE_EQ(frozen, 37);
    EXPECT_DOUBLE_EQ(p.accruedInterest(), 0);
    EXPECT_DOUBLE_EQ(cash, 120 * 11.0 - 1240);
    // The older 100 go first and 20 come from today's 50, which leaves 30.
    EXPECT_EQ(quantities(p), std::vector<long long>{30});

    double repayCash = 100;
    // The return value is the amount actually repaid. Without debt it is 0 and the offered cash is
    // untouched.
    EXPECT_DOUBLE_EQ(p.repayAmount(repayCash, 50), 0) << "no debt left";
    EXPECT_DOUBLE_EQ(repayCash, 100);
}

TEST(MarginBuyPosition, RepayAndNegativeDebtGoesBackToCash) {
    MarginBuyPosition p("S", references({DAY}), DAY, 0.072);
    p.addTradeOrder(0, 0, 10, 100, 0);
    double cash = 500;
    EXPECT_DOUBLE_EQ(p.repayAmount(cash, 300), 300);
    EXPECT_DOUBLE_EQ(p.debt(), 700);
    EXPECT_DOUBLE_EQ(cash, 200);
    double frozen = 0;
    // Sale and cost are both 1000, so there is no gain. The 300 repaid earlier would push the debt
    // below zero, and it is handed back as cash instead.
    p.addCloseOrder(10, 100, 0, cash, frozen);  // cost 1000 > debt 700: 300 back to cash
    EXPECT_DOUBLE_EQ(p.debt(), 0);
    EXPECT_DOUBLE_EQ(cash, 200 + 300 + 0);
}

TEST(MarginPositions, UpdateInsufficientCash) {
    struct Case {
        double cash, shortfall, cashAfter, shortfallAfter;
    };
    const double rate = 0.072;
    // Cash covers the shortfall first, and one day of interest is then charged on what remains: 60
    // against 100 leaves 40 + 0.072 * 40 / 360 = 40.008. Cash at or below zero pays nothing and is
    // left as it is.
    const Case cases[] = {
        {100, 100, 0, 0},
        {60, 100, 0, 40 + rate * 40 / 360},
        {150, 100, 50, 0},
        {0, 100, 0, 100 + rate * 100 / 360},
        {-5, 100, -5, 100 + rate * 100 / 360},
    };
    for (const Case& c : cases) {
        MarginBuyPosition p("S", references({DAY}), DAY, rate);
        MarginPositionProbe::setShortfall(p, c.shortfall);
        double cash = c.cash;
        p.updateInsufficientCash(cash);
        EXPECT_DOUBLE_EQ(cash, c.cashAfter) << c.cash;
        EXPECT_DOUBLE_EQ(p.insufficientCash(), c.shortfallAfter) << c.cash;
        CollateralPosition q("S", references({DAY}), DAY);
        MarginPositionProbe::setShortfall(q, c.shortfall);
        cash = c.cash;
        q.updateInsufficientCash(cash);
        // Collateral follows the same payment rule but charges no interest, so 60 against 100
        // leaves exactly 40.
        EXPECT_DOUBLE_EQ(q.insufficientCash(), c.cash > 0 ? std::max(0.0, c.shortfall - c.cash) : c.shortfall);
    }
}

TEST(SecuLendingPosition, SameDayRepayNeedsExRightsLots) {
    SecuLendingPosition p("S", references({DAY}), DAY, 0.1);
    p.addTradeOrder(0, 0, 20, 100, 0);
    double cash = 1000, frozen = 2000;
    // Shares sold short today cannot be bought back the same day, so nothing is closable although
    // 100 are open.
    EXPECT_EQ(p.getClosableTotalQty(), 0);
    EXPECT_EQ(errorOf([&] { p.addCloseOrder(19, 10, 0, cash, frozen); }), "[PLUGIN::BACKTEST] Close position failed.");
    EXPECT_EQ(quantities(p), std::vector<long long>{100});
    EXPECT_DOUBLE_EQ(cash, 1000);

    p.handleDividendRecordDay(0.5, 20);
    EXPECT_EQ(p.dividendRecordQty(), 100);
    EXPECT_DOUBLE_EQ(p.dividendCash(), 50);
    // The ex-rights step credits 100 * 0.1 = 10 shares, taken from the quantity recorded the day
    // before it. This new lot may be repaid at once, unlike the original 100.
    p.handleExclude(0, 0.1);
    EXPECT_EQ(p.getClosableTotalQty(), 10);
    p.addCloseOrder(19, 10, 0, cash, frozen);
    // The credited shares carry no sale value, so buying back 10 at 19 is a loss of the full 190,
    // paid from the frozen funds.
    EXPECT_DOUBLE_EQ(p.realizedProfit(), 0 - 190.0);
    EXPECT_DOUBLE_EQ(frozen, 2000 - 190.0);
    EXPECT_EQ(quantities(p), std::vector<long long>{100});
    EXPECT_EQ(p.lots().todayLots().size(), 1u) << "the credited lot was repaid";

    // The day change takes the closing price. The balance becomes 100 * 19 = 1900, while the sale
    // value stays at 100 * 20 = 2000.
    p.updateDate(19);
    EXPECT_EQ(p.lastDayQty(), 100);
    EXPECT_DOUBLE_EQ(p.lastDayBalance(), 1900);
    EXPECT_DOUBLE_EQ(p.lastDaySellValue(), 2000);
    p.addCloseOrder(18, 100, 0.001, cash, frozen);
    // The close earns 2000 - 1800 - 1.8 = 198.2 on top of the earlier loss of 190, because the
    // realized profit accumulates over closes.
    EXPECT_DOUBLE_EQ(p.realizedProfit(), -190.0 + (2000 - 1800 - 1800 * 0.001));
}

TEST(SecuLendingPosition, MarginFeesAndCompensation) {
    SecuLendingPosition p("S", references({DAY}, 0.5, 0.2, 0.3), DAY, 0.1);
    // The opening position brings its own ratio 0.4 and margin rate 0.25, and the expected margins
    // use these, not the 0.5 and 0.3 of the reference data.
    p.initPosition(100, 2000, 0.4, 0.25, 20);
    EXPECT_DOUBLE_EQ(p.lastDayBalance(), 2000);
    // price 18: short profit 2 per share at ratio 0.4; lending margin 0.25 on value
    EXPECT_DOUBLE_EQ(p.computeMargin(18), 2 * 100 * 0.4 - 100 * 18 * 0.25);
    // At 22 the short loses 2 per share, and the loss counts in full without the ratio: -200 - 550
    // = -750.
    EXPECT_DOUBLE_EQ(p.computeMargin(22), -2 * 100.0 - 100 * 22 * 0.25);
    double total = 0;
    p.updateShortFee(18, total);
    // The fee is charged on the current value, not on the sale value: 0.1 * 1800 / 360 = 0.5.
    EXPECT_DOUBLE_EQ(total, 0.1 * (18 * 100.0) / 360);
    p.handleDividendRecordDay(0, 20);
    EXPECT_DOUBLE_EQ(p.equityCompensation(30, 0.1, 0, 0), 0) << "allotment above the ex-rights price";
    // With 0.1 new shares per share at 10 and a price of 20, the ex-rights price is 21 / 1.1,
    // about 19.09. The compensation is 10 shares times the 9.09 above the allotment price.
    double exPrice = (0.1 * 10 + 20) / (1 + 0.1);
    EXPECT_DOUBLE_EQ(p.equityCompensation(10, 0.1, 0, 0), 100 * 0.1 * (exPrice - 10));
}

TEST(MarginPositions, OversizedClosesLeaveThePositionUnchanged) {
    MarginBuyPosition buy("S", references({DAY}), DAY, 0.08);
    buy.addTradeOrder(0, 0, 10, 100, 0);
    buy.updateDate();
    buy.addTradeOrder(0, 0, 11, 20, 0);
    double cash = 5, frozen = 7;
    // The position holds 100 + 20 = 120, so 121 is one too many. The quantity has to be checked
    // before any lot, debt or fund changes, since a close that failed halfway would leave them out
    // of step.
    EXPECT_EQ(errorOf([&] { buy.addCloseOrder(12, 121, 0, cash, frozen); }), "[PLUGIN::BACKTEST] Close position failed.");
    EXPECT_DOUBLE_EQ(buy.debt(), 1220);
    EXPECT_DOUBLE_EQ(buy.realizedProfit(), 0);
    EXPECT_EQ(quantities(buy), (std::vector<long long>{100, 20}));
    EXPECT_DOUBLE_EQ(cash, 5);
    EXPECT_DOUBLE_EQ(frozen, 7);

    SecuLendingPosition lend("S", references({DAY}), DAY, 0.1);
    lend.initPosition(50, 1000, 0.5, 0.3, 20);
    lend.addTradeOrder(0, 0, 21, 30, 0);
    // Of the 80 shares open, just the 50 from the opening position can be closed today. Asking for
    // 51 therefore fails although the total would cover it.
    EXPECT_EQ(errorOf([&] { lend.addCloseOrder(19, 51, 0, cash, frozen); }), "[PLUGIN::BACKTEST] Close position failed.");
    EXPECT_EQ(quantities(lend), (std::vector<long long>{50, 30}));
    EXPECT_DOUBLE_EQ(lend.realizedProfit(), 0);
    EXPECT_DOUBLE_EQ(frozen, 7);
}
