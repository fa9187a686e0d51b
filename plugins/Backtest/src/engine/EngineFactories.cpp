// The table of the engine kinds' factories, read and written under one lock.
#include "engine/EngineFactories.h"

#include <mutex>

#include "krv/exceptions.h"

namespace krv {
namespace BacktestPlugin {

namespace {

// A function-local static is built on first use, so the lock is ready even while other files'
// statics are still being initialised.
std::mutex& factoryMutex() {
    static std::mutex m;
    return m;
}

BacktestEngineFactory* factories() {
    static BacktestEngineFactory table[BACKTEST_ENGINE_KINDS];
    return table;
}

bool inRange(int kind) { return kind >= 0 && kind < BACKTEST_ENGINE_KINDS; }

// Needs a kind already checked against the table's range, since it indexes without a test. Moving
// the old entry out and the new one in under one lock keeps other threads from seeing the emptied
// slot.
BacktestEngineFactory swapFactory(int kind, BacktestEngineFactory factory) {
    std::lock_guard<std::mutex> lock(factoryMutex());
    BacktestEngineFactory previous = std::move(factories()[kind]);
    factories()[kind] = std::move(factory);
    return previous;
}

}  // namespace

void installAccountKind(const AccountKind& kind) {
    if (!kind.factory)
        throw RuntimeException("[PLUGIN::BACKTEST] Account kind " + std::to_string(kind.entry.number) +
                               " has no engine factory.");
    enterKind(kind.entry);  // checks the number
    swapFactory(kind.entry.number, kind.factory);
}

BacktestEngineFactory getBacktestEngineFactory(int kind) {
    // Runs before the lock is taken: installing a kind goes through swapFactory, which locks the
    // same non-recursive mutex.
    registerBacktestEngineKinds();
    if (!inRange(kind)) return BacktestEngineFactory();
    std::lock_guard<std::mutex> lock(factoryMutex());
    return factories()[kind];
}

BacktestEngineFactory setBacktestEngineFactory(int kind, BacktestEngineFactory factory) {
    registerBacktestEngineKinds();
    if (!inRange(kind)) return BacktestEngineFactory();
    return swapFactory(kind, std::move(factory));
}

}  // namespace BacktestPlugin
}  // namespace krv
