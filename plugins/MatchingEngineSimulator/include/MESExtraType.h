// Plain records shared by the simulator's engines and handlers: the options
// the factory parses, user orders and their priority, the level-2 tick
// record and the status and order-type codes.
#pragma once

#include <climits>
#include <cmath>
#include <cstdint>
#include <vector>

#include "krv/types.h"

namespace krv {
namespace MatchingEnginePlugin {

// Status codes of order-detail rows.
enum OrderStatus : int {
    CANCEL_REJECTED = -2,
    ORDER_REJECTED = -1,
    PARTIALLY_FILLED = 0,
    FILLED = 1,
    CANCELLED = 2,
    ACKNOWLEDGED = 4,
};

enum UserOrderType : int {
    LIMIT_ORDER = 5,
    CANCEL_ORDER = 6,
};

// Types 0-4 and 7-10 are market orders.
inline bool isMarketOrderType(int type) { return type >= 0 && type <= 10 && ((0x79f >> type) & 1) != 0; }
// Market orders of types 0 to 4 carry no price of their own (types 7 to 10
// carry a protective one): their price is cleared when reported.
inline bool isUnpricedMarketType(int type) { return type >= 0 && type <= 4; }

// Refusals of orders that cannot be taken at all, written as their order's
// rejection row when the order arrives. A priced order without a usable
// price (not finite, or not above 0) gets the price band's text: every price
// must lie above the lowest one, 0 when no limit is set.
constexpr const char* PRICE_REFUSAL =
    "The user order price cannot be greater than upLimitPrice or less than downLimitPrice.";
constexpr const char* STOCK_DIRECTION_REFUSAL = "The direction of the user order must be 1 or 2.";
constexpr const char* FUTURES_DIRECTION_REFUSAL = "The direction of the user order must be 1, 2, 3 or 4.";
constexpr const char* BOND_DIRECTION_REFUSAL = "The direction of the user order must be 1, 2 or 3.";

// The share `ratio` of a quantity, truncated: what a matching ratio lets an
// order take of a level or a bar. Nothing of a quantity or ratio that is not
// positive; the largest LONG where the product does not fit one. A ratio of 1
// takes the quantity exactly, however large.
inline long long ratioShare(long long qty, double ratio) {
    if (qty <= 0 || !(ratio > 0)) return 0;
    if (ratio == 1.0) return qty;
    const double share = static_cast<double>(qty) * ratio;
    // 2^63, the first double past the LONG range.
    return share >= 9223372036854775808.0 ? LLONG_MAX : static_cast<long long>(share);
}

// ---- prices as integers at a fixed scale ----
// Stocks, "commodity" and "equity" futures: llround(price x 1000).
using PriceX1000 = long long;
// "universal" futures and bonds: llround(price x 100000).
using PriceX100000 = long long;
// A futures price at its handler's scale (x1000 or x100000 by exchange kind).
using FuturesScaledPrice = long long;
// Crypto prices and quantities: unscaled DECIMAL128 values at the engine's
// configured decimal scale.
using ScaledDecimal = int128;

constexpr double PRICE_SCALE_X1000 = 1000.0;
constexpr double PRICE_SCALE_X100000 = 100000.0;

// A DOUBLE price as an integer of 1/scale units, halves away from zero. The
// engine's null double, a value that is not a finite number and one whose
// units do not fit a LONG all become 0: no price.
inline long long scalePrice(double price, double scale) {
    if (price == NULL_DOUBLE) return 0;
    const double units = price * scale;
    // Within +-2^63, the LONG range (NaN fails both tests).
    if (!(units > -9223372036854775808.0 && units < 9223372036854775808.0)) return 0;
    return std::llround(units);
}
inline PriceX1000 toPriceX1000(double price) { return scalePrice(price, PRICE_SCALE_X1000); }

// Whether a DOUBLE price is a whole number of 1/scale units, up to the
// rounding error of the double itself. Prices that are not finite, the null
// price and prices out of the LONG range count as on the grid: the price
// checks refuse them by their own rules.
inline bool onPriceGrid(double price, double scale) {
    if (price == NULL_DOUBLE) return true;
    const double units = price * scale;
    if (!(units > -9223372036854775808.0 && units < 9223372036854775808.0)) return true;
    return std::fabs(units - std::nearbyint(units)) <= 1e-6 + std::fabs(units) * 1e-12;
}

// The refusal of a priced order whose price has more decimals than the
// engine's price unit (1 / scale) holds: such an order is never rounded to a
// price beyond its own limit.
inline const char* offGridPriceRefusal(double scale) {
    return scale == PRICE_SCALE_X100000
               ? "The user order price has more decimal places than the engine's price unit of 0.00001 holds."
               : "The user order price has more decimal places than the engine's price unit of 0.001 holds.";
}
inline double fromPriceX1000(PriceX1000 price) { return price / PRICE_SCALE_X1000; }

class OrderEventSink;

namespace ExtraType {

// Options the factory parses beside the Config; shared by all handlers of an engine.
struct MESExtraConfig {
    // Where the handlers hand their order-detail rows as events; null: to
    // the order-detail table.
    OrderEventSink* orderEventSink = nullptr;
    bool outputSeqNum = false;
    long long nextSeqNum = 1;
    long long latestQuoteTime = 0;
    bool mutualTrigger = false;
    bool immediateOrderConfirmation = false;
    // The factor between a futures price and its integer form when set
    // (a futures or options backtest whose ticks need more decimals than the
    // exchange kind's scale holds); 0: the exchange kind's.
    double priceScale = 0;
};

}  // namespace ExtraType

// Options of the interbank bond engine.
struct XBondExtraConfig {
    bool immediateOrderConfirmation = false;
    bool immediateCancel = false;
    bool tradeInLots = true;
};

// One level-2 tick record of the stock exchanges.
struct HqTickOrderInfo {
    long long timestamp = 0;
    int sourceType = 0;  // 0 order, 1 trade
    int orderType = 0;
    PriceX1000 price = 0;
    long long qty = 0;
    long long buyNo = 0;
    long long sellNo = 0;
    bool isBuy = false;
    long long seqNum = 0;
};

// The quantity of the exchange orders of one level entered at one time.
struct QueueEntry {
    long long time = 0;
    long long qty = 0;
    bool operator==(const QueueEntry& o) const { return time == o.time && qty == o.qty; }
};

// One price level of a book snapshot; `queue` holds the level's quantity by
// order time, ascending, one entry per time.
struct OrderBookLevel {
    PriceX1000 price = 0;
    long long qty = 0;
    int orderCount = 0;
    std::vector<QueueEntry> queue;
};

// Where a resting user order stands among the book's volume of its side:
// the tick books count their replayed queues, the snapshot handlers the
// levels of the latest snapshot.
struct OrderLastPosition {
    long long openVolumeWithBetterPrice = 0;
    long long openVolumeWithWorsePrice = 0;
    long long openVolumeAtOrderPrice = 0;
    long long priorOpenVolumeAtOrderPrice = 0;  // part of the above entered no later than the order
    int depthWithBetterPrice = 0;               // better-priced levels that hold quantity
};

// Progress of a resting order.
struct OrderRemainInfo {
    long long remainQty = 0;
    long long priorQty = 0;
};

namespace ExtraType {

// One stock user order or cancel request.
struct UserOrderInfo {
    long long orderId = 0;
    bool isBuy = false;
    int orderType = 0;
    long long orderQty = 0;
    long long remainQty = 0;
    PriceX1000 price = 0;  // 0 for a null price
    long long orderTime = 0;
    long long insertQuoteTime = 0;
    long long effectiveTime = 0;
    long long sysReceiveTime = 0;
    long long userOrderId = 0;
    PriceX1000 origPrice = 0;  // as submitted
    bool acknowledged = false;
    // False when the order message gave a direction other than 1 (buy) or 2
    // (sell): the order is refused as it arrives, and its rows report the
    // direction it gave (`givenDirection`, the INT null for none).
    bool directionValid = true;
    int givenDirection = 0;
    // True when the price has more decimals than PriceX1000 holds: the order
    // is refused as it arrives, and its rows report `givenPrice`, the price
    // as entered.
    bool priceOffGrid = false;
    double givenPrice = 0;

    long long sendTime() const { return orderTime; }
    // Strictly better / worse priced than a book level or a tick record.
    bool isBetterThan(const OrderBookLevel& level) const { return isBuy ? price > level.price : price < level.price; }
    bool isLowThan(const OrderBookLevel& level) const { return isBuy ? price < level.price : price > level.price; }
    bool isBetterThan(const HqTickOrderInfo& r) const { return isBuy ? price > r.price : price < r.price; }
    bool isLowThan(const HqTickOrderInfo& r) const { return isBuy ? price < r.price : price > r.price; }
    // Entered before / after the quantity queued at that time.
    bool isBetterThan(const QueueEntry& e) const { return e.time > effectiveTime; }
    bool isLowThan(const QueueEntry& e) const { return e.time < effectiveTime; }
};

// The facts of an order that a queue-position query takes.
struct MatchTraceUserInfo {
    bool isBuy = false;
    PriceX1000 price = 0;
    long long dueTime = 0;
    int levelTag = 0;
};

// Priority of resting orders of one side: better price, then earlier
// effective time, then smaller id. The side is taken from the first order.
struct UserOrderCmp {
    bool operator()(const UserOrderInfo& a, const UserOrderInfo& b) const {
        if (a.price != b.price) return a.isBuy ? a.price > b.price : a.price < b.price;
        if (a.effectiveTime != b.effectiveTime) return a.effectiveTime < b.effectiveTime;
        return a.orderId < b.orderId;
    }
};

}  // namespace ExtraType

}  // namespace MatchingEnginePlugin
}  // namespace krv
