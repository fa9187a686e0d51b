// Stock positions (a long and a short side) and bond positions of one symbol.
// They hold no cash: operations that move money return the amount.
#pragma once

#include <string>
#include <unordered_map>

#include "engine/BacktestEngineRecords.h"
#include "engine/PositionLedger.h"
#include "engine/PriceBook.h"

namespace krv {
namespace BacktestPlugin {

struct StockPositionSide {
    long long unfinishedCloseQty = 0;
    long long positionQty = 0;
    long long dividendRecordQty = 0;
    long long extraQty = 0;
    double dividendCash = 0;
    long long lastDayQty = 0;
    long long todayOpenQty = 0;
    double todayOpenValue = 0;
    long long todayCloseQty = 0;
    double todayCloseValue = 0;
    long long totalOpenQty = 0;
    double totalOpenValue = 0;
};

// The figures of a stock position that engines read and copy.
struct StockPositionData {
    double lastPrice = 0;
    StockPositionSide longSide;
    StockPositionSide shortSide;
};

class StockPosition {
public:
    using Lots = PositionLedger<TradeData>;

    explicit StockPosition(std::string symbol);

    // The quantity accessors are read for every position at every day end:
    // inline, where out-of-line calls through the module's symbol table were
    // a tenth of the day end's time (perf, bench/backtest/bench_jit_backtest.py).
    bool isHoldingPosition() const { return getPositionQty(true) + getPositionQty(false) > 0; }
    // No shares on either side, bonus shares included: no lots, nothing to value.
    bool holdsNoShares() const {
        return data.longSide.positionQty == 0 && data.longSide.extraQty == 0 && data.shortSide.positionQty == 0 &&
               data.shortSide.extraQty == 0;
    }
    void increaseUnfinishedCloseNum(long long qty, bool isLong) { side(isLong).unfinishedCloseQty += qty; }
    void decreaseUnfinishedCloseNum(long long qty, bool isLong) { side(isLong).unfinishedCloseQty -= qty; }
    void clearUnfinishedCloseNum() {
        data.longSide.unfinishedCloseQty = 0;
        data.shortSide.unfinishedCloseQty = 0;
    }
    long long getFreePositionQty(bool isLong) const { return side(isLong).positionQty - side(isLong).unfinishedCloseQty; }
    long long getPositionQty(bool isLong) const { return side(isLong).positionQty + side(isLong).extraQty; }
    long long getRestrictSellClosePosQty() const {
        const StockPositionSide& s = data.longSide;
        return s.positionQty - s.unfinishedCloseQty - s.todayOpenQty;
    }
    double computeFloatingPnl(double price) const;
    double computeMarketValue(double price) const;
    void addOpenTrade(bool isLong, long long qty, double price);
    // The first-in, first-out cost of the closed quantity; a close beyond the
    // side's lots is refused with the position unchanged.
    double addCloseTrade(bool isLong, long long qty, double price);
    void setPosition(long long qty, double costPrice, double lastPrice, bool asLastDay);
    void updateDate(const PriceBook& lastPrices) { updateDate(lastPrices, PriceBook::NO_SLOT); }
    // updateDate with the symbol's slot in `lastPrices` when known (NO_SLOT: looked up).
    void updateDate(const PriceBook& lastPrices, PriceBook::Slot priceSlot);
    void setDividendRecord(double cashPerShare);
    double handleExclude(double capitalConversion, double bonusRatio, double allotRatio, double allotPrice);
    void clearDividendPos();
    double receiveDividendCash();
    void convertExtraPos();

    const std::string& getSymbol() const { return symbol; }
    const StockPositionData& getData() const { return data; }
    const Lots& lots(bool isLong) const { return isLong ? longLots : shortLots; }

    std::string symbol;
    StockPositionData data;

private:
    StockPositionSide& side(bool isLong) { return isLong ? data.longSide : data.shortSide; }
    const StockPositionSide& side(bool isLong) const { return isLong ? data.longSide : data.shortSide; }

    Lots longLots;
    Lots shortLots;
};

class BondPosition {
public:
    using Lots = PositionLedger<TradeData>;

    BondPosition(const BondSecuRefData& refData, int date, bool isExchangeBond);

    void addBuyTrade(long long qty, double price);
    // Earlier days' lots first, then today's; a sell beyond every lot is
    // refused with the position unchanged.
    void addSellTrade(long long qty, double price);
    void initBottomPosition(long long qty, double price, bool asLastDay);
    void updateInterest(int days);
    void updateDate(int date, double price);
    double getFloatingProfit(double price) const;

    // Finished days (one per day change, plus one per initial position) and today's lots.
    const Lots& lots() const { return lots_; }

    bool isExchangeBond;
    int lastDate;
    long long frozenQty = 0;
    long long positionQty = 0;
    double interestIncome = 0;
    double realizedProfit = 0;
    double todayBuyValue = 0;
    long long todayBuyQty = 0;
    double totalBuyValue = 0;
    long long totalBuyQty = 0;
    double dayPrice = 0;
    long long lastDayQty = 0;
    BondSecuRefData refData;

private:
    Lots lots_;
};

}  // namespace BacktestPlugin
}  // namespace krv
