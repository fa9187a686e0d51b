// Exchange bond trades to onTransaction (interpreted or compiled), and the
// bond engine's indicator subscriptions (snapshot, kline, transaction).
#include "Bond/BondEngine.h"
#include "callbacks/StrategyCall.h"
#include "jit/JitBridge.h"
#include "krv/exceptions.h"
#include "krv/util.h"
#include "util/PluginTypeUtils.h"
#include "util/Schema.h"
#include "util/TableHelpers.h"

namespace krv {
namespace BacktestPlugin {

namespace {

// Gives a null handle for a null or non-table value, so the type is checked before the cast.
TableSP asTable(const ConstantSP& value) {
    return value.isNull() || !value->isTable() ? TableSP() : TableSP(static_cast<Table*>(value.get()));
}

DictionarySP asDictionary(const ConstantSP& value) {
    return value.isNull() || !value->isDictionary() ? DictionarySP()
                                                    : DictionarySP(static_cast<Dictionary*>(value.get()));
}

}  // namespace

// Both branches apply the step's pending trades before the strategy is called; they differ in how
// messages and indicators are passed to it.
void BondBacktestEngine::handleTransaction(Heap* heap, const TableSP& stepRows) {
    callbackMode().strategyCall([&] { handleTransactionNonJIT(heap, stepRows); },
                                [&] { handleTransactionJIT(heap, stepRows); });
}

// The counter, not the size of stepTrades, says how many entries belong to this step. Setting it
// to 0 at the end ensures that no trade is applied twice.
void BondBacktestEngine::applyStepTrades() {
    // Each trade row prices its own bond, in row order; the last one read is
    // kept as the engine's last transaction.
    for (size_t i = 0; i < stepTradeCount; ++i) applyTransaction(stepTrades[i]);
    // The check is needed because with a count of 0 the index would wrap around below zero.
    if (stepTradeCount > 0) lastCffexTransaction = stepTrades[stepTradeCount - 1];
    stepTradeCount = 0;
}

// Applies the step's trades, then calls onTransaction once per pooled message. Since the trades go
// first, the strategy already sees the prices of the whole step on its first call.
void BondBacktestEngine::handleTransactionNonJIT(Heap* heap, const TableSP& stepRows) {
    TransactionMsgDict& pool = transactionMsgDict;
    // Without messages the pending trades are dropped, so they cannot spill over into the next
    // step.
    if (pool.count == 0) {
        stepTradeCount = 0;
        return;
    }
    applyStepTrades();
    if (!callbacks().functions().onTransaction.isNull()) {
        // The callback takes the context, the message and the indicator row, in that order. The
        // last one stays void when no indicator engine is set.
        callbacks().callbackArgs().resize(3);
        callbacks().callbackArgs()[0] = callbacks().contextDict();
        callbacks().callbackArgs()[2] = callbacks().voidArg();
        // A callback with nothing in it is not called, but the indicator engine is still fed, so
        // its state and the real-time table keep up.
        const bool call = !isEmptyCallback(callbacks().functions().onTransaction);
        IndicatorEngine& indicator = indicatorInfo().transactionEngine;
        if (!indicator.engine.isNull()) {
            // All rows of the step go into the engine at once, before the first callback. Output
            // rows are then matched to messages by index, which relies on both being in the same
            // order.
            appendTable(asTable(indicator.engine), stepRows);
            appendRealtimeTable(ledger().realTimeTables().transaction, indicator.outputTable);
            const INDEX rows = indicator.outputTable->rows();
            for (int i = 0; i < pool.count; ++i) {
                callbacks().callbackArgs()[1] = pool.msgDicts[i];
                // With 5 messages and 3 indicator rows, messages 0 to 2 get their row and messages
                // 3 and 4 get the void argument.
                callbacks().callbackArgs()[2] = i < rows ? indicator.outputTable->get(i) : callbacks().voidArg();
                if (call) callbacks().functions().onTransaction->call(heap, callbacks().callbackArgs());
            }
            // Emptied for the next step, where row 0 must again belong to message 0.
            indicator.outputTable->clear();
        } else {
            for (int i = 0; i < pool.count; ++i) {
                callbacks().callbackArgs()[1] = pool.msgDicts[i];
                if (call) callbacks().functions().onTransaction->call(heap, callbacks().callbackArgs());
            }
        }
    }
    // Only the count is reset; the message dictionaries stay in the pool for reuse.
    pool.count = 0;
}

// The compiled counterpart of handleTransactionNonJIT. The messages come from the snapshotMsgs
// pool, and the indicator rows are converted to class instances before the loop.
void BondBacktestEngine::handleTransactionJIT(Heap* heap, const TableSP& stepRows) {
    SnapshotJITMsgInstances& pool = jit().snapshotMsgs();
    if (pool.count == 0) {
        stepTradeCount = 0;
        return;
    }
    applyStepTrades();
    Vortan::VortanValue args[3];
    args[0] = jit().contextArg();
    const Vortan::VortanValue none = bondNoIndicator();
    // Taken by reference, so the instances are kept in jitFields and reused from step to step.
    std::vector<Vortan::JITKalvInstanceSP>& indicatorRows = jitFields.transactionIndicatorInstances;
    INDEX rows = 0;
    IndicatorEngine& indicator = indicatorInfo().transactionEngine;
    if (!indicator.engine.isNull()) {
        appendTable(asTable(indicator.engine), stepRows);
        appendRealtimeTable(ledger().realTimeTables().transaction, indicator.outputTable);
        if (jitFields.transactionIndicatorClass.isNull())
            prepareIndicatorJIT(jitFields.transactionIndicatorClass, "BondTransactionIndicator",
                                indicator.outputTable, indicatorRows);
        // The conversion and the row count must both come before the clear below, which empties
        // the table they read.
        convertEngineTableToDictOfClass(indicator.outputTable, indicatorRows, jitFields.transactionIndicatorClass);
        rows = indicator.outputTable->rows();
        indicator.outputTable->clear();
    }
    const JITMsgInstances::LentBatch batch = pool.lendBatch();
    for (uint64_t i = 0; i < batch.size(); ++i) {
        args[1].setObject(batch[i]);
        // Messages beyond the indicator rows get no indicator.
        if (static_cast<INDEX>(i) < rows && i < indicatorRows.size())
            args[2].setObject(indicatorRows[i]);
        else
            args[2] = none;
        callBondEntry(jit().context().onTransaction, heap, args, 3);
    }
}

// Handles each requested indicator in turn: it prepares the output table, the compiled class if
// needed, and then either a built-in computation or a reactive state engine.
void BondBacktestEngine::subscribeIndicatorImpl(Heap* heap, const ConstantSP& quotationTable) {
    TableSP quotation = asTable(quotationTable);
    for (const SubIndicatorArg& arg : indicatorInfo().subArgs) {
        DictionarySP metrics = asDictionary(arg.metricDict);
        TableSP output = prepareIndicatorOutput(heap, metrics);
        // Done before the choice below, because a metric handled by computation leaves the
        // iteration early and still needs its class. An unknown kind passes through here and is
        // rejected further down if it gets that far.
        callbackMode().prepareJit([&] {
            if (arg.kind == "kline")
                prepareIndicatorJIT(jitFields.barIndicatorClass, "BondOnBarIndicator", output,
                                    jitFields.barIndicatorInstances);
            else if (arg.kind == "snapshot")
                prepareIndicatorJIT(jitFields.snapshotIndicatorClass, "BondOnSnapshotIndicator", output,
                                    jitFields.snapshotIndicatorInstances);
            else if (arg.kind == "transaction")
                prepareIndicatorJIT(jitFields.transactionIndicatorClass, "BondTransactionIndicator", output,
                                    jitFields.transactionIndicatorInstances);
        });
        // If the computation takes over the metrics, no engine is created for this argument and
        // the loop moves on.
        if (config().enableIndicatorOptimize &&
            subscribeIndicatorByComputation(arg.kind, metrics, config().dataType, indicatorInfo().windowSize,
                                            indicatorInfo().snapshotEngine.computation,
                                            indicatorInfo().klineEngine.computation, config().isJIT, ledger().status()))
            continue;
        checkValidSubscribeIndicator(arg.kind);
        TableSP input = quotation;
        IndicatorEngine* slot = nullptr;
        std::string suffix;
        if (arg.kind == "snapshot") {
            // Exchange snapshots get an empty input table with their own column layout; otherwise
            // the quotation table serves as the input schema.
            if (market_->bondMarket == BondMarket::EXCHANGE) {
                const NameTypeList& cols = cffexBondSnapshotCols();
                input = Util::createTable(cols.names, cols.types, 0, 1);
            }
            suffix = "_reactiveState_snapshot";
            slot = &indicatorInfo().snapshotEngine;
        } else if (arg.kind == "transaction") {
            // The interpreted path feeds the transaction engine only when onTransaction is set, so
            // without the callback the indicator would never receive a row.
            if (callbacks().functions().onTransaction.isNull())
                throw RuntimeException(
                    "[PLUGIN::BACKTEST] Can't subscribe transaction indicator when not set onTransaction callback.");
            suffix = "_reactiveState_transaction";
            slot = &indicatorInfo().transactionEngine;
        } else if (arg.kind == "kline") {
            if (!market_->klineIndicator)
                throw RuntimeException("[PLUGIN::BACKTEST] Only support to subscribe kline in cfets bond.");
            suffix = "_reactiveState_kline";
            slot = &indicatorInfo().klineEngine;
        } else {
            throw RuntimeException(
                "[PLUGIN::BACKTEST] Only support to subscribe snapshot, kline or transaction in bond backtest engine.");
        }
        // The suffix gives each kind its own engine name under this backtest, and slot decides
        // which IndicatorEngine is filled.
        subscribeIndicatorHelper(heap, name() + suffix, *slot, input, output, metrics, -1);
    }
    // The requests are used up once all have succeeded, so a later call does not subscribe them
    // again.
    indicatorInfo().subArgs.clear();
}

}  // namespace BacktestPlugin
}  // namespace krv
