// The figures of a securities credit account: each position's figures at
// its symbol's last price, summed book by book in map order, yield every
// figure the order checks, the maintenance ratio, the daily rows and the
// portfolio row read. Also the daily accrual of interest and fees. The
// account (CreditAccount.h) holds the books and the kept valuation.
#pragma once

#include <algorithm>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "krv/exceptions.h"

#include "Margin/MarginRules.h"
#include "Margin/PositionMargin.h"
#include "core/PositionLedger.h"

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
    return p.insufficientCash() == 0 && p.dividendCash() == 0 && p.dividendRecordQty() == 0 &&
           p.unfinishedCloseQty() == 0;
}
inline bool idlePosition(const CollateralPosition& p) {
    return idleBase(p) && p.positionQty() == 0 && p.frozenQty() == 0 && p.todayRecord().qty == 0 &&
           p.earlierRecords().empty();
}
inline bool idlePosition(const MarginBuyPosition& p) {
    return idleBase(p) && p.frozenQty() == 0 && p.debt() == 0 && p.unfinishedBalance() == 0 &&
           p.accruedInterest() == 0 && p.lastDayBalance() == 0 && p.lots().empty();
}
inline bool idlePosition(const SecuLendingPosition& p) {
    return idleBase(p) && p.unfinishedBalance() == 0 && p.accruedFee() == 0 && p.lastDayBalance() == 0 &&
           p.lots().empty();
}

// What one position of each book adds to the account's figures, by name.
// The same struct holds a book's sum; `add` adds every field.
struct CollateralFigures {
    double shortfall = 0;
    double dividendCash = 0;
    double marketValue = 0;  // (held + frozen) x p
    double margin = 0;

    void add(const CollateralFigures& o) {
        shortfall += o.shortfall;
        dividendCash += o.dividendCash;
        marketValue += o.marketValue;
        margin += o.margin;
    }
};

struct MarginBuyFigures {
    double shortfall = 0;
    double lastDayBalance = 0;
    double debt = 0;  // debt + unfinished balance
    double interest = 0;
    double dividendCash = 0;
    double unfinished = 0;
    double lotBalance = 0;   // open lots' price x qty
    double marketValue = 0;  // lots x p
    double netValue = 0;     // market value less debt
    double margin = 0;
    double heldValue = 0;  // (lots + bonus) x p

    void add(const MarginBuyFigures& o) {
        shortfall += o.shortfall;
        lastDayBalance += o.lastDayBalance;
        debt += o.debt;
        interest += o.interest;
        dividendCash += o.dividendCash;
        unfinished += o.unfinished;
        lotBalance += o.lotBalance;
        marketValue += o.marketValue;
        netValue += o.netValue;
        margin += o.margin;
        heldValue += o.heldValue;
    }
};

struct LendingFigures {
    double shortfall = 0;
    double lastDayBalance = 0;
    double fee = 0;
    double unfinished = 0;
    double sellValue = 0;  // the lots' sale balance
    double debt = 0;       // lent qty x p + unfinished balance
    double netValue = 0;   // sale value less market value
    double margin = 0;
    double lotValue = 0;  // lent qty x p

    void add(const LendingFigures& o) {
        shortfall += o.shortfall;
        lastDayBalance += o.lastDayBalance;
        fee += o.fee;
        unfinished += o.unfinished;
        sellValue += o.sellValue;
        debt += o.debt;
        netValue += o.netValue;
        margin += o.margin;
        lotValue += o.lotValue;
    }
};

// A position's figures at price p; all 0 for an idle position.
inline CollateralFigures figuresOf(const CollateralPosition& pos, double p) {
    CollateralFigures f;
    if (idlePosition(pos)) return f;
    f.shortfall = pos.insufficientCash();
    f.dividendCash = pos.dividendCash();
    f.marketValue = (pos.positionQty() + pos.frozenQty()) * p;
    f.margin = pos.computeMargin(p);
    return f;
}

inline MarginBuyFigures figuresOf(const MarginBuyPosition& pos, double p) {
    MarginBuyFigures f;
    if (idlePosition(pos)) return f;
    f.shortfall = pos.insufficientCash();
    f.lastDayBalance = pos.lastDayBalance();
    f.debt = pos.debt() + pos.unfinishedBalance();
    f.interest = pos.accruedInterest();
    f.dividendCash = pos.dividendCash();
    f.unfinished = pos.unfinishedBalance();
    // One pass over the lots; each figure as its single-figure function gives it.
    const CreditLotFigures lots = pos.valueLots(p);
    f.lotBalance = lots.balance;
    f.marketValue = p * lots.qty;  // computeMarketValue
    f.netValue = f.marketValue - pos.debt();
    f.margin = lots.margin;
    f.heldValue = lots.qty * p;
    return f;
}

inline LendingFigures figuresOf(const SecuLendingPosition& pos, double p) {
    LendingFigures f;
    if (idlePosition(pos)) return f;
    f.shortfall = pos.insufficientCash();
    f.lastDayBalance = pos.lastDayBalance();
    f.fee = pos.accruedFee();
    f.unfinished = pos.unfinishedBalance();
    const CreditLotFigures lots = pos.valueLots(p);
    f.sellValue = lots.balance;
    f.debt = p * lots.qty + pos.unfinishedBalance();  // computeDebt
    f.netValue = lots.tradeValue;
    f.margin = lots.margin;
    f.lotValue = lots.qty * p;
    return f;
}

// The three books' sums.
struct CreditBookTotals {
    CollateralFigures collateral;
    MarginBuyFigures marginBuy;
    LendingFigures lending;
};

// The account's figures from the books' sums and the cash: the one place
// where a book's figure becomes an account figure.
inline CreditAccountFigures accountFigures(const CreditBookTotals& t, double cash, double funds) {
    CreditAccountFigures f;
    const CollateralFigures& c = t.collateral;
    const MarginBuyFigures& m = t.marginBuy;
    const LendingFigures& l = t.lending;
    f.shortfalls = c.shortfall + m.shortfall + l.shortfall;
    f.availableCash = cash - f.shortfalls;
    f.cashWithFunds = cash + funds - f.shortfalls;
    f.frozenDividendCash = c.dividendCash + m.dividendCash;
    f.collateralMarketValue = c.marketValue;
    f.collateralMargin = c.margin;
    f.lastDayMarginDebt = m.lastDayBalance;
    f.marginDebt = m.debt;
    f.financialFee = m.interest;
    f.marginBuyUnfinished = m.unfinished;
    f.marginBuyLotBalance = m.lotBalance;
    f.marginBuyMarketValue = m.marketValue;
    f.marginBuyNetValue = m.netValue;
    f.marginBuyMargin = m.margin;
    f.marginBuyHeldValue = m.heldValue;
    f.lastDaySecuLendingDebt = l.lastDayBalance;
    f.secuLendingFee = l.fee;
    f.secuLendingUnfinished = l.unfinished;
    f.secuLendingSellValue = l.sellValue;
    f.secuLendingDebt = l.debt;
    f.secuLendingNetValue = l.netValue;
    f.secuLendingMargin = l.margin;
    f.secuLendingLotValue = l.lotValue;
    return f;
}

// A book is summed in blocks of this many positions in map order, and the
// block sums in order: a change to one position sums its block and the
// block sums again, and the result is the same as summing from scratch.
constexpr size_t CREDIT_SUM_BLOCK = 32;

// The figures of the account with `cash` and frozen funds `funds`;
// price(book, index in the book, symbol) is the symbol's last price and
// throws when there is none, so a position of a symbol never quoted fails
// every valuation. CreditValuationCache sums its kept figures the same way,
// so the two agree exactly.
template <class Price>
CreditAccountFigures valueCreditAccount(const CreditPositions& books, double cash, double funds, Price&& price) {
    CreditBookTotals t;
    const auto pass = [&](int book, const auto& map, auto& total) {
        using F = std::decay_t<decltype(total)>;
        F block;
        size_t i = 0;
        for (const auto& entry : map) {
            block.add(figuresOf(*entry.second, price(book, i, entry.first)));
            if (++i % CREDIT_SUM_BLOCK == 0) total.add(block), block = F();
        }
        if (i % CREDIT_SUM_BLOCK != 0) total.add(block);
    };
    pass(COLLATERAL_BOOK, books.collateral, t.collateral);
    pass(MARGIN_BUY_BOOK, books.marginBuy, t.marginBuy);
    pass(LENDING_BOOK, books.secuLending, t.lending);
    return accountFigures(t, cash, funds);
}

// Each position's figures, kept so that an order's checks revalue only the
// positions changed since (a trade, a new price). The blocks holding a
// changed position are summed again from their kept figures, then the
// book from its block sums, so every total is the sum a full pass gives,
// whatever happened before.
class CreditValuationCache {
public:
    // A position's kept figures and the price they were valued at.
    template <class F>
    struct Slot {
        F figures;
        double price = 0;
        bool dirty = false;  // listed to be revalued
    };

    // A book's kept figures, its blocks' sums and its total.
    template <class F>
    struct KeptBook {
        std::vector<Slot<F>> slots;
        std::vector<F> blocks;
        std::vector<char> blockChanged;
        F total;
    };

    // The position `index` of `book` is revalued before the next reading.
    void mark(int book, size_t index) {
        if (stale_) return;
        bool& dirty = dirtyFlag(book, index);
        if (dirty) return;
        dirty = true;
        dirty_.emplace_back(book, index);
    }
    // Every position is revalued (a day end, a dividend, new reference data).
    void markAll() {
        stale_ = true;
        dirty_.clear();
    }

    // The account's figures: the positions marked (all when every one is)
    // revalued at price(book, index, symbol), the books they are in summed
    // again. A price lookup that throws leaves the marks for the next call.
    template <class Price>
    CreditAccountFigures value(const CreditPositions& books, double cash, double funds, Price&& price) {
        if (stale_) {
            revalueAll(books.collateral, COLLATERAL_BOOK, collateral_, price);
            revalueAll(books.marginBuy, MARGIN_BUY_BOOK, marginBuy_, price);
            revalueAll(books.secuLending, LENDING_BOOK, lending_, price);
            stale_ = false;
            dirty_.clear();
            return figures(cash, funds);
        }
        // Positions made since the last reading are valued too.
        for (size_t i = collateral_.slots.size(); i < books.collateral.size(); ++i) mark(COLLATERAL_BOOK, i);
        for (size_t i = marginBuy_.slots.size(); i < books.marginBuy.size(); ++i) mark(MARGIN_BUY_BOOK, i);
        for (size_t i = lending_.slots.size(); i < books.secuLending.size(); ++i) mark(LENDING_BOOK, i);
        if (!dirty_.empty()) {
            bool changed[3] = {false, false, false};
            for (const auto& d : dirty_) {
                changed[d.first] = true;
                switch (d.first) {
                    case COLLATERAL_BOOK: revalue(books.collateral, COLLATERAL_BOOK, d.second, collateral_, price); break;
                    case MARGIN_BUY_BOOK: revalue(books.marginBuy, MARGIN_BUY_BOOK, d.second, marginBuy_, price); break;
                    default: revalue(books.secuLending, LENDING_BOOK, d.second, lending_, price); break;
                }
            }
            dirty_.clear();
            if (changed[COLLATERAL_BOOK]) sum(collateral_);
            if (changed[MARGIN_BUY_BOOK]) sum(marginBuy_);
            if (changed[LENDING_BOOK]) sum(lending_);
        }
        return figures(cash, funds);
    }

    // The price position `index` of `book` was last valued at (after value()).
    double pricedAt(int book, size_t index) const {
        switch (book) {
            case COLLATERAL_BOOK: return collateral_.slots[index].price;
            case MARGIN_BUY_BOOK: return marginBuy_.slots[index].price;
            default: return lending_.slots[index].price;
        }
    }

private:
    CreditAccountFigures figures(double cash, double funds) const {
        CreditBookTotals t;
        t.collateral = collateral_.total;
        t.marginBuy = marginBuy_.total;
        t.lending = lending_.total;
        return accountFigures(t, cash, funds);
    }
    bool& dirtyFlag(int book, size_t index) {
        switch (book) {
            case COLLATERAL_BOOK: return slotOf(collateral_, index).dirty;
            case MARGIN_BUY_BOOK: return slotOf(marginBuy_, index).dirty;
            default: return slotOf(lending_, index).dirty;
        }
    }
    template <class F>
    static Slot<F>& slotOf(KeptBook<F>& book, size_t index) {
        if (book.slots.size() <= index) book.slots.resize(index + 1);
        return book.slots[index];
    }
    template <class P, class F, class Price>
    static void revalue(const PositionMap<P>& map, int kind, size_t index, KeptBook<F>& book, Price& price) {
        const auto& entry = *(map.begin() + static_cast<std::ptrdiff_t>(index));
        Slot<F>& slot = slotOf(book, index);
        const double p = price(kind, index, entry.first);
        slot.figures = figuresOf(*entry.second, p);
        slot.price = p;
        slot.dirty = false;
        const size_t block = index / CREDIT_SUM_BLOCK;
        if (book.blockChanged.size() <= block) book.blockChanged.resize(block + 1, 1);
        book.blockChanged[block] = 1;
    }
    template <class P, class F, class Price>
    static void revalueAll(const PositionMap<P>& map, int kind, KeptBook<F>& book, Price& price) {
        // Valued and summed in one walk, block by block as sum() does.
        const size_t n = map.size();
        book.slots.resize(n);
        book.blocks.resize((n + CREDIT_SUM_BLOCK - 1) / CREDIT_SUM_BLOCK);
        book.blockChanged.assign(book.blocks.size(), 0);
        book.total = F();
        F block;
        size_t i = 0;
        for (const auto& entry : map) {
            Slot<F>& slot = book.slots[i];
            const double p = price(kind, i, entry.first);
            slot.figures = figuresOf(*entry.second, p);
            slot.price = p;
            slot.dirty = false;
            block.add(slot.figures);
            if (++i % CREDIT_SUM_BLOCK == 0) {
                book.blocks[i / CREDIT_SUM_BLOCK - 1] = block;
                book.total.add(block);
                block = F();
            }
        }
        if (i % CREDIT_SUM_BLOCK != 0) {
            book.blocks.back() = block;
            book.total.add(block);
        }
    }
    // Sums the changed blocks again, then the book from its blocks.
    template <class F>
    static void sum(KeptBook<F>& book) {
        const size_t n = book.slots.size();
        const size_t blocks = (n + CREDIT_SUM_BLOCK - 1) / CREDIT_SUM_BLOCK;
        book.blocks.resize(blocks);
        book.blockChanged.resize(blocks, 1);
        book.total = F();
        for (size_t b = 0; b < blocks; ++b) {
            if (book.blockChanged[b]) {
                F block;
                for (size_t i = b * CREDIT_SUM_BLOCK, end = std::min(n, i + CREDIT_SUM_BLOCK); i < end; ++i)
                    block.add(book.slots[i].figures);
                book.blocks[b] = block;
                book.blockChanged[b] = 0;
            }
            book.total.add(book.blocks[b]);
        }
    }

    KeptBook<CollateralFigures> collateral_;
    KeptBook<MarginBuyFigures> marginBuy_;
    KeptBook<LendingFigures> lending_;
    std::vector<std::pair<int, size_t>> dirty_;  // marked slots, each once
    bool stale_ = true;  // every position is revalued
};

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
        if (releaseReservations) entry.second->clearCloseReservation();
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
    if (position.getClosableTotalQty() + position.unfinishedCloseQty() < qty)
        throw RuntimeException("[PLUGIN::BACKTEST] Close position failed.");
}

}  // namespace BacktestPlugin
}  // namespace krv
