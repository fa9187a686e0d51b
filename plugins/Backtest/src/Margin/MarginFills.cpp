// The simulator's fills into the credit account: the money rule of each
// direction and the real-time rows. A fill is checked before it changes
// anything.
#include <algorithm>

#include "Margin/MarginTradingEngine.h"
#include "krv/exceptions.h"
#include "util/BacktestUtilTables.h"
#include "util/Lease.h"

namespace krv {
namespace BacktestPlugin {

namespace {

bool isKnownStatus(OrderStatus status) {
    switch (status) {
        case OrderStatus::PARTIAL:
        case OrderStatus::FILLED:
        case OrderStatus::CANCELLED:
        case OrderStatus::NEW:
        case OrderStatus::REJECTED:
        case OrderStatus::CANCEL_REJECTED: return true;
        default: return false;
    }
}

}  // namespace

void MarginTradingEngine::checkFill(const Fill& fill, const GeneralOrderInfo* known, bool open) {
    if (!open) return;
    if (!isKnownStatus(fill.orderStatus))
        throw RuntimeException("[PLUGIN::BACKTEST] wrong trade order state " + std::to_string(toCode(fill.orderStatus)) + ".");
    checkStatisticData(fill, known->direction, *known);
}

void MarginTradingEngine::bookFill(Heap*, const Fill& fill, GeneralOrderInfo& order) {
    updateStatisticData(fill, order.direction, order);
}

FillBooking::TradeRoute MarginTradingEngine::tradeRoute(const GeneralOrderInfo&) {
    return callbackMode().batchedTradeRoute();
}

void MarginTradingEngine::deliverTrades(Heap* heap, FillBatch& batch) { callOnTrade(heap, batch); }

void MarginTradingEngine::checkStatisticData(const Fill& record, Direction direction,
                                             const GeneralOrderInfo& order) {
    const OrderStatus status = record.orderStatus;
    const std::string& symbol = order.symbol;
    if (status == OrderStatus::PARTIAL || status == OrderStatus::FILLED) {
        const long long qty = record.tradeQty;
        switch (creditDirection(direction)) {
            case CreditDirection::SECU_BUY: getCollateralPos(symbol).checkTradable("collateral"); break;
            case CreditDirection::SECU_SELL: {
                const long long m = std::min(qty, order.frozenMarginBuyQty);
                requireMarginBuyClose(getMarginBuyPos(symbol), m);
                if (qty - order.frozenMarginBuyQty > 0) getCollateralPos(symbol).checkTradable("collateral");
                break;
            }
            case CreditDirection::MARGIN_BUY: getMarginBuyPos(symbol).checkTradable("margin buy"); break;
            case CreditDirection::SECU_LENDING: getSecuLendingPos(symbol).checkTradable("secu lending"); break;
            case CreditDirection::SELL_SECU_REPAY_AMOUNT: requireMarginBuyClose(getMarginBuyPos(symbol), qty); break;
            case CreditDirection::BUY_SECU_REPAY_SECU: requireLendingClose(getSecuLendingPos(symbol), qty); break;
            default: break;
        }
    } else if (status == OrderStatus::CANCELLED || status == OrderStatus::REJECTED) {
        // The positions a release touches exist (or can be made) before anything changes.
        switch (creditDirection(direction)) {
            case CreditDirection::SECU_SELL:
                getCollateralPos(symbol);
                getMarginBuyPos(symbol);
                break;
            case CreditDirection::MARGIN_BUY:
            case CreditDirection::SELL_SECU_REPAY_AMOUNT: getMarginBuyPos(symbol); break;
            case CreditDirection::SECU_LENDING:
            case CreditDirection::BUY_SECU_REPAY_SECU: getSecuLendingPos(symbol); break;
            default: break;
        }
    }
}

void MarginTradingEngine::updateStatisticData(const Fill& record, Direction direction, GeneralOrderInfo& order) {
    const OrderStatus status = record.orderStatus;
    if (status == OrderStatus::CANCEL_REJECTED) return;
    const std::string& symbol = order.symbol;
    const double c = config().commission;
    double& cash = accountInfo()->cash;
    if (status == OrderStatus::PARTIAL || status == OrderStatus::FILLED) {
        const long long qty = record.tradeQty;
        const double price = record.tradePrice;
        const double amount = qty * price;
        switch (creditDirection(direction)) {
            case CreditDirection::SECU_BUY: {
                CollateralPosition& position = getCollateralPos(symbol);
                if (order.status == OrderStatus::FILLED) {
                    cash += order.frozenCash;
                    order.frozenCash = 0;
                    cash -= (1 + c) * amount;
                    if (cash < 0) {
                        position.insufficientCash += -cash;
                        cash = 0;
                    }
                } else {
                    order.frozenCash -= (1 + c) * amount;
                }
                ledger().summary().totalFee += c * amount;
                position.updatePosition(1, qty, price);
                break;
            }
            case CreditDirection::SECU_SELL: {
                const long long m = std::min(qty, order.frozenMarginBuyQty);
                const long long k = qty - order.frozenMarginBuyQty;
                if (m > 0) {
                    order.frozenMarginBuyQty -= m;
                    getMarginBuyPos(symbol).unfinishedCloseQty -= m;
                    closeMarginBuyLeg(symbol, m, price);
                }
                if (k > 0) {
                    order.frozenCollateralQty -= k;
                    getCollateralPos(symbol).unfinishedCloseQty -= k;
                    sellCollateralLeg(symbol, k, price);
                }
                break;
            }
            case CreditDirection::MARGIN_BUY:
                getMarginBuyPos(symbol).addTradeOrder(order.creditValue, qty, price, qty, c);
                order.repayQty -= qty;
                ledger().summary().totalFee += c * amount;
                cash -= c * amount;
                break;
            case CreditDirection::SECU_LENDING:
                getSecuLendingPos(symbol).addTradeOrder(order.creditValue, qty, price, qty, c);
                order.repayQty -= qty;
                ledger().summary().totalFee += c * amount;
                cash -= c * amount;
                break;
            case CreditDirection::SELL_SECU_REPAY_AMOUNT:
                order.frozenMarginBuyQty -= qty;
                getMarginBuyPos(symbol).unfinishedCloseQty -= qty;
                closeMarginBuyLeg(symbol, qty, price);
                break;
            case CreditDirection::BUY_SECU_REPAY_SECU:
                order.repaySecuQty -= qty;
                getSecuLendingPos(symbol).unfinishedCloseQty -= qty;
                returnLendingLeg(symbol, qty, price);
                break;
            default: break;
        }
    } else {
        switch (creditDirection(direction)) {
            case CreditDirection::SECU_BUY:
                cash += order.frozenCash;
                order.frozenCash = 0;
                break;
            case CreditDirection::SECU_SELL:
                getCollateralPos(symbol).unfinishedCloseQty -= order.frozenCollateralQty;
                getMarginBuyPos(symbol).unfinishedCloseQty -= order.frozenMarginBuyQty;
                order.frozenCollateralQty = 0;
                order.frozenMarginBuyQty = 0;
                break;
            case CreditDirection::MARGIN_BUY:
                getMarginBuyPos(symbol).failOrder(order.creditValue, order.repayQty);
                order.repayQty = 0;
                break;
            case CreditDirection::SECU_LENDING:
                getSecuLendingPos(symbol).failOrder(order.creditValue, order.repayQty);
                order.repayQty = 0;
                break;
            case CreditDirection::SELL_SECU_REPAY_AMOUNT:
                getMarginBuyPos(symbol).unfinishedCloseQty -= order.frozenMarginBuyQty;
                order.frozenMarginBuyQty = 0;
                break;
            case CreditDirection::BUY_SECU_REPAY_SECU:
                getSecuLendingPos(symbol).unfinishedCloseQty -= order.repaySecuQty;
                order.repaySecuQty = 0;
                break;
            default: break;
        }
    }
    appendPositionRealtimeTable(symbol);
    const ConstantSP& realtime = ledger().realTimeTables().totalPortfolios;
    if (!realtime.isNull() && !realtime->isNull() && realtime->isTable()) {
        computePortfoliosHelper(true, false);
        appendTableCols(TableSP(static_cast<Table*>(realtime.get())), ledger().portfolios().rowCols);
    }
}

}  // namespace BacktestPlugin
}  // namespace krv
