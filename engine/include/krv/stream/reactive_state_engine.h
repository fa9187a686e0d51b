// The reactive state engine: for every row appended, one output row with the
// row's keys and its metrics, computed incrementally with per-key state.
//
//   createReactiveStateEngine(name, metrics, dummyTable, outputTable, keyColumn
//                             [, filter, snapshotDir, snapshotInterval, keepOrder])
//
// Metrics are compiled once at creation. An append runs on the caller's thread
// under the engine's lock and returns once the output rows are written.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "krv/mutex.h"
#include "krv/stream_engine.h"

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
    // Keys seen so far.
    long long keyCount() const;
    // Input rows taken (passing the filter or not), and output rows written.
    long long rowsReceived() const;
    long long rowsOutput() const;
    // Byte estimate of the per-key state and key index.
    long long memoryUsed() const;
    // memoryUsed(), measured again when the number of keys moved by an
    // eighth since the last measure and scaled by it otherwise: the measure
    // walks the keys.
    long long heldEstimate() const override;
    const TableSP& getOutputTable() const;
    // numGroups (keys), numRows (input rows), numMetrics, memoryInUsed.
    void fillStat(StreamEngineStat& stat) const override;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    mutable Mutex mutex_;
    mutable long long measuredBytes_ = 0;  // the last measure, of measuredKeys_ keys (under mutex_)
    mutable long long measuredKeys_ = 0;
};

// The built-in createReactiveStateEngine: checks the arguments, creates the
// engine and registers it with StreamEngineManager.
ConstantSP createReactiveStateEngine(Heap* heap, std::vector<ConstantSP>& args);

}  // namespace krv
