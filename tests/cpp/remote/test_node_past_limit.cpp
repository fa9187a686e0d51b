// Remote nodes: a request that goes on past the statement timeout in work
// that never looks at the interrupt is answered with the timeout's text,
// never with its result as if nothing had happened. The work here waits
// for a pipe the test writes only once the limit has long passed.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "krv/operator_imp.h"
#include "krv/remote.h"
#include "krv/scalar.h"
#include "remote/remote_test_support.h"

using namespace krv;
using namespace krv::remote;
using krvtest::errorOf;
using krvtest::fileText;
using krvtest::freshDir;

namespace {

constexpr int LIMIT_MS = 100;

class NodePastLimitTest : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string home = freshDir();
        UserStore::open(home, "secret", 1000);
        NodeOptions options;
        options.port = 0;
        options.loginDelayMs = 1;
        options.maxLoginDelayMs = 5;
        options.statementTimeoutMs = LIMIT_MS;
        options.keepAliveMs = 50;
        node = std::make_unique<Node>(options, UserStore::open(home, ""));
        node->listen();
        runner = std::thread([this] { drained = node->run(30000); });
    }
    void TearDown() override {
        node->stop();
        runner.join();
        EXPECT_TRUE(drained);
    }
    ConstantSP script(const std::string& text) {
        std::vector<ConstantSP> args{new String("127.0.0.1"), new Int(node->port()), new String("admin"),
                                     new String("secret"), new Double(60)};
        if (!handle) handle = OperatorImp::xdb(nullptr, args);
        std::vector<ConstantSP> rest{handle, new String(text)};
        return OperatorImp::remoteRun(nullptr, rest);
    }
    std::unique_ptr<Node> node;
    std::thread runner;
    bool drained = false;
    ConstantSP handle;
};

}  // namespace

TEST_F(NodePastLimitTest, IsAnsweredWithTheLimitNotItsResult) {
    const std::string dir = freshDir();
    const std::string saved = dir + "/model.bin", pipe = dir + "/model.pipe";
    script("m = dict(\"STRING\", \"ANY\"); m[\"modelName\"] = \"held\"; saveModel(m, \"" + saved + "\")");
    const std::string model = fileText(saved);
    ASSERT_FALSE(model.empty());
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);

    std::string error, value;
    std::thread client([&] { error = errorOf([&] { value = script("loadModel(\"" + pipe + "\")[\"modelName\"]")->getString(); }); });
    // The model comes ten times the limit later: by then the node has long
    // raised the request's interrupt, which reading a pipe never looks at.
    std::this_thread::sleep_for(std::chrono::milliseconds(10 * LIMIT_MS));
    const int fd = ::open(pipe.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, model.data(), model.size()), static_cast<ssize_t>(model.size()));
    ::close(fd);
    client.join();
    EXPECT_EQ(error, "remote node 127.0.0.1:" + std::to_string(node->port()) +
                         ": The request was stopped: it ran longer than the node's limit of 100 milliseconds.")
        << "answered " << value;
    // The session goes on; a request within the limit is answered.
    EXPECT_EQ(script("40 + 2")->getInt(), 42);
}
