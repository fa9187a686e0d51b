/*
 * Connects the backtest manager to the engine twice over: as functions that interpreted script
 * calls with boxed arguments, and as native entries that compiled strategies call with raw value
 * slots. Both routes end in the one BacktestManagerImpl instance, so a strategy sees the same
 * engines whichever way it runs. A static object registers the table of published functions when
 * the library loads; initialize must run after that, because it looks six of the query functions
 * up by name to attach their native entries and result classes. The native order calls try to
 * avoid boxing and hand unusual calls back to a general path that boxes the arguments.
 */
#include "BacktestPlugin.h"

#include <algorithm>
#include <climits>

#include "jit/JitBridge.h"
#include "krv/builtin_registry.h"
#include "krv/dictionary.h"
#include "krv/exceptions.h"
#include "krv/expression.h"
#include "krv/jit/jit_attribute.h"
#include "krv/jit/vortan_value.h"
#include "krv/scalar.h"
#include "krv/type_traits.h"
#include "krv/util.h"
#include "manager/BacktestManagerImpl.h"
#include "util/Schema.h"

namespace krv {
namespace BacktestPlugin {

namespace {

// The wrappers and native entries below reach the manager through this accessor, so state set by
// one call, such as a created engine, is there for the next.
BacktestManagerImpl& manager() { return BacktestManagerImpl::getInstance(); }

}  // namespace

// The wrappers that follow share one shape: fetch the manager, forward the arguments, return its
// result. Argument checks are left to the manager, since registration accepts between 0 and 128
// arguments. The casts to void do nothing at run time.
ConstantSP setUniverse(Heap* heap, std::vector<ConstantSP>& args) {
    (void)heap;
    (void)args;
    BacktestManagerImpl& m = manager();
    return m.setUniverse(args);
}

ConstantSP createBacktestEngine(Heap* heap, std::vector<ConstantSP>& args) {
    (void)heap;
    (void)args;
    BacktestManagerImpl& m = manager();
    return m.createAndInitBacktestEngine(heap, args);
}

ConstantSP dropBacktestEngine(Heap* heap, std::vector<ConstantSP>& args) {
    (void)heap;
    (void)args;
    BacktestManagerImpl& m = manager();
    return m.destroyBacktestEngine(heap, args);
}

ConstantSP submitOrder(Heap* heap, std::vector<ConstantSP>& args) {
    (void)heap;
    (void)args;
    BacktestManagerImpl& m = manager();
    return m.submitOrder(heap, args);
}

ConstantSP cancelOrder(Heap* heap, std::vector<ConstantSP>& args) {
    (void)heap;
    (void)args;
    BacktestManagerImpl& m = manager();
    return m.cancelOrder(heap, args);
}

ConstantSP getPosition(Heap* heap, std::vector<ConstantSP>& args) {
    (void)heap;
    (void)args;
    BacktestManagerImpl& m = manager();
    return m.getPosition(heap, args);
}

ConstantSP getDailyPosition(Heap* heap, std::vector<ConstantSP>& args) {
    (void)heap;
    (void)args;
    BacktestManagerImpl& m = manager();
    return m.getDailyPosition(heap, args);
}

ConstantSP appendQuotationMsg(Heap* heap, std::vector<ConstantSP>& args) {
    (void)heap;
    (void)args;
    BacktestManagerImpl& m = manager();
    return m.appendQuotationMsg(heap, args);
}

ConstantSP getAvailableCash(Heap* heap, std::vector<ConstantSP>& args) {
    (void)heap;
    (void)args;
    BacktestManagerImpl& m = manager();
    // The manager's name for this query differs from the published one; script sees
    // getAvailableCash.
    return m.getEnableCash(heap, args);
}

ConstantSP getTodayPnl(Heap* heap, std::vector<ConstantSP>& args) {
    (void)heap;
    (void)args;
    BacktestManagerImpl& m = manager();
    return m.getTodayPnl(args);
}

ConstantSP getTradeDetails(Heap* heap, std::vector<ConstantSP>& args) {
    (void)heap;
    (void)args;
    BacktestManagerImpl& m = manager();
    return m.getTradeDetails(heap, args);
}

ConstantSP getContextDict(Heap* heap, std::vector<ConstantSP>& args) {
    (void)heap;
    (void)args;
    BacktestManagerImpl& m = manager();
    return m.getContextDict(args);
}

ConstantSP getDailyTotalPortfolios(Heap* heap, std::vector<ConstantSP>& args) {
    (void)heap;
    (void)args;
    BacktestManagerImpl& m = manager();
    return m.getDailyTotalPortfolios(heap, args);
}

ConstantSP getReturnSummary(Heap* heap, std::vector<ConstantSP>& args) {
    (void)heap;
    (void)args;
    BacktestManagerImpl& m = manager();
    return m.getReturnSummary(heap, args);
}

ConstantSP backtestGetOpenOrders(Heap* heap, std::vector<ConstantSP>& args) {
    (void)heap;
    (void)args;
    BacktestManagerImpl& m = manager();
    return m.getOpenOrders(heap, args);
}

ConstantSP getBacktestEngineList(Heap* heap, std::vector<ConstantSP>& args) {
    (void)heap;
    (void)args;
    BacktestManagerImpl& m = manager();
    // The script's arguments are not passed on, so a call with extra ones gives the same list.
    // dropAllBacktestEngines relies on this when it calls with an empty vector.
    return m.getBacktestEngineList(heap);
}

ConstantSP subscribeIndicator(Heap* heap, std::vector<ConstantSP>& args) {
    (void)heap;
    (void)args;
    BacktestManagerImpl& m = manager();
    return m.subscribeIndicator(heap, args);
}

ConstantSP getLastestPrices(Heap* heap, std::vector<ConstantSP>& args) {
    (void)heap;
    (void)args;
    BacktestManagerImpl& m = manager();
    return m.getLastestPrices(args);
}

ConstantSP getTotalPortfolios(Heap* heap, std::vector<ConstantSP>& args) {
    (void)heap;
    (void)args;
    BacktestManagerImpl& m = manager();
    return m.getTotalPortfolios(heap, args);
}

ConstantSP getMarginSecuPosition(Heap* heap, std::vector<ConstantSP>& args) {
    (void)heap;
    (void)args;
    BacktestManagerImpl& m = manager();
    return m.getMarginSecuPosition(args);
}

ConstantSP getMarginTradingPosition(Heap* heap, std::vector<ConstantSP>& args) {
    (void)heap;
    (void)args;
    BacktestManagerImpl& m = manager();
    // Published as margin trading, but answered by the manager's margin buy query; keep the two
    // names apart when searching for callers.
    return m.getMarginBuyPosition(args);
}

ConstantSP getSecuLendingPosition(Heap* heap, std::vector<ConstantSP>& args) {
    (void)heap;
    (void)args;
    BacktestManagerImpl& m = manager();
    return m.getSecuLendingSecuPosition(args);
}

ConstantSP setSecurityReferenceData(Heap* heap, std::vector<ConstantSP>& args) {
    (void)heap;
    (void)args;
    BacktestManagerImpl& m = manager();
    return m.setSecurityReferenceData(args);
}

ConstantSP setRealTimeOutputTable(Heap* heap, std::vector<ConstantSP>& args) {
    (void)heap;
    (void)args;
    BacktestManagerImpl& m = manager();
    return m.setRealTimeOutputTable(heap, args);
}

ConstantSP genIndicatorColumns(Heap* heap, std::vector<ConstantSP>& args) {
    (void)heap;
    (void)args;
    BacktestManagerImpl& m = manager();
    return m.genIndicatorColumns(heap, args);
}

ConstantSP createBacktester(Heap* heap, std::vector<ConstantSP>& args) {
    (void)heap;
    (void)args;
    BacktestManagerImpl& m = manager();
    return m.createBacktester(heap, args);
}

ConstantSP triggerDailySettlement(Heap* heap, std::vector<ConstantSP>& args) {
    (void)heap;
    (void)args;
    BacktestManagerImpl& m = manager();
    return m.triggerDailySettlement(heap, args);
}

ConstantSP getStockTotalPortfolios(Heap* heap, std::vector<ConstantSP>& args) {
    (void)heap;
    (void)args;
    BacktestManagerImpl& m = manager();
    return m.getStockTotalPortfolios(args);
}

ConstantSP getFuturesTotalPortfolios(Heap* heap, std::vector<ConstantSP>& args) {
    (void)heap;
    (void)args;
    BacktestManagerImpl& m = manager();
    return m.getFuturesTotalPortfolios(args);
}

ConstantSP getOptionTotalPortfolios(Heap* heap, std::vector<ConstantSP>& args) {
    (void)heap;
    (void)args;
    BacktestManagerImpl& m = manager();
    return m.getOptionTotalPortfolios(args);
}

ConstantSP setSimulatorTradingMode(Heap* heap, std::vector<ConstantSP>& args) {
    (void)heap;
    (void)args;
    BacktestManagerImpl& m = manager();
    return m.setSimulatorTradingMode(args);
}

ConstantSP updatePosition(Heap* heap, std::vector<ConstantSP>& args) {
    (void)heap;
    (void)args;
    BacktestManagerImpl& m = manager();
    return m.updatePosition(heap, args);
}

ConstantSP getCryptocurrencyPosition(Heap* heap, std::vector<ConstantSP>& args) {
    (void)heap;
    (void)args;
    BacktestManagerImpl& m = manager();
    // The same manager call as in getPosition. The separate name matters to compiled strategies,
    // where initialize gives this function its own native entry and result class.
    return m.getPosition(heap, args);
}

ConstantSP getCryptocurrencyTotalPortfolios(Heap* heap, std::vector<ConstantSP>& args) {
    (void)heap;
    (void)args;
    BacktestManagerImpl& m = manager();
    // Interpreted calls share the body of getTotalPortfolios, while a compiled call goes to
    // jitGetCryptocurrencyPortfolios and gets the cryptocurrency equity class.
    return m.getTotalPortfolios(heap, args);
}

ConstantSP setPosition(Heap* heap, std::vector<ConstantSP>& args) {
    (void)heap;
    (void)args;
    BacktestManagerImpl& m = manager();
    return m.setPosition(args);
}

ConstantSP getConfig(Heap* heap, std::vector<ConstantSP>& args) {
    (void)heap;
    (void)args;
    BacktestManagerImpl& m = manager();
    return m.getConfig(args);
}

ConstantSP appendEndMarker(Heap* heap, std::vector<ConstantSP>& args) {
    (void)heap;
    (void)args;
    BacktestManagerImpl& m = manager();
    return m.appendEndMarker(heap, args);
}

ConstantSP getBacktestEngineStat(Heap* heap, std::vector<ConstantSP>& args) {
    (void)heap;
    (void)args;
    BacktestManagerImpl& m = manager();
    return m.getBacktestEngineStat(args);
}

ConstantSP stopBacktestEngine(Heap* heap, std::vector<ConstantSP>& args) {
    (void)heap;
    (void)args;
    BacktestManagerImpl& m = manager();
    return m.stopBacktestEngine(args);
}

ConstantSP getTodayTradingStatistics(Heap* heap, std::vector<ConstantSP>& args) {
    (void)heap;
    (void)args;
    BacktestManagerImpl& m = manager();
    return m.getTodayTradingStatistics(args);
}

ConstantSP getDailyTradingStatistics(Heap* heap, std::vector<ConstantSP>& args) {
    (void)heap;
    (void)args;
    BacktestManagerImpl& m = manager();
    return m.getDailyTradingStatistics(args);
}

ConstantSP getEventCallbacks(Heap* heap, std::vector<ConstantSP>& args) {
    (void)heap;
    (void)args;
    BacktestManagerImpl& m = manager();
    return m.getEventCallbacks(heap, args);
}

ConstantSP setStockDividend(Heap* heap, std::vector<ConstantSP>& args) {
    (void)heap;
    (void)args;
    BacktestManagerImpl& m = manager();
    return m.setStockDividend(args);
}

// Does no work and does not touch the manager; the void constant gives the caller a real object
// instead of a null pointer.
ConstantSP endWaitAPI(Heap*, std::vector<ConstantSP>&) { return Util::createConstant(DT_VOID); }

// Gives the query functions under "BacktestPlugin::" what a compiled call needs. The heap is used
// for the name lookup, and the result is void whether or not the functions were found.
ConstantSP initialize(Heap* heap, std::vector<ConstantSP>&) {
    // Ties a registered function to its native entry and to the class of the object that entry
    // returns. The entry and the class have to describe the same result, so change them together.
    struct Row {
        const char* name;
        VortanJitEntry entry;
        KalvClassSP resultClass;
    };
    // The names must match, module prefix included, those registered by ModuleFunctions, or the
    // lookup below finds nothing. Futures and options share one class builder, told apart by its
    // flag: true for futures, false for options. The table is local and not static, so the class
    // getters run on each call of initialize.
    const Row rows[] = {
        {"BacktestPlugin::getPosition", &jitGetPosition, getPositionClass()},
        {"BacktestPlugin::getCryptocurrencyPosition", &jitGetCryptocurrencyPosition, getCryptocurrencyPositionClass()},
        {"BacktestPlugin::getCryptocurrencyTotalPortfolios", &jitGetCryptocurrencyPortfolios,
         getCryptocurrencyEquityClass()},
        {"BacktestPlugin::getStockTotalPortfolios", &jitGetStockTotalPortfolios, getStockTotalPortfoliosClass()},
        {"BacktestPlugin::getFuturesTotalPortfolios", &jitGetFuturesTotalPortfolios,
         getFuturesOptionTotalPortfoliosClass(true)},
        {"BacktestPlugin::getOptionTotalPortfolios", &jitGetOptionTotalPortfolios,
         getFuturesOptionTotalPortfoliosClass(false)},
    };
    for (const Row& row : rows) {
        FunctionDefSP function = Util::getFuncDefFromHeap(heap, row.name);
        // A function that cannot be found is skipped without an error, and the remaining rows are
        // still processed. A misspelt name therefore shows up as a missing native entry, not as a
        // failure here.
        if (function.isNull()) continue;
        function->registerVortanImplementation(row.entry);
        function->setJitResultClass(row.resultClass);
    }
    return Util::createConstant(DT_VOID);
}

// Describes the add-on as a dictionary with string keys. The value type is DT_ANY because
// openSource holds a Bool while the other values are strings.
ConstantSP pluginInfo(Heap*, std::vector<ConstantSP>&) {
    DictionarySP info = Util::createDictionary(DT_STRING, nullptr, DT_ANY, nullptr);
    info->set(new String("pluginName"), new String("Backtest"));
    info->set(new String("openSource"), new Bool(false));
    info->set(new String("repositoryUrl"), new String(""));
    // Both versions come from functions and not from literals here, so this dictionary follows
    // whatever they report.
    info->set(new String("pluginVersion"), new String(pluginVersion()));
    info->set(new String("serverVersion"), new String(serverVersion()));
    info->set(new String("architecture"), new String("x86_64"));
    info->set(new String("platform"), new String("Linux"));
    info->set(new String("feature"), new String("JIT"));
    return info;
}

// The table that registration walks: script name, interpreted body, then an optional native entry
// and an optional entry for literal elements. Columns left out read as null, which registration
// tests for; submitOrder fills both and cancelOrder just the native one.
const std::vector<BacktestFunctionEntry>& publishedBacktestFunctions() {
    // A function-local static is built on first use, so the registration object below can read it
    // during static initialisation without depending on the order of globals. The returned
    // reference stays valid until the program ends.
    static const std::vector<BacktestFunctionEntry> entries = {
        {"setUniverse", &setUniverse},
        {"createBacktestEngine", &createBacktestEngine},
        {"dropBacktestEngine", &dropBacktestEngine},
        {"submitOrder", &submitOrder, &jitSubmitOrder, &jitSubmitOrderElements},
        {"cancelOrder", &cancelOrder, &jitCancelOrder},
        {"getPosition", &getPosition},
        {"getDailyPosition", &getDailyPosition},
        {"appendQuotationMsg", &appendQuotationMsg},
        {"getAvailableCash", &getAvailableCash},
        {"getTodayPnl", &getTodayPnl},
        {"getTradeDetails", &getTradeDetails},
        {"getContextDict", &getContextDict},
        {"getDailyTotalPortfolios", &getDailyTotalPortfolios},
        {"getReturnSummary", &getReturnSummary},
        {"backtestGetOpenOrders", &backtestGetOpenOrders},
        {"getBacktestEngineList", &getBacktestEngineList},
        {"subscribeIndicator", &subscribeIndicator},
        {"getLastestPrices", &getLastestPrices},
        {"getTotalPortfolios", &getTotalPortfolios},
        {"getMarginSecuPosition", &getMarginSecuPosition},
        {"getMarginTradingPosition", &getMarginTradingPosition},
        {"getSecuLendingPosition", &getSecuLendingPosition},
        {"setSecurityReferenceData", &setSecurityReferenceData},
        {"endWaitAPI", &endWaitAPI},
        {"initialize", &initialize},
        {"setRealTimeOutputTable", &setRealTimeOutputTable},
        {"genIndicatorColumns", &genIndicatorColumns},
        {"createBacktester", &createBacktester},
        {"triggerDailySettlement", &triggerDailySettlement},
        {"getStockTotalPortfolios", &getStockTotalPortfolios},
        {"getFuturesTotalPortfolios", &getFuturesTotalPortfolios},
        {"getOptionTotalPortfolios", &getOptionTotalPortfolios},
        {"setSimulatorTradingMode", &setSimulatorTradingMode},
        {"updatePosition", &updatePosition},
        {"getCryptocurrencyPosition", &getCryptocurrencyPosition},
        {"getCryptocurrencyTotalPortfolios", &getCryptocurrencyTotalPortfolios},
        {"setPosition", &setPosition},
        {"getConfig", &getConfig},
        {"appendEndMarker", &appendEndMarker},
    };
    return entries;
}

namespace {

// The published function of that name (the interpreted body of a JIT query function).
SystemFunctionEntry publishedEntry(const std::string& name) {
    // A linear search that compares text, since `name` is a std::string; comparing two char
    // pointers would test addresses instead.
    for (const BacktestFunctionEntry& e : publishedBacktestFunctions())
        if (name == e.name) return e.entry;
    // The caller runs during static initialisation, where an escaping exception terminates the
    // process. A name added to the query list below therefore needs a row in the published table
    // as well.
    throw RuntimeException("[PLUGIN::BACKTEST] no function " + name);
}

// Creates a system function and makes it known to the engine. The module is set before the
// registry receives the function, so it is already qualified when added, for example as
// "Backtest::submitOrder".
FunctionDefSP moduleFunction(const char* module, const char* name, SystemFunctionEntry entry, int minArgs,
                             int maxArgs) {
    FunctionDefSP function = Util::createSystemFunction(name, entry, minArgs, maxArgs, true);
    function->setModule(module);
    BuiltinRegistry::add(function);
    return function;
}

// At load the add-on's functions become engine functions: "Backtest::<name>"
// for each published function (strategies written in script call them; a
// compiled call takes the native entry where there is one), and the six
// query functions of compiled strategies again under "BacktestPlugin::",
// which plugin_backtest_initialize gives their native entries and result
// classes (interpreted calls keep the published bodies).
struct ModuleFunctions {
    // Registration happens in the constructor, so having one instance of the type is what makes
    // the functions exist.
    ModuleFunctions() {
        for (const BacktestFunctionEntry& e : publishedBacktestFunctions()) {
            // The wide range of 0 to 128 arguments lets a call with too few or too many reach the
            // function body, which then has to deal with it; jitSubmitOrder, for one, handles
            // fewer than two.
            FunctionDefSP function = moduleFunction("Backtest", e.name, e.entry, 0, 128);
            if (e.native) function->registerVortanImplementation(e.native);
            // The message of an order, the second argument, may come as a literal's elements.
            if (e.elements) function->registerVortanElementsImplementation(1, e.elements);
        }
        // This list and the rows in initialize name the same six functions and should change
        // together. publishedEntry makes "BacktestPlugin::getPosition" run the very body
        // registered as "Backtest::getPosition".
        for (const char* name : {"getPosition", "getCryptocurrencyPosition", "getCryptocurrencyTotalPortfolios",
                                 "getStockTotalPortfolios", "getFuturesTotalPortfolios", "getOptionTotalPortfolios"})
            moduleFunction("BacktestPlugin", name, publishedEntry(name), 0, 128);
    }
};
// Nothing reads this object, yet removing it would remove the registration, which is a side effect
// of its construction.
const ModuleFunctions moduleFunctions;

}  // namespace

namespace {

// The result slot keeps a counted reference (kind COUNTER), so a result only
// the handler held stays alive for the caller.
void writeResult(char* result, const ConstantSP& value) {
    // The temporary mark is cleared before the slot shares the object, as it now outlives the
    // expression that made it. A null value has no object to mark but is still stored in the slot.
    if (!value.isNull()) value->setTemporary(false);
    reinterpret_cast<Vortan::VortanValue*>(result)->setObject(value);
}

// The native interface passes slots as plain char pointers; they are really a contiguous array of
// VortanValue, so index i is the i-th argument.
Vortan::VortanValue* slots(char* args) { return reinterpret_cast<Vortan::VortanValue*>(args); }

// The argument as a compiled call of an engine function passes it boxed.
ConstantSP boxedArgument(const Vortan::VortanValue& value) {
    ConstantSP boxed = value.toConstantSP(false);
    // An empty conversion becomes the shared void object, so a body can call methods on a boxed
    // argument without a null test.
    if (boxed.isNull()) return Expression::void_;
    return boxed;
}

// Runs `body` over the arguments boxed, in place; a failure reads as the
// interpreted call of the engine function `name` reports it.
// The first `unboxed` arguments are left empty for `body` to read from their
// slots.
template <class Body>
void callBoxed(char* result, const char* name, char* args, int count, Body body, int unboxed = 0) {
    // Up to eight arguments are boxed in the stack array, which saves a heap allocation on usual
    // calls. With a count of 3 the first three places of `held` are used; with 9 the vector is
    // sized to 9 and `boxed` points into it instead.
    constexpr int inPlace = 8;
    ConstantSP held[inPlace];
    std::vector<ConstantSP> more;
    ConstantSP* boxed = held;
    if (count > inPlace) {
        more.resize(static_cast<size_t>(count));
        boxed = more.data();
    }
    const Vortan::VortanValue* values = slots(args);
    // Positions below `unboxed` keep their null pointers. The indices do not shift: argument 1 is
    // at boxed[1] whether or not argument 0 was boxed.
    for (int i = unboxed; i < count; ++i) boxed[i] = boxedArgument(values[i]);
    ConstantSP value;
    try {
        // The clamp keeps a negative count from turning into a huge size_t; it becomes 0 and the
        // body sees no arguments.
        value = body(boxed, static_cast<size_t>(std::max(count, 0)));
    } catch (...) {
        rethrowAsEngineException(name);
    }
    // A body that returns nothing still has to yield a value for the slot, so null is turned into
    // void before the conversion. The slot is written last, after the body has finished with the
    // arguments.
    if (value.isNull()) value = Util::createConstant(DT_VOID);
    Vortan::toVortanValue(value, *reinterpret_cast<Vortan::VortanValue*>(result));
}

}  // namespace

// The general native path for an order. It serves calls that jitSubmitOrderElements declines, as
// well as calls whose message is not written as a literal.
void jitSubmitOrder(char* result, Heap* heap, char* args, int count) {
    // With no arguments there is no slot 0 to read an engine from, so short calls go fully boxed
    // to the manager overload that takes the engine from the boxed list.
    if (count < 2) {
        callBoxed(result, "Backtest::submitOrder", args, count, [heap](const ConstantSP* boxed, size_t n) {
            return manager().submitOrder(heap, boxed, n);
        });
        return;
    }
    // The engine handle is read from its slot, not boxed.
    const Vortan::VortanValue& engine = slots(args)[0];
    // The final 1 leaves boxed[0] empty, and this overload takes the engine from the slot instead.
    // For a call with a label n is still 3, with the message at boxed[1] and the label at
    // boxed[2]. Capturing `engine` by reference works because callBoxed runs the body before it
    // returns.
    callBoxed(
        result, "Backtest::submitOrder", args, count,
        [heap, &engine](const ConstantSP* boxed, size_t n) { return manager().submitOrder(heap, engine, boxed, n); },
        1);
}

namespace {

// An element of a compiled call's order literal as the tuple's scalar would
// be read: the scalar held, or the number boxed into `boxed`.
const Constant& scalarOf(const Vortan::VortanValue& value, ConstantSP& boxed) {
    // The reference points into the object the slot holds, or else into `boxed`, so the caller
    // must keep both alive while using it. The held pointer is not tested here; scalarCategory has
    // already turned away null ones.
    if (value.getKind() == Vortan::COUNTER) return *value.getObjectPointer();
    boxed = value.toConstantSP(false);
    return *boxed;
}

// The usual numbers read in place, as their scalars read them: INT, LONG and
// TIMESTAMP values other than their type's null, a DOUBLE not marked null.
bool plainLong(const Vortan::VortanValue& v, long long& x) {
    // `x` is meaningful just when the result is true, since it is assigned before the test for the
    // null value.
    const int kind = v.getKind();
    if (v.isNull() || (kind != Vortan::INT && kind != Vortan::LONG && kind != Vortan::TIMESTAMP)) return false;
    x = v.getInteger();
    // The null value depends on the kind. An INT slot holding -2147483648 is null and gives false,
    // while the same number in a LONG slot is an ordinary value and gives true; LONG and TIMESTAMP
    // use LLONG_MIN.
    return kind == Vortan::INT ? x != INT_MIN : x != LLONG_MIN;
}

long long longOf(const Vortan::VortanValue& v, ConstantSP& boxed) {
    long long x;
    // Nulls and other kinds, such as a DOUBLE quantity, go through the scalar's own getLong, so
    // their conversion matches what an interpreted call does.
    return plainLong(v, x) ? x : scalarOf(v, boxed).getLong();
}

int intOf(const Vortan::VortanValue& v, ConstantSP& boxed) {
    long long x;
    // Just the INT kind is cast directly. A LONG such as 3000000000 would not fit, so the scalar's
    // getInt decides what it becomes.
    return v.getKind() == Vortan::INT && plainLong(v, x) ? static_cast<int>(x) : scalarOf(v, boxed).getInt();
}

double doubleOf(const Vortan::VortanValue& v, ConstantSP& boxed) {
    // A price written as the integer 10 is not of kind DOUBLE, so it is boxed and converted by
    // getDouble.
    if (v.getKind() == Vortan::DOUBLE && !v.isNull()) return v.getFloating();
    return scalarOf(v, boxed).getDouble();
}

// The category of an element read as a scalar; false for an element that is
// no scalar (the message then needs the general reading).
bool scalarCategory(const Vortan::VortanValue& v, DATA_CATEGORY& category) {
    // A counted reference says nothing about its content, so the object itself is asked. Vectors,
    // tuples and null pointers are refused here, which is what lets scalarOf dereference without a
    // test.
    if (v.getKind() == Vortan::COUNTER) {
        const Constant* held = v.getObjectPointer();
        if (held == nullptr || !held->isScalar()) return false;
        category = typeCategory(held->getType());
        return true;
    }
    // For a value kept in the slot the kind alone determines the type. Kinds that map to void have
    // no category to compare and are refused.
    const DATA_TYPE type = Vortan::valueTypeToDataType(v.getKind());
    if (type == DT_VOID) return false;
    category = typeCategory(type);
    return true;
}

// The six elements of `submitOrder(engine, [symbol, time, type, price, qty,
// direction], label)` as the engine reads the tuple the literal makes
// (extractUserOrderInfo): false where it would read that tuple otherwise.
bool readBasicOrder(const Vortan::VortanValue* e, BasicOrderRow& row, ConstantSP (&boxed)[6]) {
    // Categories of the six elements are collected and checked before a field is written, so a
    // false return leaves `row` untouched.
    DATA_CATEGORY categories[6];
    for (int i = 0; i < 6; ++i)
        if (!scalarCategory(e[i], categories[i])) return false;
    // A text is held as a scalar: no number is of its category.
    if (!basicOrderCategoriesFit(categories) || e[0].getKind() != Vortan::COUNTER) return false;
    // Reached after the kind and scalar checks, so slot 0 is known to hold an object with text.
    row.symbol = e[0].getObjectPointer()->getStringRef().c_str();
    // Each conversion gets the place in `boxed` with its own index, so a scalar made for one
    // element is not replaced by the next.
    row.time = longOf(e[1], boxed[1]);
    row.type = intOf(e[2], boxed[2]);
    row.price = doubleOf(e[3], boxed[3]);
    row.qty = longOf(e[4], boxed[4]);
    row.direction = intOf(e[5], boxed[5]);
    return true;
}

}  // namespace

// Returns true when the order was handled here. On false the result slot has not been written, so
// the caller can still take the general path for the same call.
bool jitSubmitOrderElements(char* result, Heap* heap, char* args, int count, char* elements, int elementCount) {
    // The engine, the literal and a label that is a text, as an order of
    // the basic fields: the usual call. Other calls go the general way,
    // which also reports what is wrong with them.
    if (count < 2 || count > 3 || elementCount != 6) return false;
    const Vortan::VortanValue* values = slots(args);
    // Gives `label` something to point at when the call has two arguments, without building a
    // string per order.
    static const std::string noLabel;
    const std::string* label = &noLabel;
    if (count == 3) {
        // A label that is not a held string scalar, for example a number, makes the call fall back
        // instead of being converted here. The pointer set below refers to text owned by the
        // slot's object, which lasts for the duration of the call.
        const Constant* held = values[2].getKind() == Vortan::COUNTER ? values[2].getObjectPointer() : nullptr;
        if (held == nullptr || !held->isScalar() || held->getType() != DT_STRING) return false;
        label = &held->getStringRef();
    }
    // `boxed` lives beside `row` for the whole submission, so scalars made while reading the
    // elements still exist when the manager uses the row.
    BasicOrderRow row;
    ConstantSP boxed[6];
    ConstantSP ids;
    // The two conditions below run in order: the manager is asked just when the six elements were
    // read, so it does not see a half-filled row. Either one returning false sends the call to the
    // general path.
    try {
        // A call whose value is dropped makes no vector of ids.
        if (!readBasicOrder(slots(elements), row, boxed) ||
            !manager().submitBasicOrder(heap, values[0], *label, row, result != nullptr ? &ids : nullptr))
            return false;
    } catch (...) {
        // A failure is thrown on under the public function name and not turned into false, which
        // would make the general path submit the order a second time.
        rethrowAsEngineException("Backtest::submitOrder");
    }
    // A null `result` means the caller discards the value. In that case the manager was given no
    // place for ids, and there is no slot to write.
    if (result != nullptr) Vortan::toVortanValue(ids, *reinterpret_cast<Vortan::VortanValue*>(result));
    return true;
}

void jitCancelOrder(char* result, Heap* heap, char* args, int count) {
    callBoxed(result, "Backtest::cancelOrder", args, count, [heap](const ConstantSP* boxed, size_t n) {
        // This manager method takes a vector, as the interpreted wrapper passes it, so the boxed
        // array is copied into one. The copy duplicates smart pointers, not the objects behind
        // them.
        std::vector<ConstantSP> list(boxed, boxed + n);
        return manager().cancelOrder(heap, list);
    });
}

// The query entries from here on pass the raw slots and their count straight to a JIT method of
// the manager, without callBoxed. writeResult then stores the returned object by reference, which
// suits results that have a class set in initialize.
void jitGetPosition(char* result, Heap* heap, char* args, int count) {
    writeResult(result, manager().getPositionJIT(heap, slots(args), count));
}
void jitGetCryptocurrencyPosition(char* result, Heap* heap, char* args, int count) {
    writeResult(result, manager().getCryptocurrencyPositionJIT(heap, slots(args), count));
}
// The manager method is named in the singular, but this entry serves
// getCryptocurrencyTotalPortfolios.
void jitGetCryptocurrencyPortfolios(char* result, Heap* heap, char* args, int count) {
    writeResult(result, manager().getCryptocurrencyPortfolioJIT(heap, slots(args), count));
}
// The three portfolio entries below take no heap because their manager methods do not ask for one;
// the parameter stays so that the signature fits VortanJitEntry.
void jitGetStockTotalPortfolios(char* result, Heap*, char* args, int count) {
    writeResult(result, manager().getStockTotalPortfoliosJIT(slots(args), count));
}
void jitGetFuturesTotalPortfolios(char* result, Heap*, char* args, int count) {
    writeResult(result, manager().getFuturesTotalPortfoliosJIT(slots(args), count));
}
void jitGetOptionTotalPortfolios(char* result, Heap*, char* args, int count) {
    writeResult(result, manager().getOptionTotalPortfoliosJIT(slots(args), count));
}

// Drops the listed engines through the same wrappers that script uses, so each gets the normal
// destruction. An exception from one drop leaves the loop, and later engines remain.
void dropAllBacktestEngines(Heap* heap) {
    std::vector<ConstantSP> none;
    ConstantSP list = getBacktestEngineList(heap, none);
    // The cast is unchecked and relies on the engine list being a dictionary whose values are the
    // handles. If that result type changes, this line must change with it.
    ConstantSP handles = static_cast<Dictionary*>(list.get())->values();
    // One single-element vector serves the whole loop; its slot is overwritten with the next
    // handle before each drop.
    std::vector<ConstantSP> args(1);
    for (INDEX i = 0; i < handles->size(); ++i) {
        args[0] = handles->get(i);
        dropBacktestEngine(heap, args);
    }
}

}  // namespace BacktestPlugin
}  // namespace krv
