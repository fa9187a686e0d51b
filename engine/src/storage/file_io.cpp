// POSIX file helpers of the storage layer.
#include "storage/file_io.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include "krv/exceptions.h"
#include "runtime/worker_pool.h"

namespace krv {
namespace fileio {

namespace {
[[noreturn]] void fail(const std::string& what, const std::string& path) {
    throw RuntimeException("Failed to " + what + " " + path + ": " + std::strerror(errno));
}

// A buffer's CRC-32 in equal parts (the last one shorter), each checksummed
// on its own (by any thread) and then joined: crc32_combine gives exactly
// the checksum of the whole.
constexpr size_t CRC_PART = size_t(1) << 20;

// The number of parts of CRC_PART bytes or more a buffer of `len` bytes is
// checksummed in on the pool, `threads` of its workers taking them; 0: on
// the calling thread alone (a small buffer, or a pool of one worker).
size_t crcPartCount(size_t len, int threads) {
    if (len < 4 * CRC_PART || pool::workerCount() < 2) return 0;
    return std::min<size_t>((len + CRC_PART - 1) / CRC_PART, static_cast<size_t>(threads) * 2);
}

class CrcParts {
public:
    CrcParts(const char* data, size_t len, size_t parts)
        : bytes_(reinterpret_cast<const Bytef*>(data)), len_(len), each_((len + parts - 1) / parts), sums_(parts) {}
    void sum(size_t i) { sums_[i] = ::crc32_z(0, bytes_ + from(i), sizeOf(i)); }
    // The checksum of the whole continued from `crc`.
    uint32_t joined(uint32_t crc) const {
        uLong whole = crc;
        for (size_t i = 0; i < sums_.size(); ++i) whole = ::crc32_combine(whole, sums_[i], static_cast<z_off_t>(sizeOf(i)));
        return static_cast<uint32_t>(whole);
    }

private:
    size_t from(size_t i) const { return std::min(i * each_, len_); }
    size_t sizeOf(size_t i) const { return std::min(each_, len_ - from(i)); }

    const Bytef* bytes_;
    size_t len_;
    size_t each_;
    std::vector<uLong> sums_;
};
}  // namespace

// zlib's CRC-32 (reflected, polynomial 0xEDB88320): the same checksum the
// stored files carry, about a third faster than an eight-bytes-a-step table.
// A large buffer is checksummed in parts on the worker pool and the parts'
// checksums joined (crc32_combine gives exactly the checksum of the whole):
// a 1M-row append's 16 MB took 5.5 ms of checksumming on one thread.
uint32_t crc32(const char* data, size_t len, uint32_t crc) {
    const size_t parts = crcPartCount(len, pool::workerCount());
    if (parts == 0) return static_cast<uint32_t>(::crc32_z(crc, reinterpret_cast<const Bytef*>(data), len));
    CrcParts sums(data, len, parts);
    pool::parallelFor(static_cast<INDEX>(parts), [&](INDEX i) { sums.sum(static_cast<size_t>(i)); });
    return sums.joined(crc);
}

void writeAll(int fd, const char* data, size_t len, const std::string& path) {
    while (len > 0) {
        ssize_t n = ::write(fd, data, len);
        if (n < 0) {
            if (errno == EINTR) continue;
            fail("write", path);
        }
        data += n;
        len -= static_cast<size_t>(n);
    }
}

namespace {
// writeAll in steps, the writeback of each step started as soon as it is
// written: the device works while the next steps are copied, and the sync
// that follows has less left to write. A 1M-row append (16 MB, synced):
// 10.5-11.3 ms against 11.9-13.8 ms with one write, best of 10 in turns.
void writeBehind(int fd, const char* data, size_t len, const std::string& path) {
    constexpr size_t STEP = size_t(2) << 20;
    const off_t at = ::lseek(fd, 0, SEEK_CUR);
    for (size_t done = 0; done < len;) {
        const size_t n = std::min(STEP, len - done);
        writeAll(fd, data + done, n, path);
        if (at >= 0) ::sync_file_range(fd, at + static_cast<off_t>(done), static_cast<off_t>(n), SYNC_FILE_RANGE_WRITE);
        done += n;
    }
}
}  // namespace

uint32_t writeChecksummed(int fd, const char* data, size_t len, uint32_t crc, const std::string& path) {
    // The write (first, the longest task) and the parts' checksums at once:
    // the checksum of a 1M-row append's 16 MB then costs no time of its own.
    const size_t parts = crcPartCount(len, pool::workerCount() - 1);
    if (parts == 0) {
        crc = static_cast<uint32_t>(::crc32_z(crc, reinterpret_cast<const Bytef*>(data), len));
        if (len < 4 * CRC_PART) writeAll(fd, data, len, path);
        else writeBehind(fd, data, len, path);
        return crc;
    }
    CrcParts sums(data, len, parts);
    pool::parallelFor(static_cast<INDEX>(parts + 1), [&](INDEX task) {
        if (task == 0) writeBehind(fd, data, len, path);
        else sums.sum(static_cast<size_t>(task - 1));
    });
    return sums.joined(crc);
}

bool readFile(const std::string& path, std::string& out) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return false;
        fail("open", path);
    }
    out.clear();
    char buf[1 << 16];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof(buf));
        if (n < 0) {
            if (errno == EINTR) continue;
            int e = errno;
            ::close(fd);
            errno = e;
            fail("read", path);
        }
        if (n == 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return true;
}

void syncFd(int fd, const std::string& path, bool dataOnly) {
    if ((dataOnly ? ::fdatasync(fd) : ::fsync(fd)) != 0) fail("sync", path);
}

void syncDirectory(const std::string& dir) {
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) fail("open", dir);
    int rc = ::fsync(fd);
    int e = errno;
    ::close(fd);
    errno = e;
    if (rc != 0) fail("sync", dir);
}

void replaceFile(const std::string& dir, const std::string& path, const std::string& bytes) {
    prepareReplacement(path, bytes);
    renameReplacement(path);
    syncDirectory(dir);
}

void prepareReplacement(const std::string& path, const std::string& bytes) {
    std::string tmp = path + ".tmp";
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) fail("create", tmp);
    try {
        writeAll(fd, bytes.data(), bytes.size(), tmp);
        syncFd(fd, tmp, false);
    } catch (...) {
        ::close(fd);
        ::unlink(tmp.c_str());
        throw;
    }
    ::close(fd);
}

void renameReplacement(const std::string& path) {
    const std::string tmp = path + ".tmp";
    if (::rename(tmp.c_str(), path.c_str()) != 0) fail("rename", tmp);
}

void OpenFile::reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
}

bool exists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

long long monotonicSeconds() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec;
}

std::vector<std::string> leftovers(const std::string& dir, const std::string& prefix) {
    std::vector<std::string> out;
    DIR* folder = ::opendir(dir.c_str());
    if (folder == nullptr) return out;
    while (const dirent* entry = ::readdir(folder)) {
        const std::string name = entry->d_name;
        if (name.size() <= prefix.size() || name.size() > prefix.size() + 9 || name.compare(0, prefix.size(), prefix) != 0 ||
            !std::all_of(name.begin() + static_cast<std::ptrdiff_t>(prefix.size()), name.end(),
                         [](char c) { return c >= '0' && c <= '9'; }))
            continue;
        const pid_t pid = static_cast<pid_t>(std::stol(name.substr(prefix.size())));
        // A process that lives (or that this one may not signal) may be at work on it.
        if (pid != ::getpid() && pid > 0 && (::kill(pid, 0) == 0 || errno == EPERM)) continue;
        out.push_back(dir + "/" + name);
    }
    ::closedir(folder);
    return out;
}

DirLock::DirLock(const std::string& dir) {
    fd_ = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd_ < 0) fail("open", dir);
    while (::flock(fd_, LOCK_EX) != 0) {
        if (errno == EINTR) continue;
        int err = errno;
        ::close(fd_);
        errno = err;
        fail("lock", dir);
    }
}

DirLock::~DirLock() { ::close(fd_); }

}  // namespace fileio
}  // namespace krv
