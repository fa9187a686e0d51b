// Shared pieces of the base run loops: the per-append set-up, the chunked
// column reads and the day steps the snapshot and bar loops have in common.
#pragma once

#include <climits>
#include <vector>

#include "BacktestEngine.h"
#include "BacktestEngineRules.h"

namespace krv {
namespace BacktestPlugin {
namespace loops {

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
    engine.handleAfterTrade(heap, false);
    engine.finalize(heap, state.finalizeArgs);
}

}  // namespace loops
}  // namespace BacktestPlugin
}  // namespace krv
