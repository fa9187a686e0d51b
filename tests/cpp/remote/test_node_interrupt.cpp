// Remote nodes: a built-in that runs long (a moving window, a sort, a
// generator and a running sum, a join) stops when its request runs past the
// node's statement timeout, when its client gives the call up, and when the
// node stops; the node goes on serving.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "krv/operator_imp.h"
#include "krv/remote.h"
#include "krv/scalar.h"
#include "krv/util.h"
#include "krv/vector.h"
#include "remote/remote_test_support.h"

using namespace krv;
using namespace krv::remote;
using krvtest::errorOf;
using krvtest::freshDir;
using Clock = std::chrono::steady_clock;

namespace {

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Far below what the stopped built-ins take uninterrupted (seconds for the
// shortest here, minutes for most), far above what ending one takes.
constexpr double STOPPED_WITHIN_SECONDS = 15;

// Values of a fixed pseudo-random sequence.
unsigned long long nextRandom(unsigned long long& state) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
}

VectorSP randomDoubles(INDEX n) {
    VectorSP v = Util::createVector(DT_DOUBLE, n);
    double* p = static_cast<double*>(v->getDataArray());
    unsigned long long state = 88172645463325252ULL;
    for (INDEX i = 0; i < n; ++i) p[i] = static_cast<double>(nextRandom(state) >> 11) * 0x1.0p-53;
    return v;
}

VectorSP randomTexts(INDEX n) {
    VectorSP v = Util::createVector(DT_STRING, 0, n);
    unsigned long long state = 2463534242ULL;
    std::vector<std::string> block;
    for (INDEX start = 0; start < n; start += 4096) {
        block.clear();
        for (INDEX i = start; i < std::min<INDEX>(n, start + 4096); ++i) block.push_back(std::to_string(nextRandom(state) % 1000000000));
        v->appendString(block.data(), static_cast<int>(block.size()));
    }
    return v;
}

std::shared_ptr<UserStore> users() {
    static std::shared_ptr<UserStore> made;
    if (!made) {
        const std::string home = freshDir();
        UserStore::open(home, "secret", 1000);
        made = UserStore::open(home, "");
    }
    return made;
}

class NodeInterruptTest : public ::testing::Test {
protected:
    void start(int statementTimeoutMs) {
        NodeOptions options;
        options.port = 0;
        options.loginDelayMs = 1;
        options.maxLoginDelayMs = 5;
        options.statementTimeoutMs = statementTimeoutMs;
        options.maxRequestMemory = 0;  // the long calls take more than a request's default budget
        options.keepAliveMs = 50;
        node = std::make_unique<Node>(options, users());
        node->listen();
        runner = std::thread([this] { drained = node->run(30000); });
    }
    void TearDown() override {
        if (!node) return;
        node->stop();
        runner.join();
        EXPECT_TRUE(drained);
    }
    // A connection whose calls end after `timeoutSeconds` at the latest.
    ConstantSP connect(double timeoutSeconds) {
        std::vector<ConstantSP> args{new String("127.0.0.1"), new Int(node->port()), new String("admin"),
                                     new String("secret"), new Double(timeoutSeconds)};
        return OperatorImp::xdb(nullptr, args);
    }
    static ConstantSP call(const ConstantSP& handle, std::vector<ConstantSP> rest) {
        rest.insert(rest.begin(), handle);
        return OperatorImp::remoteRun(nullptr, rest);
    }
    static ConstantSP script(const ConstantSP& handle, const std::string& text) {
        std::vector<ConstantSP> rest;
        rest.push_back(ConstantSP(new String(text)));
        return call(handle, rest);
    }
    // Whether the node serves `count` connections within STOPPED_WITHIN_SECONDS.
    bool servesSoon(int count) {
        for (const auto until = Clock::now() + std::chrono::duration<double>(STOPPED_WITHIN_SECONDS);
             Clock::now() < until;) {
            if (node->activeConnections() == count) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return node->activeConnections() == count;
    }
    std::unique_ptr<Node> node;
    std::thread runner;
    bool drained = false;
};

// Built-ins given their arguments by the call or made by a script that does
// nothing else long: the moving rank of 20M values, the singular values of a
// 3000 x 3000 matrix, a sort of 5M texts, a generator and the running sum
// of its 25M values (forty times over), a join whose 10^10 pairs are counted before it is
// refused. Sanitized and unoptimized builds, several times slower, give the
// moving rank and the sort a quarter of the rows: the calls still outlast the
// node's limit many times over, and making and carrying the arguments took
// a minute under ThreadSanitizer.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__) || !defined(NDEBUG)
constexpr INDEX ARGUMENT_ROWS_DIVISOR = 4;
#else
constexpr INDEX ARGUMENT_ROWS_DIVISOR = 1;
#endif
struct LongCall {
    const char* name;
    std::vector<ConstantSP> rest;
};

std::vector<LongCall> longCalls() {
    return {
        {"mrank", {new String("mrank"), randomDoubles(20000000 / ARGUMENT_ROWS_DIVISOR), new Bool(true), new Int(1000)}},
        {"svd", {new String("size(svd(reshape(rand(1.0, 9000000), 3000:3000), false, false))")}},
        {"sort", {new String("sort"), randomTexts(5000000 / ARGUMENT_ROWS_DIVISOR)}},
        // Forty in a row: one running sum of 25M values takes a twentieth of
        // a second once the memory it writes was touched before, under the
        // limit; each holds 300 MB at most (its values and their sums).
        {"cumsum", {new String("size(each(def(i) { return cumsum(til(25000000))[0] }, til(40)))")}},
        {"ej", {new String("a = table(take(0, 100000) as k, til(100000) as v); b = table(take(0, 100000) as k, "
                           "til(100000) as w); size(ej(a, b, `k))")}},
    };
}

}  // namespace

TEST_F(NodeInterruptTest, StatementTimeoutStopsLongBuiltInsAndTheNodeGoesOn) {
    start(300);
    ConstantSP handle = connect(120);
    const std::string stopped = "remote node 127.0.0.1:" + std::to_string(node->port()) +
                                ": The request was stopped: it ran longer than the node's limit of 300 milliseconds.";
    for (LongCall& c : longCalls()) {
        // Carrying a call's large argument to the node is not the built-in's
        // time (a fraction of a second optimized, ten seconds and more under
        // ThreadSanitizer on a busy machine): a call that takes the same data
        // and returns at once measures it, and the bound starts after it.
        double carrying = 0;
        if (c.rest.size() > 1) {
            const auto sent = Clock::now();
            EXPECT_EQ(call(handle, {new String("size"), c.rest[1]})->getInt(), c.rest[1]->size()) << c.name;
            carrying = secondsSince(sent);
        }
        const auto started = Clock::now();
        EXPECT_EQ(errorOf([&] { call(handle, c.rest); }), stopped) << c.name;
        EXPECT_LT(secondsSince(started), carrying + STOPPED_WITHIN_SECONDS) << c.name << ", carried in " << carrying << " s";
        // The same connection, its run ended, answers the next request.
        EXPECT_EQ(script(handle, "40 + 2")->getInt(), 42) << c.name;
    }
}

// A call its client gave up (its deadline passed; a Ctrl-C closes the
// connection the same way) stops on the node: the connection's thread ends
// long before the built-in would.
TEST_F(NodeInterruptTest, AGivenUpCallStopsItsBuiltIn) {
    start(0);
    ConstantSP other = connect(120);
    ASSERT_TRUE(servesSoon(1));
    for (LongCall& c : longCalls()) {
        if (std::string(c.name) != "svd" && std::string(c.name) != "ej") continue;  // runs of minutes
        ConstantSP handle = connect(0.5);
        ASSERT_TRUE(servesSoon(2)) << c.name;
        EXPECT_NE(errorOf([&] { call(handle, c.rest); }).find("the call did not end within 0.5 seconds; it was cancelled"),
                  std::string::npos)
            << c.name;
        EXPECT_TRUE(servesSoon(1)) << c.name << ": " << node->activeConnections();
        EXPECT_EQ(script(other, "40 + 2")->getInt(), 42) << c.name;
    }
}

// Stopping the node (what SIGTERM does) stops the built-ins its requests
// run, so that it ends within its wait for them.
TEST_F(NodeInterruptTest, AStoppingNodeStopsTheBuiltInsItRuns) {
    start(0);
    const std::string started = freshDir() + "/started";
    ConstantSP handle = connect(120);
    std::atomic<bool> ended{false};
    std::thread client([&] {
        errorOf([&] {
            script(handle, "a = reshape(rand(1.0, 9000000), 3000:3000); saveTextFile(\"started\", \"" + started +
                           "\"); size(svd(a, false, false))");
        });
        ended = true;
    });
    // Stopped once the request is in its built-in.
    for (const auto until = Clock::now() + std::chrono::seconds(60); ::access(started.c_str(), F_OK) != 0 && Clock::now() < until;)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(::access(started.c_str(), F_OK), 0);
    const auto stopping = Clock::now();
    node->stop();
    runner.join();
    EXPECT_TRUE(drained);
    EXPECT_LT(secondsSince(stopping), STOPPED_WITHIN_SECONDS);
    client.join();
    EXPECT_TRUE(ended);
    node.reset();
}
