#include "BacktestEngineKinds.h"
#include "Stock/StockBacktestEngine.h"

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

void registerBacktestEngineKinds() {
    static std::once_flag once;
    std::call_once(once, [] {
        // The engine kinds available in this version, one line each:
        setBacktestEngineFactory(STOCK, [](Heap* heap, const std::string& name, const BacktestConfig& config,
                                           const ConstantSP&) -> BacktestEngineSP {
            return BacktestEngineSP(new StockBacktestEngine(heap, name, config));
        });
    });
}

}  // namespace BacktestPlugin
}  // namespace krv
