// Per-symbol prices, the benchmark series, the daily turnover and the daily
// portfolio rows.
#include "results_fixture.h"
#include "util/Schema.h"
#include "util/TableHelpers.h"

namespace btres {
namespace {

// Feeds prices, held symbols and portfolio rows straight into an engine and reads back what it
// stored in its price maps, ledger and cursor. The engine tests each take a fresh engine from the
// fixture, so no state passes between them. The benchmark tests follow one order: updateLastPrice
// with a positive price starts the price series, later prices replace only the last price, and
// appendBenchmarkValue closes the day by adding one price and one net value. The net value series
// already holds 1 before any price arrives, even with an empty benchmark symbol, which is checked
// here for every benchmark engine.
std::unique_ptr<BacktestEngine> benchmarkEngine(ResultsTest& f, const std::string& symbol) {
    BacktestConfig config = configOf(STOCK, 4);
    config.benchmark = symbol;
    auto e = f.engine(config);
    EXPECT_EQ(e->ledger().summary().hasBenchmark, !symbol.empty());
    EXPECT_EQ(krvtest::texts(e->ledger().summary().benchmarkNetValues), (std::vector<std::string>{"1"}));
    return e;
}

TEST_F(ResultsTest, PriceLookupNamesTheMissingSymbol) {
    auto e = engine(configOf(STOCK, 1));
    e->updateLastPrice("A", 10.5, false);
    e->updateLastPrice("A", 11.0, false);
    EXPECT_EQ(e->getPriceHelper("A", e->lastPrices()), 11.0);
    // The lookup throws for a symbol absent from the map it is given, rather than returning 0 or a
    // null.
    EXPECT_EQ(krvtest::errorOf([&] { e->getPriceHelper("B", e->lastPrices()); }),
              "[PLUGIN::BACKTEST] Market data for symbol B has not been received yet, and its last price is "
              "unavailable.");
    // updateLastPrice fills only the last prices, so A is still missing from the high prices. The
    // message speaks of the last price whichever map was searched.
    EXPECT_EQ(krvtest::errorOf([&] { e->getPriceHelper("A", e->highPrices()); }),
              "[PLUGIN::BACKTEST] Market data for symbol A has not been received yet, and its last price is "
              "unavailable.");
}

TEST_F(ResultsTest, LimitPricesForEveryKindHighAndLowForBarsOnly) {
    const double up[] = {11, 12}, down[] = {9, 8}, high[] = {10.5, 10.8}, low[] = {9.5, 9.1};
    GeneralQuotationCache cache;
    cache.upLimitPrice = up;
    cache.downLimitPrice = down;
    cache.high = high;
    cache.low = low;
    for (int dataType : {1, 2, 3, 4}) {
        auto e = engine(configOf(STOCK, dataType));
        // The last argument picks the element of each array: index 1 gives the limits 12 and 8,
        // not 11 and 9.
        e->updatePriceTradeInfo("A", cache, 1);
        EXPECT_EQ(e->upLimitPrices().at("A"), 12) << dataType;
        EXPECT_EQ(e->downLimitPrices().at("A"), 8) << dataType;
        // Kinds 3 and 4 count as bars; for kinds 1 and 2 the high and low in the cache must be
        // left alone.
        const bool bars = dataType >= 3;
        EXPECT_EQ(e->highPrices().count("A"), bars ? 1u : 0u) << dataType;
        EXPECT_EQ(e->lowPrices().count("A"), bars ? 1u : 0u) << dataType;
        if (bars) {
            EXPECT_EQ(e->lowPrices().at("A"), 9.1);
        }
    }
}

// A bar without limits leaves high and low unread, so unstored; the limit
// check of a minute bar still passes, and a later bar with limits is checked
// against its own high and low.
TEST_F(ResultsTest, HighAndLowAreKeptForBarsWithLimits) {
    // The limited bar's low of 12.5 lies above its upper limit of 12, and even above its high, so
    // that the buy check has something to refuse.
    const double none[] = {0}, up[] = {12}, down[] = {8}, high[] = {10.5}, low[] = {12.5};
    GeneralQuotationCache free, limited;
    // Limits of 0 stand for a bar without limits.
    free.upLimitPrice = free.downLimitPrice = none;
    free.high = high;
    free.low = low;
    limited.upLimitPrice = up;
    limited.downLimitPrice = down;
    limited.high = high;
    limited.low = low;
    auto e = engine(configOf(STOCK, 3));
    e->updatePriceTradeInfo("A", free, 0);
    EXPECT_EQ(e->highPrices().count("A"), 0u);
    EXPECT_EQ(e->lowPrices().count("A"), 0u);
    std::string reason;
    // With no low or high stored for A, the check must let both directions pass instead of failing
    // on the missing entry.
    EXPECT_FALSE(e->checkRejectLimitPrice("A", Direction::OPEN_LONG, 11, reason));
    EXPECT_FALSE(e->checkRejectLimitPrice("A", Direction::CLOSE_LONG, 11, reason));
    e->updatePriceTradeInfo("A", limited, 0);
    // A buy is refused because the low 12.5 is at or above the upper limit 12; the order price 11
    // is itself within the limits.
    EXPECT_TRUE(e->checkRejectLimitPrice("A", Direction::OPEN_LONG, 11, reason));
    EXPECT_EQ(reason, "[PLUGIN::BACKTEST] The low price is greater than or equal to the limit up price.");
    // The high 10.5 is above the lower limit 8, so the same bar does not block a sale.
    EXPECT_FALSE(e->checkRejectLimitPrice("A", Direction::CLOSE_LONG, 11, reason));
}

TEST(AccountBenchmarkRecord, FirstPriceOfItsSymbolStartsIt) {
    AccountBenchmark b;
    b.symbol = "IDX";
    // A price of another symbol leaves both fields at the DOUBLE null; later 100 sets both, and
    // 102 moves only the last price.
    b.updateLastPrice("OTHER", 5);
    EXPECT_EQ(b.startPrice, NULL_DOUBLE);
    EXPECT_EQ(b.lastPrice, NULL_DOUBLE);
    b.updateLastPrice("IDX", 100);
    b.updateLastPrice("IDX", 102);
    EXPECT_EQ(b.startPrice, 100);
    EXPECT_EQ(b.lastPrice, 102);
}

// Start 100, day ends at 102 and 99: the net values compound to 1.02 and 0.99.
TEST_F(ResultsTest, BenchmarkNetValueIsPriceOverStartPrice) {
    auto e = benchmarkEngine(*this, "IDX");
    e->updateLastPrice("IDX", 100, true);
    e->updateLastPrice("IDX", 102, true);
    e->appendBenchmarkValue();
    e->updateLastPrice("IDX", 99, true);
    // A negative argument means the last price is used: 99 / 100 = 0.99.
    EXPECT_DOUBLE_EQ(e->computeBenchmarkNV(-1), 0.99);
    EXPECT_DOUBLE_EQ(e->computeBenchmarkNV(101), 1.01) << "a given positive price is used";
    // The null replaces the last price but not the start price, so a real price has to follow
    // before the day can be closed.
    e->updateLastPrice("IDX", NULL_DOUBLE, true);
    EXPECT_EQ(e->computeBenchmarkNV(-1), NULL_DOUBLE) << "a null last price has no net value";
    e->updateLastPrice("IDX", 99, true);
    e->appendBenchmarkValue();
    // 100 entered when the series started, 102 and 99 at the two day ends. The net values began
    // with 1, which pairs with 100 and keeps both series at three elements.
    EXPECT_EQ(krvtest::texts(e->ledger().summary().benchmarkPrices), (std::vector<std::string>{"100", "102", "99"}));
    ASSERT_EQ(e->ledger().summary().benchmarkNetValues->size(), 3);
    EXPECT_DOUBLE_EQ(e->ledger().summary().benchmarkNetValues->getDouble(1), 1.02);
    EXPECT_DOUBLE_EQ(e->ledger().summary().benchmarkNetValues->getDouble(2), 0.99);
}

// A zero or null price does not start the series; the first real one does,
// once, so the day end finds series of equal length.
TEST_F(ResultsTest, BenchmarkStartTakesOnlyAPositivePrice) {
    auto e = benchmarkEngine(*this, "IDX");
    e->updateLastPrice("IDX", 0, true);
    e->updateLastPrice("IDX", NULL_DOUBLE, true);
    EXPECT_EQ(e->ledger().summary().benchmarkStartPrice, NULL_DOUBLE);
    EXPECT_EQ(e->ledger().summary().benchmarkPrices->size(), 0);
    // Closing a day before a start price exists throws, as there is nothing to divide by.
    EXPECT_EQ(krvtest::errorOf([&] { e->appendBenchmarkValue(); }),
              "[PLUGIN::BACKTEST] Can't get the benchmark start price of IDX.");
    e->updateLastPrice("OTHER", 50, true);
    e->updateLastPrice("IDX", 100, true);
    e->updateLastPrice("IDX", 101, true);
    EXPECT_EQ(e->ledger().summary().benchmarkStartPrice, 100);
    // 101 is only the new last price; it joins the series at the day end, when both series reach
    // length 2.
    EXPECT_EQ(e->ledger().summary().benchmarkPrices->size(), 1);
    e->appendBenchmarkValue();
    EXPECT_EQ(e->ledger().summary().benchmarkPrices->size(), e->ledger().summary().benchmarkNetValues->size());
}

TEST_F(ResultsTest, BenchmarkFailuresAndNoBenchmark) {
    // Without a benchmark the net value is 0 and a day end appends nothing, so the series keeps
    // its single 1 and no prices.
    auto none = benchmarkEngine(*this, "");
    none->updateLastPrice("IDX", 100, true);
    EXPECT_EQ(none->computeBenchmarkNV(-1), 0);
    none->appendBenchmarkValue();
    EXPECT_EQ(none->ledger().summary().benchmarkNetValues->size(), 1);
    EXPECT_EQ(none->ledger().summary().benchmarkPrices->size(), 0);

    auto e = benchmarkEngine(*this, "IDX");
    EXPECT_EQ(krvtest::errorOf([&] { e->computeBenchmarkNV(-1); }),
              "[PLUGIN::BACKTEST] Market data for symbol IDX has not been received yet, and its last price is "
              "unavailable.");
    e->updateLastPrice("IDX", 100, true);
    const double extra = 7;
    // Makes the price series one longer than the net value series (2 against 1). The two must stay
    // in step, and computing a net value on a mismatch throws.
    e->ledger().summary().benchmarkPrices->appendDouble(&extra, 1);
    EXPECT_EQ(krvtest::errorOf([&] { e->computeBenchmarkNV(-1); }),
              "[PLUGIN::BACKTEST] Fatal error occurs in computing benchmark net value.");
}

TEST_F(ResultsTest, DailyTurnoverOfTheHeldSymbols) {
    using Set = std::unordered_set<std::string>;
    struct Case {
        Set previous, today;
        int days;
        double sum;
    };
    // A day's turnover is the number of today's symbols not held before, divided by the number
    // held before. From {A, C} to {A, B} only B is new: 1 / 2 = 0.5. From {A} to {C, D, E} it is 3
    // / 1 = 3.
    const Case cases[] = {
        {{}, {"A", "B"}, 0, 0},             // the first day only stores the set
        {{"A", "C"}, {"A", "B"}, 1, 0.5},   // one new symbol over two held
        {{"A"}, {"C", "D", "E"}, 1, 3.0},   // not capped at 1
        {{"A", "B"}, {}, 1, 0},             // counted, adds nothing
        {{"A", "B"}, {"B", "A"}, 1, 0},     // the same symbols
    };
    for (const Case& c : cases) {
        auto e = engine(configOf(STOCK, 3));
        // Setting the held set directly stands in for the day before, so each case needs only one
        // call.
        e->cursor().heldSymbols() = c.previous;
        e->computeDailyTurnoverRate(c.today);
        EXPECT_EQ(e->ledger().summary().turnoverDays, c.days) << c.today.size();
        EXPECT_DOUBLE_EQ(e->ledger().summary().turnoverSum, c.sum) << c.today.size();
        // Today's set replaces the held one in every case, even on a day that is not counted.
        EXPECT_EQ(e->cursor().heldSymbols(), c.today);
    }
}

// Day after day on one engine: the held set follows each day's symbols while
// symbols come and go (their storage reused), and the turnover adds up.
TEST_F(ResultsTest, DailyTurnoverOverConsecutiveDays) {
    using Set = std::unordered_set<std::string>;
    // The first day and the last one follow an empty set, so neither is counted.
    const std::vector<Set> days = {{"A", "B"}, {"B", "C"}, {"C"}, {"A", "D", "E"}, {}, {"F"}};
    auto e = engine(configOf(STOCK, 3));
    for (const Set& today : days) {
        e->computeDailyTurnoverRate(today);
        EXPECT_EQ(e->cursor().heldSymbols(), today) << today.size();
    }
    EXPECT_EQ(e->ledger().summary().turnoverDays, 4) << "days after a day with holdings";
    // By day: C is new over two held (0.5), nothing is new (0), three are new over one (3), and an
    // empty day adds 0, giving 3.5.
    EXPECT_DOUBLE_EQ(e->ledger().summary().turnoverSum, 0.5 + 0 + 3.0 + 0);
}

// One stock day row in the stock layout.
std::vector<ConstantSP> stockDayRow(int date, double equity) {
    // Columns are created from the layout's own types, so the row follows the schema; only the
    // date in column 0 and totalEquity get a value.
    const NameTypeList& cols = stockPortfoliosCols();
    std::vector<ConstantSP> row;
    for (size_t i = 0; i < cols.size(); ++i) {
        VectorSP column = Util::createVector(cols.types[i], 1);
        if (i == 0) column->setInt(0, date);
        if (cols.names[i] == "totalEquity") column->setDouble(0, equity);
        row.push_back(column);
    }
    return row;
}

TableSP emptyTableOf(const NameTypeList& cols) { return Util::createTable(cols.names, cols.types, 0, 4); }

TEST_F(ResultsTest, DailyPortfolioRowGoesToTheDailyAndRealtimeTables) {
    auto e = engine(configOf(STOCK, 3));
    std::vector<ConstantSP> row = stockDayRow(19001, 5e5);
    e->computeDailyPortfolios(row);
    EXPECT_EQ(e->ledger().portfolios().dailyTable->rows(), 1) << "no real-time table: the daily table only";

    TableSP realtime = emptyTableOf(stockPortfoliosCols());
    e->ledger().realTimeTables().dailyTotalPortfolios = realtime;
    row = stockDayRow(19002, 6e5);
    e->computeDailyPortfolios(row);
    EXPECT_EQ(e->ledger().portfolios().dailyTable->rows(), 2);
    // The real-time table was attached after the first row and receives only the second, while the
    // daily table holds both.
    ASSERT_EQ(realtime->rows(), 1);
    EXPECT_EQ(realtime->getColumn(0)->getInt(0), 19002);
}

// An account of a multi-asset engine forwards in the multi-asset layout,
// marked with its asset type; securities credit and bond accounts forward nothing.
TEST_F(ResultsTest, MultiAssetAccountsForwardTheirRowInTheMultiLayout) {
    BacktestConfig stock = configOf(STOCK, 3);
    stock.isMultiAssetAccount = true;
    auto e = engine(stock);
    TableSP realtime = emptyTableOf(multiPortfoliosCols());
    e->ledger().realTimeTables().dailyTotalPortfolios = realtime;
    std::vector<ConstantSP> row = stockDayRow(19003, 7e5);
    e->computeDailyPortfolios(row);
    ASSERT_EQ(realtime->rows(), 1);
    EXPECT_EQ(realtime->getColumn(0)->getInt(0), 19003);
    EXPECT_EQ(realtime->getColumn(1)->getString(0), "stocks");
    // The column is looked up by name because the asset type in column 1 makes this layout differ
    // from the stock layout of the input row.
    EXPECT_EQ(realtime->getColumn(realtime->getColumnIndex("totalEquity"))->getDouble(0), 7e5);
    EXPECT_EQ(e->ledger().portfolios().dailyTable->rows(), 1);

    // (Such accounts are not built with a multi-asset flag; the kind is set afterwards.)
    for (Strategy kind : {SECURITIES_CREDIT, BOND}) {
        auto other = engine(stock);
        other->config().strategy = kind;
        TableSP otherRealtime = emptyTableOf(multiPortfoliosCols());
        other->ledger().realTimeTables().dailyTotalPortfolios = otherRealtime;
        std::vector<ConstantSP> otherRow = stockDayRow(19003, 1);
        other->computeDailyPortfolios(otherRow);
        // The account's own daily table still gets its row; only the forwarding is left out.
        EXPECT_EQ(other->ledger().portfolios().dailyTable->rows(), 1);
        EXPECT_EQ(otherRealtime->rows(), 0) << kind;
    }
}

}  // namespace
}  // namespace btres
