// Valuation of the stock account at the last prices: market value, floating
// profit and loss, frozen dividend funds, equity and net value, the
// total-portfolios row in its table, dictionary and JIT forms, a position's
// result row and a symbol's profit and loss of the day.
#include "Stock/StockBacktestEngine.h"
#include "engine/BacktestUtilRules.h"
#include "jit/BacktestUtilJIT.h"
#include "krv/exceptions.h"
#include "krv/scalar.h"

namespace krv {
namespace BacktestPlugin {

namespace {

enum PortfolioCol {
    P_TRADE_DATE,
    P_FLOATING_PNL,
    P_REALIZED_PNL,
    P_TOTAL_PNL,
    P_CASH,
    P_MARKET_VALUE,
    P_TOTAL_EQUITY,
    P_NET_VALUE,
    P_TOTAL_RETURN,
    P_RATIO,
    P_PNL,
    P_TOTAL_FEE,
    P_FROZEN_FUNDS,
    P_BENCHMARK_CLOSE,
    P_BENCHMARK_NV,
};

double averagePrice(const StockPositionSide& side) {
    return side.totalOpenQty == 0 ? 0 : side.totalOpenValue / static_cast<double>(side.totalOpenQty);
}

// A position without shares on either side (bonus shares included) has no
// lots: it is worth nothing and floats nothing, whatever its price, so its
// price is not looked up.
bool holdsNothing(const StockPosition& position) {
    const StockPositionData& d = position.getData();
    return d.longSide.positionQty == 0 && d.longSide.extraQty == 0 && d.shortSide.positionQty == 0 &&
           d.shortSide.extraQty == 0;
}

}  // namespace

double StockBacktestEngine::computeTotalMarketValue() const {
    double value = 0;
    for (const auto& entry : stockPositions)
        if (!holdsNothing(*entry.second))
            value += entry.second->computeMarketValue(getPriceHelper(entry.first, lastPrices()));
    return value;
}

double StockBacktestEngine::computeFloatingPnl() const {
    double pnl = 0;
    for (const auto& entry : stockPositions)
        if (!holdsNothing(*entry.second))
            pnl += entry.second->computeFloatingPnl(getPriceHelper(entry.first, lastPrices()));
    return pnl;
}

double StockBacktestEngine::getFrozenDividendCash() const {
    double cash = 0;
    for (const auto& entry : stockPositions) cash += entry.second->getData().longSide.dividendCash;
    return cash;
}

double StockBacktestEngine::openOrderFrozenCash() const {
    double frozen = 0;
    for (const auto& entry : orders().openOrders()) frozen += entry.second.frozenCash;
    return frozen;
}

double StockBacktestEngine::computeNetValue() const {
    const double equity = computeTotalMarketValue() + availableCashOf(*accountInfo) + openOrderFrozenCash();
    return equity / (accountInfo->initialCash + initialPositionValue);
}

void StockBacktestEngine::getTotalPortfolios(StockBondTotalPortfoliosInfo& info, bool realTime, bool countDay) {
    const double frozen = openOrderFrozenCash();
    const double base = accountInfo->initialCash + initialPositionValue;
    const double marketValue = computeTotalMarketValue();
    info.cash = availableCashOf(*accountInfo);
    info.totalMarketValue = marketValue;
    info.totalEquity = marketValue + info.cash + frozen;
    info.netValue = info.totalEquity / base;
    info.totalReturn = info.netValue - 1;
    const TableSP& daily = portfolios.dailyTable;
    const double previous =
        daily->rows() > 0 ? daily->getColumn(portfolios.totalEquityCol)->getDouble(daily->rows() - 1) : base;
    info.ratio = info.totalEquity / previous - 1;
    info.pnl = info.totalEquity - previous;
    if (!realTime && countDay) {
        if (info.pnl > 0) ++summary.winningDays;
        summary.netValues->appendDouble(&info.netValue, 1);
    }
    if (portfoliosShared) {
        MultiPortfoliosData& shared = portfoliosShared->accounts[getAccountString(STOCK, true, false)];
        shared.realizedPnl = settledPnl;
        shared.marketValue = marketValue;
        shared.floatingPnl = computeFloatingPnl();
        // The totals the multi-asset engine adds up over its accounts.
        StrategyPortfoliosData& d = *portfoliosShared;
        d.initialEquity = base;
        d.margin = 0;
        d.floatingPnl = shared.floatingPnl;
        d.realizedPnl = settledPnl;
        d.cash = info.cash;
        d.totalMarketValue = marketValue;
        d.totalEquity = info.totalEquity;
        d.pnl = info.pnl;
        d.frozenFunds = getFrozenDividendCash();
        d.totalFee = summary.totalFee;
    }
}

void StockBacktestEngine::computePortfoliosHelper(bool realTime, bool dictResult, bool countDay) {
    // The benchmark columns come first: an error there counts nothing.
    const bool withBenchmark = !realTime && !config_.isMultiAssetAccount && !config_.benchmark.empty();
    double benchmarkClose = 0;
    double benchmarkNV = 0;
    if (withBenchmark) {
        benchmarkClose = getPriceHelper(config_.benchmark, lastPrices());
        benchmarkNV = computeBenchmarkNV(-1);
    }
    StockBondTotalPortfoliosInfo info;
    getTotalPortfolios(info, realTime, countDay);
    const double floating = computeFloatingPnl();
    PortfoliosData& p = portfolios;
    p.setInt(P_TRADE_DATE, tradeDate, realTime, dictResult);
    p.setDouble(P_FLOATING_PNL, floating, realTime, dictResult);
    p.setDouble(P_REALIZED_PNL, settledPnl, realTime, dictResult);
    p.setDouble(P_TOTAL_PNL, floating + settledPnl, realTime, dictResult);
    p.setDouble(P_CASH, info.cash, realTime, dictResult);
    p.setDouble(P_MARKET_VALUE, info.totalMarketValue, realTime, dictResult);
    p.setDouble(P_TOTAL_EQUITY, info.totalEquity, realTime, dictResult);
    p.setDouble(P_NET_VALUE, info.netValue, realTime, dictResult);
    p.setDouble(P_TOTAL_RETURN, info.totalReturn, realTime, dictResult);
    p.setDouble(P_RATIO, info.ratio, realTime, dictResult);
    p.setDouble(P_PNL, info.pnl, realTime, dictResult);
    p.setDouble(P_TOTAL_FEE, summary.totalFee, realTime, dictResult);
    p.setDouble(P_FROZEN_FUNDS, getFrozenDividendCash(), realTime, dictResult);
    if (withBenchmark) {
        p.setDouble(P_BENCHMARK_CLOSE, benchmarkClose, false, false);
        p.setDouble(P_BENCHMARK_NV, benchmarkNV, false, false);
    }
}

ConstantSP StockBacktestEngine::computeRealTimeTotalPortfolios() {
    if (config_.isJIT) return getTotalPortfoliosByJIT();
    computePortfoliosHelper(true, dictResults(), true);
    return portfolios.getRealTimeResult();
}

ConstantSP StockBacktestEngine::getTotalPortfoliosByJIT() {
    StockBondTotalPortfoliosInfo info;
    getTotalPortfolios(info, true, true);
    Vortan::JITKalvInstance& instance = *jitFields.totalPortfoliosInstance;
    const double floating = computeFloatingPnl();
    setJITInt(instance, P_TRADE_DATE, tradeDate);
    const double values[] = {floating,       settledPnl,  floating + settledPnl, info.cash,
                             info.totalMarketValue, info.totalEquity, info.netValue,
                             info.totalReturn, info.ratio, info.pnl,  summary.totalFee,
                             getFrozenDividendCash()};
    for (int i = 0; i < 12; ++i) setJITDouble(instance, P_FLOATING_PNL + i, values[i]);
    return ConstantSP(jitFields.totalPortfoliosInstance.get());
}

void StockBacktestEngine::updateAccountPortfolios(AccountPortfoliosInfo& accumulator) {
    const double marketValue = computeTotalMarketValue();
    accumulator.initialPositionValue += initialPositionValue;
    accumulator.marketValue += marketValue;
    accumulator.heldValue += marketValue + openOrderFrozenCash();
    accumulator.floatingPnl += computeFloatingPnl();
    accumulator.settledAmount += settledPnl;
    accumulator.totalFee += summary.totalFee;
    accumulator.frozenDividendCash += getFrozenDividendCash();
}

PosResData StockBacktestEngine::preparePosData(const SmartPointer<StockPosition>& position,
                                               const std::string& symbol) const {
    const StockPositionData& data = position->getData();
    const StockPositionSide& l = data.longSide;
    const StockPositionSide& s = data.shortSide;
    return PosResData(dictResults(), symbol, l.lastDayQty, s.lastDayQty, l.positionQty + l.extraQty, averagePrice(l),
                      s.positionQty + s.extraQty, averagePrice(s), l.todayOpenQty, l.todayOpenValue, s.todayOpenQty,
                      s.todayOpenValue);
}

void StockBacktestEngine::calculateBalance(const StockPositionData& data, const double& price, double& pnl,
                                           double& todayPnl) const {
    const StockPositionSide& l = data.longSide;
    const StockPositionSide& s = data.shortSide;
    const double p = price;
    const double p0 = data.lastPrice;
    pnl = static_cast<double>(l.positionQty + l.extraQty) * p - static_cast<double>(l.lastDayQty) * p0 -
          l.todayOpenValue + l.todayCloseValue - static_cast<double>(s.positionQty + s.extraQty) * p +
          static_cast<double>(s.lastDayQty) * p0 + s.todayOpenValue - s.todayCloseValue;
    todayPnl = static_cast<double>(l.todayOpenQty - l.todayCloseQty) * p - l.todayOpenValue + l.todayCloseValue -
               static_cast<double>(s.todayOpenQty - s.todayCloseQty) * p + s.todayOpenValue - s.todayCloseValue;
}

}  // namespace BacktestPlugin
}  // namespace krv
