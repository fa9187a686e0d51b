// Byte streams of the engine: what the marshal format is written to and read from.
//
// DataOutputStream gathers bytes in a buffer. An in-memory stream keeps every
// byte (its buffer grows); a stream of another type hands each full buffer,
// and the rest on flush(), to internalStreamWrite, which a subclass overrides
// to send the bytes somewhere (a file, a Python object). The buffer of such a
// stream comes from createBuffer, so a subclass decides the piece size.
//
// DataInputStream reads either from a byte range it does not own (no copy,
// the range must outlive the stream) or, for a subclass, through
// internalStreamRead into a buffer of the size given. A subclass read may
// deliver fewer bytes than asked (the stream asks again) or none (the stream
// has ended); delivering more than asked is a damaged stream.
//
// Multi-byte values are little-endian (the machine's own order).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "krv/object_ptr.h"

namespace krv {

enum IO_ERR : int {
    OK = 0,
    END_OF_STREAM = 1,   // the stream ended before the bytes asked for
    INVALIDDATA = 2,     // the bytes do not describe a value
    CORRUPT = 3,         // the source broke its contract (e.g. delivered too much)
    TOO_LARGE_DATA = 4,  // a length beyond what the format allows
    OTHERERR = 5,
    TOO_DEEP = 6,        // a value nested deeper than the format allows (krv/marshal.h)
};

class DataOutputStream {
public:
    static constexpr int MEMORY_STREAM = 0;
    struct InMemory {};

    // A stream of a subclass: bytes go to internalStreamWrite, in pieces of
    // at most the buffer's capacity, or with `passLargeWrites` a write of at
    // least that size goes on whole, without passing through the buffer.
    explicit DataOutputStream(int streamType, bool passLargeWrites = false);
    // An in-memory stream with room for `capacity` bytes at first.
    DataOutputStream(InMemory, size_t capacity);
    virtual ~DataOutputStream();
    DataOutputStream(const DataOutputStream&) = delete;
    DataOutputStream& operator=(const DataOutputStream&) = delete;

    int getStreamType() const { return type_; }
    bool isMemoryStream() const { return type_ == MEMORY_STREAM; }

    IO_ERR write(const char* data, size_t len);
    IO_ERR writeBool(bool v) { return writeUnit<char>(v ? 1 : 0); }
    IO_ERR writeChar(char v) { return writeUnit(v); }
    IO_ERR writeShort(short v) { return writeUnit(v); }
    IO_ERR writeInt(int v) { return writeUnit(v); }
    IO_ERR writeLong(long long v) { return writeUnit(v); }
    IO_ERR writeFloat(float v) { return writeUnit(v); }
    IO_ERR writeDouble(double v) { return writeUnit(v); }
    // A text: its 32-bit length, then its bytes (zero bytes kept).
    IO_ERR writeText(const char* data, size_t len);
    IO_ERR writeText(const std::string& s) { return writeText(s.data(), s.size()); }

    template <class T>
    IO_ERR writeUnit(T v) {
        if (size_ + sizeof(T) <= capacity_) {
            std::memcpy(buf_ + size_, &v, sizeof(T));
            size_ += sizeof(T);
            return OK;
        }
        return write(reinterpret_cast<const char*>(&v), sizeof(T));
    }

    // Room for `len` more bytes, counted as written, for the caller to fill:
    // at the end of an in-memory stream, or in the buffer of another stream
    // (with passLargeWrites flushed first when full); `room` is null when
    // the buffer has no such room.
    IO_ERR claim(size_t len, char*& room);

    // Hands the buffered bytes to internalStreamWrite (nothing for an in-memory stream).
    IO_ERR flush();
    // An in-memory stream: every byte written; another stream: the bytes not flushed yet.
    const char* getBuffer() const { return buf_; }
    size_t size() const { return size_; }

protected:
    // Sends len bytes on; a subclass of a non-memory stream overrides it.
    virtual IO_ERR internalStreamWrite(const char* buf, size_t len);
    virtual IO_ERR internalClose() { return OK; }
    // The buffer to gather bytes in, with its capacity; null lets the stream allocate one.
    virtual char* createBuffer(size_t& capacity) { (void)capacity; return nullptr; }

private:
    bool ensureBuffer();
    bool grow(size_t need);

    int type_;
    char* buf_ = nullptr;
    size_t capacity_ = 0;
    size_t size_ = 0;
    bool ownsBuffer_ = true;
    bool bufferReady_ = false;
    bool passLargeWrites_ = false;
};

class DataInputStream {
public:
    // A stream of a subclass reading through internalStreamRead, `bufferSize` bytes at a time.
    DataInputStream(int streamType, size_t bufferSize);
    // A stream over `len` bytes at `data`, which are neither copied nor owned.
    DataInputStream(const char* data, size_t len);
    virtual ~DataInputStream();
    DataInputStream(const DataInputStream&) = delete;
    DataInputStream& operator=(const DataInputStream&) = delete;

    bool isMemoryStream() const { return source_ != nullptr; }

    // Exactly len bytes, or an error (END_OF_STREAM when the stream ends first).
    IO_ERR readBytes(char* out, size_t len);
    IO_ERR readBool(bool& v) { char c; IO_ERR e = readUnit(c); v = c != 0; return e; }
    IO_ERR readChar(char& v) { return readUnit(v); }
    IO_ERR readShort(short& v) { return readUnit(v); }
    IO_ERR readInt(int& v) { return readUnit(v); }
    IO_ERR readLong(long long& v) { return readUnit(v); }
    IO_ERR readFloat(float& v) { return readUnit(v); }
    IO_ERR readDouble(double& v) { return readUnit(v); }
    // A text written by writeText. The text grows as its bytes arrive, so a
    // damaged length never allocates more than the stream delivers.
    IO_ERR readText(std::string& out);
    IO_ERR readText(std::string& out, size_t len);

    template <class T>
    IO_ERR readUnit(T& v) {
        if (pos_ + sizeof(T) <= end_) {
            std::memcpy(&v, data_ + pos_, sizeof(T));
            pos_ += sizeof(T);
            return OK;
        }
        return readBytes(reinterpret_cast<char*>(&v), sizeof(T));
    }

    // An in-memory stream: a pointer to the next len bytes (consumed), or
    // null when fewer remain. Always null for other streams.
    const char* take(size_t len);
    // Bytes known to remain: the rest of the range for an in-memory stream;
    // for other streams only what is buffered.
    size_t knownRemaining() const { return end_ - pos_; }

protected:
    // Reads up to `length` bytes into buf and sets `actualLength`; 0 bytes
    // means the stream has ended. A subclass overrides it.
    virtual IO_ERR internalStreamRead(char* buf, size_t length, size_t& actualLength);
    virtual IO_ERR internalMoveToPosition(long long offset) { (void)offset; return OK; }
    virtual IO_ERR internalClose() { return OK; }

private:
    // Reads from the source until at least one byte arrived into buffer_ (refill).
    IO_ERR refill();
    // Reads from the source into `out` until `len` bytes arrived.
    IO_ERR readFromSource(char* out, size_t len);

    const char* source_ = nullptr;  // in-memory range
    char* buffer_ = nullptr;        // subclass streams
    size_t bufferSize_ = 0;
    const char* data_ = nullptr;    // current window: source_ or buffer_
    size_t pos_ = 0;
    size_t end_ = 0;
};

using DataOutputStreamSP = SmartPointer<DataOutputStream>;
using DataInputStreamSP = SmartPointer<DataInputStream>;

}  // namespace krv
