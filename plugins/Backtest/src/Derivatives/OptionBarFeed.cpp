// The options account's own minute and day bar loop: the rows of an
// unfinished last timestamp are carried into the next append; each row
// updates the last and underlying prices and reaches the simulator's bar
// handler (unless orders fill at once); each group ends in the strategy
// object's onBar.
#include "Derivatives/DerivativeFeed.h"
#include "Derivatives/OptionEngine.h"
#include "Futures/FuturesMidLowSnapshotEngine.h"
#include "callbacks/Timers.h"
#include "callbacks/UserPolicy.h"
#include "krv/matching_engine.h"
#include "krv/util.h"
#include "util/Lease.h"
#include "util/TableHelpers.h"

namespace krv {
namespace BacktestPlugin {

namespace {

// Compares up to and including the terminator, so "ENDX" does not match. The tests stop at the
// first difference, so a shorter symbol is not read past its end.
bool isEnd(const char* symbol) { return symbol[0] == 'E' && symbol[1] == 'N' && symbol[2] == 'D' && !symbol[3]; }

// Rows [first, rows) of `table` as a new table with the same columns.
TableSP tailOf(const TableSP& table, int first) {
    const INDEX rows = table->rows();
    // The second argument is a length, not an end: with 5 rows and `first` 3 the index holds rows
    // 3 and 4. With `first` 0 the result is a full copy.
    VectorSP index = Util::createIndexVector(first, rows - first);
    std::vector<std::string> names;
    std::vector<ConstantSP> columns;
    for (INDEX c = 0; c < table->columns(); ++c) {
        names.push_back(table->getColumnName(c));
        columns.push_back(table->getColumn(c)->get(index));
    }
    return Util::createTable(names, columns);
}

}  // namespace

// Handles one append: the rows carried over from the last append are put in front of the new ones,
// the joined table is walked, and what the walk could not finish is carried again. A table with no
// rows still completes pending indicator subscriptions, then returns.
void OptionBacktestEngine::appendQuotationMsg(Heap* heap, const TableSP& table) {
    setIsRunning(true);
    // Clears the running flag on every way out, including a throw from a check or a callback.
    const auto running = onExit([this] { setIsRunning(false); });
    setCallbackHeap(heap);
    if (policy()) policy()->heap = heap;
    const bool snapshots = config().dataType == DATA_SNAPSHOT;
    if (!snapshots && !isBar(config().dataType))
        throw RuntimeException("[PLUGIN::BACKTEST] Invalid data type for option engine.");
    initAgainToSubIndicator(heap, table);
    if (table->rows() == 0) return;
    // Rows are refused by their place in the appended table, before any
    // carried row is handled.
    cursor().quotationBuffer().checkQuotationValid(table, true, true);
    if (snapshots)
        checkSnapshotRows(table, universe(), config().startDate, config().endDate);
    else
        checkBarRows(table, universe(), config().startDate, config().endDate);
    TableSP work = table;
    if (!carriedTable.isNull() && carriedTable->rows() > 0) {
        // Copied before appending, because appendTable extends its target and the carried table
        // must not grow if this append fails. Carried rows go first to keep the time order.
        work = tailOf(carriedTable, 0);
        appendTable(work, table);
    }
    if (policy()) policy()->prepareTable(heap, work, !snapshots);
    // Both handlers return the first row they have not finished; the table's row count means
    // nothing is left.
    const int carryFrom = snapshots ? handleSnapshotQuotationMsg(heap, work, cursor().snapshotMode().callbackForSnapshot == 2)
                                    : handleMinuteOrDayQuotationMsg(heap, work);
    int carryStart = carryFrom;
    if (snapshots && cursor().snapshotMode().callbackForSnapshot == 1) {
        // The unfinished bar is carried whole; its rows already handled are
        // counted so that they are neither fed nor shown again.
        carriedFedCount = carryFrom - lastBarRow - 1;
        carryStart = lastBarRow + 1;
        cursor().snapshotMode().barIdx.clear();
        lastBarRow = -1;
    }
    carriedTable = carryStart < work->rows() ? tailOf(work, carryStart) : TableSP();
    clearDataSource();
}

// Swaps the pending list out first, so each subscription is created once and the engine's list is
// empty afterwards. setRealTimeOutputTable looks at that list to decide whether the policy still
// needs its tables.
void OptionBacktestEngine::subscribeIndicatorImpl(Heap* heap, const ConstantSP& table) {
    TableSP dummy(static_cast<Table*>(table.get()));
    std::vector<SubIndicatorArg> pending;
    pending.swap(indicatorInfo().subArgs);
    for (const SubIndicatorArg& arg : pending) {
        // A kind without a real-time table gets an empty handle, which is later passed on as an
        // empty table.
        const ConstantSP& realtime = arg.kind == "snapshot"         ? ledger().realTimeTables().snapshot
                                     : arg.kind == "kline"          ? ledger().realTimeTables().ohlc
                                     : arg.kind == "snapshot_kline" ? ledger().realTimeTables().snapshotOhlc
                                                                    : ConstantSP();
        checkValidSubscribeIndicator(arg.kind);
        createIndicator(heap, arg.kind, arg.metricDict, dummy,
                        realtime && realtime->isTable() ? TableSP(static_cast<Table*>(realtime.get())) : TableSP());
    }
}

// `cachedRows_` has to follow the source after each load, here and in cacheDataFromSource, because
// the row walk passes it to handleQuotationTime.
void OptionBacktestEngine::setDataSource(Heap*, const TableSP& table) {
    quotationSource.setDataSource(config(), cursor().snapshotMode(), table, cursor().quotationBuffer());
    cachedRows_ = quotationSource.cachedNum;
}

void OptionBacktestEngine::cacheDataFromSource() {
    quotationSource.cacheDataFromSource(config(), cursor().snapshotMode());
    cachedRows_ = quotationSource.cachedNum;
}

void OptionBacktestEngine::clearDataSource() { quotationSource.clear(); }

// The policy and the clock get the new time before the force-stop check, so whatever that check
// sets off sees the time of the current row.
void OptionBacktestEngine::updateQuotationTime(long long time) {
    if (policy()) policy()->setTradeTime(time);
    clock().lastMsgTime() = time;
    checkForceStop();
}

// Collects rows of equal time into a group [start, r) and hands it over once a later row shows
// that it is complete. With times 09:31, 09:31, 09:32 the third row closes rows 0 and 1, and 2 is
// returned, so the 09:32 row waits for the next append.
int OptionBacktestEngine::handleMinuteOrDayQuotationMsg(Heap* heap, const TableSP& table) {
    // The rows were checked when their table was appended.
    cursor().quotationBuffer().checkQuotationValid(table, true, true, false);
    setDataSource(heap, table);
    std::vector<ConstantSP> columns = splitTableCols(table);
    QuotationColMap map =
        parseQuotationColMap(columns, OPTION_ACCOUNT, cursor().quotationBuffer(), true, false, true, false, config().bondMarket);
    const int rows = static_cast<int>(table->rows());
    int start = 0;
    int firstBeyond = -1;
    long long lastTime = 0;
    // With a universe to compare against, a minute group can be closed as soon as all its symbols
    // have been seen, without waiting for a later timestamp.
    const bool trackSymbols = config().dataType == DATA_MINUTE_BAR && !universe().empty();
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
            // Tested before row r is looked at, so the group ends at the row before it.
            if (trackSymbols && cursor().barSymbols().size() >= universe().size()) updateBarQuotation(heap, table, start, r, false);
            if (isEnd(symbols[i])) {
                setEnd(false, "");
                // The end marker closes the last group, cut at `firstBeyond` if such a row was
                // noted, then ends the day and finalizes the strategy. Returning `rows` leaves
                // nothing to carry, and rows after the marker are not read.
                updateBarQuotation(heap, table, start, firstBeyond != -1 ? firstBeyond : r, false);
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
                // A current date of 0 means no day has started yet, so there is nothing to close.
                // Otherwise the old day's last group and its after-trading steps must run before
                // any date moves on.
                if (currentDate_ != 0) {
                    updateBarQuotation(heap, table, start, r, false);
                    handleAfterTrade(heap, false);
                    updateAllDates(date);
                }
                currentDate_ = date;
                clock().tradeDate() = date;
                if (policy()) policy()->setTradeDate(date);
                // The clock is moved and contract terms are adjusted before beforeTrade, so the
                // strategy starts the day with the new time, strikes and multipliers.
                updateQuotationTime(time);
                adjustSecrRef(date);
                // The day's timers, in the schedule the strategy's calls read.
                if (policy()) updateOnTime(date, policy()->onTime.schedule, callbacks().onTimeCallbacks(), 0);
                if (policy()) policy()->beforeTrade(heap);
                ledger().summary().dayOpen = true;
            }
            // Within a day the group is closed before the clock moves, so onBar still runs at the
            // group's own time.
            if (lastTime != 0 && lastTime != time) updateBarQuotation(heap, table, start, r, false);
            lastTime = time;
            updateQuotationTime(time);
            if (trackSymbols) {
                std::string text(symbols[i]);
                // Symbols outside the universe do not count, and a set keeps a repeated symbol
                // from counting twice; otherwise the size test above could close a group too
                // early.
                if (universe().count(text) != 0) cursor().barSymbols().insert(std::move(text));
            }
        }
    }
    return start;
}

MatchingEnginePlugin::FuturesMidLowSnapshotEngine* OptionBacktestEngine::barSimulator() const {
    return barHandle_.get(isMatchingModeThree(), matchingEngine());
}

// The last price and the underlying price are stored before the bar is fed, so matching on this
// bar already finds its own prices.
void OptionBacktestEngine::feedBarRow(const QuotationSource& s, MatchingEnginePlugin::FuturesMidLowSnapshotEngine* bars,
                                      const std::string& symbol, int i, double underlyingPrice,
                                      const BarLayout& layout) {
    lastBarTime_ = s.cachedLong(BAR_COL_TIME, i);
    updateLastPrice(symbol, s.cachedDouble(BAR_COL_CLOSE, i), true);
    underlyingPrices[symbol] = underlyingPrice;
    feedBarPrices(*this, bars, barRecord_, s, symbol, i, layout);
}

// Reads the row with a default layout, not with `barLayout_`, which JIT mode may have replaced.
void OptionBacktestEngine::insertMultiBarData(const QuotationSource& s, const std::string& symbol, int position,
                                              double underlyingPrice) {
    feedBarRow(s, barSimulator(), symbol, position, underlyingPrice, BarLayout());
}

void OptionBacktestEngine::parseBarRows(int first, int end) {
    OptionQuotationSource& s = quotationSource;
    const ConstantSP& symbolColumn = s.cols[BAR_COL_SYMBOL];
    MatchingEnginePlugin::FuturesMidLowSnapshotEngine* bars = barSimulator();
    for (int i = first; i < end; ++i) {
        const int row = s.batchStart + i;
        // A true result means the row is to be skipped; otherwise the symbol is in `symbolText_`,
        // a member whose storage is reused from row to row.
        if (parseHelper(symbolColumn, 0, row, symbolText_)) continue;
        const std::string& symbol = symbolText_;
        if (!config().msgAsTable) {
            // The buffer is set up the first time it is found full, and grown before the append,
            // so there is room for the new message.
            if (callbacks().barMsgs().count == callbacks().barMsgs().capacity) {
                if (!callbacks().barMsgs().initialized) callbacks().barMsgs().init(cursor().quotationBuffer(), false, false);
                callbacks().barMsgs().expand();
            }
            callbacks().barMsgs().appendOptionBar(s, symbol, row, i);
        }
        const double underlying = s.cachedDouble(barLayout_.underlying, i);
        // Without a simulator the prices are first tried through the slots. If that returns false,
        // the row takes the full road. Both branches record the bar time that onBar is given.
        if (bars == nullptr &&
            storeBarPricesBySlots(*this, barSlots_, s, symbol, i, barLayout_, &underlyingPrices, underlying))
            lastBarTime_ = s.cachedLong(BAR_COL_TIME, i);
        else
            feedBarRow(s, bars, symbol, i, underlying, barLayout_);
    }
}

void OptionBacktestEngine::updateBarQuotation(Heap* heap, const TableSP&, int& first, int end, bool skipCallbacks) {
    OptionQuotationSource& s = quotationSource;
    // Slots are walked from the front again for each group of rows.
    barSlots_.next = 0;
    prepareUpdateQuotation(first, end, s.batchStart, s.cachedNum);
    parseCachedRange(
        s, first, end, [&] { cacheDataFromSource(); }, [&](int from, int to) { parseBarRows(from, to); });
    if (skipCallbacks) return;
    if (policy()) {
        // Rows are selected before onBar and the seen symbols are cleared before it, so the next
        // group starts its count from nothing.
        policy()->selectRows(cursor().selectedRows(), VectorSP(), true, static_cast<IndicatorType>(0));
        if (config().dataType == DATA_MINUTE_BAR && !universe().empty()) cursor().barSymbols().clear();
        policy()->onBar(heap, &callbacks().barMsgs(), lastBarTime_);
    }
    // Taken after onBar, so positions changed by the strategy's own orders count in the maximum.
    computeMaxMarginRatio();
    first = end;
}

}  // namespace BacktestPlugin
}  // namespace krv
