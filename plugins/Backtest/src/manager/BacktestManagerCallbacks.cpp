// Engine manager: the two create forms and the binding of strategy callbacks
// (positional and by dictionary), and the callbacks a creator reads back.
#include <exception>

#include "core/ConfigKeys.h"
#include "core/SymbolRules.h"
#include "engine/CryptoFacet.h"
#include "krv/exceptions.h"
#include "krv/scalar.h"
#include "krv/util.h"
#include "manager/BacktestManagerImpl.h"
#include "util/TableHelpers.h"
#include "util/PluginTypeUtils.h"

namespace krv {
namespace BacktestPlugin {

namespace {

const char* const CALLBACK_NAMES[] = {"initialize", "finalize", "beforeTrading", "afterTrading",
                                      "onBar",      "onSnapshot", "onOrder",     "onTrade"};
const int CALLBACK_PARAMS[] = {1, 1, 1, 1, 3, 3, 2, 2};

[[noreturn]] void callbackError(const std::string& name, int n) {
    throw IllegalArgumentException("operator()", "[PLUGIN::BACKTEST] The " + name +
                                                     " param must be a function scalar with " + std::to_string(n) +
                                                     " parameter.");
}

bool isFunctionWith(const ConstantSP& value, int n) {
    return !value.isNull() && value->isScalar() && value->getType() == DT_FUNCTIONDEF &&
           static_cast<FunctionDef*>(value.get())->getMaxParamCount() == n;
}

FunctionDefSP positional(const std::string& name, const ConstantSP& value, int n, bool mayBeNull) {
    if (mayBeNull && (value.isNull() || value->isNull())) return FunctionDefSP();
    if (!isFunctionWith(value, n)) callbackError(name, n);
    return value.staticCast<FunctionDef>();
}

FunctionDefSP fromDict(const DictionarySP& dict, const std::string& name, int n, bool optional) {
    ConstantSP value = dict->getMember(new String(name));
    const bool absent = value.isNull() || value->isNull();
    if (absent) return optional ? FunctionDefSP() : FunctionDefSP(new JITEmptyFunctionDef());
    if (!isFunctionWith(value, n)) callbackError(name, n);
    return value.staticCast<FunctionDef>();
}

std::string barOrTick(int dataType, bool byDict) {
    if (isBar(dataType)) return "onBar";
    if (byDict && isSnapshot(dataType)) return "onBar";
    return "onTick";
}

}  // namespace

IArgStream& operator>>(IArgStream& stream, CallbackMap& map) {
    static const int order[] = {CB_INITIALIZE, CB_BEFORE_TRADING, CB_ON_BAR,   CB_ON_SNAPSHOT,
                                CB_ON_ORDER,   CB_ON_TRADE,       CB_AFTER_TRADING, CB_FINALIZE};
    for (int type : order) {
        ConstantSP value = stream.next();
        const bool isFunction = !value.isNull() && value->isScalar() && value->getType() == DT_FUNCTIONDEF;
        map[type] = isFunction ? value.staticCast<FunctionDef>() : FunctionDefSP();
    }
    // Checked in type order, so the first wrong callback is reported.
    for (int type = 0; type < 8; ++type) {
        const FunctionDefSP& function = map[type];
        if (!function.isNull()) {
            if (function->getMaxParamCount() != CALLBACK_PARAMS[type])
                throw IllegalArgumentException(
                    "operator>>", std::string("[PLUGIN::BACKTEST] ") + CALLBACK_NAMES[type] + " expect " +
                                      std::to_string(CALLBACK_PARAMS[type]) + " parameter(s), but " +
                                      function->getName() + " has " + std::to_string(function->getMaxParamCount()));
        } else if (type != CB_AFTER_TRADING && type != CB_ON_BAR && type != CB_ON_SNAPSHOT) {
            throw IllegalArgumentException("operator>>",
                                           std::string("[PLUGIN::BACKTEST] ") + CALLBACK_NAMES[type] + " is undefined");
        }
    }
    return stream;
}

void BacktestManagerImpl::initialize(Heap* heap, std::vector<ConstantSP>& args) {
    checkArgumentCount(args, 9, "initialize");
    LockedEngine locked(*this, args[0]);
    BacktestEngine& engine = *locked.engine;
    const std::string third = barOrTick(engine.config().dataType, false);
    FunctionDefSP init = positional("initialize", args[1], 1, false);
    FunctionDefSP before = positional("beforeTrading", args[2], 1, false);
    FunctionDefSP bar = positional(third, args[3], 3, true);
    FunctionDefSP snapshot = positional("onSnapshot", args[4], 3, true);
    FunctionDefSP onOrder = positional("onOrder", args[5], 2, false);
    FunctionDefSP onTrade = positional("onTrade", args[6], 2, false);
    FunctionDefSP finalized = positional("finalized", args[8], 1, false);

    DictionarySP dict = Util::createDictionary(DT_STRING, nullptr, DT_ANY, nullptr);
    auto record = [&](const std::string& name, const FunctionDefSP& f) {
        if (!f.isNull()) dict->set(new String(name), f);
    };
    record("initialize", init);
    record("beforeTrading", before);
    record("onOrder", onOrder);
    record("onTrade", onTrade);
    record("finalized", finalized);
    record("onSnapshot", snapshot);
    record(third, bar);

    if (Cryptocurrency* crypto = cryptoFacet(engine)) {
        IArgStream stream(args, 1);
        CallbackMap map;
        stream >> map;
        crypto->setCallbacks(map);
        crypto->initializeUserPolicy(heap);
        engine.setEventCallbacks(heap, dict);
        return;
    }
    FunctionDefSP after = positional("afterTrading", args[7], 1, false);
    record("afterTrading", after);
    engine.setEventCallbacks(heap, dict);
    engine.initializeEngine(heap, {init, before, bar, snapshot, onOrder, onTrade, after, finalized, FunctionDefSP()},
                            DictionarySP());
}

void BacktestManagerImpl::initializeByDict(Heap* heap, const ConstantSP& handle, const ConstantSP& eventCallbacks,
                                           bool) {
    LockedEngine locked(*this, handle);
    BacktestEngine& engine = *locked.engine;
    DictionarySP dict = eventCallbacks.staticCast<Dictionary>();
    // A misspelt key ("onbar") would be ignored: each is reported before the
    // binding's own checks, which may refuse the missing callback.
    warnUnknownCallbackKeys(engine.name(), dict);
    engine.setEventCallbacks(heap, dict);
    const std::string third = barOrTick(engine.config().dataType, true);
    FunctionDefSP init = fromDict(dict, "initialize", 1, false);
    FunctionDefSP before = fromDict(dict, "beforeTrading", 1, false);
    FunctionDefSP bar = fromDict(dict, third, 3, true);
    FunctionDefSP snapshot = fromDict(dict, "onSnapshot", 3, true);
    FunctionDefSP transaction = fromDict(dict, "onTransaction", 3, true);
    FunctionDefSP onOrder = fromDict(dict, "onOrder", 2, false);
    FunctionDefSP onTrade = fromDict(dict, "onTrade", 2, false);
    FunctionDefSP finalize = fromDict(dict, "finalize", 1, false);
    FunctionDefSP after = fromDict(dict, "afterTrading", 1, false);
    if (Cryptocurrency* crypto = cryptoFacet(engine)) {
        CallbackMap map{{CB_INITIALIZE, init},  {CB_FINALIZE, finalize},  {CB_BEFORE_TRADING, before},
                        {CB_AFTER_TRADING, after}, {CB_ON_BAR, bar},       {CB_ON_SNAPSHOT, snapshot},
                        {CB_ON_ORDER, onOrder}, {CB_ON_TRADE, onTrade}};
        crypto->setCallbacks(map);
        crypto->initializeUserPolicy(heap);
        return;
    }
    engine.initOnTimeCallback(dict->getMember(new String("onTimer")));
    engine.initializeEngine(heap, {init, before, bar, snapshot, onOrder, onTrade, after, finalize, transaction},
                            DictionarySP());
}

ConstantSP BacktestManagerImpl::getEventCallbacks(Heap* heap, std::vector<ConstantSP>& args) {
    checkArgumentCount(args, 1, "getEventCallbacks");
    LockedEngine locked(*this, args[0]);
    const std::string& owner = locked.engine->status().user;
    if (!owner.empty() && owner != getSessionUser(heap))
        throw RuntimeException(
            "[PLUGIN::BACKTEST] Can't get event callbacks from a backtest engine created by another user.");
    return copyForTheCaller(locked.engine->config().eventCallbacks);
}

ConstantSP BacktestManagerImpl::createAndInitBacktestEngine(Heap* heap, std::vector<ConstantSP>& args) {
    checkArgumentCount(args, 11, "createBacktestEngine");
    std::vector<ConstantSP> createArgs{args[0], args[1]};
    if (!args[2].isNull() && !args[2]->isNull()) createArgs.push_back(args[2]);
    Strategy kind = STOCK;
    ConstantSP handle = createBacktestEngine(heap, createArgs, kind, false, false);
    try {
        std::vector<ConstantSP> callbacks{handle};
        callbacks.insert(callbacks.end(), args.begin() + 3, args.end());
        initialize(heap, callbacks);
    } catch (const std::exception& e) {
        dropAfterFailedBinding(heap, handle);
        throw RuntimeException(e.what());
    }
    return handle;
}

ConstantSP BacktestManagerImpl::createBacktester(Heap* heap, std::vector<ConstantSP>& args) {
    checkArgumentCount(args, 3, "createBacktester");
    std::vector<ConstantSP> createArgs{args[0], args[1]};
    const ConstantSP& callbacks = args[2];
    if (callbacks.isNull() || !callbacks->isDictionary() ||
        static_cast<Dictionary*>(callbacks.get())->getKeyType() != DT_STRING)
        throw IllegalArgumentException(
            "createBacktester",
            "[PLUGIN::BACKTEST] param eventCallbacks should be a dictionary with string as key type.");
    bool jit = false;
    if (args.size() > 3) {
        const ConstantSP& flag = args[3];
        if (!flag.isNull() && !flag->isNull()) {
            if (!flag->isScalar() || flag->getType() != DT_BOOL)
                throw IllegalArgumentException("createBacktester", "[PLUGIN::BACKTEST] param jit should be a bool scalar.");
            jit = flag->getBool() != 0;
        }
        if (args.size() > 4) createArgs.push_back(args[4]);
    }
    Strategy kind = STOCK;
    ConstantSP handle = createBacktestEngine(heap, createArgs, kind, jit, true);
    try {
        initializeByDict(heap, handle, callbacks, jit);
    } catch (const std::exception& e) {
        dropAfterFailedBinding(heap, handle);
        throw RuntimeException(e.what());
    }
    return handle;
}

void BacktestManagerImpl::dropAfterFailedBinding(Heap* heap, const ConstantSP& handle) {
    std::vector<ConstantSP> dropArgs{handle};
    try {
        dropEngine(heap, dropArgs, false);
    } catch (const std::exception&) {
        // The binding's own error is the one reported.
    }
}

}  // namespace BacktestPlugin
}  // namespace krv
