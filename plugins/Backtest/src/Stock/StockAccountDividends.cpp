// The stock account's corporate actions: the rows of the stockDividend table
// for its positions, by record, ex, pay and listing date.
#include "Stock/StockAccount.h"

#include "krv/exceptions.h"
#include "krv/scalar.h"

namespace krv {
namespace BacktestPlugin {

namespace {

// The row set of `date` in one of the dividend dictionaries, or null.
DictionarySP rowsOf(const DictionarySP& byDate, int date) {
    if (byDate.isNull()) return DictionarySP();
    ConstantSP rows = byDate->getMember(new Int(date));
    if (rows.isNull() || !rows->isDictionary()) return DictionarySP();
    return DictionarySP(static_cast<Dictionary*>(rows.get()));
}

ConstantSP rowOf(const DictionarySP& rows, const std::string& symbol) {
    if (rows.isNull()) return ConstantSP();
    ConstantSP row = rows->getMember(new String(symbol));
    return row.isNull() || !row->isDictionary() ? ConstantSP() : row;
}

// The value of `field` in a row, or false when it is missing or null.
bool fieldOf(const ConstantSP& row, const char* field, double& value) {
    ConstantSP cell = row->getMember(new String(field));
    if (cell.isNull() || cell->isNull()) return false;
    value = cell->getDouble();
    return true;
}

}  // namespace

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
    const DictionarySP recordRows = record ? rowsOf(dividends_.byRecordDate, recordDate) : DictionarySP();
    const DictionarySP exRows = ex ? rowsOf(dividends_.byExDate, date) : DictionarySP();
    const DictionarySP payRows = pay ? rowsOf(dividends_.byPayDate, date) : DictionarySP();
    const DictionarySP listRows = listing ? rowsOf(dividends_.byDivListDate, date) : DictionarySP();
    if (recordRows.isNull() && exRows.isNull() && payRows.isNull() && listRows.isNull()) return;
    for (size_t index = 0; index < positionCount(); ++index) {
        const std::string& symbol = symbolAt(index);
        if (ConstantSP row = rowOf(recordRows, symbol)) {
            double cash = 0;
            if (!fieldOf(row, "afterTaxCashDiv", cash))
                throw RuntimeException("[PLUGIN::BACKTEST] Miss afterTaxCashDiv data.");
            recordDividend(index, cash);
        }
        if (ConstantSP row = rowOf(exRows, symbol)) {
            double conversion = 0, bonus = 0, allotRatio = 0, allotPrice = 0, cash = 0;
            if (!fieldOf(row, "capitalConversion", conversion) || !fieldOf(row, "bonusRatio", bonus) ||
                !fieldOf(row, "allotRatio", allotRatio) || !fieldOf(row, "allotPrice", allotPrice) ||
                !fieldOf(row, "afterTaxCashDiv", cash))
                throw RuntimeException(
                    "[PLUGIN::BACKTEST] Miss capitalConversion, bonusRatio, allotRatio, allotPrice or afterTaxCashDiv "
                    "data.");
            exclude(index, conversion, bonus, allotRatio, allotPrice);
        }
        if (rowOf(payRows, symbol)) payDividend(index);
        if (rowOf(listRows, symbol)) listBonusShares(index);
    }
}

}  // namespace BacktestPlugin
}  // namespace krv
