// What the backup built-ins share (script_lib_storage_backup*.cpp): the
// record of this process's backups and restores, argument readers, and the
// reading of a backup folder (layout in script_lib_storage_backup.cpp).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "krv/catalog.h"
#include "krv/exceptions.h"
#include "krv/util.h"
#include "storage/catalog_store.h"
#include "runtime/file_access.h"
#include "storage/file_io.h"

namespace krv {
namespace lib {
namespace backupfiles {

namespace fs = std::filesystem;

inline const char* const META = "backup.meta";

// ---- status of this process's backups and restores ----

struct Job {
    // `user`: whose run it was ("admin" for admin's and for runs of no user).
    std::string user, kind, dbPath, tables, backupDir, status, error;
    long long start = 0, end = 0;
};

inline std::mutex& jobsMutex() {
    static std::mutex m;
    return m;
}
inline std::vector<Job>& jobs() {
    static std::vector<Job> j;
    return j;
}

class JobRecord {
public:
    JobRecord(const std::string& kind, const std::string& dbPath, const std::string& tables, const std::string& dir) {
        std::lock_guard<std::mutex> guard(jobsMutex());
        index_ = jobs().size();
        Job j;
        j.user = files::makerOf(nullptr);
        j.kind = kind;
        j.dbPath = dbPath;
        j.tables = tables;
        j.backupDir = dir;
        j.status = "running";
        j.start = Util::getEpochTime();
        jobs().push_back(j);
    }
    void done() { finish("completed", ""); }
    ~JobRecord() {
        if (!finished_) finish("failed", error_);
    }
    void failed(const std::string& e) { error_ = e; }

private:
    void finish(const char* status, const std::string& error) {
        std::lock_guard<std::mutex> guard(jobsMutex());
        Job& j = jobs()[index_];
        j.status = status;
        j.error = error;
        j.end = Util::getEpochTime();
        finished_ = true;
    }
    size_t index_;
    bool finished_ = false;
    std::string error_;
};

// ---- arguments ----

inline bool omittedArg(const std::vector<ConstantSP>& args, size_t i) {
    return i >= args.size() || !args[i] || (args[i]->isScalar() && args[i]->getType() == DT_VOID);
}

inline std::string textArgument(const char* function, const std::vector<ConstantSP>& args, size_t i, const char* what) {
    if (i >= args.size() || !args[i] || !args[i]->isScalar() || args[i]->getCategory() != LITERAL ||
        args[i]->getString().empty())
        throw IllegalArgumentException(function, std::string(function) + ": " + what + " must be a non-empty string.");
    return args[i]->getString();
}

inline std::string dbPathArgument(const char* function, const std::vector<ConstantSP>& args, size_t i) {
    if (i < args.size())
        if (auto* handle = dynamic_cast<SystemHandle*>(args[i].get())) return handle->getDatabasePath();
    return textArgument(function, args, i, "the database path");
}

// The database's name, the part after dfs:// (checked by databaseDir).
inline std::string dbName(const char* function, const std::string& path) {
    catalog::databaseDir(function, path);
    return path.substr(6);
}

// Refuses a table name given as an argument that is no identifier (every
// stored table's name is one): it is joined onto folders.
inline void checkTableName(const char* function, const char* what, const std::string& name) {
    if (!catalog::isIdentifier(name))
        throw IllegalArgumentException(function, std::string(function) + ": " + what + " " + catalog::shownName(name) +
                                                     " must be made of letters, digits and underscores, not starting "
                                                     "with a digit.");
}

inline std::string tableArgument(const char* function, const std::vector<ConstantSP>& args, size_t i,
                                 const char* what = "the table name") {
    std::string name = textArgument(function, args, i, what);
    checkTableName(function, what, name);
    return name;
}

inline std::vector<std::string> namesArgument(const char* function, const std::vector<ConstantSP>& args, size_t i) {
    std::vector<std::string> out;
    if (omittedArg(args, i)) return out;
    const ConstantSP& a = args[i];
    if (a->getCategory() != LITERAL || !(a->isScalar() || a->isVector()))
        throw IllegalArgumentException(function, std::string(function) + ": the table names must be strings.");
    if (a->isScalar()) {
        if (!a->getString().empty()) out.push_back(a->getString());
    } else {
        for (INDEX r = 0; r < a->size(); ++r) out.push_back(a->getString(r));
    }
    for (const std::string& name : out) checkTableName(function, "the table name", name);
    return out;
}

inline bool flagArgument(const std::vector<ConstantSP>& args, size_t i, bool otherwise) {
    if (omittedArg(args, i)) return otherwise;
    return args[i]->isScalar() && !args[i]->isNull() && args[i]->getBool();
}

inline void removeTree(const std::string& path) {
    std::error_code ec;
    fs::remove_all(path, ec);
}

struct TableEntry {
    std::string name;
    long long files = 0, bytes = 0;
    std::string digest;  // folderSum's digest of its folder; empty in backups written before it was kept
};
struct BackupMeta {
    std::string dbPath;
    long long time = 0;
    std::string database;  // "<bytes> <crc32>" of the database file; empty in older backups
    std::vector<TableEntry> tables;
};

// What a backed-up table's folder holds: its regular files, their bytes and,
// with `contents`, a digest of them (the crc32 over each file's path in the
// folder, size and bytes, in the order of the paths), which changes with any
// file taken from another folder.
struct FolderSum {
    long long files = 0, bytes = 0;
    std::string digest;
};
FolderSum folderSum(const std::string& dir, bool contents, std::error_code& ec);
// "<bytes> <crc32>" of a file; empty when it cannot be read.
std::string fileSum(const std::string& path);

// A backup.meta without its check line (one written before backups had it,
// or one cut short, as a partial copy of the folder leaves it) cannot vouch
// for its own text: it is taken only where the folder holds what it lists, a
// folder per listed table holding the files and bytes it records, and no
// other table's folder. `damaged` makes the error naming what differs.
template <class Damaged>
void checkUnvouched(const std::string& dir, const BackupMeta& m, Damaged damaged) {
    const std::string unvouched = ", and it has no check line to vouch for it";
    std::vector<std::string> held, listed;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(dir, ec))
        if (entry.symlink_status(ec).type() == fs::file_type::directory) held.push_back(entry.path().filename().string());
    if (ec) throw damaged("its folder cannot be read: " + ec.message());
    for (const TableEntry& t : m.tables) listed.push_back(t.name);
    std::sort(held.begin(), held.end());
    std::sort(listed.begin(), listed.end());
    auto names = [](const std::vector<std::string>& v) {
        std::string text;
        for (const std::string& n : v) text += (text.empty() ? "" : ", ") + n;
        return "[" + text + "]";
    };
    if (held != listed)
        throw damaged(std::string(META) + " lists the tables " + names(listed) + " where the folder holds " +
                      names(held) + unvouched);
    for (const TableEntry& t : m.tables) {
        const FolderSum sum = folderSum(dir + "/" + t.name, false, ec);
        if (ec) throw damaged("the folder of its table " + t.name + " cannot be read: " + ec.message());
        if (sum.files != t.files || sum.bytes != t.bytes)
            throw damaged("its table " + t.name + " holds " + std::to_string(sum.files) + " files of " +
                          std::to_string(sum.bytes) + " bytes where " + META + " records " + std::to_string(t.files) +
                          " of " + std::to_string(t.bytes) + unvouched);
    }
}

// Whether `text` is a digest as backups write it (8 lower-case hex digits),
// and a file's sum ("<bytes> <digest>").
inline bool isSumDigest(const std::string& text) {
    return text.size() == 8 && std::all_of(text.begin(), text.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}
inline bool isFileSum(const std::string& text) {
    const size_t space = text.find(' ');
    return space > 0 && space != std::string::npos && space <= 18 &&
           std::all_of(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(space),
                       [](char c) { return c >= '0' && c <= '9'; }) &&
           isSumDigest(text.substr(space + 1));
}

// Reads the backup.meta of the backup folder `dir`; false when there is
// none. The file is written by the backup, but whoever may write the folder
// may change it: a table name that is no identifier (it is joined onto the
// folders of the backup and of the database restored into) or a database
// path other than dfs://<identifier> is refused, naming `function`.
inline bool readMeta(const char* function, const std::string& dir, BackupMeta& m) {
    const std::string file = dir + "/" + META;
    std::error_code ec;
    const fs::file_status status = fs::symlink_status(file, ec);
    if (status.type() == fs::file_type::not_found) return false;
    if (status.type() != fs::file_type::regular)
        throw RuntimeException(std::string(function) + ": " + file + " is not a file: the backup is damaged.");
    std::string text;
    if (!fileio::readFile(file, text)) return false;
    auto damaged = [&](const std::string& what) {
        return RuntimeException(std::string(function) + ": the backup " + dir + " is damaged: " + what + ".");
    };
    // The last line, "check<TAB><crc32 of the lines before it>", is written
    // by every backup since it was added; a file without it is an older
    // backup's; so is one without the "database" line (the database file's
    // bytes and checksum) or the digest closing each "table" line. The lines
    // are checked for what they may hold first (a name
    // doctored to lead elsewhere is named), then the checksum.
    size_t end = text.size();
    bool checked = false;
    const size_t checkAt = text.rfind("check\t");
    if (checkAt != std::string::npos && (checkAt == 0 || text[checkAt - 1] == '\n')) {
        end = checkAt;
        checked = true;
    }
    std::istringstream in(text.substr(0, end));
    std::string line;
    while (std::getline(in, line)) {
        std::vector<std::string> f = Util::split(line, '\t');
        if (line.empty()) continue;
        if (f.size() == 2 && f[0] == "dbPath") {
            m.dbPath = f[1];
            if (m.dbPath.compare(0, 6, "dfs://") != 0 || !catalog::isIdentifier(m.dbPath.substr(6)))
                throw damaged("its database path " + catalog::shownName(m.dbPath) +
                              " is not dfs:// followed by a name of letters, digits and underscores");
        } else if (f.size() == 2 && f[0] == "time") {
            m.time = std::atoll(f[1].c_str());
        } else if ((f.size() == 4 || (f.size() == 5 && isSumDigest(f[4]))) && f[0] == "table") {
            if (!catalog::isIdentifier(f[1]))
                throw damaged("its table name " + catalog::shownName(f[1]) +
                              " is not made of letters, digits and underscores");
            for (const TableEntry& t : m.tables)
                if (t.name == f[1]) throw damaged("it names the table " + f[1] + " twice");
            m.tables.push_back({f[1], std::atoll(f[2].c_str()), std::atoll(f[3].c_str()), f.size() == 5 ? f[4] : ""});
        } else if (f.size() == 2 && f[0] == "database" && isFileSum(f[1])) {
            m.database = f[1];
        } else {
            throw damaged(std::string(META) + " holds a line no backup writes");
        }
    }
    if (checked) {
        std::string digits = text.substr(checkAt + 6);
        while (!digits.empty() && digits.back() == '\n') digits.pop_back();
        char expected[16];
        std::snprintf(expected, sizeof expected, "%08x", fileio::crc32(text.data(), checkAt));
        if (digits != expected) throw damaged("its checksum does not match its text");
    }
    if (m.dbPath.empty()) throw damaged(std::string(META) + " names no database");
    if (!checked) checkUnvouched(dir, m, damaged);
    return true;
}

// Refuses (naming `function`) a backup folder holding anything but files
// and folders: a link in it could lead a restore, a read or a sweep
// anywhere, and a pipe or a device would hang or mislead it.
inline void checkBackupFiles(const char* function, const std::string& dir) {
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        const fs::file_type type = it->symlink_status(ec).type();
        if (ec) break;
        if (type != fs::file_type::regular && type != fs::file_type::directory)
            throw RuntimeException(std::string(function) + ": the backup " + dir + " holds " +
                                   catalog::shownName(it->path().string()) +
                                   ", which is neither a file nor a folder: a backup holds only its own files.");
    }
    if (ec) throw RuntimeException(std::string(function) + ": can't read the backup " + dir + ": " + ec.message() + ".");
}

// The backup folder of a database, after settling what a killed backup left:
// an earlier backup moved aside comes back when no new one took its place;
// unfinished copies are removed. The folder, links followed, must be in
// backupDir. The caller holds the backup folder's lock.
inline std::string settledBackup(const char* function, const std::string& backupDir, const std::string& name) {
    std::string target = backupDir + "/" + name;
    std::string aside = backupDir + "/." + name + ".old";
    if (fileio::exists(aside)) {
        if (!fileio::exists(target)) {
            if (::rename(aside.c_str(), target.c_str()) != 0) throw RuntimeException("Failed to recover the backup " + target + ".");
        } else {
            removeTree(aside);
        }
    }
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(backupDir, ec)) {
        std::string n = entry.path().filename().string();
        if (n.rfind("." + name + ".part.", 0) == 0) removeTree(entry.path().string());
    }
    return catalog::folderOf(function, backupDir, name, "database");
}

inline std::string backupDirArgument(Heap* heap, const char* function, const std::vector<ConstantSP>& args, size_t i,
                                     bool create) {
    std::string dir = files::scriptDirectory(heap, function, textArgument(function, args, i, "the backup directory"));
    if (create) {
        std::error_code ec;
        fs::create_directories(dir, ec);
        if (ec) throw RuntimeException(std::string(function) + ": failed to create the backup directory " + dir + ": " + ec.message() + ".");
    }
    if (!fs::is_directory(dir)) throw RuntimeException(std::string(function) + ": the backup directory " + dir + " does not exist.");
    return dir;
}

// Refuses a backup.meta in the folder of the database `name` that names
// another database (one copied in from another backup).
inline void checkMetaFolder(const char* function, const std::string& dir, const std::string& name, const BackupMeta& m) {
    if (m.dbPath != "dfs://" + name)
        throw RuntimeException(std::string(function) + ": the backup " + dir + " is damaged: its " + META +
                               " is of the database " + m.dbPath + ", not of dfs://" + name + ".");
}

// The backup of dbPath in backupDir, read under the folder's lock.
struct Found {
    std::string dir;
    BackupMeta meta;
};
inline Found findBackup(const char* function, const std::string& backupDir, const std::string& dbPath) {
    std::string name = dbName(function, dbPath);
    Found f;
    {
        fileio::DirLock lock(backupDir);
        f.dir = settledBackup(function, backupDir, name);
    }
    if (fs::is_directory(f.dir)) checkBackupFiles(function, f.dir);
    if (!readMeta(function, f.dir, f.meta))
        throw RuntimeException(std::string(function) + ": there is no backup of " + dbPath + " in " + backupDir + ".");
    checkMetaFolder(function, f.dir, name, f.meta);
    return f;
}

inline bool hasTable(const BackupMeta& m, const std::string& table) {
    for (const TableEntry& t : m.tables)
        if (t.name == table) return true;
    return false;
}

// One damage of a backup: the table it is in (empty for the backup's own
// files), the file or folder, what is wrong (as checkBackup lists it), and
// the sentence a refusing call gives.
struct Damage {
    std::string table, file, error, sentence;
};

// The damage of the backup `f` (its meta read and checked by readMeta): its
// database file (there, readable, and the one backup.meta records), and per
// table of `only` (every listed table when empty, and then any table folder
// backup.meta does not list) its folder against what backup.meta records of
// it (files, bytes, and their digest where recorded), each segment file
// against its own checksum, and the manifest with every segment file it
// names. Without `contents` only what needs no file read: the folders, the
// counts and the bytes. The one rule of what a whole backup is: checkBackup
// lists this; a call on the whole backup refuses any of it, a call on some
// tables what `only` (those tables) finds.
std::vector<Damage> backupDamage(const Found& f, const std::vector<std::string>& only, bool contents = true);

// Refuses (naming `function`) a backup that backupDamage finds damaged for
// `tables` (all when empty); `nothing` ends the error (what the call did not do).
void verifyBackup(const char* function, const Found& f, const std::vector<std::string>& tables,
                  const char* nothing = " Nothing was restored.", bool contents = true);

}  // namespace backupfiles
}  // namespace lib
}  // namespace krv
