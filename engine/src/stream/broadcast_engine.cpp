// createStreamBroadcastEngine: every output table gets each append.
#include "krv/exceptions.h"
#include "krv/scalar.h"
#include "krv/stream/engines.h"
#include "stream/engine_support.h"

namespace krv {
namespace stream {

const char* const BROADCAST_ENGINE_TYPE = "StreamBroadcastEngine";

namespace {

const std::string FN = "createStreamBroadcastEngine";

class StreamBroadcastEngine : public AbstractStreamEngine {
public:
    StreamBroadcastEngine(const std::string& name, const std::string& user, const TableSP& dummy,
                          std::vector<TableSP> outputs)
        : AbstractStreamEngine(BROADCAST_ENGINE_TYPE, name, user, dummy), outputs_(std::move(outputs)) {}

    // Every output is checked before any is written: the rows are first
    // made in each output's own columns (as its append would take them),
    // and an output that cannot take them refuses the append for all, so a
    // retry writes no output twice. The checked rows are then written.
    void appendMsg(const ConstantSP& msg, int) override {
        TableSP in = messageTable(msg, *this);
        std::vector<TableSP> typed(outputs_.size());
        std::string failed;
        for (size_t i = 0; i < outputs_.size(); ++i) {
            try {
                typed[i] = rowsFor(*outputs_[i], in);
            } catch (const std::exception& e) {
                note(failed, i, e.what());
            }
        }
        if (!failed.empty())
            throw RuntimeException("Stream engine " + getEngineName() + ": outputs refused the rows: " + failed +
                                   " (no output was written).");
        // Rows refused before any output took them are not counted.
        {
            LockGuard<Mutex> guard(&mutex_);
            numRows_ += in->rows();
        }
        bool taken = false;
        for (size_t i = 0; i < outputs_.size(); ++i) {
            try {
                deliver(nullptr, ConstantSP(outputs_[i]), typed[i]);
                taken = true;
            } catch (const std::exception& e) {
                note(failed, i, e.what());
            }
        }
        if (failed.empty()) return;
        if (!taken) {
            // No output took the rows (one that an output engine refused as
            // it computed them, say): the append fails whole, uncounted.
            LockGuard<Mutex> guard(&mutex_);
            numRows_ -= in->rows();
            throw RuntimeException("Stream engine " + getEngineName() + ": outputs refused the rows: " + failed +
                                   " (no output was written).");
        }
        throw RuntimeException("Stream engine " + getEngineName() + ": outputs refused the rows: " + failed);
    }

    void fillStat(StreamEngineStat& stat) const override {
        LockGuard<Mutex> guard(&mutex_);
        stat["numRows"] = new Long(numRows_);
        stat["memoryUsed"] = new Long(static_cast<long long>(outputs_.size()) * 16);
    }

private:
    // The rows to write to the output, once it is known to take them;
    // throws with the output's error text when it cannot. Columns of the
    // output's types, and conversions that take every value (text to text,
    // numbers to DOUBLE), need only the types checked: an append of no rows
    // does that, and the rows go as they are. Any other conversion may
    // refuse a value (out of range): the rows are converted here, as the
    // output's append would, and the converted rows are written.
    static TableSP rowsFor(const Table& output, const TableSP& rows) {
        if (output.isReadOnly()) throw RuntimeException("Can't append to a read-only table.");
        bool same = output.columns() == rows->columns(), safe = same;
        for (INDEX c = 0; safe && c < rows->columns(); ++c) {
            const ConstantSP column = rows->getColumn(c);
            const DATA_TYPE from = column ? column->getType() : DT_VOID, to = output.getColumnType(c);
            if (!column || !column->isVector()) {
                same = safe = false;
            } else if (from != to || rows->getColumnExtraParam(c) != output.getColumnExtraParam(c)) {
                same = false;
                const DATA_CATEGORY fc = column->getCategory();
                safe = (fc == LITERAL && (to == DT_STRING || to == DT_SYMBOL)) ||
                       ((fc == INTEGRAL || fc == FLOATING) && to == DT_DOUBLE);
            }
        }
        if (same) return rows;
        TableSP typed = output.getInstance(0);
        std::vector<ConstantSP> values{safe ? ConstantSP(emptyLike(rows)) : ConstantSP(rows)};
        INDEX inserted = 0;
        std::string err;
        if (typed.isNull() || !typed->append(values, inserted, err)) throw RuntimeException(err);
        return safe ? rows : typed;
    }

    void note(std::string& failed, size_t i, const char* what) const {
        if (!failed.empty()) failed += "; ";
        failed += (outputs_[i]->getName().empty() ? "#" + std::to_string(i) : outputs_[i]->getName()) + ": " + what;
    }

    mutable Mutex mutex_;
    std::vector<TableSP> outputs_;
    long long numRows_ = 0;
};

}  // namespace

ConstantSP createStreamBroadcastEngine(Heap* heap, std::vector<ConstantSP>& args) {
    auto arg = [&](size_t i) { return i < args.size() ? args[i] : ConstantSP(); };
    std::string name = engineNameArg(arg(0), FN);
    TableSP dummy = tableArg(arg(1), FN, "dummyTable");
    std::vector<TableSP> outputs;
    ConstantSP given = arg(2);
    if (!isAbsent(given) && given->isTable()) {
        outputs.push_back(given.staticCast<Table>());
    } else if (!isAbsent(given) && given->isTuple()) {
        for (INDEX i = 0; i < given->size(); ++i) outputs.push_back(tableArg(given->get(i), FN, "each output"));
    }
    if (outputs.empty()) throw RuntimeException(FN + ": outputTables must be a table or a tuple of tables.");
    auto* engine = new StreamBroadcastEngine(name, creatorOf(heap), dummy, std::move(outputs));
    ConstantSP held(engine);
    registerEngine(engine, FN);
    return held;
}

}  // namespace stream
}  // namespace krv
