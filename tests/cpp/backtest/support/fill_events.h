// Fills handed to an engine's order router as the simulator's order events.
#pragma once

#include "core/Fill.h"
#include "engine/EngineBase.h"
#include "krv/matching_engine.h"

namespace bttest {

// The simulator's event of `fill` (its texts are views into the fill).
inline krv::MatchingEnginePlugin::OrderEvent eventOf(const krv::BacktestPlugin::Fill& fill) {
    krv::MatchingEnginePlugin::OrderEvent e;
    e.kind = krv::MatchingEnginePlugin::OrderEvent::kindOf(toCode(fill.orderStatus));
    e.orderId = fill.orderId;
    e.symbol = fill.symbol;
    e.direction = toCode(fill.direction);
    e.sendTime = fill.sendTime;
    e.orderPrice = fill.orderPrice;
    e.orderQty = fill.orderQty;
    e.tradeTime = fill.tradeTime;
    e.tradePrice = fill.tradePrice;
    e.tradeQty = fill.tradeQty;
    e.orderStatus = toCode(fill.orderStatus);
    e.sysReceiveTime = fill.sysReceiveTime;
    e.message = fill.message;
    e.yield = fill.yield;
    e.quoteParty = fill.quoteParty;
    e.seqNum = fill.seqNum;
    return e;
}

// Queues the fills on the engine's router, as the simulator reports them while it matches.
inline void post(krv::BacktestPlugin::BacktestEngine& engine, const std::vector<krv::BacktestPlugin::Fill>& fills) {
    for (const krv::BacktestPlugin::Fill& fill : fills) engine.orders().onOrderEvent(eventOf(fill));
}

}  // namespace bttest
