// Subscriptions: delivery order under concurrent appends, batching, filters,
// failing handlers, unsubscribing, resuming from a stored offset, purge with
// a live subscriber, a stream engine's table face as handler, and what a stop
// of the runtime ends.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "krv/exceptions.h"
#include "krv/expression.h"
#include "krv/function_def.h"
#include "krv/kalvero_lib.h"
#include "krv/operator_imp.h"
#include "krv/scalar.h"
#include "krv/set.h"
#include "krv/stream/stream_table.h"
#include "krv/stream/subscription.h"
#include "krv/stream_engine.h"
#include "support/test_helpers.h"

using namespace krv;
using krvtest::errorOf;

namespace {

// What the native handlers saw; one test at a time uses it.
struct Seen {
    std::mutex mutex;
    std::vector<long long> ids;        // the "id" column of every message, in order
    std::vector<long long> sizes;      // rows per call
    std::vector<long long> msgIds;     // the message ids given with the rows
    std::atomic<int> calls{0};
    std::string unsubscribeTopic;      // unsubscribed from inside the handler when set
    // While held, a call waits in the handler once it recorded its rows,
    // until released (or a minute passed); inCall says that one waits.
    bool held = false;
    bool inCall = false;
    std::condition_variable gate;
    void reset() {
        std::lock_guard<std::mutex> g(mutex);
        ids.clear();
        sizes.clear();
        msgIds.clear();
        calls = 0;
        unsubscribeTopic.clear();
        held = false;
        inCall = false;
    }
    void hold() {
        std::lock_guard<std::mutex> g(mutex);
        held = true;
    }
    void release() {
        std::lock_guard<std::mutex> g(mutex);
        held = false;
        gate.notify_all();
    }
    bool waitsInCall() {
        std::lock_guard<std::mutex> g(mutex);
        return inCall;
    }
} seen;

// msg is an ANY vector of columns (or a table); records column 0.
ConstantSP recordHandler(Heap*, std::vector<ConstantSP>& args) {
    ConstantSP col = args[0]->isTable() ? static_cast<Table*>(args[0].get())->getColumn(0) : args[0]->get(0);
    std::string topic;
    {
        std::unique_lock<std::mutex> g(seen.mutex);
        for (INDEX i = 0; i < col->size(); ++i) seen.ids.push_back(col->getLong(i));
        seen.sizes.push_back(col->size());
        if (args.size() > 1) seen.msgIds.push_back(args[1]->getLong());
        seen.inCall = true;
        seen.gate.wait_for(g, std::chrono::minutes(1), [] { return !seen.held; });
        seen.inCall = false;
        // Taken under the mutex: a call may still end after its test, while
        // the next one resets what the handlers saw.
        std::swap(topic, seen.unsubscribeTopic);
    }
    if (!topic.empty()) SubscriptionManager::instance().unsubscribe(topic, true);
    ++seen.calls;
    return Expression::void_;
}

ConstantSP failingHandler(Heap*, std::vector<ConstantSP>&) {
    ++seen.calls;
    throw RuntimeException("bad rows");
}

FunctionDefSP handlerOf(ConstantSP (*entry)(Heap*, std::vector<ConstantSP>&), int maxArgs = 2) {
    return Util::createSystemFunction("handler", entry, 1, maxArgs, true);
}

StreamTableSP sharedTable(const std::string& name, const std::vector<std::string>& names,
                          const std::vector<int>& types) {
    std::vector<ConstantSP> args{Util::createPair(ConstantSP(new Int(1024)), ConstantSP(new Int(0))),
                                 krvtest::strings(names), krvtest::ints(types)};
    ConstantSP t = OperatorImp::streamTable(nullptr, args);
    OperatorImp::undefShared(name);
    std::vector<ConstantSP> shareArgs{t, ConstantSP(new String(name))};
    OperatorImp::share(nullptr, shareArgs);
    return t.staticCast<StreamTable>();
}

void appendIds(const StreamTableSP& t, std::vector<long long> ids) {
    std::vector<ConstantSP> values{krvtest::longs(ids)};
    INDEX added = 0;
    std::string err;
    ASSERT_TRUE(t->append(values, added, err)) << err;
}

SubscriptionRequest requestFor(const std::string& table, const FunctionDefSP& handler) {
    SubscriptionRequest r;
    r.tableName = table;
    r.actionName = "act";
    r.handler = ConstantSP(handler.get());
    r.throttle = 0;
    return r;
}

// Waits for `pred`; false when a minute (or `ms`) passed without it: a
// bound on a hang, far above what any build takes.
template <class Pred>
bool waitFor(Pred pred, int ms = 60000) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < until) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return pred();
}

size_t seenCount() {
    std::lock_guard<std::mutex> g(seen.mutex);
    return seen.ids.size();
}

ConstantSP statRow(const std::string& topic) {
    TableSP stats = SubscriptionManager::instance().workerStats().staticCast<Table>();
    ConstantSP topics = stats->getColumn("topic");
    for (INDEX i = 0; i < stats->rows(); ++i)
        if (topics->getString(i) == topic) return stats->get(i);
    return ConstantSP();
}

long long member(const ConstantSP& row, const char* key) { return row->getMember(ConstantSP(new String(key)))->getLong(); }

// The last row of the topic's last call that returned (-1 before any): its
// stat row takes it with the counts, once the handler has returned.
long long lastReturned(const std::string& topic) {
    ConstantSP row = statRow(topic);
    return row ? member(row, "lastMsgId") : -1;
}

class Subscriptions : public ::testing::Test {
protected:
    void SetUp() override { seen.reset(); }
    void TearDown() override {
        seen.release();  // a call a failed test left waiting
        for (const auto& t : topics_) {
            try {
                SubscriptionManager::instance().unsubscribe(t, true);
            } catch (const std::exception&) {
            }
        }
    }
    std::string subscribe(const SubscriptionRequest& r) {
        std::string topic = SubscriptionManager::instance().subscribe(r);
        topics_.push_back(topic);
        return topic;
    }
    std::vector<std::string> topics_;
};

}  // namespace

TEST_F(Subscriptions, FourAppendersEveryOffsetOnceInOrder) {
    StreamTableSP t = sharedTable("st_order", {"id"}, {DT_LONG});
    SubscriptionRequest r = requestFor("st_order", handlerOf(&recordHandler));
    r.handlerNeedMsgId = true;
    subscribe(r);
    constexpr int THREADS = 4, ROWS = 100000, BATCH = 100;
    std::vector<std::thread> appenders;
    for (int k = 0; k < THREADS; ++k) {
        appenders.emplace_back([&t] {
            for (int b = 0; b < ROWS / BATCH; ++b) {
                // The id is filled below from the offset; here only the row count matters.
                std::vector<long long> ids(BATCH, 0);
                std::vector<ConstantSP> values{krvtest::longs(ids)};
                INDEX added = 0;
                std::string err;
                t->append(values, added, err);
            }
        });
    }
    for (auto& th : appenders) th.join();
    ASSERT_TRUE(waitFor([] { return seenCount() == THREADS * ROWS; }, 120000)) << seenCount();
    // Every offset once and in order: the processed offset is the last row and
    // the counts add up to the rows appended. The worker records the offset
    // after the handler returns, so it may trail the handler's count briefly.
    const std::string topic = topics_[0];
    waitFor([&topic] { return SubscriptionManager::instance().processedOffset(topic) == THREADS * ROWS - 1; });
    EXPECT_EQ(SubscriptionManager::instance().processedOffset(topic), THREADS * ROWS - 1);
    // Each call's last offset is the running row count minus one: calls come
    // in offset order and no row is skipped or repeated.
    std::lock_guard<std::mutex> g(seen.mutex);
    long long total = 0;
    ASSERT_EQ(seen.sizes.size(), seen.msgIds.size());
    for (size_t i = 0; i < seen.sizes.size(); ++i) {
        EXPECT_LE(seen.sizes[i], 65536);
        total += seen.sizes[i];
        ASSERT_EQ(seen.msgIds[i], total - 1);
    }
    EXPECT_EQ(total, THREADS * ROWS);
}

TEST_F(Subscriptions, DeliversInOffsetOrderWithMessageIds) {
    StreamTableSP t = sharedTable("st_ids", {"id"}, {DT_LONG});
    SubscriptionRequest r = requestFor("st_ids", handlerOf(&recordHandler));
    r.handlerNeedMsgId = true;
    r.msgAsTable = true;
    subscribe(r);
    for (long long i = 0; i < 50; ++i) appendIds(t, {i * 2, i * 2 + 1});
    ASSERT_TRUE(waitFor([] { return seenCount() == 100; }));
    std::lock_guard<std::mutex> g(seen.mutex);
    for (size_t i = 0; i < seen.ids.size(); ++i) ASSERT_EQ(seen.ids[i], static_cast<long long>(i));
    EXPECT_EQ(seen.msgIds.back(), 99);
}

TEST_F(Subscriptions, BatchSizeAndThrottle) {
    StreamTableSP t = sharedTable("st_batch", {"id"}, {DT_LONG});
    SubscriptionRequest r = requestFor("st_batch", handlerOf(&recordHandler));
    r.batchSize = 10;
    r.throttle = 1;
    const auto subscribed = std::chrono::steady_clock::now();
    subscribe(r);
    appendIds(t, {0, 1, 2, 3});
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const int early = seen.calls.load();
    appendIds(t, {4, 5, 6, 7, 8, 9, 10});
    // Whether the throttle's second had passed when the rows made 10 is
    // read from the clock: only before it is the first call certain to hold
    // them all (a machine too slow to get there in time checks no more).
    const bool beforeTheThrottle = std::chrono::steady_clock::now() - subscribed < std::chrono::milliseconds(900);
    ASSERT_TRUE(waitFor([] { return seenCount() == 11; }));
    if (beforeTheThrottle) {
        EXPECT_EQ(early, 0);  // fewer than 10 rows and the throttle has not passed
        EXPECT_EQ(seen.sizes.front(), 11);  // all waiting rows in one call
    }
    appendIds(t, {11});
    // The throttle of one second delivers the lone row.
    ASSERT_TRUE(waitFor([] { return seenCount() == 12; }));
}

TEST_F(Subscriptions, TimeTriggerCallsWithEmptyMessages) {
    sharedTable("st_timer", {"id"}, {DT_LONG});
    SubscriptionRequest r = requestFor("st_timer", handlerOf(&recordHandler));
    r.throttle = 1;
    r.timeTrigger = true;
    r.batchSize = 5;
    subscribe(r);
    ASSERT_TRUE(waitFor([] { return seen.calls.load() >= 1; }));
    EXPECT_EQ(seen.sizes.front(), 0);
}

// A filter function: the rows of the message whose id is odd.
ConstantSP oddRows(Heap*, std::vector<ConstantSP>& args) {
    auto* t = static_cast<Table*>(args[0].get());
    ConstantSP ids = t->getColumn(0);
    std::vector<long long> odd;
    for (INDEX i = 0; i < ids->size(); ++i)
        if (ids->getLong(i) % 2 != 0) odd.push_back(ids->getLong(i));
    return Util::createTable({"id"}, {krvtest::longs(odd)});
}

TEST_F(Subscriptions, FiltersByValueSetPairAndFunction) {
    StreamTableSP t = sharedTable("st_filter", {"id"}, {DT_LONG});
    SubscriptionRequest r = requestFor("st_filter", handlerOf(&recordHandler));
    r.filter = krvtest::longs({2, 5});
    EXPECT_EQ(errorOf([&] { subscribe(r); }),
              "subscribeTable: the table st_filter has no filter column; set one with setStreamTableFilterColumn.");
    t->setFilterColumn("id");
    subscribe(r);
    SubscriptionRequest p = requestFor("st_filter", handlerOf(&recordHandler));
    p.actionName = "range";
    p.filter = Util::createPair(ConstantSP(new Long(6)), ConstantSP(new Long(8)));
    subscribe(p);
    SubscriptionRequest set = requestFor("st_filter", handlerOf(&recordHandler));
    set.actionName = "set";
    SetSP members = Util::createSet(DT_LONG, nullptr, 4);
    members->append(krvtest::longs({1, 8}));
    set.filter = ConstantSP(members.get());
    subscribe(set);
    SubscriptionRequest fn = requestFor("st_filter", handlerOf(&recordHandler));
    fn.actionName = "fn";
    fn.filter = ConstantSP(handlerOf(&oddRows, 1).get());
    subscribe(fn);
    appendIds(t, {1, 2, 3, 5, 6, 7, 8});
    ASSERT_TRUE(waitFor([] { return seenCount() == 10; }));
    std::lock_guard<std::mutex> g(seen.mutex);
    std::vector<long long> got = seen.ids;
    std::sort(got.begin(), got.end());
    // {2, 5} by value, [6, 8) by range, {1, 8} by set, the odd ids by function.
    EXPECT_EQ(got, (std::vector<long long>{1, 1, 2, 3, 5, 5, 6, 7, 7, 8}));
}

TEST_F(Subscriptions, FailingHandlerIsCountedAndDeliveryGoesOn) {
    StreamTableSP t = sharedTable("st_fail", {"id"}, {DT_LONG});
    std::string topic = subscribe(requestFor("st_fail", handlerOf(&failingHandler)));
    appendIds(t, {1, 2, 3});
    ASSERT_TRUE(waitFor([] { return seen.calls.load() == 1; }));
    appendIds(t, {4});
    ASSERT_TRUE(waitFor([] { return seen.calls.load() == 2; }));
    // The processed offset is the last row handed over, as the call starts:
    // the counts are whole once the call has returned.
    ASSERT_TRUE(waitFor([&] { return lastReturned(topic) == 3; }));
    EXPECT_EQ(SubscriptionManager::instance().processedOffset(topic), 3);
    ConstantSP row = statRow(topic);
    ASSERT_TRUE(row);
    EXPECT_EQ(member(row, "failedMsgCount"), 4);
    EXPECT_EQ(member(row, "processedMsgCount"), 4);
    EXPECT_EQ(member(row, "lastFailedMsgId"), 3);
    EXPECT_EQ(row->getMember(ConstantSP(new String("lastErrMsg")))->getString(), "bad rows");
    EXPECT_FALSE(row->getMember(ConstantSP(new String("lastFailedTimestamp")))->isNull());
    EXPECT_EQ(member(row, "queueDepthLimit"), 10000000);
    EXPECT_EQ(row->getMember(ConstantSP(new String("type")))->getString(), "local");
}

TEST_F(Subscriptions, RefusalsAndTopics) {
    sharedTable("st_refuse", {"id"}, {DT_LONG});
    SubscriptionRequest r = requestFor("st_refuse", handlerOf(&recordHandler));
    r.server = "otherNode";
    EXPECT_EQ(errorOf([&] { subscribe(r); }), "remote nodes are not supported by this engine");
    r.server.clear();
    r.udp = true;
    EXPECT_EQ(errorOf([&] { subscribe(r); }), "subscribeTable: udp=true is not supported by this engine.");
    r.udp = false;
    r.batchSize = -1;
    EXPECT_NE(errorOf([&] { subscribe(r); }), "<no error>");
    r.batchSize = 0;
    r.offset = 5;
    EXPECT_EQ(errorOf([&] { subscribe(r); }), "subscribeTable: the offset 5 is outside the kept rows [0, 0].");
    r.offset = -1;
    EXPECT_EQ(subscribe(r), "<local>/st_refuse/act");
    EXPECT_NE(errorOf([&] { subscribe(r); }), "<no error>");  // one subscription per topic
    EXPECT_EQ(SubscriptionManager::instance().processedOffset("<local>/st_refuse/act"), -1);
    EXPECT_EQ(SubscriptionManager::instance().processedOffset("<local>/nothing"), -1);
}

// A subscription handed no rows (started at the table's end, or ended
// before its first batch) gives the row before its first one as its
// processed offset, subscribed and after unsubscribe: a subscription from
// the next row then neither repeats nor skips a row.
TEST_F(Subscriptions, ProcessedOffsetBeforeAnyRowIsTheRowBeforeTheFirst) {
    struct Case {
        const char* table;
        std::vector<long long> ids;  // the table's rows
        long long offset;
        bool neverDue;  // a batch larger than the rows and a throttle of an hour
        long long expected;
    };
    const Case cases[] = {
        {"st_po_given", {0, 1, 2, 3, 4}, 5, false, 4},
        {"st_po_end", {0, 1, 2, 3, 4}, -1, false, 4},
        {"st_po_empty", {}, 0, false, -1},
        {"st_po_cancelled", {0, 1, 2, 3, 4}, 2, true, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.table);
        StreamTableSP t = sharedTable(c.table, {"id"}, {DT_LONG});
        if (!c.ids.empty()) appendIds(t, c.ids);
        SubscriptionRequest r = requestFor(c.table, handlerOf(&recordHandler));
        r.offset = c.offset;
        if (c.neverDue) {
            r.batchSize = 1000;
            r.throttle = 3600;
        }
        const std::string topic = SubscriptionManager::instance().subscribe(r);
        EXPECT_EQ(SubscriptionManager::instance().processedOffset(topic), c.expected);
        SubscriptionManager::instance().unsubscribe(topic, true);
        EXPECT_EQ(SubscriptionManager::instance().processedOffset(topic), c.expected);
        EXPECT_EQ(seenCount(), 0u);
    }
}

TEST_F(Subscriptions, UnsubscribeInsideTheHandler) {
    StreamTableSP t = sharedTable("st_self", {"id"}, {DT_LONG});
    std::string topic = SubscriptionManager::instance().subscribe(requestFor("st_self", handlerOf(&recordHandler)));
    seen.unsubscribeTopic = topic;
    appendIds(t, {1});
    ASSERT_TRUE(waitFor([] { return seen.calls.load() == 1; }));
    appendIds(t, {2});
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(seen.calls.load(), 1);
    EXPECT_EQ(statRow(topic), ConstantSP());
}

TEST_F(Subscriptions, UnsubscribeDuringASlowCallDoesNotWait) {
    StreamTableSP t = sharedTable("st_slow", {"id"}, {DT_LONG});
    std::string topic = SubscriptionManager::instance().subscribe(requestFor("st_slow", handlerOf(&recordHandler)));
    seen.hold();
    appendIds(t, {1});
    ASSERT_TRUE(waitFor([] { return seenCount() == 1; }));
    appendIds(t, {2});
    SubscriptionManager::instance().unsubscribe(topic, true);
    EXPECT_TRUE(seen.waitsInCall()) << "the unsubscribe waited for the handler's call to end";
    seen.release();
    ASSERT_TRUE(waitFor([] { return seen.calls.load() == 1; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(seenCount(), 1u);  // the row appended before unsubscribe is dropped
}

TEST_F(Subscriptions, ResumesAfterThePersistedOffset) {
    StreamTableSP t = sharedTable("st_resume", {"id"}, {DT_LONG});
    SubscriptionRequest r = requestFor("st_resume", handlerOf(&recordHandler));
    r.persistOffset = true;
    std::string topic = SubscriptionManager::instance().subscribe(r);
    SubscriptionManager::instance().removeOffset(topic);
    appendIds(t, {0, 1, 2});
    ASSERT_TRUE(waitFor([] { return seenCount() == 3; }));
    SubscriptionManager::instance().unsubscribe(topic, false);
    appendIds(t, {3, 4});
    r.offset = -2;
    subscribe(r);
    ASSERT_TRUE(waitFor([] { return seenCount() == 5; }));
    std::lock_guard<std::mutex> g(seen.mutex);
    EXPECT_EQ(seen.ids, (std::vector<long long>{0, 1, 2, 3, 4}));
}

// A persisted subscription that was handed no rows stores the row before its
// first: a resume with offset -2 gets the rows appended since, not none.
TEST_F(Subscriptions, ResumesAfterAnIdlePersistedSubscription) {
    StreamTableSP t = sharedTable("st_resume_idle", {"id"}, {DT_LONG});
    appendIds(t, {0, 1, 2});
    SubscriptionRequest r = requestFor("st_resume_idle", handlerOf(&recordHandler));
    r.persistOffset = true;
    SubscriptionManager::instance().removeOffset(SubscriptionManager::topicOf("st_resume_idle", "act"));
    r.offset = -1;
    std::string topic = SubscriptionManager::instance().subscribe(r);
    SubscriptionManager::instance().unsubscribe(topic, false);
    appendIds(t, {3, 4});
    r.offset = -2;
    subscribe(r);
    ASSERT_TRUE(waitFor([] { return seenCount() == 2; }));
    std::lock_guard<std::mutex> g(seen.mutex);
    EXPECT_EQ(seen.ids, (std::vector<long long>{3, 4}));
}

TEST_F(Subscriptions, PurgeKeepsRowsASubscriberHasNotReceived) {
    StreamTableSP t = sharedTable("st_purge", {"id"}, {DT_LONG});
    std::vector<ConstantSP> purge{t, ConstantSP(new Long(2))};
    OperatorImp::enableTableCachePurge(nullptr, purge);
    std::string topic = subscribe(requestFor("st_purge", handlerOf(&recordHandler)));
    seen.hold();
    appendIds(t, {0});
    ASSERT_TRUE(waitFor([] { return seenCount() == 1; }));
    appendIds(t, {1, 2, 3, 4, 5});  // the subscriber is busy: these rows must stay
    EXPECT_LE(t->firstOffset(), 1);
    seen.release();
    ASSERT_TRUE(waitFor([] { return seenCount() == 6; }));
    // The rows go once the call that had them has returned.
    ASSERT_TRUE(waitFor([&] { return lastReturned(topic) == 5; }));
    appendIds(t, {6});
    EXPECT_LE(t->rows(), 2);
}

namespace {

// A stream engine that keeps every message it receives.
class CollectingEngine : public AbstractStreamEngine {
public:
    explicit CollectingEngine(const TableSP& dummy) : AbstractStreamEngine("Collecting", "collector", "", dummy) {}
    void appendMsg(const ConstantSP& msg, int) override {
        std::lock_guard<std::mutex> g(mutex);
        rows += msg->rows();
    }
    std::mutex mutex;
    long long rows = 0;
};

}  // namespace

TEST_F(Subscriptions, StreamEngineTableFaceAsHandler) {
    StreamTableSP t = sharedTable("st_engine", {"id"}, {DT_LONG});
    ObjectPtr<CollectingEngine> engine(new CollectingEngine(t->getInstance(0)));
    SubscriptionRequest r = requestFor("st_engine", FunctionDefSP());
    r.handler = ConstantSP(engine.get());
    subscribe(r);
    appendIds(t, {1, 2, 3});
    ASSERT_TRUE(waitFor([&] {
        std::lock_guard<std::mutex> g(engine->mutex);
        return engine->rows == 3;
    }));
}

// A stop of the runtime ends every subscription and drops every registered
// stream engine: a new run subscribes the same action to a new table of the
// same name, and registers an engine of the same name, and both work.
TEST_F(Subscriptions, StoppingTheRuntimeEndsSubscriptionsAndDropsEngines) {
    const bool running = KalveroLib::isRuntimeRunning();
    if (!running) KalveroLib::initializeRuntime(0, nullptr);
    StreamTableSP t = sharedTable("st_stop", {"id"}, {DT_LONG});
    const SubscriptionRequest r = requestFor("st_stop", handlerOf(&recordHandler));
    const std::string topic = subscribe(r);
    ObjectPtr<CollectingEngine> engine(new CollectingEngine(t->getInstance(0)));
    ASSERT_TRUE(StreamEngineManager::instance().insert(StreamEngineSP(engine.get())));

    KalveroLib::finalizeRuntime();
    EXPECT_TRUE(statRow(topic).isNull());
    EXPECT_TRUE(StreamEngineManager::instance().find("collector").isNull());
    EXPECT_TRUE(engine->isDropped());
    EXPECT_FALSE(t->isShared());

    KalveroLib::initializeRuntime(0, nullptr);
    StreamTableSP again = sharedTable("st_stop", {"id"}, {DT_LONG});
    EXPECT_EQ(subscribe(r), topic);
    appendIds(t, {1});  // the old table has no subscriber left
    appendIds(again, {2, 3});
    ASSERT_TRUE(waitFor([] { return seenCount() == 2; }));
    {
        std::lock_guard<std::mutex> g(seen.mutex);
        EXPECT_EQ(seen.ids, (std::vector<long long>{2, 3}));
    }
    ObjectPtr<CollectingEngine> second(new CollectingEngine(again->getInstance(0)));
    EXPECT_TRUE(StreamEngineManager::instance().insert(StreamEngineSP(second.get())));
    StreamEngineManager::instance().remove("collector");
    OperatorImp::undefShared("st_stop");
    if (!running) KalveroLib::finalizeRuntime();
}
