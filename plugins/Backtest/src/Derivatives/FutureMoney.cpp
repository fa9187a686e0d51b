// The futures account's money: holdings valued at the last price, margin
// held and reserved, equity and available cash (the account's, through its
// running sums), the maintenance stop, the portfolio rows; and what books
// money outside the order roads: exercise requests, the day end and
// algorithm child orders.

#include "Derivatives/FutureEngine.h"
#include "krv/scalar.h"
#include "orders/OrderChecks.h"
#include "util/PluginTypeUtils.h"

namespace krv {
namespace BacktestPlugin {

// The sums behind this and the margin readers below are kept by the account as orders move them.
// Code that reports results therefore opens a HoldingsScope and calls holdingsChanged() before
// reading them.
double FutureBacktestEngine::computeFloatingPnl() const { return account().holdingSums().floating; }

double FutureBacktestEngine::computeRealTimeMargin() const { return account().holdingSums().margin; }

double FutureBacktestEngine::computePreDeductedMargin() const { return account().reservedMargin(); }

double FutureBacktestEngine::computeOpenPosMargin() const { return account().holdingSums().openPosMargin; }

void FutureBacktestEngine::updateAccountCash() const { account().updateCash(); }

double FutureBacktestEngine::getFutureEquityCashHelper() const { return account().equityCash(); }

double FutureBacktestEngine::getEnableCashHelper() { return account().availableCash(); }

// An initial capital of zero gives null instead of an infinite value. Equity of 1,050,000 on a
// capital of 1,000,000 gives 1.05.
double FutureBacktestEngine::computeNetValue() const {
    return finiteOrNull(totalEquity() / initialCapital());
}

void FutureBacktestEngine::computeMaxMarginRatio() {
    // Results read a fresh walk, never sums moved order by order.
    HoldingsScope scope(*this);
    // Has to come before the first read of equity or margin, which would otherwise answer from the
    // running sums.
    holdingsChanged();
    const double equity = totalEquity();
    // Margin of 300 on equity of 1,000 gives 0.3. Zero equity counts as 0, so the division is
    // never made and a recorded maximum stays as it is.
    const double ratio = equity != 0 ? computeRealTimeMargin() / equity : 0;
    if (ratio > ledger().summary().maxMarginRatio) ledger().summary().maxMarginRatio = ratio;
}

// Tests the opening margin of the holdings, not the real-time margin. With an opening margin of
// 100,000 and a maintenance ratio of 0.8 the run stops once equity falls below 80,000; equity of
// exactly 80,000 passes.
void FutureBacktestEngine::checkMaintenanceMargin() {
    if (computeOpenPosMargin() * config().maintenanceMargin > totalEquity())
        throw RuntimeException("[PLUGIN::BACKTEST] Maintainance margin has exceeded.");
}

// Adds to the fields of `info` instead of setting them, so several accounts can be summed into one
// record and the caller decides what it starts from. The held value is the margin reserved by open
// orders plus the margin of the holdings.
void FutureBacktestEngine::updateAccountPortfolios(AccountPortfoliosInfo& info) {
    // Results read a fresh walk, never sums moved order by order.
    HoldingsScope scope(*this);
    holdingsChanged();
    updateAccountCash();
    const double margin = computeRealTimeMargin();
    info.initialPositionValue += initialPositionValue();
    info.margin += margin;
    info.floatingPnl += computeFloatingPnl();
    info.settledAmount += account().realizedPnl();
    info.heldValue += computePreDeductedMargin() + margin;
    info.totalFee += ledger().summary().totalFee;
}

// Writes one portfolio row, either the daily one or, with `daily` false, the real-time one.
// `settle` matters only for a daily row, where it lets the day enter the win count and the net
// value series.
void FutureBacktestEngine::computePortfoliosHelper(bool daily, bool toResult, bool settle) {
    // Results read a fresh walk, never sums moved order by order.
    HoldingsScope scope(*this);
    holdingsChanged();
    const double capital = initialCapital();
    const double margin = computeRealTimeMargin();
    const double floating = computeFloatingPnl();
    const double cash = getEnableCashHelper();
    const double equity = totalEquity();
    const bool realtime = !daily;
    auto put = [&](int column, double value) { ledger().portfolios().setDouble(column, value, realtime, toResult); };
    ledger().portfolios().setInt(FP_TRADE_DATE, clock().tradeDate(), realtime, toResult);
    put(FP_MARGIN, margin);
    put(FP_FLOATING_PNL, floating);
    put(FP_REALIZED_PNL, account().realizedPnl());
    put(FP_TOTAL_PNL, floating + account().realizedPnl());
    put(FP_CASH, cash);
    put(FP_TOTAL_EQUITY, equity);
    put(FP_MARGIN_RATIO, equity != 0 ? margin / equity : 0);
    // The day's profit is measured against the last row of the daily table, or against the initial
    // capital while that table is empty. With 1,000 in the last row and equity of 1,020 now, pnl
    // is 20 and the ratio 0.02.
    const INDEX n = ledger().portfolios().dailyTable->rows();
    double pnl = 0;
    double ratio = 0;
    if (n > 0) {
        const double prev = ledger().portfolios().dailyTable->getColumn(ledger().portfolios().totalEquityCol)->getDouble(n - 1);
        pnl = equity - prev;
        // A previous equity of zero has no meaningful return, so the ratio is null.
        ratio = prev == 0 ? NULL_DOUBLE : equity / prev - 1;
    } else {
        pnl = equity - capital;
        ratio = finiteOrNull(equity / capital - 1);
    }
    const double netValue = finiteOrNull(equity / capital);
    put(FP_PNL, pnl);
    shareTotals(capital, margin, floating, cash, 0, equity, pnl, 0);
    put(FP_NET_VALUE, netValue);
    // A null net value is passed on as null and never enters the subtraction.
    put(FP_TOTAL_RETURN, netValue == NULL_DOUBLE ? NULL_DOUBLE : netValue - 1);
    put(FP_RATIO, ratio);
    put(FP_TOTAL_FEE, ledger().summary().totalFee);
    if (daily && settle) {
        // A first day, with no daily row before it, counts as a win only if the account kind's row
        // allows it.
        if (pnl > 0 && (n > 0 || kindRow().firstSettledDayCanWin)) ++ledger().summary().winningDays;
        ledger().summary().netValues->appendDouble(&netValue, 1);
    }
    // Benchmark columns are filled in daily rows of a single-asset account only; real-time rows
    // leave them alone. The close is written before the net value is asked for.
    if (daily && !config().isMultiAssetAccount && !config().benchmark.empty()) {
        const double close = getPriceHelper(config().benchmark, lastPrices());
        put(FP_BENCHMARK_CLOSE, close);
        put(FP_BENCHMARK_NV, computeBenchmarkNV(-1));
    }
}

// The first branch computes a real-time row and returns it, the second takes the JIT route. The
// last argument, `settle`, has no effect here because the row is not a daily one.
ConstantSP FutureBacktestEngine::computeRealTimeTotalPortfolios() {
    return callbackMode().answerQuery(
        [&] {
            computePortfoliosHelper(false, config().createdByBacktester, true);
            return ledger().portfolios().getRealTimeResult();
        },
        [&] { return getTotalPortfoliosByJIT(); });
}

void FutureBacktestEngine::deliverTrades(Heap* heap, FillBatch& trades) { callOnTrade(heap, trades); }

// Reservations are released before the strategy's after-trading callback, so the callback sees the
// day's holdings and cash without them. A multi-asset account stops after that release: neither
// the callback nor the daily steps are run from here.
void FutureBacktestEngine::handleAfterTrade(Heap* heap, bool forced) {
    if (prepareHandleAfterTrade(heap, forced)) return;
    releaseDayReservations();
    if (config().isMultiAssetAccount) return;
    std::vector<ConstantSP> args;
    callbackMode().callAfterTrading(*this, heap, args);
    runDailySteps();
}

// The long and the short quantity are booked as separate orders, long first, so the cash check of
// the short one already counts what the long one used. A quantity of zero or less is skipped.
void FutureBacktestEngine::insertExerciseOptionOrder(Heap* heap, const ExerciseOptionInfo& request) {
    if (request.longQty > 0)
        processExerciseOptionOrder(heap, request.underlyingCode, *getLongPosition(request.underlyingCode),
                                   request.longQty, Direction::OPEN_LONG, request.label);
    if (request.shortQty > 0)
        processExerciseOptionOrder(heap, request.underlyingCode, *getShortPosition(request.underlyingCode),
                                   request.shortQty, Direction::OPEN_SHORT, request.label);
}

// Opens the underlying future at its last price as a market order that is filled on the spot. Cash
// is checked before any callback or booking, so a refused exercise leaves the position unchanged;
// cash exactly equal to the need is enough.
void FutureBacktestEngine::processExerciseOptionOrder(Heap* heap, const std::string& underlying,
                                                      FuturePosition& position, long long qty, Direction direction,
                                                      const std::string& label) {
    const double price = getPriceHelper(underlying, lastPrices());
    const double need = futuresOpeningCost(position.terms(), price, qty);
    GeneralOrderInfo order =
        constructOrder(orders().nextOrderId(), underlying, clock().lastMsgTime(), OrderTypeCode::MARKET, qty, price, direction, label, kindRow().accountName);
    const double cash = getEnableCashHelper();
    if (cash < need)
        throw RuntimeException(
            "[PLUGIN::BACKTEST] Insufficient available cash in the futures account to exercise the option.(Available "
            "cash: " +
            std::to_string(cash) + ")");
    // Taken after the cash check, so a refused exercise uses up no sequence number.
    order.seqNum = orders().nextSeqNum();
    callOnOrder(heap, order);
    // Booked before the trade callback, so the strategy's handler already finds the opened
    // position.
    bookOpening(position, direction, price, qty, false);
    triggerTradeOrderCallBack(heap, order, price, 0);
}

// Sends one closing order of an algorithm order against the position its mother opened, which is
// why the side follows the mother's direction. Until the mother has a fill there is nothing to
// close and the call does nothing.
void FutureBacktestEngine::submitAlgoSubOrder(Heap* heap, const AlgorithmOrder& algo, const GeneralOrderInfo& mother,
                                              long long time) {
    if (mother.tradeQty <= 0) return;
    GeneralOrderInfo child = submitAlgoSubOrderHelper(algo, mother, time);
    FuturePosition& held = mother.direction == Direction::OPEN_LONG ? *getLongPosition(mother.symbol) : *getShortPosition(mother.symbol);
    const long long can = closable(held);
    // The child is rejected whole, not cut down: a child of 10 with 7 closable closes nothing.
    if (can < child.qty) {
        rejectUserOrder(heap, child, positionReason(child.qty, can));
        return;
    }
    // In this mode orders fill at once, so the child goes straight to the trade road and no
    // quantity is reserved here.
    if (isMatchingModeThree()) {
        std::vector<GeneralOrderInfo> one{child};
        submitTradeOrder(heap, one, false);
        return;
    }
    // Reserved before the order is inserted, so the same lots cannot be promised to a second
    // closing order while this one is open. The lambda passed below is the matching release and
    // must give back the same quantity.
    account().reserveClose(held, child.qty);
    child.frozenQty = child.qty;
    insertReservedOrder(heap, child, -1, false, [&] { account().releaseClose(held, child.qty); });
    this->orders().deliverFills(heap);
}

void FutureBacktestEngine::monitorAlgorithmOrder(Heap* heap, const std::string& symbol, long long time, double price) {
    if (algoOrders().symbolAlgoOrders.empty()) {  // nothing to watch: no lookup per row
        // Leaves no ids from an earlier row for a later reader.
        triggeredAlgoOrders().clear();
        return;
    }
    monitorAlgorithmOrderHelper(heap, symbol, time, price);
    // A copy, so the loop stays valid if a cancel changes the engine's own list.
    const std::vector<long long> triggered = triggeredAlgoOrders();
    for (long long id : triggered) orders().cancel(heap, id);
}

}  // namespace BacktestPlugin
}  // namespace krv
