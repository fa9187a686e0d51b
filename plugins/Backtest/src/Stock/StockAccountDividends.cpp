// The stock account's corporate actions: the rows of the stockDividend table
// for its positions, by record, ex, pay and listing date.
#include "Stock/StockAccount.h"

#include "core/DividendTable.h"
#include "krv/exceptions.h"
#include "krv/scalar.h"

namespace krv {
namespace BacktestPlugin {

void StockAccount::handleStockDiviend(int date) {
    const int current = clock_.tradeDate();
    if (date == 0) {
        // The first day: the record date is the calendar day before.
        applyDividendDay(current - 1, current, true, false, false, false);
        applyDividendDay(current, current, false, true, true, true);
        return;
    }
    // Dates without quotations are applied too: record dates in
    // [previous, current), ex, pay and listing dates in (previous, current].
    for (int day = date; day <= current; ++day) {
        if (day < current) applyDividendDay(day, day, true, false, false, false);
        if (day > date) applyDividendDay(day, day, false, true, true, true);
    }
}

void StockAccount::applyDividendDay(int recordDate, int date, bool record, bool ex, bool pay, bool listing) {
    const DictionarySP recordRows = record ? dividendRowsOf(dividends_.byRecordDate, recordDate) : DictionarySP();
    const DictionarySP exRows = ex ? dividendRowsOf(dividends_.byExDate, date) : DictionarySP();
    const DictionarySP payRows = pay ? dividendRowsOf(dividends_.byPayDate, date) : DictionarySP();
    const DictionarySP listRows = listing ? dividendRowsOf(dividends_.byDivListDate, date) : DictionarySP();
    if (recordRows.isNull() && exRows.isNull() && payRows.isNull() && listRows.isNull()) return;
    for (size_t index = 0; index < positionCount(); ++index) {
        const std::string& symbol = symbolAt(index);
        if (ConstantSP row = dividendRowOf(recordRows, symbol)) {
            double cash = 0;
            if (!dividendValues(row, {"afterTaxCashDiv"}, &cash))
                throw RuntimeException("[PLUGIN::BACKTEST] Miss afterTaxCashDiv data.");
            recordDividend(index, cash);
        }
        if (ConstantSP row = dividendRowOf(exRows, symbol)) {
            // capitalConversion, bonusRatio, allotRatio, allotPrice, afterTaxCashDiv
            double v[5];
            if (!dividendValues(row, {"capitalConversion", "bonusRatio", "allotRatio", "allotPrice", "afterTaxCashDiv"}, v))
                throw RuntimeException(
                    "[PLUGIN::BACKTEST] Miss capitalConversion, bonusRatio, allotRatio, allotPrice or afterTaxCashDiv "
                    "data.");
            exclude(index, v[0], v[1], v[2], v[3]);
        }
        if (dividendRowOf(payRows, symbol)) payDividend(index);
        if (dividendRowOf(listRows, symbol)) listBonusShares(index);
    }
}

}  // namespace BacktestPlugin
}  // namespace krv
