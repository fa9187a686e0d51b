// Pieces shared by the built-in stream engines: argument readers, metric
// evaluation, group keys and delivery of output rows.
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "krv/session.h"
#include "krv/stream_engine.h"
#include "krv/table.h"
#include "krv/table_lock.h"

namespace krv {
namespace stream {

// Absent argument: an empty pointer, the nothing value or a VOID value.
bool isAbsent(const ConstantSP& value);
std::string engineNameArg(const ConstantSP& value, const std::string& fn);
TableSP tableArg(const ConstantSP& value, const std::string& fn, const std::string& what);
// A positive integral scalar.
long long positiveArg(const ConstantSP& value, const std::string& fn, const std::string& what);
// One column name or a vector of names, each a column of `table`.
std::vector<std::string> columnsArg(const ConstantSP& value, const TableSP& table, const std::string& fn,
                                    const std::string& what);
// One CODE value or an ANY vector of CODE values.
std::vector<ConstantSP> metricsArg(const ConstantSP& value, const std::string& fn);
std::string metricsText(const std::vector<ConstantSP>& metrics);
// The user of the heap's session ("admin" without one).
std::string creatorOf(Heap* heap);
// Registers the engine; a taken name is refused.
void registerEngine(AbstractStreamEngine* engine, const std::string& fn);
// The message must be a table of the dummy table's column count.
TableSP messageTable(const ConstantSP& msg, const AbstractStreamEngine& engine);
// Refuses an append made while this thread runs a batch of the engine (a
// metric, condition or handler called under the engine's lock appends to the
// engine itself): the batch under way is left whole.
void refuseNestedAppend(const GraphMutex& engineMutex, const AbstractStreamEngine& engine);

// Copies into `own` (an engine's own heap) the script functions of the
// session of `maker` that the codes name, and those they call in turn, as
// they are now. A function the codes call (with `checkCodeCallees`), or a
// copied script function calls by name, that is defined nowhere is refused
// here (RuntimeException naming `fn`), not when it is first evaluated.
void takeFunctions(Heap* own, Heap* maker, const std::vector<ConstantSP>& codes, const std::string& fn,
                   bool checkCodeCallees = true);

// Evaluates CODE values with a table's columns as variables, in a session of
// its own so that nothing of the caller's session is read or changed.
class MetricRunner {
public:
    explicit MetricRunner(std::vector<ConstantSP> metrics);
    // The script functions the codes (metrics and `others`) name, and those
    // they call in turn, are taken from the session of `maker` as they are
    // now; a code that calls a function defined nowhere is refused here
    // (RuntimeException naming `fn`), not when it is first evaluated.
    MetricRunner(std::vector<ConstantSP> metrics, Heap* maker, const std::string& fn,
                 const std::vector<ConstantSP>& others = {});
    // One scalar per metric; a metric that gives more than one value is refused.
    std::vector<ConstantSP> aggregate(const TableSP& rows, const std::string& engineName);
    // The value of one code over the rows (a filter condition, say).
    ConstantSP evaluate(const ConstantSP& code, const TableSP& rows);
    size_t size() const { return metrics_.size(); }
    const std::vector<ConstantSP>& metrics() const { return metrics_; }

private:
    void bind(const TableSP& rows);
    std::vector<ConstantSP> metrics_;
    std::unique_ptr<Session> session_;
};

// Group keys: the key columns' texts of one row joined into one text,
// each part after its length when there are several.
std::string groupKey(const std::vector<ConstantSP>& keyColumns, INDEX row);

// An empty in-memory table of the table's column names and types.
TableSP emptyLike(const TableSP& table);

// Rows of `table` at `positions`.
TableSP takeRows(const TableSP& table, const std::vector<INDEX>& positions);

// Output rows collected under the engine's lock and written after it: one
// scalar per output column and row.
class RowBuffer {
public:
    void add(std::vector<ConstantSP> row) { rows_.push_back(std::move(row)); }
    bool empty() const { return rows_.empty(); }
    size_t size() const { return rows_.size(); }
    // A table of the output's column names and types; values convert to them.
    TableSP toTable(const TableSP& output) const;

private:
    std::vector<std::vector<ConstantSP>> rows_;
};

// Appends rows to a table under its lock, or calls a function with them.
// Refusals throw RuntimeException with the target's error text.
void deliver(Heap* heap, const ConstantSP& target, const TableSP& rows);

// The outputs of an engine written in the order it computed them. Sessions
// feed an engine at once: each computes under the engine's lock and writes
// after it (so that no engine lock is held while the output table's lock is
// waited for), and the writes would otherwise race. A computed output takes
// a turn under the engine's lock; its write waits for the turns before it,
// entered in the graph of waits with the host's lock (the GIL) let go
// meanwhile (see TurnQueue), and passes the turn on however it ended. A write
// ends (its wait for its turn or for the output table's lock fails at a
// cycle or an interrupt), so every turn comes.
class OutputTurns {
public:
    // Under the engine's lock, for an output that will be written.
    long long take() { return queue_.take(); }
    // Runs `write` in turn `turn`, then lets the next turn go.
    template <class Write>
    void inTurn(long long turn, Write write) {
        queue_.begin(turn);
        struct Next {
            TurnQueue& queue;
            ~Next() { queue.end(); }
        } next{queue_};
        write();
    }

private:
    TurnQueue queue_;
};

// The batch an engine computed last, for its take-back. An engine computes
// a batch under its lock and writes the outputs after it; when the write is
// refused (an output table refused the rows: an engine the outputs feed
// refused them, one that appended back to this engine among them, or the
// write's wait ended at a cycle or an interrupt), the append fails whole:
// the batch is taken back if no other batch was computed on it since.
class LastBatch {
public:
    // Under the engine's lock, once a batch is computed: its number.
    long long computed() { return ++last_; }
    // Under the engine's lock: no batch computed so far can be taken back
    // (the state it changed was let go).
    void forget() { ++last_; }
    // Under the engine's lock: whether `batch` is still the last computed
    // (and not taken back already); it is taken back once.
    bool takeBack(long long batch) {
        if (batch != last_) return false;
        ++last_;
        return true;
    }

private:
    long long last_ = 0;
};

// Runs `undo` under the engine's lock for the take-back of what a failed
// write's batch changed. The wait for the lock ends at a cycle or an
// interrupt like any other; the batch then stays (a thread that holds the
// lock computes, most often, a batch on it, after which it could not be
// taken back anyway).
template <class Undo>
void underLockIfItComes(GraphMutex& mutex, Undo undo) {
    try {
        mutex.lock();
    } catch (const std::exception&) {
        return;
    }
    LockGuard<GraphMutex> guard(nullptr, false);
    guard.adopt(&mutex);
    undo();
}

// Runs `write` (the outputs of `batch`, the engine's lock not held); when it
// throws, runs `undo` under the engine's lock if the batch can still be
// taken back, then lets the write's error go on.
template <class Write, class Undo>
void writeOrTakeBack(GraphMutex& mutex, LastBatch& last, long long batch, Write write, Undo undo) {
    try {
        write();
    } catch (...) {
        underLockIfItComes(mutex, [&] {
            if (last.takeBack(batch)) undo();
        });
        throw;
    }
}

// One append of an engine that computes under its lock and writes after it:
// `compute` (under the lock; true when it has outputs) takes the batch whole
// or not at all, and `write` writes its outputs in turn, the batch taken back
// with `undo` when the write fails (see writeOrTakeBack).
template <class Compute, class Write, class Undo>
void computeThenWrite(GraphMutex& mutex, LastBatch& last, OutputTurns& turns, Compute compute, Write write,
                      Undo undo) {
    long long turn = -1;
    long long batch = -1;
    {
        // May be refused (a cycle of waits, an interrupt) before anything changed.
        LockGuard<GraphMutex> guard(&mutex);
        bool outputs;
        try {
            outputs = compute();
        } catch (...) {
            // The refused batch's undo replaced the last one's.
            last.forget();
            throw;
        }
        batch = last.computed();
        if (outputs) turn = turns.take();
    }
    if (turn < 0) return;
    writeOrTakeBack(mutex, last, batch, [&] { turns.inTurn(turn, write); }, undo);
}

// computeThenWrite for an engine whose outputs are rows (`compute` fills the
// buffer) delivered to one output table.
template <class Compute, class Undo>
void computeRowsThenWrite(GraphMutex& mutex, LastBatch& last, OutputTurns& turns, const TableSP& output,
                          Compute compute, Undo undo) {
    RowBuffer out;
    computeThenWrite(
        mutex, last, turns,
        [&] {
            compute(out);
            return !out.empty();
        },
        [&] { deliver(nullptr, output, out.toTable(output)); }, undo);
}

// A rough byte estimate of a table's data.
long long tableBytes(const TableSP& table);

// An engine's held-memory estimate that never waits for the engine's lock:
// it is asked for under the registry of shared tables, whose lookups a
// metric makes while it holds that lock. `measure` runs under the lock when
// it is free; while another thread holds it, `last` stands (a feed notes its
// own estimate once it is done).
template <class Measure>
long long estimateWithoutWaiting(GraphMutex& mutex, std::atomic<long long>& last, Measure measure) {
    if (!mutex.tryLock()) return last.load();
    LockGuard<GraphMutex> guard(nullptr, false);
    guard.adopt(&mutex);
    const long long bytes = measure();
    last.store(bytes);
    return bytes;
}

}  // namespace stream
}  // namespace krv
