// The reactive state engine: for every row appended, one output row with the
// row's keys and its metrics, computed incrementally with per-key state.
//
//   createReactiveStateEngine(name, metrics, dummyTable, outputTable, keyColumn
//                             [, filter, snapshotDir, snapshotInterval, keepOrder])
//
// Metrics are compiled once at creation. An append computes on the caller's
// thread under the engine's lock, writes the output rows after it, and
// returns once they are written.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "krv/mutex.h"
#include "krv/stream_engine.h"
#include "krv/table_lock.h"

namespace krv {

class ReactiveStateEngine : public AbstractStreamEngine {
public:
    // The engine type name the registry and wrappers know it by.
    static const char* const TYPE_NAME;

    ReactiveStateEngine(Heap* heap, const std::string& name, const std::string& user,
                        const std::vector<ConstantSP>& metrics, const TableSP& dummyTable,
                        const TableSP& outputTable, const std::vector<std::string>& keyColumns,
                        const ConstantSP& filter);
    ~ReactiveStateEngine() override;

    void appendMsg(const ConstantSP& msg, int code) override;
    void finalize() override;

    // ---- statistics -------------------------------------------------------------------
    // Keys of the batches taken so far (a refused batch's new keys are none).
    long long keyCount() const;
    // Input rows taken (passing the filter or not; a refused batch's are
    // not), and output rows written.
    long long rowsReceived() const;
    long long rowsOutput() const;
    // Byte estimate of the per-key state and key index.
    long long memoryUsed() const;
    // memoryUsed(), measured again when the number of keys moved by an
    // eighth since the last measure and scaled by it otherwise: the measure
    // walks the keys. Never waits for the engine's lock: while another
    // thread holds it, the last estimate stands.
    long long heldEstimate() const override;
    const TableSP& getOutputTable() const;
    // numGroups (keys), numRows (input rows), numMetrics, memoryInUsed.
    void fillStat(StreamEngineStat& stat) const override;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    // Held while an append computes (its metrics may call script functions
    // that wait for tables) and by the statistics: a wait for it is in the
    // graph of waits (see GraphMutex).
    mutable GraphMutex mutex_;
    mutable long long measuredBytes_ = 0;  // the last measure, of measuredKeys_ keys (under mutex_)
    mutable long long measuredKeys_ = 0;
    mutable std::atomic<long long> lastEstimate_{0};
};

// The built-in createReactiveStateEngine: checks the arguments, creates the
// engine and registers it with StreamEngineManager.
ConstantSP createReactiveStateEngine(Heap* heap, std::vector<ConstantSP>& args);

}  // namespace krv
