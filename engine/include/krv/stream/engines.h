// Built-in stream engines and their statistics.
//
// Each create function takes the caller's heap and its script arguments,
// registers the new engine by name in StreamEngineManager and returns it.
// Engines run on the caller's thread: an append returns after its output rows
// are written. State changes under the engine's lock; output tables and
// handler functions are called after the lock is released.
//
//   createTimeSeriesEngine(name, windowSize, step, metrics, dummyTable, outputTable,
//                          timeColumn[, useSystemTime=false, keyColumn, garbageSize=50000])
//     Per key, windows [e - windowSize, e) with e a multiple of step; a window
//     with rows is output as (e, keys..., metrics...) once a row at or after e
//     arrives. Rows before the last output window end of their key are dropped.
//   createCrossSectionalEngine(name, metrics, dummyTable, outputTable, keyColumn
//                              [, triggeringPattern="perBatch", triggeringInterval])
//     Keeps the latest row per key; each trigger outputs (now, metrics...) over
//     those rows. Triggers: "perBatch", "perRow", "keyCount" (after
//     triggeringInterval distinct keys were updated).
//   createStreamBroadcastEngine(name, dummyTable, outputTables)
//     Every output gets each append.
//   streamFilter(name, dummyTable, filters)
//     filters: dictionaries {"condition": CODE or void, "handler": table or
//     function}; the rows meeting a condition go to its handler, in order.
//   createExtensionEngine(...): refused.
//
// Metrics are CODE values (or an ANY vector of them) evaluated by the
// interpreter with the rows' columns as variables; each gives one value.
#pragma once

#include <string>
#include <vector>

#include "krv/constant.h"

namespace krv {
namespace stream {

ConstantSP createTimeSeriesEngine(Heap* heap, std::vector<ConstantSP>& args);
ConstantSP createCrossSectionalEngine(Heap* heap, std::vector<ConstantSP>& args);
ConstantSP createStreamBroadcastEngine(Heap* heap, std::vector<ConstantSP>& args);
ConstantSP streamFilter(Heap* heap, std::vector<ConstantSP>& args);
ConstantSP createExtensionEngine(Heap* heap, std::vector<ConstantSP>& args);

// The engine-side type names of the five kinds the statistics report.
extern const char* const TIME_SERIES_ENGINE_TYPE;       // "TimeSeriesEngine"
extern const char* const CROSS_SECTIONAL_ENGINE_TYPE;   // "CrossSectionalEngine"
extern const char* const BROADCAST_ENGINE_TYPE;         // "StreamBroadcastEngine"
extern const char* const STREAM_FILTER_ENGINE_TYPE;     // "StreamFilter"
extern const char* const REACTIVE_STATE_ENGINE_TYPE;    // "ReactiveStreamEngine"

}  // namespace stream
}  // namespace krv
