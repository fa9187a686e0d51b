// The corporate actions of the stockDividend table on the credit account's
// positions and its initial positions' records.
#include "Margin/CreditAccount.h"

#include "core/DividendTable.h"
#include "core/EngineCapabilities.h"
#include "krv/dictionary.h"
#include "krv/exceptions.h"
#include "krv/scalar.h"

namespace krv {
namespace BacktestPlugin {

namespace {

// Carries stock dividend events through a credit account day by day. handleStockDiviend walks the
// calendar and applyDividendDay looks up each day's rows, then changes the live books and the
// matching initial records. The record step stores amounts that the ex and pay steps later
// consume, so the days must run in date order. Live positions settle against the account's cash,
// while the initial records settle against initialDividendCash_. Long positions go through record,
// ex, pay and listing; lent positions use only record and ex.
const char* const MISS_RECORD = "[PLUGIN::BACKTEST] Miss afterTaxCashDiv or allotPrice or allotRatio data.";
const char* const MISS_EX = "[PLUGIN::BACKTEST] Miss capitalConversion, bonusRatio or allotRatio data.";
const char* const MISS_LENDING_RECORD = "[PLUGIN::BACKTEST] Miss afterTaxCashDiv data.";
const char* const MISS_LENDING_EX = "[PLUGIN::BACKTEST] Miss capitalConversion or bonusRatio data.";

// A charge that takes the cash below 0 moves the difference into the
// position's shortfall.
void chargeCash(double& cash, double amount, AbstractMarginPosition& position) {
    cash -= amount;
    if (cash < 0) {
        position.addShortfall(-cash);
        cash = 0;
    }
}

// The record, ex, pay and listing steps of collateral or margin-buy
// positions and then of their bottom entries; the two kinds are the same
// step for step.
template <class P>
void longDividendCycle(const PositionMap<P>& book, std::vector<std::pair<std::string, BottomTradeData>>& bottoms,
                       const DictionarySP& record, const DictionarySP& ex, const DictionarySP& pay,
                       const DictionarySP& listing, double& cash, double& bottomDividendCash) {
    // Refilled for each row, in the order of the names passed to dividendValues, so the indexes
    // below depend on that order.
    double v[3];
    for (const auto& entry : book) {
        P& position = *entry.second;
        if (ConstantSP row = dividendRowOf(record, entry.first)) {
            // An incomplete row stops the run instead of counting the absent value as 0.
            if (!dividendValues(row, {"afterTaxCashDiv", "allotPrice", "allotRatio"}, v)) throw RuntimeException(MISS_RECORD);
            position.handleDividendRecordDay(v[0], v[1], v[2]);
        }
        if (ConstantSP row = dividendRowOf(ex, entry.first)) {
            if (!dividendValues(row, {"capitalConversion", "bonusRatio", "allotRatio"}, v)) throw RuntimeException(MISS_EX);
            chargeCash(cash, position.handleExclude(v[0], v[1], v[2]), position);
        }
        // Runs after the ex charge, so a payment on the same day does not net against it: with
        // cash 0, a charge of 100 and a dividend of 100 leave a shortfall of 100 and cash of 100.
        if (dividendRowOf(pay, entry.first)) cash += position.receiveDividendCash();
        if (dividendRowOf(listing, entry.first)) position.releaseForzenPos();
    }
    for (auto& entry : bottoms) {
        BottomTradeData& bottom = entry.second;
        if (ConstantSP row = dividendRowOf(record, entry.first)) {
            if (!dividendValues(row, {"afterTaxCashDiv", "allotPrice", "allotRatio"}, v)) throw RuntimeException(MISS_RECORD);
            // Fixed at the record-day quantity and held until the pay step: 1000 shares at 0.5 set
            // aside 500.
            bottom.dividendCash = bottom.quantity * v[0];
            bottom.allotmentPayment = bottom.quantity * v[1] * v[2];
        }
        if (ConstantSP row = dividendRowOf(ex, entry.first)) {
            if (!dividendValues(row, {"capitalConversion", "bonusRatio", "allotRatio"}, v)) throw RuntimeException(MISS_EX);
            // Unlike the live cash, this total has no floor at 0 and records no shortfall.
            bottomDividendCash -= bottom.allotmentPayment;
            // Cleared once charged, so a later ex row cannot charge the same allotment again.
            bottom.allotmentPayment = 0;
            // The cast drops fractions: 105 shares at ratios summing to 0.25 add 26, not 26.25.
            // The new shares go to distributedQty and quantity stays as it was.
            bottom.distributedQty =
                static_cast<long long>(bottom.distributedQty + bottom.quantity * (v[0] + v[1] + v[2]));
        }
        if (dividendRowOf(pay, entry.first)) {
            bottomDividendCash += bottom.dividendCash;
            bottom.dividendCash = 0;
        }
    }
}

// The allotment rights owed to the lender of `qty` shares recorded at `recordPrice`.
double lendingCompensation(double qty, double recordPrice, double capitalConversion, double allotPrice,
                           double allotRatio, double cashPerShare, double bonusRatio) {
    (void)capitalConversion;
    const double exPrice = (recordPrice + allotRatio * allotPrice - cashPerShare) / (1 + bonusRatio + allotRatio);
    // Rights priced at or above the ex price have no value, so nothing is owed.
    if (allotPrice > exPrice || nearlyEqual(exPrice, allotPrice)) return 0;
    return qty * allotRatio * (exPrice - allotPrice);
}

}  // namespace

void CreditAccount::handleStockDiviend(int date) {
    // Record dates in [previous, current), ex, pay and listing dates in
    // (previous, current], in date order: walked days and non-trading days
    // included.
    const int today = days("handleStockDiviend").clock->tradeDate();
    // A date of 0 means the last call is taken as the day before today.
    const int previous = date == 0 ? today - 1 : date;
    // From day 10 to day 12, day 10 runs record only, day 11 runs both halves and day 12 runs ex,
    // pay and listing only. Today's record rows are thus left to the next call, and a call with
    // date equal to today does nothing.
    for (int day = previous; day <= today; ++day) applyDividendDay(day < today ? day : -1, day > previous ? day : -1);
}

// A negative argument switches off its half of the day, leaving those tables null.
void CreditAccount::applyDividendDay(int recordDate, int date) {
    const DividendInfo& dividends = *days_.dividends;
    const DictionarySP record = recordDate < 0 ? DictionarySP() : dividendRowsOf(dividends.byRecordDate, recordDate);
    const DictionarySP ex = date < 0 ? DictionarySP() : dividendRowsOf(dividends.byExDate, date);
    const DictionarySP pay = date < 0 ? DictionarySP() : dividendRowsOf(dividends.byPayDate, date);
    const DictionarySP listing = date < 0 ? DictionarySP() : dividendRowsOf(dividends.byDivListDate, date);
    // Days without rows leave before changeBooks, which spares the revaluation.
    if (record.isNull() && ex.isNull() && pay.isNull() && listing.isNull()) return;
    // Every position is revalued after.
    double v[5];
    changeBooks([&](const CreditPositions& books, double& cash) {
        longDividendCycle(books.collateral, initial_.collateral, record, ex, pay, listing, cash, initialDividendCash_);
        longDividendCycle(books.marginBuy, initial_.marginBuy, record, ex, pay, listing, cash, initialDividendCash_);
        for (const auto& entry : books.secuLending) {
            SecuLendingPosition& position = *entry.second;
            if (ConstantSP row = dividendRowOf(record, entry.first)) {
                if (!dividendValues(row, {"afterTaxCashDiv"}, v)) throw RuntimeException(MISS_LENDING_RECORD);
                // The last price is kept at the record step because the ex step's compensation is
                // worked out from it.
                position.handleDividendRecordDay(v[0], lastPrice(entry.first));
            }
            if (ConstantSP row = dividendRowOf(ex, entry.first)) {
                if (!dividendValues(row, {"capitalConversion", "allotPrice", "allotRatio", "afterTaxCashDiv", "bonusRatio"}, v))
                    throw RuntimeException(MISS_LENDING_EX);
                const double compensation = position.equityCompensation(v[1], v[2], v[3], v[4]);
                position.handleExclude(v[0], v[4]);
                // The borrower owes the dividend, so the amount that adds to cash for a long
                // position is charged here, and on the ex date rather than the pay date.
                const double dividend = position.receiveDividendCash();
                chargeCash(cash, compensation + dividend, position);
            }
        }
    });
    for (auto& entry : initial_.secuLending) {
        BottomTradeData& bottom = entry.second;
        if (ConstantSP row = dividendRowOf(record, entry.first)) {
            if (!dividendValues(row, {"afterTaxCashDiv"}, v)) throw RuntimeException(MISS_LENDING_RECORD);
            bottom.dividendCash = bottom.quantity * v[0];
            bottom.recordPrice = lastPrice(entry.first);
        }
        if (ConstantSP row = dividendRowOf(ex, entry.first)) {
            if (!dividendValues(row, {"capitalConversion", "allotPrice", "allotRatio", "afterTaxCashDiv", "bonusRatio"}, v))
                throw RuntimeException(MISS_LENDING_EX);
            const double compensation =
                lendingCompensation(bottom.quantity, bottom.recordPrice, v[0], v[1], v[2], v[3], v[4]);
            initialDividendCash_ -= compensation + bottom.dividendCash;
            bottom.dividendCash = 0;
            // Allotted shares are left out because their value was charged in cash above.
            bottom.distributedQty = static_cast<long long>(bottom.distributedQty + bottom.quantity * (v[0] + v[4]));
        }
    }
}

}  // namespace BacktestPlugin
}  // namespace krv
