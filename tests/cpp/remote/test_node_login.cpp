// The way into a node under attack: idle and slow connections, a password
// guesser on many connections, a password with a NUL byte. Loopback only;
// every loop is bounded in count and time.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>
#include <vector>

#include "krv/data_stream.h"
#include "krv/marshal.h"
#include "krv/remote.h"
#include "krv/scalar.h"
#include "remote/remote_test_support.h"
#include "remote/wire.h"

using namespace krv;
using namespace krv::remote;
using krvtest::fileText;
using krvtest::frame;
using krvtest::freshDir;
using krvtest::loginBody;
using Clock = std::chrono::steady_clock;

namespace {

// Users "admin" (password "secret") and "other" (password "other-pw").
std::shared_ptr<UserStore> twoUsers() {
    static std::shared_ptr<UserStore> users = [] {
        const std::string a = freshDir(), b = freshDir(), both = freshDir();
        UserStore::open(a, "secret", 1000);
        UserStore::open(b, "other-pw", 1000);
        std::ofstream(both + "/users") << fileText(a + "/users") << "other" << fileText(b + "/users").substr(5);
        return UserStore::open(both, "");
    }();
    return users;
}

// The node's answer on a raw socket: "value", "error:<text>" or "closed".
std::string answer(int fd, int timeoutMs = 5000) {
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

int connectTo(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Seconds a real client takes to log in and get 1 + 1 back; -1 when it failed.
double realClient(int port, const std::string& user, const std::string& password, std::string* error = nullptr) {
    const auto start = Clock::now();
    try {
        ClientOptions options;
        options.readTimeoutMs = 10000;
        auto client = Client::connect("127.0.0.1", port, user, password, options);
        if (client->runScript("1 + 1", {}, {})->getInt() != 2) return -1;
    } catch (const std::exception& e) {
        if (error) *error = e.what();
        return -1;
    }
    return std::chrono::duration<double>(Clock::now() - start).count();
}

struct RunningNode {
    explicit RunningNode(NodeOptions options) : node(options, twoUsers()) {
        node.listen();
        runner = std::thread([this] { drained = node.run(10000); });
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

}  // namespace

// A real client waits at most the short grace an attacker still sending its
// login keeps its place for. Kept out, it would wait for an attacker's login
// timeout, here longer than the client's own wait to connect: it fails.
TEST(NodeLogin, IdleAndSlowConnectionsDoNotKeepARealClientOut) {
    NodeOptions options = loginOptions();
    options.loginTimeoutMs = 20000;
    RunningNode running(options);
    const int port = running.node.port();
    // Twice the pool in attackers: half stay silent, half send one byte of a
    // login every 100 ms; each reopens at once when the node drops it.
    std::atomic<bool> done{false};
    std::atomic<int> reopened{0};
    std::vector<std::thread> attackers;
    const std::string slowLogin = frame(loginBody("admin", "secret"));
    for (int i = 0; i < 8; ++i) {
        attackers.emplace_back([&, slow = i % 2 == 1] {
            for (int round = 0; round < 200 && !done; ++round) {
                int fd = connectTo(port);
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
    int fd = connectTo(running.node.port());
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

// The name's lock outlasts the test, so that the guesses counted are those
// before it, however long the test takes.
TEST(NodeLogin, AGuesserOnManyConnectionsLocksTheNameWhileOtherUsersLogIn) {
    testing::internal::CaptureStderr();
    NodeOptions options = loginOptions();
    options.loginLockMs = 600000;
    RunningNode running(options);
    const int port = running.node.port();
    std::atomic<bool> done{false};
    std::atomic<int> refused{0}, locked{0};
    std::vector<std::thread> guessers;
    for (int i = 0; i < 16; ++i) {
        guessers.emplace_back([&, i] {
            for (int round = 0; round < 500 && !done; ++round) {
                int fd = connectTo(port);
                if (fd < 0) break;
                const std::string guess = frame(loginBody("admin", "guess" + std::to_string(i * 1000 + round)));
                ::send(fd, guess.data(), guess.size(), MSG_NOSIGNAL);
                const std::string text = answer(fd);
                if (text == std::string("error:") + LOGIN_REFUSED) ++refused;
                if (text.find("are locked") != std::string::npos) ++locked;
                ::close(fd);
            }
        });
    }
    // Once the guessing is under way, another user logs in at once all along.
    ASSERT_TRUE(waitFor([&] { return refused.load() > 0; }));
    for (int i = 0; i < 5; ++i) {
        std::string error;
        const double seconds = realClient(port, "other", "other-pw", &error);
        EXPECT_GE(seconds, 0) << error;
        EXPECT_LT(seconds, 1.5);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // The guessed name is locked, even with its right password.
    ASSERT_TRUE(waitFor([&] { return locked.load() > 16; }));
    std::string error;
    EXPECT_LT(realClient(port, "admin", "secret", &error), 0);
    EXPECT_NE(error.find("Logins as admin are locked for"), std::string::npos) << error;
    done = true;
    for (auto& t : guessers) t.join();
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("Logins as admin are locked for 600 seconds after 5 failed attempts"), std::string::npos) << log;
    // Checked one at a time after the first failure, the name got no more
    // guesses than the lock allows (and those running when it came).
    EXPECT_GE(refused.load(), 5);
    EXPECT_LE(refused.load(), 5 + 2);
    EXPECT_GT(locked.load(), 16);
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
    EXPECT_NE(testing::internal::GetCapturedStderr().find("Logins as admin are locked"), std::string::npos);
}

TEST(NodeLogin, APasswordWithANulByteIsRefused) {
    RunningNode running(loginOptions());
    for (const std::string& password : {std::string("secret\0", 7), std::string("sec\0ret", 7)}) {
        int fd = connectTo(running.node.port());
        ASSERT_GE(fd, 0);
        const std::string bytes = frame(loginBody("admin", password));
        ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        EXPECT_EQ(answer(fd), std::string("error:") + LOGIN_REFUSED);
        ::close(fd);
    }
    EXPECT_GE(realClient(running.node.port(), "admin", "secret"), 0);
}
