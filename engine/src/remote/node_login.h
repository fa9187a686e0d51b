// The way into a node: the pool of connections that have not logged in yet,
// the deadline of a login, and the throttling of failed logins per address,
// per user name and on the whole node.
#pragma once

#include <chrono>
#include <condition_variable>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "krv/remote.h"

namespace krv {
namespace remote {

using Clock = std::chrono::steady_clock;

// One connection on its way in; the gate's mutex guards its fields.
struct LoginTicket {
    explicit LoginTicket(int f) : fd(f) {}
    const int fd;
    Clock::time_point admitted;
    Clock::time_point deadline;
    bool pooled = false;     // holds a place in the pool of connections logging in
    bool reading = false;    // its login request has not all come yet
    bool throttled = false;  // waits out the delay of its user name's failures
    bool evicted = false;    // its place was taken; its socket is shut down
    bool penalised = false;  // refused, waiting out the delay of its failure
};

class LoginGate {
public:
    explicit LoginGate(const NodeOptions& options) : options_(options) {}

    // Takes a place for `ticket` in the pool of connections logging in, and
    // starts its login deadline. When the pool is full, the oldest connection
    // that may give its place up is shut down and its place taken: one still
    // sending its login request after EVICTION_GRACE, or one waiting out the
    // delays of its user name's failures. Returns the refusal to send instead
    // when the node has no place (logged-in connections at their limit, or no
    // connection of the pool gives its place up).
    std::string admit(const std::shared_ptr<LoginTicket>& ticket);
    // Whether admit() would find a place now (or refuse for a full node).
    // While it would not, the node leaves new connections in the listening
    // socket's queue, where a burst of real clients waits its turn.
    bool hasRoom();
    // Gives back whatever `ticket` holds; called before its socket closes.
    void leave(LoginTicket& ticket);

    enum class Verdict { CHECK, REFUSE, GONE };
    // Waits until the password of `user` may be checked: the user name is not
    // locked, its and the node's delays after failures have passed, and a
    // check slot is free. CHECK: the caller holds a check slot (endCheck
    // gives it back); REFUSE: `text` says why not; GONE: evicted or stopping.
    Verdict awaitCheck(LoginTicket& ticket, const std::string& user, std::string& text);
    void endCheck(const std::string& user);

    // Counts a failed login; returns how long its refusal waits (the longest
    // of the delays of its address, its user name and the node). The ticket
    // leaves the pool while it waits.
    std::chrono::milliseconds failed(LoginTicket& ticket, const std::string& user, const std::string& host);
    // Waits out the delay of a refusal (ends early when the node stops).
    void waitRefusal(std::chrono::milliseconds delay);
    // Counts a login that succeeded. False when the logged-in connections are
    // at their limit already (the login is refused after all); else the caller
    // holds a session place until sessionEnded.
    bool succeeded(LoginTicket& ticket, const std::string& user, const std::string& host);
    void sessionEnded();

    void stop();
    std::string fullText() const;

private:
    struct Failures {
        int count = 0;
        Clock::time_point last;
        Clock::time_point lockedUntil;
        bool checking = false;  // a check of this name runs (names with failures are checked one at a time)
    };
    Failures* recent(std::unordered_map<std::string, Failures>& table, const std::string& key, Clock::time_point now);
    Failures& remember(std::unordered_map<std::string, Failures>& table, const std::string& key, Clock::time_point now);
    std::chrono::milliseconds delayAfter(int failures) const;
    void unpool(LoginTicket& ticket);
    std::list<std::shared_ptr<LoginTicket>>::iterator givingUp(Clock::time_point now);

    const NodeOptions options_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool stopping_ = false;
    std::list<std::shared_ptr<LoginTicket>> pool_;  // oldest first
    int sessions_ = 0;
    int checking_ = 0;
    int penalised_ = 0;
    std::unordered_map<std::string, Failures> byAddress_;
    std::unordered_map<std::string, Failures> byUser_;
    Failures node_;
};

}  // namespace remote
}  // namespace krv
