// A node for the tests of what its users may do (statement timeouts, files,
// others' objects): admin, bob and carol, a home of their own.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "krv/operator_imp.h"
#include "krv/remote.h"
#include "krv/scalar.h"
#include "remote/remote_test_support.h"

namespace krvtest {

using namespace krv;
using namespace krv::remote;
inline double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Far below the half minute the shortest of the stopped runs below would
// take, far above what ending one takes on any build.
constexpr double STOPPED_WITHIN_SECONDS = 15;

inline std::shared_ptr<UserStore> limitUsers(std::string& home) {
    static std::string made;
    static std::shared_ptr<UserStore> users;
    if (!users) {
        made = freshDir();
        UserStore::open(made, "secret", 1000);
        UserStore::addUser(made, "bob", "bob-pw", 1000);
        UserStore::addUser(made, "carol", "carol-pw", 1000);
        users = UserStore::open(made, "");
    }
    home = made;
    return users;
}

class NodeLimitsTest : public ::testing::Test {
protected:
    void start(int statementTimeoutMs, int keepAliveMs = 2000) {
        NodeOptions options;
        options.port = 0;
        options.loginDelayMs = 1;
        options.maxLoginDelayMs = 5;
        options.statementTimeoutMs = statementTimeoutMs;
        options.keepAliveMs = keepAliveMs;
        node = std::make_unique<Node>(options, limitUsers(home));
        node->listen();
        runner = std::thread([this] { drained = node->run(30000); });
    }
    void TearDown() override {
        if (!node) return;
        node->stop();
        runner.join();
        EXPECT_TRUE(drained);
    }
    ConstantSP xdb(const std::string& user = "admin", const std::string& password = "secret",
                   ConstantSP timeout = ConstantSP()) {
        std::vector<ConstantSP> args{new String("127.0.0.1"), new Int(node->port()), new String(user),
                                     new String(password)};
        if (timeout) args.push_back(timeout);
        return OperatorImp::xdb(nullptr, args);
    }
    static ConstantSP run(const ConstantSP& handle, std::vector<ConstantSP> rest) {
        rest.insert(rest.begin(), handle);
        return OperatorImp::remoteRun(nullptr, rest);
    }
    // One script, without a one-element initializer list (GCC warns of
    // array bounds in those once inlined).
    static ConstantSP run(const ConstantSP& handle, const std::string& script) {
        std::vector<ConstantSP> args;
        args.push_back(handle);
        args.push_back(ConstantSP(new String(script)));
        return OperatorImp::remoteRun(nullptr, args);
    }
    // Waits for the node to serve `count` connections, up to
    // STOPPED_WITHIN_SECONDS: a connection ending within it ended long before
    // the half-minute script it ran would have.
    bool servesSoon(int count) {
        using Clock = std::chrono::steady_clock;
        for (const auto until = Clock::now() + std::chrono::duration<double>(STOPPED_WITHIN_SECONDS);
             Clock::now() < until;) {
            if (node->activeConnections() == count) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return node->activeConnections() == count;
    }
    std::string home;
    std::unique_ptr<Node> node;
    std::thread runner;
    bool drained = false;
};

}  // namespace krvtest
