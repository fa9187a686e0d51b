// The way into a node under attack: idle and slow connections, floods of
// connections and of password guesses from other source addresses (on
// loopback: 127.0.0.2 and on, the real clients on 127.0.0.1), a burst of
// real clients, and the texts of the refusals.
// Every loop is bounded in count and time.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>
#include <vector>

#include "krv/data_stream.h"
#include "krv/marshal.h"
#include "krv/remote.h"
#include "krv/scalar.h"
#include "remote/login_flood.h"
#include "remote/remote_test_support.h"
#include "remote/wire.h"

using namespace krv;
using namespace krv::remote;
using krvtest::fileText;
using krvtest::frame;
using krvtest::freshDir;
using krvtest::connectFrom;
using krvtest::LoginFlood;
using krvtest::loginBody;
using krvtest::sendLogin;
using Clock = std::chrono::steady_clock;

namespace {

// Users "admin" (password "secret") and "other" (password "other-pw").
std::string twoUsersHome() {
    static const std::string home = [] {
        const std::string a = freshDir(), b = freshDir(), both = freshDir();
        UserStore::open(a, "secret", 1000);
        UserStore::open(b, "other-pw", 1000);
        std::ofstream(both + "/users") << fileText(a + "/users") << "other" << fileText(b + "/users").substr(5);
        return both;
    }();
    return home;
}

std::shared_ptr<UserStore> twoUsers() {
    static std::shared_ptr<UserStore> users = UserStore::open(twoUsersHome(), "");
    return users;
}

// The node's answer on a raw socket: "value", "error:<text>" or "closed".
std::string answer(int fd, int timeoutMs = 30000) {
    try {
        char mark = 0;
        do {
            wire::recvExact(fd, &mark, 1, timeoutMs);
        } while (mark == ANSWER_KEEPALIVE);
        wire::ChunkInputStream in(fd, timeoutMs);
        char status = 0;
        if (mark != ANSWER_START || in.readChar(status) != OK) return in.closed() ? "closed" : "bad answer";
        if (status == ANSWER_ERROR) {
            std::string text;
            in.readText(text);
            return "error:" + text;
        }
        return "value";
    } catch (const wire::WireError& e) {
        return e.kind() == wire::WireError::CLOSED ? "closed" : std::string("wire:") + e.what();
    }
}

// The answer to a login from `source`.
std::string loginFrom(const char* source, int port, const std::string& user, const std::string& password) {
    int fd = connectFrom(source, port);
    if (fd < 0) return "no connection";
    sendLogin(fd, user, password);
    std::string text = answer(fd);
    ::close(fd);
    return text;
}

// Seconds a real client (on 127.0.0.1) takes to log in and get 1 + 1 back;
// -1 when it failed.
double realClient(int port, const std::string& user, const std::string& password, std::string* error = nullptr,
                  int connectTimeoutMs = ClientOptions().connectTimeoutMs) {
    const auto start = Clock::now();
    try {
        ClientOptions options;
        options.readTimeoutMs = 10000;
        options.connectTimeoutMs = connectTimeoutMs;
        auto client = Client::connect("127.0.0.1", port, user, password, options);
        if (client->runScript("1 + 1", {}, {})->getInt() != 2) return -1;
    } catch (const std::exception& e) {
        if (error) *error = e.what();
        return -1;
    }
    return std::chrono::duration<double>(Clock::now() - start).count();
}

struct RunningNode {
    explicit RunningNode(NodeOptions options, std::shared_ptr<UserStore> users = twoUsers(), int drainMs = 10000)
        : node(options, std::move(users)) {
        node.listen();
        runner = std::thread([this, drainMs] { drained = node.run(drainMs); });
    }
    ~RunningNode() {
        node.stop();
        runner.join();
        EXPECT_TRUE(drained);
    }
    Node node;
    std::thread runner;
    bool drained = false;
};

NodeOptions loginOptions() {
    NodeOptions options;
    options.port = 0;
    options.maxPendingLogins = 4;
    options.loginTimeoutMs = 3000;
    options.loginDelayMs = 20;
    options.maxLoginDelayMs = 100;
    options.loginLockFailures = 5;
    options.loginLockMs = 1500;
    return options;
}

// Waits for `done`; false when a minute (a bound on a hang) passed first.
template <class Done>
bool waitFor(Done done) {
    for (const auto until = Clock::now() + std::chrono::minutes(1); Clock::now() < until;) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return done();
}

// The bytes the node has not read yet of what the client socket `fd` sent
// (the receive queue of the node's end in /proc/net/tcp); -1 while the
// kernel lists no such connection.
long unreadByNode(int fd) {
    sockaddr_in local{}, remote{};
    socklen_t length = sizeof(local);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length);
    length = sizeof(remote);
    ::getpeername(fd, reinterpret_cast<sockaddr*>(&remote), &length);
    char nodeEnd[32], clientEnd[32];
    std::snprintf(nodeEnd, sizeof(nodeEnd), "%08X:%04X", remote.sin_addr.s_addr, ntohs(remote.sin_port));
    std::snprintf(clientEnd, sizeof(clientEnd), "%08X:%04X", local.sin_addr.s_addr, ntohs(local.sin_port));
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line);
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, from, to, state, queues;
        fields >> slot >> from >> to >> state >> queues;
        if (from == nodeEnd && to == clientEnd) return std::stol(queues.substr(queues.find(':') + 1), nullptr, 16);
    }
    return -1;
}

// Once the node has read all the client socket `fd` sent.
bool readByNode(int fd) {
    return waitFor([&] { return unreadByNode(fd) == 0; });
}

}  // namespace

// With the node's own settings, neither connections that stay idle nor
// guesses at random names from one address keep a client of another address
// out: each of its logins gets in well within its deadline.
TEST(NodeLogin, AFloodFromOneAddressKeepsNoClientOfAnotherOut) {
    struct Case {
        const char* name;
        int sockets;
        bool guess;
    };
    for (const Case& c : {Case{"idle sockets", 150, false}, Case{"guessers on random names", 128, true}}) {
        SCOPED_TRACE(c.name);
        NodeOptions options;
        options.port = 0;
        RunningNode running(options);
        LoginFlood flood([](int) { return std::string("127.0.0.2"); }, running.node.port(), c.sockets, c.guess, 100000, 7);
        // Once all its sockets are open, and the guessers hear their answers.
        ASSERT_TRUE(waitFor([&] { return flood.opened() >= c.sockets && (!c.guess || flood.answered() > 0); }));
        for (int i = 0; i < 5; ++i) {
            std::string error;
            EXPECT_GE(realClient(running.node.port(), "admin", "secret", &error), 0) << error;
        }
        flood.stop();
    }
}

// A burst of real clients, each logging in as admin at once and getting
// 1 + 1 back, all get in with the node's own settings and the password hash
// of a real users file. A sanitized or unoptimized build checks logins
// several times slower, and a busy machine slower still: there the node's
// login deadline and the client's are ten times the defaults, so the test
// asks what it asks of the optimized build, that no login is turned away
// for want of a place while its deadline holds.
TEST(NodeLogin, ABurstOf256ClientsAllGetIn) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__) || !defined(NDEBUG)
    constexpr int DEADLINE_SCALE = 10;
#else
    constexpr int DEADLINE_SCALE = 1;
#endif
    const std::string home = freshDir();
    NodeOptions options;
    options.port = 0;
    options.loginTimeoutMs *= DEADLINE_SCALE;
    const int clientDeadlineMs = ClientOptions().connectTimeoutMs * DEADLINE_SCALE;
    RunningNode running(options, UserStore::open(home, "secret"));
    std::vector<std::thread> clients;
    std::atomic<int> in{0};
    std::mutex errorsMutex;
    std::vector<std::string> errors;
    for (int i = 0; i < 256; ++i) {
        clients.emplace_back([&] {
            std::string error;
            if (realClient(running.node.port(), "admin", "secret", &error, clientDeadlineMs) >= 0) {
                ++in;
            } else {
                std::lock_guard<std::mutex> lock(errorsMutex);
                errors.push_back(error);
            }
        });
    }
    for (auto& t : clients) t.join();
    EXPECT_EQ(in.load(), 256) << (errors.empty() ? "" : errors.front());
}

// A real client waits at most the short time the node takes to turn an
// idle or slow connection away. Kept out, it would wait for an attacker's
// login timeout, here longer than the client's own wait to connect: it fails.
TEST(NodeLogin, IdleAndSlowConnectionsDoNotKeepARealClientOut) {
    NodeOptions options = loginOptions();
    options.loginTimeoutMs = 20000;
    RunningNode running(options);
    const int port = running.node.port();
    // Twice the places in attackers: half stay silent, half send one byte of
    // a login every 100 ms; each reopens at once when the node drops it.
    std::atomic<bool> done{false};
    std::atomic<int> reopened{0};
    std::vector<std::thread> attackers;
    const std::string slowLogin = frame(loginBody("admin", "secret"));
    for (int i = 0; i < 8; ++i) {
        attackers.emplace_back([&, slow = i % 2 == 1] {
            for (int round = 0; round < 200 && !done; ++round) {
                int fd = connectFrom("127.0.0.2", port);
                if (fd < 0) break;
                ++reopened;
                for (size_t sent = 0; !done && sent < slowLogin.size(); ++sent) {
                    if (slow && ::send(fd, &slowLogin[sent], 1, MSG_NOSIGNAL) != 1) break;
                    if (wire::waitReadable(fd, 100)) break;  // dropped (or refused)
                }
                ::close(fd);
            }
        });
    }
    // Once every attacker has connected.
    ASSERT_TRUE(waitFor([&] { return reopened.load() >= 8; }));
    for (int i = 0; i < 5; ++i) {
        std::string error;
        const double seconds = realClient(port, "admin", "secret", &error);
        EXPECT_GE(seconds, 0) << error;
        EXPECT_LT(seconds, 8.0);
    }
    done = true;
    for (auto& t : attackers) t.join();
    EXPECT_GT(reopened.load(), 8);
}

TEST(NodeLogin, ALoginHasOneDeadlineNotOnePerByte) {
    NodeOptions options = loginOptions();
    options.loginTimeoutMs = 400;
    RunningNode running(options);
    int fd = connectFrom("127.0.0.1", running.node.port());
    ASSERT_GE(fd, 0);
    const std::string bytes = frame(loginBody("admin", "secret"));
    // One byte every 100 ms: each byte in time, the whole (over 2 s) far too
    // slow. The node drops the login before its last byte.
    bool dropped = false;
    for (size_t i = 0; i < bytes.size() && !dropped; ++i) {
        if (::send(fd, &bytes[i], 1, MSG_NOSIGNAL) != 1) {
            dropped = true;
            break;
        }
        dropped = wire::waitReadable(fd, 100);
    }
    EXPECT_TRUE(dropped) << "the whole login came in";
    EXPECT_EQ(answer(fd), "closed");
    ::close(fd);
}

// A guesser on many connections locks the name for its own address: there
// the right password is refused too, without the seconds left, while the
// user logs in from another address all along. The lock outlasts the test,
// so that the guesses counted are those before it.
TEST(NodeLogin, AGuesserLocksANameForItsOwnAddressOnly) {
    testing::internal::CaptureStderr();
    NodeOptions options = loginOptions();
    options.loginLockMs = 600000;
    RunningNode running(options);
    const int port = running.node.port();
    std::atomic<bool> done{false};
    std::atomic<int> refused{0}, locked{0};
    const std::string lockedText = "error:Logins as admin from this address are locked after too many failed attempts.";
    std::vector<std::thread> guessers;
    for (int i = 0; i < 16; ++i) {
        guessers.emplace_back([&, i] {
            for (int round = 0; round < 500 && !done; ++round) {
                const std::string text = loginFrom("127.0.0.2", port, "admin", "guess" + std::to_string(i * 1000 + round));
                if (text == std::string("error:") + LOGIN_REFUSED) ++refused;
                if (text == lockedText) ++locked;
            }
        });
    }
    EXPECT_TRUE(waitFor([&] { return locked.load() > 16; }));
    // The guesses go on; admin and another user log in from 127.0.0.1 at once.
    for (const char* user : {"admin", "other", "admin", "admin", "other"}) {
        std::string error;
        EXPECT_GE(realClient(port, user, std::string(user) == "admin" ? "secret" : "other-pw", &error), 0) << error;
    }
    done = true;
    for (auto& t : guessers) t.join();
    EXPECT_EQ(loginFrom("127.0.0.2", port, "admin", "secret"), lockedText);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("Logins as admin from 127.0.0.2 are locked for 600 seconds after 5 failed attempts"),
              std::string::npos)
        << log;
    // Checked one at a time after the first failure, the name got no more
    // guesses from there than the lock allows (and those running when it came).
    EXPECT_GE(refused.load(), 5);
    EXPECT_LE(refused.load(), 5 + 2);
}

// After the lock, the right password works again.
TEST(NodeLogin, TheRightPasswordWorksAgainOnceTheLockEnds) {
    testing::internal::CaptureStderr();
    NodeOptions options = loginOptions();
    options.loginLockMs = 300;
    RunningNode running(options);
    const int port = running.node.port();
    for (int i = 0; i < 5; ++i) EXPECT_LT(realClient(port, "admin", "guess" + std::to_string(i)), 0);
    std::string error;
    EXPECT_TRUE(waitFor([&] { return realClient(port, "admin", "secret", &error) >= 0; })) << error;
    EXPECT_NE(testing::internal::GetCapturedStderr().find("Logins as admin from 127.0.0.1 are locked"),
              std::string::npos);
}

TEST(NodeLogin, APasswordWithANulByteIsRefused) {
    RunningNode running(loginOptions());
    for (const std::string& password : {std::string("secret\0", 7), std::string("sec\0ret", 7)}) {
        EXPECT_EQ(loginFrom("127.0.0.1", running.node.port(), "admin", password), std::string("error:") + LOGIN_REFUSED);
    }
    EXPECT_GE(realClient(running.node.port(), "admin", "secret"), 0);
}

// The right password that waited for a check slot past its deadline is told
// the node is busy, not that its name had failures.
TEST(NodeLogin, ALoginPastItsDeadlineWaitingForACheckHearsTheNodeIsBusy) {
    // "slow" takes five million hash iterations: its check holds the one
    // slot for seconds on any machine, longer than admin's login may take.
    const std::string home = freshDir();
    std::ofstream(home + "/users") << fileText(twoUsersHome() + "/users") << "slow 5000000 "
                                   << std::string(32, '1') << " " << std::string(64, '2') << "\n";
    NodeOptions options = loginOptions();
    options.maxLoginChecks = 1;
    options.loginTimeoutMs = 300;
    RunningNode running(options, UserStore::open(home, ""), 120000);
    int slow = connectFrom("127.0.0.2", running.node.port());
    ASSERT_GE(slow, 0);
    sendLogin(slow, "slow", "anything");
    ASSERT_TRUE(readByNode(slow));  // its check started
    EXPECT_EQ(loginFrom("127.0.0.1", running.node.port(), "admin", "secret"),
              "error:The node is busy with other logins; try again later.");
    ::close(slow);
}

// With one place for logins, the one waiting for its check gives its place
// to a connection of another address, and hears why.
TEST(NodeLogin, ALoginTurnedAwayWhileWaitingForItsCheckHearsWhy) {
    NodeOptions options = loginOptions();
    options.maxPendingLogins = 1;
    options.maxLoginChecks = 1;
    options.loginTimeoutMs = 20000;
    options.loginDelayMs = options.maxLoginDelayMs = 5000;
    RunningNode running(options);
    const int port = running.node.port();
    // A wrong password: checked at once, then its name waits out a delay.
    int first = connectFrom("127.0.0.2", port);
    ASSERT_GE(first, 0);
    sendLogin(first, "admin", "wrong");
    ASSERT_TRUE(readByNode(first));
    // The right password next: it waits for the slot, then for the delay.
    int second = connectFrom("127.0.0.2", port);
    ASSERT_GE(second, 0);
    sendLogin(second, "admin", "secret");
    ASSERT_TRUE(readByNode(second));
    int third = connectFrom("127.0.0.3", port);
    EXPECT_EQ(answer(second), "error:The node has too many connections logging in; try again later.");
    ::close(first);
    ::close(second);
    ::close(third);
}

// A login of one's own from an address leaves the failures of the guesses
// made from there: the next wrong guess waits the delay of four failures.
TEST(NodeLogin, ALoginOfOnesOwnLeavesTheFailuresOfItsAddress) {
    NodeOptions options = loginOptions();
    options.loginDelayMs = 100;
    options.maxLoginDelayMs = 60000;
    RunningNode running(options);
    const int port = running.node.port();
    for (const char* name : {"x1", "x2", "x3"}) {
        EXPECT_EQ(loginFrom("127.0.0.2", port, name, "wrong"), std::string("error:") + LOGIN_REFUSED);
    }
    EXPECT_EQ(loginFrom("127.0.0.2", port, "other", "other-pw"), "value");
    const auto start = Clock::now();
    EXPECT_EQ(loginFrom("127.0.0.2", port, "x4", "wrong"), std::string("error:") + LOGIN_REFUSED);
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(100 << 3));
}
