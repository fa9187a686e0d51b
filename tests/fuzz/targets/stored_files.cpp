// Stored files read back after damage (support/stored_files.h): a stream
// table's persistence log, an OLTP database (log and snapshot) and a catalog
// database (database file, manifest, partition files).
//
// Input: a byte choosing the store (0 log, 1 OLTP, 2 catalog, modulo 3), a
// byte choosing its shape (bits 0-1: commits - 1; bits 2-3: rows per
// commit - 1, modulo 3; bit 4: the variant), then up to six damages, each a
// kind byte (cut, flip a bit, set a byte, overwrite, extend, remove, plant a
// stray file; modulo 7), a file byte, two position bytes, a value byte and,
// for overwrite and extend, up to eight bytes. The open must not crash or
// hang and must give an engine error or committed rows only (see the
// header); anything else is a finding.
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "support/fuzz_support.h"
#include "support/stored_files.h"

namespace {

using namespace krvfuzz::stored;

const std::string& home() {
    static const std::string dir = [] {
        std::string d = scratchDir("fuzz");
        std::atexit([] {
            std::error_code ec;
            std::filesystem::remove_all(scratchDir("fuzz"), ec);
        });
        return d;
    }();
    return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    krvfuzz::ByteSource in(data, size);
    const Kind kind = static_cast<Kind>(in.byte() % KINDS);
    const uint8_t s = in.byte();
    Shape shape;
    shape.commits = 1 + (s & 3);
    shape.rowsPer = 1 + ((s >> 2) & 3) % 3;
    shape.variant = (s >> 4) & 1;
    std::vector<Damage> damages;
    while (!in.empty() && damages.size() < 6) {
        Damage d{static_cast<DamageKind>(in.byte() % DAMAGE_KINDS), in.byte()};
        d.at = static_cast<uint32_t>(in.byte()) << 8;
        d.at |= in.byte();
        d.value = in.byte();
        if (d.kind == OVERWRITE || d.kind == EXTEND) d.bytes = in.bytes(8);
        damages.push_back(std::move(d));
    }
    krvfuzz::guarded("stored files", [&] {
        std::string wrong = reopenDamaged(kind, shape, damages, home());
        if (!wrong.empty()) krvfuzz::finding(wrong);
    });
    return 0;
}
