/*
 * Stateless functions turn an account's running totals into equity, margin ratio and turnover.
 * Margin and fees are negated as they leave Pnl, so subtracting the stored margin adds a negative
 * one back. A zero divisor is caught first and gives a fallback value.
 */
#include "Crypto/CryptoTypes.h"
#include "krv/types.h"

namespace krv {
namespace BacktestPlugin {

Equity calcEquity(const Pnl& p, Dec reservedCash, Dec initialCash, Dec previous, bool spot) {
    Equity e;
    if (initialCash == Dec(0)) return e;
    const Dec cash = p.cash + reservedCash;
    e.margin = -p.margin;
    e.floatingPnl = p.floatingPnl;
    e.realizedPnl = p.realizedPnl;
    e.marketValue = p.marketValue;
    e.totalPnl = e.floatingPnl + e.realizedPnl;
    e.cash = cash;
    // With cash 800, margin -200 and no market value this is 1000.
    e.totalEquity = (cash - p.margin) + e.marketValue;
    if (!spot) e.totalEquity = e.totalEquity + e.floatingPnl;
    e.marginRatio = e.totalEquity == Dec(0) ? 0.0 : (e.margin / e.totalEquity).toDouble();
    e.netValue = (e.totalEquity / initialCash).toDouble();
    e.totalReturn = e.netValue - 1.0;
    e.totalFee = -p.fees;
    e.totalFundingFee = -p.funding;
    e.pnl = e.totalEquity - previous;
    e.ratio = previous == Dec(0) ? NULL_DOUBLE : (e.totalEquity / previous).toDouble() - 1.0;
    return e;
}

double marginRatioOf(const Pnl& p) {
    const Dec denominator = (p.cash + p.floatingPnl) - p.margin;
    return denominator == Dec(0) ? 0.0 : ((-p.margin) / denominator).toDouble();
}

bool maintenanceBreached(const Pnl& p, Dec rate) {
    if (rate <= Dec(0)) return false;
    // At rate 0.75 and margin -200 the limit is -150, so cash plus floating P&L of -160 breaches
    // it.
    return p.cash + p.floatingPnl < p.margin * rate;
}

double turnoverOf(const std::unordered_set<std::string>& previous, const std::unordered_set<std::string>& today) {
    if (previous.empty()) return 0.0;
    size_t fresh = 0;
    for (const std::string& s : today)
        if (previous.count(s) == 0) ++fresh;
    // Against {A, B}, a day of {A, C, D} gives 2 / 2 = 1.0; dropped symbols do not count.
    return static_cast<double>(fresh) / static_cast<double>(previous.size());
}

}  // namespace BacktestPlugin
}  // namespace krv
