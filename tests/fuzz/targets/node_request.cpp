// A node's request reader: the input is the byte stream a client sends over
// one connection (request frames: login, scripts, calls with marshalled
// values). The low bit of the first byte makes the driver log in properly
// first, so the rest reaches the requests after the login; the next bit
// makes it dribble the first bytes one at a time, 2 ms apart (a slow
// client, past the login's deadline); the other bytes are sent as they are,
// then the client's side is closed. The node must
// answer or drop the connection without crashing, and afterwards still serve
// a well-behaved client: log in and answer 1 + 1 with 2.
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "krv/data_stream.h"
#include "krv/marshal.h"
#include "krv/remote.h"
#include "remote/wire.h"
#include "support/fuzz_support.h"

namespace {

using namespace krv;
using namespace krv::remote;
using krvfuzz::finding;

const char* const PASSWORD = "fuzz-password";

Node& node() {
    static Node* instance = [] {
        char pattern[] = "/tmp/krv_fuzz_node_XXXXXX";
        const char* home = ::mkdtemp(pattern);
        if (!home) finding("can't make the node's home");
        NodeOptions options;
        options.port = 0;
        options.requestTimeoutMs = 50;
        options.loginTimeoutMs = 50;
        options.loginDelayMs = 0;
        options.maxLoginDelayMs = 0;
        options.maxRequestBytes = 1 << 16;
        // One iteration: the hash's cost is not what is fuzzed here.
        return new Node(options, UserStore::open(home, PASSWORD, 1));
    }();
    return *instance;
}

std::string frame(const std::string& body) {
    uint64_t length = body.size();
    return std::string(reinterpret_cast<const char*>(&length), sizeof(length)) + body;
}

std::string login() {
    DataOutputStream out(DataOutputStream::InMemory{}, 64);
    out.writeChar(REQUEST_LOGIN);
    out.writeInt(PROTOCOL_VERSION);
    out.writeText("admin");
    out.writeText(PASSWORD);
    return frame(std::string(out.getBuffer(), out.size()));
}

// Sends `bytes` on one connection, reading (and dropping) what comes back
// until the node closes its side.
void sendAndDrain(const std::string& bytes, size_t dribble) {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) finding("socketpair failed");
    std::thread server([fd = pair[1]] { node().serve(fd, "127.0.0.2:1"); });
    std::thread writer([fd = pair[0], &bytes, dribble] {
        try {
            size_t sent = 0;
            for (; sent < std::min(dribble, bytes.size()); ++sent) {
                wire::sendAll(fd, &bytes[sent], 1, 1000);
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
            wire::sendAll(fd, bytes.data() + sent, bytes.size() - sent, 1000);
        } catch (const std::exception&) {
        }
        ::shutdown(fd, SHUT_WR);
    });
    char sink[4096];
    for (;;) {
        ssize_t n = ::recv(pair[0], sink, sizeof(sink), 0);
        if (n <= 0) break;
    }
    writer.join();
    server.join();
    ::close(pair[0]);
}

void checkStillServes() {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) finding("socketpair failed");
    std::thread server([fd = pair[1]] { node().serve(fd, "127.0.0.3:1"); });
    DataOutputStream out(DataOutputStream::InMemory{}, 64);
    out.writeChar(REQUEST_SCRIPT);
    out.writeText("1 + 1");
    out.writeInt(0);
    const std::string bytes = login() + frame(std::string(out.getBuffer(), out.size()));
    std::string result;
    try {
        wire::sendAll(pair[0], bytes.data(), bytes.size(), 1000);
        for (int answer = 0; answer < 2; ++answer) {
            char mark = 0;
            do {
                wire::recvExact(pair[0], &mark, 1, 5000);
            } while (mark == ANSWER_KEEPALIVE);
            wire::ChunkInputStream in(pair[0], 5000);
            char status = 0;
            ConstantSP value;
            if (mark != ANSWER_START || in.readChar(status) != OK || status != ANSWER_OK ||
                marshal::read(in, value) != OK || !in.atEnd()) {
                finding("the node no longer answers a well-formed request");
            }
            result = value->getString();
        }
    } catch (const wire::WireError& e) {
        finding(std::string("the node no longer serves: ") + e.what());
    }
    ::shutdown(pair[0], SHUT_RDWR);
    server.join();
    ::close(pair[0]);
    if (result != "2") finding("the node answered 1 + 1 with " + result);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    std::string bytes = (data[0] & 1) ? login() : std::string();
    bytes.append(reinterpret_cast<const char*>(data) + 1, size - 1);
    sendAndDrain(bytes, (data[0] & 2) ? 64 : 0);
    checkStillServes();
    return 0;
}
