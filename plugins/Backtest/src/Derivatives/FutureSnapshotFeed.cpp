// The futures account's snapshot feed on the base run loop: each cached row
// builds the strategy's message, joins the snapshot-bar map, updates the last
// and limit prices, reaches the simulator's snapshot handler as one scaled
// record (unless orders fill at once) and the algorithm-order monitor; each
// group of rows then ends in onSnapshot, onBar at a bar boundary, or the
// frequency bar.
#include <algorithm>

#include "Derivatives/DerivativeFeed.h"
#include "Derivatives/FutureEngine.h"
#include "Futures/FuturesSnapshotEngine.h"
#include "krv/array_vector.h"
#include "krv/matching_engine.h"
#include "util/TableHelpers.h"

namespace krv {
namespace BacktestPlugin {

namespace {

using MatchingEnginePlugin::ExtraType::FUTURES_SNAPSHOT_LEVELS;
using MatchingEnginePlugin::ExtraType::FuturesSnapshotInfo;

// The per-row level counts of an array column; null when it is not one.
const FastArrayVector* arrayColumn(const TableSP& table, const char* name) {
    if (!table->contain(name)) return nullptr;
    return dynamic_cast<const FastArrayVector*>(table->getColumn(name).get());
}

}  // namespace

void checkSnapshotRows(const TableSP& table, const std::unordered_set<std::string>& universe, int startDate,
                       int endDate) {
    ConstantSP symbols = table->getColumn("symbol");
    ConstantSP days = table->getColumn("tradingDay");
    auto handled = [&](INDEX r, std::string& symbol) {
        symbol = symbols->getString(r);
        if (symbol == "END") return false;
        if (!universe.empty() && universe.count(symbol) == 0) return false;
        const int day = days->getInt(r);
        return day >= startDate && day <= endDate;
    };
    std::string symbol;
    ConstantSP last = table->getColumn("lastPrice");
    if (static_cast<Vector*>(last.get())->hasNull()) {
        for (INDEX r = 0; r < table->rows(); ++r)
            if (last->isNull(r) && handled(r, symbol))
                throw RuntimeException("[PLUGIN::BACKTEST] Null lastPrice in quotation row " + std::to_string(r) +
                                       " of symbol " + symbol + "; the table is refused.");
    }
    static const char* const sides[][2] = {{"bidPrice", "bid"}, {"offerPrice", "offer"}};
    for (const auto& side : sides) {
        const FastArrayVector* levels = arrayColumn(table, side[0]);
        if (levels == nullptr) continue;
        const VectorSP& ends = levels->getIndexVector();
        const INDEX rows = ends->size();
        // The row ends in blocks: one read per block, not a call per row.
        constexpr int BLOCK = 1024;
        int buffer[BLOCK];
        int begin = 0;
        for (INDEX start = 0; start < rows; start += BLOCK) {
            const int n = static_cast<int>(std::min<INDEX>(BLOCK, rows - start));
            const int* block = ends->getIntConst(start, n, buffer);
            for (int k = 0; k < n; ++k) {
                const int count = block[k] - begin;
                begin = block[k];
                const INDEX r = start + k;
                if (count <= FUTURES_SNAPSHOT_LEVELS || !handled(r, symbol)) continue;
                throw RuntimeException(std::string("[PLUGIN::BACKTEST] More than ") +
                                       std::to_string(FUTURES_SNAPSHOT_LEVELS) + " " + side[1] +
                                       " levels in quotation row " + std::to_string(r) + " of symbol " + symbol +
                                       "; the table is refused.");
            }
        }
    }
}

void FutureBacktestEngine::checkSnapshotDepth(const TableSP& table) const {
    checkSnapshotRows(table, universe(), config().startDate, config().endDate);
}

MatchingEnginePlugin::FuturesSnapshotEngine* FutureBacktestEngine::snapshotSimulator() const {
    return snapshotHandle_.get(isMatchingModeThree(), matchingEngine());
}

void FutureBacktestEngine::feedSnapshotRow(QuotationSource& s, MatchingEnginePlugin::FuturesSnapshotEngine* simulator,
                                           const std::string& symbol, int i, int row) {
    if (simulator != nullptr) fillSnapshotRecord(snapshotRecord_, s, i, row, simulator->priceScale());
    notePrice(symbol, s.cachedDouble(SNAP_COL_LAST, i));
    if (simulator == nullptr)
        feedSnapshotLimits(*this, s, symbol, i);
    else
        simulator->insertMsg(symbol, snapshotRecord_);
    orders().deliverEach();
}

void FutureBacktestEngine::insertMultiSnapData(QuotationSource& s, const std::string& symbol, int position, int row) {
    feedSnapshotRow(s, snapshotSimulator(), symbol, position, row);
}

void FutureBacktestEngine::parseSnapshotRows(Heap* heap, int first, int end) {
    FutureQuotationSource& s = quotationSource;
    MatchingEnginePlugin::FuturesSnapshotEngine* simulator = snapshotSimulator();
    // Frequency mode makes its messages from the bars, not from the rows.
    const MessageForm form = cursor().snapshotMode().callbackForSnapshot != 2 ? callbackMode().messageForm(config())
                                                                              : MessageForm::TABLES;
    const bool jitMessages = form == MessageForm::JIT_RECORDS;
    const bool messages = form == MessageForm::DICTIONARIES;
    for (int i = first; i < end; ++i) {
        const int row = s.batchStart + i;
        // The block's own text, valid until the next block is read.
        const std::string& symbol = s.cachedString(SNAP_COL_SYMBOL, i);
        if (skipOrSelectRow(symbol, row)) continue;
        if (jitMessages) {
            jit().snapshotMsgs().appendFutureSnapshot(s, symbol, row, i);
        } else if (messages) {
            if (callbacks().snapshotMsgs().count == callbacks().snapshotMsgs().capacity) {
                if (!callbacks().snapshotMsgs().initialized)
                    callbacks().snapshotMsgs().init(cursor().quotationBuffer(), cursor().snapshotMode().callbackForSnapshot != 0, false);
                callbacks().snapshotMsgs().expand();
            }
            callbacks().snapshotMsgs().appendFutureSnapshot(s, symbol, row, i);
        }
        const long long time = s.cachedLong(SNAP_COL_TIME, i);
        updateBarMap(cursor().snapshotMode(), time, row, symbol);
        feedSnapshotRow(s, simulator, symbol, i, row);
        monitorAlgorithmOrder(heap, symbol, time, s.cachedDouble(SNAP_COL_LAST, i));
    }
}

void FutureBacktestEngine::updateSnapshotQuotation(Heap* heap, int& first, int end, long long time, bool barEnd,
                                                   bool skipCallbacks, long long barTime) {
    FutureQuotationSource& s = quotationSource;
    if (first < end) {
        prepareUpdateQuotation(first, end, s.batchStart, s.cachedNum);
        parseCachedRange(
            s, first, end, [&] { cacheDataFromSource(); },
            [&](int from, int to) { parseSnapshotRows(heap, from, to); });
    } else {
        // An empty range (the end marker right after a group) reads nothing.
        cursor().selectedRows()->clear();
    }
    if (skipCallbacks) return;
    if (cursor().snapshotMode().callbackForSnapshot == 2) {
        // Frequency mode: the bar that ended at barTime, one row per symbol.
        bool indicatorTailUsed = false;
        SnapshotTables bars = handleSnapshotBarHelper(indicatorTailUsed, barTime);
        const TableSP& messages = bars.barLastRows;
        const TableSP& indicatorRows = bars.barFirstRows;
        if (!messages.isNull() && messages->rows() > 0) {
            if (indicatorRows.isNull() || indicatorRows->rows() != messages->rows())
                throw RuntimeException("[PLUGIN::BACKTEST] Compute indicator failed.");
            callbackMode().strategyCall([&] { handleOnBarOnFrequencyNonJIT(heap, messages, indicatorRows); },
                                        [&] { handleOnBarOnFrequencyJIT(heap, messages, indicatorRows); });
        }
        clearQuotationTail(false, indicatorTailUsed);
        first = end;
        return;
    }
    bool quotationTailUsed = false;
    bool indicatorTailUsed = false;
    // The group's tables are kept between groups: mostly the same views.
    SnapshotTables& tables = cursor().snapshotGroupTables();
    fillSnapshotTables(tables, indicatorInfo().snapshotEngine, first, end, barEnd, quotationTailUsed, indicatorTailUsed,
                       barTime);
    handleSnapshot(heap, tables.snapshotTable, barEnd, tables.barLastRows, tables.barFirstRows, time);
    // Bar tables are made per bar end; they are not held past it.
    tables.barFirstRows = nullptr;
    tables.barLastRows = nullptr;
    clearQuotationTail(quotationTailUsed, indicatorTailUsed);
    first = end;
}

}  // namespace BacktestPlugin
}  // namespace krv
