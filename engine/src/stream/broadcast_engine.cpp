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

    // Each output is tried; those that refuse are named in one error, the
    // others keep the rows.
    void appendMsg(const ConstantSP& msg, int) override {
        TableSP in = messageTable(msg, *this);
        {
            LockGuard<Mutex> guard(&mutex_);
            numRows_ += in->rows();
        }
        std::string failed;
        for (size_t i = 0; i < outputs_.size(); ++i) {
            try {
                deliver(nullptr, ConstantSP(outputs_[i]), in);
            } catch (const std::exception& e) {
                if (!failed.empty()) failed += "; ";
                std::string label = outputs_[i]->getName().empty() ? "#" + std::to_string(i) : outputs_[i]->getName();
                failed += label + ": " + e.what();
            }
        }
        if (!failed.empty())
            throw RuntimeException("Stream engine " + getEngineName() + ": outputs refused the rows: " + failed);
    }

    void fillStat(StreamEngineStat& stat) const override {
        LockGuard<Mutex> guard(&mutex_);
        stat["numRows"] = new Long(numRows_);
        stat["memoryUsed"] = new Long(static_cast<long long>(outputs_.size()) * 16);
    }

private:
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
