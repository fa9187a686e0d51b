// The credit account's calendar walk: a date off the calendar fails before
// any day is walked, and the days walked without quotations still get their
// dividend step (record, ex, pay and listing dates).
#include "margin_fixture.h"

namespace margintest {
namespace {

using Calendar = MarginTest;

TableSP dividendTable(const std::string& symbol, int record, int ex, int pay, int listing, double bonus,
                      double cash) {
    const NameTypeList& cols = stockDividendCols();
    return Util::createTable(
        cols.names, {krvtest::strings({symbol}), krvtest::ints({record}, DT_DATE), krvtest::ints({record}, DT_DATE),
                     krvtest::ints({record}, DT_DATE), krvtest::ints({ex}, DT_DATE), krvtest::ints({pay}, DT_DATE),
                     krvtest::ints({listing}, DT_DATE), krvtest::doubles({bonus}), krvtest::doubles({0}),
                     krvtest::doubles({cash}), krvtest::doubles({0}), krvtest::doubles({0})});
}

TEST_F(Calendar, ADateOffTheCalendarWalksNothing) {
    ConstantSP h = create(marginConfig(), fullReference({"A"}, WED, NEXT_TUE));
    append(h, barTable({{"A", at(WED, 15), 10}}));
    // Saturday is no trading day: nothing is settled, walked or accrued.
    EXPECT_EQ(krvtest::errorOf([&] { append(h, barTable({{"A", at(FRI + 1, 15), 10}})); }),
              "[PLUGIN::BACKTEST] Invalid trade date: 2024.01.06.");
    MarginTradingEngine& e = engine(h);
    EXPECT_EQ(e.clock().tradeDate(), WED);
    EXPECT_EQ(e.ledger().portfolios().dailyTable->rows(), 0);
    EXPECT_EQ(e.cursor().calendarIndex(), 1);
}

TEST_F(Calendar, WalkedDaysPayDividendsAndReleaseBonusShares) {
    DictionarySP config = marginConfig();
    // Record on Thursday, ex and pay on Friday, listing on Monday; Thursday
    // and Friday have no quotations and are only walked.
    config->set(new String("stockDividend"), dividendTable("A", THU, FRI, FRI, NEXT_MON, 0.1, 0.5));
    ConstantSP h = create(config, fullReference({"A"}, WED, NEXT_TUE));
    long long frozenBeforeListing = -1;
    onQuote = [&](const ConstantSP& eh) {
        MarginTradingEngine& e = engine(eh);
        if (e.clock().tradeDate() == WED) submit(eh, {{"A", at(WED, 15), 5, 10, 333, 1}});
    };
    append(h, barTable({{"A", at(WED, 15), 10}}));
    append(h, barTable({{"A", at(NEXT_MON, 15), 10}}));
    MarginTradingEngine& e = engine(h);
    frozenBeforeListing = e.getCollateralPos("A").frozenQty();
    // 333 x 0.1 = 33.3 bonus shares, truncated; 333 x 0.5 paid on Friday.
    EXPECT_EQ(frozenBeforeListing, 0);
    EXPECT_EQ(e.getCollateralPos("A").positionQty(), 333 + 33);
    EXPECT_NEAR(e.accountInfo()->cash, 1000000 - 3330 * (1 + 0.0003) + 333 * 0.5, 1e-6);
    EXPECT_DOUBLE_EQ(e.getCollateralPos("A").dividendCash(), 0);
}

}  // namespace
}  // namespace margintest
