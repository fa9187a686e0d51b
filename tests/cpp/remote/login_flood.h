// Sockets from chosen loopback addresses for the login tests: one socket,
// and a flood of sockets that stay idle or guess logins, reopened as soon as
// the node answers or drops them.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "remote/remote_test_support.h"

namespace krvtest {

// A socket from the loopback address `source` (127.x.y.z) to the node's
// port; -1 when it could not connect. Non-blocking sockets connect in the background.
inline int connectFrom(const std::string& source, int port, bool blocking = true) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | (blocking ? 0 : SOCK_NONBLOCK), 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, source.c_str(), &local.sin_addr);
    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_port = htons(static_cast<uint16_t>(port));
    remote.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0 ||
        (::connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof(remote)) != 0 && errno != EINPROGRESS)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

inline void sendLogin(int fd, const std::string& user, const std::string& password) {
    const std::string bytes = frame(loginBody(user, password));
    ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
}

// `sockets` sockets, the n-th one opened from sourceOf(n), that each either
// stay idle or (`guess`) send one login as a random name, and are reopened
// as soon as the node answers or drops them: at most `rounds` openings,
// until stop() (or two minutes).
class LoginFlood {
public:
    LoginFlood(std::function<std::string(int)> sourceOf, int port, int sockets, bool guess, int rounds,
               unsigned seed)
        : sourceOf_(std::move(sourceOf)), port_(port), guess_(guess), rounds_(rounds), seed_(seed),
          sockets_(sockets, -1), sent_(sockets, false) {
        thread_ = std::thread([this] { run(); });
    }
    ~LoginFlood() { stop(); }
    void stop() {
        done_ = true;
        if (thread_.joinable()) thread_.join();
    }
    int opened() const { return opened_; }
    int answered() const { return answered_; }

private:
    using Clock = std::chrono::steady_clock;

    void open(size_t i) {
        if (sockets_[i] >= 0) ::close(sockets_[i]);
        sockets_[i] = connectFrom(sourceOf_(opened_), port_, false);
        sent_[i] = false;
        ++opened_;
    }
    void run() {
        std::mt19937 random(seed_);
        for (size_t i = 0; i < sockets_.size(); ++i) open(i);
        const auto until = Clock::now() + std::chrono::minutes(2);
        while (!done_ && opened_ < rounds_ && Clock::now() < until) {
            std::vector<pollfd> watched;
            for (size_t i = 0; i < sockets_.size(); ++i) {
                if (sockets_[i] < 0) open(i);
                const bool sending = guess_ && !sent_[i];
                watched.push_back(pollfd{sockets_[i], static_cast<short>(sending ? POLLOUT : POLLIN), 0});
            }
            if (::poll(watched.data(), watched.size(), 50) <= 0) continue;
            for (size_t i = 0; i < sockets_.size(); ++i) {
                if (watched[i].revents & (POLLERR | POLLHUP | POLLNVAL)) {
                    open(i);
                } else if (watched[i].revents & POLLOUT) {
                    sendLogin(sockets_[i], "guess" + std::to_string(random()), "nothing");
                    sent_[i] = true;
                } else if (watched[i].revents & POLLIN) {
                    ++answered_;
                    open(i);
                }
            }
        }
        for (int fd : sockets_) {
            if (fd >= 0) ::close(fd);
        }
    }

    std::function<std::string(int)> sourceOf_;
    int port_;
    bool guess_;
    int rounds_;
    unsigned seed_;
    std::vector<int> sockets_;
    std::vector<bool> sent_;
    std::atomic<bool> done_{false};
    std::atomic<int> opened_{0}, answered_{0};
    std::thread thread_;
};

}  // namespace krvtest
