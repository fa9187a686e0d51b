// ObjectPtr (intrusive count) and SmartPointer (shared, clearable record).
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include "krv/object_ptr.h"

using krv::ObjectPtr;
using krv::SmartPointer;

namespace {

// Atomic because in the race test the last release, and with it the destructor, may run on a
// worker thread.
std::atomic<int> destroyed{0};

// Derived nodes add nothing of their own to the counter, so one object counts once whatever its
// exact type.
struct Node : krv::RefCounted {
    explicit Node(int v = 0) : value(v) {}
    ~Node() override { destroyed.fetch_add(1); }
    int value;
};
struct DerivedNode : Node {
    using Node::Node;
};
// Unrelated to Node apart from the base, so a cast from Node to it must give an empty pointer.
struct OtherNode : krv::RefCounted {};

// Not reference counted, like a session or an engine.
struct Session {
    virtual ~Session() { destroyed.fetch_add(1); }
    int id = 0;
};
struct UserSession : Session {};
struct EngineSession : Session {};

// No virtual destructor: only correct if deleted as the type it was made as.
struct PlainBase {
    int tag = 1;
};
// Only this destructor counts. If the object were deleted through PlainBase, the counter would not
// show a proper end.
struct PlainDerived : PlainBase {
    ~PlainDerived() { destroyed.fetch_add(1); }
};

class PointerTest : public ::testing::Test {
protected:
    // The counter is shared by all tests in the file, so each starts from zero.
    void SetUp() override { destroyed = 0; }
};

}  // namespace

TEST_F(PointerTest, ObjectPtrCopiesShareOneCount) {
    Node* raw = new DerivedNode(7);
    {
        ObjectPtr<Node> a(raw);
        ObjectPtr<Node> b = a;
        EXPECT_EQ(a.count(), 2);
        EXPECT_EQ(b.get(), raw);

        // Re-wrapping a raw pointer that is already held takes one more reference.
        ObjectPtr<Node> rewrapped(b.get());
        EXPECT_EQ(a.count(), 3);

        // The move hands over the reference already held: the source becomes null and the count
        // stays at 3 instead of rising to 4.
        ObjectPtr<Node> moved(std::move(rewrapped));
        EXPECT_TRUE(rewrapped.isNull());
        EXPECT_EQ(a.count(), 3);

        a = a;        // self-assignment keeps the count
        b = raw;      // assigning the pointer already held keeps it too
        EXPECT_EQ(a.count(), 3);

        ObjectPtr<DerivedNode> down = a.dynamicCast<DerivedNode>();
        EXPECT_EQ(down.get(), raw);
        EXPECT_EQ(a.count(), 4);
        ObjectPtr<Node> up = std::move(down);  // converting move: no extra reference
        EXPECT_EQ(a.count(), 4);
        EXPECT_TRUE(a.dynamicCast<OtherNode>().isNull());
        EXPECT_EQ(a.count(), 4);

        EXPECT_TRUE(a == raw && raw == a && up == a);
        // Four holders remain here: a, b, moved and up. Dropping three of them in three different
        // ways must leave a as the only one.
        moved.reset();
        b = nullptr;
        up.reset();
        EXPECT_EQ(a.count(), 1);
        EXPECT_EQ(destroyed, 0);
    }
    EXPECT_EQ(destroyed, 1);
}

TEST_F(PointerTest, ComparingWithAnUnheldRawPointerFreesNothing) {
    Node* raw = new Node;
    ObjectPtr<Node> empty;
    // A fresh node has count 0. If the comparison wrapped raw in a temporary ObjectPtr, the count
    // would go to 1 and back to 0, and the node would be deleted.
    EXPECT_FALSE(empty == raw);
    EXPECT_TRUE(raw != empty);
    EXPECT_EQ(destroyed, 0);
    EXPECT_EQ(raw->refCount(), 0);
    // Takes ownership at last, so the node is freed at the end of the test.
    ObjectPtr<Node> owner(raw);
    EXPECT_TRUE(owner == raw);
    EXPECT_EQ(owner.count(), 1);
}

TEST_F(PointerTest, SmartPointerClearNullsEveryCopyAndFreesNothing) {
    UserSession* session = new UserSession;
    {
        SmartPointer<UserSession> first(session);
        SmartPointer<UserSession> copy = first;
        SmartPointer<Session> base = first;
        SmartPointer<UserSession> cast = base.dynamicCast<UserSession>();
        // first, copy, base and cast share one record, although they have different static types.
        EXPECT_EQ(first.count(), 4);
        EXPECT_EQ(cast.get(), session);
        EXPECT_TRUE(base.dynamicCast<EngineSession>().isNull()) << "wrong type gives empty";
        EXPECT_EQ(first.count(), 4);

        // Clearing through one copy acts on the shared record, so the others see null too. The
        // holders still count: with late there are five.
        copy.clear();
        EXPECT_TRUE(first.isNull());
        EXPECT_TRUE(base.isNull());
        EXPECT_TRUE(cast.isNull());
        EXPECT_FALSE(static_cast<bool>(copy));
        EXPECT_TRUE(base.dynamicCast<UserSession>().isNull());
        SmartPointer<UserSession> late = first;  // a copy made after clearing is null as well
        EXPECT_TRUE(late.isNull());
        EXPECT_EQ(first.count(), 5);
    }
    EXPECT_EQ(destroyed, 0) << "the last release of a cleared record frees nothing";
    session->id = 3;  // still ours
    // After clear() no pointer owns the session, so the test must delete it itself.
    delete session;
}

TEST_F(PointerTest, SmartPointerLastReleaseDeletesAsTheCreatedType) {
    {
        SmartPointer<PlainDerived> made(new PlainDerived);
        SmartPointer<PlainBase> base = made;
        // Leaves a PlainBase pointer as the last holder, so the deletion starts from a type
        // without a virtual destructor.
        made.reset();
        EXPECT_EQ(base.count(), 1);
        EXPECT_EQ(base->tag, 1);
        EXPECT_EQ(destroyed, 0);
    }
    EXPECT_EQ(destroyed, 1);
}

TEST_F(PointerTest, MakeSmartSharesOneRecordAndEndsAsTheCreatedType) {
    {
        SmartPointer<Node> node = krv::makeSmart<Node>(7);
        EXPECT_EQ(node->value, 7);
        EXPECT_EQ(node.count(), 1);
        SmartPointer<PlainDerived> made = krv::makeSmart<PlainDerived>();
        SmartPointer<PlainBase> base = made;
        SmartPointer<PlainDerived> copy = made;
        // made, base and copy; converting to the base type joins the same record and does not
        // start a second count.
        EXPECT_EQ(base.count(), 3);
        EXPECT_EQ(base.record(), made.record());
        made.reset();
        copy.reset();
        EXPECT_EQ(base->tag, 1);
        EXPECT_EQ(destroyed, 0);
        base.reset();
        EXPECT_EQ(destroyed, 1) << "the last release ends the target as the type it was made as";
        SmartPointer<Session> session = krv::makeSmart<UserSession>();
        SmartPointer<UserSession> cast = session.dynamicCast<UserSession>();
        EXPECT_EQ(cast.count(), 2);
        EXPECT_TRUE(session.dynamicCast<EngineSession>().isNull());
    }
    // One PlainDerived from the reset above, plus the Node and the UserSession released at the end
    // of the block.
    EXPECT_EQ(destroyed, 3);
    // A constructor that throws leaves nothing behind.
    struct Throws {
        Throws() { throw std::runtime_error("no"); }
    };
    EXPECT_THROW(krv::makeSmart<Throws>(), std::runtime_error);
}

// Eight threads copy and drop one pointer many times, then drop their own
// copies in a race for the last reference: the object dies exactly once.
template <class Ptr>
class PointerRaceTest : public PointerTest {};

using RacedPointers = ::testing::Types<ObjectPtr<Node>, SmartPointer<Session>, SmartPointer<UserSession>>;
TYPED_TEST_SUITE(PointerRaceTest, RacedPointers);

// Declared without a body: a type added to RacedPointers needs its own specialization, or the test
// won't link.
template <class Ptr>
Ptr makeRaced();
template <>
ObjectPtr<Node> makeRaced() { return ObjectPtr<Node>(new Node); }
template <>
SmartPointer<Session> makeRaced() { return SmartPointer<Session>(new Session); }
template <>
SmartPointer<UserSession> makeRaced() { return krv::makeSmart<UserSession>(); }  // target and record in one block

TYPED_TEST(PointerRaceTest, CountsStayExactAcrossThreads) {
    constexpr int kThreads = 8, kRounds = 100000;
    TypeParam shared = makeRaced<TypeParam>();
    std::atomic<bool> go{false};
    std::atomic<int> wrongCounts{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // The copy into mine is made on the main thread while the workers wait for go, which is
        // why the count below can be checked exactly: 8 + 1.
        threads.emplace_back([&go, &wrongCounts, mine = shared]() mutable {
            while (!go.load()) std::this_thread::yield();
            for (int i = 0; i < kRounds; ++i) {
                TypeParam a = mine;
                TypeParam b(a);
                a = b;
                // mine, a and b are alive in this thread, so the count can't be below 3. Other
                // threads can only add to it, so no upper bound is tested.
                if (a.count() < 3) wrongCounts.fetch_add(1);
            }
            mine = TypeParam();  // races the other threads for the last release
        });
    }
    EXPECT_EQ(shared.count(), kThreads + 1);
    // The main thread lets go before the start signal, so the last release must happen in one of
    // the workers.
    shared = TypeParam();
    go = true;
    for (auto& t : threads) t.join();
    EXPECT_EQ(wrongCounts, 0);
    // Read after the joins, when all releases are done. A lost decrement would leave 0, and a
    // double deletion would give more than 1.
    EXPECT_EQ(destroyed, 1);
}
