// The way into a node: every connection is taken at once and held without a
// thread until its one login deadline; password checks take turns among the
// source addresses, and the addresses the node has not seen log in hold at
// most half of them together; failed logins are throttled per address, per
// user name from an address and on the whole node. So neither idle sockets
// nor a flood of guesses from some addresses, or from many new ones, keep a
// client of another address out, and a guesser locks a name for its own
// address only. The operator logs in as admin with the operator key, which
// no queue, delay or lock holds back (node_login_operator.cpp).
#include "remote/node_login.h"

#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>

#include "krv/data_stream.h"
#include "krv/logger.h"

namespace krv {
namespace remote {

const char* const NODE_STOPPING = "The node is stopping.";

namespace {

// Names and addresses whose failed logins are remembered; beyond it the
// stale ones, then all but the locked ones, are forgotten.
constexpr size_t MAX_REMEMBERED = 10000;
constexpr auto FAILURE_MEMORY = std::chrono::minutes(10);
// Each this many recent failures on the whole node double the node's delay.
constexpr int NODE_FAILURE_STEP = 8;
// Refused logins waiting out their delays on the whole node: while this many
// wait, no check starts for an address with recent failures. With the delays,
// this bounds the rate of guesses whatever the number of connections.
constexpr size_t MAX_REFUSING = 32;
// An address with a successful login is known to the node this long after
// it: its logins do not wait behind those of addresses the node does not know.
constexpr auto KNOWN_MEMORY = std::chrono::hours(24);

const char* const TOO_MANY = "The node has too many connections logging in; try again later.";
const char* const BUSY = "The node is busy with other logins; try again later.";

std::string nameKey(const std::string& user, const std::string& host) { return user + '\n' + host; }

std::string lockedText(const std::string& user) {
    return "Logins as " + user + " from this address are locked after too many failed attempts.";
}

}  // namespace

void tell(int fd, const std::string& text) {
    DataOutputStream body(DataOutputStream::InMemory{}, 16 + text.size());
    body.writeChar(ANSWER_ERROR);
    body.writeText(text);
    const uint32_t length = static_cast<uint32_t>(body.size()), end = 0;
    std::string bytes(1, ANSWER_START);
    bytes.append(reinterpret_cast<const char*>(&length), sizeof(length));
    bytes.append(body.getBuffer(), body.size());
    bytes.append(reinterpret_cast<const char*>(&end), sizeof(end));
    (void)::send(fd, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
}

LoginRequest parseLogin(const char* data, size_t size) {
    LoginRequest request;
    DataInputStream in(data, size);
    char kind = 0;
    int version = 0;
    if (in.readChar(kind) != OK || kind != REQUEST_LOGIN || in.readInt(version) != OK) {
        request.refusal = "The connection must log in first.";
    } else if (version != static_cast<int>(PROTOCOL_VERSION)) {
        request.refusal = "Unsupported protocol version " + std::to_string(version) + ".";
    } else {
        request.wellFormed =
            in.readText(request.user) == OK && in.readText(request.password) == OK && in.knownRemaining() == 0;
        // A password holding a NUL byte is refused unchecked: the key
        // derivation would take "pw" and "pw\0" for the same password.
        request.checkable =
            request.wellFormed && !request.user.empty() && request.password.find('\0') == std::string::npos;
    }
    return request;
}

LoginGate::LoginGate(const NodeOptions& options, std::function<std::vector<std::string>()> unlocks)
    : options_(options), unlocks_(std::move(unlocks)) {
    size_t limit = static_cast<size_t>(std::max(1, options_.maxPendingLogins));
    // Half of the process's descriptors at most, beside the sessions'.
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY) {
        const long long room = static_cast<long long>(files.rlim_cur / 2) - options_.maxConnections -
                                std::max(0, options_.adminConnections);
        limit = std::min(limit, static_cast<size_t>(std::max(8LL, room)));
    }
    poolLimit_ = limit;
    nextEligible_ = Clock::time_point::max();
}

void LoginGate::setWake(std::function<void()> wake) {
    std::lock_guard<std::mutex> lock(mutex_);
    wake_ = std::move(wake);
}

std::string LoginGate::fullText(bool admin) const {
    const std::string text = "The node serves at most " + std::to_string(options_.maxConnections) + " connections at a time";
    if (!admin || options_.adminConnections <= 0) return text + ".";
    return text + ", and " + std::to_string(std::max(0, options_.adminConnections)) + " more for admin.";
}

int LoginGate::userConnections() const {
    if (options_.maxUserConnections > 0) return options_.maxUserConnections;
    return std::max(1, options_.maxConnections / 4);
}

// Every user shares maxConnections places; admin has adminConnections more
// of its own, and no other user holds more than userConnections().
std::string LoginGate::placeFor(const std::string& user) const {
    if (user == ADMIN_USER) {
        if (sessions_ >= options_.maxConnections + std::max(0, options_.adminConnections)) return fullText(true);
        return std::string();
    }
    if (sessions_ >= options_.maxConnections) return fullText(false);
    auto it = userSessions_.find(user);
    const int limit = userConnections();
    if (it != userSessions_.end() && it->second >= limit) {
        return "The user " + user + " holds " + std::to_string(it->second) +
               " connections already, the most one user may hold on this node at a time.";
    }
    return std::string();
}

// ---- places ----------------------------------------------------------------------------------

std::string LoginGate::admit(const TicketSP& ticket) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_) return NODE_STOPPING;
    // Whose login it is comes later: only a node whose every place, admin's
    // included, is taken turns it away now.
    if (sessions_ >= options_.maxConnections + std::max(0, options_.adminConnections)) return fullText(true);
    if (pool_.size() >= poolLimit_) {
        TicketSP out = victim();
        if (out) end(out, TOO_MANY);
    }
    ticket->deadline = Clock::now() + std::chrono::milliseconds(options_.loginTimeoutMs);
    ticket->stage = LoginTicket::Stage::READING;
    ticket->source = &sources_[ticket->host];
    ++ticket->source->places;
    ticket->inPool = pool_.insert(pool_.end(), ticket);
    return std::string();
}

// The oldest connection of a source holding the most places: one still
// reading its login first, else one waiting for its check.
TicketSP LoginGate::victim() {
    int most = 0;
    for (const auto& source : sources_) most = std::max(most, source.second.places);
    TicketSP waiting;
    for (const TicketSP& t : pool_) {
        if (t->source->places != most) continue;
        if (t->stage == LoginTicket::Stage::READING) return t;
        if (!waiting) waiting = t;
    }
    return waiting;
}

void LoginGate::unpool(LoginTicket& ticket) {
    pool_.erase(ticket.inPool);
    --ticket.source->places;
    if (ticket.stage == LoginTicket::Stage::QUEUED) ticket.source->queued.erase(ticket.inQueue);
}

void LoginGate::dropSource(LoginSource* source, const std::string& host) {
    if (source->places == 0 && source->checking == 0) sources_.erase(host);
}

// Takes the ticket out of wherever it is; its stage stays for the caller to set.
void LoginGate::release(LoginTicket& ticket) {
    using Stage = LoginTicket::Stage;
    LoginSource* source = ticket.source;
    switch (ticket.stage) {
        case Stage::READING:
        case Stage::QUEUED:
            unpool(ticket);
            break;
        case Stage::CHECKING: {
            --checking_;
            --source->checking;
            if (ticket.newcomer) --newcomers_;
            ticket.newcomer = false;
            auto it = byName_.find(nameKey(ticket.user, ticket.host));
            if (it != byName_.end()) it->second.checking = false;
            break;
        }
        case Stage::REFUSING:
            refusing_.erase(ticket.inRefusing);
            break;
        default:
            break;
    }
    ticket.source = nullptr;
    if (source) dropSource(source, ticket.host);
}

// Ends the login: tells its client why (when `text` says), and shuts its
// socket down; a desk ticket goes to the desk to be closed.
void LoginGate::end(TicketSP ticket, const std::string& text) {
    if (ticket->stage == LoginTicket::Stage::DONE) return;
    release(*ticket);
    ticket->stage = LoginTicket::Stage::DONE;
    if (!text.empty()) tell(ticket->fd, text);
    ::shutdown(ticket->fd, SHUT_RDWR);
    if (!ticket->blocking) {
        ended_.push_back(ticket);
        if (wake_) wake_();
    }
    changed_.notify_all();
}

void LoginGate::leave(LoginTicket& ticket) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (ticket.stage == LoginTicket::Stage::DONE) return;
    release(ticket);
    ticket.stage = LoginTicket::Stage::DONE;
    schedule(Clock::now());
    changed_.notify_all();
}

bool LoginGate::abandon(LoginTicket& ticket) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (ticket.stage != LoginTicket::Stage::READING && ticket.stage != LoginTicket::Stage::QUEUED) return false;
    release(ticket);
    ticket.stage = LoginTicket::Stage::DONE;
    schedule(Clock::now());
    return true;
}

// ---- failures -------------------------------------------------------------------------------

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
                const bool keep = it->second.lockedUntil > now || it->second.checking;
                const bool stale = now - it->second.last > FAILURE_MEMORY;
                it = !keep && (stale || pass == 1) ? table.erase(it) : std::next(it);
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

// The failures of the ticket's user name from its address, after the
// operator's unlock requests (looked for only when there are some).
LoginGate::Failures* LoginGate::nameFailures(const LoginTicket& ticket, Clock::time_point now) {
    const std::string key = nameKey(ticket.user, ticket.host);
    Failures* failures = recent(byName_, key, now);
    if (failures && (failures->count > 0 || failures->lockedUntil > now)) {
        takeUnlocks();
        failures = recent(byName_, key, now);
    }
    return failures;
}

void LoginGate::takeUnlocks() {
    if (!unlocks_) return;
    for (const std::string& user : unlocks_()) {
        const std::string prefix = user + '\n';
        for (auto it = byName_.begin(); it != byName_.end();) {
            it = it->first.compare(0, prefix.size(), prefix) == 0 && !it->second.checking ? byName_.erase(it)
                                                                                          : std::next(it);
        }
        log_inst.print(severity_type::warning, "Logins as " + user + " were unlocked on request.");
    }
}

// Counts a failed login; returns how long its refusal waits (the longest of
// the delays of its address, its user name from that address and the node).
std::chrono::milliseconds LoginGate::failed(const LoginTicket& ticket, Clock::time_point now) {
    Failures& address = remember(byAddress_, ticket.host, now);
    address.count = std::min(address.count + 1, 30);
    address.last = now;
    std::chrono::milliseconds delay = delayAfter(address.count);
    if (!ticket.user.empty()) {
        Failures& name = remember(byName_, nameKey(ticket.user, ticket.host), now);
        name.count = std::min(name.count + 1, 1000);
        name.last = now;
        delay = std::max(delay, delayAfter(name.count));
        if (name.count >= std::max(1, options_.loginLockFailures)) {
            name.lockedUntil = now + std::chrono::milliseconds(options_.loginLockMs);
            log_inst.print(severity_type::warning,
                           "Logins as " + ticket.user + " from " + ticket.host + " are locked for " +
                               std::to_string(options_.loginLockMs / 1000) + " seconds after " +
                               std::to_string(name.count) + " failed attempts in a row.");
            // After the lock the name starts afresh.
            name.count = 0;
        }
    }
    if (now - node_.last > FAILURE_MEMORY) node_.count = 0;
    node_.count = std::min(node_.count + 1, 1 << 20);
    node_.last = now;
    return std::max(delay, delayAfter(node_.count / NODE_FAILURE_STEP));
}

// ---- turns of the checks --------------------------------------------------------------------

void LoginGate::queue(const TicketSP& ticket, const std::string& user) {
    std::lock_guard<std::mutex> lock(mutex_);
    enqueue(ticket, user, Clock::now());
}

void LoginGate::enqueue(const TicketSP& ticket, const std::string& user, Clock::time_point now) {
    if (ticket->stage != LoginTicket::Stage::READING) return;
    ticket->user = user;
    ticket->stage = LoginTicket::Stage::QUEUED;
    ticket->inQueue = ticket->source->queued.insert(ticket->source->queued.end(), ticket);
    // No check for a login that would find no place anyway. How many
    // connections the user holds is told only once its password passed.
    if (user != ADMIN_USER && sessions_ >= options_.maxConnections) {
        end(ticket, fullText(false));
        return;
    }
    Failures* failures = nameFailures(*ticket, now);
    if (failures && failures->lockedUntil > now) {
        end(ticket, lockedText(user));
        return;
    }
    schedule(now);
}

bool LoginGate::awaitCheck(const TicketSP& ticket, const std::string& user) {
    std::unique_lock<std::mutex> lock(mutex_);
    enqueue(ticket, user, Clock::now());
    for (;;) {
        if (ticket->stage == LoginTicket::Stage::CHECKING) return true;
        if (ticket->stage == LoginTicket::Stage::DONE) return false;
        changed_.wait_until(lock, std::min(ticket->deadline, nextEligible_));
        expire(Clock::now());
    }
}

// Starts the checks that may start: the sources take turns, each up to its
// share of the slots while others wait, and within a source the oldest login
// that may be checked goes first. The sources the node does not know (no
// successful login from there lately: new addresses, guessers' addresses)
// hold at most that share of the slots together, so that an address that
// logged in before finds one free of them whatever their number.
void LoginGate::schedule(Clock::time_point now) {
    nextEligible_ = Clock::time_point::max();
    if (stopping_) return;
    const int slots = std::max(1, options_.maxLoginChecks);
    const int share = std::max(1, slots / 2);
    std::vector<std::pair<TicketSP, std::string>> ending;
    for (int pass = 0; pass < 2 && checking_ < slots; ++pass) {
        while (checking_ < slots) {
            TicketSP pick;
            bool newcomer = false;
            auto at = sources_.upper_bound(lastGranted_);
            for (size_t i = 0; i < sources_.size() && !pick; ++i, ++at) {
                if (at == sources_.end()) at = sources_.begin();
                LoginSource& source = at->second;
                if (source.queued.empty() || (pass == 0 && source.checking >= share)) continue;
                newcomer = !known(at->first, now);
                if (newcomer && newcomers_ >= share) continue;
                pick = eligible(source, now, ending);
            }
            if (!pick) break;
            grant(pick, newcomer);
        }
    }
    for (const auto& doomed : ending) end(doomed.first, doomed.second);
}

// The oldest login of `source` whose check may start now, if any. Those
// that never may (their name locked from this address, or its delay ending
// past their deadline) are put in `ending` with the reason.
TicketSP LoginGate::eligible(LoginSource& source, Clock::time_point now,
                             std::vector<std::pair<TicketSP, std::string>>& ending) {
    // The node-wide throttle holds back addresses with failures.
    const Failures* address = recent(byAddress_, source.queued.front()->host, now);
    if (address && address->count > 0 && refusing_.size() >= MAX_REFUSING) return nullptr;
    for (const TicketSP& t : source.queued) {
        if (t->doomed) continue;
        Failures* failures = recent(byName_, nameKey(t->user, t->host), now);
        if (failures && failures->lockedUntil > now) {
            t->doomed = true;
            ending.emplace_back(t, lockedText(t->user));
            continue;
        }
        // A name with failures from an address is checked once at a time,
        // each check after its delay.
        if (failures && failures->count > 0) {
            if (failures->checking) continue;
            const Clock::time_point next = failures->last + delayAfter(failures->count);
            if (next > t->deadline) {
                t->doomed = true;
                ending.emplace_back(t, "Too many failed logins as " + t->user + "; try again later.");
                continue;
            }
            if (next > now) {
                nextEligible_ = std::min(nextEligible_, next);
                continue;
            }
        }
        return t;
    }
    return nullptr;
}

void LoginGate::grant(const TicketSP& ticket, bool newcomer) {
    unpool(*ticket);
    ++ticket->source->checking;
    ++checking_;
    ticket->newcomer = newcomer;
    if (newcomer) ++newcomers_;
    ticket->stage = LoginTicket::Stage::CHECKING;
    lastGranted_ = ticket->host;
    auto it = byName_.find(nameKey(ticket->user, ticket->host));
    if (it != byName_.end()) it->second.checking = true;
    if (ticket->blocking) {
        changed_.notify_all();
    } else {
        granted_.push_back(ticket);
        if (wake_) wake_();
    }
}

// ---- known addresses -------------------------------------------------------------------------

bool LoginGate::known(const std::string& host, Clock::time_point now) const {
    auto it = known_.find(host);
    return it != known_.end() && now - it->second <= KNOWN_MEMORY;
}

void LoginGate::rememberSuccess(const std::string& host, Clock::time_point now) {
    if (known_.size() >= MAX_REMEMBERED && known_.find(host) == known_.end()) {
        for (auto it = known_.begin(); it != known_.end();)
            it = now - it->second > KNOWN_MEMORY ? known_.erase(it) : std::next(it);
        // Still full: the address whose last login is the oldest is forgotten.
        if (known_.size() >= MAX_REMEMBERED) {
            known_.erase(std::min_element(known_.begin(), known_.end(), [](const auto& a, const auto& b) {
                return a.second < b.second;
            }));
        }
    }
    known_[host] = now;
}

// ---- outcomes -------------------------------------------------------------------------------

void LoginGate::refuse(const TicketSP& ticket, Clock::time_point now) {
    const std::chrono::milliseconds delay = failed(*ticket, now);
    ticket->stage = LoginTicket::Stage::REFUSING;
    ticket->refuseAt = now + delay;
    ticket->inRefusing = refusing_.insert(refusing_.end(), ticket);
    if (!ticket->blocking) {
        ticket->handedBack = true;
        if (wake_) wake_();
    }
}

void LoginGate::refuseUnchecked(const TicketSP& ticket, const std::string& user) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (ticket->stage != LoginTicket::Stage::READING) return;
    const Clock::time_point now = Clock::now();
    release(*ticket);
    ticket->user = user;
    refuse(ticket, now);
    schedule(now);
}

LoginGate::Outcome LoginGate::finish(const TicketSP& ticket, bool ok) {
    std::lock_guard<std::mutex> lock(mutex_);
    const Clock::time_point now = Clock::now();
    release(*ticket);
    ticket->stage = LoginTicket::Stage::DONE;
    Outcome outcome = Outcome::STOPPING;
    if (stopping_) {
    } else if (ok) {
        // Only this name's failures from this address are forgotten: a login
        // of one's own does not wipe out the failures of guesses at others.
        // The operator's login leaves them: the guesses there go on where
        // they were.
        auto it = byName_.find(nameKey(ticket->user, ticket->host));
        if (!ticket->trusted && it != byName_.end() && it->second.lockedUntil <= now) byName_.erase(it);
        rememberSuccess(ticket->host, now);
        ticket->noPlace = placeFor(ticket->user);
        outcome = ticket->noPlace.empty() ? Outcome::SESSION : Outcome::FULL;
        if (outcome == Outcome::SESSION) {
            ++sessions_;
            if (ticket->user != ADMIN_USER) ++userSessions_[ticket->user];
        }
    } else {
        refuse(ticket, now);
        outcome = Outcome::REFUSED;
    }
    schedule(now);
    changed_.notify_all();
    return outcome;
}

void LoginGate::waitRefusal(LoginTicket& ticket) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_until(lock, ticket.refuseAt, [&] { return stopping_ || Clock::now() >= ticket.refuseAt; });
    if (ticket.stage == LoginTicket::Stage::REFUSING) {
        release(ticket);
        ticket.stage = LoginTicket::Stage::DONE;
    }
    schedule(Clock::now());
}

void LoginGate::sessionEnded(const LoginTicket& ticket) {
    std::lock_guard<std::mutex> lock(mutex_);
    --sessions_;
    auto it = userSessions_.find(ticket.user);
    if (it != userSessions_.end() && --it->second <= 0) userSessions_.erase(it);
    changed_.notify_all();
}

// ---- the desk's timers ----------------------------------------------------------------------

Clock::time_point LoginGate::tick() {
    std::lock_guard<std::mutex> lock(mutex_);
    return expire(Clock::now());
}

Clock::time_point LoginGate::expire(Clock::time_point now) {
    // The pool is in the order of admission, and so of deadlines. A login
    // still waiting for its check at its deadline waited for a free slot.
    while (!pool_.empty() && pool_.front()->deadline <= now) {
        TicketSP t = pool_.front();
        end(t, t->stage == LoginTicket::Stage::QUEUED ? BUSY : "");
    }
    Clock::time_point next = Clock::time_point::max();
    for (auto it = refusing_.begin(); it != refusing_.end();) {
        TicketSP t = *it++;
        if (t->blocking) continue;
        if (t->refuseAt <= now) {
            end(t, LOGIN_REFUSED);
        } else {
            next = std::min(next, t->refuseAt);
        }
    }
    schedule(now);
    if (!pool_.empty()) next = std::min(next, pool_.front()->deadline);
    return std::min(next, nextEligible_);
}

std::vector<TicketSP> LoginGate::takeGranted() {
    std::vector<TicketSP> taken;
    std::lock_guard<std::mutex> lock(mutex_);
    taken.swap(granted_);
    return taken;
}

std::vector<TicketSP> LoginGate::takeEnded() {
    std::vector<TicketSP> taken;
    std::lock_guard<std::mutex> lock(mutex_);
    taken.swap(ended_);
    return taken;
}

void LoginGate::stop() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_) return;
    stopping_ = true;
    while (!pool_.empty()) end(pool_.front(), NODE_STOPPING);
    for (auto it = refusing_.begin(); it != refusing_.end();) {
        TicketSP t = *it++;
        if (!t->blocking) end(t, LOGIN_REFUSED);
    }
    changed_.notify_all();
}

}  // namespace remote
}  // namespace krv
