// Handlers on many threads while engines are created, dropped and stopped.
#include <future>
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

// A stop from a thread that holds a table, of a run whose callback waits for
// that table, closes a cycle of waits: one of the two waits is refused as a
// deadlock and the other goes on. A refused stop is taken back (the run ends
// well and the engine is not stopped); a refused run ends the engine with
// the error, and the stop returns its status.
TEST(ManagerThreads, AStopThatClosesACycleWithTheRunIsRefused) {
    TestKinds kinds;
    SmartPointer<Session> session = KalveroLib::createSession();
    Heap* heap = session->getHeap();
    dropAll(heap);
    BacktestManagerImpl& manager = BacktestManagerImpl::getInstance();
    std::vector<ConstantSP> args{new String("cycle"), configDict("stock")};
    Strategy kind = STOCK;
    ConstantSP handle = manager.createBacktestEngine(heap, args, kind, false, false);
    TestEngine* engine = nullptr;
    {
        LockedEngine locked(manager, handle);
        engine = &dynamic_cast<TestEngine&>(*locked.engine);
    }
    krv::TableLock table;  // the lock of a shared table the strategy reads
    std::promise<void> inside;
    engine->onAppend = [&](Heap*) {
        inside.set_value();
        table.lockShared();
        table.unlockShared();
    };
    table.lock();
    std::string runError;
    std::thread runner([&] {
        SmartPointer<Session> own = KalveroLib::createSession();
        std::vector<ConstantSP> append{handle, Util::createTable({"symbol"}, {DT_STRING}, 1, 1)};
        runError = krvtest::errorOf([&] { krv::BacktestPlugin::appendQuotationMsg(own->getHeap(), append); });
    });
    inside.get_future().wait();
    std::vector<ConstantSP> stop{handle};
    ConstantSP status;
    const std::string stopError = krvtest::errorOf([&] { status = krv::BacktestPlugin::stopBacktestEngine(heap, stop); });
    table.unlock();
    runner.join();

    const auto statusText = [](const ConstantSP& t) {
        return static_cast<Table*>(t.get())->getColumn("status")->get(0)->getString();
    };
    const std::string none = "<no error>";
    EXPECT_NE(stopError == none, runError == none) << stopError << " / " << runError;
    EXPECT_FALSE(engine->status().forceStop.load());
    if (stopError != none) {
        EXPECT_EQ(stopError.rfind("Deadlock:", 0), 0u) << stopError;
        std::vector<ConstantSP> stat{handle};
        EXPECT_EQ(statusText(krv::BacktestPlugin::getBacktestEngineStat(heap, stat)), "OK");
    } else {
        EXPECT_EQ(runError.rfind("Deadlock:", 0), 0u) << runError;
        EXPECT_EQ(statusText(status), "FATAL");
    }
    dropAll(heap);
}

}  // namespace
}  // namespace bttest
