// Remote nodes: values whose parts are held many times over. A tuple that
// holds itself twice at each level takes little memory and has 2^61
// leaves: every walk of it (the answer's bytes, comparisons, texts, copies)
// stops with its request, an answer is no larger than the request's memory
// budget, and a client takes no answer larger than it can hold.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "krv/remote.h"
#include "krv/scalar.h"
#include "remote/remote_test_support.h"

using namespace krv;
using namespace krv::remote;
using krvtest::freshDir;

namespace {

// x holds itself twice at each of 61 levels.
const char* const SELF_TWICE = "x = [1]; for (i in 0:60) { x = [x, x] }; ";

struct PartsNode {
    explicit PartsNode(const NodeOptions& given) {
        const std::string home = freshDir();
        UserStore::open(home, "secret", 1000);
        NodeOptions options = given;
        options.port = 0;
        options.loginDelayMs = 1;
        options.maxLoginDelayMs = 5;
        node = std::make_unique<Node>(options, UserStore::open(home, ""));
        node->listen();
        runner = std::thread([this] { drained = node->run(30000); });
    }
    ~PartsNode() {
        node->stop();
        runner.join();
        EXPECT_TRUE(drained) << "a request was still running when the node stopped";
    }
    std::shared_ptr<Client> connect(uint64_t maxAnswerBytes = defaultAnswerBytes()) const {
        ClientOptions options;
        // A watchdog only: each call here ends long before it.
        options.readTimeoutMs = 120000;
        options.maxAnswerBytes = maxAnswerBytes;
        return Client::connect("127.0.0.1", node->port(), "admin", "secret", options);
    }
    std::unique_ptr<Node> node;
    std::thread runner;
    bool drained = false;
};

std::string answerError(const std::shared_ptr<Client>& client, const std::string& script) {
    try {
        client->runScript(script, {}, {});
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

}  // namespace

TEST(NodeSharedParts, EveryWalkStopsAtTheLimit) {
    NodeOptions options;
    options.statementTimeoutMs = 300;
    options.maxRequestMemory = 0;
    options.maxNodeMemory = 0;
    PartsNode node(options);
    auto client = node.connect();
    const std::string stopped = "The request was stopped: it ran longer than the node's limit of 300 milliseconds.";
    // y is equal to x, and no part of it is one of x's.
    const std::string both = std::string(SELF_TWICE) + "y = [2 - 1]; for (i in 0:60) { y = [y, y] }; ";
    const std::vector<std::string> walks = {
        "eqObj(x, y)",        // a comparison
        "writeLog(x)",        // the value's text
        "toStdJson(x)",       //
        "deepCopy(x)",        // a copy
        "objectChecksum(x)",  // its bytes, in memory
    };
    const std::string prefix = "remote node 127.0.0.1:" + std::to_string(node.node->port()) + ": ";
    for (const std::string& walk : walks) {
        SCOPED_TRACE(walk);
        EXPECT_EQ(answerError(client, both + walk), prefix + stopped);
        // The connection goes on.
        EXPECT_EQ(client->runScript("1 + 1", {}, {})->getInt(), 2);
    }
}

TEST(NodeSharedParts, AnObjectEqualsItselfAtOnce) {
    NodeOptions options;
    options.statementTimeoutMs = 300;
    PartsNode node(options);
    auto client = node.connect();
    for (const char* script : {"eqObj(x, x)", "eqObj(x[0], x[1])"}) {
        SCOPED_TRACE(script);
        EXPECT_TRUE(client->runScript(std::string(SELF_TWICE) + script, {}, {})->getBool());
    }
    EXPECT_FALSE(client->runScript(std::string(SELF_TWICE) + "eqObj(x, x[0])", {}, {})->getBool());
}

TEST(NodeSharedParts, AnAnswerIsNoLargerThanTheRequestsMemoryBudget) {
    NodeOptions options;
    options.maxRequestMemory = uint64_t(8) << 20;
    PartsNode node(options);
    auto client = node.connect();
    const std::string prefix = "remote node 127.0.0.1:" + std::to_string(node.node->port()) + ": ";
    EXPECT_EQ(answerError(client, std::string(SELF_TWICE) + "x"),
              prefix + "The request was stopped: its answer ran past its memory budget of 8 MiB.");
    // The connection goes on, and an answer within the budget comes whole.
    EXPECT_EQ(client->runScript("size(til(1000000))", {}, {})->getInt(), 1000000);
    const ConstantSP values = client->runScript("til(1000000)", {}, {});
    ASSERT_EQ(values->size(), 1000000);
    EXPECT_EQ(values->getLong(999999), 999999);
    EXPECT_EQ(client->runScript("1 + 1", {}, {})->getInt(), 2);
}

TEST(NodeSharedParts, AWriteWhoseAnswerIsTooLargeSaysItsRowsWereTaken) {
    // A table larger than the budget, made where nothing is bounded (the
    // nodes of a process share their shared tables), with room for more rows.
    NodeOptions unbounded;
    unbounded.maxRequestMemory = 0;
    unbounded.maxNodeMemory = 0;
    PartsNode maker(unbounded);
    auto setup = maker.connect();
    setup->runScript("share(streamTable(3000010:0, [\"a\"], [\"INT\"]), \"sp_big\"); "
                     "append!(sp_big, table(til(3000000) as a)); 0",
                     {}, {});
    NodeOptions options;
    options.maxRequestMemory = uint64_t(8) << 20;
    PartsNode node(options);
    auto client = node.connect();
    // append! answers with its table: 12 MB of bytes.
    EXPECT_EQ(answerError(client, "append!(sp_big, table([7] as a))"),
              "remote node 127.0.0.1:" + std::to_string(node.node->port()) +
                  ": The request's writes were applied, but its answer ran past its memory budget of 8 MiB and "
                  "was not sent.");
    EXPECT_EQ(setup->runScript("exec count(*) from sp_big", {}, {})->getLong(), 3000001);
    EXPECT_EQ(client->runScript("1 + 1", {}, {})->getInt(), 2);
    setup->runScript("undef(\"sp_big\", 14); 0", {}, {});
}

TEST(NodeSharedParts, AClientTakesNoAnswerLargerThanItsLimit) {
    // A node that bounds nothing: the client's limit holds the answer.
    NodeOptions options;
    options.maxRequestMemory = 0;
    options.maxNodeMemory = 0;
    PartsNode node(options);
    const std::string prefix = "remote node 127.0.0.1:" + std::to_string(node.node->port()) + ": ";
    const std::string tooLarge = prefix +
                                 "the answer is larger than this client takes (1 MiB); it was cancelled on the "
                                 "node and the connection closed";
    for (const std::string& script : {std::string(SELF_TWICE) + "x", std::string("til(1000000)")}) {
        SCOPED_TRACE(script);
        auto client = node.connect(uint64_t(1) << 20);
        EXPECT_EQ(answerError(client, script), tooLarge);
        EXPECT_NE(answerError(client, "1 + 1").find("the connection is closed (" + tooLarge.substr(prefix.size())),
                  std::string::npos);
    }
    // Within the limit an answer comes whole; the node stopped the refused
    // ones (it stops at the end of the test with nothing running).
    auto client = node.connect(uint64_t(1) << 20);
    EXPECT_EQ(client->runScript("til(100000)", {}, {})->size(), 100000);
}
