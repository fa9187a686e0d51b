// Mutex, LockGuard, Thread::getID, the logger and the allocator.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <regex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "krv/alloc.h"
#include "krv/exceptions.h"
#include "krv/logger.h"
#include "krv/mutex.h"
#include "krv/thread.h"

using krv::LockGuard;
using krv::Mutex;

namespace {

// tryLock from a fresh thread: true when that thread could take the mutex.
bool lockableElsewhere(Mutex& m) {
    bool got = false;
    // The attempt needs a thread of its own because the mutex is re-entrant: the caller's own
    // tryLock succeeds even while it holds the lock.
    std::thread t([&] {
        got = m.tryLock();
        // The same thread gives the lock back before it ends, so the probe leaves the mutex as it
        // found it. The join below makes `got` readable without further synchronisation.
        if (got) m.unlock();
    });
    t.join();
    return got;
}

}  // namespace

// Two locks and one tryLock make three holds, so after two unlocks one remains and only the third
// unlock lets another thread in.
TEST(Mutex, SameThreadReentersAndOthersWaitForFullRelease) {
    Mutex m;
    m.lock();
    m.lock();                 // re-entry must not deadlock
    EXPECT_TRUE(m.tryLock()); // nor does tryLock by the holder fail
    EXPECT_FALSE(lockableElsewhere(m));
    m.unlock();
    m.unlock();
    EXPECT_FALSE(lockableElsewhere(m)) << "still held once";
    m.unlock();
    EXPECT_TRUE(lockableElsewhere(m));
}

TEST(Mutex, ExcludesOtherThreads) {
    Mutex m;
    // An atomic counter would reach the right total even with two threads inside at once; a plain
    // one can lose increments, which shows as a sum below 8 * 20000 = 160000.
    long long counter = 0;  // deliberately not atomic
    constexpr int kThreads = 8, kRounds = 20000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < kRounds; ++i) {
                LockGuard<Mutex> outer(&m);
                // `inner` is destroyed first and drops the second hold, then `outer` frees the
                // mutex. The check after the joins shows that no hold was left over.
                LockGuard<Mutex> inner(&m);  // recursive path under contention
                ++counter;
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(counter, static_cast<long long>(kThreads) * kRounds);
    EXPECT_TRUE(lockableElsewhere(m));
}

TEST(Mutex, GlobalIsUsableWithoutConstruction) {
    // A namespace-scope Mutex is constant-initialised: nothing runs at load,
    // so it works whatever the order of static initialisation.
    static Mutex global;
    global.lock();
    EXPECT_FALSE(lockableElsewhere(global));
    global.unlock();
}

// A lock target that records what the guard does to it.
struct RecordingLock {
    std::string name;
    // Points to the test's vector, so several locks write into one sequence and the order between
    // them can be checked. The vector must outlive every guard on these locks.
    std::vector<std::string>* log;
    void lock() { log->push_back("lock " + name); }
    void unlock() { log->push_back("unlock " + name); }
};

TEST(LockGuard, RetargetsAndReleasesOnlyWhatItHolds) {
    std::vector<std::string> log;
    RecordingLock a{"a", &log}, b{"b", &log}, c{"c", &log};
    {
        LockGuard<RecordingLock> guard(&a);
        EXPECT_TRUE(guard.isLocked());
        guard.reset(&b);         // unlock a, then lock b
        guard.unlock();          // early release
        guard.unlock();          // a second release does nothing
        guard.relock();
        guard.reset(&c, false);  // unlock b, target c without locking it
        EXPECT_FALSE(guard.isLocked());
        EXPECT_EQ(guard.target(), &c);
    }                            // c was never locked: not unlocked either
    {
        // Targets `a` without locking it, so its destructor must add no "unlock a" to the log.
        LockGuard<RecordingLock> idle(&a, false);
        LockGuard<RecordingLock> none(nullptr);
        none.relock();           // no target: nothing to do
        // reset locks by default, so this guard now holds `b` and its destructor releases it.
        none.reset(&b);
    }
    // The first six entries come from the first block: construction and reset give lock a, unlock
    // a, lock b; the early release unlock b; relock lock b; the reset to `c` unlock b. The last
    // two come from `none` in the second block.
    const std::vector<std::string> expected = {"lock a", "unlock a", "lock b", "unlock b",
                                               "lock b", "unlock b", "lock b", "unlock b"};
    EXPECT_EQ(log, expected);
}

TEST(LockGuard, ReleasesOnException) {
    Mutex m;
    Mutex other;
    try {
        LockGuard<Mutex> guard(&m);
        LockGuard<Mutex> nested(&m);
        guard.reset(&other);  // m stays held once, by `nested`
        // Unwinding destroys `nested` first, which drops the last hold on `m`, and then `guard`,
        // which releases `other`.
        throw std::runtime_error("boom");
    } catch (const std::runtime_error&) {
    }
    EXPECT_TRUE(lockableElsewhere(m));
    EXPECT_TRUE(lockableElsewhere(other));
}

TEST(ThreadID, StablePerThreadAndDistinctAcrossThreads) {
    const int mine = krv::Thread::getID();
    EXPECT_GT(mine, 0);
    EXPECT_EQ(krv::Thread::getID(), mine);

    constexpr int kThreads = 32;
    // Sized before the threads start, so each one writes only its own element and the vector never
    // reallocates under them.
    std::vector<int> ids(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&ids, t] {
            int first = krv::Thread::getID();
            // Valid ids are positive, so -1 can stand for an id that differed between the two
            // calls.
            ids[t] = krv::Thread::getID() == first ? first : -1;
        });
    }
    for (auto& t : threads) t.join();
    std::set<int> distinct(ids.begin(), ids.end());
    distinct.insert(mine);
    EXPECT_EQ(distinct.size(), static_cast<size_t>(kThreads + 1));
    EXPECT_EQ(distinct.count(-1), 0u) << "an id changed within its thread";
    // Fresh ids are consecutive, so 32 new threads fill all 32 residues.
    std::set<int> residues;
    // For example, ids 5 to 36 give 5 to 31 and then 0 to 4. The check needs the ids to have no
    // gap: were 21 taken by some other thread, 37 would be among them and repeat residue 5.
    for (int id : ids) residues.insert(id % 32);
    EXPECT_EQ(residues.size(), 32u);
}

// The logger is one object shared by the whole process, so a level left changed would reach later
// tests. TearDown puts it back even when an ASSERT ends the test body early.
class LoggerTest : public ::testing::Test {
protected:
    void SetUp() override { saved_ = krv::log_inst.getLevel(); }
    void TearDown() override { krv::log_inst.setLevel(saved_); }

    // Returns what one print wrote to stderr, or "" when the level or a sink kept it away.
    // GoogleTest allows one stderr capture at a time, so this must not be called while another is
    // open.
    static std::string printed(krv::severity_type severity, const std::string& message) {
        ::testing::internal::CaptureStderr();
        krv::log_inst.print(severity, message);
        return ::testing::internal::GetCapturedStderr();
    }

private:
    krv::severity_type saved_ = krv::severity_type::info;
};

TEST_F(LoggerTest, LineLayout) {
    krv::log_inst.setLevel(krv::severity_type::debug);
    const struct {
        krv::severity_type severity;
        const char* tag;
    } cases[] = {{krv::severity_type::debug, " <DEBUG> :"},
                 {krv::severity_type::info, " <INFO> :"},
                 {krv::severity_type::warning, " <WARNING> :"},
                 {krv::severity_type::error, " <ERROR> :"}};
    const std::regex stamp(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{6}$)");
    for (const auto& c : cases) {
        const std::string message = "Cannot parse string as UTF-8 string.";
        const std::string line = printed(c.severity, message);
        const std::string tail = std::string(c.tag) + message + "\n";
        // Must be an ASSERT: on a shorter line the unsigned subtraction below would wrap and
        // substr would throw.
        ASSERT_GT(line.size(), tail.size()) << c.tag;
        EXPECT_EQ(line.substr(line.size() - tail.size()), tail);
        EXPECT_TRUE(std::regex_match(line.substr(0, line.size() - tail.size()), stamp)) << line;
    }
}

TEST_F(LoggerTest, LevelGatesAllButErrors) {
    for (int level = 0; level <= 3; ++level) {
        krv::log_inst.setLevel(static_cast<krv::severity_type>(level));
        EXPECT_EQ(static_cast<int>(krv::log_inst.getLevel()), level);
        for (int severity = 0; severity <= 3; ++severity) {
            auto s = static_cast<krv::severity_type>(severity);
            // At level 2, for instance, severities 0 and 1 are dropped while 2 and 3 pass. Both
            // enabled() and the actual output are held to this, so the two cannot drift apart.
            const bool expected = severity >= level;
            EXPECT_EQ(krv::log_inst.enabled(s), expected) << level << "/" << severity;
            EXPECT_EQ(!printed(s, "m").empty(), expected) << level << "/" << severity;
        }
    }
    // A level above ERROR silences everything except errors.
    krv::log_inst.setLevel(static_cast<krv::severity_type>(4));
    EXPECT_TRUE(printed(krv::severity_type::warning, "w").empty());
    EXPECT_FALSE(printed(krv::severity_type::error, "e").empty());
}

TEST_F(LoggerTest, ConcurrentLinesStayWhole) {
    krv::log_inst.setLevel(krv::severity_type::info);
    constexpr int kThreads = 8, kLines = 200;
    ::testing::internal::CaptureStderr();
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            // Long enough that a torn write would show.
            const std::string body(300, static_cast<char>('a' + t));
            // Each thread repeats its own letter, so text mixed from two threads shows as a wrong
            // length or a second letter.
            for (int i = 0; i < kLines; ++i) krv::log_inst.print(krv::severity_type::info, body);
        });
    }
    // All writers must be done before the capture is read, or late lines would be missing from the
    // count.
    for (auto& t : threads) t.join();
    std::istringstream out(::testing::internal::GetCapturedStderr());
    int lines = 0;
    for (std::string line; std::getline(out, line); ++lines) {
        const size_t at = line.find(" <INFO> :");
        ASSERT_NE(at, std::string::npos) << line;
        // 9 is the length of " <INFO> :", so the body starts right after the colon.
        const std::string body = line.substr(at + 9);
        ASSERT_EQ(body.size(), 300u) << line;
        ASSERT_EQ(std::count(body.begin(), body.end(), body[0]), 300) << line;
    }
    EXPECT_EQ(lines, kThreads * kLines);
}

// A host's sink takes the lines that pass the level, without time stamp,
// in place of stderr; removing it gives stderr back.
std::vector<std::pair<krv::severity_type, std::string>> sunk;
// A plain function carries no state, so the lines go to the namespace-scope `sunk`, which the test
// clears before use.
void sinkLine(krv::severity_type severity, const std::string& message) noexcept { sunk.emplace_back(severity, message); }

TEST_F(LoggerTest, SinkTakesTheLinesThatPassTheLevel) {
    krv::log_inst.setLevel(krv::severity_type::warning);
    sunk.clear();
    // setSink returns the sink it replaces: none here, and sinkLine at the removal below. These
    // checks are EXPECTs, so a failure does not skip the removal and leave later tests without
    // stderr output.
    EXPECT_EQ(krv::log_inst.setSink(&sinkLine), nullptr);
    std::string inSink = printed(krv::severity_type::info, "below");
    inSink += printed(krv::severity_type::warning, "w");
    inSink += printed(krv::severity_type::error, "e");
    EXPECT_EQ(krv::log_inst.setSink(nullptr), &sinkLine);
    EXPECT_EQ(inSink, "") << "nothing on stderr while the sink is installed";
    const std::vector<std::pair<krv::severity_type, std::string>> expected{{krv::severity_type::warning, "w"},
                                                                           {krv::severity_type::error, "e"}};
    EXPECT_EQ(sunk, expected);
    EXPECT_NE(printed(krv::severity_type::warning, "back").find(" <WARNING> :back\n"), std::string::npos);
    // Still two entries: the line printed after the removal went to stderr alone.
    EXPECT_EQ(sunk.size(), 2u);
}

TEST(Alloc, BlocksAreUsableAndFreed) {
    // Size 0 must also give a non-null pointer that can be freed.
    for (size_t size : {size_t(0), size_t(1), size_t(63), size_t(1) << 20}) {
        for (auto alloc : {&krv::myAlloc, &krv::mySmallAlloc}) {
            void* p = alloc(size);
            ASSERT_NE(p, nullptr) << size;
            // Writes to the whole requested length, so a block that is too short can show up,
            // above all under a memory checker.
            std::memset(p, 0x5a, size);
            krv::myFree(p);
        }
    }
    krv::myFree(nullptr);
}

TEST(Alloc, FailureThrowsMemoryException) {
    for (auto alloc : {&krv::myAlloc, &krv::mySmallAlloc}) {
        try {
            alloc(SIZE_MAX);
            // FAIL records the failure and returns rather than throwing, so the catch below does
            // not swallow it.
            FAIL() << "no exception";
        } catch (const krv::MemoryException& e) {
            // The number is SIZE_MAX for a 64-bit size_t, 2^64 - 1, so the message must report the
            // size exactly as requested.
            EXPECT_STREQ(e.what(), "Out of memory: failed to allocate 18446744073709551615 bytes.");
        }
    }
}
