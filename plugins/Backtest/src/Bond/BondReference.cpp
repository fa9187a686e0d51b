/*
 * Loads each bond's coupon, frequency and life dates into the account, where order checks read the
 * dates, and passes the day's last prices to the account for settlement.
 */
#include "Bond/BondEngine.h"

#include "krv/exceptions.h"

namespace krv {
namespace BacktestPlugin {

void BondBacktestEngine::getBondSecurityReferenceData(const TableSP& table) {
    static const std::vector<std::string> names{"symbol", "couponRate", "frequency", "valueDate", "maturityDate"};
    static const std::vector<DATA_TYPE> types{DT_STRING, DT_DOUBLE, DT_INT, DT_DATE, DT_DATE};
    if (table.isNull()) return;
    std::vector<ConstantSP> cols = sortSecuRefTb(table, names, types);
    const INDEX rows = table->size();
    for (INDEX i = 0; i < rows; ++i) {
        std::string symbol = cols[0]->getString(i);
        if (account_.hasReference(symbol)) continue;  // the first row of a symbol wins
        BondSecuRefData ref;
        // Coupon rates are given in percent: 3.5 is stored as 0.035.
        ref.couponRate = cols[1]->getDouble(i) / 100;
        const int frequency = cols[2]->getInt(i);
        ref.frequency = frequency < 1 ? 1 : frequency;  // the INT null is below 1 as well
        // Kept as a day number, which lifeRefusal compares directly with the trade date.
        ref.valueDate = cols[3]->getInt(i);
        ref.maturityDate = cols[4]->getInt(i);
        account_.addReference(std::move(symbol), ref);
    }
}

// Passes the address of the live price map, not a copy made here.
void BondBacktestEngine::updateAllDates(int date) { account_.settleDay(DayPrices{date, &lastPrices(), true}); }

}  // namespace BacktestPlugin
}  // namespace krv
