// Stock fills: the simulator's trade rows turned into order updates, cash,
// frozen amounts, first-in, first-out lots, fees and realized profit and
// loss, and the strategy's onOrder and onTrade calls.
#include <cstdio>
#include <exception>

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

bool isFill(int status) { return status == ORDER_PARTIAL || status == ORDER_FILLED; }

}  // namespace

void StockBacktestEngine::onTrade(std::vector<ConstantSP>& row) {
    if (queueTradeRowIfInserting(row)) return;
    // The row's storage is that of a row handled before where there is one.
    // The cells are the simulator's: the row is queued as lent them.
    std::vector<ConstantSP> copy = orders().pendingTradeRows().takeSpare(false);
    copy.assign(row.begin(), row.end());
    orders().pendingTradeRows().push(std::move(copy), false);
    handleTradeRecordData(callbackHeap());
}

void StockBacktestEngine::checkStatisticData(const TradeRecordData& record, int direction,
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

void StockBacktestEngine::handleTradeRecordData(Heap* heap) {
    if (orders().pendingTradeRows().empty()) return;
    const ScopedValue<bool> handling(orders().handlingTradeRecords(), true);
    TradeRecordList list(orders().pendingTradeRows());
    // A failing row changes nothing; the later rows are still booked and the
    // batch's callbacks made before the first error is raised.
    std::exception_ptr firstError;
    for (std::vector<ConstantSP>& row : list.rows) {
        try {
            TradeRecordData& record = list.record;
            fillTradeRecordData(record, row);
            const long long id = getOrderID(record);
            const GeneralOrderInfo* known = nullptr;
            auto open = orders().openOrders().find(id);
            if (open != orders().openOrders().end()) {
                known = &open->second;
            } else {
                auto finished = orders().finishedOrders().find(id);
                if (finished != orders().finishedOrders().end()) known = &finished->second;
            }
            if (known != nullptr) checkStatisticData(record, known->direction, *known);
            GeneralOrderInfo* order = updateUserOrderInfo(record, id);
            if (order == nullptr) continue;
            if (order->status != ORDER_NEW) updateStatisticData(heap, record, order->direction, *order);
            long long seqNum = 0;
            long long tradeSeqNum = 0;
            updateTradeData(row, *order, seqNum, tradeSeqNum, 0);
            if (isFill(order->status)) {
                const double fee = computeTotalFee(*order);
                if (config().isJIT) {
                    list.addJITTrade(*order, record, fee, seqNum, tradeSeqNum);
                } else if (ledger().onTradeData().readsMessage(*order)) {
                    DictionarySP trade =
                        ledger().onTradeData().setTradeDict(*order, record.orderPrice, record.tradeTime, record.tradePrice,
                                                 record.tradeQty, fee, seqNum, tradeSeqNum, orders().openOrders(), -1);
                    list.tradeMsgs->append(trade);
                }
            }
            updateFinishTradeOrders(id, *order, list.finishedOrderIds);
            callOnOrder(heap, *order);
        } catch (...) {
            if (!firstError) firstError = std::current_exception();
        }
    }
    try {
        callOnTrade(heap, list);
    } catch (...) {
        if (!firstError) firstError = std::current_exception();
    }
    for (long long id : list.finishedOrderIds) orders().openOrders().erase(id);
    if (firstError) std::rethrow_exception(firstError);
}

void StockBacktestEngine::updateStatisticData(Heap* heap, const TradeRecordData& record, int direction,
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
