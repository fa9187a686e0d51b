// The order events of the matching engines: kept as typed fills while the
// simulator runs, then delivered through the one fill loop.
//
// A fill that cannot be booked (an unknown order, a direction the account
// does not know, lots that do not cover a close) is refused by the account's
// check before anything changes, so it changes nothing; the later fills of
// the batch are still booked, the booked fills reach onTrade and finished
// orders leave the book before the first error is raised.
#include <cmath>
#include <exception>

#include "account/Account.h"
#include "core/AccountPolicy.h"
#include "core/Config.h"
#include "core/ContractMultiplier.h"
#include "core/EngineCapabilities.h"
#include "core/EngineState.h"
#include "krv/exceptions.h"
#include "orders/OrderRouter.h"
#include "orders/TradeFees.h"
#include "results/ResultLedger.h"

namespace krv {
namespace BacktestPlugin {

namespace {

// A price as the order-detail row holds it: a value that is not finite is the null.
double heldDouble(double value) { return std::isfinite(value) ? value : NULL_DOUBLE; }

}  // namespace

void Fill::assign(const MatchingEnginePlugin::OrderEvent& e) {
    kind = e.kind;
    orderId = e.orderId;
    symbol.assign(e.symbol.data(), e.symbol.size());
    direction = static_cast<Direction>(e.direction);
    sendTime = e.sendTime;
    orderPrice = heldDouble(e.orderPrice);
    orderQty = e.orderQty;
    tradeTime = e.tradeTime;
    tradePrice = heldDouble(e.tradePrice);
    tradeQty = e.tradeQty;
    orderStatus = static_cast<OrderStatus>(e.orderStatus);
    sysReceiveTime = e.sysReceiveTime;
    yield = heldDouble(e.yield);
    quoteParty.assign(e.quoteParty.data(), e.quoteParty.size());
    message.assign(e.message.data(), e.message.size());
    openVolumeWithBetterPrice = e.openVolumeWithBetterPrice;
    openVolumeWithWorsePrice = e.openVolumeWithWorsePrice;
    openVolumeAtOrderPrice = e.openVolumeAtOrderPrice;
    priorOpenVolumeAtOrderPrice = e.priorOpenVolumeAtOrderPrice;
    depthWithBetterPrice = e.depthWithBetterPrice;
    seqNum = e.seqNum;
    decimals.scale = e.decimals.scale;
    decimals.tradePrice = e.decimals.tradePrice;
    decimals.tradeQty = e.decimals.tradeQty;
    tradeRole = e.tradeRole;
}

void OrderRouter::onOrderEvent(const MatchingEnginePlugin::OrderEvent& event) {
    queue_.emplace_back();
    queue_.back().assign(event);
}

void OrderRouter::deliverFills(Heap* heap) {
    if (queue_.empty()) return;
    // The queue is taken over: fills of requests made while these are
    // delivered queue anew and are delivered by those requests.
    auto taken = taken_.lend();
    std::vector<Fill>& fills = *taken;
    fills.swap(queue_);
    const auto done = onExit([&fills] { fills.clear(); });
    deliver(heap, fills.data(), fills.size());
}

void OrderRouter::deliverEach() {
    if (queue_.empty()) return;
    auto taken = taken_.lend();
    std::vector<Fill>& fills = *taken;
    fills.swap(queue_);
    const auto done = onExit([&fills] { fills.clear(); });
    Heap* heap = parts_.callbackHeap;
    // As the simulator reported them: each fill a batch of its own, and an
    // error raised once the fills after it are delivered too.
    std::exception_ptr firstError;
    for (const Fill& fill : fills) {
        try {
            deliver(heap, &fill, 1);
        } catch (...) {
            if (!firstError) firstError = std::current_exception();
        }
    }
    if (firstError) std::rethrow_exception(firstError);
}

void OrderRouter::deliver(Heap* heap, const Fill* fills, size_t count) {
    FillBooking* account = parts_.capabilities.fillBooking;
    if (account == nullptr || parts_.capabilities.account == nullptr) refuseOperation("fill booking");
    const ScopedValue<bool> handling(handlingTradeRecords_, true);
    account->batchBegins();
    const auto ends = onExit([account] { account->batchEnds(); });
    FillBatch batch(count);
    auto ids = finishedIds_.lend();
    batch.finishedOrderIds.swap(*ids);
    batch.finishedOrderIds.clear();
    const auto keepIds = onExit([&] {
        batch.finishedOrderIds.clear();
        batch.finishedOrderIds.swap(*ids);
    });
    std::exception_ptr firstError;
    for (size_t i = 0; i < count; ++i) {
        try {
            deliverOne(heap, *account, batch, fills[i]);
        } catch (...) {
            if (!firstError) firstError = std::current_exception();
        }
    }
    try {
        account->deliverTrades(heap, batch);
    } catch (...) {
        if (!firstError) firstError = std::current_exception();
    }
    for (long long id : batch.finishedOrderIds) openOrders_.erase(id);
    if (firstError) std::rethrow_exception(firstError);
}

void OrderRouter::deliverOne(Heap* heap, FillBooking& account, FillBatch& batch, const Fill& fill) {
    const long long id = engineOrderId(fill);
    // Everything the fill needs is checked before the order changes.
    auto open = openOrders_.find(id);
    const GeneralOrderInfo* known = open != openOrders_.end() ? &open->second : nullptr;
    if (known == nullptr) {
        auto gone = finishedOrders_.find(id);
        if (gone != finishedOrders_.end()) known = &gone->second;
    }
    Account& own = *parts_.capabilities.account;
    own.checkFill(fill, known, open != openOrders_.end());
    GeneralOrderInfo* order = updateOrder(fill, id);
    if (order == nullptr) return;
    if (order->status != OrderStatus::NEW) account.fillBooked(heap, fill, *order, own.bookFill(fill, *order));
    long long seqNum = 0;
    long long tradeSeqNum = 0;
    host_.updateTradeData(fill, *order, seqNum, tradeSeqNum);
    if (fill.isTrade()) {
        const FillBooking::TradeRoute route = account.tradeRoute(*order);
        if (route != FillBooking::TradeRoute::NONE) {
            const double fee = tradeFee(parts_.capabilities, *order);
            if (route == FillBooking::TradeRoute::JIT) {
                batch.addJITTrade(*order, fill, fee, seqNum, tradeSeqNum);
            } else {
                // The bond form names the side of the fill.
                const int side = accountRules(parts_.config).twoSidedOrders() ? toCode(fill.direction) : -1;
                DictionarySP trade = parts_.ledger.onTradeData().setTradeDict(
                    *order, fill.orderPrice, fill.tradeTime, fill.tradePrice, fill.tradeQty, fee, seqNum, tradeSeqNum,
                    openOrders_, side);
                if (route == FillBooking::TradeRoute::AT_ONCE)
                    account.deliverOneTrade(heap, trade);
                else
                    batch.tradeMsgs->append(trade);
            }
        }
    }
    finishOrder(id, *order, batch.finishedOrderIds);
    host_.callOnOrder(heap, *order);
    account.afterFill();
}

GeneralOrderInfo* OrderRouter::updateOrder(const Fill& fill, long long orderId) {
    auto found = openOrders_.find(orderId);
    GeneralOrderInfo* order = nullptr;
    if (found != openOrders_.end()) {
        order = &found->second;
    } else {
        auto finished = finishedOrders_.find(orderId);
        if (finished != finishedOrders_.end()) order = &finished->second;
    }
    if (fill.orderStatus == OrderStatus::CANCEL_REJECTED && found == openOrders_.end()) {
        // A cancel that reached the simulator after the order's last fill or
        // cancel: every cancel request ends in a row, so the refusal is
        // reported with the order as it ended.
        if (order == nullptr) {
            auto filled = filledOrders_.find(orderId);
            if (filled != filledOrders_.end()) order = &filled->second;
        }
        if (order == nullptr) return nullptr;  // an order of an earlier day
        refusedAfterEnd_ = *order;
        refusedAfterEnd_.updateTime = fill.tradeTime;
        host_.setOrderState(refusedAfterEnd_, OrderStatus::CANCEL_REJECTED);
        return &refusedAfterEnd_;
    }
    if (order == nullptr) {
        throw RuntimeException("[PLUGIN::BACKTEST] cannot find the user order info of id " + std::to_string(orderId) +
                               ".");
    }
    // A cancellation carries the cancelled quantity at trade price 0.
    const long long qty = fill.tradeQty;
    if (accountRules(parts_.config).twoSidedOrders()) {
        if (fill.orderStatus == OrderStatus::CANCELLED) {
            order->cancelBidSide = bondSide(fill.direction) == BondSide::BID;
            order->cancelQty = static_cast<double>(qty);
        }
        if (bondSide(fill.direction) == BondSide::BID) {
            order->bidTradeQty += qty;
            order->bidTradeAmount += static_cast<double>(qty) * fill.tradePrice;
            order->bidPrice = fill.orderPrice;
        } else if (bondSide(fill.direction) == BondSide::ASK) {
            order->askTradeQty += qty;
            order->askTradeAmount += static_cast<double>(qty) * fill.tradePrice;
            order->askPrice = fill.orderPrice;
        } else {
            throw RuntimeException("[PLUGIN::BACKTEST] Invalid trade buy sell flag.");
        }
    } else {
        double amount = static_cast<double>(qty) * fill.tradePrice;
        if (accountRules(parts_.config).valuesByContractMultiplier)
            amount *= requireCapability(parts_.capabilities.contractMultiplier, "getCoefficient")
                          .getCoefficient(order->symbol, order->direction);
        order->tradeQty += qty;
        order->tradeAmount += amount;
        order->price = fill.orderPrice;
        if (fill.orderStatus == OrderStatus::CANCELLED) order->cancelQty = static_cast<double>(qty);
    }
    order->updateTime = fill.tradeTime;
    host_.setOrderState(*order, fill.orderStatus);
    return order;
}

void OrderRouter::finishOrder(long long orderId, GeneralOrderInfo& order, std::vector<long long>& finishedIds) {
    const OrderStatus status = order.status;
    if (status == OrderStatus::CANCELLED || status == OrderStatus::FILLED) {
        // Later fills of a cancelled order still find it until the day ends.
        auto open = openOrders_.find(orderId);
        if (open != openOrders_.end()) (status == OrderStatus::CANCELLED ? finishedOrders_ : filledOrders_)[orderId] = open->second;
    }
    if (status == OrderStatus::FILLED || status == OrderStatus::CANCELLED || status == OrderStatus::REJECTED) {
        order.finished = true;
        if (parts_.config.enableAlgoOrder && order.algoType != AlgoType::NONE)
            parts_.algoOrders.algoOrderStates[orderId] = order;
        finishedIds.push_back(orderId);
    }
}

}  // namespace BacktestPlugin
}  // namespace krv
