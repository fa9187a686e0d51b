// The account of the futures and the options engine: both sides of every
// contract held, the realized P&L, and the money record the account moves
// (its own, or the one it shares with the other accounts of a multi-asset
// engine). It checks and books fills and immediate trades, reserves the
// quantity a close order holds, prices a fill's fee and an opening's margin
// through its models, and settles a day. The kinds differ in the Money
// policy (DerivativeAccount.h): when cash moves, the margin model, the
// valuation form.
//
// Positions are made on first request from the contract terms of the
// reference store and never removed; the engine reads them through the
// methods below and changes them only through the account. The account sets
// a position given before the run (setPosition) itself; the futures account
// values its holdings for that cash check, and for the engine's, through
// running sums it keeps (ContractHoldingSums.h).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <unordered_map>

#include "Derivatives/ContractHoldingSums.h"
#include "Derivatives/ContractModels.h"
#include "core/ContractMultiplier.h"
#include "Derivatives/PositionFutures.h"
#include "Derivatives/ReferenceStore.h"
#include "account/Account.h"
#include "core/EngineState.h"
#include "core/OrderCodes.h"
#include "core/PositionSetting.h"
#include "krv/exceptions.h"
#include "krv/object_ptr.h"
#include "util/ExactCashSum.h"
#include "util/Lease.h"

namespace krv {
namespace BacktestPlugin {

// What the holder of a contract account hears of each booked opening or
// close: `position` (the long side when isLong) changed from oldQty
// contracts of value oldValue.
template <class Position>
class HoldingsListener {
public:
    virtual void holdingChanged(const Position& position, bool isLong, long long oldQty, double oldValue) = 0;

protected:
    ~HoldingsListener() = default;
};

// Enters the fee of a position set before the run in the engine's return summary.
using SetPositionFeeNote = std::function<void(double fee)>;

template <class Position, class Money>
class ContractAccount final : public Account, public ContractMultiplier, public PositionSetting {
public:
    using PositionSP = SmartPointer<Position>;
    using PositionMap = std::unordered_map<std::string, PositionSP>;
    using Margins = typename Money::Margins;
    using Sums = typename ContractHoldingSums<Position, PositionMap>::Sums;

    // An account no engine asks for (a test's): `money` and `reference`
    // outlive it.
    ContractAccount(const std::shared_ptr<AccountInfo>& money, const ReferenceStore& reference)
        : money_(money), reference_(reference), fees_(&reference), margins_(&reference) {}
    // The account of an engine, entered in its table.
    ContractAccount(EngineCapabilities& table, const std::shared_ptr<AccountInfo>& money,
                    const ReferenceStore& reference)
        : Account(table),
          ContractMultiplier(table),
          PositionSetting(table),
          money_(money),
          reference_(reference),
          fees_(&reference),
          margins_(&reference) {}

    // The holder hears of every booked change (null: nobody).
    void listen(HoldingsListener<Position>* listener) { listener_ = listener; }
    // The last prices the holdings are valued at and the open orders whose
    // reservations count as margin; both outlive the account (null: none).
    void watch(const PriceBook* lastPrices, const OrderTable* openOrders) {
        lastPrices_ = lastPrices;
        openOrders_ = openOrders;
    }
    // What a position set before the run leaves with the engine: its last
    // price in the price book, its fee in the return summary (empty: nothing).
    void onPositionSet(LastPriceNote notePrice, SetPositionFeeNote noteFee) {
        notePrice_ = std::move(notePrice);
        noteFee_ = std::move(noteFee);
    }
    Margins& margins() { return margins_; }
    const Margins& margins() const { return margins_; }
    const ContractFeeModel& fees() const { return fees_; }
    const ContractSettlementModel& settlement() const { return settlement_; }

    const AccountRules& rules() const override { return Money::rules(); }

    // ---- positions ----
    // The side of `symbol`, made on first request; refused (nothing made)
    // without valid contract terms.
    PositionSP longPosition(const std::string& symbol) { return findOrCreate(longs_, symbol); }
    PositionSP shortPosition(const std::string& symbol) { return findOrCreate(shorts_, symbol); }
    // Long side for directions 1 and 3, short side otherwise.
    PositionSP sidePosition(const std::string& symbol, Direction direction) {
        return direction == Direction::OPEN_LONG || direction == Direction::CLOSE_LONG ? longPosition(symbol)
                                                                                      : shortPosition(symbol);
    }
    const PositionMap& longs() const { return longs_; }
    const PositionMap& shorts() const { return shorts_; }
    // Whether either side of `symbol` was made.
    bool holds(const std::string& symbol) const { return longs_.count(symbol) != 0 || shorts_.count(symbol) != 0; }
    // The side of `symbol` if it was made, else null (nothing is made).
    Position* findSide(const std::string& symbol, bool isLong) const {
        const PositionMap& map = isLong ? longs_ : shorts_;
        auto found = map.find(symbol);
        return found == map.end() ? nullptr : found->second.get();
    }
    static long long closable(const Position& position) { return position.positionQty() - position.unfinishedCloseQty(); }

    // ---- money ----
    double realizedPnl() const { return realizedPnl_; }
    double cash() const { return money_->cash; }
    // Cash an order takes at hand-over and gives back when it ends.
    void takeCash(double amount) { money_->cash -= amount; }
    void returnCash(double amount) { money_->cash += amount; }
    // What opening qty contracts at price costs: margin (or premium) and fee.
    double openingCost(const Position& position, const std::string& symbol, Direction direction, double price,
                       long long qty) const {
        return margins_.opening(position, symbol, direction, price, qty) + ContractFeeModel::fill(position.terms(), price, qty);
    }
    // The contract factor of the symbol's side for `direction`.
    double coefficient(const std::string& symbol, Direction direction) {
        return contractFactor(sidePosition(symbol, direction)->terms());
    }
    double getCoefficient(const std::string& symbol, Direction direction) override {
        return coefficient(symbol, direction);
    }

    // ---- holdings (the futures account's running sums) ----
    // Running sums over the holdings are kept only inside a holdings scope
    // (an order message, a batch of fills, one result row); scopes nest, and
    // entering or leaving the outermost starts the sums afresh, so a scope
    // never reads sums of prices from before it, and returns true (a holder
    // keeping sums of its own starts them afresh too).
    bool enterHoldingsScope() {
        if (holdingsScope_++ != 0) return false;
        sums_.invalidate();
        return true;
    }
    bool leaveHoldingsScope() {
        if (--holdingsScope_ != 0) return false;
        sums_.invalidate();
        return true;
    }
    bool inHoldingsScope() const { return holdingsScope_ != 0; }
    // Positions, prices or terms changed outside the bookings: the sums are
    // walked afresh on the next read.
    void holdingsChanged() { sums_.invalidate(); }
    // Floating P&L and margin of the held sides at the last prices, and
    // margin at their opening prices; a held side without a price is refused.
    const Sums& holdingSums() const { return sums_.read(longs_, shorts_, lastPrices(), inHoldingsScope()); }
    // What the open orders reserved: every one's (reservedMargin), the short
    // sides' (reservedShort: directions 2 and 4), the cash the orders took at
    // hand-over (reservedTaken). Each is a running sum the reservations keep
    // (reserve, bookFill, clearReservations), or a fresh sum while it holds
    // an amount it cannot keep exactly.
    double reservedMargin() const { return reserved(ReservedAll, [](Direction) { return true; }); }
    double reservedShort() const { return reserved(ReservedShort, isShortSide); }
    double reservedTaken() const { return reserved(ReservedTaken, Money::cashTakenAtHandover); }
    // An order of `direction` that enters the open orders holding `amount`
    // (reserve), one that never did after all (unreserve).
    void reserve(Direction direction, double amount) { noteReserved(direction, 0, amount); }
    void unreserve(Direction direction, double amount) { noteReserved(direction, amount, 0); }
    // Every open order's reservation was set to 0 (the day's end).
    void clearReservations() {
        for (ExactCashSum& sum : reserved_) sum.clear();
    }
    // The money record's futures P&L and margin, from the holdings and the reservations.
    void updateCash() const {
        const Sums& sums = holdingSums();
        money_->futuresPnl = sums.floating + realizedPnl_;
        money_->futuresMargin = reservedMargin() + sums.margin;
    }
    // Cash with the futures P&L, before margin.
    double equityCash() const {
        money_->futuresPnl = holdingSums().floating + realizedPnl_;
        return money_->cash - money_->optionMargin + money_->futuresPnl;
    }
    // What is free for a new opening: equity cash less the margin held and reserved.
    double availableCash() const {
        updateCash();
        const AccountInfo& a = *money_;
        return a.cash - a.optionMargin + a.futuresPnl - a.futuresMargin;
    }

    // ---- setPosition ----
    // A position given before the run, from the strategy only (else the
    // kind's refusal). The last price is noted first; the futures account
    // refuses a position whose margin and fee exceed the available cash
    // ("Insufficient available cash to setPosition. (Available cash: ...)"),
    // the options account checks nothing (the premium, long, or the fee
    // leaves cash and realized P&L). `asLastDay` makes it yesterday's holding.
    void setPositionImpl(const std::string& symbol, long long qty, double price, double lastPrice, bool fromStrategy,
                         bool asLastDay) override {
        if (!fromStrategy) throw RuntimeException(Money::kind().setPositionRefusal);
        const Direction direction = qty > 0 ? Direction::OPEN_LONG : Direction::OPEN_SHORT;
        PositionSP position = sidePosition(symbol, direction);
        const long long n = qty < 0 ? -qty : qty;
        if (notePrice_) notePrice_(symbol, lastPrice);
        if constexpr (Money::keepsHoldingSums) {
            sums_.invalidate();
            const double needed = futuresOpeningCost(position->terms(), price, n);
            const double cash = availableCash();
            if (needed > cash)
                throw RuntimeException("Insufficient available cash to setPosition. (Available cash: " +
                                       std::to_string(cash) + ")");
        }
        const double fee = bookInitial(*position, direction, price, n, asLastDay).fee;
        if (noteFee_) noteFee_(fee);
        if constexpr (Money::keepsHoldingSums) sums_.invalidate();
    }

    // ---- bookings ----
    // An accepted opening: fee (and premium) leave the realized P&L (and
    // cash, where the kind moves it, unless the order took it at hand-over);
    // the lots open.
    BookedFill bookOpening(Position& position, Direction direction, double price, long long qty,
                           bool cashAlreadyTaken) {
        const double fee = ContractFeeModel::fill(position.terms(), price, qty);
        const double charge = Money::openingDebit(position.terms(), direction, price, qty) + fee;
        realizedPnl_ -= charge;
        if (Money::cashMoves && !cashAlreadyTaken) money_->cash -= charge;
        const long long oldQty = position.positionQty();
        const double oldValue = position.positionValue();
        position.openPosition(price, qty);
        heard(position, direction == Direction::OPEN_LONG, oldQty, oldValue);
        return BookedFill{fee, 0};
    }
    // A close of qty lots at price: what it yields, less the fee, reaches the
    // realized P&L (and cash, where the kind moves it).
    BookedFill bookClosing(Position& position, Direction direction, double price, long long qty) {
        const long long oldQty = position.positionQty();
        const double oldValue = position.positionValue();
        const double value = position.closePosition(price, qty, direction == Direction::CLOSE_LONG, Money::premiumForm);
        heard(position, direction == Direction::CLOSE_LONG, oldQty, oldValue);
        const double fee = ContractFeeModel::fill(position.terms(), price, qty);
        realizedPnl_ += value - fee;
        if (Money::cashMoves) money_->cash += value - fee;
        return BookedFill{fee, value};
    }
    // A position set before the run: fee only (futures), or the opening's
    // whole charge (options); `asLastDay` makes it yesterday's holding.
    BookedFill bookInitial(Position& position, Direction direction, double price, long long qty, bool asLastDay) {
        BookedFill booked;
        if constexpr (Money::premiumForm) {
            booked = bookOpening(position, direction, price, qty, false);
        } else {
            booked.fee = ContractFeeModel::fill(position.terms(), price, qty);
            realizedPnl_ -= booked.fee;
            position.openPosition(price, qty);
        }
        if (asLastDay) position.setLastDayQty(qty);
        return booked;
    }
    // An option that reached its last trading day closes at `price` without
    // fee; returns what it yields (creditExpired books the day's sum).
    double closeExpired(Position& position, Direction direction, double price) {
        return position.closePosition(price, position.positionQty(), direction == Direction::CLOSE_LONG, true);
    }
    void creditExpired(double sum) {
        money_->cash += sum;
        realizedPnl_ += sum;
    }
    // A contract adjustment: the held sides of `symbol` take the new strike
    // and multiplier (the reference data is edited by the engine).
    void adjustContract(const std::string& symbol, double strike, double multiplier) {
        for (PositionMap* map : {&longs_, &shorts_}) {
            auto found = map->find(symbol);
            if (found == map->end()) continue;
            found->second->adjust(strike, multiplier);
        }
    }
    // A close order holds qty of the side until it ends.
    void reserveClose(Position& position, long long qty) { position.reserveClose(qty); }
    void releaseClose(Position& position, long long qty) { position.releaseClose(qty); }

    // ---- fills ----
    void checkFill(const Fill& fill, const GeneralOrderInfo* known, bool) override {
        if (known == nullptr || !fill.isTrade()) return;
        const Direction direction = known->direction;
        if (!isDirectionCode(toCode(direction)))
            throw RuntimeException("[PLUGIN::BACKTEST] Unknown trade direction " + std::to_string(toCode(direction)) + ".");
        PositionSP side = sidePosition(known->symbol, direction);
        if (direction == Direction::OPEN_LONG || direction == Direction::OPEN_SHORT)
            openingCost(*side, known->symbol, direction, fill.tradePrice, fill.tradeQty);
        else if (!side->lots().covers(fill.tradeQty))
            throw RuntimeException("[PLUGIN::BACKTEST] Close num invalid.");
    }
    BookedFill bookFill(const Fill& fill, GeneralOrderInfo& order) override {
        const OrderStatus status = fill.orderStatus;
        if (status == OrderStatus::CANCEL_REJECTED) return {};  // the order stays open and keeps its reservation
        // The running sum follows the reservation of an open order only (a
        // cancelled order's later fills find it with the finished ones).
        const double before = order.frozenCash;
        const auto noted = onExit([&] {
            if (isOpen(order)) noteReserved(order.direction, before, order.frozenCash);
        });
        const Direction direction = order.direction;
        if (status == OrderStatus::PARTIAL || status == OrderStatus::FILLED) {
            const double p = fill.tradePrice;
            const long long q = fill.tradeQty;
            PositionSP side = sidePosition(order.symbol, direction);
            if (direction == Direction::OPEN_LONG || direction == Direction::OPEN_SHORT) {
                const bool cashTaken = Money::cashTakenAtHandover(direction);
                order.frozenCash -= openingCost(*side, order.symbol, direction, p, q);
                if (order.status != OrderStatus::PARTIAL) {
                    // The unused rest of a reservation taken from cash goes back.
                    if (cashTaken) money_->cash += order.frozenCash;
                    order.frozenCash = 0;
                }
                return bookOpening(*side, direction, p, q, cashTaken);
            }
            order.frozenQty -= q;
            side->releaseClose(q);
            return bookClosing(*side, direction, p, q);
        }
        // Cancelled or rejected: release what the order still holds.
        if (Money::cashTakenAtHandover(direction)) money_->cash += order.frozenCash;
        order.frozenCash = 0;
        if (direction == Direction::CLOSE_LONG || direction == Direction::CLOSE_SHORT) {
            sidePosition(order.symbol, direction)->releaseClose(order.frozenQty);
            order.frozenQty = 0;
        }
        return {};
    }
    // The fee of what an order traded under the terms of its side (made
    // by the trade), or of the reference data when the side was never made.
    double fee(const GeneralOrderInfo& order) const override {
        const bool isLong = order.direction == Direction::OPEN_LONG || order.direction == Direction::CLOSE_LONG;
        if (const Position* side = findSide(order.symbol, isLong)) return ContractFeeModel::traded(side->terms(), order);
        ContractTerms terms;
        ContractTerms::read(reference_.terms(), order.symbol, terms);
        return ContractFeeModel::traded(terms, order);
    }

    // ---- days ----
    // The day's close: what close orders held is freed (the orders end with
    // the day; the engine gives back the cash they took). Orders placed
    // after it (from afterTrading) hold theirs into the next day.
    void releaseCloses() {
        ContractSettlementModel::releaseCloses(longs_);
        ContractSettlementModel::releaseCloses(shorts_);
        closesReleased_ = true;
    }
    // A new trading day: today's quantities become yesterday's.
    void rollDay() {
        ContractSettlementModel::rollDay(longs_);
        ContractSettlementModel::rollDay(shorts_);
        closesReleased_ = false;
    }
    // New contract terms: every position reads its entry again.
    void refreshTerms() {
        for (auto& entry : longs_) entry.second->updateDateSecurityReferenceData();
        for (auto& entry : shorts_) entry.second->updateDateSecurityReferenceData();
    }
    // Contracts do not mark to market: the close frees the reservations
    // (unless the day's close already did, releaseCloses) and the day rolls;
    // profits stay floating until a close.
    void settleDay(const DayPrices&) override {
        if (!closesReleased_) releaseCloses();
        rollDay();
    }
    // The held sides at `prices`: futures count their floating P&L and
    // margin; options count the bought contracts' value and the written
    // contracts' floating result and margin (at the underlying price the
    // margin model reads). A side without a price is left out.
    AccountValue value(const DayPrices& prices) const override {
        AccountValue v;
        double writtenFloating = 0;
        const auto walk = [&](const PositionMap& map, bool isLong) {
            for (const auto& entry : map) {
                const Position& p = *entry.second;
                if (p.positionQty() == 0) {
                    if constexpr (!Money::premiumForm)
                        v.floatingPnl += (isLong ? -p.positionValue() : p.positionValue()) * p.terms().multiplier * p.terms().tradeUnit;
                    continue;
                }
                double price = 0;
                if (!prices.priceOf(entry.first, price)) {
                    v.priced = false;
                    continue;
                }
                const double m = p.terms().multiplier, u = p.terms().tradeUnit;
                const double floating = isLong ? (p.positionQty() * price - p.positionValue()) * m * u
                                               : (p.positionValue() - p.positionQty() * price) * m * u;
                v.floatingPnl += floating;
                if constexpr (Money::premiumForm) {
                    if (isLong) {
                        v.marketValue += m * u * (p.positionQty() * price);
                    } else {
                        writtenFloating += floating;
                        v.margin += optionMargin(p, price, margins_.underlyingPrice(entry.first), p.positionQty());
                    }
                } else {
                    v.margin += margins_.held(p, isLong, price);
                }
            }
        };
        walk(longs_, true);
        walk(shorts_, false);
        v.cash = money_->cash;
        v.totalEquity = Money::premiumForm ? money_->cash + v.marketValue + writtenFloating
                                           : money_->cash - money_->optionMargin + v.floatingPnl + realizedPnl_;
        return v;
    }

private:
    const PriceBook& lastPrices() const {
        static const PriceBook none;
        return lastPrices_ != nullptr ? *lastPrices_ : none;
    }
    // A booking changed `position`: the running sums move by its difference,
    // then the holder hears of it.
    void heard(const Position& position, bool isLong, long long oldQty, double oldValue) {
        if constexpr (Money::keepsHoldingSums)
            sums_.changed(position, isLong, oldQty, oldValue, lastPrices(), inHoldingsScope());
        if (listener_ != nullptr) listener_->holdingChanged(position, isLong, oldQty, oldValue);
    }

    enum ReservedSum { ReservedAll, ReservedShort, ReservedTaken, ReservedSums };
    static bool isShortSide(Direction d) { return d == Direction::OPEN_SHORT || d == Direction::CLOSE_SHORT; }
    void noteReserved(Direction direction, double before, double after) {
        reserved_[ReservedAll].change(before, after);
        if (isShortSide(direction)) reserved_[ReservedShort].change(before, after);
        if (Money::cashTakenAtHandover(direction)) reserved_[ReservedTaken].change(before, after);
    }
    template <class Counts>
    double reserved(ReservedSum which, Counts counts) const {
        if (reserved_[which].exact()) return reserved_[which].value();
        double sum = 0;
        if (openOrders_ != nullptr)
            for (const auto& entry : *openOrders_)
                if (counts(entry.second.direction)) sum += entry.second.frozenCash;
        return sum;
    }
    // Whether `order` is the record of an open order (not a finished one's).
    bool isOpen(const GeneralOrderInfo& order) const {
        if (openOrders_ == nullptr) return false;
        auto found = openOrders_->find(order.orderId);
        return found != openOrders_->end() && &found->second == &order;
    }
    PositionSP findOrCreate(PositionMap& map, const std::string& symbol) {
        auto found = map.find(symbol);
        if (found != map.end()) return found->second;
        // The constructor refuses missing or invalid reference data; nothing is inserted then.
        PositionSP created(new Position(symbol, reference_.terms()));
        map.emplace(symbol, created);
        return created;
    }

    const std::shared_ptr<AccountInfo>& money_;
    const ReferenceStore& reference_;
    ContractFeeModel fees_;
    Margins margins_;
    ContractSettlementModel settlement_;
    HoldingsListener<Position>* listener_ = nullptr;
    const PriceBook* lastPrices_ = nullptr;
    const OrderTable* openOrders_ = nullptr;
    ExactCashSum reserved_[ReservedSums];
    LastPriceNote notePrice_;
    SetPositionFeeNote noteFee_;
    int holdingsScope_ = 0;
    // releaseCloses ran since the last day roll.
    bool closesReleased_ = false;
    ContractHoldingSums<Position, PositionMap> sums_;
    PositionMap longs_;
    PositionMap shorts_;
    // Closing profits minus every fee (options: minus premiums paid).
    double realizedPnl_ = 0;
};

}  // namespace BacktestPlugin
}  // namespace krv
