#include "Bond/BondAccount.h"

#include <cstdio>
#include <utility>

#include "core/OrderCodes.h"
#include "krv/exceptions.h"
#include "krv/scalar.h"

namespace krv {
namespace BacktestPlugin {

namespace {

double priceOf(const DayPrices& prices, const std::string& symbol) {
    double price = 0;
    if (!prices.priceOf(symbol, price)) refuseUnpriced(symbol);
    return price;
}

// The reject reasons of updatePosition.
std::string cashRefusal(double cash) {
    char text[128];
    std::snprintf(text, sizeof(text), "Fail to updatePosition for insufficient available cash. (Available cash: %f)",
                  cash);
    return text;
}

std::string closeRefusal(long long qty, long long closable) {
    char text[192];
    std::snprintf(text, sizeof(text),
                  "Fail to updatePosition for insufficient position to close. (Order quantity: %lld, closable "
                  "position: %lld)",
                  qty, closable);
    return text;
}

}  // namespace

BondAccount::BondAccount(EngineCapabilities& table, AccountState& money, const RunClock& clock,
                         OrderTable& openOrders, const BondFees& fees, bool exchangeFigures, LastPriceNote notePrice,
                         BondUpdateEffects& effects)
    : Account(table),
      PositionSetting(table),
      BondPositionUpdates(table),
      money_(money),
      clock_(clock),
      openOrders_(openOrders),
      fees_(fees),
      exchangeFigures_(exchangeFigures),
      notePrice_(std::move(notePrice)),
      effects_(effects) {}

BondAccount::BondAccount(AccountState& money, const RunClock& clock, OrderTable& openOrders, const BondFees& fees,
                         bool exchangeFigures, LastPriceNote notePrice, BondUpdateEffects& effects)
    : money_(money),
      clock_(clock),
      openOrders_(openOrders),
      fees_(fees),
      exchangeFigures_(exchangeFigures),
      notePrice_(std::move(notePrice)),
      effects_(effects) {}

void BondAccount::addReference(std::string symbol, const BondSecuRefData& ref) {
    reference_.emplace(std::move(symbol), ref);
}

BondPosition& BondAccount::positionOf(const std::string& symbol) {
    return *positions_.findOrCreate(symbol, [&]() {
        auto ref = reference_.find(symbol);
        if (ref == reference_.end())
            throw RuntimeException("[PLUGIN::BACKTEST] There is no security reference data for symbol " + symbol +
                                   ".");
        return new BondPosition(ref->second, clock_.tradeDate(), exchangeFigures_);
    });
}

long long BondAccount::closable(const std::string& symbol) {
    const BondPosition& position = positionOf(symbol);
    return position.positionQty() - position.frozenQty();
}

double BondAccount::frozenCash() const {
    double total = 0;
    for (const auto& entry : openOrders_) total += entry.second.frozenCash;
    return total;
}

double BondAccount::marketValue(const DayPrices& prices) const {
    double total = 0;
    for (const auto& entry : positions_) {
        const BondPosition& position = *entry.second;
        if (position.positionQty() == 0) continue;  // a flat bond adds nothing, priced or not
        total += static_cast<double>(position.positionQty()) * priceOf(prices, entry.first);
    }
    return total;
}

double BondAccount::realizedProfit() const {
    double total = 0;
    for (const auto& entry : positions_) total += entry.second->realizedProfit();
    return total;
}

void BondAccount::checkFill(const Fill&, const GeneralOrderInfo*, bool) {}

BookedFill BondAccount::bookFill(const Fill& fill, GeneralOrderInfo& order) {
    BookedFill booked;
    if (order.status == OrderStatus::CANCEL_REJECTED) return booked;
    double& cash = money_.info()->cash;
    BondPosition& position = positionOf(fill.symbol);
    const OrderStatus status = fill.orderStatus;
    if (status != OrderStatus::PARTIAL && status != OrderStatus::FILLED) {
        // Cancelled or rejected: every reservation comes back.
        cash += order.frozenCash;
        order.frozenCash = 0;
        position.freeze(-order.frozenQty);
        order.frozenQty = 0;
        return booked;
    }
    const double value = static_cast<double>(fill.tradeQty) * fill.tradePrice;
    const double realized = position.realizedProfit();
    const BondSide side = bondSide(fill.direction);
    if (side == BondSide::BID) {
        if (status == OrderStatus::PARTIAL) {
            order.frozenCash -= fees_.buyCost(value);
        } else {
            cash += order.frozenCash;
            order.frozenCash = 0;
            cash -= fees_.buyCost(value);
        }
        position.addBuyTrade(fill.tradeQty, fill.tradePrice);
        booked.fee = fees_.totalFee(value, 0.0);
    } else if (side == BondSide::ASK) {
        position.freeze(-fill.tradeQty);
        order.frozenQty -= fill.tradeQty;
        cash += fees_.sellProceeds(value);
        position.addSellTrade(fill.tradeQty, fill.tradePrice);
        // A two-sided quote completed by its ask side returns the rest of
        // its bid reservation too.
        if (status == OrderStatus::FILLED) {
            cash += order.frozenCash;
            order.frozenCash = 0;
        }
        booked.fee = fees_.totalFee(0.0, value);
    } else {
        throw RuntimeException("[PLUGIN::BACKTEST] Unknown direction " + std::to_string(toCode(side)));
    }
    booked.realizedPnl = position.realizedProfit() - realized;
    return booked;
}

double BondAccount::fee(const GeneralOrderInfo& order) const {
    return fees_.totalFee(order.bidTradeAmount, order.askTradeAmount);
}

void BondAccount::settleDay(const DayPrices& prices) {
    for (const auto& entry : positions_) {
        BondPosition& position = *entry.second;
        double price = 0;
        if (!prices.priceOf(entry.first, price)) {
            // A flat position of a bond that never had a quote (a refused
            // sell makes one) rolls without a price: it holds nothing to value.
            if (position.positionQty() != 0) refuseUnpriced(entry.first);
            price = 0.0;
        }
        settlement_.roll(position, prices.date, price);
    }
}

AccountValue BondAccount::value(const DayPrices& prices) const {
    AccountValue worth;
    worth.cash = money_.info()->cash;
    worth.frozenCash = frozenCash();
    worth.marketValue = marketValue(prices);
    for (const auto& entry : positions_) {
        const BondPosition& position = *entry.second;
        if (position.positionQty() != 0) worth.floatingPnl += position.getFloatingProfit(priceOf(prices, entry.first));
    }
    worth.totalEquity = worth.marketValue + worth.cash + worth.frozenCash;
    return worth;
}

void BondAccount::reserve(GeneralOrderInfo& order, double cash) {
    if (bondSide(order.direction) != BondSide::BID) {
        order.frozenQty = order.askQty;
        positionOf(order.symbol).freeze(order.askQty);
    }
    order.frozenCash = cash;
    money_.info()->cash -= cash;
}

void BondAccount::release(const GeneralOrderInfo& order, double cash) {
    money_.info()->cash += cash;
    if (bondSide(order.direction) != BondSide::BID) positionOf(order.symbol).freeze(-order.askQty);
}

ConstantSP BondAccount::updatePosition(Heap* heap, const std::string& symbol, long long qty, double price) {
    effects_.admitUpdate();
    // A negative (or NaN) price would turn a buy into income.
    if (!(price >= 0)) throw RuntimeException("[PLUGIN::BACKTEST] in updatePosition, price cannot be negative.");
    price = effects_.updatePrice(heap, symbol, price);
    GeneralOrderInfo order;
    order.symbol = symbol;
    order.label = "__update_position";
    order.status = OrderStatus::PARTIAL;
    order.time = clock_.lastMsgTime();
    order.updateTime = clock_.lastMsgTime();
    order.orderId = effects_.takeOrderId();
    if (qty > 0) {
        order.bidQty = qty;
        order.bidPrice = price;
        order.direction = directionOf(BondSide::BID);
    } else {
        order.askQty = -qty;
        order.askPrice = price;
        order.direction = directionOf(BondSide::ASK);
    }
    const std::string refusal = updatePosition(symbol, qty, price);
    effects_.updateDone(heap, order, price, refusal);
    return new Long(order.orderId);
}

std::string BondAccount::updatePosition(const std::string& symbol, long long qty, double price) {
    // The position is made (or refused without reference data) before anything else.
    positionOf(symbol);
    if (qty > 0) {
        if (fees_.buyCost(static_cast<double>(qty) * price) > cash()) return cashRefusal(cash());
        buy(symbol, qty, price);
    } else {
        const long long sold = -qty;
        const long long held = closable(symbol);
        if (sold > held) return closeRefusal(sold, held);
        sell(symbol, sold, price);
    }
    return std::string();
}

void BondAccount::buy(const std::string& symbol, long long qty, double price) {
    BondPosition& position = positionOf(symbol);
    money_.info()->cash -= fees_.buyCost(static_cast<double>(qty) * price);
    position.addBuyTrade(qty, price);
}

void BondAccount::sell(const std::string& symbol, long long qty, double price) {
    BondPosition& position = positionOf(symbol);
    money_.info()->cash += fees_.sellProceeds(static_cast<double>(qty) * price);
    position.addSellTrade(qty, price);
}

void BondAccount::setPosition(const std::string& symbol, long long qty, double orderPrice, double lastPrice,
                              bool useCash, bool asLastDay) {
    if (positions_.find(symbol).isNull() && !hasReference(symbol))
        throw RuntimeException("[PLUGIN::BACKTEST] There is no security reference data for symbol " + symbol + ".");
    double cost = 0;
    if (useCash) {
        // Checked before anything changes: a refused setPosition leaves all as it was.
        cost = fees_.totalFee(orderPrice * static_cast<double>(qty), 0.0) + static_cast<double>(qty) * lastPrice;
        if (cost >= money_.info()->cash) {
            char text[128];
            std::snprintf(text, sizeof(text), "Insufficient available cash to setPosition. (Available cash: %f)",
                          money_.info()->cash);
            throw RuntimeException(text);
        }
    }
    positionOf(symbol).initBottomPosition(qty, orderPrice, asLastDay);
    if (useCash)
        money_.info()->cash -= cost;
    else
        money_.addInitialPositionValue(static_cast<double>(qty) * orderPrice);
}

void BondAccount::releaseReservations() {
    for (auto& entry : openOrders_) {
        money_.info()->cash += entry.second.frozenCash;
        entry.second.frozenCash = 0;
    }
    for (const auto& entry : positions_) entry.second->unfreezeAll();
}

}  // namespace BacktestPlugin
}  // namespace krv
