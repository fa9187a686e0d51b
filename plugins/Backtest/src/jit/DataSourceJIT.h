// JIT mode's message pools: the class each engine gives its pools, the
// message key of an instance, and the JIT writer of a quotation row.
#pragma once

#include <string>
#include <vector>

#include "feed/DataSource.h"
#include "feed/DataSourceMessages.h"

namespace krv {
namespace BacktestPlugin {

// The six JIT message pools of an engine.
enum JITPoolKind : int {
    JIT_POOL_SNAPSHOT,
    JIT_POOL_BAR,
    JIT_POOL_MES_SNAPSHOT,
    JIT_POOL_TICK_SNAPSHOT,
    JIT_POOL_ENTRUST,
    JIT_POOL_TRADE,
};

// Where a pool's class comes from: the engine's quotation buffer, or a fixed
// names-and-types table (the exchange bond transaction, the simulator's
// snapshot statistics).
enum JITPoolSource : int { POOL_FROM_BUFFER, POOL_FROM_BOND_TRANSACTION, POOL_FROM_SNAPSHOT_STATISTICS };

struct JITPoolClass {
    JITPoolKind pool;
    const char* className;
    JITPoolSource source;
};

// The pools an engine of `accountKind` initialises in JIT mode when its data
// source is set, with their class names; refuses the data types JIT mode does
// not take for securities credit, futures and bond engines. Other kinds get none.
std::vector<JITPoolClass> jitMessagePools(int accountKind, int dataType, BondMarket bondType, bool hasFrequency);
// The pool tables the account policies answer with: the stock rows (tick
// pools with the simulator's snapshot statistics when `hasFrequency`), the
// snapshot-or-bar rows (other data types refused with `refusal`) and the
// bond rows (the exchange bond transaction when `bondType` is 1).
std::vector<JITPoolClass> stockJitPools(int dataType, bool hasFrequency);
std::vector<JITPoolClass> snapshotOrBarJitPools(int dataType, const char* refusal);
std::vector<JITPoolClass> bondJitPools(int dataType, BondMarket bondType);

// The key of a message instance in a batch dictionary: the text of attribute 0.
std::string jitMessageKey(const Vortan::JITKalvInstance& instance);

}  // namespace BacktestPlugin
}  // namespace krv
