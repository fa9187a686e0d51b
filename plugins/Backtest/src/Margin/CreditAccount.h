// The valuation of a securities credit account: one pass over the three
// position maps, in map order, at the symbols' last prices, yields every
// figure the order checks, the maintenance ratio, the daily rows and the
// portfolio row read. Each figure is its own running sum, so it equals the
// separate sum over its map. Also the daily accrual of interest and fees.
#pragma once

#include <string>
#include <utility>
#include <vector>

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

    // Moves every summed figure by now - before: a position revalued.
    void moveBy(const CreditAccountFigures& now, const CreditAccountFigures& before) {
        using F = CreditAccountFigures;
        static constexpr double F::*SUMS[] = {
            &F::shortfalls,          &F::lastDayMarginDebt,      &F::lastDaySecuLendingDebt, &F::collateralMarketValue,
            &F::marginDebt,          &F::secuLendingSellValue,   &F::secuLendingDebt,        &F::financialFee,
            &F::secuLendingFee,      &F::marginBuyMarketValue,   &F::marginBuyNetValue,      &F::secuLendingNetValue,
            &F::collateralMargin,    &F::marginBuyMargin,        &F::secuLendingMargin,      &F::frozenDividendCash,
            &F::marginBuyLotBalance, &F::marginBuyHeldValue,     &F::marginBuyUnfinished,    &F::secuLendingUnfinished,
            &F::secuLendingLotValue};
        static_assert(sizeof(SUMS) / sizeof(SUMS[0]) + 2 == sizeof(F) / sizeof(double),
                      "every summed figure moves (all but the two cash figures)");
        for (double F::*field : SUMS) this->*field += now.*field - before.*field;
    }

    // Adds a position's own figures (positionFigures) to the sums, its
    // shortfall to `shortfall`. Each position adds one term to each figure,
    // so this equals adding its terms directly.
    void add(const CreditAccountFigures& own, double& shortfall) {
        using F = CreditAccountFigures;
        static constexpr double F::*SUMS[] = {
            &F::lastDayMarginDebt,   &F::lastDaySecuLendingDebt, &F::collateralMarketValue, &F::marginDebt,
            &F::secuLendingSellValue, &F::secuLendingDebt,       &F::financialFee,          &F::secuLendingFee,
            &F::marginBuyMarketValue, &F::marginBuyNetValue,     &F::secuLendingNetValue,   &F::collateralMargin,
            &F::marginBuyMargin,     &F::secuLendingMargin,      &F::frozenDividendCash,    &F::marginBuyLotBalance,
            &F::marginBuyHeldValue,  &F::marginBuyUnfinished,    &F::secuLendingUnfinished, &F::secuLendingLotValue};
        static_assert(sizeof(SUMS) / sizeof(SUMS[0]) + 3 == sizeof(F) / sizeof(double),
                      "every summed figure is added (all but the shortfalls and the two cash figures)");
        shortfall += own.shortfalls;
        for (double F::*field : SUMS) this->*field += own.*field;
    }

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

// What one position adds to the account's figures at price p; `shortfall`
// takes its cash shortfall (the pass sums them by book).
inline void addPositionFigures(CreditAccountFigures& f, double& shortfall, const CollateralPosition& pos, double p) {
    shortfall += pos.insufficientCash;
    f.frozenDividendCash += pos.dividendCash;
    f.collateralMarketValue += (pos.positionQty + pos.frozenQty) * p;
    f.collateralMargin += pos.computeMargin(p);
}

inline void addPositionFigures(CreditAccountFigures& f, double& shortfall, const MarginBuyPosition& pos, double p) {
    shortfall += pos.insufficientCash;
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

inline void addPositionFigures(CreditAccountFigures& f, double& shortfall, const SecuLendingPosition& pos, double p) {
    shortfall += pos.insufficientCash;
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

// The figures one position adds on its own (its shortfall in `shortfalls`).
template <class P>
CreditAccountFigures positionFigures(const P& pos, double p) {
    CreditAccountFigures f;
    if (!idlePosition(pos)) addPositionFigures(f, f.shortfalls, pos, p);
    return f;
}

// Each position's own figures, kept between full passes so that an order's
// checks revalue only the positions changed since (a trade, a new price)
// and move the totals by the difference, instead of valuing every position.
// A full pass resets the totals to the exact sums; in between they agree
// with them to rounding.
struct CreditValuationCache {
    struct Slot {
        CreditAccountFigures own;
        double price = 0;     // the symbol's last price, when `priced`
        bool priced = false;  // kept here by every price change since valued
        bool dirty = false;   // listed in `dirty`
    };
    std::vector<Slot> slots[3];                 // by book and position index
    std::vector<std::pair<int, size_t>> dirty;  // slots to revalue
    CreditAccountFigures totals;                // cash figures left unset
    bool stale = true;                          // a full pass is needed
    bool exact = false;                         // totals are a full pass's, nothing changed since

    // The totals when they are the last full pass's and nothing changed since.
    bool exactTotals() const { return exact && !stale && dirty.empty(); }

    void mark(int book, size_t index) {
        std::vector<Slot>& s = slots[book];
        if (s.size() <= index) s.resize(index + 1);
        if (s[index].dirty) return;
        s[index].dirty = true;
        dirty.emplace_back(book, index);
    }
    void markAll() { stale = true; }
};

// The figures of the account with `cash` and frozen funds `funds`;
// price(book, index in the book, symbol) is the symbol's last price and
// throws when there is none, so a position of a symbol never quoted fails
// every priced valuation. With `cache`, each position's own figures are
// kept and the totals reset.
template <class Price>
CreditAccountFigures valueCreditAccount(const CreditPositions& books, double cash, double funds, Price&& price,
                                        CreditValuationCache* cache = nullptr) {
    CreditAccountFigures f;
    double shortfalls[3] = {0, 0, 0};
    const auto pass = [&](int book, const auto& map) {
        size_t i = 0;
        if (cache != nullptr) cache->slots[book].resize(map.size());
        for (const auto& entry : map) {
            const size_t index = i++;
            const auto& pos = *entry.second;
            double p = price(book, index, entry.first);
            if (cache != nullptr) {
                // The position is valued once: its own figures are kept and added.
                CreditValuationCache::Slot& slot = cache->slots[book][index];
                slot.own = positionFigures(pos, p);
                slot.price = p;
                slot.priced = true;
                slot.dirty = false;
                if (!idlePosition(pos)) f.add(slot.own, shortfalls[book]);
                continue;
            }
            if (idlePosition(pos)) continue;
            addPositionFigures(f, shortfalls[book], pos, p);
        }
    };
    pass(COLLATERAL_BOOK, books.collateral);
    pass(MARGIN_BUY_BOOK, books.marginBuy);
    pass(LENDING_BOOK, books.secuLending);
    f.shortfalls = shortfalls[COLLATERAL_BOOK] + shortfalls[MARGIN_BUY_BOOK] + shortfalls[LENDING_BOOK];
    if (cache != nullptr) {
        cache->totals = f;
        cache->dirty.clear();
        cache->stale = false;
        cache->exact = true;
    }
    f.availableCash = cash - f.shortfalls;
    f.cashWithFunds = cash + funds - f.shortfalls;
    return f;
}

// One calendar day of the account: shortfalls paid from cash, interest on
// margin debt, fees on lent shares at their last price, shortfalls growing at
// the position's rate. Adds the day's interest and fees to the two totals.
// With `releaseReservations` (a day end), the same pass frees what unfinished
// orders held (closing quantities, reserved credit), which the accrual does
// not read.
template <class Price>
void accrueCreditDay(const CreditPositions& books, double& cash, double& totalInterest, double& totalLendingFee,
                     Price&& price, bool releaseReservations = false) {
    for (const auto& entry : books.collateral) {
        if (releaseReservations) entry.second->unfinishedCloseQty = 0;
        entry.second->updateInsufficientCash(cash);
    }
    for (const auto& entry : books.marginBuy) {
        if (releaseReservations) entry.second->clearUnfinishedTrade();
        entry.second->updateInterest(totalInterest);
        entry.second->updateInsufficientCash(cash);
    }
    size_t i = 0;
    for (const auto& entry : books.secuLending) {
        SecuLendingPosition& pos = *entry.second;
        if (releaseReservations) pos.clearUnfinishedTrade();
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
