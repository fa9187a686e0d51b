// The return summary of an account: statistics of the daily net-value series
// (and of the benchmark's) computed with the engine's built-in functions, and
// the first columns of the one-row result.
//
// No figure is ever infinite or NaN: a division by a zero base gives the
// DOUBLE null instead.
#include <cmath>

#include "engine/BacktestEngine.h"
#include "krv/exceptions.h"
#include "krv/util.h"

namespace krv {
namespace BacktestPlugin {

namespace {

constexpr double TRADING_DAYS = 252.0;
constexpr double SQRT_TRADING_DAYS = 15.874507866387544;

double finiteOrNull(double value) { return std::isfinite(value) ? value : NULL_DOUBLE; }

double scalarOf(const ConstantSP& value) {
    if (!value || value->isNull()) return NULL_DOUBLE;
    return value->getDouble();
}

bool isNullDouble(double value) { return value == NULL_DOUBLE; }

// A copy of `series` with room for one more value.
VectorSP copyWithRoom(const VectorSP& series) {
    const INDEX n = series->size();
    VectorSP copy = Util::createVector(DT_DOUBLE, n, n + 1);
    for (INDEX i = 0; i < n; ++i) copy->setDouble(i, series->getDouble(i));
    return copy;
}

void appendValue(const VectorSP& series, double value) {
    series->appendDouble(&value, 1);
}

}  // namespace

double BacktestEngine::calcAnnualReturn(double netValue, int days) {
    return finiteOrNull(std::pow(netValue, TRADING_DAYS / days) - 1);
}

ConstantSP BacktestEngine::calcVolatility(Heap* heap, const KalveroFunctions& functions, const VectorSP& values) {
    values->setTemporary(false);
    ConstantSP deltas = functions.call(heap, FUNC_DELTAS, {values});
    ConstantSP previous = functions.call(heap, FUNC_PREV, {values});
    return functions.call(heap, FUNC_RATIO, {deltas, previous});
}

void BacktestEngine::calcReturnSummary(Heap* heap, ReturnSummary& result, bool withFees) {
    VectorSP nv = copyWithRoom(ledger().summary().netValues);
    VectorSP bnv = copyWithRoom(ledger().summary().benchmarkNetValues);
    int n = ledger().summary().settledDays;
    if (result.includeCurrentDay) {
        appendValue(nv, result.currentNetValue);
        appendValue(bnv, result.currentBenchmarkNetValue);
        ++n;
    }
    if (n == 0) return;
    if (nv->size() <= n) {
        throw RuntimeException("[PLUGIN::BACKTEST] Fatal error occurs in computing return summary: " +
                               std::to_string(nv->size()) + " net values for " + std::to_string(n) + " days.");
    }

    result.dailyWinningRate =
        ledger().summary().countedDays == 0 ? 0.0 : static_cast<double>(ledger().summary().winningDays) / ledger().summary().countedDays;
    result.maxMarginRatio = ledger().summary().maxMarginRatio;
    if (ledger().summary().turnoverDays > 0) result.turnoverRate = ledger().summary().turnoverSum / ledger().summary().turnoverDays;

    const double last = nv->getDouble(n);
    result.totalReturn = finiteOrNull(last - 1);
    result.annualReturn = calcAnnualReturn(last, n);

    KalveroFunctions functions(heap);
    ConstantSP returns = calcVolatility(heap, functions, nv);
    const double sd = scalarOf(functions.call(heap, FUNC_STD, {returns}));
    const double sk = scalarOf(functions.call(heap, FUNC_SKEW, {returns}));
    const double ku = scalarOf(functions.call(heap, FUNC_KURTOSIS, {returns}));
    if (!isNullDouble(sd) && sd > 0) {
        result.annualVolatility = finiteOrNull(sd * SQRT_TRADING_DAYS);
        result.sharpeRatio = isNullDouble(result.annualReturn) || isNullDouble(result.annualVolatility)
                                 ? NULL_DOUBLE
                                 : finiteOrNull(result.annualReturn / result.annualVolatility);
    }
    result.annualSkew = isNullDouble(sk) ? 0.0 : finiteOrNull(sk);
    result.annualKur = isNullDouble(ku) ? 0.0 : finiteOrNull(ku);

    ConstantSP peaks = functions.call(heap, FUNC_CUMMAX, {nv});
    peaks->setTemporary(false);
    ConstantSP drops = functions.call(heap, FUNC_RATIO, {functions.call(heap, FUNC_SUB, {peaks, nv}), peaks});
    result.maxDrawdown = finiteOrNull(scalarOf(functions.call(heap, FUNC_MAX, {drops})));
    if (!isNullDouble(result.maxDrawdown) && result.maxDrawdown > 0) {
        result.drawdownRatio =
            isNullDouble(result.annualReturn) ? NULL_DOUBLE : finiteOrNull(result.annualReturn / result.maxDrawdown);
    }

    if (withFees) {
        result.totalFee = ledger().summary().totalFee;
        result.financialFee = ledger().summary().financialFee;
        result.secuLendingFee = ledger().summary().secuLendingFee;
        if (config_.hasInitialPosition && ledger().portfolios().dailyTable) {
            // No settled day yet (an open first day): nothing to read, the
            // bottom returns stay 0.
            const INDEX m = ledger().portfolios().dailyTable->rows();
            if (m > 0) {
                const double bottom = ledger().portfolios().dailyTable->getColumn(ledger().portfolios().bottomNetValueCol)->getDouble(m - 1);
                result.bottomRet = finiteOrNull(bottom - 1);
                const double bottomAnnual = finiteOrNull(std::pow(bottom, TRADING_DAYS / m) - 1);
                result.bottomExcessRet = isNullDouble(result.annualReturn) || isNullDouble(bottomAnnual)
                                             ? NULL_DOUBLE
                                             : finiteOrNull(result.annualReturn - bottomAnnual);
            }
        }
    }

    // Without a configured benchmark the series holds only 1.0 (or 1.0 and
    // the 0 of an open day): no benchmark statistics.
    if (!ledger().summary().hasBenchmark || bnv->size() <= n) return;
    const double b = bnv->getDouble(n);
    result.benchmarkReturn = finiteOrNull(b - 1);
    const double benchmarkAnnual = calcAnnualReturn(b, n);
    result.annualExcessReturn = isNullDouble(result.annualReturn) || isNullDouble(benchmarkAnnual)
                                    ? NULL_DOUBLE
                                    : finiteOrNull(result.annualReturn - benchmarkAnnual);
    ConstantSP benchmarkReturns = calcVolatility(heap, functions, bnv);
    const double cov = scalarOf(functions.call(heap, FUNC_COVAR, {returns, benchmarkReturns}));
    const double sdb = scalarOf(functions.call(heap, FUNC_STD, {benchmarkReturns}));
    if (isNullDouble(sdb)) return;
    // Beta is the covariance over the benchmark returns' variance.
    const double variance = sdb * sdb;
    if (isNullDouble(cov) || variance == 0) {
        result.beta = NULL_DOUBLE;
        result.alpha = NULL_DOUBLE;
        return;
    }
    result.beta = finiteOrNull(cov / variance);
    result.alpha = isNullDouble(result.beta) || isNullDouble(result.annualReturn) || isNullDouble(benchmarkAnnual)
                       ? NULL_DOUBLE
                       : finiteOrNull(result.annualReturn - result.beta * benchmarkAnnual);
}

OTableStream BacktestEngine::getReturnSummaryHelper(const std::vector<Field>& fields, const ReturnSummary& result,
                                                    bool withStrategyName) {
    Schema schema;
    schema.setFields(fields, "returnSummary");
    OTableStream stream(schema);
    if (withStrategyName) stream.setValue(std::string("strategy"));
    stream.setValue(result.totalReturn)
        .setValue(result.annualReturn)
        .setValue(result.annualVolatility)
        .setValue(result.annualSkew)
        .setValue(result.annualKur)
        .setValue(result.sharpeRatio)
        .setValue(result.maxDrawdown)
        .setValue(result.drawdownRatio)
        .setValue(result.beta)
        .setValue(result.alpha)
        .setValue(result.annualExcessReturn);
    return stream;
}

}  // namespace BacktestPlugin
}  // namespace krv
