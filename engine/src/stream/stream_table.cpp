// Stream tables: append-only tables with row offsets, keyed variants,
// timestamp and filter columns, cache purge and listeners.
#include "krv/stream/stream_table.h"

#include <algorithm>
#include <climits>
#include <optional>

#include "krv/exceptions.h"
#include "krv/memory_budget.h"
#include "krv/operator_imp.h"
#include "krv/scalar.h"
#include "krv/table_lock_writes.h"
#include "krv/temporal.h"
#include "krv/util.h"
#include "krv/vector.h"
#include "util/row_keys.h"

namespace krv {

namespace {

// Rows [start, start + length) of `t` as a new basic table.
TableSP sliceTable(const Table& t, INDEX start, INDEX length) {
    std::vector<std::string> names;
    std::vector<ConstantSP> cols;
    for (INDEX c = 0; c < t.columns(); ++c) {
        // A sub-vector copies the block at once (a SYMBOL column keeps its symbol base).
        ConstantSP col = t.getColumn(c);
        names.push_back(t.getColumnName(c));
        cols.push_back(static_cast<Vector*>(col.get())->getSubVector(start, length));
    }
    return Util::createTable(names, cols);
}

// Nanoseconds per unit of a temporal column type; 0 for types without one.
long long nanosPerUnit(DATA_TYPE type) {
    switch (type) {
        case DT_NANOTIMESTAMP: return 1;
        case DT_TIMESTAMP: return 1000000LL;
        case DT_DATETIME: return 1000000000LL;
        case DT_DATE: return 86400000000000LL;
        default: return 0;
    }
}

// A duration in nanoseconds; -1 for a null duration or a calendar unit.
long long durationNanos(const ConstantSP& d) {
    if (!d || d->getType() != DT_DURATION || d->isNull()) return -1;
    static const long long unitNs[] = {1, 1000, 1000000, 1000000000LL, 60000000000LL, 3600000000000LL,
                                       86400000000000LL, 604800000000000LL};
    const auto* dur = static_cast<const Duration*>(d.get());
    if (dur->getUnit() > DU_WEEK) return -1;
    return static_cast<long long>(dur->getCount()) * unitNs[dur->getUnit()];
}

}  // namespace

StreamTable::StreamTable(const std::vector<std::string>& names, const std::vector<DATA_TYPE>& types,
                         const std::vector<int>& scales, INDEX size, INDEX capacity) {
    std::vector<ConstantSP> cols;
    for (size_t i = 0; i < types.size(); ++i) {
        VectorSP v = Util::createVector(types[i], size, std::max(size, capacity), true, scales[i]);
        if (!v) throw RuntimeException("streamTable: column " + names[i] + " can't hold type " +
                                       Util::getDataTypeString(types[i]) + ".");
        if (types[i] < ARRAY_TYPE_BASE)  // array rows start empty
            for (INDEX r = 0; r < size; ++r) v->setNull(r);
        cols.push_back(v);
    }
    data_ = Util::createTable(names, cols);
}

StreamTable::~StreamTable() = default;

void StreamTable::setKeys(const std::vector<INDEX>& keyColumns, INDEX timeColumn) {
    keyColumns_ = keyColumns;
    keyTimeColumn_ = timeColumn;
    std::vector<DATA_TYPE> types;
    for (INDEX c : keyColumns_) types.push_back(data_->getColumnType(c));
    // Without a time column, a table that starts empty holds one row per
    // key, in the order the keys came (row p: the key at position p): the
    // index compares with those rows and keeps no copies until rows go
    // (keepKeyCopies).
    keys_.reset(keyColumns_.empty() ? nullptr : new RowKeys(types, keyTimeColumn_ >= 0 || data_->rows() > 0));
    keyLatest_.clear();
}

void StreamTable::keepKeyCopies() {
    if (!keys_ || keys_->keepsCopies()) return;
    std::vector<ConstantSP> cols;
    for (INDEX c : keyColumns_) cols.push_back(data_->getColumn(c));
    keys_->keepCopies(cols);
}

INDEX StreamTable::rows() const {
    TableReadGuard guard(&lock_);
    return data_->rows();
}

ConstantSP StreamTable::getColumn(INDEX index) const {
    if (lock_.heldByThisThread()) {
        ConstantSP column = data_->getColumn(index);
        // Its rows change only through the table's appends.
        linkColumn(*column);
        return column;
    }
    // A holder outside any read of the table keeps the vector itself, marked
    // shared: an append then gives the table a copy of its own first, so the
    // holder's vector never grows or moves under it.
    LockGuard<TableLock> guard(&lock_);
    ConstantSP column = data_->getColumn(index);
    column->setFlag(Constant::FLAG_SHARED, true);
    linkColumn(*column);
    return column;
}

ConstantSP StreamTable::get(INDEX index) const {
    TableReadGuard guard(&lock_);
    return data_->get(index);
}

ConstantSP StreamTable::getValue() const {
    TableReadGuard guard(&lock_);
    return sliceTable(*data_, 0, data_->rows());
}

TableSP StreamTable::copyOfKind(const TableSP& rows) const {
    if (keyColumns_.empty()) return nullptr;
    const INDEX n = rows->columns();
    std::vector<std::string> names;
    std::vector<DATA_TYPE> types;
    std::vector<int> scales;
    for (INDEX c = 0; c < n; ++c) {
        names.push_back(rows->getColumnName(c));
        types.push_back(rows->getColumnType(c));
        scales.push_back(rows->getColumnExtraParam(c));
    }
    auto* copy = new StreamTable(names, types, scales, 0, 0);
    TableSP out(copy);
    copy->data_ = rows;
    copy->setKeys(keyColumns_, keyTimeColumn_);
    // Rows given may hold a key more than once: the copy keeps copies of its keys.
    copy->keepKeyCopies();
    {
        // The keys of rows this table purged (and every key's latest time)
        // stay taken in the copy too.
        LockGuard<TableLock> guard(&lock_);
        tableWriteUnchanged(&lock_);  // read for the copy
        if (firstOffset_ > 0 && keys_->keepsCopies()) {
            copy->keys_->copyFrom(*keys_);
            copy->keyLatest_ = keyLatest_;
        }
    }
    copy->timestampColumn_ = timestampColumn_;
    copy->filterColumn_ = filterColumn_;
    // The keys of the rows, each with its latest time: appends to the copy
    // then accept and refuse as they would on this table.
    copy->acceptedRows(*rows, 0, rows->rows());
    return out;
}

void StreamTable::clear() { throw RuntimeException("Can't clear a stream table: its rows can only be appended."); }

void StreamTable::sortBy(Heap*, const ConstantSP&, const ConstantSP&) {
    throw RuntimeException("Can't sort a stream table: its rows can only be appended.");
}

std::vector<char> StreamTable::tookKeys(const std::vector<ConstantSP>& keys, INDEX n) const {
    std::vector<char> took(static_cast<size_t>(n), 0);
    if (keyColumns_.empty() || n == 0) return took;
    // Held alone: reading keys may give the index's symbol base a place.
    LockGuard<TableLock> guard(&lock_);
    RowKeys& index = *keys_;
    RowKeys::Batch batch;
    index.read(keys, 0, n, false, batch);
    std::vector<ConstantSP> cols;
    for (INDEX c : keyColumns_) cols.push_back(data_->getColumn(c));
    std::optional<RowKeys::Rows> compared;
    if (!index.keepsCopies()) compared.emplace(index, cols);
    for (INDEX i = 0; i < n; ++i) took[static_cast<size_t>(i)] = index.find(batch, i) >= 0;
    return took;
}

std::vector<INDEX> StreamTable::acceptedRows(const Table& candidate, INDEX start, INDEX n) {
    std::vector<INDEX> kept;
    keysBefore_ = keys_->size();
    latestBefore_.clear();
    if (n == 0) return kept;
    std::vector<long long> times;
    if (keyTimeColumn_ >= 0) {
        times.resize(static_cast<size_t>(n));
        ConstantSP col = candidate.getColumn(keyTimeColumn_);
        if (!static_cast<const Vector&>(*col).getLong(start, n, times.data()))
            throw RuntimeException("The key times cannot be read.");
    }
    std::vector<ConstantSP> keyCols;
    for (INDEX c : keyColumns_) keyCols.push_back(candidate.getColumn(c));
    // Each key by its values column by column (no text joined per row): a
    // new key costs a probe or two in one slot array, however many are held.
    RowKeys& keys = *keys_;
    RowKeys::Batch& batch = keys.scratch();
    keys.read(keyCols, start, n, true, batch);
    keys.reserve(keys.size() + static_cast<size_t>(n));
    kept.reserve(static_cast<size_t>(n));
    if (keyTimeColumn_ < 0) {
        // A key's first row is kept, its later rows refused: no times to keep.
        // Without copies, a key is compared with its row: the table's row at
        // its position, or this batch's row kept for it.
        if (!keys.keepsCopies() && &candidate != data_.get()) keepKeyCopies();
        std::optional<RowKeys::Rows> compared;
        if (!keys.keepsCopies()) compared.emplace(keys, keyCols, static_cast<INDEX>(keys.size()), kept.data());
        keys.findOrAddAll(batch, n, [&](INDEX r, INDEX, bool added) {
            if (added) kept.push_back(r);
        });
    } else {
        keys.findOrAddAll(batch, n, [&](INDEX r, INDEX slot, bool added) {
            const long long t = times[static_cast<size_t>(r)];
            if (added) {
                keyLatest_.push_back(t);
                kept.push_back(r);
            } else if (t > keyLatest_[static_cast<size_t>(slot)]) {
                if (static_cast<size_t>(slot) < keysBefore_) latestBefore_.emplace_back(slot, keyLatest_[static_cast<size_t>(slot)]);
                keyLatest_[static_cast<size_t>(slot)] = t;
                kept.push_back(r);
            }
        });
    }
    if (n > 65536) keys.releaseScratch();
    return kept;
}

void StreamTable::undoAccepted() {
    // Times first in reverse, so each key gets the time it had before.
    for (auto it = latestBefore_.rbegin(); it != latestBefore_.rend(); ++it) keyLatest_[static_cast<size_t>(it->first)] = it->second;
    latestBefore_.clear();
    keys_->truncate(keysBefore_);
    if (keyTimeColumn_ >= 0) keyLatest_.resize(keysBefore_);
}

bool StreamTable::append(std::vector<ConstantSP>& values, INDEX& insertedRows, std::string& errMsg) {
    insertedRows = 0;
    if (keyColumns_.empty() && timestampColumn_.empty()) {
        // The common case: the rows go in as given (BasicTable::append refuses
        // all or nothing), in one copy.
        LockGuard<TableLock> guard(&lock_);
        TableWriteRefusable write(&lock_);
        const long long first = totalRows();
        INDEX added = 0;
        {
            // Charged the rows it adds, not the columns' move into larger blocks.
            HeldGrowth growth(appendedBytesEstimate(values));
            if (!data_->append(values, added, errMsg)) return false;
        }
        if (added == 0) return true;
        if (persistence_) {
            try {
                persistence_->write(sliceTable(*data_, static_cast<INDEX>(first - firstOffset_), added), first);
            } catch (...) {
                // A record that can't be written leaves the table as it was.
                MemoryBudgetGrace grace;  // taking rows back may not fail
                for (INDEX c = 0; c < data_->columns(); ++c) {
                    ConstantSP col = data_->getColumn(c);
                    static_cast<Vector*>(col.get())->resize(col->size() - added);
                }
                throw;
            }
        }
        insertedRows = added;
        write.applied();
        afterAppendLocked();
        return true;
    }
    if (!keyColumns_.empty()) return appendKeyed(values, insertedRows, errMsg);
    // Convert into a scratch table first: a refused append changes nothing.
    TableSP batch = data_->getInstance(0);
    INDEX converted = 0;
    if (!batch->append(values, converted, errMsg)) return false;
    if (!timestampColumn_.empty() && converted > 0) {
        const INDEX c = batch->getColumnIndex(timestampColumn_);
        ConstantSP col = batch->getColumn(c);
        ConstantSP now(new NanoTimestamp(Util::toLocalNanoTimestamp(Util::getNanoEpochTime())));
        std::vector<ConstantSP> castArgs{now, ConstantSP(new Int(Util::encodeType(col->getType(), 0)))};
        ConstantSP stamp = OperatorImp::cast(nullptr, castArgs);
        for (INDEX r = 0; r < converted; ++r) col->set(r, stamp);
    }
    LockGuard<TableLock> guard(&lock_);
    TableWriteRefusable write(&lock_);
    const INDEX n = batch->rows();
    if (n == 0) return true;
    const long long first = totalRows();
    // Into the table first (all or nothing), then the log, as above: a batch
    // the table refuses (out of memory) is not logged either.
    std::vector<ConstantSP> whole{batch};
    INDEX added = 0;
    {
        HeldGrowth growth(appendedBytesEstimate(whole));
        if (!data_->append(whole, added, errMsg)) return false;
    }
    if (persistence_) {
        try {
            persistence_->write(batch, first);
        } catch (...) {
            MemoryBudgetGrace grace;
            for (INDEX c = 0; c < data_->columns(); ++c) {
                ConstantSP col = data_->getColumn(c);
                static_cast<Vector*>(col.get())->resize(col->size() - added);
            }
            throw;
        }
    }
    insertedRows = added;
    write.applied();
    afterAppendLocked();
    return true;
}

bool StreamTable::appendKeyed(std::vector<ConstantSP>& values, INDEX& insertedRows, std::string& errMsg) {
    // The rows go in as a plain append puts them (converted, all or nothing,
    // SYMBOL texts into the table's own base); the rows whose keys are held
    // are then taken out again. Mostly every key is new: one copy.
    LockGuard<TableLock> guard(&lock_);
    TableWriteRefusable write(&lock_);
    const INDEX before = data_->rows();
    INDEX n = 0;
    if (!data_->append(values, n, errMsg)) return false;
    if (n == 0) return true;
    auto dropTail = [&] {
        MemoryBudgetGrace grace;  // taking rows back may not fail
        for (INDEX c = 0; c < data_->columns(); ++c) {
            ConstantSP col = data_->getColumn(c);
            if (col->size() > before) static_cast<Vector*>(col.get())->resize(before);
        }
    };
    const long long first = firstOffset_ + before;
    INDEX kept = 0;
    try {
        if (!timestampColumn_.empty()) {
            ConstantSP col = data_->getColumn(data_->getColumnIndex(timestampColumn_));
            ConstantSP now(new NanoTimestamp(Util::toLocalNanoTimestamp(Util::getNanoEpochTime())));
            std::vector<ConstantSP> castArgs{now, ConstantSP(new Int(Util::encodeType(col->getType(), 0)))};
            ConstantSP stamp = OperatorImp::cast(nullptr, castArgs);
            static_cast<Vector*>(col.get())->fill(before, n, stamp);
        }
        std::vector<INDEX> rows;
        try {
            rows = acceptedRows(*data_, before, n);
        } catch (...) {
            undoAccepted();
            throw;
        }
        kept = static_cast<INDEX>(rows.size());
        // A batch that does not go in leaves the keys as they were: a key
        // taken in for rows not held would refuse that key's rows from then on.
        try {
            if (kept != n) {
                std::vector<ConstantSP> cols;
                for (INDEX& r : rows) r += before;
                for (INDEX c = 0; c < data_->columns(); ++c)
                    cols.push_back(detail::gatherTrustedRows(data_->getColumn(c).staticCast<Vector>(), rows.data(), kept));
                dropTail();
                INDEX added = 0;
                if (kept > 0 && !data_->append(cols, added, errMsg)) {
                    undoAccepted();
                    return false;
                }
            }
            if (kept > 0 && persistence_) persistence_->write(sliceTable(*data_, before, kept), first);
        } catch (...) {
            undoAccepted();
            throw;
        }
    } catch (...) {
        dropTail();
        throw;
    }
    if (kept == 0) return true;
    insertedRows = kept;
    write.applied();
    afterAppendLocked();
    return true;
}

void StreamTable::afterAppendLocked() {
    purgeLocked();
    if (isShared()) noteHeld();
    const long long total = totalRows();
    for (size_t i = 0; i < listeners_.size();) {
        if (auto l = listeners_[i].lock()) {
            l->rowsAppended(total);
            ++i;
        } else {
            listeners_.erase(listeners_.begin() + i);
        }
    }
}

TableSP StreamTable::readRows(long long from, long long to) const {
    std::shared_ptr<StreamPersistence> log;
    TableSP tail;
    long long diskTo;
    {
        TableReadGuard guard(&lock_);
        if (from < 0 || to > totalRows() || from > to)
            throw RuntimeException("The offsets [" + std::to_string(from) + ", " + std::to_string(to) +
                                   ") are outside the table's rows.");
        if (from >= firstOffset_)
            return sliceTable(*data_, static_cast<INDEX>(from - firstOffset_), static_cast<INDEX>(to - from));
        if (!persistence_)
            throw RuntimeException("The rows from offset " + std::to_string(from) + " are no longer kept.");
        log = persistence_;
        diskTo = std::min(to, firstOffset_);
        if (to > firstOffset_) tail = sliceTable(*data_, 0, static_cast<INDEX>(to - firstOffset_));
    }
    // The log is read without the table's lock, so appends go on meanwhile.
    TableSP head = log->read(from, diskTo);
    if (!tail) return head;
    std::vector<ConstantSP> whole{tail};
    INDEX added = 0;
    std::string err;
    head->append(whole, added, err);
    return head;
}

void StreamTable::setTimestampColumn(const std::string& name) {
    if (data_->getColumnIndex(name) < 0)
        throw RuntimeException("setStreamTableTimestamp: the table has no column " + name + ".");
    LockGuard<TableLock> guard(&lock_);
    timestampColumn_ = name;
}

void StreamTable::setFilterColumn(const std::string& name) {
    if (data_->getColumnIndex(name) < 0)
        throw RuntimeException("setStreamTableFilterColumn: the table has no column " + name + ".");
    LockGuard<TableLock> guard(&lock_);
    filterColumn_ = name;
}

void StreamTable::enableCachePurge(long long cacheSize, const std::string& timeColumn, const ConstantSP& interval,
                                   const ConstantSP& retention) {
    if (cacheSize < 0) throw RuntimeException("enableTableCachePurge: the cache size must not be negative.");
    if (cacheSize == 0) {
        const INDEX c = data_->getColumnIndex(timeColumn);
        if (c < 0) throw RuntimeException("enableTableCachePurge: the table has no column " + timeColumn + ".");
        if (nanosPerUnit(data_->getColumnType(c)) == 0)
            throw RuntimeException("enableTableCachePurge: the time column " + timeColumn +
                                   " must be a DATE, DATETIME, TIMESTAMP or NANOTIMESTAMP column.");
        if (durationNanos(interval) <= 0 || durationNanos(retention) < 0)
            throw RuntimeException(
                "enableTableCachePurge: the purge interval and the retention time must be durations of "
                "fixed length, the interval positive.");
    }
    LockGuard<TableLock> guard(&lock_);
    purgeEnabled_ = true;
    cacheSize_ = cacheSize;
    purgeTimeColumn_ = cacheSize == 0 ? timeColumn : std::string();
    purgeInterval_ = cacheSize == 0 ? interval : ConstantSP();
    purgeRetention_ = cacheSize == 0 ? retention : ConstantSP();
    purgeIntervalNs_ = cacheSize == 0 ? durationNanos(interval) : 0;
    lastPurgeNs_ = Util::getNanoEpochTime();
    purgeLocked();
    if (isShared()) noteHeld();
}

void StreamTable::purgeLocked() {
    if (!purgeEnabled_) return;
    // Rows a subscriber has not received stay in memory, unless the log can
    // give them back; rows still queued for the log always stay.
    long long needed = LLONG_MAX;
    if (persistence_) {
        needed = persistence_->durableOffset();
    } else {
        for (const auto& w : listeners_)
            if (auto l = w.lock()) needed = std::min(needed, l->neededOffset());
    }
    const INDEX rowsNow = data_->rows();
    INDEX drop = 0;
    if (cacheSize_ > 0) {
        if (rowsNow <= cacheSize_) return;
        drop = static_cast<INDEX>(rowsNow - cacheSize_);
    } else {
        const long long nowNs = Util::getNanoEpochTime();
        if (nowNs - lastPurgeNs_ < purgeIntervalNs_ || rowsNow == 0) return;
        lastPurgeNs_ = nowNs;
        const INDEX c = data_->getColumnIndex(purgeTimeColumn_);
        ConstantSP col = data_->getColumn(c);
        const long long unit = nanosPerUnit(col->getType());
        const long long newest = col->getLong(rowsNow - 1);
        const long long limit = newest - durationNanos(purgeRetention_) / unit;
        while (drop < rowsNow && col->getLong(drop) < limit) ++drop;
    }
    if (needed != LLONG_MAX) drop = static_cast<INDEX>(std::min<long long>(drop, std::max(0LL, needed - firstOffset_)));
    if (drop > 0) dropFront(drop);
}

void StreamTable::dropFront(INDEX count) {
    keepKeyCopies();  // the keys of the rows dropped stay
    const INDEX keep = data_->rows() - count;
    TableSP rest = sliceTable(*data_, count, keep);
    for (INDEX c = 0; c < rest->columns(); ++c)
        static_cast<Vector*>(rest->getColumn(c).get())->reserve(std::max<INDEX>(keep * 2, 1024));
    data_ = rest;
    firstOffset_ += count;
}

long long StreamTable::heldEstimate() const {
    if (!isShared()) return 0;
    long long bytes = static_cast<long long>(keyLatest_.capacity()) * 8 + (keys_ ? static_cast<long long>(keys_->memoryBytes()) : 0);
    for (INDEX c = 0; c < data_->columns(); ++c) bytes += columnBytesEstimate(*data_->getColumn(c));
    return bytes;
}

long long StreamTable::memoryUsed() const {
    TableReadGuard guard(&lock_);
    long long bytes = 0;
    for (INDEX c = 0; c < data_->columns(); ++c) {
        ConstantSP col = data_->getColumn(c);
        const int unit = col->getUnitLength();
        bytes += static_cast<long long>(unit > 0 ? unit : 16) * col->size();
    }
    return bytes;
}

void StreamTable::addListener(const std::shared_ptr<StreamTableListener>& listener) {
    LockGuard<TableLock> guard(&lock_);
    listeners_.push_back(listener);
}

void StreamTable::removeListener(const StreamTableListener* listener) {
    LockGuard<TableLock> guard(&lock_);
    listeners_.erase(std::remove_if(listeners_.begin(), listeners_.end(),
                                    [&](const std::weak_ptr<StreamTableListener>& w) {
                                        auto l = w.lock();
                                        return !l || l.get() == listener;
                                    }),
                     listeners_.end());
}

std::shared_ptr<StreamPersistence> StreamTable::persistence() const {
    TableReadGuard guard(&lock_);
    return persistence_;
}

void StreamTable::setPersistence(std::shared_ptr<StreamPersistence> p) {
    LockGuard<TableLock> guard(&lock_);
    persistence_ = std::move(p);
}

std::shared_ptr<StreamPersistence> StreamTable::takePersistence() {
    LockGuard<TableLock> guard(&lock_);
    return std::move(persistence_);
}

void StreamTable::loadRecovered(long long first, const TableSP& rows) {
    LockGuard<TableLock> guard(&lock_);
    TableSP fresh = data_->getInstance(0);
    std::vector<ConstantSP> whole{rows};
    INDEX added = 0;
    std::string err;
    if (rows->rows() > 0 && !fresh->append(whole, added, err)) throw RuntimeException(err);
    keepKeyCopies();  // the rows held go
    data_ = fresh;
    firstOffset_ = first;
    // Keyed tables know the keys of the rows they hold again.
    if (!keyColumns_.empty()) acceptedRows(*fresh, 0, fresh->rows());
    if (isShared()) noteHeld();
}

void StreamTable::recoverKeys(const StreamPersistence& log, long long from, long long to) {
    if (keyColumns_.empty()) return;
    // A block of the log at a time: the rows are read for their keys only.
    constexpr long long BLOCK = 1 << 20;
    for (long long start = from; start < to; start += BLOCK) {
        const TableSP rows = log.read(start, std::min(to, start + BLOCK));
        if (!rows) continue;
        LockGuard<TableLock> guard(&lock_);
        keepKeyCopies();
        acceptedRows(*rows, 0, rows->rows());
    }
    LockGuard<TableLock> guard(&lock_);
    if (isShared()) noteHeld();
}

}  // namespace krv
