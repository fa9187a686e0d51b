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
//
// Each damaged store is opened in a child process (support/fuzz_child.h),
// as a restarted process opens it, with KRV_FUZZ_CHILD_SECONDS (5) to
// answer. Replaying the corpus, a crash, hang or wrong result there is a
// finding at once. Under libFuzzer it is counted, reported and its input
// kept as <KRV_FUZZ_FINDINGS>reopen-{crash,hang,wrong}-<hash> (the folder
// prefix defaults to "./"), and fuzzing goes on; the counts are printed at
// exit. A reopen that went right in the child runs again in the fuzzing
// process itself, whose coverage guides libFuzzer (the child's is lost with
// it).
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/fuzz_child.h"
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

// Reopens that went wrong in a child, by kind, and the reopens run.
struct Tally {
    long long reopens = 0, crashed = 0, hung = 0, wrong = 0;
};

Tally& tally() {
    static Tally* t = [] {
        std::atexit([] {
            const Tally& c = tally();
            if (krvfuzz::replaying && c.crashed + c.hung + c.wrong == 0) return;
            std::fprintf(stderr, "stored files: %lld reopens in child processes: %lld crashed, %lld hung, %lld wrong\n",
                         c.reopens, c.crashed, c.hung, c.wrong);
        });
        return new Tally();
    }();
    return *t;
}

// Keeps the input of a failed reopen and says so (the first few of each
// kind; later ones are counted only).
void keep(const char* kind, long long count, const std::string& what, const uint8_t* data, size_t size) {
    if (count > 20) return;
    unsigned long long hash = 1469598103934665603ULL;  // FNV-1a
    for (size_t i = 0; i < size; ++i) hash = (hash ^ data[i]) * 1099511628211ULL;
    char name[64];
    std::snprintf(name, sizeof name, "reopen-%s-%016llx", kind, hash);
    const char* prefix = std::getenv("KRV_FUZZ_FINDINGS");
    const std::string path = std::string(prefix && *prefix ? prefix : "./") + name;
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    std::fprintf(stderr, "stored files: %s; input kept as %s\n", what.c_str(), path.c_str());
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
    // The valid store is written here, once per shape, so every child has it.
    const std::string& dir = home();
    krvfuzz::guarded("stored files", [&] { (void)pristine(kind, shape); });
    auto reopen = [&] {
        std::string wrong;
        krvfuzz::guarded("stored files", [&] { wrong = reopenDamaged(kind, shape, damages, dir); });
        return wrong;
    };
    Tally& counts = tally();
    ++counts.reopens;
    const krvfuzz::ChildOutcome got = krvfuzz::runInChild(krvfuzz::childSeconds(), reopen);
    if (got.kind == krvfuzz::ChildOutcome::DONE && got.text.empty()) {
        if (!krvfuzz::replaying) {
            const std::string wrong = reopen();
            if (!wrong.empty()) krvfuzz::finding(wrong);
        }
        return 0;
    }
    std::string what;
    const char* kindName = "";
    long long count = 0;
    switch (got.kind) {
        case krvfuzz::ChildOutcome::CRASHED:
            what = "the reopen crashed: the child " + got.text;
            kindName = "crash";
            count = ++counts.crashed;
            break;
        case krvfuzz::ChildOutcome::HUNG:
            what = "the reopen hung: the child " + got.text;
            kindName = "hang";
            count = ++counts.hung;
            break;
        default:
            what = got.text;
            kindName = "wrong";
            count = ++counts.wrong;
            break;
    }
    if (krvfuzz::replaying) krvfuzz::finding("stored files: " + what);
    keep(kindName, count, what, data, size);
    return -1;  // not a corpus entry: its mutations would mostly fail the same way
}
