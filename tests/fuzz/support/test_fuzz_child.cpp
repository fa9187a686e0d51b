// The child runner of the fuzz drivers (fuzz_child.h): what a child answers
// comes back whole, and a child that dies, leaves without answering or
// hangs is reported as such, within the time limit, without harming the
// caller.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "support/fuzz_child.h"

namespace {

using krvfuzz::ChildOutcome;
using krvfuzz::runInChild;
using Clock = std::chrono::steady_clock;

// The limit of a child expected to answer: a bound on a hang, far above the
// moment its answer takes on any machine.
constexpr double ANSWERS_WITHIN = 60;

TEST(FuzzChild, AnswersComeBackWhole) {
    int touched = 0;
    ChildOutcome got = runInChild(ANSWERS_WITHIN, [&] {
        touched = 1;  // the child's copy only
        return std::string("wrong: row 3");
    });
    EXPECT_EQ(got.kind, ChildOutcome::DONE);
    EXPECT_EQ(got.text, "wrong: row 3");
    EXPECT_EQ(touched, 0);
    got = runInChild(ANSWERS_WITHIN, [] { return std::string(); });
    EXPECT_EQ(got.kind, ChildOutcome::DONE);
    EXPECT_EQ(got.text, "");
    // More than a pipe holds: read while the child writes.
    const std::string big(1 << 20, 'x');
    got = runInChild(ANSWERS_WITHIN, [&] { return big; });
    EXPECT_EQ(got.kind, ChildOutcome::DONE);
    EXPECT_EQ(got.text, big);
}

TEST(FuzzChild, DeathsAreReportedAndTheCallerGoesOn) {
    struct Case {
        const char* name;
        std::string (*body)();
        const char* says;
    };
    const Case cases[] = {
        {"abort", [] { std::abort(); return std::string(); }, "died of signal 6"},
        {"killed", [] { ::kill(::getpid(), SIGKILL); return std::string(); }, "died of signal 9"},
        {"exit without an answer", [] { ::_exit(3); return std::string(); }, "exited with status 3"},
        {"exit 0 without an answer", [] { ::_exit(0); return std::string(); }, "exited with status 0"},
#if defined(__SANITIZE_THREAD__)
        // ThreadSanitizer catches the fault itself, reports it and exits with its own status.
        {"segfault", [] { ::raise(SIGSEGV); return std::string(); }, "exited with status 66"},
#else
        {"segfault", [] { ::raise(SIGSEGV); return std::string(); }, "died of signal 11"},
#endif
    };
    for (const Case& c : cases) {
        ChildOutcome got = runInChild(ANSWERS_WITHIN, c.body);
        EXPECT_EQ(got.kind, ChildOutcome::CRASHED) << c.name;
        EXPECT_EQ(got.text.rfind(c.says, 0), 0u) << c.name << ": " << got.text;
    }
}

TEST(FuzzChild, HangsAreCutAtTheLimit) {
    const auto forever = [] {
        std::this_thread::sleep_for(std::chrono::seconds(60));
        return std::string();
    };
    Clock::time_point start = Clock::now();
    ChildOutcome got = runInChild(0.3, forever);
    EXPECT_EQ(got.kind, ChildOutcome::HUNG);
    EXPECT_EQ(got.text, "gave no answer within 0.3 s");
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(30));  // cut, not waited for (a minute)
    // The next child runs as usual: the hung one was killed and reaped.
    EXPECT_EQ(runInChild(ANSWERS_WITHIN, [] { return std::string("ok"); }).text, "ok");
    int status = 0;
    EXPECT_EQ(::waitpid(-1, &status, WNOHANG), -1);
}

}  // namespace
