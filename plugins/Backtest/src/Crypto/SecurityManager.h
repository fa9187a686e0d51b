// The ledger of one cryptocurrency account: per-symbol securities with their
// lots, pending orders and statistics, and the account's profit-and-loss
// totals, all in 8-place decimals. Every product is cut to 8 places when it
// is formed, so each formula keeps the grouping written in its comment.
//
// SecurityManager holds what both account kinds share: the fee rule, the
// position statistics, lot consumption (first in, first out over a
// PositionLedger of decimal lots) and order cancellation. SpotManager books
// cash holdings; FutureManager (FutureManager.h) books margined long and short
// positions and funding.
#pragma once

#include <map>
#include <memory_resource>
#include <string>
#include <vector>

#include "core/PositionLedger.h"
#include "krvplugin/Decimal128.h"

namespace krv {
namespace BacktestPlugin {

using Dec = decimal128;

inline void addTo(Dec& total, Dec amount) { total = total + amount; }
inline void subFrom(Dec& total, Dec amount) { total = total - amount; }

// The account totals; fees, margin and funding are negative amounts.
struct Pnl {
    Dec cash;
    Dec fees;
    Dec floatingPnl;
    Dec realizedPnl;
    Dec marketValue;
    Dec margin;
    Dec funding;

    Pnl& operator+=(const Pnl& o) {
        addTo(cash, o.cash);
        addTo(fees, o.fees);
        addTo(floatingPnl, o.floatingPnl);
        addTo(realizedPnl, o.realizedPnl);
        addTo(marketValue, o.marketValue);
        addTo(margin, o.margin);
        addTo(funding, o.funding);
        return *this;
    }
};

// One fill or one open lot.
struct SecurityData {
    Dec qty;
    Dec price;
};

// One funding settlement of a perpetual contract.
struct FundingRate {
    long long settlementTime = 0;
    Dec lastFundingRate;
    Dec markPrice;
    bool hasMarkPrice = false;
};

// The ledger's copy of one order. Reserved amounts are negative and cover
// the unfilled part of an opening order.
struct SecurityOrder {
    bool longSide = false;
    bool opening = false;
    Dec quantity;
    Dec price;
    Dec filledQty;
    Dec filledValue;
    Dec reservedMargin;
    Dec reservedCash;
    Dec reservedFee;
};

// A security's figures at one day end.
struct DailyPosition {
    int tradeDate = 0;
    Dec longPosition, longAvgPrice, shortPosition, shortAvgPrice;
    Dec longOpenVolume, longOpenValue, shortOpenVolume, shortOpenValue;
    Dec todayLongVolume, todayLongValue, todayShortVolume, todayShortValue;
};

// What a fill cost: whether cash is still non-negative, and its fee (positive).
struct FillResult {
    bool cashOk = true;
    Dec fee;
};

struct Security {
    // Reference data.
    Dec multiplier;
    Dec makerRate;
    Dec takerRate;
    Dec reserveRate;
    Dec qtyFeeFactor;
    Dec valueFeeFactor;
    Dec marginFactor;
    std::vector<FundingRate> fundingRates;
    size_t fundingCursor = 0;
    // Position and statistics.
    Dec floatingPnl;
    Dec realizedPnl;
    Dec lastPrice;
    Dec longPosition, longAvgPrice, shortPosition, shortAvgPrice;
    Dec longAvailable, shortAvailable;
    Dec longOpenVolume, longOpenValue, shortOpenVolume, shortOpenValue;
    PositionLedger<SecurityData> longLots, shortLots;
    Dec todayLongVolume, todayLongValue, todayShortVolume, todayShortValue;
    std::pmr::map<long long, SecurityOrder> orders;
    std::vector<DailyPosition> positionHistory;

    Security() = default;
    // Order entries from `nodes`.
    explicit Security(std::pmr::memory_resource* nodes) : orders(nodes) {}

    // (q x quantity factor) x rate + ((p x q) x value factor) x rate: the fee
    // of q at price p, positive.
    Dec feeAmount(Dec q, Dec p, Dec rate) const {
        return (q * qtyFeeFactor) * rate + ((p * q) * valueFeeFactor) * rate;
    }
    // The fee as a cash flow (negative).
    Dec getFee(Dec q, Dec p, Dec rate) const { return -feeAmount(q, p, rate); }
    // E(q): the estimate reserved for q of an order at price k.
    Dec feeEstimate(Dec q, Dec k) const { return feeAmount(q, k, reserveRate); }
    // F: the fee of a fill.
    Dec fillFee(const SecurityData& fill, bool taker) const {
        return feeAmount(fill.qty, fill.price, taker ? takerRate : makerRate);
    }

    Dec& position(bool longSide) { return longSide ? longPosition : shortPosition; }
    Dec& available(bool longSide) { return longSide ? longAvailable : shortAvailable; }
    PositionLedger<SecurityData>& lots(bool longSide) { return longSide ? longLots : shortLots; }

    // Books a change of one side's position: opening fills add volume and
    // value; closing fills pass (-take, lot price) and only move the average.
    void updateStatistics(bool longSide, const SecurityData& fill);

    // Takes q from the side's lots, oldest first; book(take, lot price) runs
    // for every share taken before the lot shrinks.
    template <class Book>
    void consumeLots(bool longSide, Dec q, Book&& book) {
        if (q <= Dec(0)) return;
        lots(longSide).consume(q, [&](const SecurityData& lot, Dec take, const NoDayRecord*) {
            book(take, lot.price);
            updateStatistics(longSide, SecurityData{-take, lot.price});
        });
    }

    // A side's average price for the position tables: open value / open
    // volume / multiplier, 0 without a positive open volume.
    static Dec averagePrice(Dec openValue, Dec openVolume, Dec multiplier) {
        return openVolume > Dec(0) ? openValue / openVolume / multiplier : Dec(0);
    }

    // Appends the day's record and resets the day's figures.
    void closeDay(int tradeDate);
};

class SecurityManager {
public:
    virtual ~SecurityManager() = default;

    virtual int updatePrice(const std::string& symbol, Dec price) = 0;
    virtual bool prepareOrder(const std::string& symbol, SecurityOrder& order) const = 0;
    virtual Dec commitOrder(long long id, const std::string& symbol, SecurityOrder& order) = 0;
    virtual FillResult openPosition(long long id, const std::string& symbol, const SecurityData& fill,
                                    bool taker) = 0;
    virtual FillResult closePosition(long long id, const std::string& symbol, const SecurityData& fill,
                                     bool taker) = 0;
    // Returns what is left of an order's reservation and drops its entry;
    // an unknown id or symbol changes nothing.
    Dec cancelOrder(long long id, const std::string& symbol);
    // Funding settlement; the base has none.
    virtual bool checkSettlement(long long time);
    virtual void skipSettlement(long long time);
    virtual bool settles() const { return false; }
    // Cash held back by pending opening orders.
    virtual Dec calcPreductCash() const { return Dec(0); }

    // The end of the backtest: every order entry still held is dropped, an
    // opening entry returning what it still holds reserved.
    void releaseOrders();
    // Drops the entry of a filled order. What an opening one still holds
    // reserved stays counted without it: returned by releaseOrders, and part
    // of the spot account's reserved cash until then. An unknown id or
    // symbol changes nothing.
    void retireOrder(long long id, const std::string& symbol);

    Security& security(const std::string& symbol) {
        if (Security* s = find(symbol)) return *s;
        return securities.at(symbol);
    }
    const Security& security(const std::string& symbol) const {
        if (const Security* s = find(symbol)) return *s;
        return securities.at(symbol);
    }
    bool hasSecurity(const std::string& symbol) const { return find(symbol) != nullptr; }
    // The security of a symbol, null when none; the last one found is
    // remembered, as a run mostly asks for the same symbol again.
    Security* find(const std::string& symbol) const {
        if (lastFound_ != nullptr && *lastSymbol_ == symbol) return lastFound_;
        auto it = securities.find(symbol);
        if (it == securities.end()) return nullptr;
        lastSymbol_ = &it->first;
        lastFound_ = const_cast<Security*>(&it->second);
        return lastFound_;
    }

    // The security of a symbol, made when missing, its order entries
    // recycled through the manager's pool.
    Security& addSecurity(const std::string& symbol) {
        return securities.try_emplace(symbol, &orderNodes_).first->second;
    }

protected:
    // What retired opening entries still hold reserved: margin, and cash
    // plus fee (negative amounts).
    Dec retiredMargin_;
    Dec retiredCashFee_;

private:
    // Declared before the securities, whose order entries it holds.
    std::pmr::unsynchronized_pool_resource orderNodes_;
    // The last security find() returned and its symbol (map nodes stay put).
    mutable const std::string* lastSymbol_ = nullptr;
    mutable Security* lastFound_ = nullptr;

public:
    Pnl pnl;
    std::map<std::string, Security> securities;
    int tradeDate = 0;
};

class SpotManager : public SecurityManager {
public:
    int updatePrice(const std::string& symbol, Dec price) override;
    bool prepareOrder(const std::string& symbol, SecurityOrder& order) const override;
    Dec commitOrder(long long id, const std::string& symbol, SecurityOrder& order) override;
    FillResult openPosition(long long id, const std::string& symbol, const SecurityData& fill, bool taker) override;
    FillResult closePosition(long long id, const std::string& symbol, const SecurityData& fill, bool taker) override;
    Dec calcPreductCash() const override;
};

}  // namespace BacktestPlugin
}  // namespace krv
