// Name tables of the engine's stream engines, read by the streaming classes.
#pragma once

#include <string>
#include <unordered_map>
#include <vector>

namespace pybind_kalvero {

enum EngineType : int {
    StreamBroadcastEngine = 0,
    TimeSeriesEngine = 1,
    CrossSectionalEngine = 2,
    ReactiveStateEngine = 3,
    StreamFilterEngine = 4,
    ExtensionEngine = 5,
};

// Engine type name -> EngineType ("ReactiveStreamEngine" and "StreamFilter"
// are the engine's own names of two kinds).
extern const std::unordered_map<std::string, EngineType> engineTypeByName;
// EngineType -> its name.
extern const std::vector<std::string> engineTypeNames;
// Keywords of the cross-sectional engine's triggering pattern, in snake case.
extern const std::unordered_map<std::string, std::string> engineKeywordSnakeCase;

}  // namespace pybind_kalvero
