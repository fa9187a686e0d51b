// The onOrder and onTrade callbacks of the engine, and the whole-order fill
// that an account kind executes itself (trade, exercise and repay orders).
#include "engine/BacktestEngine.h"

#include "engine/AccountPolicy.h"
#include "orders/TradeFees.h"
#include "krv/exceptions.h"

namespace krv {
namespace BacktestPlugin {

void BacktestEngine::callOnOrder(Heap* heap, const GeneralOrderInfo& order) {
    if (config_.isJIT)
        ledger().onOrderData().callOnOrderJIT(heap, order, jit().contextArg());
    else
        ledger().onOrderData().callOnOrder(heap, order, callbacks().contextDict(), orders().openOrders());
}

void BacktestEngine::callOnTrade(Heap* heap, const FillBatch& trades) {
    if (config_.isJIT)
        ledger().onTradeData().callOnTradeJIT(heap, trades.jitTrades, jit().contextArg());
    else
        ledger().onTradeData().callOnTrade(heap, trades.tradeMsgs, callbacks().contextDict());
}

void BacktestEngine::triggerTradeOrderCallBack(Heap* heap, GeneralOrderInfo& order, double tradePrice,
                                               double creditOrderPrice) {
    const AccountPolicy& policy = accountPolicy(config_);
    const bool bond = policy.twoSidedOrders();
    if (bond && bondSide(order.direction) != BondSide::BID && bondSide(order.direction) != BondSide::ASK)
        throw RuntimeException("[PLUGIN::BACKTEST] Invalid bond order direction to update position.");
    long long seqNum = 0;
    long long tradeSeqNum = 0;
    fillPriceTradeOrRejectTradeDetail(order, false, seqNum, tradeSeqNum, tradePrice, "", BondBilateralOrder());
    order.status = OrderStatus::FILLED;
    if (bond) {
        order.bidTradeQty = order.bidQty;
        order.bidTradeAmount = static_cast<double>(order.bidQty) * tradePrice;
        order.askTradeQty = order.askQty;
        order.askTradeAmount = static_cast<double>(order.askQty) * tradePrice;
    } else {
        order.tradeQty += order.qty;
        order.tradeAmount += static_cast<double>(order.qty) * tradePrice;
    }
    // The order reaches onOrder filled, before its onTrade.
    callOnOrder(heap, order);
    const double fee = requireCapability(capabilities().tradeFees, "computeTotalFee").computeTotalFee(order);
    const double orderPrice = policy.reportsKeptOrderPrice() ? creditOrderPrice : tradePrice;
    if (bond) {
        DictionarySP trade =
            ledger().onTradeData().setTradeDict(order, orderPrice, order.time, tradePrice, order.bidQty + order.askQty, fee,
                                     seqNum, tradeSeqNum, orders().openOrders(),
                                     toCode(bondSide(order.direction) == BondSide::BID ? BondSide::BID : BondSide::ASK));
        ledger().onTradeData().callOnTrade(heap, callbacks().contextDict(), trade);
    } else if (config_.isJIT) {
        ledger().onTradeData().getOnTradeInfo(order, orderPrice, order.time, tradePrice, order.qty, fee);
        ledger().onTradeData().callOnTradeJIT(heap, jit().contextArg(), order.account, seqNum, tradeSeqNum);
    } else if (order.motherAlgoType == AlgoType::BILATERAL) {
        // A bilateral child reports its mother order.
        DictionarySP trade = ledger().onTradeData().setTradeDict(order, orderPrice, order.time, tradePrice, order.qty, fee,
                                                      seqNum, tradeSeqNum, orders().openOrders(), -1);
        ledger().onTradeData().callOnTrade(heap, callbacks().contextDict(), trade);
    } else {
        ledger().onTradeData().callOnOneTrade(heap, callbacks().contextDict(), order, orderPrice, order.time, tradePrice, order.qty, fee, seqNum,
                                   tradeSeqNum);
    }
}

}  // namespace BacktestPlugin
}  // namespace krv
