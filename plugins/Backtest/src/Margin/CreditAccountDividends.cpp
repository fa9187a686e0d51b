// The corporate actions of the stockDividend table on the credit account's
// positions and its initial positions' records.
#include "Margin/CreditAccount.h"

#include "core/EngineCapabilities.h"
#include "krv/dictionary.h"
#include "krv/exceptions.h"
#include "krv/scalar.h"

namespace krv {
namespace BacktestPlugin {

namespace {

// The rows of one date of a dividend dictionary: symbol -> row, or null.
ConstantSP entryOf(const DictionarySP& byDate, int date) {
    if (byDate.isNull()) return ConstantSP();
    ConstantSP entry = byDate->getMember(new Int(date));
    return entry.isNull() || entry->isNull() ? ConstantSP() : entry;
}

ConstantSP rowOf(const ConstantSP& entry, const std::string& symbol) {
    if (entry.isNull()) return ConstantSP();
    ConstantSP row = entry->getMember(new String(symbol));
    return row.isNull() || row->isNull() ? ConstantSP() : row;
}

// Reads the named values of a row; false when any is missing or null.
bool readValues(const ConstantSP& row, std::initializer_list<const char*> names, double* out) {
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
                       const ConstantSP& record, const ConstantSP& ex, const ConstantSP& pay,
                       const ConstantSP& listing, double& cash, double& bottomDividendCash) {
    double v[3];
    for (const auto& entry : book) {
        P& position = *entry.second;
        if (ConstantSP row = rowOf(record, entry.first)) {
            if (!readValues(row, {"afterTaxCashDiv", "allotPrice", "allotRatio"}, v)) throw RuntimeException(MISS_RECORD);
            position.handleDividendRecordDay(v[0], v[1], v[2]);
        }
        if (ConstantSP row = rowOf(ex, entry.first)) {
            if (!readValues(row, {"capitalConversion", "bonusRatio", "allotRatio"}, v)) throw RuntimeException(MISS_EX);
            chargeCash(cash, position.handleExclude(v[0], v[1], v[2]), position);
        }
        if (rowOf(pay, entry.first)) cash += position.receiveDividendCash();
        if (rowOf(listing, entry.first)) position.releaseForzenPos();
    }
    for (auto& entry : bottoms) {
        BottomTradeData& bottom = entry.second;
        if (ConstantSP row = rowOf(record, entry.first)) {
            if (!readValues(row, {"afterTaxCashDiv", "allotPrice", "allotRatio"}, v)) throw RuntimeException(MISS_RECORD);
            bottom.dividendCash = bottom.quantity * v[0];
            bottom.allotmentPayment = bottom.quantity * v[1] * v[2];
        }
        if (ConstantSP row = rowOf(ex, entry.first)) {
            if (!readValues(row, {"capitalConversion", "bonusRatio", "allotRatio"}, v)) throw RuntimeException(MISS_EX);
            bottomDividendCash -= bottom.allotmentPayment;
            bottom.allotmentPayment = 0;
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
    const double exPrice = (recordPrice + allotRatio * allotPrice - cashPerShare) / (1 + bonusRatio + allotRatio);
    if (allotPrice > exPrice || nearlyEqual(exPrice, allotPrice)) return 0;
    return qty * allotRatio * (exPrice - allotPrice);
}

}  // namespace

void CreditAccount::handleStockDiviend(int date) {
    // Record dates in [previous, current), ex, pay and listing dates in
    // (previous, current], in date order: walked days and non-trading days
    // included.
    const int today = days("handleStockDiviend").clock->tradeDate();
    const int previous = date == 0 ? today - 1 : date;
    for (int day = previous; day <= today; ++day) applyDividendDay(day < today ? day : -1, day > previous ? day : -1);
}

void CreditAccount::applyDividendDay(int recordDate, int date) {
    const DividendInfo& dividends = *days_.dividends;
    const ConstantSP record = recordDate < 0 ? ConstantSP() : entryOf(dividends.byRecordDate, recordDate);
    const ConstantSP ex = date < 0 ? ConstantSP() : entryOf(dividends.byExDate, date);
    const ConstantSP pay = date < 0 ? ConstantSP() : entryOf(dividends.byPayDate, date);
    const ConstantSP listing = date < 0 ? ConstantSP() : entryOf(dividends.byDivListDate, date);
    if (record.isNull() && ex.isNull() && pay.isNull() && listing.isNull()) return;
    // Every position is revalued after.
    double v[5];
    changeBooks([&](const CreditPositions& books, double& cash) {
        longDividendCycle(books.collateral, initial_.collateral, record, ex, pay, listing, cash, initialDividendCash_);
        longDividendCycle(books.marginBuy, initial_.marginBuy, record, ex, pay, listing, cash, initialDividendCash_);
        for (const auto& entry : books.secuLending) {
            SecuLendingPosition& position = *entry.second;
            if (ConstantSP row = rowOf(record, entry.first)) {
                if (!readValues(row, {"afterTaxCashDiv"}, v)) throw RuntimeException(MISS_LENDING_RECORD);
                position.handleDividendRecordDay(v[0], lastPrice(entry.first));
            }
            if (ConstantSP row = rowOf(ex, entry.first)) {
                if (!readValues(row, {"capitalConversion", "allotPrice", "allotRatio", "afterTaxCashDiv", "bonusRatio"}, v))
                    throw RuntimeException(MISS_LENDING_EX);
                const double compensation = position.equityCompensation(v[1], v[2], v[3], v[4]);
                position.handleExclude(v[0], v[4]);
                const double dividend = position.receiveDividendCash();
                chargeCash(cash, compensation + dividend, position);
            }
        }
    });
    for (auto& entry : initial_.secuLending) {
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
            initialDividendCash_ -= compensation + bottom.dividendCash;
            bottom.dividendCash = 0;
            bottom.distributedQty = static_cast<long long>(bottom.distributedQty + bottom.quantity * (v[0] + v[4]));
        }
    }
}

}  // namespace BacktestPlugin
}  // namespace krv
