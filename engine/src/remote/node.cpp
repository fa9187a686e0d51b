// The node: accepts connections (the desk and the gate of node_login.h take
// them in), logs each in, and runs its requests in its own engine session on
// a thread of its own (node_serve.cpp); watches the running requests, keeps
// their clients informed, and stops.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <malloc.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/crypto.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "krv/exceptions.h"
#include "krv/remote.h"
#include "remote/node_login.h"
#include "remote/node_serve.h"
#include "runtime/file_access.h"

namespace krv {
namespace remote {

namespace {

constexpr size_t MIB = size_t(1) << 20;
// The stack of a connection's thread, where its requests are parsed and run:
// the same on every machine, whatever the process's stack limit, and large
// enough that the engine's own depth bounds (nesting of expressions, calls)
// are reached well before the reserve its stack check keeps.
constexpr size_t CONNECTION_STACK_BYTES = 64 * MIB;
// Under an address-space limit, where every byte a thread maps counts
// whether it is touched or not, a connection's stack is its share of a
// quarter of the limit (its deepest scripts then stop at the stack check, a
// little sooner), not less than this.
constexpr size_t MIN_CONNECTION_STACK_BYTES = 8 * MIB;
// What one malloc arena of a thread maps (glibc's heap size on 64-bit).
constexpr uint64_t ARENA_BYTES = 64 * MIB;
// A stopping node waits this long for its clients to take the answer that
// says so before it shuts their connections down.
constexpr auto STOP_NOTICE = std::chrono::seconds(2);
// The answer to a request whose client closed the connection while it ran
// (read by a client that only shut its sending side).
const char* const REQUEST_CANCELLED = "The request was cancelled: its client closed the connection.";

}  // namespace

std::string userRemovedText(const std::string& user) {
    return "The user " + user + " was removed from this node; the connection is closed.";
}

void Node::State::endRemovedUsers() {
    for (const auto& connection : connections) {
        if (connection->user.empty() || users->has(connection->user)) continue;
        std::lock_guard<std::mutex> run(connection->runMutex);
        if (connection->removed) continue;
        connection->removed = true;
        if (connection->running) {
            connection->interrupt.raise(userRemovedText(connection->user));
        } else {
            // An idle connection's thread waits for its next request: it
            // wakes, answers that, and closes.
            ::shutdown(connection->fd, SHUT_RD);
        }
    }
}

void Node::State::watch() {
    std::unique_lock<std::mutex> lock(mutex);
    uint64_t usersVersion = users->refresh();
    while (!watcherDone) {
        // A change of the users file is taken within one pass; a removed
        // user's connections end.
        const uint64_t version = users->refresh();
        if (version != usersVersion) {
            usersVersion = version;
            endRemovedUsers();
        }
        bool busy = false;
        std::vector<pollfd> closedCheck;
        std::vector<Connection*> checked;
        const auto now = std::chrono::steady_clock::now();
        for (const auto& connection : connections) {
            std::lock_guard<std::mutex> run(connection->runMutex);
            if (!connection->running || connection->interrupt.raised()) continue;
            busy = true;
            if (options.statementTimeoutMs > 0 &&
                now - connection->runStarted >= std::chrono::milliseconds(options.statementTimeoutMs)) {
                connection->interrupt.raise(statementTimeoutText(options.statementTimeoutMs));
                continue;
            }
            closedCheck.push_back(pollfd{connection->fd, POLLRDHUP, 0});
            checked.push_back(connection.get());
        }
        if (!closedCheck.empty() && ::poll(closedCheck.data(), closedCheck.size(), 0) > 0) {
            for (size_t i = 0; i < closedCheck.size(); ++i) {
                if (closedCheck[i].revents & (POLLRDHUP | POLLHUP | POLLERR)) {
                    std::lock_guard<std::mutex> run(checked[i]->runMutex);
                    if (checked[i]->running) checked[i]->interrupt.raise(REQUEST_CANCELLED);
                }
            }
        }
        // A request is looked at within 50 ms while any runs; an idle node looks twice a second.
        watcherWake.wait_for(lock, std::chrono::milliseconds(busy ? 50 : 500));
    }
}

bool Node::State::isStopping() {
    std::lock_guard<std::mutex> lock(mutex);
    return stopping;
}

bool Node::State::drain(int drainMs) {
    std::unique_lock<std::mutex> lock(mutex);
    stopping = true;
    for (const auto& connection : connections) {
        {
            std::lock_guard<std::mutex> run(connection->runMutex);
            if (connection->running) connection->interrupt.raise(NODE_STOPPING);
        }
        ::shutdown(connection->fd, SHUT_RD);
    }
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(drainMs);
    const auto idle = [this] { return active == 0; };
    if (changed.wait_until(lock, std::min(until, std::chrono::steady_clock::now() + STOP_NOTICE), idle)) return true;
    // Those that do not take their answer are not waited for.
    for (const auto& connection : connections) ::shutdown(connection->fd, SHUT_RDWR);
    return changed.wait_until(lock, until, idle);
}

std::string Node::State::statementTimeoutText(int ms) {
    const std::string limit = ms == 1000         ? std::string("1 second")
                              : ms % 1000 == 0 ? std::to_string(ms / 1000) + " seconds"
                                               : std::to_string(ms) + " milliseconds";
    return "The request was stopped: it ran longer than the node's limit of " + limit + ".";
}

void Node::State::tick() {
    std::unique_lock<std::mutex> lock(mutex);
    while (!tickerDone) {
        changed.wait_for(lock, std::chrono::milliseconds(options.keepAliveMs));
        if (tickerDone) break;
        for (const auto& connection : connections) {
            std::lock_guard<std::mutex> write(connection->writeMutex);
            if (!connection->waiting) continue;
            const char mark = ANSWER_KEEPALIVE;
            // Best effort: a full socket buffer means the client has bytes to read anyway.
            (void)::send(connection->fd, &mark, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
        }
    }
}

namespace {

std::string hostOf(const std::string& peer) {
    if (!peer.empty() && peer[0] == '[') return peer.substr(1, peer.find(']') - 1);
    const size_t colon = peer.rfind(':');
    return colon == std::string::npos ? peer : peer.substr(0, colon);
}

std::string addressText(const sockaddr_storage& address) {
    char host[INET6_ADDRSTRLEN] = "?";
    int port = 0;
    if (address.ss_family == AF_INET) {
        const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
        ::inet_ntop(AF_INET, &v4.sin_addr, host, sizeof(host));
        port = ntohs(v4.sin_port);
        return std::string(host) + ":" + std::to_string(port);
    }
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
    ::inet_ntop(AF_INET6, &v6.sin6_addr, host, sizeof(host));
    port = ntohs(v6.sin6_port);
    return "[" + std::string(host) + "]:" + std::to_string(port);
}

// The lower of the process's address-space and data limits; 0 when it has neither.
uint64_t addressSpaceCap() {
    uint64_t cap = 0;
    for (int resource : {RLIMIT_AS, RLIMIT_DATA}) {
        rlimit limit{};
        if (::getrlimit(resource, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) continue;
        const uint64_t soft = static_cast<uint64_t>(limit.rlim_cur);
        cap = cap == 0 ? soft : std::min(cap, soft);
    }
    return cap;
}

// The stack of a connection's thread for a node of `connections` places
// (admin's included).
size_t connectionStackBytes(int connections) {
    const uint64_t cap = addressSpaceCap();
    if (cap == 0) return CONNECTION_STACK_BYTES;
    const uint64_t share = cap / 4 / static_cast<uint64_t>(std::max(connections, 1));
    return std::clamp(static_cast<size_t>(share) / MIB * MIB, MIN_CONNECTION_STACK_BYTES, CONNECTION_STACK_BYTES);
}

// Under an address-space limit, the allocator's arenas (each thread's first
// allocation may map one, up to eight a core) take at most an eighth of
// it: idle connections then leave room for requests and new logins.
void fitArenasToAddressSpace() {
    static std::once_flag once;
    std::call_once(once, [] {
        const uint64_t cap = addressSpaceCap();
        if (cap == 0) return;
        const long cores = std::max(1L, ::sysconf(_SC_NPROCESSORS_ONLN));
        const uint64_t arenas = std::clamp<uint64_t>(cap / 8 / ARENA_BYTES, 1, static_cast<uint64_t>(8 * cores));
        ::mallopt(M_ARENA_MAX, static_cast<int>(arenas));
    });
}

// Runs `body` on a detached thread with a stack of `stackBytes`; when the
// process cannot map that much, with a smaller one (down to a quarter of
// MIN_CONNECTION_STACK_BYTES), so that a login is not refused while a
// thread with a smaller stack fits.
bool startConnectionThread(std::function<void()> body, size_t stackBytes) {
    auto* task = new std::function<void()>(std::move(body));
    for (size_t stack = stackBytes;; stack /= 2) {
        pthread_attr_t attr;
        if (pthread_attr_init(&attr) != 0) break;
        pthread_attr_setstacksize(&attr, stack);
        pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
        pthread_t thread;
        const int rc = pthread_create(
            &thread, &attr,
            [](void* p) -> void* {
                std::unique_ptr<std::function<void()>> run(static_cast<std::function<void()>*>(p));
                (*run)();
                return nullptr;
            },
            task);
        pthread_attr_destroy(&attr);
        if (rc == 0) return true;
        if (rc != EAGAIN && rc != ENOMEM) break;
        if (stack / 2 < MIN_CONNECTION_STACK_BYTES / 4) break;
    }
    delete task;
    return false;
}

}  // namespace

Node::Node(NodeOptions options, std::shared_ptr<UserStore> users)
    : options_(options), users_(users), state_(std::make_shared<State>(std::move(options), std::move(users))) {
    if (::pipe2(state_->wake, O_CLOEXEC | O_NONBLOCK) != 0) throw RuntimeException("Can't create a pipe.");
    // Scripts of users other than admin keep to their folders in the node's
    // home, where the users file is.
    const std::string& usersFile = state_->users->path();
    const size_t slash = usersFile.rfind('/');
    state_->home = slash == std::string::npos ? "." : slash == 0 ? "/" : usersFile.substr(0, slash);
    files::confineToHome(state_->home, usersFile);
    // The operator's way in, which guessers cannot close (node_login.h).
    state_->operatorKey = writeOperatorKey(state_->home);
    state_->gate.setOperatorKey(state_->operatorKey);
    // Requests to unlock made before this start are void: nothing is locked yet.
    state_->users->takeUnlocks();
    state_->gate.setWake([fd = state_->wake[1]] {
        const char byte = 1;
        (void)!::write(fd, &byte, 1);
    });
    fitArenasToAddressSpace();
    std::shared_ptr<State> state = state_;
    state_->ticker = std::thread([state] { state->tick(); });
    state_->watcher = std::thread([state] { state->watch(); });
}

Node::~Node() {
    stop();
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        state_->tickerDone = true;
    }
    state_->changed.notify_all();
    if (state_->ticker.joinable()) state_->ticker.join();
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        state_->watcherDone = true;
    }
    state_->watcherWake.notify_all();
    if (state_->watcher.joinable()) state_->watcher.join();
    if (listenFd_ >= 0) ::close(listenFd_);
    // Threads still logging in may outlive the node: they no longer wake it.
    state_->gate.setWake(nullptr);
    state_->gate.setOperatorKey(std::string());
    removeOperatorKey(state_->home, state_->operatorKey);
    ::close(state_->wake[0]);
    ::close(state_->wake[1]);
}

void Node::listen() {
    if (options_.port < 0 || options_.port > 65535) throw RuntimeException("Invalid port " + std::to_string(options_.port) + ".");
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const std::string service = std::to_string(options_.port);
    int rc = ::getaddrinfo(options_.listenAddress.c_str(), service.c_str(), &hints, &found);
    if (rc != 0 || !found) {
        throw RuntimeException("Can't resolve the address " + options_.listenAddress + ": " + ::gai_strerror(rc));
    }
    std::string error;
    for (addrinfo* a = found; a; a = a->ai_next) {
        int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0) continue;
        int one = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
        // A deep queue: the desk takes connections as fast as they come, but
        // a burst may arrive faster still.
        if (::bind(fd, a->ai_addr, a->ai_addrlen) == 0 && ::listen(fd, SOMAXCONN) == 0) {
            listenFd_ = fd;
            break;
        }
        error = std::strerror(errno);
        ::close(fd);
    }
    ::freeaddrinfo(found);
    if (listenFd_ < 0) {
        throw RuntimeException("Can't listen on " + options_.listenAddress + ":" + service + ": " + error);
    }
    sockaddr_storage bound{};
    socklen_t length = sizeof(bound);
    ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&bound), &length);
    const std::string text = addressText(bound);
    port_ = std::stoi(text.substr(text.rfind(':') + 1));
}

std::string Node::address() const {
    const bool v6 = options_.listenAddress.find(':') != std::string::npos;
    return (v6 ? "[" + options_.listenAddress + "]" : options_.listenAddress) + ":" + std::to_string(port_);
}

int Node::activeConnections() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->active;
}

void Node::stop() {
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        state_->stopping = true;
    }
    state_->changed.notify_all();
    state_->gate.stop();
    const char byte = 1;
    (void)!::write(state_->wake[1], &byte, 1);
}

void Node::serve(int fd, const std::string& peer) {
    auto ticket = std::make_shared<LoginTicket>(fd, hostOf(peer), true);
    const std::string refusal = state_->gate.admit(ticket);
    if (!refusal.empty()) {
        refuseConnection(fd, refusal);
        return;
    }
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        ++state_->active;
    }
    serveConnection(state_, ticket);
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        --state_->active;
    }
    state_->changed.notify_all();
}

bool Node::run(int drainMs) {
    if (listenFd_ < 0) throw RuntimeException("The node does not listen yet.");
    std::shared_ptr<State> state = state_;
    const size_t stackBytes =
        connectionStackBytes(options_.maxConnections + std::max(0, options_.adminConnections));
    // A login whose check starts gets its thread, which goes on serving the
    // connection once it logged in.
    LoginDesk desk(state_->gate, [state, stackBytes](const TicketSP& ticket) {
        {
            std::lock_guard<std::mutex> lock(state->mutex);
            ++state->active;
        }
        const bool started = startConnectionThread(
            [state, ticket] {
                serveConnection(state, ticket);
                // The login's password hash left OpenSSL state of this thread
                // (its error queue). Released here, while the node still counts
                // the connection: left to the thread's exit, it would outlive a
                // stop() that returned and be lost when the process ends first.
                OPENSSL_thread_stop();
                {
                    std::lock_guard<std::mutex> lock(state->mutex);
                    --state->active;
                }
                state->changed.notify_all();
            },
            stackBytes);
        if (!started) {
            std::lock_guard<std::mutex> lock(state->mutex);
            --state->active;
        }
        return started;
    });
    desk.run(listenFd_, state_->wake[0], [state] { return state->isStopping(); });
    ::close(listenFd_);
    listenFd_ = -1;
    return state_->drain(drainMs);
}

}  // namespace remote
}  // namespace krv
