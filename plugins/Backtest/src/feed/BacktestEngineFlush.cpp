// The tables of a flush: the range check against the source's cached block,
// the selection of the universe's rows, and the snapshot, bar and closed-bar
// row views with the rows kept from the previous append in front.
#include <string_view>

#include "engine/BacktestEngine.h"
#include "krv/exceptions.h"
#include "util/BacktestUtilFilters.h"
#include "util/BacktestUtilTables.h"

namespace krv {
namespace BacktestPlugin {

namespace {

bool hasRows(const TableSP& table) { return table && table->rows() > 0; }

SubTable& view(const TableSP& table) { return static_cast<SubTable&>(*table); }

// Sets `slot` unless it holds `table` already: a group's tables are mostly
// the same views as the last group's, and each reference count change is an
// atomic operation.
void keepTable(TableSP& slot, const TableSP& table) {
    if (slot.get() != table.get()) slot = table;
}

void appendRow(const VectorSP& rows, long long row) { rows->appendLong(&row, 1); }
// A selected row goes to the INDEX vector as an INDEX value: the same unit
// type is copied without a conversion.
void appendIndex(const VectorSP& rows, INDEX row) { rows->appendIndex(&row, 1); }

}  // namespace

void BacktestEngine::prepareUpdateQuotation(int first, int end, int cacheStart, int cacheEnd) {
    if (first < cacheStart || first >= cacheEnd || end < cacheStart) {
        throw RuntimeException(
            "[PLUGIN::BACKTEST] Invalid cache quotation data, may due to the inserted quotation was not sorted by "
            "timestamp.");
    }
    selectedRows->clear();
}

bool BacktestEngine::parseHelper(const ConstantSP& symbolColumn, int offset, int row, std::string& symbol) {
    const INDEX index = static_cast<INDEX>(offset) + row;
    const DATA_TYPE type = symbolColumn->getType();
    std::string_view text;
    if (symbolColumn->isVector() && (type == DT_STRING || type == DT_SYMBOL) &&
        static_cast<const Vector&>(*symbolColumn).getStringView(index, 1, &text)) {
        // A view of the column's text, copied into the caller's text, whose
        // storage is reused row after row.
        symbol.assign(text);
    } else {
        symbol = symbolColumn->getString(index);
    }
    return skipOrSelectRow(symbol, index);
}

bool BacktestEngine::skipOrSelectRow(const std::string& symbol, INDEX index) {
    if (!universe_.empty() && universe_.find(symbol) == universe_.end()) return true;
    appendIndex(selectedRows, index);
    return false;
}

SnapshotTables BacktestEngine::handleSnapshotHelper(IndicatorEngine& snapshotIndicator, int& first, int end,
                                                    bool barEnd, bool& quotationTailUsed, bool& indicatorTailUsed,
                                                    long long barTime) {
    SnapshotTables tables;
    fillSnapshotTables(tables, snapshotIndicator, first, end, barEnd, quotationTailUsed, indicatorTailUsed, barTime);
    return tables;
}

void BacktestEngine::fillSnapshotTables(SnapshotTables& tables, IndicatorEngine& snapshotIndicator, int& first,
                                        int end, bool barEnd, bool& quotationTailUsed, bool& indicatorTailUsed,
                                        long long barTime) {
    if (!universe_.empty()) {
        view(quotationSubTable).reset(selectedRows);
        resetIndicatorComputeTb(snapshotIndicator.computation, selectedRows);
    } else {
        view(quotationSubTable).reset(first, end - first);
        resetIndicatorComputeTb(snapshotIndicator.computation, first, end - first);
    }
    const TableSP* snapshots = &quotationSubTable;
    if (hasRows(tail.quotation)) {
        appendTable(tail.quotation, quotationSubTable);
        snapshots = &tail.quotation;
        quotationTailUsed = true;
    }
    keepTable(tables.snapshotTable, *snapshots);
    if (snapshotMode.callbackForSnapshot == 1 && barEnd) {
        SnapshotTables bars = handleSnapshotBarHelper(indicatorTailUsed, barTime);
        tables.barFirstRows = bars.barFirstRows;
        tables.barLastRows = bars.barLastRows;
    } else {
        keepTable(tables.barFirstRows, TableSP());
        keepTable(tables.barLastRows, TableSP());
    }
}

SnapshotTables BacktestEngine::handleSnapshotBarHelper(bool& indicatorTailUsed, long long barTime) {
    indicatorRows->clear();
    barRows->clear();
    for (const auto& entry : snapshotMode.barIdx) {
        const SnapshotBarIdx& bar = entry.second;
        appendRow(indicatorRows, bar.firstRow);
        // A symbol whose latest snapshot opened the given bar closes the
        // previous one with the row before it.
        appendRow(barRows, bar.barTime == barTime ? bar.prevBarLastRow : bar.lastRow);
    }
    snapshotMode.barIdx.clear();
    view(indicatorSubTable).reset(indicatorRows);
    view(indicatorTable).reset(barRows);

    SnapshotTables tables;
    tables.barFirstRows = indicatorSubTable;
    tables.barLastRows = indicatorTable;
    if (hasRows(tail.indicator)) {
        appendTable(tail.secondIndicator, tail.indicator);
        appendTable(tail.secondIndicator, tables.barFirstRows);
        ConstantSP lastRows = indicatorRows;
        tables.barFirstRows =
            filterTableWithIndicator(tail.secondIndicator, lastRows, config_.isJIT, tables.barLastRows);
        if (config_.isJIT && lastRows && lastRows->isVector()) {
            indicatorRows = VectorSP(static_cast<Vector*>(lastRows.get()));
        }
        indicatorTailUsed = true;
    }
    return tables;
}

SnapshotTables BacktestEngine::handleBarHelper(const TableSP& table, IndicatorEngine& klineIndicator,
                                               bool& quotationTailUsed) {
    // A new view of the step's rows every step: the view may be the message
    // itself, and a strategy that keeps it keeps the rows of its step. The
    // quotation rows it reads are never rewritten.
    // The selected rows ascend; when they leave no gap they are read as a
    // range, whose columns are slices rather than gathers.
    const INDEX count = selectedRows->size();
    const INDEX start = count > 0 ? selectedRows->getIndex(0) : 0;
    const bool range = count > 0 && selectedRows->getIndex(count - 1) - start == count - 1;
    // A listed view gets its own copy of the list, which the next step refills.
    TableSP bars = range ? new SubTable(table, start, count) : new SubTable(table, selectedRows->getValue());
    if (range)
        resetIndicatorComputeTb(klineIndicator.computation, start, count);
    else
        resetIndicatorComputeTb(klineIndicator.computation, selectedRows);
    if (hasRows(tail.quotation)) {
        appendTable(tail.quotation, bars);
        bars = tail.quotation;
        quotationTailUsed = true;
    }
    SnapshotTables tables;
    tables.barFirstRows = bars;
    return tables;
}

void BacktestEngine::clearQuotationTail(bool quotation, bool indicators) {
    if (quotation && tail.quotation) tail.quotation->clear();
    if (indicators) {
        if (tail.indicator) tail.indicator->clear();
        if (tail.secondIndicator) tail.secondIndicator->clear();
    }
}

}  // namespace BacktestPlugin
}  // namespace krv
