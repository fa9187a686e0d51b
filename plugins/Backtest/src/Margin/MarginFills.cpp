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

bool isKnownStatus(int status) {
    return status == 0 || status == 1 || status == 2 || status == 4 || status == -1 || status == -2;
}

}  // namespace

void MarginTradingEngine::checkFill(const Fill& fill, const GeneralOrderInfo* known, bool open) {
    if (!open) return;
    if (!isKnownStatus(fill.orderStatus))
        throw RuntimeException("[PLUGIN::BACKTEST] wrong trade order state " + std::to_string(fill.orderStatus) + ".");
    checkStatisticData(fill, known->direction, *known);
}

void MarginTradingEngine::bookFill(Heap*, const Fill& fill, GeneralOrderInfo& order) {
    updateStatisticData(fill, order.direction, order);
}

FillBooking::TradeRoute MarginTradingEngine::tradeRoute(const GeneralOrderInfo&) {
    return config().isJIT ? TradeRoute::JIT : TradeRoute::BATCH;
}

void MarginTradingEngine::deliverTrades(Heap* heap, FillBatch& batch) { callOnTrade(heap, batch); }

void MarginTradingEngine::checkStatisticData(const Fill& record, int direction,
                                             const GeneralOrderInfo& order) {
    const int status = record.orderStatus;
    const std::string& symbol = order.symbol;
    if (status == 0 || status == 1) {
        const long long qty = record.tradeQty;
        switch (direction) {
            case 1: getCollateralPos(symbol).checkTradable("collateral"); break;
            case 2: {
                const long long m = std::min(qty, order.frozenMarginBuyQty);
                requireMarginBuyClose(getMarginBuyPos(symbol), m);
                if (qty - order.frozenMarginBuyQty > 0) getCollateralPos(symbol).checkTradable("collateral");
                break;
            }
            case 3: getMarginBuyPos(symbol).checkTradable("margin buy"); break;
            case 4: getSecuLendingPos(symbol).checkTradable("secu lending"); break;
            case 6: requireMarginBuyClose(getMarginBuyPos(symbol), qty); break;
            case 8: requireLendingClose(getSecuLendingPos(symbol), qty); break;
            default: break;
        }
    } else if (status == 2 || status == -1) {
        // The positions a release touches exist (or can be made) before anything changes.
        switch (direction) {
            case 2:
                getCollateralPos(symbol);
                getMarginBuyPos(symbol);
                break;
            case 3:
            case 6: getMarginBuyPos(symbol); break;
            case 4:
            case 8: getSecuLendingPos(symbol); break;
            default: break;
        }
    }
}

void MarginTradingEngine::updateStatisticData(const Fill& record, int direction, GeneralOrderInfo& order) {
    const int status = record.orderStatus;
    if (status == -2) return;
    const std::string& symbol = order.symbol;
    const double c = config().commission;
    double& cash = accountInfo()->cash;
    if (status == 0 || status == 1) {
        const long long qty = record.tradeQty;
        const double price = record.tradePrice;
        const double amount = qty * price;
        switch (direction) {
            case 1: {
                CollateralPosition& position = getCollateralPos(symbol);
                if (order.status == 1) {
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
            case 2: {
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
            case 3:
                getMarginBuyPos(symbol).addTradeOrder(order.creditValue, qty, price, qty, c);
                order.repayQty -= qty;
                ledger().summary().totalFee += c * amount;
                cash -= c * amount;
                break;
            case 4:
                getSecuLendingPos(symbol).addTradeOrder(order.creditValue, qty, price, qty, c);
                order.repayQty -= qty;
                ledger().summary().totalFee += c * amount;
                cash -= c * amount;
                break;
            case 6:
                order.frozenMarginBuyQty -= qty;
                getMarginBuyPos(symbol).unfinishedCloseQty -= qty;
                closeMarginBuyLeg(symbol, qty, price);
                break;
            case 8:
                order.repaySecuQty -= qty;
                getSecuLendingPos(symbol).unfinishedCloseQty -= qty;
                returnLendingLeg(symbol, qty, price);
                break;
            default: break;
        }
    } else {
        switch (direction) {
            case 1:
                cash += order.frozenCash;
                order.frozenCash = 0;
                break;
            case 2:
                getCollateralPos(symbol).unfinishedCloseQty -= order.frozenCollateralQty;
                getMarginBuyPos(symbol).unfinishedCloseQty -= order.frozenMarginBuyQty;
                order.frozenCollateralQty = 0;
                order.frozenMarginBuyQty = 0;
                break;
            case 3:
                getMarginBuyPos(symbol).failOrder(order.creditValue, order.repayQty);
                order.repayQty = 0;
                break;
            case 4:
                getSecuLendingPos(symbol).failOrder(order.creditValue, order.repayQty);
                order.repayQty = 0;
                break;
            case 6:
                getMarginBuyPos(symbol).unfinishedCloseQty -= order.frozenMarginBuyQty;
                order.frozenMarginBuyQty = 0;
                break;
            case 8:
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
