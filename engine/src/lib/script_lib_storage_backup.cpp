// Backups of the local databases ("dfs://<name>", krv/catalog.h): backup,
// backupDB, backupTable, restore, restoreDB, restoreTable, loadBackup,
// migrate, getBackupList, getBackupMeta, getBackupStatus, checkBackup.
//
// A backup of database dfs://<name> is the folder <backupDir>/<name>: a copy
// of the database's files (its description, and per table the manifest and
// segment files) and, written last, the file "backup.meta" (when, the
// database file's bytes and checksum, which tables with their files, bytes
// and a digest of them, and last a checksum of its text). Each
// table's copy is checked whole (its manifest and every segment file the
// manifest names, against their checksums) before the backup is put in
// place: a damaged file refuses the backup. It is taken under the database's lock, so
// no append is half in it, and it is built in a hidden folder beside it,
// synced, and renamed into place: a backup killed midway leaves only a
// hidden folder, which no listing shows and the next backup into that
// folder removes. Replacing an earlier backup moves that one aside first and
// puts it back if the new one never arrived.
//
// Restoring copies a backup's files into the storage of the running engine
// (which may have another home than the one backed up), again through a
// hidden folder renamed into place, once the tables to restore are checked
// whole against backup.meta (backupDamage, the rule checkBackup lists): a
// damaged backup restores nothing, and a refused restore changes nothing.
//
// Whoever may write a backup's folder may change its files: the names
// backup.meta lists must be identifiers, the backup's folder must stay in
// the backup directory once links are followed, and a backup holding a link
// (or anything but files and folders) is refused, so that neither a name
// nor a link leads a read, a restore or a sweep outside the backup and the
// database it restores into.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <sstream>

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include "krv/dictionary.h"
#include "krv/exceptions.h"
#include "krv/temporal.h"
#include "krv/util.h"
#include "krv/vector.h"
#include "lib/script_lib_storage_backup.h"
#include "runtime/builtin_table.h"
#include "runtime/file_access.h"
#include "storage/catalog_store.h"
#include "storage/file_io.h"

namespace krv {
namespace lib {
namespace {

namespace fs = std::filesystem;
using catalog::DatabaseMeta;
using namespace backupfiles;

// ---- files ----

void copyFile(const std::string& from, const std::string& to) {
    std::string bytes;
    if (!fileio::readFile(from, bytes)) throw RuntimeException("Failed to read " + from + ".");
    int fd = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) throw RuntimeException("Failed to create " + to + ".");
    try {
        fileio::writeAll(fd, bytes.data(), bytes.size(), to);
        fileio::syncFd(fd, to, false);
    } catch (...) {
        ::close(fd);
        throw;
    }
    ::close(fd);
}

// Copies a table's folder (its manifest and segment files, no temporary
// files); adds to the file and byte counts. Anything but files and folders
// is refused, a link never followed: a table's folder, stored or backed up,
// holds only its own files.
void copyTree(const char* function, const std::string& from, const std::string& to, long long& files,
              long long& bytes) {
    std::error_code ec;
    fs::create_directories(to, ec);
    if (ec) throw RuntimeException("Failed to create " + to + ": " + ec.message());
    for (const auto& entry : fs::directory_iterator(from)) {
        std::string name = entry.path().filename().string();
        if (name.find(".tmp") != std::string::npos) continue;
        const fs::file_type type = entry.symlink_status().type();
        if (type != fs::file_type::regular && type != fs::file_type::directory)
            throw RuntimeException(std::string(function) + ": " + catalog::shownName(entry.path().string()) +
                                   " is neither a file nor a folder; a table's folder holds only its own files.");
        if (type == fs::file_type::directory) {
            copyTree(function, entry.path().string(), to + "/" + name, files, bytes);
        } else {
            copyFile(entry.path().string(), to + "/" + name);
            ++files;
            bytes += static_cast<long long>(entry.file_size());
        }
    }
    fileio::syncDirectory(to);
}

std::string metaText(const BackupMeta& m) {
    std::ostringstream out;
    out << "dbPath\t" << m.dbPath << "\ntime\t" << m.time << "\n";
    if (!m.database.empty()) out << "database\t" << m.database << "\n";
    for (const TableEntry& t : m.tables)
        out << "table\t" << t.name << "\t" << t.files << "\t" << t.bytes << "\t" << t.digest << "\n";
    std::string text = out.str();
    char check[32];
    std::snprintf(check, sizeof check, "check\t%08x\n", fileio::crc32(text.data(), text.size()));
    return text + check;
}

// ---- backup ----

// Checks the copy of table `name` in `part` whole (verifyTableFiles): a
// backup never takes in a damaged file. Throws naming `function` and `what`,
// and the damaged file by its place in `from`, the folder copied (the copy's
// folder is a temporary one). Adds the copy's files, bytes and digest to `e`.
void verifiedCopy(const char* function, const std::string& part, const std::string& from, TableEntry& e,
                  const std::string& what) {
    try {
        catalog::verifyTableFiles(part, e.name);
    } catch (const RuntimeException& ex) {
        std::string text = ex.what();
        for (size_t at = text.find(part + "/"); at != std::string::npos; at = text.find(part + "/", at + from.size()))
            text.replace(at, part.size(), from);
        throw RuntimeException(std::string(function) + ": " + what + " is damaged (" + text +
                               "); nothing was backed up.");
    }
    std::error_code ec;
    const FolderSum sum = folderSum(part + "/" + e.name, true, ec);
    if (ec) throw RuntimeException(std::string(function) + ": can't read the copy of " + what + ": " + ec.message() + ".");
    e.files = sum.files;
    e.bytes = sum.bytes;
    e.digest = sum.digest;
}

// Backs up `tables` (all when empty) of dbPath into backupDir; with `force`
// an earlier backup is replaced (its other tables kept), else it must not
// exist. Returns the number of tables copied.
long long takeBackup(const char* function, const std::string& backupDir, const std::string& dbPath,
                     std::vector<std::string> tables, bool force) {
    std::string name = dbName(function, dbPath);
    std::string dbDir = catalog::databaseDir(function, dbPath);
    JobRecord job(function, dbPath, "", backupDir);
    try {
        fileio::DirLock backupLock(backupDir);
        std::string target = settledBackup(function, backupDir, name);
        BackupMeta old;
        bool hadOld = readMeta(function, target, old);
        if (hadOld && !force)
            throw RuntimeException(std::string(function) + ": " + backupDir + " already holds a backup of " + dbPath +
                                   "; pass force=true to replace it.");
        std::string part = backupDir + "/." + name + ".part." + std::to_string(::getpid());
        // A backup of the database killed midway left its copy.
        for (const std::string& copy : fileio::leftovers(backupDir, "." + name + ".part.")) removeTree(copy);
        removeTree(part);
        BackupMeta meta;
        meta.dbPath = dbPath;
        try {
            if (!fileio::exists(dbDir)) throw RuntimeException(std::string(function) + ": the database " + dbPath + " does not exist.");
            fileio::DirLock dbLock(dbDir);
            DatabaseMeta db;
            if (!catalog::readDatabase(dbDir, db))
                throw RuntimeException(std::string(function) + ": the database " + dbPath + " does not exist.");
            if (tables.empty()) tables = db.tables;
            for (const std::string& t : tables)
                if (std::find(db.tables.begin(), db.tables.end(), t) == db.tables.end())
                    throw RuntimeException(std::string(function) + ": the table " + t + " does not exist in the database " + dbPath + ".");
            std::error_code ec;
            fs::create_directories(part, ec);
            if (ec) throw RuntimeException(std::string(function) + ": failed to create " + part + ": " + ec.message() + ".");
            copyFile(dbDir + "/database", part + "/database");
            meta.database = fileSum(part + "/database");
            for (const std::string& t : tables) {
                TableEntry e;
                e.name = t;
                copyTree(function, dbDir + "/" + t, part + "/" + t, e.files, e.bytes);
                verifiedCopy(function, part, dbDir, e, "the table " + t + " of " + dbPath);
                meta.tables.push_back(e);
            }
            meta.time = Util::getEpochTime();
        } catch (...) {
            removeTree(part);
            throw;
        }
        // Tables of the earlier backup not taken again stay in the new one,
        // once that backup is found whole for them: the new backup.meta
        // vouches for what it lists.
        if (hadOld) {
            std::vector<std::string> kept;
            for (const TableEntry& t : old.tables)
                if (!hasTable(meta, t.name)) kept.push_back(t.name);
            try {
                if (!kept.empty()) {
                    checkMetaFolder(function, target, name, old);
                    verifyBackup(function, Found{target, old}, kept, " Nothing was backed up.");
                }
            } catch (...) {
                removeTree(part);
                throw;
            }
            for (const TableEntry& t : old.tables)
                if (!hasTable(meta, t.name)) {
                    TableEntry e;
                    e.name = t.name;
                    try {
                        copyTree(function, target + "/" + t.name, part + "/" + t.name, e.files, e.bytes);
                        verifiedCopy(function, part, target, e, "the table " + t.name + " of the earlier backup");
                    } catch (...) {
                        removeTree(part);
                        throw;
                    }
                    meta.tables.push_back(e);
                }
        }
        long long copied = static_cast<long long>(tables.size());
        fileio::replaceFile(part, part + "/" + META, metaText(meta));
        std::string aside = backupDir + "/." + name + ".old";
        if (hadOld && ::rename(target.c_str(), aside.c_str()) != 0) {
            removeTree(part);
            throw RuntimeException(std::string(function) + ": failed to replace the backup " + target + ".");
        }
        if (::rename(part.c_str(), target.c_str()) != 0) {
            removeTree(part);
            if (hadOld) ::rename(aside.c_str(), target.c_str());
            throw RuntimeException(std::string(function) + ": failed to write the backup " + target + ".");
        }
        fileio::syncDirectory(backupDir);
        if (hadOld) removeTree(aside);
        job.done();
        return copied;
    } catch (const std::exception& e) {
        job.failed(e.what());
        throw;
    }
}

// backup(backupDir, dbPath, [force=false], [parallel], [snapshot], [tableName])
ConstantSP backupBody(Heap* heap, std::vector<ConstantSP>& args) {
    std::string dir = backupDirArgument(heap, "backup", args, 0, true);
    std::string db = dbPathArgument("backup", args, 1);
    return new Long(takeBackup("backup", dir, db, namesArgument("backup", args, 5), flagArgument(args, 2, false)));
}

// backupDB(backupDir, dbPath): the whole database, replacing an earlier backup.
ConstantSP backupDBBody(Heap* heap, std::vector<ConstantSP>& args) {
    std::string dir = backupDirArgument(heap, "backupDB", args, 0, true);
    std::string db = dbPathArgument("backupDB", args, 1);
    return new Long(takeBackup("backupDB", dir, db, {}, true));
}

// backupTable(backupDir, dbPath, tableName): one table, kept beside the
// other tables of an earlier backup.
ConstantSP backupTableBody(Heap* heap, std::vector<ConstantSP>& args) {
    std::string dir = backupDirArgument(heap, "backupTable", args, 0, true);
    std::string db = dbPathArgument("backupTable", args, 1);
    std::string table = tableArgument("backupTable", args, 2);
    return new Long(takeBackup("backupTable", dir, db, {table}, true));
}

// ---- restore ----

// Copies the backed-up `table` into the database at dbDir (which holds the
// database's lock), as `newName`; the database's table list is written last.
// With `replace` a table of that name is replaced whole: the copy is built
// aside and exchanged with the table's folder in one rename, so the table
// is the old one or the restored one, never none.
void restoreTableInto(const char* function, const Found& f, const std::string& table, const std::string& dbDir,
                      DatabaseMeta& db, const std::string& newName, bool replace) {
    const bool exists = std::find(db.tables.begin(), db.tables.end(), newName) != db.tables.end();
    // What a restore of this table killed midway left goes first.
    catalog::sweepRestoreLeftovers(dbDir, newName, exists);
    if (exists && !replace)
        throw RuntimeException(std::string(function) + ": the table " + newName + " already exists; drop it first.");
    const std::string target = dbDir + "/" + newName;
    std::string part = dbDir + "/." + newName + ".restore." + std::to_string(::getpid());
    removeTree(part);
    long long files = 0, bytes = 0;
    try {
        copyTree(function, f.dir + "/" + table, part, files, bytes);
        if (exists) {
            if (::renameat2(AT_FDCWD, part.c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE) != 0) {
                // A file system without the exchange: the old folder goes
                // aside first and comes back if the copy cannot take its place.
                const std::string aside = dbDir + "/." + newName + ".replaced." + std::to_string(::getpid());
                removeTree(aside);
                if (::rename(target.c_str(), aside.c_str()) != 0)
                    throw RuntimeException(std::string(function) + ": failed to replace the table " + newName + ".");
                if (::rename(part.c_str(), target.c_str()) != 0) {
                    ::rename(aside.c_str(), target.c_str());
                    throw RuntimeException(std::string(function) + ": failed to replace the table " + newName + ".");
                }
                ::rename(aside.c_str(), part.c_str());
            }
        } else {
            // A folder of that name the table list does not name was left by a killed restore.
            removeTree(target);
            if (::rename(part.c_str(), target.c_str()) != 0)
                throw RuntimeException(std::string(function) + ": failed to restore the table " + newName + ".");
        }
    } catch (...) {
        removeTree(part);
        throw;
    }
    fileio::syncDirectory(dbDir);
    // Every open handle on the replaced table goes, then its files (now at `part`).
    catalog::forgetDfsTables(dbDir, newName);
    removeTree(part);
    if (!exists) {
        db.tables.push_back(newName);
        catalog::writeDatabase(dbDir, db);
        catalog::forgetDfsTables(dbDir, newName);
    }
}

bool sameDomain(const DomainSP& a, const DomainSP& b) {
    if (!a || !b) return !a && !b;
    return a->getPartitionType() == b->getPartitionType() && a->getEngineType() == b->getEngineType() &&
           Util::marshall(a->getScheme()) == Util::marshall(b->getScheme());
}

// Restores `tables` of the backup into newDbPath: a new database made with
// the backup's partitioning, or an existing one partitioned the same way,
// which on a node must be one the user of the run on `heap` made (or the
// run admin's): a restore puts a backup's files, which its user may have
// written, in the place of a database's tables. What is restored is that
// user's.
long long restoreTables(Heap* heap, const char* function, const std::string& backupDir, const std::string& dbPath,
                        std::vector<std::string> tables, const std::string& newDbPath,
                        const std::vector<std::string>& newNames, bool replace = false) {
    JobRecord job(function, newDbPath, "", backupDir);
    try {
        Found f = findBackup(function, backupDir, dbPath);
        // A whole backup restored is checked whole, its unlisted folders too.
        const bool whole = tables.empty();
        if (whole)
            for (const TableEntry& t : f.meta.tables) tables.push_back(t.name);
        // A restore of nothing is no restore: the backup lists no table.
        if (tables.empty())
            throw RuntimeException(std::string(function) + ": the backup of " + dbPath + " in " + backupDir +
                                   " holds no table; nothing was restored.");
        for (const std::string& t : tables)
            if (!hasTable(f.meta, t))
                throw RuntimeException(std::string(function) + ": the backup of " + dbPath + " in " + backupDir +
                                       " has no table " + t + ".");
        verifyBackup(function, f, whole ? std::vector<std::string>{} : tables);
        DatabaseMeta backed;
        if (!catalog::readDatabase(f.dir, backed)) throw RuntimeException(std::string(function) + ": the backup " + f.dir + " is damaged.");
        std::string dbDir = catalog::databaseDir(function, newDbPath);
        std::string root = catalog::storageDir() + "/dfs";
        std::error_code ec;
        fs::create_directories(root, ec);
        catalog::folderOf(function, root, newDbPath.substr(6), "database");
        fileio::DirLock rootLock(root);
        const std::string maker = files::makerOf(heap);
        std::vector<std::string> restored;
        for (size_t i = 0; i < tables.size(); ++i) restored.push_back(i < newNames.size() ? newNames[i] : tables[i]);
        if (!fileio::exists(dbDir + "/database")) {
            // A new database: built aside, then renamed into place whole.
            std::string part = root + "/." + newDbPath.substr(6) + ".restore." + std::to_string(::getpid());
            // A restore of the database killed midway left its copy.
            for (const std::string& copy : fileio::leftovers(root, "." + newDbPath.substr(6) + ".restore.")) removeTree(copy);
            removeTree(part);
            try {
                fs::create_directories(part, ec);
                DatabaseMeta db;
                db.domain = backed.domain;
                for (size_t i = 0; i < tables.size(); ++i) {
                    long long files = 0, bytes = 0;
                    std::string as = i < newNames.size() ? newNames[i] : tables[i];
                    copyTree(function, f.dir + "/" + tables[i], part + "/" + as, files, bytes);
                    db.tables.push_back(as);
                }
                catalog::writeDatabase(part, db);
                // Noted first: a maker left by a failed restore is replaced
                // when a database or table of that name is made.
                catalog::noteMaker(dbDir, false, maker);
                for (const std::string& name : restored) catalog::noteTableMaker(dbDir + "/" + name, maker);
                removeTree(dbDir);
                if (::rename(part.c_str(), dbDir.c_str()) != 0)
                    throw RuntimeException(std::string(function) + ": failed to restore the database " + newDbPath + ".");
                fileio::syncDirectory(root);
            } catch (...) {
                removeTree(part);
                throw;
            }
        } else {
            files::makerOnlyTo(heap, function, "the database " + newDbPath, catalog::databaseMaker(dbDir),
                               "restore tables into it");
            fileio::DirLock dbLock(dbDir);
            DatabaseMeta db;
            if (!catalog::readDatabase(dbDir, db)) throw RuntimeException(std::string(function) + ": the database " + newDbPath + " is damaged.");
            if (!sameDomain(db.domain, backed.domain))
                throw RuntimeException(std::string(function) + ": the database " + newDbPath +
                                       " is partitioned differently from the backup of " + dbPath + ".");
            // Every refusal comes before the first table changes.
            for (const std::string& name : restored) {
                if (std::find(db.tables.begin(), db.tables.end(), name) == db.tables.end()) continue;
                if (!replace)
                    throw RuntimeException(std::string(function) + ": the table " + name +
                                           " already exists; drop it first.");
                files::adminOnly(heap, function);
            }
            for (size_t i = 0; i < tables.size(); ++i) {
                const bool existed = std::find(db.tables.begin(), db.tables.end(), restored[i]) != db.tables.end();
                // A new table's maker is noted first (a maker left by a failed
                // restore is replaced when a table of that name is made); a
                // replaced table's once it is replaced.
                if (!existed) catalog::noteTableMaker(dbDir + "/" + restored[i], maker);
                restoreTableInto(function, f, tables[i], dbDir, db, restored[i], replace);
                if (existed) {
                    catalog::forgetTableMakers(dbDir + "/" + restored[i], true);
                    catalog::noteTableMaker(dbDir + "/" + restored[i], maker);
                }
            }
        }
        job.done();
        return static_cast<long long>(tables.size());
    } catch (const std::exception& e) {
        job.failed(e.what());
        throw;
    }
}

// restoreDB(backupDir, dbPath, [newDBPath])
ConstantSP restoreDBBody(Heap* heap, std::vector<ConstantSP>& args) {
    std::string dir = backupDirArgument(heap, "restoreDB", args, 0, false);
    std::string db = dbPathArgument("restoreDB", args, 1);
    std::string target = omittedArg(args, 2) ? db : dbPathArgument("restoreDB", args, 2);
    return new Long(restoreTables(heap, "restoreDB", dir, db, {}, target, {}));
}

// restoreTable(backupDir, dbPath, tableName, [newDBPath], [newTableName])
ConstantSP restoreTableBody(Heap* heap, std::vector<ConstantSP>& args) {
    std::string dir = backupDirArgument(heap, "restoreTable", args, 0, false);
    std::string db = dbPathArgument("restoreTable", args, 1);
    std::string table = tableArgument("restoreTable", args, 2);
    std::string target = omittedArg(args, 3) ? db : dbPathArgument("restoreTable", args, 3);
    std::vector<std::string> as;
    if (!omittedArg(args, 4)) as.push_back(tableArgument("restoreTable", args, 4, "the new table name"));
    return new Long(restoreTables(heap, "restoreTable", dir, db, {table}, target, as));
}

// restore(backupDir, dbPath, tableName, [partition="%"], [force=false]):
// the table back into its database; with force an existing table of that
// name is replaced.
ConstantSP restoreBody(Heap* heap, std::vector<ConstantSP>& args) {
    std::string dir = backupDirArgument(heap, "restore", args, 0, false);
    std::string db = dbPathArgument("restore", args, 1);
    std::string table = tableArgument("restore", args, 2);
    if (!omittedArg(args, 3) && args[3]->getString() != "%")
        throw RuntimeException("restore: only whole tables are restored; pass \"%\" as the partition.");
    // With force the table is replaced whole once every check has passed;
    // any refusal leaves it as it is.
    return new Long(restoreTables(heap, "restore", dir, db, {table}, db, {}, flagArgument(args, 4, false)));
}

// migrate(backupDir, [backupDBPath], [backupTableName], [newDBPath],
// [newTableName]): backups restored into the local storage: every database
// backed up in backupDir, one database, or one table, under its own path
// and name or the new ones (as restoreDB and restoreTable, each database in
// one step). A table of rows dbName, tableName, success, errorMsg: one per
// table, a failed database's tables each with its error.
ConstantSP migrateBody(Heap* heap, std::vector<ConstantSP>& args) {
    const char* fn = "migrate";
    std::string dir = backupDirArgument(heap, fn, args, 0, false);
    struct Item {
        std::string db, target;
        std::vector<std::string> tables, as;
        std::string error;  // why the backup cannot be read
    };
    std::vector<Item> items;
    if (omittedArg(args, 1)) {
        if (!omittedArg(args, 2) || !omittedArg(args, 3) || !omittedArg(args, 4))
            throw IllegalArgumentException(fn, "migrate: a table or a new path needs backupDBPath.");
        std::vector<std::string> names;
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(dir, ec)) {
            const std::string name = entry.path().filename().string();
            if (!name.empty() && name[0] != '.' && entry.is_directory(ec) && catalog::isIdentifier(name)) names.push_back(name);
        }
        std::sort(names.begin(), names.end());
        for (const std::string& name : names) {
            BackupMeta m;
            try {
                const std::string folder = catalog::folderOf(fn, dir, name, "backup");
                if (readMeta(fn, folder, m)) {
                    checkMetaFolder(fn, folder, name, m);
                    items.push_back({m.dbPath, m.dbPath, {}, {}, ""});
                }
            } catch (const std::exception& e) {
                items.push_back({"dfs://" + name, "dfs://" + name, {}, {}, e.what()});
            }
        }
    } else {
        Item item;
        item.db = dbPathArgument(fn, args, 1);
        item.target = omittedArg(args, 3) ? item.db : dbPathArgument(fn, args, 3);
        if (!omittedArg(args, 2)) item.tables.push_back(tableArgument(fn, args, 2));
        if (!omittedArg(args, 4)) {
            if (item.tables.empty()) throw IllegalArgumentException(fn, "migrate: newTableName needs backupTableName.");
            item.as.push_back(tableArgument(fn, args, 4, "the new table name"));
        }
        items.push_back(item);
    }
    VectorSP dbs = Util::createVector(DT_STRING, 0), tables = Util::createVector(DT_STRING, 0);
    VectorSP success = Util::createVector(DT_BOOL, 0), errors = Util::createVector(DT_STRING, 0);
    for (Item& item : items) {
        std::vector<std::string> names = item.tables;
        std::string error = item.error;
        try {
            if (error.empty()) {
                if (names.empty()) {
                    Found f = findBackup(fn, dir, item.db);
                    for (const TableEntry& t : f.meta.tables) names.push_back(t.name);
                }
                restoreTables(heap, fn, dir, item.db, item.tables, item.target, item.as);
            }
        } catch (const std::exception& e) {
            error = e.what();
        }
        const char ok = error.empty() ? 1 : 0;
        if (names.empty()) names.push_back("");
        for (size_t i = 0; i < names.size(); ++i) {
            const std::string table = i < item.as.size() ? item.as[i] : names[i];
            dbs->appendString(&item.target, 1);
            tables->appendString(&table, 1);
            success->appendBool(&ok, 1);
            errors->appendString(&error, 1);
        }
    }
    return Util::createTable({"dbName", "tableName", "success", "errorMsg"}, {dbs, tables, success, errors});
}

// loadBackup(backupDir, dbPath, partition, tableName): the backed-up rows.
ConstantSP loadBackupBody(Heap* heap, std::vector<ConstantSP>& args) {
    std::string dir = backupDirArgument(heap, "loadBackup", args, 0, false);
    std::string db = dbPathArgument("loadBackup", args, 1);
    if (!omittedArg(args, 2) && args[2]->getString() != "%")
        throw RuntimeException("loadBackup: only whole tables are read; pass \"%\" as the partition.");
    std::string table = tableArgument("loadBackup", args, 3);
    Found f = findBackup("loadBackup", dir, db);
    if (!hasTable(f.meta, table))
        throw RuntimeException("loadBackup: the backup of " + db + " in " + dir + " has no table " + table + ".");
    verifyBackup("loadBackup", f, {table}, "");
    DatabaseMeta backed;
    if (!catalog::readDatabase(f.dir, backed)) throw RuntimeException("loadBackup: the backup " + f.dir + " is damaged.");
    ConstantSP rows = catalog::loadDfsTable(f.dir, table, backed.domain)->getValue();
    catalog::forgetDfsTables(f.dir);
    return rows;
}

const bool registeredStorageBackup = [] {
    static const BuiltinEntry entries[] = {
        {"backup", &backupBody, 2, 7},                // a consistent copy of a database's tables
        {"backupDB", &backupDBBody, 2, 2},            // backup of every table
        {"backupTable", &backupTableBody, 3, 3},      // backup of one table
        {"restore", &restoreBody, 3, 6},              // a backed-up table back into its database
        {"restoreDB", &restoreDBBody, 2, 3},          // a backed-up database, under its name or a new one
        {"restoreTable", &restoreTableBody, 3, 5},    // one backed-up table
        {"loadBackup", &loadBackupBody, 4, 4},        // the rows of a backed-up table
        {"migrate", &migrateBody, 1, 5},              // backups restored into the local storage
    };
    return registerBuiltins(entries);
}();

}  // namespace
}  // namespace lib
}  // namespace krv
