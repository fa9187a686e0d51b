// The base engine created through the manager and the kind table.
#include "backtest/plugin/test_engines.h"
#include "engine_fixture.h"

namespace bttest {
namespace {

using ThroughManager = EngineTest;

TEST_F(ThroughManager, ContextEngineKeyHoldsTheManagersId) {
    BacktestManagerImpl& manager = BacktestManagerImpl::getInstance();
    // install replaces the STOCK factory and hands back the one it replaced. The last line of the
    // test puts that one back, so later tests do not build recording engines.
    BacktestEngineFactory previous = RecordingEngine::install(STOCK);
    std::vector<ConstantSP> args{ConstantSP(new String("rec_manager")), configDict("stock", 3)};
    Strategy kind = STOCK;
    ConstantSP handle = manager.createBacktestEngine(heap, args, kind, false, false);
    {
        // The LockedEngine object lives only in this block, so it is gone before the same handle
        // goes to destroyBacktestEngine.
        LockedEngine locked(manager, handle);
        auto* engine = dynamic_cast<RecordingEngine*>(locked.engine.get());
        ASSERT_NE(engine, nullptr);
        EXPECT_EQ(engine->callbacks().contextDict()->getMember(new String("engine"))->getLong(), handle->getLong());
    }
    std::vector<ConstantSP> drop{handle};
    manager.destroyBacktestEngine(heap, drop);
    setBacktestEngineFactory(STOCK, previous);
}

}  // namespace
}  // namespace bttest
