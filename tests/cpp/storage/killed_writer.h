// A writer process killed midway: forks a child that runs `write` in a
// session of its own, reporting each finished round through a pipe. The
// parent waits for the child's first report, so that the kill never lands in
// the set-up and at least one round is committed, then ends the child as
// `kill` says:
//  - KillAt::afterDelay(d): SIGKILL `d` after that report, somewhere in the
//    rounds that follow (where exactly depends on the machine's speed; the
//    tests' checks hold wherever it lands);
//  - KillAt::inNextFileWrite(): the child itself dies inside its next round,
//    in the first write that takes a file past a few hundred bytes (a file
//    size limit, set once the report is out: passing it ends the process with
//    SIGXFSZ), and leaves that file partly written.
// Returns the highest round the child reported (0 for none: it ended before
// finishing one), or -1 when no child could be started.
#pragma once

#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

#include "krv/kalvero_lib.h"
#include "krv/session.h"

namespace krvtest {

// `write(session, done)` runs rounds for ever, calling done(round) after
// each round it finished; it may throw (the child then ends).
using KilledWriter = std::function<void(krv::SmartPointer<krv::Session>&, const std::function<void(int)>& done)>;

struct KillAt {
    static KillAt afterDelay(std::chrono::microseconds d) { return KillAt{d, false}; }
    static KillAt inNextFileWrite() { return KillAt{std::chrono::microseconds(0), true}; }
    std::chrono::microseconds delay;
    bool inFileWrite;
};

namespace detail {

// The size past which a file write ends the child: below any segment file
// of the tests' rounds.
constexpr rlim_t KILLING_FILE_SIZE = 256;
// How long a child may take to report or to end before it counts as hung.
constexpr auto CHILD_HANG = std::chrono::seconds(120);

// From here on the child's next write past KILLING_FILE_SIZE into a regular
// file ends it. Its standard output and error go to /dev/null first (a test
// run writing them to a file must not trip the limit), and no core is dumped.
inline void endInNextFileWrite() {
    const int null = ::open("/dev/null", O_WRONLY);
    if (null >= 0) {
        ::dup2(null, 1);
        ::dup2(null, 2);
        ::close(null);
    }
    rlimit core{0, 0};
    ::setrlimit(RLIMIT_CORE, &core);
    ::signal(SIGXFSZ, SIG_DFL);
    rlimit size{};
    ::getrlimit(RLIMIT_FSIZE, &size);
    size.rlim_cur = KILLING_FILE_SIZE;
    if (::setrlimit(RLIMIT_FSIZE, &size) != 0) ::_exit(1);
}

// Reads the child's reports: whole lines of round numbers, keeping the
// highest in `rounds`. Returns once `stopAfterOne` and a line came, or at the
// end of the pipe (the child ended), or past `until` (false then).
inline bool readReports(int fd, std::string& pending, int& rounds, bool stopAfterOne,
                        std::chrono::steady_clock::time_point until) {
    for (;;) {
        for (size_t end; (end = pending.find('\n')) != std::string::npos; pending.erase(0, end + 1)) {
            rounds = std::max(rounds, std::atoi(pending.c_str()));
            if (stopAfterOne) {
                pending.erase(0, end + 1);
                return true;
            }
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 1000))) <= 0) continue;
        char buf[256];
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n == 0) return true;
        if (n > 0) pending.append(buf, static_cast<size_t>(n));
    }
}

}  // namespace detail

inline int runKilledWriter(const KilledWriter& write, KillAt kill) {
    int fds[2];
    if (::pipe(fds) != 0) return -1;
    pid_t pid = ::fork();
    if (pid < 0) {
        ::close(fds[0]);
        ::close(fds[1]);
        return -1;
    }
    if (pid == 0) {
        ::close(fds[0]);
        bool first = true;
        try {
            krv::SmartPointer<krv::Session> s = krv::KalveroLib::createSession();
            write(s, [&](int round) {
                const std::string line = std::to_string(round) + "\n";
                if (::write(fds[1], line.data(), line.size()) < 0) ::_exit(1);
                if (first && kill.inFileWrite) detail::endInNextFileWrite();
                first = false;
            });
        } catch (...) {
        }
        ::_exit(1);
    }
    ::close(fds[1]);
    std::string pending;
    int rounds = 0;
    const auto hung = std::chrono::steady_clock::now() + detail::CHILD_HANG;
    if (detail::readReports(fds[0], pending, rounds, true, hung) && rounds > 0) {
        if (kill.inFileWrite) {
            detail::readReports(fds[0], pending, rounds, false, hung);  // to its end
        } else {
            std::this_thread::sleep_for(kill.delay);
        }
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    // The lines written before the kill.
    detail::readReports(fds[0], pending, rounds, false, std::chrono::steady_clock::now() + std::chrono::seconds(10));
    ::close(fds[0]);
    return rounds;
}

}  // namespace krvtest
