// Stream table with one subscriber, against a plain queue.
//
// Workload: 10M rows (LONG id, NANOTIMESTAMP ts, SYMBOL of 100 names, DOUBLE
// px, LONG qty) appended in batches of 1000 to one shared stream table whose
// one subscriber is a native handler that timestamps each message. Reported:
// rows/s from the first append until the handler has seen every row, and the
// p50/p99 latency from a batch's append to the handler call that delivers it.
// Peer: the same column copies handed through a mutex-and-condvar queue to
// one consumer thread. Targets: >= 1M rows/s and >= 0.5 of the peer.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "krv/function_def.h"
#include "krv/operator_imp.h"
#include "krv/scalar.h"
#include "krv/stream/stream_table.h"
#include "krv/stream/subscription.h"
#include "krv/util.h"
#include "krv/vector.h"

using namespace krv;

namespace {

// Measures throughput and delivery latency of two producer-to-consumer paths fed with the same
// batches. The producer stamps appendTimes[b] before handing over batch b, and the receiving side
// calls recordDelivery, which turns the stamp into latencies[b] and advances rowsSeen. Both paths
// share these globals, so they run one after the other, and each is summarised before the next
// overwrites the latencies.
constexpr long long ROWS = 10000000;
constexpr int BATCH = 1000;
constexpr long long BATCHES = ROWS / BATCH;

// Taken from the steady clock, so differences are unaffected by adjustments of the system time.
long long nowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Builds count distinct tables, which the runs cycle through. The id column therefore repeats, and
// deliveries are matched to batches by row position instead.
std::vector<TableSP> makeBatches(int count) {
    std::vector<TableSP> out;
    std::vector<std::string> syms;
    for (int i = 0; i < 100; ++i) syms.push_back("S" + std::to_string(i));
    for (int b = 0; b < count; ++b) {
        // sym starts empty and is filled by one bulk append of strings; the other columns have
        // their full size at once and are set by index.
        VectorSP id = Util::createVector(DT_LONG, BATCH), ts = Util::createVector(DT_NANOTIMESTAMP, BATCH),
                 sym = Util::createVector(DT_SYMBOL, 0, BATCH), px = Util::createVector(DT_DOUBLE, BATCH),
                 qty = Util::createVector(DT_LONG, BATCH);
        for (int i = 0; i < BATCH; ++i) {
            id->setLong(i, b * BATCH + i);
            ts->setLong(i, 1700000000000000000LL + i);
            px->setDouble(i, 100.0 + i * 0.01);
            qty->setLong(i, 100 + i);
        }
        std::vector<std::string> names(BATCH);
        // As 1000 is a multiple of 100, each batch holds every name ten times.
        for (int i = 0; i < BATCH; ++i) names[i] = syms[(b * BATCH + i) % 100];
        sym->appendString(names.data(), BATCH);
        out.push_back(Util::createTable({"id", "ts", "sym", "px", "qty"}, {id, ts, sym, px, qty}));
    }
    return out;
}

// Entry b is written before batch b is handed over and read when it is delivered.
std::vector<long long> appendTimes(BATCHES);
std::vector<long long> latencies;  // per batch, written by the consumer only
std::atomic<long long> rowsSeen{0};

// Credits a batch to the delivery that brings its last row. Rows 3000 to 4999 complete batches 3
// and 4, which share one arrival time; had a delivery stopped at row 4499, batch 4 would wait for
// the next one.
void recordDelivery(long long firstRow, long long rows) {
    const long long now = nowNs();
    for (long long b = firstRow / BATCH; b < (firstRow + rows) / BATCH; ++b) latencies[b] = now - appendTimes[b];
    // The release pairs with the acquire load in runStream's wait loop: once the producer sees the
    // full count, the latencies written before it are visible too.
    rowsSeen.fetch_add(rows, std::memory_order_release);
}

// The subscriber's callback: args[0] holds the message's columns and args[1] the id of its last
// row, counted from 0. With id 3999 and 1000 rows, the first row is 3000.
ConstantSP handler(Heap*, std::vector<ConstantSP>& args) {
    const long long rows = args[0]->get(0)->size();
    const long long last = args[1]->getLong();
    recordDelivery(last - rows + 1, rows);
    return ConstantSP();
}

// Latencies are in microseconds, converted from the nanoseconds that were recorded.
struct Result {
    double rowsPerSecond, p50us, p99us;
};

Result summarise(double seconds) {
    // Sorts a copy, leaving latencies in batch order. With 10,000 batches, p50 is entry 5000 and
    // p99 entry 9900.
    std::vector<long long> sorted(latencies);
    std::sort(sorted.begin(), sorted.end());
    return {ROWS / seconds, sorted[sorted.size() / 2] / 1e3, sorted[sorted.size() * 99 / 100] / 1e3};
}

// Creates, shares and subscribes to the table before the first append, so the handler sees the
// rows from position 0.
Result runStream(const std::vector<TableSP>& batches) {
    std::vector<ConstantSP> args{Util::createPair(ConstantSP(new Int(static_cast<int>(ROWS))), ConstantSP(new Int(0))),
                                 Util::createVector(DT_STRING, 0), Util::createVector(DT_INT, 0)};
    const std::vector<std::string> names{"id", "ts", "sym", "px", "qty"};
    const std::vector<int> types{DT_LONG, DT_NANOTIMESTAMP, DT_SYMBOL, DT_DOUBLE, DT_LONG};
    for (size_t i = 0; i < names.size(); ++i) {
        static_cast<Vector*>(args[1].get())->append(ConstantSP(new String(names[i])));
        static_cast<Vector*>(args[2].get())->append(ConstantSP(new Int(types[i])));
    }
    ConstantSP table = OperatorImp::streamTable(nullptr, args);
    std::vector<ConstantSP> shareArgs{table, ConstantSP(new String("bench_stream"))};
    // The subscription finds the table by its shared name, so sharing must come first.
    OperatorImp::share(nullptr, shareArgs);
    SubscriptionRequest r;
    r.tableName = "bench_stream";
    r.handler = ConstantSP(Util::createSystemFunction("handler", &handler, 2, 2, true).get());
    // handler needs the message id as its second argument to work out which batches arrived.
    r.handlerNeedMsgId = true;
    r.throttle = 0;
    const std::string topic = SubscriptionManager::instance().subscribe(r);
    auto* st = static_cast<StreamTable*>(table.get());
    // The peer run leaves the count at ROWS; without this reset the wait below would end at once.
    rowsSeen = 0;
    const long long start = nowNs();
    for (long long b = 0; b < BATCHES; ++b) {
        std::vector<ConstantSP> values{batches[b % batches.size()]};
        INDEX added;
        std::string err;
        // Stamped just before the append, so the latency includes the append itself.
        appendTimes[b] = nowNs();
        st->append(values, added, err);
    }
    while (rowsSeen.load(std::memory_order_acquire) < ROWS) std::this_thread::yield();
    // Read after the wait for the handler, so the time covers delivery and not just appending.
    const double seconds = (nowNs() - start) / 1e9;
    SubscriptionManager::instance().unsubscribe(topic, true);
    OperatorImp::undefShared("bench_stream");
    return summarise(seconds);
}

// The queue has no size limit: the producer never waits for the consumer to catch up, and any
// backlog shows up as latency.
Result runPeer(const std::vector<TableSP>& batches) {
    std::mutex mutex;
    std::condition_variable cv;
    // Each item is the batch's first row number with its copied columns.
    std::deque<std::pair<long long, std::vector<ConstantSP>>> queue;
    rowsSeen = 0;
    std::thread consumer([&] {
        for (long long seen = 0; seen < ROWS;) {
            std::unique_lock<std::mutex> lk(mutex);
            cv.wait(lk, [&] { return !queue.empty(); });
            auto item = std::move(queue.front());
            queue.pop_front();
            // Unlocked before the delivery is recorded, so the producer can push the next batch
            // meanwhile.
            lk.unlock();
            recordDelivery(item.first, item.second[0]->size());
            seen += item.second[0]->size();
        }
    });
    const long long start = nowNs();
    for (long long b = 0; b < BATCHES; ++b) {
        const TableSP& t = batches[b % batches.size()];
        // Taken before the columns are copied, so the copying counts towards latency, as the
        // append does on the stream side.
        appendTimes[b] = nowNs();
        std::vector<ConstantSP> copies;
        for (INDEX c = 0; c < t->columns(); ++c) copies.push_back(t->getColumn(c)->getValue());
        {
            std::lock_guard<std::mutex> g(mutex);
            queue.emplace_back(b * BATCH, std::move(copies));
        }
        // Notified after the lock's scope has closed, so the woken consumer need not wait for this
        // thread to release it.
        cv.notify_one();
    }
    // The join ends the timed span and makes the consumer's latencies complete and visible to
    // summarise; it must also precede the end of this scope, as the thread uses the local queue
    // and mutex.
    consumer.join();
    return summarise((nowNs() - start) / 1e9);
}

}  // namespace

int main() {
    // Sized before either run, since recordDelivery writes by index and never grows it.
    latencies.assign(BATCHES, 0);
    std::vector<TableSP> batches = makeBatches(16);
    Result peer = runPeer(batches);
    Result mine = runStream(batches);
    std::printf("%u hardware threads; 10M rows in batches of 1000\n", std::thread::hardware_concurrency());
    std::printf("%-28s %14s %10s %10s\n", "case", "rows/s", "p50 us", "p99 us");
    std::printf("%-28s %14.0f %10.1f %10.1f\n", "stream table + subscriber", mine.rowsPerSecond, mine.p50us, mine.p99us);
    std::printf("%-28s %14.0f %10.1f %10.1f\n", "mutex/condvar queue (peer)", peer.rowsPerSecond, peer.p50us, peer.p99us);
    // The verdict covers the rows/s target; the ratio is printed for the reader to compare with
    // 0.5.
    std::printf("ratio to peer %.2f (target >= 0.5); rows/s target >= 1M: %s\n", mine.rowsPerSecond / peer.rowsPerSecond,
                mine.rowsPerSecond >= 1e6 ? "ok" : "UNDER");
    return 0;
}
