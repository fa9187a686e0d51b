// compress and decompress: any value the engine can serialise (a vector,
// matrix, table, dictionary, tuple, scalar) as one BLOB of LZ4-compressed
// bytes of its serialised form, keeping its type, shape and nulls, and back.
//
// The BLOB: the bytes "KRVZ", a method byte (1: LZ4 block), the serialised
// length (8 bytes, little-endian), then the LZ4 block.
#include <lz4.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "krv/exceptions.h"
#include "krv/scalar.h"
#include "krv/util.h"
#include "runtime/builtin_table.h"

namespace krv {
namespace lib {
namespace {

constexpr char MAGIC[4] = {'K', 'R', 'V', 'Z'};
constexpr unsigned char METHOD_LZ4 = 1;
constexpr size_t HEADER = sizeof MAGIC + 1 + sizeof(uint64_t);

// compress(X, [method="lz4"]).
ConstantSP compressBody(Heap*, std::vector<ConstantSP>& args) {
    if (!args[0]) throw RuntimeException("compress: the argument is empty.");
    if (args.size() > 1 && args[1] && !(args[1]->isScalar() && args[1]->getType() == DT_VOID)) {
        const ConstantSP& m = args[1];
        if (!m->isScalar() || m->getCategory() != LITERAL || m->getString() != "lz4")
            throw RuntimeException("compress: the method must be \"lz4\".");
    }
    std::string raw;
    try {
        raw = Util::marshall(args[0]);
    } catch (const RuntimeException&) {
        throw RuntimeException("compress: a value of this kind (a function, a handle, code) cannot be compressed.");
    }
    if (raw.size() > static_cast<size_t>(LZ4_MAX_INPUT_SIZE))
        throw RuntimeException("compress: the value is too large; its serialised form must stay under 2 GB.");
    const int bound = LZ4_compressBound(static_cast<int>(raw.size()));
    std::string out(HEADER + static_cast<size_t>(bound), '\0');
    std::memcpy(&out[0], MAGIC, sizeof MAGIC);
    out[sizeof MAGIC] = static_cast<char>(METHOD_LZ4);
    const uint64_t rawLen = raw.size();
    std::memcpy(&out[sizeof MAGIC + 1], &rawLen, sizeof rawLen);
    const int n = LZ4_compress_default(raw.data(), &out[HEADER], static_cast<int>(raw.size()), bound);
    if (n <= 0) throw RuntimeException("compress: the value cannot be compressed.");
    out.resize(HEADER + static_cast<size_t>(n));
    return new String(std::move(out), true);
}

// decompress(X): the value compress gave X for.
ConstantSP decompressBody(Heap*, std::vector<ConstantSP>& args) {
    const ConstantSP& x = args[0];
    if (!x || !x->isScalar() || (x->getType() != DT_BLOB && x->getType() != DT_STRING))
        throw RuntimeException("decompress: the argument must be a BLOB made by compress.");
    const std::string bytes = x->getString();
    uint64_t rawLen = 0;
    if (bytes.size() < HEADER || std::memcmp(bytes.data(), MAGIC, sizeof MAGIC) != 0 ||
        static_cast<unsigned char>(bytes[sizeof MAGIC]) != METHOD_LZ4)
        throw RuntimeException("decompress: the argument must be a BLOB made by compress.");
    std::memcpy(&rawLen, bytes.data() + sizeof MAGIC + 1, sizeof rawLen);
    const size_t body = bytes.size() - HEADER;
    if (rawLen > static_cast<uint64_t>(LZ4_MAX_INPUT_SIZE) || body > static_cast<size_t>(LZ4_MAX_INPUT_SIZE))
        throw RuntimeException("decompress: the compressed bytes are damaged.");
    std::string raw(static_cast<size_t>(rawLen), '\0');
    const int n = LZ4_decompress_safe(bytes.data() + HEADER, &raw[0], static_cast<int>(body), static_cast<int>(rawLen));
    if (n < 0 || static_cast<uint64_t>(n) != rawLen) throw RuntimeException("decompress: the compressed bytes are damaged.");
    try {
        return Util::unmarshall(raw);
    } catch (const RuntimeException&) {
        throw RuntimeException("decompress: the compressed bytes are damaged.");
    }
}

const bool registeredCompress = [] {
    const BuiltinEntry entries[] = {
        {"compress", &compressBody, 1, 2},      // as blosc `pack_array` (LZ4): type, shape and nulls kept
        {"decompress", &decompressBody, 1, 1},  // as blosc `unpack_array`
    };
    return registerBuiltins(entries);
}();

}  // namespace
}  // namespace lib
}  // namespace krv
