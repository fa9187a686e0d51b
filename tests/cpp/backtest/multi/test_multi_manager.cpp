// The kind-6 factory reached through the engine manager: the manager keeps
// its configuration at kind 6, the accounts' simulator names follow the
// engine name, and a failed create leaves the name free.
#include "backtest/multi/multi_fixture.h"

#include "krv/temporal.h"

namespace multitest {
namespace {

// The manager is a singleton that outlives each test, so an engine created here has to be dropped
// by name before the test ends.
class MultiManager : public MultiFixture {
protected:
    ConstantSP create(const std::string& name, const std::vector<std::pair<std::string, double>>& cash,
                      const ConstantSP& reference) {
        DictionarySP dict = Util::createDictionary(DT_STRING, nullptr, DT_ANY, nullptr);
        dict->set(new String("startDate"), new Date(19724));
        dict->set(new String("endDate"), new Date(19753));
        dict->set(new String("dataType"), new Int(3));
        dict->set(new String("strategyGroup"), new String("multiAsset"));
        DictionarySP amounts = Util::createDictionary(DT_STRING, nullptr, DT_DOUBLE, nullptr);
        for (const auto& entry : cash) amounts->set(new String(entry.first), new Double(entry.second));
        dict->set(new String("cash"), amounts);
        std::vector<ConstantSP> args{new String(name), dict};
        // A null reference is left out of the arguments, which makes a call of two instead of
        // three.
        if (!reference.isNull()) args.push_back(reference);
        // Starts at another kind, so that finding MULTI_ASSET afterwards proves the call wrote it.
        Strategy kind = STOCK;
        ConstantSP handle = BacktestManagerImpl::getInstance().createBacktestEngine(heap, args, kind, false, false);
        EXPECT_EQ(kind, MULTI_ASSET);
        return handle;
    }
    void drop(const std::string& name) {
        std::vector<ConstantSP> args{new String(name)};
        BacktestManagerImpl::getInstance().destroyBacktestEngine(heap, args);
    }
};

TEST_F(MultiManager, CreateAndDropThroughTheManager) {
    ConstantSP handle = create("mm", {{"stock", 1e6}, {"futures", 1e6}}, combinedReference({"F1"}, {1}));
    EXPECT_EQ(world().simulators, (std::set<std::string>{"mm_stock_backtest", "mm_futures_backtest"}));
    // Starts without a mutex; lockBacktestEngine looks up the engine by its handle and locks it
    // through this guard.
    LockGuard<GraphMutex> guard(nullptr, false);
    BacktestEngineSP engine = BacktestManagerImpl::getInstance().lockBacktestEngine(handle, guard);
    EXPECT_EQ(engine->config().strategy, MULTI_ASSET);
    EXPECT_NE(dynamic_cast<MultiAssetBacktestEngine*>(engine.get()), nullptr);
    // The lock must go before the drop, which would otherwise destroy an engine this test still
    // holds locked. The engine pointer itself stays alive, so the empty simulator set below comes
    // from the drop and not from the last reference going away.
    guard.unlock();
    drop("mm");
    EXPECT_TRUE(world().simulators.empty());  // dropping uninitialises every account
}

TEST_F(MultiManager, AFailedCreateLeavesTheNameFree) {
    world().failKind = FUTURES_ACCOUNT;
    EXPECT_EQ(krvtest::errorOf([&] { create("again", {{"stock", 1e6}, {"futures", 1e6}}, combinedReference({"F1"}, {1})); }),
              "account construction failed");
    EXPECT_TRUE(world().simulators.empty());
    world().failKind = -1;
    // Creating under the same name works only if the failed attempt left neither a manager entry
    // nor a simulator behind.
    create("again", {{"stock", 1e6}, {"futures", 1e6}}, combinedReference({"F1"}, {1}));
    drop("again");
}

}  // namespace
}  // namespace multitest
