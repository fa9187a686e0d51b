// The binding's globals, built when the module is loaded, before Python
// imports it, in the order of the groups below (definitions in one file are
// initialised in order and destroyed in reverse). Nothing here calls the
// Python interpreter or starts the engine runtime.
#include <atomic>
#include <string>
#include <unordered_map>
#include <vector>

#include "BacktestPlugin.h"
#include "core/backtest_plugin.h"
#include "core/builtins.h"
#include "core/runtime.h"
#include "krv/decimal.h"
#include "krv/kalvero_lib.h"
#include "krv/meta_code.h"
#include "krv/mutex.h"
#include "krv/scalar.h"
#include "krv/temporal.h"
#include "krv/util.h"
#include "session/meta_code.h"
#include "stream/stream_engine_classes.h"
#include "stream/stream_names.h"
#include "values/enums.h"
#include "values/function_objects.h"
#include "values/scalars.h"
#include "values/temporal_decimal.h"

namespace pybind_kalvero {

// ---- 1. backtest function objects -----------------------------------------------------

namespace {

// One engine system function (0 to 128 arguments) over an add-on entry point,
// wrapped as a bound plugin function object without signature.
TervaneFunctionDef makePluginFunctionDef(krv::ConstantSP (*entry)(krv::Heap*, std::vector<krv::ConstantSP>&),
                                         const std::string& name) {
    krv::FunctionDefSP function = krv::Util::createSystemFunction(name, entry, 0, 128, false);
    function->setSequential(false);
    function->setAggregationCount(0);
    return TervaneFunctionDef(function, TervaneFunctionDef::PLUGIN_SYSTEM_FUNCTION, pybind11::none(), true);
}

std::vector<TervaneFunctionDef> makeBacktestFunctionDefs() {
    std::vector<TervaneFunctionDef> defs;
    const auto& entries = krv::BacktestPlugin::publishedBacktestFunctions();
    defs.reserve(entries.size());
    for (const auto& entry : entries) defs.push_back(makePluginFunctionDef(entry.entry, entry.name));
    return defs;
}

}  // namespace

std::vector<TervaneFunctionDef> backtestFunctionDefs = makeBacktestFunctionDefs();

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

std::vector<std::pair<StreamEngineMatcher, StreamEngineCreator>> streamEngineMatchers;

const std::unordered_map<std::string, StreamEngineCreator> streamEngineCreators = {
    {"CrossSectionalEngine", &wrapCrossSectionalEngine},
    {"ReactiveStreamEngine", &wrapReactiveStateEngine},
    {"StreamBroadcastEngine", &wrapStreamBroadcastEngine},
    {"TimeSeriesEngine", &wrapTimeSeriesEngine},
    {"StreamFilter", &wrapStreamFilterEngine},
};

// ---- 4. typed constants of the scalar classes -----------------------------------------

const std::string stringDefaultText;
const std::string blobDefaultText;
const std::string int128DefaultText;

TervaneVoid TervaneVoid::VOID_VALUE(false, false);
TervaneVoid TervaneVoid::NULL_VALUE(true, false);
TervaneVoid TervaneVoid::DFLT_VALUE(false, true);

namespace {

// A new engine value held by the constant alone.
krv::ConstantSP held(krv::Constant* value) { return krv::ConstantSP(value); }

}  // namespace

TervaneBool TervaneBool::NULL_VALUE(held(new krv::Bool(krv::NULL_BOOL)));
TervaneChar TervaneChar::NULL_VALUE(held(new krv::Char(krv::NULL_CHAR)));
TervaneShort TervaneShort::NULL_VALUE(held(new krv::Short(krv::NULL_SHORT)));
TervaneInt TervaneInt::NULL_VALUE(held(new krv::Int(krv::NULL_INT)));
TervaneLong TervaneLong::NULL_VALUE(held(new krv::Long(krv::NULL_LONG)));
TervaneFloat TervaneFloat::NULL_VALUE(held(new krv::Float(krv::NULL_FLOAT)));
TervaneDouble TervaneDouble::NULL_VALUE(held(new krv::Double(krv::NULL_DOUBLE)));
TervaneString TervaneString::NULL_VALUE(held(new krv::String(stringDefaultText)));
TervaneBlob TervaneBlob::NULL_VALUE(held(new krv::String(std::string(), true)));
TervaneDate TervaneDate::NULL_VALUE(held(new krv::Date(krv::NULL_INT)));
TervaneMonth TervaneMonth::NULL_VALUE(held(new krv::Month(krv::NULL_INT)));
TervaneTime TervaneTime::NULL_VALUE(held(new krv::Time(krv::NULL_INT)));
TervaneMinute TervaneMinute::NULL_VALUE(held(new krv::Minute(krv::NULL_INT)));
TervaneSecond TervaneSecond::NULL_VALUE(held(new krv::Second(krv::NULL_INT)));
TervaneDateTime TervaneDateTime::NULL_VALUE(held(new krv::DateTime(krv::NULL_INT)));
TervaneTimestamp TervaneTimestamp::NULL_VALUE(held(new krv::Timestamp(krv::NULL_LONG)));
TervaneNanoTime TervaneNanoTime::NULL_VALUE(held(new krv::NanoTime(krv::NULL_LONG)));
TervaneNanoTimestamp TervaneNanoTimestamp::NULL_VALUE(held(new krv::NanoTimestamp(krv::NULL_LONG)));
TervaneDateHour TervaneDateHour::NULL_VALUE(held(new krv::DateHour(krv::NULL_INT)));
TervaneUuid TervaneUuid::NULL_VALUE(held(new krv::Uuid(false)));
TervaneInt128 TervaneInt128::NULL_VALUE(held(new krv::Int128()));
TervaneIpaddr TervaneIpaddr::NULL_VALUE(held(new krv::IPAddr()));
TervaneDecimal32 TervaneDecimal32::NULL_VALUE(held(new krv::Decimal32(0, INT_MIN)));
TervaneDecimal64 TervaneDecimal64::NULL_VALUE(held(new krv::Decimal64(0, LLONG_MIN)));
TervaneDecimal128 TervaneDecimal128::NULL_VALUE(krv::Util::createNullConstant(krv::DT_DECIMAL128, 0));
TervaneDuration TervaneDuration::NULL_VALUE(held(new krv::Duration(krv::Duration::getDuration("ns"), INT_MIN)));

// ---- 5. built-in function wrappers ----------------------------------------------------

std::unordered_map<std::string, TervaneFunctionDef*> builtinFunctions;
TervaneFunctionDef builtinFunctionDefs[BUILTIN_FUNCTION_COUNT];

// ---- 6. enum constants ------------------------------------------------------------------

const TervaneEnumInt plainEnums[PLAIN_ENUM_COUNT] = {
    {"ALL", 0, TervaneEnumInt::PLAIN},
    {"FIRST", 1, TervaneEnumInt::PLAIN},
    {"LAST", 2, TervaneEnumInt::PLAIN},
    {"NONE", 0, TervaneEnumInt::PLAIN},
};

const TervaneDataType dataTypeEnums[DATA_TYPE_ENUM_COUNT] = {
    TervaneDataType(0),  TervaneDataType(1),  TervaneDataType(2),  TervaneDataType(3),  TervaneDataType(4),
    TervaneDataType(5),  TervaneDataType(6),  TervaneDataType(7),  TervaneDataType(8),  TervaneDataType(9),
    TervaneDataType(10), TervaneDataType(11), TervaneDataType(12), TervaneDataType(13), TervaneDataType(14),
    TervaneDataType(15), TervaneDataType(16), TervaneDataType(17), TervaneDataType(18), TervaneDataType(19),
    TervaneDataType(20), TervaneDataType(21), TervaneDataType(22), TervaneDataType(23), TervaneDataType(24),
    TervaneDataType(25), TervaneDataType(27), TervaneDataType(28), TervaneDataType(30), TervaneDataType(31),
    TervaneDataType(32), TervaneDataType(34), TervaneDataType(35), TervaneDataType(36), TervaneDataType(40),
};

const TervaneDataForm dataFormEnums[DATA_FORM_ENUM_COUNT] = {
    TervaneDataForm(0), TervaneDataForm(1), TervaneDataForm(2), TervaneDataForm(3),
    TervaneDataForm(4), TervaneDataForm(5), TervaneDataForm(6),
};

const TervaneObjectType objectTypeEnums[3] = {{"VAR", 1}, {"SHARED", 14}, {"DEF", 0}};
const TervaneLogLevel logLevelEnums[4] = {{"DEBUG", 0}, {"INFO", 1}, {"ERROR", 3}, {"WARNING", 2}};
const TervanePartitionType partitionTypeEnums[6] = {{"SEQ", 0},  {"VALUE", 1}, {"RANGE", 2},
                                                    {"LIST", 3}, {"COMPO", 4}, {"HASH", 5}};

// ---- 7. runtime state and shared services ------------------------------------------------

std::atomic<bool> runtimeInitialized{false};

namespace {

// Finalizes a runtime still running at process exit when the interpreter's
// own exit hook (registerRuntimeFunctions) did not. Defined after every group
// above, so it runs before their objects are destroyed.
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
std::atomic<unsigned long long> runtimeStops{0};
const krv::TableJoinerFactoryImp tableJoinerFactory;
std::vector<void (*)()> cleanupCallbacks;
std::string infoText;
std::string nodeAlias;

}  // namespace pybind_kalvero
