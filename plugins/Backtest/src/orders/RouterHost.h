// What the order router asks of the engine it serves. The engine hands the
// router references to the parts it reads (held by the engine for as long as
// it lives, so read without a call), and implements the few operations the
// router needs done, so that the router needs no engine header.
#pragma once

#include "core/EngineRecords.h"
#include "core/Fill.h"
#include "krv/object_ptr.h"

namespace krv {
namespace BacktestPlugin {

struct BacktestConfig;
struct EngineCapabilities;
struct AlgoOrderHandler;
struct StockEngine;
class ResultLedger;
class RunClock;

// The engine's parts the router reads or writes.
struct RouterParts {
    const BacktestConfig& config;
    // What the engine does beyond the base; fixed when it is constructed.
    const EngineCapabilities& capabilities;
    // The records the trade details go to.
    ResultLedger& ledger;
    const RunClock& clock;
    AlgoOrderHandler& algoOrders;
    // The matching engine of a kind with one, and the stock kind's engines.
    const ConstantSP& matchingEngine;
    const StockEngine& stockEngines;
    // The strategy callbacks' session heap.
    Heap* const& callbackHeap;
};

class RouterHost {
public:
    // Replaces the callback heap unless an append is running.
    virtual void updateCallbackHeap(Heap* heap) = 0;
    // The strategy's onOrder for `order`.
    virtual void callOnOrder(Heap* heap, const GeneralOrderInfo& order) = 0;
    // The status `order` takes with a fill.
    virtual void setOrderState(GeneralOrderInfo& order, OrderStatus status) = 0;
    // The trade-details row of a fill of `order`, with its numbering.
    virtual void updateTradeData(const Fill& fill, GeneralOrderInfo& order, long long& seqNum,
                                 long long& tradeSeqNum) = 0;
    // The day's record of the orders still open.
    virtual void recordDailyOpenOrders() = 0;

protected:
    ~RouterHost() = default;
};

}  // namespace BacktestPlugin
}  // namespace krv
