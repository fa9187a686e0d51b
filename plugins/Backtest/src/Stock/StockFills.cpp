// Stock fills: the simulator's fills booked into cash, frozen amounts,
// first-in, first-out lots, fees and realized profit and loss.
#include <cstdio>

#include "Stock/StockBacktestEngine.h"
#include "krv/exceptions.h"
#include "util/BacktestUtilTables.h"

namespace krv {
namespace BacktestPlugin {

namespace {

[[noreturn]] void unknownDirection(int direction) {
    char text[96];
    std::snprintf(text, sizeof(text), "[PLUGIN::BACKTEST] Unknown trade direction %d.", direction);
    throw RuntimeException(text);
}

}  // namespace

void StockBacktestEngine::checkStatisticData(const Fill& record, int direction,
                                             const GeneralOrderInfo&) const {
    const int status = record.orderStatus;
    if (status == ORDER_NEW || status == ORDER_CANCEL_REJECTED) return;
    const bool closing = direction == 3 || direction == 4;
    SmartPointer<StockPosition> position = stockPositions.find(record.symbol);
    if (status == ORDER_CANCELLED || status == ORDER_REJECTED) {
        if (closing && position.isNull()) throw RuntimeException("[PLUGIN::BACKTEST] Fail to get position info.");
        return;
    }
    if (direction < 1 || direction > 4) unknownDirection(direction);
    if (!closing) return;
    if (position.isNull())
        throw RuntimeException("[PLUGIN::BACKTEST] Fail to close position from symbol " + record.symbol + ".");
    if (!position->lots(direction == 3).covers(record.tradeQty))
        throw RuntimeException("[PLUGIN::BACKTEST] Close position failed.");
}

void StockBacktestEngine::checkFill(const Fill& fill, const GeneralOrderInfo* known, bool) {
    if (known != nullptr) checkStatisticData(fill, known->direction, *known);
}

void StockBacktestEngine::bookFill(Heap* heap, const Fill& fill, GeneralOrderInfo& order) {
    updateStatisticData(heap, fill, order.direction, order);
}

FillBooking::TradeRoute StockBacktestEngine::tradeRoute(const GeneralOrderInfo& order) {
    if (config().isJIT) return TradeRoute::JIT;
    return ledger().onTradeData().readsMessage(order) ? TradeRoute::BATCH : TradeRoute::NONE;
}

void StockBacktestEngine::deliverTrades(Heap* heap, FillBatch& batch) { callOnTrade(heap, batch); }

void StockBacktestEngine::updateStatisticData(Heap* heap, const Fill& record, int direction,
                                              GeneralOrderInfo& order) {
    AccountInfo& account = *accountInfo();
    const int status = record.orderStatus;
    if (status == ORDER_CANCEL_REJECTED) return;
    if (status == ORDER_CANCELLED || status == ORDER_REJECTED) {
        account.cash += order.frozenCash;
        order.frozenCash = 0;
        if (direction == 3 || direction == 4) {
            SmartPointer<StockPosition> position = stockPositions.find(order.symbol);
            if (position.isNull()) throw RuntimeException("[PLUGIN::BACKTEST] Fail to get position info.");
            const bool isLong = direction == 3;
            long long& frozen = isLong ? order.frozenLongQty : order.frozenShortQty;
            position->decreaseUnfinishedCloseNum(frozen, isLong);
            frozen = 0;
        }
        return;
    }
    const long long q = record.tradeQty;
    const double p = record.tradePrice;
    const double amount = static_cast<double>(q) * p;
    SmartPointer<StockPosition> position = stockPositions.find(record.symbol);
    if (position.isNull()) {
        if (direction == 3 || direction == 4)
            throw RuntimeException("[PLUGIN::BACKTEST] Fail to close position from symbol " + record.symbol + ".");
        position = stockPositions.findOrCreate(record.symbol, [&] { return makeSmart<StockPosition>(record.symbol); });
    }
    const double fee = stockFee(amount, direction);
    switch (direction) {
        case 1:
        case 2: {
            const double cost = fee + amount;
            if (order.status == ORDER_FILLED) {
                account.cash += order.frozenCash - cost;
                order.frozenCash = 0;
            } else {
                order.frozenCash -= cost;
            }
            position->addOpenTrade(direction == 1, q, p);
            break;
        }
        case 3:
        case 4: {
            const bool isLong = direction == 3;
            const double cost = position->addCloseTrade(isLong, q, p);
            position->decreaseUnfinishedCloseNum(q, isLong);
            (isLong ? order.frozenLongQty : order.frozenShortQty) -= q;
            if (isLong) {
                account.cash += amount - fee;
                addSettledPnl(amount - cost);
            } else {
                const double gain = cost - amount;
                account.cash += cost + gain - fee;
                addSettledPnl(gain);
            }
            break;
        }
        default: unknownDirection(direction);
    }
    ledger().summary().totalFee += fee;
    addSettledPnl(-fee);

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
