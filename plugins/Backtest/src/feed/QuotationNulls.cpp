#include "feed/QuotationNulls.h"

#include "krv/exceptions.h"
#include "krv/table.h"
#include "krv/vector.h"

namespace krv {
namespace BacktestPlugin {

void refuseNullQuotes(const TableSP& table, std::initializer_list<const char*> names,
                      const std::unordered_set<std::string>& universe, int startDate, int endDate,
                      const std::function<int(INDEX)>& dayOf) {
    ConstantSP symbols = table->getColumn("symbol");
    const INDEX rows = table->rows();
    for (const char* name : names) {
        ConstantSP prices = table->getColumn(name);
        if (!static_cast<Vector*>(prices.get())->hasNull()) continue;
        for (INDEX r = 0; r < rows; ++r) {
            if (!prices->isNull(r)) continue;
            const std::string symbol = symbols->getString(r);
            if (symbol == "END") continue;
            if (!universe.empty() && universe.count(symbol) == 0) continue;
            const int day = dayOf(r);
            if (day < startDate || day > endDate) continue;
            throw RuntimeException(std::string("[PLUGIN::BACKTEST] Null ") + name + " in quotation row " +
                                   std::to_string(r) + " of symbol " + symbol + "; the table is refused.");
        }
    }
}

}  // namespace BacktestPlugin
}  // namespace krv
