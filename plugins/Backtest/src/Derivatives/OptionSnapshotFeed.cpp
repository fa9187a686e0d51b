// The options account's own snapshot loops: per-snapshot groups (onSnapshot)
// and frequency bars (onBar at each bar end). Rows of the last timestamp of
// an append wait for the next one; each kept row updates the last and
// underlying prices and reaches the simulator's snapshot handler (unless
// orders fill at once).
#include "Derivatives/DerivativeFeed.h"
#include "Derivatives/OptionEngine.h"
#include "Futures/FuturesSnapshotEngine.h"
#include "callbacks/Timers.h"
#include "callbacks/UserPolicy.h"
#include "indicators/IndicatorUtil.h"
#include "krv/matching_engine.h"
#include "krv/util.h"
#include "util/TableHelpers.h"

namespace krv {
namespace BacktestPlugin {

namespace {

bool isEnd(const char* symbol) { return symbol[0] == 'E' && symbol[1] == 'N' && symbol[2] == 'D' && !symbol[3]; }

long long periodEnd(long long time, long long frequency) { return time - time % frequency + frequency; }

}  // namespace

int OptionBacktestEngine::handleSnapshotQuotationMsg(Heap* heap, const TableSP& table, bool frequencyMode) {
    // The rows were checked when their table was appended.
    cursor().quotationBuffer().checkQuotationValid(table, true, true, false);
    setDataSource(heap, table);
    std::vector<ConstantSP> columns = splitTableCols(table);
    QuotationColMap map =
        parseQuotationColMap(columns, OPTION_ACCOUNT, cursor().quotationBuffer(), true, true, false, false, config().bondMarket);
    const int rows = static_cast<int>(table->rows());
    const long long frequency = cursor().snapshotMode().frequency;
    int start = 0;
    int firstBeyond = -1;
    long long lastTime = 0;
    const bool barMode = cursor().snapshotMode().callbackForSnapshot == 1;
    auto* symbolColumn = static_cast<Vector*>(map.symbolCol.get());
    auto* timeColumn = static_cast<Vector*>(map.timeCol.get());
    auto* dayColumn = static_cast<Vector*>(map.tradingDayCol.get());
    for (int chunk = 0; chunk < rows; chunk += BACKTEST_BATCH) {
        const int length = std::min(BACKTEST_BATCH, rows - chunk);
        char** symbols = symbolColumn->getStringConst(chunk, length, cursor().buffers().syms);
        const long long* times = timeColumn->getLongConst(chunk, length, cursor().buffers().times);
        const int* days = dayColumn->getIntConst(chunk, length, cursor().buffers().dates);
        for (int i = 0; i < length; ++i) {
            const int r = chunk + i;
            if (isEnd(symbols[i])) {
                setEnd(false, "");
                updateSnapshotQuotation(heap, start, firstBeyond != -1 ? firstBeyond : r, 0, true, false, 0);
                handleAfterTrade(heap, false);
                if (policy()) policy()->finalize(heap);
                return rows;
            }
            const long long time = times[i];
            const int date = days[i];
            if (handleQuotationTime(r, date, start, firstBeyond, cachedRows_)) continue;
            // Rows come in time order: an earlier day, or an earlier time
            // within the day than the row before (the walk starts again at
            // the rows carried from the last append), is refused before
            // anything of its row is done.
            if (date < currentDate_)
                throw RuntimeException("[PLUGIN::BACKTEST] The dates of quotation must be increasive.");
            if (date == currentDate_ && lastTime != 0 && time < lastTime)
                throw RuntimeException("[PLUGIN::BACKTEST] The timestamp of quotation must be incremental.");
            if (date != currentDate_) {
                if (currentDate_ != 0) {
                    // Frequency bars settle the day before its pending rows are fed.
                    if (!frequencyMode) updateSnapshotQuotation(heap, start, r, time, false, false, 0);
                    handleAfterTrade(heap, false);
                    updateAllDates(date);
                }
                currentDate_ = date;
                clock().tradeDate() = date;
                if (policy()) policy()->setTradeDate(date);
                updateQuotationTime(time);
                adjustSecrRef(date);
                // The day's timers, in the schedule the strategy's calls read.
                if (policy()) updateOnTime(date, policy()->onTime.schedule, callbacks().onTimeCallbacks(), time);
                if (policy()) policy()->beforeTrade(heap);
                ledger().summary().dayOpen = true;
            }
            if (frequencyMode) {
                if (cursor().snapshotMode().nextBarTime == 0) cursor().snapshotMode().nextBarTime = periodEnd(time, frequency);
                if (cursor().snapshotMode().nextBarTime < time) {
                    const long long barEnd = cursor().snapshotMode().nextBarTime;
                    if (policy()) policy()->setBarTime(barEnd);
                    cursor().snapshotMode().nextBarTime = periodEnd(time, frequency);
                    updateSnapshotQuotation(heap, start, r, time, false, false, barEnd);
                }
            } else {
                bool barEnd = false;
                long long barTime = 0;
                if (barMode) {
                    if (cursor().snapshotMode().nextBarTime == 0) cursor().snapshotMode().nextBarTime = periodEnd(time, frequency);
                    if (cursor().snapshotMode().nextBarTime < time) {
                        barTime = cursor().snapshotMode().nextBarTime;
                        barEnd = true;
                        if (policy()) policy()->setBarTime(barTime);
                        cursor().snapshotMode().nextBarTime = periodEnd(time, frequency);
                    }
                }
                if (lastTime != 0 && lastTime != time) updateSnapshotQuotation(heap, start, r, time, barEnd, false, barTime);
            }
            computeMaxMarginRatioOnFrequency(time);
            lastTime = time;
            updateQuotationTime(time);
        }
    }
    return start;
}

void OptionBacktestEngine::feedSnapshotRow(QuotationSource& s, MatchingEnginePlugin::FuturesSnapshotEngine* simulator,
                                           const std::string& symbol, int i, int row, double underlyingPrice,
                                           bool toSimulator) {
    const bool fed = simulator != nullptr && toSimulator;
    if (fed) fillSnapshotRecord(snapshotRecord_, s, i, row, simulator->priceScale());
    updateLastPrice(symbol, s.cachedDouble(SNAP_COL_LAST, i), true);
    underlyingPrices[symbol] = underlyingPrice;
    if (simulator == nullptr)
        feedSnapshotLimits(*this, s, symbol, i);
    else if (fed)
        simulator->insertMsg(symbol, snapshotRecord_);
    orders().deliverEach();
}

void OptionBacktestEngine::insertMultiSnapData(QuotationSource& s, const std::string& symbol, int position, int row,
                                               double underlyingPrice) {
    feedSnapshotRow(s, snapshotHandle_.get(isMatchingModeThree(), matchingEngine()), symbol, position, row,
                    underlyingPrice, true);
}

void OptionBacktestEngine::parseSnapshotRows(int first, int end) {
    OptionQuotationSource& s = quotationSource;
    auto* simulator = snapshotHandle_.get(isMatchingModeThree(), matchingEngine());
    // In JIT mode the snapshots reach the strategy as instances of the
    // appended rows: no message dictionary is made (nor set up for them).
    const bool messages = callbackMode().messageForm(config()) == MessageForm::DICTIONARIES &&
                          cursor().snapshotMode().callbackForSnapshot != 2;
    for (int i = first; i < end; ++i) {
        const int row = s.batchStart + i;
        // The block's own text, valid until the next block is read.
        const std::string& symbol = s.cachedString(SNAP_COL_SYMBOL, i);
        if (skipOrSelectRow(symbol, row)) continue;
        if (messages) {
            if (callbacks().snapshotMsgs().count == callbacks().snapshotMsgs().capacity) {
                if (!callbacks().snapshotMsgs().initialized)
                    callbacks().snapshotMsgs().init(cursor().quotationBuffer(), cursor().snapshotMode().callbackForSnapshot != 0, false);
                callbacks().snapshotMsgs().expand();
            }
            callbacks().snapshotMsgs().appendOptionSnapshot(s, symbol, row, i);
        }
        updateBarMap(cursor().snapshotMode(), s.cachedLong(SNAP_COL_TIME, i), row, symbol);
        // Carried rows already fed are not fed again.
        feedSnapshotRow(s, simulator, symbol, i, row, s.cachedDouble(snapshotUnderlyingCol_, i),
                        carriedFedCount == 0);
    }
}

void OptionBacktestEngine::updateSnapshotQuotation(Heap* heap, int& first, int end, long long /*time*/, bool barEnd,
                                                   bool, long long) {
    OptionQuotationSource& s = quotationSource;
    const int groupRows = end - first;
    if (first < end) {
        prepareUpdateQuotation(first, end, s.batchStart, s.cachedNum);
        parseCachedRange(
            s, first, end, [&] { cacheDataFromSource(); }, [&](int from, int to) { parseSnapshotRows(from, to); });
    } else {
        cursor().selectedRows()->clear();
    }
    if (cursor().snapshotMode().callbackForSnapshot == 2) {
        // The bar rows: per symbol the first row of its latest timestamp.
        cursor().barRows()->clear();
        for (const auto& entry : cursor().snapshotMode().barIdx) {
            const long long row = entry.second.firstRow;
            cursor().barRows()->appendLong(&row, 1);
        }
        cursor().snapshotMode().barIdx.clear();
        if (policy() && cursor().barRows()->size() > 0) {
            policy()->selectRows(cursor().barRows(), VectorSP(), true, BAR_INDICATOR);
            policy()->onBar(heap, nullptr, 0);
        }
        first = end;
        return;
    }
    const bool barMode = cursor().snapshotMode().callbackForSnapshot == 1;
    if (barMode && carriedFedCount != 0) {
        // Carried rows shown before: only their bar still counts them. The
        // count covers every row of the group, those outside the universe
        // too, so new rows never pass for carried ones.
        carriedFedCount = std::max(0, carriedFedCount - groupRows);
        callbacks().snapshotMsgs().count = 0;
    } else if (policy()) {
        policy()->selectRows(cursor().selectedRows(), VectorSP(), false, SNAPSHOT_INDICATOR);
        if (cursor().selectedRows()->size() > 0)
            // The group is that of the last quotation time (`time` is the next one).
            policy()->onSnapshot(heap, &callbacks().snapshotMsgs(), config().createdByBacktester && !config().msgAsPiecesOnSnapshot,
                               clock().lastMsgTime());
    }
    if (barMode && barEnd) {
        // The closed bar: per symbol the first row of its latest timestamp,
        // and the last row of its previous one.
        cursor().barRows()->clear();
        cursor().indicatorRows()->clear();
        for (const auto& entry : cursor().snapshotMode().barIdx) {
            const long long row = entry.second.firstRow;
            const long long previous = entry.second.prevBarLastRow;
            cursor().barRows()->appendLong(&row, 1);
            cursor().indicatorRows()->appendLong(&previous, 1);
            lastBarRow = std::max(lastBarRow, static_cast<int>(row));
        }
        cursor().snapshotMode().barIdx.clear();
        if (policy() && cursor().barRows()->size() > 0) {
            policy()->selectRows(cursor().barRows(), cursor().indicatorRows(), false, BAR_INDICATOR);
            policy()->onBar(heap, nullptr, 0);
        }
    }
    first = end;
}

}  // namespace BacktestPlugin
}  // namespace krv
