// The backup.meta file of a backup folder, read back as the backup built-ins
// read it (whoever may write the backup folder may change the file).
//
// Input: a byte of flags (bit 0: end the text with the check line of its
// own checksum, as a backup writes it, so the fuzzer gets past the checksum
// to what the lines say), then the file's text. The read must give an
// engine error, or a meta whose database path is dfs://<name> and whose
// tables are names, each once: those names are joined onto folders; the
// database file's sum and the tables' digests, where given, are of the form
// backups write.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include <unistd.h>

#include "lib/script_lib_storage_backup.h"
#include "support/fuzz_support.h"

namespace {

namespace fs = std::filesystem;
using namespace krv;

const std::string& backupFolder() {
    static const std::string dir = [] {
        std::error_code ec;
        fs::path base = fs::is_directory("/dev/shm", ec) ? fs::path("/dev/shm") : fs::temp_directory_path();
        std::string d = (base / ("krv_backup_meta_" + std::to_string(::getpid()))).string();
        fs::create_directories(d);
        static std::string removed = d;
        std::atexit([] {
            std::error_code e;
            fs::remove_all(removed, e);
        });
        return d;
    }();
    return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    krvfuzz::ByteSource in(data, size);
    const bool sealed = in.flag();
    std::string text(reinterpret_cast<const char*>(data) + std::min<size_t>(size, 1), size > 1 ? size - 1 : 0);
    if (sealed) {
        char check[32];
        std::snprintf(check, sizeof check, "check\t%08x\n", fileio::crc32(text.data(), text.size()));
        text += check;
    }
    const std::string& dir = backupFolder();
    std::ofstream(dir + "/" + lib::backupfiles::META, std::ios::binary | std::ios::trunc)
        .write(text.data(), static_cast<std::streamsize>(text.size()));
    krvfuzz::guarded("backup meta", [&] {
        lib::backupfiles::BackupMeta meta;
        if (!lib::backupfiles::readMeta("fuzz", dir, meta)) krvfuzz::finding("the written backup.meta was not found");
        if (meta.dbPath.compare(0, 6, "dfs://") != 0 || !catalog::isIdentifier(meta.dbPath.substr(6)))
            krvfuzz::finding("a backup.meta naming the database " + meta.dbPath + " was taken");
        std::set<std::string> names;
        for (const lib::backupfiles::TableEntry& t : meta.tables) {
            if (!catalog::isIdentifier(t.name) || !names.insert(t.name).second)
                krvfuzz::finding("a backup.meta naming the table " + t.name + " was taken");
            if (!t.digest.empty() && !lib::backupfiles::isSumDigest(t.digest))
                krvfuzz::finding("a backup.meta with the table digest " + t.digest + " was taken");
        }
        if (!meta.database.empty() && !lib::backupfiles::isFileSum(meta.database))
            krvfuzz::finding("a backup.meta with the database sum " + meta.database + " was taken");
    });
    return 0;
}
