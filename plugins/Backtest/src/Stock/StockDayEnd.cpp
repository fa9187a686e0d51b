// The stock engine's day end (released orders, afterTrading, the day's
// position rows and portfolio) and initial positions.
#include <algorithm>
#include <cstdio>

#include "Stock/StockEngine.h"
#include "core/SymbolRules.h"
#include "krv/exceptions.h"
#include "krv/scalar.h"
#include "krv/util.h"
#include "util/Schema.h"
#include "util/TableHelpers.h"

namespace krv {
namespace BacktestPlugin {

void StockBacktestEngine::handleAfterTrade(Heap* heap, bool manual) {
    if (prepareHandleAfterTrade(heap, manual)) return;
    // The turnover: symbols held now that were not at the last day end, over
    // those that were. Positions are only ever added, so flag i stays with
    // position i.
    account_.beginDayEnd();
    const bool afterTrading = callbackMode().hasAfterTrading(*this);
    // Without an afterTrading callback nothing reads the positions before the
    // day's position rows: the flags are taken in the pass that writes them,
    // one pass over every position less (the day end is bound by reading them).
    const bool flagsWithRows = !config().isMultiAssetAccount && !afterTrading;
    DayEndFlags flags;
    if (!flagsWithRows) {
        // One pass over the positions: the flags, and the close quantities
        // reserved by the day's orders, which are released below.
        for (size_t index = 0; index < account_.positionCount(); ++index) account_.takeDayEndFlags(index, flags);
        addDailyTurnover(account_.swapHeldCount(flags), flags.added);
    }
    account_.releaseOpenOrders(orders().openOrders());
    orders().endDay();
    if (config().isMultiAssetAccount) return;
    if (afterTrading) {
        // The kept argument vector, unless a day end started from this
        // callback is using it.
        auto args = afterTradingArgs.lend();
        callbackMode().callAfterTrading(*this, heap, *args);
    }
    ++ledger().summary().settledDays;
    HeldValuation held;
    const bool valued = computeDailyPosition(true, &held, flagsWithRows ? &flags : nullptr);
    if (flagsWithRows) addDailyTurnover(account_.swapHeldCount(flags), flags.added);
    computePortfoliosHelper(false, false, true, valued ? &held : nullptr);
    computeDailyPortfolios(ledger().portfolios().dailyRowCols);
}

void StockBacktestEngine::handleAccountSettment(bool countDay) {
    if (countDay) ++ledger().summary().settledDays;
    ledger().summary().positionSettled = false;
    HeldValuation held;
    const bool valued = computeDailyPosition(countDay, &held);
    // With one cash account for all accounts the multi-asset engine computes
    // the portfolio rows; with separate cash each account computes its own.
    if (config().isMultiAssetAccount && !separateAccountCash()) return;
    computePortfoliosHelper(false, false, countDay, valued ? &held : nullptr);
    computeDailyPortfolios(ledger().portfolios().dailyRowCols);
}

bool StockBacktestEngine::computeDailyPosition(bool countDay, HeldValuation* valued, DayEndFlags* flags) {
    const NameTypeList& layout = dailyPositionCols();
    if (ledger().positionResult().dailyPositionTable.isNull())
        ledger().positionResult().dailyPositionTable = Util::createTable(layout.names, layout.types, 0, 0);
    const TableSP& table = ledger().positionResult().dailyPositionTable;
    // Without a real-time table the day's rows go straight into the daily
    // position table's own columns; otherwise into the engine's day columns,
    // emptied and refilled day after day, then to both tables.
    const bool withRealTime = !ledger().realTimeTables().dailyPosition.isNull() && ledger().realTimeTables().dailyPosition->isTable();
    bool direct = !withRealTime && table->getTableType() == BASICTBL &&
                  table->columns() == static_cast<INDEX>(layout.size());
    for (size_t c = 0; direct && c < layout.size(); ++c)
        direct = table->getColumnType(static_cast<INDEX>(c)) == layout.types[c];
    std::vector<ConstantSP>& columns = direct ? dailyPositionTargets : dailyPositionColumns;
    if (direct) {
        columns.resize(layout.size());
        for (size_t c = 0; c < layout.size(); ++c) columns[c] = table->getColumn(static_cast<INDEX>(c));
    } else {
        if (columns.empty()) {
            const INDEX capacity = std::max<INDEX>(16, static_cast<INDEX>(account_.positionCount()));
            for (DATA_TYPE type : layout.types) columns.push_back(Util::createVector(type, 0, capacity));
        }
        for (const ConstantSP& column : columns) static_cast<Vector*>(column.get())->clear();
    }
    bool counts = false;
    // The day's rows are staged and go to the columns in one append per
    // column: a row appended cell by cell was 9% of the instructions of
    // bench/backtest/bench_bar_backtest.py's per-symbol run (callgrind).
    ledger().positionResult().beginRows();
    HeldValuation held;
    bool priced = valued != nullptr;
    // A dormant position adds nothing: no row, no value, no flag to change.
    account_.adoptActivity();
    const size_t count = account_.positionCount();
    for (size_t index = 0; index < count; ++index) {
        if (!account_.live(index)) continue;
        const StockPosition& position = account_.positionAt(index);
        const StockPositionData& data = position.getData();
        if (flags != nullptr) account_.takeDayEndFlags(index, *flags);
        if (priced) {
            // valueHoldings()'s sums, in its order.
            if (!position.holdsNoShares()) {
                const PriceBook::Slot slot = account_.priceSlot(lastPrices(), index);
                if (slot == PriceBook::NO_SLOT) {
                    priced = false;
                } else {
                    const double price = lastPrices().at(slot);
                    held.marketValue += position.computeMarketValue(price);
                    held.floatingPnl += position.computeFloatingPnl(price);
                }
            }
            held.frozenDividendCash += data.longSide.dividendCash;
        }
        const bool holds = position.getPositionQty(true) != 0 || position.getPositionQty(false) != 0;
        // A day counts when some position holds shares or moved today.
        if (holds || data.longSide.lastDayQty != 0 || data.shortSide.lastDayQty != 0 ||
            data.longSide.todayOpenQty != 0 || data.shortSide.todayOpenQty != 0)
            counts = true;
        if (!holds) continue;
        PosResData row = preparePosData(position, account_.symbolAt(index));
        row.isDict = false;
        ledger().positionResult().stageRow(row, false);
    }
    // Room for the coming days is made before the first rows go in: an empty
    // column's first block then comes from the engine's block cache, where a
    // column grown from a few rows was reallocated into fresh pages (their
    // page faults were a fifth of the day end, perf of
    // bench/backtest/bench_jit_backtest.py). The symbols' texts get theirs
    // once the first rows are in.
    const INDEX dayRows = static_cast<INDEX>(ledger().positionResult().stagedRows());
    PositionResult::reserveComingDays(table, dayRows, clock().tradeDate(), config().endDate);
    ledger().positionResult().flushRows(columns, false, clock().tradeDate());
    if (countDay && counts) {
        ++ledger().summary().countedDays;
        ledger().summary().positionSettled = true;
    }
    if (priced) *valued = held;
    if (!direct) appendTableCols(table, columns);
    // The table's rows are in: the symbols' texts get their room.
    PositionResult::reserveComingDays(table, dayRows, clock().tradeDate(), config().endDate);
    if (direct) return priced;
    appendRealtimeCols(ledger().realTimeTables().dailyPosition, columns, config().isMultiAssetAccount,
                       getAccountString(STOCK, true, false));
    return priced;
}

}  // namespace BacktestPlugin
}  // namespace krv
