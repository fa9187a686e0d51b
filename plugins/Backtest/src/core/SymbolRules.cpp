/*
 * Classifies symbols by their exchange suffix, names account kinds, asks the server about users
 * and widens table schemas. The functions share no state and can be called in any order. The two
 * server queries check the shape of the answer before reading from it, and throw when it does not
 * fit. The two schema functions append to names and types in step, so lists that pair up by
 * position on entry still do afterwards.
 */
#include "core/SymbolRules.h"

#include "core/AccountPolicy.h"
#include "krv/exceptions.h"
#include "krv/scalar.h"
#include "util/TableHelpers.h"

namespace krv {
namespace BacktestPlugin {

namespace {

// The length test comes first because the sizes are unsigned: for a text shorter than the suffix,
// the subtraction would wrap.
bool endsWith(const std::string& text, const char* suffix) {
    size_t n = std::char_traits<char>::length(suffix);
    return text.size() >= n && text.compare(text.size() - n, n, suffix) == 0;
}

}  // namespace

bool isXSHGSymbol(const std::string& symbol, bool stockExchangesOnly) {
    // The suffix runs from the first dot to the end, so "600000.XSHG.A" gives ".XSHG.A" and is
    // refused.
    size_t dot = symbol.find('.');
    if (dot == std::string::npos)
        throw RuntimeException("[PLUGIN::BACKTEST] Invalid symbol format, it should be like 'xxxxxx.XSHG'.");
    const std::string suffix = symbol.substr(dot);
    if (suffix == ".XSHE") return false;
    if (suffix == ".XSHG") return true;
    if (suffix == ".XBJE" && !stockExchangesOnly) return false;
    if (stockExchangesOnly) throw RuntimeException("[PLUGIN::BACKTEST] Invalid symbol source, must be 'XSHG' or 'XSHE'.");
    throw RuntimeException("[PLUGIN::BACKTEST] Invalid symbol source, must be 'XSHG', 'XSHE' or 'XBJE'.");
}

bool isETFSymbol(const std::string& symbol) {
    // Two prefix digits and a five-character suffix make 7, so at least one more character is
    // required: "51.XSHG" is no ETF, "510300.XSHG" is.
    if (symbol.size() <= 7) return false;
    return (symbol.compare(0, 2, "51") == 0 && endsWith(symbol, ".XSHG")) ||
           (symbol.compare(0, 2, "15") == 0 && endsWith(symbol, ".XSHE"));
}

std::string getAccountString(int strategy, bool allowOtherKinds, bool plural) {
    // The range is tested before the cast and the rules lookup; a kind whose rules give a null
    // name ends like an out-of-range one.
    const bool known = strategy >= STOCK && strategy <= MULTI_ASSET;
    if (const char* name = known ? accountRules(static_cast<Strategy>(strategy)).nameOf(plural) : nullptr)
        return name;
    if (allowOtherKinds) return "";
    throw RuntimeException("[PLUGIN::BACKTEST] Invalid account strategy.");
}

std::string getSessionUser(Heap* heap) {
    std::vector<ConstantSP> none;
    ConstantSP result = callServerFunc(heap, "getCurrentSessionAndUser", none);
    if (result.isNull() || !result->isVector() || result->size() <= 1 || result->get(1)->getType() != DT_STRING)
        throw RuntimeException("[PLUGIN::BACKTEST] Fail to get user info.");
    return result->get(1)->getString();
}

bool isAdminUser(Heap* heap, const std::string& user) {
    std::vector<ConstantSP> args{new String(user)};
    ConstantSP result = callServerFunc(heap, "getUserAccess", args);
    // Needing exactly one row makes an empty answer an error, not a "no".
    bool valid = !result.isNull() && result->isTable() && result->columns() > 2 && result->rows() == 1;
    if (valid) {
        auto* table = static_cast<Table*>(result.get());
        valid = table->getColumnName(2) == "isAdmin" && table->getColumnType(2) == DT_BOOL;
        if (valid) return table->getColumn(2)->getBool(0) != 0;
    }
    throw RuntimeException("[PLUGIN::BACKTEST] Fail to get access info for user: " + user + ".");
}

void addCallbackForFrequencyFields(int snapshotCallbackMode, std::vector<std::string>& names,
                                   std::vector<DATA_TYPE>& types) {
    if (snapshotCallbackMode == 0) return;
    names.insert(names.end(), {"open", "close", "low", "high", "volume"});
    types.insert(types.end(), {DT_DOUBLE, DT_DOUBLE, DT_DOUBLE, DT_DOUBLE, DT_LONG});
}

void checkAdjustSecuInfo(const TableSP& referenceTable, std::vector<std::string>& names,
                         std::vector<DATA_TYPE>& types) {
    bool hasExDate = false;
    for (INDEX i = 0; i < referenceTable->columns() && !hasExDate; ++i)
        hasExDate = referenceTable->getColumnName(i) == "exDate";
    if (!hasExDate) return;
    names.insert(names.end(), {"exDate", "adjStrikePrice", "adjMultiplier"});
    types.insert(types.end(), {DT_DATE, DT_DOUBLE, DT_DOUBLE});
}

}  // namespace BacktestPlugin
}  // namespace krv
