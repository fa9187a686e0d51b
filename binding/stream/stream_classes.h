// The Python classes over stream tables, their property records, topics,
// subscription helpers and subscription statistics.
#pragma once

#include <memory>
#include <string>

#include "core/pybind.h"
#include "krv/constant.h"
#include "krv/table.h"
#include "values/containers.h"

namespace pybind_kalvero {

// Python "StreamTable": a Table over an engine stream table.
class TervaneStreamingTable : public TervaneTable {
public:
    explicit TervaneStreamingTable(krv::ConstantSP value) : TervaneTable(std::move(value)) {}
    ~TervaneStreamingTable() override = default;
    std::string OperatorRepr() const override;
};

// Python "StreamTableInfo": the table's properties when read.
struct StreamTableProperty {
    std::string name;
    bool shared = false;
    bool persisted = false;
    bool cachePurgeEnabled = false;
    std::string filterColumn;
    std::string timestampColumn;
    long long cacheSize = 0;
    std::string cachePurgeTimeColumn;
    krv::ConstantSP cachePurgeInterval;
    krv::ConstantSP cacheRetentionTime;
    long long columns = 0;
    long long rowsInMemory = 0;
    long long totalRows = 0;
    long long memoryUsed = 0;
};

// Python "PersistenceMetaInfo": the persistence settings when read.
struct PersistenceMetaInfo {
    long long sizeInMemory = 0;
    bool asynWrite = false;
    long long totalSize = 0;
    bool compress = false;
    long long memoryOffset = 0;
    long long sizeOnDisk = 0;
    long long retentionMinutes = 0;
    std::string persistenceDir;
    long long hashValue = 0;
    long long diskOffset = 0;
};

// Python "Topic": node, table and action of one subscription.
class TervaneTopic {
public:
    std::string nodeAlias;
    std::string tableName;
    std::string actionName;
    // The runtime's stop count (runtimeStops) when submit made the
    // subscription; -1 for a topic made from its parts, which names whatever
    // subscription holds it now.
    long long run = -1;

    // Takes the process's node alias when the node is empty.
    void fillNodeAlias();
    // ProgrammingError when the subscription this topic was made for ended
    // with a stop of the runtime: a subscription of the same topic made since
    // is another one, and stays as it is.
    void checkCurrentRun() const;
    static std::string toString(const std::string& node, const std::string& table, const std::string& action);
    std::string toString() const { return toString(nodeAlias, tableName, actionName); }
    static TervaneTopic getWithTopic(const std::string& topic);
};

// Python "TopicInfo": a copy of a Topic's three parts.
struct TervaneTopicInfo {
    std::string nodeAlias;
    std::string tableName;
    std::string actionName;
};

// Python "SubscriptionStat": one row of the subscription-worker statistics.
class TervaneSubscribeStat {
public:
    explicit TervaneSubscribeStat(krv::ConstantSP row) : row(std::move(row)) {}
    krv::ConstantSP member(const char* key) const;
    krv::ConstantSP row;
};

// Python "SubscriptionHelper": the arguments of one subscription.
class TervaneSubscribeHelper {
public:
    krv::ConstantSP server;
    krv::TableSP table;
    std::string tableName;
    std::string actionName;
    krv::ConstantSP handler;
    long long offset = -1;
    bool msgAsTable = false;
    long long batchSize = 0;
    long long throttle = 1;
    long long hash = -1;
    bool reconnect = false;
    krv::ConstantSP filter;
    bool persistOffset = false;
    bool timeTrigger = false;
    bool handlerNeedMsgId = false;
    std::string userId;
    std::string password;
    bool udp = false;

    static TervaneSubscribeHelper* fromTable(const krv::ConstantSP& table, const std::string& actionName,
                                             pybind11::handle handler, const pybind11::dict& options);
    static TervaneSubscribeHelper* fromConnection(pybind11::handle server, const std::string& tableName,
                                                  const std::string& actionName, pybind11::handle handler,
                                                  const pybind11::dict& options);
    static krv::ConstantSP checkHandler(pybind11::handle handler);
    void checkFilter(pybind11::handle value);
    void setOptions(const pybind11::dict& options);
    // The throttle given in seconds, truncated toward zero; ProgrammingError
    // for a NaN, an infinity or a value outside the 64-bit range.
    static long long throttleOf(double seconds);
    TervaneTopic submit() const;
};

void registerStreamTableFunctions(pybind11::module_& m);   // items 1-2
void registerSubscribeFunctions(pybind11::module_& m);     // items 3-4
void registerStreamTableRecords(pybind11::module_& m);     // items 5-6
void registerStreamTableClass(pybind11::module_& m);       // item 7
void registerSubscriptionClasses(pybind11::module_& m);    // items 8-11

}  // namespace pybind_kalvero
