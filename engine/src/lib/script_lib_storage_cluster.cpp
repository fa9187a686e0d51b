// Storage built-ins whose work needs a cluster of nodes (distributed file
// system tablets and chunks, volumes, replica recovery, compaction and
// caches of storage engines this engine does not have). They are bound so
// scripts that name them get a clear error instead of an unknown function.
//
// remoteRunWithCompression and remoteRunCompatible are remoteRun: how the
// bytes travel does not change what the node runs or answers.
#include <string>
#include <utility>

#include "krv/exceptions.h"
#include "krv/operator_imp.h"
#include "runtime/builtin_table.h"

namespace krv {
namespace lib {
namespace {

constexpr const char* CLUSTER_ONLY[] = {
    "addVolumes",
    "getChunkPath",
    "getChunksMeta",
    "getTablet",
    "getTabletsMeta",
    "moveHotDataToColdVolume",
    "getRecoveryTaskStatus",
    "triggerTSDBCompaction",
    "getTSDBCompactionTaskStatus",
    "getPKEYCompactionTaskStatus",
    "clearAllIOTDBLatestKeyCache",
    "clearAllIOTDBStaticTableCache",
    "clearAllTSDBSymbolBaseCache",
    "flushOLAPCache",
    "flushTSDBCache",
    "getOLAPCacheEngineStat",
    "getOLAPCachedSymbolBaseMemSize",
    "getTSDBCachedSymbolBaseMemSize",
    "getTSDBTableIndexCacheStatus",
    "getLevelFileIndexCacheStatus",
    "getTSDBDataStat",
    "getTSDBMetaData",
    "getPKEYMetaData",
    "enableTSDBAsyncSorting",
    "disableTSDBAsyncSorting",
    "enableActivePartition",
    "disableActivePartition",
};
constexpr size_t CLUSTER_ONLY_COUNT = sizeof(CLUSTER_ONLY) / sizeof(CLUSTER_ONLY[0]);

template <size_t I>
ConstantSP clusterOnly(Heap*, std::vector<ConstantSP>&) {
    throw RuntimeException(std::string(CLUSTER_ONLY[I]) + " needs a cluster of nodes; this engine runs as one node.");
}

template <size_t... I>
bool registerClusterOnly(std::index_sequence<I...>) {
    static const BuiltinEntry entries[] = {{CLUSTER_ONLY[I], &clusterOnly<I>, 0, 64}...};
    return registerBuiltins(entries);
}

const bool registeredStorageCluster = [] {
    registerClusterOnly(std::make_index_sequence<CLUSTER_ONLY_COUNT>());
    static const BuiltinEntry entries[] = {
        {"remoteRunWithCompression", &OperatorImp::remoteRun, 0, 128},  // remoteRun
        {"remoteRunCompatible", &OperatorImp::remoteRun, 0, 128},       // remoteRun
    };
    return registerBuiltins(entries);
}();

}  // namespace
}  // namespace lib
}  // namespace krv
