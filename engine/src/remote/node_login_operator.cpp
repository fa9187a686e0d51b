// The operator key of a node: random bytes made at each start and written
// beside the users file, readable by the node's user alone. Whoever can read
// it can read and change the node's home anyway; a login as admin with the
// key as its password is let in at once (LoginGate::admitOperator), so that
// a guesser sharing the operator's address cannot keep the operator out.
#include <fcntl.h>
#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include "krv/exceptions.h"
#include "krv/logger.h"
#include "remote/node_login.h"

namespace krv {
namespace remote {

namespace {

// 32 random bytes, as 64 hex digits.
constexpr size_t KEY_BYTES = 32;

void fail(const std::string& path) {
    throw RuntimeException("Can't write the operator key " + path + ": " + std::strerror(errno) + ".");
}

}  // namespace

std::string operatorKeyPath(const std::string& home) { return home + "/users.admin-key"; }

std::string writeOperatorKey(const std::string& home) {
    unsigned char bytes[KEY_BYTES];
    if (RAND_bytes(bytes, sizeof(bytes)) != 1) throw RuntimeException("Can't make a random operator key.");
    static const char digits[] = "0123456789abcdef";
    std::string key;
    for (unsigned char b : bytes) {
        key += digits[b >> 4];
        key += digits[b & 15];
    }
    std::memset(bytes, 0, sizeof(bytes));
    const std::string path = operatorKeyPath(home), temporary = path + ".tmp";
    // Written whole, then put in place: a reader finds the old key or the new one.
    ::unlink(temporary.c_str());
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) fail(temporary);
    const std::string line = key + "\n";
    const bool written = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
    if (::close(fd) != 0 || !written || ::rename(temporary.c_str(), path.c_str()) != 0) {
        const int error = errno;
        ::unlink(temporary.c_str());
        errno = error;
        fail(path);
    }
    return key;
}

void LoginGate::setOperatorKey(std::string key) {
    std::lock_guard<std::mutex> lock(mutex_);
    operatorKey_ = std::move(key);
}

bool LoginGate::admitOperator(const TicketSP& ticket, const std::string& user, const std::string& password) {
    std::lock_guard<std::mutex> lock(mutex_);
    // The key's length is no secret; its bytes are compared in constant time.
    if (operatorKey_.empty() || user != "admin" || password.size() != operatorKey_.size() ||
        CRYPTO_memcmp(password.data(), operatorKey_.data(), operatorKey_.size()) != 0)
        return false;
    if (ticket->stage != LoginTicket::Stage::READING || stopping_) return false;
    unpool(*ticket);
    LoginSource* source = ticket->source;
    ticket->source = nullptr;
    dropSource(source, ticket->host);
    ticket->user = user;
    ticket->trusted = true;
    ticket->stage = LoginTicket::Stage::TRUSTED;
    log_inst.print(severity_type::info, "admin logs in with the operator key from " + ticket->host + ".");
    if (ticket->blocking) {
        changed_.notify_all();
    } else {
        granted_.push_back(ticket);
        if (wake_) wake_();
    }
    return true;
}

void removeOperatorKey(const std::string& home, const std::string& key) {
    const std::string path = operatorKeyPath(home);
    std::ifstream in(path);
    std::string line;
    if (std::getline(in, line) && line == key) ::unlink(path.c_str());
}

}  // namespace remote
}  // namespace krv
