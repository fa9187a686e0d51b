// What a node (node.cpp) and the serving of its connections (node_serve.cpp)
// share: a connection, the node's state, and the thread body that logs a
// connection in and serves its requests.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "krv/interrupt.h"
#include "krv/remote.h"
#include "remote/node_budget.h"
#include "remote/node_login.h"

namespace krv {
namespace remote {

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
    // Its user once logged in (the node's mutex guards it).
    std::string user;
    // Its user was removed from the users file: the connection closes, with
    // userRemovedText as the answer to its running or next request (runMutex
    // guards it).
    bool removed = false;
};

// The answer that ends a connection whose user was removed.
std::string userRemovedText(const std::string& user);

struct Node::State {
    State(NodeOptions o, std::shared_ptr<UserStore> u)
        : options(std::move(o)),
          users(std::move(u)),
          gate(options, [store = users] { return store->takeUnlocks(); }),
          memory(options.maxNodeMemory) {}

    const NodeOptions options;
    const std::shared_ptr<UserStore> users;
    std::mutex mutex;
    std::condition_variable changed;
    bool stopping = false;
    bool tickerDone = false;
    int active = 0;
    std::set<std::shared_ptr<Connection>> connections;
    LoginGate gate;
    // What the requests and sessions of the node hold together.
    NodeMemory memory;
    // The folder of the users file, and the operator key written there.
    std::string home;
    std::string operatorKey;
    int wake[2] = {-1, -1};
    std::thread ticker;
    std::thread watcher;
    bool watcherDone = false;
    std::condition_variable watcherWake;

    // Stops the requests that ran past the statement timeout, and those whose
    // client closed the connection (it gave up the call: a deadline, a Ctrl-C);
    // ends the connections of users removed from the users file.
    void watch();
    // Marks the connections whose user is no longer in the users file as
    // removed: a running request is stopped, an idle connection's reading
    // side shut. Called with `mutex` held.
    void endRemovedUsers();
    bool isStopping();
    // Tells every connection that the node stops: a running request is
    // stopped with that answer, an idle connection gets it as the answer to
    // its next call. Then waits up to `drainMs` for their threads.
    bool drain(int drainMs);
    static std::string statementTimeoutText(int ms);
    // Sends a keep-alive byte to every client whose request is still running.
    void tick();
};

// Logs in the connection of `ticket` and serves its requests until it
// closes, on the calling thread; the socket is closed on return (unless it
// went back to the desk to be refused).
void serveConnection(const std::shared_ptr<Node::State>& state, const TicketSP& ticket);

// Sends the refusal of a connection the node has no place for, at once, and
// closes it.
void refuseConnection(int fd, const std::string& text);

}  // namespace remote
}  // namespace krv
