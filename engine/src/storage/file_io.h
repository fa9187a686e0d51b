// Small POSIX file helpers of the storage layer. Each throws
// RuntimeException naming the file on failure.
#pragma once

#include <cstdint>
#include <string>

namespace krv {
namespace fileio {

uint32_t crc32(const char* data, size_t len, uint32_t crc = 0);
void writeAll(int fd, const char* data, size_t len, const std::string& path);
// The whole file; false when it does not exist.
bool readFile(const std::string& path, std::string& out);
void syncFd(int fd, const std::string& path, bool dataOnly);
void syncDirectory(const std::string& dir);
// Writes `bytes` to `path` atomically: a synced temporary file renamed over
// it, then the directory synced.
void replaceFile(const std::string& dir, const std::string& path, const std::string& bytes);
bool exists(const std::string& path);
// Seconds of a monotonic clock.
long long monotonicSeconds();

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
