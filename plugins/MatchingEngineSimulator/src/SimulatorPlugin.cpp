#include "SimulatorPlugin.h"

#include <map>

#include "Stock/StockTickEngine.h"
#include "krv/dictionary.h"
#include "krv/exceptions.h"
#include "krv/logger.h"
#include "krv/scalar.h"
#include "krv/session.h"
#include "krv/stream_engine.h"
#include "krv/util.h"
#include "krvplugin/PluginLogger.h"

// Gates the simulator's log lines: errors below 4, info below 2.
__attribute__((visibility("default"))) int PluginMatchingEngineSimulatorPLUGIN_LOG_LEVEL =
    static_cast<int>(krv::log_inst.getLevel());

namespace krv {
namespace MatchingEnginePlugin {

void simulatorLogError(const std::string& text) {
    krvplugin::pluginLog(severity_type::error, PluginMatchingEngineSimulatorPLUGIN_LOG_LEVEL, "PluginMatchingEngineSimulator",
                         "[PLUGIN::MatchingEngineSimulator]: ", text);
}

void simulatorLogInfo(const std::string& text) {
    krvplugin::pluginLog(severity_type::info, PluginMatchingEngineSimulatorPLUGIN_LOG_LEVEL, "PluginMatchingEngineSimulator",
                         "[PLUGIN::MatchingEngineSimulator]: ", text);
}

namespace {

const char* const FACTORY = "createMatchEngine";

std::map<int, EngineBuilder>& builders() {
    static auto* map = new std::map<int, EngineBuilder>{{STOCK_TICK, buildStockTickEngine}};
    return *map;
}

MatchingEngineSimulatorPlugin::DecimalLimitSetter g_decimalLimitSetter = nullptr;

bool isStringScalar(const ConstantSP& v) {
    return !v.isNull() && v->isScalar() && (v->getType() == DT_STRING || v->getType() == DT_SYMBOL);
}

bool isNothing(const ConstantSP& v) { return v.isNull() || v->isNothing(); }

const char* dataTypeName(int dataType) {
    switch (dataType) {
        case STOCK_TICK: return "stock tick";
        case STOCK_SNAPSHOT: return "stock snapshot";
        case XBOND_SNAPSHOT: return "interbank bond snapshot";
        case STOCK_MINUTE: return "stock minute bar";
        case STOCK_DAY: return "stock day bar";
        case FUTURES_SNAPSHOT: return "futures snapshot";
        case FUTURES_MINUTE: return "futures minute bar";
        case FUTURES_DAY: return "futures day bar";
        case CRYPTO_SNAPSHOT: return "crypto snapshot";
        case CRYPTO_MINUTE: return "crypto minute bar";
        case CRYPTO_DAY: return "crypto day bar";
        default: return nullptr;
    }
}

// The flag of a present, non-null key of the config dictionary.
bool readFlag(const Dictionary& dict, const char* name, bool& flag) {
    ConstantSP key(new String(name));
    if (!dict.contains(key)) return false;
    ConstantSP v = dict.get(key);
    if (v->isNull()) return false;
    flag = v->getDouble() != 0;
    return true;
}

bool isCrypto(int dataType) {
    return dataType == CRYPTO_SNAPSHOT || dataType == CRYPTO_MINUTE || dataType == CRYPTO_DAY;
}

// Drops the whole engine: through the stream-engine registry when it is the
// engine registered under its name, else by finalising it directly.
void dropWholeEngine(const MatchEngineSP& engine) {
    StreamEngineManager& sem = StreamEngineManager::instance();
    if (sem.find(engine->getEngineName()) == engine.get())
        sem.remove(engine->getEngineName());
    else
        engine->finalize();
}

}  // namespace

const std::vector<DATA_TYPE> MatchingEngineSimulatorPlugin::SNAPSHOT_OUTPUT_TYPES = {
    DT_STRING,
    DT_TIMESTAMP,
    DT_DOUBLE,
    DT_DOUBLE,
    DT_LONG,
    DT_LONG,
    static_cast<DATA_TYPE>(DT_DOUBLE + ARRAY_TYPE_BASE),
    static_cast<DATA_TYPE>(DT_LONG + ARRAY_TYPE_BASE),
    static_cast<DATA_TYPE>(DT_DOUBLE + ARRAY_TYPE_BASE),
    static_cast<DATA_TYPE>(DT_LONG + ARRAY_TYPE_BASE),
    DT_DOUBLE,
    DT_DOUBLE,
    DT_DOUBLE};

void convertConfig(Config& config) {
    if (config.dataType != STOCK_SNAPSHOT && config.matchingMode == 2) config.matchingMode = 6;
}

void revertConfig(Config& config) {
    if (config.dataType != STOCK_SNAPSHOT && config.matchingMode == 6) config.matchingMode = 2;
}

MatchingEngineSimulatorPlugin& MatchingEngineSimulatorPlugin::getInstance() {
    // Never destroyed: engines may be dropped from other statics' destructors at exit.
    static auto* instance = new MatchingEngineSimulatorPlugin();
    return *instance;
}

EngineBuilder MatchingEngineSimulatorPlugin::setEngineBuilder(int dataType, EngineBuilder builder) {
    LockGuard<Mutex> guard(&getMutex());
    auto it = builders().find(dataType);
    EngineBuilder previous = it == builders().end() ? nullptr : it->second;
    if (builder)
        builders()[dataType] = builder;
    else
        builders().erase(dataType);
    return previous;
}

MatchingEngineSimulatorPlugin::DecimalLimitSetter MatchingEngineSimulatorPlugin::setDecimalLimitSetter(
    DecimalLimitSetter setter) {
    LockGuard<Mutex> guard(&getMutex());
    DecimalLimitSetter previous = g_decimalLimitSetter;
    g_decimalLimitSetter = setter;
    return previous;
}

ExtraType::MESExtraConfig MatchingEngineSimulatorPlugin::getExtraConfig(const ConstantSP& argument,
                                                                        const Config& config) {
    if (argument.isNull() || !argument->isDictionary())
        throw IllegalArgumentException(FACTORY, "config must be a dictionary");
    const Dictionary& dict = static_cast<const Dictionary&>(*argument);
    if (dict.getKeyType() != DT_STRING || dict.getType() != DT_DOUBLE)
        throw IllegalArgumentException(FACTORY, "The config dictionary must be <STRING, double>");
    ExtraType::MESExtraConfig extra;
    readFlag(dict, "outputSeqNum", extra.outputSeqNum);
    if (readFlag(dict, "mutualTrigger", extra.mutualTrigger) && extra.mutualTrigger) {
        if (config.dataType != STOCK_TICK && config.dataType != STOCK_SNAPSHOT)
            throw RuntimeException("mutualTrigger only supports stock tick and stock snapshot.");
        if (config.latency == LATENCY_NONE)
            throw IllegalArgumentException(FACTORY, "mutualTrigger cannot be set to true when latency is -1.");
    }
    bool confirm = false;
    if (readFlag(dict, "immediateOrderConfirmation", confirm)) {
        if (config.dataType != STOCK_TICK && config.dataType != STOCK_SNAPSHOT && config.dataType != XBOND_SNAPSHOT)
            throw RuntimeException(
                "immediateOrderConfirmation only supports stock tick, stock snapshot, and XBond snapshot.");
        extra.immediateOrderConfirmation = confirm;
    }
    return extra;
}

std::vector<DATA_TYPE> MatchingEngineSimulatorPlugin::getOrderDetailsTypes(const Config& config,
                                                                           const std::string& exchange,
                                                                           const ExtraType::MESExtraConfig& extra) {
    bool crypto = isCrypto(config.dataType);
    DATA_TYPE price = crypto ? DT_DECIMAL128 : DT_DOUBLE;
    DATA_TYPE qty = crypto ? DT_DECIMAL128 : DT_LONG;
    std::vector<DATA_TYPE> types = {DT_LONG, DT_STRING, DT_INT,   DT_TIMESTAMP, price,           qty,
                                    DT_TIMESTAMP, price, qty, DT_INT, DT_NANOTIMESTAMP};
    bool bond = config.dataType == XBOND_SNAPSHOT;
    bool cffex = exchange == "CFFEX";
    if (bond) {
        // Bond rows carry the yield and the quote party right after the base columns.
        if (config.bondYieldColumn) types.push_back(DT_DOUBLE);
        if (cffex) types.push_back(DT_STRING);
    }
    if (config.outputUserOrderId) types.push_back(DT_LONG);
    if (config.outputRejectDetails) types.push_back(DT_STRING);
    if (config.outputQueuePosition != 0) {
        for (int i = 0; i < 4; ++i) types.push_back(qty);
        types.push_back(DT_INT);
    }
    if (config.outputTradeRole) types.push_back(DT_INT);
    if (!bond && extra.outputSeqNum) types.push_back(DT_LONG);
    if (config.outputTimeInfo) {
        types.push_back(DT_TIMESTAMP);
        types.push_back(DT_NANOTIMESTAMP);
        types.push_back(DT_NANOTIMESTAMP);
    }
    if (bond && extra.outputSeqNum) types.push_back(DT_LONG);
    if (!bond && cffex) types.push_back(DT_STRING);
    return types;
}

void MatchingEngineSimulatorPlugin::getOutputTables(EngineArgument& argument, std::vector<ConstantSP>& args,
                                                    const ExtraType::MESExtraConfig& extra) {
    if (args.size() < 8 || args[7].isNull() || !args[7]->isTable())
        throw IllegalArgumentException(FACTORY, "orderDetailsOutput must be a table object.");
    TableSP details = args[7].staticCast<Table>();
    checkTableStructure(details, getOrderDetailsTypes(argument.config, argument.exchange, extra), "orderDetailsOutput");
    argument.outputTables.orderDetailsOutput = details;

    if (args.size() < 9 || isNothing(args[8])) {
        argument.config.outputOrderDetailsAndSnapshot = false;
    } else {
        if (!args[8]->isTable())
            throw IllegalArgumentException(FACTORY, "orderDetailsAndSnapshotOutput must be a table object.");
        TableSP composite = args[8].staticCast<Table>();
        checkTableStructure(composite, {DT_INT, DT_BLOB}, "orderDetailsAndSnapshotOutput");
        argument.outputTables.orderDetailsAndSnapshotOutput = composite;
    }

    if (args.size() == 10 && !isNothing(args[9])) {
        if (!args[9]->isTable()) throw IllegalArgumentException(FACTORY, "snapshotOutput must be a table object.");
        TableSP snapshot = args[9].staticCast<Table>();
        checkTableStructure(snapshot, SNAPSHOT_OUTPUT_TYPES, "snapshotOutput");
        argument.outputTables.snapshotOutput = snapshot;
    }
    if (argument.config.outputOrderBook && argument.outputTables.snapshotOutput.isNull())
        throw IllegalArgumentException(FACTORY, "snapshotOutput is not set up. ");
}

void MatchingEngineSimulatorPlugin::setIndexAndCheckColumnTupleType(const std::vector<int*>& positions,
                                                                    const std::vector<std::string>& roles,
                                                                    const TableSP& dummyTable,
                                                                    const DictionarySP& columnMap,
                                                                    const std::string& label) {
    if (positions.size() != roles.size())
        throw RuntimeException(label + " tableIndex and columnName must have the same size");
    for (size_t i = 0; i < roles.size(); ++i) {
        int pos = getColumnIndexFromDummyTable(dummyTable, columnMap, roles[i], label);
        *positions[i] = pos;
        DATA_TYPE t = dummyTable->getColumnType(pos);
        if (!(Util::getCategory(t) == LITERAL || t == DT_ANY))
            throw RuntimeException(roles[i] + " in " + label + " must be a table column");
    }
}

namespace {

std::vector<std::string> numberedNames(INDEX n) {
    std::vector<std::string> names;
    for (INDEX i = 0; i < n; ++i) names.push_back("col" + std::to_string(i));
    return names;
}

}  // namespace

void MatchingEngineSimulatorPlugin::getXBondSnapshotTableIndex(std::vector<std::string>& quoteColumnNames,
                                                               std::vector<std::string>& userOrderColumnNames,
                                                               XBondSnapshotQuoteTableExtraIndex& q,
                                                               XBondUserOrderTableIndex& u,
                                                               std::vector<ConstantSP>& args, const Config& config,
                                                               const EngineArgument& argument) {
    if (args.size() < 7 || args[3].isNull() || !args[3]->isTable())
        throw IllegalArgumentException(FACTORY, "dummyQuoteTable must be a table object.");
    TableSP quotes = args[3].staticCast<Table>();
    quoteColumnNames = numberedNames(quotes->columns());
    DictionarySP quoteMap = checkColumnMap(args[4], "quotationColMap");
    const std::string quoteLabel = "XBond snapshot";
    bool byPrice = config.bondQuoteByPrice;
    struct Role {
        const char* name;
        int* position;
        DATA_TYPE type;
        bool allowArray;
    };
    const Role quoteRoles[] = {
        {"symbol", &q.symbol, DT_STRING, false},
        {"symbolSource", &q.symbolSource, DT_STRING, false},
        {"timestamp", &q.timestamp, DT_TIMESTAMP, false},
        {byPrice ? "bidMDEntryPx" : "bidYield", &q.bidPrice, DT_DOUBLE, true},
        {"bidMDEntrySize", &q.bidQty, DT_LONG, true},
        {"bidSettlType", &q.bidSettlType, DT_INT, true},
        {byPrice ? "askMDEntryPx" : "askYield", &q.askPrice, DT_DOUBLE, true},
        {"askMDEntrySize", &q.askQty, DT_LONG, true},
        {"askSettlType", &q.askSettlType, DT_INT, true},
        {byPrice ? "tradePrice" : "yield", &q.tradePrice, DT_DOUBLE, true},
        {"tradeQty", &q.tradeQty, DT_LONG, true},
        {"settlType", &q.settlType, DT_INT, true},
    };
    for (const Role& r : quoteRoles)
        *r.position = setIndexAndCheckColumnType(quotes, quoteMap, r.name, r.type, r.allowArray, quoteLabel);
    if (config.bondYieldColumn)
        q.yield = setIndexAndCheckColumnType(quotes, quoteMap, "yield", DT_DOUBLE, true, quoteLabel);
    if (argument.exchange == "CFFEX")
        setIndexAndCheckColumnTupleType({&q.bidParty, &q.askParty}, {"bidParty", "askParty"}, quotes, quoteMap,
                                        quoteLabel);

    if (args[5].isNull() || !args[5]->isTable())
        throw IllegalArgumentException(FACTORY, "dummyUserOrderTable must be a table object.");
    TableSP orders = args[5].staticCast<Table>();
    DictionarySP orderMap = checkColumnMap(args[6], "userOrderColMap");
    userOrderColumnNames = numberedNames(orders->columns());
    const std::string orderLabel = "XBond user order";
    const Role orderRoles[] = {
        {"symbol", &u.symbol, DT_STRING, false},
        {"timestamp", &u.timestamp, DT_TIMESTAMP, false},
        {"orderType", &u.orderType, DT_INT, false},
        {"direction", &u.direction, DT_INT, false},
        {"orderId", &u.orderId, DT_LONG, false},
        {"settlType", &u.settlType, DT_INT, false},
        {byPrice ? "bidPrice" : "bidYield", &u.bidPrice, DT_DOUBLE, false},
        {"bidQty", &u.bidQty, DT_LONG, false},
        {byPrice ? "askPrice" : "askYield", &u.askPrice, DT_DOUBLE, false},
        {"askQty", &u.askQty, DT_LONG, false},
        {"channel", &u.channel, DT_STRING, false},
    };
    for (const Role& r : orderRoles)
        *r.position = setIndexAndCheckColumnType(orders, orderMap, r.name, r.type, r.allowArray, orderLabel);
}

ConstantSP MatchingEngineSimulatorPlugin::createMatchEngine(Heap* heap, std::vector<ConstantSP>& args) {
    LockGuard<Mutex> guard(&getMutex());
    if (args.size() < 8 || args.size() > 10)
        throw IllegalArgumentException(FACTORY, "createMatchEngine takes 8 to 10 arguments.");
    EngineArgument argument;
    if (!isStringScalar(args[0])) throw IllegalArgumentException(FACTORY, "name must be a scalar string");
    if (!isStringScalar(args[1])) throw IllegalArgumentException(FACTORY, "exchange must be a scalar string");
    argument.name = args[0]->getString();
    argument.exchange = args[1]->getString();
    Config& config = argument.config;

    getConfigFromArgument(args[2], config);
    ExtraType::MESExtraConfig extra = getExtraConfig(args[2], config);

    // Snapshot rows carry `depth` levels per side (quote rows hold at most 50),
    // and row buffers are sized by it.
    if (config.depth < 1 || config.depth > 50)
        throw IllegalArgumentException(FACTORY, "depth must be between 1 and 50, not " + std::to_string(config.depth) + ".");

    int dataType = config.dataType;
    if (dataType == FUTURES_SNAPSHOT || dataType == FUTURES_MINUTE || dataType == FUTURES_DAY) {
        if (argument.exchange != "commodity" && argument.exchange != "equity" && argument.exchange != "universal")
            throw IllegalArgumentException(FACTORY, "exchange must be commodity, equity or universal for future data type");
    }
    if (config.latency != 0 && dataType != STOCK_TICK && dataType != STOCK_SNAPSHOT && dataType != XBOND_SNAPSHOT &&
        dataType != FUTURES_SNAPSHOT && dataType != CRYPTO_SNAPSHOT)
        throw IllegalArgumentException(FACTORY,
                                       "latency only support tick, snapshot, x_bond, future snapshot, generic snapshot, crypto snapshot");

    // The crypto mode check below needs the mode as the user gave it.
    int userMatchingMode = config.matchingMode;
    convertConfig(config);

    // The engine's table face; nothing of the simulator reads it.
    TableSP dummyTable = Util::createTable({"id", "symbol", "type", "timestamp", "direction", "price", "volume"},
                                           {DT_LONG, DT_STRING, DT_INT, DT_TIMESTAMP, DT_INT, DT_DOUBLE, DT_LONG}, 0, 1);

    getOutputTables(argument, args, extra);

    const char* kind = dataTypeName(dataType);
    if (kind == nullptr)
        throw IllegalArgumentException(FACTORY, "unsupported data type " + std::to_string(dataType));
    if (dataType == CRYPTO_SNAPSHOT && userMatchingMode == 2)
        throw IllegalArgumentException(FACTORY, "matchMode 2 is not supported for crypto snapshot");
    // Each market engine plugs itself in; a data type without one cannot be built yet.
    auto it = builders().find(dataType);
    if (it == builders().end())
        throw IllegalArgumentException(FACTORY, std::string("no matching engine is available yet for data type ") +
                                                    std::to_string(dataType) + " (" + kind + ")");
    XBondSnapshotQuoteTableExtraIndex xbondQuoteIndex;
    XBondUserOrderTableIndex xbondUserOrderIndex;
    XBondExtraConfig xbondConfig;
    CryptoSnapshotQuoteTableIndex cryptoQuoteIndex;
    CryptoMidLowFreqTableIndex cryptoMidLowIndex;
    CryptoUserOrderTableIndex cryptoUserOrderIndex;
    int decimalScale = 0;
    switch (dataType) {
        case XBOND_SNAPSHOT: {
            getXBondSnapshotTableIndex(argument.quoteColumnNames, argument.userOrderColumnNames, xbondQuoteIndex,
                                       xbondUserOrderIndex, args, config, argument);
            const Dictionary& dict = static_cast<const Dictionary&>(*args[2]);
            readFlag(dict, "immediateOrderConfirmation", xbondConfig.immediateOrderConfirmation);
            readFlag(dict, "immediateCancel", xbondConfig.immediateCancel);
            readFlag(dict, "tradeInLots", xbondConfig.tradeInLots);
            break;
        }
        case STOCK_TICK:
        case STOCK_SNAPSHOT:
        case STOCK_MINUTE:
        case STOCK_DAY:
        case FUTURES_MINUTE:
        case FUTURES_DAY:
            getQuoteTableIndex(dataType, args[3], args[4], argument);
            getUserOrderTableIndex(args[5], args[6], argument);
            break;
        case FUTURES_SNAPSHOT:
            getFutureSnapshotTableIndex(args[3], args[4], args[5], args[6], argument);
            break;
        case CRYPTO_SNAPSHOT:
            decimalScale = getCryptoSnapshotTableIndex(args[3], args[4], args[5], args[6], argument, cryptoQuoteIndex,
                                                       cryptoUserOrderIndex);
            break;
        default:  // crypto bars
            decimalScale = getCryptoMidLowTableIndex(args[3], args[4], args[5], args[6], argument, cryptoMidLowIndex,
                                                     cryptoUserOrderIndex);
            break;
    }

    std::string user;
    if (heap != nullptr && heap->getSession() != nullptr) user = heap->getSession()->getUser();
    EngineBuildContext context{heap, args, user, dummyTable, argument, extra};
    if (dataType == XBOND_SNAPSHOT) {
        context.xbondQuoteIndex = &xbondQuoteIndex;
        context.xbondUserOrderIndex = &xbondUserOrderIndex;
        context.xbondConfig = &xbondConfig;
    } else if (isCrypto(dataType)) {
        context.cryptoQuoteIndex = &cryptoQuoteIndex;
        context.cryptoMidLowIndex = &cryptoMidLowIndex;
        context.cryptoUserOrderIndex = &cryptoUserOrderIndex;
        context.decimalScale = decimalScale;
    }
    MatchEngineSP engine = it->second(context);
    if (engine.isNull())
        throw RuntimeException(std::string("The ") + kind + " engine could not be built.");
    engine->initEngineStat();

    if (engine->getArgument().config.registerStreamEngine) {
        StreamEngineManager& sem = StreamEngineManager::instance();
        if (!sem.find(argument.name).isNull() || !sem.insert(engine))
            throw IllegalArgumentException(FACTORY, "name " + argument.name + " already exists");
    }
    registerEngine(engine);
    simulatorLogInfo("created the " + std::string(kind) + " engine " + argument.name + ".");
    return engine;
}

ConstantSP MatchingEngineSimulatorPlugin::dropMatchEngine(Heap*, std::vector<ConstantSP>& args) {
    LockGuard<Mutex> guard(&getMutex());
    MatchEngineSP engine = args.empty() ? MatchEngineSP() : findEngine(args[0]);
    if (engine.isNull()) throw RuntimeException("must pass a engine to dropMatchEngine");
    dropWholeEngine(engine);
    return new Bool(true);
}

ConstantSP MatchingEngineSimulatorPlugin::stopMatchEngine2(Heap*, std::vector<ConstantSP>& args) {
    LockGuard<Mutex> guard(&getMutex());
    MatchEngineSP engine = args.empty() ? MatchEngineSP() : findEngine(args[0]);
    if (engine.isNull()) throw RuntimeException("must pass a engine to stopMatchEngine");
    if (args.size() != 2 || isNothing(args[1])) {
        dropWholeEngine(engine);
        return new Bool(true);
    }
    if (!isStringScalar(args[1]))
        throw IllegalArgumentException("stopMatchEngine", "symbolList must be a scalar string");
    engine->stopMatchEngine(args[1]->getString());
    return new Bool(true);
}

ConstantSP MatchingEngineSimulatorPlugin::setLimitPrice(Heap*, std::vector<ConstantSP>& args) {
    if (args.size() != 2)
        throw IllegalArgumentException("setLimitPrice", "setLimitPrice takes an engine and a table.");
    LockGuard<Mutex> guard(&getMutex());
    MatchEngineSP engine = findEngine(args[0]);
    if (engine.isNull()) throw RuntimeException("must pass a engine to setLimitPrice");
    if (args[1].isNull() || !args[1]->isTable()) throw RuntimeException("data must be a table.");
    TableSP table = args[1].staticCast<Table>();
    const std::string& type = engine->getEngineType();
    if (type == "MATCHING_ENGINE_CRYPTO_MINUTE" || type == "MATCHING_ENGINE_CRYPTO_DAY" ||
        type == "MATCHING_ENGINE_CRYPTO_SNAPSHOT") {
        if (g_decimalLimitSetter == nullptr) throw RuntimeException("The crypto engines are not available.");
        g_decimalLimitSetter(*engine, table);
    } else {
        engine->setLimitData(table);
    }
    return new Bool(true);
}

// ---- entry points -------------------------------------------------------------------

ConstantSP createMatchEngine(Heap* heap, std::vector<ConstantSP>& args) {
    return MatchingEngineSimulatorPlugin::getInstance().createMatchEngine(heap, args);
}
ConstantSP getOpenOrders(Heap* heap, std::vector<ConstantSP>& args) {
    return MatchingEngineSimulatorPlugin::getInstance().getOpenOrders(heap, args);
}
ConstantSP resetMatchEngine(Heap* heap, std::vector<ConstantSP>& args) {
    return MatchingEngineSimulatorPlugin::getInstance().resetMatchEngine(heap, args);
}
ConstantSP getEngineList(Heap* heap, std::vector<ConstantSP>& args) {
    return MatchingEngineSimulatorPlugin::getInstance().getAllMatchEngine(heap, args);
}
ConstantSP getSymbolList(Heap* heap, std::vector<ConstantSP>& args) {
    return MatchingEngineSimulatorPlugin::getInstance().getAllSymbol(heap, args);
}
ConstantSP extractInfo(Heap* heap, std::vector<ConstantSP>& args) {
    return MatchingEngineSimulatorPlugin::getInstance().extractInfo(heap, args);
}
ConstantSP insertMsg(Heap* heap, std::vector<ConstantSP>& args) {
    return MatchingEngineSimulatorPlugin::getInstance().insertMsg(heap, args);
}
ConstantSP setPrevClose(Heap* heap, std::vector<ConstantSP>& args) {
    return MatchingEngineSimulatorPlugin::getInstance().setPrevClose(heap, args);
}
ConstantSP getSnapshotTable(Heap* heap, std::vector<ConstantSP>& args) {
    return MatchingEngineSimulatorPlugin::getInstance().getSnapshotTable(heap, args);
}
ConstantSP dropMatchEngine(Heap* heap, std::vector<ConstantSP>& args) {
    return MatchingEngineSimulatorPlugin::getInstance().dropMatchEngine(heap, args);
}
ConstantSP stopMatchEngine(Heap* heap, std::vector<ConstantSP>& args) {
    return MatchingEngineSimulatorPlugin::getInstance().stopMatchEngine2(heap, args);
}
ConstantSP setLimitPrice(Heap* heap, std::vector<ConstantSP>& args) {
    return MatchingEngineSimulatorPlugin::getInstance().setLimitPrice(heap, args);
}

ConstantSP pluginInfo(Heap*, std::vector<ConstantSP>&) {
    DictionarySP info = Util::createDictionary(DT_STRING, SymbolBaseSP(), DT_ANY, SymbolBaseSP());
    auto put = [&](const char* key, const ConstantSP& value) { info->set(ConstantSP(new String(key)), value); };
    put("pluginName", new String("MatchingEngineSimulator"));
    put("openSource", new Bool(false));
    put("repositoryUrl", new String(""));
    put("pluginVersion", new String("3.00.4.3"));
    put("serverVersion", new String("3.00.4"));
    put("architecture", new String("x86_64"));
    put("platform", new String("Linux"));
    put("feature", new String(""));
    return info;
}

}  // namespace MatchingEnginePlugin
}  // namespace krv
