// The storage layer's CRC-32: the standard checksum whether a buffer is
// summed on one thread or in parts on the worker pool, also while the
// buffer is being written.
#include <gtest/gtest.h>

#include <algorithm>
#include <exception>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "support/pool_size.h"
#include "storage/file_io.h"

using namespace krv;
using krvtest::PoolSize;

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
    for (int workers : {1, 2, 3, 8}) {
        PoolSize size(workers);
        EXPECT_EQ(fileio::crc32(big.data(), big.size()), expected) << workers << " workers";
        // Continued from an earlier buffer's checksum, as a file written in pieces is.
        const uint32_t head = fileio::crc32(big.data(), 1000);
        EXPECT_EQ(fileio::crc32(big.data() + 1000, big.size() - 1000, head), expected) << workers << " workers";
    }
    EXPECT_EQ(inPieces("a checksum built byte by byte", 1), fileio::crc32("a checksum built byte by byte", 29));
}

}  // namespace

namespace {

std::string fileBytes(const std::string& path) {
    std::string out;
    EXPECT_TRUE(fileio::readFile(path, out));
    return out;
}

}  // namespace

TEST(FileChecksum, WrittenWhileSummedTheFileHoldsTheBytesAndTheSumIsTheWhole) {
    std::string big(9 * (1 << 20) + 777, '\0');
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 40503u) >> 7);
    const std::string path = ::testing::TempDir() + "krv_written_" + std::to_string(::getpid());
    for (int workers : {1, 2, 8}) {
        PoolSize size(workers);
        for (size_t len : {size_t(0), size_t(100), big.size()}) {
            SCOPED_TRACE(::testing::Message() << workers << " workers, " << len << " bytes");
            fileio::OpenFile out(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
            ASSERT_GE(out.fd(), 0);
            // After a head, as a segment's columns follow its header.
            uint32_t crc = fileio::writeChecksummed(out.fd(), "head", 4, 0, path);
            crc = fileio::writeChecksummed(out.fd(), big.data(), len, crc, path);
            out.reset(-1);
            const std::string whole = "head" + big.substr(0, len);
            EXPECT_EQ(crc, fileio::crc32(whole.data(), whole.size()));
            EXPECT_TRUE(fileBytes(path) == whole);
        }
    }
    ::unlink(path.c_str());
    // A failed write is reported, naming the file.
    fileio::OpenFile readOnly(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    std::string message;
    {
        PoolSize size(8);
        try {
            fileio::writeChecksummed(readOnly.fd(), big.data(), big.size(), 0, "the file");
        } catch (const std::exception& e) {
            message = e.what();
        }
    }
    EXPECT_NE(message.find("Failed to write the file"), std::string::npos) << message;
}
