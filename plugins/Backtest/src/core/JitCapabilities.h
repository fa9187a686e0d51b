// What the kinds that run compiled (JIT) strategies do: answer a position as
// the compiled position class, and call the compiled onSnapshot and, in
// snapshot mode, the compiled onBar. Each is its own capability, as the
// kinds provide different sets of them.
#pragma once

#include <string>

#include "core/EngineCapabilities.h"
#include "krv/types.h"

namespace krv {
namespace BacktestPlugin {

class JitPositionQuery {
public:
    virtual ConstantSP getPositionByJIT(Heap* heap, const std::string& symbol) = 0;

protected:
    explicit JitPositionQuery(EngineCapabilities& table) { table.jitPosition = this; }
    ~JitPositionQuery() = default;
};

class JitSnapshotCalls {
public:
    // onSnapshot over the batch of snapshot messages (and its indicators).
    virtual void callOnSnapshotJIT(Heap* heap, const TableSP& indicator) = 0;

protected:
    explicit JitSnapshotCalls(EngineCapabilities& table) { table.jitSnapshot = this; }
    ~JitSnapshotCalls() = default;
};

class JitBarInSnapshotCalls {
public:
    // onBar over the bars made from snapshots (and their kline indicators).
    virtual void callOnBarInSnapshotModeJIT(Heap* heap, const TableSP& barMessages, const TableSP& indicator) = 0;

protected:
    explicit JitBarInSnapshotCalls(EngineCapabilities& table) { table.jitBarInSnapshot = this; }
    ~JitBarInSnapshotCalls() = default;
};

}  // namespace BacktestPlugin
}  // namespace krv
