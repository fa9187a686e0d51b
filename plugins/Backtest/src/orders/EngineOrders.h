// The orders of one backtest engine: open and finished orders by id, the
// order and trade numbering, the matching engines' ids of each order, the
// fixed columns of an order row and the fill rows that wait while an order
// is being inserted.
#pragma once

#include <unordered_map>
#include <vector>

#include "callbacks/BacktestUtilCallbacks.h"
#include "engine/BacktestEngineRecords.h"
#include "krv/matching_engine.h"
#include "krv/object_ptr.h"
#include "util/Lease.h"

namespace krv {
namespace BacktestPlugin {

class EngineOrders {
public:
    // The simulator engine behind each matching-engine handle an order went
    // to, found again when the handle differs or the registry changed (the
    // registry holds an engine while it lists it).
    struct MatchEngineRef {
        const Constant* handle = nullptr;
        MatchingEnginePlugin::MatchEngine* engine = nullptr;
        unsigned long long version = 0;
    };

    OrderTable& openOrders() { return openOrders_; }
    const OrderTable& openOrders() const { return openOrders_; }
    OrderTable& finishedOrders() { return finishedOrders_; }
    const OrderTable& finishedOrders() const { return finishedOrders_; }

    // The id the next order gets, and the numbering of order-detail rows
    // and of trades.
    long long& nextOrderId() { return nextOrderId_; }
    long long nextOrderId() const { return nextOrderId_; }
    long long& nextSeqNum() { return nextSeqNum_; }
    long long& nextTradeSeqNum() { return nextTradeSeqNum_; }
    // The order-detail column holding the sequence number (-1: none).
    int& seqNumColumn() { return seqNumColumn_; }

    // A matching engine's order id to the engine's: one map per engine.
    OrderIdMap& orderIdsSingle() { return orderIdsSingle_; }
    OrderIdMap& orderIdsXSHG() { return orderIdsXSHG_; }
    OrderIdMap& orderIdsXSHE() { return orderIdsXSHE_; }

    // Columns of an order row that the account kind fixes, by position.
    std::unordered_map<int, ConstantSP>& orderColumns() { return orderColumns_; }
    const std::unordered_map<int, ConstantSP>& orderColumns() const { return orderColumns_; }
    MatchEngineRef* matchEngineRefs() { return matchEngineRefs_; }
    // The last order handed to the simulator: a cancel request carries the
    // rest of its fields, as the order's row did.
    MatchingEnginePlugin::UserOrder& lastUserOrder() { return lastUserOrder_; }
    // The ids a cancel by symbol or label collects (a cancel from inside one
    // collects into its own).
    Scratch<std::vector<long long>>& cancelIds() { return cancelIds_; }

    // Set while an order is inserted into a matching engine, and while the
    // fills of one are handled.
    bool& insertingOrder() { return insertingOrder_; }
    bool& handlingTradeRecords() { return handlingTradeRecords_; }
    // Fill rows that arrived while insertingOrder was set, handled after the
    // insert, and the storage of rows handled before.
    TradeRowStore& pendingTradeRows() { return pendingTradeRows_; }

private:
    OrderTable openOrders_;
    OrderTable finishedOrders_;
    long long nextOrderId_ = 1;
    long long nextTradeSeqNum_ = 1;
    long long nextSeqNum_ = 1;
    int seqNumColumn_ = -1;
    OrderIdMap orderIdsSingle_;
    OrderIdMap orderIdsXSHG_;
    OrderIdMap orderIdsXSHE_;
    std::unordered_map<int, ConstantSP> orderColumns_;
    MatchEngineRef matchEngineRefs_[2];
    MatchingEnginePlugin::UserOrder lastUserOrder_;
    Scratch<std::vector<long long>> cancelIds_;
    bool insertingOrder_ = false;
    bool handlingTradeRecords_ = false;
    TradeRowStore pendingTradeRows_;
};

}  // namespace BacktestPlugin
}  // namespace krv
