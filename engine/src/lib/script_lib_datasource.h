// Data sources: deferred pieces of data (a query over one partition of a
// stored table, over a table, or the rows of one chunk of a text file) that
// mr, imr and replay run when they need the rows, and the running of many
// calls on the engine's worker threads.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "krv/constant.h"
#include "krv/function_def.h"
#include "krv/scalar.h"

namespace krv {
namespace lib {

// A value of type DATASOURCE. Running it gives a table (a tuple of tables
// for a source over several tables): the deferred work,
// then each transformation transDS! added, in order. With caching on, the
// first run keeps its rows and later runs give them again. Copies (a data
// source put in a tuple, passed to a function) share the transformations and
// the cache: the data source is one piece of work, whatever holds it.
class DataSource : public Scalar {
public:
    using Work = std::function<ConstantSP(Heap*)>;
    DataSource(std::string text, Work work);

    std::string getString() const override { return "DataSource<" + text_ + ">"; }
    using Constant::getString;
    uint64_t hash() const override;
    ConstantSP getValue() const override;

    // The rows: cached ones when there are, else the work and the
    // transformations (kept when caching is on).
    ConstantSP run(Heap* heap) const;
    void addTransform(const FunctionDefSP& function);
    // Caching on: the next run keeps its rows.
    void cacheOn();
    // Caching on, and the rows kept now; returns how many.
    INDEX cacheNow(Heap* heap);
    // Caching off, and the rows kept released.
    void clearCache();
    bool cached() const;

private:
    struct State {
        mutable std::mutex mutex;
        std::vector<FunctionDefSP> transforms;
        bool caching = false;
        ConstantSP rows;
    };
    DataSource(std::string text, Work work, std::shared_ptr<State> state);

    std::string text_;
    Work work_;
    std::shared_ptr<State> state_;
};

// True for a non-empty tuple of tables (the rows of a data source over
// several tables).
bool isTupleOfTables(const ConstantSP& value);
// The data source `value` holds, or null.
DataSource* asDataSource(const ConstantSP& value);
// The data sources of an argument: one, or every element of a tuple of them;
// throws "<function>: ..." for anything else.
std::vector<DataSource*> dataSourcesArgument(const ConstantSP& value, const char* function);
// The rows of a data source, or the value itself for anything else.
ConstantSP runSource(Heap* heap, const ConstantSP& value);

// Whether calls of `function` may run on the worker threads: engine
// functions and functions written in script do; Python functions (and
// partial applications, whose target is not known here) run on the calling
// thread.
bool runsOnWorkers(const FunctionDefSP& function);
// Runs body(i) for i in [0, n): on the worker pool when `parallel` and there
// is more than one task and more than one worker, else in order on the
// calling thread. Tasks run on the pool draw random numbers from their
// thread's own source, not the session's (one thread at a time may use
// that). The first exception is thrown once every started task has ended.
void forTasks(INDEX n, bool parallel, const std::function<void(INDEX)>& body);

}  // namespace lib
}  // namespace krv
