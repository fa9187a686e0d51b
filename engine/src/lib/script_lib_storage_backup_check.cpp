// What a whole backup is: its files held against its backup.meta
// (backupDamage), the one check that checkBackup lists and that restoreDB,
// a whole migrate, getBackupList and a backup keeping an earlier backup's
// tables refuse on; a call on some tables (restoreTable, restore, migrate
// of one table, loadBackup, getBackupMeta) holds to it their folders and
// the database file.
#include <algorithm>
#include <filesystem>
#include <utility>

#include "krv/exceptions.h"
#include "lib/script_lib_storage_backup.h"
#include "storage/catalog_store.h"
#include "storage/file_io.h"

namespace krv {
namespace lib {
namespace backupfiles {

namespace {

// Compares what lies on disk with what the backup's meta recorded and turns each difference into a
// Damage. backupDamage is the centre: it checks the database file, then unlisted folders, then the
// tables in the order the meta lists them, using folderSum and fileSum for counts and checksums.
// It collects the differences it finds instead of stopping at the first. verifyBackup runs the
// same check but throws on the first entry, so the order of the checks decides which damage a
// refused call names. Nothing is kept between calls.
std::string hex8(uint32_t v) {
    char text[16];
    std::snprintf(text, sizeof text, "%08x", v);
    return text;
}

}  // namespace

// Symbolic links and other non-regular files are left out. On failure ec is set and the sum is
// only partial, so callers must test ec before using it. Without contents the files are not opened
// and digest stays empty.
FolderSum folderSum(const std::string& dir, bool contents, std::error_code& ec) {
    FolderSum sum;
    std::vector<std::pair<std::string, std::string>> found;  // (path in the folder, path)
    for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        if (it->symlink_status(ec).type() != fs::file_type::regular) continue;
        found.emplace_back(it->path().lexically_relative(dir).string(), it->path().string());
    }
    if (ec) return sum;
    // Directory iteration order is unspecified, so the files are sorted by relative path;
    // otherwise equal folders could give different digests.
    std::sort(found.begin(), found.end());
    uint32_t crc = 0;
    std::string bytes;
    for (const auto& file : found) {
        const long long size = static_cast<long long>(fs::file_size(file.second, ec));
        if (ec) return sum;
        ++sum.files;
        sum.bytes += size;
        if (!contents) continue;
        if (!fileio::readFile(file.second, bytes)) {
            ec = std::make_error_code(std::errc::io_error);
            return sum;
        }
        // The path and size go into the checksum ahead of the contents, so a renamed file changes
        // the digest even if its bytes do not. The zero bytes mark where each part ends: path "a1"
        // with size 2 and path "a" with size 12 would otherwise both begin "a12".
        const std::string head = file.first + '\0' + std::to_string(bytes.size()) + '\0';
        crc = fileio::crc32(head.data(), head.size(), crc);
        crc = fileio::crc32(bytes.data(), bytes.size(), crc);
    }
    if (contents) sum.digest = hex8(crc);
    return sum;
}

// Gives size and checksum as one text, such as "120 0000002a". An unreadable file gives an empty
// text, while a readable empty file still gives one starting with "0 ".
std::string fileSum(const std::string& path) {
    std::string bytes;
    if (!fileio::readFile(path, bytes)) return "";
    return std::to_string(bytes.size()) + " " + hex8(fileio::crc32(bytes.data(), bytes.size()));
}

// An empty list means the whole backup. A name in the list that the meta does not hold adds no
// damage, which is why getBackupMeta looks its table up first. The database file is checked
// whatever the list or contents say.
std::vector<Damage> backupDamage(const Found& f, const std::vector<std::string>& only, bool contents) {
    std::vector<Damage> out;
    // checkBackup shows table, file and error as columns, while verifyBackup puts the sentence
    // into its exception, so the sentence has to name the file itself.
    auto add = [&](const std::string& table, const std::string& file, const std::string& error,
                   const std::string& sentence) { out.push_back({table, file, error, sentence}); };
    auto wanted = [&](const std::string& table) {
        return only.empty() || std::find(only.begin(), only.end(), table) != only.end();
    };

    // The database file: the partitioning every table is restored with.
    const std::string dbFile = f.dir + "/database";
    try {
        catalog::DatabaseMeta backed;
        if (!catalog::readDatabase(f.dir, backed)) {
            add("", dbFile, "missing", "The file " + dbFile + " is missing.");
        } else if (!f.meta.database.empty()) {
            // Reached only when the meta recorded a sum; the text must match exactly, so a change
            // in size or checksum counts as damage.
            const std::string sum = fileSum(dbFile);
            if (sum != f.meta.database) {
                const std::string error = "is not the database file of this backup: it holds " +
                                          (sum.empty() ? std::string("nothing readable") : sum) + " where " + META +
                                          " records " + f.meta.database + " (bytes and checksum)";
                add("", dbFile, error, "The file " + dbFile + " " + error + ".");
            }
        }
    } catch (const std::exception& e) {
        add("", dbFile, e.what(), e.what());
    }

    // A table folder backup.meta does not list is no part of this backup
    // (one copied in from another).
    if (only.empty()) {
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(f.dir, ec)) {
            if (entry.symlink_status(ec).type() != fs::file_type::directory) continue;
            const std::string name = entry.path().filename().string();
            if (hasTable(f.meta, name)) continue;
            const std::string error = "is a table folder " + std::string(META) + " does not list";
            add(name, entry.path().string(), error, "The folder " + entry.path().string() + " " + error + ".");
        }
        if (ec) add("", f.dir, "cannot be read: " + ec.message(), "The folder " + f.dir + " cannot be read: " + ec.message() + ".");
    }

    for (const TableEntry& t : f.meta.tables) {
        if (!wanted(t.name)) continue;
        const std::string tableDir = f.dir + "/" + t.name;
        // Remembers how many damages came before this table, so the digest test below can tell
        // whether this table already has one.
        const size_t before = out.size();
        std::error_code ec;
        // The link itself is examined, not its target, so a symbolic link to a folder is reported
        // as missing.
        if (fs::symlink_status(tableDir, ec).type() != fs::file_type::directory) {
            add(t.name, tableDir, "missing", "The folder " + tableDir + " is missing.");
            continue;
        }
        // Each segment file against its own checksum.
        std::vector<std::string> reported;
        if (contents) {
            for (auto it = fs::recursive_directory_iterator(tableDir, ec); !ec && it != fs::recursive_directory_iterator();
                 it.increment(ec)) {
                if (it->symlink_status(ec).type() != fs::file_type::regular) continue;
                // rfind from position 0 is a prefix test: "data.3" passes, "old.data.3" is
                // skipped.
                if (it->path().filename().string().rfind("data.", 0) != 0) continue;
                try {
                    uint64_t bytes;
                    uint32_t crc;
                    // Called only for the exception it throws on a bad file; the size and checksum
                    // it returns are not used.
                    catalog::readSegmentFile(it->path().string(), bytes, crc);
                } catch (const std::exception& e) {
                    add(t.name, it->path().string(), e.what(), e.what());
                    reported.push_back(it->path().string());
                }
            }
        }
        const FolderSum sum = folderSum(tableDir, contents, ec);
        if (ec) {
            add(t.name, tableDir, "cannot be read: " + ec.message(),
                "The folder " + tableDir + " cannot be read: " + ec.message() + ".");
            continue;
        }
        // Its files and bytes as backup.meta records them.
        std::string counted;
        // Bytes are compared only when the file counts agree, so one cause gives one row: 3 files
        // and 70 bytes against a recorded 4 and 100 reports just the files.
        if (sum.files != t.files)
            counted = "holds " + std::to_string(sum.files) + " files; the backup recorded " + std::to_string(t.files);
        else if (sum.bytes != t.bytes)
            counted = "holds " + std::to_string(sum.bytes) + " bytes; the backup recorded " + std::to_string(t.bytes);
        if (!counted.empty()) add(t.name, tableDir, counted, "The folder " + tableDir + " " + counted + ".");
        if (!contents) continue;
        // The manifest, and each segment file against what it records of it.
        try {
            catalog::verifyTableFiles(f.dir, t.name);
        } catch (const std::exception& e) {
            const std::string text = e.what();
            bool known = false;
            // The space after the path keeps a reported "data.1" from matching a message about
            // "data.10".
            for (const std::string& file : reported) known = known || text.find(file + " ") != std::string::npos;
            if (!known) {
                // Cuts the path out of the message: with the backup in /b, "/b/t/data.2 is short"
                // yields "/b/t/data.2". If either mark is absent, the table's folder is named
                // instead.
                const size_t at = text.find(f.dir + "/"), stop = text.find(" is ", at);
                add(t.name, at != std::string::npos && stop != std::string::npos ? text.substr(at, stop - at) : tableDir,
                    text, text);
            }
        }
        // Whole files of the right count and size may still be another
        // backup's: the digest backup.meta records tells them apart.
        if (out.size() == before && !t.digest.empty() && sum.digest != t.digest) {
            const std::string error = "holds other files than the backup recorded (their digest is " + sum.digest +
                                      " where " + META + " records " + t.digest + ")";
            add(t.name, tableDir, error, "The folder " + tableDir + " " + error + ".");
        }
    }
    return out;
}

void verifyBackup(const char* function, const Found& f, const std::vector<std::string>& tables, const char* nothing,
                  bool contents) {
    const std::vector<Damage> damage = backupDamage(f, tables, contents);
    if (!damage.empty())
        throw RuntimeException(std::string(function) + ": the backup " + f.dir + " is damaged: " + damage.front().sentence +
                               nothing);
}

}  // namespace backupfiles
}  // namespace lib
}  // namespace krv
