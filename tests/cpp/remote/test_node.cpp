// Remote nodes: the user file, the framing and login of a node's connection
// (raw bytes over a socket pair), and the client against a node on loopback.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "krv/exceptions.h"
#include "krv/kalvero_lib.h"
#include "krv/marshal.h"
#include "krv/operator_imp.h"
#include "krv/remote.h"
#include "krv/scalar.h"
#include "remote/wire.h"
#include "remote/remote_test_support.h"

using namespace krv;
using namespace krv::remote;
using krvtest::errorOf;
using krvtest::fileText;
using krvtest::frame;
using krvtest::freshDir;
using krvtest::loginBody;

namespace {

// Short login delays; login and request timeouts no build comes near (the
// tests of those timeouts shorten them).
NodeOptions fastOptions() {
    NodeOptions options;
    options.port = 0;
    options.requestTimeoutMs = 30000;
    options.loginTimeoutMs = 30000;
    options.loginDelayMs = 1;
    options.maxLoginDelayMs = 5;
    options.maxRequestBytes = 4096;
    return options;
}

std::shared_ptr<UserStore> testUsers() {
    static std::shared_ptr<UserStore> users = UserStore::open(freshDir(), "secret", 1000);
    return users;
}

std::string scriptBody(const std::string& script) {
    DataOutputStream out(DataOutputStream::InMemory{}, 64);
    out.writeChar(REQUEST_SCRIPT);
    out.writeText(script);
    out.writeInt(0);
    return std::string(out.getBuffer(), out.size());
}

// One answer read from the raw socket: "value:<text>" or "error:<text>";
// "closed" when the node closed the connection instead. Its half-minute
// limits bound a hang only.
std::string answer(int fd) {
    try {
        for (;;) {
            char mark = 0;
            do {
                wire::recvExact(fd, &mark, 1, 30000);
            } while (mark == ANSWER_KEEPALIVE);
            if (mark != ANSWER_START) return "bad mark";
            wire::ChunkInputStream in(fd, 30000);
            char status = 0;
            if (in.readChar(status) != OK) {
                if (in.aborted()) continue;
                return in.closed() ? "closed" : "bad status";
            }
            if (status == ANSWER_ERROR) {
                std::string text;
                if (in.readText(text) != OK || !in.atEnd()) return "bad error";
                return "error:" + text;
            }
            ConstantSP value;
            if (marshal::read(in, value) != OK) {
                // A value that failed half way is voided; its replacement follows.
                if (in.aborted()) continue;
                return "bad value";
            }
            if (!in.atEnd()) return "bad value";
            return "value:" + value->getString();
        }
    } catch (const wire::WireError& e) {
        return e.kind() == wire::WireError::CLOSED ? "closed" : std::string("wire:") + e.what();
    }
}

// A node connection served on a thread over one end of a socket pair.
struct Served {
    explicit Served(NodeOptions options = fastOptions(), std::shared_ptr<UserStore> users = testUsers())
        : node(options, std::move(users)) {
        int pair[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
        client = pair[0];
        server = std::thread([this, fd = pair[1]] { node.serve(fd, "127.0.0.9:1"); });
    }
    ~Served() {
        ::shutdown(client, SHUT_RDWR);
        server.join();
        ::close(client);
    }
    void send(const std::string& bytes) { wire::sendAll(client, bytes.data(), bytes.size(), 1000); }
    std::string ask(const std::string& body) {
        send(frame(body));
        return answer(client);
    }
    Node node;
    int client = -1;
    std::thread server;
};

}  // namespace

TEST(RemoteUsers, FirstStartNeedsAnAdminPasswordAndKeepsOnlyASaltedHash) {
    const std::string home = freshDir();
    EXPECT_NE(errorOf([&] { UserStore::open(home, "", 1000); }).find("TERVANE_ADMIN_PASSWORD"), std::string::npos);
    EXPECT_NE(::access((home + "/users").c_str(), F_OK), 0);

    auto users = UserStore::open(home, "s3cret-pw", 1000);
    EXPECT_TRUE(users->verify("admin", "s3cret-pw"));
    EXPECT_FALSE(users->verify("admin", "s3cret-pW"));
    EXPECT_FALSE(users->verify("admin", ""));
    EXPECT_FALSE(users->verify("nobody", "s3cret-pw"));
    const std::string text = fileText(home + "/users");
    EXPECT_EQ(text.find("s3cret"), std::string::npos);
    struct stat info;
    ASSERT_EQ(::stat((home + "/users").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    // A later start reads the file; the environment's password no longer matters.
    auto again = UserStore::open(home, "");
    EXPECT_TRUE(again->verify("admin", "s3cret-pw"));
    // Two homes made with the same password have different salts.
    const std::string other = freshDir();
    UserStore::open(other, "s3cret-pw", 1000);
    EXPECT_NE(fileText(other + "/users"), text);

    std::ofstream(home + "/users") << "admin 1000 zz 00\n";
    EXPECT_NE(errorOf([&] { UserStore::open(home, "x"); }).find("damaged at line 1"), std::string::npos);
}

// The longest password a login request carries, with the longest name, is
// one a user may have and log in with, whatever the node's request limit;
// a byte more is refused when added.
TEST(RemoteUsers, TheLongestPasswordALoginCarries) {
    const std::string home = freshDir();
    UserStore::open(home, "secret", 1000);
    const std::string name(MAX_USER_NAME_BYTES, 'n'), password(MAX_PASSWORD_BYTES, 'p');
    EXPECT_EQ(frame(loginBody(name, password)).size(), 8 + MAX_LOGIN_BYTES);
    UserStore::addUser(home, name, password, 1000);
    EXPECT_EQ(errorOf([&] { UserStore::addUser(home, "longer", password + "p", 1000); }),
              "The password must not be longer than 65459 bytes, the most a login request carries.");
    NodeOptions options = fastOptions();
    options.maxRequestBytes = 64;
    Served s(options, UserStore::open(home, ""));
    EXPECT_EQ(s.ask(loginBody(name, password)), "value:64");
}

TEST(RemoteFraming, LoginThenRequestsInOneSession) {
    Served s;
    EXPECT_EQ(s.ask(loginBody("admin", "secret")), "value:4096");
    EXPECT_EQ(s.ask(scriptBody("x = 40; x + 2")), "value:42");
    // Variables persist in the connection's session.
    EXPECT_EQ(s.ask(scriptBody("x + 1")), "value:41");
    EXPECT_EQ(s.ask(scriptBody("undefinedThing + 1")).rfind("error:", 0), 0u);
    // A malformed body is answered; the framing is intact, so the connection goes on.
    EXPECT_EQ(s.ask(std::string("S\xff\xff\xff\x7f", 5)), "error:Malformed request.");
    EXPECT_EQ(s.ask("Z"), "error:Unknown request.");
    EXPECT_EQ(s.ask(scriptBody("x")), "value:40");
    // A result without a serialised form is refused in place of the value.
    EXPECT_EQ(s.ask(scriptBody("def f(a) { return a }; f")).rfind("error:The result cannot be sent", 0), 0u);
    EXPECT_EQ(s.ask(scriptBody("1 + 1")), "value:2");
}

TEST(RemoteFraming, RefusedLoginsAnswerOneTextAndClose) {
    struct Case {
        std::string body;
        std::string expected;
    };
    const Case cases[] = {
        {loginBody("admin", "wrong"), std::string("error:") + LOGIN_REFUSED},
        {loginBody("nobody", "secret"), std::string("error:") + LOGIN_REFUSED},
        {loginBody("", ""), std::string("error:") + LOGIN_REFUSED},
        {loginBody("admin", "secret", 99), "error:Unsupported protocol version 99."},
        {scriptBody("1 + 1"), "error:The connection must log in first."},
    };
    for (const Case& c : cases) {
        Served s;
        EXPECT_EQ(s.ask(c.body), c.expected);
        EXPECT_EQ(answer(s.client), "closed");
    }
}

TEST(RemoteFraming, OversizedStalledAndEmptyRequestsDropTheConnection) {
    {
        Served s;
        ASSERT_EQ(s.ask(loginBody("admin", "secret")), "value:4096");
        uint64_t huge = 1ull << 40;
        s.send(std::string(reinterpret_cast<const char*>(&huge), 8));
        EXPECT_EQ(answer(s.client), "error:The request of 1099511627776 bytes exceeds the node's limit of 4096 bytes.");
        EXPECT_EQ(answer(s.client), "closed");
    }
    {
        Served s;
        ASSERT_EQ(s.ask(loginBody("admin", "secret")), "value:4096");
        s.send(std::string(8, '\0'));
        EXPECT_EQ(answer(s.client), "error:The request is empty.");
    }
    {
        // Half a request, then silence: dropped after the request timeout
        // (well before the answer's wait gives up).
        NodeOptions options = fastOptions();
        options.requestTimeoutMs = 300;
        Served s(options);
        ASSERT_EQ(s.ask(loginBody("admin", "secret")), "value:4096");
        const auto start = std::chrono::steady_clock::now();
        s.send(frame(scriptBody("1 + 1")).substr(0, 12));
        EXPECT_EQ(answer(s.client), "closed");
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
    }
    {
        // A login that never completes is dropped as well.
        NodeOptions options = fastOptions();
        options.loginTimeoutMs = 300;
        Served s(options);
        s.send(frame(loginBody("admin", "secret")).substr(0, 5));
        EXPECT_EQ(answer(s.client), "closed");
    }
}

namespace {

// A script request whose variable v is `levels` deep: tuples of one element
// around an INT, written as bytes (a value that deep cannot be marshalled).
std::string nestedRequest(int levels) {
    DataOutputStream out(DataOutputStream::InMemory{}, 64);
    out.writeChar(REQUEST_SCRIPT);
    out.writeText("size(v)");
    out.writeInt(1);
    out.writeText("v");
    std::string body(out.getBuffer(), out.size());
    for (int i = 1; i < levels; ++i) body += std::string("\x19\x01\x01\x00\x00\x00\x01\x00\x00\x00", 10);
    return body + std::string("\x04\x00\x07\x00\x00\x00", 6);
}

}  // namespace

// Values nest at most 64 levels deep on the wire, both ways; a deeper one is
// refused as such and the connection goes on.
TEST(RemoteFraming, ValuesNestAtMost64LevelsEitherWay) {
    Served s;
    ASSERT_EQ(s.ask(loginBody("admin", "secret")), "value:4096");
    const std::string tooDeep = "nested too deeply (more than 64 levels).";
    // [1] is one level; each [x] around it one more.
    EXPECT_EQ(s.ask(scriptBody("x = [1]; for (i in 0:63) { x = [x] }; x")).rfind("value:", 0), 0u);
    EXPECT_EQ(s.ask(scriptBody("x = [1]; for (i in 0:64) { x = [x] }; x")),
              "error:The result cannot be sent: it is " + tooDeep);
    EXPECT_EQ(s.ask(nestedRequest(64)), "value:1");
    EXPECT_EQ(s.ask(nestedRequest(65)), "error:A value of the request is " + tooDeep);
    EXPECT_EQ(s.ask(scriptBody("1 + 1")), "value:2");
}

// A request has one deadline for the whole of its arrival: a client that
// sends a byte now and then, each well within the timeout, is dropped at it.
TEST(RemoteFraming, ARequestTricklingInIsDroppedAtItsDeadline) {
    NodeOptions options = fastOptions();
    options.requestTimeoutMs = 1000;
    Served s(options);
    ASSERT_EQ(s.ask(loginBody("admin", "secret")), "value:4096");
    // Never sent whole: 40 bytes at most, one every quarter second, ten
    // times the timeout in all.
    const std::string request = frame(scriptBody("1 + 1" + std::string(200, ' ')));
    std::string verdict;
    size_t sent = 0;
    for (; sent < 40 && verdict.empty(); ++sent) {
        try {
            wire::sendAll(s.client, &request[sent], 1, 1000);
        } catch (const wire::WireError& e) {
            verdict = e.kind() == wire::WireError::CLOSED ? "closed" : e.what();
            break;
        }
        if (wire::waitReadable(s.client, 250)) verdict = answer(s.client);
    }
    EXPECT_EQ(verdict, "closed");
    EXPECT_LT(sent, 40u);
}

class RemoteClientTest : public ::testing::Test {
protected:
    void SetUp() override {
        NodeOptions options = fastOptions();
        options.maxRequestBytes = 1 << 20;
        options.maxConnections = 3;
        // Its logins are admin's: none beyond the three.
        options.adminConnections = 0;
        node = std::make_unique<Node>(options, testUsers());
        node->listen();
        runner = std::thread([this] { drained = node->run(30000); });
    }
    void TearDown() override {
        node->stop();
        runner.join();
        EXPECT_TRUE(drained);
    }
    ConstantSP xdb(const std::string& password = "secret") {
        std::vector<ConstantSP> args{new String("127.0.0.1"), new Int(node->port()), new String("admin"),
                                     new String(password)};
        return OperatorImp::xdb(nullptr, args);
    }
    static ConstantSP run(const ConstantSP& handle, std::vector<ConstantSP> rest) {
        rest.insert(rest.begin(), handle);
        return OperatorImp::remoteRun(nullptr, rest);
    }
    std::unique_ptr<Node> node;
    std::thread runner;
    bool drained = false;
};

TEST_F(RemoteClientTest, ScriptsCallsVariablesAndErrors) {
    ConstantSP a = xdb(), b = xdb();
    const std::string prefix = "remote node 127.0.0.1:" + std::to_string(node->port()) + ": ";
    EXPECT_EQ(run(a, {new String("v = 7; v * 6")})->getInt(), 42);
    EXPECT_EQ(errorOf([&] { run(b, {new String("v")}); }).rfind(prefix, 0), 0u);
    EXPECT_EQ(run(a, {new String("add"), new Int(2), new Int(3)})->getInt(), 5);
    ConstantSP runSql = KalveroLib::getBuiltin("runSQL");
    EXPECT_EQ(run(a, {runSql, new String("v + 1"), new Void()})->getInt(), 8);
    EXPECT_EQ(errorOf([&] { run(a, {new String("1 +")}); }).rfind(prefix, 0), 0u);
    // Values without bytes are refused before anything is sent.
    EXPECT_NE(errorOf([&] { run(a, {new String("add"), runSql, new Int(1)}); }).find("cannot be sent"),
              std::string::npos);
    EXPECT_EQ(run(a, {new String("v")})->getInt(), 7);
    // A request above the node's limit is refused with both sizes.
    std::string big(2 << 20, 'x');
    EXPECT_NE(errorOf([&] { run(a, {new String("size"), new String(big)}); }).find("exceeds the node's limit"),
              std::string::npos);
    EXPECT_EQ(errorOf([&] { run(new Int(1), {new String("1")}); }),
              "remoteRun: the first argument must be the handle of a remote node (xdb).");
}

// A client refuses to send a value nested deeper than the wire carries.
TEST_F(RemoteClientTest, AValueTooDeepIsNotSent) {
    ConstantSP value = new Int(1);
    for (int i = 1; i < 65; ++i) {
        VectorSP tuple = Util::createVector(DT_ANY, 1);
        tuple->set(0, value);
        value = tuple;
    }
    EXPECT_EQ(errorOf([&] { run(xdb(), {new String("size"), value}); }),
              "remoteRun: argument 3 cannot be sent to a remote node: it is nested too deeply (more than 64 levels).");
}

TEST_F(RemoteClientTest, RefusalsAndUnreachableNodes) {
    const std::string prefix = "remote node 127.0.0.1:" + std::to_string(node->port()) + ": ";
    EXPECT_EQ(errorOf([&] { xdb("wrong"); }), prefix + LOGIN_REFUSED);
    // Nothing listens on port 1 of loopback.
    std::vector<ConstantSP> args{new String("127.0.0.1"), new Int(1), new String("admin"), new String("x")};
    EXPECT_EQ(errorOf([&] { OperatorImp::xdb(nullptr, args); }).rfind("remote node 127.0.0.1:1: can't connect", 0), 0u);
    // At most three connections at a time.
    ConstantSP c1 = xdb(), c2 = xdb(), c3 = xdb();
    EXPECT_NE(errorOf([&] { xdb(); }).find("serves at most 3 connections"), std::string::npos);
    c1 = ConstantSP();
    // Once the node saw the first one close (a minute bounds a hang).
    for (const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
         node->activeConnections() >= 3 && std::chrono::steady_clock::now() < until;)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(run(xdb(), {new String("1 + 1")})->getInt(), 2);
}

// A stopping node tells its clients so: the call it stops, and the next
// call of a client that was idle. Their later calls fail.
TEST_F(RemoteClientTest, AStoppingNodeTellsItsClients) {
    ConstantSP a = xdb(), idle = xdb();
    // The script writes a file as it starts, and the stop comes once it is
    // there: while the script sleeps.
    const std::string started = freshDir() + "/started";
    std::thread stopper([this, started] {
        for (const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
             ::access(started.c_str(), F_OK) != 0 && std::chrono::steady_clock::now() < until;)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        node->stop();
    });
    const std::string prefix = "remote node 127.0.0.1:" + std::to_string(node->port()) + ": ";
    EXPECT_EQ(errorOf([&] { run(a, {new String("saveTextFile(\"1\", \"" + started + "\"); sleep(30000); 1")}); }),
              prefix + "The node is stopping.");
    stopper.join();
    // Once the node let go of its connections (a minute bounds a hang).
    for (const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
         node->activeConnections() > 0 && std::chrono::steady_clock::now() < until;)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(errorOf([&] { run(idle, {new String("1")}); }), prefix + "The node is stopping.");
    for (const ConstantSP& handle : {a, idle}) {
        EXPECT_NE(errorOf([&] { run(handle, {new String("1")}); }).find("closed"), std::string::npos);
    }
}

// Connecting and logging in share the one deadline, and a login past it
// says so. The connection itself takes a second: a listening socket whose
// queue is full drops the client's first SYN, and the kernel sends the next
// one a second later, once the queue has room. Then nothing answers.
TEST(RemoteClient, ConnectingAndLoggingInShareOneDeadline) {
    auto overflows = [] {
        std::ifstream netstat("/proc/net/netstat");
        std::string names, values;
        while (std::getline(netstat, names) && std::getline(netstat, values)) {
            if (names.rfind("TcpExt:", 0) != 0) continue;
            std::istringstream n(names), v(values);
            for (std::string name, value; n >> name && v >> value;) {
                if (name == "ListenOverflows") return std::stoll(value);
            }
        }
        return -1LL;
    };
    auto loopback = [](int port) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return address;
    };
    int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = loopback(0);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    ASSERT_EQ(::listen(listener, 0), 0);
    socklen_t length = sizeof(address);
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    const int port = ntohs(address.sin_port);
    // The one place of the listening queue taken.
    int filler = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(::connect(filler, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    const long long before = overflows();
    ASSERT_GE(before, 0);
    int accepted = -1;
    std::thread listening([&] {
        // Once the client's SYN was dropped (a minute bounds a hang), the queue gets room.
        for (const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
             overflows() <= before && std::chrono::steady_clock::now() < until;)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        accepted = ::accept(listener, nullptr, nullptr);
    });
    ClientOptions options;
    options.connectTimeoutMs = 1500;
    const auto start = std::chrono::steady_clock::now();
    const std::string error = errorOf([&] { Client::connect("127.0.0.1", port, "admin", "secret", options); });
    const auto took = std::chrono::steady_clock::now() - start;
    listening.join();
    EXPECT_EQ(error, "remote node 127.0.0.1:" + std::to_string(port) + ": can't log in: no answer within 1.5 seconds");
    EXPECT_LT(took, std::chrono::milliseconds(2300));
    ::close(accepted);
    ::close(filler);
    ::close(listener);
}
