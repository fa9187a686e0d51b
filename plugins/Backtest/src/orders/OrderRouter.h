// The orders of one backtest engine and their way through the matching
// engines: open and finished orders by id, the order and trade numbering,
// the matching engines' ids of each order, the fixed columns of an order row;
// the order and cancel requests handed to the simulator; and the order
// events that come back.
//
// The router is the event sink of the engine's matching engines. An event is
// kept as an owned, typed Fill on a queue while the simulator runs, and
// delivered once the simulator call has returned, so that no account code
// runs inside matching. Delivery is the one fill loop of every account kind
// that books fills from the simulator: for each fill, the check and booking
// of the engine's Account, what the engine does besides (its FillBooking),
// the trade-details row, onOrder, and the onTrade message made from the fill
// (a dictionary, or a JIT trade).
#pragma once

#include <string>
#include <unordered_map>
#include <vector>

#include "callbacks/OrderTradeCallbacks.h"
#include "core/EngineRecords.h"
#include "core/Fill.h"
#include "krv/matching_engine.h"
#include "krv/object_ptr.h"
#include "orders/FillBooking.h"
#include "orders/RouterHost.h"
#include "util/Lease.h"

namespace krv {
namespace BacktestPlugin {

class OrderRouter : public MatchingEnginePlugin::OrderEventSink {
public:
    // The simulator engine behind each matching-engine handle an order went
    // to, found again when the handle differs or the registry changed (the
    // registry holds an engine while it lists it).
    struct MatchEngineRef {
        const Constant* handle = nullptr;
        MatchingEnginePlugin::MatchEngine* engine = nullptr;
        unsigned long long version = 0;
    };

    // `host` and the parts in `parts` outlive the router.
    OrderRouter(RouterHost& host, const RouterParts& parts) : host_(host), parts_(parts) {}
    OrderRouter(const OrderRouter&) = delete;
    OrderRouter& operator=(const OrderRouter&) = delete;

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
    // The ids a cancel by symbol or label collects (a cancel from inside one
    // collects into its own).
    Scratch<std::vector<long long>>& cancelIds() { return cancelIds_; }

    // ---- requests ----
    // Hands `order` to its matching engine and records it open under the
    // engine's order id. `direction` is the account's direction code the
    // matching direction is read from. Its events wait for deliverFills.
    void submit(Heap* heap, GeneralOrderInfo& order, int direction, bool isAlgo);
    // Asks to cancel the open order `orderId` (both legs of a bilateral
    // quote); the outcome is delivered when the request returns.
    void cancel(Heap* heap, long long orderId);
    // Cancels the open orders of `orderIds` (all when empty) whose label and
    // symbol match (an empty one matches all); an algorithm order held after
    // it finished is marked as asked to cancel.
    void cancel(Heap* heap, const std::string& symbol, const std::vector<long>& orderIds, const std::string& label);
    // The bid and ask legs of a bilateral quote, with new ids; the mother
    // keeps their ids and is recorded open.
    std::vector<GeneralOrderInfo> splitBilateralQuote(GeneralOrderInfo& mother);
    // The day end: rows of the orders still open go to the trade details,
    // and the order books and id maps are emptied (the sequence numbers too
    // where the kind numbers each day afresh).
    void endDay();
    // The last order (not cancel) request handed to the simulator.
    const MatchingEnginePlugin::UserOrder& lastRequest() const { return lastRequest_; }

    // ---- events ----
    // Keeps the event; it is delivered by deliverFills or deliverEach.
    void onOrderEvent(const MatchingEnginePlugin::OrderEvent& event) override;
    bool hasUndelivered() const { return !queue_.empty(); }
    // The waiting fills as one batch: one onTrade hand-over for all of them
    // (the fills of the orders of one order message).
    void deliverFills(Heap* heap);
    // The waiting fills one at a time, each its own batch, in order (the
    // fills of market data or of a cancel).
    void deliverEach();
    // The engine's id of the order a fill names.
    long long engineOrderId(const Fill& fill);
    // The order a fill names, updated with it; null for a refused cancel of
    // an order that is gone.
    GeneralOrderInfo* updateOrder(const Fill& fill, long long orderId);
    // Notes `order` in `finishedIds` when the fill finished it (a cancelled
    // one is also kept with the finished orders, where its later fills find it).
    void finishOrder(long long orderId, GeneralOrderInfo& order, std::vector<long long>& finishedIds);
    // The engine's id and the label of the open order a matching engine's
    // order id of `symbol` names.
    void backtestIdAndLabel(long long matchingOrderId, long long& orderId, std::string& label,
                            const std::string& symbol);

    // Set while a batch of fills is delivered.
    bool& handlingTradeRecords() { return handlingTradeRecords_; }

private:
    // The matching engine and id map of a symbol: the two exchange engines
    // of a stock engine on tick data, otherwise the one engine.
    struct MatchingTarget {
        const ConstantSP& engine;
        OrderIdMap& ids;
        MatchEngineRef& ref;
    };
    MatchingTarget matchingFor(const std::string& symbol);
    // The registered simulator engine of the target's handle.
    static MatchingEnginePlugin::MatchEngine& simulatorOf(const MatchingTarget& target);
    void deliver(Heap* heap, const Fill* fills, size_t count);
    void deliverOne(Heap* heap, FillBooking& account, FillBatch& batch, const Fill& fill);
    void requestCancel(const GeneralOrderInfo& order);

    RouterHost& host_;
    const RouterParts parts_;
    OrderTable openOrders_;
    OrderTable finishedOrders_;
    // Orders filled today, by id, for the refusal of a cancel that reached
    // the simulator after the order's last fill.
    OrderTable filledOrders_;
    // The ended order a refused cancel names, reported with the refusal; the
    // order's own record stays as it ended.
    GeneralOrderInfo refusedAfterEnd_;
    long long nextOrderId_ = 1;
    long long nextTradeSeqNum_ = 1;
    long long nextSeqNum_ = 1;
    int seqNumColumn_ = -1;
    OrderIdMap orderIdsSingle_;
    OrderIdMap orderIdsXSHG_;
    OrderIdMap orderIdsXSHE_;
    std::unordered_map<int, ConstantSP> orderColumns_;
    MatchEngineRef matchEngineRefs_[2];
    MatchingEnginePlugin::UserOrder lastRequest_;
    Scratch<std::vector<long long>> cancelIds_;
    bool handlingTradeRecords_ = false;
    // Events kept while the simulator runs; `taken_` is the storage of the
    // queues taken over for delivery (a delivery from inside another takes
    // its own).
    std::vector<Fill> queue_;
    Scratch<std::vector<Fill>> taken_;
    Scratch<std::vector<long long>> finishedIds_;
};

}  // namespace BacktestPlugin
}  // namespace krv
