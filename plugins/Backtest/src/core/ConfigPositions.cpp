// The configuration keys that need more than a scalar reader: the securities
// credit settings, the initial positions and the previous closes.
#include <utility>

#include "core/AccountPolicy.h"
#include "core/Config.h"
#include "core/ConfigKeys.h"
#include "krv/exceptions.h"
#include "krv/scalar.h"
#include "krv/util.h"
#include "krv/vector.h"

namespace krv {
namespace BacktestPlugin {

namespace {

// The securities credit keys.
const ConfigKey LINE_OF_CREDIT("lineOfCredit");
// The keys are passed below both where a const char* is expected and, through name(), where a
// std::string is needed.
const ConfigKey MARGIN_TRADING_INTEREST_RATE("marginTradingInterestRate");
const ConfigKey SECU_LENDING_INTEREST_RATE("secuLendingInterestRate");
const ConfigKey REPAY_WITHOUT_MARGIN_BUY("repayWithoutMarginBuy");
const ConfigKey MAINTENANCE_MARGIN("maintenanceMargin");
const ConfigKey LONG_CONCENTRATION("longConcentration");
const ConfigKey SHORT_CONCENTRATION("shortConcentration");

using Columns = std::vector<std::pair<std::string, DATA_TYPE>>;

// Gives the expected layout of the initial position table for one account form, as name and type
// pairs in column order. The lists are function statics, so the returned reference outlives the
// call. setPosition compares only the count and the type category; the names serve its error text.
const Columns& positionColumns(AccountPolicy::InitialPositions form) {
    static const Columns stock = {
        {"symbol", DT_STRING}, {"longPosition", DT_LONG}, {"costPrice", DT_DOUBLE}, {"closePrice", DT_DOUBLE}};
    static const Columns bond = {
        {"symbol", DT_STRING}, {"longPosition", DT_LONG}, {"longPositionAvgPrice", DT_DOUBLE}};
    static const Columns margin = {
        {"symbol", DT_STRING},          {"marginSecuPosition", DT_LONG},   {"marginSecuAvgPrice", DT_DOUBLE},
        {"marginPosition", DT_LONG},    {"marginBuyValue", DT_DOUBLE},     {"secuLendingPosition", DT_LONG},
        {"secuLendingSellValue", DT_DOUBLE}, {"closePrice", DT_DOUBLE},   {"conversionRatio", DT_DOUBLE},
        {"tradingMargin", DT_DOUBLE},   {"lendingMargin", DT_DOUBLE}};
    using Form = AccountPolicy::InitialPositions;
    // Any form other than Stock and Bond gets the margin layout, Refused included, so setPosition
    // has to turn Refused away before it calls this.
    return form == Form::Stock ? stock : form == Form::Bond ? bond : margin;
}

// Folds a missing key and a key holding a null into one empty handle, so callers need a single
// test to learn that no usable value was given.
ConstantSP member(const DictionarySP& dict, const char* key) {
    ConstantSP value = dict->getMember(new String(key));
    if (value.isNull() || value->isNull()) return ConstantSP();
    return value;
}

double requiredDouble(const DictionarySP& dict, const char* key) {
    ConstantSP value = member(dict, key);
    // The type must be DOUBLE exactly: an integer scalar is refused, not converted. A missing or
    // null key ends in the same message, which makes every key read through here mandatory.
    if (value.isNull() || !value->isScalar() || value->getType() != DT_DOUBLE)
        throw IllegalArgumentException("setConfig", std::string("[PLUGIN::BACKTEST] Invalid config: ") + key +
                                                        " must be a " + Util::getDataTypeString(DT_DOUBLE) + " scalar.");
    return value->getDouble();
}

// A DOUBLE vector of exactly three elements, or the two messages of `key`.
void readThree(const ConstantSP& value, const std::string& key, double out[3]) {
    // The empty handle that member returns for an absent key is caught here, before anything is
    // called on it.
    if (value.isNull() || !value->isVector() || value->getType() != DT_DOUBLE)
        throw IllegalArgumentException("getMarginTradingConfig",
                                       "[PLUGIN::BACKTEST] Invalid config: " + key + " must be a double vector.");
    if (value->size() != 3)
        throw RuntimeException("[PLUGIN::BACKTEST] Invalid config: " + key +
                               " should be a double vector with 3 elements.");
    for (int i = 0; i < 3; ++i) out[i] = value->getDouble(i);
}

// Concentration limits: stored in reverse, so the record holds tier order.
void readConcentration(const DictionarySP& dict, const std::string& key, bool& has, double limits[3]) {
    ConstantSP value = member(dict, key.c_str());
    // An absent key is allowed: the flag and the limits then keep what the caller's fields already
    // held.
    if (value.isNull()) return;
    double given[3];
    readThree(value, key, given);
    has = true;
    limits[0] = given[2];
    limits[1] = given[1];
    limits[2] = given[0];
    // The checks run on the reversed record, so the ordinals in the messages count stored
    // positions. Stored values must not fall, which means the given ones must not rise: {0.5, 0.3,
    // 0.2} is stored as {0.2, 0.3, 0.5} and passes, while {0.3, 0.5, 0.2} is stored as {0.2, 0.5,
    // 0.3} and throws here because 0.5 > 0.3. Equal neighbours pass.
    if (limits[1] > limits[2])
        throw RuntimeException("[PLUGIN::BACKTEST] The third value of " + key + " can't less than the second value.");
    if (limits[0] > limits[1])
        throw RuntimeException("[PLUGIN::BACKTEST] The second value of " + key + " can't less than the first value.");
}

}  // namespace

// Fills the credit settings from the user's dictionary. The three scalars and the maintenance
// margin are mandatory; the repay flag and both concentration limits may be left out. Fields are
// written as they are read, so a throw leaves the earlier ones already changed.
void BacktestConfig::getMarginTradingConfig(const DictionarySP& dict) {
    lineOfCredit = requiredDouble(dict, LINE_OF_CREDIT);
    marginTradingInterestRate = requiredDouble(dict, MARGIN_TRADING_INTEREST_RATE);
    secuLendingInterestRate = requiredDouble(dict, SECU_LENDING_INTEREST_RATE);
    // A null BOOL arrives here as an empty handle, so it takes the else branch and counts as
    // false.
    if (ConstantSP repay = member(dict, REPAY_WITHOUT_MARGIN_BUY)) {
        if (!repay->isScalar() || repay->getType() != DT_BOOL)
            throw IllegalArgumentException("setConfig", "[PLUGIN::BACKTEST] Invalid config: repayWithoutMarginBuy must be a " +
                                                            Util::getDataTypeString(DT_BOOL) + " scalar.");
        repayWithoutMarginBuy = repay->getBool() != 0;
    } else {
        repayWithoutMarginBuy = false;
    }
    readThree(member(dict, MAINTENANCE_MARGIN), MAINTENANCE_MARGIN.name(), marginCallRatio);
    // The ratios stay in the order given and must not rise: {1.4, 1.3, 1.1} passes both tests,
    // {1.3, 1.4, 1.1} fails this one because 1.4 > 1.3, and equal neighbours are accepted.
    if (marginCallRatio[1] > marginCallRatio[0])
        throw RuntimeException("[PLUGIN::BACKTEST] The caution line of marginCallRatio can't less than the margin line.");
    if (marginCallRatio[2] > marginCallRatio[1])
        throw RuntimeException("[PLUGIN::BACKTEST] The margin line of marginCallRatio can't less than the bottom line.");
    readConcentration(dict, LONG_CONCENTRATION.name(), hasLongConcentration, longConcentration);
    readConcentration(dict, SHORT_CONCENTRATION.name(), hasShortConcentration, shortConcentration);
}

void BacktestConfig::setPosition(const ConstantSP& value) {
    // The order of these tests matters: the cast to Table is valid only once isTable has answered
    // true.
    if (value.isNull() || !value->isTable() || !static_cast<Table*>(value.get())->isBasicTable())
        throw IllegalArgumentException("setPosition",
                                       "[PLUGIN::BACKTEST] Invalid config: initialPosition must be a basic table.");
    // The expected layout follows from this configuration, so the settings accountRules reads must
    // be in place before this call.
    const AccountPolicy::InitialPositions form = accountRules(*this).initialPositions;
    if (form == AccountPolicy::InitialPositions::Refused)
        throw IllegalArgumentException(
            "setPosition", "[PLUGIN::BACKTEST] Invalid config: initialPosition only support bond, stock and margin.");
    TableSP table = value.staticCast<Table>();
    const Columns& columns = positionColumns(form);
    // The count is settled first, so the loop below can index the table and the layout with the
    // same i.
    if (static_cast<size_t>(table->columns()) != columns.size())
        throw RuntimeException("[PLUGIN::BACKTEST] Invalid config: invalid num of setPositions table.");
    for (size_t i = 0; i < columns.size(); ++i) {
        // Only categories are compared, so a column of another type in the same category passes.
        // Names are not checked: columns count by position.
        if (Util::getCategory(table->getColumnType(static_cast<INDEX>(i))) != Util::getCategory(columns[i].second))
            throw RuntimeException("[PLUGIN::BACKTEST] Invalid config: invalid column of setPositions table, should be " +
                                   columns[i].first + "(" + Util::getDataTypeString(columns[i].second) + ").");
    }
    // Both fields are set after the last check, so a refused table leaves them as they were.
    initialPosition = table;
    hasInitialPosition = true;
}

// Turns the flat table into a two-level dictionary, date text to symbol to close, so that one
// day's closes can be fetched together. An empty table with the right layout gives an empty
// dictionary.
DictionarySP BacktestConfig::convertPreClosePrice(const TableSP& table) {
    const bool layoutOk = table->columns() == 3 && table->getColumnName(0) == "symbol" &&
                          table->getColumnName(1) == "tradeDate" && table->getColumnName(2) == "prevClose" &&
                          (table->getColumnType(0) == DT_STRING || table->getColumnType(0) == DT_SYMBOL) &&
                          table->getColumnType(1) == DT_DATE && table->getColumnType(2) == DT_DOUBLE;
    if (!layoutOk)
        throw RuntimeException(
            "[PLUGIN::BACKTEST] Invalid prevClosePrice table schema. The schema should only include three columns in "
            "the following order: symbol (string/symbol type), tradeDate (date type), and prevClose (double type).");
    DictionarySP result = Util::createDictionary(DT_STRING, nullptr, DT_ANY, nullptr);
    VectorSP symbols = table->getColumn(0).staticCast<Vector>();
    VectorSP dates = table->getColumn(1).staticCast<Vector>();
    VectorSP closes = table->getColumn(2).staticCast<Vector>();
    const INDEX rows = table->size();
    for (INDEX r = 0; r < rows; ++r) {
        ConstantSP date = dates->get(r);
        if (date->isNull()) throw RuntimeException("[PLUGIN::BACKTEST] Invalid prevClosePrice table schema.");
        // The outer key is the date's getString text, not its day number, so a lookup has to build
        // its key the same way.
        ConstantSP key(new String(date->getString()));
        ConstantSP perDate = result->getMember(key);
        // The first row of a date creates its inner dictionary; later rows of that date find it
        // and add to it, so the table need not be sorted.
        if (perDate.isNull() || perDate->isNull()) {
            perDate = Util::createDictionary(DT_STRING, nullptr, DT_DOUBLE, nullptr);
            result->set(key, perDate);
        }
        ConstantSP symbol = symbols->get(r);
        ConstantSP close = closes->get(r);
        if (symbol->isNull() || close->isNull())
            throw RuntimeException("[PLUGIN::BACKTEST] Invalid prevClosePrice table schema.");
        // When a date and symbol pair repeats, the later row's close replaces the earlier one.
        static_cast<Dictionary*>(perDate.get())->set(new String(symbol->getString()), close);
    }
    return result;
}

}  // namespace BacktestPlugin
}  // namespace krv
