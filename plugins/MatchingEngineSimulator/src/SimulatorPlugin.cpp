/*
 * Creates, drops, stops and configures matching engines for script calls, and holds the table that
 * maps a data type to the function building its engine. Creation parses the configuration, checks
 * the output tables, looks up the builder, then registers the finished engine with the plugin and,
 * if configured, with the server's stream-engine registry. The manager mutex guards the builder
 * table and the decimal limit setter. Creation keeps it throughout, while dropping, stopping and
 * setting limits call into the engine without it. The free functions near the end forward to the
 * one plugin instance.
 */
#include "SimulatorPlugin.h"

#include <map>

#include "Crypto/CryptoMidLowSnapshotEngine.h"
#include "Crypto/CryptoSnapshotEngine.h"
#include "Futures/FuturesMidLowSnapshotEngine.h"
#include "Futures/FuturesSnapshotEngine.h"
#include "OrderDetailsLayout.h"
#include "Stock/MidLowSnapshotEngine.h"
#include "Stock/StockSnapshotEngine.h"
#include "Stock/StockTickEngine.h"
#include "XBond/XSHEXBondSnapshotEngine.h"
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

// The level variable is read at every call, so changing it takes effect from the next message on.
void simulatorLogError(const std::string& text) {
    krvplugin::pluginLog(severity_type::error, PluginMatchingEngineSimulatorPLUGIN_LOG_LEVEL, "PluginMatchingEngineSimulator",
                         "[PLUGIN::MatchingEngineSimulator]: ", text);
}

void simulatorLogInfo(const std::string& text) {
    krvplugin::pluginLog(severity_type::info, PluginMatchingEngineSimulatorPLUGIN_LOG_LEVEL, "PluginMatchingEngineSimulator",
                         "[PLUGIN::MatchingEngineSimulator]: ", text);
}

namespace {

// The function name given to the argument errors raised while an engine is being created, helpers
// included.
const char* const FACTORY = "createMatchEngine";

// Pairs a data type with its builder. These rows only seed the map in builders(); setEngineBuilder
// may replace or remove entries afterwards.
struct EngineRegistration {
    int dataType;
    EngineBuilder builder;
};

// Every engine kind the factory builds: one line per data type.
const EngineRegistration ENGINE_BUILDERS[] = {
    {STOCK_TICK, buildStockTickEngine},
    {STOCK_SNAPSHOT, buildStockSnapshotEngine},
    {STOCK_MINUTE, buildMidLowSnapshotEngine},
    {STOCK_DAY, buildMidLowSnapshotEngine},
    {XBOND_SNAPSHOT, buildXBondSnapshotEngine},
    {FUTURES_SNAPSHOT, buildFuturesSnapshotEngine},
    {FUTURES_MINUTE, buildFuturesMidLowSnapshotEngine},
    {FUTURES_DAY, buildFuturesMidLowSnapshotEngine},
    {CRYPTO_SNAPSHOT, buildCryptoSnapshotEngine},
    {CRYPTO_MINUTE, buildCryptoMidLowSnapshotEngine},
    {CRYPTO_DAY, buildCryptoMidLowSnapshotEngine},
};

// Filled from ENGINE_BUILDERS on first use and never freed, so it stays usable during static
// destruction. It hands out a mutable reference without locking: callers must hold the manager
// mutex, as setEngineBuilder and createMatchEngine do.
std::map<int, EngineBuilder>& builders() {
    static auto* map = [] {
        auto* m = new std::map<int, EngineBuilder>();
        for (const EngineRegistration& r : ENGINE_BUILDERS) (*m)[r.dataType] = r.builder;
        return m;
    }();
    return *map;
}

// Null until setDecimalLimitSetter installs one. Read and written under the manager mutex;
// setLimitPrice refuses crypto engines while it is null.
MatchingEngineSimulatorPlugin::DecimalLimitSetter g_decimalLimitSetter = nullptr;

// Accepts a null handle and answers false for it, so callers can test an argument without a null
// check of their own.
bool isStringScalar(const ConstantSP& v) {
    return !v.isNull() && v->isScalar() && (v->getType() == DT_STRING || v->getType() == DT_SYMBOL);
}

// Treats a null handle and a void value alike, which is how an optional argument can be skipped
// while still holding its place in the list.
bool isNothing(const ConstantSP& v) { return v.isNull() || v->isNothing(); }

// Returns nullptr for a type it does not know. createMatchEngine relies on that to tell an
// unsupported data type from a known one that has no builder at the moment.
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

// Drops the whole engine: through the stream-engine registry when it is the
// engine registered under its name, else by finalising it directly.
void dropWholeEngine(const MatchEngineSP& engine) {
    StreamEngineManager& sem = StreamEngineManager::instance();
    // Compares the objects, not just the names: an engine that was never put in the registry may
    // share its name with one that was, and removing by name would then drop the wrong engine.
    if (sem.find(engine->getEngineName()) == engine.get())
        sem.remove(engine->getEngineName());
    else
        engine->finalize();
}

}  // namespace

// The thirteen column types a snapshotOutput table must have, in this order. Adding
// ARRAY_TYPE_BASE to an element type gives the matching array vector type, so columns seven to ten
// hold a list of values per row.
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

// Outside stock snapshots, the user's matching mode 2 is held as 6; other modes pass unchanged.
// revertConfig maps 6 back to 2, and the minute and day bar engine calls it on its own copy of the
// settings when constructed.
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

// Installs a builder for a data type, or removes the entry when given null. The result is the
// builder that was there before, or null, so passing it back in restores the earlier state.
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

// Swaps the setter and returns the old one, which lets a caller put it back later. Null is
// accepted and makes setLimitPrice refuse crypto engines.
MatchingEngineSimulatorPlugin::DecimalLimitSetter MatchingEngineSimulatorPlugin::setDecimalLimitSetter(
    DecimalLimitSetter setter) {
    LockGuard<Mutex> guard(&getMutex());
    DecimalLimitSetter previous = g_decimalLimitSetter;
    g_decimalLimitSetter = setter;
    return previous;
}

// Reads the additional switches from the same dictionary as the main configuration. The config
// passed in must already be parsed, because the checks below depend on its data type and latency.
ExtraType::MESExtraConfig MatchingEngineSimulatorPlugin::getExtraConfig(const ConstantSP& argument,
                                                                        const Config& config) {
    if (argument.isNull() || !argument->isDictionary())
        throw IllegalArgumentException(FACTORY, "config must be a dictionary");
    const Dictionary& dict = static_cast<const Dictionary&>(*argument);
    if (dict.getKeyType() != DT_STRING || dict.getType() != DT_DOUBLE)
        throw IllegalArgumentException(FACTORY, "The config dictionary must be <STRING, double>");
    ExtraType::MESExtraConfig extra;
    readConfigFlag(dict, "outputSeqNum", extra.outputSeqNum);
    // The restrictions apply only when the switch is turned on; an explicit false is accepted for
    // any data type.
    if (readConfigFlag(dict, "mutualTrigger", extra.mutualTrigger) && extra.mutualTrigger) {
        if (config.dataType != STOCK_TICK && config.dataType != STOCK_SNAPSHOT)
            throw RuntimeException("mutualTrigger only supports stock tick and stock snapshot.");
        if (config.latency == LATENCY_NONE)
            throw IllegalArgumentException(FACTORY, "mutualTrigger cannot be set to true when latency is -1.");
    }
    bool confirm = false;
    // Unlike mutualTrigger, the data type check here does not look at the value read: once
    // readConfigFlag returns true, even a false setting is refused for a futures engine, for
    // example.
    if (readConfigFlag(dict, "immediateOrderConfirmation", confirm)) {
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
    // The layout is a temporary, so the types are handed back by value.
    return OrderDetailsLayout(config, exchange, extra).types();
}

// Checks the table arguments and stores them in the engine argument: order details at index 7,
// which is required, then the optional composite table at 8 and snapshot table at 9. The config
// and exchange must be set beforehand, since they decide the expected order details columns.
void MatchingEngineSimulatorPlugin::getOutputTables(EngineArgument& argument, std::vector<ConstantSP>& args,
                                                    const ExtraType::MESExtraConfig& extra) {
    if (args.size() < 8 || args[7].isNull() || !args[7]->isTable())
        throw IllegalArgumentException(FACTORY, "orderDetailsOutput must be a table object.");
    TableSP details = args[7].staticCast<Table>();
    const OrderDetailsLayout layout(argument.config, argument.exchange, extra);
    checkTableStructure(details, layout.types(), "orderDetailsOutput");
    argument.outputTables.orderDetailsOutput = details;

    if (args.size() < 9 || isNothing(args[8])) {
        // Without a composite table there is nowhere to write, so the switch is turned off
        // whatever the user configured.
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
    // Order book output has no other destination, so asking for it without a snapshot table is an
    // error rather than a silent switch-off as with the composite table above.
    if (argument.config.outputOrderBook && argument.outputTables.snapshotOutput.isNull())
        throw IllegalArgumentException(FACTORY, "snapshotOutput is not set up. ");
}

ConstantSP MatchingEngineSimulatorPlugin::createMatchEngine(Heap* heap, std::vector<ConstantSP>& args) {
    // Held until the function returns, so the builder lookup, the build and both registrations
    // form one step with respect to other creations and to setEngineBuilder.
    LockGuard<Mutex> guard(&getMutex());
    // Indexes 0 to 2 are name, exchange and config, and 7 to 9 the output tables. The ones between
    // are not examined here; they reach the builder through the context.
    if (args.size() < 8 || args.size() > 10)
        throw IllegalArgumentException(FACTORY, "createMatchEngine takes 8 to 10 arguments.");
    EngineArgument argument;
    if (!isStringScalar(args[0])) throw IllegalArgumentException(FACTORY, "name must be a scalar string");
    if (!isStringScalar(args[1])) throw IllegalArgumentException(FACTORY, "exchange must be a scalar string");
    argument.name = args[0]->getString();
    argument.exchange = args[1]->getString();
    Config& config = argument.config;

    // Must run before getExtraConfig, which reads the data type and latency filled in here.
    getConfigFromArgument(args[2], config);
    ExtraType::MESExtraConfig extra = getExtraConfig(args[2], config);

    // `depth` is checked by the engine kinds that read it (the tick and stock
    // snapshot builders); the others have no book for it to bound.

    int dataType = config.dataType;
    if (dataType == FUTURES_SNAPSHOT || dataType == FUTURES_MINUTE || dataType == FUTURES_DAY) {
        if (argument.exchange != "commodity" && argument.exchange != "equity" && argument.exchange != "universal")
            throw IllegalArgumentException(FACTORY, "exchange must be commodity, equity or universal for future data type");
    }
    // Bar data types and any others not listed must have latency 0. A stock minute engine with
    // latency 5 is refused, and so is one with a negative latency.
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

    // Runs before the data type is looked up, so a bad output table is reported ahead of an
    // unsupported data type.
    getOutputTables(argument, args, extra);

    const char* kind = dataTypeName(dataType);
    if (kind == nullptr)
        throw IllegalArgumentException(FACTORY, "unsupported data type " + std::to_string(dataType));
    // convertConfig has already turned a 2 into 6 in the config, so testing config.matchingMode
    // here would never match.
    if (dataType == CRYPTO_SNAPSHOT && userMatchingMode == 2)
        throw IllegalArgumentException(FACTORY, "matchMode 2 is not supported for crypto snapshot");
    // A data type without a registered builder cannot be built yet.
    auto it = builders().find(dataType);
    if (it == builders().end())
        throw IllegalArgumentException(FACTORY, std::string("no matching engine is available yet for data type ") +
                                                    std::to_string(dataType) + " (" + kind + ")");
    // Stays empty when there is no heap or no session to take a user from.
    std::string user;
    if (heap != nullptr && heap->getSession() != nullptr) user = heap->getSession()->getUser();
    EngineBuildContext context{heap, args, user, dummyTable, argument, extra};
    MatchEngineSP engine = it->second(context);
    if (engine.isNull())
        throw RuntimeException(std::string("The ") + kind + " engine could not be built.");
    // Done before either registration, so the statistics are set up by the time others can find
    // the engine.
    engine->initEngineStat();

    if (engine->getArgument().config.registerStreamEngine) {
        StreamEngineManager& sem = StreamEngineManager::instance();
        // The result of insert is checked as well, since the name could be taken between the two
        // calls. Throwing here happens before registerEngine, so a rejected engine does not enter
        // the plugin's own list.
        if (!sem.find(argument.name).isNull() || !sem.insert(engine))
            throw IllegalArgumentException(FACTORY, "name " + argument.name + " already exists");
    }
    registerEngine(engine);
    simulatorLogInfo("created the " + std::string(kind) + " engine " + argument.name + ".");
    return engine;
}

// The operations on one engine find it under the manager mutex (findEngine)
// and call into it without that mutex: an engine's output callback may call
// back into the simulator while the engine mutex is held, so holding the
// manager mutex while waiting for an engine mutex could deadlock.
ConstantSP MatchingEngineSimulatorPlugin::dropMatchEngine(Heap*, std::vector<ConstantSP>& args) {
    // An empty argument list becomes a null engine, so a missing argument and an unknown engine
    // end in the same error.
    MatchEngineSP engine = args.empty() ? MatchEngineSP() : findEngine(args[0]);
    if (engine.isNull()) throw RuntimeException("must pass a engine to dropMatchEngine");
    dropWholeEngine(engine);
    return new Bool(true);
}

ConstantSP MatchingEngineSimulatorPlugin::stopEngineOrSymbol(Heap*, std::vector<ConstantSP>& args) {
    MatchEngineSP engine = args.empty() ? MatchEngineSP() : findEngine(args[0]);
    if (engine.isNull()) throw RuntimeException("must pass a engine to stopMatchEngine");
    // With no symbol given, or a null or void one, stopping means dropping the whole engine.
    if (args.size() != 2 || isNothing(args[1])) {
        dropWholeEngine(engine);
        return new Bool(true);
    }
    if (!isStringScalar(args[1]))
        throw IllegalArgumentException("stopMatchEngine", "symbolList must be a scalar string");
    // Stops a single symbol; the engine itself stays registered.
    engine->stopMatchEngine(args[1]->getString());
    return new Bool(true);
}

ConstantSP MatchingEngineSimulatorPlugin::setLimitPrice(Heap*, std::vector<ConstantSP>& args) {
    if (args.size() != 2)
        throw IllegalArgumentException("setLimitPrice", "setLimitPrice takes an engine and a table.");
    MatchEngineSP engine = findEngine(args[0]);
    if (engine.isNull()) throw RuntimeException("must pass a engine to setLimitPrice");
    if (args[1].isNull() || !args[1]->isTable()) throw RuntimeException("data must be a table.");
    TableSP table = args[1].staticCast<Table>();
    const std::string& type = engine->getEngineType();
    // Crypto engines take their limits through the installed setter, chosen by engine type name;
    // the others take the table directly. A new crypto engine type must be added to this test to
    // get the decimal path.
    if (type == "MATCHING_ENGINE_CRYPTO_MINUTE" || type == "MATCHING_ENGINE_CRYPTO_DAY" ||
        type == "MATCHING_ENGINE_CRYPTO_SNAPSHOT") {
        DecimalLimitSetter setter = nullptr;
        {
            // The lock covers just the copy of the pointer. The setter runs after the block ends,
            // so the manager mutex is not held while the engine is being worked on.
            LockGuard<Mutex> guard(&getMutex());
            setter = g_decimalLimitSetter;
        }
        if (setter == nullptr) throw RuntimeException("The crypto engines are not available.");
        setter(*engine, table);
    } else {
        engine->setLimitData(table);
    }
    return new Bool(true);
}

// ---- entry points -------------------------------------------------------------------

ConstantSP createMatchEngine(Heap* heap, std::vector<ConstantSP>& args) {
    // This and the functions below add no checks of their own: arguments go through unchanged, and
    // exceptions from the plugin instance reach the caller.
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
    return MatchingEngineSimulatorPlugin::getInstance().stopEngineOrSymbol(heap, args);
}
ConstantSP setLimitPrice(Heap* heap, std::vector<ConstantSP>& args) {
    return MatchingEngineSimulatorPlugin::getInstance().setLimitPrice(heap, args);
}

ConstantSP pluginInfo(Heap*, std::vector<ConstantSP>&) {
    // The value type is DT_ANY because the entries mix strings and a boolean.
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
