// Indicator subscriptions served by a batch computation: the window text, the
// subscription of a computation, the positioning of the per-batch indicator
// table and the read-back of a batch's indicator rows (reactive state engine
// or computation).
#include "indicators/IndicatorUtil.h"

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "core/BacktestDataType.h"
#include "krv/exceptions.h"
#include "krv/util.h"
#include "util/TableHelpers.h"

namespace krv {
namespace BacktestPlugin {

namespace {

// A new computation record as a subscription stores it.
IndicatorComputation subscribedComputation(const DictionarySP& metricDict, int dataType, bool isJIT) {
    IndicatorComputation computation;
    computation.subscribed = true;
    computation.indicators = metricDict;
    computation.isJIT = isJIT;
    computation.timeColumn = isBar(dataType) ? "tradeTime" : "timestamp";
    return computation;
}

// Points the batch table at `rows` of the result: a re-pointed view, or in JIT
// mode a copy of those rows into the batch table.
void positionComputeTb(IndicatorComputation& computation, const ConstantSP& rows, INDEX first, INDEX count) {
    if (!computation.subscribed || !computation.computeTb || !computation.resultTb) return;
    if (computation.isJIT) {
        computation.computeTb->clear();
        TableSP view = rows ? TableSP(new SubTable(computation.resultTb, rows))
                            : TableSP(new SubTable(computation.resultTb, first, count));
        if (view->rows() > 0) appendTable(computation.computeTb, view);
        return;
    }
    auto* view = static_cast<SubTable*>(computation.computeTb.get());
    if (rows) {
        view->reset(rows);
    } else {
        view->reset(first, count);
    }
}

}  // namespace

IndicatorType indicatorTypeOf(const std::string& kind) {
    return kind == "snapshot" ? SNAPSHOT_INDICATOR : BAR_INDICATOR;
}

void setIndicatorWindowSize(const std::string& text, IndicatorComputation& computation) {
    if (text.empty()) throw RuntimeException("[PLUGIN::BACKTEST] Invalid window size string, can't be empty.");
    const bool days = text.back() == 'd';
    const std::string number = days ? text.substr(0, text.size() - 1) : text;
    // Read as the standard string-to-int conversion does: leading blanks and
    // a sign, then digits up to the first other character.
    const char* begin = number.c_str();
    char* end = nullptr;
    errno = 0;
    const long long value = std::strtoll(begin, &end, 10);
    if (end == begin || errno == ERANGE || value < INT_MIN || value > INT_MAX) {
        throw RuntimeException("[PLUGIN::BACKTEST] Invalid window size string.");
    }
    computation.windowType = days ? 0 : 1;
    computation.windowSize = static_cast<int>(value);
}

bool subscribeIndicatorByComputation(const std::string& kind, const DictionarySP& metricDict, int dataType,
                                     const std::string& windowText, IndicatorComputation& snapshot,
                                     IndicatorComputation& kline, bool isJIT, BacktestStatusData& status) {
    if ((kind != "snapshot" && kind != "kline") || !(isSnapshot(dataType) || isBar(dataType))) return false;
    IndicatorComputation* slot = nullptr;
    if (kind == "snapshot" && isSnapshot(dataType)) {
        slot = &snapshot;
    } else if (kind == "kline") {
        slot = &kline;
    } else {
        return false;
    }
    // The window is read before the slot changes, so a bad text leaves the
    // slot as it was.
    IndicatorComputation computation = subscribedComputation(metricDict, dataType, isJIT);
    setIndicatorWindowSize(windowText, computation);
    *slot = computation;
    status.numIndicators += metricDict->size();
    return true;
}

bool subscribeTickIndicatorByComputation(const std::string& kind, const DictionarySP& metricDict, int dataType,
                                         const std::string& windowText, IndicatorComputation& snapshot,
                                         IndicatorComputation& kline, IndicatorComputation& entrust,
                                         IndicatorComputation& trade, bool isJIT, BacktestStatusData& status) {
    if ((kind != "snapshot" && kind != "kline" && kind != "tick" && kind != "entrust" && kind != "trade") ||
        dataType == DATA_TICK) {
        return false;
    }
    IndicatorComputation computation = subscribedComputation(metricDict, dataType, isJIT);
    setIndicatorWindowSize(windowText, computation);
    IndicatorComputation* slot = nullptr;
    if (isSnapshot(dataType)) {
        if (kind != "snapshot") {
            throw RuntimeException(
                "[PLUGIN::BACKTEST] Should subscribe snapshot on snapshot data type when internalComputeIndicator is "
                "true.");
        }
        slot = &snapshot;
    } else if (isBar(dataType)) {
        if (kind != "kline") {
            throw RuntimeException(
                "[PLUGIN::BACKTEST] Should subscribe kline(ohlc) on minute or day frequency data type.");
        }
        slot = &kline;
    } else {
        if (kind == "kline") {
            throw RuntimeException(
                "[PLUGIN::BACKTEST] Should subscribe snapshot, tick, entrust or trade on 5 or 6 data type.");
        }
        if (kind == "tick" || (kind == "snapshot" && dataType == DATA_TICK_FREQUENCY)) return false;
        slot = kind == "entrust" ? &entrust : kind == "trade" ? &trade : &snapshot;
    }
    *slot = computation;
    status.numIndicators += metricDict->size();
    return true;
}

void resetIndicatorComputeTb(IndicatorComputation& computation, INDEX first, INDEX count) {
    positionComputeTb(computation, ConstantSP(), first, count);
}

void resetIndicatorComputeTb(IndicatorComputation& computation, const VectorSP& rows) {
    if (!rows) return;
    positionComputeTb(computation, rows, 0, 0);
}

void resetTickIndicatorComputeTb(IndicatorComputation& computation, bool second) {
    const VectorSP& rows = second ? computation.tradeComputeIndex : computation.computeIndex;
    if (!rows) return;
    positionComputeTb(computation, rows, 0, 0);
}

void clearTickIndicatorComputeIndex(IndicatorComputation& computation) {
    if (computation.computeIndex) computation.computeIndex->clear();
}

void clearOutPutTable(IndicatorEngine& record) {
    if (record.computation.subscribed || !record.outputTable || record.outputTable->isNull()) return;
    if (record.outputTable->isReadOnly()) return;
    record.outputTable->clear();
}

TableSP getIndicatorHelper(IndicatorEngine& record, const TableSP& messages, bool second) {
    IndicatorComputation& computation = record.computation;
    if (!computation.subscribed) {
        if (!record.engine) return TableSP();
        if (!record.engine->isTable()) {
            throw RuntimeException("[PLUGIN::BACKTEST] Append table failed: the indicator engine " + record.name +
                                   " takes no rows.");
        }
        // The record's argument list (an append that comes back here gets its own).
        INDEX inserted = 0;
        std::string error;
        {
            auto values = record.appendArgs.lend();
            values->assign(1, messages);
            static_cast<Table*>(record.engine.get())->append(*values, inserted, error);
        }
        if (!error.empty()) throw RuntimeException("[PLUGIN::BACKTEST] Append table failed: " + error);
        return record.outputTable;
    }
    TableSP& carried = second ? computation.tradeLastTb : computation.lastTb;
    TableSP result = computation.computeTb;
    if (carried && carried->rows() > 0) {
        result = TableSP(static_cast<Table*>(carried->getValue().get()));
        if (computation.computeTb && computation.computeTb->rows() > 0) appendTable(result, computation.computeTb);
        carried->clear();
    }
    const INDEX rows = result ? result->rows() : 0;
    if (!messages || rows != messages->rows()) throw RuntimeException("[PLUGIN::BACKTEST] Compute indicator wrong.");
    return result;
}

}  // namespace BacktestPlugin
}  // namespace krv
