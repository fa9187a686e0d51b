// streamFilter: rows meeting each filter's condition go to its handler.
#include "krv/dictionary.h"
#include "krv/exceptions.h"
#include "krv/function_def.h"
#include "krv/scalar.h"
#include "krv/stream/engines.h"
#include "krv/vector.h"
#include "stream/engine_support.h"

namespace krv {
namespace stream {

const char* const STREAM_FILTER_ENGINE_TYPE = "StreamFilter";

namespace {

const std::string FN = "streamFilter";

struct Filter {
    ConstantSP condition;  // CODE, or empty for every row
    ConstantSP handler;    // a table or a function
};

std::vector<ConstantSP> conditionsOf(const std::vector<Filter>& filters) {
    std::vector<ConstantSP> conditions;
    for (const Filter& f : filters)
        if (!f.condition.isNull()) conditions.push_back(f.condition);
    return conditions;
}

class StreamFilterEngine : public AbstractStreamEngine {
public:
    StreamFilterEngine(Heap* maker, const std::string& name, const TableSP& dummy, std::vector<Filter> filters)
        : AbstractStreamEngine(STREAM_FILTER_ENGINE_TYPE, name, creatorOf(maker), dummy),
          filters_(std::move(filters)), runner_({}, maker, FN, conditionsOf(filters_)) {}

    void appendMsg(const ConstantSP& msg, int) override {
        refuseNestedAppend(mutex_, *this);
        TableSP in = messageTable(msg, *this);
        // Conditions are evaluated under the lock (in the runner's one
        // session); handlers run after it.
        std::vector<TableSP> parts(filters_.size());
        {
            // May be refused (a cycle of waits, an interrupt) before anything changed.
            LockGuard<GraphMutex> guard(&mutex_);
            for (size_t f = 0; f < filters_.size(); ++f) {
                if (filters_[f].condition.isNull()) {
                    parts[f] = in;
                    continue;
                }
                ConstantSP flags = runner_.evaluate(filters_[f].condition, in);
                std::vector<INDEX> rows;
                if (!flags.isNull() && flags->isScalar()) {
                    if (!flags->isNull() && flags->getBool())
                        for (INDEX r = 0; r < in->rows(); ++r) rows.push_back(r);
                } else if (!flags.isNull() && flags->isVector() && flags->size() == in->rows()) {
                    for (INDEX r = 0; r < in->rows(); ++r)
                        if (!flags->isNull(r) && flags->getBool(r)) rows.push_back(r);
                } else {
                    throw RuntimeException("Stream engine " + getEngineName() + ": the condition " +
                                           filters_[f].condition->getString() + " must give one flag per row.");
                }
                parts[f] = takeRows(in, rows);
            }
            numRows_ += in->rows();
        }
        // A batch no handler took (the first to get rows refused them) is
        // not counted: the append fails whole.
        bool taken = false;
        try {
            for (size_t f = 0; f < filters_.size(); ++f) {
                if (parts[f]->rows() == 0) continue;
                deliver(nullptr, filters_[f].handler, parts[f]);
                taken = true;
            }
        } catch (...) {
            if (!taken) underLockIfItComes(mutex_, [&] { numRows_ -= in->rows(); });
            throw;
        }
    }

    void fillStat(StreamEngineStat& stat) const override {
        LockGuard<GraphMutex> guard(&mutex_);
        stat["numRows"] = new Long(numRows_);
        std::string text;
        for (size_t f = 0; f < filters_.size(); ++f) {
            if (f) text += ", ";
            text += filters_[f].condition.isNull() ? std::string() : filters_[f].condition->getString();
        }
        stat["filters"] = new String(text);
    }

private:
    // Held while the conditions run (they may call script functions that
    // wait for tables) and by the statistics: a wait for it is in the graph
    // of waits (see GraphMutex).
    mutable GraphMutex mutex_;
    std::vector<Filter> filters_;
    MetricRunner runner_;
    long long numRows_ = 0;
};

Filter readFilter(const ConstantSP& value) {
    if (value.isNull() || value->getForm() != DF_DICTIONARY)
        throw RuntimeException(FN + ": each filter must be a dictionary with a condition and a handler.");
    Filter f;
    ConstantSP condition = value->getMember(new String("condition"));
    if (!isAbsent(condition)) {
        if (condition->getType() != DT_CODE) throw RuntimeException(FN + ": a filter's condition must be metacode.");
        f.condition = condition;
    }
    f.handler = value->getMember(new String("handler"));
    bool isFunction = !isAbsent(f.handler) && dynamic_cast<FunctionDef*>(f.handler.get()) != nullptr;
    if (isAbsent(f.handler) || !(f.handler->isTable() || isFunction))
        throw RuntimeException(FN + ": a filter's handler must be a table or a function.");
    return f;
}

}  // namespace

ConstantSP streamFilter(Heap* heap, std::vector<ConstantSP>& args) {
    auto arg = [&](size_t i) { return i < args.size() ? args[i] : ConstantSP(); };
    std::string name = engineNameArg(arg(0), FN);
    TableSP dummy = tableArg(arg(1), FN, "dummyTable");
    std::vector<Filter> filters;
    ConstantSP given = arg(2);
    if (!isAbsent(given) && given->isTuple()) {
        for (INDEX i = 0; i < given->size(); ++i) filters.push_back(readFilter(given->get(i)));
    } else {
        filters.push_back(readFilter(given));
    }
    auto* engine = new StreamFilterEngine(heap, name, dummy, std::move(filters));
    ConstantSP held(engine);
    registerEngine(engine, FN);
    return held;
}

}  // namespace stream
}  // namespace krv
