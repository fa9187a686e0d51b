// Valuation of the stock account at the last prices: market value, floating
// profit and loss, frozen dividend funds, equity and net value, the
// total-portfolios row in its table, dictionary and JIT forms, a position's
// result row and a symbol's profit and loss of the day.
#include "Stock/StockEngine.h"
#include "core/SymbolRules.h"
#include "jit/JitBridge.h"
#include "krv/exceptions.h"
#include "krv/scalar.h"

namespace krv {
namespace BacktestPlugin {

namespace {

// Turns one valuation of the holdings into equity, net value and daily result, and writes them out
// in several forms. valueHoldings supplies market value, floating profit and frozen dividend cash;
// getTotalPortfolios combines them with cash and open orders, and also updates the day counts and
// the shared multi-asset figures. computePortfoliosHelper then writes the table or dictionary row
// and getTotalPortfoliosByJIT the instance, both addressed by these column numbers, so the order
// here must match both layouts. The last two methods work on single positions and change no engine
// state.
enum PortfolioCol {
    P_TRADE_DATE,
    // From here to P_FROZEN_FUNDS the columns must stay adjacent, because the JIT form fills them
    // in a loop by offset.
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
    // The benchmark columns stay last, since they are written only for some rows.
    P_BENCHMARK_CLOSE,
    P_BENCHMARK_NV,
};

// Average over the total opened quantity, not the quantity still held: 300 shares opened for 3000
// give 10. A side with nothing opened gives 0 instead of a division by zero.
double averagePrice(const StockPositionSide& side) {
    return side.totalOpenQty == 0 ? 0 : side.totalOpenValue / static_cast<double>(side.totalOpenQty);
}

}  // namespace

double StockBacktestEngine::openOrderFrozenCash() const {
    double frozen = 0;
    for (const auto& entry : orders().openOrders()) frozen += entry.second.frozenCash;
    return frozen;
}

// Cash tied up in open orders is added to the available cash, so placing an order does not lower
// the net value. With holdings of 600, cash of 500, 100 frozen and a starting value of 1000, the
// result is 1.2.
double StockBacktestEngine::computeNetValue() const {
    const double equity = computeTotalMarketValue() + account_.availableCash() + openOrderFrozenCash();
    return equity / (account_.initialCash() + initialPositionValue());
}

void StockBacktestEngine::getTotalPortfolios(StockBondTotalPortfoliosInfo& info, bool realTime, bool countDay,
                                             const HeldValuation& held) {
    const double frozen = openOrderFrozenCash();
    const double base = account_.initialCash() + initialPositionValue();
    const double marketValue = held.marketValue;
    info.cash = account_.availableCash();
    info.totalMarketValue = marketValue;
    info.totalEquity = marketValue + info.cash + frozen;
    info.netValue = info.totalEquity / base;
    info.totalReturn = info.netValue - 1;
    const TableSP& daily = ledger().portfolios().dailyTable;
    // The comparison is with the last row of the daily table, or the starting value when it is
    // empty, so this must run before today's row is added. From a base of 1000, a first equity of
    // 1020 gives pnl 20 and ratio 0.02; a next day at 1010 gives pnl -10, while netValue is still
    // 1.01.
    const double previous =
        daily->rows() > 0 ? daily->getColumn(ledger().portfolios().totalEquityCol)->getDouble(daily->rows() - 1) : base;
    info.ratio = info.totalEquity / previous - 1;
    info.pnl = info.totalEquity - previous;
    // Real-time queries must not count, or repeated calls within a day would add winning days and
    // net values. A day with a pnl of exactly 0 is not a winning day.
    if (!realTime && countDay) {
        if (info.pnl > 0) ++ledger().summary().winningDays;
        ledger().summary().netValues->appendDouble(&info.netValue, 1);
    }
    if (portfoliosShared()) {
        MultiPortfoliosData& shared = portfoliosShared()->accounts[getAccountString(STOCK, true, false)];
        shared.realizedPnl = settledPnl();
        shared.marketValue = marketValue;
        shared.floatingPnl = held.floatingPnl;
        // The totals the multi-asset engine adds up over its accounts.
        StrategyPortfoliosData& d = *portfoliosShared();
        // The fields are assigned, not added to, so valuing the account again replaces its earlier
        // figures.
        d.initialEquity = base;
        d.margin = 0;
        d.floatingPnl = shared.floatingPnl;
        d.realizedPnl = settledPnl();
        d.cash = info.cash;
        d.totalMarketValue = marketValue;
        d.totalEquity = info.totalEquity;
        d.pnl = info.pnl;
        d.frozenFunds = held.frozenDividendCash;
        d.totalFee = ledger().summary().totalFee;
    }
}

void StockBacktestEngine::computePortfoliosHelper(bool realTime, bool dictResult, bool countDay,
                                                  const HeldValuation* valued) {
    // The benchmark columns come first: an error there counts nothing.
    const bool withBenchmark = !realTime && !config().isMultiAssetAccount && !config().benchmark.empty();
    double benchmarkClose = 0;
    double benchmarkNV = 0;
    if (withBenchmark) {
        benchmarkClose = getPriceHelper(config().benchmark, lastPrices());
        benchmarkNV = computeBenchmarkNV(-1);
    }
    // A caller that has already valued the holdings passes the result in, which avoids doing it
    // twice.
    const HeldValuation held = valued != nullptr ? *valued : valueHoldings();
    StockBondTotalPortfoliosInfo info;
    getTotalPortfolios(info, realTime, countDay, held);
    const double floating = held.floatingPnl;
    PortfoliosData& p = ledger().portfolios();
    p.setInt(P_TRADE_DATE, clock().tradeDate(), realTime, dictResult);
    p.setDouble(P_FLOATING_PNL, floating, realTime, dictResult);
    p.setDouble(P_REALIZED_PNL, settledPnl(), realTime, dictResult);
    p.setDouble(P_TOTAL_PNL, floating + settledPnl(), realTime, dictResult);
    p.setDouble(P_CASH, info.cash, realTime, dictResult);
    p.setDouble(P_MARKET_VALUE, info.totalMarketValue, realTime, dictResult);
    p.setDouble(P_TOTAL_EQUITY, info.totalEquity, realTime, dictResult);
    p.setDouble(P_NET_VALUE, info.netValue, realTime, dictResult);
    p.setDouble(P_TOTAL_RETURN, info.totalReturn, realTime, dictResult);
    p.setDouble(P_RATIO, info.ratio, realTime, dictResult);
    p.setDouble(P_PNL, info.pnl, realTime, dictResult);
    p.setDouble(P_TOTAL_FEE, ledger().summary().totalFee, realTime, dictResult);
    p.setDouble(P_FROZEN_FUNDS, held.frozenDividendCash, realTime, dictResult);
    if (withBenchmark) {
        // The real-time flag is a plain false because withBenchmark already excludes real-time
        // rows.
        p.setDouble(P_BENCHMARK_CLOSE, benchmarkClose, false, false);
        p.setDouble(P_BENCHMARK_NV, benchmarkNV, false, false);
    }
}

ConstantSP StockBacktestEngine::computeRealTimeTotalPortfolios() {
    return callbackMode().answerQuery(
        [&] {
            // countDay is true here but has no effect, since getTotalPortfolios counts a day only
            // when realTime is false.
            computePortfoliosHelper(true, dictResults(), true);
            return ledger().portfolios().getRealTimeResult();
        },
        [&] { return getTotalPortfoliosByJIT(); });
}

ConstantSP StockBacktestEngine::getTotalPortfoliosByJIT() {
    const HeldValuation held = valueHoldings();
    StockBondTotalPortfoliosInfo info;
    getTotalPortfolios(info, true, true, held);
    Vortan::JITKalvInstance& instance = *jitFields.totalPortfoliosInstance;
    const double floating = held.floatingPnl;
    setJITInt(instance, P_TRADE_DATE, clock().tradeDate());
    // The order must follow PortfolioCol from P_FLOATING_PNL on: entry 4, the market value, lands
    // in column 1 + 4 = 5, which is P_MARKET_VALUE. A new entry also needs the loop bound of 12
    // changed.
    const double values[] = {floating,       settledPnl(), floating + settledPnl(), info.cash,
                             info.totalMarketValue, info.totalEquity, info.netValue,
                             info.totalReturn, info.ratio, info.pnl,  ledger().summary().totalFee,
                             held.frozenDividendCash};
    for (int i = 0; i < 12; ++i) setJITDouble(instance, P_FLOATING_PNL + i, values[i]);
    // Each query refills this one instance, so a result kept from an earlier query shows the newer
    // values.
    return ConstantSP(jitFields.totalPortfoliosInstance.get());
}

// Adds this account's figures to what the accumulator holds, so the caller starts from a cleared
// one and calls once per account and round.
void StockBacktestEngine::updateAccountPortfolios(AccountPortfoliosInfo& accumulator) {
    const HeldValuation held = valueHoldings();
    accumulator.initialPositionValue += initialPositionValue();
    accumulator.marketValue += held.marketValue;
    // Includes the cash frozen in open orders but not the available cash.
    accumulator.heldValue += held.marketValue + openOrderFrozenCash();
    accumulator.floatingPnl += held.floatingPnl;
    accumulator.settledAmount += settledPnl();
    accumulator.totalFee += ledger().summary().totalFee;
    accumulator.frozenDividendCash += held.frozenDividendCash;
}

PosResData StockBacktestEngine::preparePosData(const StockPosition& position, const std::string& symbol) const {
    const StockPositionData& data = position.getData();
    const StockPositionSide& l = data.longSide;
    const StockPositionSide& s = data.shortSide;
    return PosResData(dictResults(), symbol, l.lastDayQty, s.lastDayQty, l.positionQty + l.extraQty, averagePrice(l),
                      s.positionQty + s.extraQty, averagePrice(s), l.todayOpenQty, l.todayOpenValue, s.todayOpenQty,
                      s.todayOpenValue);
}

// The long side is the value now, less yesterday's holding at data.lastPrice, less today's
// purchases, plus today's sales; the short side has the signs reversed. Take 100 held overnight at
// 10, 100 bought for 1100, 50 sold for 600 and a price of 12: pnl is 1800 - 1000 - 1100 + 600 =
// 300.
void StockBacktestEngine::calculateBalance(const StockPositionData& data, const double& price, double& pnl,
                                           double& todayPnl) const {
    const StockPositionSide& l = data.longSide;
    const StockPositionSide& s = data.shortSide;
    const double p = price;
    const double p0 = data.lastPrice;
    pnl = static_cast<double>(l.positionQty + l.extraQty) * p - static_cast<double>(l.lastDayQty) * p0 -
          l.todayOpenValue + l.todayCloseValue - static_cast<double>(s.positionQty + s.extraQty) * p +
          static_cast<double>(s.lastDayQty) * p0 + s.todayOpenValue - s.todayCloseValue;
    // Counts today's trades alone, leaving out the overnight holding and extraQty. In the same
    // example it is 50 * 12 - 1100 + 600 = 100.
    todayPnl = static_cast<double>(l.todayOpenQty - l.todayCloseQty) * p - l.todayOpenValue + l.todayCloseValue -
               static_cast<double>(s.todayOpenQty - s.todayCloseQty) * p + s.todayOpenValue - s.todayCloseValue;
}

}  // namespace BacktestPlugin
}  // namespace krv
