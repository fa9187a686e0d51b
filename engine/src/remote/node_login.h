// The way into a node: the connections that have not logged in yet, each with
// one deadline for its whole login; the turns of their password checks, shared
// out among their source addresses, those without a recent successful login
// holding a bounded share together; the throttling of failed logins per
// address, per user name from an address and on the whole node; and the
// operator's way in, which none of these holds back.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "krv/remote.h"

namespace krv {
namespace remote {

using Clock = std::chrono::steady_clock;

// What a stopping node tells its clients.
extern const char* const NODE_STOPPING;
// The user who may do anything on a node.
constexpr const char* ADMIN_USER = "admin";

// The file of the operator key under a node's home, beside its users file
// (scripts cannot reach it, as they cannot reach the users file).
std::string operatorKeyPath(const std::string& home);
// Makes a new random operator key and writes it to operatorKeyPath(home),
// readable by the node's user alone; returns it. Throws RuntimeException
// when the file cannot be written.
std::string writeOperatorKey(const std::string& home);
// Removes the key file of `home` when it still holds `key`.
void removeOperatorKey(const std::string& home, const std::string& key);

// Sends the answer `text` as an error without waiting: best effort, for a
// socket that holds no unread answer (a login's).
void tell(int fd, const std::string& text);
// Socket options of an accepted connection (they do nothing on a socket pair).
void tuneSocket(int fd);

// What a login request's body says: `refusal`, the answer, when it is no
// login of this protocol; else its user and password. A login that is not
// `checkable` (no user name, a NUL byte in the password) is refused as a
// failed one, unchecked; `wellFormed` tells whether its user name counts.
struct LoginRequest {
    std::string refusal;
    std::string user;
    std::string password;
    bool wellFormed = false;
    bool checkable = false;
};
LoginRequest parseLogin(const char* data, size_t size);

struct LoginTicket;
using TicketSP = std::shared_ptr<LoginTicket>;

// One connection on its way in.
struct LoginTicket {
    LoginTicket(int f, std::string h, bool b) : fd(f), host(std::move(h)), blocking(b) {}
    const int fd;
    const std::string host;  // its source address
    // True: a thread of its own reads its login and waits at the gate
    // (Node::serve). False: the desk holds it, without a thread, until its
    // check starts.
    const bool blocking;

    // TRUSTED: logged in with the operator key, no check needed.
    enum class Stage { NEW, READING, QUEUED, CHECKING, REFUSING, TRUSTED, DONE };
    // The gate's mutex guards these.
    Stage stage = Stage::NEW;
    Clock::time_point deadline;
    Clock::time_point refuseAt;  // REFUSING: when its refusal is sent
    std::string user;
    struct LoginSource* source = nullptr;
    std::list<TicketSP>::iterator inPool, inQueue, inRefusing;
    bool doomed = false;      // to be ended by the scheduling pass that found it
    bool handedBack = false;  // refused after its check: its socket is the desk's again
    bool newcomer = false;    // CHECKING: in the share of the addresses not known to the node
    // Logged in with the operator key: its session starts without a check.
    // Set by the gate before the ticket goes to its thread.
    bool trusted = false;
    // Why its login found no place for its user (LoginGate::finish gave FULL).
    std::string noPlace;

    // The desk's while it reads the login request; the password then goes
    // to the check, which wipes it.
    std::string bytes;
    uint64_t length = 0;    // of its body, once its header came
    bool complete = false;  // the whole request came
    std::string password;
};

// A source address's share of the logins.
struct LoginSource {
    int places = 0;    // its connections still reading or waiting for their check
    int checking = 0;  // its checks running
    std::list<TicketSP> queued;  // waiting for their check, oldest first
};

class LoginGate {
public:
    // `unlocks` gives the user names an operator asked to unlock since it was
    // last called (UserStore::takeUnlocks).
    LoginGate(const NodeOptions& options, std::function<std::vector<std::string>()> unlocks);

    // Called when the desk has work: checks whose turn came, sockets to close.
    void setWake(std::function<void()> wake);

    // Takes a place among the connections logging in and starts the login's
    // deadline. When every place is taken, the oldest connection of the
    // source address holding the most places is turned away (and told so),
    // one still sending its login before one waiting for its check. Returns
    // the refusal to send instead when the node stops or serves its most
    // connections, admin's places included.
    std::string admit(const TicketSP& ticket);
    // The login request came whole: the ticket waits for its check (a user
    // other than admin is turned away at once while every place of theirs
    // is taken).
    void queue(const TicketSP& ticket, const std::string& user);
    // A malformed login (no user name, a NUL byte in the password) is
    // refused as a failed one, without a check.
    void refuseUnchecked(const TicketSP& ticket, const std::string& user);
    // Node::serve: queue(), then waits. True when the caller holds a check
    // slot; false when the gate ended the login (its client was told why).
    bool awaitCheck(const TicketSP& ticket, const std::string& user);
    // The login request came whole as admin with the operator key as its
    // password: true when the ticket is let in at once (TRUSTED: no check,
    // no queue, no delay or lock of its address holds it back; a desk ticket
    // goes to its thread). False, changing nothing, for any other login.
    bool admitOperator(const TicketSP& ticket, const std::string& user, const std::string& password);
    // The operator key (empty: none).
    void setOperatorKey(std::string key);

    enum class Outcome { SESSION, FULL, STOPPING, REFUSED };
    // The check ended with `ok` (or a malformed login is refused unchecked).
    // SESSION: the caller holds a session place until sessionEnded. FULL:
    // no place is free for the user (the ticket's `noPlace` says why). REFUSED:
    // the refusal waits out its delay: a desk ticket's socket goes back to
    // the desk, which sends it; a blocking one calls waitRefusal.
    Outcome finish(const TicketSP& ticket, bool ok);
    void waitRefusal(LoginTicket& ticket);
    // The session of a ticket whose finish gave SESSION ended.
    void sessionEnded(const LoginTicket& ticket);
    // Gives back whatever the ticket holds.
    void leave(LoginTicket& ticket);
    // A desk ticket's client went away: true when the ticket was still
    // reading or waiting for its check (it is given up; the desk closes
    // its socket), false when its check started or the gate ended it.
    bool abandon(LoginTicket& ticket);

    // The desk's: ends the logins that are due (past their deadline, refused
    // after their delay), starts checks, and returns when to call it again.
    Clock::time_point tick();
    std::vector<TicketSP> takeGranted();
    // Desk tickets the gate ended: their sockets are shut down, to be closed.
    std::vector<TicketSP> takeEnded();

    void stop();
    // The most connections one user other than admin holds at a time.
    int userConnections() const;

private:
    struct Failures {
        int count = 0;
        Clock::time_point last;
        Clock::time_point lockedUntil;
        bool checking = false;  // a check of this name from this address runs
    };
    Failures* recent(std::unordered_map<std::string, Failures>& table, const std::string& key, Clock::time_point now);
    Failures& remember(std::unordered_map<std::string, Failures>& table, const std::string& key, Clock::time_point now);
    std::chrono::milliseconds delayAfter(int failures) const;
    Failures* nameFailures(const LoginTicket& ticket, Clock::time_point now);
    bool known(const std::string& host, Clock::time_point now) const;
    void rememberSuccess(const std::string& host, Clock::time_point now);
    void takeUnlocks();
    void enqueue(const TicketSP& ticket, const std::string& user, Clock::time_point now);
    void refuse(const TicketSP& ticket, Clock::time_point now);
    std::chrono::milliseconds failed(const LoginTicket& ticket, Clock::time_point now);
    void end(TicketSP ticket, const std::string& text);  // by value: it may be the pool's own
    void unpool(LoginTicket& ticket);
    void release(LoginTicket& ticket);
    void dropSource(LoginSource* source, const std::string& host);
    TicketSP victim();
    // Empty when a session of `user` has a place now; else why not.
    std::string placeFor(const std::string& user) const;
    std::string fullText(bool admin) const;
    void schedule(Clock::time_point now);
    TicketSP eligible(LoginSource& source, Clock::time_point now, std::vector<std::pair<TicketSP, std::string>>& ending);
    void grant(const TicketSP& ticket, bool newcomer);
    Clock::time_point expire(Clock::time_point now);

    const NodeOptions options_;
    const std::function<std::vector<std::string>()> unlocks_;
    std::function<void()> wake_;
    size_t poolLimit_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool stopping_ = false;
    std::list<TicketSP> pool_;  // reading or waiting for their check, oldest first
    std::map<std::string, LoginSource> sources_;
    std::string lastGranted_;  // the source whose check started last
    std::list<TicketSP> refusing_;
    std::vector<TicketSP> granted_, ended_;
    Clock::time_point nextEligible_;
    int sessions_ = 0;
    // The sessions of each user other than admin.
    std::unordered_map<std::string, int> userSessions_;
    int checking_ = 0;
    int newcomers_ = 0;  // checks running for addresses not known to the node
    std::string operatorKey_;
    // The addresses with a successful login, and when it was (the last one).
    std::unordered_map<std::string, Clock::time_point> known_;
    std::unordered_map<std::string, Failures> byAddress_;
    std::unordered_map<std::string, Failures> byName_;  // user name and source address
    Failures node_;
};

// Accepts every connection as it comes and reads the login requests of those
// not logged in yet, all on one thread; a login whose check may start gets a
// thread of its own.
class LoginDesk {
public:
    // `start` runs a granted login on a thread of its own; false when none could start.
    LoginDesk(LoginGate& gate, std::function<bool(const TicketSP&)> start) : gate_(gate), start_(std::move(start)) {}
    // Serves `listenFd` until `stopped` says so (asked whenever `wakeFd`
    // becomes readable); then the gate stops and what the desk holds closes.
    void run(int listenFd, int wakeFd, const std::function<bool()>& stopped);

private:
    bool accept(int listenFd);
    void read(const TicketSP& ticket);
    void request(const TicketSP& ticket);
    void watch(int fd, uint32_t events, int operation);
    void close(const TicketSP& ticket);
    void drainGate();

    LoginGate& gate_;
    std::function<bool(const TicketSP&)> start_;
    int poll_ = -1;
    std::unordered_map<int, TicketSP> held_;
};

}  // namespace remote
}  // namespace krv
