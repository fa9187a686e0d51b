// The valuation of a securities credit account: one pass over the three
// position maps, in map order, at the symbols' last prices, yields every
// figure the order checks, the maintenance ratio, the daily rows and the
// portfolio row read. Each figure is its own running sum, so it equals the
// separate sum over its map. Also the daily accrual of interest and fees.
#pragma once

#include <string>

#include "krv/exceptions.h"

#include "Margin/MarginRules.h"
#include "PositionLedger.h"
#include "PositionMargin.h"

namespace krv {
namespace BacktestPlugin {

// The three position books of a credit account.
struct CreditPositions {
    PositionMap<CollateralPosition> collateral;
    PositionMap<MarginBuyPosition> marginBuy;
    PositionMap<SecuLendingPosition> secuLending;
};

struct CreditAccountFigures {
    double shortfalls = 0;                     // cash shortfalls of all positions
    double availableCash = 0;                  // cash - shortfalls
    double cashWithFunds = 0;                  // cash + frozen funds - shortfalls
    double lastDayMarginDebt = 0;
    double lastDaySecuLendingDebt = 0;
    double collateralMarketValue = 0;          // (held + bonus) x p
    double marginDebt = 0;                     // debt + unfinished balance
    double secuLendingSellValue = 0;
    double secuLendingDebt = 0;
    double financialFee = 0;                   // accrued interest
    double secuLendingFee = 0;                 // accrued lending fee
    double marginBuyMarketValue = 0;
    double marginBuyNetValue = 0;              // market value less debt
    double secuLendingNetValue = 0;            // sale value less market value
    double collateralMargin = 0;
    double marginBuyMargin = 0;
    double secuLendingMargin = 0;
    double frozenDividendCash = 0;
    double marginBuyLotBalance = 0;            // sum of open batches' price x qty
    double marginBuyHeldValue = 0;             // (lots + bonus) x p
    double marginBuyUnfinished = 0;
    double secuLendingUnfinished = 0;
    double secuLendingLotValue = 0;            // lent qty x p

    double totalDebtWithInterestAndFee() const {
        return (marginDebt + financialFee) + (secuLendingDebt + secuLendingFee);
    }
    double collateralMarginBuyMarketValue() const { return collateralMarketValue + marginBuyMarketValue; }
    double totalMarketValue() const { return collateralMarketValue + marginBuyNetValue + secuLendingNetValue; }
    // a + b + c less the accrued interest and lending fees.
    double totalEquity(double a, double b, double c) const { return a + b + c - financialFee - secuLendingFee; }
    double marginGuarantee() const { return cashWithFunds + collateralMargin + marginBuyMargin + secuLendingMargin; }
    // Assets over liabilities; 1000 when the liabilities are within the tolerance of 0.
    double maintenanceRatio() const {
        double assets = cashWithFunds + collateralMarketValue + marginBuyHeldValue + secuLendingSellValue;
        double liabilities = (financialFee + marginBuyUnfinished + marginBuyLotBalance) +
                             (secuLendingFee + secuLendingUnfinished + secuLendingLotValue);
        return nearlyEqual(liabilities, 0) ? MAINTENANCE_NO_LIABILITY : assets / liabilities;
    }
};

// Which book a position is in, for the price lookup.
enum CreditBook { COLLATERAL_BOOK, MARGIN_BUY_BOOK, LENDING_BOOK };

// A position with nothing to value: every figure it adds is 0, so the pass
// skips its sums (the price is still looked up, and still refuses). One with
// a dividend cycle or a close in progress is never idle.
inline bool idleBase(const AbstractMarginPosition& p) {
    return p.insufficientCash == 0 && p.dividendCash == 0 && p.dividendRecordQty == 0 && p.unfinishedCloseQty == 0;
}
inline bool idlePosition(const CollateralPosition& p) {
    return idleBase(p) && p.positionQty == 0 && p.frozenQty == 0 && p.todayRecord.qty == 0 &&
           p.earlierRecords().empty();
}
inline bool idlePosition(const MarginBuyPosition& p) {
    return idleBase(p) && p.frozenQty == 0 && p.debt == 0 && p.unfinishedBalance == 0 && p.accruedInterest == 0 &&
           p.lastDayBalance == 0 && p.lots().empty();
}
inline bool idlePosition(const SecuLendingPosition& p) {
    return idleBase(p) && p.unfinishedBalance == 0 && p.accruedFee == 0 && p.lastDayBalance == 0 &&
           p.lots().empty();
}

// The figures of the account with `cash` and frozen funds `funds`;
// price(book, index in the book, symbol) is the symbol's last price and
// throws when there is none, so a position of a symbol never quoted fails
// every priced valuation.
template <class Price>
CreditAccountFigures valueCreditAccount(const CreditPositions& books, double cash, double funds, Price&& price) {
    CreditAccountFigures f;
    double collateralShortfall = 0, marginBuyShortfall = 0, lendingShortfall = 0;
    size_t i = 0;
    for (const auto& entry : books.collateral) {
        const CollateralPosition& pos = *entry.second;
        double p = price(COLLATERAL_BOOK, i++, entry.first);
        if (idlePosition(pos)) continue;
        collateralShortfall += pos.insufficientCash;
        f.frozenDividendCash += pos.dividendCash;
        f.collateralMarketValue += (pos.positionQty + pos.frozenQty) * p;
        f.collateralMargin += pos.computeMargin(p);
    }
    i = 0;
    for (const auto& entry : books.marginBuy) {
        const MarginBuyPosition& pos = *entry.second;
        double p = price(MARGIN_BUY_BOOK, i++, entry.first);
        if (idlePosition(pos)) continue;
        marginBuyShortfall += pos.insufficientCash;
        f.lastDayMarginDebt += pos.lastDayBalance;
        f.marginDebt += pos.debt + pos.unfinishedBalance;
        f.financialFee += pos.accruedInterest;
        f.frozenDividendCash += pos.dividendCash;
        f.marginBuyUnfinished += pos.unfinishedBalance;
        // One pass over the lots; each figure as its single-figure function gives it.
        const CreditLotFigures lots = pos.valueLots(p);
        f.marginBuyLotBalance += lots.balance;
        double value = p * lots.qty;  // computeMarketValue
        f.marginBuyMarketValue += value;
        f.marginBuyNetValue += value - pos.debt;
        f.marginBuyMargin += lots.margin;
        f.marginBuyHeldValue += lots.qty * p;
    }
    i = 0;
    for (const auto& entry : books.secuLending) {
        const SecuLendingPosition& pos = *entry.second;
        double p = price(LENDING_BOOK, i++, entry.first);
        if (idlePosition(pos)) continue;
        lendingShortfall += pos.insufficientCash;
        f.lastDaySecuLendingDebt += pos.lastDayBalance;
        f.secuLendingFee += pos.accruedFee;
        f.secuLendingUnfinished += pos.unfinishedBalance;
        const CreditLotFigures lots = pos.valueLots(p);
        f.secuLendingSellValue += lots.balance;
        f.secuLendingDebt += p * lots.qty + pos.unfinishedBalance;  // computeDebt
        f.secuLendingNetValue += lots.tradeValue;
        f.secuLendingMargin += lots.margin;
        f.secuLendingLotValue += lots.qty * p;
    }
    f.shortfalls = collateralShortfall + marginBuyShortfall + lendingShortfall;
    f.availableCash = cash - f.shortfalls;
    f.cashWithFunds = cash + funds - f.shortfalls;
    return f;
}

// One calendar day of the account: shortfalls paid from cash, interest on
// margin debt, fees on lent shares at their last price, shortfalls growing at
// the position's rate. Adds the day's interest and fees to the two totals.
template <class Price>
void accrueCreditDay(const CreditPositions& books, double& cash, double& totalInterest, double& totalLendingFee,
                     Price&& price) {
    for (const auto& entry : books.collateral) entry.second->updateInsufficientCash(cash);
    for (const auto& entry : books.marginBuy) {
        entry.second->updateInterest(totalInterest);
        entry.second->updateInsufficientCash(cash);
    }
    size_t i = 0;
    for (const auto& entry : books.secuLending) {
        SecuLendingPosition& pos = *entry.second;
        pos.updateShortFee(price(LENDING_BOOK, i++, entry.first), totalLendingFee);
        pos.updateInsufficientCash(cash);
    }
}

// Refuses a close of `qty` that the margin-buy lots cannot cover, as the
// close itself would, before anything is changed.
inline void requireMarginBuyClose(const MarginBuyPosition& position, long long qty) {
    if (qty <= 0) return;
    position.checkTradable("margin buy");
    if (position.lots().totalQty() < qty) throw RuntimeException("[PLUGIN::BACKTEST] Close position failed.");
}

// The same for a return of `qty` borrowed shares.
inline void requireLendingClose(const SecuLendingPosition& position, long long qty) {
    if (qty <= 0) return;
    position.checkTradable("secu lending");
    if (position.getClosableTotalQty() + position.unfinishedCloseQty < qty)
        throw RuntimeException("[PLUGIN::BACKTEST] Close position failed.");
}

}  // namespace BacktestPlugin
}  // namespace krv
