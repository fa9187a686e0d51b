// Stored tables' rows in memory: read from their segment files when a read
// needs them, kept in the stored rows' cache (storage/stored_cache.h), and
// kept by a read view for the reads of its query.
#include <filesystem>
#include <functional>

#include "krv/exceptions.h"
#include "krv/interrupt.h"
#include "krv/util.h"
#include "storage/catalog_store.h"
#include "storage/file_io.h"
#include "storage/stored_cache.h"

namespace krv {
namespace catalog {

TableSP concatenateRows(const TableSP& schema, const std::vector<TableSP>& parts) {
    TableSP all = schema->getInstance(0);
    for (const TableSP& part : parts) {
        checkInterrupt();  // a table of its own until it is returned
        std::vector<ConstantSP> values{part};
        INDEX inserted = 0;
        std::string err;
        if (!all->append(values, inserted, err)) throw RuntimeException(err);
    }
    return all;
}

std::string DfsTable::segmentKey(int partition, const Segment& s) const {
    return dataFile(partition, s.generation) + "#" + std::to_string(s.bytes) + "#" + std::to_string(s.crc);
}

std::string DfsTable::allRowsKey() const {
    return tableDir() + "/#all#" + std::to_string(manifest_.size()) + "#" +
           std::to_string(std::hash<std::string>()(manifest_));
}

TableSP DfsTable::loadSegment(int partition, const Segment& s) const {
    if (s.rows) return s.rows;
    const std::string key = segmentKey(partition, s);
    if (TableSP cached = storedcache::find(key)) return cached;
    const std::string path = dataFile(partition, s.generation);
    uint64_t bytes = 0;
    uint32_t crc = 0;
    TableSP rows = readSegmentFile(path, bytes, crc);
    if (bytes != s.bytes || crc != s.crc || (s.count >= 0 && rows->rows() != s.count))
        throw DamagedFile("The file " + path + " is damaged.");
    storedcache::put(key, rows);
    return rows;
}

TableSP DfsTable::segmentRowsLocked(int partition, const Segment& s) const {
    try {
        TableSP rows = loadSegment(partition, s);
        if (view_) s.rows = rows;  // the view's reads see these rows whatever the cache lets go
        return rows;
    } catch (const DamagedFile& e) {
        if (view_) {
            // A write of this process or another may have merged the
            // segment away since the view was taken: the file is then gone
            // with good reason.
            std::string now;
            if (fileio::readFile(tableDir() + "/manifest", now) && now != manifest_)
                throw RuntimeException("The table " + getName() +
                                       " was changed by a write while this read ran; run it again.");
            if (origin_) origin_->noteDamage(partition, s.generation, e.what());
        }
        auto it = partitions_.find(partition);
        if (it != partitions_.end() && it->second.damage.empty()) it->second.damage = e.what();
        throw;
    }
}

void DfsTable::noteDamage(int partition, uint64_t generation, const std::string& damage) const {
    std::lock_guard<std::mutex> guard(mutex_);
    auto it = partitions_.find(partition);
    if (it == partitions_.end() || !it->second.damage.empty()) return;
    for (const Segment& s : it->second.segments)
        if (s.generation == generation) it->second.damage = damage;
}

TableSP DfsTable::partitionRowsLocked(int partition, const Partition& p) const {
    if (!p.damage.empty()) throw RuntimeException(p.damage);
    if (p.segments.size() == 1) return segmentRowsLocked(partition, p.segments[0]);
    std::vector<TableSP> parts;
    for (const Segment& s : p.segments) parts.push_back(segmentRowsLocked(partition, s));
    return concatenateRows(schema_, parts);
}

DfsTable::~DfsTable() {
    if (view_ && origin_) origin_->viewEnded();
}

void DfsTable::discardFile(int partition, uint64_t generation) {
    if (liveViews_ > 0) {
        doomedFiles_.emplace_back(partition, generation);
        return;
    }
    std::error_code ec;
    std::filesystem::remove(dataFile(partition, generation), ec);
}

void DfsTable::discardPartition(int partition) {
    if (liveViews_ > 0) {
        doomedPartitions_.insert(partition);
        return;
    }
    removePartitionDir(partition);
}

void DfsTable::viewEnded() const {
    std::lock_guard<std::mutex> guard(mutex_);
    if (--liveViews_ > 0 || (doomedFiles_.empty() && doomedPartitions_.empty())) return;
    std::vector<std::pair<int, uint64_t>> files = std::move(doomedFiles_);
    std::set<int> folders = std::move(doomedPartitions_);
    doomedFiles_.clear();
    doomedPartitions_.clear();
    std::string now;
    if (dropped_ || !fileio::readFile(tableDir() + "/manifest", now) || now != manifest_) return;
    auto named = [&](int partition, uint64_t generation) {
        auto it = partitions_.find(partition);
        if (it == partitions_.end()) return false;
        for (const Segment& s : it->second.segments)
            if (s.generation == generation) return true;
        return false;
    };
    std::error_code ec;
    for (const auto& f : files)
        if (!named(f.first, f.second)) std::filesystem::remove(dataFile(f.first, f.second), ec);
    for (int p : folders)
        if (partitions_.count(p) == 0) removePartitionDir(p);
}

ObjectPtr<DfsTable> DfsTable::readView() const {
    std::lock_guard<std::mutex> guard(mutex_);
    currentLocked();
    ++liveViews_;
    ObjectPtr<DfsTable> view(new DfsTable(dir_, getName(), domain_, schema_, partitionColumn_, partitionColumn2_));
    // The segments' rows are read when a read first needs them (a count of
    // the rows needs none), from the files the manifest names now.
    view->partitions_ = partitions_;
    view->manifest_ = manifest_;
    view->dropped_ = dropped_;
    view->view_ = true;
    view->origin_ = ObjectPtr<DfsTable>(const_cast<DfsTable*>(this));
    view->comments_ = comments_;
    view->database_ = database_;
    return view;
}

TableSP DfsTable::viewForReads() const {
    if (view_) return nullptr;
    return readView();
}

void DfsTable::checkNoDamageLocked() const {
    for (const auto& p : partitions_)
        if (inView(p.first) && !p.second.damage.empty()) throw RuntimeException(p.second.damage);
}

void DfsTable::currentLocked() const {
    if (view_) return;
    const_cast<DfsTable*>(this)->refreshLocked(false);
    checkLive();
}

INDEX DfsTable::rows() const {
    std::lock_guard<std::mutex> guard(mutex_);
    currentLocked();
    checkNoDamageLocked();
    INDEX n = 0;
    for (const auto& p : partitions_)
        if (inView(p.first))
            for (const Segment& s : p.second.segments) n += std::max<INDEX>(s.count, 0);
    return n;
}

TableSP DfsTable::allRowsLocked() const {
    if (all_) return all_;
    checkNoDamageLocked();
    const bool whole = !restricted_;
    const std::string key = whole ? allRowsKey() : std::string();
    TableSP rows = whole ? storedcache::find(key) : nullptr;
    if (!rows) {
        std::vector<TableSP> parts;
        for (const auto& p : partitions_)
            if (inView(p.first))
                for (const Segment& s : p.second.segments) parts.push_back(segmentRowsLocked(p.first, s));
        if (parts.size() == 1) {
            rows = parts[0];  // a segment's own rows: no copy
        } else {
            rows = concatenateRows(schema_, parts);
            if (whole) storedcache::put(key, rows);
        }
    }
    // A view keeps them for the rest of its query's reads.
    if (view_) all_ = rows;
    return rows;
}

void DfsTable::releaseCache() {
    std::lock_guard<std::mutex> guard(mutex_);
    all_ = nullptr;
    // The damage found by reads is checked again at the next read of its
    // partition: a file whose bytes were restored is read as ever, one still
    // damaged is reported again.
    for (auto& p : partitions_) p.second.damage.clear();
}

void DfsTable::cacheWritten(const std::map<int, Partition>& before, const TableSP& given) {
    if (view_) return;
    for (auto& p : partitions_)
        for (Segment& s : p.second.segments) {
            if (!s.rows) continue;
            if (s.rows.get() != given.get()) storedcache::put(segmentKey(p.first, s), s.rows);
            s.rows = nullptr;
        }
    // The segments merged or replaced away, and the whole-table rows of the manifest before.
    for (const auto& p : before) {
        auto now = partitions_.find(p.first);
        for (const Segment& s : p.second.segments) {
            bool kept = false;
            if (now != partitions_.end())
                for (const Segment& k : now->second.segments) kept = kept || k.generation == s.generation;
            if (!kept) storedcache::erase(segmentKey(p.first, s));
        }
    }
}

ConstantSP DfsTable::getColumn(INDEX index) const {
    std::lock_guard<std::mutex> guard(mutex_);
    currentLocked();
    ConstantSP column = allRowsLocked()->getColumn(index);
    // The rows read from the partitions: they change through the table's own
    // operations. A view's are the stored table's rows (shared with it and
    // with other views), under its rules for as long as it lives, which
    // outlasts a view taken for one read.
    (origin_ ? origin_.get() : this)->linkColumn(*column);
    return column;
}

INDEX DfsTable::columnPosition(const Constant& column) const {
    std::lock_guard<std::mutex> guard(mutex_);
    TableSP rows = all_ ? all_ : restricted_ ? nullptr : storedcache::find(allRowsKey());
    return rows ? rows->columnPosition(column) : -1;
}

ConstantSP DfsTable::getValue() const {
    std::lock_guard<std::mutex> guard(mutex_);
    currentLocked();
    ConstantSP copy = allRowsLocked()->getValue();
    static_cast<Table*>(copy.get())->setName(getName());
    return copy;
}

}  // namespace catalog
}  // namespace krv
