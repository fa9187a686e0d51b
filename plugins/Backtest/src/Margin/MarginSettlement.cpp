// The day end of the credit account: open orders dropped and their
// reservations released, one day of interest and fees, afterTrading, the
// daily position rows and the day's portfolio row.
#include <algorithm>

#include "Margin/MarginTradingEngine.h"
#include "krv/scalar.h"
#include "krv/temporal.h"
#include "krv/util.h"
#include "util/PluginTypeUtils.h"
#include "util/Schema.h"
#include "util/TableHelpers.h"

namespace krv {
namespace BacktestPlugin {

void MarginTradingEngine::handleAfterTrade(Heap* heap, bool forced) {
    if (prepareHandleAfterTrade(heap, forced)) return;
    // The orders cleared below send no cancellation rows: what they held
    // (collateral and credit to close, reserved credit) goes free in the
    // accrual's pass, before their frozen cash comes back.
    account_.accrueDay(true);
    for (const auto& entry : orders().openOrders()) account_.returnCash(entry.second.frozenCash);
    orders().endDay();
    {
        auto args = afterTradingArgs.lend();
        callbackMode().callAfterTrading(*this, heap, *args);
    }
    computeDailyPosition();
    computePortfoliosHelper(false, false);
    computeDailyPortfolios(ledger().portfolios().dailyRowCols);
}

void MarginTradingEngine::updatePosSymbols() {
    // Collateral symbols, then margin-buy ones, then lending ones, each once.
    // Every position has its symbol's entry, made with it.
    posSymbols.clear();
    reserveDailyBuffers(symbolQuotes.size());
    for (int book : {COLLATERAL_BOOK, MARGIN_BUY_BOOK, LENDING_BOOK})
        for (auto* quote : bookQuotes[book]) {
            const long long* slots = quote->second.slots;
            if (book > COLLATERAL_BOOK && slots[COLLATERAL_BOOK] >= 0) continue;
            if (book > MARGIN_BUY_BOOK && slots[MARGIN_BUY_BOOK] >= 0) continue;
            posSymbols.push_back(quote);
        }
}

void MarginTradingEngine::reserveDailyBuffers(size_t symbols) {
    // Sized at once for every symbol with reference data (the symbols a
    // position is usually made for), so that new positions do not regrow the
    // buffers day after day; past that they double.
    if (symbols <= dailyCapacity) return;
    dailyCapacity = std::max({symbols, marginTradingInfo.size(), dailyCapacity * 2});
    posSymbols.reserve(dailyCapacity);
    rowFlags.reserve(dailyCapacity);
    DailyRowBuffers& buffers = dailyRowBuffers;
    buffers.dates.reserve(dailyCapacity);
    for (auto& column : buffers.longs) column.reserve(dailyCapacity);
    for (auto& column : buffers.doubles) column.reserve(dailyCapacity);
}

void MarginTradingEngine::computeDailyPosition() {
    updatePosSymbols();
    // The day's columns are kept between day ends and emptied here: the
    // tables copy what is appended, so the vectors keep their capacity.
    std::vector<ConstantSP>& columns = dailyColumns;
    std::vector<Vector*>& out = dailyColumnViews;
    if (columns.empty()) {
        const NameTypeList& cols = marginDailyPositionCols();
        const INDEX capacity = static_cast<INDEX>(dailyCapacity);
        for (DATA_TYPE type : cols.types) columns.push_back(Util::createVector(type, 0, capacity));
        for (const ConstantSP& column : columns) out.push_back(static_cast<Vector*>(column.get()));
    } else {
        for (Vector* column : out) column->clear();
    }
    // The number columns are gathered, then appended once each.
    DailyRowBuffers& buffers = dailyRowBuffers;
    for (auto& column : buffers.longs) column.clear();
    for (auto& column : buffers.doubles) column.clear();
    // The account does not change while the rows are written: one valuation
    // serves every symbol's concentrations.
    const CreditAccountFigures figures = valueAccount();
    // The day's rows against the last day's, for the turnover.
    size_t rows = 0, kept = 0;
    std::vector<char>& withRow = rowFlags;
    withRow.assign(posSymbols.size(), 0);
    bool positionDay = false;
    // Positions are read, not made: a symbol missing from a book has zeros there.
    for (size_t k = 0; k < posSymbols.size(); ++k) {
        const auto* quote = posSymbols[k];
        const std::string& symbol = quote->first;
        SymbolPositions held = positionsOf(*quote, false);
        const CollateralPosition* collateral = held.collateral;
        const MarginBuyPosition* marginBuy = held.marginBuy;
        const SecuLendingPosition* lending = held.lending;
        long long buyQty = 0, sellQty = 0;
        double buyBalance = 0, sellBalance = 0;
        if (marginBuy != nullptr) marginBuy->getTotalBuyQtyAndBalance(buyQty, buyBalance);
        if (lending != nullptr) lending->getTotalSellQtyAndBalance(sellQty, sellBalance);
        const long long collateralQty = collateral ? collateral->positionQty() + collateral->frozenQty() : 0;
        const long long lastDayCollateral = collateral ? collateral->lastDayPositionQty() : 0;
        const double lastDayMarginDebt = marginBuy ? marginBuy->lastDayBalance() : 0;
        const double lastDayLendingDebt = lending ? lending->lastDayBalance() : 0;
        if (collateralQty == 0 && buyQty == 0 && sellQty == 0) {
            // A symbol closed out counts the day while any of its day's figures is non-zero.
            if (lastDayCollateral != 0 || lastDayMarginDebt != 0 || lastDayLendingDebt != 0 ||
                (collateral && collateral->todayBuyQty() != 0) || (marginBuy && marginBuy->todayQty() != 0) ||
                (lending && lending->todayQty() != 0))
                positionDay = true;
            continue;
        }
        // The valuation above priced every position: its slot holds the symbol's last price.
        const long long* slots = quote->second.slots;
        const int book = slots[COLLATERAL_BOOK] >= 0    ? COLLATERAL_BOOK
                         : slots[MARGIN_BUY_BOOK] >= 0 ? MARGIN_BUY_BOOK
                                                       : LENDING_BOOK;
        held.price = account_.pricedAt(book, static_cast<size_t>(slots[book]));
        const double p = held.price;
        const long long longs[] = {lastDayCollateral, collateralQty, buyQty, sellQty};
        const double doubles[] = {lastDayMarginDebt,
                                  lastDayLendingDebt,
                                  collateral ? collateral->getBuyAvgPrice() : 0,
                                  buyBalance,
                                  sellBalance,
                                  p,
                                  longConcentration(symbol, held, 0, 0, figures),
                                  shortConcentration(symbol, held, 0, 0, &figures),
                                  marginBuy ? marginBuy->getProfit(p) : 0,
                                  lending ? lending->getProfit(p) : 0,
                                  marginBuy ? marginBuy->totalInterest() : 0,
                                  lending ? lending->totalFee() : 0};
        out[0]->appendString(&symbol, 1);
        for (int c = 0; c < DailyRowBuffers::LONGS; ++c) buffers.longs[c].push_back(longs[c]);
        for (int c = 0; c < DailyRowBuffers::DOUBLES; ++c) buffers.doubles[c].push_back(doubles[c]);
        withRow[k] = 1;
        ++rows;
        kept += quote->second.rowAtLastDayEnd;
        positionDay = true;
    }
    // Columns 1 (the date), 2, 5, 7, 9 (quantities) and the rest (amounts).
    buffers.dates.assign(rows, clock().tradeDate());
    out[1]->appendInt(buffers.dates.data(), static_cast<INDEX>(rows));
    static const int LONG_COLUMNS[DailyRowBuffers::LONGS] = {2, 5, 7, 9};
    static const int DOUBLE_COLUMNS[DailyRowBuffers::DOUBLES] = {3, 4, 6, 8, 10, 11, 12, 13, 14, 15, 16, 17};
    for (int c = 0; c < DailyRowBuffers::LONGS; ++c)
        out[LONG_COLUMNS[c]]->appendLong(buffers.longs[c].data(), static_cast<INDEX>(rows));
    for (int c = 0; c < DailyRowBuffers::DOUBLES; ++c)
        out[DOUBLE_COLUMNS[c]]->appendDouble(buffers.doubles[c].data(), static_cast<INDEX>(rows));
    if (positionDay) ++ledger().summary().countedDays;
    addDailyTurnover(rowsAtLastDayEnd, rows - kept);
    rowsAtLastDayEnd = rows;
    // Every symbol ever held is listed: the flags of the last day are all replaced.
    for (size_t k = 0; k < posSymbols.size(); ++k)
        posSymbols[k]->second.rowAtLastDayEnd = withRow[k] != 0;
    appendTableCols(ledger().positionResult().dailyPositionTable, columns);
    appendRealtimeCols(ledger().realTimeTables().dailyPosition, columns, false, "");
}

}  // namespace BacktestPlugin
}  // namespace krv
