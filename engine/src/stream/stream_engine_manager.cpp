/*
 * Feeds messages into stream engines and keeps the registry that finds engines by name. A
 * table-style append is first turned into one table message and then goes through feed, which
 * refuses dropped engines and nested entry, runs the engine's appendMsg and records the outcome
 * for the status getters. To readers an engine looks like a table whose rows and columns are those
 * of its dummy table. Removal takes an engine out of the registry, marks it dropped and only then
 * finalizes it, so a holder of an old reference gets an error from feed.
 */
#include "krv/stream_engine.h"

#include <algorithm>
#include <exception>
#include <vector>

#include "krv/exceptions.h"
#include "krv/util.h"
#include "krv/vector.h"

namespace krv {

AbstractStreamEngine::AbstractStreamEngine(const std::string& engineType, const std::string& engineName,
                                           const std::string& creatorUser, const TableSP& dummyTable)
    : engineType_(engineType), engineName_(engineName), creatorUser_(creatorUser), dummyTable_(dummyTable) {
    // The table accessors below use dummyTable_ without checking it, so a null one has to be
    // refused here.
    if (dummyTable_.isNull()) throw RuntimeException("A stream engine needs a dummy table.");
    setName(engineName);
}

AbstractStreamEngine::~AbstractStreamEngine() = default;

// Stands in for engines that don't override it; called through feed, the throw also puts the
// engine in ERROR status.
void AbstractStreamEngine::appendMsg(const ConstantSP&, int) {
    throw RuntimeException("The engine " + engineName_ + " does not accept messages.");
}

void AbstractStreamEngine::initEngineStat() { createTime_ = Util::getEpochTime(); }

namespace {

// The engines whose append runs on this thread, the innermost last.
thread_local std::vector<const AbstractStreamEngine*> feeding;

}  // namespace

// If A feeds B and B feeds A, the list is [A, B] when A is entered again: its last entry is B, so
// the circle is reported. With [A] alone the engine appended to itself. The throw comes before the
// push, so a refused entry leaves the list as it was. The list is per thread: another thread's
// message to the same engine is not refused here.
AbstractStreamEngine::MessageScope::MessageScope(const AbstractStreamEngine& engine) {
    if (std::find(feeding.begin(), feeding.end(), &engine) != feeding.end()) {
        throw RuntimeException("Can't append to the stream engine " + engine.getEngineName() +
                               " while it processes a batch: " +
                               (feeding.back() == &engine
                                    ? std::string("a metric of the engine appended to the engine itself.")
                                    : std::string("an engine its outputs feed appended back to it (a circle of "
                                                  "engines through their outputs).")));
    }
    feeding.push_back(&engine);
}

// Pops the last entry without looking at it, so scopes must end in the reverse order of their
// start, on the thread that made them.
AbstractStreamEngine::MessageScope::~MessageScope() { feeding.pop_back(); }

void AbstractStreamEngine::feed(const ConstantSP& msg, int code) {
    // This refusal and the scope's are outside the try, so they leave the engine's recorded status
    // unchanged.
    if (isDropped()) throw RuntimeException("The stream engine " + engineName_ + " has been dropped.");
    MessageScope scope(*this);
    try {
        // Runs without statusMutex_, so other threads can read the status during a long batch.
        appendMsg(msg, code);
    } catch (const std::exception& e) {
        // What a failed message left in the state is held as well.
        noteHeld();
        LockGuard<Mutex> guard(&statusMutex_);
        failed_ = true;
        lastErrMsg_ = e.what();
        throw;
    }
    noteHeld();
    LockGuard<Mutex> guard(&statusMutex_);
    // Only the flag is reset: after a success getStatus gives OK while getLastErrorMessage still
    // gives the last failure.
    failed_ = false;
}

void AbstractStreamEngine::markDropped() {
    {
        LockGuard<Mutex> guard(&statusMutex_);
        dropped_ = true;
    }
    // A dropped engine's state is let go (finalize, then its last reference).
    noteHeld();
}

bool AbstractStreamEngine::isDropped() const {
    LockGuard<Mutex> guard(&statusMutex_);
    return dropped_;
}

std::string AbstractStreamEngine::getStatus() const {
    LockGuard<Mutex> guard(&statusMutex_);
    return failed_ ? "ERROR" : "OK";
}

// Returns a copy made under the lock, since a failing feed on another thread may be rewriting the
// string.
std::string AbstractStreamEngine::getLastErrorMessage() const {
    LockGuard<Mutex> guard(&statusMutex_);
    return lastErrMsg_;
}

INDEX AbstractStreamEngine::rows() const { return dummyTable_->rows(); }
INDEX AbstractStreamEngine::columns() const { return dummyTable_->columns(); }
ConstantSP AbstractStreamEngine::getColumn(INDEX index) const {
    ConstantSP column = dummyTable_->getColumn(index);
    linkColumn(*column);
    return column;
}
const std::string& AbstractStreamEngine::getColumnName(INDEX index) const { return dummyTable_->getColumnName(index); }
DATA_TYPE AbstractStreamEngine::getColumnType(INDEX index) const { return dummyTable_->getColumnType(index); }
int AbstractStreamEngine::getColumnExtraParam(INDEX index) const { return dummyTable_->getColumnExtraParam(index); }
INDEX AbstractStreamEngine::getColumnIndex(const std::string& name) const { return dummyTable_->getColumnIndex(name); }

// Exceptions from building the table or from feed become errMsg and false, with insertedRows left
// at 0. A false result doesn't prove the engine unchanged, as a failed message may have left
// something in its state.
bool AbstractStreamEngine::append(std::vector<ConstantSP>& values, INDEX& insertedRows, std::string& errMsg) {
    insertedRows = 0;
    ConstantSP msg;
    // A lone table is passed on as it is, without comparing its columns to the dummy table's. A
    // lone value of another kind counts as the single column of a one-column engine.
    if (values.size() == 1 && !values[0].isNull() && values[0]->isTable()) {
        msg = values[0];
    } else {
        // One value per column of the table face.
        std::vector<std::string> names;
        INDEX n = dummyTable_->columns();
        if (static_cast<INDEX>(values.size()) != n) {
            errMsg = "The number of columns appended to " + engineName_ + " must be " + std::to_string(n) + ".";
            return false;
        }
        std::vector<ConstantSP> columns;
        for (INDEX i = 0; i < n; ++i) {
            names.push_back(dummyTable_->getColumnName(i));
            const ConstantSP& v = values[i];
            if (!v.isNull() && v->isScalar()) {
                // A scalar is a one-row column.
                VectorSP col = Util::createVector(v->getType(), 0, 1, true, v->getExtraParamForType());
                if (col.isNull() || !col->append(v)) {
                    errMsg = "The value for column " + names.back() + " cannot be appended to " + engineName_ + ".";
                    return false;
                }
                columns.push_back(col);
            } else {
                columns.push_back(v);
            }
        }
        try {
            msg = Util::createTable(names, columns);
            if (msg.isNull()) {
                errMsg = "The values appended to " + engineName_ + " do not form a table.";
                return false;
            }
        } catch (const std::exception& e) {
            errMsg = e.what();
            return false;
        }
    }
    try {
        feed(msg, 1);
    } catch (const std::exception& e) {
        errMsg = e.what();
        return false;
    }
    // Counts the rows handed to the engine, not the rows it put out.
    insertedRows = msg->rows();
    return true;
}

void AbstractStreamEngine::clear() { throw RuntimeException("A stream engine cannot be cleared."); }

void AbstractStreamEngine::sortBy(Heap*, const ConstantSP&, const ConstantSP&) {
    throw RuntimeException("A stream engine cannot be sorted.");
}

TableSP AbstractStreamEngine::getInstance(INDEX capacity) const { return dummyTable_->getInstance(capacity); }

StreamEngineManager& StreamEngineManager::instance() {
    // Never destroyed: engines may be removed from other statics' destructors.
    static StreamEngineManager* inst = new StreamEngineManager();
    return *inst;
}

// The reference is copied under the lock, so the engine stays alive for the caller even if it is
// removed right after; an unknown name gives a null reference.
StreamEngineSP StreamEngineManager::find(const std::string& name) const {
    LockGuard<Mutex> guard(&mutex_);
    auto it = engines_.find(name);
    return it == engines_.end() ? StreamEngineSP() : it->second;
}

bool StreamEngineManager::insert(const StreamEngineSP& engine) {
    if (engine.isNull()) return false;
    LockGuard<Mutex> guard(&mutex_);
    // emplace keeps the engine already held under a name and gives false for the second one.
    // Lookup and insertion share one lock, so of two threads creating the same name only one
    // succeeds.
    return engines_.emplace(engine->getEngineName(), engine).second;
}

bool StreamEngineManager::remove(const std::string& name) { return remove(name, nullptr); }

bool StreamEngineManager::remove(const std::string& name,
                                 const std::function<void(const AbstractStreamEngine&)>& allow) {
    StreamEngineSP engine;
    {
        LockGuard<Mutex> guard(&mutex_);
        auto it = engines_.find(name);
        if (it == engines_.end()) return false;
        // Runs under the lock, so the engine approved is the one erased; if it throws, the
        // registry is unchanged.
        if (allow) allow(*it->second);
        // Taken before the erase, which gives up the map's reference and could otherwise destroy
        // the engine before it is finalized.
        engine = it->second;
        engines_.erase(it);
    }
    // Marked first, so feed already refuses new messages when finalize starts. If finalize throws,
    // the engine is still out of the registry.
    engine->markDropped();
    engine->finalize();
    return true;
}

size_t StreamEngineManager::removeAll() {
    std::map<std::string, StreamEngineSP> engines;
    {
        LockGuard<Mutex> guard(&mutex_);
        // The swap empties the registry in one step; an engine inserted from here on is not
        // touched by this call.
        engines.swap(engines_);
    }
    // Every engine is finalized even when one of them fails; the first
    // failure is reported once all have been.
    std::exception_ptr failure;
    for (auto& kv : engines) {
        // Marked one by one in name order, so an engine later in the order can still accept what
        // an earlier one's finalize sends it.
        kv.second->markDropped();
        try {
            kv.second->finalize();
        } catch (...) {
            if (!failure) failure = std::current_exception();
        }
    }
    if (failure) std::rethrow_exception(failure);
    return engines.size();
}

std::vector<std::string> StreamEngineManager::getNames() const {
    LockGuard<Mutex> guard(&mutex_);
    std::vector<std::string> names;
    names.reserve(engines_.size());
    for (const auto& kv : engines_) names.push_back(kv.first);
    return names;
}

// A snapshot whose references keep the engines alive; one of them may be dropped before the caller
// gets to it.
std::vector<StreamEngineSP> StreamEngineManager::getEngines() const {
    LockGuard<Mutex> guard(&mutex_);
    std::vector<StreamEngineSP> engines;
    engines.reserve(engines_.size());
    for (const auto& kv : engines_) engines.push_back(kv.second);
    return engines;
}

}  // namespace krv
