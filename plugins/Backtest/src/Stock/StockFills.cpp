// Stock fills: the account books each fill (StockAccount); the engine adds
// its fee to the return summary and feeds the real-time position and
// portfolio tables, and hands the trades over.
#include "Stock/StockEngine.h"
#include "util/TableHelpers.h"

namespace krv {
namespace BacktestPlugin {

FillBooking::TradeRoute StockBacktestEngine::tradeRoute(const GeneralOrderInfo& order) {
    // The JIT records take every fill, the trade dictionaries those the
    // strategy's onTrade reads.
    const TradeRoute batched = callbackMode().batchedTradeRoute();
    if (batched == TradeRoute::JIT || ledger().onTradeData().readsMessage(order)) return batched;
    return TradeRoute::NONE;
}

void StockBacktestEngine::deliverTrades(Heap* heap, FillBatch& batch) { callOnTrade(heap, batch); }

void StockBacktestEngine::fillBooked(Heap* heap, const Fill& fill, GeneralOrderInfo& order, const BookedFill& booked) {
    // Cancellations and rejections move no figure the tables show.
    const OrderStatus status = fill.orderStatus;
    if (status == OrderStatus::CANCEL_REJECTED || status == OrderStatus::CANCELLED || status == OrderStatus::REJECTED)
        return;
    ledger().summary().totalFee += booked.fee;

    const ConstantSP& positionTable = ledger().realTimeTables().position;
    if (!positionTable.isNull() && !positionTable->isNull() && positionTable->isTable()) {
        forceTableResults = true;
        ConstantSP rows;
        try {
            rows = getPosition(heap, order.symbol);
        } catch (...) {
            forceTableResults = false;
            throw;
        }
        forceTableResults = false;
        if (!rows.isNull() && rows->isTable())
            appendTable(TableSP(static_cast<Table*>(positionTable.get())), TableSP(static_cast<Table*>(rows.get())));
    }
    const ConstantSP& portfolioTable = ledger().realTimeTables().totalPortfolios;
    if (!portfolioTable.isNull() && !portfolioTable->isNull() && portfolioTable->isTable()) {
        computePortfoliosHelper(true, false, true);
        appendTableCols(TableSP(static_cast<Table*>(portfolioTable.get())), ledger().portfolios().rowCols);
    }
}

}  // namespace BacktestPlugin
}  // namespace krv
