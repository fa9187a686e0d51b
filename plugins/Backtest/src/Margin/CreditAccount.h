// The valuation of a securities credit account: one pass over the three
// position maps, in map order, at the symbols' last prices, yields every
// figure the order checks, the maintenance ratio, the daily rows and the
// portfolio row read. Each figure is its own running sum, so it equals the
// separate sum over its map. Also the daily accrual of interest and fees.
#pragma once

#include <string>
#include <type_traits>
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

// The figures a position of each book adds to, in the order its own
// figures are kept (PositionFigures); the first is its cash shortfall.
using FigureField = double CreditAccountFigures::*;
inline constexpr FigureField COLLATERAL_FIGURES[] = {
    &CreditAccountFigures::shortfalls, &CreditAccountFigures::frozenDividendCash,
    &CreditAccountFigures::collateralMarketValue, &CreditAccountFigures::collateralMargin};
inline constexpr FigureField MARGIN_BUY_FIGURES[] = {
    &CreditAccountFigures::shortfalls,           &CreditAccountFigures::lastDayMarginDebt,
    &CreditAccountFigures::marginDebt,           &CreditAccountFigures::financialFee,
    &CreditAccountFigures::frozenDividendCash,   &CreditAccountFigures::marginBuyUnfinished,
    &CreditAccountFigures::marginBuyLotBalance,  &CreditAccountFigures::marginBuyMarketValue,
    &CreditAccountFigures::marginBuyNetValue,    &CreditAccountFigures::marginBuyMargin,
    &CreditAccountFigures::marginBuyHeldValue};
inline constexpr FigureField LENDING_FIGURES[] = {
    &CreditAccountFigures::shortfalls,            &CreditAccountFigures::lastDaySecuLendingDebt,
    &CreditAccountFigures::secuLendingFee,        &CreditAccountFigures::secuLendingUnfinished,
    &CreditAccountFigures::secuLendingSellValue,  &CreditAccountFigures::secuLendingDebt,
    &CreditAccountFigures::secuLendingNetValue,   &CreditAccountFigures::secuLendingMargin,
    &CreditAccountFigures::secuLendingLotValue};

template <class P> struct BookFigures;
template <> struct BookFigures<CollateralPosition> {
    static constexpr auto& fields = COLLATERAL_FIGURES;
    static constexpr int count = 4;
};
template <> struct BookFigures<MarginBuyPosition> {
    static constexpr auto& fields = MARGIN_BUY_FIGURES;
    static constexpr int count = 11;
};
template <> struct BookFigures<SecuLendingPosition> {
    static constexpr auto& fields = LENDING_FIGURES;
    static constexpr int count = 9;
};

// One position's own figures, as many as its book's list (the rest are 0).
struct PositionFigures {
    static constexpr int MAX = 11;
    double values[MAX] = {};
};

// What one position adds to each figure of its book's list at price p.
inline void packFigures(double* out, const CollateralPosition& pos, double p) {
    out[0] = pos.insufficientCash;
    out[1] = pos.dividendCash;
    out[2] = (pos.positionQty + pos.frozenQty) * p;
    out[3] = pos.computeMargin(p);
}

inline void packFigures(double* out, const MarginBuyPosition& pos, double p) {
    out[0] = pos.insufficientCash;
    out[1] = pos.lastDayBalance;
    out[2] = pos.debt + pos.unfinishedBalance;
    out[3] = pos.accruedInterest;
    out[4] = pos.dividendCash;
    out[5] = pos.unfinishedBalance;
    // One pass over the lots; each figure as its single-figure function gives it.
    const CreditLotFigures lots = pos.valueLots(p);
    out[6] = lots.balance;
    const double value = p * lots.qty;  // computeMarketValue
    out[7] = value;
    out[8] = value - pos.debt;
    out[9] = lots.margin;
    out[10] = lots.qty * p;
}

inline void packFigures(double* out, const SecuLendingPosition& pos, double p) {
    out[0] = pos.insufficientCash;
    out[1] = pos.lastDayBalance;
    out[2] = pos.accruedFee;
    out[3] = pos.unfinishedBalance;
    const CreditLotFigures lots = pos.valueLots(p);
    out[4] = lots.balance;
    out[5] = p * lots.qty + pos.unfinishedBalance;  // computeDebt
    out[6] = lots.tradeValue;
    out[7] = lots.margin;
    out[8] = lots.qty * p;
}

// A position's own figures: its terms, or zeros when it is idle.
template <class P>
void positionFigures(PositionFigures& own, const P& pos, double p) {
    if (idlePosition(pos)) {
        for (int k = 0; k < BookFigures<P>::count; ++k) own.values[k] = 0;
        return;
    }
    packFigures(own.values, pos, p);
}

// Adds a position's own figures to the sums, its shortfall to `shortfall`
// (the pass sums them by book). Each figure takes one term per position.
// (Unrolled over the book's list, so each figure is a fixed field.)
template <class P, size_t... K>
void addFigures(CreditAccountFigures& f, const double* values, std::index_sequence<K...>) {
    ((f.*(BookFigures<P>::fields[K + 1]) += values[K + 1]), ...);
}
template <class P>
void addFigures(CreditAccountFigures& f, double& shortfall, const PositionFigures& own) {
    shortfall += own.values[0];
    addFigures<P>(f, own.values, std::make_index_sequence<BookFigures<P>::count - 1>());
}

// Moves the sums by a position's figures now less those it had.
template <class P, size_t... K>
void moveFigures(CreditAccountFigures& f, const double* now, const double* before, std::index_sequence<K...>) {
    ((f.*(BookFigures<P>::fields[K]) += now[K] - before[K]), ...);
}
template <class P>
void moveFigures(CreditAccountFigures& f, const PositionFigures& now, const PositionFigures& before) {
    moveFigures<P>(f, now.values, before.values, std::make_index_sequence<BookFigures<P>::count>());
}

// What one position adds to the account's figures at price p; `shortfall`
// takes its cash shortfall.
template <class P>
void addPositionFigures(CreditAccountFigures& f, double& shortfall, const P& pos, double p) {
    PositionFigures own;
    packFigures(own.values, pos, p);
    addFigures<P>(f, shortfall, own);
}

// Each position's own figures, kept between full passes so that an order's
// checks revalue only the positions changed since (a trade, a new price)
// and move the totals by the difference, instead of valuing every position.
// A full pass resets the totals to the exact sums; in between they agree
// with them to rounding.
struct CreditValuationCache {
    struct Slot {
        PositionFigures own;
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
            using P = std::decay_t<decltype(pos)>;
            double p = price(book, index, entry.first);
            if (idlePosition(pos)) {
                if (cache == nullptr) continue;
                CreditValuationCache::Slot& slot = cache->slots[book][index];
                positionFigures(slot.own, pos, p);
                slot.price = p;
                slot.priced = true;
                slot.dirty = false;
                continue;
            }
            if (cache == nullptr) {
                addPositionFigures(f, shortfalls[book], pos, p);
                continue;
            }
            // The position is valued once: its own figures are kept and added.
            CreditValuationCache::Slot& slot = cache->slots[book][index];
            packFigures(slot.own.values, pos, p);
            slot.price = p;
            slot.priced = true;
            slot.dirty = false;
            addFigures<P>(f, shortfalls[book], slot.own);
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
