// The database functions: database, dropDatabase, getTables, dropTable,
// truncate, loadTable, createPartitionedTable, createDimensionTable,
// saveTable, savePartition, saveDualPartition, saveDatabase, clearAllCache.
#include <algorithm>
#include <filesystem>
#include <memory>
#include <set>

#include <unistd.h>

#include "krv/exceptions.h"
#include "krv/kalvero_lib.h"
#include "krv/util.h"
#include "krv/vector.h"
#include "runtime/file_access.h"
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

// The values of one list of a LIST scheme as a vector of their own.
ConstantSP listValues(const ConstantSP& element) {
    if (!element || element->isTuple() || element->isArrayVector() || !(element->isScalar() || element->isVector()) ||
        element->getType() == DT_ANY || element->getType() == DT_VOID || element->size() == 0)
        throw IllegalArgumentException("database", "database: each list of a LIST scheme must be a non-empty scalar or vector.");
    VectorSP values = Util::createVector(element->getType(), 0, element->size(), true, element->getExtraParamForType());
    if (!values->append(element)) throw IllegalArgumentException("database", "database: a list of the LIST scheme cannot be held.");
    return values;
}

// A checked copy of a LIST scheme: a tuple of value lists of one kind, no
// value in two lists (or twice), no null.
ConstantSP listSchemeArg(const ConstantSP& arg) {
    if (!arg || !arg->isTuple() || arg->size() == 0)
        throw IllegalArgumentException("database", "database: a LIST scheme must be a non-empty tuple of value lists.");
    VectorSP scheme = Util::createVector(DT_ANY, 0, arg->size());
    std::set<std::string> seen;
    for (INDEX p = 0; p < arg->size(); ++p) {
        ConstantSP values = listValues(arg->get(p));
        const ConstantSP& first = p == 0 ? values : scheme->get(0);
        if (values->getCategory() != first->getCategory() ||
            (first->getCategory() == TEMPORAL && values->getType() != first->getType()))
            throw IllegalArgumentException("database", "database: the lists of a LIST scheme must hold values of one type.");
        for (INDEX i = 0; i < values->size(); ++i) {
            if (values->isNull(i)) throw IllegalArgumentException("database", "database: the partition scheme has a null value.");
            if (!seen.insert(values->getString(i)).second)
                throw IllegalArgumentException("database", "database: the partition scheme repeats the value " +
                                                               values->getString(i) + ".");
        }
        scheme->append(values);
    }
    return scheme;
}

// A SEQ scheme: the number of partitions, 1 to 65536, as [n].
ConstantSP seqSchemeArg(const ConstantSP& arg) {
    if (!arg || arg->getCategory() != INTEGRAL || arg->size() != 1 || arg->isTuple() ||
        !(arg->isScalar() || arg->isVector()) || arg->isNull(0) || arg->getLong(0) < 1 || arg->getLong(0) > 65536)
        throw IllegalArgumentException("database", "database: a SEQ scheme is the number of partitions, 1 to 65536.");
    VectorSP scheme = Util::createVector(DT_INT, 0, 1);
    const int n = static_cast<int>(arg->getLong(0));
    scheme->appendInt(&n, 1);
    return scheme;
}

// A COMPO scheme from a tuple of two database handles (the levels, each
// VALUE, RANGE, HASH or LIST): [type1, scheme1, type2, scheme2].
ConstantSP compoSchemeArg(const ConstantSP& arg) {
    const char* shape =
        "database: a COMPO scheme is a tuple of two database handles, the levels, each VALUE, RANGE, HASH or LIST "
        "(made with database(\"\", type, scheme)).";
    if (!arg || !arg->isTuple() || arg->size() != 2) throw IllegalArgumentException("database", shape);
    VectorSP scheme = Util::createVector(DT_ANY, 0, 4);
    for (INDEX l = 0; l < 2; ++l) {
        auto* handle = dynamic_cast<SystemHandle*>(arg->get(l).get());
        if (!handle || !handle->getDomain()) throw IllegalArgumentException("database", shape);
        const Domain& level = *handle->getDomain();
        const PARTITION_TYPE type = level.getPartitionType();
        if (type != VALUE && type != RANGE && type != HASH && type != LIST) throw IllegalArgumentException("database", shape);
        // Partition numbers are first * 65536 + second.
        const int limit = l == 0 ? COMPO_SPAN / 2 : COMPO_SPAN;
        if (level.partitions() > limit)
            throw IllegalArgumentException("database", "database: the " + std::string(l == 0 ? "first" : "second") +
                                                           " level of a COMPO database has more than " +
                                                           std::to_string(limit) + " partitions.");
        scheme->append(ConstantSP(new Int(type)));
        scheme->append(level.getScheme());
    }
    return scheme;
}

// A checked copy of the scheme of a VALUE, RANGE or HASH database.
ConstantSP schemeArg(PARTITION_TYPE type, const std::vector<ConstantSP>& args, size_t i) {
    if (i < args.size() && type == LIST) return listSchemeArg(args[i]);
    if (i < args.size() && type == SEQ) return seqSchemeArg(args[i]);
    if (i < args.size() && type == COMPO) return compoSchemeArg(args[i]);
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
    checkIdentifier(function, "table name", name);
    if (!hasTable(db.meta, name))
        throw RuntimeException(std::string(function) + ": the table " + name + " does not exist in the database " +
                               db.path + ".");
}

// database(directory, [partitionType], [partitionScheme], [locations],
// [engine], [atomic]): the database at a "dfs://" path, made when a
// partitioning is given; with an empty path, a partitioning kept by no
// database (a level of a COMPO database).
ConstantSP databaseBody(Heap* heap, std::vector<ConstantSP>& args) {
    std::string path = textArg("database", args, 0, "database path");
    if (path.empty() && args.size() == 1)
        throw IllegalArgumentException("database", "database: an empty path needs a partition type and scheme.");
    std::string dir = path.empty() ? std::string() : databaseDir("database", path);
    std::lock_guard<std::mutex> guard(databasesMutex());
    DatabaseMeta meta;
    if (args.size() == 1) {
        if (!readDatabase(dir, meta)) throw RuntimeException("database: the database " + path + " does not exist.");
        return new SystemHandle(path, meta.domain);
    }
    PARTITION_TYPE type = partitionTypeArg(args[1]);
    ConstantSP scheme = schemeArg(type, args, 2);
    if (!omitted(args, 3) && args[3]->size() > 0 && !(args[3]->isScalar() && args[3]->getString().empty()))
        throw RuntimeException(
            "database: locations are not used: every partition of a database is kept in the storage of the node that "
            "creates it (<home>/storage); to keep a database on another node, create it there through a connection "
            "to that node (remoteRun).");
    int engine = engineArg(args, 4);
    std::string atomic = atomicArg(args, 5);
    if (path.empty()) return new SystemHandle(path, std::make_shared<Domain>(type, scheme, engine, atomic));
    // Processes creating or dropping databases take turns.
    fileio::DirLock rootLock(databasesRoot());
    if (fileio::exists(dir)) throw RuntimeException("database: the database " + path + " already exists.");
    meta.domain = std::make_shared<Domain>(type, scheme, engine, atomic);
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) throw RuntimeException("database: failed to create the directory " + dir + ": " + ec.message());
    try {
        writeDatabase(dir, meta);
        noteMaker(dir, false, files::makerOf(heap));
    } catch (...) {
        // No half-made database stays behind (its description goes first).
        ::unlink((dir + "/database").c_str());
        fs::remove_all(dir, ec);
        throw;
    }
    return new SystemHandle(path, meta.domain);
}

ConstantSP dropDatabaseBody(Heap* heap, std::vector<ConstantSP>& args) {
    files::adminOnly(heap, "dropDatabase");
    std::lock_guard<std::mutex> guard(databasesMutex());
    fileio::DirLock rootLock(databasesRoot());
    auto lock = lockIfExists(databaseDir("dropDatabase", databasePathArg("dropDatabase", args, 0)));
    Database db = databaseArg("dropDatabase", args, 0);
    removeSchemasOf(db.path);
    forgetDfsTables(db.dir);
    forgetTableMakers(db.dir, false);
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

ConstantSP dropTableBody(Heap* heap, std::vector<ConstantSP>& args) {
    files::adminOnly(heap, "dropTable");
    std::lock_guard<std::mutex> guard(databasesMutex());
    auto lock = lockIfExists(databaseDir("dropTable", databasePathArg("dropTable", args, 0)));
    Database db = databaseArg("dropTable", args, 0);
    std::string name = textArg("dropTable", args, 1, "table name");
    checkTable("dropTable", db, name);
    db.meta.tables.erase(std::find(db.meta.tables.begin(), db.meta.tables.end(), name));
    writeDatabase(db.dir, db.meta);
    forgetDfsTables(db.dir, name);
    forgetTableMakers(db.dir + "/" + name, true);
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

// Creates a stored table with the schema (not the rows) of args[1], made by
// the user of the run on `heap`.
ConstantSP createTable(Heap* heap, const char* function, std::vector<ConstantSP>& args, size_t fixedArgs,
                       bool partitioned) {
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
    int partitionColumn = -1, partitionColumn2 = -1;
    const Domain& domain = *db.meta.domain;
    if (partitioned && domain.getPartitionType() == SEQ) {
        // Rows go to partitions by position: the column is only checked.
        std::string column = textArg(function, args, 3, "partition column");
        if (schema->getColumnIndex(column) < 0)
            throw RuntimeException(std::string(function) + ": the table has no column " + column + ".");
    } else if (partitioned) {
        std::vector<std::string> names;
        std::vector<DomainSP> levels;
        if (domain.getPartitionType() == COMPO) {
            const ConstantSP& arg = args[3];
            if (!arg || !arg->isVector() || arg->getCategory() != LITERAL || arg->size() != 2)
                throw IllegalArgumentException(function, std::string(function) +
                                                             ": a COMPO database partitions by two columns: give their names.");
            names = {arg->getString(0), arg->getString(1)};
            levels = compoLevels(domain);
            if (names[0] == names[1])
                throw IllegalArgumentException(function, std::string(function) + ": the two partition columns are the same.");
        } else {
            names = {textArg(function, args, 3, "partition column")};
            levels = {db.meta.domain};
        }
        std::vector<int> indexes;
        for (size_t l = 0; l < names.size(); ++l) {
            const std::string& column = names[l];
            const int index = static_cast<int>(schema->getColumnIndex(column));
            if (index < 0) throw RuntimeException(std::string(function) + ": the table has no column " + column + ".");
            indexes.push_back(index);
            DATA_TYPE type = schema->getColumnType(index);
            if (type >= ARRAY_TYPE_BASE)
                throw RuntimeException(std::string(function) + ": the partition column " + column + " is an array column.");
            if (levels[l]->getPartitionType() == HASH) continue;
            // A LIST scheme's values are those of its lists.
            ConstantSP s = levels[l]->getScheme();
            if (levels[l]->getPartitionType() == LIST) s = s->get(0);
            ConstantSP probe = Util::createVector(type, 0);
            bool sameKind = probe->getCategory() == s->getCategory() &&
                            (s->getCategory() != TEMPORAL || s->getType() == type);
            if (!sameKind)
                throw RuntimeException(std::string(function) + ": the partition column " + column + " of type " +
                                       Util::getDataTypeString(type) + " does not match the partition scheme of type " +
                                       Util::getDataTypeString(s->getType()) + ".");
        }
        partitionColumn = indexes[0];
        if (indexes.size() > 1) partitionColumn2 = indexes[1];
    }
    DfsTableSP table = createDfsTable(db.dir, name, db.meta.domain, schema, partitionColumn, partitionColumn2);
    db.meta.tables.push_back(name);
    try {
        noteTableMaker(db.dir + "/" + name, files::makerOf(heap));
        writeDatabase(db.dir, db.meta);
    } catch (...) {
        forgetDfsTables(db.dir, name);
        try {
            forgetTableMakers(db.dir + "/" + name, true);
        } catch (const std::exception&) {
            // A maker left behind is replaced when a table of that name is made.
        }
        std::error_code ec;
        fs::remove_all(db.dir + "/" + name, ec);
        throw;
    }
    return table;
}

ConstantSP createPartitionedTableBody(Heap* heap, std::vector<ConstantSP>& args) {
    return createTable(heap, "createPartitionedTable", args, 4, true);
}

ConstantSP createDimensionTableBody(Heap* heap, std::vector<ConstantSP>& args) {
    return createTable(heap, "createDimensionTable", args, 3, false);
}

// saveTable(dbHandle, table, tableName): the rows of `table` appended to the
// stored table tableName of the database, which is first created as a
// dimension table of table's schema when the database has none of that
// name. A failed first write leaves no table behind.
ConstantSP saveTableBody(Heap* heap, std::vector<ConstantSP>& args) {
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
        table = DfsTableSP(static_cast<DfsTable*>(createTable(heap, function, createArgs, 3, false).get()));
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

// saveDualPartition(dbHandle1, dbHandle2, table, tableName,
// partitionColumn1, partitionColumn2, [compression]): savePartition for a
// two-level (COMPO) database dbHandle1 whose second level is dbHandle2's
// partitioning: the rows of `table` become the rows of the (first, second)
// partitions they fall into, the others stay; the table is made on first
// save, partitioned by the two columns. One manifest replacement.
ConstantSP saveDualPartitionBody(Heap* heap, std::vector<ConstantSP>& args) {
    const char* function = "saveDualPartition";
    if (!args[2] || !args[2]->isTable())
        throw IllegalArgumentException(function, "saveDualPartition: the table argument must be a table.");
    std::string name = textArg(function, args, 3, "table name");
    checkIdentifier(function, "table name", name);
    std::vector<std::string> columns{textArg(function, args, 4, "first partition column"),
                                     textArg(function, args, 5, "second partition column")};
    if (!omitted(args, 6) && !(args[6]->isScalar() && args[6]->getCategory() == LOGICAL))
        throw IllegalArgumentException(function, "saveDualPartition: compression must be a boolean.");
    DfsTableSP table;
    {
        Database db = databaseArg(function, args, 0);
        if (db.meta.domain->getPartitionType() != COMPO)
            throw RuntimeException("saveDualPartition: the database " + db.path +
                                   " is not partitioned on two levels (COMPO).");
        auto* second = dynamic_cast<SystemHandle*>(args[1].get());
        const DomainSP level = compoLevels(*db.meta.domain)[1];
        if (!second || !second->getDomain() || second->getDomain()->getPartitionType() != level->getPartitionType() ||
            Util::marshall(second->getDomain()->getScheme()) != Util::marshall(level->getScheme()))
            throw RuntimeException("saveDualPartition: the second database handle is not the second level of " +
                                   db.path + ".");
        if (hasTable(db.meta, name)) table = loadDfsTable(db.dir, name, db.meta.domain);
    }
    if (!table) {
        VectorSP names = Util::createVector(DT_STRING, 0, 2);
        names->appendString(columns.data(), 2);
        std::vector<ConstantSP> createArgs{args[0], args[2], new String(name), names};
        table = DfsTableSP(static_cast<DfsTable*>(createTable(heap, function, createArgs, 4, true).get()));
    } else if (table->partitionColumn2() < 0 || table->getColumnName(table->partitionColumn()) != columns[0] ||
               table->getColumnName(table->partitionColumn2()) != columns[1]) {
        throw RuntimeException("saveDualPartition: the table " + name + " is not partitioned by " + columns[0] +
                               " and " + columns[1] + ".");
    }
    Table* source = static_cast<Table*>(args[2].get());
    std::vector<ConstantSP> values;
    for (INDEX c = 0; c < source->columns(); ++c) values.push_back(source->getColumn(c));
    INDEX inserted = 0;
    std::string error;
    if (!table->replacePartitions(values, inserted, error)) throw RuntimeException("saveDualPartition: " + error);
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

const bool registeredDatabaseFunctions = [] {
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
    KalveroLib::registerBuiltin("saveDualPartition", &saveDualPartitionBody, 6, 7);  // savePartition on two levels
    KalveroLib::registerBuiltin("saveDatabase", &saveDatabaseBody, 1, 1);    // the database's description, written again
    KalveroLib::registerBuiltin("clearAllCache", &clearAllCacheBody, 0, 0);  // the stored tables' whole-table copies
    return true;
}();

}  // namespace
}  // namespace catalog
}  // namespace krv
