// The node: accepts connections, logs each in, and runs its requests in its
// own engine session on a thread of its own.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/crypto.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <new>
#include <set>
#include <thread>

#include "krv/exceptions.h"
#include "krv/interrupt.h"
#include "krv/kalvero_lib.h"
#include "krv/marshal.h"
#include "krv/memory_budget.h"
#include "krv/remote.h"
#include "remote/node_login.h"
#include "remote/node_request.h"
#include "remote/wire.h"
#include "runtime/file_access.h"

namespace krv {
namespace remote {

using wire::ChunkOutputStream;
using wire::FrameError;
using wire::WireError;

namespace {

// A login request is small whatever the node's request limit.
constexpr uint64_t MAX_LOGIN_BYTES = 64 * 1024;
// The answer to a request that ran out of memory where no engine function
// said so itself.
const char* const OUT_OF_MEMORY = "Out of memory: the request could not allocate the memory it needed.";
// The stack of a connection's thread, where its requests are parsed and run:
// the same on every machine, whatever the process's stack limit, and large
// enough that the engine's own depth bounds (nesting of expressions, calls)
// are reached well before the reserve its stack check keeps.
constexpr size_t CONNECTION_STACK_BYTES = size_t(64) << 20;
// TCP keepalive of a connection: a peer that vanished without closing is
// found after about a minute of silence and its place given back.
constexpr int KEEPALIVE_IDLE_S = 30;
constexpr int KEEPALIVE_INTERVAL_S = 10;
constexpr int KEEPALIVE_PROBES = 3;
// The answer to a request whose client closed the connection while it ran
// (read by a client that only shut its sending side).
const char* const REQUEST_CANCELLED = "The request was cancelled: its client closed the connection.";

struct Connection {
    explicit Connection(int f) : fd(f) {}
    int fd;
    std::mutex writeMutex;
    bool waiting = false;  // a request runs and its answer has not started
    // The running request (watched by Node::State::watch): its interrupt, and
    // when it started while `running`.
    Interrupt interrupt;
    std::mutex runMutex;
    bool running = false;
    std::chrono::steady_clock::time_point runStarted;
};

}  // namespace

struct Node::State {
    State(NodeOptions o, std::shared_ptr<UserStore> u) : options(std::move(o)), users(std::move(u)), gate(options) {}

    const NodeOptions options;
    const std::shared_ptr<UserStore> users;
    std::mutex mutex;
    std::condition_variable changed;
    bool stopping = false;
    bool tickerDone = false;
    int active = 0;
    std::set<std::shared_ptr<Connection>> connections;
    LoginGate gate;
    int wake[2] = {-1, -1};
    std::thread ticker;
    std::thread watcher;
    bool watcherDone = false;
    std::condition_variable watcherWake;

    // Stops the requests that ran past the statement timeout, and those whose
    // client closed the connection (it gave up the call: a deadline, a Ctrl-C).
    void watch() {
        std::unique_lock<std::mutex> lock(mutex);
        while (!watcherDone) {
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

    static std::string statementTimeoutText(int ms) {
        const std::string limit = ms == 1000         ? std::string("1 second")
                                  : ms % 1000 == 0 ? std::to_string(ms / 1000) + " seconds"
                                                   : std::to_string(ms) + " milliseconds";
        return "The request was stopped: it ran longer than the node's limit of " + limit + ".";
    }

    // Sends a keep-alive byte to every client whose request is still running.
    void tick() {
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
};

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

// Marks the start of the answer; the keep-alive bytes stop before it.
void startAnswer(Connection& connection, int timeoutMs) {
    std::lock_guard<std::mutex> write(connection.writeMutex);
    connection.waiting = false;
    const char start = ANSWER_START;
    wire::sendAll(connection.fd, &start, 1, timeoutMs);
}

void sendError(Connection& connection, const std::string& text, int timeoutMs) {
    startAnswer(connection, timeoutMs);
    ChunkOutputStream out(connection.fd, timeoutMs);
    out.writeChar(ANSWER_ERROR);
    out.writeText(text);
    out.finish();
}

void sendValue(Connection& connection, const ConstantSP& value, int timeoutMs) {
    startAnswer(connection, timeoutMs);
    ChunkOutputStream out(connection.fd, timeoutMs);
    out.writeChar(ANSWER_OK);
    IO_ERR e = marshal::write(out, value);
    if (e == OK) {
        out.finish();
        return;
    }
    if (!out.failure().empty()) throw WireError(WireError::IO, out.failure());
    // The value has no bytes (a function, a handle, ...) or is too large.
    out.abort();
    sendError(connection,
              e == TOO_LARGE_DATA ? "The result is too large to send."
                                  : "The result cannot be sent: functions, handles and other system values have no "
                                    "serialised form.",
              timeoutMs);
}

// Reads the login request, the whole of it by `deadline` however slowly its
// bytes come.
std::string readLogin(int fd, uint64_t maxBytes, Clock::time_point deadline) {
    auto left = [&] {
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (ms <= 0) throw WireError(WireError::TIMEOUT, "the login took too long");
        return static_cast<int>(ms);
    };
    char header[8];
    for (size_t got = 0; got < sizeof(header);) got += wire::recvSome(fd, header + got, sizeof(header) - got, left());
    std::string body(static_cast<size_t>(wire::requestLength(header, maxBytes)), '\0');
    for (size_t got = 0; got < body.size();) got += wire::recvSome(fd, &body[got], body.size() - got, left());
    return body;
}

// Runs a request under its connection's interrupt, marked running for the
// watcher (Node::State::watch), which stops it past the statement timeout or
// when its client goes away.
ConstantSP runWatched(Connection& connection, const SmartPointer<Session>& session, Request& request) {
    {
        std::lock_guard<std::mutex> run(connection.runMutex);
        connection.interrupt.clear();
        connection.running = true;
        connection.runStarted = std::chrono::steady_clock::now();
    }
    struct Done {
        Connection& connection;
        ~Done() {
            std::lock_guard<std::mutex> run(connection.runMutex);
            connection.running = false;
        }
    } done{connection};
    InterruptScope scope(&connection.interrupt);
    files::ConfinedScope confined(session->getUser());
    try {
        return runRequest(session, request);
    } catch (...) {
        // The run ended at the check that saw the interrupt, with the error
        // that check raised wherever it stood; the client is told why instead.
        if (connection.interrupt.raised()) throw RuntimeException(connection.interrupt.reason());
        throw;
    }
}

// Logs the connection in; returns the user, or empty after a refusal (answered).
// The password is checked only once the cheap checks passed and the gate
// lets it through (see LoginGate).
std::string login(Node::State& state, Connection& connection, LoginTicket& ticket, const std::string& peer) {
    const NodeOptions& options = state.options;
    std::string body = readLogin(connection.fd, std::min(MAX_LOGIN_BYTES, options.maxRequestBytes), ticket.deadline);
    DataInputStream in(body.data(), body.size());
    char kind = 0;
    int version = 0;
    std::string user, password;
    if (in.readChar(kind) != OK || kind != REQUEST_LOGIN || in.readInt(version) != OK) {
        sendError(connection, "The connection must log in first.", options.requestTimeoutMs);
        return std::string();
    }
    if (version != static_cast<int>(PROTOCOL_VERSION)) {
        sendError(connection, "Unsupported protocol version " + std::to_string(version) + ".",
                  options.requestTimeoutMs);
        return std::string();
    }
    const bool wellFormed = in.readText(user) == OK && in.readText(password) == OK && in.knownRemaining() == 0;
    std::fill(body.begin(), body.end(), '\0');
    bool ok = false;
    // A password holding a NUL byte is refused unchecked: the key derivation
    // would take "pw" and "pw\0" for the same password.
    if (wellFormed && !user.empty() && password.find('\0') == std::string::npos) {
        std::string refusal;
        const LoginGate::Verdict verdict = state.gate.awaitCheck(ticket, user, refusal);
        if (verdict == LoginGate::Verdict::CHECK) {
            try {
                ok = state.users->verify(user, password);
            } catch (...) {
                state.gate.endCheck(user);
                std::fill(password.begin(), password.end(), '\0');
                throw;
            }
            state.gate.endCheck(user);
        } else {
            std::fill(password.begin(), password.end(), '\0');
            if (verdict == LoginGate::Verdict::REFUSE) sendError(connection, refusal, options.requestTimeoutMs);
            return std::string();
        }
    }
    std::fill(password.begin(), password.end(), '\0');
    const std::string host = hostOf(peer);
    if (!ok) {
        state.gate.waitRefusal(state.gate.failed(ticket, wellFormed ? user : std::string(), host));
        sendError(connection, LOGIN_REFUSED, options.requestTimeoutMs);
        return std::string();
    }
    if (!state.gate.succeeded(ticket, user, host)) {
        sendError(connection, state.gate.fullText(), options.requestTimeoutMs);
        return std::string();
    }
    try {
        sendValue(connection, ConstantSP(new Long(static_cast<long long>(options.maxRequestBytes))),
                  options.requestTimeoutMs);
    } catch (...) {
        state.gate.sessionEnded();
        throw;
    }
    return user;
}

// Socket options of an accepted connection (they do nothing on a socket pair).
void tuneSocket(int fd) {
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof(one));
    int idle = KEEPALIVE_IDLE_S, interval = KEEPALIVE_INTERVAL_S, probes = KEEPALIVE_PROBES;
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof(idle));
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof(interval));
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof(probes));
}

// Sends the refusal of a connection the node has no place for, at once.
void refuseConnection(int fd, const std::string& text) {
    Connection refused(fd);
    try {
        sendError(refused, text, 1000);
    } catch (const std::exception&) {
    }
    ::shutdown(fd, SHUT_WR);
    ::close(fd);
}

// Runs `body` on a detached thread with a stack of CONNECTION_STACK_BYTES.
bool startConnectionThread(std::function<void()> body) {
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) return false;
    pthread_attr_setstacksize(&attr, CONNECTION_STACK_BYTES);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    auto* task = new std::function<void()>(std::move(body));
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
    if (rc != 0) delete task;
    return rc == 0;
}

void serveConnection(const std::shared_ptr<Node::State>& state, int fd, const std::string& peer,
                     const std::shared_ptr<LoginTicket>& ticket) {
    const NodeOptions& options = state->options;
    auto connection = std::make_shared<Connection>(fd);
    {
        std::lock_guard<std::mutex> lock(state->mutex);
        if (state->stopping) {
            state->gate.leave(*ticket);
            ::close(fd);
            return;
        }
        state->connections.insert(connection);
    }
    tuneSocket(fd);
    bool loggedIn = false;
    try {
        const std::string user = login(*state, *connection, *ticket, peer);
        loggedIn = !user.empty();
        if (!user.empty()) {
            SmartPointer<Session> session = KalveroLib::createSession();
            session->setUser(user);
            for (;;) {
                wire::RequestBody body;
                try {
                    body = wire::readRequest(fd, options.maxRequestBytes, -1, options.requestTimeoutMs);
                } catch (const FrameError& e) {
                    sendError(*connection, e.what(), options.requestTimeoutMs);
                    break;
                } catch (const std::bad_alloc&) {
                    // The unread rest of the request leaves the stream unusable.
                    sendError(*connection, OUT_OF_MEMORY, options.requestTimeoutMs);
                    break;
                }
                ConstantSP result;
                std::string error;
                {
                    std::lock_guard<std::mutex> write(connection->writeMutex);
                    connection->waiting = true;
                }
                MemoryBudget budget(options.maxRequestMemory);
                try {
                    // What the request allocates, from its values on, counts against its budget.
                    MemoryBudgetScope counted(options.maxRequestMemory > 0 ? &budget : nullptr);
                    Request request = parseRequest(body.data(), body.size());
                    body.release();
                    result = runWatched(*connection, session, request);
                    if (!result) result = ConstantSP(new Void());
                } catch (const std::bad_alloc&) {
                    // Its own text is "std::bad_alloc".
                    error = OUT_OF_MEMORY;
                } catch (const std::exception& e) {
                    error = e.what();
                    if (error.empty()) error = "The request failed.";
                } catch (...) {
                    error = "The request failed.";
                }
                // A refused allocation failed the request, whatever error it
                // became on its way out (unless the request was stopped first).
                if (!error.empty() && budget.refused() && !connection->interrupt.raised())
                    error = memoryBudgetText(budget.limit());
                if (error.empty()) {
                    sendValue(*connection, result, options.requestTimeoutMs);
                } else {
                    sendError(*connection, error, options.requestTimeoutMs);
                }
            }
        }
    } catch (const FrameError& e) {
        try {
            sendError(*connection, e.what(), options.requestTimeoutMs);
        } catch (const std::exception&) {
        }
    } catch (const std::exception&) {
        // The client went away, stalled past the timeout, or the node stops.
    }
    if (loggedIn) state->gate.sessionEnded();
    // Before the socket closes: the gate may shut down the sockets it holds.
    state->gate.leave(*ticket);
    std::lock_guard<std::mutex> lock(state->mutex);
    state->connections.erase(connection);
    ::close(fd);
}

}  // namespace

Node::Node(NodeOptions options, std::shared_ptr<UserStore> users)
    : options_(options), users_(users), state_(std::make_shared<State>(std::move(options), std::move(users))) {
    if (::pipe2(state_->wake, O_CLOEXEC | O_NONBLOCK) != 0) throw RuntimeException("Can't create a pipe.");
    // Scripts of users other than admin keep to their folders in the node's
    // home, where the users file is.
    const std::string& usersFile = state_->users->path();
    const size_t slash = usersFile.rfind('/');
    files::confineToHome(slash == std::string::npos ? "." : slash == 0 ? "/" : usersFile.substr(0, slash), usersFile);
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
        if (::bind(fd, a->ai_addr, a->ai_addrlen) == 0 && ::listen(fd, 128) == 0) {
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
    auto ticket = std::make_shared<LoginTicket>(fd);
    const std::string refusal = state_->gate.admit(ticket);
    if (!refusal.empty()) {
        refuseConnection(fd, refusal);
        return;
    }
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        ++state_->active;
    }
    serveConnection(state_, fd, peer, ticket);
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        --state_->active;
    }
    state_->changed.notify_all();
}

bool Node::run(int drainMs) {
    if (listenFd_ < 0) throw RuntimeException("The node does not listen yet.");
    for (;;) {
        // While the pool of logins has no place, new connections wait in the
        // listening socket's queue; the pool is looked at again shortly.
        const bool room = state_->gate.hasRoom();
        pollfd watched[2] = {{state_->wake[0], POLLIN, 0}, {listenFd_, POLLIN, 0}};
        if (::poll(watched, room ? 2 : 1, room ? -1 : 20) < 0 && errno != EINTR) break;
        {
            std::lock_guard<std::mutex> lock(state_->mutex);
            if (state_->stopping) break;
        }
        if (!room || !(watched[1].revents & POLLIN)) continue;
        sockaddr_storage from{};
        socklen_t length = sizeof(from);
        int fd = ::accept4(listenFd_, reinterpret_cast<sockaddr*>(&from), &length, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
            continue;
        }
        const std::string peer = addressText(from);
        // The place in the pool of logins is taken here, on the accepting
        // thread: a refused client hears so at once, and a flood of
        // connections starts no threads beyond the pool.
        auto ticket = std::make_shared<LoginTicket>(fd);
        const std::string refusal = state_->gate.admit(ticket);
        if (!refusal.empty()) {
            refuseConnection(fd, refusal);
            continue;
        }
        {
            std::lock_guard<std::mutex> lock(state_->mutex);
            ++state_->active;
        }
        std::shared_ptr<State> state = state_;
        const bool started = startConnectionThread([state, fd, peer, ticket] {
            serveConnection(state, fd, peer, ticket);
            // The login's password hash left OpenSSL state of this
            // thread (its error queue). Released here, while the node
            // still counts the connection: left to the thread's exit,
            // it would outlive a stop() that returned and be lost when
            // the process ends first.
            OPENSSL_thread_stop();
            {
                std::lock_guard<std::mutex> lock(state->mutex);
                --state->active;
            }
            state->changed.notify_all();
        });
        if (!started) {
            state_->gate.leave(*ticket);
            {
                std::lock_guard<std::mutex> lock(state_->mutex);
                --state_->active;
            }
            ::close(fd);
        }
    }
    ::close(listenFd_);
    listenFd_ = -1;
    std::unique_lock<std::mutex> lock(state_->mutex);
    state_->stopping = true;
    for (const auto& connection : state_->connections) ::shutdown(connection->fd, SHUT_RDWR);
    return state_->changed.wait_for(lock, std::chrono::milliseconds(drainMs), [this] { return state_->active == 0; });
}

}  // namespace remote
}  // namespace krv
