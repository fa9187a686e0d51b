// The bar matching of the futures and crypto bar handlers: the bar core
// shared with the stock bar handler over a number policy (scaled int64
// prices, or 128-bit decimals at the engine's scale) and a rules row.
#pragma once

#include <climits>
#include <string>
#include <unordered_set>
#include <utility>

#include "BarMatchingCore.h"
#include "Crypto/CryptoHandler.h"
#include "Futures/FuturesHandler.h"
#include "FuturesCryptoRecords.h"
#include "QuoteRecords.h"

namespace krv {
namespace MatchingEnginePlugin {

// What the futures and crypto bar handlers do differently.
struct BarRules {
    // The exchange kind's session rules: the no-cancel windows and the
    // commodity day-open cancel.
    bool sessionRules;
    // Rows carry the order's direction as given (1 to 4), else 1 or 2 by side.
    bool directionAsGiven;
};

struct FuturesBarNumbers {
    static constexpr bool FUTURES = true;
    static constexpr int MINUTE_DATA_TYPE = FUTURES_MINUTE;
    using Base = FuturesHandler;
    using Order = FuturesUserOrderInfo;
    using Remain = OrderRemainInfo;
    using Detail = FutureTradeDetail;
    using Bar = MidLowFreqHqInfo;
    using Position = OrderLastPosition;
    using Price = FuturesScaledPrice;
    using Qty = long long;
    using RowPrice = double;
    static constexpr Price MARKET_BUY = LLONG_MAX;
    static constexpr BarRules RULES = {true, false};
    static long long& barTime(Bar& b) { return b.tradeTime; }
    static long long barTime(const Bar& b) { return b.tradeTime; }
    // trunc(volume x matchingRatio); nothing from a volume at or below 0.
    static Qty available(Qty volume, double ratio, long long /*percent*/) {
        const double a = static_cast<double>(volume) * ratio;
        if (!(a > 0)) return 0;
        return a >= 9.2e18 ? LLONG_MAX : static_cast<long long>(a);
    }
};

struct CryptoBarNumbers {
    static constexpr bool FUTURES = false;
    static constexpr int MINUTE_DATA_TYPE = CRYPTO_MINUTE;
    using Base = CryptoHandler;
    using Order = CryptoUserOrderInfo;
    using Remain = CryptoOrderRemainInfo;
    using Detail = CryptoTradeDetail;
    using Bar = CryptoMidFreqHqInfo;
    using Position = CryptoOrderLastPosition;
    using Price = ScaledDecimal;
    using Qty = ScaledDecimal;
    using RowPrice = ScaledDecimal;
    static constexpr Price MARKET_BUY = static_cast<int128>(~static_cast<unsigned __int128>(0) >> 1);
    static constexpr BarRules RULES = {false, true};
    static long long& barTime(Bar& b) { return b.timestamp; }
    static long long barTime(const Bar& b) { return b.timestamp; }
    // volume x percent / 100, truncated toward zero; nothing from a volume at or below 0.
    static Qty available(Qty volume, double /*ratio*/, long long percent) {
        if (volume <= 0 || percent <= 0) return 0;
        return volume > MARKET_BUY / percent ? MARKET_BUY / 100 : volume * percent / 100;
    }
};

template <class P>
class BarMatchingHandler : public P::Base {
public:
    using Order = typename P::Order;
    using Bar = typename P::Bar;
    using Price = typename P::Price;
    using Qty = typename P::Qty;
    using Remain = typename P::Remain;
    using RowPrice = typename P::RowPrice;
    static constexpr Price MARKET_BUY = P::MARKET_BUY;

    ~BarMatchingHandler() override;

    // Takes the symbol's next bar; its rows are written before the call returns.
    void insertQuote(const Bar& bar);
    // One new order or cancel request; its rows are written before the call returns.
    void insertUserOrder(Order& order);
    // Resting buys and sells in priority order, then waiting orders (8 columns).
    ConstantSP getOpenOrders();
    // Back to the start state; with cancelOpen every open order gets a
    // cancellation row first.
    void reset(bool cancelOpen);
    // Sets the symbol's price band; an upper limit of 0 means none. An upper
    // limit below the lower one is refused and leaves the band as it was.
    void setPriceBand(Price upLimitPrice, Price downLimitPrice);
    Price upLimitPrice() const { return this->orders_.upLimitPrice; }
    Price downLimitPrice() const { return this->orders_.downLimitPrice; }

protected:
    template <class... Args>
    explicit BarMatchingHandler(Args&&... baseArgs)
        : P::Base(std::forward<Args>(baseArgs)...), dayMode(this->config->dataType != P::MINUTE_DATA_TYPE) {
        // A bar has no book: the open orders never carry queue positions.
        this->openOrderColumnNames = SimulatorManager::OPEN_ORDER_NAMES;
        this->openOrderColumnTypes =
            P::FUTURES ? SimulatorManager::OPEN_ORDER_TYPES : SimulatorManager::CRYPTO_OPEN_ORDER_TYPES;
        this->orders_.tradeDetails.reserve(8);
    }

    void fillMatchResultTable(const std::string& symbol, const Order& order, long long time, RowPrice tradePrice,
                              Qty tradeQty, int status, Qty priorQty, const std::string& message,
                              bool withPosition) override;

private:
    friend struct BarMatchingCore<BarMatchingHandler>;
    using Core = BarMatchingCore<BarMatchingHandler>;
    // ---- what the bar core reads ----
    static long long& dueTime(Order& o) { return o.activeTime; }
    static long long dueTime(const Order& o) { return o.activeTime; }
    static long long& quoteTimeAtEntry(Order& o) { return o.lastQuoteTime; }
    static Price& reportedPrice(Order& o) { return o.orderPrice; }
    static long long& barTime(Bar& b) { return P::barTime(b); }
    static long long barTime(const Bar& b) { return P::barTime(b); }
    long long clockNow() const;
    std::string rejectReason(const Order& order) const;
    const char* intakeRefusal(const Order& order) const { return futuresCryptoIntakeRefusal(order); }
    Qty fillFor(const Bar& bar, const Order& order) const;
    void acknowledge(Order& order, long long time);
    void reject(Order& order, long long time, int status, const std::string& reason);
    void cancelRequest(Order& request, long long time) { this->cancelUserOrder(request, time); }
    void row(const Order& order, long long time, Price price, Qty qty, int status);
    void beforeBar(const Bar& bar);
    void afterReset();
    RowPrice rowPrice(Price p) const;

    Bar currentBar;
    Bar previousBar;
    bool dayMode;
    // Minute orders without a fill row yet (trade roles); kept only with outputTradeRole.
    std::unordered_set<long long> freshOrderIds;
};

extern template class BarMatchingHandler<FuturesBarNumbers>;
extern template class BarMatchingHandler<CryptoBarNumbers>;

}  // namespace MatchingEnginePlugin
}  // namespace krv
