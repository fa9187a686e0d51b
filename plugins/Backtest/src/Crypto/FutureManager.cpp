/*
 * Reserves cash for opening orders, books fills against lots and revalues positions as prices
 * move. prepareOrder tests an order and works out its reserve, commitOrder takes that reserve from
 * pnl.cash and files the order under its id, and openPosition or closePosition later finds it
 * there for each fill. They share pnl and the Security of the symbol. Margin and reserves are held
 * as negative numbers, so adding them to cash takes money away. Funding runs on a cursor per
 * security, which skipSettlement moves without charging and checkSettlement moves while charging.
 */
#include "FutureManager.h"

namespace krv {
namespace BacktestPlugin {

bool FutureManager::prepareOrder(const std::string& symbol, SecurityOrder& order) const {
    const Security& sec = security(symbol);
    if (order.opening) {
        order.reservedFee = sec.getFee(order.quantity, order.price, sec.reserveRate);
        order.reservedMargin = -((order.quantity * order.price) * sec.marginFactor);
    } else {
        // Closing needs free quantity. commitOrder takes a closing order's quantity out of the
        // available amount, so with 5 held and 3 already being closed another close of 3 is
        // refused.
        const Dec available = order.longSide ? sec.longAvailable : sec.shortAvailable;
        if (available < order.quantity) return false;
    }
    return (pnl.cash + order.reservedMargin) + order.reservedFee >= Dec(0);
}

Dec FutureManager::commitOrder(long long id, const std::string& symbol, SecurityOrder& order) {
    Security& sec = security(symbol);
    // Ids grow, so the entry goes last.
    sec.orders.insert_or_assign(sec.orders.end(), id, order);
    if (order.opening)
        addTo(pnl.cash, order.reservedMargin + order.reservedFee);
    else
        subFrom(sec.available(order.longSide), order.quantity);
    return pnl.cash;
}

FillResult FutureManager::openPosition(long long id, const std::string& symbol, const SecurityData& fill,
                                       bool taker) {
    Security& sec = security(symbol);
    SecurityOrder& order = sec.orders.at(id);
    const bool side = order.longSide;
    const Dec q = fill.qty, p = fill.price, x = sec.multiplier;
    Pnl changes;
    Dec mLast = (sec.lastPrice * q) * sec.marginFactor;
    Dec mK = (order.price * q) * sec.marginFactor;
    // The reserve was taken at the order price, but the margin is due at the last price. For 2 at
    // an order price of 100, a last price of 101 and a factor of 0.1, 20 is returned and 20.2
    // charged, so cash falls by 0.2.
    changes.cash = mK - mLast;

    sec.lots(side).open(fill);
    sec.updateStatistics(side, fill);
    addTo(side ? sec.todayLongVolume : sec.todayShortVolume, q);
    addTo(side ? sec.todayLongValue : sec.todayShortValue, (q * p) * x);
    changes.margin = -mLast;

    Dec d = side ? ((sec.lastPrice - p) * q) * x : ((p - sec.lastPrice) * q) * x;
    changes.floatingPnl = d;
    addTo(sec.floatingPnl, d);

    Dec estimate = sec.feeEstimate(q, order.price);
    Dec fee = sec.fillFee(fill, taker);
    changes.fees = -fee;
    changes.realizedPnl = -fee;
    addTo(changes.cash, estimate - fee);

    addTo(order.filledQty, q);
    addTo(order.filledValue, q * p);
    // Giving back the filled part brings both reserves towards zero as the order fills.
    addTo(order.reservedFee, estimate);
    addTo(order.reservedMargin, mK);
    addTo(sec.available(side), q);
    pnl += changes;
    return FillResult{pnl.cash >= Dec(0), fee};
}

FillResult FutureManager::closePosition(long long id, const std::string& symbol, const SecurityData& fill,
                                        bool taker) {
    Security& sec = security(symbol);
    SecurityOrder& order = sec.orders.at(id);
    const bool side = order.longSide;
    const Dec q = fill.qty, p = fill.price, x = sec.multiplier, last = sec.lastPrice;
    Dec cashPart = side ? q * p : -(q * p);
    Dec released, gained, freed;
    sec.consumeLots(side, q, [&](Dec take, Dec lp) {
        if (side) {
            addTo(released, ((last - lp) * take) * x);
            addTo(gained, ((p - lp) * take) * x);
            subFrom(cashPart, take * lp);
        } else {
            addTo(released, ((lp - last) * take) * x);
            addTo(gained, ((lp - p) * take) * x);
            addTo(cashPart, take * lp);
        }
        addTo(freed, (sec.marginFactor * last) * take);
    });
    subFrom(sec.floatingPnl, released);
    addTo(sec.realizedPnl, gained);

    Dec fee = sec.getFee(q, p, taker ? sec.takerRate : sec.makerRate);
    Pnl changes;
    // Cash gets the gain, the margin set free and the signed fee. A long lot of 2 opened at 100
    // and closed at 110, with a last price of 105, a multiplier of 1 and a factor of 0.1, gives 20
    // + 21 plus the fee, which is negative for a charge.
    changes.cash = ((cashPart * x) + freed) + fee;
    changes.fees = fee;
    changes.floatingPnl = -released;
    changes.realizedPnl = gained + fee;
    changes.margin = freed;

    addTo(order.filledQty, q);
    addTo(order.filledValue, cashPart);
    pnl += changes;
    return FillResult{pnl.cash >= Dec(0), -fee};
}

int FutureManager::updatePrice(const std::string& symbol, Dec price) {
    Security& sec = security(symbol);
    const bool held = sec.longPosition > Dec(0) || sec.shortPosition > Dec(0);
    Pnl changes;
    if (price != sec.lastPrice) {
        Dec old = sec.lastPrice;
        sec.lastPrice = price;
        if (held) {
            Dec floating = (((price - sec.longAvgPrice) * sec.longPosition) +
                            ((sec.shortAvgPrice - price) * sec.shortPosition)) *
                           sec.multiplier;
            changes.floatingPnl = floating - sec.floatingPnl;
            sec.floatingPnl = floating;
            // Cash and margin move by the same amount: with 2 held, a price going from 100 to 110
            // and a factor of 0.1, both fall by 2.
            Dec m = ((sec.longPosition + sec.shortPosition) * (old - price)) * sec.marginFactor;
            changes.cash = m;
            changes.margin = m;
        }
    }
    if (held) {
        pnl += changes;
        if (pnl.cash < Dec(0)) return 3;
    }
    return 0;
}

void FutureManager::skipSettlement(long long time) {
    for (auto& entry : securities) {
        Security& sec = entry.second;
        // Rates must be sorted by time, as the cursor stops at the first one that is not older. A
        // rate due exactly at this time is left for checkSettlement.
        while (sec.fundingCursor < sec.fundingRates.size() &&
               sec.fundingRates[sec.fundingCursor].settlementTime < time)
            ++sec.fundingCursor;
    }
}

bool FutureManager::checkSettlement(long long time) {
    for (auto& entry : securities) {
        Security& sec = entry.second;
        Dec total;
        while (sec.fundingCursor < sec.fundingRates.size() &&
               sec.fundingRates[sec.fundingCursor].settlementTime <= time) {
            const FundingRate& rate = sec.fundingRates[sec.fundingCursor];
            const Dec price = rate.hasMarkPrice ? rate.markPrice : sec.lastPrice;
            // A positive rate: longs pay shorts; a negative one: shorts pay longs.
            const bool longPays = rate.lastFundingRate > Dec(0);
            // The sign only picks the payer. With a rate of -0.0001, 5 long and 2 short, magnitude
            // is 0.0001, payer 2 and receiver 5.
            const Dec magnitude = longPays ? rate.lastFundingRate : -rate.lastFundingRate;
            const Dec payer = longPays ? sec.longPosition : sec.shortPosition;
            const Dec receiver = longPays ? sec.shortPosition : sec.longPosition;
            subFrom(total, sec.feeAmount(payer, price, magnitude));
            addTo(total, sec.feeAmount(receiver, price, magnitude));
            ++sec.fundingCursor;
        }
        if (total != Dec(0)) {
            addTo(pnl.fees, total);
            addTo(pnl.funding, total);
            addTo(pnl.cash, total);
        }
        if (pnl.cash < Dec(0)) return false;
    }
    return true;
}

}  // namespace BacktestPlugin
}  // namespace krv
