// The snapshot matching shared by the futures and the crypto snapshot
// handlers: one implementation over a number policy (scaled int64 prices,
// or 128-bit decimals at the engine's scale) and a rules row that holds what
// the two markets do differently.
//
// An order entered before its time waits; a due order is checked, matched
// against the opposite side of the current snapshot and, unless it is fill
// or kill or fill and kill, rests with what is left. Each new snapshot first
// lets waiting orders and cancel requests come due, then matches the resting
// orders against it: a crossed last price, the book, a new low or high, and a
// best level that traded through.
#pragma once

#include <algorithm>
#include <climits>
#include <string>
#include <utility>

#include "Crypto/CryptoHandler.h"
#include "Futures/FuturesHandler.h"
#include "FuturesCryptoRecords.h"
#include "krv/table.h"

namespace krv {
namespace MatchingEnginePlugin {

// What the futures and crypto snapshot handlers do differently.
struct SnapshotRules {
    // Exchange-kind session rules: the commodity trading-hours check before
    // the day-open cancel, the auction windows in which waiting orders are
    // not matched, the no-cancel windows and the commodity day-open cancel.
    bool sessionRules;
    // A market buy without any upper limit is priced at 10 x the last price
    // (otherwise at the quote's upper limit, 0 when it has none).
    bool marketBuyAtTenTimesLast;
    // The matching mode picks the resting-order steps: the new-extreme step
    // only in mode 1, a fill at the order's own price against the low / high
    // in mode 3. Otherwise every step runs in every mode.
    bool modeSelectsRestingSteps;
    // Queue positions are computed only for rows written with withPosition.
    bool positionHonoursWithPosition;
    // The update time of a waiting order's open-order row before any quote:
    // null, or 0.
    bool nullUpdateTimeBeforeQuote;
    // Each order-detail record also goes to the composite output, when it is on.
    bool compositeRows;
};

struct FuturesSnapshotNumbers {
    static constexpr bool FUTURES = true;
    using Base = FuturesHandler;
    using Order = FuturesUserOrderInfo;
    using Remain = OrderRemainInfo;
    using Detail = FutureTradeDetail;
    using Snapshot = ExtraType::FuturesSnapshotInfo;
    using Position = OrderLastPosition;
    using Trace = ExtraType::MatchTraceUserInfo;
    using Price = FuturesScaledPrice;
    using Qty = long long;
    using RowPrice = double;  // a row's price: the scaled price over the price scale
    static constexpr Price NO_UPPER_LIMIT = LLONG_MAX;
    static constexpr Price NULL_PRICE = NULL_LONG;
    static constexpr SnapshotRules RULES = {true, true, false, true, true, false};

    // trunc(budget x ratio); a budget at or below 0 caps at 0.
    static Qty cap(Qty budget, double ratio, long long /*percent*/) {
        const double c = static_cast<double>(budget) * ratio;
        if (!(c > 0)) return 0;
        return c >= 9.2e18 ? LLONG_MAX : static_cast<long long>(c);
    }
    struct Side {
        Price* price;
        Qty* qty;
        int depth;
    };
    static Side bids(Snapshot& s) { return {s.bidPrice, s.bidQty, s.bidDepth}; }
    static Side offers(Snapshot& s) { return {s.offerPrice, s.offerQty, s.offerDepth}; }
    // Copies a snapshot's fields and the levels within its depths; matching
    // reads no level beyond a side's depth.
    static void copy(Snapshot& to, const Snapshot& from) {
        auto side = [](Price* toPrice, Qty* toQty, const Price* price, const Qty* qty, int depth) {
            depth = std::max(0, std::min(depth, ExtraType::FUTURES_SNAPSHOT_LEVELS));
            std::copy(price, price + depth, toPrice);
            std::copy(qty, qty + depth, toQty);
        };
        side(to.offerPrice, to.offerQty, from.offerPrice, from.offerQty, from.offerDepth);
        side(to.bidPrice, to.bidQty, from.bidPrice, from.bidQty, from.bidDepth);
        to.timestamp = from.timestamp;
        to.totalBidQty = from.totalBidQty;
        to.totalOfferQty = from.totalOfferQty;
        to.lastPrice = from.lastPrice;
        to.lowPrice = from.lowPrice;
        to.highPrice = from.highPrice;
        to.upLimitPrice = from.upLimitPrice;
        to.downLimitPrice = from.downLimitPrice;
        to.bidDepth = from.bidDepth;
        to.offerDepth = from.offerDepth;
    }
};

struct CryptoSnapshotNumbers {
    static constexpr bool FUTURES = false;
    using Base = CryptoHandler;
    using Order = CryptoUserOrderInfo;
    using Remain = CryptoOrderRemainInfo;
    using Detail = CryptoTradeDetail;
    using Snapshot = CryptoSnapshotInfoExtra;
    using Position = CryptoOrderLastPosition;
    using Trace = ExtraType::CryptoMatchTraceUserInfo;
    using Price = ScaledDecimal;
    using Qty = ScaledDecimal;
    using RowPrice = ScaledDecimal;
    static constexpr Price NO_UPPER_LIMIT = static_cast<int128>(~static_cast<unsigned __int128>(0) >> 1);
    static constexpr Price NULL_PRICE = NULL_INT128_DECIMAL;
    static constexpr SnapshotRules RULES = {false, false, true, false, false, true};

    // budget x percent / 100, truncated toward zero; a budget at or below 0 caps at 0.
    static Qty cap(Qty budget, double /*ratio*/, long long percent) {
        if (budget <= 0 || percent <= 0) return 0;
        const int128 limit = NO_UPPER_LIMIT / percent;
        return budget > limit ? NO_UPPER_LIMIT / 100 : budget * percent / 100;
    }
    struct Side {
        Price* price;
        Qty* qty;
        int depth;
    };
    static Side side(std::vector<Price>& p, std::vector<Qty>& q) {
        return {p.data(), q.data(), static_cast<int>(std::min(p.size(), q.size()))};
    }
    static Side bids(Snapshot& s) { return side(s.bidPrice, s.bidQty); }
    static Side offers(Snapshot& s) { return side(s.offerPrice, s.offerQty); }
    // The vectors keep their storage.
    static void copy(Snapshot& to, const Snapshot& from) { to = from; }
};

template <class P>
class SnapshotMatchingHandler : public P::Base {
public:
    using Order = typename P::Order;
    using Price = typename P::Price;
    using Qty = typename P::Qty;
    using Snapshot = typename P::Snapshot;
    using RowPrice = typename P::RowPrice;
    using OrderMap = typename P::Base::OrderMap;

    ~SnapshotMatchingHandler() override;

    // Takes the symbol's next snapshot; its rows are written before the call returns.
    void insertQuote(const Snapshot& quote);
    // One new order or cancel request; its rows are written before the call returns.
    void insertUserOrder(Order& order);
    void insertUserOrderInternal(Order& order);
    // Resting buys and sells in priority order, then waiting orders.
    ConstantSP getOpenOrders();
    // Back to the start state; with cancelOpen every open order gets a
    // cancellation row first.
    void reset(bool cancelOpen);
    // Sets the symbol's price band; an upper limit of 0 means none. An upper
    // limit below the lower one is refused and leaves the band as it was.
    void setPriceBand(Price upLimitPrice, Price downLimitPrice);
    Price upLimitPrice() const { return this->orders_.upLimitPrice; }
    Price downLimitPrice() const { return this->orders_.downLimitPrice; }
    // The order's queue position among the levels of the latest snapshot.
    void getOrderPosition(typename P::Position& position, const typename P::Trace& trace) const;
    const Snapshot& currentSnapshot() const { return *snapshot_; }

protected:
    template <class... Args>
    explicit SnapshotMatchingHandler(Args&&... baseArgs) : P::Base(std::forward<Args>(baseArgs)...) {
        this->orders_.tradeDetails.reserve(8);
    }

    void fillMatchResultTable(const std::string& symbol, const Order& order, long long time, RowPrice tradePrice,
                              Qty tradeQty, int status, Qty priorQty, const std::string& message,
                              bool withPosition) override;

private:
    long long clockNow() const;
    RowPrice rowPrice(Price p) const;
    // One row of the order at `time`.
    void row(const Order& order, long long time, Price price, Qty qty, int status, const std::string& message = "",
             bool withPosition = true);
    void acknowledge(Order& order, long long time, bool withPosition);
    void reject(Order& order, long long time, int status, const std::string& reason);
    void cancelRequest(Order& request, long long time);
    void rest(const Order& order);
    void handleUserOrder(Snapshot& quote, Order& order, long long time, long long sessionTime);
    void matchLimitOrderByCurrentBook(Snapshot& quote, long long time, Order& order, bool& matched, bool writeRows);
    void matchUnhandledOrders(long long time);
    void matchWithDurationData(bool buySide, Snapshot& quote, long long time);
    bool matchWithQty(bool levelBudget, Qty& budget, Price price, typename OrderMap::iterator& it, OrderMap& orders,
                      bool& matched, long long time);
    bool inAuction(long long time) const;

    // The current snapshot and the one before it, in two slots that swap
    // roles at each quote, so that the current one becomes the previous one
    // without a copy.
    Snapshot slots_[2];
    Snapshot* snapshot_ = &slots_[0];
    Snapshot* prevSnapshot_ = &slots_[1];
    Snapshot queueSnapshot_;
    // The scratch quote and order of the fill-or-kill trial.
    Snapshot trialQuote_;
    // True while incoming or waiting orders are matched, false while resting ones are.
    bool activeFlag_ = false;
};

extern template class SnapshotMatchingHandler<FuturesSnapshotNumbers>;
extern template class SnapshotMatchingHandler<CryptoSnapshotNumbers>;

}  // namespace MatchingEnginePlugin
}  // namespace krv
