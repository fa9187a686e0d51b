// The derivative accounts' day end (reservations released, daily position
// and statistics rows, the day's portfolio row), the return summary and the
// open orders, from the engine's own book or from the matching engine.
#pragma once

#include <cmath>

#include "Derivatives/DerivativeAccount.h"
#include "SimulatorPlugin.h"
#include "core/SymbolRules.h"
#include "jit/JitBridge.h"
#include "krv/scalar.h"
#include "krv/util.h"
#include "krvplugin/TableStreams.h"
#include "util/Schema.h"
#include "util/TableHelpers.h"

namespace krv {
namespace BacktestPlugin {

// Closes an account's trading day and answers queries on its cash, return and open orders.
// computeDailyPosition refreshes the symbol list, stages and flushes the position rows, then
// passes the held symbols on for the turnover rate and reuses the list for the trading statistics.
// runDailySteps and handleAccountSettment run it before the portfolio row. Reservations are
// released apart from this, in releaseDayReservations. The open-order queries choose between an
// interpreted and a JIT answer through the callback mode.
template <class Position, class Money>
double DerivativeAccount<Position, Money>::finiteOrNull(double value) {
    // NaN and both infinities fail isfinite and come out as the null double.
    return std::isfinite(value) ? value : NULL_DOUBLE;
}

template <class Position, class Money>
ConstantSP DerivativeAccount<Position, Money>::getEnableCash() {
    // The answer is computed afresh, not from sums moved order by order.
    holdingsChanged();
    return new Double(finiteOrNull(getEnableCashHelper()));
}

// Cash goes back under the same cashTakenAtHandover test that submitNonTradeOrder used when it
// took the cash. For the other directions the amount was just reserved, and returning it would
// credit money that never left the account.
template <class Position, class Money>
void DerivativeAccount<Position, Money>::releaseDayReservations() {
    for (auto& entry : orders().openOrders()) {
        GeneralOrderInfo& order = entry.second;
        if (Money::cashTakenAtHandover(order.direction)) account_.returnCash(order.frozenCash);
        // Once this is zero, another pass over the same order would return 0 and not the amount a
        // second time.
        order.frozenCash = 0;
    }
    account_.clearReservations();
    account_.releaseCloses();
    orders().endDay();
}

// The settle flag decides just whether the day counts in the summary; position rows, turnover and
// statistics are written either way. updatePosSymbols has to run first, because the loop and
// computeDailyTradingStatistics both index symbolSides.
template <class Position, class Money>
void DerivativeAccount<Position, Money>::computeDailyPosition(bool settle) {
    updatePosSymbols();
    const NameTypeList& layout = dailyPositionCols();
    std::vector<ConstantSP>& cols = dayPositionCols;
    // The column vectors are kept from one call to the next. When they cannot be reused they are
    // made with size 0 and room for one row per known symbol.
    if (!reusableColumns(cols, layout.types.size())) {
        const INDEX capacity = static_cast<INDEX>(positionSymbols().size());
        cols.clear();
        for (DATA_TYPE type : layout.types) cols.push_back(Util::createVector(type, 0, capacity));
    }
    // The names of the previous call leave the set as nodes and are kept for refilling, which
    // saves allocations. With an empty spare list, 3 names before and 5 now, 3 nodes are reused
    // and 2 names are inserted afresh.
    std::unordered_set<std::string>& held = heldToday;
    while (!held.empty()) spareHeldToday.push_back(held.extract(held.begin()));
    bool active = false;
    ledger().positionResult().beginRows();
    for (size_t k = 0; k < symbolSides.size(); ++k) {
        const Position& l = longSideAt(k);
        const Position& s = shortSideAt(k);
        const std::string& symbol = *symbolSides[k].symbol;
        if (l.positionQty() != 0 || s.positionQty() != 0) {
            ledger().positionResult().stageRow(preparePosData(symbol, l, s), false);
            if (spareHeldToday.empty()) {
                held.insert(symbol);
            } else {
                auto node = std::move(spareHeldToday.back());
                spareHeldToday.pop_back();
                // The name has to change while the node is outside the set, since elements inside
                // it are const.
                node.value() = symbol;
                held.insert(std::move(node));
            }
            active = true;
        } else if (l.lastDayQty() != 0 || s.lastDayQty() != 0 || l.todayOpenQty() != 0 || s.todayOpenQty() != 0) {
            // A flat symbol counts when it was held yesterday or traded today.
            active = true;
        }
    }
    // countedDays can lag behind settledDays, which the callers raise without looking at activity.
    // Ten settled days, three of them flat and idle, give 10 and 7.
    if (settle && active) {
        ++ledger().summary().countedDays;
        ledger().summary().positionSettled = true;
    }
    // The staged rows reach cols here, so this has to come before cols is appended to the daily
    // table and the real-time table below.
    ledger().positionResult().flushRows(cols, false, clock().tradeDate());
    computeDailyTurnoverRate(held);
    computeDailyTradingStatistics();
    appendTableCols(ledger().positionResult().dailyPositionTable, cols);
    const ConstantSP& realtime = ledger().realTimeTables().dailyPosition;
    if (realtime && !realtime->isNull() && realtime->isTable())
        appendRealtimeCols(realtime, cols, config().isMultiAssetAccount,
                           config().isMultiAssetAccount ? getAccountString(config().strategy, false, false) : "");
}

// Unlike handleAccountSettment, this settles unconditionally, leaves positionSettled as it was
// before the position step, and writes the portfolio row for accounts with shared cash too.
template <class Position, class Money>
void DerivativeAccount<Position, Money>::runDailySteps() {
    ++ledger().summary().settledDays;
    computeDailyPosition(true);
    computePortfoliosHelper(true, false, true);
    computeDailyPortfolios(ledger().portfolios().dailyRowCols);
}

template <class Position, class Money>
void DerivativeAccount<Position, Money>::handleAccountSettment(bool settle) {
    if (settle) ++ledger().summary().settledDays;
    // computeDailyPosition sets this flag to true but does not clear it. Without the reset, a true
    // from an earlier day would survive an idle one.
    ledger().summary().positionSettled = false;
    computeDailyPosition(settle);
    // An account that shares its cash within a multi-asset account stops here: its position rows
    // are written, but no portfolio row of its own.
    const bool shared = config().isMultiAssetAccount && !separateAccountCash();
    if (shared) return;
    computePortfoliosHelper(true, false, settle);
    computeDailyPortfolios(ledger().portfolios().dailyRowCols);
}

template <class Position, class Money>
ConstantSP DerivativeAccount<Position, Money>::getReturnSummary(Heap* heap) {
    ReturnSummary result;
    // While the day is open its net values are computed now and handed to calcReturnSummary;
    // otherwise the summary is asked for without the current day.
    if (ledger().summary().dayOpen) {
        result.includeCurrentDay = true;
        result.currentNetValue = computeNetValue();
        result.currentBenchmarkNetValue = computeBenchmarkNV(-1);
    }
    calcReturnSummary(heap, result, false);
    OTableStream stream = getReturnSummaryHelper(futuresReturnSummaryFields(), result, false);
    // The stream takes values in column order, so these four have to follow the order of the
    // fields at the end of futuresReturnSummaryFields.
    stream.setValue(result.benchmarkReturn)
        .setValue(result.turnoverRate)
        .setValue(result.dailyWinningRate)
        .setValue(result.maxMarginRatio);
    stream.nextRow();
    return stream.getTable();
}

// Swaps the matching engine's ids in column 0 for the user's order ids and adds a label column at
// the end; the columns between pass through as they are. An id missing from either lookup throws,
// so no partly translated table is returned.
template <class Position, class Money>
TableSP DerivativeAccount<Position, Money>::getOpenOrdersFromMatchingEngine(const TableSP& table) {
    const INDEX rows = table->size();
    // An empty table goes back as it came, without the label column.
    if (rows == 0) return table;
    VectorSP ids = Util::createVector(DT_LONG, rows, rows);
    VectorSP labels = Util::createVector(DT_STRING, rows, rows);
    VectorSP matchingIds = table->getColumn(0).staticCast<Vector>();
    long long buffer[BACKTEST_BATCH];
    for (INDEX start = 0; start < rows; start += BACKTEST_BATCH) {
        // The last batch may be short: with BACKTEST_BATCH + 5 rows, the second pass starts at
        // BACKTEST_BATCH and count is 5.
        const int count = static_cast<int>(std::min<INDEX>(BACKTEST_BATCH, rows - start));
        const long long* values = matchingIds->getLongConst(start, count, buffer);
        for (int i = 0; i < count; ++i) {
            long long orderId = 0;
            std::string label;
            auto found = orders().orderIdsSingle().find(values[i]);
            if (found == orders().orderIdsSingle().end())
                throw RuntimeException("[PLUGIN::BACKTEST] Miss corresponding backtest id.");
            orderId = found->second;
            auto order = orders().openOrders().find(orderId);
            if (order == orders().openOrders().end())
                throw RuntimeException("[PLUGIN::BACKTEST] Miss the corresponding user order.");
            ids->setLong(start + i, orderId);
            labels->setString(start + i, order->second.label);
        }
    }
    std::vector<std::string> names;
    std::vector<ConstantSP> columns;
    for (INDEX c = 0; c < table->columns(); ++c) {
        names.push_back(table->getColumnName(c));
        columns.push_back(c == 0 ? ConstantSP(ids) : table->getColumn(c));
    }
    names.push_back("label");
    columns.push_back(labels);
    return Util::createTable(names, columns);
}

template <class Position, class Money>
ConstantSP DerivativeAccount<Position, Money>::getOpenOrders(Heap* heap, const std::string& symbol,
                                                            const std::vector<long>& orderIds,
                                                            const std::string& label, bool fromMatchingEngine) {
    // A kind without JIT open-order classes answers in the interpreted form
    // in both modes.
    const CallbackMode& mode = kindRow().jitOpenOrders ? callbackMode() : BacktestPlugin::callbackMode(false);
    if (!fromMatchingEngine) {
        std::vector<long long> ids(orderIds.begin(), orderIds.end());
        // Counts the open orders before symbol, ids and label are applied, so the answer may hold
        // fewer rows.
        const int expected = static_cast<int>(orders().openOrders().size());
        return mode.answerQuery(
            [&] {
                if (config().createdByBacktester) return getOpenOrdersDict(symbol, ids, label, expected);
                return getOpenOrdersTable(symbol, ids, label, expected);
            },
            [&] {
                // Being static, the schema is converted on the first JIT query and then kept for
                // this instantiation of the template.
                static const std::vector<Field> fields = convertSchemaField(openOrderCols());
                return getOpenOrdersByJIT(symbol, ids, label, expected, orders().openOrders(), jitFields.openOrderClass,
                                          fields);
            });
    }
    if (config().outputQueuePosition == 0)
        throw RuntimeException("[PLUGIN::BACKTEST] Invalid config: need outputQueuePosition config great than 0.");
    std::vector<ConstantSP> args{matchingEngine()};
    ConstantSP open = simulatorPlugin().getOpenOrders(heap, args);
    // An answer that is not a table has no ids to translate and is returned unchanged.
    if (open.isNull() || !open->isTable()) return open;
    const TableSP table(static_cast<Table*>(open.get()));
    return mode.answerQuery([&] { return ConstantSP(getOpenOrdersFromMatchingEngine(table)); },
                            [&] { return getOpenOrdersFromMatchingEngineByJIT(table, jitFields.openOrderQueueClass); });
}

}  // namespace BacktestPlugin
}  // namespace krv
