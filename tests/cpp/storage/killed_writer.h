// A writer process killed midway: forks a child that runs `write` in a
// session of its own, reporting each finished round through a pipe, and
// kills it with SIGKILL after `delay` (counted from the start, or from the
// child's first report). Returns the highest round the child reported (0 for
// none), or -1 when no child could be started.
#pragma once

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

#include <sys/wait.h>
#include <unistd.h>

#include "krv/kalvero_lib.h"
#include "krv/session.h"

namespace krvtest {

// `write(session, done)` runs rounds for ever, calling done(round) after
// each round it finished; it may throw (the child then ends).
using KilledWriter = std::function<void(krv::SmartPointer<krv::Session>&, const std::function<void(int)>& done)>;

// When the delay starts: at once, or once the first round is reported (or the
// child ended without one), so that the kill lands after the set-up.
enum class KillDelay { FromStart, FromFirstRound };

inline int runKilledWriter(const KilledWriter& write, std::chrono::microseconds delay,
                           KillDelay from = KillDelay::FromStart) {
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
        try {
            krv::SmartPointer<krv::Session> s = krv::KalveroLib::createSession();
            write(s, [&](int round) {
                std::string line = std::to_string(round) + "\n";
                if (::write(fds[1], line.data(), line.size()) < 0) ::_exit(1);
            });
        } catch (...) {
        }
        ::_exit(1);
    }
    ::close(fds[1]);
    FILE* in = ::fdopen(fds[0], "r");
    int reported = 0;
    char buf[32];
    if (from == KillDelay::FromFirstRound && std::fgets(buf, sizeof buf, in)) reported = std::atoi(buf);
    std::this_thread::sleep_for(delay);
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    while (std::fgets(buf, sizeof buf, in)) reported = std::max(reported, std::atoi(buf));
    std::fclose(in);
    return reported;
}

}  // namespace krvtest
