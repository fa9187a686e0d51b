// Batch evaluation of indicator computations over successive appended
// tables, against the same indicators over the whole series and against the
// reactive state engine.
#include <cmath>

#include "indicators/IndicatorUtil.h"
#include "results_fixture.h"
#include "util/SymbolFilters.h"
#include "util/TableHelpers.h"

namespace btres {
namespace {

// Bars of two symbols: A closes 1, 2, 3, ... and B 10, 20, 30, ...; rows
// alternate A, B; one day per pair of rows from `firstDay` on.
TableSP bars(int firstRow, int pairs, int firstDay = 19000) {
    std::vector<std::string> symbols;
    std::vector<long long> times;
    std::vector<double> closes;
    for (int i = 0; i < pairs; ++i) {
        // firstRow moves both the day and the closes, so two tables can form one series: bars(0,
        // 4) ends with A at 4 and B at 40, and bars(4, 3) goes on with 5 and 50.
        const int k = firstRow + i;
        // The unit is milliseconds: whole days plus nine and a half hours, so each pair of rows
        // falls at 09:30 of its own day. The day-window test relies on there being one date per
        // pair.
        const long long time = static_cast<long long>(firstDay + k) * 86400000LL + 34200000LL;
        symbols.insert(symbols.end(), {"A", "B"});
        times.insert(times.end(), {time, time});
        closes.insert(closes.end(), {static_cast<double>(k + 1), 10.0 * (k + 1)});
    }
    return Util::createTable(
        {"symbol", "tradeTime", "close"},
        {krvtest::strings(symbols), krvtest::longs(times, DT_TIMESTAMP), krvtest::doubles(closes)});
}

// The values of `column` of `table`, "null" for nulls.
std::vector<std::string> valuesOf(const TableSP& table, const std::string& column) {
    return krvtest::texts(table->getColumn(table->getColumnIndex(column)));
}

// The expected value per row of an indicator over the whole series of each
// symbol, for the rows from `from` on.
std::vector<std::string> expectedOver(const TableSP& whole, INDEX from,
                                      double (*f)(const std::vector<double>& history)) {
    std::map<std::string, std::vector<double>> history;
    std::vector<std::string> out;
    for (INDEX i = 0; i < whole->rows(); ++i) {
        // Columns 0 and 2 are the symbol and the close as bars() lays them out. Another column
        // order there would break this helper.
        std::vector<double>& h = history[whole->getColumn(0)->getString(i)];
        h.push_back(whole->getColumn(2)->getDouble(i));
        // Rows before `from` are added to the history but give no output. With `from` 8 over seven
        // pairs, the first value returned for a cumulative sum of A is 1+2+3+4+5 = 15.
        if (i < from) continue;
        const double v = f(h);
        // The expected functions signal "no value" by NaN, which has to become the text "null"
        // that a null cell gives.
        if (std::isnan(v)) {
            out.push_back("null");
        } else {
            // The number is turned into text by the library's own Double, so it is formatted like
            // a table cell. The comparison is between texts, and another formatter could differ in
            // the digits.
            ConstantSP scalar = new Double(v);
            out.push_back(scalar->getString());
        }
    }
    return out;
}

double cumulative(const std::vector<double>& h) {
    double s = 0;
    for (double v : h) s += v;
    return s;
}

double movingAverage3(const std::vector<double>& h) {
    // Until a symbol has three values there is no average, so its first two rows are null and not
    // an average over fewer values.
    if (h.size() < 3) return std::nan("");
    return (h[h.size() - 1] + h[h.size() - 2] + h[h.size() - 3]) / 3;
}

IndicatorComputation klineComputation(Heap* heap, const std::string& metric, const std::string& window, bool jit) {
    IndicatorComputation c;
    BacktestStatusData status;
    IndicatorComputation snapshot;
    DictionarySP dict = metrics(heap, {{"v", metric}});
    // EXPECT is used because the fatal ASSERT macros need a function that returns void. The
    // indicator is named "v", which is the column the tests read.
    EXPECT_TRUE(subscribeIndicatorByComputation("kline", dict, 3, window, snapshot, c, jit, status));
    return c;
}

TableSP concat(const TableSP& a, const TableSP& b) {
    // Starting from an empty table with the same schema leaves both inputs unchanged, which
    // matters because the tests check the row counts of the appended tables afterwards.
    TableSP out = getEmptyQuotationSchema(a);
    appendTable(out, a);
    appendTable(out, b);
    return out;
}

TEST_F(IndicatorsTest, BatchResultHoldsSymbolThenIndicatorsPerRow) {
    IndicatorComputation c;
    BacktestStatusData status;
    IndicatorComputation snapshot;
    DictionarySP dict = metrics(heap(), {{"last", "close"}, {"twice", "close * 2"}});
    ASSERT_TRUE(subscribeIndicatorByComputation("kline", dict, 3, "0", snapshot, c, false, status));
    TableSP first = bars(0, 3);
    batchComputeIndicator(heap(), first, snapshot, c);
    ASSERT_EQ(c.resultTb->columns(), 3);
    EXPECT_EQ(c.resultTb->getColumnName(0), "symbol");
    EXPECT_EQ(c.resultTb->getColumnName(1), "last");
    EXPECT_EQ(c.resultTb->getColumnName(2), "twice");
    EXPECT_EQ(valuesOf(c.resultTb, "symbol"), valuesOf(first, "symbol"));
    // The rows keep the order of the input, with the symbols alternating: A closes 1, 2, 3 give 2,
    // 4, 6, and B closes 10, 20, 30 give 20, 40, 60.
    EXPECT_EQ(valuesOf(c.resultTb, "twice"), (std::vector<std::string>{"2", "20", "4", "40", "6", "60"}));
    // resultTb holds all six rows, while computeTb is a view of part of them. Before a batch is
    // read it has to be placed with resetIndicatorComputeTb.
    EXPECT_EQ(c.computeTb->rows(), 1) << "the batch view starts at row 0";
    ASSERT_TRUE(c.lastTb);
    // lastTb exists from the first append on, empty but with the columns of the result, so rows
    // held back from a batch can be appended to it directly.
    EXPECT_EQ(c.lastTb->rows(), 0);
    EXPECT_EQ(c.lastTb->columns(), 3);
    EXPECT_FALSE(c.windowTb) << "window 0 retains nothing";
    EXPECT_EQ(first->rows(), 6) << "the appended table is never changed";
    EXPECT_EQ(first->columns(), 3);
}

// Window "ALL" keeps every row: the second append continues the first's series.
// Window "3" keeps three rows per symbol: enough for a three-row moving average.
// Window "0" restarts every append.
TEST_F(IndicatorsTest, BatchWindowsCarryTheSeriesAcrossAppends) {
    struct Case {
        const char* window;
        const char* metric;
        double (*expected)(const std::vector<double>&);
        bool restarts;
    };
    const Case cases[] = {
        {"2147483647", "cumsum(close)", &cumulative, false},
        {"3", "mavg(close, 3)", &movingAverage3, false},
        {"0", "cumsum(close)", &cumulative, true},
    };
    for (const Case& c : cases) {
        // The JIT flag must not change any number, so both settings are held to the same
        // expectations.
        for (bool jit : {false, true}) {
            IndicatorComputation kline = klineComputation(heap(), c.metric, c.window, jit);
            IndicatorComputation none;
            TableSP first = bars(0, 4), second = bars(4, 3);
            batchComputeIndicator(heap(), first, none, kline);
            EXPECT_EQ(valuesOf(kline.resultTb, "v"), expectedOver(first, 0, c.expected)) << c.window;
            batchComputeIndicator(heap(), second, none, kline);
            // The first table has 8 rows, so output starts at row 8 of the joined series. For A,
            // whose new closes are 5, 6, 7, a carried sum gives 15, 21, 28 and a restarted one 5,
            // 11, 18. With window "3" the first new average is (3+4+5)/3 = 4, which needs two rows
            // of the earlier append.
            const std::vector<std::string> expected =
                c.restarts ? expectedOver(second, 0, c.expected) : expectedOver(concat(first, second), 8, c.expected);
            EXPECT_EQ(valuesOf(kline.resultTb, "v"), expected) << c.window << " jit " << jit;
            EXPECT_EQ(kline.resultTb->rows(), second->rows()) << "only the new table's rows";
            EXPECT_EQ(first->rows(), 8) << "the appended tables are never changed";
            EXPECT_EQ(second->rows(), 6);
            // A third append shows whether the retained rows share storage with a table handed in
            // earlier; if they did, first or second would grow here.
            batchComputeIndicator(heap(), bars(7, 1), none, kline);
            EXPECT_EQ(first->rows(), 8);
            EXPECT_EQ(second->rows(), 6);
            if (std::string(c.window) == "3") {
                // The last append brought one row per symbol, so the other two of each three were
                // carried over. The window is counted per symbol and not over the whole table.
                EXPECT_EQ(kline.windowTb->rows(), 6) << "three rows of each symbol";
                EXPECT_EQ(kline.windowTb->columns(), 3) << "without the row numbers";
            }
        }
    }
}

// A day window keeps the rows dated from that many calendar days before the
// latest date of the input on, across all symbols.
TEST_F(IndicatorsTest, BatchDayWindowKeepsTheLastDays) {
    IndicatorComputation kline = klineComputation(heap(), "close", "1d", false);
    IndicatorComputation none;
    batchComputeIndicator(heap(), bars(0, 5), none, kline);
    ASSERT_TRUE(kline.windowTb);
    // Five days were appended. One day back from the latest date still includes that earlier day,
    // so "1d" keeps two dates: 4 and 40 from the fourth day, 5 and 50 from the fifth.
    EXPECT_EQ(valuesOf(kline.windowTb, "close"), (std::vector<std::string>{"4", "40", "5", "50"}));

    // Every row within the window: the retained rows are still a table of
    // the computation's own, the appended tables stay as they were.
    IndicatorComputation wide = klineComputation(heap(), "cumsum(close)", "5d", false);
    // Three days in all fit inside the five-day window, so nothing is cut off and the sums run
    // over every row: 1+2+3 = 6 for A and 10+20+30 = 60 for B.
    TableSP first = bars(0, 2), second = bars(2, 1);
    batchComputeIndicator(heap(), first, none, wide);
    batchComputeIndicator(heap(), second, none, wide);
    EXPECT_EQ(first->rows(), 4);
    EXPECT_EQ(second->rows(), 2);
    EXPECT_EQ(valuesOf(wide.resultTb, "v"), (std::vector<std::string>{"6", "60"}));
}

// The batch table is positioned per batch and read back with the carried rows.
TEST_F(IndicatorsTest, BatchRowsReadBackPerBatch) {
    for (bool jit : {false, true}) {
        IndicatorEngine record;
        record.computation = klineComputation(heap(), "cumsum(close)", "2147483647", jit);
        IndicatorComputation none;
        TableSP first = bars(0, 3);
        batchComputeIndicator(heap(), first, none, record.computation);
        // Start 2 and count 2 select the second day, where the running sums are 1+2 = 3 and 10+20
        // = 30. The SubTable on the next line must cover the same rows, since the quotation rows
        // and the indicator rows are joined by position.
        resetIndicatorComputeTb(record.computation, 2, 2);
        TableSP batch = getIndicatorHelper(record, new SubTable(first, 2, 2), false);
        EXPECT_EQ(valuesOf(batch, "v"), (std::vector<std::string>{"3", "30"})) << jit;
        // The last bar is held back for the next append.
        resetIndicatorComputeTb(record.computation, 4, 2);
        // The rows have to be copied before the next append, because resultTb afterwards holds
        // only the rows of the new table. These are the sums of the third day, 6 and 60.
        appendTable(record.computation.lastTb, record.computation.computeTb);

        TableSP second = bars(3, 1);
        batchComputeIndicator(heap(), second, none, record.computation);
        // This form takes row numbers instead of a range. They count within the new result, so 0
        // and 1 are the two rows of the second table and not of the whole series.
        resetIndicatorComputeTb(record.computation, krvtest::ints({0, 1}));
        // The held-back bar comes first in the quotation table because the carried rows come first
        // in the answer: 6 and 60, then 10 and 100 for the new day. Joined the other way round,
        // the values would sit beside the wrong bars.
        batch = getIndicatorHelper(record, concat(new SubTable(first, 4, 2), second), false);
        EXPECT_EQ(valuesOf(batch, "v"), (std::vector<std::string>{"6", "60", "10", "100"})) << jit;
    }
}

TEST_F(IndicatorsTest, TickRowsPerComputationKind) {
    TableSP tick = Util::createTable(
        {"symbol", "timestamp", "sourceType", "price"},
        {krvtest::strings({"A", "A", "A", "B"}), krvtest::longs({1, 2, 3, 4}, DT_TIMESTAMP),
         krvtest::ints({0, 1, 2, 0}), krvtest::doubles({1, 2, 3, 4})});
    struct Case {
        int kind;
        std::vector<std::string> prices;
    };
    // Kind 0 keeps source types 0 and 1 together. The other kinds keep one each, the type one
    // below the kind: kind 1 keeps type 0, kind 2 keeps type 1 and kind 3 keeps type 2.
    const Case cases[] = {{0, {"1", "2", "4"}}, {1, {"1", "4"}}, {2, {"2"}}, {3, {"3"}}};
    for (const Case& c : cases) {
        EXPECT_EQ(valuesOf(filterTickRows(heap(), tick, c.kind), "price"), c.prices) << c.kind;
    }
    EXPECT_EQ(krvtest::errorOf([&] { filterTickRows(heap(), tick, 4); }),
              "[PLUGIN::BACKTEST] Invalid tick computation type.");
    IndicatorComputation c;
    // The batch helper must refuse an unknown kind with the same message, even for a computation
    // that was never set up.
    EXPECT_EQ(krvtest::errorOf([&] { batchComputeIndicatorHelper(heap(), c, tick, 7); }),
              "[PLUGIN::BACKTEST] Invalid tick computation type.");

    // The entrust computation sees the entrust rows and renews its index.
    IndicatorComputation entrust;
    entrust.subscribed = true;
    entrust.indicators = metrics(heap(), {{"p", "price"}});
    // A leftover index of 5 is planted here, so that the size of 0 checked below proves the call
    // replaced it.
    entrust.computeIndex = krvtest::ints({5});
    IndicatorComputation idle;
    // The same idle record fills the other places, so a result written for any of them would show
    // up in idle.resultTb.
    batchComputeTickIndicator(heap(), tick, idle, idle, idle, entrust, idle, true);
    // The entrust rows are those of source type 0: the first row of A and the only row of B.
    EXPECT_EQ(valuesOf(entrust.resultTb, "p"), (std::vector<std::string>{"1", "4"}));
    EXPECT_EQ(entrust.computeIndex->size(), 0);
    EXPECT_FALSE(idle.resultTb) << "a computation that is not subscribed is skipped";

    // A combined table without snapshot rows gives the snapshot kind nothing.
    IndicatorComputation snapshot = entrust;
    // The copy brings along the result of the entrust run. Clearing it makes sure that the table
    // checked below was made by the next call.
    snapshot.resultTb = TableSP();
    TableSP noSnapshots = Util::createTable({"symbol", "timestamp", "sourceType", "price"},
                                            {krvtest::strings({"A"}), krvtest::longs({1}, DT_TIMESTAMP),
                                             krvtest::ints({0}), krvtest::doubles({1})});
    batchComputeIndicatorHelper(heap(), snapshot, noSnapshots, 3);
    // No matching rows must still give a table, only an empty one, so a reader can use resultTb
    // without testing for null.
    EXPECT_EQ(snapshot.resultTb->rows(), 0);
    EXPECT_EQ(snapshot.computeIndex->size(), 0);
}

// ---- against the reactive state engine ----

bool reactiveEngineAvailable(Heap* heap, std::string& why) {
    FunctionDefSP create = Util::getFuncDefFromHeap(heap, "createReactiveStateEngine");
    std::vector<ConstantSP> none;
    // The probe calls the function without arguments and expects it to fail. Only the "not
    // supported" text means that the engine is missing; another error, such as one about the
    // arguments, shows that it is there.
    why = krvtest::errorOf([&] { create->call(heap, none); });
    return why.find("not supported by this engine yet") == std::string::npos;
}

// The same metrics over two appends: batch rows with window "ALL" (and "3"
// for a three-row moving average) equal the rows of a reactive state engine
// fed the same tables.
TEST_F(IndicatorsTest, BatchEqualsTheReactiveStateEngine) {
    std::string why;
    if (!reactiveEngineAvailable(heap(), why)) GTEST_SKIP() << "the reactive state engine is not built here: " << why;
    struct Case {
        const char* window;
        const char* metric;
    };
    const Case cases[] = {{"2147483647", "cumsum(close)"}, {"2147483647", "mavg(close, 2)"}, {"3", "mavg(close, 3)"}};
    int n = 0;
    for (const Case& c : cases) {
        auto e = engine(configOf(STOCK, 3));
        // The test engine gets the real creation function here, because subscribeIndicatorHelper
        // below has to build a working reactive engine.
        e->callbacks().functions().createReactiveStateEngine = Util::getFuncDefFromHeap(heap(), "createReactiveStateEngine");
        DictionarySP dict = metrics(heap(), {{"v", c.metric}});
        TableSP first = bars(0, 4), second = bars(4, 3);
        IndicatorEngine reactive;
        // The counter gives each case an engine name of its own, so one case cannot run into the
        // engine of another.
        e->subscribeIndicatorHelper(heap(), "btres_rse_" + std::to_string(n++), reactive,
                                    getEmptyQuotationSchema(first), e->prepareIndicatorOutput(heap(), dict), dict, -1);
        IndicatorEngine batch;
        batch.computation = klineComputation(heap(), c.metric, c.window, false);
        IndicatorComputation none;
        // Both sides get the same tables in the same order. The second round is the one that shows
        // the batch side carrying its series as the engine does.
        for (const TableSP& table : {first, second}) {
            batchComputeIndicator(heap(), table, none, batch.computation);
            // The whole table is read as one batch, so the view covers row 0 up to the last row of
            // the current result.
            resetIndicatorComputeTb(batch.computation, 0, table->rows());
            TableSP fromBatch = getIndicatorHelper(batch, table, false);
            TableSP fromEngine = getIndicatorHelper(reactive, table, false);
            EXPECT_EQ(valuesOf(fromBatch, "symbol"), valuesOf(fromEngine, "symbol")) << c.metric;
            EXPECT_EQ(valuesOf(fromBatch, "v"), valuesOf(fromEngine, "v")) << c.metric << " window " << c.window;
            // The engine's output is emptied after each round, so the next read holds only the
            // rows of the next table, as it does on the batch side.
            clearOutPutTable(reactive);
        }
        // The reactive engine is dropped by its name at the end of each case, so that it does not
        // outlive the case that made it.
        std::vector<ConstantSP> drop{new String(reactive.name)};
        Util::getFuncDefFromHeap(heap(), "dropStreamEngine")->call(heap(), drop);
    }
}

}  // namespace
}  // namespace btres
