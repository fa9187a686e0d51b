// Handlers on many threads while engines are created and dropped.
#include <thread>

#include "BacktestPlugin.h"
#include "test_engines.h"

namespace bttest {
namespace {

TEST(ManagerThreads, HandlersNeverReachADroppedEngine) {
    TestKinds kinds;
    SmartPointer<Session> session = KalveroLib::createSession();
    Heap* heap = session->getHeap();
    dropAll(heap);
    const int before = TestEngine::reachedDropped();
    std::atomic<bool> done{false};
    std::atomic<long long> lastId{0};
    std::atomic<int> unexpected{0};
    std::vector<std::thread> callers;
    for (int t = 0; t < 8; ++t) {
        callers.emplace_back([&, t] {
            SmartPointer<Session> own = KalveroLib::createSession();
            while (!done.load()) {
                const long long id = lastId.load() - (t % 2);
                std::vector<ConstantSP> args{new Long(id)};
                try {
                    krv::BacktestPlugin::getPosition(own->getHeap(), args);
                } catch (const std::exception& e) {
                    const std::string m = e.what();
                    if (m != "[PLUGIN::BACKTEST] The first arg must be a valid backtest engine." &&
                        m != "[PLUGIN::BACKTEST] Other threads is using this backtest engine.")
                        ++unexpected;
                }
            }
        });
    }
    BacktestManagerImpl& manager = BacktestManagerImpl::getInstance();
    for (int i = 0; i < 1000; ++i) {
        std::vector<ConstantSP> args{new String("t" + std::to_string(i % 3)), configDict("stock")};
        Strategy kind = STOCK;
        ConstantSP handle = manager.createBacktestEngine(heap, args, kind, false, false);
        lastId.store(handle->getLong());
        std::vector<ConstantSP> drop{handle};
        while (true) {  // a caller may hold the engine for a moment
            try {
                manager.destroyBacktestEngine(heap, drop);
                break;
            } catch (const std::exception&) {
                std::this_thread::yield();
            }
        }
    }
    done.store(true);
    for (auto& t : callers) t.join();
    EXPECT_EQ(unexpected.load(), 0);
    EXPECT_EQ(TestEngine::reachedDropped(), before);
    EXPECT_EQ(manager.getBacktestEngineList(heap)->size(), 0);
}

}  // namespace
}  // namespace bttest
