// The binding's globals, built when the module is loaded, before Python
// imports it, in the order of the groups below (definitions in one file are
// initialised in order and destroyed in reverse). Nothing here calls the
// Python interpreter or starts the engine runtime.
#include <atomic>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/builtins.h"
#include "core/runtime.h"
#include "krv/kalvero_lib.h"
#include "krv/mutex.h"
#include "stream/stream_names.h"
#include "values/value_root.h"

namespace pybind_kalvero {

// ---- 1. backtest function objects -----------------------------------------------------

// ---- 2. stream-engine name tables -------------------------------------------------------

const std::unordered_map<std::string, EngineType> engineTypeByName = {
    {"StreamBroadcastEngine", StreamBroadcastEngine},
    {"TimeSeriesEngine", TimeSeriesEngine},
    {"CrossSectionalEngine", CrossSectionalEngine},
    {"ReactiveStateEngine", ReactiveStateEngine},
    {"ReactiveStreamEngine", ReactiveStateEngine},
    {"StreamFilter", StreamFilterEngine},
    {"ExtensionEngine", ExtensionEngine},
};

const std::vector<std::string> engineTypeNames = {
    "StreamBroadcastEngine", "TimeSeriesEngine", "CrossSectionalEngine",
    "ReactiveStateEngine",   "StreamFilterEngine", "ExtensionEngine",
};

const std::unordered_map<std::string, std::string> engineKeywordSnakeCase = {
    {"perBatch", "per_batch"}, {"perRow", "per_row"}, {"interval", "interval"},
    {"keyCount", "key_count"}, {"dataInterval", "data_interval"},
};

// ---- 3. stream-engine creators and matchers -------------------------------------------

// ---- 4. typed constants of the scalar classes -----------------------------------------

// ---- 5. built-in function wrappers ----------------------------------------------------

std::unordered_map<std::string, TervaneFunctionDef*> builtinFunctions;
TervaneFunctionDef builtinFunctionDefs[BUILTIN_FUNCTION_COUNT];

// ---- 6. enum constants ------------------------------------------------------------------

// ---- 7. runtime state and shared services ------------------------------------------------

std::atomic<bool> runtimeInitialized{false};

namespace {

// Finalizes a runtime still running at process exit. Defined after every
// group above, so it runs before their objects are destroyed.
struct FinalizeAtExit {
    ~FinalizeAtExit() {
        if (!runtimeInitialized.load(std::memory_order_acquire)) return;
        try {
            krv::KalveroLib::finalizeRuntime();
        } catch (...) {
            // Nobody is left to report to at exit.
        }
    }
} finalizeAtExit;

}  // namespace

krv::Mutex runtimeMutex;
std::vector<void (*)()> cleanupCallbacks;
std::string infoText;
std::string nodeAlias;

}  // namespace pybind_kalvero
