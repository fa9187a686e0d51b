// Orders into the matching engine and back: the one-row order table of each
// account kind, inserts and cancels through the simulator, the two legs of a
// bilateral quote, and reading and applying the fill rows of the trade table.
#include "BacktestEngine.h"
#include "BacktestEngineRules.h"
#include "BacktestUtilOrders.h"
#include "BacktestUtilRules.h"
#include "Schema.h"
#include "SimulatorPlugin.h"
#include "krv/exceptions.h"
#include "krv/scalar.h"

namespace krv {
namespace BacktestPlugin {

namespace {

// Column positions of the one-row order table of a kind (-1: no such column).
struct OrderTableLayout {
    int symbol, symbolSource, time, orderType, price, stopPrice, qty, direction, timeInForce, orderId;
    int settlType, bidPrice, bidQty, askPrice, askQty, channel;
    // The orderID column carries the order's matching-engine id (bond
    // tables); the other tables send 0.
    bool sendsMatchingId;
};

// matchingOrderCols, futuresMatchingOrderCols and bondMatchingOrderCols.
constexpr OrderTableLayout STOCK_ORDER_TABLE{0, -1, 1, 2, 3, -1, 4, 5, -1, 6, -1, -1, -1, -1, -1, -1, false};
constexpr OrderTableLayout FUTURES_ORDER_TABLE{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, -1, -1, -1, -1, -1, -1, false};
constexpr OrderTableLayout BOND_ORDER_TABLE{0, -1, 1, 2, -1, -1, -1, 8, -1, 9, 3, 4, 5, 6, 7, 10, true};

const OrderTableLayout& orderTableLayout(Strategy kind) {
    switch (kind) {
        case STOCK:
        case SECURITIES_CREDIT: return STOCK_ORDER_TABLE;
        case FUTURES_ACCOUNT:
        case OPTION_ACCOUNT: return FUTURES_ORDER_TABLE;
        default: return BOND_ORDER_TABLE;
    }
}

// The matching engine and id map of a symbol: the two exchange engines of a
// stock engine on tick data, otherwise the one engine.
struct MatchingTarget {
    const ConstantSP& engine;
    OrderIdMap& ids;
};

MatchingTarget matchingFor(BacktestEngine& engine, const std::string& symbol) {
    const BacktestConfig& config = engine.config();
    if (config.strategy == STOCK) {
        if (isTick(config.dataType)) {
            if (isXSHGSymbol(symbol, true)) return {engine.stockEngines.xshgEngine, engine.orderIdsXSHG};
            return {engine.stockEngines.xsheEngine, engine.orderIdsXSHE};
        }
        return {engine.stockEngines.singleEngine, engine.orderIdsSingle};
    }
    return {engine.matchingEngine, engine.orderIdsSingle};
}

// Hands the one-row order table to the matching engine as a user order
// message, through the engine's kept argument vector unless a hand-over is
// already under way.
ConstantSP sendOrderTable(BacktestEngine& engine, Heap* heap, const ConstantSP& matchingEngine,
                          const TableSP& orderTable) {
    static const ConstantSP USER_ORDER_MESSAGE(new Int(2));
    if (engine.sendingOrderTable) {
        std::vector<ConstantSP> args{matchingEngine, orderTable, USER_ORDER_MESSAGE};
        return simulatorPlugin().insertMsg(heap, args);
    }
    std::vector<ConstantSP>& args = engine.orderInsertArgs;
    args.resize(3);
    args[0] = matchingEngine;
    args[1] = orderTable;
    args[2] = USER_ORDER_MESSAGE;
    struct Sending {
        bool& flag;
        ~Sending() { flag = false; }
    } sending{engine.sendingOrderTable};
    engine.sendingOrderTable = true;
    return simulatorPlugin().insertMsg(heap, args);
}

}  // namespace

namespace {

// Writes the fields of an order's row into the one-row order table.
void writeOrderRow(BacktestEngine& engine, const BacktestEngine::OrderRowFields& f) {
    const OrderTableLayout& layout = orderTableLayout(engine.config().strategy);
    std::vector<ConstantSP>& row = engine.userOrderRow;
    row[layout.symbol]->setString(0, f.symbol);
    row[layout.time]->setLong(0, f.time);
    row[layout.orderType]->setInt(0, f.orderType);
    row[layout.direction]->setInt(0, f.direction);
    row[layout.orderId]->setLong(0, f.orderId);
    if (layout.price >= 0) row[layout.price]->setDouble(0, f.price);
    if (layout.qty >= 0) row[layout.qty]->setLong(0, f.qty);
    if (layout.symbolSource >= 0) row[layout.symbolSource]->setString(0, f.symbolSource);
    if (layout.stopPrice >= 0) row[layout.stopPrice]->setDouble(0, f.stopPrice);
    if (layout.timeInForce >= 0) row[layout.timeInForce]->setInt(0, f.timeInForce);
    if (layout.settlType >= 0) {
        row[layout.settlType]->setInt(0, f.settlType);
        row[layout.bidPrice]->setDouble(0, f.bidPrice);
        row[layout.bidQty]->setLong(0, f.bidQty);
        row[layout.askPrice]->setDouble(0, f.askPrice);
        row[layout.askQty]->setLong(0, f.askQty);
        row[layout.channel]->setString(0, f.channel);
    }
    engine.orderRowPending = false;
}

}  // namespace

void BacktestEngine::insertOrderToMatch(Heap* heap, GeneralOrderInfo& order, int direction, bool isAlgo) {
    // Fills reported during the insert are told apart by this flag.
    struct InsertingFlag {
        bool& flag;
        explicit InsertingFlag(bool& f) : flag(f) { flag = true; }
        ~InsertingFlag() { flag = false; }
    } inserting(insertingOrder);
    updateCallbackHeap(heap);

    const Strategy kind = config_.strategy;
    const OrderTableLayout& layout = orderTableLayout(kind);
    OrderRowFields& f = orderRowFields;
    f.symbol = order.symbol;
    f.time = order.time;
    f.orderType = order.orderType;
    int side = order.direction;
    // The order table's buy (1) and sell (2) codes, by the kind's rule row.
    if (kind == STOCK || kind == SECURITIES_CREDIT) side = matchingDirection(rules(), direction, order.direction);
    f.direction = side;
    f.orderId = layout.sendsMatchingId ? order.matchingOrderId : 0;
    f.price = order.price;
    f.qty = order.qty;
    f.symbolSource = order.symbolSource;
    f.stopPrice = order.stopPrice;
    f.timeInForce = order.timeInForce;
    if (layout.settlType >= 0) {
        // The exchange bond market takes one settlement type.
        f.settlType = config_.bondMarket == 1 ? 2 : order.settlType;
        f.bidPrice = order.bidPrice;
        f.bidQty = order.bidQty;
        f.askPrice = order.askPrice;
        f.askQty = order.askQty;
        f.channel = order.channel;
    }

    MatchingTarget target = matchingFor(*this, order.symbol);
    long long matchingId = 0;
    if (sendOrderDirect(order, matchingId)) {
        orderRowPending = true;
    } else {
        writeOrderRow(*this, f);
        ConstantSP ids = sendOrderTable(*this, heap, target.engine, userOrderTable);
        if (ids.isNull() || ids->size() != 1)
            throw RuntimeException("[PLUGIN::BACKTEST] Fatal Error Occurs! submit Order size != ids size.");
        matchingId = ids->getLong(0);
    }
    order.matchingOrderId = matchingId;
    target.ids[order.matchingOrderId] = order.orderId;
    openOrders[order.orderId] = order;
    if (isAlgo) {
        AlgorithmOrder algo;
        algo.orderId = order.orderId;
        algo.symbol = order.symbol;
        algo.symbolSource = order.symbolSource;
        algo.algoType = order.algoType;
        algo.registeredTradeQty = order.tradeQty;
        algo.direction = order.direction;
        algo.triggerKind = 0;
        algoOrders.symbolAlgoOrders[order.symbol].push_back(std::move(algo));
    }
}

void BacktestEngine::sendCancelMessage(GeneralOrderInfo& order) {
    if (order.status == ORDER_CANCELLED) return;
    if (orderRowPending) writeOrderRow(*this, orderRowFields);
    const OrderTableLayout& layout = orderTableLayout(config_.strategy);
    std::vector<ConstantSP>& row = userOrderRow;
    row[layout.symbol]->setString(0, order.symbol);
    row[layout.time]->setLong(0, lastMsgTime);
    row[layout.orderType]->setInt(0, 6);
    row[layout.orderId]->setLong(0, order.matchingOrderId);
    MatchingTarget target = matchingFor(*this, order.symbol);
    // The outcome comes back as a fill row with status 2 or -2.
    sendOrderTable(*this, callbackHeap, target.engine, userOrderTable);
}

void BacktestEngine::cancelOrder(Heap* heap, long long orderId) {
    updateCallbackHeap(heap);
    auto found = openOrders.find(orderId);
    if (found == openOrders.end()) return;
    GeneralOrderInfo& order = found->second;
    if (order.algoType == 8) {
        // A bilateral mother is not in the matching engine; its legs are.
        const long long legs[2] = {order.bidOrderId, order.askOrderId};
        for (long long leg : legs) {
            auto open = openOrders.find(leg);
            if (open != openOrders.end()) sendCancelMessage(open->second);
        }
        return;
    }
    if (order.algoType == 5 || order.algoType == 6) algoOrders.cancelRequestedIds.insert(orderId);
    sendCancelMessage(order);
}

ConstantSP BacktestEngine::cancelOrder(Heap* heap, const std::string& symbol, const std::vector<long>& orderIds,
                                       const std::string& label) {
    auto matches = [&](const GeneralOrderInfo& order) {
        return (label.empty() || order.label == label) && (symbol.empty() || order.symbol == symbol);
    };
    // The engine's id list, kept between calls; a cancel made from the
    // callbacks of this one collects into its own.
    std::vector<long long> own;
    std::vector<long long>& collected = cancellingOrders ? own : cancelIds;
    struct Cancelling {
        bool& flag;
        bool was;
        ~Cancelling() { flag = was; }
    } cancelling{cancellingOrders, cancellingOrders};
    cancellingOrders = true;
    collected.clear();
    if (orderIds.empty()) {
        for (const auto& entry : openOrders)
            if (matches(entry.second)) collected.push_back(entry.first);
    } else {
        for (long id : orderIds) {
            auto open = openOrders.find(id);
            if (open != openOrders.end()) {
                if (matches(open->second)) collected.push_back(id);
                continue;
            }
            auto held = algoOrders.algoOrderStates.find(id);
            if (held != algoOrders.algoOrderStates.end() && matches(held->second))
                algoOrders.cancelRequestedIds.insert(id);
        }
    }
    // A cancel's fill rows may finish orders; each id is looked up again.
    for (long long id : collected) cancelOrder(heap, id);
    return voidArg.isNull() ? ConstantSP(new Void()) : voidArg;
}

std::vector<GeneralOrderInfo> BacktestEngine::handleBilateralQuoteHelper(GeneralOrderInfo& mother) {
    std::vector<GeneralOrderInfo> legs;
    legs.reserve(2);
    legs.push_back(constructOrder(nextOrderId, mother.symbol, mother.time, mother.orderType, mother.bidQty,
                                  mother.bidPrice, mother.bidOffsetFlag, mother.label, mother.account));
    legs.push_back(constructOrder(nextOrderId, mother.symbol, mother.time, mother.orderType, mother.askQty,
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
    openOrders[mother.orderId] = mother;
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
    auto order = openOrders.find(orderId);
    if (order == openOrders.end()) throw RuntimeException("[PLUGIN::BACKTEST] Miss the corresponding user order.");
    label = order->second.label;
}

GeneralOrderInfo* BacktestEngine::updateUserOrderInfo(const TradeRecordData& record, long long orderId) {
    auto found = openOrders.find(orderId);
    GeneralOrderInfo* order = nullptr;
    if (found != openOrders.end()) {
        order = &found->second;
    } else {
        auto finished = finishedOrders.find(orderId);
        if (finished != finishedOrders.end()) order = &finished->second;
    }
    if (order == nullptr) {
        // A refused cancel of an order that is gone.
        if (record.orderStatus == ORDER_CANCEL_REJECTED) return nullptr;
        throw RuntimeException("[PLUGIN::BACKTEST] cannot find the user order info of id " + std::to_string(orderId) +
                               ".");
    }
    // A cancellation row carries the cancelled quantity at trade price 0.
    const long long qty = record.tradeQty;
    if (config_.strategy == BOND) {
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
        if (config_.strategy == FUTURES_ACCOUNT || config_.strategy == OPTION_ACCOUNT)
            amount *= getCoefficient(order->symbol, order->direction);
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
