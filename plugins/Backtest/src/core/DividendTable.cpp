/*
 * Validates a table of stock dividends and indexes its rows by four dates, so that a caller can
 * ask which symbols have an event on a given day. convertDividendTb checks the layout, then
 * normalises, tests and enters one row at a time. Readers go the other way: dividendRowsOf picks a
 * day's row set, dividendRowOf picks a symbol's row from it, and dividendValues extracts named
 * numbers. The first two pass null through, so they can be chained, but the row must be tested
 * before dividendValues.
 */
#include "core/DividendTable.h"

#include <string>

#include "krv/exceptions.h"
#include "krv/scalar.h"
#include "krv/util.h"
#include "util/Schema.h"

namespace krv {
namespace BacktestPlugin {

namespace {

// Column positions, valid only after checkColumns has matched the table with stockDividendCols.
// BONUS_RATIO to ALLOT_RATIO must stay contiguous, because the null filling loops over that range.
enum DividendColumn : int {
    SYMBOL = 0,
    RECORD_DATE = 3,
    EX_DATE = 4,
    PAY_DATE = 5,
    DIV_LIST_DATE = 6,
    BONUS_RATIO = 7,
    CAPITAL_CONVERSION = 8,
    AFTER_TAX_CASH_DIV = 9,
    ALLOT_PRICE = 10,
    ALLOT_RATIO = 11,
};

void checkColumns(const Table& table) {
    const NameTypeList& expected = stockDividendCols();
    if (table.columns() != static_cast<INDEX>(expected.size()))
        throw RuntimeException(
            "[PLUGIN::BACKTEST] Invalid config: invalid schema of stockDividend, the num of columns should be 12.");
    for (INDEX i = 0; i < table.columns(); ++i) {
        DATA_TYPE type = table.getColumnType(i);
        // The symbol column may be SYMBOL as well as STRING; the other columns must match their
        // type exactly.
        bool typeOk = type == expected.types[i] || (i == SYMBOL && type == DT_SYMBOL);
        if (!typeOk || table.getColumnName(i) != expected.names[i])
            throw RuntimeException("[PLUGIN::BACKTEST] Column " + std::to_string(i) + " is invalid, should be " +
                                   expected.names[i] + " (" + Util::getDataTypeString(expected.types[i]) +
                                   " type).");
    }
}

DictionarySP newDict(DATA_TYPE keyType) { return Util::createDictionary(keyType, nullptr, DT_ANY, nullptr, true, 0, 0); }

// Puts `row` under `symbol` into the row set of `date`, making the set when the date has none.
void enter(Dictionary& byDate, int date, const ConstantSP& symbol, const ConstantSP& row) {
    ConstantSP key = new Int(date);
    ConstantSP rows = byDate.get(key);
    if (rows.isNull() || !rows->isDictionary()) {
        DictionarySP fresh = newDict(DT_STRING);
        byDate.set(key, fresh);
        rows = fresh;
    }
    // A second row with the same symbol and date replaces the first.
    rows->set(symbol, row);
}

}  // namespace

void convertDividendTb(const TableSP& table, DividendInfo& info) {
    checkColumns(*table);
    // The four dictionaries are created together, so testing one is enough. A later call finds
    // them present and adds to them.
    if (info.byRecordDate.isNull()) {
        info.byRecordDate = newDict(DT_INT);
        info.byExDate = newDict(DT_INT);
        info.byPayDate = newDict(DT_INT);
        info.byDivListDate = newDict(DT_INT);
    }
    auto column = [&](int i) { return table->getColumn(i); };
    const INDEX rows = table->rows();
    for (INDEX r = 0; r < rows; ++r) {
        int recordDate = column(RECORD_DATE)->getInt(r);
        int exDate = column(EX_DATE)->getInt(r);
        // Equal dates are refused too: day 19500 for both throws, 19500 and 19501 pass.
        if (recordDate >= exDate) throw RuntimeException("[PLUGIN::BACKTEST] recordDate should less than exDate.");
        // Nulls become 0 before the tests and before the row is taken below, so the comparisons
        // see real numbers and dividendValues does not report these columns as null.
        for (int c = BONUS_RATIO; c <= ALLOT_RATIO; ++c)
            if (column(c)->isNull(r)) column(c)->setDouble(r, 0);
        double bonus = column(BONUS_RATIO)->getDouble(r) + column(CAPITAL_CONVERSION)->getDouble(r);
        // The listing date matters only when shares are handed out: ratios 0.3 and 0.2 sum to 0.5
        // and require exDate <= divListDate, while a sum of 0 skips the test.
        if (bonus > 0 && exDate > column(DIV_LIST_DATE)->getInt(r))
            throw RuntimeException(
                "[PLUGIN::BACKTEST] exDate should not greater than divListDate when bonusRatio add capitalConversion "
                "is greater than zero.");
        if (column(AFTER_TAX_CASH_DIV)->getDouble(r) > 0 && exDate > column(PAY_DATE)->getInt(r))
            throw RuntimeException(
                "[PLUGIN::BACKTEST] exDate should not greater than payDate when afterTaxCashDiv is greater than zero.");
        if (column(ALLOT_RATIO)->getDouble(r) > 0 && column(ALLOT_PRICE)->getDouble(r) <= 0)
            throw RuntimeException(
                "[PLUGIN::BACKTEST] allotPrice should greater than zero when allotRatio is greater than zero.");
        ConstantSP symbol = new String(column(SYMBOL)->getString(r));
        ConstantSP row = table->get(r);
        // The row goes under all four dates even when the matching amount is 0, so readers must
        // look at the values and not infer a payout from its presence.
        enter(*info.byRecordDate, recordDate, symbol, row);
        enter(*info.byExDate, exDate, symbol, row);
        enter(*info.byPayDate, column(PAY_DATE)->getInt(r), symbol, row);
        enter(*info.byDivListDate, column(DIV_LIST_DATE)->getInt(r), symbol, row);
    }
}

DictionarySP dividendRowsOf(const DictionarySP& byDate, int date) {
    if (byDate.isNull()) return DictionarySP();
    ConstantSP rows = byDate->getMember(new Int(date));
    if (rows.isNull() || !rows->isDictionary()) return DictionarySP();
    return DictionarySP(static_cast<Dictionary*>(rows.get()));
}

ConstantSP dividendRowOf(const DictionarySP& rows, const std::string& symbol) {
    if (rows.isNull()) return ConstantSP();
    ConstantSP row = rows->getMember(new String(symbol));
    return row.isNull() || !row->isDictionary() ? ConstantSP() : row;
}

// The row must not be null, and out needs room for one double per name. On false, the values
// before the failing name have already been written: if the second of three is missing, out[0] is
// set and the rest is untouched.
bool dividendValues(const ConstantSP& row, std::initializer_list<const char*> names, double* out) {
    for (const char* name : names) {
        ConstantSP value = row->getMember(new String(name));
        if (value.isNull() || value->isNull()) return false;
        *out++ = value->getDouble();
    }
    return true;
}

}  // namespace BacktestPlugin
}  // namespace krv
