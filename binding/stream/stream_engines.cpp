// EngineType, StreamEngine and its engine classes, _create_engine, and the
// statistics dictionaries of the engine classes.
#include <cstdint>
#include <type_traits>

#include "convert/converter.h"
#include "convert/engine_builders.h"
#include "core/context.h"
#include "core/exceptions.h"
#include "core/helpers.h"
#include "core/interruptible.h"
#include "core/runtime_runs.h"
#include "core/registration.h"
#include "krv/dictionary.h"
#include "krv/exceptions.h"
#include "krv/function_def.h"
#include "krv/operator_imp.h"
#include "krv/scalar.h"
#include "krv/session.h"
#include "krv/stream_engine.h"
#include "stream/stream_engine_classes.h"
#include "values/wrap.h"

namespace py = pybind11;

namespace pybind_kalvero {

// Builds, names and reports on the Python objects over the engine's stream engines. Creation
// converts the Python arguments, calls an engine function found by name and passes the result to
// wrapStreamEngine, which picks the Python class from the type name the engine itself reports.
// Statistics go the other way: each class's getStat hands its own list of Stat values to statDict,
// which fetches the engine's row and converts the listed columns through STAT_KEYS. The name
// tables and creators are defined elsewhere and are only read here, and registration must add
// StreamEngine before the classes derived from it.
const EngineType TervaneStreamBroadcastEngine::ENGINE_TYPE = StreamBroadcastEngine;
const EngineType TervaneTimeSeriesEngine::ENGINE_TYPE = TimeSeriesEngine;
const EngineType TervaneCrossSectionalEngine::ENGINE_TYPE = CrossSectionalEngine;
const EngineType TervaneReactiveStateEngine::ENGINE_TYPE = ReactiveStateEngine;
const EngineType TervaneStreamFilterEngine::ENGINE_TYPE = StreamFilterEngine;

namespace {

// An unchecked downcast: the caller must already know that the value is non-null and holds a
// stream engine. createEngine makes sure of this by testing the table type before it wraps a
// result.
const krv::AbstractStreamEngine& engineOf(const krv::ConstantSP& value) {
    return static_cast<const krv::AbstractStreamEngine&>(*value);
}

template <class W>
py::object wrapWith(const krv::ConstantSP& engine) {
    // The new wrapper is handed to pybind with take_ownership, so the Python object deletes it
    // when it dies. The cast returns a new reference, hence the steal; borrowing it would leak one
    // count per wrapped engine.
    return py::reinterpret_steal<py::object>(
        py::detail::make_caster<W>::cast(new W(engine), py::return_value_policy::take_ownership, py::handle()));
}

// ---- statistics ---------------------------------------------------------------------------

enum class Kind { Text, Integer, Boolean, Value, Keyword };

// Ties the key Python sees to the engine's column name and to the conversion for the cell. The two
// names are kept apart because they differ in spelling, as in last_err_msg and lastErrMsg.
struct StatKey {
    const char* key;
    const char* column;
    Kind kind;
};

py::object statValue(const krv::ConstantSP& value, Kind kind) {
    switch (kind) {
        case Kind::Text: return py::str(value->getString());
        case Kind::Integer:
            // A null cell must be caught before getLong, so that Python receives None and not a
            // number standing for null.
            if (value->isNull()) return py::none();
            return py::int_(value->getLong());
        case Kind::Boolean: return py::bool_(value->getBool() != 0);
        case Kind::Value: return wrapConstant(value);
        case Kind::Keyword: {
            // A keyword missing from the table is reported as "unknown" and raises nothing, so one
            // unfamiliar pattern does not cost the caller the whole dictionary.
            auto found = engineKeywordSnakeCase.find(value->getString());
            return py::str(found == engineKeywordSnakeCase.end() ? std::string("unknown") : found->second);
        }
    }
    // Reached only by a Kind outside the enumerators, since each case above returns.
    return py::none();
}

// Every statistic an engine class reports: its key, the column of the stat
// row it comes from and how the value is converted.
enum Stat : uint8_t {
    // The enumerators double as indices into STAT_KEYS, so both lists must keep the same order:
    // Step is 4 and selects the fifth entry, {"step", "step", I}. Insert a new statistic at the
    // same place in both.
    User, Status, LastErrMsg, WindowTime, Step, UseSystemTime, NumGroups, NumRows, NumMetrics, Metrics,
    TriggeringPattern, TriggeringInterval, Filters, SnapshotDir, SnapshotInterval, SnapshotMsgId,
    SnapshotTimestamp, GarbageSize, MemoryUsed, MemoryInUsed,
};

constexpr Kind T = Kind::Text, I = Kind::Integer, B = Kind::Boolean, V = Kind::Value, K = Kind::Keyword;

// The last two entries share the key memory_used but read different columns, memoryUsed and
// memoryInUsed. A class should list only one of them, because the later one would overwrite the
// earlier in the dictionary.
const StatKey STAT_KEYS[] = {
    {"user", "user", T},
    {"status", "status", T},
    {"last_err_msg", "lastErrMsg", T},
    {"window_time", "windowTime", T},
    {"step", "step", I},
    {"use_system_time", "useSystemTime", B},
    {"num_groups", "numGroups", I},
    {"num_rows", "numRows", I},
    {"num_metrics", "numMetrics", I},
    {"metrics", "metrics", T},
    {"triggering_pattern", "triggeringPattern", K},
    {"triggering_interval", "triggeringInterval", I},
    {"filters", "filters", T},
    {"snapshot_dir", "snapshotDir", T},
    {"snapshot_interval", "snapshotInterval", I},
    {"snapshot_msg_id", "snapshotMsgId", I},
    {"snapshot_timestamp", "snapshotTimestamp", V},
    {"garbage_size", "garbageSize", I},
    {"memory_used", "memoryUsed", I},
    {"memory_used", "memoryInUsed", I},
};
// MemoryInUsed is 19, so the table must have 20 entries. This compares the count only; the order
// still has to be matched by hand.
static_assert(sizeof(STAT_KEYS) / sizeof(STAT_KEYS[0]) == MemoryInUsed + 1, "one key per statistic");

// The statistics of each engine class, in the order of its dictionary.
const Stat FILTER_STATS[] = {User, Status, LastErrMsg, NumRows, Filters};
// Uses MemoryInUsed where the other lists with a memory figure use MemoryUsed; Python sees
// memory_used either way.
const Stat REACTIVE_STATS[] = {User,        Status,        LastErrMsg,       NumGroups,
                               NumRows,     NumMetrics,    SnapshotDir,      SnapshotInterval,
                               SnapshotMsgId, SnapshotTimestamp, MemoryInUsed};
const Stat TIME_SERIES_STATS[] = {User,        Status,        LastErrMsg,       WindowTime,
                                  Step,        UseSystemTime, NumGroups,        NumRows,
                                  NumMetrics,  Metrics,       SnapshotDir,      SnapshotInterval,
                                  SnapshotMsgId, SnapshotTimestamp, GarbageSize, MemoryUsed};
const Stat BROADCAST_STATS[] = {User,        Status,        LastErrMsg,       NumGroups,
                                NumRows,     NumMetrics,    Metrics,          SnapshotDir,
                                SnapshotInterval, SnapshotMsgId, SnapshotTimestamp, GarbageSize, MemoryUsed};
const Stat CROSS_SECTIONAL_STATS[] = {User,        Status,        LastErrMsg,        NumRows,
                                      NumMetrics,  Metrics,       TriggeringPattern, TriggeringInterval,
                                      SnapshotDir, SnapshotInterval, SnapshotMsgId,  SnapshotTimestamp, MemoryUsed};

// N is deduced from the array, so a list can grow without a separate length. The row is fetched
// once before the loop, so all values in one dictionary come from the same reading of the
// statistics.
template <size_t N>
py::dict statDict(const krv::ConstantSP& engine, const Stat (&stats)[N]) {
    krv::ConstantSP row = getStreamEngineStatRow(engine);
    py::dict out;
    for (Stat s : stats) {
        const StatKey& k = STAT_KEYS[s];
        out[k.key] = statValue(row->getMember(new krv::String(k.column)), k.kind);
    }
    return out;
}

}  // namespace

// ---- StreamEngine -----------------------------------------------------------------------------

std::string TervaneStreamingEngine::OperatorStr() const {
    // The reference check has to come first, because engineOf dereferences the value without
    // looking.
    const krv::ConstantSP& engine = checkValidReference(value());
    return engineTypeName(getEngineType()) + "(name=" + engineOf(engine).getEngineName() + ")";
}

std::string TervaneStreamingEngine::OperatorRepr() const { return OperatorStr(); }

// Looks for a Python override of the method and raises if there is none, as the base method is
// pure. The empty last macro argument stands for an empty parameter list.
EngineType PyTervaneStreamingEngine::getEngineType() const {
    PYBIND11_OVERRIDE_PURE(EngineType, TervaneStreamingEngine, getEngineType, );
}

py::dict PyTervaneStreamingEngine::getStat() const {
    PYBIND11_OVERRIDE_PURE(py::dict, TervaneStreamingEngine, getStat, );
}

py::dict TervaneStreamFilterEngine::getStat() const { return statDict(value(), FILTER_STATS); }
py::dict TervaneReactiveStateEngine::getStat() const { return statDict(value(), REACTIVE_STATS); }
py::dict TervaneTimeSeriesEngine::getStat() const { return statDict(value(), TIME_SERIES_STATS); }
py::dict TervaneStreamBroadcastEngine::getStat() const { return statDict(value(), BROADCAST_STATS); }
py::dict TervaneCrossSectionalEngine::getStat() const { return statDict(value(), CROSS_SECTIONAL_STATS); }

// Asks for the statistics anew on each call, picks the table stored under the engine's type name,
// then finds the row whose name column equals the engine's name. Both steps raise ProgrammingError
// when they find nothing.
krv::ConstantSP getStreamEngineStatRow(const krv::ConstantSP& engine) {
    std::vector<krv::ConstantSP> none;
    krv::ConstantSP stat = krv::OperatorImp::getStreamEngineStat(getCurrentHeap(), none);
    const krv::AbstractStreamEngine& e = engineOf(engine);
    krv::ConstantSP table = stat->getMember(new krv::String(e.getEngineType()));
    // The pointer is tested before the object it points to, and isTable must hold before the
    // static cast to Table below.
    if (table.isNull() || table->isNull() || !table->isTable()) throw BindProgrammingException("Engine is invalid.");
    krv::ConstantSP row = findRowByKey(table.staticCast<krv::Table>(), "name", e.getEngineName());
    if (row.isNull() || row->isNull()) throw BindProgrammingException("Engine has no stat.");
    return row;
}

// ---- creators and names --------------------------------------------------------------------

py::object wrapCrossSectionalEngine(const krv::ConstantSP& e) { return wrapWith<TervaneCrossSectionalEngine>(e); }
py::object wrapReactiveStateEngine(const krv::ConstantSP& e) { return wrapWith<TervaneReactiveStateEngine>(e); }
py::object wrapStreamBroadcastEngine(const krv::ConstantSP& e) { return wrapWith<TervaneStreamBroadcastEngine>(e); }
py::object wrapTimeSeriesEngine(const krv::ConstantSP& e) { return wrapWith<TervaneTimeSeriesEngine>(e); }
py::object wrapStreamFilterEngine(const krv::ConstantSP& e) { return wrapWith<TervaneStreamFilterEngine>(e); }

// An exact match on the type name wins; the matchers are tried only for names without a creator,
// and an engine nobody accepts raises RuntimeException.
py::object wrapStreamEngine(const krv::ConstantSP& engine) {
    const std::string& type = engineOf(engine).getEngineType();
    auto found = streamEngineCreators.find(type);
    if (found != streamEngineCreators.end()) return found->second(engine);
    // Order matters here: the first matcher that accepts decides, even if a later one would accept
    // too.
    for (const auto& pair : streamEngineMatchers)
        if (pair.first(engine)) return pair.second(engine);
    throw krv::RuntimeException("Unsupported StreamEngine: " + type);
}

// The index is checked on both sides because an enum can carry any int, and a negative one would
// otherwise read before the vector. The result refers to the table's own string, not a copy.
const std::string& engineTypeName(EngineType type) {
    int index = static_cast<int>(type);
    if (index < 0 || index >= static_cast<int>(engineTypeNames.size()))
        throw BindProgrammingException("Unrecongnized engine type.");
    return engineTypeNames[index];
}

// An unknown name gives ExtensionEngine and no error, so callers cannot tell a misspelt name from
// an extension engine.
EngineType engineTypeFromString(const std::string& name) {
    auto found = engineTypeByName.find(name);
    return found == engineTypeByName.end() ? ExtensionEngine : found->second;
}

py::object createEngine(EngineType type, const py::args& args, EngineFunctionLookup lookup) {
    // The filter is the one kind whose function does not follow the pattern; TimeSeriesEngine, for
    // example, gives "createTimeSeriesEngine".
    std::string name = type == StreamFilterEngine ? std::string("streamFilter") : "create" + engineTypeName(type);
    std::vector<krv::ConstantSP> values;
    values.reserve(args.size());
    // None becomes the engine's void constant and keeps its place, so the arguments after it do
    // not shift.
    for (py::handle a : args)
        values.push_back(a.is_none() ? converter::getVoidConstant() : converter::Converter::toConstant(a));
    krv::FunctionDefSP function = lookup ? lookup(name) : getCurrentSession()->getFunctionDef(name);
    if (function.isNull()) throw BindProgrammingException(name + " is not a function of this engine.");
    krv::Heap* heap = getCurrentHeap();
    krv::ConstantSP engine = interruptiblyInRuntimeHoldingGil([&] { return function->call(heap, values); });
    // The tests run in this order because each relies on the one before: non-null, then a table,
    // then the cast that reads the table type. Only a result that passes may reach
    // wrapStreamEngine, which downcasts unchecked.
    if (engine.isNull() || !engine->isTable() ||
        static_cast<const krv::Table&>(*engine).getTableType() != krv::STREAMENGINE)
        throw BindProgrammingException(name + " did not return a stream engine.");
    // The class follows the type the returned engine reports, not the requested `type`.
    return wrapStreamEngine(engine);
}

// ---- registration ------------------------------------------------------------------------

void registerStreamEngines(py::module_& m) {
    // The lambda leaves out the lookup parameter, so calls from Python use the current session's
    // functions.
    m.def(
        "_create_engine", [](EngineType type, py::args args) { return createEngine(type, args); },
        py::arg("engine_type"));

    py::enum_<EngineType>(m, "EngineType")
        .value("StreamBroadcastEngine", StreamBroadcastEngine)
        .value("TimeSeriesEngine", TimeSeriesEngine)
        .value("CrossSectionalEngine", CrossSectionalEngine)
        .value("ReactiveStateEngine", ReactiveStateEngine)
        .value("StreamFilterEngine", StreamFilterEngine)
        .value("ExtensionEngine", ExtensionEngine)
        .def_static("get_from_str", &engineTypeFromString, py::arg("name"));

    // pybind needs a base class registered before its subclasses, so TervaneTable must be
    // registered before this runs, and this class before the kinds below.
    py::class_<TervaneStreamingEngine, PyTervaneStreamingEngine, TervaneTable>(m, "StreamEngine")
        .def_property_readonly("stat", &TervaneStreamingEngine::getStat);

    // The tag is a null pointer that is never dereferenced; it only carries the class into the
    // generic lambda, where decltype recovers it.
    auto kind = [&m](auto* tag, const char* name) {
        using W = std::remove_pointer_t<decltype(tag)>;
        // No constructor is bound, so Python code gets instances from the wrapping functions and
        // cannot build them directly. The getter's unused argument is the class object that pybind
        // passes to a static property.
        py::class_<W, TervaneStreamingEngine>(m, name).def_property_readonly_static(
            "engine_type", [](py::object) { return W::ENGINE_TYPE; });
    };
    kind(static_cast<TervaneStreamBroadcastEngine*>(nullptr), "StreamBroadcastEngine");
    kind(static_cast<TervaneTimeSeriesEngine*>(nullptr), "TimeSeriesEngine");
    kind(static_cast<TervaneCrossSectionalEngine*>(nullptr), "CrossSectionalEngine");
    kind(static_cast<TervaneReactiveStateEngine*>(nullptr), "ReactiveStateEngine");
    kind(static_cast<TervaneStreamFilterEngine*>(nullptr), "StreamFilterEngine");
}

}  // namespace pybind_kalvero
