// Results of the credit account: portfolio rows, initial positions and their
// bottom figures, position queries, the return summary and the day end.
#include "margin_fixture.h"

namespace margintest {
namespace {

using Results = MarginTest;

// Builds a setLastDayPosition table with one row per symbol. The vectors must be as long as
// symbols, since they become columns of one table. avg is a price per share, while marginValue and
// lendingValue are amounts for the whole position: 1000 shares bought at 10 are passed as 10000.
// The conversion ratio is 0.5 and both margin ratios are 1 in each row.
TableSP initialPositions(const std::vector<std::string>& symbols, const std::vector<long long>& collateral,
                         const std::vector<double>& avg, const std::vector<long long>& marginQty,
                         const std::vector<double>& marginValue, const std::vector<long long>& lendingQty,
                         const std::vector<double>& lendingValue, const std::vector<double>& close) {
    const size_t n = symbols.size();
    return Util::createTable(
        {"symbol", "marginSecuPosition", "marginSecuAvgPrice", "marginPosition", "marginBuyValue",
         "secuLendingPosition", "secuLendingSellValue", "closePrice", "conversionRatio", "tradingMargin",
         "lendingMargin"},
        {krvtest::strings(symbols), krvtest::longs(collateral), krvtest::doubles(avg), krvtest::longs(marginQty),
         krvtest::doubles(marginValue), krvtest::longs(lendingQty), krvtest::doubles(lendingValue),
         krvtest::doubles(close), krvtest::doubles(std::vector<double>(n, 0.5)),
         krvtest::doubles(std::vector<double>(n, 1.0)), krvtest::doubles(std::vector<double>(n, 1.0))});
}

// Takes the portfolio row inside the callback, straight after a margin buy and a lending sale, and
// then compares the settled daily row once Thursday's bar has closed Wednesday.
TEST_F(Results, PortfolioRowAndMarginBalance) {
    ConstantSP h = create(marginConfig(), fullReference({"A"}, WED, NEXT_TUE));
    TableSP row;
    onQuote = [&](const ConstantSP& e) {
        // The orders are stamped Wednesday, so a step on a later trade date must not submit them
        // again or overwrite row.
        if (engine(e).clock().tradeDate() != WED) return;
        submit(e, {{"A", at(WED, 15), 5, 10, 30000, 3}, {"A", at(WED, 15), 5, 10, 20000, 4}});
        std::vector<ConstantSP> args{e};
        row = manager().getTotalPortfolios(heap, args)->getValue().staticCast<Table>();
    };
    append(h, barTable({{"A", at(WED, 15), 10}}));
    append(h, barTable({{"A", at(THU, 15), 10}}));
    // row is filled in the callback alone; if the Wednesday step did not run, the test stops here
    // instead of reading a null table.
    ASSERT_FALSE(row.isNull());
    EXPECT_EQ(row->columns(), 21);
    // The buy of 30000 and the lending sale of 20000 at 10 are worth 300000 and 200000, and both
    // pay 0.0003, which makes 150. Available cash is therefore 999850: neither the borrowed
    // purchase amount nor the sale value of the lent shares moves it. Equity is the same figure,
    // as each debt is matched by shares or sale value at an unchanged price. The maintenance
    // margin comes to 1499850 / 500000 = 2.9997.
    const double fees = (300000 + 200000) * 0.0003;
    EXPECT_DOUBLE_EQ(lastOf(row, "marginDebt"), 300000);
    EXPECT_DOUBLE_EQ(lastOf(row, "secuLendingDebt"), 200000);
    EXPECT_DOUBLE_EQ(lastOf(row, "marginBalance"), 500000);
    EXPECT_NEAR(lastOf(row, "availableCash"), 1000000 - fees, 1e-6);
    EXPECT_DOUBLE_EQ(lastOf(row, "secuLendingSellValue"), 200000);
    // Before any daily row, yield is the total return and pnl is against the initial cash.
    EXPECT_NEAR(lastOf(row, "totalEquity"), 1000000 - fees, 1e-6);
    EXPECT_NEAR(lastOf(row, "yield"), lastOf(row, "totalReturn"), 1e-12);
    EXPECT_NEAR(lastOf(row, "pnl"), -fees, 1e-6);
    // Assets: cash, the margin-bought shares, the lent sale value; liabilities:
    // the purchase balance and the lent shares at the price.
    EXPECT_NEAR(lastOf(row, "maintenanceMargin"), (1000000 - fees + 300000 + 200000) / 500000.0, 1e-9);
    // The settled Wednesday row is in the daily table.
    std::vector<ConstantSP> args{h};
    TableSP daily = manager().getDailyTotalPortfolios(heap, args).staticCast<Table>();
    ASSERT_EQ(daily->rows(), 1);
    EXPECT_DOUBLE_EQ(lastOf(daily, "marginBalance"), 500000);
}

// Bottom equity is the initial cash plus the gain of the loaded positions at their close price. A
// was bought for 10000 and is worth 1000 * 11, a gain of 1000; B was sold for 6000 and costs 500 *
// 11 to return, a gain of 500. The base is thus 1001500 and not the 1000000 of cash.
TEST_F(Results, InitialPositionsSetTheNetValueBase) {
    DictionarySP config = marginConfig();
    config->set(new String("setLastDayPosition"),
                initialPositions({"A", "B"}, {0, 0}, {0, 0}, {1000, 0}, {10000, 0}, {0, 500}, {0, 6000}, {11, 11}));
    ConstantSP h = create(config, fullReference({"A", "B"}, WED, NEXT_TUE));
    append(h, barTable({{"A", at(WED, 15), 11}, {"B", at(WED, 15), 11}}));
    MarginTradingEngine& e = engine(h);
    EXPECT_DOUBLE_EQ(e.bottomEquity(), 1000000 + 1000 + 500);
    // debt() is the purchase amount without the interest that the load has already accrued on it.
    EXPECT_DOUBLE_EQ(e.getMarginBuyPos("A").debt(), 10000);
    std::vector<ConstantSP> args{h};
    TableSP row = manager().getTotalPortfolios(heap, args).staticCast<Table>();
    // With initial positions the portfolio row has one column more than the 21 of an account
    // without them, and it stands at the end.
    EXPECT_EQ(row->columns(), 22);
    EXPECT_EQ(row->getColumnName(21), "bottomNetValue");
    std::vector<ConstantSP> summaryArgs{h};
    TableSP summary = manager().getReturnSummary(heap, summaryArgs).staticCast<Table>();
    EXPECT_EQ(summary->columns(), 19);
}

// The table is checked when the first quotation is appended, so create succeeds and the append
// throws. The collateral book must then be empty: the first row of A may not stay behind when the
// second one is refused.
TEST_F(Results, ASymbolTwiceInTheInitialPositionsIsRefused) {
    DictionarySP config = marginConfig();
    config->set(new String("setLastDayPosition"),
                initialPositions({"A", "A"}, {100, 100}, {10, 10}, {0, 0}, {0, 0}, {0, 0}, {0, 0}, {10, 10}));
    ConstantSP h = create(config, fullReference({"A"}, WED, NEXT_TUE));
    EXPECT_EQ(krvtest::errorOf([&] { append(h, barTable({{"A", at(WED, 15), 10}})); }),
              "[PLUGIN::BACKTEST] Invalid setLastDayPosition: symbol A appears more than once.");
    EXPECT_EQ(engine(h).account().books().collateral.size(), 0u);
}

TEST_F(Results, InitialCreditLineAtEquality) {
    // One day of interest on 10000 at 8 percent is 10000 * 0.08 / 360 = 2.2222, so the debt
    // checked is 10002.2222. A line of just that amount passes, while a line of 10000 fails,
    // although it covers the purchase amount.
    for (double line : {10000.0 + 10000 * 0.08 / 360, 10000.0}) {
        DictionarySP config = marginConfig();
        config->set(new String("lineOfCredit"), new Double(line));
        config->set(new String("setLastDayPosition"),
                    initialPositions({"A"}, {0}, {0}, {1000}, {10000}, {0}, {0}, {10}));
        ConstantSP h = create(config, fullReference({"A"}, WED, NEXT_TUE), "line" + std::to_string(handles.size()));
        std::string error = krvtest::errorOf([&] { append(h, barTable({{"A", at(WED, 15), 10}})); });
        // The load accrues one day of interest before the check.
        EXPECT_EQ(error, line > 10000 ? "<no error>" : "[PLUGIN::BACKTEST] Bottom position exceeds the line of credit limit.");
    }
}

// The first queries run inside the callback, where the fills of the day are still visible; the
// last one runs after the date has moved to Thursday. The same sold-out position is therefore
// listed once and left out once.
TEST_F(Results, PositionQueriesLeaveOutEmptyPositions) {
    ConstantSP h = create(marginConfig(), fullReference({"A", "B"}, WED, NEXT_TUE));
    TableSP secu, onlyA, trading, lending;
    onQuote = [&](const ConstantSP& e) {
        if (engine(e).clock().tradeDate() != WED) return;
        // A ends with 1000 collateral shares and 500 margin-bought ones worth 5000, while B is
        // bought and sold again for a net of 0. No order sells borrowed shares, so the lending
        // query has to come back empty.
        submit(e, {{"A", at(WED, 15), 5, 10, 1000, 1}, {"B", at(WED, 15), 5, 20, 100, 1},
                   {"B", at(WED, 15), 5, 20, 100, 2}, {"A", at(WED, 15), 5, 10, 500, 3}});
        std::vector<ConstantSP> args{e};
        secu = manager().getMarginSecuPosition(args).staticCast<Table>();
        // The second argument limits the query to the named symbols; without it B would be the
        // second row.
        std::vector<ConstantSP> justA{e, krvtest::strings({"A"})};
        onlyA = manager().getMarginSecuPosition(justA).staticCast<Table>();
        trading = manager().getMarginBuyPosition(args).staticCast<Table>();
        lending = manager().getSecuLendingSecuPosition(args).staticCast<Table>();
    };
    append(h, barTable({{"A", at(WED, 15), 10}, {"B", at(WED, 15), 20}}));
    append(h, barTable({{"A", at(THU, 15), 10}, {"B", at(THU, 15), 20}}));
    ASSERT_FALSE(secu.isNull());
    EXPECT_EQ(secu->rows(), 2);  // B, sold out, was still bought today
    ASSERT_EQ(onlyA->rows(), 1);
    EXPECT_EQ(onlyA->getColumn("longPosition")->getLong(0), 1000);
    ASSERT_EQ(trading->rows(), 1);
    EXPECT_DOUBLE_EQ(trading->getColumn("buyValue")->getDouble(0), 5000);
    EXPECT_EQ(lending->rows(), 0);

    // On Thursday B has no quantity left at all and drops out.
    std::vector<ConstantSP> args{h};
    TableSP now = manager().getMarginSecuPosition(args).staticCast<Table>();
    ASSERT_EQ(now->rows(), 1);
    EXPECT_EQ(now->getColumn("symbol")->getString(0), "A");
}

TEST_F(Results, DayEndReleasesCollateralFrozenBySellOrders) {
    // Simulator mode on minute bars: a sell resting at the close freezes
    // collateral; the day end clears the order without a cancellation row.
    ConstantSP h = create(marginConfig(3, 1), fullReference({"A"}, WED, NEXT_TUE));
    // Counts the steps across the bars of one append, since the callback itself has to tell the
    // buying step from the selling one.
    int step = 0;
    onQuote = [&](const ConstantSP& eh) {
        // Orders fill at the next bar: buy at the first step, sell at the second.
        ++step;
        if (step == 1) submit(eh, {{"A", at(WED, 14, 57), 5, 11, 1000, 1}});
        // The limit of 10.5 lies above the bar price of 10, so the sell cannot fill and is still
        // resting when the day ends.
        if (step == 2) submit(eh, {{"A", at(WED, 14, 58), 5, 10.5, 600, 2}});
    };
    append(h, barTable({{"A", at(WED, 14, 57), 10}, {"A", at(WED, 14, 58), 10}, {"A", at(WED, 14, 59), 10}}));
    MarginTradingEngine& e = engine(h);
    ASSERT_EQ(e.getCollateralPos("A").positionQty(), 1000) << e.getTradeDetails()->getString();
    // The resting sell freezes its 600 shares but leaves the position at 1000, as nothing has been
    // sold.
    EXPECT_EQ(e.getCollateralPos("A").unfinishedCloseQty(), 600);
    append(h, barTable({{"A", at(THU, 9, 31), 10}}));
    EXPECT_EQ(e.getCollateralPos("A").unfinishedCloseQty(), 0);
    EXPECT_EQ(e.getCollateralPos("A").positionQty(), 1000);
    // All of it can be sold again.
    long long closable = -1;
    // The step of 9:31 runs when the 9:32 bar arrives. The value is read right after the
    // submission and is the quantity the new sell has frozen: 1000 shows that the order was
    // accepted whole. Had the 600 shares stayed frozen, 400 would have been left to sell and the
    // order refused.
    onQuote = [&](const ConstantSP& eh) {
        submit(eh, {{"A", at(THU, 9, 31), 5, 9, 1000, 2}});
        closable = engine(eh).getCollateralPos("A").unfinishedCloseQty();
    };
    append(h, barTable({{"A", at(THU, 9, 32), 10}}));
    EXPECT_EQ(closable, 1000) << e.getTradeDetails()->getString();
}

// The position is opened and closed on Wednesday, so it is already empty when that day is settled.
// The Friday bar is needed to settle Thursday, the day that must not raise the count.
TEST_F(Results, ClosedSymbolCountsItsDayOnlyWithNonZeroFigures) {
    ConstantSP h = create(marginConfig(), fullReference({"A"}, WED, NEXT_TUE));
    onQuote = [&](const ConstantSP& e) {
        if (engine(e).clock().tradeDate() == WED)
            submit(e, {{"A", at(WED, 15), 5, 10, 100, 1}, {"A", at(WED, 15), 5, 10, 100, 2}});
    };
    append(h, barTable({{"A", at(WED, 15), 10}}));
    append(h, barTable({{"A", at(THU, 15), 10}}));
    append(h, barTable({{"A", at(FRI, 15), 10}}));
    MarginTradingEngine& e = engine(h);
    // Wednesday counts (bought today), Thursday does not (all six figures 0).
    EXPECT_EQ(e.ledger().summary().countedDays, 1);
}

}  // namespace
}  // namespace margintest

namespace margintest {
namespace {

TEST_F(Results, RealTimeTablesGetTheRowsOfEachFill) {
    // Simulator fills write the real-time rows (day bars fill at the insert).
    ConstantSP h = create(marginConfig(4, 1), fullReference({"A"}, WED, NEXT_TUE));
    // Makes an empty table from a column list; extra adds one INT column at the end, so the count
    // no longer fits the expected structure.
    const auto empty = [](const NameTypeList& cols, bool extra = false) {
        std::vector<std::string> names = cols.names;
        std::vector<DATA_TYPE> types = cols.types;
        if (extra) names.push_back("more"), types.push_back(DT_INT);
        return Util::createTable(names, types, 0, 10);
    };
    // Binds one output table under key and returns the error text, which is "<no error>" when the
    // table is accepted.
    const auto bind = [&](const std::string& key, const TableSP& table) {
        DictionarySP dict = Util::createDictionary(DT_STRING, nullptr, DT_ANY, nullptr);
        dict->set(new String(key), table);
        std::vector<ConstantSP> args{h, dict};
        return krvtest::errorOf([&] { manager().setRealTimeOutputTable(heap, args); });
    };
    EXPECT_EQ(bind("secuPosition", empty(marginSecuPositionCols(), true)),
              "[PLUGIN::BACKTEST] wrong table structure for secuPosition");
    // Column names are not compared, only the count and the types.
    std::vector<std::string> renamed = marginBuyPositionCols().names;
    renamed[1] = "anotherName";
    TableSP trading = Util::createTable(renamed, marginBuyPositionCols().types, 0, 10);
    EXPECT_EQ(bind("tradingPosition", trading), "<no error>");
    // The limit of 11 is above the price of 10, so the margin buy fills and one row is due.
    next = [&](const ConstantSP& eh) { submit(eh, {{"A", at(WED, 15), 5, 11, 100, 3}}); };
    append(h, barTable({{"A", at(WED, 15), 10}}));
    append(h, barTable({{"A", at(THU, 15), 10}}));
    // The rows are read from the table handed to bind, so the engine must write into that object.
    // The quantity is fetched by position, in keeping with a binding that ignores names.
    ASSERT_EQ(trading->rows(), 1) << engine(h).getTradeDetails()->getString();
    EXPECT_EQ(trading->getColumn(4)->getLong(0), 100);
}

}  // namespace
}  // namespace margintest

namespace margintest {
namespace {

// Day is 2.2222 here. The load accrues it once, and the end of Wednesday adds it again, which
// gives 4.4444 after Thursday's bar. The close price equals the purchase price, so the positions
// add no gain and the start equity is exactly the 1000000 of cash. The settled bottom net value is
// then (1000000 - 4.4444) / 1000000.
TEST_F(Results, InitialDebtAccruesTwiceOnTheFirstDay) {
    DictionarySP config = marginConfig();
    config->set(new String("setLastDayPosition"),
                initialPositions({"A"}, {0}, {0}, {1000}, {10000}, {0}, {0}, {10}));
    ConstantSP h = create(config, fullReference({"A"}, WED, NEXT_TUE));
    append(h, barTable({{"A", at(WED, 15), 10}}));
    MarginTradingEngine& e = engine(h);
    const double day = 10000 * 0.08 / 360;
    EXPECT_NEAR(e.getMarginBuyPos("A").accruedInterest(), day, 1e-9);  // the load accrues the night before
    EXPECT_NEAR(e.bottomCharges(), day, 1e-9);
    append(h, barTable({{"A", at(THU, 15), 10}}));
    EXPECT_NEAR(e.getMarginBuyPos("A").accruedInterest(), 2 * day, 1e-9);
    EXPECT_NEAR(e.bottomCharges(), 2 * day, 1e-9);
    // The settled row: bottom equity = start equity less the bottom interest.
    std::vector<ConstantSP> args{h};
    TableSP daily = manager().getDailyTotalPortfolios(heap, args).staticCast<Table>();
    ASSERT_EQ(daily->rows(), 1);
    EXPECT_NEAR(lastOf(daily, "bottomNetValue"), (1000000 - 2 * day) / 1000000.0, 1e-12);
}

}  // namespace
}  // namespace margintest
