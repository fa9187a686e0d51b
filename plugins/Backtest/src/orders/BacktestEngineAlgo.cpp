// Algorithm orders: the checks of the algorithm types, orders that close the
// opposite position (type 9), and the stop-loss and take-profit orders
// (types 5 and 6) whose levels are watched on every price of their symbol,
// with the closing child order sent when a level is reached.
#include <algorithm>

#include "engine/AccountPolicy.h"
#include "engine/BacktestEngine.h"
#include "orders/AlgoSubOrders.h"
#include "krv/exceptions.h"

namespace krv {
namespace BacktestPlugin {

// Returns true only for the stop types. Types 8 and 9 go through the same configuration checks but
// end in false, so false means "no levels to watch", not "no algorithm order"; anything not
// permitted throws.
bool BacktestEngine::checkAlgoOrder(int algoTypeCode) {
    const AlgoType algoType = static_cast<AlgoType>(algoTypeCode);
    const AccountRules& accountRow = accountRules(config_);
    if (algoType == AlgoType::BILATERAL || algoType == AlgoType::CLOSE_OPPOSITE) {
        if (!accountRow.takesBilateralOrders)
            throw RuntimeException(
                "[PLUGIN::BACKTEST] Only futures and option backtest support algorithm type 8 and 9.");
        if (config_.isJIT) throw RuntimeException("[PLUGIN::BACKTEST] Not support algorithm type 8 and 9 in JIT mode.");
    } else if (isStopAlgoType(algoType)) {
        if (!accountRow.takesStopOrders)
            throw RuntimeException("[PLUGIN::BACKTEST] Option backtest only support type 8 and 9 algorithm order.");
    } else {
        // Other codes leave before the enableAlgoOrder test, so orders outside the two groups work
        // with that switch off.
        return false;
    }
    if (!config_.enableAlgoOrder)
        throw RuntimeException(
            "[PLUGIN::BACKTEST] Invalid config: need set enableAlgoOrder to enable order type other than 0.");
    return isStopAlgoType(algoType);
}

// Returns true when the order must be rejected and puts the cause in reason. The result is read
// from that string, so the caller has to pass it in empty: leftover text would make a valid stop
// order look invalid.
bool BacktestEngine::checkInvalidAlgoSubmit(bool isStopOrder, const GeneralOrderInfo& order, std::string& reason) {
    if (!isStopOrder) return false;
    // The positive test comes first, so the comparisons below only see real levels. For a long,
    // stop 9.5 with take-profit 11 passes, and 11 with 11 is rejected because equal levels could
    // be reached at once. The order price itself is not compared with either level.
    if (order.price <= 0 || order.stopPrice <= 0 || order.takeProfitPrice <= 0)
        reason = "orderPrice, stopPrice and takeProfitPrice must be greater than zero";
    else if (order.direction == Direction::OPEN_LONG && order.stopPrice >= order.takeProfitPrice)
        reason = "takeProfitPrice price must be greater than stopPrice when direction is 1";
    else if (order.direction == Direction::OPEN_SHORT && order.takeProfitPrice >= order.stopPrice)
        reason = "takeProfitPrice price must be less than stopPrice when direction is 2";
    return !reason.empty();
}

void BacktestEngine::handleAutoAlgoOrder(GeneralOrderInfo& order, long long coverQty) {
    if (order.direction != Direction::OPEN_LONG && order.direction != Direction::OPEN_SHORT)
        throw RuntimeException("[PLUGIN::BACKTEST] Only support direction 1 and 2 in algorithm type 9 order.");
    if (coverQty >= order.qty)
        order.direction = order.direction == Direction::OPEN_LONG ? Direction::CLOSE_LONG : Direction::CLOSE_SHORT;
}

// Puts the order on the watch list of its symbol and keeps a copy of it by id.
// monitorAlgorithmOrderHelper falls back on that copy when the order is not among the open ones.
void BacktestEngine::filldAlgoInfoPriceTrade(bool isStopOrder, const GeneralOrderInfo& order) {
    if (!isStopOrder) return;
    algoOrders().symbolAlgoOrders[order.symbol].push_back(AlgorithmOrder::registeredFor(order));
    GeneralOrderInfo& state = algoOrders().algoOrderStates[order.orderId];
    state = order;
    // Marks the copy as completely filled. The finished flag keeps the monitor from listing the id
    // as triggered, and tradeQty is the quantity the closing child order will take.
    state.finished = true;
    state.tradeQty = state.qty;
}

void BacktestEngine::monitorAlgorithmOrderHelper(Heap* heap, const std::string& symbol, long long time,
                                                 double price) {
    triggeredAlgoOrders().clear();
    auto& lists = algoOrders().symbolAlgoOrders;
    auto& states = algoOrders().algoOrderStates;
    size_t position = 0;
    // The list is looked up on every step: a child order's fills run the
    // strategy's callbacks, which may register or cancel orders of the symbol.
    for (auto listEntry = lists.find(symbol); listEntry != lists.end(); listEntry = lists.find(symbol)) {
        std::vector<AlgorithmOrder>& list = listEntry->second;
        if (position >= list.size()) {
            if (list.empty()) lists.erase(listEntry);
            return;
        }
        const long long id = list[position].orderId;
        // An order still open is read from the open orders, where its filled quantity is current;
        // the held copy serves only when it is no longer there. An id found in neither place is an
        // error.
        auto open = orders().openOrders().find(id);
        auto held = states.find(id);
        if (open == orders().openOrders().end() && held == states.end())
            throw RuntimeException("[PLUGIN::BACKTEST] Can't get user order info of backtest id " + std::to_string(id) +
                                   ".");
        if (algoOrders().cancelRequestedIds.count(id) != 0) {
            if (held != states.end()) states.erase(held);
            // Erasing moves the next entry into this position, so the loop continues without
            // advancing.
            list.erase(list.begin() + static_cast<std::ptrdiff_t>(position));
            continue;
        }
        const GeneralOrderInfo& order = open != orders().openOrders().end() ? open->second : held->second;
        // Only records the id: an expired order stays in the list and its levels are still tested
        // below.
        if (order.expireTime != NULL_LONG && order.expireTime <= time && !order.finished)
            triggeredAlgoOrders().push_back(id);
        bool takeProfitReached = false;
        bool stopLossReached = false;
        // Both levels are inclusive. For a long with stop 9.5 and take-profit 11, a price of 11
        // takes profit, 9.5 stops the loss and 10 does nothing; for a short the comparisons are
        // mirrored.
        if (order.direction == Direction::OPEN_LONG) {
            takeProfitReached = price >= order.takeProfitPrice;
            stopLossReached = price <= order.stopPrice;
        } else if (order.direction == Direction::OPEN_SHORT) {
            takeProfitReached = price <= order.takeProfitPrice;
            stopLossReached = price >= order.stopPrice;
        }
        // Both levels can be reached by one price only if they are crossed or equal, for instance
        // a long with take-profit 9 and stop 11 at a price of 10.
        if ((takeProfitReached && stopLossReached) ||
            (order.direction != Direction::OPEN_LONG && order.direction != Direction::OPEN_SHORT))
            throw RuntimeException("[PLUGIN::BACKTEST] Invalid takeProfitPrice or stopLossPrice of algorithm order.");
        if (!takeProfitReached && !stopLossReached) {
            ++position;
            continue;
        }
        // 1 is take-profit and 2 is stop-loss. It has to be stored before the copy below is made,
        // because submitAlgoSubOrderHelper reads it from that copy to choose the price.
        list[position].triggerKind = takeProfitReached ? 1 : 2;
        if (!order.finished) triggeredAlgoOrders().push_back(id);
        // Copies: the submission may change the maps they live in.
        const AlgorithmOrder algo = list[position];
        const GeneralOrderInfo mother = order;
        requireCapability(capabilities().algoSubOrders, "submitAlgoSubOrder").submitAlgoSubOrder(heap, algo, mother, time);
        // Erased by id, since the iterator found earlier may have become invalid during the
        // submission; an id already gone does no harm.
        states.erase(id);
        listEntry = lists.find(symbol);
        if (listEntry == lists.end()) return;
        std::vector<AlgorithmOrder>& after = listEntry->second;
        // Searched by id because the callbacks may have shifted the entry or removed it
        // altogether.
        auto self = std::find_if(after.begin(), after.end(), [id](const AlgorithmOrder& a) { return a.orderId == id; });
        if (self != after.end()) {
            if (static_cast<size_t>(self - after.begin()) < position) --position;
            after.erase(self);
        }
    }
}

// Builds the closing order for a triggered level but does not send it. The child carries the
// mother's id and the algorithm type, which tie its fills back to the order that opened the
// position.
GeneralOrderInfo BacktestEngine::submitAlgoSubOrderHelper(const AlgorithmOrder& algo, const GeneralOrderInfo& mother,
                                                          long long time) {
    if (mother.direction != Direction::OPEN_LONG && mother.direction != Direction::OPEN_SHORT)
        throw RuntimeException("[PLUGIN::BACKTEST] Invalid direction of an algorithm order.");
    const bool takeProfit = algo.triggerKind == 1;
    double price;
    // Slippage worsens the closing price: with slippage 0.01, a long stopped at 9.5 sells at 9.49,
    // and a short stopped at 10.5 buys back at 10.51.
    if (mother.direction == Direction::OPEN_LONG)
        price = (takeProfit ? mother.takeProfitPrice : mother.stopPrice) - mother.slippage;
    else
        price = (algo.triggerKind == 2 ? mother.stopPrice : mother.takeProfitPrice) + mother.slippage;
    GeneralOrderInfo child;
    child.symbol = algo.symbol;
    child.status = OrderStatus::NEW;
    child.time = time;
    child.updateTime = time;
    // Only a stop-limit mother yields a limit child; otherwise it is a market order, which still
    // carries the computed price.
    child.orderType = mother.algoType == AlgoType::STOP_LIMIT ? OrderTypeCode::LIMIT : OrderTypeCode::MARKET;
    child.price = price;
    // Closes what the mother actually filled, not what it asked for: 300 filled out of 1000 gives
    // a child of 300.
    child.qty = mother.tradeQty;
    child.direction = mother.direction == Direction::OPEN_LONG ? Direction::CLOSE_LONG : Direction::CLOSE_SHORT;
    // Uses up an id from the shared counter, so each call advances it even if the child is not
    // sent afterwards.
    child.orderId = orders().nextOrderId()++;
    child.symbolSource = mother.symbolSource;
    child.motherOrderId = algo.orderId;
    child.motherAlgoType = algo.algoType;
    return child;
}

}  // namespace BacktestPlugin
}  // namespace krv
