// The day end of the credit account: open orders dropped and their
// reservations released, one day of interest and fees, afterTrading, the
// daily position rows and the day's portfolio row.
#include "BacktestUtilTables.h"
#include "Margin/MarginTradingEngine.h"
#include "PluginTypeUtils.h"
#include "Schema.h"
#include "krv/scalar.h"
#include "krv/temporal.h"
#include "krv/util.h"

namespace krv {
namespace BacktestPlugin {

void MarginTradingEngine::handleAfterTrade(Heap* heap, bool forced) {
    if (prepareHandleAfterTrade(heap, forced)) return;
    for (const auto& entry : positions.marginBuy) entry.second->unfinishedBalance = 0;
    for (const auto& entry : positions.secuLending) entry.second->unfinishedBalance = 0;
    updateInterestAndFee();
    for (const auto& entry : openOrders) accountInfo->cash += entry.second.frozenCash;
    clearUserOrderInfo();
    for (const auto& entry : positions.marginBuy) entry.second->clearUnfinishedTrade();
    for (const auto& entry : positions.secuLending) entry.second->clearUnfinishedTrade();
    // The cleared orders send no cancellation rows: their collateral goes free here.
    for (const auto& entry : positions.collateral) entry.second->unfinishedCloseQty = 0;
    const FunctionDefSP& afterTrading = functions.afterTrading;
    if (config_.isJIT) {
        if (jitContext.afterTrading != nullptr) {
            Vortan::VortanValue result;
            Vortan::VortanValue argument(jitContextArg);
            jitContext.afterTrading(reinterpret_cast<char*>(&result), heap, reinterpret_cast<char*>(&argument), 1);
        }
    } else if (!afterTrading.isNull() && dynamic_cast<JITEmptyFunctionDef*>(afterTrading.get()) == nullptr) {
        std::vector<ConstantSP> args{contextDict};
        afterTrading->call(heap, args);
    }
    computeDailyPosition();
    computePortfoliosHelper(false, false);
    computeDailyPortfolios(portfolios.dailyRowCols);
}

void MarginTradingEngine::updatePosSymbols() {
    posSymbols.clear();
    posSymbolSet.clear();
    const auto add = [this](const std::string& symbol) {
        if (posSymbolSet.insert(symbol).second) posSymbols.push_back(symbol);
    };
    for (const auto& entry : positions.collateral) add(entry.first);
    for (const auto& entry : positions.marginBuy) add(entry.first);
    for (const auto& entry : positions.secuLending) add(entry.first);
}

void MarginTradingEngine::computeDailyPosition() {
    updatePosSymbols();
    const NameTypeList& cols = marginDailyPositionCols();
    const INDEX capacity = static_cast<INDEX>(posSymbols.size());
    std::vector<ConstantSP> columns;
    for (DATA_TYPE type : cols.types) columns.push_back(Util::createVector(type, 0, capacity));
    std::unordered_set<std::string> withRow;
    bool positionDay = false;
    for (const std::string& symbol : posSymbols) {
        CollateralPosition& collateral = getCollateralPos(symbol);
        MarginBuyPosition& marginBuy = getMarginBuyPos(symbol);
        SecuLendingPosition& lending = getSecuLendingPos(symbol);
        long long buyQty, sellQty;
        double buyBalance, sellBalance;
        marginBuy.getTotalBuyQtyAndBalance(buyQty, buyBalance);
        lending.getTotalSellQtyAndBalance(sellQty, sellBalance);
        const long long collateralQty = collateral.positionQty + collateral.frozenQty;
        if (collateralQty == 0 && buyQty == 0 && sellQty == 0) {
            // A symbol closed out counts the day while any of its day's figures is non-zero.
            if (collateral.lastDayPositionQty != 0 || marginBuy.lastDayBalance != 0 || lending.lastDayBalance != 0 ||
                collateral.todayBuyQty != 0 || marginBuy.todayQty != 0 || lending.todayQty != 0)
                positionDay = true;
            continue;
        }
        const double p = lastPrice(symbol);
        std::vector<ConstantSP> row{new String(symbol),
                                    new Date(tradeDate),
                                    new Long(collateral.lastDayPositionQty),
                                    new Double(marginBuy.lastDayBalance),
                                    new Double(lending.lastDayBalance),
                                    new Long(collateralQty),
                                    new Double(collateral.getBuyAvgPrice()),
                                    new Long(buyQty),
                                    new Double(buyBalance),
                                    new Long(sellQty),
                                    new Double(sellBalance),
                                    new Double(p),
                                    new Double(computeLongConcentration(0, 0, symbol)),
                                    new Double(computeShortConcentration(symbol, 0, 0)),
                                    new Double(marginBuy.getProfit(p)),
                                    new Double(lending.getProfit(p)),
                                    new Double(marginBuy.totalInterest),
                                    new Double(lending.totalFee)};
        for (size_t c = 0; c < row.size(); ++c) static_cast<Vector*>(columns[c].get())->append(row[c]);
        withRow.insert(symbol);
        positionDay = true;
    }
    if (positionDay) ++summary.countedDays;
    computeDailyTurnoverRate(withRow);
    appendTableCols(positionResult.dailyPositionTable, columns);
    appendRealtimeCols(realTimeTables.dailyPosition, columns, false, "");
}

}  // namespace BacktestPlugin
}  // namespace krv
