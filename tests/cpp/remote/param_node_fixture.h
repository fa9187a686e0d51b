// An in-process node for parameterized tests, on a fresh user store of its
// own (admin only), its options past the port and login delays set by each
// suite.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "krv/operator_imp.h"
#include "krv/remote.h"
#include "krv/scalar.h"
#include "remote/remote_test_support.h"

namespace krvtest {

// The bound of a call, on a hang only.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__) || !defined(NDEBUG)
constexpr double PARAM_NODE_CALL_SECONDS = 600;
#else
constexpr double PARAM_NODE_CALL_SECONDS = 60;
#endif

template <class Param>
class ParamNodeTest : public ::testing::TestWithParam<Param> {
protected:
    // The suite's own limits.
    virtual void setOptions(krv::remote::NodeOptions& options) = 0;

    void SetUp() override {
        krv::remote::NodeOptions options;
        options.port = 0;
        options.loginDelayMs = 1;
        options.maxLoginDelayMs = 5;
        setOptions(options);
        static std::shared_ptr<krv::remote::UserStore> users =
            krv::remote::UserStore::open(freshDir(), "secret", 1000);
        node = std::make_unique<krv::remote::Node>(options, users);
        node->listen();
        runner = std::thread([this] { drained = node->run(30000); });
    }
    void TearDown() override {
        node->stop();
        runner.join();
        EXPECT_TRUE(drained);
    }
    krv::ConstantSP xdb() {
        std::vector<krv::ConstantSP> args{new krv::String("127.0.0.1"), new krv::Int(node->port()),
                                          new krv::String("admin"), new krv::String("secret"),
                                          new krv::Double(PARAM_NODE_CALL_SECONDS)};
        return krv::OperatorImp::xdb(nullptr, args);
    }
    static krv::ConstantSP script(const krv::ConstantSP& handle, const std::string& text) {
        std::vector<krv::ConstantSP> args;
        args.push_back(handle);
        args.push_back(krv::ConstantSP(new krv::String(text)));
        return krv::OperatorImp::remoteRun(nullptr, args);
    }
    std::string prefix() const { return "remote node 127.0.0.1:" + std::to_string(node->port()) + ": "; }

    std::unique_ptr<krv::remote::Node> node;
    std::thread runner;
    bool drained = false;
};

}  // namespace krvtest
