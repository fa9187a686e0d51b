/*
 * Builds a backtest engine from its parsed configuration and checks that configuration before a
 * run. The constructor fills placeholders, copies the config, seeds the context dictionary and the
 * net value curves, and sets the clock's window from the kind's rules row; the default constructor
 * followed by init sets up less. initBacktest then reads the optional keys of the raw dictionary,
 * refuses combinations that do not fit together and writes the results into config_, the cursor
 * and the indicator state. The dummy-table methods supply the empty column layouts that matching
 * engines are created with.
 */
#include "engine/EngineBase.h"

#include <unordered_map>

#include "core/AccountPolicy.h"
#include "core/ConfigKeys.h"
#include "core/KindRules.h"
#include "jit/JitBridge.h"
#include "krv/exceptions.h"
#include "krv/ownership.h"
#include "krv/scalar.h"
#include "krv/temporal.h"
#include "krv/type_traits.h"
#include "krv/util.h"
#include "util/Schema.h"
#include "util/TableHelpers.h"

namespace krv {
namespace BacktestPlugin {

namespace {

// The keys the engine base reads itself.
const ConfigKey IS_BACKTEST_MODE("isBacktestMode");
const ConfigKey DATA_RETENTION_WINDOW("dataRetentionWindow");
const ConfigKey ENABLE_INDICATOR_OPTIMIZE("enableIndicatorOptimize");
const ConfigKey FREQUENCY("frequency");
const ConfigKey CALLBACK_FOR_SNAPSHOT("callbackForSnapshot");

// The value of `key` in the configuration dictionary, or null when the key is
// missing or its value is null.
ConstantSP configValue(const DictionarySP& dict, const char* key) {
    if (dict.isNull()) return ConstantSP();
    ConstantSP value = dict->getMember(new String(key));
    // The first test covers a missing key and must come first, because the second one dereferences
    // the handle to find a stored null. Callers can then treat both cases as "not configured" with
    // a plain if.
    if (value.isNull() || value->isNull()) return ConstantSP();
    return value;
}

}  // namespace

// Both constructors call this before anything else in their bodies, because later steps, such as
// storing tradeDate, write to contextDict without testing it for null.
void BacktestEngine::initEmptyMembers() {
    callbacks().voidArg() = Util::createConstant(DT_VOID);
    callbacks().callbackArgs() = {Util::createConstant(DT_VOID), Util::createConstant(DT_VOID), Util::createConstant(DT_VOID)};
    callbacks().contextDict() = Util::createDictionary(DT_STRING, nullptr, DT_ANY, nullptr);
}

// The ledger is built from the caller's config, not from config_, so it is given the frequency as
// configured, before the default below is applied. callbackMode_ holds the address of an object
// the engine does not own.
BacktestEngine::BacktestEngine(Heap* heap, const std::string& name, const BacktestConfig& config)
    : callbackHeap_(heap),
      name_(name),
      config_(config),
      callbackMode_(&BacktestPlugin::callbackMode(config.isJIT)),
      ledger_(heap, name, config) {
    initEmptyMembers();
    accountInfo()->initialCash = config_.cash;
    accountInfo()->cash = config_.cash;
    // A frequency of 0 or less means none was configured; the copy then uses 1000 ms.
    config_.stockEngineFlag = config_.frequency <= 0;
    // Must follow the flag: once the default is in place, the flag's test could no longer tell an
    // unset frequency from a real one. A frequency of 0 gives flag true and 1000; a frequency of
    // 500 gives flag false and stays 500.
    if (config_.frequency <= 0) config_.frequency = 1000;
    // The engine's own copy of the configured context, its containers
    // included: the strategy writes into them in place (context.fast[sym] = v).
    if (config_.createdByBacktester && !config_.context.isNull())
        callbacks().contextDict() = ownedCopy(ConstantSP(config_.context)).staticCast<Dictionary>();
    // Written after the context copy, so the engine's values replace entries of the same name in
    // the configured context. The engine id stored here is provisional; setId overwrites it.
    callbacks().contextDict()->set(new String("tradeDate"), new Date(config_.startDate));
    callbacks().contextDict()->set(new String("tradeTime"), new Timestamp(0));
    callbacks().contextDict()->set(new String("barTime"), new Timestamp(0));
    callbacks().contextDict()->set(new String("engine"), new Long(id_));
    seedSummary();
    // Without a heap these functions stay unset, which is why subscribeIndicatorHelper tests
    // createReactiveStateEngine before calling it.
    if (heap != nullptr) {
        callbacks().functions().appendMsg = getFunctionDef(heap, "appendMsg");
        callbacks().functions().dropStreamEngine = getFunctionDef(heap, "dropStreamEngine");
        callbacks().functions().createReactiveStateEngine = getFunctionDef(heap, "createReactiveStateEngine");
    }
    cursor().selectedRows() = Util::createIndexVector(0, 0);
    cursor().indicatorRows() = Util::createIndexVector(0, 0);
    cursor().barRows() = Util::createIndexVector(0, 0);
    const KindRules& row = kindRules(config_.strategy, config_.dataType);
    // The rules row decides the unit of the window. In days, the two dates are used as they are.
    // Otherwise they become milliseconds, and windowEndMs moves the end into the last day: an
    // endDate of 2 ends at 2 * MILLIS_PER_DAY + windowEndMs.
    if (row.windowInDays) {
        clock().startTime() = config_.startDate;
        clock().endTime() = config_.endDate;
    } else {
        clock().startTime() = config_.startDate * MILLIS_PER_DAY;
        clock().endTime() = config_.endDate * MILLIS_PER_DAY + row.windowEndMs;
    }
}

// Leaves heap, name and configuration to init, which replaces config_ as a whole, including the
// eventCallbacks dictionary made here.
BacktestEngine::BacktestEngine() {
    initEmptyMembers();
    config_.eventCallbacks = Util::createDictionary(DT_STRING, nullptr, DT_ANY, nullptr);
}

// Both curves start at 1.0, the value later net values are relative to. It appends, so each call
// adds another starting entry to both.
void BacktestEngine::seedSummary() {
    ledger().summary().netValues->append(new Double(1.0));
    ledger().summary().benchmarkNetValues->append(new Double(1.0));
    ledger().summary().hasBenchmark = !config_.benchmark.empty();
}

void BacktestEngine::init(Heap* heap, const std::string& name, const BacktestConfig& config) {
    callbackHeap_ = heap;
    name_ = name;
    config_ = config;
    callbackMode_ = &BacktestPlugin::callbackMode(config.isJIT);
    seedSummary();
}

void BacktestEngine::setId(long long id) {
    id_ = id;
    // The strategy passes the context's "engine" back to the backtest functions.
    if (!callbacks().contextDict().isNull() && !callbacks().contextDict()->getMember(new String("engine")).isNull())
        callbacks().contextDict()->set(new String("engine"), new Long(id));
    // The compiled context instance keeps its own engine id at engineIndex, apart from the
    // dictionary, so both copies have to change together. Nothing is written while no instance
    // exists.
    callbackMode().prepareJit([&] {
        if (!jit().context().contextInstance.isNull())
            setJITLong(*jit().context().contextInstance, jit().context().engineIndex, id);
    });
}

void BacktestEngine::initBacktest() {
    const DictionarySP& dict = config_.config;
    // Runs before the optimize checks, which test the isBacktestMode_ set here. Absent keys leave
    // both members as they were.
    setIndicatorComputationConfig(configValue(dict, IS_BACKTEST_MODE), configValue(dict, DATA_RETENTION_WINDOW),
                                  isBacktestMode_, indicatorInfo().windowSize);
    if (ConstantSP optimize = configValue(dict, ENABLE_INDICATOR_OPTIMIZE)) {
        if (optimize->getType() != DT_BOOL || !optimize->isScalar())
            throw RuntimeException(
                "[PLUGIN::BACKTEST] Invalid config: enableIndicatorOptimize should be a bool scalar.");
        config_.enableIndicatorOptimize = optimize->getBool();
    }
    // Tests the final value, so the conditions also apply when the option was already on in
    // config_ and the dictionary does not mention it.
    if (config_.enableIndicatorOptimize) {
        if (config_.dataType == DATA_TICK)
            throw RuntimeException("[PLUGIN::BACKTEST] Can't enable indicator optimize in data type 0.");
        if (!isBacktestMode_)
            throw RuntimeException("[PLUGIN::BACKTEST] Can't enable indicator optimize when isBacktestMode is false.");
        if (accountRules(config_).partyQuotes(config_.bondMarket))
            throw RuntimeException("[PLUGIN::BACKTEST] Can't enable indicator optimize in cffex bond backtest.");
    }
    // The flag has to be taken before the mode is rewritten. From here on config_ says 1, which is
    // what getMatchArguments passes on when the rules row sets no mode, and isMatchingModeThree()
    // is the remaining trace of mode 3.
    isMatchingModeThree_ = config_.matchingMode == 3;
    if (isMatchingModeThree()) {
        if (config_.outputQueuePosition != 0)
            throw RuntimeException(
                "[PLUGIN::BACKTEST] Invalid config: config outputQueuePosition can't be true when matching mode is "
                "3.");
        config_.matchingMode = 1;
    }
    // The two keys are read for snapshot data alone, and this frequency is kept in the cursor,
    // separate from config_.frequency.
    if (isSnapshot(config_.dataType)) {
        if (ConstantSP frequency = configValue(dict, FREQUENCY)) {
            if (!frequency->isScalar() || frequency->getCategory() != INTEGRAL)
                throw RuntimeException("[PLUGIN::BACKTEST] Invalid config: frequency must be a INTEGRAL scalar.");
            cursor().snapshotMode().frequency = frequency->getLong();
        }
        if (ConstantSP callback = configValue(dict, CALLBACK_FOR_SNAPSHOT)) {
            if (!callback->isScalar() || callback->getType() != DT_INT)
                throw RuntimeException("[PLUGIN::BACKTEST] Invalid config: callbackForSnapshot should be a int scalar.");
            cursor().snapshotMode().callbackForSnapshot = callback->getInt();
        }
        const int mode = cursor().snapshotMode().callbackForSnapshot;
        // The two settings go together: callback 1 with frequency 60000 passes, callback 0 with
        // frequency 60000 is refused, and so is callback 1 with no frequency. The frequency is
        // tested before the range, so callback 3 without a frequency reports the missing
        // frequency.
        if (mode != 0) {
            if (cursor().snapshotMode().frequency <= 0)
                throw RuntimeException("[PLUGIN::BACKTEST] Must set frequency when callbackForSnapshot is not zero.");
            if (mode != 1 && mode != 2)
                throw RuntimeException("[PLUGIN::BACKTEST] Invalid callbackForSnapshot value, should be 0, 1, 2.");
            if (!accountRules(config_).takesSnapshotCallbackModes)
                throw RuntimeException(
                    "[PLUGIN::BACKTEST] Bond and margin backtest don't support callbackForSnapshot value 1 and 2 yet.");
        } else if (cursor().snapshotMode().frequency != 0) {
            throw RuntimeException("[PLUGIN::BACKTEST] Can not set frequency when callbackForSnapshot is zero.");
        }
    }
    // Comes last, so a configuration refused above leaves the dividends untouched.
    if (!config_.stockDividend.isNull()) convertDividendTb(config_.stockDividend, ledger().dividends());
}

namespace {

TableSP emptyTable(const NameTypeList& columns) { return Util::createTable(columns.names, columns.types, 0, 0); }

}  // namespace

TableSP BacktestEngine::getDummyUserOrderTable() const {
    const NameTypeList* columns = kindRules(config_.strategy, config_.dataType).userOrderCols;
    if (columns == nullptr)
        throw RuntimeException("[PLUGIN::BACKTEST] Invalid strategy group in getDummyUserOrderTable.");
    return emptyTable(*columns);
}

TableSP BacktestEngine::getDummyQuotationTable() const {
    if (accountRules(config_).partyQuotes(config_.bondMarket)) {
        // The two party columns hold a list per row.
        const NameTypeList& base = bondMDSnapshotCols();
        const NameTypeList& party = bondMDSnapshotPartyCols();
        std::vector<ConstantSP> columns;
        for (DATA_TYPE type : base.types) columns.push_back(Util::createVector(type, 0));
        // Names come from the party list but the leading types come from the base list, so the
        // party list must begin with the base columns in the same order.
        for (size_t i = base.size(); i < party.size(); ++i) {
            VectorSP tuple = Util::createVector(DT_ANY, 0);
            tuple->setColumnarTuple(DT_STRING);
            columns.push_back(tuple);
        }
        return Util::createTable(party.names, columns);
    }
    return emptyTable(*kindRules(config_.strategy, config_.dataType).quotationCols);
}

// Returns the table's columns in the order of names, whatever their order in the table; extra
// columns are ignored. The names and types lists run in parallel and need equal lengths.
std::vector<ConstantSP> BacktestEngine::sortSecuRefTb(const TableSP& table, const std::vector<std::string>& names,
                                                      const std::vector<DATA_TYPE>& types) {
    std::unordered_map<std::string, int> positions;
    for (int i = 0; i < table->columns(); ++i) positions[table->getColumnName(i)] = i;
    std::vector<ConstantSP> result(names.size());
    for (size_t i = 0; i < names.size(); ++i) {
        auto found = positions.find(names[i]);
        if (found == positions.end())
            throw RuntimeException("[PLUGIN::BACKTEST] Invalid security info: can't get column " + names[i] + ".");
        ConstantSP column = table->getColumn(found->second);
        DATA_TYPE type = column->getType();
        // A SYMBOL column is accepted where STRING is asked for, and is returned as SYMBOL; no
        // other type difference passes.
        if (type != types[i] && !(type == DT_SYMBOL && types[i] == DT_STRING))
            throw RuntimeException("[PLUGIN::BACKTEST] Invalid security info: invalid type of column " + names[i] +
                                   ", should be " + Util::getDataTypeString(types[i]) + " type.");
        result[i] = column;
    }
    return result;
}

// The rule is tested first, so a refused account kind keeps both its configured table and its
// converted dividends.
void BacktestEngine::setStockDividend(const TableSP& table) {
    if (!accountRules(config_).takesStockDividends)
        throw RuntimeException("[PLUGIN::BACKTEST] only support setStockDividend interface in stock and margin.");
    config_.stockDividend = table;
    convertDividendTb(table, ledger().dividends());
}

// The mode is settled before the window is looked at, so a window is judged against the mode given
// in the same configuration. Null values leave the matching output argument unchanged.
void setIndicatorComputationConfig(const ConstantSP& isBacktestModeValue, const ConstantSP& windowValue,
                                   bool& isBacktestMode, std::string& windowText) {
    if (!isBacktestModeValue.isNull()) {
        if (!isBacktestModeValue->isScalar() || isBacktestModeValue->getType() != DT_BOOL)
            throw RuntimeException("[PLUGIN::BACKTEST] Invalid config: isBacktestMode should be a bool scalar.");
        isBacktestMode = isBacktestModeValue->getBool();
    }
    if (windowValue.isNull()) return;
    if (!isBacktestMode)
        throw RuntimeException(
            "[PLUGIN::BACKTEST] Invalid config: can't set backtestModeWindow config if isBacktestMode is false.");
    if (!windowValue->isScalar() || windowValue->getType() != DT_STRING)
        throw RuntimeException("[PLUGIN::BACKTEST] Invalid config: backtestModeWindow should be a string scalar.");
    const std::string text = windowValue->getString();
    // "None" becomes "0" and "ALL" becomes "2147483647"; other text, such as "30d", is passed on
    // without a check here.
    windowText = text == "None" ? "0" : text == "ALL" ? "2147483647" : text;
}

}  // namespace BacktestPlugin
}  // namespace krv
