// The table of the engine kinds' factories, read and written under one lock.
#include "engine/EngineFactories.h"

#include <mutex>

namespace krv {
namespace BacktestPlugin {

namespace {

std::mutex& factoryMutex() {
    static std::mutex m;
    return m;
}

BacktestEngineFactory* factories() {
    static BacktestEngineFactory table[BACKTEST_ENGINE_KINDS];
    return table;
}

}  // namespace

BacktestEngineFactory getBacktestEngineFactory(int kind) {
    if (kind < 0 || kind >= BACKTEST_ENGINE_KINDS) return BacktestEngineFactory();
    std::lock_guard<std::mutex> lock(factoryMutex());
    return factories()[kind];
}

BacktestEngineFactory setBacktestEngineFactory(int kind, BacktestEngineFactory factory) {
    if (kind < 0 || kind >= BACKTEST_ENGINE_KINDS) return BacktestEngineFactory();
    std::lock_guard<std::mutex> lock(factoryMutex());
    BacktestEngineFactory previous = std::move(factories()[kind]);
    factories()[kind] = std::move(factory);
    return previous;
}

}  // namespace BacktestPlugin
}  // namespace krv
