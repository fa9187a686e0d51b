// Listing and checking backups: getBackupList, getBackupMeta,
// getBackupStatus, checkBackup.
#include <filesystem>

#include "krv/dictionary.h"
#include "krv/exceptions.h"
#include "krv/temporal.h"
#include "krv/util.h"
#include "krv/vector.h"
#include "lib/script_lib_storage_backup.h"
#include "runtime/builtin_table.h"

namespace krv {
namespace lib {
namespace {

namespace fs = std::filesystem;
using catalog::DatabaseMeta;
using namespace backupfiles;

// getBackupList(backupDir, dbPath): a row per backed-up table.
ConstantSP getBackupListBody(Heap* heap, std::vector<ConstantSP>& args) {
    std::string dir = backupDirArgument(heap, "getBackupList", args, 0, false);
    std::string db = dbPathArgument("getBackupList", args, 1);
    std::string name = dbName("getBackupList", db);
    BackupMeta meta;
    std::string folder;
    bool found;
    {
        fileio::DirLock lock(dir);
        folder = settledBackup("getBackupList", dir, name);
        found = readMeta("getBackupList", folder, meta);
    }
    // What is listed is what the folder holds: its folders, files and bytes
    // (the files' contents are checkBackup's).
    if (found) {
        checkMetaFolder("getBackupList", folder, name, meta);
        verifyBackup("getBackupList", Found{folder, meta}, {}, "", false);
    }
    INDEX n = static_cast<INDEX>(meta.tables.size());
    VectorSP dbs = Util::createVector(DT_STRING, 0, n), tables = Util::createVector(DT_STRING, 0, n);
    VectorSP files = Util::createVector(DT_LONG, 0, n), bytes = Util::createVector(DT_LONG, 0, n);
    VectorSP times = Util::createVector(DT_TIMESTAMP, 0, n);
    for (const TableEntry& t : meta.tables) {
        dbs->appendString(&meta.dbPath, 1);
        tables->appendString(&t.name, 1);
        files->appendLong(&t.files, 1);
        bytes->appendLong(&t.bytes, 1);
        times->appendLong(&meta.time, 1);
    }
    return Util::createTable({"dbPath", "tableName", "files", "bytes", "backupTime"},
                             {ConstantSP(dbs), ConstantSP(tables), ConstantSP(files), ConstantSP(bytes), ConstantSP(times)});
}

// getBackupMeta(backupDir, dbPath, partition, tableName): a dictionary.
ConstantSP getBackupMetaBody(Heap* heap, std::vector<ConstantSP>& args) {
    std::string dir = backupDirArgument(heap, "getBackupMeta", args, 0, false);
    std::string db = dbPathArgument("getBackupMeta", args, 1);
    std::string table = tableArgument("getBackupMeta", args, 3);
    Found f = findBackup("getBackupMeta", dir, db);
    const TableEntry* entry = nullptr;
    for (const TableEntry& t : f.meta.tables)
        if (t.name == table) entry = &t;
    if (!entry) throw RuntimeException("getBackupMeta: the backup of " + db + " in " + dir + " has no table " + table + ".");
    verifyBackup("getBackupMeta", f, {table}, "");
    DatabaseMeta backed;
    if (!catalog::readDatabase(f.dir, backed)) throw RuntimeException("getBackupMeta: the backup " + f.dir + " is damaged.");
    catalog::DfsTableSP t = catalog::loadDfsTable(f.dir, table, backed.domain);
    VectorSP names = Util::createVector(DT_STRING, 0), types = Util::createVector(DT_STRING, 0);
    for (INDEX c = 0; c < t->columns(); ++c) {
        std::string type = Util::getDataTypeString(t->getColumnType(c));
        names->appendString(&t->getColumnName(c), 1);
        types->appendString(&type, 1);
    }
    long long rows = t->rows();
    catalog::forgetDfsTables(f.dir);
    DictionarySP d = Util::createDictionary(DT_STRING, nullptr, DT_ANY, nullptr);
    d->set(new String("dbPath"), new String(db));
    d->set(new String("tableName"), new String(table));
    d->set(new String("rows"), new Long(rows));
    d->set(new String("files"), new Long(entry->files));
    d->set(new String("bytes"), new Long(entry->bytes));
    d->set(new String("backupTime"), new Timestamp(f.meta.time));
    d->set(new String("schema"), Util::createTable({"name", "type"}, {ConstantSP(names), ConstantSP(types)}));
    return d;
}

// getBackupStatus(): the backups and restores of this process; on a node,
// a user other than admin sees only their own, their paths named as they
// name them.
ConstantSP getBackupStatusBody(Heap* heap, std::vector<ConstantSP>&) {
    const std::string user = files::nodeUser(heap);
    const bool everyone = user.empty() || user == "admin";
    std::lock_guard<std::mutex> guard(jobsMutex());
    std::vector<std::string> names = {"type", "dbPath", "backupDir", "status", "error"};
    std::vector<VectorSP> text;
    for (size_t i = 0; i < names.size(); ++i) text.push_back(Util::createVector(DT_STRING, 0));
    VectorSP start = Util::createVector(DT_TIMESTAMP, 0), end = Util::createVector(DT_TIMESTAMP, 0);
    for (const Job& j : jobs()) {
        if (!everyone && j.user != user) continue;
        const std::string* fields[] = {&j.kind, &j.dbPath, &j.backupDir, &j.status, &j.error};
        for (size_t i = 0; i < names.size(); ++i) {
            const std::string shown = files::shownText(heap, *fields[i]);
            text[i]->appendString(&shown, 1);
        }
        start->appendLong(&j.start, 1);
        long long e = j.end ? j.end : NULL_LONG;
        end->appendLong(&e, 1);
    }
    std::vector<ConstantSP> cols(text.begin(), text.end());
    cols.push_back(start);
    cols.push_back(end);
    names.push_back("startTime");
    names.push_back("endTime");
    return Util::createTable(names, cols);
}

// checkBackup(backupDir, dbPath, [tableName]): the damaged or missing files
// of a backup (no rows when it is whole), as backupDamage finds them, the
// rule every restore refuses on (a damaged backup.meta fails the call,
// naming the damage).
ConstantSP checkBackupBody(Heap* heap, std::vector<ConstantSP>& args) {
    const char* fn = "checkBackup";
    std::string dir = backupDirArgument(heap, fn, args, 0, false);
    std::string db = dbPathArgument(fn, args, 1);
    std::vector<std::string> only = namesArgument(fn, args, 2);
    VectorSP tables = Util::createVector(DT_STRING, 0), files = Util::createVector(DT_STRING, 0),
             errors = Util::createVector(DT_STRING, 0);
    auto report = [&](const std::string& table, const std::string& file, const std::string& error) {
        tables->appendString(&table, 1);
        files->appendString(&file, 1);
        errors->appendString(&error, 1);
    };
    // A damaged backup.meta fails the check, naming the damage.
    Found f = findBackup(fn, dir, db);
    for (const Damage& d : backupDamage(f, only)) report(d.table, d.file, d.error);
    return Util::createTable({"tableName", "file", "error"}, {ConstantSP(tables), ConstantSP(files), ConstantSP(errors)});
}

const bool registeredStorageBackupList = [] {
    static const BuiltinEntry entries[] = {
        {"getBackupList", &getBackupListBody, 2, 2},      // the tables of a backup
        {"getBackupMeta", &getBackupMetaBody, 4, 4},      // what a backed-up table holds
        {"getBackupStatus", &getBackupStatusBody, 0, 1},  // this process's backups and restores
        {"checkBackup", &checkBackupBody, 2, 4},          // the damaged files of a backup
    };
    return registerBuiltins(entries);
}();

}  // namespace
}  // namespace lib
}  // namespace krv
