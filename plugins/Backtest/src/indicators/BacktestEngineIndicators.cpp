// Indicator subscriptions: recording subscribeIndicator calls, the kinds an
// engine allows, the output table of a metric dictionary, the reactive state
// engine of one kind and the column queries.
#include "engine/AccountPolicy.h"
#include "engine/BacktestEngine.h"
#include "indicators/IndicatorSubscriptions.h"
#include "krv/exceptions.h"
#include "krv/scalar.h"
#include "krv/util.h"
#include "util/BacktestUtilTables.h"

namespace krv {
namespace BacktestPlugin {

namespace {

const char* const MUST_SPECIFY_QUOTE = "[PLUGIN::BACKTEST] must specify quote when subscribe more than 1 indicator";

DictionarySP dictionaryCopy(const ConstantSP& dictionary) {
    return DictionarySP(static_cast<Dictionary*>(dictionary->getValue().get()));
}

// The one-column table the column queries answer when nothing matches.
TableSP fallbackColumns() { return Util::createTable({"symbol"}, {DT_SYMBOL}, 0, 1); }

bool isEmptyJIT(const FunctionDefSP& function) { return dynamic_cast<JITEmptyFunctionDef*>(function.get()) != nullptr; }

// The record of a subscription kind; null for any other text.
IndicatorEngine* indicatorRecordOf(IndicatorInfo& info, const std::string& quote) {
    if (quote == "snapshot") return &info.snapshotEngine;
    if (quote == "snapshot_kline") return &info.snapshotKlineEngine;
    if (quote == "kline") return &info.klineEngine;
    if (quote == "tick") return &info.tickEngine;
    if (quote == "entrust") return &info.entrustEngine;
    if (quote == "trade") return &info.tradeEngine;
    if (quote == "transaction") return &info.transactionEngine;
    return nullptr;
}

}  // namespace

void BacktestEngine::subscribeIndicator(Heap* heap, const std::string& quote, const DictionarySP& metricDict,
                                        const std::string& assetType) {
    indicatorInfo().subArgs.push_back(
        SubIndicatorArg{quote, assetType.empty() ? std::string("stock") : assetType, metricDict->getValue()});
    if (indicatorInfo().quotationTable) {
        requireCapability(capabilities().indicatorSubscriptions, "subscribeIndicatorImpl")
            .subscribeIndicatorImpl(heap, indicatorInfo().quotationTable);
        return;
    }
    if (!clock().inInitialize()) {
        throw RuntimeException("[PLUGIN::BACKTEST] Invoke subscribeIndicator should in initialize function.");
    }
    if (quote == "transaction") return;
    IndicatorEngine* record = indicatorRecordOf(indicatorInfo(), quote);
    if (record) record->outputTable = prepareIndicatorOutput(heap, dictionaryCopy(metricDict));
}

void BacktestEngine::checkValidSubscribeIndicator(const std::string& quote) {
    const int dataType = config_.dataType;
    if (quote == "snapshot") {
        if (isTick(dataType) || isSnapshot(dataType)) return;
        throw RuntimeException("[PLUGIN::BACKTEST] Only support to subscribe snapshot in snapshot and tick data type.");
    }
    if (quote == "snapshot_kline") {
        const int callback = cursor().snapshotMode().callbackForSnapshot;
        if (isSnapshot(dataType) && (callback == 1 || callback == 2)) return;
        throw RuntimeException(
            "[PLUGIN::BACKTEST] Only support to subscribe snapshot_kline(snapshot_ohlc) in snapshot data type when "
            "callback for snapshot is 1 or 2.");
    }
    if (quote == "kline") {
        if (isBar(dataType)) return;
        throw RuntimeException("[PLUGIN::BACKTEST] Only support to subscribe kline(ohlc) in bar data type.");
    }
    if (quote == "tick" || quote == "entrust" || quote == "trade") {
        if (isTick(dataType)) return;
        throw RuntimeException("[PLUGIN::BACKTEST] Only support to subscribe tick, entrust, trade in tick data type.");
    }
    if (quote == "transaction") {
        if (accountRules(config_).partyQuotes(config_.bondMarket)) return;
        throw RuntimeException("[PLUGIN::BACKTEST] Only support subscribe transaction in CFFEX bond backtest.");
    }
    throw RuntimeException(
        "[PLUGIN::BACKTEST] Only support to subscribe snapshot, snapshot_kline(snapshot_ohlc), tick, entrust, trade, "
        "kline(ohlc) and transaction.");
}

TableSP BacktestEngine::prepareIndicatorOutput(Heap* heap, const DictionarySP& metricDict) const {
    if (config_.addTimeColumnInIndicator) {
        const int dataType = config_.dataType;
        const std::string timeColumn = isBar(dataType) ? "tradeTime" : "timestamp";
        std::vector<ConstantSP> args{new String(timeColumn)};
        metricDict->set(new String(timeColumn), callServerFunc(heap, "parseExpr", args));
    }
    ConstantSP keys = metricDict->keys();
    const INDEX n = keys->size();
    std::vector<std::string> names{"symbol"};
    std::vector<DATA_TYPE> types{DT_STRING};
    names.reserve(n + 1);
    types.reserve(n + 1);
    for (INDEX i = 0; i < n; ++i) {
        std::string key = keys->getString(i);
        types.push_back(key == "tradeTime" || key == "timestamp" ? DT_TIMESTAMP : DT_DOUBLE);
        names.push_back(std::move(key));
    }
    return Util::createTable(names, types, 0, 0);
}

void BacktestEngine::subscribeIndicatorHelper(Heap* heap, const std::string& name, IndicatorEngine& target,
                                              const TableSP& dummyTable, const TableSP& outputTable,
                                              const ConstantSP& metricDict, int assetType) {
    if (!target.name.empty()) {
        throw RuntimeException("[PLUGIN::BACKTEST] Can't subscribe multiple times indicator on the same mode.");
    }
    ConstantSP filter;
    if (assetType == -1) {
        filter = new Void();
    } else {
        const char* text = assetType == 0 ? "assetType = 0" : assetType == 1 ? "assetType = 1" : "assetType = 2";
        std::vector<ConstantSP> parseArgs{new String(text)};
        filter = callServerFunc(heap, "parseExpr", parseArgs);
    }
    std::vector<ConstantSP> args{new String(name), metricDict->values(), dummyTable, outputTable,
                                 new String("symbol"), filter, new Void(), new Void(), new Bool(true)};
    ConstantSP handle;
    if (callbacks().functions().createReactiveStateEngine && !isEmptyJIT(callbacks().functions().createReactiveStateEngine)) {
        handle = callbacks().functions().createReactiveStateEngine->call(heap, args);
    }
    target.engine = handle;
    target.outputTable = outputTable;
    target.name = name;
    ledger().status().numIndicators += metricDict->size();
}

TableSP BacktestEngine::genIndicatorColumns(Heap* heap, const std::string& quote) {
    if (!indicatorInfo().subArgs.empty()) return genIndicatorColumnsFromSubArgs(heap, quote);
    if (quote.empty()) {
        IndicatorEngine* records[] = {&indicatorInfo().snapshotEngine, &indicatorInfo().snapshotKlineEngine,
                                      &indicatorInfo().klineEngine,    &indicatorInfo().tickEngine,
                                      &indicatorInfo().entrustEngine,  &indicatorInfo().tradeEngine,
                                      &indicatorInfo().transactionEngine};
        IndicatorEngine* found = nullptr;
        for (IndicatorEngine* record : records) {
            if (!record->outputTable) continue;
            if (found) throw RuntimeException(MUST_SPECIFY_QUOTE);
            found = record;
        }
        return found ? found->outputTable->getInstance(0) : fallbackColumns();
    }
    IndicatorEngine* record = indicatorRecordOf(indicatorInfo(), quote);
    if (record && record->outputTable) return record->outputTable->getInstance(0);
    return fallbackColumns();
}

TableSP BacktestEngine::genIndicatorColumnsFromSubArgs(Heap* heap, const std::string& quote) {
    const std::vector<SubIndicatorArg>& subArgs = indicatorInfo().subArgs;
    const SubIndicatorArg* chosen = nullptr;
    if (quote.empty()) {
        if (subArgs.size() > 1) throw RuntimeException(MUST_SPECIFY_QUOTE);
        if (!subArgs.empty()) chosen = &subArgs.front();
    } else {
        for (const SubIndicatorArg& arg : subArgs) {
            if (arg.kind == quote) {
                chosen = &arg;
                break;
            }
        }
    }
    if (!chosen) return fallbackColumns();
    return prepareIndicatorOutput(heap, dictionaryCopy(chosen->metricDict));
}

}  // namespace BacktestPlugin
}  // namespace krv
