// Byte streams: buffering for the in-memory and the subclass streams.
#include "krv/data_stream.h"

#include <algorithm>
#include <cstdlib>
#include <new>

#include "krv/memory_budget.h"

namespace krv {

namespace {
constexpr size_t DEFAULT_OUTPUT_BUFFER = 2048;
constexpr size_t MAX_TEXT_LENGTH = 0xffffffffu;
// Texts arriving through a subclass stream are read in pieces of this size.
constexpr size_t TEXT_PIECE = 1 << 16;

// A buffer of the stream's own, counted in the thread's memory budget (a
// value serialised in memory takes about its own size again).
char* allocateBuffer(size_t capacity) {
    // The budget is charged before the memory is taken, and the charge is given back if malloc
    // fails. Whoever frees the buffer must release the same capacity.
    if (!countBlock(capacity)) throw MemoryBudgetExceeded();
    char* p = static_cast<char*>(std::malloc(capacity));
    if (!p) {
        releaseBlock(capacity);
        throw std::bad_alloc();
    }
    return p;
}
}  // namespace

// ---- output ---------------------------------------------------------------------------

DataOutputStream::DataOutputStream(int streamType, bool passLargeWrites)
    : type_(streamType), passLargeWrites_(passLargeWrites) {}

DataOutputStream::DataOutputStream(InMemory, size_t capacity) : type_(MEMORY_STREAM) {
    // The floor of 16 keeps the capacity above zero, since grow() doubles it and zero would never
    // reach the need.
    capacity_ = std::max<size_t>(capacity, 16);
    buf_ = allocateBuffer(capacity_);
    bufferReady_ = true;
}

DataOutputStream::~DataOutputStream() {
    if (ownsBuffer_ && buf_) {
        std::free(buf_);
        releaseBlock(capacity_);
    }
}

// Runs at the first write or claim, not in the constructor, where a subclass's createBuffer could
// not yet be reached. A buffer from createBuffer is marked as not owned, so the destructor neither
// frees it nor releases budget for it.
bool DataOutputStream::ensureBuffer() {
    if (bufferReady_) return true;
    size_t capacity = 0;
    char* given = createBuffer(capacity);
    if (given && capacity > 0) {
        buf_ = given;
        capacity_ = capacity;
        ownsBuffer_ = false;
    } else {
        buf_ = allocateBuffer(DEFAULT_OUTPUT_BUFFER);
        capacity_ = DEFAULT_OUTPUT_BUFFER;
    }
    bufferReady_ = true;
    return true;
}

// Doubles up to 1 GiB, then adds 1 GiB at a time: from 2048, a need of 5000 gives 4096, then 8192.
// The buffer may move, so room handed out by an earlier claim() is no longer valid.
bool DataOutputStream::grow(size_t need) {
    size_t capacity = capacity_;
    while (capacity < need) capacity = capacity < (size_t(1) << 30) ? capacity * 2 : capacity + (size_t(1) << 30);
    // Old and new capacity are both counted until realloc succeeds. If it fails, the old buffer
    // and its count still stand.
    if (!countBlock(capacity)) throw MemoryBudgetExceeded();
    char* p = static_cast<char*>(std::realloc(buf_, capacity));
    if (!p) {
        releaseBlock(capacity);
        throw std::bad_alloc();
    }
    releaseBlock(capacity_);
    buf_ = p;
    capacity_ = capacity;
    return true;
}

IO_ERR DataOutputStream::write(const char* data, size_t len) {
    if (!bufferReady_) ensureBuffer();
    if (type_ == MEMORY_STREAM) {
        if (size_ + len > capacity_) grow(size_ + len);
        std::memcpy(buf_ + size_, data, len);
        size_ += len;
        return OK;
    }
    if (passLargeWrites_ && len >= capacity_) {
        // Buffered bytes go out first, or the large write would overtake them.
        IO_ERR e = flush();
        return e != OK ? e : internalStreamWrite(data, len);
    }
    while (len > 0) {
        // After a claim() that filled the buffer exactly, n is 0 here. The first pass then only
        // flushes.
        size_t n = std::min(len, capacity_ - size_);
        std::memcpy(buf_ + size_, data, n);
        size_ += n;
        data += n;
        len -= n;
        if (size_ == capacity_) {
            IO_ERR e = flush();
            if (e != OK) return e;
        }
    }
    return OK;
}

// Reserves len bytes for the caller to fill in place. They count as written at once, so they must
// be filled before the next call on the stream. OK with a null room means nothing was reserved and
// the caller must use write(). With capacity 2048 and 2000 bytes held, a claim of 100 flushes
// first if passLargeWrites_ is set, and otherwise gets no room.
IO_ERR DataOutputStream::claim(size_t len, char*& room) {
    room = nullptr;
    if (!bufferReady_) ensureBuffer();
    if (type_ == MEMORY_STREAM) {
        if (size_ + len > capacity_) grow(size_ + len);
    } else {
        // Streams that hand on whole buffers keep doing so: no early flush.
        if (len > capacity_ || (size_ + len > capacity_ && !passLargeWrites_)) return OK;
        if (size_ + len > capacity_) {
            IO_ERR e = flush();
            if (e != OK) return e;
        }
    }
    room = buf_ + size_;
    size_ += len;
    return OK;
}

IO_ERR DataOutputStream::writeText(const char* data, size_t len) {
    // The length goes out as 32 bits, so a longer text is refused before anything is written.
    if (len > MAX_TEXT_LENGTH) return TOO_LARGE_DATA;
    IO_ERR e = writeUnit(static_cast<uint32_t>(len));
    return e != OK ? e : write(data, len);
}

IO_ERR DataOutputStream::flush() {
    if (type_ == MEMORY_STREAM || size_ == 0) return OK;
    size_t n = size_;
    // Emptied before the write, so bytes whose write fails are not sent again by a later flush.
    size_ = 0;
    return internalStreamWrite(buf_, n);
}

IO_ERR DataOutputStream::internalStreamWrite(const char*, size_t) { return OTHERERR; }

// ---- input ----------------------------------------------------------------------------

DataInputStream::DataInputStream(int, size_t bufferSize) : bufferSize_(std::max<size_t>(bufferSize, 16)) {
    buffer_ = static_cast<char*>(std::malloc(bufferSize_));
    if (!buffer_) throw std::bad_alloc();
    data_ = buffer_;
}

// Reads the caller's bytes in place without copying them, so they must outlive the stream. A
// non-null source_ marks this mode in the methods below.
DataInputStream::DataInputStream(const char* data, size_t len) : source_(data), data_(data), end_(len) {}

DataInputStream::~DataInputStream() { std::free(buffer_); }

IO_ERR DataInputStream::internalStreamRead(char*, size_t, size_t& actualLength) {
    // Zero bytes with OK means the end of the data; the readers turn it into END_OF_STREAM.
    actualLength = 0;
    return OK;
}

IO_ERR DataInputStream::readFromSource(char* out, size_t len) {
    while (len > 0) {
        size_t got = 0;
        IO_ERR e = internalStreamRead(out, len, got);
        if (e != OK) return e;
        // A count above len would make the subtraction below wrap around.
        if (got > len) return CORRUPT;
        if (got == 0) return END_OF_STREAM;
        out += got;
        len -= got;
    }
    return OK;
}

// Overwrites the buffer, so it may run only once pos_ has reached end_. On failure both stay as
// they were.
IO_ERR DataInputStream::refill() {
    size_t got = 0;
    IO_ERR e = internalStreamRead(buffer_, bufferSize_, got);
    if (e != OK) return e;
    if (got > bufferSize_) return CORRUPT;
    if (got == 0) return END_OF_STREAM;
    pos_ = 0;
    end_ = got;
    return OK;
}

IO_ERR DataInputStream::readBytes(char* out, size_t len) {
    size_t have = end_ - pos_;
    if (have >= len) {
        std::memcpy(out, data_ + pos_, len);
        pos_ += len;
        return OK;
    }
    // An in-memory stream that is too short fails without consuming anything; a subclass stream
    // has already consumed what it copied when it fails.
    if (source_) return END_OF_STREAM;
    std::memcpy(out, data_ + pos_, have);
    pos_ = end_;
    out += have;
    len -= have;
    // Large remainders go straight to the destination; small ones through the buffer.
    if (len >= bufferSize_) return readFromSource(out, len);
    while (len > 0) {
        IO_ERR e = refill();
        if (e != OK) return e;
        size_t n = std::min(len, end_ - pos_);
        std::memcpy(out, data_ + pos_, n);
        pos_ += n;
        out += n;
        len -= n;
    }
    return OK;
}

// Gives a pointer into the caller's bytes, without a copy. Null means a subclass stream or too few
// bytes left, and the position has not moved.
const char* DataInputStream::take(size_t len) {
    if (!source_ || end_ - pos_ < len) return nullptr;
    const char* p = source_ + pos_;
    pos_ += len;
    return p;
}

IO_ERR DataInputStream::readText(std::string& out) {
    uint32_t len = 0;
    IO_ERR e = readUnit(len);
    return e != OK ? e : readText(out, len);
}

IO_ERR DataInputStream::readText(std::string& out, size_t len) {
    out.clear();
    if (source_) {
        const char* p = take(len);
        if (!p) return END_OF_STREAM;
        out.assign(p, len);
        return OK;
    }
    while (out.size() < len) {
        size_t done = out.size();
        // Memory grows with the data that arrives, not with the stated length: 150000 bytes are
        // read as 65536, 65536 and 18928.
        size_t n = std::min(len - done, TEXT_PIECE);
        out.resize(done + n);
        IO_ERR e = readBytes(&out[done], n);
        if (e != OK) return e;
    }
    return OK;
}

}  // namespace krv
