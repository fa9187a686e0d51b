// Records of the backtest engine core that the result builders and position
// classes read or fill: the order record, the snapshot-mode
// bar bookkeeping, the JIT context, a bond's reference values and the stored
// figures of one multi-asset account.
#pragma once

#include <string>
#include <unordered_map>

#include "jit/JitCallback.h"
#include "krv/function_def.h"
#include "krv/jit/jit_instance.h"
#include "krv/types.h"
#include "krvplugin/PooledNodeAllocator.h"

namespace krv {
namespace BacktestPlugin {

// Order status codes.
enum OrderStatus : int {
    ORDER_NEW = 4,
    ORDER_PARTIAL = 0,
    ORDER_FILLED = 1,
    ORDER_CANCELLED = 2,
    ORDER_REJECTED = -1,
    ORDER_CANCEL_REJECTED = -2,
    ORDER_DAY_END_OPEN = -3,
};

// Algorithm order types.
enum AlgoType : int {
    ALGO_NONE = 0,
    ALGO_STOP_LIMIT = 5,      // take-profit and stop-loss levels; the closing child is a limit order
    ALGO_STOP_MARKET = 6,     // the same with a market child order
    ALGO_BILATERAL = 8,       // a two-sided quote, sent as its bid and ask legs
    ALGO_CLOSE_OPPOSITE = 9,  // closes the opposite position first
};

inline bool isStopAlgoType(int algoType) { return algoType == ALGO_STOP_LIMIT || algoType == ALGO_STOP_MARKET; }

// Order types the engines act on (the others are market orders of the
// exchanges' kinds).
enum OrderTypeCode : int {
    ORDER_TYPE_MARKET = 0,
    ORDER_TYPE_LIMIT = 5,
    ORDER_TYPE_CANCEL = 6,  // a cancel request, never an order of its own
};

// Directions of stock, futures and option orders.
enum Direction : int {
    DIRECTION_OPEN_LONG = 1,    // buy
    DIRECTION_OPEN_SHORT = 2,   // sell
    DIRECTION_CLOSE_LONG = 3,   // sell
    DIRECTION_CLOSE_SHORT = 4,  // buy
};

inline bool isBuyDirection(int direction) {
    return direction == DIRECTION_OPEN_LONG || direction == DIRECTION_CLOSE_SHORT;
}

// Sides of bond orders, and of a bond fill.
enum BondSide : int {
    BOND_BID = 1,
    BOND_ASK = 2,
    BOND_TWO_SIDED = 3,  // an order only: a quote of both sides
};

// The full state of one order inside an engine; copied by value.
struct GeneralOrderInfo {
    std::string symbol;
    std::string label;
    int status = ORDER_NEW;
    int orderType = 0;
    int direction = 0;
    double price = 0;
    double tradeAmount = 0;
    long long qty = 0;
    long long tradeQty = 0;
    long long time = 0;
    long long updateTime = 0;
    double frozenCash = 0;
    long long frozenQty = 0;
    long long orderId = 0;
    long long matchingOrderId = -1;
    long long seqNum = 0;
    long long tradeSeqNum = NULL_LONG;
    std::string account;
    double cancelQty = 0;
    bool cancelBidSide = true;
    int settlType = 0;
    double bidPrice = 0;
    double askPrice = 0;
    long long bidQty = 0;
    long long bidTradeQty = 0;
    double bidTradeAmount = 0;
    long long askQty = 0;
    long long askTradeQty = 0;
    double askTradeAmount = 0;
    std::string channel;
    long long frozenLongQty = 0;
    long long frozenShortQty = 0;
    long long repayQty = 0;
    long long frozenCollateralQty = 0;
    long long frozenMarginBuyQty = 0;
    long long repaySecuQty = 0;
    double creditValue = 0;
    std::string symbolSource;
    double stopPrice = 0;
    int timeInForce = 0;
    double takeProfitPrice = 0;
    double slippage = 0;
    long long expireTime = NULL_LONG;
    long long motherOrderId = NULL_LONG;
    long long motherAlgoType = 0;
    int algoType = 0;
    bool finished = false;
    long long bidOrderId = -1;
    long long askOrderId = -1;
    int bidOrderStatus = ORDER_NEW;
    int askOrderStatus = ORDER_NEW;
    int bidOffsetFlag = -1;
    int askOffsetFlag = -1;
};

// The engine's orders by id. Nodes come from the map's own pool, so an order
// that finishes leaves its node to the next one placed.
using OrderTable = std::unordered_map<long long, GeneralOrderInfo, std::hash<long long>, std::equal_to<long long>,
                                      PooledNodeAllocator<std::pair<const long long, GeneralOrderInfo>>>;

// A matching engine's order id to the engine's order id, pooled the same way.
using OrderIdMap = std::unordered_map<long long, long long, std::hash<long long>, std::equal_to<long long>,
                                      PooledNodeAllocator<std::pair<const long long, long long>>>;

// Snapshot mode: the rows of one symbol's current and previous bar.
struct SnapshotBarIdx {
    long long barTime = 0;
    long long prevBarLastRow = 0;
    long long lastRow = 0;
    long long firstRow = 0;
};

struct SnapshotMode {
    int callbackForSnapshot = 0;
    long long nextBarTime = 0;
    long long frequency = 0;
    std::unordered_map<std::string, SnapshotBarIdx> barIdx;
};

// The engine's JIT context: the instance, the value passing it to callbacks,
// the native entries of the strategy callbacks and the attribute indexes of
// bar time, trade date, trade time and engine.
struct CommonContextInfo {
    KalvClassSP contextClass;
    Vortan::JITKalvInstanceSP contextInstance;
    Vortan::VortanValue contextValue;
    JitCallback initialize;
    JitCallback onSnapshot;
    JitCallback beforeTrading;
    JitCallback onBar;
    JitCallback onTransaction;
    JitCallback finalize;
    JitCallback afterTrading;
    int barTimeIndex = 2;
    int tradeDateIndex = 1;
    int tradeTimeIndex = 0;
    int engineIndex = 3;
};

// One bond's reference values.
struct BondSecuRefData {
    double couponRate = 0;  // a fraction
    int valueDate = 0;
    int maturityDate = 0;
    int frequency = 1;
};

// One account's figures at its last day-end settlement (multi-asset engine).
struct MultiPortfoliosData {
    double realizedPnl = 0;
    double marketValue = 0;
    double floatingPnl = 0;
    double shortFloatingPnl = 0;
};

}  // namespace BacktestPlugin
}  // namespace krv
