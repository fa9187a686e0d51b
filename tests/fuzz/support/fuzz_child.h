// Runs part of a fuzz driver in a forked child process with a time limit,
// so that a crash or a hang there is seen, counted and reported by the
// driver instead of ending (or stalling) the fuzzing process.
//
// The child starts as a copy of the driver at the fork (what the driver made
// before stays made), runs the body, hands its text back through a pipe and
// leaves with _exit: no exit handlers and no leak check run there. The
// parent waits at most the time limit, then kills the child.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

// The sanitizers' hook run before a report ends the process; libFuzzer sets
// it to write the current input as its own finding. Weak: absent in builds
// without a sanitizer.
extern "C" __attribute__((weak)) void __sanitizer_set_death_callback(void (*callback)(void));

namespace krvfuzz {

struct ChildOutcome {
    enum Kind { DONE, CRASHED, HUNG };
    Kind kind;
    // DONE: the text the body returned; CRASHED and HUNG: what happened.
    std::string text;
};

// Seconds a child may take: KRV_FUZZ_CHILD_SECONDS, else `fallback`.
inline double childSeconds(double fallback = 5) {
    const char* v = std::getenv("KRV_FUZZ_CHILD_SECONDS");
    double s = v ? std::atof(v) : 0;
    return s > 0 ? s : fallback;
}

namespace detail {

inline void writeAll(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        done += static_cast<size_t>(n);
    }
}

inline std::string howItEnded(int status) {
    if (WIFSIGNALED(status)) {
        const char* name = ::strsignal(WTERMSIG(status));
        return "died of signal " + std::to_string(WTERMSIG(status)) + (name ? std::string(" (") + name + ")" : "");
    }
    if (WIFEXITED(status)) return "exited with status " + std::to_string(WEXITSTATUS(status));
    return "ended in an unknown way";
}

}  // namespace detail

// Runs `body` (returning a std::string) in a child. DONE with its text when
// the child answered and exited normally; CRASHED when it died or exited
// without an answer; HUNG (the child killed) when it took more than
// `seconds`. A driver that cannot fork has no way to go on: that aborts.
template <typename Body>
ChildOutcome runInChild(double seconds, Body&& body) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        std::fprintf(stderr, "fuzz: can't make a pipe: %s\n", std::strerror(errno));
        std::abort();
    }
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid < 0) {
        std::fprintf(stderr, "fuzz: can't fork: %s\n", std::strerror(errno));
        std::abort();
    }
    if (pid == 0) {
        ::close(fds[0]);
        // A crash here is the parent's to count: no input written as a
        // finding by libFuzzer's handlers, which the child inherited.
        if (__sanitizer_set_death_callback) __sanitizer_set_death_callback(nullptr);
        ::signal(SIGABRT, SIG_DFL);
        const std::string text = body();
        detail::writeAll(fds[1], "done\n" + text);
        std::fflush(nullptr);
        ::_exit(0);
    }
    ::close(fds[1]);
    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline =
        Clock::now() + std::chrono::milliseconds(static_cast<long long>(seconds * 1000));
    auto msLeft = [&] {
        return static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
    };
    std::string answer;
    bool hung = false;
    // Read until the child closes its end (it exits), or time runs out.
    while (true) {
        const int left = msLeft();
        if (left <= 0) {
            hung = true;
            break;
        }
        pollfd p{fds[0], POLLIN, 0};
        const int r = ::poll(&p, 1, left);
        if (r < 0 && errno == EINTR) continue;
        if (r == 0) continue;
        char buf[4096];
        const ssize_t n = r < 0 ? -1 : ::read(fds[0], buf, sizeof buf);
        if (n > 0) {
            answer.append(buf, static_cast<size_t>(n));
        } else if (n == 0 || errno != EINTR) {
            break;
        }
    }
    ::close(fds[0]);
    int status = 0;
    // The pipe closed as the child left; it still has to be reaped, within
    // the same time.
    while (!hung) {
        const pid_t w = ::waitpid(pid, &status, WNOHANG);
        if (w == pid) break;
        if (w < 0 && errno != EINTR) return {ChildOutcome::CRASHED, "was lost (waitpid failed)"};
        if (msLeft() <= 0) {
            hung = true;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (hung) {
        ::kill(pid, SIGKILL);
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        char limit[32];
        std::snprintf(limit, sizeof limit, "%g", seconds);
        return {ChildOutcome::HUNG, std::string("gave no answer within ") + limit + " s"};
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0 && answer.compare(0, 5, "done\n") == 0)
        return {ChildOutcome::DONE, answer.substr(5)};
    return {ChildOutcome::CRASHED, detail::howItEnded(status)};
}

}  // namespace krvfuzz
