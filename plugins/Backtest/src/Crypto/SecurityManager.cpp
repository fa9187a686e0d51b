/*
 * Books orders and fills for one account and keeps each security's figures in step with the
 * account totals. A spot order passes through prepareOrder, which works out the reservation and
 * tests the cash, then commitOrder, which applies it and stores the entry, then openPosition or
 * closePosition for its fills. The entry ends in cancelOrder, retireOrder or releaseOrders.
 * Reservations of opening orders are negative, so adding them to cash holds money back and
 * subtracting them returns it.
 */
#include "SecurityManager.h"

namespace krv {
namespace BacktestPlugin {

// Re-weights the average from position and value, so a closing fill, passed as a negative quantity
// at its lot's price, leaves the average of the remaining lots. Lots of 2 at 10 and 3 at 20
// average 80 / 5 = 16; taking the first lot gives (80 - 20) / 3 = 20.
void Security::updateStatistics(bool longSide, const SecurityData& fill) {
    Dec a = fill.price * fill.qty;
    Dec& pos = longSide ? longPosition : shortPosition;
    Dec& avg = longSide ? longAvgPrice : shortAvgPrice;
    if (fill.qty > Dec(0)) {
        addTo(longSide ? longOpenVolume : shortOpenVolume, fill.qty);
        addTo(longSide ? longOpenValue : shortOpenValue, a * multiplier);
    }
    Dec n = pos + fill.qty;
    avg = n != Dec(0) ? (avg * pos + a) / n : Dec(0);
    pos = n;
}

void Security::closeDay(int date) {
    DailyPosition d;
    d.tradeDate = date;
    d.longPosition = longPosition;
    d.longAvgPrice = longAvgPrice;
    d.shortPosition = shortPosition;
    d.shortAvgPrice = shortAvgPrice;
    d.longOpenVolume = longOpenVolume;
    d.longOpenValue = longOpenValue;
    d.shortOpenVolume = shortOpenVolume;
    d.shortOpenValue = shortOpenValue;
    d.todayLongVolume = todayLongVolume;
    d.todayLongValue = todayLongValue;
    d.todayShortVolume = todayShortVolume;
    d.todayShortValue = todayShortValue;
    positionHistory.push_back(d);
    // Positions and open totals run on across days, so they are copied but not reset.
    todayLongVolume = todayLongValue = todayShortVolume = todayShortValue = Dec(0);
}

Dec SecurityManager::cancelOrder(long long id, const std::string& symbol) {
    Security* sec = find(symbol);
    if (sec == nullptr) return pnl.cash;
    auto it = sec->orders.find(id);
    if (it == sec->orders.end()) return pnl.cash;
    const SecurityOrder& order = it->second;
    // An opening order gets its unspent reservation back as cash. A closing one frees the quantity
    // it had blocked: with 5 ordered and 2 filled, 3 become available again.
    if (order.opening)
        subFrom(pnl.cash, order.reservedMargin + order.reservedFee + order.reservedCash);
    else
        addTo(sec->available(order.longSide), order.quantity - order.filledQty);
    // The order reference points into this entry, so the erase has to come last.
    sec->orders.erase(it);
    return pnl.cash;
}

void SecurityManager::retireOrder(long long id, const std::string& symbol) {
    Security* sec = find(symbol);
    if (sec == nullptr) return;
    auto it = sec->orders.find(id);
    if (it == sec->orders.end()) return;
    const SecurityOrder& order = it->second;
    // Cash is left alone here; the remainder moves into the retired sums so that it can still be
    // returned once the entry is gone.
    if (order.opening) {
        addTo(retiredMargin_, order.reservedMargin);
        addTo(retiredCashFee_, order.reservedCash + order.reservedFee);
    }
    sec->orders.erase(it);
}

void SecurityManager::releaseOrders() {
    for (auto& entry : securities) {
        for (auto& o : entry.second.orders) {
            const SecurityOrder& order = o.second;
            if (order.opening) subFrom(pnl.cash, order.reservedMargin + order.reservedFee + order.reservedCash);
        }
        entry.second.orders.clear();
    }
    subFrom(pnl.cash, retiredMargin_ + retiredCashFee_);
    // Zeroed so that a second call cannot return the same amounts again.
    retiredMargin_ = Dec(0);
    retiredCashFee_ = Dec(0);
}

bool SecurityManager::checkSettlement(long long) { return true; }

void SecurityManager::skipSettlement(long long) {}

// ---- spot ---------------------------------------------------------------------------

bool SpotManager::prepareOrder(const std::string& symbol, SecurityOrder& order) const {
    const Security& sec = security(symbol);
    if (!order.opening && sec.longAvailable < order.quantity) return false;
    order.reservedFee = -sec.feeEstimate(order.quantity, order.price);
    Dec value = order.price * order.quantity;
    // Sale proceeds count towards the cash test below, while a purchase must be covered in full:
    // buying 2 at 100 with a fee estimate of 0.2 needs 200.2 in cash.
    order.reservedCash = order.opening ? -value : value;
    return pnl.cash + order.reservedCash + order.reservedFee >= Dec(0);
}

Dec SpotManager::commitOrder(long long id, const std::string& symbol, SecurityOrder& order) {
    Security& sec = security(symbol);
    // Ids grow, so the entry goes last.
    sec.orders.insert_or_assign(sec.orders.end(), id, order);
    // A purchase blocks cash and a sale blocks quantity. The expected proceeds of a sale are not
    // booked here, because closePosition adds the real ones.
    if (order.opening)
        addTo(pnl.cash, order.reservedCash + order.reservedFee);
    else
        subFrom(sec.longAvailable, order.quantity);
    return pnl.cash;
}

FillResult SpotManager::openPosition(long long id, const std::string& symbol, const SecurityData& fill, bool taker) {
    Security& sec = security(symbol);
    // Throws for an id without an entry, before any figure has changed.
    SecurityOrder& order = sec.orders.at(id);
    const Dec q = fill.qty, p = fill.price;
    sec.longLots.open(fill);
    sec.updateStatistics(true, fill);
    addTo(sec.todayLongVolume, q);
    addTo(sec.todayLongValue, (q * p) * sec.multiplier);

    Pnl changes;
    Dec floating = (sec.lastPrice - p) * q;
    changes.floatingPnl = floating;
    addTo(sec.floatingPnl, floating);
    Dec fee = sec.fillFee(fill, taker);
    Dec estimate = sec.feeEstimate(q, order.price);
    changes.fees = -fee;
    changes.realizedPnl = -fee;
    changes.marketValue = sec.lastPrice * q;
    // Returns this fill's share of the reservation and charges the real cost. For 2 ordered at 100
    // and filled at 99, with an estimate of 0.2 and a fee of 0.1, cash changes by 200.2 - 198.1 =
    // 2.1.
    changes.cash = (order.price * q + estimate) - (p * q + fee);

    addTo(order.filledQty, q);
    addTo(order.filledValue, q * p);
    // Moves the negative reservation towards zero by the share just returned to cash; otherwise a
    // later cancel would return it twice.
    addTo(order.reservedCash, order.price * q);
    addTo(order.reservedFee, estimate);
    addTo(sec.longAvailable, q);
    pnl += changes;
    return FillResult{pnl.cash >= Dec(0), fee};
}

FillResult SpotManager::closePosition(long long id, const std::string& symbol, const SecurityData& fill, bool taker) {
    Security& sec = security(symbol);
    SecurityOrder& order = sec.orders.at(id);
    const Dec q = fill.qty, p = fill.price;
    Dec released, gained;
    // Splits each lot's result in two: the floating profit it carried at the last price, which is
    // removed, and the profit at the fill price, which is realized. Selling 2 bought at 10, with a
    // last price of 12, a fill at 13 and a multiplier of 1, releases 4 and gains 6.
    sec.consumeLots(true, q, [&](Dec take, Dec lp) {
        addTo(released, (sec.lastPrice - lp) * take * sec.multiplier);
        addTo(gained, (p - lp) * take * sec.multiplier);
    });
    subFrom(sec.floatingPnl, released);
    addTo(sec.realizedPnl, gained);

    Dec fee = sec.fillFee(fill, taker);
    Pnl changes;
    changes.cash = p * q - fee;
    changes.fees = -fee;
    changes.floatingPnl = -released;
    // The account's realized profit is net of fees, while the security's own figure above leaves
    // them out.
    changes.realizedPnl = gained - fee;
    changes.marketValue = -(sec.lastPrice * q);

    addTo(order.filledQty, q);
    addTo(order.filledValue, p * q);
    pnl += changes;
    return FillResult{pnl.cash >= Dec(0), fee};
}

int SpotManager::updatePrice(const std::string& symbol, Dec price) {
    Security& sec = security(symbol);
    Pnl changes;
    // Needs the old last price, so it runs before lastPrice is overwritten.
    changes.marketValue = (price - sec.lastPrice) * sec.longPosition;
    sec.lastPrice = price;
    Dec floating = (price - sec.longAvgPrice) * sec.longPosition * sec.multiplier;
    // The floating profit is recomputed from the average price, and the account receives just the
    // difference from the stored figure. Holding 5 at an average of 16 with a multiplier of 1, a
    // move from 18 to 20 raises it from 10 to 20 and adds 10.
    changes.floatingPnl = floating - sec.floatingPnl;
    sec.floatingPnl = floating;
    pnl += changes;
    return 0;
}

// Flips the sign of the negative reservations, so the cash held back comes out as a positive
// amount.
Dec SpotManager::calcPreductCash() const {
    Dec total = -retiredCashFee_;
    for (const auto& entry : securities)
        for (const auto& o : entry.second.orders)
            if (o.second.opening) subFrom(total, o.second.reservedCash + o.second.reservedFee);
    return total;
}

}  // namespace BacktestPlugin
}  // namespace krv
