// Indicator engines: the re-run of initialize on the first append that turns
// the recorded subscriptions into engines, the indicators of engines with a
// strategy callback object, and the check of a real-time indicator table.
#include "callbacks/UserPolicy.h"
#include "engine/BacktestEngine.h"
#include "engine/BacktestEngineRules.h"
#include "krv/exceptions.h"
#include "krv/output.h"
#include "krv/scalar.h"
#include "krv/session.h"
#include "util/BacktestUtilTables.h"

namespace krv {
namespace BacktestPlugin {

namespace {

bool isEmptyJIT(const FunctionDefSP& function) { return dynamic_cast<JITEmptyFunctionDef*>(function.get()) != nullptr; }

// An indicator slot of a callback object that a subscription has filled.
bool holdsIndicator(const std::shared_ptr<Indicator>& slot) {
    return slot && (slot->engine || slot->computation.subscribed || !slot->name.empty() || !slot->kind.empty());
}

// Puts the session's output back and ends the re-run state, on every path.
class ResubscribeScope {
public:
    ResubscribeScope(Heap* heap, IndicatorInfo& info, const TableSP& quotationTable) : info_(info) {
        session_ = heap ? heap->getSession() : nullptr;
        if (session_) {
            saved_ = session_->getOutput();
            session_->setOutput(OutputSP(new DummyOutput()));
        }
        info_.resubscribing = true;
        info_.quotationTable = quotationTable;
    }
    ~ResubscribeScope() {
        info_.resubscribing = false;
        info_.quotationTable = TableSP();
        if (session_) session_->setOutput(saved_);
    }
    ResubscribeScope(const ResubscribeScope&) = delete;
    ResubscribeScope& operator=(const ResubscribeScope&) = delete;

private:
    IndicatorInfo& info_;
    Session* session_ = nullptr;
    OutputSP saved_;
};

}  // namespace

void BacktestEngine::initAgainToSubIndicator(Heap* heap, const TableSP& quotationTable) {
    if (!indicatorInfo().resubscribePending) return;
    indicatorInfo().resubscribePending = false;
    indicatorInfo().subArgs.clear();
    ResubscribeScope scope(heap, indicatorInfo(), quotationTable);
    if (rules().initializesStrategyObject && policy()) {
        policy()->initialize(heap);
    } else if (!config_.isJIT) {
        if (callbacks().functions().initialize && !isEmptyJIT(callbacks().functions().initialize)) {
            std::vector<ConstantSP> args{callbacks().contextDict()};
            callbacks().functions().initialize->call(heap, args);
        }
    } else if (jit().context().initialize) {
        Vortan::VortanValue result;
        Vortan::VortanValue args[1] = {jit().contextArg()};
        jit().context().initialize(reinterpret_cast<char*>(&result), heap, reinterpret_cast<char*>(args), 1);
    }
}

void BacktestEngine::createIndicator(Heap* heap, const std::string& quote, const ConstantSP& metricDict,
                                     TableSP dummyTable, TableSP realtimeTable) {
    const IndicatorType type = indicatorTypeOf(quote);
    if (!policy()) throw RuntimeException("[PLUGIN::BACKTEST] indicator " + quote + " needs a strategy object");
    const std::shared_ptr<Indicator>& slot =
        type == SNAPSHOT_INDICATOR ? policy()->snapshotIndicator : policy()->barIndicator;
    if (holdsIndicator(slot)) {
        throw RuntimeException("[PLUGIN::BACKTEST] indicator " + quote + " is already subscribed");
    }
    DictionarySP dict(static_cast<Dictionary*>(metricDict.get()));
    if (!config_.enableIndicatorOptimize) {
        FunctionDefSP create = getFunctionDef(heap, "createReactiveStateEngine");
        TableSP output = prepareIndicatorOutput(heap, dict);
        const std::string engineName = name_ + "_reactiveState_" + quote;
        std::vector<ConstantSP> args{new String(engineName), dict->values(), dummyTable, output,
                                     new String("symbol"),   new Void(),     new Void(),  new Void(),
                                     new Bool(true)};
        ConstantSP handle;
        if (!isEmptyJIT(create)) handle = create->call(heap, args);
        policy()->setIndicator(handle, output, IndicatorComputation(), type, engineName, realtimeTable, quote);
    } else {
        IndicatorComputation computation;
        computation.subscribed = true;
        computation.indicators = dict;
        computation.timeColumn = isBar(config_.dataType) ? "tradeTime" : "timestamp";
        computation.isJIT = config_.isJIT;
        setIndicatorWindowSize(indicatorInfo().windowSize, computation);
        policy()->setIndicator(ConstantSP(), TableSP(), computation, type, std::string(), realtimeTable, quote);
    }
    ledger().status().numIndicators += dict->size();
}

void BacktestEngine::checkIndicatorRealtimeTable(Heap* heap, TableSP realtimeTable, IndicatorEngine& record,
                                                 const std::string& quote) {
    if (!realtimeTable || realtimeTable->isNull()) return;
    if (record.outputTable) {
        checkRealtimeTableSchema(realtimeTable, record.outputTable, quote, false);
        return;
    }
    for (const SubIndicatorArg& arg : indicatorInfo().subArgs) {
        if (arg.kind != quote) continue;
        DictionarySP copy(static_cast<Dictionary*>(arg.metricDict->getValue().get()));
        checkRealtimeTableSchema(realtimeTable, prepareIndicatorOutput(heap, copy), quote, false);
        return;
    }
}

}  // namespace BacktestPlugin
}  // namespace krv
