// Orders of the engine: cancels by symbol or label and the two legs of a
// bilateral quote.
#include "SimulatorPlugin.h"
#include "engine/AccountPolicy.h"
#include "engine/BacktestEngine.h"
#include "engine/BacktestEngineRules.h"
#include "engine/BacktestUtilRules.h"
#include "orders/BacktestUtilOrders.h"
#include "util/Schema.h"
#include <cmath>

#include "krv/exceptions.h"
#include "krv/scalar.h"

namespace krv {
namespace BacktestPlugin {

// Matching ids are gathered first and cancelled in a second pass, because a cancel may change the
// open-order table that the first loop walks. Given ids are still filtered by symbol and label,
// and an id found in neither table is skipped silently.
ConstantSP BacktestEngine::cancelOrder(Heap* heap, const std::string& symbol, const std::vector<long>& orderIds,
                                       const std::string& label) {
    auto matches = [&](const GeneralOrderInfo& order) {
        // An empty label or symbol matches anything, so with both empty and no ids each open order
        // is collected.
        return (label.empty() || order.label == label) && (symbol.empty() || order.symbol == symbol);
    };
    // The engine's id list, kept between calls; a cancel made from the
    // callbacks of this one collects into its own.
    auto lease = orders().cancelIds().lend();
    std::vector<long long>& collected = *lease;
    if (orderIds.empty()) {
        for (const auto& entry : orders().openOrders())
            if (matches(entry.second)) collected.push_back(entry.first);
    } else {
        for (long id : orderIds) {
            auto open = orders().openOrders().find(id);
            // An open order is decided here: if it fails the filter, the held orders below are not
            // tried for the same id.
            if (open != orders().openOrders().end()) {
                if (matches(open->second)) collected.push_back(id);
                continue;
            }
            // A held algorithm order that is not open only gets its id marked; it does not join
            // the cancel pass.
            auto held = algoOrders().algoOrderStates.find(id);
            if (held != algoOrders().algoOrderStates.end() && matches(held->second))
                algoOrders().cancelRequestedIds.insert(id);
        }
    }
    // A cancel's fills may finish orders; each id is looked up again.
    for (long long id : collected) orders().cancel(heap, id);
    return callbacks().voidArg().isNull() ? ConstantSP(new Void()) : callbacks().voidArg();
}

// Takes two consecutive ids, bid leg first: with the counter at 7 the bid gets 7, the ask 8, and
// the counter ends at 9. The legs are returned without being entered in the open-order table.
std::vector<GeneralOrderInfo> BacktestEngine::handleBilateralQuoteHelper(GeneralOrderInfo& mother) {
    std::vector<GeneralOrderInfo> legs;
    legs.reserve(2);
    legs.push_back(constructOrder(orders().nextOrderId(), mother.symbol, mother.time, mother.orderType, mother.bidQty,
                                  mother.bidPrice, mother.bidOffsetFlag, mother.label, mother.account));
    legs.push_back(constructOrder(orders().nextOrderId(), mother.symbol, mother.time, mother.orderType, mother.askQty,
                                  mother.askPrice, mother.askOffsetFlag, mother.label, mother.account));
    mother.bidOrderId = legs[0].orderId;
    mother.askOrderId = legs[1].orderId;
    mother.bidOrderStatus = legs[0].status;
    mother.askOrderStatus = legs[1].status;
    mother.bidOffsetFlag = legs[0].direction;
    mother.askOffsetFlag = legs[1].direction;
    for (GeneralOrderInfo& leg : legs) {
        leg.motherOrderId = mother.orderId;
        leg.motherAlgoType = mother.algoType;
    }
    // The table entry takes the mother as it stands now, so the leg ids and statuses must be set
    // before this line.
    orders().openOrders()[mother.orderId] = mother;
    return legs;
}

}  // namespace BacktestPlugin
}  // namespace krv
