// Remote nodes: the places of logged-in connections. Every user shares the
// node's places, no user other than admin holds more than its share of
// them, and admin has places of its own beyond them, for its password and
// the operator key: one user holding every place it may keeps neither admin
// nor another user out. Every wait is bounded in time.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "krv/remote.h"
#include "remote/remote_test_support.h"

using namespace krv;
using namespace krv::remote;
using krvtest::fileText;
using krvtest::freshDir;

namespace {

struct PlacesNode {
    explicit PlacesNode(NodeOptions options) : home(freshDir()) {
        UserStore::open(home, "secret", 1000);
        for (const char* user : {"bob", "alice", "carol", "dave", "eve"})
            UserStore::addUser(home, user, std::string(user) + "-pw", 1000);
        options.port = 0;
        options.loginDelayMs = 1;
        options.maxLoginDelayMs = 5;
        node = std::make_unique<Node>(options, UserStore::open(home, ""));
        node->listen();
        runner = std::thread([this] { drained = node->run(10000); });
    }
    ~PlacesNode() {
        node->stop();
        runner.join();
        EXPECT_TRUE(drained);
    }
    // A logged-in connection of `user`, or null with the refusal in `error`.
    std::shared_ptr<Client> login(const std::string& user, std::string* error = nullptr,
                                  const std::string& password = "") const {
        try {
            return Client::connect("127.0.0.1", node->port(), user,
                                   password.empty() ? (user == "admin" ? "secret" : user + "-pw") : password);
        } catch (const std::exception& e) {
            const std::string text = e.what();
            const std::string prefix = "remote node " + node->address() + ": ";
            if (error) *error = text.compare(0, prefix.size(), prefix) == 0 ? text.substr(prefix.size()) : text;
            return nullptr;
        }
    }
    // Waits (ten seconds at most) until the node serves at most `count` connections.
    bool servesAtMost(int count) const {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (node->activeConnections() > count && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return node->activeConnections() <= count;
    }
    std::string home;
    std::unique_ptr<Node> node;
    std::thread runner;
    bool drained = false;
};

int answer(const std::shared_ptr<Client>& client) { return client->runScript("1 + 1", {}, {})->getInt(); }

}  // namespace

TEST(NodePlaces, OneUserHoldsItsShareAndAdminAndTheOthersStillLogIn) {
    NodeOptions options;
    options.maxConnections = 8;
    options.adminConnections = 2;
    PlacesNode n(options);  // a user's share: a quarter of the 8 places
    const std::string userFull = "The user bob holds 2 connections already, the most one user may hold on this node at a time.";

    // bob takes every place it may; the next is refused, each served one still answers.
    std::vector<std::shared_ptr<Client>> held;
    std::string error;
    for (int i = 0; i < 6; ++i) {
        auto client = n.login("bob", &error);
        if (!client) break;
        held.push_back(client);
    }
    ASSERT_EQ(held.size(), 2u) << error;
    EXPECT_EQ(error, userFull);
    for (const auto& client : held) EXPECT_EQ(answer(client), 2);
    // A closed connection gives its place back.
    held.pop_back();
    ASSERT_TRUE(n.servesAtMost(1));
    auto again = n.login("bob", &error);
    ASSERT_TRUE(again) << error;
    held.push_back(std::move(again));

    // The other users still log in, until the node's shared places are taken.
    for (const char* user : {"alice", "alice", "carol", "carol", "dave", "dave"}) {
        auto client = n.login(user, &error);
        ASSERT_TRUE(client) << user << ": " << error;
        held.push_back(client);
    }
    EXPECT_FALSE(n.login("eve", &error));
    EXPECT_EQ(error, "The node serves at most 8 connections at a time.");
    // Turned away before its password is checked: a wrong one hears the same.
    EXPECT_FALSE(n.login("eve", &error, "wrong"));
    EXPECT_EQ(error, "The node serves at most 8 connections at a time.");

    // admin takes its own places, with its password and with the operator key.
    auto admin = n.login("admin", &error);
    ASSERT_TRUE(admin) << error;
    const std::string key = fileText(n.home + "/users.admin-key").substr(0, 64);
    auto operatorLogin = n.login("admin", &error, key);
    ASSERT_TRUE(operatorLogin) << error;
    EXPECT_EQ(answer(admin) + answer(operatorLogin), 4);
    EXPECT_FALSE(n.login("admin", &error));
    EXPECT_EQ(error, "The node serves at most 8 connections at a time, and 2 more for admin.");
    for (const auto& client : held) EXPECT_EQ(answer(client), 2);

    // Places of every kind come back as their connections close.
    admin.reset();
    ASSERT_TRUE(n.servesAtMost(9));
    EXPECT_TRUE(n.login("admin", &error)) << error;
    held.clear();
    operatorLogin.reset();
    ASSERT_TRUE(n.servesAtMost(0));
    EXPECT_TRUE(n.login("eve", &error)) << error;
}

TEST(NodePlaces, AUserLimitOfItsOwnAndNoPlacesKeptForAdmin) {
    NodeOptions options;
    options.maxConnections = 3;
    options.adminConnections = 0;
    options.maxUserConnections = 3;
    PlacesNode n(options);
    std::vector<std::shared_ptr<Client>> held;
    std::string error;
    for (int i = 0; i < 3; ++i) {
        held.push_back(n.login("bob", &error));
        ASSERT_TRUE(held.back()) << error;
    }
    EXPECT_FALSE(n.login("admin", &error));
    EXPECT_EQ(error, "The node serves at most 3 connections at a time.");
}
