// Records of the backtest engine core that the result builders and position
// classes read or fill: the order record, the snapshot-mode
// bar bookkeeping, the JIT context, a bond's reference values and the stored
// figures of one multi-asset account.
#pragma once

#include <string>
#include <unordered_map>

#include "core/JitCallback.h"
#include "core/OrderCodes.h"
#include "krv/function_def.h"
#include "krv/jit/jit_instance.h"
#include "krv/types.h"
#include "krvplugin/PooledNodeAllocator.h"

namespace krv {
namespace BacktestPlugin {

// The full state of one order inside an engine; copied by value.
struct GeneralOrderInfo {
    std::string symbol;
    std::string label;
    OrderStatus status = OrderStatus::NEW;
    OrderTypeCode orderType = OrderTypeCode::MARKET;
    Direction direction = Direction::NONE;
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
    AlgoType motherAlgoType = AlgoType::NONE;
    AlgoType algoType = AlgoType::NONE;
    bool finished = false;
    long long bidOrderId = -1;
    long long askOrderId = -1;
    OrderStatus bidOrderStatus = OrderStatus::NEW;
    OrderStatus askOrderStatus = OrderStatus::NEW;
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

// Keeps the symbol's bar rows of snapshot mode: one call per snapshot row.
inline void updateBarMap(SnapshotMode& mode, long long barKey, long long rowIndex, const std::string& symbol) {
    if (mode.callbackForSnapshot == 0) return;
    auto found = mode.barIdx.find(symbol);
    if (found == mode.barIdx.end()) {
        mode.barIdx.emplace(symbol, SnapshotBarIdx{barKey, rowIndex, rowIndex, rowIndex});
        return;
    }
    SnapshotBarIdx& bar = found->second;
    if (bar.barTime != barKey) {
        bar.barTime = barKey;
        bar.prevBarLastRow = bar.lastRow;
        bar.firstRow = rowIndex;
    }
    bar.lastRow = rowIndex;
}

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
