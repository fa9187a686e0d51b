// The day-end steps every account kind runs: the day's total-portfolio row
// into the daily table and the real-time output, and the daily turnover of
// the held symbols.
#include "engine/AccountPolicy.h"
#include "engine/BacktestEngine.h"
#include "engine/BacktestUtilRules.h"
#include "krv/exceptions.h"
#include "krv/scalar.h"
#include "krv/util.h"
#include "util/BacktestUtilSymbolSet.h"
#include "util/BacktestUtilTables.h"
#include "util/Schema.h"

namespace krv {
namespace BacktestPlugin {

void BacktestEngine::computeDailyPortfolios(std::vector<ConstantSP>& dayRow) {
    appendTableCols(ledger().portfolios().dailyTable, dayRow);
    const ConstantSP& realtime = ledger().realTimeTables().dailyTotalPortfolios;
    if (!realtime || realtime->isNull() || !realtime->isTable()) return;
    TableSP target(static_cast<Table*>(realtime.get()));
    if (!config_.isMultiAssetAccount) {
        appendTableCols(target, dayRow);
        return;
    }

    // An account of a multi-asset engine forwards its row in the multi-asset
    // layout, marked with the account's asset type.
    const AccountPolicy::PortfolioLayout own = accountPolicy(config_).portfolioLayout();
    if (!own.forwardedToMultiAsset) return;
    const NameTypeList* layout = own.columns;
    const NameTypeList& multi = multiPortfoliosCols();
    TableSP empty = Util::createTable(multi.names, multi.types, 0, 1);
    TableSP account = Util::createTable(layout->names, dayRow);
    FunctionDefSP unionAll = Util::getFuncDefFromHeap(callbackHeap(), "unionAll");
    if (!unionAll) return;
    std::vector<ConstantSP> args{empty, account, new Bool(true)};
    ConstantSP merged = unionAll->call(callbackHeap(), args);
    if (!merged || !merged->isTable()) {
        throw RuntimeException("[PLUGIN::BACKTEST] Append table failed: unionAll gave no table.");
    }
    TableSP rows(static_cast<Table*>(merged.get()));
    const std::string assetType = getAccountString(config_.strategy, true, true);
    const INDEX n = dayRow.empty() ? 0 : dayRow[0]->size();
    ConstantSP assetColumn = rows->getColumn(1);
    for (INDEX i = 0; i < n; ++i) assetColumn->setString(i, assetType);
    appendTable(target, rows);
}

void BacktestEngine::addDailyTurnover(size_t heldBefore, size_t added) {
    if (heldBefore == 0) return;
    ++ledger().summary().turnoverDays;
    ledger().summary().turnoverSum += static_cast<double>(added) / static_cast<double>(heldBefore);
}

void BacktestEngine::computeDailyTurnoverRate(const std::unordered_set<std::string>& heldAtDayEnd) {
    size_t kept = 0;
    for (const std::string& symbol : cursor().heldSymbols()) kept += heldAtDayEnd.count(symbol);
    const size_t added = heldAtDayEnd.size() - kept;
    addDailyTurnover(cursor().heldSymbols().size(), added);
    // Only the changes are applied, in reused nodes.
    if (&cursor().heldSymbols() == &heldAtDayEnd) return;
    eraseSymbolsUnless(cursor().heldSymbols(), cursor().spareHeldNodes(),
                       [&](const std::string& symbol) { return heldAtDayEnd.count(symbol) != 0; });
    if (added == 0) return;
    for (const std::string& symbol : heldAtDayEnd) insertSymbol(cursor().heldSymbols(), cursor().spareHeldNodes(), symbol);
}

}  // namespace BacktestPlugin
}  // namespace krv
