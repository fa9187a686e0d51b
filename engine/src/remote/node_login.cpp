// The way into a node: a small pool of connections logging in, each with one
// deadline for its whole login, and failed logins throttled per address, per
// user name and on the whole node, so that neither idle sockets nor a flood
// of guesses keep real clients out or take the node's processors.
#include "remote/node_login.h"

#include <sys/socket.h>

#include <algorithm>

#include "krv/logger.h"

namespace krv {
namespace remote {

namespace {

// Names and addresses whose failed logins are remembered; beyond it the
// stale ones, then all but the locked ones, are forgotten.
constexpr size_t MAX_REMEMBERED = 10000;
constexpr auto FAILURE_MEMORY = std::chrono::minutes(10);
// Each this many recent failures on the whole node double the node's delay.
constexpr int NODE_FAILURE_STEP = 8;
// A connection still sending its login request keeps its place in a full
// pool this long: a real client sends its request at once.
constexpr std::chrono::milliseconds EVICTION_GRACE(250);

}  // namespace

std::string LoginGate::fullText() const {
    return "The node serves at most " + std::to_string(options_.maxConnections) + " connections at a time.";
}

std::list<std::shared_ptr<LoginTicket>>::iterator LoginGate::givingUp(Clock::time_point now) {
    const auto grace = std::min(EVICTION_GRACE, std::chrono::milliseconds(options_.loginTimeoutMs / 2));
    return std::find_if(pool_.begin(), pool_.end(), [&](const auto& t) {
        return t->throttled || (t->reading && now - t->admitted >= grace);
    });
}

bool LoginGate::hasRoom() {
    std::lock_guard<std::mutex> lock(mutex_);
    return stopping_ || sessions_ >= options_.maxConnections ||
           pool_.size() < static_cast<size_t>(std::max(1, options_.maxPendingLogins)) ||
           givingUp(Clock::now()) != pool_.end();
}

std::string LoginGate::admit(const std::shared_ptr<LoginTicket>& ticket) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_) return "The node is stopping.";
    if (sessions_ >= options_.maxConnections) return fullText();
    const Clock::time_point now = Clock::now();
    if (pool_.size() >= static_cast<size_t>(std::max(1, options_.maxPendingLogins))) {
        auto victim = givingUp(now);
        if (victim == pool_.end()) return "The node has too many connections logging in; try again later.";
        // Its reads and waits end with the shutdown; its thread closes the socket.
        (*victim)->evicted = true;
        (*victim)->pooled = false;
        ::shutdown((*victim)->fd, SHUT_RDWR);
        pool_.erase(victim);
        changed_.notify_all();
    }
    ticket->admitted = now;
    ticket->deadline = now + std::chrono::milliseconds(options_.loginTimeoutMs);
    ticket->pooled = true;
    ticket->reading = true;
    pool_.push_back(ticket);
    return std::string();
}

void LoginGate::unpool(LoginTicket& ticket) {
    if (!ticket.pooled) return;
    ticket.pooled = false;
    pool_.remove_if([&](const auto& t) { return t.get() == &ticket; });
}

void LoginGate::leave(LoginTicket& ticket) {
    std::lock_guard<std::mutex> lock(mutex_);
    unpool(ticket);
    if (ticket.penalised) {
        ticket.penalised = false;
        --penalised_;
    }
    changed_.notify_all();
}

LoginGate::Failures* LoginGate::recent(std::unordered_map<std::string, Failures>& table, const std::string& key,
                                       Clock::time_point now) {
    auto it = table.find(key);
    if (it == table.end()) return nullptr;
    Failures& entry = it->second;
    if (now - entry.last > FAILURE_MEMORY) entry.count = 0;
    return &entry;
}

LoginGate::Failures& LoginGate::remember(std::unordered_map<std::string, Failures>& table, const std::string& key,
                                         Clock::time_point now) {
    if (table.size() >= MAX_REMEMBERED && table.find(key) == table.end()) {
        for (int pass = 0; pass < 2 && table.size() >= MAX_REMEMBERED; ++pass) {
            for (auto it = table.begin(); it != table.end();) {
                const bool locked = it->second.lockedUntil > now;
                const bool stale = now - it->second.last > FAILURE_MEMORY;
                it = !locked && (stale || pass == 1) ? table.erase(it) : std::next(it);
            }
        }
        if (table.size() >= MAX_REMEMBERED) table.clear();
    }
    Failures& entry = table[key];
    if (now - entry.last > FAILURE_MEMORY) entry.count = 0;
    return entry;
}

std::chrono::milliseconds LoginGate::delayAfter(int failures) const {
    if (failures <= 0) return std::chrono::milliseconds(0);
    long long delay = static_cast<long long>(options_.loginDelayMs) << std::min(failures - 1, 16);
    return std::chrono::milliseconds(std::min<long long>(delay, std::max(options_.maxLoginDelayMs, options_.loginDelayMs)));
}

LoginGate::Verdict LoginGate::awaitCheck(LoginTicket& ticket, const std::string& user, std::string& text) {
    std::unique_lock<std::mutex> lock(mutex_);
    // Refused connections wait out their delays in a bounded number: while
    // that many wait, no new check starts, which bounds the rate of checks.
    const int maxPenalised = 4 * std::max(1, options_.maxPendingLogins);
    ticket.reading = false;
    for (;;) {
        if (stopping_ || ticket.evicted) return Verdict::GONE;
        const Clock::time_point now = Clock::now();
        Failures* failures = recent(byUser_, user, now);
        if (failures && failures->lockedUntil > now) {
            const auto left = std::chrono::duration_cast<std::chrono::seconds>(failures->lockedUntil - now).count() + 1;
            text = "Logins as " + user + " are locked for " + std::to_string(left) +
                   " more seconds after too many failed attempts.";
            return Verdict::REFUSE;
        }
        // A name with failures is checked once at a time, each check after its delay.
        const bool throttled = failures && failures->count > 0;
        const Clock::time_point next = throttled ? failures->last + delayAfter(failures->count) : now;
        const bool busy = (throttled && failures->checking) || checking_ >= std::max(1, options_.maxLoginChecks) ||
                          penalised_ >= maxPenalised;
        if (next <= now && !busy) {
            ++checking_;
            if (failures) failures->checking = true;
            ticket.throttled = false;
            return Verdict::CHECK;
        }
        if (next > ticket.deadline) {
            text = "Too many failed logins as " + user + "; try again later.";
            return Verdict::REFUSE;
        }
        if (now >= ticket.deadline) {
            text = "The node is busy with other logins; try again later.";
            return Verdict::REFUSE;
        }
        // Waiting for its name's delay, it may give its place up; waiting
        // for a check slot (a burst of logins), it keeps it.
        ticket.throttled = next > now;
        changed_.wait_until(lock, busy ? ticket.deadline : next);
    }
}

void LoginGate::endCheck(const std::string& user) {
    std::lock_guard<std::mutex> lock(mutex_);
    --checking_;
    auto it = byUser_.find(user);
    if (it != byUser_.end()) it->second.checking = false;
    changed_.notify_all();
}

std::chrono::milliseconds LoginGate::failed(LoginTicket& ticket, const std::string& user, const std::string& host) {
    std::lock_guard<std::mutex> lock(mutex_);
    const Clock::time_point now = Clock::now();
    Failures& address = remember(byAddress_, host, now);
    address.count = std::min(address.count + 1, 30);
    address.last = now;
    std::chrono::milliseconds delay = delayAfter(address.count);
    if (!user.empty()) {
        Failures& name = remember(byUser_, user, now);
        name.count = std::min(name.count + 1, 1000);
        name.last = now;
        delay = std::max(delay, delayAfter(name.count));
        if (name.count >= std::max(1, options_.loginLockFailures)) {
            name.lockedUntil = now + std::chrono::milliseconds(options_.loginLockMs);
            log_inst.print(severity_type::warning,
                           "Logins as " + user + " are locked for " + std::to_string(options_.loginLockMs / 1000) +
                               " seconds after " + std::to_string(name.count) +
                               " failed attempts in a row (the last from " + host + ").");
            // After the lock the name starts afresh.
            name.count = 0;
        }
    }
    if (now - node_.last > FAILURE_MEMORY) node_.count = 0;
    node_.count = std::min(node_.count + 1, 1 << 20);
    node_.last = now;
    delay = std::max(delay, delayAfter(node_.count / NODE_FAILURE_STEP));
    unpool(ticket);
    if (!ticket.penalised) {
        ticket.penalised = true;
        ++penalised_;
    }
    changed_.notify_all();
    return delay;
}

void LoginGate::waitRefusal(std::chrono::milliseconds delay) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, delay, [this] { return stopping_; });
}

bool LoginGate::succeeded(LoginTicket& ticket, const std::string& user, const std::string& host) {
    std::lock_guard<std::mutex> lock(mutex_);
    byAddress_.erase(host);
    auto it = byUser_.find(user);
    if (it != byUser_.end() && it->second.lockedUntil <= Clock::now()) byUser_.erase(it);
    unpool(ticket);
    changed_.notify_all();
    if (sessions_ >= options_.maxConnections) return false;
    ++sessions_;
    return true;
}

void LoginGate::sessionEnded() {
    std::lock_guard<std::mutex> lock(mutex_);
    --sessions_;
    changed_.notify_all();
}

void LoginGate::stop() {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    changed_.notify_all();
}

}  // namespace remote
}  // namespace krv
