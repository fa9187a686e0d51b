/*
 * Creates and configures the simulator matching engines of a backtest and lays out the tables that
 * carry order details. The kind rules, looked up by strategy and data type, decide most choices
 * and the user's configuration fills in the rest. createMatchEngineHelper ties the steps together:
 * it derives the matching arguments, turns them into a configuration dictionary, passes that with
 * the table layouts and column maps to the simulator, and connects the new engine to the order
 * router. The optional columns are described in several places that must stay in step, while the
 * ledger's own trade-detail table is set up separately.
 */
#include "engine/BacktestEngine.h"

#include <type_traits>

#include "SimulatorPlugin.h"
#include "callbacks/BacktestUtilCallbacks.h"
#include "engine/AccountPolicy.h"
#include "engine/BacktestEngineRules.h"
#include "krv/exceptions.h"
#include "krv/scalar.h"
#include "krv/type_traits.h"
#include "krv/util.h"
#include "util/BacktestUtilTables.h"
#include "util/Schema.h"

namespace krv {
namespace BacktestPlugin {

namespace {

ConstantSP boolValue(bool value) { return new Bool(value ? 1 : 0); }
ConstantSP doubleValue(double value) { return new Double(value); }

// Maps each name to itself: the tables handed to the simulator already use these column names, so
// nothing is renamed.
DictionarySP columnMap(const NameTypeList& columns) {
    DictionarySP map = Util::createDictionary(DT_STRING, nullptr, DT_STRING, nullptr);
    setDictionaryStr(map, columns.names, columns.names);
    return map;
}

// The optional trade-table and trade-details groups shared by both tables.
void addBondColumns(const BacktestConfig& config, std::vector<std::string>& names, std::vector<DATA_TYPE>& types) {
    // quoteParty is nested under the yield test, so it can never appear without yield; fillColumns
    // repeats the same dependency.
    if (!kindRules(config.strategy, config.dataType).tradeYield) return;
    names.push_back("yield");
    types.push_back(DT_DOUBLE);
    if (accountRules(config).partyQuotes(config.bondMarket)) {
        names.push_back("quoteParty");
        types.push_back(DT_STRING);
    }
}

void addQueueColumns(const BacktestConfig& config, std::vector<std::string>& names, std::vector<DATA_TYPE>& types) {
    // Zero adds nothing; any other setting adds all five columns, four long and one int, in a
    // fixed order.
    if (config.outputQueuePosition == 0) return;
    for (const char* name : {"openVolumeWithBetterPrice", "openVolumeWithWorsePrice", "openVolumeAtOrderPrice",
                             "priorOpenVolumeAtOrderPrice"}) {
        names.push_back(name);
        types.push_back(DT_LONG);
    }
    names.push_back("depthWithBetterPrice");
    types.push_back(DT_INT);
}

// Array types are the ones numbered from ARRAY_TYPE_BASE up and need their own factory. They are
// created with no rows whatever size is asked for; the other types get exactly that many.
ConstantSP emptyColumn(DATA_TYPE type, INDEX size) {
    if (type >= ARRAY_TYPE_BASE) return Util::createArrayVector(type, 0, 0, 0, 0);
    return Util::createVector(type, size, size);
}

}  // namespace

BacktestEngine::EngineHandles BacktestEngine::engineHandles() const {
    EngineHandles handles;
    // count tells how many leading items are set, so a caller must not read past it. With one
    // engine per exchange, XSHG is item 0 and XSHE item 1.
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
        // Leaves the switch for the shared ending, which returns the one general matching engine.
        case EngineSet::SINGLE:
            break;
    }
    handles.items[0] = matchingEngine();
    handles.count = 1;
    return handles;
}

// The four parameters are the values of getMatchArguments, in the same order.
DictionarySP BacktestEngine::getMatchConfig(double orderBookMatchingRatio, double dataType, double matchingMode,
                                            double outputOrderBook) const {
    DictionarySP dict = Util::createDictionary(DT_STRING, nullptr, DT_DOUBLE, nullptr);
    const int fixedDepth = rules().fixedDepth;
    // A depth fixed by the kind overrides the configured one, and 0 means that none is fixed:
    // fixed 10 with configured 5 gives 10, fixed 0 gives 5.
    const double depth = fixedDepth != 0 ? fixedDepth : static_cast<double>(config_.depth);
    // Keys and values are paired purely by position, thirteen of each, so an entry must be added
    // or removed at the same place in both lists. Note that outputInterval is fed from the
    // configured frequency.
    std::vector<ConstantSP> keys;
    for (const char* key : {"matchingMode", "latency", "orderBookMatchingRatio", "dataType", "outputOrderBook",
                            "depth", "outputInterval", "detectionInList", "outputRejectDetails",
                            "outputQueuePosition", "outputSeqNum", "mutualTrigger", "immediateCancel"})
        keys.push_back(new String(key));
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
    // The settings from here on are added only when they apply; otherwise the key is absent
    // instead of being set to zero or false.
    if (config_.matchingRatio > 0) dict->set(new String("matchingRatio"), doubleValue(config_.matchingRatio));
    if (accountRules(config_).takesTradeInLots(config_.bondMarket))
        dict->set(new String("tradeInLots"), boolValue(config_.tradeInLots));
    if (config_.immediateOrderConfirmation) dict->set(new String("immediateOrderConfirmation"), doubleValue(1));
    return dict;
}

DictionarySP BacktestEngine::getUserOrderColMap() const {
    const NameTypeList* columns = rules().userOrderCols;
    // A null pointer in the rules means the kind has no user order layout.
    if (columns == nullptr) throw RuntimeException("[PLUGIN::BACKTEST] Invalid strategy group in getUserOrderColMap.");
    return columnMap(*columns);
}

DictionarySP BacktestEngine::getQuotationColMap() const {
    // Party quotes bring a snapshot layout of their own, so they are tested before the kind's
    // usual columns.
    if (accountRules(config_).partyQuotes(config_.bondMarket)) return columnMap(bondMDSnapshotPartyCols());
    return columnMap(*rules().quotationCols);
}

// Builds a table without rows whose optional columns follow in a fixed order: bond, reject text,
// queue position, sequence number. fillColumns describes the same choices to the reader of the
// fills, so a change to one needs the other.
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

FillColumns BacktestEngine::fillColumns() const {
    FillColumns columns;
    columns.yield = rules().tradeYield;
    columns.quoteParty = columns.yield && accountRules(config_).partyQuotes(config_.bondMarket);
    // Stands for the rejectInfo column, which depends on the same switch.
    columns.message = config_.outputOrderInfo;
    columns.queue = config_.outputQueuePosition != 0;
    columns.seqNum = config_.outputSeqNum;
    return columns;
}

// Returns order-book ratio, data type, matching mode and order-book output, in that order;
// createMatchEngineHelper reads them by index. Combinations the kind does not permit throw here.
std::vector<double> BacktestEngine::getMatchArguments() const {
    const KindRules& row = rules();
    if (row.invalidDataType) throw RuntimeException("[PLUGIN::BACKTEST] Invalid data type for futures or option engine.");
    if (row.noQueuePosition && config_.outputQueuePosition != 0) throw RuntimeException(row.queuePositionRefusal);
    const double configured = config_.orderBookMatchingRatio;
    // Written as a negated comparison so that NaN falls back to the default along with negative
    // values. A configured 0 is kept, -1 gives the default, and a kind with a fixed ratio ignores
    // the configured one.
    const double ratio = row.fixedOrderBookRatio || !(configured >= 0) ? row.defaultOrderBookRatio : configured;
    const bool hasFrequency = !config_.stockEngineFlag;
    // A negative value in the rules means the kind leaves the choice open: the mode then comes
    // from the configuration, and the order-book output below is 1 unless the stock engine flag is
    // set.
    const double matchingMode = row.simMatchingMode < 0 ? config_.matchingMode : row.simMatchingMode;
    const double outputOrderBook = row.simOutputOrderBook < 0 ? (hasFrequency ? 1 : 0) : row.simOutputOrderBook;
    return {ratio, row.simDataType, matchingMode, outputOrderBook};
}

ConstantSP BacktestEngine::createMatchEngineHelper(Heap* heap, const std::string& name, const std::string& exchange) {
    // Done first, so an unsupported combination throws before any table or engine is created.
    const std::vector<double> fixed = getMatchArguments();
    const bool hasFrequency = !config_.stockEngineFlag;
    // The order-detail table fixes the engine's row layout; the rows come
    // back as events to the order router, so nothing is ever written to it.
    TableSP tradeTable = createBacktestBasicTable();
    // The simulator's factory takes these by position. The snapshot case below appends two more,
    // which makes ten.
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
    if (engine.isNull() || matching.isNull()) throw RuntimeException("[PLUGIN::BACKTEST] Create match engine failed.");
    // Connects the engine to the order router; without this its order events would not arrive
    // there. Only the address is passed, so the router has to stay in place for as long as the
    // engine sends events.
    matching->setOrderEventSink(&orders());
    return engine;
}

void BacktestEngine::setTradeDetailTable() {
    if (config_.outputQueuePosition != 0 && config_.enableAlgoOrder)
        throw RuntimeException("[PLUGIN::BACKTEST] Not support outputQueuePosition and openAlgoOrder are both true yet.");
    const NameTypeList& label = tradeDetailLabelCols();
    std::vector<std::string> names;
    std::vector<DATA_TYPE> types;
    for (size_t i = 0; i < label.size(); ++i) {
        names.push_back(label.names[i]);
        types.push_back(label.types[i]);
        // Placed directly after the first label column, so where the kind has asset types every
        // later label column moves one place to the right.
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
    // Reset on every call, so -1 reliably means that there is no such column.
    orders().seqNumColumn() = -1;
    if (config_.outputSeqNum) {
        // Taken before the name is added, so the current size is the index of the new column: with
        // 15 columns so far it is 15. Columns inserted earlier in the table are counted
        // automatically as long as this stays after them.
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
    // Cleared first because the loop appends; a second call would otherwise leave the old columns
    // in front. The row buffer, the table and the row layout are all made from the same type list
    // and must keep matching.
    ledger().tradeDetailsRow().clear();
    for (DATA_TYPE type : types) ledger().tradeDetailsRow().push_back(emptyColumn(type, 1));
    ledger().tradeDetails() = Util::createTable(names, types, 0, 0);
    ledger().detailRows().setLayout(types);
}

// Looked up from the current configuration on each call, so a changed strategy or data type takes
// effect at once.
const KindRules& BacktestEngine::rules() const { return kindRules(config_.strategy, config_.dataType); }

}  // namespace BacktestPlugin
}  // namespace krv
