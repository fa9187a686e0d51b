// Booking the simulator's trade rows: order state, reservations, cash, fee,
// positions, the real-time rows and the strategy's onOrder and onTrade.
//
// A row that cannot be booked (an unknown direction, lots that do not cover a
// close, a missing price) is checked before anything changes, so it changes
// nothing; the later rows of the batch are still booked, the booked fills
// reach onTrade and finished orders leave the book before the first error is
// raised.
#pragma once

#include "Derivatives/DerivativeAccount.h"
#include "util/BacktestUtilTables.h"

namespace krv {
namespace BacktestPlugin {

template <class Position, class Money>
void DerivativeAccount<Position, Money>::onTrade(std::vector<ConstantSP>& columns) {
    if (columns.empty()) return;
    const INDEX rows = columns[0]->size();
    // Each row holds values of its own, not the simulator's reused cells, so
    // rows that arrive while an order is being inserted wait as they are.
    for (INDEX r = 0; r < rows; ++r) queueTradeRow(columns, r);
    if (!orders().insertingOrder() && !orders().pendingTradeRows().empty()) handleTradeRecordData(callbackHeap());
}

template <class Position, class Money>
void DerivativeAccount<Position, Money>::writeRealTimeRows(Heap* heap, const std::string& symbol) {
    const ConstantSP& position = ledger().realTimeTables().position;
    if (position && !position->isNull() && position->isTable()) {
        // The table form, whatever the engine's result form.
        const ScopedValue<bool> tableForm(config().createdByBacktester, false);
        ConstantSP row = getPosition(heap, symbol);
        if (row->isTable()) appendTable(TableSP(static_cast<Table*>(position.get())), TableSP(static_cast<Table*>(row.get())));
    }
    const ConstantSP& totals = ledger().realTimeTables().totalPortfolios;
    if (totals && !totals->isNull() && totals->isTable()) {
        computePortfoliosHelper(false, false, true);
        appendTableCols(TableSP(static_cast<Table*>(totals.get())), ledger().portfolios().rowCols);
    }
}

template <class Position, class Money>
void DerivativeAccount<Position, Money>::updateStatisticData(Heap* heap, const TradeRecordData& record, int direction,
                                                             GeneralOrderInfo& order) {
    const int status = record.orderStatus;
    if (status == ORDER_CANCEL_REJECTED) return;  // the order stays open and keeps its reservation
    if (status == ORDER_PARTIAL || status == ORDER_FILLED) {
        const double p = record.tradePrice;
        const long long q = record.tradeQty;
        PositionSP side = sidePosition(order.symbol, direction);
        if (direction == 1 || direction == 2) {
            const bool cashTaken = Money::cashTakenAtHandover(direction);
            order.frozenCash -= openingCost(*side, order.symbol, direction, p, q);
            if (order.status != ORDER_PARTIAL) {
                // The unused rest of a reservation taken from cash goes back.
                if (cashTaken) accountInfo()->cash += order.frozenCash;
                order.frozenCash = 0;
            }
            bookOpening(*side, direction, p, q, cashTaken);
        } else {
            order.frozenQty -= q;
            side->unfinishedCloseQty -= q;
            bookClosing(*side, direction, p, q);
        }
        writeRealTimeRows(heap, order.symbol);
        return;
    }
    // Cancelled or rejected: release what the order still holds.
    if (Money::cashTakenAtHandover(direction)) accountInfo()->cash += order.frozenCash;
    order.frozenCash = 0;
    if (direction == 3 || direction == 4) {
        sidePosition(order.symbol, direction)->unfinishedCloseQty -= order.frozenQty;
        order.frozenQty = 0;
    }
}

template <class Position, class Money>
void DerivativeAccount<Position, Money>::handleTradeRecordData(Heap* heap) {
    const ScopedValue<bool> handling(orders().handlingTradeRecords(), true);
    HoldingsScope scope(*this);
    TradeRecordList trades(orders().pendingTradeRows());
    std::exception_ptr firstError;
    for (std::vector<ConstantSP>& row : trades.rows) {
        try {
            TradeRecordData& record = trades.record;
            fillTradeRecordData(record, row);
            const long long id = getOrderID(record);
            // Everything the row needs is checked before the order changes.
            auto open = orders().openOrders().find(id);
            GeneralOrderInfo* known = open != orders().openOrders().end() ? &open->second : nullptr;
            if (known == nullptr) {
                auto gone = orders().finishedOrders().find(id);
                if (gone != orders().finishedOrders().end()) known = &gone->second;
            }
            const bool fill = record.orderStatus == ORDER_PARTIAL || record.orderStatus == ORDER_FILLED;
            if (known != nullptr && fill) {
                const int direction = known->direction;
                if (direction < 1 || direction > 4)
                    throw RuntimeException("[PLUGIN::BACKTEST] Unknown trade direction " + std::to_string(direction) +
                                           ".");
                PositionSP side = sidePosition(known->symbol, direction);
                if (direction == 1 || direction == 2)
                    openingCost(*side, known->symbol, direction, record.tradePrice, record.tradeQty);
                else if (!side->lots().covers(record.tradeQty))
                    throw RuntimeException("[PLUGIN::BACKTEST] Close num invalid.");
            }
            GeneralOrderInfo* order = updateUserOrderInfo(record, id);
            if (order == nullptr) continue;
            if (order->status != ORDER_NEW) updateStatisticData(heap, record, order->direction, *order);
            long long seqNum = 0;
            long long tradeSeqNum = 0;
            updateTradeData(row, *order, seqNum, tradeSeqNum, 0);
            if (fill) {
                const double fee = computeTotalFee(*order);
                if (config().isJIT && !kindRow().messagesThroughPolicy) {
                    trades.addJITTrade(*order, record, fee, seqNum, tradeSeqNum);
                } else {
                    DictionarySP trade =
                        ledger().onTradeData().setTradeDict(*order, record.orderPrice, record.tradeTime, record.tradePrice,
                                                 record.tradeQty, fee, seqNum, tradeSeqNum, orders().openOrders(), -1);
                    if (kindRow().perFillOnTradeBacktester && config().createdByBacktester)
                        deliverOneTrade(heap, trade);
                    else
                        trades.tradeMsgs->append(trade);
                }
            }
            updateFinishTradeOrders(id, *order, trades.finishedOrderIds);
            callOnOrder(heap, *order);
            checkMaintenanceMargin();
        } catch (...) {
            if (!firstError) firstError = std::current_exception();
        }
    }
    try {
        deliverTradeBatch(heap, trades);
    } catch (...) {
        if (!firstError) firstError = std::current_exception();
    }
    for (long long id : trades.finishedOrderIds) orders().openOrders().erase(id);
    if (firstError) std::rethrow_exception(firstError);
}

}  // namespace BacktestPlugin
}  // namespace krv
