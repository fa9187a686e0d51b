// Serving one connection of a node: its login (read here, or by the desk of
// node_login.h), then its requests, each run in the connection's session
// under the watch of the node (Node::State::watch), and their answers.
#include <malloc.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <mutex>
#include <new>

#include "core/block_cache.h"
#include "krv/writes_applied.h"
#include "krv/catalog.h"
#include "krv/exceptions.h"
#include "krv/interrupt.h"
#include "krv/kalvero_lib.h"
#include "krv/marshal.h"
#include "krv/memory_budget.h"
#include "krv/remote.h"
#include "remote/node_login.h"
#include "remote/node_request.h"
#include "remote/node_serve.h"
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

// After a request that held this much at once (or was refused), or that let
// go of this much, the allocator gives the pages it keeps free back to the
// system: the memory of a large request or a dropped object is the
// machine's again once it is answered, not the idle connection's.
constexpr int64_t GIVE_BACK_PEAK = int64_t(32) << 20;

void giveBackMemory() { ::malloc_trim(0); }

// An error as a user other than admin is shown it: the node's files are
// named as the user names them (files::shownText), never by the node's
// absolute paths.
std::string shownTo(const std::string& user, std::string error) { return files::shownText(user, std::move(error)); }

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

// Refused values: those without bytes (a function, a handle, ...), nested
// too deeply, or too large for the format.
std::string unsendableText(IO_ERR e) {
    return e == TOO_LARGE_DATA ? std::string("The result is too large to send.")
           : e == TOO_DEEP     ? "The result cannot be sent: " + marshal::tooDeepText("it")
                               : std::string("The result cannot be sent: functions, handles and other system "
                                             "values have no serialised form.");
}

// The answer to a request whose answer would pass its memory budget; one
// that wrote (see WholeWrite) says that its writes stand.
std::string answerPastBudgetText(uint64_t limit, bool wrote) {
    constexpr uint64_t MIB = uint64_t(1) << 20;
    const std::string size = limit % MIB == 0 ? std::to_string(limit / MIB) + " MiB" : std::to_string(limit) + " bytes";
    if (wrote)
        return "The request's writes were applied, but its answer ran past its memory budget of " + size +
               " and was not sent.";
    return "The request was stopped: its answer ran past its memory budget of " + size + ".";
}

// Sends `value` as the answer, bounded: past `maxBytes` bytes (0: none) or
// once `interrupt` (null: none) is raised, the answer so far is voided and
// RuntimeException says why; the connection goes on and the caller answers
// with the error. The walk of the value checks the interrupt of the calling
// thread as well. An error of the value's own (no bytes, nested too deeply)
// is answered here. WireError when the socket failed.
void sendValue(Connection& connection, const ConstantSP& value, int timeoutMs, uint64_t maxBytes = 0,
               const Interrupt* interrupt = nullptr, bool wrote = false) {
    startAnswer(connection, timeoutMs);
    ChunkOutputStream out(connection.fd, timeoutMs);
    out.bound(maxBytes, interrupt);
    IO_ERR e = OK;
    try {
        out.writeChar(ANSWER_OK);
        e = marshal::write(out, value);
        if (e == OK) e = out.flush();
    } catch (...) {
        // Stopped on the way (an interrupt seen by the walk, memory refused).
        if (!out.failure().empty()) throw WireError(WireError::IO, out.failure());
        out.abort();
        throw;
    }
    if (e == OK) {
        out.finish();
        return;
    }
    if (!out.failure().empty()) throw WireError(WireError::IO, out.failure());
    out.abort();
    switch (out.stopped()) {
        case ChunkOutputStream::Stop::TOO_LARGE: throw RuntimeException(answerPastBudgetText(maxBytes, wrote));
        case ChunkOutputStream::Stop::INTERRUPTED: throw InterruptedException(interrupt->reason());
        case ChunkOutputStream::Stop::NONE: break;
    }
    sendError(connection, unsendableText(e), timeoutMs);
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

// The socket failed while an answer went out: the connection ends.
struct AnswerLost {
    WireError error;
};

// Runs a request under its connection's interrupt, marked running for the
// watcher (Node::State::watch), which stops it past the statement timeout or
// when its client goes away; then sends its result (`answer`), still so
// marked: the walk of a value may be long (parts it holds many times over
// are written each time), and is stopped as the run is.
void runWatched(Connection& connection, const SmartPointer<Session>& session, Request& request,
                const std::function<void(const ConstantSP&, const Interrupt*)>& answer) {
    {
        std::lock_guard<std::mutex> run(connection.runMutex);
        // A user removed while the request arrived: it does not run.
        if (connection.removed) throw RuntimeException(userRemovedText(session->getUser()));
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
    ConstantSP result;
    try {
        result = runRequest(session, request);
        if (!result) result = ConstantSP(new Void());
    } catch (...) {
        // The run ended at the check that saw the interrupt, with the error
        // that check raised wherever it stood; the client is told why instead.
        if (connection.interrupt.raised()) throw RuntimeException(connection.interrupt.reason());
        throw;
    }
    // A run that went on past its limit (or past its client) in work
    // that never looked at the interrupt is stopped as well: its answer
    // is the reason, not a result as if nothing had happened. Unless it
    // wrote (a table, a stream engine: see WholeWrite): its writes were
    // applied whole, and the refusal would tell the client they were not;
    // its answer then goes out whole as well.
    if (connection.interrupt.wrote()) {
        InterruptScope unchecked(nullptr);
        answer(result, nullptr);
        return;
    }
    if (connection.interrupt.raised()) throw RuntimeException(connection.interrupt.reason());
    try {
        answer(result, &connection.interrupt);
    } catch (const AnswerLost&) {
        throw;
    } catch (...) {
        if (connection.interrupt.raised()) throw RuntimeException(connection.interrupt.reason());
        throw;
    }
}

void wipe(std::string& text) { std::fill(text.begin(), text.end(), '\0'); }

// Node::serve: reads the login request on the calling thread and waits for
// its check's turn. True when the caller holds a check slot (or logs in with
// the operator key), with the login's user and password; false when the
// login ended (answered).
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
        if (state.gate.admitOperator(ticket, user, password)) return true;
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
    // The operator key was the password: no check.
    bool ok = ticket->trusted;
    try {
        if (!ok) ok = state.users->verify(user, password);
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
            sendError(*connection, ticket->noPlace, timeoutMs);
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
        state.gate.sessionEnded(*ticket);
        throw;
    }
    return user;
}

}  // namespace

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
    bool loggedIn = false, handedBack = false, toldRemoved = false;
    std::string user, removedText;
    auto removed = [&connection] {
        std::lock_guard<std::mutex> run(connection->runMutex);
        return connection->removed;
    };
    // What the session kept from its requests, for the node's count.
    int64_t kept = 0;
    try {
        user = login(*state, connection, ticket, handedBack);
        loggedIn = !user.empty();
        if (!user.empty()) {
            removedText = userRemovedText(user);
            {
                std::lock_guard<std::mutex> lock(state->mutex);
                connection->user = user;
            }
            // Removed after its check, before the watcher could see whose it is.
            if (!state->users->has(user)) {
                std::lock_guard<std::mutex> run(connection->runMutex);
                connection->removed = true;
            }
            SmartPointer<Session> session = KalveroLib::createSession();
            session->setUser(user);
            bool toldStopping = false;
            for (;;) {
                // A stopping node says so once, in place of the next answer.
                if (state->isStopping()) {
                    if (!toldStopping) sendError(*connection, NODE_STOPPING, options.requestTimeoutMs);
                    break;
                }
                // So does the removal of the connection's user.
                if (removed()) {
                    if (!toldRemoved) sendError(*connection, removedText, options.requestTimeoutMs);
                    toldRemoved = true;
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
                bool answered = false;
                {
                    std::lock_guard<std::mutex> write(connection->writeMutex);
                    connection->waiting = true;
                }
                const bool counting = state->memory.begin() || options.maxRequestMemory > 0;
                struct Ended {
                    NodeMemory& memory;
                    ~Ended() { memory.end(); }
                } ended{state->memory};
                MemoryBudget budget(options.maxRequestMemory, &state->memory.account());
                // What the request leaves in the session (its variables) stays
                // counted for the node until the session closes.
                struct Keep {
                    int64_t& kept;
                    const MemoryBudget& budget;
                    ~Keep() { kept += budget.used(); }
                } keep{kept, budget};
                // A request that let go of that much (a dropped stream engine
                // or shared table, a dictionary or keyed table its session
                // kept) gives the pages back before it is answered: its
                // client then finds the node's memory as the drop left it.
                bool gaveBack = false;
                auto giveBackReleased = [&] {
                    if (gaveBack) return;
                    const int64_t held = takeReleasedHeldMemory();
                    if (held < GIVE_BACK_PEAK && -budget.used() < GIVE_BACK_PEAK) return;
                    gaveBack = true;
                    blockcache::clear();
                    giveBackMemory();
                };
                try {
                    // What the request allocates, from its values on, counts against its budget.
                    MemoryBudgetScope counted(counting ? &budget : nullptr);
                    Request request = parseRequest(body.data(), body.size());
                    body.release();
                    // The answer's bytes count against the request's budget:
                    // no answer is larger than it (a value that holds a part
                    // many times over is small, its answer not).
                    runWatched(*connection, session, request,
                               [&](const ConstantSP& value, const Interrupt* interrupt) {
                                   result = value;
                                   giveBackReleased();
                                   // Its bytes count by the bound; what writing
                                   // them takes (a buffer) is not the request's.
                                   MemoryBudgetScope uncounted(nullptr);
                                   try {
                                       sendValue(*connection, value, options.requestTimeoutMs,
                                                 counting ? budget.limit() : 0, interrupt,
                                                 connection->interrupt.wrote());
                                   } catch (const WireError& e) {
                                       throw AnswerLost{e};
                                   }
                                   answered = true;
                               });
                } catch (const AnswerLost& e) {
                    // The client went away or stalled: the connection ends.
                    throw e.error;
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
                    error = budget.refusedByParent() ? NODE_MEMORY_FULL : memoryBudgetText(budget.limit());
                toldStopping = error == NODE_STOPPING;
                toldRemoved = error == removedText;
                if (!error.empty() && connection->interrupt.wrote() &&
                    (connection->interrupt.raised() || budget.refused()))
                    error = writesAppliedText(error);
                if (error.empty() && answered) {
                    // The answer's value counts out of the request as it goes.
                    MemoryBudgetScope counted(counting ? &budget : nullptr);
                    result = ConstantSP();
                } else {
                    if (error.empty()) error = "The request failed.";
                    {
                        MemoryBudgetScope counted(counting ? &budget : nullptr);
                        result = ConstantSP();
                    }
                    giveBackReleased();
                    sendError(*connection, shownTo(user, error), options.requestTimeoutMs);
                }
                if (!gaveBack && counting && (budget.peak() >= GIVE_BACK_PEAK || budget.refused())) {
                    blockcache::clear();
                    giveBackMemory();
                }
            }
        }
    } catch (const FrameError& e) {
        try {
            sendError(*connection, e.what(), options.requestTimeoutMs);
        } catch (const std::exception&) {
        }
    } catch (const std::exception&) {
        // The client went away, stalled past the timeout, the node stops or
        // the user was removed: then the client hears so (its connection's
        // reading side was shut).
        const bool stopping = loggedIn && state->isStopping();
        if (stopping || (loggedIn && !toldRemoved && removed())) {
            try {
                sendError(*connection, stopping ? std::string(NODE_STOPPING) : removedText,
                          options.requestTimeoutMs);
            } catch (const std::exception&) {
            }
        }
    }
    if (loggedIn) state->gate.sessionEnded(*ticket);
    // The session is gone, and what it kept with it.
    state->memory.sessionEnded(kept);
    if (kept >= GIVE_BACK_PEAK) {
        blockcache::clear();
        giveBackMemory();
    }
    // Its socket is the desk's again.
    if (handedBack) return;
    // Before the socket closes: the gate may shut down the sockets it holds.
    state->gate.leave(*ticket);
    std::lock_guard<std::mutex> lock(state->mutex);
    state->connections.erase(connection);
    ::close(fd);
}

}  // namespace remote
}  // namespace krv
