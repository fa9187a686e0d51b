// Corporate actions on the credit positions and their bottom entries, and
// the initial positions of the account.
#include <unordered_set>

#include "Margin/MarginTradingEngine.h"
#include "krv/exceptions.h"
#include "krv/scalar.h"

namespace krv {
namespace BacktestPlugin {

namespace {

// The rows of one date of a dividend dictionary: symbol -> row, or null.
ConstantSP entryOf(const DictionarySP& byDate, int date) {
    // Both kinds of null are folded into an empty pointer: no dictionary at all, and a null value
    // found under the date. Callers then need a single test.
    if (byDate.isNull()) return ConstantSP();
    ConstantSP entry = byDate->getMember(new Int(date));
    return entry.isNull() || entry->isNull() ? ConstantSP() : entry;
}

// A null entry passes straight through, so the cycles can ask for every symbol on a day that has
// no rows of that kind.
ConstantSP rowOf(const ConstantSP& entry, const std::string& symbol) {
    if (entry.isNull()) return ConstantSP();
    ConstantSP row = entry->getMember(new String(symbol));
    return row.isNull() || row->isNull() ? ConstantSP() : row;
}

// Reads the named values of a row; false when any is missing or null.
bool readValues(const ConstantSP& row, std::initializer_list<const char*> names, double* out) {
    // Values land in `out` in the order of the names, and callers index them by that order, so a
    // changed list means changed indexes. `out` needs room for each name. On false, the values
    // before the missing one have already been written.
    int i = 0;
    for (const char* name : names) {
        ConstantSP value = row->getMember(new String(name));
        if (value.isNull() || value->isNull()) return false;
        out[i++] = value->getDouble();
    }
    return true;
}

const char* const MISS_RECORD = "[PLUGIN::BACKTEST] Miss afterTaxCashDiv or allotPrice or allotRatio data.";
const char* const MISS_EX = "[PLUGIN::BACKTEST] Miss capitalConversion, bonusRatio or allotRatio data.";
const char* const MISS_LENDING_RECORD = "[PLUGIN::BACKTEST] Miss afterTaxCashDiv data.";
const char* const MISS_LENDING_EX = "[PLUGIN::BACKTEST] Miss capitalConversion or bonusRatio data.";

// A charge that takes the cash below 0 moves the difference into the
// position's shortfall.
void chargeCash(double& cash, double amount, AbstractMarginPosition& position) {
    // With 100 in cash, a charge of 130 leaves 0 and adds 30 to the position's insufficientCash.
    // The shortfall adds up over several charges.
    cash -= amount;
    if (cash < 0) {
        position.insufficientCash += -cash;
        cash = 0;
    }
}

// The record, ex, pay and listing steps of collateral or margin-buy
// positions and then of their bottom entries; the two kinds are the same
// step for step.
template <class P>
void longDividendCycle(const PositionMap<P>& book, std::vector<std::pair<std::string, BottomTradeData>>& bottoms,
                       const ConstantSP& record, const ConstantSP& ex, const ConstantSP& pay,
                       const ConstantSP& listing, double& cash, double& bottomDividendCash) {
    // One buffer serves both the record and the ex step, so v[0] to v[2] change meaning with each
    // readValues call and must be used before the next one.
    double v[3];
    for (const auto& entry : book) {
        P& position = *entry.second;
        // For one symbol the order is record, ex, pay, listing. When several fall on the same day,
        // the record step has to set the amounts before a later step uses them.
        if (ConstantSP row = rowOf(record, entry.first)) {
            if (!readValues(row, {"afterTaxCashDiv", "allotPrice", "allotRatio"}, v)) throw RuntimeException(MISS_RECORD);
            position.handleDividendRecordDay(v[0], v[1], v[2]);
        }
        if (ConstantSP row = rowOf(ex, entry.first)) {
            if (!readValues(row, {"capitalConversion", "bonusRatio", "allotRatio"}, v)) throw RuntimeException(MISS_EX);
            chargeCash(cash, position.handleExclude(v[0], v[1], v[2]), position);
        }
        // The dividend fixed on the record day reaches the cash only on the pay date. The ex step
        // above only charges.
        if (rowOf(pay, entry.first)) cash += position.receiveDividendCash();
        if (rowOf(listing, entry.first)) position.releaseForzenPos();
    }
    for (auto& entry : bottoms) {
        BottomTradeData& bottom = entry.second;
        if (ConstantSP row = rowOf(record, entry.first)) {
            if (!readValues(row, {"afterTaxCashDiv", "allotPrice", "allotRatio"}, v)) throw RuntimeException(MISS_RECORD);
            // Both amounts are fixed on the quantity of the record day. For 1000 shares with an
            // allotment price of 6 and a ratio of 0.25, the payment is 1500.
            bottom.dividendCash = bottom.quantity * v[0];
            bottom.allotmentPayment = bottom.quantity * v[1] * v[2];
        }
        if (ConstantSP row = rowOf(ex, entry.first)) {
            if (!readValues(row, {"capitalConversion", "bonusRatio", "allotRatio"}, v)) throw RuntimeException(MISS_EX);
            // The payment is taken on the ex date and then cleared, so it is charged once.
            // bottomDividendCash is a running total and may go below 0 here, unlike the account's
            // cash.
            bottomDividendCash -= bottom.allotmentPayment;
            bottom.allotmentPayment = 0;
            // New shares are kept apart from `quantity`, and the cast drops fractions: 1005 shares
            // at a total ratio of 0.15 earn 150.75, stored as 150.
            bottom.distributedQty =
                static_cast<long long>(bottom.distributedQty + bottom.quantity * (v[0] + v[1] + v[2]));
        }
        if (rowOf(pay, entry.first)) {
            bottomDividendCash += bottom.dividendCash;
            bottom.dividendCash = 0;
        }
    }
}

// The allotment rights owed to the lender of `qty` shares recorded at `recordPrice`.
double lendingCompensation(double qty, double recordPrice, double capitalConversion, double allotPrice,
                           double allotRatio, double cashPerShare, double bonusRatio) {
    (void)capitalConversion;
    // The ex price spreads the old value over the enlarged share count. With a record price of 10,
    // allotment of 0.25 at 6, cash of 1 and a bonus of 0.25, it is 10.5 / 1.5 = 7. On 1000 shares
    // the right is worth 1000 * 0.25 * (7 - 6) = 250.
    const double exPrice = (recordPrice + allotRatio * allotPrice - cashPerShare) / (1 + bonusRatio + allotRatio);
    // A right to buy at or above the ex price has no value, so nothing is owed. Without this test
    // the result would be negative.
    if (allotPrice > exPrice || nearlyEqual(exPrice, allotPrice)) return 0;
    return qty * allotRatio * (exPrice - allotPrice);
}

}  // namespace

// `date` is the day handled last, and 0 makes the walk start one day before the current trade
// date.
void MarginTradingEngine::handleStockDiviend(int date) {
    // Record dates in [previous, current), ex, pay and listing dates in
    // (previous, current], in date order: walked days and non-trading days
    // included.
    const int previous = date == 0 ? clock().tradeDate() - 1 : date;
    // -1 switches a kind of date off. From day 100 to trade date 103, day 100 is handled for
    // record only, 101 and 102 for both, and 103 for ex, pay and listing only. Day 103's record
    // step is left to the next call, so no day is handled twice.
    for (int day = previous; day <= clock().tradeDate(); ++day) applyDividendDay(day < clock().tradeDate() ? day : -1, day > previous ? day : -1);
}

void MarginTradingEngine::applyDividendDay(int recordDate, int date) {
    const ConstantSP record = recordDate < 0 ? ConstantSP() : entryOf(ledger().dividends().byRecordDate, recordDate);
    const ConstantSP ex = date < 0 ? ConstantSP() : entryOf(ledger().dividends().byExDate, date);
    const ConstantSP pay = date < 0 ? ConstantSP() : entryOf(ledger().dividends().byPayDate, date);
    const ConstantSP listing = date < 0 ? ConstantSP() : entryOf(ledger().dividends().byDivListDate, date);
    // Most of the cost lies in walking the books, so a day without rows leaves before changeBooks
    // is called.
    if (record.isNull() && ex.isNull() && pay.isNull() && listing.isNull()) return;
    // Every position is revalued after.
    double v[5];
    account_.changeBooks([&](const CreditPositions& books, double& cash) {
        longDividendCycle(books.collateral, bottomPositionData.collateral, record, ex, pay, listing, cash,
                          bottomDividendCash);
        longDividendCycle(books.marginBuy, bottomPositionData.marginBuy, record, ex, pay, listing, cash,
                          bottomDividendCash);
        // Lent positions are settled wholly on the ex date. Pay and listing rows are not read for
        // them.
        for (const auto& entry : books.secuLending) {
            SecuLendingPosition& position = *entry.second;
            if (ConstantSP row = rowOf(record, entry.first)) {
                if (!readValues(row, {"afterTaxCashDiv"}, v)) throw RuntimeException(MISS_LENDING_RECORD);
                // The last price is kept with the dividend, because the ex step values the
                // allotment right from the record day's price.
                position.handleDividendRecordDay(v[0], lastPrice(entry.first));
            }
            if (ConstantSP row = rowOf(ex, entry.first)) {
                if (!readValues(row, {"capitalConversion", "allotPrice", "allotRatio", "afterTaxCashDiv", "bonusRatio"}, v))
                    throw RuntimeException(MISS_LENDING_EX);
                // The compensation is worked out before handleExclude changes the position for the
                // ex date. It is charged together with the dividend owed, in a single step, so any
                // shortfall is measured on the total.
                const double compensation = position.equityCompensation(v[1], v[2], v[3], v[4]);
                position.handleExclude(v[0], v[4]);
                const double dividend = position.receiveDividendCash();
                chargeCash(cash, compensation + dividend, position);
            }
        }
    });
    // The bottom entries lie outside the account's books, so they are handled after changeBooks
    // and charge bottomDividendCash, not the account.
    for (auto& entry : bottomPositionData.secuLending) {
        BottomTradeData& bottom = entry.second;
        if (ConstantSP row = rowOf(record, entry.first)) {
            if (!readValues(row, {"afterTaxCashDiv"}, v)) throw RuntimeException(MISS_LENDING_RECORD);
            bottom.dividendCash = bottom.quantity * v[0];
            bottom.recordPrice = lastPrice(entry.first);
        }
        if (ConstantSP row = rowOf(ex, entry.first)) {
            if (!readValues(row, {"capitalConversion", "allotPrice", "allotRatio", "afterTaxCashDiv", "bonusRatio"}, v))
                throw RuntimeException(MISS_LENDING_EX);
            const double compensation =
                lendingCompensation(bottom.quantity, bottom.recordPrice, v[0], v[1], v[2], v[3], v[4]);
            bottomDividendCash -= compensation + bottom.dividendCash;
            bottom.dividendCash = 0;
            // Only conversion and bonus shares are added. The allotment is left out because it was
            // settled in money through the compensation above.
            bottom.distributedQty = static_cast<long long>(bottom.distributedQty + bottom.quantity * (v[0] + v[4]));
        }
    }
}

void MarginTradingEngine::initBottomPosition(Heap* heap) {
    invalidateValuation();
    const TableSP& table = config().initialPosition;
    if (table.isNull()) return;
    std::vector<ConstantSP> c;
    // Columns are read by position: 0 is the symbol, 1 and 2 belong to collateral, 3 and 4 to
    // margin buying, 5 and 6 to lending, 7 is the close. The converted table must keep this order.
    for (int i = 0; i < 11; ++i) c.push_back(table->getColumn(i));
    const INDEX rows = table->size();
    // A symbol in two rows would count twice in the start equity: refused before anything is loaded.
    std::unordered_set<std::string> seen;
    for (INDEX i = 0; i < rows; ++i) {
        const std::string symbol = c[0]->getString(i);
        if (!seen.insert(symbol).second)
            throw RuntimeException("[PLUGIN::BACKTEST] Invalid setLastDayPosition: symbol " + symbol +
                                   " appears more than once.");
    }
    std::vector<std::string> symbols;
    double sum = 0;
    for (INDEX i = 0; i < rows; ++i) {
        const std::string symbol = c[0]->getString(i);
        const double close = c[7]->getDouble(i);
        const double ratio = c[8]->getDouble(i);
        // The close is stored as the last price first, so that it is known before a position of
        // this symbol is set up.
        updateLastPrice(symbol, close, true);
        symbols.push_back(symbol);
        // A quantity of 0 skips the block, so one row can fill one, two or all three books. In the
        // two credit blocks this also protects the division by q.
        if (const long long q = c[1]->getLong(i)) {
            const double avg = c[2]->getDouble(i);
            getCollateralPos(symbol).initPosition(q, avg, ratio);
            bottomPositionData.collateral.push_back({symbol, BottomTradeData{q, close, avg}});
            sum += q * close;
        }
        if (const long long q = c[3]->getLong(i)) {
            const double value = c[4]->getDouble(i);
            getMarginBuyPos(symbol).initPosition(q, value, ratio, c[9]->getDouble(i));
            const double cost = value / q;
            bottomPositionData.marginBuy.push_back({symbol, BottomTradeData{q, close, cost}});
            // Credit positions add only their gain, since the purchase was financed by debt. For
            // 100 shares with a value of 1000 and a close of 12, the cost is 10 and the gain 200.
            // Collateral adds its full market value.
            sum += q * (close - cost);
        }
        if (const long long q = c[5]->getLong(i)) {
            const double value = c[6]->getDouble(i);
            getSecuLendingPos(symbol).initPosition(q, value, ratio, c[10]->getDouble(i), close);
            const double cost = value / q;
            bottomPositionData.secuLending.push_back({symbol, BottomTradeData{q, close, cost}});
            // The sign is turned round for lent shares, which gain when the price falls: 100
            // shares at a cost of 10 and a close of 8 add 200.
            sum += q * (cost - close);
        }
    }
    // Cash of 10000, collateral worth 1200 and a margin-buy gain of 200 give a start equity of
    // 11400. Interest and fees are updated before the final check, whose debt figure includes
    // them.
    bottomInitialEquity = bottomEquityBase = account_.cash() + sum;
    updateInterestAndFee();
    checkValidInitialPosition(heap, symbols);
}

// Applies the limits of a normal order to the loaded positions, but throws, since there is no
// order to refuse. The debt must not exceed the credit line, and one maintenance ratio serves all
// symbols.
void MarginTradingEngine::checkValidInitialPosition(Heap* heap, const std::vector<std::string>& symbols) {
    if (valueAccount().totalDebtWithInterestAndFee() > config().lineOfCredit)
        throw RuntimeException("[PLUGIN::BACKTEST] Bottom position exceeds the line of credit limit.");
    const double ratio = getAndCheckMaintainanceMargin(heap);
    double after = 0;
    for (const std::string& symbol : symbols) {
        // Quantity and price 0 test the holdings as they stand, without an order. `after` is
        // required by the call and not used.
        if (!checkLongConcentration(ratio, 0, 0, symbol, after))
            throw RuntimeException("[PLUGIN::BACKTEST] Bottom position long position concentration exceeds the limit.");
        if (!checkShortConcentration(ratio, 0, 0, symbol, after))
            throw RuntimeException(
                "[PLUGIN::BACKTEST] Bottom position short position concentration exceeds the limit.");
    }
}

}  // namespace BacktestPlugin
}  // namespace krv
