// Order submission of the credit account: extraction, the maintenance check
// before each order, the dispatch by direction, rejections, the fee rule and
// the per-symbol positions.
#include "Margin/MarginTradingEngine.h"
#include "krv/exceptions.h"
#include "krv/scalar.h"
#include "krv/temporal.h"
#include "krv/util.h"
#include "util/Lease.h"

namespace krv {
namespace BacktestPlugin {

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

void MarginTradingEngine::submitTradeOrder(Heap* heap, std::vector<GeneralOrderInfo>& orders, bool isAlgoOrder) {
    for (GeneralOrderInfo& order : orders) {
        std::string reason;
        checkInvalidAlgoSubmit(isAlgoOrder, order, reason);
        dispatchOrder(heap, order);
        filldAlgoInfoPriceTrade(isAlgoOrder, order);
    }
}

void MarginTradingEngine::dispatchOrder(Heap* heap, GeneralOrderInfo& order) {
    const CreditAccountFigures figures = orderValuation();
    const double ratio = getAndCheckMaintainanceMargin(heap, figures);
    const std::string symbol = order.symbol;
    // The handler's checks read this valuation; cleared however it ends. The
    // symbol's positions are revalued next, whatever the handler changed
    // (also after a callback's nested order valued the account).
    const auto scope = onExit([this, &symbol] {
        orderFigures = nullptr;
        markSymbol(symbol);
    });
    orderFigures = &figures;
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

void MarginTradingEngine::rejectUserOrder(Heap* heap, GeneralOrderInfo& order, const std::string& reason) {
    long long seqNum = 0, tradeSeqNum = 0;
    fillPriceTradeOrRejectTradeDetail(order, true, seqNum, tradeSeqNum, 0, reason, BondBilateralOrder());
    callOnOrder(heap, order);
}

double MarginTradingEngine::computeTotalFee(const GeneralOrderInfo& order) {
    const MarginDirectionRule* rule = marginDirectionRule(order.direction);
    if (rule == nullptr) return 0;
    return order.tradeAmount * marginFeeRate(*rule, config().commission, config().tax);
}

namespace {

// A position left out of the day's reference refresh reads the row now.
template <class P>
P& current(P& position, int referenceDate, bool tradingDay) {
    if (referenceDate != 0 && position.infoDate != referenceDate)
        position.updateDateSecurityReferenceData(referenceDate, tradingDay);
    return position;
}

}  // namespace

// The position of `symbol` in one book, made on first use. The caller may
// change it: its figures are revalued before the next order's checks.
template <class P, class Make>
P& MarginTradingEngine::creditPosition(PositionMap<P>& book, int kind, const std::string& symbol, Make&& make) {
    AbstractMarginPosition*& last = lastPosition[kind];
    if (last != nullptr && last->symbol == symbol) {
        P& position = static_cast<P&>(*last);
        valuation.mark(kind, position.bookIndex);
        return current(position, referenceDate, referenceTradingDay);
    }
    // A symbol's entry knows where its positions are.
    if (const auto* quote = findQuote(symbol); quote != nullptr && quote->second.slots[kind] >= 0) {
        P& position = *(book.begin() + static_cast<std::ptrdiff_t>(quote->second.slots[kind]))->second;
        last = &position;
        valuation.mark(kind, position.bookIndex);
        return current(position, referenceDate, referenceTradingDay);
    }
    const size_t before = book.size();
    P& position = *book.findOrCreate(symbol, [&] {
        SmartPointer<P> made = make(findReferenceDays(symbol));
        made->bookIndex = before;
        return made;
    });
    if (book.size() != before) {
        auto& quote = *symbolQuotes.try_emplace(symbol).first;
        quote.second.slots[kind] = static_cast<long long>(before);
        bookQuotes[kind].push_back(&quote);
    }
    // Positions are never removed and stay where they were made.
    last = &position;
    valuation.mark(kind, position.bookIndex);
    return current(position, referenceDate, referenceTradingDay);
}

// Positions read their symbol's decoded days; a symbol without reference
// data has none, and making its position is refused.
CollateralPosition& MarginTradingEngine::getCollateralPos(const std::string& symbol) {
    return creditPosition(positions.collateral, COLLATERAL_BOOK, symbol,
                          [&](const MarginReferenceDays* days) {
                              return makeSmart<CollateralPosition>(symbol, DictionarySP(), clock().tradeDate(), days);
                          });
}

MarginBuyPosition& MarginTradingEngine::getMarginBuyPos(const std::string& symbol) {
    return creditPosition(positions.marginBuy, MARGIN_BUY_BOOK, symbol, [&](const MarginReferenceDays* days) {
        return makeSmart<MarginBuyPosition>(symbol, DictionarySP(), clock().tradeDate(), config().marginTradingInterestRate, days);
    });
}

SecuLendingPosition& MarginTradingEngine::getSecuLendingPos(const std::string& symbol) {
    return creditPosition(positions.secuLending, LENDING_BOOK, symbol, [&](const MarginReferenceDays* days) {
        return makeSmart<SecuLendingPosition>(symbol, DictionarySP(), clock().tradeDate(), config().secuLendingInterestRate, days);
    });
}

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
