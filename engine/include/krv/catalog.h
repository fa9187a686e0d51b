// Catalogs, schemas and on-disk databases.
//
// Everything lives under <home>/storage (home being Util::HOME_DIR, else the
// working directory):
//   catalogs                 the catalog registry: catalogs, each with its
//                            schemas (name -> database path) in creation order;
//                            replaced atomically under the lock file catalogs.lock
//   dfs/<name>/database      a database "dfs://<name>": its partition domain
//                            and its table names in creation order
//   dfs/<name>/<table>/manifest      the table's schema and, per partition,
//                                    its segments in row order (generation,
//                                    file size, CRC-32 of the file's body),
//                                    then its column comments if it has any
//   dfs/<name>/<table>/p<k>/data.<g> one segment of a partition's rows (one
//                                    marshalled table, then its CRC-32)
//   dfs/<name>/<table>/p<i>/p<j>/data.<g>  the same for partition j of the
//                                    second level within partition i of the
//                                    first, in a COMPO database
//
// Partitioning is over one column: VALUE (a partition per scheme value),
// RANGE (scheme boundaries b0 < b1 < ... : a partition per [b_i, b_i+1)),
// HASH (scheme [type, buckets]) and LIST (a tuple of value lists: a
// partition per list); or over two columns, COMPO (two levels, each VALUE,
// RANGE, HASH or LIST; scheme [type1, scheme1, type2, scheme2]; partition
// number i * 65536 + j); or by row order, SEQ (scheme [n]: each append's
// rows split into n consecutive runs, run k to partition k). A dimension
// table is a single partition. An
// append writes a new segment for each partition it touches, syncs it, then
// replaces the manifest by rename: it is all or nothing and durable on
// return, and costs the rows appended, not the partition's size. In the same
// step it may merge neighbouring segments into one new file: the newest ones
// while together small (a few MB), and, past a handful of segments, the two
// neighbours of fewest bytes; the merged files are removed once the manifest
// no longer names them. Opening a table removes the segment files and
// temporary files its manifest does not name (left by a killed writer).
// Manifests written before segments (one data file per partition) read as
// one segment per partition. Partitions are added to a database's domain
// after its existing ones (partition numbers never change) by replacing its
// file; a table takes the new domain at its next append. Dropping
// partitions, rewriting them (update and delete statements) and setting
// column comments each replace the manifest once. Catalog names, schema names, database names, table and column
// names must be identifiers.
//
// The script functions (existsCatalog, createCatalog, dropCatalog,
// setDefaultCatalog, getCurrentCatalog, getSchemaByCatalog, createSchema,
// database, dropDatabase, getTables, dropTable, truncate, loadTable,
// createPartitionedTable, createDimensionTable) are registered by the
// storage library.
#pragma once

#include <memory>
#include <string>

#include "krv/constant.h"
#include "krv/scalar.h"

namespace krv {

// Partition types, as the module's partition constants number them.
enum PARTITION_TYPE : int { SEQ = 0, VALUE = 1, RANGE = 2, LIST = 3, COMPO = 4, HASH = 5 };

// How a database is partitioned, and which storage engine it was created for.
class Domain {
public:
    Domain(PARTITION_TYPE type, ConstantSP scheme, int engineType, std::string atomic)
        : type_(type), scheme_(std::move(scheme)), engineType_(engineType), atomic_(std::move(atomic)) {}
    PARTITION_TYPE getPartitionType() const { return type_; }
    // VALUE: the values; RANGE: the boundaries; HASH: [type, buckets]; LIST:
    // a tuple of value vectors; COMPO: the tuple [type1, scheme1, type2,
    // scheme2]; SEQ: [partitions].
    const ConstantSP& getScheme() const { return scheme_; }
    // The storage engine kind: 0 OLAP, 1 OLTP, 2 TSDB, 4 PKEY.
    int getEngineType() const { return engineType_; }
    const std::string& getAtomic() const { return atomic_; }
    // The number of partitions (COMPO: of the first level times the second).
    int partitions() const;

private:
    PARTITION_TYPE type_;
    ConstantSP scheme_;
    int engineType_;
    std::string atomic_;
};
using DomainSP = std::shared_ptr<Domain>;

// A database handle (HANDLE of kind 3): its path as text, and its domain.
class SystemHandle : public Handle {
public:
    SystemHandle(std::string path, DomainSP domain) : Handle(3, path), path_(std::move(path)), domain_(std::move(domain)) {}
    const std::string& getDatabasePath() const { return path_; }
    // Null for a handle without a partition domain.
    const DomainSP& getDomain() const { return domain_; }
    ConstantSP getValue() const override { return new SystemHandle(path_, domain_); }

private:
    std::string path_;
    DomainSP domain_;
};

namespace catalog {

// <home>/storage.
std::string storageDir();
// True for [A-Za-z_][A-Za-z0-9_]*.
bool isIdentifier(const std::string& name);

}  // namespace catalog

}  // namespace krv
