// Orders into the matching engine and back: the order fields of each
// account kind, inserts and cancels through the simulator's typed entry, the two legs of a
// bilateral quote, and reading and applying the fill rows of the trade table.
#include "Derivatives/DerivativeMargin.h"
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

namespace {

// The order fields a kind's orders carry to the matching engine, by the
// message form of its own account.
enum class OrderFieldSet { STOCK, FUTURES, BOND };

OrderFieldSet orderFieldSet(const AccountPolicy& policy) {
    switch (policy.orderForm()) {
        case OrderForm::Basic: return OrderFieldSet::STOCK;
        case OrderForm::Futures: return OrderFieldSet::FUTURES;
        default: return OrderFieldSet::BOND;
    }
}

// A price as a DOUBLE column holds it: a value that is not finite is the null.
double heldPrice(double price) { return std::isfinite(price) ? price : NULL_DOUBLE; }

// The matching engine and id map of a symbol: the two exchange engines of a
// stock engine on tick data, otherwise the one engine.
struct MatchingTarget {
    const ConstantSP& engine;
    OrderIdMap& ids;
    EngineOrders::MatchEngineRef& ref;
};

MatchingTarget matchingFor(BacktestEngine& engine, const std::string& symbol) {
    switch (engine.rules().engines) {
        case EngineSet::STOCK_EXCHANGES:
            if (isXSHGSymbol(symbol, true))
                return {engine.stockEngines().xshgEngine, engine.orders().orderIdsXSHG(), engine.orders().matchEngineRefs()[0]};
            return {engine.stockEngines().xsheEngine, engine.orders().orderIdsXSHE(), engine.orders().matchEngineRefs()[1]};
        case EngineSet::STOCK_SINGLE:
            return {engine.stockEngines().singleEngine, engine.orders().orderIdsSingle(), engine.orders().matchEngineRefs()[0]};
        case EngineSet::SINGLE:
            break;
    }
    return {engine.matchingEngine(), engine.orders().orderIdsSingle(), engine.orders().matchEngineRefs()[0]};
}

// The registered simulator engine of the target's handle.
MatchingEnginePlugin::MatchEngine& simulatorOf(const MatchingTarget& target) {
    using MatchingEnginePlugin::SimulatorManager;
    EngineOrders::MatchEngineRef& ref = target.ref;
    const unsigned long long version = SimulatorManager::registryVersion();
    if (ref.engine == nullptr || ref.handle != target.engine.get() || ref.version != version) {
        ref.engine = SimulatorManager::findEngine(target.engine).get();
        ref.handle = target.engine.get();
        ref.version = version;
    }
    if (ref.engine == nullptr) throw RuntimeException("must pass a engine to insertMsg");
    return *ref.engine;
}

}  // namespace

void BacktestEngine::insertOrderToMatch(Heap* heap, GeneralOrderInfo& order, int direction, bool isAlgo) {
    // Fills reported during the insert are told apart by this flag.
    const ScopedValue<bool> inserting(orders().insertingOrder(), true);
    updateCallbackHeap(heap);

    const OrderFieldSet fields = orderFieldSet(accountPolicy(config_));
    MatchingEnginePlugin::UserOrder& sent = orders().lastUserOrder();
    sent.symbol = order.symbol;
    sent.time = order.time;
    sent.orderType = order.orderType;
    // The buy (1) and sell (2) codes of the simulator, by the kind's rule row.
    sent.direction = matchingDirection(rules(), direction, order.direction);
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
        sent.settlType = config_.bondMarket == 1 ? 2 : order.settlType;
        sent.bidPrice = heldPrice(order.bidPrice);
        sent.bidQty = order.bidQty;
        sent.askPrice = heldPrice(order.askPrice);
        sent.askQty = order.askQty;
        sent.channel = order.channel;
    }

    MatchingTarget target = matchingFor(*this, order.symbol);
    // The engine's callbacks may hand over orders of their own meanwhile.
    const MatchingEnginePlugin::UserOrder submitted = sent;
    const long long matchingId = simulatorOf(target).submit(submitted);
    order.matchingOrderId = matchingId;
    target.ids[order.matchingOrderId] = order.orderId;
    orders().openOrders()[order.orderId] = order;
    if (isAlgo) {
        AlgorithmOrder algo;
        algo.orderId = order.orderId;
        algo.symbol = order.symbol;
        algo.symbolSource = order.symbolSource;
        algo.algoType = order.algoType;
        algo.registeredTradeQty = order.tradeQty;
        algo.direction = order.direction;
        algo.triggerKind = 0;
        algoOrders().symbolAlgoOrders[order.symbol].push_back(std::move(algo));
    }
}

void BacktestEngine::sendCancelMessage(GeneralOrderInfo& order) {
    if (order.status == ORDER_CANCELLED) return;
    // The request carries the rest of the last order's fields, as its row did.
    MatchingEnginePlugin::UserOrder& request = orders().lastUserOrder();
    request.symbol = order.symbol;
    request.time = clock().lastMsgTime();
    request.orderType = 6;
    request.userOrderId = order.matchingOrderId;
    MatchingTarget target = matchingFor(*this, order.symbol);
    const MatchingEnginePlugin::UserOrder submitted = request;
    // The outcome comes back as a fill row with status 2 or -2.
    simulatorOf(target).submit(submitted);
}

void BacktestEngine::cancelOrder(Heap* heap, long long orderId) {
    updateCallbackHeap(heap);
    auto found = orders().openOrders().find(orderId);
    if (found == orders().openOrders().end()) return;
    GeneralOrderInfo& order = found->second;
    if (order.algoType == 8) {
        // A bilateral mother is not in the matching engine; its legs are.
        const long long legs[2] = {order.bidOrderId, order.askOrderId};
        for (long long leg : legs) {
            auto open = orders().openOrders().find(leg);
            if (open != orders().openOrders().end()) sendCancelMessage(open->second);
        }
        return;
    }
    if (order.algoType == 5 || order.algoType == 6) algoOrders().cancelRequestedIds.insert(orderId);
    sendCancelMessage(order);
}

ConstantSP BacktestEngine::cancelOrder(Heap* heap, const std::string& symbol, const std::vector<long>& orderIds,
                                       const std::string& label) {
    auto matches = [&](const GeneralOrderInfo& order) {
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
            if (open != orders().openOrders().end()) {
                if (matches(open->second)) collected.push_back(id);
                continue;
            }
            auto held = algoOrders().algoOrderStates.find(id);
            if (held != algoOrders().algoOrderStates.end() && matches(held->second))
                algoOrders().cancelRequestedIds.insert(id);
        }
    }
    // A cancel's fill rows may finish orders; each id is looked up again.
    for (long long id : collected) cancelOrder(heap, id);
    return callbacks().voidArg().isNull() ? ConstantSP(new Void()) : callbacks().voidArg();
}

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
    orders().openOrders()[mother.orderId] = mother;
    return legs;
}

void BacktestEngine::fillTradeRecordData(TradeRecordData& record, const std::vector<ConstantSP>& row) {
    record.orderId = row[0]->getLong(0);
    record.symbol = row[1]->getString(0);
    record.direction = row[2]->getInt(0);
    record.orderPrice = row[4]->getDouble(0);
    record.tradeTime = row[6]->getLong(0);
    record.tradePrice = row[7]->getDouble(0);
    record.tradeQty = row[8]->getLong(0);
    record.orderStatus = row[9]->getInt(0);
}

long long BacktestEngine::getOrderID(const TradeRecordData& record) {
    MatchingTarget target = matchingFor(*this, record.symbol);
    auto found = target.ids.find(record.orderId);
    if (found == target.ids.end())
        throw RuntimeException("[PLUGIN::BACKTEST] cannot find simulator order id " + std::to_string(record.orderId) +
                               ".");
    return found->second;
}

void BacktestEngine::getBacktestIDAndLabel(long long matchingOrderId, long long& orderId, std::string& label,
                                           const std::string& symbol) {
    MatchingTarget target = matchingFor(*this, symbol);
    auto id = target.ids.find(matchingOrderId);
    if (id == target.ids.end()) throw RuntimeException("[PLUGIN::BACKTEST] Miss corresponding backtest id.");
    orderId = id->second;
    auto order = orders().openOrders().find(orderId);
    if (order == orders().openOrders().end()) throw RuntimeException("[PLUGIN::BACKTEST] Miss the corresponding user order.");
    label = order->second.label;
}

GeneralOrderInfo* BacktestEngine::updateUserOrderInfo(const TradeRecordData& record, long long orderId) {
    auto found = orders().openOrders().find(orderId);
    GeneralOrderInfo* order = nullptr;
    if (found != orders().openOrders().end()) {
        order = &found->second;
    } else {
        auto finished = orders().finishedOrders().find(orderId);
        if (finished != orders().finishedOrders().end()) order = &finished->second;
    }
    if (order == nullptr) {
        // A refused cancel of an order that is gone.
        if (record.orderStatus == ORDER_CANCEL_REJECTED) return nullptr;
        throw RuntimeException("[PLUGIN::BACKTEST] cannot find the user order info of id " + std::to_string(orderId) +
                               ".");
    }
    // A cancellation row carries the cancelled quantity at trade price 0.
    const long long qty = record.tradeQty;
    if (accountPolicy(config_).twoSidedOrders()) {
        if (record.orderStatus == ORDER_CANCELLED) {
            order->cancelBidSide = record.direction == 1;
            order->cancelQty = static_cast<double>(qty);
        }
        if (record.direction == 1) {
            order->bidTradeQty += qty;
            order->bidTradeAmount += static_cast<double>(qty) * record.tradePrice;
            order->bidPrice = record.orderPrice;
        } else if (record.direction == 2) {
            order->askTradeQty += qty;
            order->askTradeAmount += static_cast<double>(qty) * record.tradePrice;
            order->askPrice = record.orderPrice;
        } else {
            throw RuntimeException("[PLUGIN::BACKTEST] Invalid trade buy sell flag.");
        }
    } else {
        double amount = static_cast<double>(qty) * record.tradePrice;
        if (accountPolicy(config_).valuesByContractMultiplier())
            amount *= requireCapability(capabilities().derivativeMargin, "getCoefficient")
                          .getCoefficient(order->symbol, order->direction);
        order->tradeQty += qty;
        order->tradeAmount += amount;
        order->price = record.orderPrice;
        if (record.orderStatus == ORDER_CANCELLED) order->cancelQty = static_cast<double>(qty);
    }
    order->updateTime = record.tradeTime;
    setOrderState(*order, record.orderStatus);
    return order;
}

}  // namespace BacktestPlugin
}  // namespace krv
