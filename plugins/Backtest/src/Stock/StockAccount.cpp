// The stock account's bookings: fills, trades filled at once, reservations,
// set positions, corporate actions, the day change and the valuation.
#include "Stock/StockAccount.h"

#include <cstdio>
#include <utility>

#include "krv/exceptions.h"

namespace krv {
namespace BacktestPlugin {

namespace {

[[noreturn]] void unknownDirection(Direction direction) {
    char text[96];
    std::snprintf(text, sizeof(text), "[PLUGIN::BACKTEST] Unknown trade direction %d.", toCode(direction));
    throw RuntimeException(text);
}

bool isClosing(Direction direction) {
    return direction == Direction::CLOSE_LONG || direction == Direction::CLOSE_SHORT;
}

}  // namespace

double availableCashOf(const AccountInfo& account) {
    return account.cash - account.optionMargin + account.futuresPnl - account.futuresMargin;
}

double StockFeeModel::of(double amount, Direction direction) const {
    const bool opening = direction == Direction::OPEN_LONG || direction == Direction::OPEN_SHORT;
    double fee = amount * (opening ? commission_ : commission_ + tax_);
    if (minimumPerTransaction_ && fee < 5) fee = 5;
    return fee;
}

StockAccount::StockAccount(EngineCapabilities& table, AccountState& money, const Terms& terms,
                           const DividendInfo& dividends, const RunClock& clock, LastPriceNote notePrice)
    : Account(table),
      StockDividends(table),
      PositionSetting(table),
      money_(money),
      dividends_(dividends),
      clock_(clock),
      notePrice_(std::move(notePrice)),
      fees_(terms.commission, terms.tax, terms.minimumPerTransactionFee),
      settlement_(terms.sellCloseRestrict) {}

StockAccount::StockAccount(AccountState& money, const Terms& terms, const DividendInfo& dividends,
                           const RunClock& clock, LastPriceNote notePrice)
    : money_(money),
      dividends_(dividends),
      clock_(clock),
      notePrice_(std::move(notePrice)),
      fees_(terms.commission, terms.tax, terms.minimumPerTransactionFee),
      settlement_(terms.sellCloseRestrict) {}

StockAccount::~StockAccount() = default;

const AccountRules& StockAccount::rules() const { return stockRules(); }

// ---- fills ----

void StockAccount::checkBooking(const Fill& fill, Direction direction) const {
    const OrderStatus status = fill.orderStatus;
    if (status == OrderStatus::NEW || status == OrderStatus::CANCEL_REJECTED) return;
    const bool closing = isClosing(direction);
    const StockPosition* position = find(fill.symbol);
    if (status == OrderStatus::CANCELLED || status == OrderStatus::REJECTED) {
        if (closing && position == nullptr) throw RuntimeException("[PLUGIN::BACKTEST] Fail to get position info.");
        return;
    }
    if (!isDirectionCode(toCode(direction))) unknownDirection(direction);
    if (!closing) return;
    if (position == nullptr)
        throw RuntimeException("[PLUGIN::BACKTEST] Fail to close position from symbol " + fill.symbol + ".");
    if (!position->lots(direction == Direction::CLOSE_LONG).covers(fill.tradeQty))
        throw RuntimeException("[PLUGIN::BACKTEST] Close position failed.");
}

void StockAccount::checkFill(const Fill& fill, const GeneralOrderInfo* known, bool) {
    if (known != nullptr) checkBooking(fill, known->direction);
}

BookedFill StockAccount::bookFill(const Fill& fill, GeneralOrderInfo& order) {
    AccountInfo& account = *money_.info();
    const Direction direction = order.direction;
    const OrderStatus status = fill.orderStatus;
    BookedFill booked;
    if (status == OrderStatus::CANCEL_REJECTED) return booked;
    if (status == OrderStatus::CANCELLED || status == OrderStatus::REJECTED) {
        account.cash += order.frozenCash;
        frozenCash_ -= order.frozenCash;
        order.frozenCash = 0;
        if (isClosing(direction)) {
            const size_t index = positions_.indexOf(order.symbol);
            if (index == NO_INDEX) throw RuntimeException("[PLUGIN::BACKTEST] Fail to get position info.");
            const bool isLong = direction == Direction::CLOSE_LONG;
            long long& frozen = isLong ? order.frozenLongQty : order.frozenShortQty;
            mutableAt(index).decreaseUnfinishedCloseNum(frozen, isLong);
            frozen = 0;
        }
        return booked;
    }
    const long long q = fill.tradeQty;
    const double p = fill.tradePrice;
    const double amount = static_cast<double>(q) * p;
    size_t index = positions_.indexOf(fill.symbol);
    if (index == NO_INDEX) {
        if (isClosing(direction))
            throw RuntimeException("[PLUGIN::BACKTEST] Fail to close position from symbol " + fill.symbol + ".");
        index = ensurePosition(fill.symbol);
    }
    StockPosition& position = mutableAt(index);
    const double fee = fees_.of(amount, direction);
    switch (direction) {
        case Direction::OPEN_LONG:
        case Direction::OPEN_SHORT: {
            const double cost = fee + amount;
            if (order.status == OrderStatus::FILLED) {
                account.cash += order.frozenCash - cost;
                frozenCash_ -= order.frozenCash;
                order.frozenCash = 0;
            } else {
                order.frozenCash -= cost;
                frozenCash_ -= cost;
            }
            position.addOpenTrade(direction == Direction::OPEN_LONG, q, p);
            break;
        }
        case Direction::CLOSE_LONG:
        case Direction::CLOSE_SHORT: {
            const bool isLong = direction == Direction::CLOSE_LONG;
            const double cost = position.addCloseTrade(isLong, q, p);
            position.decreaseUnfinishedCloseNum(q, isLong);
            (isLong ? order.frozenLongQty : order.frozenShortQty) -= q;
            booked.realizedPnl = closeProceeds(isLong, amount, cost, fee);
            money_.addSettledPnl(booked.realizedPnl);
            break;
        }
        default: unknownDirection(direction);
    }
    booked.fee = fee;
    money_.addSettledPnl(-fee);
    return booked;
}

BookedFill StockAccount::tradeAtOnce(size_t index, const std::string& symbol, Direction direction, long long qty,
                                     double price) {
    AccountInfo& account = *money_.info();
    const double amount = static_cast<double>(qty) * price;
    const double fee = fees_.of(amount, direction);
    BookedFill booked;
    booked.fee = fee;
    if (direction == Direction::OPEN_LONG || direction == Direction::OPEN_SHORT) {
        if (index == NO_INDEX) index = ensurePosition(symbol);
        account.cash -= amount + fee;
        money_.addSettledPnl(-fee);
        mutableAt(index).addOpenTrade(direction == Direction::OPEN_LONG, qty, price);
        return booked;
    }
    if (!isClosing(direction) || index == NO_INDEX) unknownDirection(direction);
    const bool isLong = direction == Direction::CLOSE_LONG;
    const double cost = mutableAt(index).addCloseTrade(isLong, qty, price);
    booked.realizedPnl = closeProceeds(isLong, amount, cost, fee);
    // One amount, fee included, as the trade is one booking.
    money_.addSettledPnl(booked.realizedPnl - fee);
    return booked;
}

double StockAccount::closeProceeds(bool isLong, double amount, double cost, double fee) {
    AccountInfo& account = *money_.info();
    if (isLong) {
        account.cash += amount - fee;
        return amount - cost;
    }
    // A short side gets back its cost and the gain over the buy-back.
    const double gain = cost - amount;
    account.cash += cost + gain - fee;
    return gain;
}

// ---- reservations ----

void StockAccount::reserveCash(GeneralOrderInfo& order, double cost) {
    order.frozenCash = cost;
    money_.info()->cash -= cost;
    frozenCash_ += cost;
}

void StockAccount::releaseCash(GeneralOrderInfo& order) {
    money_.info()->cash += order.frozenCash;
    frozenCash_ -= order.frozenCash;
    order.frozenCash = 0;
}

void StockAccount::releaseOpenOrders(const OrderTable& open) {
    AccountInfo& account = *money_.info();
    for (const auto& entry : open) account.cash += entry.second.frozenCash;
    // Nothing is reserved once the day's orders are gone.
    frozenCash_ = 0;
}

size_t StockAccount::ensurePosition(const std::string& symbol) {
    const size_t index = positions_.indexOf(symbol);
    if (index != NO_INDEX) return index;
    positions_.findOrCreate(symbol, [&] { return makeSmart<StockPosition>(symbol); });
    return positions_.size() - 1;
}

void StockAccount::reserveClose(GeneralOrderInfo& order, size_t index, bool isLong) {
    (isLong ? order.frozenLongQty : order.frozenShortQty) = order.qty;
    mutableAt(index).increaseUnfinishedCloseNum(order.qty, isLong);
}

void StockAccount::releaseClose(GeneralOrderInfo& order, size_t index, bool isLong) {
    mutableAt(index).decreaseUnfinishedCloseNum(order.qty, isLong);
    (isLong ? order.frozenLongQty : order.frozenShortQty) = 0;
}

// ---- positions set before the run ----

void StockAccount::setPosition(const std::string& symbol, long long quantity, double orderPrice, double lastPrice,
                               bool deductCash, bool lastDay) {
    double cost = 0;
    if (deductCash) {
        // The cash is checked before anything changes: a refusal changes nothing.
        cost = static_cast<double>(quantity) * lastPrice +
               fees_.of(orderPrice * static_cast<double>(quantity), Direction::OPEN_LONG);
        const double available = availableCash();
        if (cost >= available) {
            char text[128];
            std::snprintf(text, sizeof(text), "Insufficient available cash to setPosition. (Available cash: %f)",
                          available);
            throw RuntimeException(text);
        }
    }
    mutableAt(ensurePosition(symbol)).setPosition(quantity, orderPrice, lastPrice, lastDay);
    if (deductCash)
        money_.info()->cash -= cost;
    else
        money_.addInitialPositionValue(static_cast<double>(quantity) * lastPrice);
}

// ---- corporate actions ----

void StockAccount::exclude(size_t index, double capitalConversion, double bonusRatio, double allotRatio,
                           double allotPrice) {
    StockPosition& position = mutableAt(index);
    money_.info()->cash -= position.handleExclude(capitalConversion, bonusRatio, allotRatio, allotPrice);
    position.clearDividendPos();
}

void StockAccount::payDividend(size_t index) { money_.info()->cash += mutableAt(index).receiveDividendCash(); }

// ---- the day change and the day end ----

void StockAccount::settleDay(const DayPrices& prices) {
    // Only positions changed since their last day change are brought
    // through a whole one; the others would get the values they hold but
    // the last price. About half of the positions of a daily-bar run are
    // dormant and most of the others quiet (bench/backtest/bench_jit_backtest.py).
    static const PriceBook noPrices;
    const PriceBook& book = prices.prices != nullptr ? *prices.prices : noPrices;
    activity_.adopt(positions_);
    const size_t count = positions_.size();
    for (size_t index = 0; index < count; ++index) {
        const PositionActivity::State state = activity_.state(index);
        if (state == PositionActivity::DORMANT) continue;
        StockPosition& position = mutableAt(index);
        const bool heldAtLastDayEnd = index < heldAtDayEnd_.size() && heldAtDayEnd_[index];
        if (state == PositionActivity::FLAT) {
            if (!heldAtLastDayEnd && position.isDormant()) activity_.set(index, PositionActivity::DORMANT);
            continue;
        }
        const PriceBook::Slot slot = priceSlot(book, index);
        if (state == PositionActivity::HELD && slot != PriceBook::NO_SLOT) {
            position.carryDay(book, slot);
            continue;
        }
        position.updateDate(book, slot);
        if (position.holdsAfterDayChange())
            activity_.set(index, PositionActivity::HELD);
        else if (!heldAtLastDayEnd && position.isDormant())
            activity_.set(index, PositionActivity::DORMANT);
        else
            activity_.set(index, PositionActivity::FLAT);
    }
}

void StockAccount::takeDayEndFlags(size_t index, DayEndFlags& flags) {
    StockPosition& position = mutableAt(index);
    const bool holds = position.isHoldingPosition();
    flags.heldNow += holds;
    flags.added += holds && !heldAtDayEnd_[index];
    heldAtDayEnd_[index] = holds;
    position.clearUnfinishedCloseNum();
}

// ---- valuation ----

PriceBook::Slot StockAccount::priceSlot(const PriceBook& prices, size_t index) const {
    // The kept slots belong to one book: another book starts them anew.
    if (slotBook_ != &prices) {
        priceSlots_.clear();
        slotBook_ = &prices;
    }
    return keptSlot(priceSlots_, index, positions_.size(), prices, symbolAt(index));
}

// Day ends value every position: a hashed price lookup per position was
// about half of the valuation's time in the moving-average backtest of
// bench/backtest/bench_jit_backtest.py.
double StockAccount::priceOf(const PriceBook& prices, size_t index) const {
    const PriceBook::Slot slot = priceSlot(prices, index);
    if (slot == PriceBook::NO_SLOT) refuseUnpriced(symbolAt(index));
    return prices.at(slot);
}

// A position without shares on either side (bonus shares included) has no
// lots: it is worth nothing and floats nothing, whatever its price, so its
// price is not looked up.
double StockAccount::marketValue(const PriceBook& prices) const {
    double value = 0;
    for (size_t index = 0; index < positions_.size(); ++index) {
        const StockPosition& position = positionAt(index);
        if (!position.holdsNoShares()) value += position.computeMarketValue(priceOf(prices, index));
    }
    return value;
}

double StockAccount::floatingPnl(const PriceBook& prices) const {
    double pnl = 0;
    for (size_t index = 0; index < positions_.size(); ++index) {
        const StockPosition& position = positionAt(index);
        if (!position.holdsNoShares()) pnl += position.computeFloatingPnl(priceOf(prices, index));
    }
    return pnl;
}

// The three sums in one pass over the positions, each added up in the same
// order as by its own function, so each comes out the same: a day end took
// three passes.
StockAccount::HeldValuation StockAccount::valueHoldings(const PriceBook& prices) const {
    HeldValuation held;
    for (size_t index = 0; index < positions_.size(); ++index) {
        const StockPosition& position = positionAt(index);
        if (!position.holdsNoShares()) {
            const double price = priceOf(prices, index);
            held.marketValue += position.computeMarketValue(price);
            held.floatingPnl += position.computeFloatingPnl(price);
        }
        held.frozenDividendCash += position.getData().longSide.dividendCash;
    }
    return held;
}

double StockAccount::frozenDividendCash() const {
    double cash = 0;
    for (const auto& entry : positions_) cash += entry.second->getData().longSide.dividendCash;
    return cash;
}

AccountValue StockAccount::value(const DayPrices& prices) const {
    static const PriceBook noPrices;
    const HeldValuation held = valueHoldings(prices.prices != nullptr ? *prices.prices : noPrices);
    AccountValue value;
    value.cash = availableCash();
    value.frozenCash = frozenCash_;
    value.marketValue = held.marketValue;
    value.floatingPnl = held.floatingPnl;
    value.totalEquity = held.marketValue + value.cash + value.frozenCash;
    return value;
}

}  // namespace BacktestPlugin
}  // namespace krv
