// The engines a backtest drives: the matching engines (their configuration,
// column maps, order-detail table and rule row), then the indicator
// subscriptions and the reactive engines made from them.

#include "engine/EngineBase.h"

#include <type_traits>

#include "SimulatorPlugin.h"
#include "callbacks/OrderTradeCallbacks.h"
#include "callbacks/UserPolicy.h"
#include "core/AccountPolicy.h"
#include "core/KindRules.h"
#include "indicators/IndicatorSubscriptions.h"
#include "krv/exceptions.h"
#include "krv/output.h"
#include "krv/scalar.h"
#include "krv/session.h"
#include "krv/type_traits.h"
#include "krv/util.h"
#include "util/Schema.h"
#include "util/TableHelpers.h"

// ==========================================================================
// Matching engines: the simulator configuration of the engine's kind, the
// column maps, the order-detail table, the rule row and the handles reset at
// day end.

namespace krv {
namespace BacktestPlugin {

namespace {

ConstantSP boolValue(bool value) { return new Bool(value ? 1 : 0); }
ConstantSP doubleValue(double value) { return new Double(value); }

// Maps each column name to itself. The dummy tables are built from the same column lists, so the
// simulator needs no renaming.
DictionarySP columnMap(const NameTypeList& columns) {
    DictionarySP map = Util::createDictionary(DT_STRING, nullptr, DT_STRING, nullptr);
    setDictionaryStr(map, columns.names, columns.names);
    return map;
}

// The optional trade-table and trade-details groups shared by both tables.
void addBondColumns(const BacktestConfig& config, std::vector<std::string>& names, std::vector<DATA_TYPE>& types) {
    // quoteParty depends on both tests: a kind without tradeYield gets neither column, even when
    // its market quotes by party.
    if (!kindRules(config.strategy, config.dataType).tradeYield) return;
    names.push_back("yield");
    types.push_back(DT_DOUBLE);
    if (accountRules(config).partyQuotes(config.bondMarket)) {
        names.push_back("quoteParty");
        types.push_back(DT_STRING);
    }
}

// Any value of outputQueuePosition other than 0 adds all five columns, four LONG and then one INT.
// The order matters, because both tables take their layout from here.
void addQueueColumns(const BacktestConfig& config, std::vector<std::string>& names, std::vector<DATA_TYPE>& types) {
    if (config.outputQueuePosition == 0) return;
    for (const char* name : {"openVolumeWithBetterPrice", "openVolumeWithWorsePrice", "openVolumeAtOrderPrice",
                             "priorOpenVolumeAtOrderPrice"}) {
        names.push_back(name);
        types.push_back(DT_LONG);
    }
    names.push_back("depthWithBetterPrice");
    types.push_back(DT_INT);
}

ConstantSP emptyColumn(DATA_TYPE type, INDEX size) {
    // Array types ignore size and start with no rows; other types get size rows.
    if (type >= ARRAY_TYPE_BASE) return Util::createArrayVector(type, 0, 0, 0, 0);
    return Util::createVector(type, size, size);
}

}  // namespace

// Gives callers one list to loop over, however many matching engines the kind has. Only the first
// count items are filled: two for STOCK_EXCHANGES, one otherwise.
BacktestEngine::EngineHandles BacktestEngine::engineHandles() const {
    EngineHandles handles;
    switch (rules().engines) {
        case EngineSet::STOCK_EXCHANGES:
            handles.items[0] = stockEngines().xshgEngine;
            handles.items[1] = stockEngines().xsheEngine;
            handles.count = 2;
            return handles;
        case EngineSet::STOCK_SINGLE:
            handles.items[0] = stockEngines().singleEngine;
            handles.count = 1;
            return handles;
        case EngineSet::SINGLE:
            break;
    }
    handles.items[0] = matchingEngine();
    handles.count = 1;
    return handles;
}

DictionarySP BacktestEngine::getMatchConfig(double orderBookMatchingRatio, double dataType, double matchingMode,
                                            double outputOrderBook) const {
    DictionarySP dict = Util::createDictionary(DT_STRING, nullptr, DT_DOUBLE, nullptr);
    const int fixedDepth = rules().fixedDepth;
    // A depth fixed by the rules row wins over the configured one: with a configured depth of 10,
    // a fixedDepth of 5 gives 5 and a fixedDepth of 0 gives 10.
    const double depth = fixedDepth != 0 ? fixedDepth : static_cast<double>(config_.depth);
    std::vector<ConstantSP> keys;
    for (const char* key : {"matchingMode", "latency", "orderBookMatchingRatio", "dataType", "outputOrderBook",
                            "depth", "outputInterval", "detectionInList", "outputRejectDetails",
                            "outputQueuePosition", "outputSeqNum", "mutualTrigger", "immediateCancel"})
        keys.push_back(new String(key));
    // Paired with the keys by position, thirteen of each, so an option has to be added at the same
    // place in both lists. outputInterval takes config_.frequency, which the constructor has
    // already raised to 1000 when none was configured.
    std::vector<ConstantSP> values{doubleValue(matchingMode),
                                   doubleValue(config_.latency),
                                   doubleValue(orderBookMatchingRatio),
                                   doubleValue(dataType),
                                   doubleValue(outputOrderBook),
                                   doubleValue(depth),
                                   doubleValue(static_cast<double>(config_.frequency)),
                                   boolValue(false),
                                   doubleValue(config_.outputOrderInfo ? 1 : 0),
                                   doubleValue(config_.outputQueuePosition),
                                   boolValue(config_.outputSeqNum),
                                   boolValue(config_.mutualTrigger),
                                   boolValue(config_.immediateCancel)};
    setDictionary(dict, keys, values);
    // The remaining options are left out of the dictionary when they do not apply, instead of
    // being sent as 0, so the simulator sees them as not given.
    if (config_.matchingRatio > 0) dict->set(new String("matchingRatio"), doubleValue(config_.matchingRatio));
    if (accountRules(config_).takesTradeInLots(config_.bondMarket))
        dict->set(new String("tradeInLots"), boolValue(config_.tradeInLots));
    if (config_.immediateOrderConfirmation) dict->set(new String("immediateOrderConfirmation"), doubleValue(1));
    return dict;
}

DictionarySP BacktestEngine::getUserOrderColMap() const {
    const NameTypeList* columns = rules().userOrderCols;
    if (columns == nullptr) throw RuntimeException("[PLUGIN::BACKTEST] Invalid strategy group in getUserOrderColMap.");
    return columnMap(*columns);
}

DictionarySP BacktestEngine::getQuotationColMap() const {
    if (accountRules(config_).partyQuotes(config_.bondMarket)) return columnMap(bondMDSnapshotPartyCols());
    return columnMap(*rules().quotationCols);
}

// The layout of the rows the simulator reports. The optional groups follow the fixed columns in
// the order yield and quoteParty, rejectInfo, queue columns, seqNum; a group switched off moves
// the later ones forward.
TableSP BacktestEngine::createBacktestBasicTable() const {
    std::vector<std::string> names = tradeDetailCols().names;
    std::vector<DATA_TYPE> types = tradeDetailCols().types;
    addBondColumns(config_, names, types);
    if (config_.outputOrderInfo) {
        names.push_back("rejectInfo");
        types.push_back(DT_STRING);
    }
    addQueueColumns(config_, names, types);
    if (config_.outputSeqNum) {
        names.push_back("seqNum");
        types.push_back(DT_LONG);
    }
    std::vector<ConstantSP> columns;
    for (DATA_TYPE type : types) columns.push_back(emptyColumn(type, 0));
    return Util::createTable(names, columns);
}

// Says which optional groups a reported row carries. Each test mirrors the one that adds the group
// in createBacktestBasicTable, and the two must change together or the flags no longer describe
// the layout.
FillColumns BacktestEngine::fillColumns() const {
    FillColumns columns;
    columns.yield = rules().tradeYield;
    columns.quoteParty = columns.yield && accountRules(config_).partyQuotes(config_.bondMarket);
    columns.message = config_.outputOrderInfo;
    columns.queue = config_.outputQueuePosition != 0;
    columns.seqNum = config_.outputSeqNum;
    return columns;
}

// Returns four numbers by position: order book ratio, data type, matching mode and order book
// output. createMatchEngineHelper hands them to getMatchConfig in this order.
std::vector<double> BacktestEngine::getMatchArguments() const {
    const KindRules& row = rules();
    if (row.invalidDataType) throw RuntimeException("[PLUGIN::BACKTEST] Invalid data type for futures or option engine.");
    if (row.noQueuePosition && config_.outputQueuePosition != 0) throw RuntimeException(row.queuePositionRefusal);
    const double configured = config_.orderBookMatchingRatio;
    // Written as a negated comparison so that NaN, as well as a negative number, falls back to the
    // row's default. A configured 0 is kept, and a row with a fixed ratio ignores the
    // configuration altogether.
    const double ratio = row.fixedOrderBookRatio || !(configured >= 0) ? row.defaultOrderBookRatio : configured;
    // Has to come from the flag, since config_.frequency is 1000 by now even when none was
    // configured.
    const bool hasFrequency = !config_.stockEngineFlag;
    // A negative entry in the rules row means the row has no opinion. The mode then comes from the
    // configuration, and the order book output is 1 with a configured frequency and 0 without one.
    const double matchingMode = row.simMatchingMode < 0 ? config_.matchingMode : row.simMatchingMode;
    const double outputOrderBook = row.simOutputOrderBook < 0 ? (hasFrequency ? 1 : 0) : row.simOutputOrderBook;
    return {ratio, row.simDataType, matchingMode, outputOrderBook};
}

// Creates one matching engine for an exchange and connects it to this engine's order router. The
// arguments are positional, so their order is part of the contract with the simulator.
ConstantSP BacktestEngine::createMatchEngineHelper(Heap* heap, const std::string& name, const std::string& exchange) {
    const std::vector<double> fixed = getMatchArguments();
    const bool hasFrequency = !config_.stockEngineFlag;
    // The order-detail table fixes the engine's row layout; the rows come
    // back as events to the order router, so nothing is ever written to it.
    TableSP tradeTable = createBacktestBasicTable();
    std::vector<ConstantSP> args{new String(name),
                                 new String(exchange),
                                 getMatchConfig(fixed[0], fixed[1], fixed[2], fixed[3]),
                                 getDummyQuotationTable(),
                                 getQuotationColMap(),
                                 getDummyUserOrderTable(),
                                 getUserOrderColMap(),
                                 tradeTable};
    if (rules().tickSnapshotOutput && hasFrequency) {
        // No orderDetailsAndSnapshotOutput: the factory takes nothing here, not a null.
        args.push_back(new Void());
        // The simulator's own snapshot output layout.
        using MatchingEnginePlugin::MatchingEngineSimulatorPlugin;
        using MatchingEnginePlugin::SimulatorManager;
        args.push_back(Util::createTable(SimulatorManager::SNAPSHOT_OUTPUT_NAMES,
                                         MatchingEngineSimulatorPlugin::SNAPSHOT_OUTPUT_TYPES, 0, 0));
    }
    ConstantSP engine = simulatorPlugin().createMatchEngine(heap, args);
    MatchingEnginePlugin::MatchEngineSP matching = MatchingEnginePlugin::SimulatorManager::findEngine(engine);
    // Both the returned handle and the engine looked up from it are needed: the handle goes back
    // to the caller, the engine takes the event sink.
    if (engine.isNull() || matching.isNull()) throw RuntimeException("[PLUGIN::BACKTEST] Create match engine failed.");
    // Passes a raw pointer to the router held by this engine, so the router must stay in place for
    // as long as the matching engine reports events.
    matching->setOrderEventSink(&orders());
    return engine;
}

// Lays out the ledger's own trade details, which differ from the simulator's row: the label
// columns come first, the text column is called orderInfo instead of rejectInfo, and tradeSeqNum
// and the algo order columns may follow.
void BacktestEngine::setTradeDetailTable() {
    if (config_.outputQueuePosition != 0 && config_.enableAlgoOrder)
        throw RuntimeException("[PLUGIN::BACKTEST] Not support outputQueuePosition and openAlgoOrder are both true yet.");
    const NameTypeList& label = tradeDetailLabelCols();
    std::vector<std::string> names;
    std::vector<DATA_TYPE> types;
    for (size_t i = 0; i < label.size(); ++i) {
        names.push_back(label.names[i]);
        types.push_back(label.types[i]);
        // assetType goes straight after the first label column, so it shifts every later column by
        // one for the kinds that have it.
        if (i == 0 && rules().assetTypeInTrades) {
            names.push_back("assetType");
            types.push_back(DT_STRING);
        }
    }
    addBondColumns(config_, names, types);
    if (config_.outputOrderInfo) {
        names.push_back("orderInfo");
        types.push_back(DT_STRING);
    }
    addQueueColumns(config_, names, types);
    // -1 means there is no such column. It is set first so that an index from an earlier call does
    // not survive when outputSeqNum is off.
    orders().seqNumColumn() = -1;
    if (config_.outputSeqNum) {
        // Taken before the name is added, so the size equals the new column's index: with 20
        // columns so far, seqNum is column 20. The groups added below do not move it.
        orders().seqNumColumn() = static_cast<int>(names.size());
        names.push_back("seqNum");
        types.push_back(DT_LONG);
    }
    if (config_.outputTradeSeqNum) {
        names.push_back("tradeSeqNum");
        types.push_back(DT_LONG);
    }
    if (config_.enableAlgoOrder) {
        names.insert(names.end(), {"algoOrderType", "motherOrderId", "timeInForce", "expireTime"});
        types.insert(types.end(), {DT_INT, DT_LONG, DT_INT, DT_TIMESTAMP});
    }
    // The row buffer, the table and the row layout all come from the same types list and must
    // agree column by column. The buffer's plain columns hold one row, while the table starts
    // empty.
    ledger().tradeDetailsRow().clear();
    for (DATA_TYPE type : types) ledger().tradeDetailsRow().push_back(emptyColumn(type, 1));
    ledger().tradeDetails() = Util::createTable(names, types, 0, 0);
    ledger().detailRows().setLayout(types);
}

// Looked up on each call, so the row follows config_ when init replaces it.
const KindRules& BacktestEngine::rules() const { return kindRules(config_.strategy, config_.dataType); }

}  // namespace BacktestPlugin
}  // namespace krv

// ==========================================================================
// Indicator subscriptions: recording subscribeIndicator calls, the kinds an
// engine allows, the output table of a metric dictionary, the reactive state
// engine of one kind and the column queries.

namespace krv {
namespace BacktestPlugin {

namespace {

const char* const MUST_SPECIFY_QUOTE = "[PLUGIN::BACKTEST] must specify quote when subscribe more than 1 indicator";

// prepareIndicatorOutput may add a time column to the dictionary it is given, so callers pass the
// result of getValue instead of the recorded dictionary. The argument must really be a dictionary,
// because the cast is unchecked.
DictionarySP dictionaryCopy(const ConstantSP& dictionary) {
    return DictionarySP(static_cast<Dictionary*>(dictionary->getValue().get()));
}

// The one-column table the column queries answer when nothing matches.
TableSP fallbackColumns() { return Util::createTable({"symbol"}, {DT_SYMBOL}, 0, 1); }

// A null function gives false here, so callers test for null as well before they call.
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

// Serves two passes. In the first run of initialize it records the arguments and prepares the
// output table; in the re-run started by initAgainToSubIndicator it passes the call on so that the
// engine is built. Outside both it throws.
void BacktestEngine::subscribeIndicator(Heap* heap, const std::string& quote, const DictionarySP& metricDict,
                                        const std::string& assetType) {
    indicatorInfo().subArgs.push_back(
        SubIndicatorArg{quote, assetType.empty() ? std::string("stock") : assetType, metricDict->getValue()});
    // The table is set by ResubscribeScope for the length of the re-run, and its presence tells
    // the two passes apart.
    if (indicatorInfo().quotationTable) {
        requireCapability(capabilities().indicatorSubscriptions, "subscribeIndicatorImpl")
            .subscribeIndicatorImpl(heap, indicatorInfo().quotationTable);
        return;
    }
    if (!clock().inInitialize()) {
        throw RuntimeException("[PLUGIN::BACKTEST] Invoke subscribeIndicator should in initialize function.");
    }
    if (quote == "transaction") return;
    // An unknown quote finds no record and is passed over here; checkValidSubscribeIndicator is
    // the method that refuses it.
    IndicatorEngine* record = indicatorRecordOf(indicatorInfo(), quote);
    if (record) record->outputTable = prepareIndicatorOutput(heap, dictionaryCopy(metricDict));
}

// Returns quietly when the kind fits the data type and throws otherwise. It reads
// callbackForSnapshot, so initBacktest must have run: snapshot data with callback 0 accepts
// snapshot but refuses snapshot_kline.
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

// Builds an empty table with symbol first and then one column per metric, in the order of keys().
// With addTimeColumnInIndicator it also changes metricDict itself, so the caller's dictionary
// gains the time expression.
TableSP BacktestEngine::prepareIndicatorOutput(Heap* heap, const DictionarySP& metricDict) const {
    if (config_.addTimeColumnInIndicator) {
        const int dataType = config_.dataType;
        const std::string timeColumn = isBar(dataType) ? "tradeTime" : "timestamp";
        std::vector<ConstantSP> args{new String(timeColumn)};
        metricDict->set(new String(timeColumn), callServerFunc(heap, "parseExpr", args));
    }
    // Read after the time column is added, so that it gets an output column too. Metrics ma5 and
    // rsi on bar data with the time column give four columns: symbol, ma5, rsi and tradeTime, the
    // last three in dictionary order.
    ConstantSP keys = metricDict->keys();
    const INDEX n = keys->size();
    std::vector<std::string> names{"symbol"};
    std::vector<DATA_TYPE> types{DT_STRING};
    names.reserve(n + 1);
    types.reserve(n + 1);
    for (INDEX i = 0; i < n; ++i) {
        std::string key = keys->getString(i);
        // The type goes by name alone, so a metric the strategy itself calls tradeTime or
        // timestamp is a TIMESTAMP column as well.
        types.push_back(key == "tradeTime" || key == "timestamp" ? DT_TIMESTAMP : DT_DOUBLE);
        names.push_back(std::move(key));
    }
    return Util::createTable(names, types, 0, 0);
}

void BacktestEngine::subscribeIndicatorHelper(Heap* heap, const std::string& name, IndicatorEngine& target,
                                              const TableSP& dummyTable, const TableSP& outputTable,
                                              const ConstantSP& metricDict, int assetType) {
    // A non-empty name marks the record as taken, which allows one reactive engine per
    // subscription kind.
    if (!target.name.empty()) {
        throw RuntimeException("[PLUGIN::BACKTEST] Can't subscribe multiple times indicator on the same mode.");
    }
    ConstantSP filter;
    // -1 stands for no filter. For other values the text is parsed into an expression that limits
    // the engine to rows of one asset type; values other than 0 and 1 select type 2.
    if (assetType == -1) {
        filter = new Void();
    } else {
        const char* text = assetType == 0 ? "assetType = 0" : assetType == 1 ? "assetType = 1" : "assetType = 2";
        std::vector<ConstantSP> parseArgs{new String(text)};
        filter = callServerFunc(heap, "parseExpr", parseArgs);
    }
    // Positional arguments: the voids hold the places of options that are not used, so the ones
    // after them keep their positions.
    std::vector<ConstantSP> args{new String(name), metricDict->values(), dummyTable, outputTable,
                                 new String("symbol"), filter, new Void(), new Void(), new Bool(true)};
    ConstantSP handle;
    // When the function is unset or a JIT placeholder, the handle stays null, but the record is
    // still filled and its metrics are still counted.
    if (callbacks().functions().createReactiveStateEngine && !isEmptyJIT(callbacks().functions().createReactiveStateEngine)) {
        handle = callbacks().functions().createReactiveStateEngine->call(heap, args);
    }
    // Filled after the call, so a failed creation leaves the record's name empty and the kind can
    // still be subscribed.
    target.engine = handle;
    target.outputTable = outputTable;
    target.name = name;
    ledger().status().numIndicators += metricDict->size();
}

// Recorded subscriptions take precedence; the output tables of the records answer when there are
// none. An empty quote works as long as a single kind is subscribed and throws when there are
// more.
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

// With a quote, the first recorded subscription of that kind decides. The layout is rebuilt from
// its metrics on each call, and a kind that was not recorded gets the fallback table.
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

// ==========================================================================
// Indicator engines: the re-run of initialize on the first append that turns
// the recorded subscriptions into engines, the indicators of engines with a
// strategy callback object, and the check of a real-time indicator table.

namespace krv {
namespace BacktestPlugin {

namespace {

// An indicator slot of a callback object that a subscription has filled.
bool holdsIndicator(const std::shared_ptr<Indicator>& slot) {
    // Several fields are tested because the two ways of filling a slot leave different traces: the
    // optimized one in createIndicator passes a null engine and an empty name, and shows up
    // through subscribed.
    return slot && (slot->engine || slot->computation.subscribed || !slot->name.empty() || !slot->kind.empty());
}

// Puts the session's output back and ends the re-run state, on every path.
class ResubscribeScope {
public:
    // A null heap means no session, and then the output is left alone. Otherwise the current
    // output is saved before the dummy one replaces it, so what the strategy prints in its second
    // initialize is not shown again.
    ResubscribeScope(Heap* heap, IndicatorInfo& info, const TableSP& quotationTable) : info_(info) {
        session_ = heap ? heap->getSession() : nullptr;
        if (session_) {
            saved_ = session_->getOutput();
            session_->setOutput(OutputSP(new DummyOutput()));
        }
        info_.resubscribing = true;
        info_.quotationTable = quotationTable;
    }
    // Runs on an exception too. Clearing the table returns subscribeIndicator to its ordinary
    // behaviour, in which a call outside initialize is refused.
    ~ResubscribeScope() {
        info_.resubscribing = false;
        info_.quotationTable = TableSP();
        if (session_) session_->setOutput(saved_);
    }
    // A copy would restore the output and clear the state a second time, possibly during a later
    // run.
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
    // Cleared before the strategy runs, so the re-run happens at most once per request, even when
    // initialize throws.
    indicatorInfo().resubscribePending = false;
    // The re-run records every subscription again. Without this a strategy with one indicator
    // would end up with two entries, and a column query without a quote would throw.
    indicatorInfo().subArgs.clear();
    ResubscribeScope scope(heap, indicatorInfo(), quotationTable);
    if (rules().initializesStrategyObject && policy()) {
        policy()->initialize(heap);
    } else {
        // Two forms of the same call: the first goes through the function object with the context
        // dictionary, the second through the compiled entry. In both a missing initialize is
        // skipped.
        callbackMode().strategyCall(
            [&] {
                if (callbacks().functions().initialize && !isEmptyJIT(callbacks().functions().initialize)) {
                    std::vector<ConstantSP> args{callbacks().contextDict()};
                    callbacks().functions().initialize->call(heap, args);
                }
            },
            [&] {
                if (!jit().context().initialize) return;
                Vortan::VortanValue result;
                Vortan::VortanValue args[1] = {jit().contextArg()};
                // The compiled entry takes raw pointers to the result and to the argument array,
                // followed by the argument count. Both live on this stack frame, and the result is
                // not used.
                jit().context().initialize(reinterpret_cast<char*>(&result), heap, reinterpret_cast<char*>(args), 1);
            });
    }
}

// Fills an indicator slot of the strategy object, either with a reactive engine or, when indicator
// optimization is on, with a description of the computation. A strategy object is required, and a
// slot can be filled once.
void BacktestEngine::createIndicator(Heap* heap, const std::string& quote, const ConstantSP& metricDict,
                                     TableSP dummyTable, TableSP realtimeTable) {
    const IndicatorType type = indicatorTypeOf(quote);
    if (!policy()) throw RuntimeException("[PLUGIN::BACKTEST] indicator " + quote + " needs a strategy object");
    // The object has two slots, so every type other than SNAPSHOT_INDICATOR shares the bar slot.
    const std::shared_ptr<Indicator>& slot =
        type == SNAPSHOT_INDICATOR ? policy()->snapshotIndicator : policy()->barIndicator;
    if (holdsIndicator(slot)) {
        throw RuntimeException("[PLUGIN::BACKTEST] indicator " + quote + " is already subscribed");
    }
    // A second handle on the caller's dictionary, not a copy. The cast is unchecked, so metricDict
    // must be a dictionary.
    DictionarySP dict(static_cast<Dictionary*>(metricDict.get()));
    if (!config_.enableIndicatorOptimize) {
        FunctionDefSP create = getFunctionDef(heap, "createReactiveStateEngine");
        // Must come before dict->values() is read below: it may add the time column, and the
        // expressions have to match the output columns one for one.
        TableSP output = prepareIndicatorOutput(heap, dict);
        // The kind is part of the name, which keeps one strategy's engines apart: engine bt1 with
        // quote kline gives bt1_reactiveState_kline.
        const std::string engineName = name_ + "_reactiveState_" + quote;
        std::vector<ConstantSP> args{new String(engineName), dict->values(), dummyTable, output,
                                     new String("symbol"),   new Void(),     new Void(),  new Void(),
                                     new Bool(true)};
        ConstantSP handle;
        if (!isEmptyJIT(create)) handle = create->call(heap, args);
        policy()->setIndicator(handle, output, IndicatorComputation(), type, engineName, realtimeTable, quote);
    } else {
        // No engine and no output table are made on this path; the slot keeps the expressions, the
        // name of the time column and the window. The window text was set by initBacktest, which
        // therefore has to run first.
        IndicatorComputation computation;
        computation.subscribed = true;
        computation.indicators = dict;
        computation.timeColumn = isBar(config_.dataType) ? "tradeTime" : "timestamp";
        computation.isJIT = config_.isJIT;
        setIndicatorWindowSize(indicatorInfo().windowSize, computation);
        policy()->setIndicator(ConstantSP(), TableSP(), computation, type, std::string(), realtimeTable, quote);
    }
    // Counts entries, not subscriptions. On the engine path an added time column is included, so
    // two metrics with a time column add 3.
    ledger().status().numIndicators += dict->size();
}

// Compares a user's real-time table with the layout the indicator will produce. The record's
// output table is used if there is one, otherwise the layout is rebuilt from the first recorded
// subscription of the kind. A null table, or a kind with neither, passes without a check.
void BacktestEngine::checkIndicatorRealtimeTable(Heap* heap, TableSP realtimeTable, IndicatorEngine& record,
                                                 const std::string& quote) {
    if (!realtimeTable || realtimeTable->isNull()) return;
    if (record.outputTable) {
        checkRealtimeTableSchema(realtimeTable, record.outputTable, quote, false);
        return;
    }
    for (const SubIndicatorArg& arg : indicatorInfo().subArgs) {
        if (arg.kind != quote) continue;
        // Works on the result of getValue, since building the layout may add a time column and the
        // recorded metrics should keep their original entries.
        DictionarySP copy(static_cast<Dictionary*>(arg.metricDict->getValue().get()));
        checkRealtimeTableSchema(realtimeTable, prepareIndicatorOutput(heap, copy), quote, false);
        return;
    }
}

}  // namespace BacktestPlugin
}  // namespace krv
