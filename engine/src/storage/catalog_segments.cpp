// Segment files of the stored tables and when an append merges them.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

#include "krv/exceptions.h"
#include "krv/interrupt.h"
#include "krv/memory_budget.h"
#include "storage/catalog_codec.h"
#include "storage/catalog_store.h"
#include "storage/file_io.h"

namespace krv {
namespace catalog {

namespace {

std::atomic<size_t> maxSegmentsSetting{8};
std::atomic<uint64_t> smallBytesSetting{4u << 20};

// Marshalled bytes straight to a file, with their running CRC-32; large
// column arrays are written on whole rather than copied through the buffer.
class FileSink : public DataOutputStream {
public:
    FileSink(int fd, const std::string& path) : DataOutputStream(1, true), fd_(fd), path_(path) {}
    uint32_t crc() const { return crc_; }
    uint64_t written() const { return written_; }

protected:
    IO_ERR internalStreamWrite(const char* buf, size_t len) override {
        // A file no manifest names yet: an interrupted run stops between
        // pieces of 16 MiB at most, and its writer removes the file.
        constexpr size_t PIECE = size_t(1) << 24;
        for (size_t at = 0; at < len; at += PIECE) {
            checks_.check();
            const size_t piece = std::min(PIECE, len - at);
            crc_ = fileio::writeChecksummed(fd_, buf + at, piece, crc_, path_);
            written_ += piece;
        }
        return OK;
    }
    char* createBuffer(size_t& capacity) override {
        capacity = sizeof buffer_;
        return buffer_;
    }

private:
    BlockChecks checks_;
    int fd_;
    const std::string& path_;
    uint32_t crc_ = 0;
    uint64_t written_ = 0;
    char buffer_[1 << 16];
};

}  // namespace

SegmentLimits segmentLimits() { return SegmentLimits{maxSegmentsSetting.load(), smallBytesSetting.load()}; }

void setSegmentLimits(const SegmentLimits& limits) {
    maxSegmentsSetting.store(std::max<size_t>(limits.maxSegments, 1));
    smallBytesSetting.store(limits.smallBytes);
}

namespace {
std::atomic<uint64_t> segmentFilesRead{0};
}  // namespace

uint64_t DfsTable::segmentReads() { return segmentFilesRead.load(std::memory_order_relaxed); }

TableSP readSegmentFile(const std::string& file, uint64_t& bytes, uint32_t& crc) {
    segmentFilesRead.fetch_add(1, std::memory_order_relaxed);
    std::string content;
    if (!fileio::readFile(file, content)) throw DamagedFile("The file " + file + " is missing.");
    checkInterrupt();
    // The body is read where it lies (no copy of it).
    if (content.size() < sizeof crc) throw DamagedFile("The file " + file + " is damaged.");
    const size_t n = content.size() - sizeof crc;
    std::memcpy(&crc, content.data() + n, sizeof crc);
    if (crc != fileio::crc32(content.data(), n)) throw DamagedFile("The file " + file + " is damaged.");
    bytes = content.size();
    DataInputStream in(content.data(), n);
    ConstantSP value;
    if (marshal::read(in, value) != OK || !value || !value->isTable()) {
        // Bytes that match their checksum but could not be made into rows:
        // a read stopped midway (its interrupt, its memory budget) fails as
        // the stop, the file is whole.
        checkInterrupt();
        if (MemoryBudget* budget = currentMemoryBudget())
            if (budget->refused()) throw MemoryBudgetExceeded();
        throw DamagedFile("The file " + file + " is damaged.");
    }
    return static_cast<Table*>(value.get());
}

void writeSegmentFile(const std::string& file, const TableSP& rows, uint64_t& bytes, uint32_t& crc) {
    fileio::OpenFile written = writeSegmentUnsynced(file, rows, bytes, crc);
    try {
        fileio::syncFd(written.fd(), file, true);
    } catch (...) {
        ::unlink(file.c_str());
        throw;
    }
}

fileio::OpenFile writeSegmentUnsynced(const std::string& file, const TableSP& rows, uint64_t& bytes, uint32_t& crc) {
    // A file of this name is one no manifest names (a killed writer's): replaced.
    fileio::OpenFile out(::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (out.fd() < 0) throw RuntimeException("Failed to create " + file + ": " + std::strerror(errno));
    try {
        FileSink sink(out.fd(), file);
        writeValue(sink, rows);
        if (sink.flush() != OK) throw RuntimeException("Failed to write " + file + ".");
        crc = sink.crc();
        fileio::writeAll(out.fd(), reinterpret_cast<const char*>(&crc), sizeof crc, file);
        bytes = sink.written() + sizeof crc;
    } catch (...) {
        out.reset(-1);
        ::unlink(file.c_str());
        throw;
    }
    return out;
}

std::pair<size_t, size_t> mergeRun(const std::vector<uint64_t>& bytes, const SegmentLimits& limits) {
    const size_t n = bytes.size();
    if (n < 2) return {n, n};
    // The newest segments while together they stay small: rewriting them
    // costs no more than the limit, whatever the partition's size.
    size_t first = n - 1;
    uint64_t sum = bytes[n - 1];
    while (first > 0 && sum + bytes[first - 1] <= limits.smallBytes) sum += bytes[--first];
    if (n - first >= 2) return {first, n};
    // Too many segments: the two neighbours of fewest bytes (the newest of
    // equals), so that big segments are rewritten rarely.
    if (n <= limits.maxSegments) return {n, n};
    size_t best = n - 2;
    for (size_t i = n - 2; i-- > 0;)
        if (bytes[i] + bytes[i + 1] < bytes[best] + bytes[best + 1]) best = i;
    return {best, best + 2};
}

}  // namespace catalog
}  // namespace krv
