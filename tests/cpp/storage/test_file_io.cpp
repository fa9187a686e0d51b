// The storage layer's CRC-32: the standard checksum whether a buffer is
// summed on one thread or in parts on the worker pool.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "runtime/worker_pool.h"
#include "storage/file_io.h"

using namespace krv;

namespace {

// The checksum continued over small pieces (each summed on the caller's thread).
uint32_t inPieces(const std::string& s, size_t piece) {
    uint32_t crc = 0;
    for (size_t at = 0; at < s.size(); at += piece)
        crc = fileio::crc32(s.data() + at, std::min(piece, s.size() - at), crc);
    return crc;
}

TEST(FileChecksum, TheStandardCrc32WholeOrInPartsOnAnyWorkerCount) {
    EXPECT_EQ(fileio::crc32("123456789", 9), 0xCBF43926u);
    std::string big(9 * (1 << 20) + 12345, '\0');
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 2654435761u) >> 13);
    const uint32_t expected = inPieces(big, 4096);
    const int saved = pool::workerCount();
    for (int workers : {1, 2, 3, 8}) {
        pool::setWorkerCount(workers);
        EXPECT_EQ(fileio::crc32(big.data(), big.size()), expected) << workers << " workers";
        // Continued from an earlier buffer's checksum, as a file written in pieces is.
        const uint32_t head = fileio::crc32(big.data(), 1000);
        EXPECT_EQ(fileio::crc32(big.data() + 1000, big.size() - 1000, head), expected) << workers << " workers";
    }
    pool::setWorkerCount(saved);
    EXPECT_EQ(inPieces("a checksum built byte by byte", 1), fileio::crc32("a checksum built byte by byte", 29));
}

}  // namespace
