// Helpers shared by the remote node tests.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <cstdint>
#include <exception>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "krv/data_stream.h"
#include "krv/remote.h"
#include "support/test_helpers.h"

namespace krvtest {

// A new empty directory under /tmp.
inline std::string freshDir() {
    char pattern[] = "/tmp/krv_remote_XXXXXX";
    const char* made = ::mkdtemp(pattern);
    EXPECT_NE(made, nullptr);
    return made ? made : "";
}

// The whole text of the file at `path` ("" when it cannot be read).
inline std::string fileText(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The body of a login request.
inline std::string loginBody(const std::string& user, const std::string& password,
                             int version = krv::remote::PROTOCOL_VERSION) {
    krv::DataOutputStream out(krv::DataOutputStream::InMemory{}, 64);
    out.writeChar(krv::remote::REQUEST_LOGIN);
    out.writeInt(version);
    out.writeText(user);
    out.writeText(password);
    return std::string(out.getBuffer(), out.size());
}

// A request frame: the body's length, then the body.
inline std::string frame(const std::string& body) {
    uint64_t length = body.size();
    return std::string(reinterpret_cast<const char*>(&length), sizeof(length)) + body;
}

// The error of `script`, without the client's prefix ("" when it ran).
inline std::string errorOf(krv::remote::Client& client, const std::string& script) {
    try {
        client.runScript(script, {}, {});
        return "";
    } catch (const std::exception& e) {
        const std::string text = e.what();
        const std::string prefix = "remote node " + client.address() + ": ";
        return text.compare(0, prefix.size(), prefix) == 0 ? text.substr(prefix.size()) : text;
    }
}

// A node served by a thread of this process, on 127.0.0.1 and a port of its
// own, with the request's and the node's memory limits and the statement
// timeout given (0: none). Its users are `users`, or else a store of the
// process's own (admin only, password "secret").
struct InProcessNode {
    InProcessNode(uint64_t requestMemory, uint64_t nodeMemory, int statementTimeoutMs = 0,
                  std::shared_ptr<krv::remote::UserStore> users = nullptr) {
        krv::remote::NodeOptions options;
        options.port = 0;
        options.loginDelayMs = 1;
        options.maxLoginDelayMs = 5;
        options.maxRequestMemory = requestMemory;
        options.maxNodeMemory = nodeMemory;
        options.statementTimeoutMs = statementTimeoutMs;
        if (!users) {
            static std::shared_ptr<krv::remote::UserStore> admin =
                krv::remote::UserStore::open(freshDir(), "secret", 1000);
            users = admin;
        }
        node = std::make_unique<krv::remote::Node>(options, users);
        node->listen();
        runner = std::thread([this] { drained = node->run(30000); });
    }
    ~InProcessNode() {
        node->stop();
        runner.join();
        EXPECT_TRUE(drained);
    }
    InProcessNode(const InProcessNode&) = delete;
    InProcessNode& operator=(const InProcessNode&) = delete;

    int port() const { return node->port(); }
    // A session of the admin; `readTimeoutMs` bounds each call, on a hang only.
    std::shared_ptr<krv::remote::Client> connect(int readTimeoutMs = 300000) const {
        krv::remote::ClientOptions options;
        options.readTimeoutMs = readTimeoutMs;
        return krv::remote::Client::connect("127.0.0.1", node->port(), "admin", "secret", options);
    }
    // Waits (a minute at most) until the node serves no connection: what
    // the closed ones kept is then given back.
    bool idleSoon() const {
        const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
        while (std::chrono::steady_clock::now() < until) {
            if (node->activeConnections() == 0) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return node->activeConnections() == 0;
    }

    std::unique_ptr<krv::remote::Node> node;
    std::thread runner;
    bool drained = false;
};

}  // namespace krvtest
