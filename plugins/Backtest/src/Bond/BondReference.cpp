#include "Bond/BondBacktestEngine.h"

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
        if (securityReferenceData.count(symbol) != 0) continue;  // the first row of a symbol wins
        BondSecuRefData ref;
        ref.couponRate = cols[1]->getDouble(i) / 100;
        const int frequency = cols[2]->getInt(i);
        ref.frequency = frequency < 1 ? 1 : frequency;  // the INT null is below 1 as well
        ref.valueDate = cols[3]->getInt(i);
        ref.maturityDate = cols[4]->getInt(i);
        securityReferenceData.emplace(std::move(symbol), ref);
    }
}

void BondBacktestEngine::updateAllDates(int date) {
    for (const auto& entry : positions) {
        BondPosition& position = *entry.second;
        // A flat position of a bond that never had a quote (a refused sell
        // makes one) rolls without a price: it holds nothing to value.
        if (position.positionQty == 0 && lastPrices().find(entry.first) == lastPrices().end()) {
            position.updateDate(date, 0.0);
            continue;
        }
        position.updateDate(date, getPriceHelper(entry.first, lastPrices()));
    }
}

}  // namespace BacktestPlugin
}  // namespace krv
