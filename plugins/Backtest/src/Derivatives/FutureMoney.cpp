// The futures account's money: holdings valued at the last price, margin
// held and reserved, equity and available cash, the maintenance stop, the
// portfolio rows; and what books money outside the order roads: initial
// positions, exercise requests, the day end and algorithm child orders.
#include <cstdio>

#include "Derivatives/FutureEngine.h"
#include "krv/scalar.h"
#include "orders/OrderChecks.h"
#include "util/PluginTypeUtils.h"

namespace krv {
namespace BacktestPlugin {

namespace {

std::string formatCash(double cash) {
    char text[96];
    std::snprintf(text, sizeof(text), "%f", cash);
    return text;
}

}  // namespace

namespace {

// What one side adds to the sums, at `price` (0 for a flat side).
struct HoldingTerms {
    double floating, margin, openPosMargin;
};

HoldingTerms holdingTerms(const ContractTerms& t, bool isLong, long long qty, double value, double price) {
    const double floating = isLong ? (qty * price - value) * t.multiplier * t.tradeUnit
                                   : (value - qty * price) * t.multiplier * t.tradeUnit;
    const double margin = price * qty * t.multiplier * t.tradeUnit * t.marginRatio;
    const double openPosMargin = t.multiplier * value * t.tradeUnit * t.marginRatio;
    return {floating, margin, openPosMargin};
}

}  // namespace

const double* FutureBacktestEngine::heldPrice(const FuturePosition& p) const {
    if (p.lastPriceSlot == PriceBook::NO_SLOT) p.lastPriceSlot = lastPrices().slotOf(p.symbol);
    return p.lastPriceSlot == PriceBook::NO_SLOT ? nullptr : &lastPrices().at(p.lastPriceSlot);
}

void FutureBacktestEngine::walkHoldings() const {
    // The sides in the maps' order, so the sums add up as a walk of the maps
    // would; the maps reorder only when an entry is added.
    const PositionMap& longs = account().longs();
    const PositionMap& shorts = account().shorts();
    if (walkOrder_.builtLong != longs.size() || walkOrder_.builtShort != shorts.size()) {
        walkOrder_.sides.clear();
        for (const auto& entry : longs) walkOrder_.sides.push_back({entry.second.get(), true});
        for (const auto& entry : shorts) walkOrder_.sides.push_back({entry.second.get(), false});
        walkOrder_.builtLong = longs.size();
        walkOrder_.builtShort = shorts.size();
    }
    HoldingsSums sums;
    for (const WalkOrder::Side& side : walkOrder_.sides) {
        const FuturePosition& p = *side.position;
        // A side with neither contracts nor value adds exactly 0 to each sum.
        if (p.positionQty == 0 && p.positionValue == 0) continue;
        // A flat side needs no price: no contracts times any price is 0, so
        // it adds what is left of its value to the P&L and nothing to the margin.
        double price = 0;
        if (p.positionQty != 0) {
            const double* slot = heldPrice(p);
            price = slot != nullptr ? *slot : getPriceHelper(p.symbol, lastPrices());  // the latter throws
        }
        const HoldingTerms h = holdingTerms(p.terms, side.isLong, p.positionQty, p.positionValue, price);
        sums.floating += h.floating;
        sums.margin += h.margin;
        sums.openPosMargin += h.openPosMargin;
    }
    sums.valid = true;
    holdings_ = sums;
}

void FutureBacktestEngine::holdingChanged(const FuturePosition& p, bool isLong, long long oldQty, double oldValue) {
    if (!holdings_.valid || holdingsScope == 0) return;
    const double* slot = heldPrice(p);
    if (slot == nullptr && (oldQty != 0 || p.positionQty != 0)) {
        // No market data yet: the next read walks and refuses as before.
        holdings_.valid = false;
        return;
    }
    const HoldingTerms before = holdingTerms(p.terms, isLong, oldQty, oldValue, oldQty != 0 ? *slot : 0.0);
    const HoldingTerms after = holdingTerms(p.terms, isLong, p.positionQty, p.positionValue,
                                            p.positionQty != 0 ? *slot : 0.0);
    holdings_.floating += after.floating - before.floating;
    holdings_.margin += after.margin - before.margin;
    holdings_.openPosMargin += after.openPosMargin - before.openPosMargin;
}

void FutureBacktestEngine::valueHoldings(double& floating, double& margin) const {
    if (!holdings_.valid || holdingsScope == 0) walkHoldings();
    floating = holdings_.floating;
    margin = holdings_.margin;
}

double FutureBacktestEngine::computeFloatingPnl() const {
    double floating = 0, margin = 0;
    valueHoldings(floating, margin);
    return floating;
}

double FutureBacktestEngine::computeRealTimeMargin() const {
    double floating = 0, margin = 0;
    valueHoldings(floating, margin);
    return margin;
}

double FutureBacktestEngine::computePreDeductedMargin() const {
    double sum = 0;
    for (const auto& entry : orders().openOrders()) sum += entry.second.frozenCash;
    return sum;
}

double FutureBacktestEngine::computeOpenPosMargin() const {
    if (!holdings_.valid || holdingsScope == 0) walkHoldings();
    return holdings_.openPosMargin;
}

void FutureBacktestEngine::updateAccountCash() const {
    double floating = 0, margin = 0;
    valueHoldings(floating, margin);
    accountInfo()->futuresPnl = floating + account().realizedPnl();
    accountInfo()->futuresMargin = computePreDeductedMargin() + margin;
}

double FutureBacktestEngine::getFutureEquityCashHelper() const {
    accountInfo()->futuresPnl = computeFloatingPnl() + account().realizedPnl();
    return accountInfo()->cash - accountInfo()->optionMargin + accountInfo()->futuresPnl;
}

double FutureBacktestEngine::getEnableCashHelper() {
    updateAccountCash();
    const AccountInfo& a = *accountInfo();
    return a.cash - a.optionMargin + a.futuresPnl - a.futuresMargin;
}

double FutureBacktestEngine::computeNetValue() const {
    return finiteOrNull(totalEquity() / initialCapital());
}

void FutureBacktestEngine::computeMaxMarginRatio() {
    // Results read a fresh walk, never sums moved order by order.
    HoldingsScope scope(*this);
    holdingsChanged();
    const double equity = totalEquity();
    const double ratio = equity != 0 ? computeRealTimeMargin() / equity : 0;
    if (ratio > ledger().summary().maxMarginRatio) ledger().summary().maxMarginRatio = ratio;
}

void FutureBacktestEngine::checkMaintenanceMargin() {
    if (computeOpenPosMargin() * config().maintenanceMargin > totalEquity())
        throw RuntimeException("[PLUGIN::BACKTEST] Maintainance margin has exceeded.");
}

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
    const INDEX n = ledger().portfolios().dailyTable->rows();
    double pnl = 0;
    double ratio = 0;
    if (n > 0) {
        const double prev = ledger().portfolios().dailyTable->getColumn(ledger().portfolios().totalEquityCol)->getDouble(n - 1);
        pnl = equity - prev;
        ratio = prev == 0 ? NULL_DOUBLE : equity / prev - 1;
    } else {
        pnl = equity - capital;
        ratio = finiteOrNull(equity / capital - 1);
    }
    const double netValue = finiteOrNull(equity / capital);
    put(FP_PNL, pnl);
    shareTotals(capital, margin, floating, cash, 0, equity, pnl, 0);
    put(FP_NET_VALUE, netValue);
    put(FP_TOTAL_RETURN, netValue == NULL_DOUBLE ? NULL_DOUBLE : netValue - 1);
    put(FP_RATIO, ratio);
    put(FP_TOTAL_FEE, ledger().summary().totalFee);
    if (daily && settle) {
        if (pnl > 0 && (n > 0 || kindRow().firstSettledDayCanWin)) ++ledger().summary().winningDays;
        ledger().summary().netValues->appendDouble(&netValue, 1);
    }
    if (daily && !config().isMultiAssetAccount && !config().benchmark.empty()) {
        const double close = getPriceHelper(config().benchmark, lastPrices());
        put(FP_BENCHMARK_CLOSE, close);
        put(FP_BENCHMARK_NV, computeBenchmarkNV(-1));
    }
}

ConstantSP FutureBacktestEngine::computeRealTimeTotalPortfolios() {
    return callbackMode().answerQuery(
        [&] {
            computePortfoliosHelper(false, config().createdByBacktester, true);
            return ledger().portfolios().getRealTimeResult();
        },
        [&] { return getTotalPortfoliosByJIT(); });
}

void FutureBacktestEngine::setPositionImpl(const std::string& symbol, long long qty, double price, double lastPrice,
                                           bool allowed, bool asLastDay) {
    if (!allowed) throw RuntimeException(kindRow().setPositionRefusal);
    PositionSP position = qty > 0 ? getLongPosition(symbol) : getShortPosition(symbol);
    const long long n = qty < 0 ? -qty : qty;
    notePrice(symbol, lastPrice);
    const double needed = futuresOpeningCost(position->terms, price, n);
    const double cash = getEnableCashHelper();
    if (needed > cash)
        throw RuntimeException("Insufficient available cash to setPosition. (Available cash: " + formatCash(cash) + ")");
    ledger().summary().totalFee += account().bookInitial(*position, qty > 0 ? Direction::OPEN_LONG : Direction::OPEN_SHORT,
                                                         price, n, asLastDay).fee;
    holdingsChanged();
}

void FutureBacktestEngine::deliverTrades(Heap* heap, FillBatch& trades) { callOnTrade(heap, trades); }

void FutureBacktestEngine::handleAfterTrade(Heap* heap, bool forced) {
    if (prepareHandleAfterTrade(heap, forced)) return;
    releaseDayReservations();
    if (config().isMultiAssetAccount) return;
    std::vector<ConstantSP> args;
    callbackMode().callAfterTrading(*this, heap, args);
    runDailySteps();
}

void FutureBacktestEngine::insertExerciseOptionOrder(Heap* heap, const ExerciseOptionInfo& request) {
    if (request.longQty > 0)
        processExerciseOptionOrder(heap, request.underlyingCode, *getLongPosition(request.underlyingCode),
                                   request.longQty, Direction::OPEN_LONG, request.label);
    if (request.shortQty > 0)
        processExerciseOptionOrder(heap, request.underlyingCode, *getShortPosition(request.underlyingCode),
                                   request.shortQty, Direction::OPEN_SHORT, request.label);
}

void FutureBacktestEngine::processExerciseOptionOrder(Heap* heap, const std::string& underlying,
                                                      FuturePosition& position, long long qty, Direction direction,
                                                      const std::string& label) {
    const double price = getPriceHelper(underlying, lastPrices());
    const double need = futuresOpeningCost(position.terms, price, qty);
    GeneralOrderInfo order =
        constructOrder(orders().nextOrderId(), underlying, clock().lastMsgTime(), OrderTypeCode::MARKET, qty, price, direction, label, kindRow().accountName);
    const double cash = getEnableCashHelper();
    if (cash < need)
        throw RuntimeException(
            "[PLUGIN::BACKTEST] Insufficient available cash in the futures account to exercise the option.(Available "
            "cash: " +
            formatCash(cash) + ")");
    order.seqNum = orders().nextSeqNum();
    callOnOrder(heap, order);
    bookOpening(position, direction, price, qty, false);
    triggerTradeOrderCallBack(heap, order, price, 0);
}

void FutureBacktestEngine::submitAlgoSubOrder(Heap* heap, const AlgorithmOrder& algo, const GeneralOrderInfo& mother,
                                              long long time) {
    if (mother.tradeQty <= 0) return;
    GeneralOrderInfo child = submitAlgoSubOrderHelper(algo, mother, time);
    FuturePosition& held = mother.direction == Direction::OPEN_LONG ? *getLongPosition(mother.symbol) : *getShortPosition(mother.symbol);
    const long long can = closable(held);
    if (can < child.qty) {
        rejectUserOrder(heap, child, positionReason(child.qty, can));
        return;
    }
    if (isMatchingModeThree()) {
        std::vector<GeneralOrderInfo> one{child};
        submitTradeOrder(heap, one, false);
        return;
    }
    account().reserveClose(held, child.qty);
    child.frozenQty = child.qty;
    insertReservedOrder(heap, child, -1, false, [&] { account().releaseClose(held, child.qty); });
    this->orders().deliverFills(heap);
}

void FutureBacktestEngine::monitorAlgorithmOrder(Heap* heap, const std::string& symbol, long long time, double price) {
    if (algoOrders().symbolAlgoOrders.empty()) {  // nothing to watch: no lookup per row
        triggeredAlgoOrders().clear();
        return;
    }
    monitorAlgorithmOrderHelper(heap, symbol, time, price);
    const std::vector<long long> triggered = triggeredAlgoOrders();
    for (long long id : triggered) orders().cancel(heap, id);
}

}  // namespace BacktestPlugin
}  // namespace krv
