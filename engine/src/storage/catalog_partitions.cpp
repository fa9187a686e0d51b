// Stored tables by partition: the rows of one partition, dropping the rows
// of partitions and column comments (each one manifest replacement, so a
// writer killed at any point leaves the table as it was before or after),
// and following the partitions added to the database while the table is open.
#include <algorithm>
#include <filesystem>
#include <memory>

#include "krv/exceptions.h"
#include "storage/catalog_store.h"
#include "storage/file_io.h"

namespace krv {
namespace catalog {

namespace fs = std::filesystem;

void DfsTable::refreshDomainLocked() {
    std::string bytes;
    if (!fileio::readFile(dir_ + "/database", bytes) || bytes == database_) return;
    DatabaseMeta meta;
    if (!readDatabase(dir_, meta)) return;
    domain_ = meta.domain;
    database_ = std::move(bytes);
}

std::vector<int> DfsTable::partitionIds() const {
    std::lock_guard<std::mutex> guard(mutex_);
    std::vector<int> ids;
    ids.reserve(partitions_.size());
    for (const auto& p : partitions_) ids.push_back(p.first);
    return ids;
}

namespace {

// `rows` as a table of the schema's columns; throws when they do not fit.
TableSP conformed(const TableSP& schema, const TableSP& rows, const std::string& table) {
    TableSP out = schema->getInstance(0);
    std::vector<ConstantSP> values{rows};
    INDEX inserted = 0;
    std::string err;
    if (!out->append(values, inserted, err)) throw RuntimeException("The rows of the table " + table + " do not fit: " + err);
    return out;
}

}  // namespace

TableSP DfsTable::partitionRows(int partition) {
    refresh();
    std::lock_guard<std::mutex> guard(mutex_);
    checkLive();
    auto it = partitions_.find(partition);
    if (it == partitions_.end()) return schema_->getInstance(0);
    return partitionRowsLocked(it->first, it->second);
}

void DfsTable::rewritePartitions(const std::function<TableSP(const TableSP&)>& change,
                                 const storage::PartitionCondition* where) {
    for (int attempt = 0;; ++attempt) {
        std::map<int, Partition> snapshot;
        std::string manifest;
        DomainSP domain;
        {
            std::unique_ptr<fileio::DirLock> lock;
            if (fileio::exists(dir_)) lock.reset(new fileio::DirLock(dir_));
            std::lock_guard<std::mutex> guard(mutex_);
            refreshLocked();
            checkWritable();
            snapshot = partitions_;
            manifest = manifest_;
            domain = domain_;
        }
        // The partitions the where can reach (every one without a where).
        std::set<int> reached;
        if (where && domain && partitionColumn_ >= 0) {
            std::vector<int> ids;
            for (const auto& p : snapshot) ids.push_back(p.first);
            reached = reachedAmong(*where, domain, ids);
        } else {
            for (const auto& p : snapshot) reached.insert(p.first);
        }
        std::map<int, TableSP> changed;
        for (const auto& p : snapshot) {
            if (reached.count(p.first) == 0) continue;
            // Read without the locks (change may read the table): the
            // segments of the snapshot, from the cache or their files.
            if (!p.second.damage.empty()) throw RuntimeException(p.second.damage);
            std::vector<TableSP> parts;
            for (const Segment& s : p.second.segments) parts.push_back(loadSegment(p.first, s));
            TableSP next = change(parts.size() == 1 ? parts[0] : concatenateRows(schema_, parts));
            if (next) changed[p.first] = conformed(schema_, next, getName());
        }
        if (changed.empty()) return;

        std::unique_ptr<fileio::DirLock> lock;
        if (fileio::exists(dir_)) lock.reset(new fileio::DirLock(dir_));
        std::lock_guard<std::mutex> guard(mutex_);
        refreshLocked();
        checkWritable();
        if (manifest_ != manifest) {
            // Another writer came first: change its rows instead.
            if (attempt >= 16) throw RuntimeException("The table " + getName() + " changes too often to be rewritten.");
            continue;
        }
        // One new segment per changed partition, synced, then the manifest.
        std::map<int, Partition> next = partitions_;
        std::vector<std::string> written;
        try {
            for (const auto& c : changed) {
                if (c.second->rows() == 0) {
                    next.erase(c.first);
                    continue;
                }
                uint64_t generation = 1;
                for (const Segment& s : next[c.first].segments) generation = std::max(generation, s.generation + 1);
                Segment segment = made(generation, c.second);
                const std::string file = dataFile(c.first, generation);
                written.push_back(file);
                writeSegmentFile(file, segment.rows, segment.bytes, segment.crc);
                fileio::syncDirectory(partitionDir(c.first));
                next[c.first].segments = {segment};
            }
            writeManifest(next, &written);
        } catch (...) {
            for (const std::string& file : written) {
                std::error_code ec;
                fs::remove(file, ec);
            }
            throw;
        }
        // The replaced files are named no more.
        for (const auto& c : changed) {
            if (c.second->rows() == 0) {
                discardPartition(c.first);
                continue;
            }
            for (const Segment& s : partitions_[c.first].segments) discardFile(c.first, s.generation);
        }
        std::map<int, Partition> before = std::move(partitions_);
        partitions_ = std::move(next);
        all_ = nullptr;
        cacheWritten(before, nullptr);
        return;
    }
}

int DfsTable::dropPartitions(const std::vector<int>& partitions) {
    std::unique_ptr<fileio::DirLock> lock;
    if (fileio::exists(dir_)) lock.reset(new fileio::DirLock(dir_));
    std::lock_guard<std::mutex> guard(mutex_);
    refreshLocked();
    checkWritable();
    std::map<int, Partition> next = partitions_;
    std::vector<int> dropped;
    for (int p : partitions)
        if (next.erase(p) > 0) dropped.push_back(p);
    if (dropped.empty()) return 0;
    // The manifest names the partitions no more, then their files go; a
    // crash between the two leaves files the next open removes.
    writeManifest(next);
    std::map<int, Partition> before = std::move(partitions_);
    partitions_ = std::move(next);
    all_ = nullptr;
    cacheWritten(before, nullptr);
    for (int p : dropped) discardPartition(p);
    return static_cast<int>(dropped.size());
}

void DfsTable::setColumnComments(const std::vector<std::pair<std::string, std::string>>& comments,
                                 const char* function) {
    std::unique_ptr<fileio::DirLock> lock;
    if (fileio::exists(dir_)) lock.reset(new fileio::DirLock(dir_));
    std::lock_guard<std::mutex> guard(mutex_);
    refreshLocked();
    checkWritable();
    for (const auto& c : comments)
        if (schema_->getColumnIndex(c.first) < 0)
            throw RuntimeException(std::string(function) + ": the table " + getName() + " has no column " + c.first + ".");
    std::vector<std::pair<std::string, std::string>> before = comments_;
    for (const auto& c : comments) {
        auto it = std::find_if(comments_.begin(), comments_.end(), [&](const auto& e) { return e.first == c.first; });
        if (it != comments_.end()) comments_.erase(it);
        if (!c.second.empty()) comments_.push_back(c);
    }
    // Kept in column order.
    std::sort(comments_.begin(), comments_.end(), [&](const auto& a, const auto& b) {
        return schema_->getColumnIndex(a.first) < schema_->getColumnIndex(b.first);
    });
    try {
        writeManifest(partitions_);
    } catch (...) {
        comments_ = std::move(before);
        throw;
    }
}

std::string DfsTable::columnComment(const std::string& column) const {
    std::lock_guard<std::mutex> guard(mutex_);
    for (const auto& c : comments_)
        if (c.first == column) return c.second;
    return std::string();
}

}  // namespace catalog
}  // namespace krv
