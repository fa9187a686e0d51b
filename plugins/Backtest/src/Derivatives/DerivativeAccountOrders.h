// Order intake of the derivative accounts: the immediate road (matchingMode
// 3, filled at once at the order's price) and the matching road (checked,
// reserved and handed to the simulator), bilateral quotes, rejections and
// the fee reported for an order.
#pragma once

#include "Derivatives/DerivativeAccount.h"

namespace krv {
namespace BacktestPlugin {

// Checks user orders and either books them at once or reserves for them and passes them on.
// submitUserOrder extracts the orders, and isMatchingModeThree picks submitTradeOrder or
// submitNonTradeOrder. Both find the position side first, and both send bilateral quotes through
// handleBilateralQuote, which splits them and calls the same road again with the legs. A failed
// check goes to rejectUserOrder and the loop moves on to the next order, whereas an invalid
// direction throws and ends the call.
template <class Position, class Money>
void DerivativeAccount<Position, Money>::invalidDirection(Direction direction) {
    throw RuntimeException("[PLUGIN::BACKTEST] Invalid order direction " + std::to_string(toCode(direction)));
}

// The amount is shown with six decimals: 1000.5 reads 1000.500000.
template <class Position, class Money>
std::string DerivativeAccount<Position, Money>::cashReason(double cash) {
    // std::to_string prints a double as "%f" does.
    return "Insufficient available cash. (Available cash: " + std::to_string(cash) + ")";
}

template <class Position, class Money>
std::string DerivativeAccount<Position, Money>::positionReason(long long qty, long long closableQty) {
    return "Insufficient position to close. (Order quantity: " + std::to_string(qty) +
           ", closable position: " + std::to_string(closableQty) + ")";
}

// The returned ids are a range taken from the order id counter before and after extraction. With
// 101 before and 104 after, the range starts at 101 and holds 3 ids. Both readings come before the
// road runs, so ids drawn later, for instance during callbacks, stay outside the range.
template <class Position, class Money>
ConstantSP DerivativeAccount<Position, Money>::submitUserOrder(Heap* heap, const std::string& label,
                                                              const ConstantSP& orderMsg, int algoOrderType,
                                                              const std::string&) {
    updateCallbackHeap(heap);
    HoldingsScope scope(*this);
    const bool isAlgo = checkAlgoOrder(algoOrderType);
    checkMaintenanceMargin();
    const long long first = orders().nextOrderId();
    auto submitted = lendSubmittedOrders();
    // This name hides the orders() accessor, which is why the accessor is reached through this->
    // below. The reference points into submitted, which has to live until the chosen road has
    // returned.
    std::vector<GeneralOrderInfo>& orders = *submitted;
    extractUserOrderInfo(orderMsg, label, algoOrderType, orders);
    const long long last = this->orders().nextOrderId();
    if (isMatchingModeThree())
        submitTradeOrder(heap, orders, isAlgo);
    else
        submitNonTradeOrder(heap, orders, isAlgo);
    return submittedOrderIds(first, last - first);
}

template <class Position, class Money>
void DerivativeAccount<Position, Money>::rejectUserOrder(Heap* heap, GeneralOrderInfo& order,
                                                         const std::string& reason) {
    long long seqNum = 0;
    long long tradeSeqNum = 0;
    fillPriceTradeOrRejectTradeDetail(order, true, seqNum, tradeSeqNum, 0, reason, BondBilateralOrder());
    // Set before callOnOrder, so the order passed to the callback already carries the rejected
    // status.
    order.status = OrderStatus::REJECTED;
    callOnOrder(heap, order);
}

// Exercise is refused here by throwing, so such an order ends the whole submit call and the orders
// after it are not processed. A failed check would reject just the one order.
template <class Position, class Money>
void DerivativeAccount<Position, Money>::exerciseOrder(Heap*, GeneralOrderInfo& order) {
    invalidDirection(order.direction);
}

template <class Position, class Money>
void DerivativeAccount<Position, Money>::submitTradeOrder(Heap* heap, std::vector<GeneralOrderInfo>& orders,
                                                          bool isAlgo) {
    for (GeneralOrderInfo& order : orders) {
        // Drawn ahead of the checks, so rejected orders use up a number too. A bilateral quote
        // takes one for itself and its legs take more when they come through here: a quote with
        // two legs uses three.
        order.seqNum = this->orders().nextSeqNum();
        if (order.algoType == AlgoType::BILATERAL) {
            handleBilateralQuote(heap, order);
            continue;
        }
        const double p = orderPrice(order);
        const long long q = order.qty;
        PositionSP side = sidePosition(order.symbol, order.direction);
        if (order.algoType == AlgoType::CLOSE_OPPOSITE) {
            handleAutoAlgoOrder(order, closable(*side));
            side = sidePosition(order.symbol, order.direction);
        }
        const Direction direction = order.direction;
        std::string reason;
        if (direction == Direction::OPEN_LONG || direction == Direction::OPEN_SHORT) {
            Position& P = *side;
            // Checks in order: algorithm fault, cash, limit price.
            if (checkInvalidAlgoSubmit(isAlgo, order, reason)) {
                rejectUserOrder(heap, order, "Invalid algorithm order: " + reason + ".");
                continue;
            }
            const double need = openingCost(P, order.symbol, direction, p, q);
            // Read anew for the order at hand, after the earlier orders of the batch were handled.
            // The comparison lets equality pass: a need of 1000 against cash of 1000 is accepted.
            const double cash = getEnableCashHelper();
            if (need > cash) {
                rejectUserOrder(heap, order, cashReason(cash));
                continue;
            }
            // checkInvalidAlgoSubmit was given the same string, so it is emptied to keep that text
            // out of a limit price rejection.
            reason.clear();
            if (checkRejectLimitPrice(order.symbol, direction, p, reason)) {
                rejectUserOrder(heap, order, reason);
                continue;
            }
            // The order callback comes before the booking and triggerTradeOrderCallBack after it,
            // so the latter runs with the position already changed.
            callOnOrder(heap, order);
            bookOpening(P, direction, p, q, false);
            triggerTradeOrderCallBack(heap, order, p, 0);
            filldAlgoInfoPriceTrade(isAlgo, order);
        } else if (direction == Direction::CLOSE_LONG || direction == Direction::CLOSE_SHORT) {
            Position& H = *side;
            const long long can = closable(H);
            if (q > can) {
                rejectUserOrder(heap, order, positionReason(q, can));
                continue;
            }
            if (checkRejectLimitPrice(order.symbol, direction, p, reason)) {
                rejectUserOrder(heap, order, reason);
                continue;
            }
            // Algorithm orders are refused for closing, but after the quantity and price checks,
            // so those reasons win when several apply. The matching road tests this first.
            if (isAlgo) {
                rejectUserOrder(heap, order, "Invalid algorithm order.");
                continue;
            }
            callOnOrder(heap, order);
            bookClosing(H, direction, p, q);
            triggerTradeOrderCallBack(heap, order, p, 0);
            filldAlgoInfoPriceTrade(false, order);
        } else if (direction == Direction::EXERCISE) {
            exerciseOrder(heap, order);
        } else {
            invalidDirection(direction);
        }
    }
}

template <class Position, class Money>
void DerivativeAccount<Position, Money>::submitNonTradeOrder(Heap* heap, std::vector<GeneralOrderInfo>& orders,
                                                             bool isAlgo) {
    for (GeneralOrderInfo& order : orders) {
        if (order.algoType == AlgoType::BILATERAL) {
            handleBilateralQuote(heap, order);
            continue;
        }
        PositionSP side = sidePosition(order.symbol, order.direction);
        // handleAutoAlgoOrder may rewrite the order, so the side is looked up again, and direction
        // and quantity are read after it.
        if (order.algoType == AlgoType::CLOSE_OPPOSITE) {
            handleAutoAlgoOrder(order, closable(*side));
            side = sidePosition(order.symbol, order.direction);
        }
        const Direction direction = order.direction;
        const long long q = order.qty;
        if (direction == Direction::OPEN_LONG || direction == Direction::OPEN_SHORT) {
            Position& P = *side;
            const double p = orderPrice(order);
            const double frozen = openingCost(P, order.symbol, direction, p, q);
            const double cash = getEnableCashHelper();
            if (frozen > cash) {
                rejectUserOrder(heap, order, cashReason(cash));
                continue;
            }
            std::string reason;
            if (checkInvalidAlgoSubmit(isAlgo, order, reason)) {
                rejectUserOrder(heap, order, "Invalid algorithm order: " + reason + ".");
                continue;
            }
            // Kept on the order so that releaseDayReservations can return the same amount if the
            // order is still open at day end.
            order.frozenCash = frozen;
            const bool cashTaken = Money::cashTakenAtHandover(direction);
            if (cashTaken) account_.takeCash(frozen);
            account_.reserve(direction, frozen);
            // The lambda undoes the two steps above in reverse order. It captures locals by
            // reference, so insertReservedOrder must not keep it beyond this iteration.
            insertReservedOrder(heap, order, 0, isAlgo, [&] {
                account_.unreserve(direction, frozen);
                if (cashTaken) account_.returnCash(frozen);
            });
        } else if (direction == Direction::CLOSE_LONG || direction == Direction::CLOSE_SHORT) {
            Position& H = *side;
            if (isAlgo) {
                rejectUserOrder(heap, order,
                                "Algorithm orders are not supported for direction " + std::to_string(toCode(direction)) + ".");
                continue;
            }
            const long long can = closable(H);
            if (can < q) {
                rejectUserOrder(heap, order, positionReason(q, can));
                continue;
            }
            // The order records the quantity, the account reserves it, and the undo lambda
            // releases the same q. H must therefore be the side that was checked with closable.
            order.frozenQty = q;
            account_.reserveClose(H, q);
            insertReservedOrder(heap, order, -1, false, [&] { account_.releaseClose(H, q); });
        } else if (direction == Direction::EXERCISE) {
            exerciseOrder(heap, order);
        } else {
            invalidDirection(direction);
        }
    }
    // Runs once after the loop, even if no order was accepted. The legs of a bilateral quote go
    // through this method as well, so fills are also delivered in the middle of the outer loop,
    // before the orders after the quote are checked.
    this->orders().deliverFills(heap);
}

// The legs are submitted as non-algorithm orders. They must come back from splitBilateralQuote
// with an algoType other than BILATERAL, or this method and the submit methods would call each
// other without end.
template <class Position, class Money>
void DerivativeAccount<Position, Money>::handleBilateralQuote(Heap* heap, GeneralOrderInfo& order) {
    std::vector<GeneralOrderInfo> legs = orders().splitBilateralQuote(order);
    if (isMatchingModeThree())
        submitTradeOrder(heap, legs, false);
    else
        submitNonTradeOrder(heap, legs, false);
}

}  // namespace BacktestPlugin
}  // namespace krv
