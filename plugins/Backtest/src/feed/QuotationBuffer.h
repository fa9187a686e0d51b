// The expected quotation schema of one engine and the column map of an
// appended quotation table.
#pragma once

#include <climits>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/BacktestTypes.h"
#include "core/OrderCodes.h"
#include "krv/table.h"
#include "krv/types.h"

namespace krv {
namespace BacktestPlugin {

struct BacktestConfig;
struct SnapshotMode;

class QuotationBuffer {
public:
    QuotationBuffer() = default;

    // Checks an appended table against the expected columns (by name or by
    // position), then, with `checkRows`, its rows (checkQuotationRows);
    // throws a RuntimeException on the first mismatch. With `noteNullFree`,
    // the columns the row check found without nulls are noted (see below).
    void checkQuotationValid(const TableSP& table, bool allowExtraColumns, bool byName, bool checkRows = true,
                             bool noteNullFree = false);
    // Whether the row check of the last table checked with `noteNullFree`
    // found `column` (one of its columns, as the table gives it) without a
    // null: the null check of the table's binding need not read it again.
    // Every check starts the record afresh; forgetCheckedColumns() drops it.
    bool checkedFreeOfNulls(const Constant* column) const {
        for (const ConstantSP& c : nullFreeColumns_)
            if (c.get() == column) return true;
        return false;
    }
    void forgetCheckedColumns() { nullFreeColumns_.clear(); }
    // From now on the row check refuses a row whose trading day is after
    // `day`: the last day of an engine that places rows by their trading day,
    // where such a row would be skipped and its table run to no effect.
    void refuseTradingDaysAfter(int day) { lastTradingDay_ = day; }

    // Sets the expected columns (a SYMBOL column is expected as STRING); each
    // buffer receives its schema once, right after construction.
    void setSchema(const std::vector<std::string>& schemaNames, const std::vector<DATA_TYPE>& schemaTypes,
                   bool oldLayout);
    // The schema of a stock or securities credit engine, by data type and frequency.
    void setStockSchema(const BacktestConfig& config, const SnapshotMode& mode);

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

private:
    std::vector<int> checkedPositions_;  // the table column of each expected column, last checked
    // The columns of the last table checked row by row found without nulls;
    // held, so that no other column can take their place.
    std::vector<ConstantSP> nullFreeColumns_;
    int lastTradingDay_ = INT_MAX;
};

// Refuses a quotation table with a bad row, naming the row's symbol and
// index: an empty symbol; a null time, or one whose day is no DATE (the
// schema's first TIMESTAMP column is the row's time); a negative price or
// quantity; a DOUBLE quantity, or a row's levels of a quantity together, past
// the LONG range; an upLimitPrice (neither 0 nor null) below the
// downLimitPrice. Columns are known by their schema names; `positions` holds
// the table column of each (-1: none). Whole columns are scanned in blocks;
// "END" rows are not checked. A trading day (a DATE column named "tradingDay")
// must not be null, nor after `lastTradingDay`.
// With `nullFree`, the checked DOUBLE-read price and quantity columns found
// without a null or a NaN are added to it.
void checkQuotationRows(const TableSP& table, const std::vector<std::string>& names,
                        const std::vector<DATA_TYPE>& types, const std::vector<int>& positions,
                        std::vector<ConstantSP>* nullFree = nullptr, int lastTradingDay = INT_MAX);

// The symbol, time and trading-day columns of an appended table (the last
// is null when the account kind has none).
struct QuotationColMap {
    ConstantSP symbolCol;
    ConstantSP timeCol;
    ConstantSP tradingDayCol;
};

// The schemas of the accounts of each kind, by data type; snapshot schemas
// gain the five frequency fields when callbacks come by frequency.
void setStockQuotationBuffer(int dataType, const SnapshotMode& mode, QuotationBuffer& buffer);
void setFutureQuotationBuffer(int dataType, const SnapshotMode& mode, QuotationBuffer& buffer);
void setOptionQuotationBuffer(int dataType, bool jit, const SnapshotMode& mode, QuotationBuffer& buffer);
// Bond type 0 interbank, 1 exchange; the interbank rows take the old column
// order in messages unless `currentLayout`.
void setBondQuotationBuffer(int dataType, QuotationBuffer& buffer, BondMarket bondType, bool currentLayout);
void setMultiQuotationBuffer(int accountKind, int dataType, bool jit, const SnapshotMode& mode,
                             QuotationBuffer& buffer);

QuotationColMap parseQuotationColMap(const std::vector<ConstantSP>& columns, Strategy kind, QuotationBuffer& buffer,
                                     bool byName, bool snapshotData, bool barData, bool hasSourceType,
                                     BondMarket bondType);

}  // namespace BacktestPlugin
}  // namespace krv
