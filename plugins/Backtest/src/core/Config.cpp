// The configuration parser: one table of keys and their readers, read in the
// table's order, then the cross-key checks.
#include "core/Config.h"

#include "core/AccountKinds.h"
#include "core/AccountPolicy.h"
#include "core/ConfigKeys.h"
#include "krv/exceptions.h"
#include "krv/scalar.h"
#include "krv/util.h"
#include "krv/vector.h"

namespace krv {
namespace BacktestPlugin {

namespace {

// Names both the scalar type a key must have and, through the builders below, the kind of field it
// fills. NUMERIC is the lenient one, taking any integral, floating or decimal scalar.
enum class Reader { DATE32, INT32, INT64, NUMERIC, DOUBLE, BOOL, STRING };

// One key: its reader, whether it is required, its default and its field.
// The rules are made at load time, so their keys are known keys.
struct KeyRule {
    // Constructing a rule also registers its key as known, even if the account kind in use does
    // not read it.
    ConfigKey key;
    Reader reader;
    bool required;
    // Holds the default of every key that is not text: integers are cast back when applied, and
    // booleans are kept as 1.0 or 0.0.
    double defaultValue;
    // Only the pointer is kept, so the text must live as long as the rule, as a literal does.
    const char* defaultText;
    // At most one of these five member pointers is set, and readKey writes through the one that is
    // not null. A rule with none set stores nothing.
    int BacktestConfig::*i32;
    long long BacktestConfig::*i64;
    double BacktestConfig::*f64;
    bool BacktestConfig::*flag;
    std::string BacktestConfig::*text;
};

// The builders fill KeyRule by position, so adding or moving a member of the struct means changing
// all five of them.
KeyRule intKey(const char* key, Reader reader, bool required, int def, int BacktestConfig::*field) {
    return {ConfigKey(key), reader, required, static_cast<double>(def), "", field, nullptr, nullptr, nullptr, nullptr};
}
KeyRule longKey(const char* key, long long def, long long BacktestConfig::*field) {
    return {ConfigKey(key), Reader::INT64, false, static_cast<double>(def), "", nullptr, field, nullptr, nullptr, nullptr};
}
KeyRule doubleKey(const char* key, Reader reader, bool required, double def, double BacktestConfig::*field) {
    return {ConfigKey(key), reader, required, def, "", nullptr, nullptr, field, nullptr, nullptr};
}
KeyRule boolKey(const char* key, bool def, bool BacktestConfig::*field) {
    return {ConfigKey(key), Reader::BOOL, false, def ? 1.0 : 0.0, "", nullptr, nullptr, nullptr, field, nullptr};
}
KeyRule stringKey(const char* key, bool required, const char* def, std::string BacktestConfig::*field) {
    return {ConfigKey(key), Reader::STRING, required, 0, def, nullptr, nullptr, nullptr, nullptr, field};
}

using C = BacktestConfig;

// Read first, by every account kind.
const std::vector<KeyRule> HEAD_KEYS = {
    intKey("startDate", Reader::DATE32, true, 0, &C::startDate),
    intKey("endDate", Reader::DATE32, true, 0, &C::endDate),
    intKey("dataType", Reader::INT32, true, 0, &C::dataType),
    intKey("latency", Reader::INT32, false, 0, &C::latency),
    intKey("matchingMode", Reader::INT32, false, 1, &C::matchingMode),
    boolKey("msgAsTable", false, &C::msgAsTable),
    boolKey("enableAlgoOrder", false, &C::enableAlgoOrder),
    stringKey("futuresType", false, "commodity", &C::futuresType),
    boolKey("msgAsPiecesOnSnapshot", false, &C::msgAsPiecesOnSnapshot),
};

// Read after "cash", by every account kind but cryptocurrency.
const std::vector<KeyRule> MAIN_KEYS = {
    doubleKey("commission", Reader::DOUBLE, false, 0, &C::commission),
    doubleKey("tax", Reader::DOUBLE, false, 0, &C::tax),
    longKey("frequency", 0, &C::frequency),
    longKey("depth", 10, &C::depth),
    stringKey("benchmark", false, "", &C::benchmark),
    boolKey("enableSubscriptionToTickQuotes", false, &C::enableSubscriptionToTickQuotes),
    boolKey("addTimeColumnInIndicator", false, &C::addTimeColumnInIndicator),
    doubleKey("matchingRatio", Reader::DOUBLE, false, NULL_DOUBLE, &C::matchingRatio),
    doubleKey("orderBookMatchingRatio", Reader::DOUBLE, false, NULL_DOUBLE, &C::orderBookMatchingRatio),
    intKey("outputQueuePosition", Reader::INT32, false, 0, &C::outputQueuePosition),
    boolKey("outputOrderInfo", false, &C::outputOrderInfo),
    boolKey("tradeInLots", true, &C::tradeInLots),
    boolKey("outputSeqNum", false, &C::outputSeqNum),
    boolKey("outputTradeSeqNum", false, &C::outputTradeSeqNum),
    boolKey("multiAssetQuoteUnifiedInput", true, &C::multiAssetQuoteUnifiedInput),
    boolKey("enableMinimumPerTransactionFee", false, &C::enableMinimumPerTransactionFee),
    boolKey("enableSellCloseRestrict", false, &C::enableSellCloseRestrict),
    boolKey("mutualTrigger", false, &C::mutualTrigger),
    boolKey("immediateOrderConfirmation", false, &C::immediateOrderConfirmation),
    boolKey("immediateCancel", false, &C::immediateCancel),
};

// Has no field because the text selects an account kind instead of being stored. getBacktestConfig
// reads it by hand and takes only the key from this rule.
const KeyRule STRATEGY_GROUP = stringKey("strategyGroup", true, "", nullptr);
// Kept out of MAIN_KEYS because only kinds that hold one cash balance read it, and it must be read
// before the keys of that table.
const KeyRule CASH = doubleKey("cash", Reader::NUMERIC, true, 0, &C::cash);
const KeyRule MAINTENANCE_MARGIN = doubleKey("maintenanceMargin", Reader::DOUBLE, false, 0.75, &C::maintenanceMargin);
// These four hold dictionaries or tables, not scalars, so they have no KeyRule and are checked one
// by one where they are read.
const ConfigKey CONTEXT("context");
const ConfigKey SET_LAST_DAY_POSITION("setLastDayPosition");
const ConfigKey PREV_CLOSE_PRICE("prevClosePrice");
const ConfigKey STOCK_DIVIDEND("stockDividend");

ConstantSP member(const DictionarySP& dict, const char* key) {
    ConstantSP value = dict->getMember(new String(key));
    // An absent key and a null value both come back as an empty pointer, so callers need one test
    // only. Code that must tell the two apart has to ask the dictionary itself, as nullNumber
    // does.
    if (value.isNull() || value->isNull()) return ConstantSP();
    return value;
}

[[noreturn]] void readerError(const char* key, DATA_TYPE type) {
    throw IllegalArgumentException("setConfig", std::string("[PLUGIN::BACKTEST] Invalid config: ") + key +
                                                    " must be a " + Util::getDataTypeString(type) + " scalar.");
}

// Serves both the type check in accepts and the wording of the error. For NUMERIC only the wording
// applies: the message says DOUBLE although integers and decimals pass too.
DATA_TYPE readerType(Reader reader) {
    switch (reader) {
        case Reader::DATE32: return DT_DATE;
        case Reader::INT32:
        // INT64 differs from INT32 in the field it fills, not in what it accepts: both take an INT
        // scalar.
        case Reader::INT64: return DT_INT;
        case Reader::NUMERIC:
        case Reader::DOUBLE: return DT_DOUBLE;
        case Reader::BOOL: return DT_BOOL;
        case Reader::STRING: return DT_STRING;
    }
    return DT_VOID;
}

bool accepts(Reader reader, const ConstantSP& value) {
    if (!value->isScalar()) return false;
    // Cash may thus be given as 1000000 or as 1000000.0, while a DOUBLE key such as commission
    // refuses the integer 0 because its type must match exactly.
    if (reader == Reader::NUMERIC) {
        DATA_CATEGORY c = value->getCategory();
        return c == INTEGRAL || c == FLOATING || c == DENARY;
    }
    return value->getType() == readerType(reader);
}

void readKey(BacktestConfig& cfg, const DictionarySP& dict, const KeyRule& rule) {
    ConstantSP value = member(dict, rule.key);
    // A missing optional key overwrites the field with the rule's default, which can differ from
    // the initial value in the struct: depth starts at 5 but becomes 10 once this has run without
    // the key.
    if (value.isNull()) {
        if (rule.required) readerError(rule.key, readerType(rule.reader));
        if (rule.i32) cfg.*rule.i32 = static_cast<int>(rule.defaultValue);
        if (rule.i64) cfg.*rule.i64 = static_cast<long long>(rule.defaultValue);
        if (rule.f64) cfg.*rule.f64 = rule.defaultValue;
        if (rule.flag) cfg.*rule.flag = rule.defaultValue != 0;
        if (rule.text) cfg.*rule.text = rule.defaultText;
        return;
    }
    // The type is checked before any getter runs, so a value of another type is refused rather
    // than converted.
    if (!accepts(rule.reader, value)) readerError(rule.key, readerType(rule.reader));
    if (rule.i32) cfg.*rule.i32 = value->getInt();
    if (rule.i64) cfg.*rule.i64 = value->getLong();
    if (rule.f64) cfg.*rule.f64 = value->getDouble();
    if (rule.flag) cfg.*rule.flag = value->getBool() != 0;
    if (rule.text) cfg.*rule.text = value->getString();
}

// strategyGroup text -> account kind (and the fields some texts set besides),
// from the names in the kinds' entries.
void applyStrategyGroup(BacktestConfig& cfg, const std::string& group) {
    // Filled by findKindByGroup. The dereference further down relies on it being set whenever a
    // kind is returned.
    const StrategyGroupName* name = nullptr;
    const KindEntry* kind = findKindByGroup(group, &name);
    if (kind == nullptr)
        throw RuntimeException("[PLUGIN::BACKTEST] Invalid config: can't recognize strategyGroup " + group + ".");
    cfg.strategy = kind->number;
    // Runs after the head keys have been read, so whatever it sets replaces what those keys gave.
    if (name->configure != nullptr) name->configure(cfg);
}

// A number key present with a null of a number type: a NaN given from Python
// arrives so. Such a key names no usable value and is refused where its
// default would silently stand in for it; a key left out or given as a plain
// null (VOID) still takes its default.
bool nullNumber(const DictionarySP& dict, const char* key) {
    // Asks the dictionary directly because member would turn a typed null into an empty pointer
    // and hide the very case looked for here.
    ConstantSP value = dict->getMember(new String(key));
    // The first isNull tests the pointer and the later one the value, so this order also guards
    // the calls through the pointer.
    if (value.isNull() || !value->isScalar() || !value->isNull() || value->getType() == DT_VOID) return false;
    const DATA_CATEGORY c = value->getCategory();
    return c == INTEGRAL || c == FLOATING || c == DENARY;
}

[[noreturn]] void refuseFee(const char* key) {
    throw IllegalArgumentException("getBacktestConfig", std::string("[PLUGIN::BACKTEST] Invalid config: ") + key +
                                                            " must be a number not less than 0.");
}

void checkMatchingMode(const BacktestConfig& cfg) {
    const int mode = cfg.matchingMode;
    // Mode 3 passes for every data type. Otherwise bar and coded tick data take 1 or 2, and the
    // lower data type codes take 1, or 4 where the account rules permit it. Mode 2 with tick data
    // therefore throws.
    if (mode == 3) return;
    if (cfg.dataType >= DATA_MINUTE_BAR) {  // bar and coded tick data
        if (mode == 1 || mode == 2) return;
        throw IllegalArgumentException("checkMatchingModeInvalid",
                                       "[PLUGIN::BACKTEST] Invalid config: matchingMode must be 1, 2 or 3.");
    }
    // Looks up the rules by cfg.strategy, so the strategy group must have been applied before this
    // check.
    if (mode == 1 || (mode == 4 && accountRules(cfg.strategy).takesOrderBookMatchingMode)) return;
    throw RuntimeException("[PLUGIN::BACKTEST] Invalid config: matchingMode " + std::to_string(mode) +
                           " is invalid in data type" + std::to_string(cfg.dataType) + ".");
}

}  // namespace

void checkMatchingRatios(const DictionarySP& dict, double matchingRatio, double orderBookMatchingRatio) {
    // nullNumber comes first because readKey has already turned a typed null into NULL_DOUBLE,
    // which the second test accepts as not given. The negated form of the range test also refuses
    // a NaN, for which every comparison is false.
    if (nullNumber(dict, "matchingRatio") ||
        (matchingRatio != NULL_DOUBLE && !(matchingRatio >= 0 && matchingRatio <= 1)))
        throw IllegalArgumentException(
            "checkMatchingRatioInvalid",
            "[PLUGIN::BACKTEST] Invalid config: matchingRatio must not larger than 1 or less than 0");
    // There is no upper bound here: 1.5 passes, while the same value is refused for matchingRatio.
    if (nullNumber(dict, "orderBookMatchingRatio") ||
        (orderBookMatchingRatio != NULL_DOUBLE && !(orderBookMatchingRatio >= 0)))
        throw IllegalArgumentException("checkOrderBookMatchingRatioInvalid",
                                       "[PLUGIN::BACKTEST] Invalid config: orderBookMatchingRatio must not less than 0");
}

// The order of the steps matters: the head keys and strategy group come first because they decide
// which rules apply to the rest. A throw leaves the fields read so far in place, so a record that
// failed is only partly filled.
void BacktestConfig::getBacktestConfig(const DictionarySP& dict, bool isCreatedByBacktester, bool jit) {
    createdByBacktester = isCreatedByBacktester;
    isJIT = jit;
    for (const KeyRule& rule : HEAD_KEYS) readKey(*this, dict, rule);
    std::string group;
    {
        ConstantSP value = member(dict, STRATEGY_GROUP.key);
        // A missing key and one of the wrong type give the same error.
        if (value.isNull() || !accepts(Reader::STRING, value)) readerError(STRATEGY_GROUP.key, DT_STRING);
        group = value->getString();
    }
    applyStrategyGroup(*this, group);
    // Equal dates pass, which makes a backtest of a single day.
    if (startDate > endDate)
        throw IllegalArgumentException("getBacktestConfig",
                                       "[PLUGIN::BACKTEST] Invalid config: startDate must not be later than endDate.");

    // The unsigned cast refuses negative codes as well. This must precede the matching mode check,
    // which treats every code from DATA_MINUTE_BAR upward alike and would let an out-of-range one
    // through.
    if (static_cast<unsigned>(dataType) >= static_cast<unsigned>(DATA_TYPE_COUNT))
        throw IllegalArgumentException("checkDataTypeInvalid",
                                       "[PLUGIN::BACKTEST] Invalid config: dataType must from 0 to 6.");
    checkMatchingMode(*this);
    const AccountPolicy& policy = accountPolicy(strategy);
    const AccountRules& rules = policy.rules();
    if (msgAsTable && !rules.takesMessagesAsTable)
        throw RuntimeException("[PLUGIN::BACKTEST] StrategyGroup CCFX_bond only support msgAsTable is false.");
    if (enableAlgoOrder && !rules.takesAlgoOrders)
        throw RuntimeException(
            "[PLUGIN::BACKTEST] Invalid config: only support enableAlgoOrder in stock, futures, and option type.");
    if (createdByBacktester) {
        // Cleared only after the check above, so a kind that does not take messages as a table
        // still refuses the setting even though it would be dropped here.
        msgAsTable = false;
        ConstantSP ctx = member(dict, CONTEXT);
        if (ctx.isNull()) {
            context = Util::createDictionary(DT_STRING, nullptr, DT_ANY, nullptr);
        } else {
            // isDictionary is tested first because the static cast after it does no checking of
            // its own.
            if (!ctx->isDictionary() || static_cast<Dictionary*>(ctx.get())->getKeyType() != DT_STRING ||
                ctx->getType() != DT_ANY)
                throw RuntimeException(
                    "[PLUGIN::BACKTEST] Invalid context type, must be a dictionary with string -> any type.");
            context = ctx.staticCast<Dictionary>();
        }
    }
    // Kinds that leave here also miss the defaults of the tables below and the policy's margin
    // terms. Their depth, for example, stays at the initial 5 unless other code sets it.
    if (!rules.readsSharedAccountKeys) return;

    if (rules.holdsOneCashBalance) {
        readKey(*this, dict, CASH);
        // Written as a negation so that a NaN is refused along with zero and negative amounts.
        if (!(cash > 0)) throw RuntimeException("[PLUGIN::BACKTEST] Initial cash must greater than zero.");
    }
    for (const KeyRule& rule : MAIN_KEYS) readKey(*this, dict, rule);
    // A negative fee would pay the account for every trade.
    if (!(commission >= 0) || nullNumber(dict, "commission")) refuseFee("commission");
    // By now readKey has replaced a typed null with the default 0, which passes the comparison, so
    // the dictionary must be asked again.
    if (!(tax >= 0) || nullNumber(dict, "tax")) refuseFee("tax");

    if (enableMinimumPerTransactionFee && !rules.takesMinimumPerTransactionFee)
        throw IllegalArgumentException(
            "getBacktestConfig", "[PLUGIN::BACKTEST] Invalid config: only stock support enableMinimumPerTransactionFee.");
    if (enableSellCloseRestrict && !rules.takesSellCloseRestrict)
        throw IllegalArgumentException("getBacktestConfig",
                                       "[PLUGIN::BACKTEST] Invalid config: only stock support enableSellCloseRestrict.");
    // A key left out or null gives an empty pointer and skips the block; the other optional tables
    // below work the same way.
    if (ConstantSP position = member(dict, SET_LAST_DAY_POSITION)) setPosition(position);
    checkMatchingRatios(dict, matchingRatio, orderBookMatchingRatio);
    if (outputQueuePosition != 0 && enableAlgoOrder)
        throw RuntimeException("[PLUGIN::BACKTEST] Not support outputQueuePosition when enableAlgoOrder is true yet. ");
    if (ConstantSP prev = member(dict, PREV_CLOSE_PRICE)) {
        if (!prev->isTable())
            throw IllegalArgumentException("getBacktestConfig",
                                           "[PLUGIN::BACKTEST] Invalid config: prevClosePrice must be a table.");
        // Tested before the conversion, so a table given with other data is refused without being
        // read.
        if (!isTick(dataType))
            throw RuntimeException("[PLUGIN::BACKTEST] Invalid config: prevClosePrice must be set in dataType 0.");
        prevClosePrice = convertPreClosePrice(prev.staticCast<Table>());
    }
    if (ConstantSP dividend = member(dict, STOCK_DIVIDEND)) {
        if (!dividend->isTable())
            throw IllegalArgumentException("getBacktestConfig",
                                           "[PLUGIN::BACKTEST] Invalid config: stockDividend must be a table.");
        // Only checked to be a table at this point; its columns are not looked at here.
        stockDividend = dividend.staticCast<Table>();
    }
    // Runs last, so the policy finds the shared fields already filled and checked.
    policy.readMarginTerms(*this, dict);
}

// Gives code outside this file a way to apply the rule, since both the rule and readKey are local
// to it.
void BacktestConfig::readMaintenanceMargin(const DictionarySP& dict) {
    readKey(*this, dict, MAINTENANCE_MARGIN);
}

}  // namespace BacktestPlugin
}  // namespace krv
