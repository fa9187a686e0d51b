// The return summary against reference figures computed independently with
// pandas (pct_change, std, skew, kurt, cov / var), and its result row.
#include <cmath>

#include "results_fixture.h"
#include "util/Schema.h"

namespace btres {
namespace {

// Puts net value and benchmark series directly into an engine's ledger, runs calcReturnSummary on
// them and compares the ReturnSummary it fills with known figures; one test also turns such a
// summary into a result row. Each series starts with the base value 1.0, so settledDays has to be
// one less than its length. An open day is not part of the series but comes in through the current
// values of the ReturnSummary. A SummaryCase holds these inputs first, then the expected figures
// in the order of the declaration, which the positional initialisers rely on.
struct SummaryCase {
    const char* name;
    std::vector<double> netValues;  // element 0 is 1.0
    int settledDays;
    bool hasBenchmark;
    std::vector<double> benchmarkNetValues;
    bool includeCurrent;
    double currentNetValue;
    double currentBenchmarkNetValue;
    // expected
    double totalReturn, annualReturn, annualVolatility, annualSkew, annualKur, sharpeRatio, maxDrawdown,
        drawdownRatio, beta, alpha, annualExcessReturn, benchmarkReturn;
};

// The first case by hand: 0.99 / 1 - 1 = -0.01 in total, and over two days of a 252-day year
// 0.99^126 - 1 = -0.718. The returns 0.1 and -0.1 have a sample deviation of 0.1414, times the
// root of 252 gives 2.245. The drawdown is (1.1 - 0.99) / 1.1 = 0.1. Two returns are too few for
// skew and kurtosis, which stay 0.
const SummaryCase summaryCases[] = {
    {"two settled days, rise then fall", {1.0, 1.1, 0.99}, 2, false, {1.0}, false, 0, 0,
     -0.010000000000000009, -0.7181393044595366, 2.244994432064367, 0, 0, -0.31988467062663367,
     0.10000000000000007, -7.18139304459536, 0, 0, 0, 0},
    {"five days against a benchmark", {1.0, 1.02, 1.01, 1.05, 1.03, 1.08}, 5, true,
     {1.0, 1.01, 0.99, 1.02, 1.03, 1.04}, false, 0, 0,
     0.08000000000000007, 47.3679049677966, 0.47133640308757707, -0.1760668238425477, -2.567151333064282,
     100.49702220644171, 0.019047619047619063, 2486.815010809319, 0.971635781728062, 41.32524940780985,
     41.1488507978896, 0.040000000000000036},
    {"one settled day and the open day", {1.0, 1.05}, 1, false, {1.0}, true, 1.02, 0,
     0.020000000000000018, 11.123322046368054, 0.8819620983110011, 0, 0, 12.612018212199525,
     0.028571428571428595, 389.3162716228816, 0, 0, 0, 0},
    {"constant net value", {1.0, 1.0, 1.0}, 2, false, {1.0}, false, 0, 0,
     0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
    {"no day at all", {1.0}, 0, false, {1.0}, false, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
    // Without a benchmark an open day brings the benchmark value 0: no
    // benchmark statistics come from the series 1.0, 0.
    {"open first day without a benchmark", {1.0}, 0, false, {1.0}, true, 1.0, 0,
     0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
};

// The tolerance is relative above 1 and absolute below: 2486.8 may differ by about 2.5e-6, while
// 0.02 may differ by 1e-9.
void expectNear(double expected, double actual, const std::string& what) {
    EXPECT_NEAR(expected, actual, 1e-9 * std::max(1.0, std::fabs(expected))) << what;
}

TEST_F(ResultsTest, ReturnSummaryMatchesReferenceFigures) {
    for (const SummaryCase& c : summaryCases) {
        auto e = engine(configOf(STOCK, 3));
        e->ledger().summary().netValues = series(c.netValues);
        e->ledger().summary().settledDays = c.settledDays;
        e->ledger().summary().hasBenchmark = c.hasBenchmark;
        e->ledger().summary().benchmarkNetValues = series(c.benchmarkNetValues);
        ReturnSummary r;
        // The open day counts as a further day: with one settled day and a current value of 1.02,
        // the annual return is 1.02^(252 / 2) - 1 = 11.12, and the drawdown from 1.05 is 0.0286.
        r.includeCurrentDay = c.includeCurrent;
        r.currentNetValue = c.currentNetValue;
        r.currentBenchmarkNetValue = c.currentBenchmarkNetValue;
        e->calcReturnSummary(heap(), r, false);
        const std::string at = c.name;
        expectNear(c.totalReturn, r.totalReturn, at + " totalReturn");
        expectNear(c.annualReturn, r.annualReturn, at + " annualReturn");
        expectNear(c.annualVolatility, r.annualVolatility, at + " annualVolatility");
        expectNear(c.annualSkew, r.annualSkew, at + " annualSkew");
        expectNear(c.annualKur, r.annualKur, at + " annualKur");
        expectNear(c.sharpeRatio, r.sharpeRatio, at + " sharpeRatio");
        expectNear(c.maxDrawdown, r.maxDrawdown, at + " maxDrawdown");
        expectNear(c.drawdownRatio, r.drawdownRatio, at + " drawdownRatio");
        expectNear(c.beta, r.beta, at + " beta");
        // Alpha is the annual return less beta times the benchmark's annual return. In the
        // five-day case the benchmark makes 1.04^50.4 - 1 = 6.219, so 47.368 - 0.9716 x 6.219 =
        // 41.325; the excess return subtracts the full 6.219 and gives 41.149.
        expectNear(c.alpha, r.alpha, at + " alpha");
        expectNear(c.annualExcessReturn, r.annualExcessReturn, at + " annualExcessReturn");
        expectNear(c.benchmarkReturn, r.benchmarkReturn, at + " benchmarkReturn");
        // The current value must not stay behind in the ledger's series, or a later summary would
        // count the open day twice.
        EXPECT_EQ(e->ledger().summary().netValues->size(), static_cast<INDEX>(c.netValues.size())) << at << " series untouched";
    }
}

TEST_F(ResultsTest, ReturnSummaryRatesAndCopiedFigures) {
    auto e = engine(configOf(STOCK, 3));
    e->ledger().summary().netValues = series({1.0, 1.01, 1.02});
    e->ledger().summary().settledDays = 2;
    e->ledger().summary().countedDays = 3;
    e->ledger().summary().winningDays = 2;
    e->ledger().summary().turnoverDays = 4;
    e->ledger().summary().turnoverSum = 1.0;
    e->ledger().summary().maxMarginRatio = 0.4;
    e->ledger().summary().totalFee = 7;
    ReturnSummary plain;
    e->calcReturnSummary(heap(), plain, false);
    // Winning days are divided by the counted days, 2 / 3, and not by the two settled days.
    EXPECT_DOUBLE_EQ(plain.dailyWinningRate, 2.0 / 3);
    // The turnover is the mean over its own day count: 1.0 / 4.
    EXPECT_DOUBLE_EQ(plain.turnoverRate, 0.25);
    EXPECT_DOUBLE_EQ(plain.maxMarginRatio, 0.4);
    EXPECT_EQ(plain.totalFee, 0) << "fees only in the fee summary";

    // With both divisors 0 the two rates must come out as 0 and not as NaN.
    e->ledger().summary().countedDays = 0;
    e->ledger().summary().turnoverDays = 0;
    ReturnSummary fees;
    e->calcReturnSummary(heap(), fees, true);
    EXPECT_EQ(fees.dailyWinningRate, 0);
    EXPECT_EQ(fees.turnoverRate, 0);
    EXPECT_EQ(fees.totalFee, 7);
}

// A zero base or a negative net value never leaves infinity or NaN behind.
TEST_F(ResultsTest, ReturnSummaryHoldsNoInfinityOrNaN) {
    // In the first series the step from 0 to 0.5 would divide by zero, and in the third 0 over 0
    // would give NaN. The second changes sign on the way, so its ratios are negative.
    const std::vector<std::vector<double>> seriesCases = {
        {1.0, 0.0, 0.5, 0.7}, {1.0, -0.5, 0.2, -0.3, -0.2}, {1.0, 0.0, 0.0, 0.0}};
    for (const auto& values : seriesCases) {
        auto e = engine(configOf(STOCK, 3));
        e->ledger().summary().netValues = series(values);
        e->ledger().summary().settledDays = static_cast<int>(values.size()) - 1;
        e->ledger().summary().hasBenchmark = true;
        // A flat benchmark as long as the net values has no variance, so the divisor of beta is
        // zero here as well.
        e->ledger().summary().benchmarkNetValues = series(std::vector<double>(values.size(), 1.0));
        ReturnSummary r;
        e->calcReturnSummary(heap(), r, false);
        const double figures[] = {r.totalReturn, r.annualReturn, r.annualVolatility, r.annualSkew, r.annualKur,
                                  r.sharpeRatio,  r.maxDrawdown,  r.drawdownRatio,   r.beta,       r.alpha,
                                  r.annualExcessReturn, r.benchmarkReturn};
        for (double f : figures) EXPECT_TRUE(std::isfinite(f)) << values.size() << " values: " << f;
    }
}

// A constant benchmark has no variance: beta and alpha are the DOUBLE null.
TEST_F(ResultsTest, BetaOverAConstantBenchmarkIsNull) {
    auto e = engine(configOf(STOCK, 3));
    e->ledger().summary().netValues = series({1.0, 1.02, 1.01, 1.05});
    e->ledger().summary().settledDays = 3;
    e->ledger().summary().hasBenchmark = true;
    e->ledger().summary().benchmarkNetValues = series({1.0, 1.0, 1.0, 1.0});
    ReturnSummary r;
    e->calcReturnSummary(heap(), r, false);
    EXPECT_EQ(r.beta, NULL_DOUBLE);
    EXPECT_EQ(r.alpha, NULL_DOUBLE);
    EXPECT_EQ(r.benchmarkReturn, 0);
    // The flat benchmark has an annual return of 0, so nothing is taken off the strategy's own.
    EXPECT_NEAR(r.annualExcessReturn, r.annualReturn, 1e-12);
}

TEST_F(ResultsTest, ReturnSummaryRowLeadsWithTheElevenStatistics) {
    auto e = engine(configOf(STOCK, 3));
    ReturnSummary r;
    double v = 0.5;
    // Gives the eleven figures the distinct values 0.5, 1.5 up to 10.5, so that a swapped or
    // skipped column shows in the row.
    for (double* f : {&r.totalReturn, &r.annualReturn, &r.annualVolatility, &r.annualSkew, &r.annualKur,
                      &r.sharpeRatio, &r.maxDrawdown, &r.drawdownRatio, &r.beta, &r.alpha, &r.annualExcessReturn}) {
        *f = v;
        v += 1;
    }
    OTableStream stream = e->getReturnSummaryHelper(returnSummaryFields(), r, false);
    // The helper stops after the eleven statistics, and the caller has to fill the other three
    // columns in order: 0.1, 0.2 and 0.3 land in columns 11 to 13.
    stream.setValue(0.1).setValue(0.2).setValue(0.3);
    TableSP table = stream.getTable();
    ASSERT_EQ(table->columns(), 14);
    ASSERT_EQ(table->rows(), 1);
    EXPECT_EQ(table->getColumnName(0), "totalReturn");
    EXPECT_EQ(table->getColumn(0)->getDouble(0), 0.5);
    EXPECT_EQ(table->getColumn(10)->getDouble(0), 10.5);
    EXPECT_EQ(table->getColumn(13)->getDouble(0), 0.3);
    EXPECT_EQ(stream.schema.name, "returnSummary");

    std::vector<Field> named = cryptoReturnSummaryFields();
    // With the last argument true a text cell comes first and moves every statistic one column on.
    // The next free column is then 1 + 11 = 12.
    OTableStream withName = e->getReturnSummaryHelper(named, r, true);
    EXPECT_EQ(withName.columns[0]->getString(0), "strategy");
    EXPECT_EQ(withName.columns[1]->getDouble(0), 0.5);
    EXPECT_EQ(withName.columnIndex, 12u);
}

}  // namespace
}  // namespace btres

namespace btres {
namespace {

// Appends one row per value to the daily table, every column 0 but bottomNetValue.
void appendDailyRows(BacktestEngine& e, const std::vector<double>& bottomNetValues) {
    TableSP daily = e.ledger().portfolios().dailyTable;
    std::vector<ConstantSP> columns;
    // The columns take their types from the table itself, so the rows fit whatever layout the
    // account has.
    for (INDEX c = 0; c < daily->columns(); ++c) {
        VectorSP column = Util::createVector(daily->getColumnType(c), static_cast<INDEX>(bottomNetValues.size()));
        if (c == e.ledger().portfolios().bottomNetValueCol) {
            for (size_t i = 0; i < bottomNetValues.size(); ++i) column->setDouble(i, bottomNetValues[i]);
        }
        columns.push_back(column);
    }
    INDEX inserted = 0;
    std::string error;
    // A failed ASSERT only leaves this helper; the calling test would go on with an empty daily
    // table.
    ASSERT_TRUE(daily->append(columns, inserted, error)) << error;
}

TEST_F(ResultsTest, BottomReturnsOfTheInitialPositions) {
    BacktestConfig config = configOf(SECURITIES_CREDIT, 3);
    config.hasInitialPosition = true;
    struct Case {
        std::vector<double> bottom;
        double bottomRet;
        double bottomExcessRet;
    };
    // One settled day and the open day make two days, so the current value 1.05 is annualised with
    // 252 / 2 = 126.
    const double annual = std::pow(1.05, 126.0) - 1;
    // The bottom return is the last bottomNetValue less 1: 1.02 gives 0.02, and the 1.01 before it
    // plays no part. The excess is the strategy's annual return, about 466.6, less the bottom's
    // 1.02^126 - 1, about 11.1.
    const Case cases[] = {
        // An open first day: the daily table is still empty, nothing is read.
        {{}, 0, 0},
        {{1.01, 1.02}, 0.02, annual - (std::pow(1.02, 126.0) - 1)},
    };
    for (const Case& c : cases) {
        auto e = engine(config);
        // Makes sure the stored index points at the right column, since appendDailyRows writes its
        // values by that index.
        ASSERT_EQ(e->ledger().portfolios().dailyTable->getColumnName(e->ledger().portfolios().bottomNetValueCol), "bottomNetValue");
        if (!c.bottom.empty()) appendDailyRows(*e, c.bottom);
        e->ledger().summary().netValues = series({1.0, 1.02});
        e->ledger().summary().settledDays = 1;
        ReturnSummary r;
        r.includeCurrentDay = true;
        r.currentNetValue = 1.05;
        e->calcReturnSummary(heap(), r, true);
        EXPECT_NEAR(r.bottomRet, c.bottomRet, 1e-12) << c.bottom.size();
        // The expected excess is about 455, so the tolerance grows with it as in expectNear.
        EXPECT_NEAR(r.bottomExcessRet, c.bottomExcessRet, 1e-9 * std::max(1.0, std::fabs(c.bottomExcessRet)));
    }
}

}  // namespace
}  // namespace btres
