// The two engine hooks the manager relies on: a guard adopting a mutex taken
// by tryLock, and a session acting as another user.
#include <thread>

#include "core/SymbolRules.h"
#include "test_engines.h"

namespace bttest {
namespace {

bool lockedElsewhere(GraphMutex& m) {
    bool free = false;
    std::thread t([&] {
        free = m.tryLock();
        if (free) m.unlock();
    });
    t.join();
    return !free;
}

TEST(LockGuardAdopt, ReleasesTheAdoptedLockOnceAndThePreviousOneAtOnce) {
    GraphMutex a, b;
    {
        LockGuard<GraphMutex> guard(&a);
        ASSERT_TRUE(b.tryLock());
        guard.adopt(&b);  // a released, b now owned by the guard
        EXPECT_FALSE(lockedElsewhere(a));
        EXPECT_TRUE(lockedElsewhere(b));
        EXPECT_TRUE(guard.isLocked());
        EXPECT_EQ(guard.target(), &b);
    }
    EXPECT_FALSE(lockedElsewhere(b));
    // Adopting one level of a recursive lock leaves the caller's own level.
    ASSERT_TRUE(a.tryLock());
    {
        LockGuard<GraphMutex> guard(nullptr, false);
        ASSERT_TRUE(a.tryLock());
        guard.adopt(&a);
    }
    EXPECT_TRUE(lockedElsewhere(a));
    a.unlock();
    EXPECT_FALSE(lockedElsewhere(a));
}

TEST(SessionUser, SetUserChangesTheSessionUser) {
    SmartPointer<Session> session = KalveroLib::createSession();
    EXPECT_EQ(krv::BacktestPlugin::getSessionUser(session->getHeap()), "admin");
    session->setUser("guest");
    EXPECT_EQ(session->getUser(), "guest");
    EXPECT_EQ(krv::BacktestPlugin::getSessionUser(session->getHeap()), "guest");
    EXPECT_FALSE(krv::BacktestPlugin::isAdminUser(session->getHeap(), "guest"));
}

}  // namespace
}  // namespace bttest
