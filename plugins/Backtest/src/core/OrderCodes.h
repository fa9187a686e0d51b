// The codes of an order as typed values: status, order type, algorithm type,
// direction, bond side and bond market. A code is read into its type once,
// where a row, a tuple or a configuration comes in, and turned back into its
// number once, where a row, a message or a Python value goes out (toCode).
#pragma once

#include <type_traits>

namespace krv {
namespace BacktestPlugin {

// Order status codes.
enum class OrderStatus : int {
    NEW = 4,
    PARTIAL = 0,
    FILLED = 1,
    CANCELLED = 2,
    REJECTED = -1,
    CANCEL_REJECTED = -2,
    DAY_END_OPEN = -3,
};

// Algorithm order types.
enum class AlgoType : int {
    NONE = 0,
    STOP_LIMIT = 5,      // take-profit and stop-loss levels; the closing child is a limit order
    STOP_MARKET = 6,     // the same with a market child order
    BILATERAL = 8,       // a two-sided quote, sent as its bid and ask legs
    CLOSE_OPPOSITE = 9,  // closes the opposite position first
};

inline bool isStopAlgoType(AlgoType algoType) {
    return algoType == AlgoType::STOP_LIMIT || algoType == AlgoType::STOP_MARKET;
}

// Order types. The engines act on the limit order and the cancel request; the
// others are market orders of the exchanges' kinds, handed to the simulator
// as they are.
enum class OrderTypeCode : int {
    MARKET = 0,
    XSHE_MARKET = 4,  // a market kind only Shenzhen stocks take
    LIMIT = 5,
    CANCEL = 6,  // a cancel request, never an order of its own
    LAST_MARKET_KIND = 10,
};

// Order-type codes an order row may carry: 0 to 10 but the cancel request.
inline bool isOrderTypeCode(int code) {
    return code >= static_cast<int>(OrderTypeCode::MARKET) && code <= static_cast<int>(OrderTypeCode::LAST_MARKET_KIND) &&
           code != static_cast<int>(OrderTypeCode::CANCEL);
}

// Order directions as the order row gives them. Stock, futures and option
// orders take the four below; a bond order's direction is its BondSide and a
// credit account's one of its eight CreditDirection codes, each read by the
// account that owns it.
enum class Direction : int {
    NONE = 0,
    OPEN_LONG = 1,    // buy
    OPEN_SHORT = 2,   // sell
    CLOSE_LONG = 3,   // sell
    CLOSE_SHORT = 4,  // buy
    EXERCISE = 5,     // an option account exercises its long position
    BILATERAL = -1,   // a bilateral quote: each leg names its own
};

inline bool isBuyDirection(Direction direction) {
    return direction == Direction::OPEN_LONG || direction == Direction::CLOSE_SHORT;
}

// The legs of a bilateral quote: the bid leg opens long or closes long (1 or
// 3), the ask leg opens short or closes short (2 or 4).
inline bool isBidLegDirection(Direction direction) {
    return direction == Direction::OPEN_LONG || direction == Direction::CLOSE_LONG;
}
inline bool isAskLegDirection(Direction direction) {
    return direction == Direction::OPEN_SHORT || direction == Direction::CLOSE_SHORT;
}

// The side a position of the order is on: long for opening and closing a
// long position (1 or 3), short for the other two.
inline bool isLongSide(Direction direction) {
    return direction == Direction::OPEN_LONG || direction == Direction::CLOSE_LONG;
}
// Whether the order opens a position (1 or 2) rather than closes one.
inline bool isOpeningDirection(Direction direction) {
    return direction == Direction::OPEN_LONG || direction == Direction::OPEN_SHORT;
}

// Stock, futures and option direction codes an order row may carry.
inline bool isDirectionCode(int code) {
    return code >= static_cast<int>(Direction::OPEN_LONG) && code <= static_cast<int>(Direction::CLOSE_SHORT);
}

// Sides of bond orders, and of a bond fill.
enum class BondSide : int {
    BID = 1,
    ASK = 2,
    TWO_SIDED = 3,  // an order only: a quote of both sides
};

inline BondSide bondSide(Direction direction) { return static_cast<BondSide>(direction); }
inline Direction directionOf(BondSide side) { return static_cast<Direction>(side); }

// The market of a bond engine's bonds.
enum class BondMarket : int {
    INTERBANK = 0,
    EXCHANGE = 1,  // the Shanghai exchange ("XSHGBond")
};

// The number a code goes out as.
template <class Code>
constexpr int toCode(Code code) {
    static_assert(std::is_enum<Code>::value, "toCode takes an order code");
    return static_cast<int>(code);
}

}  // namespace BacktestPlugin
}  // namespace krv
