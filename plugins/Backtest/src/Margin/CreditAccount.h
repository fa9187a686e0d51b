// The securities credit account: the three position books (collateral,
// margin buys, lent shares), the valuation kept over them, the sale balance
// of lent shares, and the money record the account moves. It makes a
// symbol's positions on first use, checks and books the simulator's fills
// and the legs of fills at once, prices fees through its fee model, and
// accrues and settles a day. It also runs its own days for the engine:
// the interest and fees of each calendar day (CreditInterest), the
// corporate actions of the stockDividend table (StockDividends) and the
// initial positions' records (CreditAccountDays.cpp,
// CreditAccountDividends.cpp).
//
// The holder (the credit engine, or a test) keeps a directory beside each
// symbol's price: where the symbol's positions sit in the books, and the
// symbol's reference days the positions read. The books are read through
// books(); a position changes through the account's methods and its own
// reservation methods (which the valuation's marks cover: every access
// through the account marks the position for revaluation).
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "Margin/CreditAccountFigures.h"
#include "Margin/CreditModels.h"
#include "account/Account.h"
#include "core/CreditInterest.h"
#include "core/DividendTable.h"
#include "core/EngineState.h"
#include "core/PriceBook.h"
#include "core/RunClock.h"
#include "core/StockDividends.h"

namespace krv {
namespace BacktestPlugin {

// What a credit account asks of its holder about a symbol.
class CreditDirectory {
public:
    // The symbol's index in `book`, -1 when it has no position there.
    virtual long long indexOf(int book, const std::string& symbol) = 0;
    // The account made a position of `symbol` at `index` of `book`.
    virtual void positionMade(int book, const std::string& symbol, size_t index) = 0;
    // The symbol's decoded reference days (null: none, and no position can be made).
    virtual const MarginReferenceDays* referenceDays(const std::string& symbol) = 0;
    // The day a new position starts on.
    virtual int tradeDate() = 0;

protected:
    ~CreditDirectory() = default;
};

// One initial (bottom) position, valued every day as if never traded.
struct BottomTradeData {
    long long quantity = 0;
    double markPrice = 0;
    double costPrice = 0;
    double dividendCash = 0;
    double recordPrice = 0;
    double allotmentPayment = 0;
    long long distributedQty = 0;
};

// The bottom positions by kind, in first-load order.
struct BottomPositionData {
    std::vector<std::pair<std::string, BottomTradeData>> collateral;
    std::vector<std::pair<std::string, BottomTradeData>> marginBuy;
    std::vector<std::pair<std::string, BottomTradeData>> secuLending;
};

// What a credit account's own days read and add to, all kept by its
// holder: the last prices by symbol, the index of the stockDividend table,
// the run's clock (corporate actions apply up to its trading date) and the
// totals of financing interest and of lending fees.
struct CreditDays {
    const PriceBook* prices = nullptr;
    const DividendInfo* dividends = nullptr;
    const RunClock* clock = nullptr;
    double* interestTotal = nullptr;
    double* lendingFeeTotal = nullptr;
};

class CreditAccount final : public Account, public CreditInterest, public StockDividends {
public:
    // The terms the account is made with.
    struct Terms {
        double commission = 0;
        double tax = 0;
        double marginInterestRate = 0;
        double lendingFeeRate = 0;
    };
    using Days = CreditDays;
    // One row of the initial positions: the quantity and cost of each book
    // (a quantity of 0 loads nothing in that book), the last close and the
    // position's own rates.
    struct InitialPosition {
        std::string symbol;
        long long collateralQty = 0;
        double collateralAvgPrice = 0;
        long long marginBuyQty = 0;
        double marginBuyValue = 0;
        long long lendingQty = 0;
        double lendingValue = 0;
        double closePrice = 0;
        double conversionRatio = 0;
        double marginBuyInterestRate = 0;
        double lendingFeeRate = 0;
    };

    // An account no engine asks for (a test's); `money`, `feeTotal`,
    // `directory` outlive it. Booked fees are added to `feeTotal` as they
    // are booked, leg by leg. Without `days` the account's own days
    // (interest, corporate actions, initial positions) are refused.
    CreditAccount(const std::shared_ptr<AccountInfo>& money, double& feeTotal, CreditDirectory& directory,
                  const Terms& terms, const Days& days = Days());
    // The account of an engine, entered in its table (also as the provider
    // of CreditInterest and StockDividends).
    CreditAccount(EngineCapabilities& table, const std::shared_ptr<AccountInfo>& money, double& feeTotal,
                  CreditDirectory& directory, const Terms& terms, const Days& days = Days());

    const AccountRules& rules() const override { return creditRules(); }
    const CreditFeeModel& fees() const { return fees_; }
    const CreditMarginModel& margins() const { return margins_; }
    const CreditSettlementModel& settlement() const { return settlement_; }

    // ---- positions ----
    // The symbol's position in one book, made on first use (refused without
    // reference data) and brought to the current reference day. The caller
    // may change it through the account's methods: its figures are revalued
    // before the next valuation.
    CollateralPosition& collateral(const std::string& symbol);
    MarginBuyPosition& marginBuy(const std::string& symbol);
    SecuLendingPosition& lending(const std::string& symbol);
    const CreditPositions& books() const { return books_; }
    // The sale balance of lent shares (the frozen funds of the figures).
    double lendingSellBalance() const { return lendingSellBalance_; }
    double cash() const { return money_->cash; }

    // ---- valuation ----
    // The account's figures; price(book, index in the book, symbol) gives
    // the symbol's last price and refuses a symbol without one.
    template <class Price>
    CreditAccountFigures figures(Price&& price) const {
        return valuation_.value(books_, money_->cash, lendingSellBalance_, price);
    }
    // The price position `index` of `book` was last valued at.
    double pricedAt(int book, size_t index) const { return valuation_.pricedAt(book, index); }
    // The position `index` of `book` is revalued next.
    void mark(int book, size_t index) { valuation_.mark(book, index); }
    // Every position is revalued next.
    void markAll() { valuation_.markAll(); }
    // Cash less every position's shortfall, with the lent shares' sale
    // balance when `withFunds`.
    double availableCash(bool withFunds) const;

    // ---- money of orders ----
    // Cash an order takes at hand-over and gives back when it ends.
    void takeCash(double amount) { money_->cash -= amount; }
    void returnCash(double amount) { money_->cash += amount; }
    // A collateral buy filled at once: its amount with commission leaves
    // cash; what cash cannot pay becomes the position's shortfall.
    void buyCollateral(CollateralPosition& position, long long qty, double price);
    // The commission of a credit opening filled at once.
    void payOpeningFee(long long qty, double price);
    // A credit opening filled at once: the lots open at price and the
    // commission is paid.
    template <class Position>
    void openCredit(Position& position, GeneralOrderInfo& order, double price) {
        position.addTradeOrder(order.creditValue, order.qty, price, order.qty, fees_.commission());
        order.repayQty -= order.qty;
        payOpeningFee(order.qty, price);
    }
    // What an order holds while the simulator works it: a close holds qty of
    // the position, a credit opening its credit (qty at price).
    void reserveClose(AbstractMarginPosition& position, long long qty) { position.reserveCloseQty(qty); }
    void releaseClose(AbstractMarginPosition& position, long long qty) { position.releaseCloseQty(qty); }
    void reserveCredit(AbstractCreditPosition& position, GeneralOrderInfo& order, double price) {
        position.increaseUnfinishedBalance(order, price);
    }
    void releaseCredit(AbstractCreditPosition& position, const GeneralOrderInfo& order) {
        position.failOrder(order.creditValue, order.qty);
    }
    // Repays `amount` of the position's margin debt from cash; returns what was repaid.
    double repayAmount(MarginBuyPosition& position, double amount);
    // The legs of a fill: close qty of the margin-buy lots, sell collateral,
    // return borrowed shares, each at price with its fee.
    void closeMarginBuyLeg(const std::string& symbol, long long qty, double price);
    void sellCollateralLeg(const std::string& symbol, long long qty, double price);
    void returnLendingLeg(const std::string& symbol, long long qty, double price);

    // ---- fills ----
    void checkFill(const Fill& fill, const GeneralOrderInfo* known, bool open) override;
    // The fee the booking paid is already in the fee total (leg by leg);
    // BookedFill::fee tells it again.
    BookedFill bookFill(const Fill& fill, GeneralOrderInfo& order) override;
    double fee(const GeneralOrderInfo& order) const override { return fees_.traded(order); }

    // ---- days ----
    // The positions read the reference row of `date` (a position with
    // nothing in it reads it when next used).
    void refreshReference(int date, bool tradingDay);
    // A new trading day: today's quantities become yesterday's; lent
    // positions take their symbol's last price, price(symbol).
    template <class Price>
    void rollDay(Price&& price);
    // One calendar day's interest and fees (added to the two totals) and
    // shortfalls; at a day end (`releaseReservations`) also what unfinished
    // orders held. price(book, index, symbol) as for figures().
    template <class Price>
    void accrueDay(double& totalInterest, double& totalLendingFee, Price&& price, bool releaseReservations) {
        valuation_.markAll();
        accrueCreditDay(books_, money_->cash, totalInterest, totalLendingFee, price, releaseReservations);
    }
    // Changes outside the order roads (dividends, initial positions): `change`
    // gets the books and the cash; every position is revalued after.
    template <class Change>
    void changeBooks(Change&& change) {
        valuation_.markAll();
        change(books_, money_->cash);
    }
    // The day's close at `prices`: one day's interest and fees (not added to
    // any total), reservations of unfinished orders freed, then the day rolls.
    // A lent symbol without a price refuses the day, nothing changed.
    void settleDay(const DayPrices& prices) override;
    // Cash, market value (collateral, margin-buy net value, lent shares' net
    // value), margin and equity at `prices`; unpriced positions left out.
    AccountValue value(const DayPrices& prices) const override;

    // ---- the account's own days (CreditAccountDays.cpp) ----
    // One calendar day's interest and fees of the books (added to the days'
    // totals, lent shares at their last price) and of the initial
    // positions; at a day end (`releaseReservations`) also what unfinished
    // orders held.
    void accrueDay(bool releaseReservations);
    // A calendar day between two trading days (or the load of the initial positions).
    void updateInterestAndFee() override { accrueDay(false); }
    // The trading date changed from `date` (0 on the first day) to the
    // clock's: the corporate actions of the days between, of every position
    // and initial position (CreditAccountDividends.cpp).
    void handleStockDiviend(int date) override;
    // The last price of `symbol`; refused without one.
    double lastPrice(const std::string& symbol) const;

    // ---- initial positions ----
    // Loads one row into each book it holds and keeps its record; what each
    // book adds to the start equity is added to `startValue` in book order.
    void loadInitialPosition(const InitialPosition& row, double& startValue);
    // The start equity: cash and `startValue`, the loaded positions' worth.
    void startInitialEquity(double startValue) { initialEquity_ = initialEquityBase_ = money_->cash + startValue; }
    const BottomPositionData& initialPositions() const { return initial_; }
    double initialEquity() const { return initialEquity_; }
    double initialDividends() const { return initialDividendCash_; }
    double initialCharges() const { return initialCharges_; }
    // The initial positions' equity at the last prices: the start equity,
    // their profit since their mark, less their charges, with their
    // dividends and distributed shares. With `update` (a day end) they are
    // marked at those prices.
    double initialPositionEquity(bool update);

private:
    template <class P, class Make>
    P& position(PositionMap<P>& book, int kind, const std::string& symbol, Make&& make);
    template <class P, class Change>
    void changeBook(const PositionMap<P>& book, int kind, Change&& change);
    // The days' inputs; `operation` names what is refused without them.
    const Days& days(const char* operation) const;
    // One day's interest of the initial margin buys and fee of the initial lending.
    void chargeInitialPositions();
    // The corporate actions of one record date and one ex/pay/listing date
    // (-1: none of that kind).
    void applyDividendDay(int recordDate, int date);

    const std::shared_ptr<AccountInfo>& money_;
    double& feeTotal_;
    CreditDirectory& directory_;
    CreditFeeModel fees_;
    CreditMarginModel margins_;
    CreditSettlementModel settlement_;
    CreditPositions books_;
    // Each position's own figures and its books' sums.
    mutable CreditValuationCache valuation_;
    double lendingSellBalance_ = 0;
    // The position each book gave last (an order's steps ask again and again).
    AbstractMarginPosition* lastPosition_[3] = {nullptr, nullptr, nullptr};
    // The reference day of the last refresh (0 before the first).
    int referenceDate_ = 0;
    bool referenceTradingDay_ = false;
    Days days_;
    // The initial positions' records and figures.
    BottomPositionData initial_;
    double initialCharges_ = 0;
    double initialEquity_ = 0;
    double initialEquityBase_ = 0;
    double initialDividendCash_ = 0;
};

// Runs `change` on each position of a book and marks for revaluation the
// ones it may have moved: all but those idle before and after. A failure
// leaves the whole account to the next full pass.
template <class P, class Change>
void CreditAccount::changeBook(const PositionMap<P>& book, int kind, Change&& change) {
    size_t index = 0;
    try {
        for (const auto& entry : book) {
            P& position = *entry.second;
            const bool wasIdle = idlePosition(position);
            change(entry.first, position, wasIdle);
            if (!wasIdle || !idlePosition(position)) valuation_.mark(kind, index);
            ++index;
        }
    } catch (...) {
        valuation_.markAll();
        throw;
    }
}

template <class Price>
void CreditAccount::rollDay(Price&& price) {
    changeBook(books_.collateral, COLLATERAL_BOOK, [](const std::string&, CollateralPosition& p, bool) { p.updateDate(); });
    changeBook(books_.marginBuy, MARGIN_BUY_BOOK, [](const std::string&, MarginBuyPosition& p, bool) { p.updateDate(); });
    changeBook(books_.secuLending, LENDING_BOOK,
               [&](const std::string& symbol, SecuLendingPosition& p, bool) { p.updateDate(price(symbol)); });
}

}  // namespace BacktestPlugin
}  // namespace krv
