// Stream engines: named engines that are also tables, and the process-wide
// registry that finds them by name.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "krv/mutex.h"
#include "krv/table.h"

namespace krv {

// One engine's statistics: column name -> value. Columns an engine leaves out
// read as nulls of their type (see OperatorImp::getStreamEngineStat).
using StreamEngineStat = std::unordered_map<std::string, ConstantSP>;

// A stream engine receives messages through its table face: appending rows to
// it hands them to appendMsg. The table face (column names and types) is the
// engine's dummy table; reads of the engine as a table read that table.
class AbstractStreamEngine : public Table {
public:
    AbstractStreamEngine(const std::string& engineType, const std::string& engineName,
                         const std::string& creatorUser, const TableSP& dummyTable);
    ~AbstractStreamEngine() override;

    const std::string& getEngineName() const { return engineName_; }
    const std::string& getEngineType() const { return engineType_; }
    const std::string& getEngineCreator() const { return creatorUser_; }
    const TableSP& getDummyTable() const { return dummyTable_; }
    // Epoch milliseconds of the last initEngineStat(); 0 before.
    long long getCreateTime() const { return createTime_; }

    // Releases what the engine holds; called once when the engine is removed.
    virtual void finalize() {}
    // Feeds one message (usually a table); `code` is the message kind.
    virtual void appendMsg(const ConstantSP& msg, int code);
    virtual void initEngineStat();

    // Feeds one message through appendMsg and keeps the status record: a
    // failure sets "ERROR" and its text (then rethrows), a success sets "OK".
    // A dropped engine refuses every message, naming itself.
    void feed(const ConstantSP& msg, int code);
    // A message of the engine under way on this thread, for the scope's
    // life: one that starts while the engine's own message runs below it on
    // this thread (a metric, condition or output handler appended to it, or
    // an engine its outputs feed did) is refused as it starts, before
    // anything of it is taken; it would wait for that message to end. feed
    // holds one.
    class MessageScope {
    public:
        explicit MessageScope(const AbstractStreamEngine& engine);
        ~MessageScope();
        MessageScope(const MessageScope&) = delete;
        MessageScope& operator=(const MessageScope&) = delete;
    };
    // Marks the engine dropped; called by the registry before finalize.
    void markDropped();
    bool isDropped() const;
    // "OK", or "ERROR" after a failed message; the last failure's text.
    std::string getStatus() const;
    std::string getLastErrorMessage() const;

    // The statistics of the engine's kind: fills the columns the kind reports
    // beyond "name", "user", "status" and "lastErrMsg", which the caller fills.
    virtual void fillStat(StreamEngineStat& stat) const { (void)stat; }

    // ---- table face ------------------------------------------------------------
    TABLE_TYPE getTableType() const override { return STREAMENGINE; }
    INDEX rows() const override;
    INDEX columns() const override;
    ConstantSP getColumn(INDEX index) const override;
    using Table::getColumn;
    const std::string& getColumnName(INDEX index) const override;
    DATA_TYPE getColumnType(INDEX index) const override;
    int getColumnExtraParam(INDEX index) const override;
    INDEX getColumnIndex(const std::string& name) const override;
    // Rows appended to the engine become one message table (code 1).
    bool append(std::vector<ConstantSP>& values, INDEX& insertedRows, std::string& errMsg) override;
    void clear() override;
    void sortBy(Heap* heap, const ConstantSP& key, const ConstantSP& ascending) override;
    TableSP getInstance(INDEX capacity) const override;

private:
    std::string engineType_;
    std::string engineName_;
    std::string creatorUser_;
    TableSP dummyTable_;
    long long createTime_ = 0;
    mutable Mutex statusMutex_;
    bool failed_ = false;
    bool dropped_ = false;
    std::string lastErrMsg_;
};

using StreamEngineSP = ObjectPtr<AbstractStreamEngine>;

// The registry of named stream engines. Thread-safe.
class StreamEngineManager {
public:
    static StreamEngineManager& instance();

    // The engine of that name, or null.
    StreamEngineSP find(const std::string& name) const;
    // False (and nothing changes) when the name is taken.
    bool insert(const StreamEngineSP& engine);
    // Removes the engine of that name and finalizes it; false when there is none.
    // The engine is finalized after the registry lock is released, so finalize
    // may call back into the registry.
    bool remove(const std::string& name);
    // remove, once `allow` (run under the registry lock, with the engine of
    // that name) returned: it refuses by throwing, and the engine stays.
    bool remove(const std::string& name, const std::function<void(const AbstractStreamEngine&)>& allow);
    // Removes and finalizes every engine (the runtime's stop); returns how
    // many there were. Engines registered while it runs stay.
    size_t removeAll();
    std::vector<std::string> getNames() const;
    // Every registered engine, in name order.
    std::vector<StreamEngineSP> getEngines() const;

private:
    StreamEngineManager() = default;
    mutable Mutex mutex_;
    std::map<std::string, StreamEngineSP> engines_;
};

}  // namespace krv
