// Subscriptions: the topic registry, the worker pool and delivery.
#include "krv/stream/subscription.h"

#include <algorithm>
#include <climits>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "krv/exceptions.h"
#include "krv/expression.h"
#include "krv/function_def.h"
#include "krv/interrupt.h"
#include "krv/kalvero_lib.h"
#include "krv/logger.h"
#include "krv/operator_imp.h"
#include "krv/scalar.h"
#include "krv/table_lock_writes.h"
#include "krv/session.h"
#include "krv/stream/stream_table.h"
#include "krv/temporal.h"
#include "krv/util.h"
#include "krv/vector.h"

namespace krv {

namespace {

constexpr long long MAX_ROWS_PER_CALL = 65536;
constexpr long long QUEUE_DEPTH_LIMIT = 10000000;

long long nowNs() { return Util::getNanoEpochTime(); }

std::mutex& aliasMutex() {
    static std::mutex* m = new std::mutex();
    return *m;
}
std::string& aliasText() {
    static std::string* s = new std::string();
    return *s;
}

void makeDirs(const std::string& path) {
    for (size_t i = 1; i <= path.size(); ++i)
        if (i == path.size() || path[i] == '/') ::mkdir(path.substr(0, i).c_str(), 0755);
}

std::string offsetDir() { return (Util::HOME_DIR.empty() ? std::string(".") : Util::HOME_DIR) + "/streaming/offsets"; }

std::string offsetFile(const std::string& topic) {
    std::string name;
    for (char c : topic) name.push_back(c == '/' ? '%' : c);
    return offsetDir() + "/" + name;
}

// The stored offset of a topic is a file of two slots, written in turn in
// place: each slot holds a mark, a sequence number, the offset and a check
// of the three; the valid slot with the larger number holds the offset. A
// write that tore leaves the other slot, the one before, valid. (A file of
// the offset as text, as older versions wrote it, is read too.)
constexpr size_t SLOT_BYTES = 32;
constexpr unsigned long long SLOT_MARK = 0x314646534f56524bULL;  // "KRVOSFF1"

unsigned long long slotCheck(unsigned long long mark, unsigned long long seq, long long offset) {
    unsigned long long h = 1469598103934665603ULL;
    for (unsigned long long v : {mark, seq, static_cast<unsigned long long>(offset)}) {
        for (int b = 0; b < 8; ++b) {
            h ^= (v >> (8 * b)) & 0xff;
            h *= 1099511628211ULL;
        }
    }
    return h;
}

void encodeSlot(char* slot, unsigned long long seq, long long offset) {
    const unsigned long long words[4] = {SLOT_MARK, seq, static_cast<unsigned long long>(offset),
                                         slotCheck(SLOT_MARK, seq, offset)};
    std::memcpy(slot, words, SLOT_BYTES);
}

// The slot's sequence number and offset, or false for a slot not valid.
bool decodeSlot(const char* slot, unsigned long long& seq, long long& offset) {
    unsigned long long words[4];
    std::memcpy(words, slot, SLOT_BYTES);
    if (words[0] != SLOT_MARK || words[3] != slotCheck(words[0], words[1], static_cast<long long>(words[2])))
        return false;
    seq = words[1];
    offset = static_cast<long long>(words[2]);
    return true;
}

// The stored offset (-2 when none is stored) and the sequence number of its slot.
long long readStoredOffset(const std::string& topic, unsigned long long* seqOut = nullptr) {
    std::ifstream in(offsetFile(topic), std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (seqOut) *seqOut = 0;
    if (bytes.size() == 2 * SLOT_BYTES) {
        long long best = -2;
        unsigned long long bestSeq = 0;
        for (int k = 0; k < 2; ++k) {
            unsigned long long seq;
            long long offset;
            if (decodeSlot(bytes.data() + k * SLOT_BYTES, seq, offset) && (best == -2 || seq > bestSeq)) {
                best = offset;
                bestSeq = seq;
            }
        }
        if (seqOut) *seqOut = bestSeq;
        if (best != -2) return best;
    }
    long long v;
    std::istringstream text(bytes);
    if (text >> v) return v;
    return -2;
}

void storeError(const std::string& topic, const std::string& path) {
    log_inst.print(severity_type::error, "The offset of subscription " + topic + " can't be stored in " + path + ".");
}

// Replaces the stored offset with a new file (renamed over the old one):
// at the start of a subscription.
void storeOffset(const std::string& topic, long long offset) {
    makeDirs(offsetDir());
    const std::string path = offsetFile(topic);
    const std::string tmp = path + ".tmp";
    char slots[2 * SLOT_BYTES];
    encodeSlot(slots, 1, offset);
    encodeSlot(slots + SLOT_BYTES, 0, offset);
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    bool ok = fd >= 0 && ::write(fd, slots, sizeof(slots)) == static_cast<ssize_t>(sizeof(slots));
    if (fd >= 0) ok = ::close(fd) == 0 && ok;
    if (!ok || std::rename(tmp.c_str(), path.c_str()) != 0) {  // atomic replacement
        storeError(topic, path);
        std::remove(tmp.c_str());
    }
}

}  // namespace

// The offset file of one subscription, held open while it stores its
// offsets call after call: each store writes the older slot in place.
// (Outside the file's unnamed namespace: a Subscription holds one.)
class OffsetWriter {
public:
    ~OffsetWriter() { close(); }
    // `sync`: the slot reaches the disk before store returns, as a table
    // persisted with flushMode "sync" writes its log; else it is in the
    // system's cache, which a kill of the process does not lose.
    void store(const std::string& topic, long long offset, bool sync) {
        const std::string path = offsetFile(topic);
        if (fd_ < 0) {
            readStoredOffset(topic, &seq_);
            if (seq_ == 0) storeOffset(topic, offset);  // none, or one in the older form: a file of slots
            fd_ = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
            if (fd_ < 0) {
                storeError(topic, path);
                return;
            }
            if (seq_ == 0) seq_ = 1;
        }
        ++seq_;
        char slot[SLOT_BYTES];
        encodeSlot(slot, seq_, offset);
        const off_t at = static_cast<off_t>((seq_ % 2) * SLOT_BYTES);
        bool ok = ::pwrite(fd_, slot, SLOT_BYTES, at) == static_cast<ssize_t>(SLOT_BYTES);
        if (ok && sync) ok = ::fdatasync(fd_) == 0;
        if (!ok) {
            storeError(topic, path);
            close();  // opened and read again at the next store
        }
    }
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
    unsigned long long seq_ = 0;  // of the newest slot
};


class Worker;

// One subscription: the state a worker needs to deliver its rows.
class Subscription : public StreamTableListener, public std::enable_shared_from_this<Subscription> {
public:
    enum State { IDLE = 0, CALLING = 1, CANCELLED = 2 };

    std::string topic;
    StreamTableSP table;
    SubscriptionRequest req;
    int workerId = 0;
    // Set once the subscription is made; appends that come before only count.
    std::atomic<Worker*> worker{nullptr};

    std::atomic<long long> next{0};        // offset of the next row to deliver
    std::atomic<long long> available{0};   // rows appended to the table
    std::atomic<int> state{IDLE};
    long long pendingSince = 0;            // when rows started waiting (worker only)
    long long lastCall = 0;
    std::mutex saveMutex;                  // the worker and unsubscribe both save
    long long savedOffset = -2;
    bool offsetDropped = false;            // unsubscribed with its offset removed: never saved again
    OffsetWriter offsetWriter;             // under saveMutex

    mutable std::mutex statMutex;
    // The last row processed, and the last row handed to the handler by a
    // call that started: set with the call's start, under statMutex, as
    // cancel() is; once cancelled it no longer changes. Before the first
    // call both are the row before the first one to deliver, so that a new
    // subscription from the next row neither repeats nor skips a row
    // however few rows this one was handed.
    long long processedOffset = -1;
    long long takenOffset = -1;
    long long processedCount = 0;
    long long lastMsgId = -1;
    long long failedCount = 0;
    long long lastFailedMsgId = -1;
    long long lastFailedTime = LLONG_MIN;
    std::string lastErr;
    bool warned = false;

    void rowsAppended(long long totalRows) override;
    long long neededOffset() const override { return next.load(); }
    // Delivers what is due; returns the time of the next deadline (or LLONG_MAX).
    long long poll(Heap* heap, long long now);
    void saveOffset();
    // No call starts afterwards; returns the last row handed to the handler.
    long long cancel() {
        std::lock_guard<std::mutex> g(statMutex);
        state.store(CANCELLED);
        return takenOffset;
    }

private:
    void deliver(Heap* heap, long long count, long long now);
    ConstantSP applyFilter(Heap* heap, const TableSP& rows) const;
};

class Worker {
public:
    explicit Worker(int id) : id_(id), thread_([this] { run(); }) {}
    ~Worker() { stop(); }

    void add(const std::shared_ptr<Subscription>& s) {
        std::lock_guard<std::mutex> g(mutex_);
        subs_.push_back(s);
        pending_ = true;
        cv_.notify_one();
    }
    void remove(const Subscription* s) {
        std::lock_guard<std::mutex> g(mutex_);
        subs_.erase(std::remove_if(subs_.begin(), subs_.end(),
                                   [&](const std::shared_ptr<Subscription>& p) { return p.get() == s; }),
                    subs_.end());
    }
    void wake() {
        std::lock_guard<std::mutex> g(mutex_);
        pending_ = true;
        cv_.notify_one();
    }
    void stop() {
        requestStop();
        if (thread_.joinable()) {
            if (thread_.get_id() == std::this_thread::get_id())
                thread_.detach();
            else
                thread_.join();
        }
    }
    // Asks the thread to end once its handler call in progress returns.
    void requestStop() {
        std::lock_guard<std::mutex> g(mutex_);
        stopping_ = true;
        cv_.notify_all();
    }
    // Joins the thread once it ended, waiting until `deadline` at most;
    // false when it still runs then: it is let go, and the caller must
    // never free this worker (the thread still uses it).
    bool finishBy(std::chrono::steady_clock::time_point deadline) {
        requestStop();
        if (!thread_.joinable()) return true;
        if (thread_.get_id() == std::this_thread::get_id()) {
            thread_.detach();
            return false;
        }
        bool ended;
        {
            std::unique_lock<std::mutex> lk(mutex_);
            ended = cv_.wait_until(lk, deadline, [this] { return done_; });
        }
        if (!ended) {
            thread_.detach();
            return false;
        }
        thread_.join();
        return true;
    }
    int id() const { return id_; }

private:
    void run() {
        work();
        std::lock_guard<std::mutex> g(mutex_);
        done_ = true;
        cv_.notify_all();
    }

    void work() {
        SmartPointer<Session> session;
        try {
            session = KalveroLib::createSession();
        } catch (...) {
        }
        Heap* heap = session ? session->getHeap() : nullptr;
        std::unique_lock<std::mutex> lk(mutex_);
        while (!stopping_) {
            pending_ = false;
            std::vector<std::shared_ptr<Subscription>> subs = subs_;
            lk.unlock();
            long long deadline = LLONG_MAX;
            for (auto& s : subs) {
                if (s->state.load() == Subscription::CANCELLED) continue;
                deadline = std::min(deadline, s->poll(heap, nowNs()));
            }
            subs.clear();
            lk.lock();
            if (pending_ || stopping_) continue;
            const long long now = nowNs();
            const long long waitNs = deadline == LLONG_MAX ? 1000000000LL : std::max(0LL, deadline - now);
            cv_.wait_for(lk, std::chrono::nanoseconds(std::min(waitNs, 1000000000LL)));
        }
    }

    int id_;
    std::mutex mutex_;
    std::condition_variable cv_;
    bool pending_ = false;
    bool stopping_ = false;
    bool done_ = false;  // the thread has left its loop
    std::vector<std::shared_ptr<Subscription>> subs_;
    std::thread thread_;
};

void Subscription::rowsAppended(long long totalRows) {
    available.store(totalRows);
    if (Worker* w = worker.load(std::memory_order_acquire)) w->wake();
}

// Stores the offset of the last call that ended, if not yet stored: called
// as each call ends, before the next one starts, so a kill after a call
// returned never hands its rows again.
void Subscription::saveOffset() {
    if (!req.persistOffset) return;
    std::lock_guard<std::mutex> saving(saveMutex);
    if (offsetDropped) return;
    long long off;
    {
        std::lock_guard<std::mutex> g(statMutex);
        off = processedOffset;
    }
    // -1 is a real offset (the row before row 0); -2 means nothing stored.
    if (off < -1 || off == savedOffset) return;
    savedOffset = off;
    std::shared_ptr<StreamPersistence> log = table->persistence();
    offsetWriter.store(topic, off, log && log->flushesSync());
}

long long Subscription::poll(Heap* heap, long long now) {
    const long long throttleNs = req.throttle * 1000000000LL;
    const long long waiting = available.load() - next.load();
    if (waiting > QUEUE_DEPTH_LIMIT && !warned) {
        warned = true;
        log_inst.print(severity_type::warning, "Subscription " + topic + " has a backlog of " +
                                                   std::to_string(waiting) + " rows, above the queue depth limit of " +
                                                   std::to_string(QUEUE_DEPTH_LIMIT) + ".");
    }
    if (waiting <= 0) {
        pendingSince = 0;
        if (req.timeTrigger && throttleNs > 0) {
            if (lastCall == 0) lastCall = now;
            if (now - lastCall >= throttleNs) {
                deliver(heap, 0, now);
                return now + throttleNs;
            }
            return lastCall + throttleNs;
        }
        return LLONG_MAX;
    }
    if (pendingSince == 0) pendingSince = now;
    if (req.batchSize == 0) {
        deliver(heap, std::min(waiting, MAX_ROWS_PER_CALL), now);
        return now;  // more may be waiting: poll again at once
    }
    if (waiting >= req.batchSize || throttleNs == 0 || now - pendingSince >= throttleNs) {
        deliver(heap, waiting, now);
        return now;
    }
    return pendingSince + throttleNs;
}

ConstantSP Subscription::applyFilter(Heap* heap, const TableSP& rows) const {
    const ConstantSP& f = req.filter;
    if (!f) return rows;
    if (f->getType() == DT_FUNCTIONDEF && f->isScalar()) {
        std::vector<ConstantSP> args{rows};
        return static_cast<FunctionDef*>(f.get())->call(heap, args);
    }
    ConstantSP col = rows->getColumn(table->filterColumn());
    ConstantSP mask;
    if (f->isPair()) {
        std::vector<ConstantSP> a{col, f->get(0)}, b{col, f->get(1)};
        ConstantSP ge = OperatorImp::ge(heap, a), lt = OperatorImp::lt(heap, b);
        std::vector<ConstantSP> both{ge, lt};
        mask = OperatorImp::bitAnd(heap, both);
    } else {
        std::vector<ConstantSP> a{col, f};
        mask = OperatorImp::in(heap, a);
    }
    std::vector<INDEX> keep;
    for (INDEX r = 0; r < rows->rows(); ++r)
        if (mask->getBool(r) == 1) keep.push_back(r);
    if (static_cast<INDEX>(keep.size()) == rows->rows()) return rows;
    std::vector<std::string> names;
    std::vector<ConstantSP> cols;
    for (INDEX c = 0; c < rows->columns(); ++c) {
        names.push_back(rows->getColumnName(c));
        cols.push_back(detail::gatherRows(rows->getColumn(c).staticCast<Vector>(), keep.data(), static_cast<INDEX>(keep.size())));
    }
    return Util::createTable(names, cols);
}

void Subscription::deliver(Heap* heap, long long count, long long now) {
    const long long from = next.load();
    TableSP rows;
    try {
        rows = table->readRows(from, from + count);
    } catch (const std::exception& e) {
        log_inst.print(severity_type::error, "Subscription " + topic + " can't read its rows: " + e.what());
        next.store(from + count);
        return;
    }
    int expected = IDLE;
    const long long last = from + count - 1;
    {
        std::lock_guard<std::mutex> g(statMutex);
        if (!state.compare_exchange_strong(expected, CALLING)) return;  // unsubscribed
        if (count > 0) takenOffset = last;
    }
    lastCall = now;
    try {
        // A call of a function (handler or filter) is a run of the runtime:
        // its stop ends the call and waits for it.
        std::optional<RunScope> run;
        if (!req.handler->isTable() || (req.filter && req.filter->getType() == DT_FUNCTIONDEF)) run.emplace();
        ConstantSP msg = applyFilter(heap, rows);
        const bool skip = count > 0 && msg->isTable() && msg->rows() == 0;
        if (!skip) {
            if (req.handler->isTable()) {
                std::vector<ConstantSP> values{msg};
                INDEX added = 0;
                std::string err;
                if (!static_cast<Table*>(req.handler.get())->append(values, added, err)) throw RuntimeException(err);
            } else {
                ConstantSP arg = msg;
                if (!req.msgAsTable && msg->isTable()) arg = msg->values();
                std::vector<ConstantSP> args{arg};
                if (req.handlerNeedMsgId) args.push_back(ConstantSP(new Long(last)));
                static_cast<FunctionDef*>(req.handler.get())->call(heap, args);
            }
        }
    } catch (const std::exception& e) {
        std::lock_guard<std::mutex> g(statMutex);
        failedCount += count;
        lastFailedMsgId = last;
        lastFailedTime = Util::toLocalTimestamp(Util::getEpochTime());
        // One line: a foreign error's text may carry a trace after it.
        lastErr = e.what();
        lastErr = lastErr.substr(0, lastErr.find('\n'));
        log_inst.print(severity_type::error, "Subscription " + topic + ": the handler failed: " + lastErr);
    }
    next.store(from + count);
    {
        std::lock_guard<std::mutex> g(statMutex);
        processedCount += count;
        if (count > 0) {
            processedOffset = last;
            lastMsgId = last;
        }
    }
    pendingSince = available.load() > from + count ? now : 0;
    saveOffset();
    expected = CALLING;
    state.compare_exchange_strong(expected, IDLE);
}

struct SubscriptionManager::Impl {
    mutable std::mutex mutex;
    std::map<std::string, std::shared_ptr<Subscription>> subs;
    std::set<std::string> pending;  // topics being subscribed
    // The last row handed to the handler of each topic unsubscribed since
    // its last subscription.
    std::map<std::string, long long> ended;
    std::vector<std::unique_ptr<Worker>> workers;
    size_t nextWorker = 0;
    bool stopped = false;

    Worker* pickWorker(long long hash, int& id) {
        if (workers.empty()) {
            unsigned hw = std::thread::hardware_concurrency();
            const int n = static_cast<int>(std::max(1u, std::min(8u, hw == 0 ? 1u : hw)));
            for (int i = 0; i < n; ++i) workers.emplace_back(new Worker(i));
        }
        id = hash >= 0 ? static_cast<int>(hash % static_cast<long long>(workers.size()))
                       : static_cast<int>(nextWorker++ % workers.size());
        return workers[id].get();
    }
};

SubscriptionManager::SubscriptionManager() : impl_(new Impl()) {}

SubscriptionManager& SubscriptionManager::instance() {
    // Never destroyed: workers may still run while statics are destroyed; the
    // process exit hook stops them first.
    static SubscriptionManager* manager = [] {
        auto* m = new SubscriptionManager();
        std::atexit([] { SubscriptionManager::instance().stopAll(); });
        return m;
    }();
    return *manager;
}

void SubscriptionManager::setNodeAlias(const std::string& alias) {
    std::lock_guard<std::mutex> g(aliasMutex());
    aliasText() = alias;
}

std::string SubscriptionManager::nodeAlias() {
    std::lock_guard<std::mutex> g(aliasMutex());
    return aliasText().empty() ? std::string("<local>") : aliasText();
}

std::string SubscriptionManager::topicOf(const std::string& table, const std::string& action) {
    return nodeAlias() + "/" + table + (action.empty() ? std::string() : "/" + action);
}

std::string SubscriptionManager::subscribe(const SubscriptionRequest& r) {
    if (!r.server.empty()) throw RuntimeException("remote nodes are not supported by this engine");
    if (r.udp) throw RuntimeException("subscribeTable: udp=true is not supported by this engine.");
    if (r.batchSize < 0) throw RuntimeException("subscribeTable: batchSize must not be negative.");
    if (r.throttle < 0) throw RuntimeException("subscribeTable: throttle must not be negative.");
    if (r.offset < -2) throw RuntimeException("subscribeTable: offset must be -2, -1 or a row offset.");
    TableSP shared = OperatorImp::getSharedTable(r.tableName);
    auto* st = shared ? dynamic_cast<StreamTable*>(shared.get()) : nullptr;
    if (!st) throw RuntimeException("subscribeTable: " + r.tableName + " is not a shared stream table.");
    if (!r.handler || !(r.handler->isTable() || (r.handler->getType() == DT_FUNCTIONDEF && r.handler->isScalar())))
        throw RuntimeException("subscribeTable: the handler must be a function or a table.");
    if (r.filter && r.filter->getType() != DT_FUNCTIONDEF && st->filterColumn().empty())
        throw RuntimeException("subscribeTable: the table " + r.tableName +
                               " has no filter column; set one with setStreamTableFilterColumn.");
    const std::string topic = topicOf(r.tableName, r.actionName);
    SubscriptionRequest req = r;
    if (req.filter && req.filter->getType() != DT_FUNCTIONDEF && !req.filter->isSet()) {
        // Filter values are compared in the filter column's type ("4" with a LONG column).
        const INDEX c = st->getColumnIndex(st->filterColumn());
        std::vector<ConstantSP> castArgs{req.filter, ConstantSP(new Int(Util::encodeType(
                                                         st->getColumnType(c), st->getColumnExtraParam(c))))};
        try {
            req.filter = OperatorImp::cast(nullptr, castArgs);
        } catch (const std::exception&) {
            // Kept as given; the membership test decides.
        }
    }

    auto sub = std::make_shared<Subscription>();
    sub->topic = topic;
    sub->table = StreamTableSP(st);
    sub->req = req;

    // The topic is taken under the manager's lock, the subscription's place
    // in the table under the table's lock, then the manager's lock again:
    // nobody waits for a table's lock while holding the manager's, which
    // every other subscription call (and a Python thread holding the GIL)
    // may be waiting for.
    {
        std::lock_guard<std::mutex> g(impl_->mutex);
        if (impl_->stopped) throw RuntimeException("subscribeTable: the subscription workers have stopped.");
        if (impl_->subs.count(topic) || impl_->pending.count(topic))
            throw RuntimeException("subscribeTable: the topic " + topic + " is already subscribed.");
        impl_->pending.insert(topic);
    }
    bool listening = false;
    try {
        LockGuard<TableLock> tableGuard(st->getLock());
        // The rows stay as they are: a listener is added.
        tableWriteUnchanged(tableGuard.target());
        const long long total = st->totalRows();
        long long start = r.offset;
        bool resumed = false;
        if (start == -2) {
            const long long stored = readStoredOffset(topic);
            start = stored >= -1 ? stored + 1 : total;
            if (start > total) start = total;
            resumed = stored >= -1 && stored + 1 == start;
        }
        if (start == -1) start = total;
        const long long oldest =
            st->persistence() ? std::min(st->persistence()->oldestOffset(), st->firstOffset()) : st->firstOffset();
        if (start < oldest || start > total)
            throw RuntimeException("subscribeTable: the offset " + std::to_string(start) +
                                   " is outside the kept rows [" + std::to_string(oldest) + ", " +
                                   std::to_string(total) + "].");
        sub->next.store(start);
        sub->available.store(total);
        {
            std::lock_guard<std::mutex> g(sub->statMutex);
            sub->processedOffset = start - 1;
            sub->takenOffset = start - 1;
        }
        // The start is stored before any call can begin, whatever the start
        // was (an explicit offset, 0, the end of the table): a crash at any
        // moment after this resumes at or before the first row not handled.
        // The stored offset is where it resumed: nothing to write again.
        if (req.persistOffset) {
            std::lock_guard<std::mutex> saving(sub->saveMutex);
            if (!resumed) storeOffset(topic, start - 1);
            sub->offsetWriter.close();  // the file is new: opened again at the first store
            sub->savedOffset = start - 1;
        }
        st->addListener(sub);
        listening = true;
        std::lock_guard<std::mutex> g(impl_->mutex);
        impl_->pending.erase(topic);
        if (impl_->stopped) throw RuntimeException("subscribeTable: the subscription workers have stopped.");
        int id = 0;
        Worker* worker = impl_->pickWorker(r.hash, id);
        sub->workerId = id;
        sub->worker.store(worker, std::memory_order_release);
        impl_->subs[topic] = sub;
        impl_->ended.erase(topic);
        // Rows appended since the place was taken were counted in `available`.
        worker->add(sub);
    } catch (...) {
        {
            std::lock_guard<std::mutex> g(impl_->mutex);
            impl_->pending.erase(topic);
        }
        if (listening) st->removeListener(sub.get());
        throw;
    }
    return topic;
}

void SubscriptionManager::unsubscribe(const std::string& topic, bool removeOffsetToo) {
    std::shared_ptr<Subscription> sub;
    {
        std::lock_guard<std::mutex> g(impl_->mutex);
        auto it = impl_->subs.find(topic);
        if (it == impl_->subs.end()) throw RuntimeException("unsubscribeTable: the topic " + topic + " is not subscribed.");
        sub = it->second;
        impl_->subs.erase(it);
        impl_->ended[topic] = sub->cancel();
    }
    sub->table->removeListener(sub.get());
    sub->worker.load(std::memory_order_acquire)->remove(sub.get());
    if (removeOffsetToo) {
        // A call still under way does not write the offset back.
        std::lock_guard<std::mutex> saving(sub->saveMutex);
        sub->offsetDropped = true;
        sub->offsetWriter.close();
        std::remove(offsetFile(topic).c_str());
    } else {
        sub->saveOffset();
    }
}

long long SubscriptionManager::processedOffset(const std::string& topic) const {
    std::lock_guard<std::mutex> g(impl_->mutex);
    auto it = impl_->subs.find(topic);
    if (it == impl_->subs.end()) {
        auto ended = impl_->ended.find(topic);
        return ended == impl_->ended.end() ? -1 : ended->second;
    }
    std::lock_guard<std::mutex> s(it->second->statMutex);
    return it->second->takenOffset;
}

void SubscriptionManager::removeOffset(const std::string& topic) { std::remove(offsetFile(topic).c_str()); }

ConstantSP SubscriptionManager::workerStats() const {
    std::vector<std::shared_ptr<Subscription>> subs;
    {
        std::lock_guard<std::mutex> g(impl_->mutex);
        for (auto& kv : impl_->subs) subs.push_back(kv.second);
    }
    const INDEX n = static_cast<INDEX>(subs.size());
    const std::vector<std::string> names{"workerId", "topic", "type", "queueDepthLimit", "queueDepth",
                                         "processedMsgCount", "lastMsgId", "failedMsgCount", "lastFailedMsgId",
                                         "lastFailedTimestamp", "lastErrMsg", "msgAsTable", "batchSize", "throttle",
                                         "hash", "filter", "persistOffset", "timeTrigger", "handlerNeedMsgId"};
    const std::vector<DATA_TYPE> types{DT_INT,  DT_STRING, DT_STRING, DT_LONG, DT_LONG, DT_LONG, DT_LONG,
                                       DT_LONG, DT_LONG,   DT_TIMESTAMP, DT_STRING, DT_BOOL, DT_LONG, DT_LONG,
                                       DT_LONG, DT_STRING, DT_BOOL, DT_BOOL, DT_BOOL};
    TableSP t = Util::createTable(names, types, n, n);
    for (INDEX i = 0; i < n; ++i) {
        const Subscription& s = *subs[i];
        std::lock_guard<std::mutex> g(s.statMutex);
        t->getColumn(0)->setInt(i, s.workerId);
        t->getColumn(1)->setString(i, s.topic);
        t->getColumn(2)->setString(i, "local");
        t->getColumn(3)->setLong(i, QUEUE_DEPTH_LIMIT);
        t->getColumn(4)->setLong(i, std::max(0LL, s.available.load() - s.next.load()));
        t->getColumn(5)->setLong(i, s.processedCount);
        t->getColumn(6)->setLong(i, s.lastMsgId);
        t->getColumn(7)->setLong(i, s.failedCount);
        t->getColumn(8)->setLong(i, s.lastFailedMsgId);
        if (s.lastFailedTime == LLONG_MIN)
            t->getColumn(9)->setNull(i);
        else
            t->getColumn(9)->setLong(i, s.lastFailedTime);
        t->getColumn(10)->setString(i, s.lastErr);
        t->getColumn(11)->setBool(i, s.req.msgAsTable);
        t->getColumn(12)->setLong(i, s.req.batchSize);
        t->getColumn(13)->setLong(i, s.req.throttle);
        t->getColumn(14)->setLong(i, s.req.hash);
        t->getColumn(15)->setString(i, s.req.filter ? s.req.filter->getString() : std::string());
        t->getColumn(16)->setBool(i, s.req.persistOffset);
        t->getColumn(17)->setBool(i, s.req.timeTrigger);
        t->getColumn(18)->setBool(i, s.req.handlerNeedMsgId);
    }
    return t;
}

void SubscriptionManager::unsubscribeAll() {
    std::map<std::string, std::shared_ptr<Subscription>> subs;
    {
        std::lock_guard<std::mutex> g(impl_->mutex);
        subs.swap(impl_->subs);
        impl_->ended.clear();
    }
    for (auto& kv : subs) {
        Subscription& sub = *kv.second;
        sub.cancel();
        sub.table->removeListener(&sub);
        sub.worker.load(std::memory_order_acquire)->remove(&sub);
        sub.saveOffset();
    }
}

void SubscriptionManager::stopAll(std::chrono::milliseconds bound) {
    std::map<std::string, std::shared_ptr<Subscription>> subs;
    std::set<std::string> pending;  // topics being subscribed
    std::vector<std::unique_ptr<Worker>> workers;
    {
        std::lock_guard<std::mutex> g(impl_->mutex);
        subs.swap(impl_->subs);
        workers.swap(impl_->workers);
    }
    for (auto& kv : subs) {
        kv.second->cancel();
        kv.second->table->removeListener(kv.second.get());
        kv.second->saveOffset();
    }
    // A handler blocked for good (a wait in Python, a sleep) keeps neither
    // the exit nor the other workers waiting past the bound.
    for (auto& w : workers) w->requestStop();
    const auto deadline = std::chrono::steady_clock::now() + bound;
    for (auto& w : workers) {
        if (!w->finishBy(deadline)) (void)w.release();
    }
}

}  // namespace krv
