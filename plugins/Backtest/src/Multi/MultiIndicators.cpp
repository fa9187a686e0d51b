// Indicators of the multi-asset engine: subscriptions per account (one
// snapshot and one bar reactive state engine each), the bar indicators handed
// to onBar by symbol, an appended indicator table, the real-time indicator
// tables and the indicator column queries.
#include "Multi/MultiAssetEngine.h"
#include "results/RealTimeOutputs.h"
#include "krv/exceptions.h"
#include "krv/scalar.h"
#include "krv/util.h"
#include "util/TableHelpers.h"

namespace krv {
namespace BacktestPlugin {

namespace {

// The bracketed prefix names the plugin in the error the script user sees, so messages passed in
// should not carry it themselves.
[[noreturn]] void refuse(const std::string& message) { throw RuntimeException("[PLUGIN::BACKTEST] " + message); }

DictionarySP dictionaryCopy(const ConstantSP& dictionary) {
    return DictionarySP(static_cast<Dictionary*>(dictionary->getValue().get()));
}

// An engine is what makes a subscription. During initialize, subscribeIndicator fills in just the
// output table, so a record can have an output table and still not count as subscribed here.
bool subscribed(const IndicatorEngine& record) { return !record.engine.isNull(); }

// The indicator of a symbol whose account subscribed nothing.
const ConstantSP& sharedVoid() {
    static const ConstantSP value = new Void();
    return value;
}

}  // namespace

// Takes one of two paths. Once a quotation table is held, the request is queued and worked off at
// once by subscribeIndicatorImpl, which sets up the reactive state engine. Before that, the call
// is accepted just inside initialize and merely prepares the output table. A quote other than
// "snapshot" or "kline" stores nothing on that second path.
void MultiAssetBacktestEngine::subscribeIndicator(Heap* heap, const std::string& quote, const DictionarySP& metricDict,
                                                  const std::string& account) {
    if (indicatorInfo().quotationTable) {
        // An empty account is queued as "stock", because subscribeIndicatorImpl accepts nothing
        // but a named account and would refuse an empty one.
        indicatorInfo().subArgs.push_back(
            SubIndicatorArg{quote, account.empty() ? std::string("stock") : account, metricDict->getValue()});
        subscribeIndicatorImpl(heap, indicatorInfo().quotationTable);
        return;
    }
    if (!clock().inInitialize()) refuse("Invoke subscribeIndicator should in initialize function.");
    TableSP output = prepareIndicatorOutput(heap, dictionaryCopy(metricDict));
    if (quote == "snapshot")
        accountIndicators[getStrategyFromAccount(account, false)].snapshot.outputTable = output;
    else if (quote == "kline")
        accountIndicators[getStrategyFromAccount(account, false)].bar.outputTable = output;
}

void MultiAssetBacktestEngine::subscribeIndicatorImpl(Heap* heap, const ConstantSP& quotationTable) {
    // Appended indicator tables and subscriptions exclude each other. This is one half of the
    // rule; setIndicatorSource holds the other half and refuses a table once an engine is
    // subscribed.
    if (indicatorSource.isLoaded)
        refuse("Cannot append a message with the key indicator once subscribe the indicator");
    std::vector<SubIndicatorArg>& list = indicatorInfo().subArgs;
    while (!list.empty()) {
        // Taken off the list before it is handled: a failing subscription
        // raises its error once and does not block the later appends.
        SubIndicatorArg arg = list.front();
        list.erase(list.begin());
        DictionarySP metrics = dictionaryCopy(arg.metricDict);
        TableSP output = prepareIndicatorOutput(heap, metrics);
        std::string account = arg.assetType;
        // The plural forms are folded into the singular ones before the check, since the account
        // name also becomes part of the engine name. "stocks" and "stock" therefore lead to the
        // same "_stock_reactiveState_" name.
        if (account == "stocks") account = "stock";
        if (account == "options") account = "option";
        if (account != "stock" && account != "futures" && account != "option") refuse("Invalid account: " + account + ".");
        const Strategy kind = getStrategyFromAccount(account, false);
        if (!accountEngines.count(kind)) refuse("SubscribeIndicator: account " + account + " is not exist.");
        // With unified input the accounts share one quotation table, so the account's asset type
        // goes along as the filter for its rows. With separate input the account has its own
        // message table, and the filter is set to -1 instead.
        int filter = findAccountKind(kind)->assetType;
        TableSP source = quotationTable.isNull() || !quotationTable->isTable() ? TableSP()
                                                                                 : quotationTable.staticCast<Table>();
        if (!config().multiAssetQuoteUnifiedInput) {
            auto found = assetMsgData.find(kind);
            source = found == assetMsgData.end() ? TableSP() : found->second->table;
            // With separate input the engine is built on the account's own message table, so that
            // asset type must have delivered data before it can be subscribed.
            if (source.isNull())
                refuse("Can't subscribe " + account +
                       " asset because haven't received any market data from this asset type.");
            filter = -1;
        }
        checkValidSubscribeIndicator(arg.kind);
        // Indexing creates the account's record when it has none, so the helper gets a reference
        // to the stored record and not to a temporary.
        AccountIndicator& indicators = accountIndicators[kind];
        if (arg.kind == "snapshot")
            subscribeIndicatorHelper(heap, name() + "_" + account + "_reactiveState_snapshot", indicators.snapshot,
                                     source, output, metrics, filter);
        else
            subscribeIndicatorHelper(heap, name() + "_" + account + "_reactiveState_kline", indicators.bar, source,
                                     output, metrics, filter);
    }
}

bool MultiAssetBacktestEngine::anyBarIndicators() const {
    for (const auto& entry : accountIndicators)
        if (subscribed(entry.second.bar)) return true;
    return false;
}

// Maps each symbol of a bar table to its indicator row. The whole table goes to every subscribed
// bar engine first; the output rows are then dealt back by walking the input again. This rests on
// each engine producing one row per input row of its own asset type, in input order. A symbol that
// occurs twice keeps the value of its last row.
DictionarySP MultiAssetBacktestEngine::parseIndicatorDict(const TableSP& table) {
    static const Strategy kinds[] = {STOCK, FUTURES_ACCOUNT, OPTION_ACCOUNT};
    IndicatorEngine* engines[3];
    // The lookup creates an empty record for a kind without one, so the three pointers are valid
    // whatever was subscribed. Their order matches the index computed from assetType below.
    for (int a = 0; a < 3; ++a) {
        engines[a] = &accountIndicators[kinds[a]].bar;
        if (subscribed(*engines[a])) appendTable(engines[a]->engine.staticCast<Table>(), table);
    }
    // Must run after the engines have filled their output tables and before clearOutPutTable
    // empties them, or the real-time tables would miss this bar. The 1 selects the bar records.
    appendRealtimeIndicatorTable(1);
    DictionarySP result = Util::createDictionary(DT_STRING, nullptr, DT_ANY, nullptr);
    const INDEX rows = table->rows();
    const INDEX assetColumn = table->getColumnIndex("assetType");
    ConstantSP symbols = table->getColumn(0);
    ConstantSP assets = assetColumn < 0 ? ConstantSP() : table->getColumn(assetColumn);
    // One read position per asset type. For input rows stock A, futures F, stock B, A takes stock
    // output row 0, F takes futures output row 0 and B takes stock output row 1.
    INDEX counters[3] = {0, 0, 0};
    for (INDEX i = 0; i < rows; ++i) {
        const int assetType = assets.isNull() ? 0 : assets->getInt(i);
        // A table without an assetType column counts as all stock. Otherwise 0 is stock, 1 is
        // futures and any other value falls to option.
        const int a = assetType == 0 ? 0 : assetType == 1 ? 1 : 2;
        ConstantSP symbol = new String(symbols->getString(i));
        if (!subscribed(*engines[a])) {
            result->set(symbol, sharedVoid());
            continue;
        }
        const TableSP& output = engines[a]->outputTable;
        // An engine that produced fewer rows than the input holds for its asset type would shift
        // indicators onto the wrong symbols, so the mismatch is refused before reading past the
        // end.
        if (counters[a] >= output->rows()) refuse("Compute indicator wrong.");
        result->set(symbol, output->get(counters[a]++));
    }
    // The counters start at zero on every call, so rows left in an output table would be handed
    // out again as the indicators of the next bar.
    for (IndicatorEngine* engine : engines)
        if (subscribed(*engine)) clearOutPutTable(*engine);
    return result;
}

// Copies the current indicator output into the real-time tables recorded by
// setMultiRealTimeOutputTable. Kind 0 means snapshot and any other value means bar. Accounts
// without an indicator record or output table are skipped.
void MultiAssetBacktestEngine::appendRealtimeIndicatorTable(int kind) {
    for (auto& entry : accountRealTimeTables) {
        auto found = accountIndicators.find(entry.first);
        if (found == accountIndicators.end()) continue;
        const IndicatorEngine& record = kind == 0 ? found->second.snapshot : found->second.bar;
        if (record.outputTable.isNull()) continue;
        appendRealtimeTable(kind == 0 ? entry.second.snapshot : entry.second.ohlc, record.outputTable);
    }
}

void MultiAssetBacktestEngine::setIndicatorSource(const TableSP& table) {
    // Cleared before anything is checked, so a null table switches the source off and a refused
    // table leaves it off rather than keeping the earlier one active.
    indicatorSource.isLoaded = false;
    if (table.isNull()) return;
    if (!isBar(config().dataType))
        refuse("Append indicator market data should in 3 or 4 data type.");
    // An engine of either quote type on any account is enough to refuse. It is the counterpart of
    // the check at the start of subscribeIndicatorImpl.
    for (const auto& entry : accountIndicators)
        if (subscribed(entry.second.snapshot) || subscribed(entry.second.bar))
            refuse("Cannot append a message with the key indicator once subscribe the indicator.");
    indicatorBuffer.checkQuotationValid(table, false, true);
    indicatorSource.setDataSource(table, indicatorBuffer);
    // The message dictionary is set up from the first accepted table; later tables reuse it.
    if (!multiMsgDict.initialized) multiMsgDict.init(indicatorBuffer, false, false);
}

// Hands each account engine its own set of real-time tables and then records all three sets for
// the indicator output. A shared account is refused.
void MultiAssetBacktestEngine::setMultiRealTimeOutputTable(Heap* heap, const RealTimeOutputTables& stock,
                                                           const RealTimeOutputTables& futures,
                                                           const RealTimeOutputTables& option) {
    if (accountShared) refuse("Not support setRealTimeOutputTable interface  when share the same account.");
    const std::map<Strategy, const RealTimeOutputTables*> tables{
        {STOCK, &stock}, {FUTURES_ACCOUNT, &futures}, {OPTION_ACCOUNT, &option}};
    for (auto& entry : accountEngines) {
        auto found = tables.find(entry.first);
        if (found == tables.end())
            refuse("This strategy shouldn't appear in the multi-backtest: " + std::to_string(entry.first));
        requireCapability(entry.second->capabilities().realTimeOutputs, "setRealTimeOutputTable")
            .setRealTimeOutputTable(heap, *found->second);
    }
    // Recorded after the engines have accepted their tables, so a refusal in the loop leaves the
    // earlier record unchanged. Kinds without an engine are recorded too;
    // appendRealtimeIndicatorTable skips them as long as they have no indicator output.
    for (const auto& entry : tables) accountRealTimeTables[entry.first] = *entry.second;
}

// Answers with a new table of zero rows that has the column names and types of the account's
// indicator output. With an empty quoteType the snapshot output is preferred and the bar output is
// the fallback. If there is no output table, the result has the single column "symbol".
TableSP MultiAssetBacktestEngine::genAccountIndicatorColumns(const std::string& quoteType, const std::string& account) {
    const Strategy kind = getStrategyFromAccount(account, false);
    auto found = accountIndicators.find(kind);
    if (found != accountIndicators.end()) {
        const AccountIndicator& indicators = found->second;
        TableSP output;
        if (quoteType == "snapshot")
            output = indicators.snapshot.outputTable;
        else if (quoteType == "kline")
            output = indicators.bar.outputTable;
        else if (quoteType.empty())
            output = !indicators.snapshot.outputTable.isNull() ? indicators.snapshot.outputTable
                                                               : indicators.bar.outputTable;
        if (!output.isNull()) {
            std::vector<std::string> names;
            std::vector<DATA_TYPE> types;
            for (INDEX i = 0; i < output->columns(); ++i) {
                names.push_back(output->getColumnName(i));
                types.push_back(output->getColumnType(i));
            }
            return Util::createTable(names, types, 0, 0);
        }
    }
    return Util::createTable({"symbol"}, {DT_SYMBOL}, 0, 1);
}

}  // namespace BacktestPlugin
}  // namespace krv
