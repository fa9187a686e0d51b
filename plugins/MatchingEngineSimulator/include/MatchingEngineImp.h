// The common base of the simulator's engines: the engine lock, the engine's
// copy of the parsed options and the conversion of inserted messages.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "MESExtraType.h"
#include "OrderDetailsLayout.h"
#include "krv/data_stream.h"
#include "krv/matching_engine.h"
#include "krv/table_lock.h"
#include "krvplugin/Scratch.h"

namespace krv {
namespace MatchingEnginePlugin {

// The large work buffers of the stock and bond matching: rows of 64-bit
// buffers (and one 32-bit buffer) of SCRATCH_ROWS elements each. Address
// space is reserved up front; memory is taken only for the pages the
// matching touches.
class ScratchBuffers {
public:
    static constexpr size_t SCRATCH_ROWS = 20480000;
    // Throws MemoryException when the address space cannot be reserved.
    ScratchBuffers(int longBuffers, bool intBuffer);
    ~ScratchBuffers();
    ScratchBuffers(const ScratchBuffers&) = delete;
    ScratchBuffers& operator=(const ScratchBuffers&) = delete;

    long long* longBuffer(int i) const { return longs_[i]; }
    int* intBuffer() const { return ints_; }
    int longBufferCount() const { return longCount_; }
    size_t reservedBytes() const { return bytes_; }

private:
    void* base_ = nullptr;
    size_t bytes_ = 0;
    long long* longs_[4] = {nullptr, nullptr, nullptr, nullptr};
    int* ints_ = nullptr;
    int longCount_ = 0;
};

class MatchingEngineImp;

// Holds an engine for an operation that may write its output tables (a
// message, a typed order, a reset that cancels): the write locks of the
// output tables first, then the engine's mutex. A statement that holds an
// output table and calls into the engine (an update whose function reads the
// engine's open orders, or feeds it) then never waits for the engine while
// the engine waits for the table: the engine's holder already holds every
// table it writes. A wait for a table that would close a cycle is refused
// here, before the operation changed the engine or any table. Rows the
// operation appends count as writes of the running statement as they are
// made (HandlerBase::appendToOutput); a table it held without appending to
// is released as unchanged. What the engine's holder may still wait for (a
// user's code run by an event sink or an output that is itself an engine)
// is covered by the engine's mutex being in the graph of waits: a cycle
// through it is refused, though then after the operation changed the
// engine.
class OutputsThenEngine {
public:
    // Throws TableDeadlockException or InterruptedException, holding nothing.
    explicit OutputsThenEngine(MatchingEngineImp& engine);
    ~OutputsThenEngine();
    OutputsThenEngine(const OutputsThenEngine&) = delete;
    OutputsThenEngine& operator=(const OutputsThenEngine&) = delete;

private:
    void releaseTables() noexcept;

    TableLock* tables_[3] = {nullptr, nullptr, nullptr};
    int held_ = 0;
    GraphMutex* engine_ = nullptr;
};

class MatchingEngineImp : public MatchEngine {
public:
    // Concrete constructors run their own set-up and then call revertConfig()
    // on getArgument().config as their last step.
    MatchingEngineImp(const std::string& engineType, const std::string& engineName, const std::string& creatorUser,
                      const TableSP& dummyTable, EngineArgument& argument,
                      const ExtraType::MESExtraConfig& extraConfig);
    ~MatchingEngineImp() override;

    // Leaves the registry first (taking the manager mutex), then drops the
    // handlers under the engine mutex through dropHandlers().
    void finalize() override;
    // Under the engine mutex; the handlers read it from extraConfig.
    void setOrderEventSink(OrderEventSink* sink) override;
    // Under the engine mutex.
    void setPrevCloseDict(const DictionarySP& dict) override;

    // A simulator engine keeps no state that a stream-engine snapshot could
    // carry: both write or read nothing and answer false. An engine that
    // could save its state would override them.
    virtual bool snapshotState(const DataOutputStreamSP& stream);
    virtual bool restoreState(const DataInputStreamSP& stream);
    // The simulator keeps no running statistics: nothing to update.
    virtual void updateEngineStat();
    // Switches an engine whose price unit is 1/1000 to 1/100000 before its
    // first symbol; false for an engine without that choice.
    virtual bool useFinePrices() { return false; }

    // Converts a message with the given column names (MESUtil.h).
    static TableSP createTableWithDataExtra(const ConstantSP& data, const std::vector<std::string>& columnNames);
    // Converts a stock snapshot message and checks its columns.
    TableSP getStockTableForSnapshot(const ConstantSP& data, const EngineArgument& argument) const;
    // Converts a stock or futures bar message and checks its columns.
    TableSP getTableForStockFuturesMinuteSnapshot(const ConstantSP& data, const EngineArgument& argument) const;
    // Converts a user-order message and checks its columns.
    TableSP getTableForStockFuturesUserOrder(const ConstantSP& data, const EngineArgument& argument) const;

    // Refuses a quote table with a null cell (or, in an array column, a null
    // value) in one of the price columns, naming the symbol and the row, so
    // that nothing of it is applied.
    static void checkRequiredPrices(const TableSP& table, const std::vector<int>& priceColumns, int symbolColumn);
    // A SYMBOL column must only hold indices of its symbol base: throws
    // `message` otherwise. Columns of other types pass.
    static void checkSymbolColumn(const Vector& column, const char* message);

    // The engine's state: handlers, ids, cursors. Held while handlers match,
    // write output rows and hand events to a sink, which may run a user's
    // code; a holder of a table may take it too (a function of an update
    // that asks for open orders). Its waits are in the graph of waits, so a
    // cycle through it is refused rather than waited for ever, and they end
    // at the run's interrupt. Operations that write output tables take it
    // through OutputsThenEngine.
    GraphMutex mutex{"a matching engine"};
    ExtraType::MESExtraConfig extraConfig;
    // The columns of this engine's order-detail rows, shared by its handlers.
    const OrderDetailsLayoutSP orderDetailsLayout;
    // Reserved for bond data (dataType 3) and for the stock engines in matching
    // mode 2 (three 64-bit buffers and one 32-bit buffer) or 4 (four 64-bit
    // buffers); null otherwise.
    std::unique_ptr<ScratchBuffers> scratch;

protected:
    // The column lists of a message's type check, built for each message in
    // storage the engine keeps (every message passes a check; the engine lock
    // is held meanwhile).
    struct ColumnCheck {
        std::vector<int> positions, prices;
        std::vector<DATA_CATEGORY> categories;
        std::vector<bool> arrays;
        void clear() {
            positions.clear();
            prices.clear();
            categories.clear();
            arrays.clear();
        }
    };
    mutable plugin::Scratch<ColumnCheck> columnChecks_;

    // Drops every per-symbol handler; called under `mutex`.
    virtual void dropHandlers() = 0;
};

}  // namespace MatchingEnginePlugin
}  // namespace krv
