// Small POSIX file helpers of the storage layer. Each throws
// RuntimeException naming the file on failure.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace krv {
namespace fileio {

uint32_t crc32(const char* data, size_t len, uint32_t crc = 0);
void writeAll(int fd, const char* data, size_t len, const std::string& path);
// writeAll, returning crc32(data, len, crc), for a file to be synced: a
// large buffer is checksummed on the worker pool while it is being written,
// and its writeback started as it goes.
uint32_t writeChecksummed(int fd, const char* data, size_t len, uint32_t crc, const std::string& path);
// The whole file; false when it does not exist.
bool readFile(const std::string& path, std::string& out);
void syncFd(int fd, const std::string& path, bool dataOnly);
void syncDirectory(const std::string& dir);
// Writes `bytes` to `path` atomically: a synced temporary file renamed over
// it, then the directory synced.
void replaceFile(const std::string& dir, const std::string& path, const std::string& bytes);
// replaceFile in steps: the synced temporary file, then (once what the new
// file refers to is durable) its rename into place, the directory's sync
// left to the caller.
void prepareReplacement(const std::string& path, const std::string& bytes);
void renameReplacement(const std::string& path);
bool exists(const std::string& path);
// The entries of `dir` named `prefix` and a process id whose process is
// gone, or is this one (a call of this process that made it has ended):
// what a call killed midway left of the work it did aside (named after its
// process). Full paths.
std::vector<std::string> leftovers(const std::string& dir, const std::string& prefix);
// Seconds of a monotonic clock.
long long monotonicSeconds();

// A file descriptor owned: closed when the owner goes.
class OpenFile {
public:
    OpenFile() = default;
    explicit OpenFile(int fd) : fd_(fd) {}
    OpenFile(OpenFile&& other) noexcept : fd_(other.release()) {}
    OpenFile& operator=(OpenFile&& other) noexcept {
        reset(other.release());
        return *this;
    }
    OpenFile(const OpenFile&) = delete;
    OpenFile& operator=(const OpenFile&) = delete;
    ~OpenFile() { reset(-1); }
    int fd() const { return fd_; }
    int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset(int fd);

private:
    int fd_ = -1;
};

// An exclusive flock on a directory, held while alive: processes writing
// the same directory take turns (the lock waits for the other's release).
class DirLock {
public:
    explicit DirLock(const std::string& dir);
    ~DirLock();
    DirLock(const DirLock&) = delete;
    DirLock& operator=(const DirLock&) = delete;

private:
    int fd_;
};

}  // namespace fileio
}  // namespace krv
