// The credit account's total-portfolios row (settled daily, real-time or as
// a dictionary) and its return summary.
#include <cmath>

#include "Margin/MarginTradingEngine.h"
#include "krv/util.h"
#include "krvplugin/TableStreams.h"
#include "util/Schema.h"

namespace krv {
namespace BacktestPlugin {

namespace {

// Computes the credit account's portfolio figures and writes them as a settled row, a real-time
// row, a dictionary or a JIT instance. getTotalPortfolios fills an array indexed by this enum, and
// the writers place value i in column i + 1, after the date; the order here is therefore part of
// the table layout. A settled computation also updates the return summary's counters, while a
// real-time one leaves them alone. The summary method adds the current day if it is still open.
enum PortfolioValue {
    LINE_OF_CREDIT,
    AVAILABLE_CASH,
    LAST_DAY_MARGIN_DEBT,
    LAST_DAY_LENDING_DEBT,
    MARGIN_SECU_MARKET_VALUE,
    MARGIN_DEBT,
    LENDING_SELL_VALUE,
    MARGIN_BALANCE,
    LENDING_DEBT,
    FINANCIAL_FEE,
    LENDING_FEE,
    MAINTENANCE_MARGIN,
    AVAILABLE_MARGIN_BALANCE,
    TOTAL_MARKET_VALUE,
    TOTAL_EQUITY,
    NET_VALUE,
    TOTAL_RETURN,
    YIELD,
    PNL,
    BOTTOM_NET_VALUE,
};

// A quotient that is never infinite or NaN: the DOUBLE null instead.
double ratioOrNull(double numerator, double denominator) {
    // Handles a zero base up front; the finite test below catches overflow and NaN.
    if (denominator == 0) return NULL_DOUBLE;
    const double value = numerator / denominator;
    return std::isfinite(value) ? value : NULL_DOUBLE;
}

// Passes a null through, so that a missing net value gives a missing return and not a number.
double minusOne(double value) { return value == NULL_DOUBLE ? NULL_DOUBLE : value - 1; }

}  // namespace

void MarginTradingEngine::getTotalPortfolios(MarginTotalPortfoliosInfo& info, bool realTime) {
    double* v = info.values;
    CreditAccountFigures f = valueAccount();
    const double frozen = frozenOrderCash();
    v[LINE_OF_CREDIT] = config().lineOfCredit;
    v[AVAILABLE_CASH] = f.availableCash;
    v[LAST_DAY_MARGIN_DEBT] = f.lastDayMarginDebt;
    v[LAST_DAY_LENDING_DEBT] = f.lastDaySecuLendingDebt;
    v[MARGIN_SECU_MARKET_VALUE] = f.collateralMarketValue;
    v[MARGIN_DEBT] = f.marginDebt;
    v[LENDING_SELL_VALUE] = f.secuLendingSellValue;
    // What is left of the credit line: 1,000,000 less a margin debt of 300,000 and a lending debt
    // of 200,000 leaves 500,000.
    v[MARGIN_BALANCE] = config().lineOfCredit - f.marginDebt - f.secuLendingDebt;
    v[LENDING_DEBT] = f.secuLendingDebt;
    v[FINANCIAL_FEE] = f.financialFee;
    v[LENDING_FEE] = f.secuLendingFee;
    v[MAINTENANCE_MARGIN] = f.maintenanceRatio();
    v[AVAILABLE_MARGIN_BALANCE] = f.marginGuarantee();
    v[TOTAL_MARKET_VALUE] = f.totalMarketValue();
    // Reads the market value and cash written above, so those entries must be filled first.
    v[TOTAL_EQUITY] = f.totalEquity(v[TOTAL_MARKET_VALUE], v[AVAILABLE_CASH], frozen);
    const double base = netValueBase();
    v[NET_VALUE] = ratioOrNull(v[TOTAL_EQUITY], base);
    v[TOTAL_RETURN] = minusOne(v[NET_VALUE]);
    const TableSP& daily = ledger().portfolios().dailyTable;
    const INDEX n = daily.isNull() ? 0 : daily->rows();
    double last = base;
    if (n >= 1) {
        // The last row of the daily table is the day to compare with, so a settled call has to run
        // before its own row is added.
        last = daily->getColumn(ledger().portfolios().totalEquityCol)->getDouble(n - 1);
        v[YIELD] = minusOne(ratioOrNull(v[TOTAL_EQUITY], last));
        v[PNL] = v[TOTAL_EQUITY] - last;
    } else {
        // With no settled day yet, the day's yield and profit are measured from the base.
        v[YIELD] = v[TOTAL_RETURN];
        v[PNL] = v[TOTAL_EQUITY] - base;
    }
    if (config().hasInitialPosition) {
        const double bottom = computeBottomEquity(!realTime);
        // A bottom equity of zero is a real zero, not a null.
        v[BOTTOM_NET_VALUE] = bottom == 0 ? 0 : ratioOrNull(bottom, account_.initialEquity());
    }
    // These changes add up, so a settled computation should run once per day. Equity equal to the
    // previous day's does not count as a win.
    if (!realTime) {
        if (v[TOTAL_EQUITY] > last) ++ledger().summary().winningDays;
        double netValue = v[NET_VALUE];
        ledger().summary().netValues->appendDouble(&netValue, 1);
        ++ledger().summary().settledDays;
    }
}

void MarginTradingEngine::computePortfoliosHelper(bool realTime, bool dictMode) {
    MarginTotalPortfoliosInfo info;
    getTotalPortfolios(info, realTime);
    ledger().portfolios().setInt(0, clock().tradeDate(), realTime, dictMode);
    // PNL + 1 is 19, so columns 1 to 19 are filled; the bottom value is left for later because
    // column 20 comes between.
    for (int i = 0; i < PNL + 1; ++i) ledger().portfolios().setDouble(i + 1, info.values[i], realTime, dictMode);
    CreditAccountFigures f = valueAccount();
    ledger().portfolios().setDouble(20, account_.lendingSellBalance() + f.frozenDividendCash, realTime, dictMode);
    // The columns from here on are optional and shift: the benchmark price is in 21 without an
    // initial position and in 22 with one, its net value right after it.
    int next = 21;
    if (config().hasInitialPosition) ledger().portfolios().setDouble(next++, info.values[BOTTOM_NET_VALUE], realTime, dictMode);
    if (!realTime && ledger().summary().hasBenchmark) {
        ledger().portfolios().setDouble(next++, lastPrice(config().benchmark), realTime, dictMode);
        ledger().portfolios().setDouble(next, computeBenchmarkNV(-1.0), realTime, dictMode);
    }
}

ConstantSP MarginTradingEngine::computeRealTimeTotalPortfolios() {
    return callbackMode().answerQuery(
        [&] {
            // The dictionary form is chosen when the engine was created by the backtester.
            computePortfoliosHelper(true, config().createdByBacktester);
            return ledger().portfolios().getRealTimeResult();
        },
        [&] { return getTotalPortfoliosByJIT(); });
}

ConstantSP MarginTradingEngine::getReturnSummary(Heap* heap) {
    ReturnSummary record;
    // An open day has no settled net value yet, so its current figures are passed in the record.
    if (ledger().summary().dayOpen) {
        record.includeCurrentDay = true;
        record.currentNetValue = computeNetValue();
        record.currentBenchmarkNetValue = computeBenchmarkNV(-1.0);
    }
    calcReturnSummary(heap, record, true);
    const std::vector<Field>& fields =
        config().hasInitialPosition ? marginReturnSummaryBottomFields() : marginReturnSummaryFields();
    // The values streamed below must follow the order of the chosen field list, with the two
    // bottom returns last.
    OTableStream stream = getReturnSummaryHelper(fields, record, false);
    stream.setValue(record.benchmarkReturn)
        .setValue(record.turnoverRate)
        .setValue(record.dailyWinningRate)
        .setValue(record.totalFee)
        .setValue(record.financialFee)
        .setValue(record.secuLendingFee);
    if (config().hasInitialPosition) stream.setValue(record.bottomRet).setValue(record.bottomExcessRet);
    return stream.getTable();
}

}  // namespace BacktestPlugin
}  // namespace krv
