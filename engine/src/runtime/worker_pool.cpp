// The engine's pool of query workers (see worker_pool.h).
#include "runtime/worker_pool.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <exception>
#include <mutex>
#include <pthread.h>
#include <string>
#include <thread>
#include <vector>

#include "krv/exceptions.h"
#include "krv/memory_budget.h"
#include "krv/interrupt.h"
#include "krv/table_lock.h"

namespace krv {
namespace pool {
namespace {

constexpr int MOST_WORKERS = 256;

int defaultCount() {
    if (const char* env = std::getenv("TERVANE_WORKER_NUM")) {
        try {
            return parseWorkerCount(env);
        } catch (const std::exception&) {
            // Not a size: the machine's cores (the runtime's start refuses it).
        }
    }
    const unsigned hw = std::thread::hardware_concurrency();
    return static_cast<int>(std::min<unsigned>(MOST_WORKERS, hw == 0 ? 1u : hw));
}

std::atomic<int>& configured() {
    static std::atomic<int> count{defaultCount()};
    return count;
}

// One parallelFor call. It lives on its caller's stack: the caller waits
// until every worker that took it has left it, so a worker never frees a job
// or the failure it holds. After parallelFor returns, no worker touches
// memory of the call or allocates for it, and a fork at that moment finds
// no worker inside an allocator's lock.
struct Job {
    const std::function<void(INDEX)>* body = nullptr;
    INDEX tasks = 0;
    // The caller's memory budget: what the workers allocate for it counts there.
    MemoryBudget* budget = nullptr;
    // The interrupt of the caller's run: the workers' while they do its
    // work, so the checks of the bodies (krv/interrupt.h) see it.
    Interrupt* interrupt = nullptr;
    // The jobs its workers work for, this one last: a wait of theirs for a
    // table's lock that the caller (or a caller of its) holds is seen by
    // the graph of waits as a wait for the caller, who waits for them.
    lockwaits::JobChain chain;
    std::atomic<INDEX> next{0};  // the next body to claim
    std::atomic<bool> failed{false};
    std::exception_ptr error;    // the first failure (set under `mutex`)
    // Workers that took the job and have not left it: counted in under the
    // pool's lock as they take an entry, counted out under `mutex`.
    std::atomic<int> inside{0};
    std::mutex mutex;
    std::condition_variable left;

    // Claims and runs bodies until none is left.
    void work() {
        while (true) {
            const INDEX i = next.fetch_add(1, std::memory_order_relaxed);
            if (i >= tasks) break;
            if (failed.load(std::memory_order_relaxed)) continue;
            try {
                (*body)(i);
            } catch (...) {
                std::lock_guard<std::mutex> g(mutex);
                if (!error) error = std::current_exception();
                failed.store(true, std::memory_order_relaxed);
            }
        }
    }

    // A worker's last touch of the job: after the unlock the caller may go.
    void leave() {
        std::lock_guard<std::mutex> g(mutex);
        if (inside.fetch_sub(1, std::memory_order_acq_rel) == 1) left.notify_all();
    }
};

class Pool {
public:
    static Pool& instance() {
        // Never destroyed: threads may still wait on it while statics go.
        static std::once_flag made;
        std::call_once(made, [] {
            current() = new Pool();
            ::pthread_atfork(&Pool::beforeFork, &Pool::afterForkInParent, &Pool::afterForkInChild);
        });
        return *current();
    }

    void run(Job& job, int helpers) {
        {
            std::unique_lock<std::mutex> g(mutex_);
            if (threads_ < helpers) {
                while (threads_ < helpers) {
                    std::thread([this] { loop(); }).detach();
                    ++threads_;
                }
                // A thread still being made holds the allocator's and the
                // loader's locks now and then; waiting for every new thread
                // to reach its loop means none is half made once the call
                // returns (where a fork may follow).
                started_.wait(g, [&] { return running_ == threads_; });
            }
            for (int i = 0; i < helpers; ++i) queue_.push_back(&job);
        }
        if (helpers == 1) {
            wake_.notify_one();
        } else {
            wake_.notify_all();
        }
        {
            // The caller does bodies too, as one of the job's workers.
            lockwaits::WorkScope work(&job.chain);
            job.work();
        }
        {
            // Entries of this job not yet taken by a worker are dropped; no
            // worker can take it from here on.
            std::lock_guard<std::mutex> g(mutex_);
            queue_.erase(std::remove(queue_.begin(), queue_.end(), &job), queue_.end());
        }
        std::unique_lock<std::mutex> g(job.mutex);
        lockwaits::waitForJob(&job, g, job.left, [&] { return job.inside.load(std::memory_order_acquire) == 0; });
    }

private:
    static Pool*& current() {
        static Pool* pool = nullptr;
        return pool;
    }
    // A fork copies the pool's lock as it is: held, it is taken first, so no
    // worker holds it at the fork. The child has the forking thread alone:
    // it gets a pool of its own (the old one, its queue, threads and
    // condition naming threads that are not there, is left as it is) whose
    // threads start at its first parallel call.
    static void beforeFork() { current()->mutex_.lock(); }
    static void afterForkInParent() { current()->mutex_.unlock(); }
    static void afterForkInChild() { current() = new Pool(); }

    void loop() {
        TableLock::markHelperThread();
        std::unique_lock<std::mutex> g(mutex_);
        ++running_;
        started_.notify_all();
        while (true) {
            wake_.wait(g, [&] { return !queue_.empty(); });
            Job* job = queue_.front();
            queue_.pop_front();
            job->inside.fetch_add(1, std::memory_order_relaxed);
            g.unlock();
            {
                MemoryBudgetScope counted(job->budget);
                InterruptScope scope(job->interrupt);
                lockwaits::WorkScope work(&job->chain);
                job->work();
            }
            job->leave();
            g.lock();
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable started_;
    std::deque<Job*> queue_;  // one entry per helper asked for
    int threads_ = 0;         // threads made
    int running_ = 0;         // threads that reached their loop
};

}  // namespace

int workerCount() { return configured().load(std::memory_order_relaxed); }

void setWorkerCount(int n) {
    if (n < 1) throw RuntimeException("The worker count must be at least 1.");
    configured().store(std::min(n, MOST_WORKERS), std::memory_order_relaxed);
}

int parseWorkerCount(const std::string& text, const std::string& source) {
    size_t used = 0;
    long long n = 0;
    try {
        n = std::stoll(text, &used);
    } catch (const std::exception&) {
        used = 0;
    }
    if (used == 0 || used != text.size() || n < 1 || n > MOST_WORKERS) {
        throw RuntimeException(source + " must be a whole number from 1 to " + std::to_string(MOST_WORKERS) + ", not '" +
                               text + "'.");
    }
    return static_cast<int>(n);
}

bool worthSplitting(INDEX n) { return parallel(n); }

void parallelFor(INDEX tasks, const std::function<void(INDEX)>& body) {
    if (tasks <= 0) return;
    const int helpers = std::min<int>(workerCount() - 1, tasks - 1);
    if (helpers <= 0) {
        for (INDEX i = 0; i < tasks; ++i) body(i);
        return;
    }
    Job job;
    job.body = &body;
    job.tasks = tasks;
    job.budget = currentMemoryBudget();
    job.interrupt = currentInterrupt();
    job.chain = lockwaits::chainFor(&job);
    {
        // The tables the caller holds are the workers' too until they are done.
        lockwaits::Lend lend(&job);
        Pool::instance().run(job, helpers);
    }
    if (job.error) std::rethrow_exception(job.error);
}

}  // namespace pool
}  // namespace krv
