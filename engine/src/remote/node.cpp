// The node: accepts connections (the desk and the gate of node_login.h take
// them in), logs each in, and runs its requests in its own engine session on
// a thread of its own.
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

// The answer to a request that ran out of memory where no engine function
// said so itself.
const char* const OUT_OF_MEMORY = "Out of memory: the request could not allocate the memory it needed.";
// The stack of a connection's thread, where its requests are parsed and run:
// the same on every machine, whatever the process's stack limit, and large
// enough that the engine's own depth bounds (nesting of expressions, calls)
// are reached well before the reserve its stack check keeps.
constexpr size_t CONNECTION_STACK_BYTES = size_t(64) << 20;
// A stopping node waits this long for its clients to take the answer that
// says so before it shuts their connections down.
constexpr auto STOP_NOTICE = std::chrono::seconds(2);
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
    State(NodeOptions o, std::shared_ptr<UserStore> u)
        : options(std::move(o)), users(std::move(u)), gate(options, [store = users] { return store->takeUnlocks(); }) {}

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

    bool isStopping() {
        std::lock_guard<std::mutex> lock(mutex);
        return stopping;
    }

    // Tells every connection that the node stops: a running request is
    // stopped with that answer, an idle connection gets it as the answer to
    // its next call. Then waits up to `drainMs` for their threads.
    bool drain(int drainMs) {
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

void wipe(std::string& text) { std::fill(text.begin(), text.end(), '\0'); }

// Node::serve: reads the login request on the calling thread and waits for
// its check's turn. True when the caller holds a check slot, with the login's
// user and password; false when the login ended (answered).
bool loginHere(Node::State& state, Connection& connection, const TicketSP& ticket, std::string& user,
               std::string& password) {
    const int timeoutMs = state.options.requestTimeoutMs;
    std::string body = readLogin(connection.fd, MAX_LOGIN_BYTES, ticket->deadline);
    LoginRequest request = parseLogin(body.data(), body.size());
    wipe(body);
    if (!request.refusal.empty()) {
        state.gate.leave(*ticket);
        sendError(connection, request.refusal, timeoutMs);
        return false;
    }
    user = request.user;
    password.swap(request.password);
    if (request.checkable) {
        if (state.gate.awaitCheck(ticket, user)) return true;
        wipe(password);
        return false;
    }
    wipe(password);
    state.gate.refuseUnchecked(ticket, request.wellFormed ? user : std::string());
    state.gate.waitRefusal(*ticket);
    sendError(connection, LOGIN_REFUSED, timeoutMs);
    return false;
}

// Logs the connection in once its check may start; returns the user, or
// empty when the login ended: answered, or (`handedBack`) its socket given
// back to the desk, which answers the refusal after its delay. The password
// is checked only in a check slot of the gate (see LoginGate).
std::string login(Node::State& state, const std::shared_ptr<Connection>& connection, const TicketSP& ticket,
                  bool& handedBack) {
    const int timeoutMs = state.options.requestTimeoutMs;
    std::string user, password;
    if (ticket->blocking) {
        if (!loginHere(state, *connection, ticket, user, password)) return std::string();
    } else {
        user = ticket->user;
        password.swap(ticket->password);
    }
    bool ok = false;
    try {
        ok = state.users->verify(user, password);
    } catch (...) {
        wipe(password);
        state.gate.leave(*ticket);
        throw;
    }
    wipe(password);
    if (!ok && !ticket->blocking) {
        // This thread lets go of the socket before the desk may close it.
        {
            std::lock_guard<std::mutex> lock(state.mutex);
            state.connections.erase(connection);
        }
        handedBack = state.gate.finish(ticket, false) == LoginGate::Outcome::REFUSED;
        if (!handedBack) sendError(*connection, NODE_STOPPING, timeoutMs);
        return std::string();
    }
    switch (state.gate.finish(ticket, ok)) {
        case LoginGate::Outcome::REFUSED:
            state.gate.waitRefusal(*ticket);
            sendError(*connection, LOGIN_REFUSED, timeoutMs);
            return std::string();
        case LoginGate::Outcome::FULL:
            sendError(*connection, state.gate.fullText(), timeoutMs);
            return std::string();
        case LoginGate::Outcome::STOPPING:
            sendError(*connection, NODE_STOPPING, timeoutMs);
            return std::string();
        case LoginGate::Outcome::SESSION:
            break;
    }
    try {
        sendValue(*connection, ConstantSP(new Long(static_cast<long long>(state.options.maxRequestBytes))), timeoutMs);
    } catch (...) {
        state.gate.sessionEnded();
        throw;
    }
    return user;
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

void serveConnection(const std::shared_ptr<Node::State>& state, const TicketSP& ticket) {
    const NodeOptions& options = state->options;
    const int fd = ticket->fd;
    auto connection = std::make_shared<Connection>(fd);
    {
        std::lock_guard<std::mutex> lock(state->mutex);
        if (state->stopping) {
            state->gate.leave(*ticket);
            tell(fd, NODE_STOPPING);
            ::close(fd);
            return;
        }
        state->connections.insert(connection);
    }
    if (ticket->blocking) tuneSocket(fd);
    bool loggedIn = false, handedBack = false;
    try {
        const std::string user = login(*state, connection, ticket, handedBack);
        loggedIn = !user.empty();
        if (!user.empty()) {
            SmartPointer<Session> session = KalveroLib::createSession();
            session->setUser(user);
            bool toldStopping = false;
            for (;;) {
                // A stopping node says so once, in place of the next answer.
                if (state->isStopping()) {
                    if (!toldStopping) sendError(*connection, NODE_STOPPING, options.requestTimeoutMs);
                    break;
                }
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
                if (state->isStopping()) {
                    sendError(*connection, NODE_STOPPING, options.requestTimeoutMs);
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
                toldStopping = error == NODE_STOPPING;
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
        // The client went away, stalled past the timeout, or the node stops:
        // then the client hears so (its connection's reading side was shut).
        if (loggedIn && state->isStopping()) {
            try {
                sendError(*connection, NODE_STOPPING, options.requestTimeoutMs);
            } catch (const std::exception&) {
            }
        }
    }
    if (loggedIn) state->gate.sessionEnded();
    // Its socket is the desk's again.
    if (handedBack) return;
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
    // Requests to unlock made before this start are void: nothing is locked yet.
    state_->users->takeUnlocks();
    state_->gate.setWake([fd = state_->wake[1]] {
        const char byte = 1;
        (void)!::write(fd, &byte, 1);
    });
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
    // A login whose check starts gets its thread, which goes on serving the
    // connection once it logged in.
    LoginDesk desk(state_->gate, [state](const TicketSP& ticket) {
        {
            std::lock_guard<std::mutex> lock(state->mutex);
            ++state->active;
        }
        const bool started = startConnectionThread([state, ticket] {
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
        });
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
