// Stock fills: the simulator's fills booked into cash, frozen amounts,
// first-in, first-out lots, fees and realized profit and loss.
#include <cstdio>

#include "Stock/StockBacktestEngine.h"
#include "krv/exceptions.h"
#include "util/BacktestUtilTables.h"

namespace krv {
namespace BacktestPlugin {

namespace {

[[noreturn]] void unknownDirection(Direction direction) {
    char text[96];
    std::snprintf(text, sizeof(text), "[PLUGIN::BACKTEST] Unknown trade direction %d.", direction);
    throw RuntimeException(text);
}

}  // namespace

void StockBacktestEngine::checkStatisticData(const Fill& record, Direction direction,
                                             const GeneralOrderInfo&) const {
    const OrderStatus status = record.orderStatus;
    if (status == OrderStatus::NEW || status == OrderStatus::CANCEL_REJECTED) return;
    const bool closing = direction == Direction::CLOSE_LONG || direction == Direction::CLOSE_SHORT;
    SmartPointer<StockPosition> position = stockPositions.find(record.symbol);
    if (status == OrderStatus::CANCELLED || status == OrderStatus::REJECTED) {
        if (closing && position.isNull()) throw RuntimeException("[PLUGIN::BACKTEST] Fail to get position info.");
        return;
    }
    if (!isDirectionCode(toCode(direction))) unknownDirection(direction);
    if (!closing) return;
    if (position.isNull())
        throw RuntimeException("[PLUGIN::BACKTEST] Fail to close position from symbol " + record.symbol + ".");
    if (!position->lots(direction == Direction::CLOSE_LONG).covers(record.tradeQty))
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

void StockBacktestEngine::updateStatisticData(Heap* heap, const Fill& record, Direction direction,
                                              GeneralOrderInfo& order) {
    AccountInfo& account = *accountInfo();
    const OrderStatus status = record.orderStatus;
    if (status == OrderStatus::CANCEL_REJECTED) return;
    if (status == OrderStatus::CANCELLED || status == OrderStatus::REJECTED) {
        account.cash += order.frozenCash;
        order.frozenCash = 0;
        if (direction == Direction::CLOSE_LONG || direction == Direction::CLOSE_SHORT) {
            SmartPointer<StockPosition> position = stockPositions.find(order.symbol);
            if (position.isNull()) throw RuntimeException("[PLUGIN::BACKTEST] Fail to get position info.");
            const bool isLong = direction == Direction::CLOSE_LONG;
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
        if (direction == Direction::CLOSE_LONG || direction == Direction::CLOSE_SHORT)
            throw RuntimeException("[PLUGIN::BACKTEST] Fail to close position from symbol " + record.symbol + ".");
        position = stockPositions.findOrCreate(record.symbol, [&] { return makeSmart<StockPosition>(record.symbol); });
    }
    const double fee = stockFee(amount, direction);
    switch (direction) {
        case Direction::OPEN_LONG:
        case Direction::OPEN_SHORT: {
            const double cost = fee + amount;
            if (order.status == OrderStatus::FILLED) {
                account.cash += order.frozenCash - cost;
                order.frozenCash = 0;
            } else {
                order.frozenCash -= cost;
            }
            position->addOpenTrade(direction == Direction::OPEN_LONG, q, p);
            break;
        }
        case Direction::CLOSE_LONG:
        case Direction::CLOSE_SHORT: {
            const bool isLong = direction == Direction::CLOSE_LONG;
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
