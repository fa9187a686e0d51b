// The catalog registry and the on-disk databases behind the catalog
// functions (layout in krv/catalog.h).
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "krv/catalog.h"
#include "krv/table.h"

namespace krv {
namespace catalog {

struct SchemaEntry {
    std::string schema;
    std::string dbUrl;
};
struct CatalogEntry {
    std::string name;
    std::vector<SchemaEntry> schemas;
};

// Runs `fn` over the registry read under the registry lock; with `write`
// the registry `fn` leaves is then saved atomically (still under the lock).
void withRegistry(bool write, const std::function<void(std::vector<CatalogEntry>&)>& fn);

// Removes the schema entries that point at the database `dbUrl`.
void removeSchemasOf(const std::string& dbUrl);

// The directory of a database path "dfs://<identifier>"; throws naming the
// function for any other path.
std::string databaseDir(const std::string& function, const std::string& path);

struct DatabaseMeta {
    DomainSP domain;
    std::vector<std::string> tables;  // in creation order
};
// False when no database is at `dir`; throws for a damaged file.
bool readDatabase(const std::string& dir, DatabaseMeta& meta);
void writeDatabase(const std::string& dir, const DatabaseMeta& meta);

// -1, 0 or 1 comparing element i of `a` with element j of `b` (same category).
int compareCells(const ConstantSP& a, INDEX i, const ConstantSP& b, INDEX j);

// The partition of row `row` of `column` in `domain`, or -1 when the value
// is outside a VALUE or RANGE scheme.
int partitionOf(const Domain& domain, const ConstantSP& column, INDEX row);

// A stored table: one object per stored table in the process. Reads see
// the committed rows, partition by partition; appends are routed to the
// partitions and written through before they return.
class DfsTable : public Table {
public:
    struct Partition {
        uint64_t generation;
        TableSP rows;
    };

    DfsTable(std::string dir, std::string name, DomainSP domain, TableSP schema, int partitionColumn);

    TABLE_TYPE getTableType() const override { return DFSTBL; }
    INDEX rows() const override;
    INDEX columns() const override { return schema_->columns(); }
    ConstantSP getColumn(INDEX index) const override;
    using Table::getColumn;
    const std::string& getColumnName(INDEX index) const override { return schema_->getColumnName(index); }
    DATA_TYPE getColumnType(INDEX index) const override { return schema_->getColumnType(index); }
    int getColumnExtraParam(INDEX index) const override { return schema_->getColumnExtraParam(index); }
    INDEX getColumnIndex(const std::string& name) const override { return schema_->getColumnIndex(name); }
    bool append(std::vector<ConstantSP>& values, INDEX& insertedRows, std::string& errMsg) override;
    // Removes every row, durably.
    void clear() override;
    void sortBy(Heap*, const ConstantSP&, const ConstantSP&) override;
    TableSP getInstance(INDEX capacity) const override { return schema_->getInstance(capacity); }
    ConstantSP getValue() const override;

    // Reads the manifest and the partition files (construction from disk),
    // then removes the partition files of the table's folder the manifest
    // does not name (left by a writer killed midway). The caller holds the
    // database's lock.
    void load();
    // Reads them again when another process has changed the manifest since.
    void refresh();
    // Writes the manifest of a table without rows (creation).
    void writeEmpty();
    void markDropped();
    bool isDropped() const;

private:
    std::string tableDir() const { return dir_ + "/" + getName(); }
    std::string dataFile(int partition, uint64_t generation) const;
    void writeManifest(const std::map<int, Partition>& partitions);
    // The partitions of manifest bytes (the schema and partition column set
    // when `adopt`, else checked to be the same).
    std::map<int, Partition> readManifest(const std::string& bytes, bool adopt);
    // With the database's lock held: catches up with the manifest on disk
    // (a missing one means the table was dropped).
    void refreshLocked();
    // Removes stray partition and temporary files (see load).
    void sweepLocked() const;
    void checkLive() const;
    TableSP allRowsLocked() const;

    std::string dir_;
    DomainSP domain_;
    TableSP schema_;  // no rows: the column names, types and scales
    int partitionColumn_;  // -1 for a dimension table
    mutable std::mutex mutex_;
    std::map<int, Partition> partitions_;
    std::string manifest_;  // the manifest's bytes as last read or written
    mutable TableSP all_;  // the rows of every partition, built on demand
    bool dropped_ = false;
};
using DfsTableSP = ObjectPtr<DfsTable>;

// The table `name` of the database at `dir` (read from disk on first use).
DfsTableSP loadDfsTable(const std::string& dir, const std::string& name, const DomainSP& domain);
// Creates the table files (no rows) and returns the table; the database's
// table list is updated by the caller.
DfsTableSP createDfsTable(const std::string& dir, const std::string& name, const DomainSP& domain,
                          const TableSP& schema, int partitionColumn);
// Forgets (and marks dropped) the cached tables of a database, or of one of its tables.
void forgetDfsTables(const std::string& dir, const std::string& name = "");
// Removes every row of a stored table, durably.
void truncateDfsTable(const DfsTableSP& table);

}  // namespace catalog
}  // namespace krv
