// createCrossSectionalEngine: the latest row per key, aggregated on triggers.
#include <atomic>

#include "krv/exceptions.h"
#include "krv/memory_budget.h"
#include "krv/set.h"
#include "krv/stream/engines.h"
#include "krv/temporal.h"
#include "krv/util.h"
#include "krv/vector.h"
#include "lib/key_arrays.h"
#include "stream/engine_support.h"

namespace krv {
namespace stream {

const char* const CROSS_SECTIONAL_ENGINE_TYPE = "CrossSectionalEngine";

namespace {

const std::string FN = "createCrossSectionalEngine";

enum class Trigger { PerBatch, PerRow, KeyCount };

class CrossSectionalEngine : public AbstractStreamEngine {
public:
    CrossSectionalEngine(Heap* maker, const std::string& name, const TableSP& dummy,
                         std::vector<ConstantSP> metrics, TableSP output, std::vector<int> keyColumns,
                         std::string pattern, Trigger trigger, long long interval)
        : AbstractStreamEngine(CROSS_SECTIONAL_ENGINE_TYPE, name, creatorOf(maker), dummy),
          runner_(std::move(metrics), maker, FN), output_(std::move(output)), keyColumns_(std::move(keyColumns)),
          pattern_(std::move(pattern)), trigger_(trigger), interval_(interval), latest_(emptyLike(dummy)) {}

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
        stat["numRows"] = new Long(numRows_);
        stat["numMetrics"] = new Long(static_cast<long long>(runner_.size()));
        stat["metrics"] = new String(metricsText(runner_.metrics()));
        stat["triggeringPattern"] = new String(pattern_);
        if (trigger_ == Trigger::KeyCount) stat["triggeringInterval"] = new Long(interval_);
        stat["memoryUsed"] = new Long(tableBytes(latest_) + static_cast<long long>(slots_.memoryBytes()));
    }

    // The latest row of each key and the key's slot.
    long long heldEstimate() const override {
        if (isDropped()) return 0;
        return estimateWithoutWaiting(mutex_, lastEstimate_, [&] {
            long long bytes = static_cast<long long>(slots_.memoryBytes() + updatedFlags_.capacity());
            for (INDEX c = 0; c < latest_->columns(); ++c) bytes += columnBytesEstimate(*latest_->getColumn(c));
            return bytes;
        });
    }

private:
    // A batch is taken whole or not at all: when a metric fails on one of
    // its triggers, the latest rows, the keys it added, the keys updated
    // since the last trigger and the count are put back, and none of its
    // outputs is written.
    void process(const TableSP& in, RowBuffer& out) {
        rowsBefore_ = latest_->rows();
        numRowsBefore_ = numRows_;
        updatedBefore_ = updated_;
        slotsBefore_ = slots_.mark();
        rowOfBefore_ = lib::markOf(rowOf_);
        flagsBefore_ = lib::markOf(updatedFlags_);
        savedInBefore_ = lib::markOf(savedIn_);
        changed_.clear();
        added_.clear();
        copy_.clear();
        ++batch_;
        // No more keys than rows: a copy of the latest rows costs less than
        // saving each row the batch overwrites (the bench of this engine
        // showed the per-row saves' cost), and stands for all of them.
        if (rowsBefore_ <= in->rows()) {
            for (INDEX c = 0; c < latest_->columns(); ++c) copy_.push_back(latest_->getColumn(c)->getValue());
            savedIn_.assign(savedIn_.size(), batch_);
        }
        try {
            take(in, out);
        } catch (...) {
            takeBack();
            throw;
        }
    }

    // Puts back what the last batch changed (one refused, or one whose
    // outputs were refused).
    void takeBack() {
        if (!copy_.empty()) {
            std::vector<std::string> names;
            for (INDEX c = 0; c < latest_->columns(); ++c) names.push_back(latest_->getColumnName(c));
            latest_ = Util::createTable(names, copy_);
            copy_.clear();
        }
        for (auto& row : changed_)
            for (INDEX c = 0; c < latest_->columns(); ++c) latest_->getColumn(c)->set(row.first, row.second[c]);
        changed_.clear();
        for (INDEX slot : added_) rowOf_[static_cast<size_t>(slot)] = -1;
        added_.clear();
        for (INDEX c = 0; c < latest_->columns(); ++c) {
            ConstantSP column = latest_->getColumn(c);
            static_cast<Vector*>(column.get())->resize(rowsBefore_);
        }
        for (INDEX slot : updated_) updatedFlags_[static_cast<size_t>(slot)] = 0;
        updated_ = updatedBefore_;
        for (INDEX slot : updated_) updatedFlags_[static_cast<size_t>(slot)] = 1;
        numRows_ = numRowsBefore_;
        // The keys the batch brought are forgotten, their slots and arrays as
        // they were. Moving an array to a smaller block may not be refused by
        // a budget that just refused the batch; failing, the memory is only
        // kept.
        if (slots_.slotCount() != slotsBefore_.slots) {
            MemoryBudgetGrace grace;
            try {
                slots_.takeBack(slotsBefore_);
                lib::cutTo(rowOf_, rowOfBefore_);
                lib::cutTo(updatedFlags_, flagsBefore_);
                lib::cutTo(savedIn_, savedInBefore_);
            } catch (const std::bad_alloc&) {
            }
        }
    }

    void take(const TableSP& in, RowBuffer& out) {
        std::vector<ConstantSP> keyCols;
        for (int k : keyColumns_) keyCols.push_back(in->getColumn(k));
        detail::KeyStore::Key key;
        for (INDEX r = 0; r < in->rows(); ++r) {
            key.text = groupKey(keyCols, r);
            INDEX slot = slots_.findText(key.text);
            if (slot < 0) {
                bool added;
                slot = slots_.insert(std::move(key), added);
                rowOf_.push_back(-1);
                updatedFlags_.push_back(0);
                savedIn_.push_back(0);
            }
            INDEX& row = rowOf_[static_cast<size_t>(slot)];
            if (row < 0) {
                std::vector<ConstantSP> values{takeRows(in, {r})};
                INDEX inserted = 0;
                std::string err;
                if (!latest_->append(values, inserted, err)) throw RuntimeException(err);
                row = latest_->rows() - 1;
                added_.push_back(slot);
            } else {
                if (savedIn_[static_cast<size_t>(slot)] != batch_) {  // the row as the batch found it
                    savedIn_[static_cast<size_t>(slot)] = batch_;
                    std::vector<ConstantSP> old;
                    for (INDEX c = 0; c < latest_->columns(); ++c) old.push_back(latest_->getColumn(c)->get(row));
                    changed_.emplace_back(row, std::move(old));
                }
                for (INDEX c = 0; c < latest_->columns(); ++c)
                    if (!latest_->getColumn(c)->set(row, in->getColumn(c)->get(r)))
                        throw RuntimeException("Stream engine " + getEngineName() + " cannot keep the row.");
            }
            ++numRows_;
            if (trigger_ == Trigger::PerRow) {
                fire(out);
            } else if (trigger_ == Trigger::KeyCount) {
                char& flag = updatedFlags_[static_cast<size_t>(slot)];
                if (!flag) {
                    flag = 1;
                    updated_.push_back(slot);
                }
                if (static_cast<long long>(updated_.size()) >= interval_) fire(out);
            }
        }
        if (trigger_ == Trigger::PerBatch && in->rows() > 0) fire(out);
    }

    void fire(RowBuffer& out) {
        for (INDEX slot : updated_) updatedFlags_[static_cast<size_t>(slot)] = 0;
        updated_.clear();
        std::vector<ConstantSP> row;
        row.push_back(new Timestamp(Util::getEpochTime()));
        for (ConstantSP& v : runner_.aggregate(latest_, getEngineName())) row.push_back(v);
        out.add(std::move(row));
    }

    // Held while an append computes (its metrics may call script functions
    // that wait for tables) and by the statistics: a wait for it is in the
    // graph of waits (see GraphMutex).
    mutable GraphMutex mutex_;
    mutable std::atomic<long long> lastEstimate_{0};
    OutputTurns turns_;
    MetricRunner runner_;
    TableSP output_;
    std::vector<int> keyColumns_;
    std::string pattern_;
    Trigger trigger_;
    long long interval_;
    TableSP latest_;  // one row per key, in order of first arrival
    // The slot of each key, and its row of latest_ (-1: none, its only rows
    // were in a refused batch).
    detail::KeyStore slots_{DT_STRING, 0, false};
    std::vector<INDEX> rowOf_;
    // The undo of the batch under way: rows it overwrote (each once, as
    // they were) and the slots it gave a row; per slot, the batch that saved it.
    std::vector<std::pair<INDEX, std::vector<ConstantSP>>> changed_;
    std::vector<INDEX> added_;
    std::vector<long long> savedIn_;
    long long batch_ = 0;
    // The rest of the last batch's undo: the latest rows as it found them
    // (when it had no fewer rows than keys), the counts and the keys updated
    // before it.
    std::vector<ConstantSP> copy_;
    INDEX rowsBefore_ = 0;
    long long numRowsBefore_ = 0;
    std::vector<INDEX> updatedBefore_;
    // The keys and per-key arrays as they were before it: the keys it
    // brought come after.
    detail::KeyStore::Mark slotsBefore_;
    lib::ArrayMark rowOfBefore_, flagsBefore_, savedInBefore_;
    LastBatch last_;
    // The slots of the keys updated since the last trigger, and a flag per slot.
    std::vector<INDEX> updated_;
    std::vector<char> updatedFlags_;
    long long numRows_ = 0;
};

}  // namespace

ConstantSP createCrossSectionalEngine(Heap* heap, std::vector<ConstantSP>& args) {
    auto arg = [&](size_t i) { return i < args.size() ? args[i] : ConstantSP(); };
    std::string name = engineNameArg(arg(0), FN);
    std::vector<ConstantSP> metrics = metricsArg(arg(1), FN);
    TableSP dummy = tableArg(arg(2), FN, "dummyTable");
    TableSP output = tableArg(arg(3), FN, "outputTable");
    std::vector<int> keyColumns;
    for (const std::string& k : columnsArg(arg(4), dummy, FN, "keyColumn"))
        keyColumns.push_back(dummy->getColumnIndex(k));
    std::string pattern = "perBatch";
    if (!isAbsent(arg(5))) {
        if (!arg(5)->isScalar() || arg(5)->getCategory() != LITERAL)
            throw RuntimeException(FN + ": triggeringPattern must be a string.");
        pattern = arg(5)->getString();
    }
    Trigger trigger;
    long long interval = 0;
    if (pattern == "perBatch") {
        trigger = Trigger::PerBatch;
    } else if (pattern == "perRow") {
        trigger = Trigger::PerRow;
    } else if (pattern == "keyCount") {
        trigger = Trigger::KeyCount;
        interval = positiveArg(arg(6), FN, "triggeringInterval");
    } else if (pattern == "interval" || pattern == "dataInterval") {
        throw RuntimeException(FN + ": triggeringPattern '" + pattern + "' is not supported by this engine.");
    } else {
        throw RuntimeException(FN + ": triggeringPattern must be 'perBatch', 'perRow' or 'keyCount'.");
    }
    INDEX expected = static_cast<INDEX>(1 + metrics.size());
    if (output->columns() != expected)
        throw RuntimeException(FN + ": the output table must have " + std::to_string(expected) +
                               " columns (the time and the metrics).");
    auto* engine = new CrossSectionalEngine(heap, name, dummy, std::move(metrics), output,
                                            std::move(keyColumns), pattern, trigger, interval);
    ConstantSP held(engine);
    registerEngine(engine, FN);
    return held;
}

}  // namespace stream
}  // namespace krv
