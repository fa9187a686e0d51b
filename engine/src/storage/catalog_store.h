// The catalog registry and the on-disk databases behind the catalog
// functions (layout in krv/catalog.h).
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <set>
#include <utility>
#include <mutex>
#include <string>
#include <vector>

#include "krv/catalog.h"
#include "krv/table.h"
#include "storage/file_io.h"
#include "storage/partition_selection.h"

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

// A name as a message shows it: bytes other than printable ASCII as \xNN,
// so that a name holding control bytes cannot forge the rest of the text.
std::string shownName(const std::string& name);

// Throws, naming `function`, unless `path` is `root` or under it once both
// are resolved (links followed, `.` and `..` taken out): a folder that a
// name joined onto `root` leads to stays in it, a link in the way included.
void checkUnder(const std::string& function, const std::string& path, const std::string& root);

// The folder `root`/`name` of a database, table or backup whose name a
// script gave or a file held: `name` must be an identifier ("the <what>
// name ... must be made of letters, digits and underscores") and the folder
// must stay under `root` (checkUnder). Throws naming `function` (an empty
// one: a sentence of its own).
std::string folderOf(const std::string& function, const std::string& root, const std::string& name, const char* what);

struct DatabaseMeta {
    DomainSP domain;
    std::vector<std::string> tables;  // in creation order
};
// False when no database is at `dir`; throws for a damaged file (a table
// name that is no identifier among the damage).
bool readDatabase(const std::string& dir, DatabaseMeta& meta);
void writeDatabase(const std::string& dir, const DatabaseMeta& meta);

// -1, 0 or 1 comparing element i of `a` with element j of `b` (same category).
int compareCells(const ConstantSP& a, INDEX i, const ConstantSP& b, INDEX j);

// The partition of row `row` of `column` in `domain`, or -1 when the value
// is outside a VALUE, RANGE or LIST scheme. A COMPO or SEQ domain routes
// no single column: see routeRows.
int partitionOf(const Domain& domain, const ConstantSP& column, INDEX row);

// Partition numbers of a COMPO domain: i * COMPO_SPAN + j for partition j of
// the second level within partition i of the first.
constexpr int COMPO_SPAN = 1 << 16;
// The two levels of a COMPO domain (with its engine and atomicity).
std::vector<DomainSP> compoLevels(const Domain& domain);
// The partitions of a COMPO domain's levels (nothing for other types).
inline int compoFirst(int partition) { return partition / COMPO_SPAN; }
inline int compoSecond(int partition) { return partition % COMPO_SPAN; }

// The partition of each of the n rows: `keys` holds the partitioning column
// (two for COMPO, none for SEQ, whose rows go by position); -1 for a row
// outside the scheme. Builds its lookups once for all the rows.
void routeRows(const Domain& domain, const std::vector<ConstantSP>& keys, INDEX n, std::vector<int>& out);

// The rows of `parts` one after another, as a table of `schema`'s columns.
TableSP concatenateRows(const TableSP& schema, const std::vector<TableSP>& parts);

// ---- segments ----
// A partition's rows are its segments, in order: files p<k>/data.<g>, each
// one marshalled table followed by its CRC-32. An append adds a segment to
// each partition it touches and merges segments in the same step (see
// mergeRun).
struct SegmentLimits {
    size_t maxSegments;   // beyond this, two neighbouring segments are merged
    uint64_t smallBytes;  // the newest segments are merged while together this small
};
SegmentLimits segmentLimits();
// Process-wide; for tests.
void setSegmentLimits(const SegmentLimits& limits);
// The rows of a segment file, its size and CRC; throws DamagedFile naming
// the file when it is missing or damaged. A read stopped (an interrupt, the
// memory budget) ends with the stop's own error, never as damage.
TableSP readSegmentFile(const std::string& file, uint64_t& bytes, uint32_t& crc);
// Writes and syncs a segment file (not its directory); gives its size and CRC.
void writeSegmentFile(const std::string& file, const TableSP& rows, uint64_t& bytes, uint32_t& crc);
// writeSegmentFile without the sync: the file, still open, for the caller to
// sync (alongside other files) before anything names it.
fileio::OpenFile writeSegmentUnsynced(const std::string& file, const TableSP& rows, uint64_t& bytes, uint32_t& crc);
// Which neighbouring segments of a partition to merge into one, as the range
// [first, second) of `bytes` (the segments' sizes, oldest first); an empty
// range for none. The newest segments are merged while together at most
// smallBytes (so small appends stay in one segment, rewriting a bounded
// amount); else, beyond maxSegments, the two neighbours of fewest bytes.
std::pair<size_t, size_t> mergeRun(const std::vector<uint64_t>& bytes, const SegmentLimits& limits);

// A segment file that is missing, or whose bytes are not what was written.
class DamagedFile : public RuntimeException {
public:
    explicit DamagedFile(std::string message) : RuntimeException(std::move(message)) {}
};

// A stored table: one object per stored table name in the process (a
// database folder and a table name), which every handle on the table
// (loadTable's, a Python Table's) shares. The object names the table: each
// read (readView) and write starts from the state committed under that name
// now, checked by reading the table's manifest (never its rows): a commit of
// another process, the table restored, made again or renamed back is what it
// reads; with no table of that name in the database it refuses, "The table
// <name> has been dropped.". Appends are routed to the partitions and written
// through before they return.
class DfsTable : public Table {
public:
    struct Segment {
        uint64_t generation;  // the file p<k>/data.<generation>
        uint64_t bytes;       // the file's size; 0 while not written
        uint32_t crc;         // the CRC-32 of the file's body
        // The rows while a write makes the segment, and those a read view
        // read (kept for the view's reads). Else null: the rows are read
        // from the file when needed, through the stored rows' cache.
        mutable TableSP rows;
        INDEX count = -1;  // its rows; -1: not known (a damaged file of an old manifest)
    };
    struct Partition {
        std::vector<Segment> segments;  // in row order, never empty
        // Why a segment file of the partition can't be read ("The file ...
        // is damaged."), found when it was read, else empty. Only the
        // partition is out of service: reads and writes of the others go
        // on, and it can be dropped or replaced whole.
        mutable std::string damage;
    };
    // A segment of `rows` (count taken from them).
    static Segment made(uint64_t generation, const TableSP& rows) {
        Segment s{generation, 0, 0, rows};
        s.count = rows->rows();
        return s;
    }

    // partitionColumn2: the second level's column of a COMPO table, else -1.
    DfsTable(std::string dir, std::string name, DomainSP domain, TableSP schema, int partitionColumn,
             int partitionColumn2 = -1);

    ~DfsTable() override;

    TABLE_TYPE getTableType() const override { return DFSTBL; }
    INDEX rows() const override;
    INDEX columns() const override { return schema_->columns(); }
    ConstantSP getColumn(INDEX index) const override;
    using Table::getColumn;
    // A column of the rows read so far (none once released).
    INDEX columnPosition(const Constant& column) const override;
    const std::string& getColumnName(INDEX index) const override { return schema_->getColumnName(index); }
    DATA_TYPE getColumnType(INDEX index) const override { return schema_->getColumnType(index); }
    int getColumnExtraParam(INDEX index) const override { return schema_->getColumnExtraParam(index); }
    INDEX getColumnIndex(const std::string& name) const override { return schema_->getColumnIndex(name); }
    bool append(std::vector<ConstantSP>& values, INDEX& insertedRows, std::string& errMsg) override;
    // A where of `=` and `in` that names a partitioning column: the rows
    // found by scanning only the partitions those values fall into (the
    // positions of the whole table's rows); null when no condition is on a
    // partitioning column or a value is of a kind compared otherwise.
    ConstantSP lookupKeys(const std::vector<INDEX>& columns, const std::vector<ConstantSP>& values) const override;
    // The partitions the last lookupKeys scanned, or the last query whose
    // where left partitions out read (for tests).
    int lastLookupPartitions() const;
    // The segment files read since the process started (for tests: a count
    // of the rows reads none).
    static uint64_t segmentReads();
    // Makes the rows of each partition the values touch those values (the
    // other partitions stay as they are) in one manifest replacement; fails
    // as append does, changing nothing.
    bool replacePartitions(std::vector<ConstantSP>& values, INDEX& insertedRows, std::string& errMsg);
    // Removes every row, durably.
    void clear() override;
    // Lets go of the rows of the table kept in the stored rows' cache (read
    // again from the files when needed), and of the damage its reads found
    // (checked again at the next read).
    void releaseCache();
    void sortBy(Heap*, const ConstantSP&, const ConstantSP&) override;
    TableSP getInstance(INDEX capacity) const override { return schema_->getInstance(capacity); }
    ConstantSP getValue() const override;
    // The rows committed now under the table's name as a table of their
    // own that no later write (of this process or another) changes: what a
    // query reads, so that each of its stages and columns sees one state of
    // the table. It shares the rows read (no copy) and refuses writes.
    // Throws "The table <name> has been dropped." when no table of the name
    // is in the database.
    ObjectPtr<DfsTable> readView() const;
    // readView(); null for a view, which is one already.
    TableSP viewForReads() const override;

    // Reads the manifest and the segment files (construction from disk, or
    // a table dropped and now made again under the name: `domain`, when
    // given, is the database's), then removes the segment files of the
    // table's folder the manifest does not name (left by a writer killed
    // midway). The caller holds the database's lock.
    void load(const DomainSP& domain = nullptr);
    // Reads them again when the manifest under the table's name has changed
    // since (another process's commit, a restore, the table made again).
    void refresh();
    // The table made anew under its name (createDfsTable over a dropped
    // one): `schema`, no rows, the manifest written.
    void remake(const DomainSP& domain, const TableSP& schema, int partitionColumn, int partitionColumn2);
    // Reads the manifest and the segment files it names, checked, changing
    // nothing (verifyTableFiles).
    void verify();
    // Writes the manifest of a table without rows (creation).
    void writeEmpty();
    void markDropped();
    bool isDropped() const;

    // ---- partitions (catalog_partitions.cpp) ----
    // The partitions holding rows, ascending.
    std::vector<int> partitionIds() const;
    // The committed rows of one partition (none for a partition without
    // rows), read again when another process changed the table.
    TableSP partitionRows(int partition);
    // Removes the rows of the given partitions in one manifest replacement;
    // returns how many of them held rows.
    int dropPartitions(const std::vector<int>& partitions);
    // Sets column comments (name -> text; an empty text removes one) in one
    // manifest replacement; throws naming `function` for an unknown column.
    void setColumnComments(const std::vector<std::pair<std::string, std::string>>& comments, const char* function);
    // The comment of a column ("" for none).
    std::string columnComment(const std::string& column) const;
    // Replaces the rows of each partition by change(rows) (empty: the
    // partition stays as it is; no rows: the partition goes) in one manifest
    // replacement. change runs without the table's locks (it may read the
    // table); when another writer changed the table meanwhile it runs again
    // over the new rows. The new rows must fit the schema.
    // With `where`, only the partitions whose rows may satisfy it are read
    // and changed (partitionsReached).
    void rewritePartitions(const std::function<TableSP(const TableSP&)>& change,
                           const storage::PartitionCondition* where = nullptr);
    // ---- partition selection (catalog_selection.cpp) ----
    // The partitions holding rows (of a view: of those it reads) whose rows
    // may satisfy `condition`, into `out`; false, `out` untouched, when it
    // leaves none of them out.
    bool partitionsReached(const storage::PartitionCondition& condition, std::set<int>& out) const;
    // A read view that has read no rows yet reads only `partitions` (of
    // those it reads): the others are never read, a damaged one among them.
    void narrowView(const std::set<int>& partitions);
    // The partitioning column, -1 for a dimension table (and a SEQ one).
    int partitionColumn() const { return partitionColumn_; }
    // The second level's column of a COMPO table, else -1.
    int partitionColumn2() const { return partitionColumn2_; }
    // The folder of a partition's segment files.
    std::string partitionDir(int partition) const;
    // The table's folder, <database folder>/<name>.
    std::string tableDir() const { return dir_ + "/" + getName(); }

private:
    // The levels of `domain` the table is partitioned by (its two levels when
    // COMPO, else itself) and, level by level, the column each reads.
    void partitionLevels(const DomainSP& domain, std::vector<DomainSP>& levels, std::vector<INDEX>& columns) const;
    // The partitions of `ids` (of the table partitioned by `domain`) whose
    // rows may satisfy `condition`.
    std::set<int> reachedAmong(const storage::PartitionCondition& condition, const DomainSP& domain,
                               const std::vector<int>& ids) const;
    // The values as a table of the schema's columns without a copy, when each
    // is a vector of its column's very type (and scale); else nullptr.
    TableSP asGiven(const std::vector<ConstantSP>& values) const;
    // append (replace false) or replacePartitions (replace true).
    bool write(std::vector<ConstantSP>& values, INDEX& insertedRows, std::string& errMsg, bool replace);
    // Removes a partition's folder (and, for COMPO, its first-level folder
    // once that holds nothing more).
    void removePartitionDir(int partition) const;
    std::string dataFile(int partition, uint64_t generation) const;
    // Replaces the manifest; `written` (files the new manifest names) is
    // emptied once the manifest is renamed into place, before the folder's
    // sync, so that a failure then removes none of them.
    void writeManifest(const std::map<int, Partition>& partitions, std::vector<std::string>* written = nullptr);
    // The manifest's bytes for these partitions (with the schema and comments).
    std::string manifestBytes(const std::map<int, Partition>& partitions) const;
    // The manifest whose temporary file (`bytes`, synced) is written: renamed
    // into place, `written` cleared (the files it names stay), the folder synced.
    void commitManifest(std::string bytes, std::vector<std::string>* written);
    // The partitions of manifest bytes; the schema, partition columns and
    // comments become the manifest's (the schema object kept while its
    // columns are the same). Segments already read (same partition,
    // generation, size and CRC) are kept, not read again.
    std::map<int, Partition> readManifest(const std::string& bytes);
    // With the table's mutex held: catches up with the manifest on disk
    // under the table's name. A missing manifest, or a table the database's
    // record does not list, is a dropped table; a dropped table whose name
    // is the database's again (restored, made again, renamed back) is
    // taken up whole. The database's lock is not needed: a manifest is
    // replaced by a rename, and a read finds a whole one. `domain`: the
    // database's partition scheme is read again too (a write routes rows
    // by it); else only when the manifest changed.
    void refreshLocked(bool domain = true);
    // No table under the name: no rows, writes and reads refused.
    void dropLocked();
    // With the mutex held, for a read of the table itself (not of a view,
    // whose rows stay): refreshLocked, then refuses when no table has the
    // name. Every read through the object (readView, rows, getColumn,
    // getValue) starts here.
    void currentLocked() const;
    // Takes the database's partition domain again when its file changed
    // (partitions added since the table was opened).
    void refreshDomainLocked();
    // Removes stray partition and temporary files (see load).
    void sweepLocked() const;
    void checkLive() const;
    // checkLive, and no read view.
    void checkWritable() const;
    // Throws the damage of the first damaged partition, if any (unless the
    // read view's lookup left every damaged partition out).
    void checkNoDamageLocked() const;
    TableSP allRowsLocked() const;
    // The key of a segment's rows in the stored rows' cache.
    std::string segmentKey(int partition, const Segment& s) const;
    // The key of the whole-table rows of the manifest now.
    std::string allRowsKey() const;
    // The rows of a segment: its own, the cache's, or read from its file
    // (checked against the size and CRC the manifest records; kept in the
    // cache). Throws DamagedFile for a file missing or damaged, and any
    // other error (a stop, the memory budget) as it is.
    TableSP loadSegment(int partition, const Segment& s) const;
    // loadSegment with the lock held: a view keeps the rows; a damaged file
    // takes its partition out of service (here and in the table a view was
    // taken of) and throws its damage. A file gone because a write replaced
    // it while a view read the table is no damage: the read fails, telling so.
    TableSP segmentRowsLocked(int partition, const Segment& s) const;
    // The rows of a partition's segments, in order (one segment's own rows).
    TableSP partitionRowsLocked(int partition, const Partition& p) const;
    // A damaged file found by a view: its partition is out of service here
    // too while the table still has that segment.
    void noteDamage(int partition, uint64_t generation, const std::string& damage) const;
    // True for a partition a read view's rows hold (all but those a lookup left out).
    bool inView(int partition) const { return !restricted_ || only_.count(partition) > 0; }
    // Removes a segment file, or a partition's folder, no longer named by
    // the manifest: at once, or, while read views of the table live (they
    // read their segments when they need them), once the last one ends.
    void discardFile(int partition, uint64_t generation);
    void discardPartition(int partition);
    // A read view of the table ended: with none left, the files discarded
    // meanwhile go, unless another process changed the table since (its
    // next open sweeps them then).
    void viewEnded() const;
    // After a write: the new segments' rows move to the cache (the caller's
    // own vectors `given` excepted: never kept), those of segments no longer
    // named leave it.
    void cacheWritten(const std::map<int, Partition>& before, const TableSP& given);
    // The segments of `partition` after appending `rows` to it, merged as
    // mergeRun says; new segments have bytes 0.
    std::vector<Segment> withAppended(int id, const Partition* partition, const TableSP& rows) const;

    std::string dir_;
    DomainSP domain_;
    TableSP schema_;  // no rows: the column names, types and scales
    int partitionColumn_;  // -1 for a dimension table
    int partitionColumn2_;  // the second level's column of a COMPO table, else -1
    mutable std::atomic<int> lastLookupPartitions_{-1};
    mutable std::mutex mutex_;
    std::map<int, Partition> partitions_;
    std::string manifest_;  // the manifest's bytes as last read or written
    mutable TableSP all_;  // a read view's rows of its partitions, built on demand
    bool dropped_ = false;
    bool view_ = false;  // a read view (readView): fixed rows, no writes
    ObjectPtr<DfsTable> origin_;  // the table a view was taken of
    // A view's lookup left out partitions (those its conditions exclude,
    // and any damaged one): the view's rows are then those of the
    // partitions in only_, and no others are read.
    mutable int liveViews_ = 0;  // read views of this table alive
    mutable std::vector<std::pair<int, uint64_t>> doomedFiles_;
    mutable std::set<int> doomedPartitions_;
    mutable bool restricted_ = false;
    mutable std::set<int> only_;
    std::vector<std::pair<std::string, std::string>> comments_;  // column name, comment
    std::string database_;  // the database file's bytes the domain was last taken from
    // Schemas the table had before it was made again with other columns:
    // kept, as accessors hand out references into them without the mutex.
    std::vector<TableSP> retired_;
};
using DfsTableSP = ObjectPtr<DfsTable>;

// The table `name` of the database at `dir` (read from disk on first use).
DfsTableSP loadDfsTable(const std::string& dir, const std::string& name, const DomainSP& domain);
// Reads the manifest of the table `name` at `dir` and every segment file it
// names, checking each against the size and checksum the manifest records;
// throws naming the first file missing or damaged. Changes no file and
// keeps nothing (for backups: what is copied or restored is checked whole).
void verifyTableFiles(const std::string& dir, const std::string& name);
// Removes what a forced restore of the table `name` of the database at
// `dir` killed midway left (its folders ".<name>.restore.<pid>", a whole
// copy of a table, and ".<name>.replaced.<pid>", of a process gone); a
// table folder such a restore had moved aside and not replaced comes back
// when `listed` (the database's record names the table) and the table's
// own folder is missing. The caller holds the database's lock.
void sweepRestoreLeftovers(const std::string& dir, const std::string& name, bool listed);
// Creates the table files (no rows) and returns the table; the database's
// table list is updated by the caller.
DfsTableSP createDfsTable(const std::string& dir, const std::string& name, const DomainSP& domain,
                          const TableSP& schema, int partitionColumn, int partitionColumn2 = -1);
// Marks dropped the open tables of a database, or one of its tables (the
// handles on them read whatever is next under their names, see DfsTable).
void forgetDfsTables(const std::string& dir, const std::string& name = "");
// Removes every row of a stored table, durably.
void truncateDfsTable(const DfsTableSP& table);
// releaseCache() of every stored table open in the process.
void releaseDfsTableCaches();

// ---- makers (catalog_makers.cpp) ----
// Who made the stored table (`table`) or the database whose folder is
// `dir`: the user noted when it was made, "admin" when none was.
std::string makerOfFolder(const std::string& dir, bool table);
inline std::string tableMaker(const std::string& tableDir) { return makerOfFolder(tableDir, true); }
inline std::string databaseMaker(const std::string& dbDir) { return makerOfFolder(dbDir, false); }
// Notes `user` as the maker of the table (`table`) or the database whose
// folder is `dir`.
void noteMaker(const std::string& dir, bool table, const std::string& user);
inline void noteTableMaker(const std::string& tableDir, const std::string& user) { noteMaker(tableDir, true, user); }
// The maker of the table at `fromDir` becomes that of the table at `toDir` (a rename).
void moveTableMaker(const std::string& fromDir, const std::string& toDir);
// Forgets the maker of the table whose folder is `dir` (`table`), or of
// the database whose folder it is and of every table of it.
void forgetTableMakers(const std::string& dir, bool table);

}  // namespace catalog
}  // namespace krv
