// Socket I/O of remote nodes.
#include "remote/wire.h"

#include <errno.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

#include "krv/interrupt.h"

namespace krv {
namespace remote {
namespace wire {

namespace {

// Also the size of the stream's buffer and the first step in which readRequest takes a body.
constexpr size_t CHUNK_BUFFER = size_t(1) << 20;
// Equal to CHUNK_BUFFER, so the first step of readRequest, at most 1 MiB, fits in a heap block and
// a body up to that size never needs a mapping.
constexpr size_t SMALL_REQUEST = CHUNK_BUFFER;
// Larger blocks go out as several chunks.
constexpr size_t MAX_CHUNK = size_t(1) << 30;

// The innermost CallDeadline alive on this thread, null outside a remote call. waitFor reads it,
// so the deadline reaches every wait here without being passed along as a parameter.
thread_local CallDeadline* callDeadline = nullptr;

constexpr int INTERRUPT_CHECK_MS = 100;

// A wait of a remote call: within the call's deadline, asking the thread's
// interrupt between slices of at most INTERRUPT_CHECK_MS.
bool waitWithinCall(int fd, short events, int timeoutMs, const CallDeadline& call) {
    using Clock = std::chrono::steady_clock;
    const auto start = Clock::now();
    const auto own = timeoutMs < 0 ? Clock::time_point::max() : start + std::chrono::milliseconds(timeoutMs);
    // The earlier limit ends the wait, and which one it was decides the outcome: the wait's own
    // timeout returns false, the call's deadline throws. If both are equal, the call's deadline
    // wins.
    const auto until = std::min(own, call.deadline());
    Interrupt* interrupt = currentInterrupt();
    pollfd p{fd, events, 0};
    for (;;) {
        if (interrupt && interrupt->check()) throw WireError(WireError::INTERRUPTED, interrupt->reason());
        const auto now = Clock::now();
        if (now >= until) {
            if (until == call.deadline()) throw WireError(WireError::TIMEOUT, "the call's deadline passed");
            return false;
        }
        // The cast drops fractions of a millisecond, so one is added: with 0.4 ms left, poll would
        // otherwise get 0 and the loop would spin. With 250.4 ms left this gives 251, and the
        // slice is 100.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - now).count() + 1;
        const int slice = static_cast<int>(std::min<long long>(left, INTERRUPT_CHECK_MS));
        int n = ::poll(&p, 1, slice);
        // poll also returns above 0 for an error or hang-up on the socket. That counts as ready
        // here, and the send or receive that follows reports the actual error.
        if (n > 0) return true;
        if (n < 0 && errno != EINTR) throw WireError(WireError::IO, std::string("poll failed: ") + std::strerror(errno));
    }
}

// Waits for `events` on fd; false on timeout.
bool waitFor(int fd, short events, int timeoutMs) {
    if (callDeadline) return waitWithinCall(fd, events, timeoutMs, *callDeadline);
    pollfd p{fd, events, 0};
    for (;;) {
        int n = ::poll(&p, 1, timeoutMs < 0 ? -1 : timeoutMs);
        if (n > 0) return true;
        if (n == 0) return false;
        if (errno != EINTR) throw WireError(WireError::IO, std::string("poll failed: ") + std::strerror(errno));
    }
}

// Sorts an errno into CLOSED, when the peer or this side has ended the connection, or IO for the
// rest, so that callers can tell a lost connection by its kind. The error comes in as an argument
// because later calls may overwrite errno.
[[noreturn]] void failed(const char* what, int error) {
    if (error == EPIPE || error == ECONNRESET || error == ENOTCONN || error == ESHUTDOWN) {
        throw WireError(WireError::CLOSED, "the connection was closed");
    }
    throw WireError(WireError::IO, std::string(what) + ": " + std::strerror(error));
}

// Sends all parts in order, going on after partial sends. It advances the entries of `parts` in
// place, so the caller's array is used up afterwards.
void sendVector(int fd, iovec* parts, int count, int timeoutMs) {
    while (count > 0) {
        msghdr message{};
        message.msg_iov = parts;
        message.msg_iovlen = count;
        // MSG_DONTWAIT keeps even a blocking socket from waiting inside sendmsg, so all waiting
        // happens in waitFor, where timeout, deadline and interrupt apply. MSG_NOSIGNAL turns a
        // closed peer into EPIPE instead of a SIGPIPE that could end the process.
        ssize_t n = ::sendmsg(fd, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                if (!waitFor(fd, POLLOUT, timeoutMs)) throw WireError(WireError::TIMEOUT, "sending timed out");
                continue;
            }
            failed("send failed", errno);
        }
        size_t sent = static_cast<size_t>(n);
        // Skips the parts that went out whole, then trims the one cut in the middle. With parts of
        // 8 and 100 bytes and 50 sent, the first is dropped, 42 bytes count against the second,
        // and 58 remain. The >= also drops empty parts, which would otherwise keep the loop going.
        while (count > 0 && sent >= parts->iov_len) {
            sent -= parts->iov_len;
            ++parts;
            --count;
        }
        if (count > 0) {
            parts->iov_base = static_cast<char*>(parts->iov_base) + sent;
            parts->iov_len -= sent;
        }
    }
}

}  // namespace

void sendAll(int fd, const char* data, size_t len, int timeoutMs) {
    iovec part{const_cast<char*>(data), len};
    sendVector(fd, &part, 1, timeoutMs);
}

bool waitReadable(int fd, int timeoutMs) { return waitFor(fd, POLLIN, timeoutMs); }

bool waitWritable(int fd, int timeoutMs) { return waitFor(fd, POLLOUT, timeoutMs); }

// Saves the deadline in force before and puts itself in its place. Nested objects must therefore
// end in reverse order and on the thread that made them, as local variables do.
CallDeadline::CallDeadline(std::chrono::steady_clock::time_point deadline)
    : deadline_(deadline), saved_(callDeadline) {
    callDeadline = this;
}

CallDeadline::~CallDeadline() { callDeadline = saved_; }

// Tries to read first and waits only if nothing is there. `len` must be above 0: recv returns 0
// for an empty buffer too, and that is taken here as a closed connection.
size_t recvSome(int fd, char* out, size_t len, int timeoutMs) {
    for (;;) {
        ssize_t n = ::recv(fd, out, len, MSG_DONTWAIT);
        if (n > 0) return static_cast<size_t>(n);
        if (n == 0) throw WireError(WireError::CLOSED, "the connection was closed");
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            if (!waitFor(fd, POLLIN, timeoutMs)) throw WireError(WireError::TIMEOUT, "no answer within the timeout");
            continue;
        }
        failed("receive failed", errno);
    }
}

void recvExact(int fd, char* out, size_t len, int timeoutMs) {
    while (len > 0) {
        size_t n = recvSome(fd, out, len, timeoutMs);
        out += n;
        len -= n;
    }
}

// Leaves the source empty, since otherwise both destructors would give back the same memory.
RequestBody::RequestBody(RequestBody&& other) noexcept
    : data_(other.data_), size_(other.size_), capacity_(other.capacity_), mapped_(other.mapped_) {
    other.data_ = nullptr;
    other.size_ = other.capacity_ = other.mapped_ = 0;
}

RequestBody& RequestBody::operator=(RequestBody&& other) noexcept {
    if (this != &other) {
        // Frees this object's block first, so the swaps hand `other` the empty state. Without the
        // self check above, this would drop the very bytes being assigned.
        release();
        std::swap(data_, other.data_);
        std::swap(size_, other.size_);
        std::swap(capacity_, other.capacity_);
        std::swap(mapped_, other.mapped_);
    }
    return *this;
}

// mapped_ tells which way the block was obtained, and so whether munmap or free must give it back.
// The fields are reset, so a second call does nothing.
void RequestBody::release() {
    if (data_ && mapped_ > 0) ::munmap(data_, mapped_);
    if (data_ && mapped_ == 0) std::free(data_);
    data_ = nullptr;
    size_ = capacity_ = mapped_ = 0;
}

// Returns the start of the block, which may have moved: pointers from an earlier call are invalid
// after growth. Within the capacity only size_ changes. A heap block that must grow becomes a
// mapping, whatever the new size.
char* RequestBody::grow(size_t size) {
    if (size <= capacity_) {
        size_ = size;
        return data_;
    }
    // A small request lives on the heap: mapping and unmapping would cost
    // more than the request (an unmap stops every thread's cached mappings).
    if (!data_ && size <= SMALL_REQUEST) {
        data_ = static_cast<char*>(std::malloc(size));
        if (!data_) throw std::bad_alloc();
        size_ = capacity_ = size;
        return data_;
    }
    const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    // Rounds up to whole pages: with pages of 4096 bytes, 5000 becomes 8192.
    const size_t want = (size + page - 1) / page * page;
    // Untouched pages take no memory: only the bytes written are resident.
    void* p = mapped_ > 0 ? ::mremap(data_, mapped_, want, MREMAP_MAYMOVE)
                          : ::mmap(nullptr, want, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    // A failed mremap leaves the old mapping in place, and the fields are still unchanged here, so
    // the body stays valid and its destructor frees it.
    if (p == MAP_FAILED) throw std::bad_alloc();
    // The one step that copies bytes, from the heap block to the first mapping. Later growth goes
    // through mremap, which moves pages instead.
    if (data_ && mapped_ == 0) {
        std::memcpy(p, data_, size_);
        std::free(data_);
    }
    data_ = static_cast<char*>(p);
    mapped_ = capacity_ = want;
    size_ = size;
    return data_;
}

uint64_t requestLength(const char (&header)[8], uint64_t maxBytes) {
    uint64_t length = 0;
    // The length is taken in the host's byte order, as sendRequest writes it, so both ends must
    // share that order.
    std::memcpy(&length, header, sizeof(length));
    if (length == 0) throw FrameError("The request is empty.");
    if (length > maxBytes) {
        throw FrameError("The request of " + std::to_string(length) + " bytes exceeds the node's limit of " +
                         std::to_string(maxBytes) + " bytes.");
    }
    return length;
}

RequestBody readRequest(int fd, uint64_t maxBytes, int firstByteTimeoutMs, int timeoutMs) {
    char header[8];
    // May return fewer than 8 bytes; `got` says where the rest of the header goes. The time limit
    // for the whole request starts after this read.
    size_t got = recvSome(fd, header, sizeof(header), firstByteTimeoutMs);
    // One deadline for the rest, however the bytes are spread over it: a
    // client that sends a byte now and then does not hold the connection.
    using Clock = std::chrono::steady_clock;
    const auto deadline =
        timeoutMs < 0 ? Clock::time_point::max() : Clock::now() + std::chrono::milliseconds(timeoutMs);
    auto readWithin = [&](char* out, size_t len) {
        while (len > 0) {
            int left = -1;
            if (timeoutMs >= 0) {
                const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
                if (ms <= 0) throw WireError(WireError::TIMEOUT, "the request did not arrive within the timeout");
                left = static_cast<int>(std::min<long long>(ms, timeoutMs));
            }
            const size_t n = recvSome(fd, out, len, left);
            out += n;
            len -= n;
        }
    };
    readWithin(header + got, sizeof(header) - got);
    const uint64_t length = requestLength(header, maxBytes);
    // The mapping grows with the bytes that came, not with the length the
    // client announced: a client that announces much and sends little holds
    // little memory.
    RequestBody body;
    size_t done = 0;
    while (done < length) {
        // Each step at most doubles what has arrived, starting with 1 MiB. A body of 5 MiB is read
        // in steps of 1, 1, 2 and 1 MiB.
        const size_t want = static_cast<size_t>(std::min<uint64_t>(length - done, std::max(done, CHUNK_BUFFER)));
        // Fetched anew in each round, because growing may move the block.
        char* data = body.grow(done + want);
        readWithin(data + done, want);
        done += want;
    }
    return body;
}

void sendRequest(int fd, const char* body, size_t len, int timeoutMs) {
    uint64_t length = len;
    // Length and body go out through one vector, so the body is not copied to put the header
    // before it.
    iovec parts[2] = {{&length, sizeof(length)}, {const_cast<char*>(body), len}};
    sendVector(fd, parts, 2, timeoutMs);
}

// ---- ChunkOutputStream ----------------------------------------------------------------------

ChunkOutputStream::ChunkOutputStream(int fd, int timeoutMs)
    : DataOutputStream(1, true), fd_(fd), timeoutMs_(timeoutMs) {}

ChunkOutputStream::~ChunkOutputStream() = default;

char* ChunkOutputStream::createBuffer(size_t& capacity) {
    // The memory belongs to this object. Another call resizes to the same size, so the pointer
    // handed out stays valid.
    buffer_.resize(CHUNK_BUFFER);
    capacity = buffer_.size();
    return buffer_.data();
}

// Sends one block as chunks, each a 4-byte length followed by its bytes. Failures and stops are
// kept, so later writes are refused as well. The discard test comes first so that buffered bytes
// can be dropped even after such a failure. An empty block writes nothing, since a length of 0
// would mean the end of the answer.
IO_ERR ChunkOutputStream::internalStreamWrite(const char* buf, size_t len) {
    if (discard_) return OK;
    if (!failure_.empty() || stop_ != Stop::NONE) return OTHERERR;
    if (interrupt_ != nullptr && interrupt_->raised()) {
        stop_ = Stop::INTERRUPTED;
        return OTHERERR;
    }
    // Taking the smaller value keeps the unsigned subtraction from wrapping below zero. With a
    // bound of 100 and 90 sent, 10 more bytes pass and 11 are refused before any of them is sent.
    if (maxBytes_ != 0 && len > maxBytes_ - std::min(sent_, maxBytes_)) {
        stop_ = Stop::TOO_LARGE;
        return OTHERERR;
    }
    sent_ += len;
    try {
        while (len > 0) {
            // A block of 2.5 GiB goes out as 1, 1 and 0.5 GiB. The limit also keeps a length from
            // ever equaling the abort mark 0xFFFFFFFF.
            uint32_t piece = static_cast<uint32_t>(std::min(len, MAX_CHUNK));
            iovec parts[2] = {{&piece, sizeof(piece)}, {const_cast<char*>(buf), piece}};
            sendVector(fd_, parts, 2, timeoutMs_);
            buf += piece;
            len -= piece;
        }
    } catch (const WireError& e) {
        failure_ = e.what();
        return OTHERERR;
    }
    return OK;
}

void ChunkOutputStream::discardBuffered() {
    discard_ = true;
    flush();
    discard_ = false;
}

void ChunkOutputStream::finish() {
    // After a stop through bound(), failure_ is empty and the general text is used. The end mark
    // is then not sent, so a cut answer cannot pass for a whole one.
    if (flush() != OK) throw WireError(WireError::IO, failure_.empty() ? "sending the answer failed" : failure_);
    uint32_t end = 0;
    sendAll(fd_, reinterpret_cast<const char*>(&end), sizeof(end), timeoutMs_);
}

// Drops the buffered bytes first, so none follow the mark. A write refused by bound() has sent no
// part of its block, so the mark lands where the reader expects a chunk length.
void ChunkOutputStream::abort() {
    discardBuffered();
    uint32_t mark = 0xFFFFFFFFu;
    sendAll(fd_, reinterpret_cast<const char*>(&mark), sizeof(mark), timeoutMs_);
}

// ---- ChunkInputStream -----------------------------------------------------------------------

ChunkInputStream::ChunkInputStream(int fd, int timeoutMs, uint64_t maxBytes)
    : DataInputStream(1, 256 * 1024), fd_(fd), timeoutMs_(timeoutMs), maxBytes_(maxBytes) {}

// Hands out chunk bytes without their headers, at most one chunk's worth per call. The end shows
// as OK with `actual` 0, and an abort mark as CORRUPT; both results repeat on later calls without
// touching the socket.
IO_ERR ChunkInputStream::internalStreamRead(char* buf, size_t length, size_t& actual) {
    actual = 0;
    if (ended_ || aborted_) return ended_ ? OK : CORRUPT;
    if (tooLarge_) return OTHERERR;
    try {
        if (remaining_ == 0) {
            uint32_t header = 0;
            recvExact(fd_, reinterpret_cast<char*>(&header), sizeof(header), timeoutMs_);
            if (header == 0) {
                ended_ = true;
                return OK;
            }
            if (header == 0xFFFFFFFFu) {
                aborted_ = true;
                return CORRUPT;
            }
            // A chunk that would take the answer past the bound is not read:
            // the bound holds before the memory is taken.
            if (maxBytes_ != 0 && header > maxBytes_ - std::min(taken_, maxBytes_)) {
                tooLarge_ = true;
                return OTHERERR;
            }
            // The whole chunk counts as soon as it is announced, before its bytes arrive.
            taken_ += header;
            remaining_ = header;
        }
        // Never reads past the current chunk, since the next 4 bytes are a header and not data. It
        // may return less than asked for.
        actual = recvSome(fd_, buf, std::min<size_t>(length, remaining_), timeoutMs_);
        remaining_ -= static_cast<uint32_t>(actual);
        return OK;
    } catch (const WireError& e) {
        failure_ = e.what();
        failureKind_ = e.kind();
        closed_ = e.kind() == WireError::CLOSED;
        return OTHERERR;
    }
}

// A reader that stops at the last value has not yet met the end mark, so this tries to read one
// more byte, which takes the mark off the socket. It may wait for the peer. If a byte does come,
// it is consumed and the answer is false.
bool ChunkInputStream::atEnd() {
    if (knownRemaining() != 0) return false;
    char extra;
    size_t got = 0;
    if (internalStreamRead(&extra, 1, got) != OK) return false;
    return got == 0 && ended_;
}

}  // namespace wire
}  // namespace remote
}  // namespace krv
