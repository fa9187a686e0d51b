// Indicator subscriptions of a backtest engine: the batch computation state
// of one subscription, the per-kind engine records and the subscription
// list, and the batch computation helpers.
#pragma once

#include <string>
#include <vector>

#include "krv/dictionary.h"
#include "krv/table.h"
#include "core/StatusRecord.h"
#include "krv/vector.h"
#include "util/Lease.h"

namespace krv {
namespace BacktestPlugin {

// 0 bar indicator, 1 snapshot indicator.
enum IndicatorType : int {
    BAR_INDICATOR = 0,
    SNAPSHOT_INDICATOR = 1,
};

// Which rows of an appended table a computation sees: 0 entrust and trade
// rows, 1 entrust rows, 2 trade rows, 3 snapshot rows of a tick table, 4 all.
using TickComputationType = int;

// The batch computation state of one indicator subscription; a value type.
struct IndicatorComputation {
    bool subscribed = false;
    DictionarySP indicators;
    TableSP resultTb;
    TableSP computeTb;
    std::string timeColumn = "timestamp";
    TableSP lastTb;
    int windowType = 0;  // 0 days, 1 rows per symbol
    int windowSize = 0;
    TableSP windowTb;
    long long nextIdx = 0;
    VectorSP computeIndex;
    TableSP tradeLastTb;
    VectorSP tradeComputeIndex;
    bool isJIT = false;

    IndicatorComputation() = default;
    IndicatorComputation(const IndicatorComputation&) = default;
    IndicatorComputation& operator=(const IndicatorComputation&) = default;
    ~IndicatorComputation() = default;
};

// One recorded subscription.
struct SubIndicatorArg {
    std::string kind;
    std::string assetType;
    ConstantSP metricDict;
};

// The indicator state of one message kind.
struct IndicatorEngine {
    std::string name;
    ConstantSP engine;
    TableSP outputTable;
    IndicatorComputation computation;
    // The argument list of an append to `engine`, kept for the next step.
    Scratch<std::vector<ConstantSP>> appendArgs;
};

// The engine's indicator records: flags, subscriptions, window text and one
// IndicatorEngine per kind.
struct IndicatorInfo {
    bool resubscribePending = true;
    bool resubscribing = false;
    TableSP quotationTable;
    std::vector<SubIndicatorArg> subArgs;
    std::string windowSize = "0";
    IndicatorEngine snapshotEngine;
    IndicatorEngine snapshotKlineEngine;
    IndicatorEngine klineEngine;
    IndicatorEngine tickEngine;
    IndicatorEngine entrustEngine;
    IndicatorEngine tradeEngine;
    IndicatorEngine transactionEngine;
};

// The IndicatorType of a subscription kind ("snapshot" 1, every other 0).
IndicatorType indicatorTypeOf(const std::string& kind);

void resetIndicatorComputeTb(IndicatorComputation& computation, INDEX first, INDEX count);
void resetIndicatorComputeTb(IndicatorComputation& computation, const VectorSP& rows);
void resetTickIndicatorComputeTb(IndicatorComputation& computation, bool second);
void clearOutPutTable(IndicatorEngine& record);
// True when the kind has indicators: a reactive state engine or a batch computation.
inline bool hasIndicators(const IndicatorEngine& record) {
    return !record.engine.isNull() || record.computation.subscribed;
}
TableSP getIndicatorHelper(IndicatorEngine& record, const TableSP& messages, bool second);
void setIndicatorWindowSize(const std::string& text, IndicatorComputation& computation);
// Reads isBacktestMode and backtestModeWindow (either may be null).
void setIndicatorComputationConfig(const ConstantSP& isBacktestModeValue, const ConstantSP& windowValue,
                                   bool& isBacktestMode, std::string& windowText);
void batchComputeIndicatorHelper(Heap* heap, IndicatorComputation& computation, const TableSP& quotation,
                                 TickComputationType type);
bool subscribeIndicatorByComputation(const std::string& kind, const DictionarySP& metricDict, int dataType,
                                     const std::string& windowText, IndicatorComputation& snapshot,
                                     IndicatorComputation& kline, bool isJIT, BacktestStatusData& status);
bool subscribeTickIndicatorByComputation(const std::string& kind, const DictionarySP& metricDict, int dataType,
                                         const std::string& windowText, IndicatorComputation& snapshot,
                                         IndicatorComputation& kline, IndicatorComputation& entrust,
                                         IndicatorComputation& trade, bool isJIT, BacktestStatusData& status);
void batchComputeIndicator(Heap* heap, const TableSP& quotation, IndicatorComputation& first,
                           IndicatorComputation& second);
void batchComputeTickIndicator(Heap* heap, const TableSP& quotation, IndicatorComputation& snapshot,
                               IndicatorComputation& kline, IndicatorComputation& tick,
                               IndicatorComputation& entrust, IndicatorComputation& trade, bool snapshotRows);
// Empties computeIndex (kept for the tick data types).
void clearTickIndicatorComputeIndex(IndicatorComputation& computation);
// The rows of a combined tick table that a computation kind 0 to 3 selects.
TableSP filterTickRows(Heap* heap, const TableSP& table, TickComputationType kind);
// Renews windowTb from `input`: the last windowSize rows of each symbol, or
// the rows of the last windowSize calendar days; nothing for window 0.
void updateIndicatorWindow(Heap* heap, IndicatorComputation& computation, const TableSP& input);
// The table's columns (shared, not copied) and a last INT column "rowNo" 0..n-1.
TableSP addRowNoColumn(const TableSP& table);

}  // namespace BacktestPlugin
}  // namespace krv
