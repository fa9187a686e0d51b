// The session clock of each market the simulator knows. A time of day is a
// TIMESTAMP modulo one day in milliseconds; the marks below are times of day.
#pragma once

#include <climits>

#include "krv/type_traits.h"

namespace krv {
namespace MatchingEnginePlugin {
namespace TradingClock {

constexpr long long timeMark(int hour, int minute) { return (hour * 60LL + minute) * 60000; }

// ---- stock exchanges ----
// Opening call auction [09:15, 09:30); no cancels in [09:20, 09:25].
constexpr long long STOCK_OPENING_CALL_START = timeMark(9, 15);
constexpr long long STOCK_OPENING_FREEZE_START = timeMark(9, 20);
constexpr long long STOCK_OPENING_FREEZE_END = timeMark(9, 25);
constexpr long long STOCK_CONTINUOUS_START = timeMark(9, 30);
// The last millisecond of the opening call auction (09:29:59.999).
constexpr long long STOCK_OPENING_CALL_LAST = STOCK_CONTINUOUS_START - 1;
// Closing call auction [14:57, 15:00], during which nothing can be cancelled.
constexpr long long STOCK_CLOSING_CALL_START = timeMark(14, 57);
constexpr long long STOCK_CLOSE = timeMark(15, 0);
// The last millisecond before the closing call auction (14:56:59.999).
constexpr long long STOCK_LAST_BEFORE_CLOSING_CALL = STOCK_CLOSING_CALL_START - 1;

// ---- futures ----
// Orders that entered before the latest 08:55 belong to an earlier trading day.
constexpr long long FUTURES_DAY_CUT = timeMark(8, 55);
// Commodity futures take no cancels in [20:59, 21:00] and [08:59, 09:00].
constexpr long long COMMODITY_NIGHT_FREEZE_START = timeMark(20, 59);
constexpr long long COMMODITY_NIGHT_OPEN = timeMark(21, 0);
constexpr long long COMMODITY_DAY_FREEZE_START = timeMark(8, 59);
constexpr long long COMMODITY_DAY_OPEN = timeMark(9, 0);

inline long long timeOfDay(long long time) { return time % MILLIS_PER_DAY; }

// A time moved by a delay, held at the ends of the LONG range rather than
// wrapped: an order sent at the end of time becomes due at the end of time.
inline long long delayedTime(long long time, long long delay) {
    long long out;
    if (__builtin_add_overflow(time, delay, &out)) return delay > 0 ? LLONG_MAX : LLONG_MIN;
    return out;
}

// Whether the time of day lies in [from, to].
inline bool inWindow(long long time, long long from, long long to) {
    long long d = timeOfDay(time);
    return d >= from && d <= to;
}

// New stock orders are taken strictly between 09:15 and 15:00.
inline bool inStockTradingHours(long long time) {
    long long d = timeOfDay(time);
    return d > STOCK_OPENING_CALL_START && d < STOCK_CLOSE;
}

// [09:15, 09:30) or from 14:57 on: orders wait rather than match.
inline bool inStockCallAuction(long long time) {
    long long d = timeOfDay(time);
    return (d >= STOCK_OPENING_CALL_START && d < STOCK_CONTINUOUS_START) || d >= STOCK_CLOSING_CALL_START;
}

inline bool inStockOpeningCall(long long time) {
    long long d = timeOfDay(time);
    return d >= STOCK_OPENING_CALL_START && d < STOCK_CONTINUOUS_START;
}

// [09:15, 09:20): a cancel may still withdraw an order that waits.
inline bool inStockEarlyCancelWindow(long long time) {
    long long d = timeOfDay(time);
    return d >= STOCK_OPENING_CALL_START && d < STOCK_OPENING_FREEZE_START;
}

// [09:20, 09:25] or [14:57, 15:00]: stock (and equity futures) cancels are refused.
inline bool inStockNoCancelWindow(long long time) {
    return inWindow(time, STOCK_OPENING_FREEZE_START, STOCK_OPENING_FREEZE_END) ||
           inWindow(time, STOCK_CLOSING_CALL_START, STOCK_CLOSE);
}

inline bool inCommodityNoCancelWindow(long long time) {
    return inWindow(time, COMMODITY_NIGHT_FREEZE_START, COMMODITY_NIGHT_OPEN) ||
           inWindow(time, COMMODITY_DAY_FREEZE_START, COMMODITY_DAY_OPEN);
}

inline bool beforeStockClosingCall(long long time) { return timeOfDay(time) < STOCK_CLOSING_CALL_START; }
inline bool beforeStockClose(long long time) { return timeOfDay(time) < STOCK_CLOSE; }

// The latest futures day cut (08:55) not after `time`.
inline long long latestFuturesDayCut(long long time) {
    return (time - FUTURES_DAY_CUT) / MILLIS_PER_DAY * MILLIS_PER_DAY + FUTURES_DAY_CUT;
}

// Futures call auctions: commodity [08:55, 09:00] and [20:55, 21:00]; equity
// [09:15, 09:30] and from 14:57 on. Waiting orders are not matched in them.
constexpr long long COMMODITY_NIGHT_AUCTION = timeMark(20, 55);
inline bool inCommodityAuction(long long time) {
    return inWindow(time, FUTURES_DAY_CUT, COMMODITY_DAY_OPEN) || inWindow(time, COMMODITY_NIGHT_AUCTION, COMMODITY_NIGHT_OPEN);
}
inline bool inEquityFuturesAuction(long long time) {
    return inWindow(time, STOCK_OPENING_CALL_START, STOCK_CONTINUOUS_START) || timeOfDay(time) >= STOCK_CLOSING_CALL_START;
}
// The commodity day session: [08:55, 20:55), when the day-open cancel runs.
inline bool inCommodityDaySession(long long time) {
    long long d = timeOfDay(time);
    return d >= FUTURES_DAY_CUT && d < COMMODITY_NIGHT_AUCTION;
}
// 20:55 of the trading day `time` belongs to, days counted from 08:55.
inline long long commodityNightAuctionOf(long long time) {
    long long days = time - FUTURES_DAY_CUT;
    days = days >= 0 ? days / MILLIS_PER_DAY : -((-days + MILLIS_PER_DAY - 1) / MILLIS_PER_DAY);
    return days * MILLIS_PER_DAY + COMMODITY_NIGHT_AUCTION;
}

}  // namespace TradingClock
}  // namespace MatchingEnginePlugin
}  // namespace krv
