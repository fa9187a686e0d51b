// Booking the simulator's fills: reservations, cash, fee, positions and the
// real-time rows. A fill that cannot be booked (an unknown direction, lots
// that do not cover a close, a missing price) is refused by checkFill before
// anything changes.
#pragma once

#include "Derivatives/DerivativeAccount.h"
#include "util/BacktestUtilTables.h"

namespace krv {
namespace BacktestPlugin {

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
void DerivativeAccount<Position, Money>::updateStatisticData(Heap* heap, const Fill& record, Direction direction,
                                                             GeneralOrderInfo& order) {
    const OrderStatus status = record.orderStatus;
    if (status == OrderStatus::CANCEL_REJECTED) return;  // the order stays open and keeps its reservation
    if (status == OrderStatus::PARTIAL || status == OrderStatus::FILLED) {
        const double p = record.tradePrice;
        const long long q = record.tradeQty;
        PositionSP side = sidePosition(order.symbol, direction);
        if (direction == Direction::OPEN_LONG || direction == Direction::OPEN_SHORT) {
            const bool cashTaken = Money::cashTakenAtHandover(direction);
            order.frozenCash -= openingCost(*side, order.symbol, direction, p, q);
            if (order.status != OrderStatus::PARTIAL) {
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
    if (direction == Direction::CLOSE_LONG || direction == Direction::CLOSE_SHORT) {
        sidePosition(order.symbol, direction)->unfinishedCloseQty -= order.frozenQty;
        order.frozenQty = 0;
    }
}

template <class Position, class Money>
void DerivativeAccount<Position, Money>::checkFill(const Fill& fill, const GeneralOrderInfo* known, bool) {
    if (known == nullptr || !fill.isTrade()) return;
    const Direction direction = known->direction;
    if (!isDirectionCode(toCode(direction)))
        throw RuntimeException("[PLUGIN::BACKTEST] Unknown trade direction " + std::to_string(toCode(direction)) + ".");
    PositionSP side = sidePosition(known->symbol, direction);
    if (direction == Direction::OPEN_LONG || direction == Direction::OPEN_SHORT)
        openingCost(*side, known->symbol, direction, fill.tradePrice, fill.tradeQty);
    else if (!side->lots().covers(fill.tradeQty))
        throw RuntimeException("[PLUGIN::BACKTEST] Close num invalid.");
}

template <class Position, class Money>
void DerivativeAccount<Position, Money>::bookFill(Heap* heap, const Fill& fill, GeneralOrderInfo& order) {
    updateStatisticData(heap, fill, order.direction, order);
}

template <class Position, class Money>
FillBooking::TradeRoute DerivativeAccount<Position, Money>::tradeRoute(const GeneralOrderInfo&) {
    if (config().isJIT && !kindRow().messagesThroughPolicy) return TradeRoute::JIT;
    return kindRow().perFillOnTradeBacktester && config().createdByBacktester ? TradeRoute::AT_ONCE
                                                                               : TradeRoute::BATCH;
}

}  // namespace BacktestPlugin
}  // namespace krv
