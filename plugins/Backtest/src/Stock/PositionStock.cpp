#include "Stock/PositionStock.h"

#include "krv/exceptions.h"

namespace krv {
namespace BacktestPlugin {

// ---- stock -----------------------------------------------------------------------------

StockPosition::StockPosition(std::string sym) : symbol(std::move(sym)) {}

double StockPosition::computeFloatingPnl(double price) const {
    double pnl = 0;
    longLots.forEachLot([&](const TradeData& lot, const NoDayRecord*, bool) { pnl += lot.qty * (price - lot.price); });
    shortLots.forEachLot([&](const TradeData& lot, const NoDayRecord*, bool) { pnl += lot.qty * (lot.price - price); });
    return pnl;
}

double StockPosition::computeMarketValue(double price) const {
    double value = (data.longSide.positionQty + data.longSide.extraQty) * price;
    shortLots.forEachLot(
        [&](const TradeData& lot, const NoDayRecord*, bool) { value += (2 * lot.price - price) * lot.qty; });
    value -= data.shortSide.extraQty * price;
    return value;
}

void StockPosition::addOpenTrade(bool isLong, long long qty, double price) {
    touched();
    StockPositionSide& s = side(isLong);
    s.positionQty += qty;
    s.todayOpenQty += qty;
    s.totalOpenQty += qty;
    s.todayOpenValue += qty * price;
    s.totalOpenValue += qty * price;
    (isLong ? longLots : shortLots).open(TradeData{price, qty});
}

double StockPosition::addCloseTrade(bool isLong, long long qty, double price) {
    touched();
    Lots& lots = isLong ? longLots : shortLots;
    if (!lots.covers(qty)) throw RuntimeException("[PLUGIN::BACKTEST] Close position failed.");
    StockPositionSide& s = side(isLong);
    s.todayCloseValue += qty * price;
    s.positionQty -= qty;
    s.todayCloseQty += qty;
    double cost = 0;
    lots.consume(qty, [&](const TradeData& lot, long long taken, const NoDayRecord*) { cost += taken * lot.price; });
    return cost;
}

void StockPosition::setPosition(long long qty, double costPrice, double lastPrice, bool asLastDay) {
    touched();
    StockPositionSide& s = data.longSide;
    s.positionQty += qty;
    longLots.open(TradeData{costPrice, qty});
    s.totalOpenQty += qty;
    s.totalOpenValue += qty * costPrice;
    if (asLastDay) {
        s.lastDayQty = qty;
        data.lastPrice = lastPrice;
    }
}

void StockPosition::updateDate(const PriceBook& lastPrices, PriceBook::Slot priceSlot) {
    for (StockPositionSide* s : {&data.longSide, &data.shortSide}) {
        s->lastDayQty = s->positionQty + s->extraQty;
        s->todayOpenQty = 0;
        s->todayOpenValue = 0;
        s->todayCloseQty = 0;
        s->todayCloseValue = 0;
        if (s->positionQty + s->extraQty == 0) {
            s->totalOpenQty = 0;
            s->totalOpenValue = 0;
        }
    }
    if (data.longSide.positionQty + data.longSide.extraQty == 0 &&
        data.shortSide.positionQty + data.shortSide.extraQty == 0) {
        data.lastPrice = 0;
        return;
    }
    if (priceSlot == PriceBook::NO_SLOT) priceSlot = lastPrices.slotOf(symbol);
    if (priceSlot == PriceBook::NO_SLOT) refuseUnpriced(symbol);
    data.lastPrice = lastPrices.at(priceSlot);
}

void StockPosition::setDividendRecord(double cashPerShare) {
    touched();
    for (StockPositionSide* s : {&data.longSide, &data.shortSide}) {
        s->dividendRecordQty = s->positionQty;
        s->dividendCash = s->positionQty * cashPerShare;
    }
}

double StockPosition::handleExclude(double capitalConversion, double bonusRatio, double allotRatio, double allotPrice) {
    touched();
    double ratio = (bonusRatio + capitalConversion) + allotRatio;
    data.longSide.extraQty = static_cast<long long>(data.longSide.dividendRecordQty * ratio);
    data.shortSide.extraQty = static_cast<long long>(data.shortSide.dividendRecordQty * ratio);
    return (data.longSide.dividendRecordQty + data.shortSide.dividendRecordQty) * allotRatio * allotPrice;
}

void StockPosition::clearDividendPos() {
    touched();
    data.longSide.dividendRecordQty = 0;
    data.shortSide.dividendRecordQty = 0;
}

double StockPosition::receiveDividendCash() {
    touched();
    double cash = data.longSide.dividendCash - data.shortSide.dividendCash;
    data.longSide.dividendCash = 0;
    data.shortSide.dividendCash = 0;
    return cash;
}

void StockPosition::convertExtraPos() {
    touched();
    for (bool isLong : {true, false}) {
        StockPositionSide& s = side(isLong);
        s.positionQty += s.extraQty;
        (isLong ? longLots : shortLots).open(TradeData{0, s.extraQty});
        s.extraQty = 0;
    }
}

// ---- bond ------------------------------------------------------------------------------

BondPosition::BondPosition(const BondSecuRefData& ref, int date, bool exchangeBond)
    : isExchangeBond_(exchangeBond), lastDate_(date), refData_(ref) {}

void BondPosition::addBuyTrade(long long qty, double price) {
    positionQty_ += qty;
    lots_.open(TradeData{price, qty});
    todayBuyQty_ += qty;
    totalBuyQty_ += qty;
    todayBuyValue_ += qty * price;
    totalBuyValue_ += qty * price;
}

void BondPosition::addSellTrade(long long qty, double price) {
    if (!lots_.covers(qty)) throw RuntimeException("[PLUGIN::BACKTEST] fatal error occurs in closing position.");
    double cost = 0;
    lots_.consume(qty, [&](const TradeData& lot, long long taken, const NoDayRecord*) { cost += taken * lot.price; });
    positionQty_ -= qty;
    realizedProfit_ += (qty * price - cost) / 100;
}

void BondPosition::initBottomPosition(long long qty, double price, bool asLastDay) {
    if (asLastDay) {
        lastDayQty_ = qty;
        dayPrice_ = price;
    }
    positionQty_ += qty;
    totalBuyQty_ += qty;
    totalBuyValue_ += qty * price;
    lots_.addFinishedDay(NoDayRecord{}, TradeData{price, qty});
}

void BondPosition::updateInterest(int days) {
    if (days < 1) return;
    accrueDaily(interestIncome_, 100 * refData_.couponRate * positionQty_ / 365, days);
}

void BondPosition::updateDate(int date, double price) {
    lots_.closeDay(NoDayRecord{});
    dayPrice_ = price;
    todayBuyValue_ = 0;
    lastDayQty_ = positionQty_;
    todayBuyQty_ = 0;
    updateInterest(date - lastDate_);
    lastDate_ = date;
}

double BondPosition::getFloatingProfit(double price) const {
    double profit = 0;
    lots_.forEachLot(
        [&](const TradeData& lot, const NoDayRecord*, bool) { profit += lot.qty * (price - lot.price) / 100; });
    return profit;
}

}  // namespace BacktestPlugin
}  // namespace krv
