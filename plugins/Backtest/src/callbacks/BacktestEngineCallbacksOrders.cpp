// The onOrder and onTrade callbacks of the engine, and the whole-order fill
// that an account kind executes itself (trade, exercise and repay orders).
#include "engine/BacktestEngine.h"

#include "engine/AccountPolicy.h"
#include "orders/TradeFees.h"
#include "krv/exceptions.h"

namespace krv {
namespace BacktestPlugin {

// How the order reaches the strategy is left to callbackMode(), which was given the order
// callbacks in initializeEngine.
void BacktestEngine::callOnOrder(Heap* heap, const GeneralOrderInfo& order) {
    callbackMode().callOnOrder(*this, heap, order);
}

void BacktestEngine::callOnTrade(Heap* heap, const FillBatch& trades) { callbackMode().callOnTrade(*this, heap, trades); }

// Fills the whole order at one price in a fixed order: trade detail, status and traded amounts,
// onOrder, fee, onTrade.
void BacktestEngine::triggerTradeOrderCallBack(Heap* heap, GeneralOrderInfo& order, double tradePrice,
                                               double creditOrderPrice) {
    const AccountRules& accountRow = accountRules(config_);
    const bool bond = accountRow.twoSidedOrders();
    // Checked before anything is written, so a refused order keeps its status and leaves no trade
    // detail.
    if (bond && bondSide(order.direction) != BondSide::BID && bondSide(order.direction) != BondSide::ASK)
        throw RuntimeException("[PLUGIN::BACKTEST] Invalid bond order direction to update position.");
    long long seqNum = 0;
    long long tradeSeqNum = 0;
    fillPriceTradeOrRejectTradeDetail(order, false, seqNum, tradeSeqNum, tradePrice, "", BondBilateralOrder());
    order.status = OrderStatus::FILLED;
    if (bond) {
        // Both sides are filled at the same price: bidQty 10, askQty 0 and price 101 give a bid
        // amount of 1010 and an ask amount of 0.
        order.bidTradeQty = order.bidQty;
        order.bidTradeAmount = static_cast<double>(order.bidQty) * tradePrice;
        order.askTradeQty = order.askQty;
        order.askTradeAmount = static_cast<double>(order.askQty) * tradePrice;
    } else {
        // The full qty is added, so tradeQty ends equal to qty only for an order that arrives with
        // nothing traded.
        order.tradeQty += order.qty;
        order.tradeAmount += static_cast<double>(order.qty) * tradePrice;
    }
    // The order reaches onOrder filled, before its onTrade.
    callOnOrder(heap, order);
    // Computed from the order, so it has to follow the update of the traded quantities and
    // amounts.
    const double fee = tradeFee(capabilities(), order);
    // Account kinds without this rule report the trade price as the order price too, and
    // creditOrderPrice is then ignored.
    const double orderPrice = accountRow.reportsKeptOrderPrice ? creditOrderPrice : tradePrice;
    if (bond) {
        DictionarySP trade =
            ledger().onTradeData().setTradeDict(order, orderPrice, order.time, tradePrice, order.bidQty + order.askQty, fee,
                                     seqNum, tradeSeqNum, orders().openOrders(),
                                     toCode(bondSide(order.direction) == BondSide::BID ? BondSide::BID : BondSide::ASK));
        ledger().onTradeData().callOnTrade(heap, callbacks().contextDict(), trade);
    } else {
        callbackMode().callOnWholeFill(*this, heap, order, orderPrice, tradePrice, fee, seqNum, tradeSeqNum);
    }
}

}  // namespace BacktestPlugin
}  // namespace krv
