// Account rules through the engine: concentration limits (and the ETF
// exemption), reference data merged later, dividends of lent and initial
// positions, and the dictionary answers of an engine made by createBacktester.
#include <tuple>

#include "margin_fixture.h"

namespace margintest {
namespace {

using CreditRules = MarginTest;

// Builds a one-row dividend table. Values pair with stockDividendCols() by position, so their
// order must follow that list. The record date also fills the two date columns before it, and the
// amounts not passed in are zero. bonus and cash are per share: 0.1 and 0.5 on 1,000 shares mean
// 100 shares and 500 of cash.
TableSP dividends(const std::string& symbol, int record, int ex, int pay, int listing, double bonus, double cash) {
    const NameTypeList& cols = stockDividendCols();
    return Util::createTable(
        cols.names, {krvtest::strings({symbol}), krvtest::ints({record}, DT_DATE), krvtest::ints({record}, DT_DATE),
                     krvtest::ints({record}, DT_DATE), krvtest::ints({ex}, DT_DATE), krvtest::ints({pay}, DT_DATE),
                     krvtest::ints({listing}, DT_DATE), krvtest::doubles({bonus}), krvtest::doubles({0}),
                     krvtest::doubles({cash}), krvtest::doubles({0}), krvtest::doubles({0})});
}

// Reads the orderInfo of the newest trade detail row, so it must be called straight after the
// submit it judges, before another order adds a row. It needs at least one row, since an empty
// table would give index -1. An empty string means the order was not refused.
std::string lastReason(MarginTradingEngine& e) {
    TableSP details = e.getTradeDetails();
    return details->getColumn("orderInfo")->getString(details->rows() - 1);
}

// Three orders go in within one callback, each judged against the account the previous one left.
// The refused buy of A adds no debt, the XSHG fund short goes through, and the XSHE short is then
// measured with the fund's debt in the total. The two funds share a code and differ only in
// suffix, so the exemption is shown to depend on more than the number.
TEST_F(CreditRules, ConcentrationLimitsAndTheEtfExemption) {
    DictionarySP config = marginConfig();
    config->set(new String("outputOrderInfo"), new Bool(true));
    // The orders add up to 1.5M + 200,000 + 200,000 = 1.9M, below this line, so a refusal comes
    // from concentration and not from a lack of credit.
    config->set(new String("lineOfCredit"), new Double(3000000));
    // The expected 0.6 lies above all three values here, and the expected 0.5 above all three
    // short ones, so the outcome does not hang on which of them applies.
    config->set(new String("longConcentration"), doubleVector({0.5, 0.4, 0.3}));
    config->set(new String("shortConcentration"), doubleVector({0.1, 0.1, 0.1}));
    std::vector<RefRow> rows;
    // Thursday needs rows too: the fund short is still held when Thursday's bar arrives, and a
    // held position is refused on a trading day without reference values.
    for (const char* s : {"A", "510050.XSHG", "510050.XSHE"})
        for (int d : {WED, THU}) rows.push_back(RefRow{s, d, true, true, true, 0.5, 0.5, 1.0});
    ConstantSP h = create(config, referenceTable(rows));
    std::vector<std::string> reasons;
    next = [&](const ConstantSP& eh) {
        MarginTradingEngine& e = engine(eh);
        // 1.5M on margin against 1M of cash: 1.5 / 2.5 of the account.
        submit(eh, {{"A", at(WED, 15), 5, 10, 150000, 3}});
        reasons.push_back(lastReason(e));
        // Alone in the book this short is 200,000 of 200,000 in debts, a ratio of 1.0 against a
        // limit of 0.1, so only the exemption can explain the empty reason.
        submit(eh, {{"510050.XSHG", at(WED, 15), 5, 10, 20000, 4}});
        reasons.push_back(lastReason(e));
        submit(eh, {{"510050.XSHE", at(WED, 15), 5, 10, 20000, 4}});
        reasons.push_back(lastReason(e));
    };
    append(h, barTable({{"A", at(WED, 15), 10}, {"510050.XSHG", at(WED, 15), 10}, {"510050.XSHE", at(WED, 15), 10}}));
    // This bar makes Wednesday's callback run; without it no order would be submitted and reasons
    // would stay empty.
    append(h, barTable({{"A", at(THU, 15), 10}}));
    EXPECT_EQ(reasons, (std::vector<std::string>{
                           "Long position concentration exceeds the limit. (before: 0.000000, after: 0.600000)", "",
                           // 200,000 short against all debts: its own and the fund's 200,000.
                           "Short position concentration exceeds the limit. (before: 0.000000, after: 0.500000)"}));
}

// Two malformed tables are refused first, then a valid one is merged into the running engine. The
// merge adds eligible days but takes none away.
TEST_F(CreditRules, ReferenceDataMergedLater) {
    // The engine starts with A on Wednesday alone, so whatever is found for B afterwards can only
    // have come from a merge.
    ConstantSP h = create(marginConfig(), referenceTable({RefRow{"A", WED}}));
    const auto merge = [&](const TableSP& table) {
        std::vector<ConstantSP> args{h, table};
        return krvtest::errorOf([&] { manager().setSecurityReferenceData(args); });
    };
    // A later table must have the ten columns in order.
    TableSP full = referenceTable({RefRow{"A", THU, false}, RefRow{"B", THU}});
    std::vector<std::string> names;
    std::vector<ConstantSP> columns;
    // Nine of the ten columns are copied over, so the count check fails before column order
    // matters.
    for (INDEX c = 0; c < 9; ++c) {
        names.push_back(full->getColumnName(c));
        columns.push_back(full->getColumn(c));
    }
    EXPECT_EQ(merge(Util::createTable(names, columns)),
              "[PLUGIN::BACKTEST] Invalid security info: the num of margin trading table columns should be 10.");
    // Names and data are swapped alike, so each column still carries its own name and only the
    // order is wrong. With the tenth column added the count check passes, and index 2, counted
    // from zero, is the first position that does not match.
    std::swap(names[2], names[3]);
    names.push_back(full->getColumnName(9));
    columns.push_back(full->getColumn(9));
    std::swap(columns[2], columns[3]);
    EXPECT_EQ(merge(Util::createTable(names, columns)),
              "[PLUGIN::BACKTEST] Invalid security info: column 2 is invalid, should be symbolSource (STRING type).");
    TableSP later = referenceTable({RefRow{"A", WED, false}, RefRow{"B", THU}});
    // A null flag reads false and adds no day.
    later->getColumn("eligibleForLending")->setNull(1);
    EXPECT_EQ(merge(later), "<no error>");
    MarginTradingEngine& e = engine(h);
    EXPECT_EQ(e.eligibleDates(MarginDateSet::Marginable).at("A").count(WED), 1u);  // a marginable day stays marginable
    EXPECT_EQ(e.eligibleDates(MarginDateSet::MarginTrading).at("B").count(THU), 1u);
    // The lookup is by symbol, so B must have no entry at all, not merely an empty set of days.
    EXPECT_EQ(e.eligibleDates(MarginDateSet::Lending).count("B"), 0u);
    // The last argument selects the trading margin; false would ask for the lending one.
    EXPECT_DOUBLE_EQ(e.getTradingOrLendingMargin("B", THU, true), 1.0);
}

TEST_F(CreditRules, LentSharesPayTheDividendOnTheExDate) {
    DictionarySP config = marginConfig();
    config->set(new String("stockDividend"), dividends("A", THU, FRI, FRI, FRI, 0.1, 0.5));
    ConstantSP h = create(config, fullReference({"A"}, WED, NEXT_TUE));
    // The callback runs when Thursday's bar arrives, so the short position exists by the record
    // date, Thursday, and is entitled to owe the dividend on Friday.
    next = [&](const ConstantSP& eh) { submit(eh, {{"A", at(WED, 15), 5, 10, 1000, 4}}); };
    append(h, barTable({{"A", at(WED, 15), 10}}));
    append(h, barTable({{"A", at(THU, 15), 10}}));
    MarginTradingEngine& e = engine(h);
    // Taken after the short sale is booked, so the sale and its costs are already inside this
    // figure and Friday's difference is the dividend alone.
    const double cash = e.accountInfo()->cash;
    append(h, barTable({{"A", at(FRI, 15), 10}}));
    // 1,000 lent shares owe 100 bonus shares and 500 of dividend.
    EXPECT_EQ(e.getSecuLendingPos("A").lots().totalQty(), 1100);
    EXPECT_NEAR(e.accountInfo()->cash, cash - 500, 1e-6);
}

// No order is submitted, so each change in shares or cash comes from the dividend: bonus shares
// appear frozen on Wednesday, cash is paid on Thursday, and the shares are released on Friday.
TEST_F(CreditRules, InitialPositionsFollowTheDividendCycle) {
    DictionarySP config = marginConfig();
    config->set(new String("stockDividend"), dividends("A", WED - 1, WED, THU, FRI, 0.1, 0.5));
    // Only the collateral position has a quantity. With the margin-buy and lending positions at
    // zero, no debt is there to owe part of the dividend.
    config->set(new String("setLastDayPosition"),
                Util::createTable({"symbol", "marginSecuPosition", "marginSecuAvgPrice", "marginPosition",
                                   "marginBuyValue", "secuLendingPosition", "secuLendingSellValue", "closePrice",
                                   "conversionRatio", "tradingMargin", "lendingMargin"},
                                  {krvtest::strings({"A"}), krvtest::longs({333}), krvtest::doubles({10}),
                                   krvtest::longs({0}), krvtest::doubles({0}), krvtest::longs({0}),
                                   krvtest::doubles({0}), krvtest::doubles({10}), krvtest::doubles({0.5}),
                                   krvtest::doubles({1}), krvtest::doubles({1})}));
    ConstantSP h = create(config, fullReference({"A"}, WED, NEXT_TUE));
    append(h, barTable({{"A", at(WED, 15), 10}}));
    MarginTradingEngine& e = engine(h);
    // Record the day before, ex on the first day: 333 x 0.1 = 33 frozen bonus shares.
    EXPECT_EQ(e.getCollateralPos("A").frozenQty(), 33);
    // The initial position is also tracked apart from the account's own, and its entry must record
    // the same 33 bonus shares.
    ASSERT_EQ(e.bottomPositions().collateral.size(), 1u);
    EXPECT_EQ(e.bottomPositions().collateral[0].second.distributedQty, 33);
    append(h, barTable({{"A", at(THU, 15), 10}}));
    // 333 x 0.5 = 166.5. The amount is reported as coming from the initial position and also
    // reaches cash, where the exact sum shows it was credited once.
    EXPECT_NEAR(e.bottomDividends(), 166.5, 1e-9);
    EXPECT_NEAR(e.accountInfo()->cash, 1000000 + 166.5, 1e-6);
    append(h, barTable({{"A", at(FRI, 15), 10}}));
    // 333 + 33 = 366: the listing day unfreezes the bonus shares, and they remain part of the
    // position.
    EXPECT_EQ(e.getCollateralPos("A").positionQty(), 366);
    EXPECT_EQ(e.getCollateralPos("A").frozenQty(), 0);
}

// For an engine made by createBacktester, a query for one symbol answers with a dictionary,
// whether or not the symbol is held. Two symbols are an error, and leaving the symbol out gives a
// table.
TEST_F(CreditRules, DictionaryAnswersOfCreateBacktester) {
    DictionarySP callbacks = Util::createDictionary(DT_STRING, nullptr, DT_ANY, nullptr);
    callbacks->set(new String("initialize"), recorder("initialize", 1));
    // Callbacks are wired by hand here. The call to quote() inside onBar is what lets the function
    // stored in next submit its order; the other callbacks only record.
    callbacks->set(new String("onBar"), recorder("onBar", 3, [this](std::vector<ConstantSP>&) { quote(); }));
    callbacks->set(new String("onOrder"), recorder("onOrder", 2));
    callbacks->set(new String("onTrade"), recorder("onTrade", 2));
    std::vector<ConstantSP> args{new String("bt1"), marginConfig(), callbacks, new Bool(false),
                                 fullReference({"A", "B"}, WED, NEXT_TUE)};
    ConstantSP h = manager().createBacktester(heap, args);
    handles.push_back(h);
    next = [&](const ConstantSP& eh) { submit(eh, {{"A", at(WED, 15), 5, 10, 100, 1}}); };
    append(h, barTable({{"A", at(WED, 15), 10}}));
    append(h, barTable({{"A", at(THU, 15), 10}}));
    std::vector<ConstantSP> one{h, krvtest::strings({"A"})};
    ConstantSP a = manager().getMarginSecuPosition(one);
    ASSERT_TRUE(a->isDictionary());
    EXPECT_EQ(a->getMember(new String("longPosition"))->getLong(), 100);
    std::vector<ConstantSP> none{h, krvtest::strings({"B"})};
    // B was never traded, yet the answer still names it and reports zero instead of being empty.
    ConstantSP b = manager().getMarginSecuPosition(none);
    EXPECT_EQ(b->getMember(new String("symbol"))->getString(), "B");
    EXPECT_EQ(b->getMember(new String("longPosition"))->getLong(), 0);
    std::vector<ConstantSP> two{h, krvtest::strings({"A", "B"})};
    EXPECT_EQ(krvtest::errorOf([&] { manager().getMarginSecuPosition(two); }),
              "[PLUGIN::BACKTEST] SymbolList size should be 1 when engine is created by createBacktester.");
    std::vector<ConstantSP> all{h};
    EXPECT_TRUE(manager().getMarginSecuPosition(all)->isTable());
    std::vector<ConstantSP> portfolio{h};
    ConstantSP row = manager().getTotalPortfolios(heap, portfolio);
    ASSERT_TRUE(row->isDictionary());
    EXPECT_EQ(row->size(), 21);
}

}  // namespace
}  // namespace margintest

namespace margintest {
namespace {

using ReferenceRefresh = MarginTest;

// A margin-buy book emptied on Wednesday is left out of the day starts; the
// Friday order reaches it with Friday's row, as a new book would have it.
TEST_F(ReferenceRefresh, AnEmptiedBookReadsTheDayOfItsNextOrder) {
    // A has default values on Wednesday and Thursday and 0.8 / 0.7 from Friday on; B has rows only
    // from Friday. A stale read for A would therefore show up as the earlier values.
    std::vector<RefRow> rows{RefRow{"A", WED}, RefRow{"A", THU}};
    for (const char* s : {"A", "B"})
        for (int d : {FRI, NEXT_MON}) rows.push_back(RefRow{s, d, true, true, true, 0.8, 0.7, 1.0});
    DictionarySP config = marginConfig();
    config->set(new String("outputOrderInfo"), new Bool(true));
    ConstantSP h = create(config, referenceTable(rows));
    MarginTradingEngine& e = engine(h);
    next = [&](const ConstantSP& eh) {
        // Direction 3 opens the margin buy and direction 6 sells the same 1,000 shares to repay
        // it, which leaves a book that exists but holds no lots.
        submit(eh, {{"A", at(WED, 15), 5, 10, 1000, 3}});
        submit(eh, {{"A", at(WED, 15), 5, 10, 1000, 6}});
    };
    // A day's onBar runs when the next day's bar arrives.
    append(h, barTable({{"A", at(WED, 15), 10}}));
    append(h, barTable({{"A", at(THU, 15), 10}}));
    append(h, barTable({{"A", at(FRI, 15), 10}, {"B", at(FRI, 15), 10}}));
    // next serves a single callback, so it is set again once Wednesday's has run. A reuses its
    // emptied book while B gets a new one, with equal price and quantity.
    next = [&](const ConstantSP& eh) {
        submit(eh, {{"A", at(FRI, 15), 5, 10, 1000, 3}, {"B", at(FRI, 15), 5, 10, 1000, 3}});
    };
    append(h, barTable({{"A", at(NEXT_MON, 15), 10}, {"B", at(NEXT_MON, 15), 10}}));
    const SmartPointer<MarginBuyPosition> a = e.account().books().marginBuy.find("A");
    const SmartPointer<MarginBuyPosition> b = e.account().books().marginBuy.find("B");
    ASSERT_FALSE(a.isNull());
    ASSERT_FALSE(b.isNull()) << e.getTradeDetails()->getString();
    EXPECT_EQ(a->lots().totalQty(), 1000) << e.getTradeDetails()->getString();
    EXPECT_DOUBLE_EQ(a->conversionRatio(), 0.8);
    EXPECT_DOUBLE_EQ(a->tradingMargin(), 0.7);
    // Same quantity, price and Friday values, so the reused book and the new one must need the
    // same margin.
    EXPECT_DOUBLE_EQ(a->computeMargin(10), b->computeMargin(10));
}

}  // namespace
}  // namespace margintest

namespace margintest {
namespace {

using ReferenceRuns = MarginTest;

// A held margin buy reads each trading day's values: a change on Friday, and
// a later table that changes a day already loaded (no day added) before the
// walk reaches it.
TEST_F(ReferenceRuns, HeldPositionsReadEachDaysValues) {
    // The values are 0.5 / 1.0 through Thursday and 0.4 / 0.6 from Friday, so a position that kept
    // its opening values would fail from Friday on.
    std::vector<RefRow> rows;
    for (int day : {WED, THU, FRI, NEXT_MON, NEXT_TUE})
        rows.push_back(RefRow{"A", day, true, true, true, day >= FRI ? 0.4 : 0.5, day >= FRI ? 0.6 : 1.0});
    ConstantSP h = create(marginConfig(), referenceTable(rows));
    MarginTradingEngine& e = engine(h);
    next = [&](const ConstantSP& eh) { submit(eh, {{"A", at(WED, 15), 5, 10, 1000, 3}}); };
    append(h, barTable({{"A", at(WED, 15), 10}}));
    // Monday's 0.9 comes from the table merged inside the loop. Tuesday goes back to 0.6, which
    // shows that the merge replaced one day and did not spread to the next.
    const std::vector<std::pair<int, std::pair<double, double>>> expected{
        {THU, {0.5, 1.0}}, {FRI, {0.4, 0.6}}, {NEXT_MON, {0.4, 0.9}}, {NEXT_TUE, {0.4, 0.6}}};
    for (const auto& day : expected) {
        // The merge has to come before Monday's bar is appended, while the engine still stands on
        // Friday; afterwards the position would already have read 0.6.
        if (day.first == NEXT_MON) {
            std::vector<ConstantSP> args{h, referenceTable({RefRow{"A", NEXT_MON, true, true, true, 0.4, 0.9}})};
            manager().setSecurityReferenceData(args);
        }
        append(h, barTable({{"A", at(day.first, 15), 10}}));
        const SmartPointer<MarginBuyPosition> a = e.account().books().marginBuy.find("A");
        ASSERT_FALSE(a.isNull());
        SCOPED_TRACE("day " + std::to_string(day.first));
        EXPECT_EQ(a->lots().totalQty(), 1000);
        EXPECT_DOUBLE_EQ(a->conversionRatio(), day.second.first);
        EXPECT_DOUBLE_EQ(a->tradingMargin(), day.second.second);
        // The lookup by date must agree with the value the position itself holds.
        EXPECT_DOUBLE_EQ(e.getTradingOrLendingMargin("A", day.first, true), day.second.second);
    }
}

// Rows that skip a trading day end the run of unchanged values: a held
// position is refused on the missing Friday, however alike the days around it.
// Days off the calendar (the weekend) do not matter.
TEST_F(ReferenceRuns, AMissingTradingDayIsNotBridged) {
    std::vector<RefRow> rows;
    // THU + 2 and THU + 3 are Saturday and Sunday, so Friday is the only trading day A lacks. B
    // has all seven days.
    for (int day : {WED, THU, THU + 2, THU + 3, NEXT_MON, NEXT_TUE}) rows.push_back(RefRow{"A", day});
    for (int day = WED; day <= NEXT_TUE; ++day) rows.push_back(RefRow{"B", day});
    ConstantSP h = create(marginConfig(), referenceTable(rows));
    MarginTradingEngine& e = engine(h);
    next = [&](const ConstantSP& eh) {
        // B is ordered first so that its book comes before A's; the last check relies on that
        // order.
        submit(eh, {{"B", at(WED, 15), 5, 10, 1000, 3}, {"A", at(WED, 15), 5, 10, 1000, 3}});
    };
    append(h, barTable({{"A", at(WED, 15), 10}, {"B", at(WED, 15), 10}}));
    append(h, barTable({{"A", at(THU, 15), 10}, {"B", at(THU, 15), 10}}));
    EXPECT_EQ(e.account().books().marginBuy.find("A")->lots().totalQty(), 1000);
    // The failure comes from the start of Friday, when held positions read their values, and not
    // from an order: next has already been used up.
    EXPECT_EQ(krvtest::errorOf([&] { append(h, barTable({{"A", at(FRI, 15), 10}, {"B", at(FRI, 15), 10}})); }),
              "[PLUGIN::BACKTEST] Can't get margin trading infomation of symbol A at date 2024.01.05.");
    // B (first in the book) has every day: its Friday was read as usual.
    EXPECT_EQ(e.account().books().marginBuy.find("B")->infoDate(), FRI);
}

// The eligibility of each day is its own: a Friday without margin trading
// between days with it refuses the margin buy of that day only.
TEST_F(ReferenceRuns, EligibilityIsReadForEachDay) {
    std::vector<RefRow> rows;
    // The second flag is margin trading; the first keeps A marginable on each day, Friday
    // included.
    for (int day : {WED, THU, FRI, NEXT_MON, NEXT_TUE}) rows.push_back(RefRow{"A", day, true, day != FRI});
    DictionarySP config = marginConfig();
    config->set(new String("outputOrderInfo"), new Bool(true));
    ConstantSP h = create(config, referenceTable(rows));
    MarginTradingEngine& e = engine(h);
    // onQuote, unlike next, runs for each day's callback, so the order takes its date from the
    // clock.
    onQuote = [&](const ConstantSP& eh) { submit(eh, {{"A", at(e.clock().tradeDate(), 15), 5, 10, 100, 3}}); };
    for (int day : {WED, THU, FRI, NEXT_MON, NEXT_TUE}) append(h, barTable({{"A", at(day, 15), 10}}));
    TableSP details = e.getTradeDetails().staticCast<Table>();
    // Five bars give four callbacks, because Tuesday's would need a further bar. Rows 0 to 3 are
    // Wednesday, Thursday, Friday and Monday, which makes row 2 the refused one.
    ASSERT_EQ(details->rows(), 4);
    for (INDEX r = 0; r < 4; ++r) {
        SCOPED_TRACE("row " + std::to_string(r));
        EXPECT_EQ(details->getColumn("orderInfo")->getString(r),
                  r == 2 ? "This security is not eligible for margin trading on the current date." : "");
    }
    // Three filled orders of 100 make 300; the refused Friday order adds nothing and leaves the
    // earlier lots in place.
    EXPECT_EQ(e.account().books().marginBuy.find("A")->lots().totalQty(), 300);
}

}  // namespace
}  // namespace margintest
