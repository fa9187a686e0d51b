// Order and cancel requests into the matching engines: the order fields of
// each account kind, the matching engine and id map of a symbol, the one
// place a cancel request is made, cancels by id, symbol or label, the two
// legs of a bilateral quote, and the day end of the order books.
#include "orders/OrderRouter.h"

#include <cmath>

#include "SimulatorPlugin.h"
#include "core/AccountPolicy.h"
#include "core/Config.h"
#include "core/EngineState.h"
#include "core/KindRules.h"
#include "core/RunClock.h"
#include "core/SymbolRules.h"
#include "krv/exceptions.h"
#include "orders/OrderChecks.h"

namespace krv {
namespace BacktestPlugin {

namespace {

// The order fields a kind's orders carry to the matching engine, by the
// message form of its own account.
enum class OrderFieldSet { STOCK, FUTURES, BOND };

OrderFieldSet orderFieldSet(const AccountPolicy& policy) {
    switch (policy.rules().orderForm) {
        case OrderForm::Basic: return OrderFieldSet::STOCK;
        case OrderForm::Futures: return OrderFieldSet::FUTURES;
        default: return OrderFieldSet::BOND;
    }
}

// A price as a DOUBLE column holds it: a value that is not finite is the null.
double heldPrice(double price) { return std::isfinite(price) ? price : NULL_DOUBLE; }

// The rule row of the engine's kind and data type.
const KindRules& rulesOf(const BacktestConfig& config) { return kindRules(config.strategy, config.dataType); }

}  // namespace

OrderRouter::MatchingTarget OrderRouter::matchingFor(const std::string& symbol) {
    switch (rulesOf(parts_.config).engines) {
        case EngineSet::STOCK_EXCHANGES:
            if (isXSHGSymbol(symbol, true)) return {parts_.stockEngines.xshgEngine, orderIdsXSHG_, matchEngineRefs_[0]};
            return {parts_.stockEngines.xsheEngine, orderIdsXSHE_, matchEngineRefs_[1]};
        case EngineSet::STOCK_SINGLE:
            return {parts_.stockEngines.singleEngine, orderIdsSingle_, matchEngineRefs_[0]};
        case EngineSet::SINGLE:
            break;
    }
    return {parts_.matchingEngine, orderIdsSingle_, matchEngineRefs_[0]};
}

MatchingEnginePlugin::MatchEngine& OrderRouter::simulatorOf(const MatchingTarget& target) {
    using MatchingEnginePlugin::SimulatorManager;
    MatchEngineRef& ref = target.ref;
    const unsigned long long version = SimulatorManager::registryVersion();
    if (ref.engine == nullptr || ref.handle != target.engine.get() || ref.version != version) {
        ref.engine = SimulatorManager::findEngine(target.engine).get();
        ref.handle = target.engine.get();
        ref.version = version;
    }
    if (ref.engine == nullptr) throw RuntimeException("must pass a engine to insertMsg");
    return *ref.engine;
}

void OrderRouter::submit(Heap* heap, GeneralOrderInfo& order, int direction, bool isAlgo) {
    host_.updateCallbackHeap(heap);
    const BacktestConfig& config = parts_.config;
    const OrderFieldSet fields = orderFieldSet(accountPolicy(config));
    // Fields a kind does not set keep those of the order before, as the
    // rows of one user-order table did. The request is written in place: no
    // account code runs inside the simulator's call, so nothing else writes
    // it meanwhile.
    MatchingEnginePlugin::UserOrder& sent = lastRequest_;
    sent.symbol = order.symbol;
    sent.time = order.time;
    sent.orderType = toCode(order.orderType);
    // The buy (1) and sell (2) codes of the simulator, by the kind's rule row.
    sent.direction = matchingDirection(rulesOf(parts_.config), direction, order.direction);
    // Bond orders carry their matching-engine id; the others 0.
    sent.userOrderId = fields == OrderFieldSet::BOND ? order.matchingOrderId : 0;
    if (fields != OrderFieldSet::BOND) {
        sent.price = heldPrice(order.price);
        sent.qty = order.qty;
    }
    if (fields == OrderFieldSet::FUTURES) {
        sent.symbolSource = order.symbolSource;
        sent.stopPrice = heldPrice(order.stopPrice);
        sent.timeInForce = order.timeInForce;
    }
    if (fields == OrderFieldSet::BOND) {
        // The exchange bond market takes one settlement type.
        sent.settlType = config.bondMarket == BondMarket::EXCHANGE ? 2 : order.settlType;
        sent.bidPrice = heldPrice(order.bidPrice);
        sent.bidQty = order.bidQty;
        sent.askPrice = heldPrice(order.askPrice);
        sent.askQty = order.askQty;
        sent.channel = order.channel;
    }

    MatchingTarget target = matchingFor(order.symbol);
    // The order's events wait on the queue: the order is recorded first.
    const long long matchingId = simulatorOf(target).submit(sent);
    order.matchingOrderId = matchingId;
    target.ids[order.matchingOrderId] = order.orderId;
    openOrders_[order.orderId] = order;
    if (isAlgo) {
        parts_.algoOrders.symbolAlgoOrders[order.symbol].push_back(AlgorithmOrder::registeredFor(order));
    }
}

void OrderRouter::requestCancel(const GeneralOrderInfo& order) {
    if (order.status == OrderStatus::CANCELLED) return;
    // A new request: the rest of its fields are those of the last order
    // request, as the cancel row of a user-order table carried them.
    MatchingEnginePlugin::UserOrder request = lastRequest_;
    request.symbol = order.symbol;
    request.time = parts_.clock.lastMsgTime();
    request.orderType = toCode(OrderTypeCode::CANCEL);
    request.userOrderId = order.matchingOrderId;
    MatchingTarget target = matchingFor(order.symbol);
    // The outcome comes back as an event with status 2 or -2.
    simulatorOf(target).submit(request);
    deliverEach();
}

void OrderRouter::cancel(Heap* heap, long long orderId) {
    host_.updateCallbackHeap(heap);
    auto found = openOrders_.find(orderId);
    if (found == openOrders_.end()) return;
    const GeneralOrderInfo& order = found->second;
    if (order.algoType == AlgoType::BILATERAL) {
        // A bilateral mother is not in the matching engine; its legs are.
        const long long legs[2] = {order.bidOrderId, order.askOrderId};
        for (long long leg : legs) {
            auto open = openOrders_.find(leg);
            if (open != openOrders_.end()) requestCancel(open->second);
        }
        return;
    }
    if (isStopAlgoType(order.algoType)) parts_.algoOrders.cancelRequestedIds.insert(orderId);
    requestCancel(order);
}

void OrderRouter::cancel(Heap* heap, const std::string& symbol, const std::vector<long>& orderIds,
                         const std::string& label) {
    auto matches = [&](const GeneralOrderInfo& order) {
        return (label.empty() || order.label == label) && (symbol.empty() || order.symbol == symbol);
    };
    // The engine's id list, kept between calls; a cancel made from the
    // callbacks of this one collects into its own.
    auto lease = cancelIds_.lend();
    std::vector<long long>& collected = *lease;
    if (orderIds.empty()) {
        for (const auto& entry : openOrders_)
            if (matches(entry.second)) collected.push_back(entry.first);
    } else {
        for (long id : orderIds) {
            auto open = openOrders_.find(id);
            if (open != openOrders_.end()) {
                if (matches(open->second)) collected.push_back(id);
                continue;
            }
            auto held = parts_.algoOrders.algoOrderStates.find(id);
            if (held != parts_.algoOrders.algoOrderStates.end() && matches(held->second))
                parts_.algoOrders.cancelRequestedIds.insert(id);
        }
    }
    // A cancel's fills may finish orders; each id is looked up again.
    for (long long id : collected) cancel(heap, id);
}

std::vector<GeneralOrderInfo> OrderRouter::splitBilateralQuote(GeneralOrderInfo& mother) {
    std::vector<GeneralOrderInfo> legs;
    legs.reserve(2);
    legs.push_back(constructOrder(nextOrderId_, mother.symbol, mother.time, mother.orderType, mother.bidQty,
                                  mother.bidPrice, static_cast<Direction>(mother.bidOffsetFlag), mother.label, mother.account));
    legs.push_back(constructOrder(nextOrderId_, mother.symbol, mother.time, mother.orderType, mother.askQty,
                                  mother.askPrice, static_cast<Direction>(mother.askOffsetFlag), mother.label, mother.account));
    mother.bidOrderId = legs[0].orderId;
    mother.askOrderId = legs[1].orderId;
    mother.bidOrderStatus = legs[0].status;
    mother.askOrderStatus = legs[1].status;
    mother.bidOffsetFlag = toCode(legs[0].direction);
    mother.askOffsetFlag = toCode(legs[1].direction);
    for (GeneralOrderInfo& leg : legs) {
        leg.motherOrderId = mother.orderId;
        leg.motherAlgoType = mother.algoType;
    }
    openOrders_[mother.orderId] = mother;
    return legs;
}

void OrderRouter::endDay() {
    host_.recordDailyOpenOrders();
    const BacktestConfig& config = parts_.config;
    if (!accountRules(config).keepsSequenceAcrossDays) {
        nextSeqNum_ = 1;
        nextTradeSeqNum_ = 1;
    }
    if (config.enableAlgoOrder) {
        for (const auto& entry : openOrders_)
            if (entry.second.algoType != AlgoType::NONE) parts_.algoOrders.algoOrderStates[entry.first] = entry.second;
    }
    openOrders_.clear();
    finishedOrders_.clear();
    filledOrders_.clear();
    orderIdsSingle_.clear();
    orderIdsXSHG_.clear();
    orderIdsXSHE_.clear();
}

long long OrderRouter::engineOrderId(const Fill& fill) {
    MatchingTarget target = matchingFor(fill.symbol);
    auto found = target.ids.find(fill.orderId);
    if (found == target.ids.end())
        throw RuntimeException("[PLUGIN::BACKTEST] cannot find simulator order id " + std::to_string(fill.orderId) +
                               ".");
    return found->second;
}

void OrderRouter::backtestIdAndLabel(long long matchingOrderId, long long& orderId, std::string& label,
                                     const std::string& symbol) {
    MatchingTarget target = matchingFor(symbol);
    auto id = target.ids.find(matchingOrderId);
    if (id == target.ids.end()) throw RuntimeException("[PLUGIN::BACKTEST] Miss corresponding backtest id.");
    orderId = id->second;
    auto order = openOrders_.find(orderId);
    if (order == openOrders_.end()) throw RuntimeException("[PLUGIN::BACKTEST] Miss the corresponding user order.");
    label = order->second.label;
}

}  // namespace BacktestPlugin
}  // namespace krv
