// Stock day end, corporate actions, initial positions and valuation.
#include "backtest/stock/stock_fixture.h"

namespace sttest {
namespace {

class StockDayEnd : public StockTest {
protected:
    // Builds an engine that fills orders at once. The configure argument is optional, and the test
    // for an empty function is needed because calling one throws.
    ConstantSP immediate(const std::string& name, const std::function<void(const DictionarySP&)>& configure = {}) {
        DictionarySP cfg = config(4);
        set(cfg, "matchingMode", new Int(3));
        if (configure) configure(cfg);
        return create(name, cfg);
    }
    void day(const ConstantSP& handle, int date, double close = 10) {
        append(handle, bars({{"A", at(date, 15, 0), close}}));
    }
    // Settles the last day of a test. Other days are settled by the first quotation of a later
    // date, which the last one does not get.
    void end(const ConstantSP& handle, int date) { append(handle, bars({{"END", at(date, 15, 0), 10}})); }
};

// The buy at 9 freezes 9 x 1000 x 1.001 = 9,009. The first bar of the next date ends the day,
// removes the order and makes that amount available again.
TEST_F(StockDayEnd, AnOpenBuyOrderIsReleasedAtTheDayEnd) {
    DictionarySP cfg = config(3);
    set(cfg, "matchingMode", new Int(1));
    ConstantSP handle = create("release", cfg);
    append(handle, bars({{"A", at(JAN02, 10, 0), 10}}));
    submit(handle, {{"A", 1, 1000, 9}}, at(JAN02, 10, 0));
    StockBacktestEngine& e = engineOf(handle);
    EXPECT_NEAR(availableCashOf(*e.accountInfo()), 90991, 1e-9);
    append(handle, bars({{"A", at(JAN02 + 1, 10, 0), 10}}));
    EXPECT_NEAR(availableCashOf(*e.accountInfo()), 100000, 1e-9);
    EXPECT_TRUE(e.orders().openOrders().empty());
}

TableSP dividendTable(double bonus, double cash, double allotRatio, double allotPrice) {
    // Dates are plain day numbers here, so JAN02 + 1 is Jan 3. The holding at the end of Jan 2
    // counts, and Jan 3 is the ex date.
    auto date = [](int d) { return krvtest::ints({d}, DT_DATE); };
    return Util::createTable({"symbol", "endDate", "annDate", "recordDate", "exDate", "payDate", "divListDate",
                              "bonusRatio", "capitalConversion", "afterTaxCashDiv", "allotPrice", "allotRatio"},
                             {krvtest::strings({"A"}), date(JAN02 - 30), date(JAN02 - 10), date(JAN02), date(JAN02 + 1),
                              date(JAN02 + 2), date(JAN02 + 3), krvtest::doubles({bonus}), krvtest::doubles({0}),
                              krvtest::doubles({cash}), krvtest::doubles({allotPrice}),
                              krvtest::doubles({allotRatio})});
}

// Quotations on Jan 2, Jan 3 and Jan 8 only: the pay date (Jan 4) and the
// listing date (Jan 5) have no quotation of their own.
TEST_F(StockDayEnd, CorporateActionsOnDaysWithAndWithoutQuotations) {
    // The fields ending in AfterEx are compared after the Jan 3 quotation, the AtEnd ones after
    // that of Jan 8. Cash values are changes, not balances.
    struct Case {
        const char* name;
        long long held;
        double bonus, cash, allotRatio, allotPrice;
        long long extraAfterEx;
        double cashAfterEx;  // change against the start
        long long heldAtEnd;
        double cashAtEnd;
    };
    // The bonus of 0.3 on 333 shares gives 99.9, of which 99 are credited, for 432 in the end. The
    // allotment of 0.1 on 1000 shares adds 100 at a price of 8, so 800 leaves the cash on the ex
    // date without a fee. The dividend of 0.5 pays 500, but not before the pay date.
    const std::vector<Case> cases = {
        {"10 for 10 bonus", 1000, 1, 0, 0, 0, 1000, 0, 2000, 0},
        {"bonus truncated toward zero", 333, 0.3, 0, 0, 0, 99, 0, 432, 0},
        {"cash dividend paid on a date without quotation", 1000, 0, 0.5, 0, 0, 0, 0, 1000, 500},
        {"allotment", 1000, 0, 0, 0.1, 8, 100, -800, 1100, -800},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ConstantSP handle = immediate("div" + std::to_string(n++), [&](const DictionarySP& d) {
            d->set(new String("stockDividend"), dividendTable(c.bonus, c.cash, c.allotRatio, c.allotPrice));
        });
        StockBacktestEngine& e = engineOf(handle);
        // The position is set before the first quotation so that it is held when the record date
        // ends.
        e.capabilities().positionSetting->setPositionImpl("A", c.held, 10, 10, false, true);
        const double start = availableCashOf(*e.accountInfo());
        day(handle, JAN02);
        day(handle, JAN02 + 1);
        const StockPosition* a = e.account().find("A");
        EXPECT_EQ(a->getData().longSide.extraQty, c.extraAfterEx);
        EXPECT_EQ(a->getFreePositionQty(true), c.held) << "extra shares are not closable before listing";
        EXPECT_NEAR(availableCashOf(*e.accountInfo()) - start, c.cashAfterEx, 1e-9);
        // Jumping to Jan 8 passes the pay and listing dates, so whatever fell due on them has to
        // be caught up by this quotation.
        day(handle, JAN02 + 6);
        EXPECT_EQ(a->getFreePositionQty(true), c.heldAtEnd);
        EXPECT_NEAR(availableCashOf(*e.accountInfo()) - start, c.cashAtEnd, 1e-9);
    }
}

// The bonus doubles 1000 shares to 2000, and the added lot carries no cost, so its whole proceeds
// are profit.
TEST_F(StockDayEnd, BonusSharesCloseAtZeroCost) {
    ConstantSP handle = immediate("bonuslots", [](const DictionarySP& d) {
        d->set(new String("stockDividend"), dividendTable(1, 0, 0, 0));
    });
    StockBacktestEngine& e = engineOf(handle);
    e.capabilities().positionSetting->setPositionImpl("A", 1000, 10, 10, false, true);
    day(handle, JAN02);
    day(handle, JAN02 + 1);
    day(handle, JAN02 + 6, 12);
    // The sale has to wait for the Jan 8 quotation: before the listing date only the original 1000
    // shares can be closed.
    submit(handle, {{"A", 3, 2000, 12}}, at(JAN02 + 6, 15, 0));
    // 2000 x 12 - (1000 x 10 + 1000 x 0) - fee 72
    EXPECT_NEAR(e.settledPnl(), 24000 - 10000 - 72, 1e-6);
}

// The daily turnover over four day ends: symbols held now and not at the
// previous day end, over those held then (the first day only records).
TEST_F(StockDayEnd, TurnoverCountsTheNewlyHeldSymbols) {
    ConstantSP handle = immediate("turnover");
    StockBacktestEngine& e = engineOf(handle);
    auto quotes = [&](int date) {
        append(handle, bars({{"A", at(date, 15, 0), 10}, {"B", at(date, 15, 0), 10}, {"C", at(date, 15, 0), 10}}));
    };
    quotes(JAN02);
    submit(handle, {{"A", 1, 100}, {"B", 1, 100}}, at(JAN02, 15, 0));  // held: A B
    quotes(JAN02 + 1);
    submit(handle, {{"A", 3, 100}, {"C", 1, 100}}, at(JAN02 + 1, 15, 0));  // held: B C, one new of two
    quotes(JAN02 + 2);
    submit(handle, {{"B", 3, 100}, {"C", 3, 100}}, at(JAN02 + 2, 15, 0));  // held: nothing
    quotes(JAN02 + 3);
    submit(handle, {{"A", 1, 100}}, at(JAN02 + 3, 15, 0));  // held: A, after a day without holdings
    end(handle, JAN02 + 3);
    // Jan 3 counts with one new symbol over two, 0.5, and Jan 4 with none over two, 0. Jan 2 has
    // no earlier day to compare with, and Jan 5 follows a day without holdings, so it would divide
    // by zero and is left out.
    EXPECT_EQ(e.ledger().summary().turnoverDays, 2);
    EXPECT_DOUBLE_EQ(e.ledger().summary().turnoverSum, 0.5 + 0);
}

// On Jan 2 the shares are bought and sold again, so the day ends flat but has trades and counts.
// The two days after it have neither a position nor a trade.
TEST_F(StockDayEnd, OnlyDaysThatHoldOrMoveCountAsPositionDays) {
    ConstantSP handle = immediate("flat");
    day(handle, JAN02);
    submit(handle, {{"A", 1, 1000}}, at(JAN02, 15, 0));
    submit(handle, {{"A", 3, 1000}}, at(JAN02, 15, 0));
    day(handle, JAN02 + 1);
    day(handle, JAN02 + 2);
    end(handle, JAN02 + 2);
    StockBacktestEngine& e = engineOf(handle);
    EXPECT_EQ(e.ledger().summary().settledDays, 3);
    EXPECT_EQ(e.ledger().summary().countedDays, 1) << "the two flat days do not count";
}

TEST_F(StockDayEnd, ARefusedSetPositionChangesNothing) {
    ConstantSP handle = immediate("setpos");
    StockBacktestEngine& e = engineOf(handle);
    // The shares alone cost exactly the 100,000 available. The fee of 0.1%, another 100, is what
    // makes the request too large.
    EXPECT_EQ(krvtest::errorOf(
                  [&] { e.capabilities().positionSetting->setPositionImpl("A", 10000, 10, 10, true, true); }),
              "Insufficient available cash to setPosition. (Available cash: 100000.000000)");
    // The refusal must come before the position is created, or an empty entry for A would remain.
    EXPECT_TRUE(e.account().find("A") == nullptr);
    EXPECT_NEAR(availableCashOf(*e.accountInfo()), 100000, 1e-9);
    e.capabilities().positionSetting->setPositionImpl("A", 1000, 10, 10, true, true);
    EXPECT_NEAR(availableCashOf(*e.accountInfo()), 100000 - 10000 - 10, 1e-9);
}

TEST_F(StockDayEnd, ValuationExamples) {
    ConstantSP handle = immediate("value");
    StockBacktestEngine& e = engineOf(handle);
    day(handle, JAN02, 5);
    submit(handle, {{"A", 2, 10, 5}}, at(JAN02, 15, 0));
    e.updateLastPrice("A", 4, false);
    // The short of 10 shares opened at 5 is worth its opening amount plus the gain: 50 + (5 - 4) x
    // 10 = 60.
    EXPECT_NEAR(e.computeTotalMarketValue(), 60, 1e-9);
    EXPECT_NEAR(e.computeFloatingPnl(), 10, 1e-9);

    ConstantSP carried = immediate("pnl");
    StockBacktestEngine& c = engineOf(carried);
    c.capabilities().positionSetting->setPositionImpl("B", 100, 10, 10, false, true);
    append(carried, bars({{"B", at(JAN02, 15, 0), 11}}));
    TableSP pnl = callTable(getTodayPnl, {carried, new String("B")});
    // Measured from the cost of 10, the 100 shares gain 1 each at 11. The day's own result is 0
    // because it is measured from 11.
    EXPECT_NEAR(pnl->getColumn("pnl")->getDouble(0), 100, 1e-9);
    EXPECT_NEAR(pnl->getColumn("todayPnl")->getDouble(0), 0, 1e-9);
    submit(carried, {{"B", 3, 40, 12}}, at(JAN02, 15, 0));
    pnl = callTable(getTodayPnl, {carried, new String("B")});
    // The 40 shares sold at 12 gain 2 each and the remaining 60 gain 1 each, 80 + 60 = 140.
    // Today's part is 40 x (12 - 11) = 40. Neither figure includes the closing fee.
    EXPECT_NEAR(pnl->getColumn("pnl")->getDouble(0), 140, 1e-9);
    EXPECT_NEAR(pnl->getColumn("todayPnl")->getDouble(0), 40, 1e-9);
}

TEST_F(StockDayEnd, BenchmarkErrorsCountNothing) {
    ConstantSP handle = immediate("bench", [](const DictionarySP& d) { d->set(new String("benchmark"), new String("IDX")); });
    StockBacktestEngine& e = engineOf(handle);
    // IDX is quoted at 0, which cannot serve as the start price that benchmark returns are divided
    // by.
    append(handle, bars({{"A", at(JAN02, 15, 0), 10}, {"IDX", at(JAN02, 15, 0), 0}}));
    const INDEX values = e.ledger().summary().netValues->size();
    EXPECT_EQ(krvtest::errorOf([&] { e.computePortfoliosHelper(false, false, true); }),
              "[PLUGIN::BACKTEST] Can't get the benchmark start price of IDX.");
    // The error has to be raised before the net value is appended, or a retry would record the
    // same day twice.
    EXPECT_EQ(e.ledger().summary().netValues->size(), values);
}

TEST_F(StockDayEnd, ReturnSummaryCountsTheOpenDayUntilItIsSettled) {
    ConstantSP handle = immediate("summary");
    day(handle, JAN02);
    submit(handle, {{"A", 1, 1000}}, at(JAN02, 15, 0));
    day(handle, JAN02 + 1, 11);
    // This call is made while Jan 3 is still open, so the result has to include that day's gain
    // without settling it.
    TableSP open = callTable(getReturnSummary, {handle});
    // Settled: 1 -> 0.9999 (the fee); the open day at 11 adds 0.01.
    EXPECT_NEAR(open->getColumn("totalReturn")->getDouble(0), 0.01 - 0.0001, 1e-9);
    end(handle, JAN02 + 1);
    TableSP settled = callTable(getReturnSummary, {handle});
    // The total must not change once the day is settled; a different value would mean that the
    // open day was counted twice or lost.
    EXPECT_NEAR(settled->getColumn("totalReturn")->getDouble(0), 0.01 - 0.0001, 1e-9);
    // Of the two settled days the first loses the fee and the second gains 1,000, so one in two is
    // a winning day.
    EXPECT_NEAR(settled->getColumn("dailyWinningRate")->getDouble(0), 0.5, 1e-9);
}

}  // namespace
}  // namespace sttest
