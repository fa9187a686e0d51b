// The options account's money: only written options carry margin (by the
// rule of their underlying asset type), bought options count at market value;
// available cash, equity, the portfolio rows and initial positions.
#include "Derivatives/OptionEngine.h"
#include "krv/scalar.h"

namespace krv {
namespace BacktestPlugin {

// Values the options account and writes its portfolio rows. The written margin is summed over the
// short positions and kept in writtenMargin_, which holdingChanged adjusts inside a holdings scope
// and holdingsChanged discards. Available cash is the account's cash less that margin and the
// reserved margin, with the futures result and margin from the shared AccountInfo. Equity adds the
// margin back, together with the long market value, the short floating result and the frozen cash.
// The reporting methods open a scope and discard the sum first, so one walk serves all their
// reads.
double OptionBacktestEngine::computeShortRealTimeMargin() const {
    if (writtenMargin_.valid && account().inHoldingsScope()) return writtenMargin_.sum;
    double sum = 0;
    // A flat entry (made by a query) holds no margin and needs no prices.
    for (const auto& entry : account().shorts())
        if (entry.second->positionQty() != 0)
            sum += computeOptionMargin(*entry.second, entry.first, entry.second->positionQty());
    writtenMargin_ = {true, sum};
    return sum;
}

// Must be called after the position has changed, because positionQty is read as the new quantity.
// Going from 3 to 5 written contracts takes off the margin of 3 and adds the margin of 5. Long
// positions carry no margin and are skipped.
void OptionBacktestEngine::holdingChanged(const OptionPosition& p, bool isLong, long long oldQty, double) {
    if (isLong || !writtenMargin_.valid || !account().inHoldingsScope() || oldQty == p.positionQty()) return;
    if (lastPrices().count(p.symbol()) == 0 || underlyingPrices.count(p.symbol()) == 0) {
        // Without prices the next read walks and refuses as before.
        writtenMargin_.valid = false;
        return;
    }
    // A side that was or becomes flat counts as 0 without asking the margin model.
    const double before = oldQty != 0 ? computeOptionMargin(p, p.symbol(), oldQty) : 0.0;
    const double after = p.positionQty() != 0 ? computeOptionMargin(p, p.symbol(), p.positionQty()) : 0.0;
    writtenMargin_.sum += after - before;
}

double OptionBacktestEngine::computeShortPreDeductedMargin() const { return account().reservedShort(); }

double OptionBacktestEngine::computeBuyOpenFrozenCash() const { return account().reservedTaken(); }

// positionValue is price times quantity before multiplier and trade unit. Two contracts held at
// 0.5 have a value of 1.0; at a last price of 0.6 and a multiplier of 10000 with trade unit 1, a
// long gains (1.2 - 1.0) * 10000 = 2000 and a short loses the same.
double OptionBacktestEngine::computeFloatingPnl(bool withLong) const {
    double sum = 0;
    if (withLong)
        for (const auto& entry : account().longs()) {
            const OptionPosition& p = *entry.second;
            sum += (p.positionQty() * lastPriceOf(p) - p.positionValue()) * p.terms().multiplier *
                   p.terms().tradeUnit;
        }
    for (const auto& entry : account().shorts()) {
        const OptionPosition& p = *entry.second;
        sum += (p.positionValue() - p.positionQty() * lastPriceOf(p)) * p.terms().multiplier *
               p.terms().tradeUnit;
    }
    return sum;
}

// Long positions only. Written options enter equity through their floating result, not through a
// negative market value.
double OptionBacktestEngine::computeTotalMarketValue() const {
    double sum = 0;
    for (const auto& entry : account().longs()) {
        const OptionPosition& p = *entry.second;
        sum += p.terms().multiplier * p.terms().tradeUnit * (p.positionQty() * lastPriceOf(p));
    }
    return sum;
}

void OptionBacktestEngine::updateAccountCash() const {
    accountInfo()->optionMargin = computeShortPreDeductedMargin() + computeShortRealTimeMargin();
}

// Refreshes optionMargin before reading it. Cash 100000, option margin 20000, futures result 500
// and futures margin 5000 give 75500.
double OptionBacktestEngine::getEnableCashHelper() {
    updateAccountCash();
    const AccountInfo& a = *accountInfo();
    return a.cash - a.optionMargin + a.futuresPnl - a.futuresMargin;
}

// Available cash, the margin, the long options' value, the written options'
// floating result and the cash that open buy-open orders took at hand-over.
double OptionBacktestEngine::totalEquity() {
    // The margin that getEnableCashHelper took off is added back below, so option margin lowers
    // available cash but not equity.
    const double cash = getEnableCashHelper();
    const double margin = computeShortRealTimeMargin() + computeShortPreDeductedMargin();
    return cash + margin + computeTotalMarketValue() + computeFloatingPnl(false) + computeBuyOpenFrozenCash();
}

// The cast is needed because totalEquity is not const. Zero initial capital gives a quotient that
// is not finite, which finiteOrNull handles.
double OptionBacktestEngine::computeNetValue() const {
    return finiteOrNull(const_cast<OptionBacktestEngine*>(this)->totalEquity() / initialCapital());
}

void OptionBacktestEngine::computeMaxMarginRatio() {
    // Results read one fresh walk, never sums moved order by order.
    HoldingsScope scope(*this);
    // Called inside the scope, so the next margin read walks the positions and the reads within
    // totalEquity reuse that sum.
    holdingsChanged();
    const double margin = computeShortRealTimeMargin() + computeShortPreDeductedMargin();
    const double equity = totalEquity();
    // Zero equity counts as ratio 0. Negative equity gives a ratio of 0 or less, which cannot
    // raise a maximum that is already 0 or above.
    const double ratio = equity != 0 ? margin / equity : 0;
    if (ratio > ledger().summary().maxMarginRatio) ledger().summary().maxMarginRatio = ratio;
}

// Adds this account's figures to what info already holds, so the caller must start from cleared
// totals.
void OptionBacktestEngine::updateAccountPortfolios(AccountPortfoliosInfo& info) {
    // Results read one fresh walk, never sums moved order by order.
    HoldingsScope scope(*this);
    holdingsChanged();
    updateAccountCash();
    const double margin = computeShortRealTimeMargin() + computeShortPreDeductedMargin();
    const double marketValue = computeTotalMarketValue();
    const double shortFloating = computeFloatingPnl(false);
    info.initialPositionValue += initialPositionValue();
    info.margin += margin;
    info.floatingPnl += computeFloatingPnl(true);
    info.settledAmount += account().realizedPnl();
    info.marketValue += marketValue;
    // Only the short floating result is added, because the long one is already part of
    // marketValue.
    info.heldValue += margin + marketValue + shortFloating;
    // Assigned, not added, unlike the other fields.
    info.optionFloatingPnl = shortFloating;
    info.totalFee += ledger().summary().totalFee;
}

// Fills one portfolio row, daily or real-time. The settle flag matters only together with daily:
// it allows the winning day count and the net value series to grow, so a query changes neither.
void OptionBacktestEngine::computePortfoliosHelper(bool daily, bool toResult, bool settle) {
    // Results read one fresh walk, never sums moved order by order.
    HoldingsScope scope(*this);
    holdingsChanged();
    const double capital = initialCapital();
    const double cash = getEnableCashHelper();
    const double margin = computeShortRealTimeMargin() + computeShortPreDeductedMargin();
    const double floating = computeFloatingPnl(true);
    const double marketValue = computeTotalMarketValue();
    const double equity =
        cash + margin + marketValue + computeFloatingPnl(false) + computeBuyOpenFrozenCash();
    const bool realtime = !daily;
    auto put = [&](int column, double value) { ledger().portfolios().setDouble(column, value, realtime, toResult); };
    ledger().portfolios().setInt(OP_TRADE_DATE, clock().tradeDate(), realtime, toResult);
    put(OP_MARGIN, margin);
    put(OP_FLOATING_PNL, floating);
    put(OP_REALIZED_PNL, account().realizedPnl());
    put(OP_TOTAL_PNL, floating + account().realizedPnl());
    put(OP_TOTAL_MARKET_VALUE, marketValue);
    put(OP_CASH, cash);
    put(OP_TOTAL_EQUITY, equity);
    put(OP_MARGIN_RATIO, equity != 0 ? margin / equity : 0);
    const INDEX n = ledger().portfolios().dailyTable->rows();
    const double netValue = finiteOrNull(equity / capital);
    double pnl = 0;
    double ratio = 0;
    if (n > 0) {
        // The result is measured against the last stored daily row: equity going from 100000 to
        // 101000 gives pnl 1000 and ratio 0.01. A previous equity of 0 gives a null ratio.
        const double prev = ledger().portfolios().dailyTable->getColumn(ledger().portfolios().totalEquityCol)->getDouble(n - 1);
        pnl = equity - prev;
        ratio = prev == 0 ? NULL_DOUBLE : equity / prev - 1;
        if (daily && settle && equity > prev) ++ledger().summary().winningDays;
    } else {
        // With no daily row yet, the initial capital is the reference. Whether a gain then counts
        // as a winning day depends on the account kind.
        pnl = equity - capital;
        ratio = netValue == NULL_DOUBLE ? NULL_DOUBLE : netValue - 1;
        if (daily && settle && pnl > 0 && kindRow().firstSettledDayCanWin) ++ledger().summary().winningDays;
    }
    put(OP_PNL, pnl);
    shareTotals(capital, margin, floating, cash, marketValue, equity, pnl, computeBuyOpenFrozenCash());
    put(OP_NET_VALUE, netValue);
    put(OP_TOTAL_RETURN, netValue == NULL_DOUBLE ? NULL_DOUBLE : netValue - 1);
    put(OP_RATIO, ratio);
    put(OP_TOTAL_FEE, ledger().summary().totalFee);
    if (daily && settle) ledger().summary().netValues->appendDouble(&netValue, 1);
    // The benchmark columns are filled only on daily rows of a standalone account, and the
    // benchmark's price is looked up in lastPrices like that of an option.
    if (daily && !config().isMultiAssetAccount && !config().benchmark.empty()) {
        put(OP_BENCHMARK_CLOSE, getPriceHelper(config().benchmark, lastPrices()));
        put(OP_BENCHMARK_NV, computeBenchmarkNV(-1));
    }
}

ConstantSP OptionBacktestEngine::computeRealTimeTotalPortfolios() {
    return callbackMode().answerQuery(
        [&] {
            // Passing settle as true has no effect here, since each use of it also requires daily.
            computePortfoliosHelper(false, config().createdByBacktester, true);
            return ledger().portfolios().getRealTimeResult();
        },
        [&] { return getTotalPortfoliosByJIT(); });
}

}  // namespace BacktestPlugin
}  // namespace krv
