// The database functions: database, dropDatabase, getTables, dropTable,
// truncate, loadTable, createPartitionedTable, createDimensionTable,
// saveTable, savePartition, saveDatabase, clearAllCache.
#include <algorithm>
#include <filesystem>
#include <memory>
#include <set>

#include <unistd.h>

#include "krv/exceptions.h"
#include "krv/kalvero_lib.h"
#include "krv/util.h"
#include "krv/vector.h"
#include "storage/catalog_args.h"
#include "storage/catalog_store.h"
#include "storage/file_io.h"

namespace krv {
namespace catalog {

namespace {

namespace fs = std::filesystem;

// Creating and dropping databases and tables take this lock.
std::mutex& databasesMutex() {
    static std::mutex m;
    return m;
}

const char* const PARTITION_NAMES[] = {"SEQ", "VALUE", "RANGE", "LIST", "COMPO", "HASH"};

PARTITION_TYPE partitionTypeArg(const ConstantSP& arg) {
    if (arg && arg->isScalar() && arg->getCategory() == LITERAL) {
        std::string name = arg->getString();
        for (int i = 0; i < 6; ++i)
            if (name == PARTITION_NAMES[i]) return static_cast<PARTITION_TYPE>(i);
    } else if (arg && arg->isScalar() && arg->getCategory() == INTEGRAL && !arg->isNull()) {
        long long v = arg->getLong();
        if (v >= 0 && v < 6) return static_cast<PARTITION_TYPE>(v);
    }
    throw IllegalArgumentException("database", "database: unknown partition type " + (arg ? arg->getString() : "") + ".");
}

int engineArg(const std::vector<ConstantSP>& args, size_t i) {
    if (omitted(args, i)) return 0;
    const ConstantSP& arg = args[i];
    if (arg->isScalar() && arg->getCategory() == LITERAL) {
        static const std::pair<const char*, int> names[] = {{"OLAP", 0}, {"OLTP", 1}, {"TSDB", 2}, {"PKEY", 4}};
        for (const auto& n : names)
            if (arg->getString() == n.first) return n.second;
    } else if (arg->isScalar() && arg->getCategory() == INTEGRAL) {
        long long v = arg->getLong();
        if (v == 0 || v == 1 || v == 2 || v == 4) return static_cast<int>(v);
    }
    throw IllegalArgumentException("database", "database: unknown storage engine " + arg->getString() + ".");
}

std::string atomicArg(const std::vector<ConstantSP>& args, size_t i) {
    if (omitted(args, i)) return "TRANS";
    std::string atomic = args[i]->isScalar() ? args[i]->getString() : std::string();
    if (atomic != "TRANS" && atomic != "CHUNK")
        throw IllegalArgumentException("database", "database: atomic must be TRANS or CHUNK.");
    return atomic;
}

// A checked copy of the scheme of a VALUE, RANGE or HASH database.
ConstantSP schemeArg(PARTITION_TYPE type, const std::vector<ConstantSP>& args, size_t i) {
    if (i >= args.size() || !args[i] || !args[i]->isVector() || args[i]->isArrayVector() ||
        args[i]->getType() == DT_ANY || args[i]->getType() == DT_VOID)
        throw IllegalArgumentException("database", "database: the partition scheme must be a vector.");
    ConstantSP scheme = args[i]->getValue();
    INDEX n = scheme->size();
    if (type == HASH) {
        if (n != 2 || scheme->getCategory() != INTEGRAL || scheme->isNull(1) || scheme->getLong(1) <= 0 ||
            scheme->getLong(1) > 65536)
            throw IllegalArgumentException("database",
                                           "database: a HASH scheme must be [type, buckets] with 1 to 65536 buckets.");
        return scheme;
    }
    for (INDEX r = 0; r < n; ++r)
        if (scheme->isNull(r)) throw IllegalArgumentException("database", "database: the partition scheme has a null value.");
    if (type == VALUE) {
        if (n == 0) throw IllegalArgumentException("database", "database: the partition scheme is empty.");
        std::set<std::string> seen;
        for (INDEX r = 0; r < n; ++r)
            if (!seen.insert(scheme->getString(r)).second)
                throw IllegalArgumentException("database", "database: the partition scheme repeats the value " +
                                                               scheme->getString(r) + ".");
    } else {
        if (n < 2) throw IllegalArgumentException("database", "database: a RANGE scheme needs at least two boundaries.");
        for (INDEX r = 1; r < n; ++r)
            if (compareCells(scheme, r - 1, scheme, r) >= 0)
                throw IllegalArgumentException("database", "database: the RANGE boundaries must increase.");
    }
    return scheme;
}

// The database named by a handle or a path argument, with its directory and files.
struct Database {
    std::string path;
    std::string dir;
    DatabaseMeta meta;
};

std::string databasePathArg(const char* function, const std::vector<ConstantSP>& args, size_t i) {
    const ConstantSP& arg = args.at(i);
    if (auto* handle = dynamic_cast<SystemHandle*>(arg.get())) return handle->getDatabasePath();
    if (arg && arg->isScalar() && arg->getCategory() == LITERAL) return arg->getString();
    throw IllegalArgumentException(function, std::string(function) + ": the database must be a database handle or path.");
}

Database databaseArg(const char* function, const std::vector<ConstantSP>& args, size_t i) {
    Database db;
    db.path = databasePathArg(function, args, i);
    db.dir = databaseDir(function, db.path);
    if (!readDatabase(db.dir, db.meta))
        throw RuntimeException(std::string(function) + ": the database " + db.path + " does not exist.");
    return db;
}

// The cross-process lock of a directory that exists (the function then finds
// what is missing); empty when there is none.
std::unique_ptr<fileio::DirLock> lockIfExists(const std::string& dir) {
    std::unique_ptr<fileio::DirLock> lock;
    if (fileio::exists(dir)) lock.reset(new fileio::DirLock(dir));
    return lock;
}

// The directory holding every database, made when missing.
std::string databasesRoot() {
    std::string root = storageDir() + "/dfs";
    std::error_code ec;
    fs::create_directories(root, ec);
    if (ec) throw RuntimeException("Failed to create the directory " + root + ": " + ec.message());
    return root;
}

bool hasTable(const DatabaseMeta& meta, const std::string& name) {
    return std::find(meta.tables.begin(), meta.tables.end(), name) != meta.tables.end();
}

void checkTable(const char* function, const Database& db, const std::string& name) {
    if (!hasTable(db.meta, name))
        throw RuntimeException(std::string(function) + ": the table " + name + " does not exist in the database " +
                               db.path + ".");
}

ConstantSP databaseBody(Heap*, std::vector<ConstantSP>& args) {
    std::string path = textArg("database", args, 0, "database path");
    std::string dir = databaseDir("database", path);
    std::lock_guard<std::mutex> guard(databasesMutex());
    DatabaseMeta meta;
    if (args.size() == 1) {
        if (!readDatabase(dir, meta)) throw RuntimeException("database: the database " + path + " does not exist.");
        return new SystemHandle(path, meta.domain);
    }
    PARTITION_TYPE type = partitionTypeArg(args[1]);
    if (type == SEQ || type == LIST || type == COMPO)
        throw RuntimeException(std::string("partition type ") + PARTITION_NAMES[type] + " is not supported by this engine");
    ConstantSP scheme = schemeArg(type, args, 2);
    if (!omitted(args, 3) && args[3]->size() > 0 && !(args[3]->isScalar() && args[3]->getString().empty()))
        throw RuntimeException("remote nodes are not supported by this engine");
    int engine = engineArg(args, 4);
    std::string atomic = atomicArg(args, 5);
    // Processes creating or dropping databases take turns.
    fileio::DirLock rootLock(databasesRoot());
    if (fileio::exists(dir)) throw RuntimeException("database: the database " + path + " already exists.");
    meta.domain = std::make_shared<Domain>(type, scheme, engine, atomic);
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) throw RuntimeException("database: failed to create the directory " + dir + ": " + ec.message());
    writeDatabase(dir, meta);
    return new SystemHandle(path, meta.domain);
}

ConstantSP dropDatabaseBody(Heap*, std::vector<ConstantSP>& args) {
    std::lock_guard<std::mutex> guard(databasesMutex());
    fileio::DirLock rootLock(databasesRoot());
    auto lock = lockIfExists(databaseDir("dropDatabase", databasePathArg("dropDatabase", args, 0)));
    Database db = databaseArg("dropDatabase", args, 0);
    removeSchemasOf(db.path);
    forgetDfsTables(db.dir);
    // The description goes first, so a crash midway leaves no half database.
    if (::unlink((db.dir + "/database").c_str()) != 0)
        throw RuntimeException("dropDatabase: failed to remove " + db.dir + "/database.");
    std::error_code ec;
    fs::remove_all(db.dir, ec);
    return new Void();
}

ConstantSP getTablesBody(Heap*, std::vector<ConstantSP>& args) {
    Database db = databaseArg("getTables", args, 0);
    VectorSP names = Util::createVector(DT_STRING, 0, static_cast<INDEX>(db.meta.tables.size()));
    for (const std::string& t : db.meta.tables) names->appendString(&t, 1);
    return names;
}

ConstantSP dropTableBody(Heap*, std::vector<ConstantSP>& args) {
    std::lock_guard<std::mutex> guard(databasesMutex());
    auto lock = lockIfExists(databaseDir("dropTable", databasePathArg("dropTable", args, 0)));
    Database db = databaseArg("dropTable", args, 0);
    std::string name = textArg("dropTable", args, 1, "table name");
    checkTable("dropTable", db, name);
    db.meta.tables.erase(std::find(db.meta.tables.begin(), db.meta.tables.end(), name));
    writeDatabase(db.dir, db.meta);
    forgetDfsTables(db.dir, name);
    std::error_code ec;
    fs::remove_all(db.dir + "/" + name, ec);
    return new Void();
}

ConstantSP truncateBody(Heap*, std::vector<ConstantSP>& args) {
    Database db = databaseArg("truncate", args, 0);
    std::string name = textArg("truncate", args, 1, "table name");
    checkTable("truncate", db, name);
    truncateDfsTable(loadDfsTable(db.dir, name, db.meta.domain));
    return new Void();
}

ConstantSP loadTableBody(Heap*, std::vector<ConstantSP>& args) {
    Database db = databaseArg("loadTable", args, 0);
    std::string name = textArg("loadTable", args, 1, "table name");
    checkTable("loadTable", db, name);
    return loadDfsTable(db.dir, name, db.meta.domain);
}

// Creates a stored table with the schema (not the rows) of args[1].
ConstantSP createTable(const char* function, std::vector<ConstantSP>& args, size_t fixedArgs, bool partitioned) {
    if (args.size() > fixedArgs)
        throw IllegalArgumentException(function, std::string(function) + ": argument " +
                                                     std::to_string(fixedArgs + 1) + " is not supported by this engine.");
    std::lock_guard<std::mutex> guard(databasesMutex());
    auto lock = lockIfExists(databaseDir(function, databasePathArg(function, args, 0)));
    Database db = databaseArg(function, args, 0);
    if (!args[1] || !args[1]->isTable())
        throw IllegalArgumentException(function, std::string(function) + ": the table argument must be a table.");
    Table* source = static_cast<Table*>(args[1].get());
    std::string name = textArg(function, args, 2, "table name");
    checkIdentifier(function, "table name", name);
    if (hasTable(db.meta, name))
        throw RuntimeException(std::string(function) + ": the table " + name + " already exists in the database " +
                               db.path + ".");
    TableSP schema = source->getInstance(0);
    for (INDEX c = 0; c < schema->columns(); ++c)
        if (schema->getColumnType(c) == DT_ANY || schema->getColumnType(c) == DT_VOID)
            throw RuntimeException(std::string(function) + ": the column " + schema->getColumnName(c) +
                                   " has no storable type.");
    int partitionColumn = -1;
    if (partitioned) {
        std::string column = textArg(function, args, 3, "partition column");
        partitionColumn = static_cast<int>(schema->getColumnIndex(column));
        if (partitionColumn < 0)
            throw RuntimeException(std::string(function) + ": the table has no column " + column + ".");
        const Domain& domain = *db.meta.domain;
        DATA_TYPE type = schema->getColumnType(partitionColumn);
        if (type >= ARRAY_TYPE_BASE)
            throw RuntimeException(std::string(function) + ": the partition column " + column + " is an array column.");
        if (domain.getPartitionType() != HASH) {
            const ConstantSP& s = domain.getScheme();
            ConstantSP probe = Util::createVector(type, 0);
            bool sameKind = probe->getCategory() == s->getCategory() &&
                            (s->getCategory() != TEMPORAL || s->getType() == type);
            if (!sameKind)
                throw RuntimeException(std::string(function) + ": the partition column " + column + " of type " +
                                       Util::getDataTypeString(type) + " does not match the partition scheme of type " +
                                       Util::getDataTypeString(s->getType()) + ".");
        }
    }
    DfsTableSP table = createDfsTable(db.dir, name, db.meta.domain, schema, partitionColumn);
    db.meta.tables.push_back(name);
    try {
        writeDatabase(db.dir, db.meta);
    } catch (...) {
        forgetDfsTables(db.dir, name);
        std::error_code ec;
        fs::remove_all(db.dir + "/" + name, ec);
        throw;
    }
    return table;
}

ConstantSP createPartitionedTableBody(Heap*, std::vector<ConstantSP>& args) {
    return createTable("createPartitionedTable", args, 4, true);
}

ConstantSP createDimensionTableBody(Heap*, std::vector<ConstantSP>& args) {
    return createTable("createDimensionTable", args, 3, false);
}

// saveTable(dbHandle, table, tableName): the rows of `table` appended to the
// stored table tableName of the database, which is first created as a
// dimension table of table's schema when the database has none of that
// name. A failed first write leaves no table behind.
ConstantSP saveTableBody(Heap*, std::vector<ConstantSP>& args) {
    const char* function = "saveTable";
    if (!args[1] || !args[1]->isTable())
        throw IllegalArgumentException(function, "saveTable: the table argument must be a table.");
    std::string name = textArg(function, args, 2, "table name");
    checkIdentifier(function, "table name", name);
    bool created = false;
    DfsTableSP table;
    {
        Database db = databaseArg(function, args, 0);
        if (hasTable(db.meta, name)) {
            table = loadDfsTable(db.dir, name, db.meta.domain);
        }
    }
    if (!table) {
        std::vector<ConstantSP> createArgs{args[0], args[1], args[2]};
        table = DfsTableSP(static_cast<DfsTable*>(createTable(function, createArgs, 3, false).get()));
        created = true;
    }
    Table* source = static_cast<Table*>(args[1].get());
    std::vector<ConstantSP> columns;
    for (INDEX c = 0; c < source->columns(); ++c) columns.push_back(source->getColumn(c));
    INDEX inserted = 0;
    std::string error;
    if (!table->append(columns, inserted, error)) {
        if (created) {
            std::vector<ConstantSP> dropArgs{args[0], args[2]};
            try {
                dropTableBody(nullptr, dropArgs);
            } catch (const TraceableException&) {
                // The table stays, empty; the append's error is the one to tell.
            }
        }
        throw RuntimeException("saveTable: " + error);
    }
    return new Void();
}

// savePartition(dbHandle, table, tableName): the rows of `table` become the
// rows of the partitions of the partitioned table tableName they fall into,
// replacing what those partitions held; the other partitions stay. One
// manifest replacement: all of it is written or none.
ConstantSP savePartitionBody(Heap*, std::vector<ConstantSP>& args) {
    const char* function = "savePartition";
    if (!args[1] || !args[1]->isTable())
        throw IllegalArgumentException(function, "savePartition: the table argument must be a table.");
    std::string name = textArg(function, args, 2, "table name");
    Database db = databaseArg(function, args, 0);
    checkTable(function, db, name);
    DfsTableSP table = loadDfsTable(db.dir, name, db.meta.domain);
    if (table->partitionColumn() < 0)
        throw RuntimeException("savePartition: the table " + name +
                               " is not partitioned; saveTable writes a dimension table.");
    Table* source = static_cast<Table*>(args[1].get());
    std::vector<ConstantSP> columns;
    for (INDEX c = 0; c < source->columns(); ++c) columns.push_back(source->getColumn(c));
    INDEX inserted = 0;
    std::string error;
    if (!table->replacePartitions(columns, inserted, error)) throw RuntimeException("savePartition: " + error);
    return new Void();
}

// saveDatabase(dbHandle): writes the database's description (partition
// scheme, storage engine, tables) to its folder again, synced. A database
// is written when it is created and whenever its tables change, so this
// only confirms it is on disk; it fails when the database is gone.
ConstantSP saveDatabaseBody(Heap*, std::vector<ConstantSP>& args) {
    std::lock_guard<std::mutex> guard(databasesMutex());
    auto lock = lockIfExists(databaseDir("saveDatabase", databasePathArg("saveDatabase", args, 0)));
    Database db = databaseArg("saveDatabase", args, 0);
    writeDatabase(db.dir, db.meta);
    return new Void();
}

// clearAllCache(): lets go of the caches the engine keeps of stored tables:
// the whole-table copies of their rows built when they are read whole
// (built again on the next such read). A data source's cached rows belong
// to it and go with clearDSCache!.
ConstantSP clearAllCacheBody(Heap*, std::vector<ConstantSP>&) {
    releaseDfsTableCaches();
    return new Void();
}

const bool registered = [] {
    KalveroLib::registerBuiltin("database", &databaseBody, 1, 6);
    KalveroLib::registerBuiltin("dropDatabase", &dropDatabaseBody, 1, 1);
    KalveroLib::registerBuiltin("getTables", &getTablesBody, 1, 1);
    KalveroLib::registerBuiltin("dropTable", &dropTableBody, 2, 2);
    KalveroLib::registerBuiltin("truncate", &truncateBody, 2, 2);
    KalveroLib::registerBuiltin("loadTable", &loadTableBody, 2, 2);
    KalveroLib::registerBuiltin("createPartitionedTable", &createPartitionedTableBody, 4, 10);
    KalveroLib::registerBuiltin("createDimensionTable", &createDimensionTableBody, 3, 9);
    KalveroLib::registerBuiltin("saveTable", &saveTableBody, 3, 3);          // append to a stored table, made on first save
    KalveroLib::registerBuiltin("savePartition", &savePartitionBody, 3, 3);  // replace the partitions written, as kdb+ .Q.dpft
    KalveroLib::registerBuiltin("saveDatabase", &saveDatabaseBody, 1, 1);    // the database's description, written again
    KalveroLib::registerBuiltin("clearAllCache", &clearAllCacheBody, 0, 0);  // the stored tables' whole-table copies
    return true;
}();

}  // namespace
}  // namespace catalog
}  // namespace krv
