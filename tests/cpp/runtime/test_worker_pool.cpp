// The query worker pool: every morsel runs once, failures reach the caller,
// the caller's interrupt reaches the workers, nested and concurrent callers
// finish, and the size is read from the start-up argument -workerNum or the
// environment variable TERVANE_WORKER_NUM.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/test_helpers.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "krv/exceptions.h"
#include "krv/interrupt.h"
#include "krv/kalvero_lib.h"
#include "runtime/worker_pool.h"
#include "support/pool_size.h"

using namespace krv;
using krvtest::PoolSize;
using krvtest::errorOf;

namespace {

void start(std::vector<std::string> texts) {
    std::vector<char*> argv;
    for (std::string& t : texts) argv.push_back(&t[0]);
    argv.push_back(nullptr);
    KalveroLib::initializeRuntime(static_cast<int>(texts.size()), argv.data());
}

}  // namespace

TEST(WorkerPool, EveryTaskRunsOnceAtEverySize) {
    for (int size : {1, 2, 3, 8}) {
        PoolSize ps(size);
        for (INDEX tasks : {0, 1, 2, 7, 1000}) {
            std::vector<std::atomic<int>> runs(static_cast<size_t>(tasks));
            pool::parallelFor(tasks, [&](INDEX i) { runs[static_cast<size_t>(i)].fetch_add(1); });
            for (INDEX i = 0; i < tasks; ++i) ASSERT_EQ(runs[static_cast<size_t>(i)].load(), 1) << size << " " << i;
        }
    }
}

TEST(WorkerPool, MorselsCoverTheElementsAtBlockBoundaries) {
    PoolSize ps(4);
    for (INDEX n : {INDEX(0), INDEX(5), pool::PARALLEL_MIN - 1, pool::PARALLEL_MIN, 3 * pool::MORSEL + 17}) {
        std::vector<char> seen(static_cast<size_t>(n), 0);
        std::atomic<int> calls{0};
        pool::forMorsels(n, [&](INDEX start, INDEX end) {
            EXPECT_EQ(start % 1024, 0);
            for (INDEX i = start; i < end; ++i) ++seen[static_cast<size_t>(i)];
            ++calls;
        });
        for (char c : seen) ASSERT_EQ(c, 1);
        EXPECT_EQ(calls.load() > 1, n >= pool::PARALLEL_MIN) << n;
    }
    for (INDEX parts : {1, 3, 16}) {
        const INDEX n = 1000003;
        EXPECT_EQ(pool::partStart(n, parts, 0), 0);
        EXPECT_EQ(pool::partStart(n, parts, parts), n);
        for (INDEX i = 1; i < parts; ++i) EXPECT_LE(pool::partStart(n, parts, i - 1), pool::partStart(n, parts, i));
    }
}

TEST(WorkerPool, TheFirstFailureReachesTheCallerAndThePoolGoesOn) {
    PoolSize ps(4);
    EXPECT_EQ(errorOf([] {
                  pool::parallelFor(64, [](INDEX i) {
                      if (i == 5) throw RuntimeException("morsel 5 failed");
                  });
              }),
              "morsel 5 failed");
    std::atomic<int> sum{0};
    pool::parallelFor(64, [&](INDEX i) { sum += i; });
    EXPECT_EQ(sum.load(), 63 * 64 / 2);
}

// A caller's interrupt reaches the workers that run its bodies, nested calls
// included, and no longer once the call returned; a checked loop whose run
// is interrupted in its first morsel starts no more morsels and ends with
// the interrupt's error.
TEST(WorkerPool, WorkersTakeTheCallersInterrupt) {
    for (int size : {1, 4}) {
        PoolSize ps(size);
        Interrupt interrupt;
        {
            InterruptScope scope(&interrupt);
            std::atomic<int> seen{0};
            pool::parallelFor(64, [&](INDEX) {
                pool::parallelFor(3, [&](INDEX) { seen += currentInterrupt() == &interrupt; });
            });
            EXPECT_EQ(seen.load(), 64 * 3) << size;
            // The first morsel raises it; the others started meanwhile (one
            // per thread at most) wait for that, so every later one starts
            // after it.
            std::atomic<int> ran{0};
            EXPECT_EQ(errorOf([&] {
                          pool::forMorselsChecked(64 * pool::MORSEL, [&](INDEX, INDEX) {
                              if (ran++ == 0) {
                                  interrupt.raise("stopped in the first morsel");
                              } else {
                                  while (!interrupt.raised()) std::this_thread::yield();
                              }
                          });
                      }),
                      "stopped in the first morsel");
            EXPECT_LE(ran.load(), size);
        }
        std::atomic<int> without{0};
        pool::parallelFor(64, [&](INDEX) { without += currentInterrupt() == nullptr; });
        EXPECT_EQ(without.load(), 64) << size;
    }
}

// Callers on many threads at once, each also asking for parallel work from
// inside its morsels, all finish (more callers than workers).
TEST(WorkerPool, ConcurrentAndNestedCallersFinish) {
    PoolSize ps(3);
    std::atomic<long long> total{0};
    std::vector<std::thread> callers;
    for (int c = 0; c < 8; ++c) {
        callers.emplace_back([&] {
            for (int round = 0; round < 20; ++round) {
                pool::parallelFor(6, [&](INDEX) { pool::parallelFor(5, [&](INDEX j) { total += j + 1; }); });
            }
        });
    }
    for (std::thread& t : callers) t.join();
    EXPECT_EQ(total.load(), 8LL * 20 * 6 * 15);
}

TEST(WorkerPool, SizeFromTheStartUpArgument) {
    const bool wasRunning = KalveroLib::isRuntimeRunning();
    const int old = pool::workerCount();
    KalveroLib::finalizeRuntime();
    start({"-workerNum", "3"});
    EXPECT_EQ(pool::workerCount(), 3);
    KalveroLib::finalizeRuntime();
    for (const char* bad : {"0", "-2", "x", "4x", "100000"}) {
        EXPECT_EQ(errorOf([&] { start({"-workerNum", bad}); }),
                  std::string("The start-up argument -workerNum must be a whole number from 1 to 256, not '") + bad +
                      "'.");
        EXPECT_FALSE(KalveroLib::isRuntimeRunning());
    }
    EXPECT_EQ(errorOf([] { start({"-workerNum"}); }), "The start-up argument -workerNum needs a count.");
    EXPECT_EQ(pool::workerCount(), 3) << "a failed start changes nothing";
    pool::setWorkerCount(old);
    if (wasRunning) start({});
}

// TERVANE_WORKER_NUM sizes the pool when -workerNum is not given; a value
// that is not a size is refused at the start, naming the variable and value.
TEST(WorkerPool, SizeFromTheEnvironment) {
    const bool wasRunning = KalveroLib::isRuntimeRunning();
    const int old = pool::workerCount();
    const char* saved = std::getenv("TERVANE_WORKER_NUM");
    const std::string savedText = saved ? saved : "";
    KalveroLib::finalizeRuntime();

    setenv("TERVANE_WORKER_NUM", "5", 1);
    start({});
    EXPECT_EQ(pool::workerCount(), 5);
    KalveroLib::finalizeRuntime();
    start({"-workerNum", "2"});
    EXPECT_EQ(pool::workerCount(), 2) << "the argument wins";
    KalveroLib::finalizeRuntime();

    for (const char* bad : {"abc", "0", "8 ", "999"}) {
        setenv("TERVANE_WORKER_NUM", bad, 1);
        for (const std::vector<std::string>& args : {std::vector<std::string>{}, {"-workerNum", "4"}}) {
            EXPECT_EQ(errorOf([&] { start(args); }),
                      std::string("The environment variable TERVANE_WORKER_NUM must be a whole number from 1 to "
                                  "256, not '") +
                          bad + "'.");
            EXPECT_FALSE(KalveroLib::isRuntimeRunning());
        }
    }
    EXPECT_EQ(pool::workerCount(), 2) << "a failed start changes nothing";
    setenv("TERVANE_WORKER_NUM", "", 1);  // empty: not set
    start({});
    KalveroLib::finalizeRuntime();

    if (saved) {
        setenv("TERVANE_WORKER_NUM", savedText.c_str(), 1);
    } else {
        unsetenv("TERVANE_WORKER_NUM");
    }
    pool::setWorkerCount(old);
    if (wasRunning) start({});
}

// The failure a caller gets is freed by the caller when it is done with it,
// never later by a worker: a worker that let go of the call after the caller
// returned would free it while the caller (or a fork of it) runs on.
namespace {
std::mutex freedMutex;
std::vector<std::pair<long, std::thread::id>> freed;  // (serial, thread) of each freed failure
std::atomic<long> serials{0};

struct Failure {
    long serial = serials.fetch_add(1);
    Failure() = default;
    Failure(const Failure&) : serial(serials.fetch_add(1)) {}
    ~Failure() {
        std::lock_guard<std::mutex> g(freedMutex);
        freed.emplace_back(serial, std::this_thread::get_id());
    }
};
}  // namespace

TEST(WorkerPool, TheCallerFreesTheFailureItGets) {
    PoolSize ps(4);
    for (int round = 0; round < 3000; ++round) {
        {
            std::lock_guard<std::mutex> g(freedMutex);
            freed.clear();
        }
        long caught = -1;
        try {
            // Every body fails, so every worker that takes the call holds a failure.
            pool::parallelFor(32, [&](INDEX) { throw Failure(); });
        } catch (const Failure& f) {
            caught = f.serial;
        }
        ASSERT_GE(caught, 0);
        std::lock_guard<std::mutex> g(freedMutex);
        bool freedHere = false;
        for (const auto& [serial, thread] : freed) {
            if (serial == caught) freedHere = thread == std::this_thread::get_id();
        }
        ASSERT_TRUE(freedHere) << "round " << round
                               << ": the failure the caller got was not freed by it when its handler ended";
    }
}

// A process forked while the workers wake (right after a parallel call, as
// Python's multiprocessing forks) has only the forking thread: its parallel
// calls must finish, on workers of its own.
TEST(WorkerPool, AForkedChildRunsParallelWork) {
    PoolSize size(4);
    // Every round forks right after a parallel call, while the workers wake
    // and leave it; every other round's call fails, so workers also hold
    // failures as they leave. The first call also makes the workers: the
    // pool returns only once each new thread has started.
    for (int round = 0; round < 200; ++round) {
        std::atomic<int> ran{0};
        if (round % 2 == 0) {
            krv::pool::parallelFor(64, [&](INDEX) { ran.fetch_add(1); });
            ASSERT_EQ(ran.load(), 64);
        } else {
            EXPECT_EQ(errorOf([&] { krv::pool::parallelFor(64, [&](INDEX) { throw RuntimeException("round failed"); }); }),
                      "round failed");
        }
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ::alarm(20);  // a hang dies of SIGALRM
            std::atomic<int> childRan{0};
            std::atomic<bool> elsewhere{false};
            const std::thread::id self = std::this_thread::get_id();
            // The forking thread waits in its items (up to 10 s) for a worker
            // to take one, so a slow start under load is not a failure.
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            krv::pool::parallelFor(256, [&](INDEX) {
                if (std::this_thread::get_id() != self) elsewhere.store(true);
                while (!elsewhere.load() && std::chrono::steady_clock::now() < deadline)
                    std::this_thread::sleep_for(std::chrono::microseconds(200));
                childRan.fetch_add(1);
                std::this_thread::sleep_for(std::chrono::microseconds(50));
            });
            ::_exit(childRan.load() == 256 && elsewhere.load() ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status)) << "round " << round << ": the child died of signal " << WTERMSIG(status);
        ASSERT_EQ(WEXITSTATUS(status), 0) << "round " << round << ": the child's work did not all run, or ran on one thread";
    }
}
