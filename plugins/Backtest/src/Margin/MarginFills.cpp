// The simulator's fills of the credit account: the account checks and books
// them (CreditAccount.cpp); the engine writes the real-time rows and hands
// the strategy its onTrade.
#include <algorithm>

#include "Margin/MarginTradingEngine.h"
#include "krv/exceptions.h"
#include "util/Lease.h"
#include "util/TableHelpers.h"

namespace krv {
namespace BacktestPlugin {

void MarginTradingEngine::fillBooked(Heap*, const Fill& fill, GeneralOrderInfo& order, const BookedFill&) {
    // The account added the fees to the return summary's as it booked them.
    if (fill.orderStatus == OrderStatus::CANCEL_REJECTED) return;
    appendPositionRealtimeTable(order.symbol);
    const ConstantSP& realtime = ledger().realTimeTables().totalPortfolios;
    if (!realtime.isNull() && !realtime->isNull() && realtime->isTable()) {
        computePortfoliosHelper(true, false);
        appendTableCols(TableSP(static_cast<Table*>(realtime.get())), ledger().portfolios().rowCols);
    }
}

FillBooking::TradeRoute MarginTradingEngine::tradeRoute(const GeneralOrderInfo&) {
    return callbackMode().batchedTradeRoute();
}

void MarginTradingEngine::deliverTrades(Heap* heap, FillBatch& batch) { callOnTrade(heap, batch); }

}  // namespace BacktestPlugin
}  // namespace krv
