// The desk of a node: one thread accepts every connection as it comes and
// reads the login requests of those not logged in yet, with no thread of
// their own; a login gets a thread when the gate starts its check.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "krv/data_stream.h"
#include "krv/exceptions.h"
#include "remote/node_login.h"
#include "remote/wire.h"

namespace krv {
namespace remote {

namespace {

// TCP keepalive of a connection: a peer that vanished without closing is
// found after about a minute of silence and its place given back.
constexpr int KEEPALIVE_IDLE_S = 30;
constexpr int KEEPALIVE_INTERVAL_S = 10;
constexpr int KEEPALIVE_PROBES = 3;
// Connections taken from the listening socket in one go, before the desk
// reads what the others sent.
constexpr int ACCEPT_BATCH = 256;
// Out of descriptors, the desk stops accepting this long; the deadlines and
// evictions meanwhile give some back.
constexpr auto ACCEPT_PAUSE = std::chrono::milliseconds(20);
// The longest the desk sleeps without looking at its timers.
constexpr int MAX_WAIT_MS = 1000;

std::string hostText(const sockaddr_storage& address) {
    char host[INET6_ADDRSTRLEN] = "?";
    if (address.ss_family == AF_INET) {
        ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(address).sin_addr, host, sizeof(host));
    } else if (address.ss_family == AF_INET6) {
        ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6&>(address).sin6_addr, host, sizeof(host));
    }
    return host;
}

void wipe(std::string& text) {
    std::fill(text.begin(), text.end(), '\0');
    text.clear();
    text.shrink_to_fit();
}

}  // namespace

void tuneSocket(int fd) {
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof(one));
    int idle = KEEPALIVE_IDLE_S, interval = KEEPALIVE_INTERVAL_S, probes = KEEPALIVE_PROBES;
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof(idle));
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof(interval));
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof(probes));
}

void LoginDesk::watch(int fd, uint32_t events, int operation) {
    epoll_event event{};
    event.events = events;
    event.data.fd = fd;
    (void)::epoll_ctl(poll_, operation, fd, &event);
}

void LoginDesk::run(int listenFd, int wakeFd, const std::function<bool()>& stopped) {
    poll_ = ::epoll_create1(EPOLL_CLOEXEC);
    if (poll_ < 0) throw RuntimeException(std::string("Can't watch the connections: ") + std::strerror(errno));
    ::fcntl(listenFd, F_SETFL, ::fcntl(listenFd, F_GETFL) | O_NONBLOCK);
    watch(wakeFd, EPOLLIN, EPOLL_CTL_ADD);
    watch(listenFd, EPOLLIN, EPOLL_CTL_ADD);
    bool accepting = true;
    Clock::time_point resume;
    epoll_event events[256];
    for (;;) {
        const Clock::time_point due = gate_.tick();
        drainGate();
        Clock::time_point now = Clock::now();
        if (!accepting && now >= resume) {
            watch(listenFd, EPOLLIN, EPOLL_CTL_ADD);
            accepting = true;
        }
        Clock::time_point until = accepting ? due : std::min(due, resume);
        long long waitMs = MAX_WAIT_MS;
        if (until != Clock::time_point::max()) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - now).count() + 1;
            waitMs = std::max(0LL, std::min<long long>(left, MAX_WAIT_MS));
        }
        const int n = ::epoll_wait(poll_, events, 256, static_cast<int>(waitMs));
        if (n < 0 && errno != EINTR) break;
        if (stopped()) break;
        for (int i = 0; i < n; ++i) {
            const int fd = events[i].data.fd;
            if (fd == wakeFd) {
                char sink[64];
                while (::read(wakeFd, sink, sizeof(sink)) > 0) {
                }
            } else if (fd == listenFd) {
                if (accepting && !accept(listenFd)) {
                    watch(listenFd, 0, EPOLL_CTL_DEL);
                    accepting = false;
                    resume = Clock::now() + ACCEPT_PAUSE;
                }
            } else {
                auto it = held_.find(fd);
                if (it != held_.end()) read(it->second);
            }
        }
        drainGate();
    }
    gate_.stop();
    drainGate();
    for (auto& held : held_) ::close(held.first);
    held_.clear();
    ::close(poll_);
    poll_ = -1;
}

// Takes what waits in the listening socket; false when the process is out of
// descriptors (or memory) for now.
bool LoginDesk::accept(int listenFd) {
    for (int i = 0; i < ACCEPT_BATCH; ++i) {
        sockaddr_storage from{};
        socklen_t length = sizeof(from);
        const int fd = ::accept4(listenFd, reinterpret_cast<sockaddr*>(&from), &length, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            return !(errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM);
        }
        tuneSocket(fd);
        auto ticket = std::make_shared<LoginTicket>(fd, hostText(from), false);
        const std::string refusal = gate_.admit(ticket);
        if (!refusal.empty()) {
            tell(fd, refusal);
            ::shutdown(fd, SHUT_WR);
            ::close(fd);
            continue;
        }
        held_[fd] = ticket;
        watch(fd, EPOLLIN | EPOLLRDHUP, EPOLL_CTL_ADD);
    }
    return true;
}

// Reads what came of the ticket's login request, never past its end: what a
// client sends after it is its first request, read by the session's thread.
void LoginDesk::read(const TicketSP& ticket) {
    if (ticket->complete) {
        // Waiting for its check, only a hang-up is watched: the client gave up.
        if (gate_.abandon(*ticket)) close(ticket);
        return;
    }
    for (;;) {
        const size_t size = ticket->bytes.size();
        const size_t want = size < 8 ? 8 - size : static_cast<size_t>(8 + ticket->length - size);
        char buffer[4096];
        const ssize_t n = ::recv(ticket->fd, buffer, std::min(want, sizeof(buffer)), MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
        if (n <= 0) {
            // Gone before its login came whole (or ended by the gate: then
            // the gate's list brings it to be closed).
            if (gate_.abandon(*ticket)) close(ticket);
            return;
        }
        ticket->bytes.append(buffer, static_cast<size_t>(n));
        if (ticket->bytes.size() == 8) {
            char header[8];
            std::memcpy(header, ticket->bytes.data(), sizeof(header));
            try {
                ticket->length = wire::requestLength(header, MAX_LOGIN_BYTES);
            } catch (const wire::FrameError& e) {
                if (gate_.abandon(*ticket)) {
                    tell(ticket->fd, e.what());
                    close(ticket);
                }
                return;
            }
            ticket->bytes.reserve(8 + static_cast<size_t>(ticket->length));
        }
        if (ticket->bytes.size() > 8 && ticket->bytes.size() == 8 + ticket->length) {
            request(ticket);
            return;
        }
    }
}

// The login request came whole: to the gate for its check, or refused.
void LoginDesk::request(const TicketSP& ticket) {
    ticket->complete = true;
    LoginRequest request = parseLogin(ticket->bytes.data() + 8, static_cast<size_t>(ticket->length));
    wipe(ticket->bytes);
    if (!request.refusal.empty()) {
        if (gate_.abandon(*ticket)) {
            tell(ticket->fd, request.refusal);
            close(ticket);
        }
        return;
    }
    if (request.checkable) {
        watch(ticket->fd, EPOLLRDHUP, EPOLL_CTL_MOD);
        ticket->password.swap(request.password);
        // The operator goes to its thread at once; any other login waits for its check.
        if (!gate_.admitOperator(ticket, request.user, ticket->password)) gate_.queue(ticket, request.user);
    } else {
        wipe(request.password);
        // The refusal waits out its delay unwatched; the gate then sends it.
        watch(ticket->fd, 0, EPOLL_CTL_DEL);
        gate_.refuseUnchecked(ticket, request.wellFormed ? request.user : std::string());
    }
}

void LoginDesk::close(const TicketSP& given) {
    // `given` may be the held entry itself, which the erase below destroys.
    const TicketSP ticket = given;
    watch(ticket->fd, 0, EPOLL_CTL_DEL);
    held_.erase(ticket->fd);
    wipe(ticket->password);
    ::close(ticket->fd);
}

// Hands the logins whose check starts to their threads, and closes the
// sockets of the logins the gate ended.
void LoginDesk::drainGate() {
    for (const TicketSP& ticket : gate_.takeGranted()) {
        auto it = held_.find(ticket->fd);
        if (it != held_.end() && it->second == ticket) {
            watch(ticket->fd, 0, EPOLL_CTL_DEL);
            held_.erase(it);
        }
        if (!start_(ticket)) {
            gate_.leave(*ticket);
            wipe(ticket->password);
            tell(ticket->fd, "The node cannot start a thread for the connection; try again later.");
            ::close(ticket->fd);
        }
    }
    for (const TicketSP& ticket : gate_.takeEnded()) {
        auto it = held_.find(ticket->fd);
        if (it != held_.end() && it->second == ticket) {
            close(ticket);
        } else if (ticket->handedBack) {
            ::close(ticket->fd);
        }
    }
}

}  // namespace remote
}  // namespace krv
