// Indicator subscriptions of the stock engine: each recorded subscription
// becomes a batch computation or a reactive state engine.
#include "Stock/StockEngine.h"
#include "jit/JitBridge.h"
#include "krv/exceptions.h"
#include "krv/scalar.h"
#include "krv/util.h"
#include "util/Schema.h"

namespace krv {
namespace BacktestPlugin {

namespace {

// Gives a table with the layout's column names and types but zero rows and zero capacity, so it
// serves as a schema and carries no quotation.
TableSP emptyOf(const NameTypeList& layout) { return Util::createTable(layout.names, layout.types, 0, 0); }

}  // namespace

// Works the recorded subscriptions off the front of the list until it is empty. Each one gets its
// output table and, in JIT mode, its indicator class first; then either the batch computation
// takes it or a reactive state engine is set up for its kind. The order of subscription matters,
// because the tick check further down looks at the engines that earlier passes have named.
void StockBacktestEngine::subscribeIndicatorImpl(Heap* heap, const ConstantSP& quotationTable) {
    std::vector<SubIndicatorArg>& list = indicatorInfo().subArgs;
    IndicatorInfo& info = indicatorInfo();
    const int dataType = config().dataType;
    while (!list.empty()) {
        // Taken off the list before it is handled: a failing subscription
        // raises its error once and does not block the later appends.
        SubIndicatorArg arg = list.front();
        list.erase(list.begin());
        // Refers to the local copy, not to the list element, so it stays valid after the erase.
        const std::string& kind = arg.kind;
        DictionarySP dict(static_cast<Dictionary*>(arg.metricDict.get()));
        TableSP output = prepareIndicatorOutput(heap, dict);
        // Done before the choice between batch computation and engine, since both routes need the
        // class built from the same output columns. Bars and bars made from snapshots share one
        // class and one set of instances.
        callbackMode().prepareJit([&] {
            if (kind == "kline" || kind == "snapshot_kline")
                prepareIndicatorJIT(jitFields.onBarIndicatorClass, "StockOnBarIndicator", output,
                                    jitFields.onBarIndicatorInstances);
            else if (kind == "snapshot")
                prepareIndicatorJIT(jitFields.onSnapshotIndicatorClass, "StockOnSnapshotIndicator", output,
                                    jitFields.onSnapshotIndicatorInstances);
            else if (kind == "tick")
                prepareIndicatorJIT(jitFields.tickIndicatorClass, "StockTickIndicator", output,
                                    jitFields.tickIndicatorInstances);
            else if (kind == "entrust")
                prepareIndicatorJIT(jitFields.entrustIndicatorClass, "StockEntrustIndicator", output,
                                    jitFields.entrustIndicatorInstances);
            else if (kind == "trade")
                prepareIndicatorJIT(jitFields.tradeIndicatorClass, "StockTradeIndicator", output,
                                    jitFields.tradeIndicatorInstances);
        });
        // The setting is tested first, so the helper is not even called when it is off. A true
        // result means the subscription is fully handled and the rest of the pass, engine
        // included, is skipped.
        if (config().enableIndicatorOptimize &&
            subscribeTickIndicatorByComputation(kind, dict, dataType, info.windowSize, info.snapshotEngine.computation,
                                                info.klineEngine.computation, info.entrustEngine.computation,
                                                info.tradeEngine.computation, config().isJIT, ledger().status()))
            continue;
        // Has to come before the branches below: a kind that none of them names would fall into
        // the last else and end there without an engine and without an error.
        checkValidSubscribeIndicator(kind);
        // Stays a null table when the caller passes nothing or something that is not a table; the
        // cast is made only after the type test, as static_cast checks nothing itself.
        TableSP input = quotationTable.isNull() || !quotationTable->isTable()
                            ? TableSP()
                            : TableSP(static_cast<Table*>(quotationTable.get()));
        // With tick data the caller's table is replaced by an empty one of the right layout:
        // "snapshot" gets the snapshot columns, while the other kinds, "entrust" for instance, get
        // the tick channel columns.
        if (dataType == DATA_TICK)
            input = emptyOf(kind == "snapshot" ? stockSnapshotSignalCols() : stockTickChannelCols());
        if (kind == "snapshot") {
            subscribeIndicatorHelper(heap, name() + "_reactiveState_snapshot", info.snapshotEngine, input, output, dict,
                                     -1);
        } else if (kind == "snapshot_kline") {
            subscribeIndicatorHelper(heap, name() + "_reactiveState_snapshot_kline", info.snapshotKlineEngine, input,
                                     output, dict, -1);
        } else if (kind == "kline") {
            subscribeIndicatorHelper(heap, name() + "_reactiveState_kline", info.klineEngine, input, output, dict, -1);
        } else {
            // Concerns entrust and trade alone, as the other kinds have left by an earlier branch
            // or are excluded by the test on "tick".
            if (config().msgAsTable && kind != "tick" && dataType == DATA_TICK)
                throw RuntimeException(
                    "[PLUGIN::BACKTEST] Invalid config: msgAsTable should be false when subscribe entrust or trade in "
                    "dataType 0.");
            // A non-empty engine name counts as an existing subscription. The tick kind excludes
            // entrust and trade in both directions: entrust followed by trade is accepted, but a
            // tick subscription after either of them throws.
            if (kind == "tick") {
                if (!info.entrustEngine.name.empty() || !info.tradeEngine.name.empty())
                    throw RuntimeException("[PLUGIN::BACKTEST] Alreday subscribe the entrust or entrust indicator.");
                subscribeIndicatorHelper(heap, name() + "_reactiveState_tick", info.tickEngine, input, output, dict, -1);
            } else {
                // The same exclusion seen from the other side. Only the tick engine is tested, so
                // entrust and trade may stand next to each other.
                if (!info.tickEngine.name.empty())
                    throw RuntimeException("[PLUGIN::BACKTEST] Alreday subscribe the tick indicator.");
                if (kind == "entrust")
                    subscribeIndicatorHelper(heap, name() + "_reactiveState_entrust", info.entrustEngine, input, output,
                                             dict, -1);
                else if (kind == "trade")
                    subscribeIndicatorHelper(heap, name() + "_reactiveState_trade", info.tradeEngine, input, output,
                                             dict, -1);
            }
        }
    }
}

// Appends the current index and then moves on: with nextIdx at 5 the vector receives 5 and nextIdx
// becomes 6. The vector must exist already, because it is used without a null test.
void StockBacktestEngine::appendIndicatorIdx(IndicatorComputation& computation) {
    long long next = computation.nextIdx;
    computation.computeIndex->appendLong(&next, 1);
    ++computation.nextIdx;
}

// Empties the pending index vectors, but only for computations that are subscribed.
void StockBacktestEngine::clearAllTickIndicatorComputeIndex() {
    IndicatorInfo& info = indicatorInfo();
    for (IndicatorComputation* c :
         {&info.snapshotEngine.computation, &info.entrustEngine.computation, &info.tradeEngine.computation})
        if (c->subscribed) clearTickIndicatorComputeIndex(*c);
    // The tick computation is handled apart because it keeps a second index vector for trades.
    // Either vector may be null, so each is tested by itself, and nextIdx is left as it stands.
    IndicatorComputation& tick = info.tickEngine.computation;
    if (tick.subscribed) {
        if (tick.computeIndex) tick.computeIndex->clear();
        if (tick.tradeComputeIndex) tick.tradeComputeIndex->clear();
    }
}

}  // namespace BacktestPlugin
}  // namespace krv
