// Stock positions (a long and a short side) and bond positions of one symbol.
// They hold no cash: operations that move money return the amount.
#pragma once

#include <string>
#include <unordered_map>
#include <vector>

#include "core/EngineRecords.h"
#include "core/PositionLedger.h"
#include "core/PriceBook.h"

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

class PositionActivity;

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
    void increaseUnfinishedCloseNum(long long qty, bool isLong) {
        touched();
        side(isLong).unfinishedCloseQty += qty;
    }
    void decreaseUnfinishedCloseNum(long long qty, bool isLong) {
        touched();
        side(isLong).unfinishedCloseQty -= qty;
    }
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
    // Nothing held, nothing moved since the last day change and nothing
    // owed: a day change or a day's rows would leave it as it is.
    bool isDormant() const { return isQuiet(data.longSide) && isQuiet(data.shortSide) && data.lastPrice == 0; }
    // Shares on a side after a day change: updateDate then reads the price.
    bool holdsAfterDayChange() const {
        return data.longSide.positionQty + data.longSide.extraQty != 0 ||
               data.shortSide.positionQty + data.shortSide.extraQty != 0;
    }
    // updateDate of a position holding shares and unchanged since its last
    // updateDate, with its symbol's slot: only the last price moves.
    void carryDay(const PriceBook& lastPrices, PriceBook::Slot priceSlot) { data.lastPrice = lastPrices.at(priceSlot); }
    void setDividendRecord(double cashPerShare);
    double handleExclude(double capitalConversion, double bonusRatio, double allotRatio, double allotPrice);
    void clearDividendPos();
    double receiveDividendCash();
    void convertExtraPos();

    const std::string& getSymbol() const { return symbol; }
    const StockPositionData& getData() const { return data; }
    const Lots& lots(bool isLong) const { return isLong ? longLots : shortLots; }

    std::string symbol;

private:
    friend class PositionActivity;

    // Written only by the methods above, each of which reports the change
    // (touched()): readers go through getData().
    StockPositionData data;

    StockPositionSide& side(bool isLong) { return isLong ? data.longSide : data.shortSide; }
    const StockPositionSide& side(bool isLong) const { return isLong ? data.longSide : data.shortSide; }
    static bool isQuiet(const StockPositionSide& s) {
        return s.positionQty == 0 && s.extraQty == 0 && s.unfinishedCloseQty == 0 && s.lastDayQty == 0 &&
               s.todayOpenQty == 0 && s.todayOpenValue == 0 && s.todayCloseQty == 0 && s.todayCloseValue == 0 &&
               s.totalOpenQty == 0 && s.totalOpenValue == 0 && s.dividendRecordQty == 0 && s.dividendCash == 0;
    }
    // Every change of the figures goes through here (`data` is written by
    // no one else), so the engine's record of live positions stays true.
    inline void touched();

    Lots longLots;
    Lots shortLots;
    PositionActivity* activity_ = nullptr;
    size_t activitySlot_ = 0;
};

// What has become of each of an engine's stock positions (by its place in
// its position map) since the last day change. A dormant one was found with
// isDormant() at a day change and the passes over every position at day
// changes and day ends leave it out; a quiet one was found after its day
// change holding shares (HELD) or not (FLAT), and its next day change only
// moves its last price, if any. A change of the position makes it CHANGED:
// a position reports its changes once adopted; positions created since the
// last adopt() are CHANGED.
class PositionActivity {
public:
    enum State : char { DORMANT = 0, CHANGED = 1, HELD = 2, FLAT = 3 };

    PositionActivity() = default;
    PositionActivity(const PositionActivity&) = delete;
    PositionActivity& operator=(const PositionActivity&) = delete;
    // The positions no longer report here (they may outlive the engine).
    ~PositionActivity() {
        if (positions_ == nullptr) return;
        for (const auto& entry : *positions_) entry.second->activity_ = nullptr;
    }

    void adopt(const PositionMap<StockPosition>& positions) {
        positions_ = &positions;
        const size_t known = states_.size();
        if (positions.size() == known) return;
        states_.resize(positions.size(), CHANGED);
        const auto entries = positions.begin();
        for (size_t i = known; i < positions.size(); ++i) {
            entries[i].second->activity_ = this;
            entries[i].second->activitySlot_ = i;
        }
    }
    // Positions not adopted yet have changed.
    State state(size_t index) const { return index < states_.size() ? static_cast<State>(states_[index]) : CHANGED; }
    bool live(size_t index) const { return state(index) != DORMANT; }
    void set(size_t index, State state) { states_[index] = state; }

private:
    const PositionMap<StockPosition>* positions_ = nullptr;
    std::vector<char> states_;
};

inline void StockPosition::touched() {
    if (activity_ != nullptr) activity_->set(activitySlot_, PositionActivity::CHANGED);
}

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

    bool isExchangeBond() const { return isExchangeBond_; }
    int lastDate() const { return lastDate_; }
    long long positionQty() const { return positionQty_; }
    long long lastDayQty() const { return lastDayQty_; }
    double interestIncome() const { return interestIncome_; }
    double realizedProfit() const { return realizedProfit_; }
    double todayBuyValue() const { return todayBuyValue_; }
    long long todayBuyQty() const { return todayBuyQty_; }
    double totalBuyValue() const { return totalBuyValue_; }
    long long totalBuyQty() const { return totalBuyQty_; }
    double dayPrice() const { return dayPrice_; }
    const BondSecuRefData& refData() const { return refData_; }

    // The quantity open sell orders hold back.
    long long frozenQty() const { return frozenQty_; }
    // Holds `qty` more back (less when negative).
    void freeze(long long qty) { frozenQty_ += qty; }
    // Holds nothing back (the day's end).
    void unfreezeAll() { frozenQty_ = 0; }

private:
    bool isExchangeBond_;
    int lastDate_;
    long long frozenQty_ = 0;
    long long positionQty_ = 0;
    double interestIncome_ = 0;
    double realizedProfit_ = 0;
    double todayBuyValue_ = 0;
    long long todayBuyQty_ = 0;
    double totalBuyValue_ = 0;
    long long totalBuyQty_ = 0;
    double dayPrice_ = 0;
    long long lastDayQty_ = 0;
    BondSecuRefData refData_;
    Lots lots_;
};

}  // namespace BacktestPlugin
}  // namespace krv
