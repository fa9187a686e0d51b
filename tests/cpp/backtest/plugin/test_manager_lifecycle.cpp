// The engine manager over test engines: create, list, lock and drop.
#include <thread>

#include "test_engines.h"

namespace bttest {
namespace {

class ManagerLifecycle : public ::testing::Test {
protected:
    void SetUp() override {
        session = KalveroLib::createSession();
        heap = session->getHeap();
        dropAll(heap);
    }
    void TearDown() override { dropAll(heap); }

    // `extra` follows the name and the configuration, so its first element lands in the third
    // position, where the reference data is expected.
    ConstantSP create(const std::string& name, const std::string& group = "stock",
                      std::vector<ConstantSP> extra = {}) {
        std::vector<ConstantSP> args{ConstantSP(new String(name)), configDict(group)};
        for (auto& e : extra) args.push_back(e);
        Strategy kind = STOCK;
        return manager().createBacktestEngine(heap, args, kind, false, false);
    }
    void drop(const ConstantSP& arg) {
        std::vector<ConstantSP> args{arg};
        manager().destroyBacktestEngine(heap, args);
    }
    static BacktestManagerImpl& manager() { return BacktestManagerImpl::getInstance(); }
    // The lock is held just for the lookup, and the returned pointer owns nothing. It stays usable
    // only while the manager or another reference keeps the engine, so it must not be read after a
    // plain drop.
    TestEngine* engineOf(const ConstantSP& handle) {
        LockedEngine locked(manager(), handle);
        return dynamic_cast<TestEngine*>(locked.engine.get());
    }

    TestKinds kinds;
    SmartPointer<Session> session;
    Heap* heap = nullptr;
};

// One text serves for an id that was never given out and for an engine already dropped; a caller
// can't tell the two apart.
const char* const INVALID = "[PLUGIN::BACKTEST] The first arg must be a valid backtest engine.";
const char* const BUSY = "[PLUGIN::BACKTEST] Other threads is using this backtest engine.";

TEST_F(ManagerLifecycle, CreateListLockDropAndReuseName) {
    ConstantSP handle = create("e1");
    EXPECT_EQ(handle->getType(), DT_RESOURCE);
    EXPECT_EQ(handle->getString(), "e1");
    // The list is keyed by engine name, and its values are handles that carry the same id as the
    // one returned at creation.
    ConstantSP list = manager().getBacktestEngineList(heap);
    ASSERT_EQ(list->size(), 1);
    ConstantSP listed = list->getMember(new String("e1"));
    EXPECT_EQ(listed->getLong(), handle->getLong());

    // Handle, handle from the list and LONG id reach the same engine.
    BacktestEngine* viaHandle = engineOf(handle);
    EXPECT_EQ(engineOf(listed), viaHandle);
    EXPECT_EQ(engineOf(new Long(handle->getLong())), viaHandle);
    EXPECT_EQ(viaHandle->name(), "e1");
    EXPECT_EQ(viaHandle->status().user, "admin");

    // Dropping through the listed handle invalidates every handle.
    drop(listed);
    for (const ConstantSP& h : {handle, listed, ConstantSP(new Long(handle->getLong()))}) {
        // Each handle gets a fresh, unlocked guard, so the result for one can't be affected by the
        // lock state left by another.
        LockGuard<GraphMutex> guard(nullptr, false);
        EXPECT_EQ(krvtest::errorOf([&] { manager().lockBacktestEngine(h, guard); }), INVALID);
    }
    EXPECT_EQ(manager().getBacktestEngineList(heap)->size(), 0);

    // The name is free again; the new engine gets a new id.
    ConstantSP again = create("e1");
    // Since ids are not reused here, an old handle can't reach a newer engine that happens to have
    // the same name; the last check proves it with the old "e1" handle.
    EXPECT_NE(again->getLong(), handle->getLong());
    LockGuard<GraphMutex> guard(nullptr, false);
    EXPECT_EQ(krvtest::errorOf([&] { manager().lockBacktestEngine(handle, guard); }), INVALID);
}

TEST_F(ManagerLifecycle, CreateRefusals) {
    // Needed by the duplicate-name row, and counted again at the end of the test.
    create("taken");
    DictionarySP intKeys = Util::createDictionary(DT_INT, nullptr, DT_ANY, nullptr);
    DictionarySP stringValues = Util::createDictionary(DT_STRING, nullptr, DT_STRING, nullptr);
    // A vector of one string is still not a scalar, so it is refused like the SYMBOL constant
    // below, which holds text but is of the wrong type.
    VectorSP names = Util::createVector(DT_STRING, 1);
    ConstantSP symbol = Util::createConstant(DT_SYMBOL);
    struct Case {
        ConstantSP name;
        ConstantSP config;
        std::string message;
    } cases[] = {
        {symbol, configDict("stock"), "[PLUGIN::BACKTEST] Name must be a string scalar."},
        {names, configDict("stock"), "[PLUGIN::BACKTEST] Name must be a string scalar."},
        {new String(""), configDict("stock"), "[PLUGIN::BACKTEST] Name cannot be empty."},
        {new String("taken"), configDict("stock"), "[PLUGIN::BACKTEST] Already have a engine with the same name taken."},
        {new String("x"), new Int(1), "[PLUGIN::BACKTEST] Config must be a dictionary."},
        {new String("x"), intKeys, "[PLUGIN::BACKTEST] Config must be a <string, any> dictionary."},
        {new String("x"), stringValues, "[PLUGIN::BACKTEST] Config must be a <string, any> dictionary."},
        {new String("x"), configDict("futures"), "[PLUGIN::BACKTEST] Missings security reference data."},
    };
    for (const Case& c : cases) {
        std::vector<ConstantSP> args{c.name, c.config};
        Strategy kind = STOCK;
        EXPECT_EQ(krvtest::errorOf([&] { manager().createBacktestEngine(heap, args, kind, false, false); }), c.message)
            << c.message;
    }
    // A NULL third argument counts as missing only when it is absent; present, it must be a table.
    EXPECT_EQ(krvtest::errorOf([&] { create("x", "futures", {Util::createNullConstant(DT_INT)}); }),
              "[PLUGIN::BACKTEST] Invalid security reference data, should be a table.");
    // Just "taken" is listed, so none of the refused calls left an entry behind, even those that
    // failed late on the reference data.
    EXPECT_EQ(manager().getBacktestEngineList(heap)->size(), 1);
}

TEST_F(ManagerLifecycle, ReferenceDataByKind) {
    ConstantSP table = referenceTable();
    // Stock ignores the reference; futures keeps the table; multi-asset takes
    // the argument as given or a void value.
    EXPECT_TRUE(engineOf(create("s", "stock", {table}))->reference.isNull());
    // Pointers are compared, not contents: the futures engine must share the caller's table
    // instead of holding a copy.
    EXPECT_EQ(engineOf(create("f", "futures", {table}))->reference.get(), table.get());
    // The reference is returned by value, so the copy is made while the engine is still locked.
    // The cast to a C++ reference throws if the handle leads to something other than a TestMulti.
    auto multiReference = [&](const ConstantSP& handle) {
        LockedEngine locked(manager(), handle);
        return dynamic_cast<TestMulti&>(*locked.engine).reference;
    };
    // A plain 3 is accepted here although a futures engine would refuse anything but a table,
    // because the multi-asset path does not check the argument's type.
    EXPECT_EQ(multiReference(create("m1", "multiAsset", {new Int(3)}))->getInt(), 3);
    EXPECT_EQ(multiReference(create("m2", "multiAsset"))->getType(), DT_VOID);
    EXPECT_EQ(engineOf(create("b", "cfets_bond", {table}))->strategy(), BOND);
}

TEST_F(ManagerLifecycle, UnavailableKindIsRefusedAfterTheChecks) {
    TestKinds none({0, 1, 2, 3, 4, 5, 6});
    // With each factory cleared, a creation that passes the argument checks has nothing left to
    // build the engine with.
    for (int kind = 0; kind < BACKTEST_ENGINE_KINDS; ++kind) setBacktestEngineFactory(kind, nullptr);
    EXPECT_EQ(krvtest::errorOf([&] { create("x", "cfets_bond", {referenceTable()}); }),
              "[PLUGIN::BACKTEST] The backtest engine of strategyGroup cfets_bond is not available in this version.");
    // The reference check comes first.
    EXPECT_EQ(krvtest::errorOf([&] { create("x", "futures"); }),
              "[PLUGIN::BACKTEST] Missings security reference data.");
    // A factory that exists but returns an empty pointer is a different case from a missing one
    // and has its own message. Kind 0 is the one a "stock" configuration leads to.
    setBacktestEngineFactory(0, [](Heap*, const std::string&, const BacktestConfig&, const ConstantSP&) {
        return BacktestEngineSP();
    });
    EXPECT_EQ(krvtest::errorOf([&] { create("x"); }), "[PLUGIN::BACKTEST] Fail to create backtest engine.");
    EXPECT_EQ(manager().getBacktestEngineList(heap)->size(), 0);
}

TEST_F(ManagerLifecycle, DropRefusals) {
    ConstantSP handle = create("d");
    // A LONG id is enough to lock an engine but not to drop it; dropping takes the handle or the
    // engine's name.
    EXPECT_EQ(krvtest::errorOf([&] { drop(new Long(handle->getLong())); }),
              "[PLUGIN::BACKTEST] Must pass a resource or a string in destroyBacktestEngine.");
    EXPECT_EQ(krvtest::errorOf([&] { drop(new String("nobody")); }),
              "[PLUGIN::BACKTEST] There is currently no engine named nobody.");

    // Another user may not drop it, an administrator may.
    SmartPointer<Session> other = KalveroLib::createSession();
    other->setUser("guest");
    std::vector<ConstantSP> args{handle};
    EXPECT_EQ(krvtest::errorOf([&] { manager().destroyBacktestEngine(other->getHeap(), args); }),
              "[PLUGIN::BACKTEST] Can't delete a backtest engine created by another user.");
    EXPECT_EQ(manager().getBacktestEngineList(heap)->size(), 1);

    // An engine made by "guest" can be dropped by the administrator.
    std::vector<ConstantSP> createArgs{ConstantSP(new String("g")), configDict("stock")};
    Strategy kind = STOCK;
    ConstantSP guestEngine = manager().createBacktestEngine(other->getHeap(), createArgs, kind, false, false);
    EXPECT_EQ(engineOf(guestEngine)->status().user, "guest");
    drop(guestEngine);
    drop(handle);
    EXPECT_EQ(manager().getBacktestEngineList(heap)->size(), 0);
}

TEST_F(ManagerLifecycle, CryptocurrencyDropUninitialisesEachAccount) {
    ConstantSP handle = create("crypto", "cryptocurrency", {referenceTable()});
    TestCrypto* crypto;
    {
        LockedEngine locked(manager(), handle);
        crypto = dynamic_cast<TestCrypto*>(locked.engine.get());
    }
    ASSERT_NE(crypto, nullptr);
    // Watch the accounts through a reference that outlives the drop.
    BacktestEngineSP keep;
    {
        LockedEngine locked(manager(), handle);
        keep = locked.engine;
    }
    drop(handle);
    for (const TestCryptoAccount& account : crypto->accounts) EXPECT_EQ(account.uninits, 1);
    EXPECT_EQ(crypto->calls.back(), "pushHeap");
}

TEST_F(ManagerLifecycle, FailedUninitializeStillDrops) {
    ConstantSP handle = create("u");
    engineOf(handle)->failUninit = true;
    // Counted after the creation, so the engine itself is included and a completed drop must lower
    // the number by exactly one, even though its clean-up fails.
    const int before = TestEngine::alive();
    EXPECT_NO_THROW(drop(handle));
    EXPECT_EQ(TestEngine::alive(), before - 1);
    EXPECT_EQ(manager().getBacktestEngineList(heap)->size(), 0);
    create("u");  // the name is free
}

TEST_F(ManagerLifecycle, BusyEngineFailsAtOnceOnOtherThreads) {
    ConstantSP busy = create("busy");
    ConstantSP idle = create("idle");
    Latch latch;
    // The holder keeps the engine locked for as long as it waits on the latch, which makes the
    // engine busy for the main thread.
    std::thread holder([&] {
        LockedEngine locked(manager(), busy);
        latch.wait();
    });
    // The checks below need the lock to be taken already, so the main thread first waits for the
    // holder to get there.
    latch.waitReached();
    LockGuard<GraphMutex> guard(nullptr, false);
    // The attempt must fail and not block: the latch is released further down by this same thread,
    // so waiting for the lock here would hang the test.
    EXPECT_EQ(krvtest::errorOf([&] { manager().lockBacktestEngine(busy, guard); }), BUSY);
    // A failed attempt leaves the guard unlocked, which lets the same guard be used for the idle
    // engine next.
    EXPECT_FALSE(guard.isLocked());
    EXPECT_EQ(krvtest::errorOf([&] { drop(busy); }), BUSY);
    EXPECT_NO_THROW(manager().lockBacktestEngine(idle, guard));  // other engines are not affected
    guard.unlock();
    // The release has to come before the join, or the holder would never leave its wait. After the
    // join its lock is gone and the final drop succeeds.
    latch.release();
    holder.join();
    drop(busy);
}

TEST_F(ManagerLifecycle, DropFromTheEnginesOwnCallback) {
    ConstantSP handle = create("self");
    TestEngine* engine = engineOf(handle);
    std::string inner;
    // The error is caught inside the callback and kept in `inner`, so the append itself runs on
    // and the text can be checked once the lock is released.
    engine->onAppend = [&](Heap* h) {
        std::vector<ConstantSP> args{handle};
        inner = krvtest::errorOf([&] { manager().destroyBacktestEngine(h, args); });
    };
    {
        LockedEngine locked(manager(), handle);
        // The thread appending already holds the lock, so the drop is refused because the engine
        // is running and not because it is busy; the message checked below shows the difference.
        locked.engine->capabilities().quotationTables->appendQuotationMsg(heap, TableSP());
    }
    EXPECT_EQ(inner, "[PLUGIN::BACKTEST] Can't dropBacktestEngine during appendQuotationMsg.");
    EXPECT_EQ(manager().getBacktestEngineList(heap)->size(), 1);
}

TEST_F(ManagerLifecycle, DropWhileTheSameThreadHoldsTheEngine) {
    // A handler of the engine drops it (not while running): the handler's
    // reference keeps the engine alive and its guard unlocks it first.
    ConstantSP handle = create("held");
    // This count includes "held". It stays the same after the drop, as `locked.engine` still owns
    // the object, and falls by one when the block ends and that last reference goes.
    const int before = TestEngine::alive();
    {
        LockedEngine locked(manager(), handle);
        drop(handle);
        EXPECT_EQ(TestEngine::alive(), before);
        EXPECT_TRUE(locked.engine->isDropped());
    }
    EXPECT_EQ(TestEngine::alive(), before - 1);
}

}  // namespace
}  // namespace bttest
