// Remote nodes: the operator always gets in. The operator key logs admin in
// whatever guessers on the operator's own address do, and addresses that
// logged in before keep their turn of the password checks while guessers
// from hundreds of new addresses wait for theirs. On loopback: the guessers
// on 127.0.0.2 and on, the operator and the real clients on 127.0.0.1.
// Every loop is bounded in count and time.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <random>
#include <thread>
#include <vector>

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

// A home with admin ("secret") and other ("other-pw"), password hashes of
// `iterations` rounds.
std::string operatorHome(int iterations = 1000) {
    const std::string home = freshDir();
    UserStore::open(home, "secret", iterations);
    UserStore::addUser(home, "other", "other-pw", iterations);
    return home;
}

struct ServingNode {
    ServingNode(NodeOptions options, const std::string& home) : node(options, UserStore::open(home, "")) {
        node.listen();
        runner = std::thread([this] { drained = node.run(10000); });
    }
    ~ServingNode() {
        node.stop();
        runner.join();
        EXPECT_TRUE(drained);
    }
    Node node;
    std::thread runner;
    bool drained = false;
};

std::string keyOf(const std::string& home) {
    std::string key = fileText(home + "/users.admin-key");
    if (!key.empty() && key.back() == '\n') key.pop_back();
    return key;
}

// "" when `user` logs in from 127.0.0.1 and gets 1 + 1 back within
// `connectMs`, else the error, without the client's prefix.
std::string loginError(int port, const std::string& user, const std::string& password, int connectMs = 10000) {
    try {
        ClientOptions options;
        options.connectTimeoutMs = connectMs;
        options.readTimeoutMs = 10000;
        auto client = Client::connect("127.0.0.1", port, user, password, options);
        return client->runScript("1 + 1", {}, {})->getInt() == 2 ? "" : "wrong answer";
    } catch (const std::exception& e) {
        const std::string text = e.what(), prefix = "remote node 127.0.0.1:" + std::to_string(port) + ": ";
        return text.compare(0, prefix.size(), prefix) == 0 ? text.substr(prefix.size()) : text;
    }
}

// The node's answer to a login on `fd`: "value", "error:<text>" or "closed".
std::string loginAnswer(int fd) {
    try {
        char mark = 0;
        do {
            wire::recvExact(fd, &mark, 1, 30000);
        } while (mark == ANSWER_KEEPALIVE);
        wire::ChunkInputStream in(fd, 30000);
        char status = 0;
        if (mark != ANSWER_START || in.readChar(status) != OK) return in.closed() ? "closed" : "bad answer";
        if (status != ANSWER_ERROR) return "value";
        std::string text;
        in.readText(text);
        return "error:" + text;
    } catch (const wire::WireError& e) {
        return e.kind() == wire::WireError::CLOSED ? "closed" : std::string("wire:") + e.what();
    }
}

std::string guessFrom(const std::string& source, int port, const std::string& user, const std::string& password) {
    const int fd = connectFrom(source, port, true);
    if (fd < 0) return "no connection";
    sendLogin(fd, user, password);
    std::string text = loginAnswer(fd);
    ::close(fd);
    return text;
}

// Waits for `done`, a minute at most (a bound on a hang).
template <class Done>
bool within(Done done) {
    for (const auto until = Clock::now() + std::chrono::minutes(1); Clock::now() < until;) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return done();
}

}  // namespace

// Guessers on admin from 127.0.0.1, the operator's own address, lock admin
// there: the right password is refused, and after `tervane-node user unlock
// admin` the guesses lock it again. The operator key gets admin in each
// time, while the guesses go on.
TEST(NodeOperator, TheOperatorKeyGetsAdminInWhileGuessersOnItsAddressLockItOut) {
    testing::internal::CaptureStderr();
    const std::string home = operatorHome();
    NodeOptions options;
    options.port = 0;
    options.loginDelayMs = 20;
    options.maxLoginDelayMs = 100;
    options.loginLockFailures = 5;
    options.loginLockMs = 600000;
    ServingNode serving(options, home);
    const int port = serving.node.port();
    const std::string key = keyOf(home);
    const std::string lockedText = "Logins as admin from this address are locked after too many failed attempts.";
    std::atomic<bool> done{false};
    std::atomic<int> locked{0};
    std::vector<std::thread> guessers;
    for (int i = 0; i < 16; ++i) {
        guessers.emplace_back([&, i] {
            for (int round = 0; round < 2000 && !done; ++round) {
                if (guessFrom("127.0.0.1", port, "admin", "guess" + std::to_string(i * 10000 + round)) ==
                    "error:" + lockedText)
                    ++locked;
            }
        });
    }
    ASSERT_TRUE(within([&] { return locked.load() > 16; }));
    for (bool unlocked : {false, true}) {
        if (unlocked) UserStore::requestUnlock(home, "admin");
        const int before = locked;
        if (!unlocked) {
            EXPECT_EQ(loginError(port, "admin", "secret"), lockedText);
        }
        for (int i = 0; i < 6; ++i) {
            const auto start = Clock::now();
            EXPECT_EQ(loginError(port, "admin", key, options.loginTimeoutMs), "") << unlocked << " " << i;
            EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(options.loginTimeoutMs));
        }
        if (!unlocked) {
            EXPECT_EQ(loginError(port, "admin", "secret"), lockedText);
        }
        // The guesses went on all along, locked out.
        EXPECT_TRUE(within([&] { return locked.load() > before + 16; })) << unlocked;
    }
    done = true;
    for (auto& t : guessers) t.join();
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("admin logs in with the operator key from 127.0.0.1."), std::string::npos) << log;
}

// The key is admin's alone and the node's alone: 64 hex digits in a file of
// the node's user only, no script's to read, no login of another user or of
// a node started later. Through Node::serve as through the port.
TEST(NodeOperator, TheOperatorKeyIsAdminsAloneAndEndsWithItsNode) {
    const std::string home = operatorHome();
    const std::string path = home + "/users.admin-key";
    NodeOptions options;
    options.port = 0;
    options.loginDelayMs = 1;
    options.maxLoginDelayMs = 5;
    std::string oldKey;
    {
        ServingNode serving(options, home);
        const int port = serving.node.port();
        const std::string key = keyOf(home);
        oldKey = key;
        ASSERT_EQ(key.size(), 64u);
        EXPECT_EQ(key.find_first_not_of("0123456789abcdef"), std::string::npos);
        struct stat info {};
        ASSERT_EQ(::stat(path.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0600u);
        struct Case {
            std::string user, password, error;
        };
        const Case cases[] = {
            {"admin", key, ""},
            {"other", key, LOGIN_REFUSED},
            {"admin", key.substr(0, 63), LOGIN_REFUSED},
            {"admin", key + "0", LOGIN_REFUSED},
            {"other", "other-pw", ""},
        };
        for (const Case& c : cases) EXPECT_EQ(loginError(port, c.user, c.password), c.error) << c.user << " " << c.password;
        // No script reads it, admin's included.
        ClientOptions clientOptions;
        auto admin = Client::connect("127.0.0.1", port, "admin", key, clientOptions);
        for (const std::string& script : {"loadText(\"" + path + "\")", "saveTextFile(\"x\", \"" + path + "\")"}) {
            std::string error;
            try {
                admin->runScript(script, {}, {});
            } catch (const std::exception& e) {
                error = e.what();
            }
            EXPECT_NE(error.find("users file cannot be read or written by a script"), std::string::npos)
                << script << ": " << error;
        }
        EXPECT_EQ(keyOf(home), key);
        // Served on the calling thread, from an address the node never saw.
        int pair[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
        std::thread server([&] { serving.node.serve(pair[1], "127.0.0.77:1"); });
        const std::string bytes = frame(loginBody("admin", key));
        ::send(pair[0], bytes.data(), bytes.size(), MSG_NOSIGNAL);
        EXPECT_EQ(loginAnswer(pair[0]), "value");
        ::shutdown(pair[0], SHUT_RDWR);
        server.join();
        ::close(pair[0]);
    }
    EXPECT_NE(::access(path.c_str(), F_OK), 0);
    ServingNode next(options, home);
    EXPECT_NE(keyOf(home), oldKey);
    EXPECT_EQ(loginError(next.node.port(), "admin", oldKey), LOGIN_REFUSED);
    EXPECT_EQ(loginError(next.node.port(), "admin", keyOf(home)), "");
}

// 512 guessers at random names over 253 new addresses on a fresh node take
// turns with each other: each address is checked once in a long round of
// them. A client of an address that logged in before does not wait for that
// round: every one of its logins gets in, though the node's deadline is a
// small part of the round. The password checks are slow here (100,000
// rounds), the deadline twenty times one of them: the test asks the same of
// a fast machine as of a slow one.
TEST(NodeOperator, AnAddressThatLoggedInBeforeKeepsItsTurnAmongManyNewGuessers) {
    rlimit files{};
    ::getrlimit(RLIMIT_NOFILE, &files);
    if (files.rlim_cur < 4096 && files.rlim_max > files.rlim_cur) {
        files.rlim_cur = std::min<rlim_t>(files.rlim_max, 4096);
        ::setrlimit(RLIMIT_NOFILE, &files);
    }
    if (files.rlim_cur < 2048) GTEST_SKIP() << "too few descriptors for 512 guessers";
    const std::string home = operatorHome(100000);
    auto users = UserStore::open(home, "");
    const auto timed = Clock::now();
    users->verify("admin", "not the password");
    const auto check = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - timed);
    NodeOptions options;
    options.port = 0;
    options.loginTimeoutMs = static_cast<int>(std::min<long long>(20000, std::max<long long>(500, 20 * check.count())));
    ServingNode serving(options, home);
    const int port = serving.node.port();
    ASSERT_EQ(loginError(port, "admin", "secret", 10 * options.loginTimeoutMs), "");
    // Guessers at random names, each from the next of 127.0.0.2 .. 127.0.0.254.
    LoginFlood guessers([](int n) { return "127.0.0." + std::to_string(2 + n % 253); }, port, 512, true, 20000, 11);
    // Once they are all in, and the first of their checks answered.
    ASSERT_TRUE(within([&] { return guessers.opened() >= 512 && guessers.answered() > 0; }));
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(loginError(port, i % 2 ? "other" : "admin", i % 2 ? "other-pw" : "secret", 10 * options.loginTimeoutMs),
                  "")
            << i;
    guessers.stop();
}
