// Stored tables of the catalog databases: partition files, the manifest,
// routed all-or-nothing appends and the process-wide table cache.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <set>
#include <unordered_map>

#include "krv/exceptions.h"
#include "krv/interrupt.h"
#include "krv/util.h"
#include "krv/vector.h"
#include "runtime/worker_pool.h"
#include "storage/catalog_codec.h"
#include "storage/catalog_store.h"
#include "storage/file_io.h"
#include "storage/stored_cache.h"

namespace krv {
namespace catalog {

namespace fs = std::filesystem;

namespace {

std::mutex& cacheMutex() {
    static std::mutex m;
    return m;
}
std::unordered_map<std::string, DfsTableSP>& cache() {
    static auto* tables = new std::unordered_map<std::string, DfsTableSP>();
    return *tables;
}

// Segment files of one append kept open until they are synced together;
// past this many the next are synced one by one (open files are limited).
constexpr size_t MAX_UNSYNCED = 64;

void removeQuietly(const std::string& path) {
    std::error_code ec;
    fs::remove(path, ec);
}

// True for prefix, one or more decimal digits, suffix.
bool isNumbered(const std::string& name, const std::string& prefix, const std::string& suffix) {
    if (name.size() <= prefix.size() + suffix.size() || name.compare(0, prefix.size(), prefix) != 0 ||
        name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0)
        return false;
    for (size_t i = prefix.size(); i < name.size() - suffix.size(); ++i)
        if (name[i] < '0' || name[i] > '9') return false;
    return true;
}

}  // namespace

DfsTable::DfsTable(std::string dir, std::string name, DomainSP domain, TableSP schema, int partitionColumn,
                   int partitionColumn2)
    : dir_(std::move(dir)),
      domain_(std::move(domain)),
      schema_(std::move(schema)),
      partitionColumn_(partitionColumn),
      partitionColumn2_(partitionColumn2) {
    setName(name);
}

std::string DfsTable::partitionDir(int partition) const {
    if (partitionColumn2_ < 0) return tableDir() + "/p" + std::to_string(partition);
    return tableDir() + "/p" + std::to_string(compoFirst(partition)) + "/p" + std::to_string(compoSecond(partition));
}

void DfsTable::removePartitionDir(int partition) const {
    std::error_code ec;
    fs::remove_all(partitionDir(partition), ec);
    // A first-level folder goes with its last partition (removing a folder
    // that still holds one fails and changes nothing).
    if (partitionColumn2_ >= 0) fs::remove(tableDir() + "/p" + std::to_string(compoFirst(partition)), ec);
}

std::string DfsTable::dataFile(int partition, uint64_t generation) const {
    return partitionDir(partition) + "/data." + std::to_string(generation);
}

void DfsTable::checkLive() const {
    if (dropped_) throw RuntimeException("The table " + getName() + " has been dropped.");
}

void DfsTable::checkWritable() const {
    checkLive();
    if (view_) throw RuntimeException("The rows of the table " + getName() + " a query reads can't be written.");
}

void DfsTable::sortBy(Heap*, const ConstantSP&, const ConstantSP&) {
    throw RuntimeException("The table " + getName() + " cannot be sorted in place.");
}

namespace {

// Removes from a partition's folder the segment files `named` does not name
// (as "data.<g>@<partition>") and, when nothing is left, the folder; true
// when the folder stays.
bool sweepFolder(const fs::path& folder, const std::string& partition, const std::set<std::string>& named) {
    std::error_code ec;
    bool kept = false;
    for (const auto& entry : fs::directory_iterator(folder, ec)) {
        const std::string file = entry.path().filename().string();
        const bool data = isNumbered(file, "data.", "");
        if (data && named.count(file + "@" + partition)) {
            kept = true;
        } else if (data || isNumbered(file, "data.", ".tmp")) {
            removeQuietly(entry.path().string());
        } else {
            kept = true;
        }
    }
    if (!kept) removeQuietly(folder.string());  // empty now
    return kept;
}

}  // namespace

void DfsTable::sweepLocked() const {
    // Partition folders are "p<k>" (a COMPO table's "p<i>/p<j>", partition
    // i * COMPO_SPAN + j), their segment files "data.<g>" (older stores also
    // wrote "data.<g>.tmp" before renaming it); the manifest's temporary file
    // is "manifest.tmp". Anything else is left alone.
    std::set<std::string> named;
    for (const auto& p : partitions_)
        for (const Segment& s : p.second.segments)
            named.insert("data." + std::to_string(s.generation) + "@" + std::to_string(p.first));
    std::error_code ec;
    removeQuietly(tableDir() + "/manifest.tmp");
    for (const auto& folder : fs::directory_iterator(tableDir(), ec)) {
        const std::string name = folder.path().filename().string();
        // A link is never swept through: it could lead anywhere.
        if (!isNumbered(name, "p", "") || folder.symlink_status(ec).type() != fs::file_type::directory) continue;
        if (partitionColumn2_ < 0) {
            sweepFolder(folder.path(), name.substr(1), named);
            continue;
        }
        const long long first = std::atoll(name.c_str() + 1);
        bool kept = false;
        for (const auto& inner : fs::directory_iterator(folder.path(), ec)) {
            const std::string second = inner.path().filename().string();
            if (!isNumbered(second, "p", "") || inner.symlink_status(ec).type() != fs::file_type::directory ||
                second.size() > 6 ||
                std::atoll(second.c_str() + 1) >= COMPO_SPAN || first >= COMPO_SPAN / 2) {
                kept = true;
                continue;
            }
            const long long partition = first * COMPO_SPAN + std::atoll(second.c_str() + 1);
            kept = sweepFolder(inner.path(), std::to_string(partition), named) || kept;
        }
        if (!kept) removeQuietly(folder.path().string());
    }
}

void DfsTable::dropLocked() {
    if (!dropped_) storedcache::eraseUnder(tableDir() + "/");
    dropped_ = true;
    partitions_.clear();
    all_ = nullptr;
}

void DfsTable::refreshLocked(bool domain) {
    if (view_) return;  // a view's rows stay as they were
    std::string bytes;
    if (!fileio::readFile(tableDir() + "/manifest", bytes)) {
        dropLocked();
        return;
    }
    const bool same = !dropped_ && bytes == manifest_;
    // Partitions added to the database since: for a write's routing, and
    // with a manifest that changed (read before the database file, whose
    // scheme then holds every partition the manifest names).
    if (!dropped_ && (domain || !same)) refreshDomainLocked();
    if (same) return;
    if (dropped_) {
        // The name may be the database's again (a restore, the table made
        // again, renamed back): only a table its record lists, whose
        // manifest is the one read (a restore or rename is not midway).
        DatabaseMeta meta;
        std::string record;
        if (!fileio::readFile(dir_ + "/database", record) || !readDatabase(dir_, meta) ||
            std::find(meta.tables.begin(), meta.tables.end(), getName()) == meta.tables.end())
            return;
        domain_ = meta.domain;
        database_ = std::move(record);
        // Its folder must be one of the database's own.
        folderOf("", dir_, getName(), "table");
    } else {
        storedcache::erase(allRowsKey());
    }
    try {
        partitions_ = readManifest(bytes);
    } catch (const RuntimeException&) {
        dropLocked();
        throw;
    }
    manifest_ = std::move(bytes);
    all_ = nullptr;
    dropped_ = false;
}

void DfsTable::refresh() {
    if (view_ || !fileio::exists(dir_)) return;
    fileio::DirLock lock(dir_);
    std::lock_guard<std::mutex> guard(mutex_);
    refreshLocked();
}

bool DfsTable::append(std::vector<ConstantSP>& values, INDEX& insertedRows, std::string& errMsg) {
    return write(values, insertedRows, errMsg, false);
}

bool DfsTable::replacePartitions(std::vector<ConstantSP>& values, INDEX& insertedRows, std::string& errMsg) {
    return write(values, insertedRows, errMsg, true);
}

TableSP DfsTable::asGiven(const std::vector<ConstantSP>& values) const {
    const INDEX ncols = schema_->columns();
    std::vector<ConstantSP> columns;
    if (values.size() == 1 && values[0] && values[0]->isTable()) {
        const Table& other = static_cast<const Table&>(*values[0]);
        if (other.columns() != ncols) return nullptr;
        for (INDEX c = 0; c < ncols; ++c) columns.push_back(other.getColumn(c));
    } else {
        if (static_cast<INDEX>(values.size()) != ncols) return nullptr;
        columns = values;
    }
    if (ncols == 0) return nullptr;
    std::vector<std::string> names;
    for (INDEX c = 0; c < ncols; ++c) {
        const ConstantSP& v = columns[static_cast<size_t>(c)];
        const DATA_TYPE type = schema_->getColumnType(c);
        if (!v || !v->isVector() || v->getForm() != DF_VECTOR || v->getType() != type ||
            v->getExtraParamForType() != schema_->getColumnExtraParam(c) || type == DT_ANY || type == DT_VOID ||
            isArrayType(type) || v->size() != columns[0]->size())
            return nullptr;
        names.push_back(schema_->getColumnName(c));
    }
    return Util::createTable(names, columns);
}

bool DfsTable::write(std::vector<ConstantSP>& values, INDEX& insertedRows, std::string& errMsg, bool replace) {
    insertedRows = 0;
    std::vector<std::string> written;
    try {
        // Values that are already vectors of their columns' types are the
        // rows as given: segment files are written straight from them (and
        // read back from the files when next needed). Others
        // are converted, before the lock: the values may read this very table.
        TableSP given = asGiven(values);
        TableSP rows = given;
        INDEX n = 0;
        std::string err;
        if (!rows) {
            rows = schema_->getInstance(0);
            if (!rows->append(values, n, err)) throw RuntimeException("Append to table " + getName() + " refused: " + err);
        }
        if (rows->rows() == 0) {
            std::lock_guard<std::mutex> guard(mutex_);
            checkWritable();
            return true;
        }
        // Writers of the database in other processes take turns; what they
        // wrote is read before this append builds on it.
        std::unique_ptr<fileio::DirLock> lock;
        if (fileio::exists(dir_)) lock.reset(new fileio::DirLock(dir_));
        std::lock_guard<std::mutex> guard(mutex_);
        refreshLocked();
        checkWritable();

        // Route each row to its partition (an empty list: every row); a
        // SEQ database splits the rows by position.
        std::map<int, std::vector<INDEX>> routed;
        const bool bySequence = domain_ && domain_->getPartitionType() == SEQ;
        if (partitionColumn_ < 0 && !bySequence) {
            routed[0];
        } else {
            std::vector<ConstantSP> keys;
            if (partitionColumn_ >= 0) keys.push_back(rows->getColumn(partitionColumn_));
            if (partitionColumn2_ >= 0) keys.push_back(rows->getColumn(partitionColumn2_));
            std::vector<int> parts;
            routeRows(*domain_, keys, rows->rows(), parts);
            const BlockChecks checks;
            const INDEX count = rows->rows();
            for (INDEX r = 0; r < count; ++r) {
                if (r % INTERRUPT_BLOCK == 0) checks.check();
                const int p = parts[static_cast<size_t>(r)];
                if (p < 0) {
                    // The first column whose value is outside its level.
                    size_t k = 0;
                    if (partitionColumn2_ >= 0) {
                        std::vector<DomainSP> levels = compoLevels(*domain_);
                        if (partitionOf(*levels[0], keys[0], r) >= 0) k = 1;
                    }
                    const int column = k == 0 ? partitionColumn_ : partitionColumn2_;
                    throw RuntimeException("Append to table " + getName() + " refused: the value " +
                                           keys[k]->get(r)->getString() + " of column " +
                                           schema_->getColumnName(column) + " is outside the partition scheme.");
                }
                routed[p].push_back(r);
            }
        }

        // New segments for the touched partitions (merged with their
        // neighbours where mergeRun says), written; then the files, their
        // folders and the new manifest's temporary file synced at once, and
        // only then the manifest renamed into place.
        std::map<int, Partition> next = partitions_;
        std::vector<std::pair<fileio::OpenFile, std::string>> unsynced;
        std::vector<std::string> folders;
        bool madeFolder = false;
        for (const auto& route : routed) {
            // A run interrupted before the manifest names the new files
            // leaves the table as it was (the files written go below).
            checkInterrupt();
            TableSP part = rows;
            if (!route.second.empty() && route.second.size() != static_cast<size_t>(rows->rows())) {
                VectorSP index = Util::createVector(DT_INT, 0, static_cast<INDEX>(route.second.size()));
                index->appendInt(route.second.data(), static_cast<int>(route.second.size()));
                std::vector<ConstantSP> selected;
                for (INDEX c = 0; c < rows->columns(); ++c) selected.push_back(rows->getColumn(c)->get(index));
                part = schema_->getInstance(0);
                if (!part->append(selected, n, err)) throw RuntimeException("Append to table " + getName() + " refused: " + err);
            }
            auto it = next.find(route.first);
            auto refuse = [&](std::string damage) {
                damage[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(damage[0])));
                damage.pop_back();  // its full stop
                throw RuntimeException("Append to table " + getName() + " refused: " + damage +
                                       "; drop its partition or replace it whole.");
            };
            if (!replace && it != next.end() && !it->second.damage.empty()) refuse(it->second.damage);
            std::vector<Segment> segments;
            if (replace) {
                // The partition's rows become these: one segment, named
                // after every file the partition had.
                uint64_t generation = 1;
                if (it != next.end())
                    for (const Segment& s : it->second.segments) generation = std::max(generation, s.generation + 1);
                segments.push_back(made(generation, part));
            } else {
                try {
                    segments = withAppended(route.first, it == next.end() ? nullptr : &it->second, part);
                } catch (const DamagedFile& e) {
                    refuse(e.what());  // a segment to merge with is damaged
                }
            }
            std::string dir = partitionDir(route.first);
            if (it == next.end()) {
                std::error_code ec;
                const bool made = fs::create_directories(dir, ec);
                if (ec) throw RuntimeException("Failed to create the directory " + dir + ": " + ec.message());
                // A COMPO partition's folder is named in its first-level folder.
                if (made && partitionColumn2_ >= 0) folders.push_back(fs::path(dir).parent_path().string());
                madeFolder = made || madeFolder;
            }
            for (Segment& seg : segments) {
                if (seg.bytes != 0) continue;
                std::string file = dataFile(route.first, seg.generation);
                written.push_back(file);
                fileio::OpenFile out = writeSegmentUnsynced(file, seg.rows, seg.bytes, seg.crc);
                if (unsynced.size() < MAX_UNSYNCED) {
                    unsynced.emplace_back(std::move(out), file);
                } else {
                    fileio::syncFd(out.fd(), file, true);
                }
            }
            folders.push_back(dir);
            next[route.first].segments = std::move(segments);
        }
        if (madeFolder) folders.push_back(tableDir());
        std::string manifest = manifestBytes(next);
        // The caller's vectors are never kept: a segment holding them is
        // read from its file when it is next needed.
        const size_t files = unsynced.size();
        // The syncs are waited for without the interrupt's poll: it may take
        // the embedding program's lock (Python's GIL), which a reader of
        // this table may hold while it waits for the table's lock. The run
        // is checked for a stop right after.
        {
            InterruptScope unpolled(nullptr);
            pool::parallelFor(static_cast<INDEX>(files + folders.size() + 1), [&](INDEX task) {
                const size_t i = static_cast<size_t>(task);
                if (i < files) {
                    fileio::syncFd(unsynced[i].first.fd(), unsynced[i].second, true);
                } else if (i < files + folders.size()) {
                    fileio::syncDirectory(folders[i - files]);
                } else {
                    fileio::prepareReplacement(tableDir() + "/manifest", manifest);
                }
            });
        }
        unsynced.clear();
        // The last moment the run may stop: from the rename on, the rows are the table's.
        checkInterrupt();
        commitManifest(std::move(manifest), &written);
        // Segments merged away are named no more.
        for (const auto& route : routed) {
            auto old = partitions_.find(route.first);
            if (old == partitions_.end()) continue;
            const std::vector<Segment>& now = next[route.first].segments;
            for (const Segment& seg : old->second.segments) {
                bool kept = false;
                for (const Segment& s : now) kept = kept || s.generation == seg.generation;
                if (!kept) discardFile(route.first, seg.generation);
            }
        }
        std::map<int, Partition> before = std::move(partitions_);
        partitions_ = std::move(next);
        all_ = nullptr;
        cacheWritten(before, given);
        insertedRows = rows->rows();
        return true;
    } catch (const TraceableException& e) {
        for (const std::string& file : written) removeQuietly(file);
        if (!written.empty()) removeQuietly(tableDir() + "/manifest.tmp");
        // An interrupted run ends with its own error, not as a refused append.
        if (dynamic_cast<const InterruptedException*>(&e)) throw;
        errMsg = e.what();
        return false;
    }
}

std::vector<DfsTable::Segment> DfsTable::withAppended(int id, const Partition* partition, const TableSP& rows) const {
    std::vector<Segment> segments;
    uint64_t generation = 1;
    if (partition) {
        segments = partition->segments;
        for (const Segment& s : segments) generation = std::max(generation, s.generation + 1);
    }
    segments.push_back(made(generation++, rows));
    // The new segment's size, guessed from the bytes per row of the one before.
    std::vector<uint64_t> bytes;
    for (const Segment& s : segments) bytes.push_back(s.bytes);
    if (segments.size() > 1) {
        const Segment& last = segments[segments.size() - 2];
        const uint64_t perRow = last.bytes / static_cast<uint64_t>(std::max<INDEX>(last.count, 1));
        bytes.back() = std::max<uint64_t>(perRow, 1) * static_cast<uint64_t>(rows->rows());
    }
    std::pair<size_t, size_t> run = mergeRun(bytes, segmentLimits());
    if (run.second - run.first < 2) return segments;
    std::vector<TableSP> parts;
    for (size_t i = run.first; i < run.second; ++i)
        parts.push_back(segments[i].rows ? segments[i].rows : segmentRowsLocked(id, segments[i]));
    Segment merged = made(generation, concatenateRows(schema_, parts));
    segments.erase(segments.begin() + static_cast<std::ptrdiff_t>(run.first),
                   segments.begin() + static_cast<std::ptrdiff_t>(run.second));
    segments.insert(segments.begin() + static_cast<std::ptrdiff_t>(run.first), std::move(merged));
    return segments;
}

void DfsTable::clear() {
    std::unique_ptr<fileio::DirLock> lock;
    if (fileio::exists(dir_)) lock.reset(new fileio::DirLock(dir_));
    std::lock_guard<std::mutex> guard(mutex_);
    refreshLocked();
    checkWritable();
    writeManifest({});
    for (const auto& p : partitions_) discardPartition(p.first);
    partitions_.clear();
    all_ = nullptr;
    storedcache::eraseUnder(tableDir() + "/");
}

void DfsTable::markDropped() {
    std::lock_guard<std::mutex> guard(mutex_);
    if (view_) {
        dropped_ = true;
        partitions_.clear();
        all_ = nullptr;
        return;
    }
    dropLocked();
    // Whatever is under the name next is read whole (even a manifest of the
    // same bytes: a restore's files are others).
    manifest_.clear();
}

bool DfsTable::isDropped() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return dropped_;
}

DfsTableSP loadDfsTable(const std::string& dir, const std::string& name, const DomainSP& domain) {
    std::string key = dir + "/" + name;
    DfsTableSP cached;
    {
        std::lock_guard<std::mutex> guard(cacheMutex());
        auto it = cache().find(key);
        if (it != cache().end()) cached = it->second;
    }
    // A table dropped under the name is read from disk below (swept, its
    // folder checked), not just caught up with.
    if (cached && !cached->isDropped()) {
        try {
            cached->refresh();  // rows other processes appended since
        } catch (const RuntimeException&) {
            if (!cached->isDropped()) throw;
        }
        if (!cached->isDropped()) return cached;
    }
    // The name comes from a database's or a backup's files: its folder must
    // be one of the database's own.
    folderOf("", dir, name, "table");
    // Not read yet, or dropped and made again: read from disk with the
    // database's writers held off, so that a file the manifest does not name
    // is one a killed writer left, never one being written. A table dropped
    // and made again is read into the same object, which the handles on the
    // old one share.
    std::unique_ptr<fileio::DirLock> lock;
    if (fileio::exists(dir)) lock.reset(new fileio::DirLock(dir));
    if (lock) sweepRestoreLeftovers(dir, name, true);
    std::lock_guard<std::mutex> guard(cacheMutex());
    auto it = cache().find(key);
    if (it != cache().end()) {
        if (it->second->isDropped()) it->second->load(domain);
        return it->second;
    }
    DfsTableSP table = new DfsTable(dir, name, domain, nullptr, -1);
    table->load();
    cache()[key] = table;
    return table;
}

void sweepRestoreLeftovers(const std::string& dir, const std::string& name, bool listed) {
    const std::string table = dir + "/" + name;
    std::error_code ec;
    for (const std::string& aside : fileio::leftovers(dir, "." + name + ".replaced.")) {
        if (listed && fs::symlink_status(table, ec).type() == fs::file_type::not_found &&
            ::rename(aside.c_str(), table.c_str()) == 0) {
            fileio::syncDirectory(dir);
            continue;
        }
        fs::remove_all(aside, ec);
    }
    for (const std::string& copy : fileio::leftovers(dir, "." + name + ".restore.")) fs::remove_all(copy, ec);
}

void verifyTableFiles(const std::string& dir, const std::string& name) {
    folderOf("", dir, name, "table");
    DfsTableSP table = new DfsTable(dir, name, nullptr, nullptr, -1);
    table->verify();
}

DfsTableSP createDfsTable(const std::string& dir, const std::string& name, const DomainSP& domain,
                          const TableSP& schema, int partitionColumn, int partitionColumn2) {
    folderOf("", dir, name, "table");
    std::lock_guard<std::mutex> guard(cacheMutex());
    auto it = cache().find(dir + "/" + name);
    if (it != cache().end()) {
        // The handles on a table dropped under this name read this one.
        it->second->remake(domain, schema, partitionColumn, partitionColumn2);
        return it->second;
    }
    DfsTableSP table = new DfsTable(dir, name, domain, schema, partitionColumn, partitionColumn2);
    table->writeEmpty();
    cache()[dir + "/" + name] = table;
    return table;
}

void forgetDfsTables(const std::string& dir, const std::string& name) {
    std::lock_guard<std::mutex> guard(cacheMutex());
    std::string prefix = dir + "/" + name;
    for (const auto& entry : cache()) {
        bool match = name.empty() ? entry.first.compare(0, prefix.size(), prefix) == 0 : entry.first == prefix;
        // Kept: the handles on it and the next loadTable of the name share it.
        if (match) entry.second->markDropped();
    }
}

void truncateDfsTable(const DfsTableSP& table) { table->clear(); }

void releaseDfsTableCaches() {
    std::vector<DfsTableSP> open;
    {
        std::lock_guard<std::mutex> guard(cacheMutex());
        for (const auto& entry : cache()) open.push_back(entry.second);
    }
    for (const DfsTableSP& table : open) table->releaseCache();
    storedcache::clear();
}

}  // namespace catalog
}  // namespace krv
