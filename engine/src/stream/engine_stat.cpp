// getStreamEngineStat, createExtensionEngine and the built-in entries of the
// stream engines.
#include "krv/dictionary.h"
#include "krv/exceptions.h"
#include "krv/operator_imp.h"
#include "krv/scalar.h"
#include "krv/stream/engines.h"
#include "krv/util.h"
#include "krv/vector.h"
#include "runtime/builtin_table.h"
#include "stream/engine_support.h"

namespace krv {
namespace stream {

// Registers the stream engine functions as built-ins and answers getStreamEngineStat with a
// dictionary of one table per engine kind. A static list gives each kind its columns; the engines
// of that kind are picked by their type text, each fills a map of named values, and the values are
// placed by column name. The column names here and the keys the engines write in fillStat must
// therefore agree. Engines are asked one after another, so the rows do not show a single moment.
const char* const REACTIVE_STATE_ENGINE_TYPE = "ReactiveStreamEngine";

// Registered below for 0 to 128 arguments, so a script that calls it gets this message.
ConstantSP createExtensionEngine(Heap*, std::vector<ConstantSP>&) {
    throw RuntimeException("createExtensionEngine: extension engines are not supported by this engine.");
}

namespace {

struct StatColumn {
    const char* name;
    DATA_TYPE type;
};

struct StatKind {
    const char* type;
    std::vector<StatColumn> columns;
};

// The columns each kind reports, after name, user, status and lastErrMsg.
const std::vector<StatKind>& statKinds() {
    static const std::vector<StatColumn> snapshot = {{"snapshotDir", DT_STRING},
                                                     {"snapshotInterval", DT_LONG},
                                                     {"snapshotMsgId", DT_LONG},
                                                     {"snapshotTimestamp", DT_TIMESTAMP}};
    // Joins a kind's leading columns, the snapshot columns and its closing ones, in that order.
    // The cross-sectional kind gets 5 + 4 + 1 = 10, so its table has 14 columns with the four
    // common ones.
    auto with = [](std::vector<StatColumn> a, const std::vector<StatColumn>& b, std::vector<StatColumn> c) {
        a.insert(a.end(), b.begin(), b.end());
        a.insert(a.end(), c.begin(), c.end());
        return a;
    };
    static const std::vector<StatKind> kinds = {
        {TIME_SERIES_ENGINE_TYPE,
         with({{"windowTime", DT_STRING},
               {"step", DT_LONG},
               {"useSystemTime", DT_BOOL},
               {"numGroups", DT_LONG},
               {"numRows", DT_LONG},
               {"numMetrics", DT_LONG},
               {"metrics", DT_STRING}},
              snapshot, {{"garbageSize", DT_LONG}, {"memoryUsed", DT_LONG}, {"numLateRows", DT_LONG}})},
        {CROSS_SECTIONAL_ENGINE_TYPE,
         with({{"numRows", DT_LONG},
               {"numMetrics", DT_LONG},
               {"metrics", DT_STRING},
               {"triggeringPattern", DT_STRING},
               {"triggeringInterval", DT_LONG}},
              snapshot, {{"memoryUsed", DT_LONG}})},
        {BROADCAST_ENGINE_TYPE,
         with({{"numGroups", DT_LONG}, {"numRows", DT_LONG}, {"numMetrics", DT_LONG}, {"metrics", DT_STRING}},
              snapshot, {{"garbageSize", DT_LONG}, {"memoryUsed", DT_LONG}})},
        {STREAM_FILTER_ENGINE_TYPE, {{"numRows", DT_LONG}, {"filters", DT_STRING}}},
        {REACTIVE_STATE_ENGINE_TYPE,
         with({{"numGroups", DT_LONG}, {"numRows", DT_LONG}, {"numMetrics", DT_LONG}}, snapshot,
              {{"memoryInUsed", DT_LONG}})},
    };
    return kinds;
}

TableSP statTable(const StatKind& kind, const std::vector<StreamEngineSP>& engines) {
    std::vector<std::string> names = {"name", "user", "status", "lastErrMsg"};
    std::vector<DATA_TYPE> types = {DT_STRING, DT_STRING, DT_STRING, DT_STRING};
    for (const StatColumn& c : kind.columns) {
        names.push_back(c.name);
        types.push_back(c.type);
    }
    // Plain pointers: the caller's `engines` keeps the engines alive while the table is built.
    std::vector<const AbstractStreamEngine*> rows;
    for (const StreamEngineSP& e : engines)
        if (e->getEngineType() == kind.type) rows.push_back(e.get());
    // With no engine of the kind, n is 0 and the table still has its typed columns, without rows.
    INDEX n = static_cast<INDEX>(rows.size());
    std::vector<ConstantSP> columns;
    for (DATA_TYPE t : types) columns.push_back(Util::createVector(t, n));
    for (INDEX r = 0; r < n; ++r) {
        const AbstractStreamEngine& e = *rows[r];
        // A new map for each engine, so a value one engine leaves out is not taken from the row
        // before.
        StreamEngineStat stat;
        e.fillStat(stat);
        columns[0]->setString(r, e.getEngineName());
        columns[1]->setString(r, e.getEngineCreator());
        columns[2]->setString(r, e.getStatus());
        columns[3]->setString(r, e.getLastErrorMessage());
        // Columns 0 to 3 were set above from the engine itself; from 4 on, names, types and
        // columns share one index.
        for (size_t c = 4; c < names.size(); ++c) {
            auto found = stat.find(names[c]);
            // An engine may leave a column out: the cross-sectional one gives triggeringInterval
            // only for keyCount, so other patterns show a null there.
            if (found == stat.end() || found->second.isNull() || found->second->isNull()) {
                if (types[c] == DT_STRING) columns[c]->setString(r, "");
                else columns[c]->setNull(r);
            } else {
                columns[c]->set(r, found->second);
            }
        }
    }
    return Util::createTable(names, columns);
}

// The flag exists for its initializer, which registers the entries while the program's static
// objects are set up.
const bool registeredEngineStat = [] {
    const lib::BuiltinEntry entries[] = {
        {"createTimeSeriesEngine", &createTimeSeriesEngine, 7, 10},
        {"createCrossSectionalEngine", &createCrossSectionalEngine, 5, 7},
        {"createStreamBroadcastEngine", &createStreamBroadcastEngine, 3, 3},
        {"streamFilter", &streamFilter, 3, 3},
        {"createExtensionEngine", &createExtensionEngine, 0, 128},
        {"getStreamEngineStat", &OperatorImp::getStreamEngineStat, 0, 0},
    };
    lib::registerBuiltins(entries);
    return true;
}();

}  // namespace
}  // namespace stream

ConstantSP OperatorImp::getStreamEngineStat(Heap*, std::vector<ConstantSP>&) {
    // The list is taken once, so every table is built from the same engines, and one whose type
    // matches no kind appears in none.
    std::vector<StreamEngineSP> engines = StreamEngineManager::instance().getEngines();
    DictionarySP result = Util::createDictionary(DT_STRING, SymbolBaseSP(), DT_ANY, SymbolBaseSP());
    for (const stream::StatKind& kind : stream::statKinds())
        result->set(new String(kind.type), ConstantSP(stream::statTable(kind, engines)));
    return result;
}

}  // namespace krv
