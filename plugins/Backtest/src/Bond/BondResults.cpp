// Bond holdings and reports: positions and their rows with the bond
// analytics, setPosition, the day end, portfolios, the return summary and
// open orders.
#include <algorithm>
#include <cstdio>

#include "Bond/BondEngine.h"
#include "callbacks/StrategyCall.h"
#include "core/SymbolRules.h"
#include "krv/exceptions.h"
#include "krv/scalar.h"
#include "krv/temporal.h"
#include "krv/util.h"
#include "util/PluginTypeUtils.h"
#include "util/Schema.h"
#include "util/TableHelpers.h"

namespace krv {
namespace BacktestPlugin {

// The pair holds accrued interest first and full price second. preparePosData relies on that order
// when it passes the second value on to bondDV01.
std::pair<double, double> BondBacktestEngine::getAccrInterestAndFullBondPrice(Heap* heap, const std::string& symbol,
                                                                              double yield,
                                                                              const BondSecuRefData& ref) {
    if (market_->exchangeFigures) {
        // On this path both figures are taken as stored with the bond's latest quote, so yield and
        // ref play no part and the analytics are not called.
        const BondLastestInfos& latest = getLastestInfo(symbol, true);
        return {latest.accruedInterest, latest.fullPrice};
    }
    const double fullPrice = analytics.fullPrice(heap, ref, yield);
    // Accrued interest runs up to the clock's trade date, so the same position gives a different
    // figure on another day even at an unchanged yield.
    return {bondAccruedInterest(clock().tradeDate(), ref), fullPrice};
}

// Builds one complete position row from the account, the last price, the latest yield and the
// analytics. Its callers pass symbols that the account already holds an entry for: getPosition
// looks the symbol up first, and the other uses walk the account's positions. Only the day end
// asks for the date check.
PosResData BondBacktestEngine::preparePosData(Heap* heap, const std::string& symbol, bool checkDates) {
    const BondPosition& position = account_.position(symbol);
    const double lastPrice = getPriceHelper(symbol, lastPrices());
    const double yield = getLastestInfo(symbol, true).yield;
    const BondSecuRefData& ref = position.refData();
    // Both ends are inclusive, so a trade date equal to valueDate or maturityDate passes.
    if (checkDates && (clock().tradeDate() < ref.valueDate || clock().tradeDate() > ref.maturityDate)) {
        throw RuntimeException("[PLUGIN::BACKTEST] CurrentDate is not within the expiration date " +
                               Date(clock().tradeDate()).getString() + " valueDate: " + Date(ref.valueDate).getString() +
                               " maturityDate: " + Date(ref.maturityDate).getString() + ".");
    }
    const std::pair<double, double> prices = getAccrInterestAndFullBondPrice(heap, symbol, yield, ref);
    const std::pair<double, double> risk = analytics.durationAndConvexity(heap, ref, yield);
    const double dv01 = bondDV01(prices.second, yield, risk.first, ref);
    // Total buy value over total buy quantity: purchases of 100 for 10000 and 300 for 30600 give
    // 40600 / 400 = 101.5. With nothing bought the average is 0, which avoids a division by zero.
    const double avgPrice =
        position.totalBuyQty() == 0 ? 0.0 : position.totalBuyValue() / static_cast<double>(position.totalBuyQty());
    // The arguments are matched by position, so their order must follow the PosResData
    // constructor. Market value uses the last price, not the full price, and the yield is reported
    // in percent: 0.025 becomes 2.5.
    return PosResData(config().createdByBacktester, symbol, position.lastDayQty(), position.positionQty(), avgPrice,
                      position.todayBuyQty(), position.todayBuyValue(),
                      static_cast<double>(position.positionQty()) * lastPrice, prices.first, prices.second, lastPrice,
                      yield * 100, position.interestIncome(), position.getFloatingProfit(lastPrice),
                      position.realizedProfit(), risk.first, risk.second, dv01);
}

// A named symbol gives one row, in the form that suits interpreted or compiled callbacks. An empty
// symbol gives the rows of all positions that are not flat, and that path does not go through
// answerQuery.
ConstantSP BondBacktestEngine::getPosition(Heap* heap, const std::string& symbol) {
    if (!symbol.empty()) {
        return callbackMode().answerQuery(
            [&] {
                // A symbol without a position gets the empty result, and no price or yield is
                // looked up for it.
                if (account_.findPosition(symbol) == nullptr)
                    return ledger().positionResult().getEmptyRes(config().createdByBacktester);
                PosResData row = preparePosData(heap, symbol, false);
                return ledger().positionResult().getSingleRes(row, true);
            },
            [&] { return getPositionByJIT(heap, symbol); });
    }
    updatePosSymbols();
    // The position count is an upper bound here, since flat positions are skipped and the result
    // may have fewer rows.
    std::vector<ConstantSP> cols =
        ledger().positionResult().createMultiRes(static_cast<int>(account_.positionCount()), true);
    // Inside the lambda, symbol is the name of the position being visited; it hides the method's
    // parameter, which is empty on this path.
    account_.forEachPosition([&](const std::string& symbol, const BondPosition& position) {
        // A position flat today and yesterday has no row; it may be one of a
        // bond never quoted, whose figures do not exist.
        if (position.positionQty() == 0 && position.lastDayQty() == 0) return;
        PosResData row = preparePosData(heap, symbol, false);
        // The last argument is -1 because this result has no trade date; computeDailyPosition
        // passes the date in the same place.
        ledger().positionResult().appendToMultiRes(cols, row, true, -1);
    });
    return ledger().positionResult().getMultiRes(cols);
}

void BondBacktestEngine::appendRealTimePosition(Heap* heap, const std::string& symbol) {
    if (ledger().realTimeTables().position.isNull() || !ledger().realTimeTables().position->isTable()) return;
    // The real-time table takes the table form of the row.
    const ScopedValue<bool> tableForm(config().createdByBacktester, false);
    // The flag set just above must be in force during this call, because getPosition and
    // preparePosData read it to choose the form of the row.
    ConstantSP row = getPosition(heap, symbol);
    if (row->isTable()) appendRealtimeTable(ledger().realTimeTables().position, TableSP(static_cast<Table*>(row.get())));
}

// Writes the day's position rows, updates the set of held bonds and the count of active days, then
// has the turnover computed. The same columns go to the daily table and to the real-time table, so
// both receive identical rows.
void BondBacktestEngine::computeDailyPosition(Heap* heap) {
    updatePosSymbols();
    const NameTypeList& layout = bondDailyPositionCols();
    std::vector<ConstantSP> cols;
    // The columns start empty, with room for one row per position.
    for (DATA_TYPE type : layout.types)
        cols.push_back(Util::createVector(type, 0, static_cast<INDEX>(account_.positionCount())));
    // The bonds held at this day end; the set is kept from day to day and
    // only changed where holdings changed.
    std::unordered_set<std::string>& held = heldAtDayEnd;
    bool active = false;
    account_.forEachPosition([&](const std::string& symbol, const BondPosition& position) {
        // Only held bonds get a row (with its date check and host calls); a
        // bond that matured after it was sold out no longer blocks the day end.
        if (position.positionQty() != 0) {
            // An exception from the date check leaves the method here, before any row has reached
            // the daily or real-time table.
            PosResData row = preparePosData(heap, symbol, true);
            ledger().positionResult().appendToMultiRes(cols, row, true, clock().tradeDate());
            held.insert(symbol);
        } else {
            // The set outlives the day, so a bond sold out today has to be taken out explicitly.
            // Erasing one that is not in the set does nothing.
            held.erase(symbol);
        }
        // A bond bought and sold out within the day has zero quantity now and yesterday, but its
        // todayBuyQty of, say, 100 still makes the day count as active, although it adds no row.
        if (position.positionQty() != 0 || position.lastDayQty() != 0 || position.todayBuyQty() != 0) active = true;
    });
    if (active) ++ledger().summary().countedDays;
    // Runs after the walk over the positions, when the held set already reflects this day end.
    computeDailyTurnoverRate(held);
    appendTableCols(ledger().positionResult().dailyPositionTable, cols);
    appendRealtimeCols(ledger().realTimeTables().dailyPosition, cols, config().isMultiAssetAccount,
                       getAccountString(config().strategy, true, false));
}

// Closes the trading day in a fixed order. Reservations and orders are ended first, then the
// strategy gets its callback, and only then are the day's figures computed, so they include what
// the callback changed. A true result from prepareHandleAfterTrade stops the whole sequence.
void BondBacktestEngine::handleAfterTrade(Heap* heap, bool forced) {
    if (prepareHandleAfterTrade(heap, forced)) return;
    account_.releaseReservations();
    orders().endDay();
    std::vector<ConstantSP> args;
    callbackMode().callAfterTrading(*this, heap, args);
    // Every day end that gets this far is counted here, whereas countedDays in
    // computeDailyPosition grows only on days with a holding or a purchase.
    ++ledger().summary().settledDays;
    computeDailyPosition(heap);
    // Must run before today's row joins the daily table: getTotalPortfolios takes that table's
    // last row as the previous equity and would otherwise compare the day with itself.
    computePortfoliosHelper(false, false);
    computeDailyPortfolios(ledger().portfolios().dailyRowCols);
}

// Equity over principal, valued at lastDayPrices as in getTotalPortfolios. With principal 1000000,
// cash 600000, frozen cash 50000 and market value 400000 the result is 1.05. Without the frozen
// cash, net value would drop whenever an order reserves money.
double BondBacktestEngine::computeNetValue() const {
    const AccountValue worth = account_.value(lastDayPrices());
    return (worth.frozenCash + worth.cash + worth.marketValue) / account_.principal();
}

// Fills the seven figures in the order in which computePortfoliosHelper writes them to the
// columns. With realTime false it also updates the summary, so that form belongs to the day end
// and must run once per day.
void BondBacktestEngine::getTotalPortfolios(double (&info)[7], bool realTime) {
    const double principal = account_.principal();
    const double cash = account_.cash();
    const double marketValue = account_.marketValue(lastDayPrices());
    const double equity = marketValue + cash + account_.frozenCash();
    const double netValue = equity / principal;
    const double totalReturn = netValue - 1.0;
    double ratio = totalReturn;
    double pnl = equity - principal;
    const TableSP& daily = ledger().portfolios().dailyTable;
    // Before the first daily row, the ratio and pnl are measured from the principal. Later they
    // are measured from the last recorded equity: with principal 1000000, last equity 1050000 and
    // equity 1071000, totalReturn is 0.071, ratio 0.02 and pnl 21000.
    if (daily->rows() > 0) {
        const double last = daily->getColumn(ledger().portfolios().totalEquityCol)->getDouble(daily->rows() - 1);
        // A last equity of zero gives a null ratio instead of a division by zero; pnl is still
        // computed.
        ratio = last == 0 ? NULL_DOUBLE : equity / last - 1.0;
        pnl = equity - last;
    }
    // Real-time queries can come many times a day and must not add to the winning days or the net
    // value series. A day with a pnl of exactly 0 is not a winning day.
    if (!realTime) {
        if (pnl > 0) ++ledger().summary().winningDays;
        ledger().summary().netValues->appendDouble(&netValue, 1);
    }
    info[0] = cash;
    info[1] = marketValue;
    info[2] = equity;
    info[3] = netValue;
    info[4] = totalReturn;
    info[5] = ratio;
    info[6] = pnl;
}

void BondBacktestEngine::computePortfoliosHelper(bool realTime, bool toBoundTable) {
    double info[7];
    getTotalPortfolios(info, realTime);
    ledger().portfolios().setInt(0, clock().tradeDate(), realTime, toBoundTable);
    // Column 0 holds the date, so each figure lands one column further on: info[2], the equity,
    // goes to column 3.
    for (int i = 0; i < 7; ++i) ledger().portfolios().setDouble(i + 1, info[i], realTime, toBoundTable);
    ledger().portfolios().setDouble(8, account_.realizedProfit(), realTime, toBoundTable);
    // Real-time rows end with the realized profit in column 8. The benchmark columns 9 and 10 are
    // filled only at the day end of a single-asset account with a benchmark set.
    if (realTime || config().isMultiAssetAccount || config().benchmark.empty()) return;
    auto price = lastPrices().find(config().benchmark);
    // A benchmark that has no price yet leaves a null in the row and does not stop the day end.
    ledger().portfolios().setDouble(9, price == lastPrices().end() ? NULL_DOUBLE : price->second, false, false);
    ledger().portfolios().setDouble(10, computeBenchmarkNV(-1.0), false, false);
}

ConstantSP BondBacktestEngine::computeRealTimeTotalPortfolios() {
    return callbackMode().answerQuery(
        [&] {
            // Passing true for realTime keeps this query from touching the day-end statistics.
            computePortfoliosHelper(true, config().createdByBacktester);
            return ledger().portfolios().getRealTimeResult();
        },
        [&] { return getTotalPortfoliosByJIT(); });
}

ConstantSP BondBacktestEngine::getReturnSummary(Heap* heap) {
    ReturnSummary result;
    // The net value series gets a day's value only at the day end, so while a day is open its
    // current figures are handed over separately.
    if (ledger().summary().dayOpen) {
        result.includeCurrentDay = true;
        result.currentNetValue = computeNetValue();
        result.currentBenchmarkNetValue = computeBenchmarkNV(-1.0);
    }
    calcReturnSummary(heap, result, false);
    OTableStream stream = getReturnSummaryHelper(returnSummaryFields(), result, false);
    // These values are written by position after the ones from getReturnSummaryHelper, so their
    // order must match the end of returnSummaryFields.
    stream.setValue(result.benchmarkReturn).setValue(result.turnoverRate).setValue(result.dailyWinningRate);
    return stream.getTable();
}

ConstantSP BondBacktestEngine::getOpenOrders(Heap*, const std::string& symbol, const std::vector<long>& orderIds,
                                             const std::string& label, bool withQueuePosition) {
    // Refused before the mode is chosen, so interpreted and compiled strategies get the same
    // error.
    if (withQueuePosition)
        throw RuntimeException("[PLUGIN::BACKTEST] Not support isIncludeUpdateOrderLastPosition in bond backtest.");
    return callbackMode().answerQuery([&] { return getOpenOrderDicts(symbol, orderIds, label); },
                                      [&] { return getOpenOrdersByJIT(symbol, orderIds, label); });
}

// Candidates come from the given ids, or from all open orders when none are given. The label and
// symbol filters then apply in both cases, and an empty filter matches everything.
ConstantSP BondBacktestEngine::getOpenOrderDicts(const std::string& symbol, const std::vector<long>& orderIds,
                                                 const std::string& label) {
    std::vector<long long> ids;
    if (orderIds.empty()) {
        for (const auto& entry : orders().openOrders()) ids.push_back(entry.first);
        std::sort(ids.begin(), ids.end());  // reported in id order, run after run
    } else {
        // Ids from the caller keep their order, and an id given twice is reported twice.
        ids.assign(orderIds.begin(), orderIds.end());
    }
    const NameTypeList& keys = bondOpenOrderCols();
    VectorSP out = Util::createVector(DT_ANY, 0, static_cast<INDEX>(ids.size()));
    for (long long id : ids) {
        auto found = orders().openOrders().find(id);
        // An id that is not among the open orders, for example one already filled, is skipped
        // without an error.
        if (found == orders().openOrders().end()) continue;
        const GeneralOrderInfo& order = found->second;
        if (!label.empty() && order.label != label) continue;
        if (!symbol.empty() && order.symbol != symbol) continue;
        // The values are paired with bondOpenOrderCols by index, so both lists must change
        // together. The third figure of each side is the open quantity: 500 bid with 200 traded
        // leaves 300.
        std::vector<ConstantSP> values{new Long(order.orderId),
                                       new Timestamp(order.time),
                                       new String(order.symbol),
                                       new Double(order.bidPrice),
                                       new Long(order.bidQty),
                                       new Long(order.bidQty - order.bidTradeQty),
                                       new Double(order.askPrice),
                                       new Long(order.askQty),
                                       new Long(order.askQty - order.askTradeQty),
                                       new Int(toCode(order.direction)),
                                       new String(order.label)};
        DictionarySP dict = Util::createDictionary(DT_STRING, nullptr, DT_ANY, nullptr);
        for (size_t k = 0; k < values.size(); ++k) dict->set(new String(keys.names[k]), values[k]);
        out->append(dict);
    }
    return out;
}

}  // namespace BacktestPlugin
}  // namespace krv
