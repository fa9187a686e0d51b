// Shared pieces of the base run loops: the per-append set-up, the chunked
// column reads and the day steps the snapshot and bar loops have in common.
#pragma once

#include <climits>
#include <vector>

#include "core/KindRules.h"
#include "core/TradingDays.h"
#include "engine/EngineBase.h"
#include "feed/QuotationFeed.h"
#include "krv/exceptions.h"
#include "krv/type_traits.h"

namespace krv {
namespace BacktestPlugin {
namespace loops {

// The account's quotation feed and trading days, or the refusal of
// `operation` when its kind is not run by these loops. Looked up at each
// flush and day step (a pointer load), never per row.
inline QuotationFeed& feedOf(BacktestEngine& engine, const char* operation) {
    return requireCapability(engine.capabilities().quotationFeed, operation);
}
inline TradingDays& daysOf(BacktestEngine& engine, const char* operation) {
    return requireCapability(engine.capabilities().tradingDays, operation);
}

// The end-marker symbol "END", exactly.
inline bool isEndMarker(const char* symbol) {
    return symbol[0] == 'E' && symbol[1] == 'N' && symbol[2] == 'D' && symbol[3] == '\0';
}

struct AppendState {
    std::vector<ConstantSP> columns;
    QuotationColMap colMap;
    ConstantSP tradeDateValue;
    ConstantSP tradeTimeValue;
    ConstantSP barTimeValue;
    std::vector<ConstantSP> finalizeArgs;
    int rowCount = 0;
    int firstIdx = 0;
    int lastIdx = -1;
    // The current chunk: rows [chunkStart, chunkStart + chunkLength).
    int chunkStart = 0;
    int chunkLength = 0;
    char** symbols = nullptr;
    const long long* times = nullptr;
    const int* dates = nullptr;
    // The trade time last written into the context.
    long long writtenTime = LLONG_MIN;
};

// The trade time of a handled row: written into the context and the status
// when it changes; the stop flag is checked at every row.
inline void advanceTradeTime(BacktestEngine& engine, AppendState& state, long long time) {
    if (time != state.writtenTime) {
        engine.setTradeTime(time, state.tradeTimeValue);
        state.writtenTime = time;
    } else {
        engine.checkForceStop();
    }
}

// Steps shared by every loop before the first row: checks, tail, source,
// context values and the column map.
void prepareAppend(BacktestEngine& engine, Heap* heap, const TableSP& table, AppendState& state);
// Reads the symbols, times and (when present) trade dates of the chunk
// starting at `start` into the engine's scratch buffers.
void readChunk(BacktestEngine& engine, AppendState& state, int start);
// The first row of a new day after the first: the old day is settled, with
// the calendar walked for kinds that keep one.
void settleDay(BacktestEngine& engine, Heap* heap, AppendState& state, int date);
// The calendar checks of the first quotation day (kinds with a calendar).
void checkFirstCalendarDay(BacktestEngine& engine, int date);
// Steps after the old day is settled: trade date, account hook, bottom
// position, dividends, context and beforeTrading.
void openDay(BacktestEngine& engine, Heap* heap, AppendState& state, int date, long long time,
             long long beforeTradeTime);
// Refreshes the reference data of the new day and clears the change mark.
void refreshReference(BacktestEngine& engine, int date);
// The END row: finished status, the pending rows, the last day end, finalize.
template <class Flush>
void endMarker(BacktestEngine& engine, Heap* heap, AppendState& state, int row, Flush flush) {
    engine.setEnd(false, "");
    if (state.lastIdx == -1) state.lastIdx = row;
    flush(state.firstIdx, state.lastIdx);
    daysOf(engine, "handleAfterTrade").handleAfterTrade(heap, false);
    engine.finalize(heap, state.finalizeArgs);
}

// The day of a quotation row and the value the backtest window is tested
// with: the trade date itself, or the row time.
struct RowDay {
    int date;
    long long window;
};

// The points of the run loop a data type leaves alone; a step derives from
// it and hides the ones it fills in. `Bar` and `Tick` say how the rows left
// untriggered at the end of a table are handed on.
template <bool Bar = false, bool Tick = false>
struct LoopStep {
    static constexpr bool BAR = Bar;
    static constexpr bool TICK = Tick;
    // Every row, before the end marker is tested.
    void rowStart(AppendState&, int /*row*/) {}
    // A row inside the window, before its day is tested.
    void row(AppendState&, int /*row*/, long long /*time*/) {}
    // A row inside the window, after the day step.
    void timeChange(AppendState&, int /*row*/, long long /*time*/) {}
};

// The one run loop of the snapshot, bar and tick data types. `Step` says
// what its data type does at each point of a row:
//   rowStart(state, row)              every row (LoopStep)
//   end(first, last)                  flushes the rows before the END marker
//   day(state, i, time) -> RowDay     the row's day and window value
//   row(state, row, time)             a row inside the window (LoopStep)
//   isNewDay(date), newDay(state, row, date, time)
//                                     the first row of a trading day
//   timeChange(state, row, time)      after the day step (LoopStep)
//   rowEnd(state, i, date, time)      the row is handled
// The rows left untriggered at the end of the table are flushed as the
// step's BAR and TICK say.
template <class Step>
void runRows(BacktestEngine& engine, Heap* heap, const TableSP& table, int& cachedRows, AppendState& state,
             Step& step) {
    for (int start = 0; start < state.rowCount; start += BACKTEST_BATCH) {
        readChunk(engine, state, start);
        for (int i = 0; i < state.chunkLength; ++i) {
            const int r = start + i;
            step.rowStart(state, r);
            if (isEndMarker(state.symbols[i])) {
                endMarker(engine, heap, state, r, [&](int& first, int last) { step.end(first, last); });
                return;
            }
            const long long time = state.times[i];
            if (time == 0) throw RuntimeException("[PLUGIN::BACKTEST] Quotation timestamp can'te be zero.");
            const RowDay day = step.day(state, i, time);
            if (engine.handleQuotationTime(r, day.window, state.firstIdx, state.lastIdx, cachedRows)) continue;
            step.row(state, r, time);
            if (step.isNewDay(day.date)) {
                // Bars and snapshots come in time order: a day before the
                // last one, or a time before the last within a day, is
                // refused before anything of its row is done.
                if (!Step::TICK && day.date < engine.cursor().lastRowDay())
                    throw RuntimeException("[PLUGIN::BACKTEST] The dates of quotation must be increasive.");
                step.newDay(state, r, day.date, time);
            } else if (!Step::TICK && time < engine.clock().lastMsgTime()) {
                throw RuntimeException("[PLUGIN::BACKTEST] The timestamp of quotation must be incremental.");
            }
            step.timeChange(state, r, time);
            step.rowEnd(state, i, day.date, time);
        }
    }
    engine.handleUntriggeredQuotation(heap, table, state.firstIdx, state.lastIdx, state.rowCount, Step::BAR,
                                      Step::TICK);
}

// The day of a row of a snapshot or bar table: the trade-date column when
// `byTradeDate` and the table has one, else the day of the row time.
inline RowDay rowDay(const AppendState& state, int i, long long time, bool byTradeDate) {
    if (byTradeDate && state.dates != nullptr) {
        const int date = state.dates[i];
        return {date, date};
    }
    return {static_cast<int>(time / MILLIS_PER_DAY), time};
}

}  // namespace loops
}  // namespace BacktestPlugin
}  // namespace krv
