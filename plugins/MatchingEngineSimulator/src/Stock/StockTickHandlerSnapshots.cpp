// The snapshots of the tick handler: the periodic rows of the snapshot
// output and the rows the engine's snapshot query collects.
#include <algorithm>
#include <climits>
#include <typeinfo>

#include "Stock/StockTickHandler.h"
#include "krv/array_vector.h"
#include "krv/exceptions.h"
#include "krv/table.h"
#include "krv/vector.h"

namespace krv {
namespace MatchingEnginePlugin {

void StockTickHandler::checkAndOutputSnapshot(long long t) {
    if (!config->outputOrderBook) return;
    const long long interval = config->outputInterval;
    // Worked out in 128 bits and capped, so that no record time, however far
    // off, overflows the schedule.
    auto capped = [](__int128 v) { return v > LLONG_MAX ? LLONG_MAX : static_cast<long long>(v); };
    if (nextSnapshotTime == 0) nextSnapshotTime = capped((static_cast<__int128>(t) / interval + 1) * interval);
    if (nextSnapshotTime >= t) return;
    auto scratch = books_->lend();
    orderBook.snapshot(config->depth, false, *scratch, 0);
    fillSnapshotTable(nextSnapshotTime, *scratch);
    orderBook.resetTradeStatistics();
    // The next scheduled time not before t, at least one interval on:
    // scheduled times that no record passed get no row of their own. Jumped
    // in one step, as a gap of years between two records is legal input.
    const __int128 gap = static_cast<__int128>(t) - nextSnapshotTime;
    nextSnapshotTime = capped(nextSnapshotTime + (gap + interval - 1) / interval * interval);
}

void StockTickHandler::updateSnapshot(long long time, const OrderBookSnapshot& s, std::vector<ConstantSP>& row) {
    row[0]->setString(0, symbol);
    row[1]->setLong(0, time);
    row[2]->setDouble(0, s.buyVolume == 0 ? 0.0 : s.buyAmount / s.buyVolume);
    row[3]->setDouble(0, s.sellVolume == 0 ? 0.0 : s.sellAmount / s.sellVolume);
    row[4]->setLong(0, s.buyVolume);
    row[5]->setLong(0, s.sellVolume);
    const int depth = config->depth;
    auto fill = [depth](const ConstantSP& priceCell, const ConstantSP& qtyCell, const std::vector<OrderBookLevel>& side) {
        Vector& prices = *static_cast<FastArrayVector&>(*priceCell).getValueVector();
        Vector& qtys = *static_cast<FastArrayVector&>(*qtyCell).getValueVector();
        for (int i = 0; i < depth; ++i) {
            bool has = i < static_cast<int>(side.size());
            prices.setDouble(i, has ? fromPriceX1000(side[i].price) : 0.0);
            qtys.setLong(i, has ? side[i].qty : 0);
        }
    };
    fill(row[6], row[7], s.bids);
    fill(row[8], row[9], s.asks);
    row[10]->setDouble(0, fromPriceX1000(s.lastPrice));
    row[11]->setDouble(0, fromPriceX1000(s.highPrice));
    row[12]->setDouble(0, fromPriceX1000(s.lowPrice));
}

void StockTickHandler::fillSnapshotTable(long long time, const OrderBookSnapshot& snap) {
    if (snapshotOutput.isNull() || snapshotRowBuffer.size() < 13) return;
    // A plain table (its column types are checked when the engine is made)
    // takes the row column by column.
    if (typeid(*snapshotOutput) == typeid(BasicTable)) {
        LockGuard<TableLock> guard(snapshotOutput->getLock());
        VectorSP columns[13];
        for (int i = 0; i < 13; ++i) columns[i] = snapshotOutput->getColumn(i).staticCast<Vector>();
        appendSnapshotRow(time, snap, columns);
        noteOutputWrite(snapshotOutput->getLock());
        return;
    }
    updateSnapshot(time, snap, snapshotRowBuffer);
    std::string err;
    if (!appendToOutput(snapshotOutput, snapshotRowBuffer, err))
        throw RuntimeException("append snapshot Table Fail for " + err);
}

void StockTickHandler::appendSnapshotRow(long long time, const OrderBookSnapshot& s, const VectorSP* columns) const {
    const double avgBid = s.buyVolume == 0 ? 0.0 : s.buyAmount / s.buyVolume;
    const double avgOffer = s.sellVolume == 0 ? 0.0 : s.sellAmount / s.sellVolume;
    const double tail[3] = {fromPriceX1000(s.lastPrice), fromPriceX1000(s.highPrice), fromPriceX1000(s.lowPrice)};
    columns[0]->appendString(&symbol, 1);
    columns[1]->appendLong(&time, 1);
    columns[2]->appendDouble(&avgBid, 1);
    columns[3]->appendDouble(&avgOffer, 1);
    columns[4]->appendLong(&s.buyVolume, 1);
    columns[5]->appendLong(&s.sellVolume, 1);
    const int depth = config->depth;
    auto side = [depth](const VectorSP& priceColumn, const VectorSP& qtyColumn, const std::vector<OrderBookLevel>& levels) {
        auto& priceRows = static_cast<FastArrayVector&>(*priceColumn);
        auto& qtyRows = static_cast<FastArrayVector&>(*qtyColumn);
        const VectorSP priceValues = priceRows.getValueVector();
        const VectorSP qtyValues = qtyRows.getValueVector();
        // The levels go over in pieces of a fixed buffer, however deep the row.
        constexpr int PIECE = 64;
        double prices[PIECE];
        long long qtys[PIECE];
        for (int start = 0; start < depth; start += PIECE) {
            const int n = std::min(PIECE, depth - start);
            for (int j = 0; j < n; ++j) {
                const int i = start + j;
                const bool has = i < static_cast<int>(levels.size());
                prices[j] = has ? fromPriceX1000(levels[i].price) : 0.0;
                qtys[j] = has ? levels[i].qty : 0;
            }
            priceValues->appendDouble(prices, n);
            qtyValues->appendLong(qtys, n);
        }
        int end = static_cast<int>(priceValues->size());
        priceRows.getIndexVector()->appendInt(&end, 1);
        end = static_cast<int>(qtyValues->size());
        qtyRows.getIndexVector()->appendInt(&end, 1);
    };
    side(columns[6], columns[7], s.bids);
    side(columns[8], columns[9], s.asks);
    columns[10]->appendDouble(&tail[0], 1);
    columns[11]->appendDouble(&tail[1], 1);
    columns[12]->appendDouble(&tail[2], 1);
}

void StockTickHandler::appendSnapshot(std::vector<ConstantSP>& columns) {
    if (snapshotRowBuffer.size() < 13 || columns.size() < 13) return;
    auto scratch = books_->lend();
    orderBook.snapshot(config->depth, false, *scratch, 0);
    VectorSP vectors[13];
    for (int i = 0; i < 13; ++i) vectors[i] = columns[static_cast<size_t>(i)].staticCast<Vector>();
    appendSnapshotRow(lastQuoteTime, *scratch, vectors);
}

}  // namespace MatchingEnginePlugin
}  // namespace krv
