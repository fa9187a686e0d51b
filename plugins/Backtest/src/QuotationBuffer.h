// The expected quotation schema of one engine and the column map of an
// appended quotation table.
#pragma once

#include <string>
#include <unordered_map>
#include <vector>

#include "BacktestTypes.h"
#include "krv/table.h"
#include "krv/types.h"

namespace krv {
namespace BacktestPlugin {

class QuotationBuffer {
public:
    QuotationBuffer() = default;

    // Checks an appended table against the expected columns (by name or by
    // position); throws a RuntimeException on the first mismatch.
    void checkQuotationValid(const TableSP& table, bool allowExtraColumns, bool byName);

    int sourceTypeIdx = 3;
    std::vector<std::string> names;
    std::vector<DATA_TYPE> types;
    std::vector<std::string> extraNames;
    std::vector<DATA_TYPE> extraTypes;
    std::unordered_map<std::string, int> nameToIdx;
    std::vector<std::string> lastNames;
    std::vector<DATA_TYPE> lastTypes;
    int colNum = 0;
    bool isOldLayout = false;
};

// The symbol, time and trading-day columns of an appended table (the last
// is null when the account kind has none).
struct QuotationColMap {
    ConstantSP symbolCol;
    ConstantSP timeCol;
    ConstantSP tradingDayCol;
};

QuotationColMap parseQuotationColMap(const std::vector<ConstantSP>& columns, Strategy kind, QuotationBuffer& buffer,
                                     bool byName, bool snapshotData, bool barData, bool hasSourceType,
                                     int bondType);

}  // namespace BacktestPlugin
}  // namespace krv
