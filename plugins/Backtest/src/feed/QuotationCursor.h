// Where the run loops stand in the quotation feed: the rows selected for the
// current step, the cached block and its per-column view, the rows kept from
// the last append, the tables handed to the callbacks, the symbols seen and
// held, the trading calendar and the snapshot-mode bar bookkeeping.
#pragma once

#include <string>
#include <unordered_set>
#include <vector>

#include "core/EngineRecords.h"
#include "core/EngineState.h"
#include "feed/QuotationBuffer.h"
#include "feed/TickQuotationIndex.h"
#include "krv/table.h"
#include "krv/vector.h"

namespace krv {
namespace BacktestPlugin {

class QuotationCursor {
public:
    // Row indexes of the step: quotation, indicator and bar rows.
    VectorSP& selectedRows() { return selectedRows_; }
    VectorSP& indicatorRows() { return indicatorRows_; }
    VectorSP& barRows() { return barRows_; }
    TickQuotationIndex& tickIndex() { return tickIndex_; }
    // The cached block of quotation rows and its column view.
    QuotationBuffer& quotationBuffer() { return quotationBuffer_; }
    const QuotationBuffer& quotationBuffer() const { return quotationBuffer_; }
    // The chunk arrays the loops and the order reader fill.
    BacktestBuffers& buffers() { return buffers_; }
    // The rows of the last append kept for the next one.
    QuotationTail& tail() { return tail_; }
    // Views of the step's rows handed to the callbacks.
    TableSP& quotationSubTable() { return quotationSubTable_; }
    TableSP& indicatorSubTable() { return indicatorSubTable_; }
    TableSP& indicatorTable() { return indicatorTable_; }
    // The tables of the last snapshot group, kept between groups (fillSnapshotTables).
    SnapshotTables& snapshotGroupTables() { return snapshotGroupTables_; }
    LastMsgData& lastMsg() { return lastMsg_; }
    std::unordered_set<std::string>& barSymbols() { return barSymbols_; }
    std::unordered_set<std::string>& heldSymbols() { return heldSymbols_; }
    // Nodes of symbols no longer held, reused by the next day's new ones.
    std::vector<std::unordered_set<std::string>::node_type>& spareHeldNodes() { return spareHeldNodes_; }
    // Snapshot mode: the bar frequency and each symbol's bar rows.
    SnapshotMode& snapshotMode() { return snapshotMode_; }
    const SnapshotMode& snapshotMode() const { return snapshotMode_; }
    VectorSP& tradingCalendar() { return tradingCalendar_; }
    int& calendarIndex() { return calendarIndex_; }
    unsigned long& barCount() { return barCount_; }
    // The trading day of the last quotation row the loops read.
    int& lastRowDay() { return lastRowDay_; }

private:
    BacktestBuffers buffers_;
    VectorSP selectedRows_;
    TickQuotationIndex tickIndex_;
    VectorSP indicatorRows_;
    VectorSP barRows_;
    QuotationBuffer quotationBuffer_;
    QuotationTail tail_;
    TableSP quotationSubTable_;
    SnapshotTables snapshotGroupTables_;
    TableSP indicatorSubTable_;
    TableSP indicatorTable_;
    LastMsgData lastMsg_;
    std::unordered_set<std::string> barSymbols_;
    std::unordered_set<std::string> heldSymbols_;
    std::vector<std::unordered_set<std::string>::node_type> spareHeldNodes_;
    SnapshotMode snapshotMode_;
    VectorSP tradingCalendar_;
    int calendarIndex_ = 0;
    unsigned long barCount_ = 0;
    int lastRowDay_ = 0;
};

}  // namespace BacktestPlugin
}  // namespace krv
