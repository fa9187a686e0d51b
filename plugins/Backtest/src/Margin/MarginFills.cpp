// The simulator's rows into the credit account: order state, the money rule
// of each direction, the trade details, the real-time rows and the onOrder
// and onTrade callbacks. A row is checked before it changes anything; a
// failing row leaves the later rows of the pass to be booked and reported,
// and its error is raised once the pass is done.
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

void MarginTradingEngine::onTrade(std::vector<ConstantSP>& columns) {
    if (columns.empty()) return;
    const INDEX rows = columns[0]->size();
    for (INDEX r = 0; r < rows; ++r) {
        // The row holds values of its own: while an order is being inserted it waits.
        queueTradeRow(columns, r);
        if (!orders().insertingOrder()) handleTradeRecordData(callbackHeap());
    }
}

void MarginTradingEngine::handleTradeRecordData(Heap* heap) {
    orders().handlingTradeRecords() = true;
    const auto handling = onExit([this] { orders().handlingTradeRecords() = false; });
    if (orders().pendingTradeRows().empty()) return;
    TradeRecordList list(orders().pendingTradeRows());
    long long seqNum = 0, tradeSeqNum = 0;
    bool hasFill = false;
    std::string firstError;
    bool failed = false;
    for (std::vector<ConstantSP>& row : list.rows) {
        try {
            TradeRecordData& record = list.record;
            fillTradeRecordData(record, row);
            const long long id = getOrderID(record);
            auto found = orders().openOrders().find(id);
            if (!isKnownStatus(record.orderStatus) && found != orders().openOrders().end())
                throw RuntimeException("[PLUGIN::BACKTEST] wrong trade order state " +
                                       std::to_string(record.orderStatus) + ".");
            if (found != orders().openOrders().end()) checkStatisticData(record, found->second.direction, found->second);
            GeneralOrderInfo* order = updateUserOrderInfo(record, id);
            if (order == nullptr) continue;
            if (order->status != ORDER_NEW) updateStatisticData(record, order->direction, *order);
            updateTradeData(row, *order, seqNum, tradeSeqNum, 0);
            if (order->status == 0 || order->status == 1) {
                const double fee = computeTotalFee(*order);
                if (config().isJIT) {
                    list.addJITTrade(*order, record, fee, seqNum, tradeSeqNum);
                } else {
                    list.tradeMsgs->append(ledger().onTradeData().setTradeDict(*order, record.orderPrice, record.tradeTime,
                                                                    record.tradePrice, record.tradeQty, fee, seqNum,
                                                                    tradeSeqNum, orders().openOrders(), -1));
                }
                hasFill = true;
            }
            updateFinishTradeOrders(id, *order, list.finishedOrderIds);
            callOnOrder(heap, *order);
        } catch (const std::exception& e) {
            if (!failed) firstError = e.what();
            failed = true;
        }
    }
    try {
        if (hasFill) callOnTrade(heap, list);
    } catch (const std::exception& e) {
        if (!failed) firstError = e.what();
        failed = true;
    }
    for (long long id : list.finishedOrderIds) orders().openOrders().erase(id);
    if (failed) throw RuntimeException(firstError);
}

void MarginTradingEngine::checkStatisticData(const TradeRecordData& record, int direction,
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

void MarginTradingEngine::updateStatisticData(const TradeRecordData& record, int direction, GeneralOrderInfo& order) {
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
