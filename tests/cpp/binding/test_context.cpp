// The per-thread context stack: root sessions per thread, paired enter and
// exit, and the stack after it was cleared under an entered connection.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <thread>

#include "core/context.h"
#include "core/exceptions.h"
#include "krv/session.h"

using namespace pybind_kalvero;

namespace {

// Each test starts from a fresh root on the calling thread.
class ContextStackTest : public ::testing::Test {
protected:
    void SetUp() override { clearThreadContextStack(); }
    void TearDown() override { clearThreadContextStack(); }
};

template <class F>
std::string programmingErrorOf(F&& f) {
    try {
        f();
    } catch (const BindProgrammingException& e) {
        return e.what();
    }
    return "no ProgrammingError";
}

}  // namespace

TEST_F(ContextStackTest, EachThreadHasItsOwnRootSession) {
    krv::Session* mine = getCurrentSession();
    ASSERT_NE(mine, nullptr);
    EXPECT_EQ(getCurrentSession(), mine);
    EXPECT_EQ(getCurrentHeap(), mine->getHeap());
    EXPECT_EQ(threadContextStackSize(), 1u);

    krv::Session* other[2] = {nullptr, nullptr};
    // Both threads stay until both have looked, so no session is freed and
    // its address reused before the other thread's session is made.
    std::atomic<int> looked{0};
    auto look = [&](int k) {
        other[k] = getCurrentSession();
        ++looked;
        while (looked.load() < 2) std::this_thread::yield();
    };
    std::thread t1(look, 0);
    std::thread t2(look, 1);
    t1.join();
    t2.join();
    EXPECT_NE(other[0], nullptr);
    EXPECT_NE(other[0], mine);
    EXPECT_NE(other[1], mine);
    EXPECT_NE(other[0], other[1]);

    // A thread's end, like clearing the stack, releases the root's session.
    auto rootSession = [] { return static_cast<BaseConnection*>(getCurrentConnection())->engineSession(); };
    krv::SmartPointer<krv::Session> ended;
    std::thread([&] {
        ended = rootSession();
        EXPECT_EQ(ended.count(), 2);
    }).join();
    EXPECT_EQ(ended.count(), 1);
    krv::SmartPointer<krv::Session> cleared = rootSession();
    clearThreadContextStack();
    EXPECT_EQ(cleared.count(), 1);
}

TEST_F(ContextStackTest, EnteredConnectionIsCurrentUntilItsExit) {
    krv::Heap* rootHeap = getCurrentHeap();
    DefaultSessionConnection a, b;
    a.enterContext();
    EXPECT_TRUE(a.isEntered());
    EXPECT_EQ(getCurrentHeap(), a.getHeap());
    b.enterContext();
    EXPECT_EQ(getCurrentHeap(), b.getHeap());
    EXPECT_EQ(threadContextStackSize(), 3u);

    b.exitContext();
    EXPECT_FALSE(b.isEntered());
    EXPECT_EQ(getCurrentHeap(), a.getHeap());
    a.exitContext();
    EXPECT_EQ(getCurrentHeap(), rootHeap);
    EXPECT_EQ(threadContextStackSize(), 1u);
}

TEST_F(ContextStackTest, UnbalancedExitIsRefusedAndChangesNothing) {
    DefaultSessionConnection a, b;
    EXPECT_EQ(programmingErrorOf([&] { a.exitContext(); }), "__exit__ without a matching __enter__.");

    a.enterContext();
    b.enterContext();
    EXPECT_EQ(programmingErrorOf([&] { a.exitContext(); }),
              "__exit__ of a context that is not the innermost one on this thread.");
    EXPECT_TRUE(a.isEntered());
    EXPECT_EQ(threadContextStackSize(), 3u);
    EXPECT_EQ(getCurrentHeap(), b.getHeap());

    b.exitContext();
    a.exitContext();
    EXPECT_EQ(threadContextStackSize(), 1u);
}

TEST_F(ContextStackTest, TheRootIsNeverPopped) {
    TervaneContext* root = getCurrentContext();
    EXPECT_EQ(programmingErrorOf([&] { popContext(root); }),
              "__exit__ of a context that is not the innermost one on this thread.");
    EXPECT_EQ(getCurrentContext(), root);
}

TEST_F(ContextStackTest, ExitOnAnotherThreadIsRefused) {
    DefaultSessionConnection a;
    a.enterContext();
    std::string message;
    std::thread([&] { message = programmingErrorOf([&] { a.exitContext(); }); }).join();
    EXPECT_EQ(message, "__exit__ of a context that is not the innermost one on this thread.");
    EXPECT_EQ(getCurrentHeap(), a.getHeap());
    a.exitContext();
}

TEST_F(ContextStackTest, ClearedStackIsRebuiltAndStaleExitsAreRefused) {
    DefaultSessionConnection a;
    a.enterContext();
    a.enterContext();

    clearThreadContextStack();
    EXPECT_EQ(threadContextStackSize(), 0u);

    // The next use builds a new root with a new session.
    krv::Session* after = getCurrentSession();
    EXPECT_NE(after, nullptr);
    EXPECT_EQ(threadContextStackSize(), 1u);

    // Both contexts a pushed are gone with the old stack.
    const std::string gone = "__exit__ of a context that is no longer on the context stack.";
    EXPECT_EQ(programmingErrorOf([&] { a.exitContext(); }), gone);
    EXPECT_TRUE(a.isEntered());
    EXPECT_EQ(programmingErrorOf([&] { a.exitContext(); }), gone);
    EXPECT_FALSE(a.isEntered());
    EXPECT_EQ(programmingErrorOf([&] { a.exitContext(); }), "__exit__ without a matching __enter__.");
    EXPECT_EQ(getCurrentSession(), after);
}

TEST_F(ContextStackTest, ConnectionDeletedWhileEnteredLeavesTheStack) {
    krv::Heap* rootHeap = getCurrentHeap();
    auto a = std::make_unique<DefaultSessionConnection>();
    a->enterContext();
    EXPECT_EQ(threadContextStackSize(), 2u);
    a.reset();
    EXPECT_EQ(threadContextStackSize(), 1u);
    EXPECT_EQ(getCurrentHeap(), rootHeap);
}

TEST_F(ContextStackTest, ConnectionReleasedOnAnotherThreadLeavesTheStackItWasEnteredOn) {
    auto a = std::make_unique<DefaultSessionConnection>();
    std::promise<void> entered, released;
    std::shared_future<void> releasedFuture = released.get_future().share();
    krv::Heap* heapAfter = nullptr;
    krv::Heap* rootHeap = nullptr;
    std::size_t sizeAfter = 0;
    std::thread t([&] {
        rootHeap = getCurrentHeap();
        a->enterContext();
        entered.set_value();
        releasedFuture.wait();
        sizeAfter = threadContextStackSize();
        heapAfter = getCurrentHeap();  // no dangling entry left behind
    });
    entered.get_future().wait();
    a.reset();
    released.set_value();
    t.join();
    EXPECT_EQ(sizeAfter, 1u);
    EXPECT_EQ(heapAfter, rootHeap);
}

TEST_F(ContextStackTest, SessionGuards) {
    DefaultSessionConnection a;
    {
        SessionGuard guard = a.getSessionGuard();
        EXPECT_FALSE(guard.owner());
        EXPECT_EQ(guard.session().get(), a.engineSession().get());
    }
    EXPECT_NE(a.engineSession().get(), nullptr);  // a connection's guard leaves the session alone

    // An owner guard clears the session for every holder; the session object
    // itself (here kept alive by `session`) is not deleted.
    auto session = std::make_unique<krv::Session>();
    krv::SmartPointer<krv::Session> shared(session.get());
    krv::SmartPointer<krv::Session> copy = shared;
    {
        SessionGuard guard(shared, true);
        SessionGuard moved(std::move(guard));  // the moved-from guard clears nothing
        EXPECT_EQ(copy.get(), session.get());
    }
    EXPECT_EQ(copy.get(), nullptr);
    EXPECT_EQ(shared.get(), nullptr);
}
