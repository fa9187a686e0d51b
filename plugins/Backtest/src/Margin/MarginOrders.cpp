// Order submission of the credit account: extraction, the maintenance check
// before each order, the dispatch by direction, rejections, the fee and the
// symbols' margin rates.
#include "Margin/MarginTradingEngine.h"
#include "krv/exceptions.h"
#include "krv/scalar.h"
#include "krv/temporal.h"
#include "krv/util.h"
#include "util/Lease.h"

namespace krv {
namespace BacktestPlugin {

// Takes a user's order message through extraction, a fresh valuation and margin check per order,
// and a handler chosen by credit direction. Matching mode three goes through submitTradeOrder; the
// other modes dispatch directly and deliver the fills once, after the whole batch. The first id is
// read before any order is dispatched, and the returned ids are built from it and the order count.
// Handlers share the valuation through orderFigures, which is set only while an order is being
// dispatched.
ConstantSP MarginTradingEngine::submitUserOrder(Heap* heap, const std::string& label, const ConstantSP& message,
                                                int algoOrderType, const std::string&) {
    if (algoOrderType != 0)
        throw RuntimeException("[PLUGIN::BACKTEST] Algorithm order type only support 0 in margin backtest.");
    const long long first = orders().nextOrderId();
    auto submitted = lendSubmittedOrders();
    std::vector<GeneralOrderInfo>& orders = *submitted;
    extractUserOrderInfo(message, label, algoOrderType, orders);
    ConstantSP ids = submittedOrderIds(first, static_cast<long long>(orders.size()));
    if (isMatchingModeThree()) {
        submitTradeOrder(heap, orders, false);
        return ids;
    }
    for (GeneralOrderInfo& order : orders) dispatchOrder(heap, order);
    this->orders().deliverFills(heap);
    return ids;
}

// Finishes each order, including its algorithm price data, before the next is dispatched, so a
// later order is valued with the earlier one's effects.
void MarginTradingEngine::submitTradeOrder(Heap* heap, std::vector<GeneralOrderInfo>& orders, bool isAlgoOrder) {
    for (GeneralOrderInfo& order : orders) {
        std::string reason;
        checkInvalidAlgoSubmit(isAlgoOrder, order, reason);
        dispatchOrder(heap, order);
        filldAlgoInfoPriceTrade(isAlgoOrder, order);
    }
}

void MarginTradingEngine::dispatchOrder(Heap* heap, GeneralOrderInfo& order) {
    // Taken anew per order, because the previous order in the batch may have changed cash or
    // positions.
    const CreditAccountFigures figures = orderValuation();
    const double ratio = getAndCheckMaintainanceMargin(heap, figures);
    // A copy, because the handlers get the order by non-const reference and the closing scope
    // still needs the symbol.
    const std::string symbol = order.symbol;
    // The handler's checks read this valuation; cleared however it ends. The
    // symbol's positions are revalued next, whatever the handler changed
    // (also after a callback's nested order valued the account).
    const auto scope = onExit([this, &symbol] {
        // orderFigures points at a local of this call. The scope was declared after that local and
        // so ends before it, which clears the pointer in time, also when a handler throws.
        orderFigures = nullptr;
        markSymbol(symbol);
    });
    orderFigures = &figures;
    // The ratio goes only to the buy, margin buy and lending handlers; sales and repayments are
    // dispatched without it.
    switch (creditDirection(order.direction)) {
        case CreditDirection::SECU_BUY: handleSecuBuy(heap, order, symbol, ratio); break;
        case CreditDirection::SECU_SELL: handleSecuSell(heap, order, symbol); break;
        case CreditDirection::MARGIN_BUY: handleMarginBuy(heap, order, symbol, ratio); break;
        case CreditDirection::SECU_LENDING: handleSecuLending(heap, order, symbol, ratio); break;
        case CreditDirection::REPAY_AMOUNT: handleRepayAmount(heap, order, symbol); break;
        case CreditDirection::SELL_SECU_REPAY_AMOUNT: handleSellSecuRepayAmount(heap, order, symbol); break;
        case CreditDirection::REPAY_SECU: handleRepaySecu(heap, order, symbol); break;
        case CreditDirection::BUY_SECU_REPAY_SECU: handleBuySecuRepaySecu(heap, order, symbol); break;
        default: throw RuntimeException("[PLUGIN::BACKTEST] Invalid order flag " + std::to_string(toCode(order.direction)) + ".");
    }
}

// Records the rejection first and then tells the strategy. No trade took place, so both sequence
// numbers are zero and the bond order is empty.
void MarginTradingEngine::rejectUserOrder(Heap* heap, GeneralOrderInfo& order, const std::string& reason) {
    long long seqNum = 0, tradeSeqNum = 0;
    fillPriceTradeOrRejectTradeDetail(order, true, seqNum, tradeSeqNum, 0, reason, BondBilateralOrder());
    callOnOrder(heap, order);
}

// Looks up the rate by symbol and date, and tells an unknown symbol apart from a known one without
// values for that date.
double MarginTradingEngine::getTradingOrLendingMargin(const std::string& symbol, int date, bool isTrading) const {
    const MarginDayValues* row = referenceValues(symbol, date);
    if (row == nullptr) {
        if (findReferenceDays(symbol) == nullptr)
            throw RuntimeException("[PLUGIN::BACKTEST] Can't get margin trading infomation of symbol " + symbol + ".");
        throw RuntimeException("[PLUGIN::BACKTEST] Can't get margin trading infomation of " + symbol + " at date " +
                               Date(date).getString() + ".");
    }
    const MarginDayValue& value = row->fields[isTrading ? TRADING_MARGIN : LENDING_MARGIN];
    if (!value.isDouble) throw RuntimeException("[PLUGIN::BACKTEST] Invalid margin trading infomation.");
    return value.value;
}

}  // namespace BacktestPlugin
}  // namespace krv
