// The process-wide owner of every backtest engine: creates engines from a
// name and a configuration dictionary, registers them in two lock-free
// registries keyed by a process-unique engine id, try-locks an engine for
// every handler call, lists and drops engines. The handlers of the engine
// functions live in sibling files by concern.
#pragma once

#include <string>
#include <unordered_map>
#include <vector>

#include "engine/EngineBase.h"
#include "krv/jit/vortan_value.h"
#include "krv/mutex.h"
#include "krv/table_lock.h"
#include "krvplugin/LocklessFlatHashmap.h"

namespace krv {
namespace BacktestPlugin {

class BacktestManagerImpl {
public:
    static BacktestManagerImpl& getInstance();

    // ---- lifecycle ----
    // args: name, configuration dictionary, [security reference data].
    ConstantSP createBacktestEngine(Heap* heap, std::vector<ConstantSP>& args, Strategy& kind, bool isJIT,
                                    bool createdByBacktester);
    ConstantSP createAndInitBacktestEngine(Heap* heap, std::vector<ConstantSP>& args);
    ConstantSP createBacktester(Heap* heap, std::vector<ConstantSP>& args);
    // The engine of a handle (RESOURCE) or id (LONG), its mutex left locked in
    // `guard`. Never waits: a busy engine is refused at once, so a holder of a
    // table that calls a handler never waits for a run that waits for the table.
    BacktestEngineSP lockBacktestEngine(const ConstantSP& engine, LockGuard<GraphMutex>& guard);
    // The same for the handle a compiled strategy passes: an id held as a
    // number is looked up as it is, anything else as its boxed value.
    BacktestEngineSP lockBacktestEngine(const Vortan::VortanValue& engine, LockGuard<GraphMutex>& guard);
    ConstantSP destroyBacktestEngine(Heap* heap, std::vector<ConstantSP>& args);
    ConstantSP getBacktestEngineList(Heap* heap);
    ConstantSP getBacktestEngineStat(std::vector<ConstantSP>& args);

    // ---- callback binding ----
    // args: handle, then the positional callbacks.
    void initialize(Heap* heap, std::vector<ConstantSP>& args);
    void initializeByDict(Heap* heap, const ConstantSP& handle, const ConstantSP& eventCallbacks, bool isJIT);
    // The callbacks dictionary recorded at binding; only for the creator.
    ConstantSP getEventCallbacks(Heap* heap, std::vector<ConstantSP>& args);

    // ---- quotation input, end marker and stopping ----
    ConstantSP appendQuotationMsg(Heap* heap, std::vector<ConstantSP>& args);
    ConstantSP appendEndMarker(Heap* heap, std::vector<ConstantSP>& args);
    ConstantSP stopBacktestEngine(std::vector<ConstantSP>& args);

    // ---- orders ----
    ConstantSP submitOrder(Heap* heap, std::vector<ConstantSP>& args);
    // The same over `count` values in place (the native entry of compiled strategies).
    ConstantSP submitOrder(Heap* heap, const ConstantSP* args, size_t count);
    // The same from a compiled strategy: `engine` is the first argument's
    // slot, args[0] is not read; `count` is at least 2.
    ConstantSP submitOrder(Heap* heap, const Vortan::VortanValue& engine, const ConstantSP* args, size_t count);
    // submitOrder(engine, <the row as a tuple>, label) from a compiled
    // strategy holding the row's fields, the ids into `ids` unless it is
    // null; false, having done nothing, where the engine reads that tuple
    // otherwise (it is then made and submitted).
    bool submitBasicOrder(Heap* heap, const Vortan::VortanValue& engine, const std::string& label,
                          const BasicOrderRow& row, ConstantSP* ids);
    ConstantSP cancelOrder(Heap* heap, std::vector<ConstantSP>& args);
    ConstantSP getOpenOrders(Heap* heap, std::vector<ConstantSP>& args);

    // ---- real-time output tables ----
    static void getRealtimeTableFromDict(RealTimeOutputTables& tables, const ConstantSP& dictionary);
    ConstantSP setRealTimeOutputTable(Heap* heap, std::vector<ConstantSP>& args);

    // ---- setters and indicators ----
    ConstantSP setUniverse(std::vector<ConstantSP>& args);
    ConstantSP setSecurityReferenceData(std::vector<ConstantSP>& args);
    ConstantSP setStockDividend(std::vector<ConstantSP>& args);
    ConstantSP setPosition(std::vector<ConstantSP>& args);
    ConstantSP updatePosition(Heap* heap, std::vector<ConstantSP>& args);
    ConstantSP setSimulatorTradingMode(std::vector<ConstantSP>& args);
    ConstantSP triggerDailySettlement(Heap* heap, std::vector<ConstantSP>& args);
    ConstantSP subscribeIndicator(Heap* heap, std::vector<ConstantSP>& args);
    ConstantSP genIndicatorColumns(Heap* heap, std::vector<ConstantSP>& args);

    // ---- queries ----
    ConstantSP getPosition(Heap* heap, std::vector<ConstantSP>& args);
    ConstantSP getDailyPosition(Heap* heap, std::vector<ConstantSP>& args);
    ConstantSP getEnableCash(Heap* heap, std::vector<ConstantSP>& args);
    ConstantSP getDailyTotalPortfolios(Heap* heap, std::vector<ConstantSP>& args);
    ConstantSP getReturnSummary(Heap* heap, std::vector<ConstantSP>& args);
    ConstantSP getTotalPortfolios(Heap* heap, std::vector<ConstantSP>& args);
    ConstantSP getTodayPnl(std::vector<ConstantSP>& args);
    ConstantSP getLastestPrices(std::vector<ConstantSP>& args);
    ConstantSP getTodayTradingStatistics(std::vector<ConstantSP>& args);
    ConstantSP getDailyTradingStatistics(std::vector<ConstantSP>& args);
    ConstantSP getTradeDetails(Heap* heap, std::vector<ConstantSP>& args);
    ConstantSP getContextDict(std::vector<ConstantSP>& args);
    ConstantSP getConfig(std::vector<ConstantSP>& args);
    ConstantSP getStockTotalPortfolios(std::vector<ConstantSP>& args);
    ConstantSP getFuturesTotalPortfolios(std::vector<ConstantSP>& args);
    ConstantSP getOptionTotalPortfolios(std::vector<ConstantSP>& args);
    ConstantSP getMarginSecuPosition(std::vector<ConstantSP>& args);
    ConstantSP getMarginBuyPosition(std::vector<ConstantSP>& args);
    ConstantSP getSecuLendingSecuPosition(std::vector<ConstantSP>& args);

    // ---- JIT queries (values: `count` JIT value slots) ----
    ConstantSP getPositionJIT(Heap* heap, Vortan::VortanValue* values, int count);
    ConstantSP getCryptocurrencyPositionJIT(Heap* heap, Vortan::VortanValue* values, int count);
    ConstantSP getCryptocurrencyPortfolioJIT(Heap* heap, Vortan::VortanValue* values, int count);
    ConstantSP getStockTotalPortfoliosJIT(Vortan::VortanValue* values, int count);
    ConstantSP getFuturesTotalPortfoliosJIT(Vortan::VortanValue* values, int count);
    ConstantSP getOptionTotalPortfoliosJIT(Vortan::VortanValue* values, int count);

    // Number of registered engines (the name index).
    size_t engineCount();

    ~BacktestManagerImpl();

private:
    BacktestManagerImpl();
    void dropAfterFailedBinding(Heap* heap, const ConstantSP& handle);
    // destroyBacktestEngine; `mayFail`: whether the wait for the creation
    // mutex may be refused (a drop that cleans up after a failed binding is not).
    ConstantSP dropEngine(Heap* heap, std::vector<ConstantSP>& args, bool mayFail);
    // Refuses a name a registered engine has; under the creation mutex.
    void checkNameFree(const std::string& name);
    // lockBacktestEngine once the handle is read as an engine id.
    BacktestEngineSP lockEngineById(long long id, LockGuard<GraphMutex>& guard);
    // submitOrder on the locked engine.
    ConstantSP submitOrderTo(Heap* heap, BacktestEngine& engine, const ConstantSP* args, size_t count);

    using NameRegistry = LocklessFlatHashmap<long long, std::string>;
    using EngineRegistry = LocklessFlatHashmap<long long, BacktestEngineSP>;

    NameRegistry nameRegistry_;
    // Taken by the creation, the drop and the stop of an engine, which a
    // strategy's callback or a statement holding a shared table may call.
    // Never held while a table is read (a creation reads its configuration
    // first); the matching and indicator engines a creation makes and a drop
    // stops may be waited for under it, so its own waits are in the graph of
    // waits.
    GraphMutex creationMutex_{"the creation of backtest engines"};
    EngineRegistry engineRegistry_;
    // Name -> id of every registered engine, under the creation mutex.
    std::unordered_map<std::string, long long> nameIndex_;
    long long nextId_ = 1;
};

// A handler's hold on one engine: the engine locked for the scope. The guard
// is released before the reference, so a drop from inside the handler never
// leaves the mutex of a freed engine to unlock.
struct LockedEngine {
    LockedEngine(BacktestManagerImpl& manager, const ConstantSP& handle) : guard(nullptr, false) {
        engine = manager.lockBacktestEngine(handle, guard);
    }
    BacktestEngineSP engine;
    LockGuard<GraphMutex> guard;
};

// The engine a compiled strategy's call names, for the call's length. Inside
// appendQuotationMsg's run of that very engine on this thread, the run's own
// lock and reference serve and the registry is not read again: its read
// section, the reference and the lock were a tenth of an order's time in the
// JIT run of bench/backtest/bench_jit_backtest.py.
struct JitEngine {
    JitEngine(BacktestManagerImpl& manager, const Vortan::VortanValue& handle);
    BacktestEngine* engine = nullptr;

private:
    BacktestEngineSP held_;
    LockGuard<GraphMutex> guard_{nullptr, false};
};

// Marks the engine of id `id` as run by this thread for the scope's length
// (appendQuotationMsg, which holds its lock and a reference throughout).
class RunningEngineScope {
public:
    RunningEngineScope(long long id, BacktestEngine* engine);
    ~RunningEngineScope();
    RunningEngineScope(const RunningEngineScope&) = delete;
    RunningEngineScope& operator=(const RunningEngineScope&) = delete;
    // The engine of id `id` when this thread runs it now, else null.
    static BacktestEngine* find(long long id);

private:
    long long previousId_;
    BacktestEngine* previousEngine_;
};

// Refuses further input to an engine that has ended.
void checkEngineTerminated(const BacktestEngine& engine);

// Illegal-argument refusal of a call with fewer than `n` arguments.
void checkArgumentCount(const std::vector<ConstantSP>& args, size_t n, const std::string& function);
void checkArgumentCount(size_t given, size_t n, const std::string& function);

}  // namespace BacktestPlugin
}  // namespace krv
