// The tables of a flush: range check, universe selection, snapshot and bar
// row views with the tail of the previous append in front.
#include "indicators/IndicatorUtil.h"
#include "results_fixture.h"
#include "util/SymbolFilters.h"
#include "util/TableHelpers.h"

namespace btres {
namespace {

// Both lists must have the same length. Timestamps run 1000, 1001 and so on, so the rows are
// sorted by time, and the tests give each row its own price to tell which rows were selected.
TableSP snapshots(const std::vector<std::string>& symbols, const std::vector<double>& prices) {
    std::vector<long long> times;
    for (size_t i = 0; i < symbols.size(); ++i) times.push_back(1000 + static_cast<long long>(i));
    return Util::createTable(
        {"symbol", "timestamp", "lastPrice"},
        {krvtest::strings(symbols), krvtest::longs(times, DT_TIMESTAMP), krvtest::doubles(prices)});
}

// Reads a column as text, so whole prices compare as "2" and not 2.0. Column 0 is the symbol and
// column 2 the price.
std::vector<std::string> column(const TableSP& t, INDEX c) { return krvtest::texts(t->getColumn(c)); }

// The row views an account kind's data source step creates over a table.
void bind(BacktestEngine& e, const TableSP& table) {
    // Each view is a separate object over the same table, so one can be given other rows without
    // moving the rest. The tails start empty with the table's columns, which lets a test append
    // rows of the same layout.
    e.cursor().quotationSubTable() = new SubTable(table, 0, 0);
    e.cursor().indicatorSubTable() = new SubTable(table, 0, 0);
    e.cursor().indicatorTable() = new SubTable(table, 0, 0);
    e.cursor().tail().quotation = getEmptyQuotationSchema(table);
    e.cursor().tail().indicator = getEmptyQuotationSchema(table);
    e.cursor().tail().secondIndicator = getEmptyQuotationSchema(table);
}

TEST_F(ResultsTest, FlushRangeMustStartInsideTheCachedBlock) {
    const char* message =
        "[PLUGIN::BACKTEST] Invalid cache quotation data, may due to the inserted quotation was not sorted by "
        "timestamp.";
    struct Case {
        int first, end;
        bool ok;
    };
    // The cached block is 1024 to 2048. A start at 1024 is inside, and an end equal to 2048 is
    // allowed. A start of 1000 lies before the block, a start of 2048 is already past it, and 1030
    // to 1000 runs backwards.
    const Case cases[] = {{1024, 1100, true}, {1500, 2048, true}, {1000, 1100, false}, {2048, 2050, false},
                          {1030, 1000, false}};
    for (const Case& c : cases) {
        auto e = engine(configOf(STOCK, 1));
        const long long row = 3;
        // A row is put in beforehand so that emptying can be seen: an accepted range leaves 0
        // rows, a refused one leaves this row untouched.
        e->cursor().selectedRows()->appendLong(&row, 1);
        std::string error = krvtest::errorOf([&] { e->prepareUpdateQuotation(c.first, c.end, 1024, 2048); });
        EXPECT_EQ(error, c.ok ? "<no error>" : message) << c.first << " " << c.end;
        EXPECT_EQ(e->cursor().selectedRows()->size(), c.ok ? 0 : 1) << "emptied only when the range is accepted";
    }
}

TEST_F(ResultsTest, SnapshotFlushSelectsTheUniverseAndPutsTheTailFirst) {
    TableSP table = snapshots({"A", "B", "A", "C"}, {1, 2, 3, 4});
    auto e = engine(configOf(STOCK, 1));
    bind(*e, table);
    IndicatorEngine snapshotIndicator;
    bool quotationTail = false, indicatorTail = false;
    int first = 0;
    std::string symbol;

    // Without a universe: the plain row range.
    e->prepareUpdateQuotation(1, 3, 0, 4);
    for (int row = 1; row < 3; ++row) EXPECT_FALSE(e->parseHelper(table->getColumn(0), 0, row, symbol));
    // Rows 1 up to but not including 3 hold the prices 2 and 3.
    first = 1;
    SnapshotTables tables =
        e->handleSnapshotHelper(snapshotIndicator, first, 3, false, quotationTail, indicatorTail, 0);
    EXPECT_EQ(column(tables.snapshotTable, 2), (std::vector<std::string>{"2", "3"}));
    EXPECT_FALSE(tables.barFirstRows);
    EXPECT_FALSE(quotationTail);

    // A universe {A}: only its rows, counted from the start of the table;
    // the kept tail rows come first.
    e->universe() = {"A"};
    // Stands in for a row held over from the previous append. Z is outside the universe {A}, yet
    // it must still appear in the result: kept rows are not filtered again here.
    appendTable(e->cursor().tail().quotation, snapshots({"Z"}, {9}));
    e->prepareUpdateQuotation(0, 4, 0, 4);
    std::vector<bool> skipped;
    // parseHelper returns true for a row to skip and otherwise adds the row to selectedRows, so
    // the flush depends on it having been called for every row in the range.
    for (int row = 0; row < 4; ++row) skipped.push_back(e->parseHelper(table->getColumn(0), 0, row, symbol));
    EXPECT_EQ(skipped, (std::vector<bool>{false, true, false, true}));
    EXPECT_EQ(krvtest::texts(e->cursor().selectedRows()), (std::vector<std::string>{"0", "2"}));
    EXPECT_EQ(symbol, "C") << "the last row's symbol, skipped or not";
    // A SYMBOL column reads the same way.
    VectorSP symbols = krvtest::strings({"A", "B", "A", "C"}, DT_SYMBOL);
    // The second argument is added to the row: 1 + 2 reads element 3, which is "C". With 0 the
    // same row reads element 2, "A".
    EXPECT_TRUE(e->parseHelper(symbols, 1, 2, symbol));
    EXPECT_EQ(symbol, "C");
    EXPECT_FALSE(e->parseHelper(symbols, 0, 2, symbol));
    EXPECT_EQ(symbol, "A");
    EXPECT_EQ(krvtest::texts(e->cursor().selectedRows()), (std::vector<std::string>{"0", "2", "2"}));
    // The direct calls above added row 2 once more. Preparing again empties the selection;
    // otherwise that row of A would come out twice.
    e->prepareUpdateQuotation(0, 4, 0, 4);
    for (int row = 0; row < 4; ++row) e->parseHelper(table->getColumn(0), 0, row, symbol);
    first = 0;
    tables = e->handleSnapshotHelper(snapshotIndicator, first, 4, false, quotationTail, indicatorTail, 0);
    EXPECT_EQ(column(tables.snapshotTable, 0), (std::vector<std::string>{"Z", "A", "A"}));
    EXPECT_TRUE(quotationTail);
    // The flags set by the flush say which tails were used up, and those tails are emptied.
    e->clearQuotationTail(quotationTail, indicatorTail);
    EXPECT_EQ(e->cursor().tail().quotation->rows(), 0);
    EXPECT_EQ(e->cursor().tail().quotation->columns(), 3) << "the tail keeps its schema";
}

// At a bar close every symbol gives one first row and one last row; a symbol
// whose latest snapshot opened the closing bar time gives its row before.
TEST_F(ResultsTest, BarRowsOfAClosedBar) {
    TableSP table = snapshots({"A", "B", "A", "B", "A"}, {1, 2, 3, 4, 5});
    auto e = engine(configOf(STOCK, 1));
    bind(*e, table);
    e->cursor().snapshotMode().callbackForSnapshot = 1;
    // A's first value equals the closing bar time 60000, so its latest row 4 already belongs to
    // the next bar and row 2, price 3, is its last. B's is 0, so its latest row 3, price 4,
    // counts. The final value is the first row: 0 for A and 1 for B.
    e->cursor().snapshotMode().barIdx["A"] = SnapshotBarIdx{60000, 2, 4, 0};
    e->cursor().snapshotMode().barIdx["B"] = SnapshotBarIdx{0, 1, 3, 1};
    IndicatorEngine snapshotIndicator;
    bool quotationTail = false, indicatorTail = false;
    int first = 0;
    SnapshotTables tables = e->handleSnapshotHelper(snapshotIndicator, first, 5, true, quotationTail, indicatorTail,
                                                    60000);
    ASSERT_TRUE(tables.barFirstRows);
    // Collected by symbol so that the test does not depend on the order in which the symbols come
    // out.
    std::map<std::string, std::pair<std::string, std::string>> bySymbol;
    for (INDEX i = 0; i < tables.barFirstRows->rows(); ++i) {
        const TableSP& firsts = tables.barFirstRows;
        const TableSP& lasts = tables.barLastRows;
        bySymbol[firsts->getColumn(0)->getString(i)].first = firsts->getColumn(2)->getString(i);
        bySymbol[lasts->getColumn(0)->getString(i)].second = lasts->getColumn(2)->getString(i);
    }
    EXPECT_EQ(bySymbol["A"], (std::pair<std::string, std::string>{"1", "3"})) << "first row 0, row before: 2";
    EXPECT_EQ(bySymbol["B"], (std::pair<std::string, std::string>{"2", "4"})) << "first row 1, last row 3";
    // The flush uses up the entries, so the next bar starts with none.
    EXPECT_TRUE(e->cursor().snapshotMode().barIdx.empty());
    EXPECT_FALSE(indicatorTail);

    // Kept indicator rows of the previous append: each symbol's last row.
    appendTable(e->cursor().tail().indicator, snapshots({"C"}, {7}));
    // C has no entry of its own and comes solely from the kept rows, with price 7. A's first row
    // is 0, price 1.
    e->cursor().snapshotMode().barIdx["A"] = SnapshotBarIdx{0, 0, 4, 0};
    tables = e->handleSnapshotBarHelper(indicatorTail, 60000);
    EXPECT_TRUE(indicatorTail);
    EXPECT_EQ(column(tables.barFirstRows, 0), (std::vector<std::string>{"A", "C"}));
    EXPECT_EQ(column(tables.barFirstRows, 2), (std::vector<std::string>{"1", "7"}));
    e->clearQuotationTail(false, indicatorTail);
    EXPECT_EQ(e->cursor().tail().indicator->rows(), 0);
    EXPECT_EQ(e->cursor().tail().secondIndicator->rows(), 0);
}

// Bar data comes back in barFirstRows alone; the snapshot table and the last rows stay null.
TEST_F(ResultsTest, BarFlushWithTheTailFirst) {
    TableSP table = snapshots({"A", "B", "A"}, {1, 2, 3});
    auto e = engine(configOf(STOCK, 3));
    bind(*e, table);
    IndicatorEngine kline;
    bool quotationTail = false;
    std::string symbol;
    e->prepareUpdateQuotation(0, 3, 0, 3);
    for (int row = 0; row < 3; ++row) e->parseHelper(table->getColumn(0), 0, row, symbol);
    SnapshotTables tables = e->handleBarHelper(table, kline, quotationTail);
    EXPECT_FALSE(tables.snapshotTable);
    EXPECT_FALSE(tables.barLastRows);
    EXPECT_EQ(column(tables.barFirstRows, 2), (std::vector<std::string>{"1", "2", "3"}));
    EXPECT_FALSE(quotationTail);

    appendTable(e->cursor().tail().quotation, snapshots({"Z"}, {9}));
    // The selection from the first call still stands, so the same three rows return, now behind
    // the kept Z.
    tables = e->handleBarHelper(table, kline, quotationTail);
    EXPECT_EQ(column(tables.barFirstRows, 0), (std::vector<std::string>{"Z", "A", "B", "A"}));
    EXPECT_TRUE(quotationTail);
    e->clearQuotationTail(true, false);
    EXPECT_EQ(e->cursor().tail().quotation->rows(), 0);
}

}  // namespace
}  // namespace btres
