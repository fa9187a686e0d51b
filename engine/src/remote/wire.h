// Socket I/O of remote nodes: whole sends and reads with timeouts, request
// frames, and the chunked answer streams (the format is in krv/remote.h).
#pragma once

#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "krv/data_stream.h"
#include "krv/interrupt.h"

namespace krv {
namespace remote {
namespace wire {

// A failed socket operation: the peer closed, a timeout, or another error.
class WireError : public std::runtime_error {
public:
    enum Kind { CLOSED, TIMEOUT, IO, INTERRUPTED };
    WireError(Kind kind, const std::string& what) : std::runtime_error(what), kind_(kind) {}
    Kind kind() const { return kind_; }

private:
    Kind kind_;
};

// A request refused for its framing (too large, malformed length): the
// connection cannot go on, but the client is told why.
class FrameError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Sends every byte; waits at most timeoutMs for the socket to take more (< 0: forever).
void sendAll(int fd, const char* data, size_t len, int timeoutMs);
// Waits at most timeoutMs (< 0: forever) for `len` bytes, each wait counted anew.
void recvExact(int fd, char* out, size_t len, int timeoutMs);
// Up to `len` bytes (at least one) within timeoutMs.
size_t recvSome(int fd, char* out, size_t len, int timeoutMs);
// Waits until the socket is readable (or closed) within timeoutMs; false on timeout.
bool waitReadable(int fd, int timeoutMs);
// Waits until the socket takes bytes (or a connect ends) within timeoutMs; false on timeout.
bool waitWritable(int fd, int timeoutMs);

// Bounds every socket wait of the calling thread while it lives (one remote
// call): no wait goes past `deadline` (a wait that would throws WireError
// TIMEOUT, whatever time each single wait was given), and a wait asks the
// thread's interrupt (krv/interrupt.h) every 100 ms, throwing WireError
// INTERRUPTED once it is raised.
class CallDeadline {
public:
    explicit CallDeadline(std::chrono::steady_clock::time_point deadline);
    ~CallDeadline();
    CallDeadline(const CallDeadline&) = delete;
    CallDeadline& operator=(const CallDeadline&) = delete;

    std::chrono::steady_clock::time_point deadline() const { return deadline_; }

private:
    std::chrono::steady_clock::time_point deadline_;
    CallDeadline* saved_;
};

// The bytes of one request. Its memory is mapped as the bytes arrive and
// grows without copying what came before, so a request of n bytes takes n
// bytes while it is read (a buffer that doubled by copying took up to three
// times that).
class RequestBody {
public:
    RequestBody() = default;
    ~RequestBody() { release(); }
    RequestBody(RequestBody&& other) noexcept;
    RequestBody& operator=(RequestBody&& other) noexcept;
    RequestBody(const RequestBody&) = delete;
    RequestBody& operator=(const RequestBody&) = delete;

    const char* data() const { return data_; }
    size_t size() const { return size_; }
    // Gives the memory back at once.
    void release();
    // Makes room for `size` bytes, keeping those there (throws std::bad_alloc).
    char* grow(size_t size);

private:
    char* data_ = nullptr;
    size_t size_ = 0;
    size_t capacity_ = 0;
    size_t mapped_ = 0;  // 0: a heap block (a small request)
};

// The body length that a request's 8-byte header announces. FrameError for
// an empty request and for one above maxBytes.
uint64_t requestLength(const char (&header)[8], uint64_t maxBytes);
// Reads one request: its length (the first byte waited for at most
// firstByteTimeoutMs, < 0 forever) and body, the whole of it within
// timeoutMs of its first byte (< 0: no limit; past it WireError TIMEOUT).
// A length above maxBytes throws FrameError; the body's memory grows as its
// bytes arrive.
RequestBody readRequest(int fd, uint64_t maxBytes, int firstByteTimeoutMs, int timeoutMs);
// A request frame: the length, then the body.
void sendRequest(int fd, const char* body, size_t len, int timeoutMs);

// The chunks of one answer, written to a socket. Large blocks go out as
// their own chunks, without a copy.
class ChunkOutputStream : public DataOutputStream {
public:
    ChunkOutputStream(int fd, int timeoutMs);
    ~ChunkOutputStream() override;
    // Drops the bytes still buffered (after a value failed half way).
    void discardBuffered();
    // Flushes and ends the answer.
    void finish();
    // Voids the chunks sent so far of this answer.
    void abort();
    // Why a write failed (the socket's error), empty while none did.
    const std::string& failure() const { return failure_; }
    // Bounds the answer: past `maxBytes` (0: none) of it, or once `interrupt`
    // (null: none) is raised, the next chunk is not sent and the write fails
    // with stopped() saying why (failure() stays empty: the connection goes
    // on once the answer is aborted).
    void bound(uint64_t maxBytes, const Interrupt* interrupt) {
        maxBytes_ = maxBytes;
        interrupt_ = interrupt;
    }
    enum class Stop { NONE, TOO_LARGE, INTERRUPTED };
    Stop stopped() const { return stop_; }
    // The bytes of the answer sent so far.
    uint64_t sent() const { return sent_; }

protected:
    IO_ERR internalStreamWrite(const char* buf, size_t len) override;
    char* createBuffer(size_t& capacity) override;

private:
    int fd_;
    int timeoutMs_;
    uint64_t maxBytes_ = 0;
    const Interrupt* interrupt_ = nullptr;
    uint64_t sent_ = 0;
    Stop stop_ = Stop::NONE;
    bool discard_ = false;
    std::vector<char> buffer_;
    std::string failure_;
};

// The bytes of one answer's chunks, read from a socket.
class ChunkInputStream : public DataInputStream {
public:
    // `maxBytes` (0: none): the most bytes of an answer taken; a longer one
    // fails the read, with tooLarge() set.
    ChunkInputStream(int fd, int timeoutMs, uint64_t maxBytes = 0);
    // Whether the last failure was an abort mark; start() reads the next answer's chunks.
    bool aborted() const { return aborted_; }
    // Whether the answer ran past maxBytes (its rest is left unread).
    bool tooLarge() const { return tooLarge_; }
    // The socket failure that ended the stream, if any.
    const std::string& failure() const { return failure_; }
    WireError::Kind failureKind() const { return failureKind_; }
    bool closed() const { return closed_; }
    // True when every chunk was read up to the end mark and nothing is left over.
    bool atEnd();

protected:
    IO_ERR internalStreamRead(char* buf, size_t length, size_t& actual) override;

private:
    int fd_;
    int timeoutMs_;
    uint64_t maxBytes_;
    uint64_t taken_ = 0;
    bool tooLarge_ = false;
    uint32_t remaining_ = 0;
    bool ended_ = false;
    bool aborted_ = false;
    bool closed_ = false;
    std::string failure_;
    WireError::Kind failureKind_ = WireError::IO;
};

}  // namespace wire
}  // namespace remote
}  // namespace krv
