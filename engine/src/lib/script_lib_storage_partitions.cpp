// Partitions of local databases: dropPartition, addValuePartitions,
// addRangePartitions, and setColumnComment.
//
// Each change is one atomic replacement of one file: the database file (its
// partition domain) for the additions, the table's manifest for a drop and
// for comments. A writer killed at any point leaves the old or the new
// state. New values and boundaries go after the existing ones, so every
// partition keeps its number and stored rows stay where they are; tables
// already open take the new domain at their next append.
#include <algorithm>
#include <set>

#include "krv/catalog.h"
#include "krv/dictionary.h"
#include "krv/exceptions.h"
#include "krv/util.h"
#include "krv/vector.h"
#include "runtime/builtin_table.h"
#include "runtime/file_access.h"
#include "storage/catalog_store.h"
#include "storage/file_io.h"

namespace krv {
namespace lib {
namespace {

struct Database {
    std::string path;
    std::string dir;
};

Database databaseArgument(const char* function, const ConstantSP& arg) {
    Database db;
    if (auto* handle = dynamic_cast<SystemHandle*>(arg.get())) db.path = handle->getDatabasePath();
    else if (arg && arg->isScalar() && arg->getCategory() == LITERAL) db.path = arg->getString();
    else throw IllegalArgumentException(function, std::string(function) + ": the database must be a database handle or path.");
    db.dir = catalog::databaseDir(function, db.path);
    if (!fileio::exists(db.dir))
        throw RuntimeException(std::string(function) + ": the database " + db.path + " does not exist.");
    return db;
}

catalog::DatabaseMeta readMeta(const char* function, const Database& db) {
    catalog::DatabaseMeta meta;
    if (!catalog::readDatabase(db.dir, meta))
        throw RuntimeException(std::string(function) + ": the database " + db.path + " does not exist.");
    return meta;
}

// New scheme values as a vector of the scheme's type; throws for values of
// another kind and for nulls.
ConstantSP schemeValues(const char* function, const ConstantSP& scheme, const ConstantSP& values) {
    if (!values || !(values->isScalar() || values->isVector()) || values->isArrayVector() ||
        values->getType() == DT_ANY || values->getType() == DT_VOID || values->size() == 0)
        throw IllegalArgumentException(function, std::string(function) + ": the new values must be a non-empty scalar or vector.");
    const bool sameKind = values->getCategory() == scheme->getCategory() &&
                          (scheme->getCategory() != TEMPORAL || values->getType() == scheme->getType());
    if (!sameKind)
        throw IllegalArgumentException(function, std::string(function) + ": the new values of type " +
                                                     Util::getDataTypeString(values->getType()) +
                                                     " do not match the partition scheme of type " +
                                                     Util::getDataTypeString(scheme->getType()) + ".");
    VectorSP out = Util::createVector(scheme->getType(), 0, values->size(), true, scheme->getExtraParamForType());
    if (!out->append(values) || out->size() != values->size())
        throw RuntimeException(std::string(function) + ": the new values cannot be held by the partition scheme.");
    for (INDEX i = 0; i < out->size(); ++i)
        if (out->isNull(i)) throw IllegalArgumentException(function, std::string(function) + ": the new values have a null.");
    return out;
}

// Replaces the database's domain by `scheme` (same type, engine and atomicity).
void writeScheme(const Database& db, catalog::DatabaseMeta& meta, const ConstantSP& scheme) {
    const Domain& old = *meta.domain;
    meta.domain = std::make_shared<Domain>(old.getPartitionType(), scheme, old.getEngineType(), old.getAtomic());
    catalog::writeDatabase(db.dir, meta);
}

// addValuePartitions(dbHandle, newValues): the values not yet in a VALUE
// database's scheme become new partitions (after the existing ones); the
// number added.
ConstantSP addValuePartitionsBody(Heap* heap, std::vector<ConstantSP>& args) {
    const char* fn = "addValuePartitions";
    Database db = databaseArgument(fn, args[0]);
    files::makerOnlyTo(heap, fn, "the database " + db.path, catalog::databaseMaker(db.dir), "add partitions to it");
    fileio::DirLock lock(db.dir);
    catalog::DatabaseMeta meta = readMeta(fn, db);
    if (meta.domain->getPartitionType() != VALUE)
        throw RuntimeException(std::string(fn) + ": the database " + db.path + " is not VALUE-partitioned.");
    const ConstantSP& scheme = meta.domain->getScheme();
    ConstantSP values = schemeValues(fn, scheme, args[1]);
    std::set<std::string> seen;
    for (INDEX i = 0; i < scheme->size(); ++i) seen.insert(scheme->getString(i));
    std::vector<INDEX> fresh;
    for (INDEX i = 0; i < values->size(); ++i)
        if (seen.insert(values->getString(i)).second) fresh.push_back(i);
    if (fresh.empty()) return new Int(0);
    VectorSP next = static_cast<Vector*>(scheme->getValue().get());
    for (INDEX i : fresh) next->append(values->get(i));
    writeScheme(db, meta, next);
    return new Int(static_cast<int>(fresh.size()));
}

// addRangePartitions(dbHandle, newRanges): boundaries after the last one of
// a RANGE database (newRanges may start with that last boundary); the
// number of partitions added.
ConstantSP addRangePartitionsBody(Heap* heap, std::vector<ConstantSP>& args) {
    const char* fn = "addRangePartitions";
    Database db = databaseArgument(fn, args[0]);
    files::makerOnlyTo(heap, fn, "the database " + db.path, catalog::databaseMaker(db.dir), "add partitions to it");
    fileio::DirLock lock(db.dir);
    catalog::DatabaseMeta meta = readMeta(fn, db);
    if (meta.domain->getPartitionType() != RANGE)
        throw RuntimeException(std::string(fn) + ": the database " + db.path + " is not RANGE-partitioned.");
    const ConstantSP& scheme = meta.domain->getScheme();
    ConstantSP bounds = schemeValues(fn, scheme, args[1]);
    INDEX first = 0;
    if (catalog::compareCells(bounds, 0, scheme, scheme->size() - 1) == 0) first = 1;
    for (INDEX i = first; i < bounds->size(); ++i) {
        const bool increases = i == first ? catalog::compareCells(bounds, i, scheme, scheme->size() - 1) > 0
                                          : catalog::compareCells(bounds, i - 1, bounds, i) < 0;
        if (!increases)
            throw IllegalArgumentException(fn, std::string(fn) + ": the new boundaries must increase from the last boundary " +
                                                   scheme->getString(scheme->size() - 1) + ".");
    }
    if (first == bounds->size()) return new Int(0);
    VectorSP next = static_cast<Vector*>(scheme->getValue().get());
    for (INDEX i = first; i < bounds->size(); ++i) next->append(bounds->get(i));
    writeScheme(db, meta, next);
    return new Int(static_cast<int>(bounds->size() - first));
}

bool flagArgument(const char* function, const std::vector<ConstantSP>& args, size_t i, const char* what) {
    if (i >= args.size() || !args[i] || args[i]->isNothing() || (args[i]->isScalar() && args[i]->isNull())) return false;
    if (!args[i]->isScalar() || args[i]->getCategory() != LOGICAL)
        throw IllegalArgumentException(function, std::string(function) + ": " + what + " must be a boolean.");
    return args[i]->getBool();
}

// dropPartition(dbHandle, partitions, tableName[, forceDelete][, deleteSchema]):
// removes the rows of the table's partitions that hold the given values of
// the partition column (a VALUE value, a value within a RANGE, a value of a
// HASH bucket); the number of partitions that held rows.
ConstantSP dropPartitionBody(Heap* heap, std::vector<ConstantSP>& args) {
    const char* fn = "dropPartition";
    files::adminOnly(heap, fn);
    Database db = databaseArgument(fn, args[0]);
    if (args.size() < 3 || !args[2] || !args[2]->isScalar() || args[2]->getCategory() != LITERAL)
        throw IllegalArgumentException(fn, "dropPartition: the table name must be a string.");
    std::string name = args[2]->getString();
    flagArgument(fn, args, 3, "forceDelete");
    if (flagArgument(fn, args, 4, "deleteSchema"))
        throw RuntimeException("dropPartition: deleteSchema is not supported: partitions keep their place in the scheme.");
    catalog::DatabaseMeta meta;
    {
        fileio::DirLock lock(db.dir);
        meta = readMeta(fn, db);
    }
    if (std::find(meta.tables.begin(), meta.tables.end(), name) == meta.tables.end())
        throw RuntimeException("dropPartition: the table " + name + " does not exist in the database " + db.path + ".");
    catalog::DfsTableSP table = catalog::loadDfsTable(db.dir, name, meta.domain);
    if (meta.domain->getPartitionType() == SEQ)
        throw RuntimeException("dropPartition: the database " + db.path +
                               " is partitioned by row order (SEQ): no value names a partition.");
    // A COMPO database's partitions are named by values of its first level:
    // each goes with every partition of the second level within it.
    const bool compo = meta.domain->getPartitionType() == COMPO;
    const DomainSP level = compo ? catalog::compoLevels(*meta.domain)[0] : meta.domain;
    const Domain& domain = *level;
    const ConstantSP scheme = domain.getPartitionType() == LIST ? domain.getScheme()->get(0) : domain.getScheme();
    const ConstantSP& values = args[1];
    if (!values || !(values->isScalar() || values->isVector()) || values->isArrayVector() || values->getType() == DT_ANY ||
        values->size() == 0)
        throw IllegalArgumentException(fn, "dropPartition: the partitions must be given as a non-empty scalar or vector of values.");
    if (domain.getPartitionType() != HASH && values->getCategory() != scheme->getCategory())
        throw IllegalArgumentException(fn, "dropPartition: the values of type " + Util::getDataTypeString(values->getType()) +
                                               " do not match the partition scheme of type " +
                                               Util::getDataTypeString(scheme->getType()) + ".");
    ConstantSP column = values;
    if (values->isScalar()) {
        VectorSP v = Util::createVector(values->getType(), 0, 1);
        v->append(values);
        column = v;
    }
    std::vector<int> partitions;
    for (INDEX i = 0; i < column->size(); ++i) {
        int p = catalog::partitionOf(domain, column, i);
        if (p < 0)
            throw RuntimeException("dropPartition: the value " + column->getString(i) + " is outside the partition scheme.");
        partitions.push_back(p);
    }
    if (compo) {
        std::set<int> firsts(partitions.begin(), partitions.end());
        partitions.clear();
        for (int p : table->partitionIds())
            if (firsts.count(catalog::compoFirst(p))) partitions.push_back(p);
    }
    return new Int(table->dropPartitions(partitions));
}

// setColumnComment(table, colComments): comments of a stored table's
// columns, a dictionary from column name to text (an empty text removes
// the comment); schema(table) shows them.
ConstantSP setColumnCommentBody(Heap* heap, std::vector<ConstantSP>& args) {
    const char* fn = "setColumnComment";
    auto* table = dynamic_cast<catalog::DfsTable*>(args[0].get());
    if (!table) throw IllegalArgumentException(fn, "setColumnComment: the table must be a stored table (loadTable).");
    files::makerOnly(heap, fn, "the table " + table->getName(), catalog::tableMaker(table->tableDir()));
    const ConstantSP& d = args[1];
    if (!d || !d->isDictionary() || d->keys()->getCategory() != LITERAL || d->values()->getCategory() != LITERAL)
        throw IllegalArgumentException(fn, "setColumnComment: the comments must be a dictionary from column names to strings.");
    ConstantSP keys = d->keys(), values = d->values();
    std::vector<std::pair<std::string, std::string>> comments;
    for (INDEX i = 0; i < keys->size(); ++i) comments.emplace_back(keys->getString(i), values->getString(i));
    table->setColumnComments(comments, fn);
    return new Void();
}

const bool registeredStoragePartitions = [] {
    const BuiltinEntry entries[] = {
        {"dropPartition", &dropPartitionBody, 3, 5},          // as SQL `ALTER TABLE ... DROP PARTITION`
        {"addValuePartitions", &addValuePartitionsBody, 2, 2},  // as SQL `ALTER TABLE ... ADD PARTITION ... VALUES IN`
        {"addRangePartitions", &addRangePartitionsBody, 2, 2},  // as SQL `ALTER TABLE ... ADD PARTITION ... VALUES LESS THAN`
        {"setColumnComment", &setColumnCommentBody, 2, 2},    // as SQL `COMMENT ON COLUMN`
    };
    return registerBuiltins(entries);
}();

}  // namespace
}  // namespace lib
}  // namespace krv
