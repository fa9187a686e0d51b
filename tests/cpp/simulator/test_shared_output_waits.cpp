// A tick engine whose order-detail output is a shared table (one with a
// lock), and a thread that holds that table while it calls into the engine:
// a feed waits for the table before it takes the engine or changes anything,
// so the holder's calls go through; a true circle (an output callback that
// feeds a second engine whose output the other thread holds) is refused
// rather than waited for ever.
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <thread>

#include "krv/table.h"
#include "krv/table_lock.h"
#include "test_tick_helpers.h"

using namespace ticktest;

namespace outputwaits {

// Whether thread `tid` of this process sleeps in a futex (waits for a lock
// or a condition), as /proc says; true when /proc cannot tell.
bool sleepsInFutex(long tid) {
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
    if (!in) return true;
    long number = -1;
    return in >> number && number == SYS_futex;
}

long threadId() { return static_cast<long>(::syscall(SYS_gettid)); }

// Waits until the thread whose id `tid` receives sleeps (a minute bounds a hang).
void waitUntilAsleep(const std::atomic<long>& tid) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (!(tid.load() != 0 && sleepsInFutex(tid.load())) && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// Ends the test process when `work` has not ended within a minute: the
// threads of a circle of waits cannot be joined.
template <class T>
T within(std::future<T>& work) {
    if (work.wait_for(std::chrono::minutes(1)) != std::future_status::ready) {
        ADD_FAILURE() << "the threads wait for each other";
        std::_Exit(1);
    }
    return work.get();
}

TableSP lockedTable(const std::vector<std::string>& names, const std::vector<DATA_TYPE>& types) {
    TableSP table = Util::createTable(names, types, 0, 16);
    static_cast<BasicTable&>(*table).enableLock();
    return table;
}

class SharedOutputWaits : public TickEngineTest {
protected:
    std::vector<std::string> symbols() {
        std::vector<ConstantSP> a{ConstantSP(engine)};
        ConstantSP v = getSymbolList(nullptr, a);
        std::vector<std::string> out;
        for (INDEX i = 0; i < v->size(); ++i) out.push_back(v->getString(i));
        return out;
    }
};

// The holder's call into the engine, made while a feed waits for the table,
// and what it sees: nothing of the waiting feed.
struct HolderCall {
    const char* name;
    std::function<void()> call;
    bool holderOrders;  // the call is an order of the holder's own
};

TEST_F(SharedOutputWaits, AHolderOfTheOutputCallsIntoTheEngineWhileAFeedWaitsForTheTable) {
    const HolderCall calls[] = {
        {"open orders", [this] { EXPECT_EQ(openOrders()->rows(), 0); }, false},
        {"symbol list", [this] { EXPECT_EQ(symbols(), std::vector<std::string>{"000001"}); }, false},
        {"snapshot", [this] { EXPECT_EQ(snapshotTable()->rows(), 1); }, false},
        // A reset, and the book again.
        {"reset", [this] {
             std::vector<ConstantSP> a{ConstantSP(engine), ConstantSP(new Bool(true))};
             resetMatchEngine(nullptr, a);
             quotes({limitOrder("000001", ticktest::at(10, 0), false, 10.0, 1000, 1)});
         }, false},
        // The holder's own order goes first: the feed took no order id yet.
        {"feed", [this] { EXPECT_EQ(orders({{"000001", ticktest::at(10, 0, 1), 5, 9.0, 100, 1}}), std::vector<long long>{1}); },
         true},
    };
    for (const HolderCall& c : calls) {
        SCOPED_TRACE(c.name);
        makeDetails = lockedTable;
        create("XSHE", {{"latency", -1}, {"outputOrderBook", 1}, {"outputInterval", 60000}});
        quotes({limitOrder("000001", ticktest::at(10, 0), false, 10.0, 1000, 1)});
        TableLock& lock = *details->getLock();
        std::atomic<long> feeder{0};
        std::future<std::vector<long long>> feed;
        INDEX rowsWhileHeld = -1;
        auto holder = std::async(std::launch::async, [&] {
            lock.lock();
            feed = std::async(std::launch::async, [&] {
                feeder = threadId();
                return orders({{"000001", ticktest::at(10, 0, 2), 5, 10.0, 300, 1}});
            });
            waitUntilAsleep(feeder);
            c.call();
            rowsWhileHeld = details->rows();
            lock.unlock();
            return within(feed);
        });
        const std::vector<long long> fed = within(holder);
        const bool holderFed = c.holderOrders;
        EXPECT_EQ(fed, std::vector<long long>{holderFed ? 2 : 1});
        // The feed's rows follow whatever the holder wrote: its
        // acknowledgement and its fill of 300 at 10.00.
        const std::vector<Row> all = rows();
        ASSERT_EQ(all.size(), static_cast<size_t>(rowsWhileHeld) + 2);
        EXPECT_EQ(rowsWhileHeld, holderFed ? 1 : 0);
        EXPECT_EQ(all[rowsWhileHeld].id, fed[0]);
        EXPECT_EQ(all[rowsWhileHeld].status, 4);
        EXPECT_EQ(all.back(), (Row{fed[0], ticktest::at(10, 0, 2), 10.0, 300, 1}));
        TearDown();
    }
}

// Engine A's order-detail table runs a hook under A's lock that feeds engine
// B, whose output S another thread holds while it asks A for its open
// orders: a true circle. The feed into B, which waits last, is refused; it
// changed neither B nor S, and A's row that ran the hook is written with
// A's next message. The other thread's call goes through.
TEST_F(SharedOutputWaits, ACircleThroughAnOutputCallbackIsRefusedNotWaitedForEver) {
    makeDetails = lockedTable;
    const MatchEngineSP b = create("XSHE", {{"latency", -1}});
    const TableSP s = details;
    CallbackTable* hooked = nullptr;
    makeDetails = [&hooked](const std::vector<std::string>& names, const std::vector<DATA_TYPE>& types) {
        TableSP proto = Util::createTable(names, types, 0, 16);
        std::vector<ConstantSP> cols;
        for (INDEX i = 0; i < proto->columns(); ++i) cols.push_back(proto->getColumn(i));
        hooked = new CallbackTable(cols, names);
        return TableSP(hooked);
    };
    const MatchEngineSP a = create("XSHE", {{"latency", -1}});
    quotes({limitOrder("000001", ticktest::at(10, 0), false, 10.0, 1000, 1)});

    std::atomic<long> other{0};
    std::promise<void> hookRuns;
    std::string refusal;
    hooked->hook = [&] {
        hookRuns.set_value();
        waitUntilAsleep(other);  // asking A for its open orders
        std::vector<ConstantSP> args{ConstantSP(b), userOrderTable({{"000002", ticktest::at(10, 0), 5, 9.0, 100, 1}}),
                                     ConstantSP(new Int(2))};
        insertMsg(nullptr, args);
    };
    std::promise<void> holding;
    auto holder = std::async(std::launch::async, [&] {
        s->getLock()->lock();
        holding.set_value();
        hookRuns.get_future().wait();
        other = threadId();
        std::vector<ConstantSP> args{ConstantSP(a)};
        const INDEX open = getOpenOrders(nullptr, args)->rows();
        s->getLock()->unlock();
        return open;
    });
    holding.get_future().wait();
    auto feedA = std::async(std::launch::async, [&] {
        try {
            engine = a;
            orders({{"000001", ticktest::at(10, 0), 5, 9.0, 100, 1}});
        } catch (const TableDeadlockException& e) {
            refusal = e.what();
        }
        return 0;
    });
    within(feedA);
    EXPECT_EQ(within(holder), 1);  // A's order rests
    EXPECT_EQ(refusal.rfind("Deadlock:", 0), 0u) << refusal;
    EXPECT_EQ(s->rows(), 0);
    std::vector<ConstantSP> args{ConstantSP(b)};
    EXPECT_EQ(getOpenOrders(nullptr, args)->rows(), 0);
    // A's acknowledgement was kept and goes out with A's next message.
    EXPECT_EQ(hooked->rows(), 0);
    engine = a;
    quotes({limitOrder("000001", ticktest::at(10, 0, 1), false, 10.0, 1000, 1)});
    const std::vector<Row> written = rows();
    ASSERT_EQ(written.size(), 1u);
    EXPECT_EQ(written[0].status, 4);
}

}  // namespace outputwaits
