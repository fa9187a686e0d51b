// Name tables of the engine's stream engines, read by the streaming classes.
#pragma once

#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/pybind.h"
#include "krv/constant.h"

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

// A creator wraps an engine-side stream engine into a new Python object of
// one engine class; a matcher tells whether its creator fits an engine.
using StreamEngineCreator = pybind11::object (*)(const krv::ConstantSP& engine);
using StreamEngineMatcher = bool (*)(const krv::ConstantSP& engine);

// Engine type name -> creator of its class (five kinds).
extern const std::unordered_map<std::string, StreamEngineCreator> streamEngineCreators;
// Engines whose type name has no creator: the first matcher that accepts
// decides. Empty at load; the simulator class adds its pair at import.
extern std::vector<std::pair<StreamEngineMatcher, StreamEngineCreator>> streamEngineMatchers;

}  // namespace pybind_kalvero
