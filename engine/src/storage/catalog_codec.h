// Byte helpers of the catalog files: a body followed by its CRC-32, read
// back through throwing helpers (RuntimeException on short or bad bytes).
#pragma once

#include <cstring>
#include <string>

#include "krv/data_stream.h"
#include "krv/exceptions.h"
#include "krv/marshal.h"
#include "storage/file_io.h"

namespace krv {
namespace catalog {

// The stream's bytes followed by their CRC-32.
inline std::string withChecksum(const DataOutputStream& out) {
    std::string bytes(out.getBuffer(), out.size());
    uint32_t crc = fileio::crc32(bytes.data(), bytes.size());
    bytes.append(reinterpret_cast<const char*>(&crc), sizeof crc);
    return bytes;
}

// The body of a checksummed file; throws naming the file when it is damaged.
inline std::string checkedBody(const std::string& file, const std::string& bytes) {
    if (bytes.size() < sizeof(uint32_t)) throw RuntimeException("The file " + file + " is damaged.");
    size_t n = bytes.size() - sizeof(uint32_t);
    uint32_t crc;
    std::memcpy(&crc, bytes.data() + n, sizeof crc);
    if (crc != fileio::crc32(bytes.data(), n)) throw RuntimeException("The file " + file + " is damaged.");
    return bytes.substr(0, n);
}

inline uint32_t readU32(DataInputStream& in) {
    uint32_t v;
    if (in.readUnit(v) != OK) throw RuntimeException("truncated");
    return v;
}
inline int readI32(DataInputStream& in) {
    int v;
    if (in.readInt(v) != OK) throw RuntimeException("truncated");
    return v;
}
inline std::string readText(DataInputStream& in) {
    std::string s;
    if (in.readText(s) != OK) throw RuntimeException("truncated");
    return s;
}
inline ConstantSP readValue(DataInputStream& in) {
    ConstantSP v;
    if (marshal::read(in, v) != OK || !v) throw RuntimeException("truncated");
    return v;
}
inline void writeValue(DataOutputStream& out, const ConstantSP& value) {
    if (marshal::write(out, value) != OK) throw RuntimeException("The value cannot be stored.");
}

}  // namespace catalog
}  // namespace krv
