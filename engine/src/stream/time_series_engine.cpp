// createTimeSeriesEngine: per-key windows over a time column, aggregated by
// the interpreter when they close.
#include <algorithm>
#include <atomic>
#include <climits>
#include <iterator>
#include <vector>

#include "core/int_math.h"
#include "krv/exceptions.h"
#include "krv/memory_budget.h"
#include "krv/scalar.h"
#include "krv/set.h"
#include "krv/stream/engines.h"
#include "krv/util.h"
#include "lib/key_arrays.h"
#include "stream/engine_support.h"

namespace krv {
namespace stream {

const char* const TIME_SERIES_ENGINE_TYPE = "TimeSeriesEngine";

namespace {

const std::string FN = "createTimeSeriesEngine";

class TimeSeriesEngine : public AbstractStreamEngine {
public:
    TimeSeriesEngine(Heap* maker, const std::string& name, const TableSP& dummy, long long windowSize,
                     long long step, std::vector<ConstantSP> metrics, TableSP output, int timeColumn,
                     std::vector<int> keyColumns, long long garbageSize)
        : AbstractStreamEngine(TIME_SERIES_ENGINE_TYPE, name, creatorOf(maker), dummy),
          windowSize_(windowSize), step_(step), runner_(std::move(metrics), maker, FN), output_(std::move(output)),
          timeColumn_(timeColumn), keyColumns_(std::move(keyColumns)), garbageSize_(garbageSize),
          buffer_(emptyLike(dummy)) {}

    void appendMsg(const ConstantSP& msg, int) override {
        refuseNestedAppend(mutex_, *this);
        TableSP in = messageTable(msg, *this);
        // Written after the lock, in the order computed; refused outputs
        // fail the append whole (the batch is taken back).
        computeRowsThenWrite(
            mutex_, last_, turns_, output_, [&](RowBuffer& out) { process(in, out); }, [&] { takeBack(); });
    }

    void fillStat(StreamEngineStat& stat) const override {
        LockGuard<GraphMutex> guard(&mutex_);
        stat["windowTime"] = new String(std::to_string(windowSize_));
        stat["step"] = new Long(step_);
        stat["useSystemTime"] = new Bool(false);
        long long started = 0;  // a group of a refused batch's new key only is none
        for (const Group& g : groups_) started += g.started;
        stat["numGroups"] = new Long(started);
        stat["numRows"] = new Long(numRows_);
        stat["numLateRows"] = new Long(numLateRows_);
        stat["numMetrics"] = new Long(static_cast<long long>(runner_.size()));
        stat["metrics"] = new String(metricsText(runner_.metrics()));
        stat["garbageSize"] = new Long(garbageSize_);
        stat["memoryUsed"] = new Long(tableBytes(buffer_) + static_cast<long long>(groups_.size()) * 96);
    }

    // The rows kept for open windows and the groups.
    long long heldEstimate() const override {
        if (isDropped()) return 0;
        return estimateWithoutWaiting(mutex_, lastEstimate_, [&] {
            long long bytes = static_cast<long long>(groups_.size()) * 96;
            for (INDEX c = 0; c < buffer_->columns(); ++c) bytes += columnBytesEstimate(*buffer_->getColumn(c));
            return bytes;
        });
    }

private:
    // Windows end at the multiples of the step and hold the rows of
    // [end - windowSize, end). A key's windows that end at or before the
    // latest time of its rows are closed: the row that reaches or passes a
    // window's end closes it, and its output is written then. A row earlier
    // than its key's latest time (a late row) still counts in the windows it
    // belongs to that are open; one whose windows have all closed is dropped
    // (numLateRows). So a key's outputs come in the order of their window ends.
    struct Group {
        std::vector<INDEX> pending;  // buffer positions of the rows open windows hold
        std::vector<ConstantSP> keys;
        long long closedTo = LLONG_MIN;  // the last closed window end (its latest time floored to the step)
        long long latest = LLONG_MIN;    // the latest time of its rows
        bool started = false;
        long long batch = -1;  // the last batch that changed the group, and its undo entry
        size_t undoAt = 0;
    };

    // What a batch changed in a group, to be put back when the batch is
    // refused (a metric fails): the rows it added to the group's pending
    // ones, and those it pruned, copied before the first prune.
    struct GroupUndo {
        size_t group = 0;
        long long closedTo = LLONG_MIN;
        long long latest = LLONG_MIN;
        size_t pendingSize = 0;
        bool started = false;
        bool copied = false;
        std::vector<INDEX> pending;
    };

    long long timeAt(INDEX pos) const { return buffer_->getColumn(timeColumn_)->getLong(pos); }

    // A batch is taken whole or not at all: when a metric fails on a window
    // it closes, the groups, the buffer and the counts are put back as they
    // were, and no output of the batch is written.
    // The buffer is compacted as the next batch starts, so that the last
    // batch can still be taken back (see takeBack).
    void process(const TableSP& in, RowBuffer& out) {
        compact();
        first_ = buffer_->rows();
        std::vector<ConstantSP> values{ConstantSP(in)};
        INDEX inserted = 0;
        std::string err;
        if (!buffer_->append(values, inserted, err)) throw RuntimeException(err);
        rowsBefore_ = numRows_;
        lateBefore_ = numLateRows_;
        slotsBefore_ = groupSlots_.mark();
        groupsBefore_ = lib::markOf(groups_);
        ++batch_;
        undoUsed_ = 0;
        try {
            numRows_ += buffer_->rows() - first_;
            take(first_, out);
        } catch (...) {
            takeBack();
            throw;
        }
    }

    // Puts back what the last batch changed (one refused, or one whose
    // outputs were refused).
    void takeBack() {
        undo(first_);
        numRows_ = rowsBefore_;
        numLateRows_ = lateBefore_;
        forgetNewKeys(slotsBefore_, groupsBefore_);
    }

    void take(INDEX first, RowBuffer& out) {
        ConstantSP timeCol = buffer_->getColumn(timeColumn_);
        std::vector<ConstantSP> keyCols;
        for (int k : keyColumns_) keyCols.push_back(buffer_->getColumn(k));
        detail::KeyStore::Key key;
        for (INDEX r = first; r < buffer_->rows(); ++r) {
            if (timeCol->isNull(r)) continue;
            long long t = timeCol->getLong(r);
            if (keyCols.empty()) key.text.clear(); else key.text = groupKey(keyCols, r);
            Group& g = groupOf(key);
            touch(g);
            if (!g.started) {
                g.started = true;
                for (const ConstantSP& c : keyCols) g.keys.push_back(c->get(r));
            }
            const long long end = floorDiv(t, step_) * step_;  // the latest end at or before t
            if (g.closedTo == LLONG_MIN || end > g.closedTo) {
                GroupUndo& u = undo_[g.undoAt];
                if (!u.copied) {  // the pending rows as the batch found them, before a prune
                    u.pending.assign(g.pending.begin(), g.pending.begin() + static_cast<std::ptrdiff_t>(u.pendingSize));
                    u.copied = true;
                }
                closeUpTo(g, end, out);
                g.closedTo = end;
            }
            // The first open window is the one ending at closedTo + step; a
            // row before its start is in no open window. Such a row is late
            // when it is in a window at all (the first one ending after it,
            // which then closed before it came), or when it falls between
            // windows (a window shorter than the step) and the window after
            // that gap has closed too; one in the gap before an open window
            // is in no window, as a row on time there is.
            g.latest = std::max(g.latest, t);
            if (t < g.closedTo + step_ - windowSize_) {
                if (t >= end + step_ - windowSize_ || end + step_ <= g.closedTo) ++numLateRows_;
                continue;
            }
            g.pending.push_back(r);
        }
    }

    // The first change of a group in this batch saves what undo needs.
    void touch(Group& g) {
        if (g.batch == batch_) return;
        g.batch = batch_;
        if (undoUsed_ == undo_.size()) undo_.emplace_back();
        GroupUndo& u = undo_[undoUsed_];
        g.undoAt = undoUsed_++;
        u.group = static_cast<size_t>(&g - groups_.data());
        u.closedTo = g.closedTo;
        u.latest = g.latest;
        u.pendingSize = g.pending.size();
        u.started = g.started;
        u.copied = false;
    }

    // Puts back what the batch changed, and takes its rows out of the buffer.
    void undo(INDEX first) {
        for (size_t i = undoUsed_; i-- > 0;) {
            GroupUndo& u = undo_[i];
            Group& g = groups_[u.group];
            g.closedTo = u.closedTo;
            g.latest = u.latest;
            if (u.copied) g.pending.swap(u.pending);
            else g.pending.resize(u.pendingSize);
            if (!u.started) {
                g.started = false;
                g.keys.clear();
            }
            g.batch = -1;
        }
        undoUsed_ = 0;
        std::vector<INDEX> kept(static_cast<size_t>(first));
        for (INDEX i = 0; i < first; ++i) kept[static_cast<size_t>(i)] = i;
        TableSP fresh = emptyLike(getDummyTable());
        std::vector<ConstantSP> values{ConstantSP(takeRows(buffer_, kept))};
        INDEX inserted = 0;
        std::string err;
        if (fresh->append(values, inserted, err)) buffer_ = fresh;
    }

    // After a refused batch: the keys it brought are forgotten, and the
    // groups, their slots and the undo's entries let go of what they took.
    void forgetNewKeys(const detail::KeyStore::Mark& slots, const lib::ArrayMark& groups) {
        // Moving the groups to a smaller block may not be refused by a budget
        // that just refused the batch; failing, the memory is only kept.
        MemoryBudgetGrace grace;
        try {
            std::vector<GroupUndo>().swap(undo_);
            if (groups_.size() == groups.size) return;
            // The groups' block first, then the slots (all or nothing): the
            // groups and the slots stay one for one whatever fails.
            std::vector<Group> kept;
            kept.reserve(groups.room);
            groupSlots_.takeBack(slots);
            groups_.erase(groups_.begin() + static_cast<std::ptrdiff_t>(groups.size), groups_.end());
            kept.insert(kept.end(), std::make_move_iterator(groups_.begin()), std::make_move_iterator(groups_.end()));
            groups_.swap(kept);
        } catch (const std::bad_alloc&) {
        }
    }

    // The group of a key, made when new. Groups live in a flat array at the
    // slots of their keys: a new key costs the same however many there are.
    Group& groupOf(detail::KeyStore::Key& key) {
        const INDEX slot = groupSlots_.findText(key.text);
        if (slot >= 0) return groups_[static_cast<size_t>(slot)];
        bool added;
        groups_.emplace_back();
        groupSlots_.insert(std::move(key), added);
        return groups_.back();
    }

    // Outputs the group's open windows that end at or before `last` and hold
    // rows, in the order of their ends, then keeps only the rows the windows
    // after `last` hold.
    void closeUpTo(Group& g, long long last, RowBuffer& out) {
        while (!g.pending.empty()) {
            long long minTime = LLONG_MAX;
            for (INDEX p : g.pending) minTime = std::min(minTime, timeAt(p));
            long long e = (floorDiv(minTime, step_) + 1) * step_;  // first end after the oldest row
            if (g.closedTo != LLONG_MIN && e <= g.closedTo) e = g.closedTo + step_;
            if (e > last) break;
            std::vector<INDEX> rows;
            for (INDEX p : g.pending) {
                long long pt = timeAt(p);
                if (pt >= e - windowSize_ && pt < e) rows.push_back(p);
            }
            if (!rows.empty()) {
                std::vector<ConstantSP> row;
                ConstantSP end = Util::createConstant(output_->getColumnType(0));
                end->setLong(e);
                row.push_back(end);
                for (const ConstantSP& k : g.keys) row.push_back(k);
                for (ConstantSP& v : runner_.aggregate(takeRows(buffer_, rows), getEngineName())) row.push_back(v);
                out.add(std::move(row));
            }
            g.closedTo = e;
            keepFrom(g, e + step_ - windowSize_);
        }
        // Rows no window after `last` holds.
        keepFrom(g, last + step_ - windowSize_);
    }

    void keepFrom(Group& g, long long from) {
        size_t kept = 0;
        for (INDEX p : g.pending)
            if (timeAt(p) >= from) g.pending[kept++] = p;
        g.pending.resize(kept);
    }

    // Drops buffered rows no group needs once garbageSize rows are buffered,
    // and again once the rows have doubled since: while the groups still
    // need most rows (many keys, each with an open window), a compaction
    // per append would copy the whole buffer each time.
    void compact() {
        if (buffer_->rows() < std::max(garbageSize_, compactAt_)) return;
        std::vector<INDEX> keep;
        for (const Group& g : groups_) keep.insert(keep.end(), g.pending.begin(), g.pending.end());
        std::sort(keep.begin(), keep.end());
        // Old buffer position to new, for the positions kept.
        std::vector<INDEX> moved(static_cast<size_t>(buffer_->rows()), -1);
        for (size_t i = 0; i < keep.size(); ++i) moved[static_cast<size_t>(keep[i])] = static_cast<INDEX>(i);
        TableSP fresh = emptyLike(getDummyTable());
        TableSP rows = takeRows(buffer_, keep);
        std::vector<ConstantSP> values{ConstantSP(rows)};
        INDEX inserted = 0;
        std::string err;
        if (!fresh->append(values, inserted, err)) throw RuntimeException(err);
        buffer_ = fresh;
        compactAt_ = 2 * static_cast<long long>(keep.size());
        for (Group& g : groups_)
            for (INDEX& p : g.pending) p = moved[static_cast<size_t>(p)];
    }

    // Held while an append computes (its metrics may call script functions
    // that wait for tables) and by the statistics: a wait for it is in the
    // graph of waits (see GraphMutex).
    mutable GraphMutex mutex_;
    mutable std::atomic<long long> lastEstimate_{0};
    OutputTurns turns_;
    long long windowSize_;
    long long step_;
    MetricRunner runner_;
    TableSP output_;
    int timeColumn_;
    std::vector<int> keyColumns_;
    long long garbageSize_;
    long long compactAt_ = 0;  // rows kept by the last compaction, doubled
    TableSP buffer_;
    // The groups in order of first arrival, at the slots of their keys.
    detail::KeyStore groupSlots_{DT_STRING, 0, false};
    std::vector<Group> groups_;
    long long batch_ = 0;        // batches processed, to stamp the groups they change
    std::vector<GroupUndo> undo_;  // the undo of the last batch (its first undoUsed_ entries)
    size_t undoUsed_ = 0;
    // The last batch: its first row in the buffer and the counts before it.
    LastBatch last_;
    INDEX first_ = 0;
    long long rowsBefore_ = 0;
    long long lateBefore_ = 0;
    // The keys and groups before it: the keys it brought come after.
    detail::KeyStore::Mark slotsBefore_;
    lib::ArrayMark groupsBefore_;
    long long numRows_ = 0;      // every row taken
    long long numLateRows_ = 0;  // late rows dropped: their windows had closed
};

}  // namespace

ConstantSP createTimeSeriesEngine(Heap* heap, std::vector<ConstantSP>& args) {
    auto arg = [&](size_t i) { return i < args.size() ? args[i] : ConstantSP(); };
    std::string name = engineNameArg(arg(0), FN);
    long long windowSize = positiveArg(arg(1), FN, "windowSize");
    long long step = positiveArg(arg(2), FN, "step");
    std::vector<ConstantSP> metrics = metricsArg(arg(3), FN);
    TableSP dummy = tableArg(arg(4), FN, "dummyTable");
    TableSP output = tableArg(arg(5), FN, "outputTable");
    std::vector<std::string> timeName = columnsArg(arg(6), dummy, FN, "timeColumn");
    if (timeName.size() != 1) throw RuntimeException(FN + ": timeColumn must be one column.");
    int timeColumn = dummy->getColumnIndex(timeName[0]);
    DATA_CATEGORY timeCategory = Util::createConstant(dummy->getColumnType(timeColumn))->getCategory();
    if (timeCategory != TEMPORAL && timeCategory != INTEGRAL)
        throw RuntimeException(FN + ": timeColumn must be a temporal or integral column.");
    ConstantSP useSystemTime = arg(7);
    if (!isAbsent(useSystemTime) && useSystemTime->isScalar() && !useSystemTime->isNull() && useSystemTime->getBool())
        throw RuntimeException(FN + ": useSystemTime=true is not supported by this engine.");
    std::vector<int> keyColumns;
    if (!isAbsent(arg(8)))
        for (const std::string& k : columnsArg(arg(8), dummy, FN, "keyColumn"))
            keyColumns.push_back(dummy->getColumnIndex(k));
    long long garbageSize = isAbsent(arg(9)) ? 50000 : positiveArg(arg(9), FN, "garbageSize");
    INDEX expected = static_cast<INDEX>(1 + keyColumns.size() + metrics.size());
    if (output->columns() != expected)
        throw RuntimeException(FN + ": the output table must have " + std::to_string(expected) +
                               " columns (the window end, the keys and the metrics).");
    auto* engine = new TimeSeriesEngine(heap, name, dummy, windowSize, step, std::move(metrics), output,
                                        timeColumn, std::move(keyColumns), garbageSize);
    ConstantSP held(engine);
    registerEngine(engine, FN);
    return held;
}

}  // namespace stream
}  // namespace krv
