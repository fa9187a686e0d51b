// What the engine adds to the account's booking of the simulator's fills
// (ContractAccount.h): the fee in the return summary and the real-time rows.
#pragma once

#include "Derivatives/DerivativeAccount.h"
#include "util/TableHelpers.h"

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
void DerivativeAccount<Position, Money>::fillBooked(Heap* heap, const Fill& fill, GeneralOrderInfo& order,
                                                    const BookedFill& booked) {
    if (!fill.isTrade()) return;
    ledger().summary().totalFee += booked.fee;
    writeRealTimeRows(heap, order.symbol);
}

template <class Position, class Money>
FillBooking::TradeRoute DerivativeAccount<Position, Money>::tradeRoute(const GeneralOrderInfo&) {
    // A kind whose messages go through its user policy batches trade
    // dictionaries in both modes.
    if (!kindRow().messagesThroughPolicy && callbackMode().batchedTradeRoute() == TradeRoute::JIT) return TradeRoute::JIT;
    return kindRow().perFillOnTradeBacktester && config().createdByBacktester ? TradeRoute::AT_ONCE
                                                                               : TradeRoute::BATCH;
}

}  // namespace BacktestPlugin
}  // namespace krv
