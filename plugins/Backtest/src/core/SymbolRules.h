// Symbol, account and user rules shared by the backtest engines and manager.
#pragma once

#include <string>
#include <vector>

#include "core/BacktestTypes.h"
#include "krv/table.h"

namespace krv {
namespace BacktestPlugin {

// True for a ".XSHG" symbol, false for ".XSHE" (and ".XBJE" unless only the
// two stock exchanges are allowed); anything else is refused.
bool isXSHGSymbol(const std::string& symbol, bool stockExchangesOnly);
bool isETFSymbol(const std::string& symbol);
// "stock", "futures", "option" (plural: "stocks", "futures", "options").
std::string getAccountString(int strategy, bool allowOtherKinds, bool plural);
// The user of the calling session, from "getCurrentSessionAndUser".
std::string getSessionUser(Heap* heap);
// Whether `user` is an administrator, from "getUserAccess".
bool isAdminUser(Heap* heap, const std::string& user);
// The five bar columns of snapshot bar callbacks, when the mode is not 0.
void addCallbackForFrequencyFields(int snapshotCallbackMode, std::vector<std::string>& names,
                                   std::vector<DATA_TYPE>& types);
// The three contract adjustment columns, when the reference table has "exDate".
void checkAdjustSecuInfo(const TableSP& referenceTable, std::vector<std::string>& names,
                         std::vector<DATA_TYPE>& types);

}  // namespace BacktestPlugin
}  // namespace krv
