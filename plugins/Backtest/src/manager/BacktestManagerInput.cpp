// Engine manager: quotation input, the end marker and stopping an engine.
#include <exception>

#include "engine/CryptoFacet.h"
#include "engine/MultiAssetFacet.h"
#include "feed/QuotationTables.h"
#include "krv/exceptions.h"
#include "krv/util.h"
#include "manager/BacktestManagerImpl.h"

namespace krv {
namespace BacktestPlugin {

void checkEngineTerminated(const BacktestEngine& engine) {
    const BacktestStatusData& status = engine.status();
    if (!status.isEnded) return;
    if (!status.lastErrMsg.empty())
        throw RuntimeException("[PLUGIN::BACKTEST] The engine was terminated due to receiving an error.(Error msg: " +
                               status.lastErrMsg + ")");
    throw RuntimeException(
        "[PLUGIN::BACKTEST] [PLUGIN::BACKTEST] The engine was terminated due to receiving the END quotation.");
}

ConstantSP BacktestManagerImpl::appendQuotationMsg(Heap* heap, std::vector<ConstantSP>& args) {
    checkArgumentCount(args, 2, "appendQuotationMsg");
    LockedEngine locked(*this, args[0]);
    BacktestEngine& engine = *locked.engine;
    checkEngineTerminated(engine);
    // A strategy callback of this engine: the callback messages of the outer
    // run are reused objects and its running flag must stay set.
    if (engine.isRunning())
        throw RuntimeException("[PLUGIN::BACKTEST] Can't appendQuotationMsg during appendQuotationMsg.");
    RunningEngineScope running(args[0]->getLong(), &engine);
    try {
        const ConstantSP& msg = args[1];
        if (MultiBacktestEngine* multi = multiAssetFacet(engine)) {
            if (msg.isNull() || !msg->isDictionary())
                throw IllegalArgumentException("appendQuotationMsg", "[PLUGIN::BACKTEST] The 2nd arg must be a dictionary.");
            if (msg->size() > 0) multi->appendMultiQuotationMsg(heap, msg.staticCast<Dictionary>());
        } else {
            if (msg.isNull() || !msg->isTable())
                throw IllegalArgumentException("appendQuotationMsg", "[PLUGIN::BACKTEST] The 2nd arg must be a table.");
            if (msg->size() > 0) {
                if (Cryptocurrency* crypto = cryptoFacet(engine)) {
                    CryptoHeapScope scope(*crypto, heap);
                    crypto->appendQuotation(msg.staticCast<Table>());
                } else {
                    requireCapability(engine.capabilities().quotationTables, "appendQuotationMsg")
                        .appendQuotationMsg(heap, msg.staticCast<Table>());
                }
            }
        }
    } catch (const std::exception& e) {
        engine.setEnd(true, e.what());
        throw;
    }
    return Util::createConstant(DT_VOID);
}

ConstantSP BacktestManagerImpl::appendEndMarker(Heap* heap, std::vector<ConstantSP>& args) {
    checkArgumentCount(args, 1, "appendEndMarker");
    LockedEngine locked(*this, args[0]);
    checkEngineTerminated(*locked.engine);
    if (locked.engine->isRunning())
        throw RuntimeException("[PLUGIN::BACKTEST] Can't appendEndMarker during appendQuotationMsg.");
    locked.engine->appendEndMarker(heap);
    return Util::createConstant(DT_VOID);
}

ConstantSP BacktestManagerImpl::stopBacktestEngine(std::vector<ConstantSP>& args) {
    LockGuard<GraphMutex> creation(&creationMutex_);
    checkArgumentCount(args, 1, "stopBacktestEngine");
    const ConstantSP& handle = args[0];
    BacktestEngineSP engine;
    if (handle.isNull() || (handle->getType() != DT_RESOURCE && handle->getType() != DT_LONG) ||
        !engineRegistry_.find(handle->getLong(), engine) || engine.isNull())
        throw IllegalArgumentException("stopBacktestEngine",
                                       "[PLUGIN::BACKTEST] The first arg must be a valid backtest engine.");
    LockGuard<GraphMutex> engineLock(nullptr, false);
    if (engine->mutex().tryLock()) {
        engineLock.adopt(&engine->mutex());
        if (engine->isRunning())
            throw RuntimeException("[PLUGIN::BACKTEST] Engine has been stopped by itself on callback.");
        return engine->status().getStatusTable();
    }
    // Another thread runs the engine: ask it to stop and wait for it. The
    // creation mutex is released first, so a callback of that engine that
    // creates, drops or stops an engine cannot deadlock with this wait; the
    // reference taken above keeps the engine alive. The run may be waiting
    // for a table this thread holds, where it sees no stop: that cycle is
    // refused as a deadlock, this wait or the run's (a refused run ends the
    // engine with the error). A stop refused or interrupted is taken back.
    engine->status().forceStop.store(true);
    creation.unlock();
    try {
        engineLock.reset(&engine->mutex());
    } catch (...) {
        engine->status().forceStop.store(false);
        throw;
    }
    engine->status().forceStop.store(false);
    return engine->status().getStatusTable();
}

}  // namespace BacktestPlugin
}  // namespace krv
