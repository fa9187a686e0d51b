// Remote nodes: the memory of the node as a whole. A request's budget counts
// each value once; a finished request gives its memory back; what the
// sessions keep counts for the node until they close, what shared tables
// and stream engines hold until they go; the node refuses a
// request, with a text, before the process runs out, also under an
// address-space limit (a tervane-node of its own, started with one).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>
#include <vector>

#include "krv/memory_budget.h"
#include "krv/remote.h"
#include "krv/scalar.h"
#include "remote/remote_test_support.h"

using namespace krv;
using namespace krv::remote;
using krvtest::freshDir;
using krvtest::InProcessNode;
using Clock = std::chrono::steady_clock;

namespace {

constexpr uint64_t MEGA = uint64_t(1) << 20;
const std::string NODE_FULL_TEXT = "The request was stopped: the node as a whole is at its memory limit; try again later.";

// The bound of a call, on a hang only (large requests take seconds in a
// sanitized or unoptimized build on a busy machine).
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__) || !defined(NDEBUG)
constexpr int BOUND_MS = 600000;
#else
constexpr int BOUND_MS = 60000;
#endif
// A sanitizer holds freed memory back for a while and maps terabytes of
// shadow memory: the resident and address-space figures are not the node's.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool SANITIZED = true;
#else
constexpr bool SANITIZED = false;
#endif

std::shared_ptr<Client> connectAdmin(int port) {
    ClientOptions options;
    options.readTimeoutMs = BOUND_MS;
    options.connectTimeoutMs = 30000;
    return Client::connect("127.0.0.1", port, "admin", "secret", options);
}

// The value of `script` as text, or the node's error without the client's prefix.
std::string answerOf(Client& client, const std::string& script) {
    try {
        return client.runScript(script, {}, {})->getString();
    } catch (const std::exception& e) {
        const std::string text = e.what();
        const std::string prefix = "remote node " + client.address() + ": ";
        return "error: " + (text.compare(0, prefix.size(), prefix) == 0 ? text.substr(prefix.size()) : text);
    }
}

// Resident bytes of the process `pid` (0: this one).
uint64_t residentOf(pid_t pid = 0) {
    std::ifstream in(pid == 0 ? std::string("/proc/self/statm") : "/proc/" + std::to_string(pid) + "/statm");
    uint64_t size = 0, resident = 0;
    in >> size >> resident;
    return resident * static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
}

// tervane-node in a process of its own, its address space limited to `cap`
// bytes, with two query workers whatever the machine.
class CappedNode {
public:
    CappedNode(uint64_t cap, const std::vector<std::string>& flags) {
        const std::string home = freshDir();
        std::vector<std::string> args{KRV_NODE_PROGRAM, "--port", "0", "--home", home};
        args.insert(args.end(), flags.begin(), flags.end());
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(&a[0]);
        argv.push_back(nullptr);
        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0) return;
        ::setenv("TERVANE_ADMIN_PASSWORD", "secret", 1);
        ::setenv("TERVANE_WORKER_NUM", "2", 1);
        const rlimit limit{cap, cap};
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(out[1], STDOUT_FILENO);
            ::setrlimit(RLIMIT_AS, &limit);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        ::unsetenv("TERVANE_ADMIN_PASSWORD");
        ::unsetenv("TERVANE_WORKER_NUM");
        ::close(out[1]);
        // "listening on 127.0.0.1:PORT", within a minute.
        std::string line;
        const auto until = Clock::now() + std::chrono::seconds(60);
        while (line.find('\n') == std::string::npos && Clock::now() < until) {
            pollfd p{out[0], POLLIN, 0};
            if (::poll(&p, 1, 1000) <= 0) continue;
            char buffer[256];
            const ssize_t n = ::read(out[0], buffer, sizeof(buffer));
            if (n <= 0) break;
            line.append(buffer, static_cast<size_t>(n));
        }
        ::close(out[0]);
        const size_t colon = line.rfind(':');
        if (line.compare(0, 23, "listening on 127.0.0.1:") == 0 && colon != std::string::npos)
            port_ = std::atoi(line.c_str() + colon + 1);
    }
    ~CappedNode() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
    int port() const { return port_; }
    pid_t pid() const { return pid_; }
    bool alive() const {
        int status = 0;
        return pid_ > 0 && ::waitpid(pid_, &status, WNOHANG) == 0;
    }

private:
    pid_t pid_ = -1;
    int port_ = 0;
};

}  // namespace

// A value a call makes is the name's own without a copy: each result below
// takes 38 MiB, and counted twice it would pass the budget of 64 MiB. A
// vector grown from small blocks counts in as it counts out: after many
// small vectors come and go, a large one is refused as it was before them.
// A value that something else holds is still copied.
TEST(NodeMemoryTotal, ABudgetCountsEachValueOnce) {
    InProcessNode node(64 * MEGA, 0);
    auto client = connectAdmin(node.port());
    const std::string refused = "error: The request was stopped: it ran past its memory budget of 64 MiB.";
    struct Case {
        std::string script, answer;
    };
    const Case cases[] = {
        {"x = rand(1.0, 5000000); size(x)", "5000000"},
        {"x = til(10000000); x[9999999]", "9999999"},
        {"x = take(2.5, 5000000); sum(x)", "12500000"},
        {"def f() { return rand(1.0, 5000000) }; x = f(); size(x)", "5000000"},
        // 32 MiB made from a temporary of 16 MiB: room left for what the
        // request allocates besides (every allocation counts in a node).
        {"def g(n) { return 1.0 + til(n) }; x = g(4000000); x[0]", "1"},
        {"x = 0; for (i in 0:200000) { v = til(1000) }; size(til(30000000))", refused},
        {"tup = [til(3), til(4)]; e = first(tup); e[0] = 100; e = last(tup); e[0] = 100; [tup[0][0], tup[1][0]]",
         "[0,0]"},
    };
    for (const Case& c : cases) EXPECT_EQ(answerOf(*client, c.script), c.answer) << c.script;
}

// After a large request, answered or refused, the process holds about what
// it held before it (the blocks its threads kept for reuse, the allocator's
// free pages, given back); the connection stays open and goes on.
TEST(NodeMemoryTotal, AFinishedRequestGivesItsMemoryBack) {
    if (SANITIZED) GTEST_SKIP() << "a sanitizer keeps freed memory";
    InProcessNode node(384 * MEGA, 0);
    auto client = connectAdmin(node.port());
    ASSERT_EQ(answerOf(*client, "1 + 1"), "2");
    struct Case {
        std::string script, answer;
    };
    const Case cases[] = {
        // 229 MiB, summed on the query workers.
        {"sum(rand(1.0, 30000000) > 2.0)", "0"},
        {"def f() { x = rand(1.0, 30000000); y = x + 1.0; return size(y * 2.0) }; f()",
         "error: The request was stopped: it ran past its memory budget of 384 MiB."},
        {"def g() { t = table(rand(1000, 10000000) as k, rand(1.0, 10000000) as v); "
         "return size(select sum(v) from t group by k) }; g()",
         "1000"},
    };
    for (const Case& c : cases) {
        const uint64_t before = residentOf();
        EXPECT_EQ(answerOf(*client, c.script), c.answer) << c.script;
        EXPECT_LT(residentOf(), before + 48 * MEGA) << c.script;
    }
    EXPECT_EQ(answerOf(*client, "1 + 1"), "2");
}

// What a session keeps counts for the node: the sessions that keep 76 MiB
// each fill a node of 256 MiB, and the next one is refused with the node's
// text though its own budget has no limit; a session that closes gives its
// part back, and the next one fits.
TEST(NodeMemoryTotal, WhatSessionsKeepCountsUntilTheyClose) {
    InProcessNode node(0, 256 * MEGA);
    std::vector<std::shared_ptr<Client>> sessions;
    std::vector<std::string> answers;
    for (int i = 0; i < 4; ++i) {
        sessions.push_back(connectAdmin(node.port()));
        answers.push_back(answerOf(*sessions.back(), "x = rand(1.0, 10000000); size(x)"));
    }
    EXPECT_EQ(answers, (std::vector<std::string>{"10000000", "10000000", "10000000", "error: " + NODE_FULL_TEXT}));
    // A request that frees memory needs none.
    EXPECT_EQ(answerOf(*sessions[3], "1 + 1"), "2");
    EXPECT_EQ(answerOf(*sessions[0], "x = 0; 1"), "1");
    EXPECT_EQ(answerOf(*sessions[3], "x = rand(1.0, 10000000); size(x)"), "10000000");
    sessions[1]->close();
    sessions[1] = connectAdmin(node.port());
    // The node learns of the close when the connection's thread ends.
    std::string answer;
    for (int i = 0; i < 200; ++i) {
        answer = answerOf(*sessions[1], "x = rand(1.0, 10000000); size(x)");
        if (answer != "error: " + NODE_FULL_TEXT) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(answer, "10000000");
}

// What the node holds for its users counts for it for as long as it lives,
// after the sessions that fed it closed: a stream engine's state (new keys
// each round) and a shared stream table's rows, each appended to by a new
// connection each round. Once they fill the node, a request that needs
// memory is refused with the node's text; admin still drops the engine and
// undefines the table, and the room is back.
TEST(NodeMemoryTotal, WhatSharedObjectsHoldCountsAfterTheirSessionsClose) {
    // A sanitized build adds keys and rows some tens of times slower: there
    // the limit and what each round adds are a quarter of the size, and the
    // limit is passed in as many rounds.
    const long long scale = SANITIZED ? 4 : 1;
    // 128 MiB above what the process already holds for users: tests run
    // before this one in the same process may have left shared tables.
    InProcessNode node(0, 128 * MEGA / scale + static_cast<uint64_t>(heldMemory()));
    {
        auto admin = connectAdmin(node.port());
        answerOf(*admin, "dropStreamEngine(\"held_cs\")");  // (left by a failed run)
        answerOf(*admin, "undef(\"held_st\", 14)");
        ASSERT_EQ(answerOf(*admin, "createCrossSectionalEngine(\"held_cs\", <sum(v)>, "
                                   "table(take(long(0), 0) as k, take(0.0, 0) as v), "
                                   "table(take(timestamp(0), 0) as time, take(0.0, 0) as total), \"k\"); "
                                   "share(streamTable(1:0, [\"k\", \"v\"], [\"LONG\", \"DOUBLE\"]), \"held_st\"); 1"),
                  "1");
    }
    struct Holder {
        std::string round;    // %1 is the round's number
        std::string release;  // admin's
    };
    // 200,000 new keys (about 22 MB of state), a million rows (16 MB), a round.
    const std::string keys = std::to_string(200000 / scale), rows = std::to_string(1000000 / scale);
    const Holder holders[] = {
        {"appendMsg(\"held_cs\", table(long(%1 * " + keys + " + til(" + keys + ")) as k, take(1.0, " + keys +
             ") as v)); 1",
         "dropStreamEngine(\"held_cs\")"},
        {"tableInsert(objByName(\"held_st\"), table(long(til(" + rows + ")) as k, take(1.0, " + rows + ") as v)); 1",
         "undef(\"held_st\", 14)"},
    };
    auto roundScript = [](const Holder& h, int i) {
        std::string script = h.round;
        const size_t at = script.find("%1");
        if (at != std::string::npos) script.replace(at, 2, std::to_string(i));
        return script;
    };
    for (const Holder& h : holders) {
        SCOPED_TRACE(h.round);
        int rounds = 0;
        std::string answer;
        // The cap is passed well within 16 rounds.
        for (int i = 0; i < 16; ++i) {
            const std::string script = roundScript(h, i);
            auto client = connectAdmin(node.port());
            answer = answerOf(*client, script);
            client->close();
            ASSERT_TRUE(node.idleSoon());
            if (answer != "1") break;
            ++rounds;
        }
        EXPECT_GE(rounds, 2);
        EXPECT_EQ(answer, "error: " + NODE_FULL_TEXT);
        auto admin = connectAdmin(node.port());
        EXPECT_EQ(answerOf(*admin, roundScript(h, 99)), "error: " + NODE_FULL_TEXT);
        EXPECT_EQ(answerOf(*admin, h.release + "; 1"), "1");
        const std::string large = std::to_string(8000000 / scale);  // 64 MB
        EXPECT_EQ(answerOf(*admin, "size(rand(1.0, " + large + "))"), large);
    }
}

// A node under an address-space limit of 3 GiB, ten sessions: each runs a
// request of 229 MiB in turn, and the process holds little once they are
// answered; then all ten at once, more than the limit allows: each is
// answered or refused with the node's text, the node goes on, every session
// answers, and a new login gets in. Sessions that keep 229 MiB a value fill
// the node the same way; once they close, a large request fits again.
TEST(NodeMemoryTotal, TenSessionsUnderAnAddressSpaceLimit) {
    if (SANITIZED) GTEST_SKIP() << "a sanitizer's shadow memory needs more address space than any limit here";
    CappedNode node(uint64_t(3) << 30, {"--max-request-memory", std::to_string(384 * MEGA)});
    ASSERT_GT(node.port(), 0);
    const std::string large = "sum(rand(1.0, 30000000) > 2.0)";
    std::vector<std::shared_ptr<Client>> sessions;
    for (int i = 0; i < 10; ++i) {
        sessions.push_back(connectAdmin(node.port()));
        EXPECT_EQ(answerOf(*sessions.back(), large), "0") << i;
    }
    EXPECT_LT(residentOf(node.pid()), 256 * MEGA);

    std::vector<std::string> answers(sessions.size());
    std::vector<std::thread> calls;
    for (size_t i = 0; i < sessions.size(); ++i)
        calls.emplace_back([&, i] { answers[i] = answerOf(*sessions[i], large); });
    for (std::thread& t : calls) t.join();
    int answered = 0;
    for (const std::string& a : answers) {
        EXPECT_TRUE(a == "0" || a == "error: " + NODE_FULL_TEXT) << a;
        answered += a == "0";
    }
    EXPECT_GE(answered, 1);
    EXPECT_LT(answered, 10);
    for (auto& s : sessions) EXPECT_EQ(answerOf(*s, "1 + 1"), "2");
    EXPECT_EQ(answerOf(*connectAdmin(node.port()), "1 + 1"), "2");

    // Two values a session: the connections' threads take little of the
    // limit, and ten values may fit.
    std::vector<std::string> kept;
    for (const std::string name : {"x", "y"})
        for (auto& s : sessions) kept.push_back(answerOf(*s, name + " = rand(1.0, 30000000); size(" + name + ")"));
    EXPECT_EQ(kept.front(), "30000000");
    EXPECT_EQ(kept.back(), "error: " + NODE_FULL_TEXT);
    for (const std::string& k : kept) EXPECT_TRUE(k == "30000000" || k == "error: " + NODE_FULL_TEXT) << k;
    for (auto& s : sessions) s->close();
    sessions.clear();
    std::string answer;
    for (int i = 0; i < 200; ++i) {
        answer = answerOf(*connectAdmin(node.port()), large);
        if (answer != "error: " + NODE_FULL_TEXT) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(answer, "0");
    EXPECT_TRUE(node.alive());
}
