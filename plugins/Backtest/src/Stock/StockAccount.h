// The stock account: cash (the engine's money record) and first-in,
// first-out lots per symbol, with the stock fee and the stock settlement.
// It checks and books the simulator's fills, books the trades filled at
// once, reserves cash for buys and shares for sells, applies the corporate
// actions of the stockDividend table, moves positions to a new day and
// values them. The stock engine
// holds it and reaches positions and cash only through it.
#pragma once

#include <string>
#include <vector>

#include "Stock/PositionStock.h"
#include "account/Account.h"
#include "core/DividendTable.h"
#include "core/PositionSetting.h"
#include "core/StockDividends.h"
#include "engine/AccountState.h"
#include "core/RunClock.h"

namespace krv {
namespace BacktestPlugin {

// Available cash: cash - frozen amount + profit-and-loss add-on - occupied margin.
double availableCashOf(const AccountInfo& account);

// The stock fee: commission on buys, commission and tax on sells, raised to
// the per-transaction minimum of 5 when that is enabled.
class StockFeeModel final : public FeeModel {
public:
    StockFeeModel(double commission, double tax, bool minimumPerTransaction)
        : commission_(commission), tax_(tax), minimumPerTransaction_(minimumPerTransaction) {}
    double fee(const FeeBasis& basis) const override { return of(basis.amount, basis.direction); }
    // The fee of a trade of `amount` in `direction`.
    double of(double amount, Direction direction) const;

private:
    double commission_;
    double tax_;
    bool minimumPerTransaction_;
};

// The stock settlement: with the sell-close restriction, shares bought today
// are sold from tomorrow on (T+1); the profit of a position is settled when
// it is closed, not marked to market daily.
class StockSettlement final : public SettlementModel {
public:
    explicit StockSettlement(bool sellCloseRestrict) : sellCloseRestrict_(sellCloseRestrict) {}
    int sellableAfterDays() const override { return sellCloseRestrict_ ? 1 : 0; }
    bool marksToMarket() const override { return false; }
    // The quantity a close order of `position`'s side may take now.
    long long closableQty(const StockPosition& position, bool isLong) const {
        return isLong && sellCloseRestrict_ ? position.getRestrictSellClosePosQty()
                                            : position.getFreePositionQty(isLong);
    }

private:
    bool sellCloseRestrict_;
};

class StockAccount final : public Account, public StockDividends, public PositionSetting {
public:
    // The configuration terms the account reads.
    struct Terms {
        double commission = 0;
        double tax = 0;
        bool minimumPerTransactionFee = false;
        bool sellCloseRestrict = false;
    };
    static constexpr size_t NO_INDEX = PositionMap<StockPosition>::NO_INDEX;

    // The account of an engine, entered in its capability table; `money` is
    // the engine's money record (shared by the accounts of a multi-asset
    // engine that share cash), `dividends` the engine's index of the
    // stockDividend table and `clock` the run's (its trade date is the day
    // corporate actions apply up to); `notePrice` enters the last price of a
    // position set in the engine's price book.
    StockAccount(EngineCapabilities& table, AccountState& money, const Terms& terms, const DividendInfo& dividends,
                 const RunClock& clock, LastPriceNote notePrice);
    // An account of its own, asked by no engine.
    StockAccount(AccountState& money, const Terms& terms, const DividendInfo& dividends, const RunClock& clock,
                 LastPriceNote notePrice);
    ~StockAccount() override;

    // ==== Account ====
    const AccountRules& rules() const override;
    void checkFill(const Fill& fill, const GeneralOrderInfo* known, bool open) override;
    BookedFill bookFill(const Fill& fill, GeneralOrderInfo& order) override;
    double fee(const GeneralOrderInfo& order) const override { return fees_.of(order.tradeAmount, order.direction); }
    // The day change: each position moves to the new day (today's buys
    // become sellable, its last price is read from `prices`).
    void settleDay(const DayPrices& prices) override;
    AccountValue value(const DayPrices& prices) const override;

    const StockFeeModel& fees() const { return fees_; }
    const StockSettlement& settlement() const { return settlement_; }

    // ==== cash ====
    double cash() const { return money_.info()->cash; }
    double availableCash() const { return availableCashOf(*money_.info()); }
    double initialCash() const { return money_.info()->initialCash; }
    // Cash reserved by the open orders, as the account booked it.
    double frozenCash() const { return frozenCash_; }
    // Reserves `cost` for the buy `order` (its frozenCash).
    void reserveCash(GeneralOrderInfo& order, double cost);
    // Gives back what `order` reserves (an order refused at hand-over).
    void releaseCash(GeneralOrderInfo& order);
    // The day end: gives back what the orders still open reserve (their
    // records are dropped after).
    void releaseOpenOrders(const OrderTable& open);

    // ==== positions ====
    // Positions in the order they were made, by index; read only (changes
    // go through the methods below).
    size_t positionCount() const { return positions_.size(); }
    size_t indexOf(const std::string& symbol) const { return positions_.indexOf(symbol); }
    const StockPosition& positionAt(size_t index) const { return *positions_.object(index); }
    const std::string& symbolAt(size_t index) const { return positions_.begin()[index].first; }
    // The position of `symbol`, null without one.
    const StockPosition* find(const std::string& symbol) const {
        const size_t index = positions_.indexOf(symbol);
        return index == NO_INDEX ? nullptr : positions_.object(index);
    }
    // The index of the position of `symbol`, made empty when there is none.
    size_t ensurePosition(const std::string& symbol);
    // The quantity a close order on position `index` may take now.
    long long closableQty(size_t index, bool isLong) const {
        return settlement_.closableQty(*positions_.object(index), isLong);
    }
    // Reserves the close of `order` on position `index` (its frozen long or
    // short quantity); releaseClose gives it back.
    void reserveClose(GeneralOrderInfo& order, size_t index, bool isLong);
    void releaseClose(GeneralOrderInfo& order, size_t index, bool isLong);

    // ==== trades filled at once (no matching engine) ====
    // Books a trade of `qty` at `price` on position `index` (made when
    // NO_INDEX and opening); checked by the caller (cash, closable quantity).
    BookedFill tradeAtOnce(size_t index, const std::string& symbol, Direction direction, long long qty, double price);

    // ==== positions set by the manager or the configuration ====
    // Sets the position of `symbol`; with `deductCash` its cost is paid from
    // cash, refused (nothing changed) when the cash does not cover it,
    // otherwise its value adds to the initial position value.
    void setPosition(const std::string& symbol, long long quantity, double orderPrice, double lastPrice,
                     bool deductCash, bool lastDay);
    // setPosition, from the strategy with cash deducted, from the
    // configuration without; the last price is noted (notePrice) once the
    // position is set.
    void setPositionImpl(const std::string& symbol, long long quantity, double orderPrice, double lastPrice,
                         bool deductCash, bool lastDay) override {
        setPosition(symbol, quantity, orderPrice, lastPrice, deductCash, lastDay);
        notePrice_(symbol, lastPrice);
    }

    // ==== corporate actions on position `index` ====
    void recordDividend(size_t index, double cashPerShare) { mutableAt(index).setDividendRecord(cashPerShare); }
    // The ex-date: bonus and allotted shares recorded, the allotment paid.
    void exclude(size_t index, double capitalConversion, double bonusRatio, double allotRatio, double allotPrice);
    void payDividend(size_t index);
    void listBonusShares(size_t index) { mutableAt(index).convertExtraPos(); }
    // The trading date changed from `date` (0 on the first day) to the
    // clock's: the corporate actions of the days between, of every position
    // (StockAccountDividends.cpp).
    void handleStockDiviend(int date) override;

    // ==== the day end ====
    // The turnover flags of the positions: held now, not at the last day end.
    struct DayEndFlags {
        size_t added = 0;
        size_t heldNow = 0;
    };
    // Readies the flags for every position made since the last day end.
    void beginDayEnd() { heldAtDayEnd_.resize(positions_.size(), 0); }
    // Position `index`'s flags, with the close quantity the day's orders
    // reserved released.
    void takeDayEndFlags(size_t index, DayEndFlags& flags);
    // Takes the turnover of a day end: the held count of the last day end,
    // replaced by `flags.heldNow`.
    size_t swapHeldCount(const DayEndFlags& flags) {
        const size_t last = heldAtDayEndCount_;
        heldAtDayEndCount_ = flags.heldNow;
        return last;
    }
    // Positions that changed since their last day change, or hold shares
    // (the others add nothing to a day end). Valid after adoptActivity().
    void adoptActivity() { activity_.adopt(positions_); }
    bool live(size_t index) const { return activity_.live(index); }

    // ==== valuation ====
    // The slot in `prices` of position `index`'s symbol, kept once found
    // (for the one book the account is valued at); NO_SLOT without a price.
    PriceBook::Slot priceSlot(const PriceBook& prices, size_t index) const;
    // The price of position `index`; refused without one.
    double priceOf(const PriceBook& prices, size_t index) const;
    // Market value and floating profit and loss of the held positions, and
    // the frozen dividend cash of all; refused when a held symbol has no price.
    struct HeldValuation {
        double marketValue = 0;
        double floatingPnl = 0;
        double frozenDividendCash = 0;
    };
    HeldValuation valueHoldings(const PriceBook& prices) const;
    double marketValue(const PriceBook& prices) const;
    double floatingPnl(const PriceBook& prices) const;
    double frozenDividendCash() const;

private:
    StockPosition& mutableAt(size_t index) { return *positions_.object(index); }
    // Cash of closing a side at `amount` whose lots cost `cost`, less `fee`;
    // returns the profit realized, fee left out.
    double closeProceeds(bool isLong, double amount, double cost, double fee);
    // The refusal of a fill before anything of it is booked.
    void checkBooking(const Fill& fill, Direction direction) const;
    // The corporate actions of one day: record date `recordDate`, ex, pay and
    // listing date `date`, each kind only when its flag is set.
    void applyDividendDay(int recordDate, int date, bool record, bool ex, bool pay, bool listing);

    AccountState& money_;
    const DividendInfo& dividends_;
    const RunClock& clock_;
    LastPriceNote notePrice_;
    StockFeeModel fees_;
    StockSettlement settlement_;
    PositionMap<StockPosition> positions_;
    // After positions_: it lets go of the positions before they go.
    PositionActivity activity_;
    // Cash the open orders reserve (the sum of their frozenCash).
    double frozenCash_ = 0;
    // Whether each position held shares at the last day end, and how many did.
    std::vector<char> heldAtDayEnd_;
    size_t heldAtDayEndCount_ = 0;
    // Per position, its symbol's slot in the book of `slotBook_` (a book
    // never gives a slot back, so a slot found holds for the book's life).
    mutable std::vector<PriceBook::Slot> priceSlots_;
    mutable const PriceBook* slotBook_ = nullptr;
};

}  // namespace BacktestPlugin
}  // namespace krv
