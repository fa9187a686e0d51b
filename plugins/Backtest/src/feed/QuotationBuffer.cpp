/*
 * Holds what an engine expects of a quotation table: it selects the column names and types, checks
 * appended tables against them, and picks out the symbol, time and trading-day columns. The
 * setters choose a column list by data type, and some by market or jit as well, and store it
 * through setSchema, which must happen before a table is checked. checkQuotationValid then
 * compares a table by name or by position and can hand its rows to checkQuotationRows. Its by-name
 * path fills nameToIdx, which parseQuotationColMap reads when called with byName, so the check has
 * to run first on the same table.
 */
#include "feed/QuotationBuffer.h"

#include <algorithm>

#include "core/AccountPolicy.h"
#include "core/Config.h"
#include "core/EngineRecords.h"
#include "core/SymbolRules.h"
#include "krv/exceptions.h"
#include "krv/util.h"
#include "util/Schema.h"

namespace krv {
namespace BacktestPlugin {

namespace {

[[noreturn]] void fail(const std::string& message) { throw RuntimeException("[PLUGIN::BACKTEST] " + message); }

std::string typeName(DATA_TYPE type) { return Util::getDataTypeString(type); }

// A snapshot schema, with the five frequency fields when callbacks come by frequency.
void setSnapshotSchema(QuotationBuffer& buffer, const NameTypeList& table, const SnapshotMode& mode) {
    // Names and types are copied because the frequency fields may be added to them, while the list
    // passed in has to stay unchanged.
    std::vector<std::string> names = table.names;
    std::vector<DATA_TYPE> types = table.types;
    addCallbackForFrequencyFields(mode.callbackForSnapshot, names, types);
    buffer.setSchema(names, types, false);
}

// The table column found for an expected column accepts its type: equal, or a
// SYMBOL column where the schema (which holds no SYMBOL) says STRING.
bool typeAccepted(DATA_TYPE expected, DATA_TYPE found) {
    // Numeric types are not widened: an INT column where the schema says LONG is refused.
    return found == expected || (expected == DT_STRING && found == DT_SYMBOL);
}

}  // namespace

void QuotationBuffer::setSchema(const std::vector<std::string>& schemaNames, const std::vector<DATA_TYPE>& schemaTypes,
                                bool oldLayout) {
    colNum = static_cast<int>(schemaNames.size());
    // Types are appended while names are replaced, so a second call on the same buffer would leave
    // the first schema's types in front, paired with the wrong names.
    for (DATA_TYPE t : schemaTypes) types.push_back(t == DT_SYMBOL ? DT_STRING : t);
    names = schemaNames;
    isOldLayout = oldLayout;
}

void QuotationBuffer::setStockSchema(const BacktestConfig& config, const SnapshotMode& mode) {
    // The engine's own copy of the configuration carries 1000 ms and the
    // no-frequency mark when none was configured.
    const bool hasFrequency = config.frequency > 0 && !config.stockEngineFlag;
    switch (config.dataType) {
        case DATA_TICK_FREQUENCY:
            // A frequency of 1000 with stockEngineFlag set counts as not configured and ends here,
            // just as 0 does; 500 with the flag clear passes.
            if (!hasFrequency) fail("Invalid mode of data type 5, frequency should be set.");
            setSchema(stockTickIntSourceCols().names, stockTickIntSourceCols().types, false);
            return;
        case DATA_TICK_SNAPSHOT:
            if (hasFrequency) fail("Invalid mode of data type 6, frequency shouldn't be set.");
            setSchema(stockTickSnapshotCols().names, stockTickSnapshotCols().types, false);
            return;
        case DATA_MINUTE_BAR:
        case DATA_DAY_BAR: setSchema(stockBarBufferCols().names, stockBarBufferCols().types, false); return;
        default:
            setSnapshotSchema(
                *this, config.dataType == DATA_SNAPSHOT ? stockSnapshotBufferCols() : stockSnapshotTradeBufferCols(),
                mode);
    }
}

void setStockQuotationBuffer(int dataType, const SnapshotMode& mode, QuotationBuffer& buffer) {
    // Every data type other than DATA_SNAPSHOT takes the bar columns here; unlike the futures and
    // option setters, this one refuses none.
    if (dataType == DATA_SNAPSHOT)
        setSnapshotSchema(buffer, stockSnapshotBufferCols(), mode);
    else
        buffer.setSchema(stockBarBufferCols().names, stockBarBufferCols().types, false);
}

void setFutureQuotationBuffer(int dataType, const SnapshotMode& mode, QuotationBuffer& buffer) {
    if (dataType == DATA_SNAPSHOT)
        setSnapshotSchema(buffer, futuresSnapshotBufferCols(), mode);
    else if (isBar(dataType))
        buffer.setSchema(futuresBarBufferCols().names, futuresBarBufferCols().types, false);
    else
        fail("Only support snapshot(1), minute(3) and day(4) data type on futures engine.");
}

void setOptionQuotationBuffer(int dataType, bool jit, const SnapshotMode& mode, QuotationBuffer& buffer) {
    if (dataType == DATA_SNAPSHOT) {
        setSnapshotSchema(buffer, jit ? optionSnapshotFullCols() : optionSnapshotBufferCols(), mode);
    } else if (isBar(dataType)) {
        const NameTypeList& bar = jit ? optionBarFullCols() : optionBarBufferCols();
        buffer.setSchema(bar.names, bar.types, false);
    } else {
        fail("Only support snapshot(1), minute(3) and day(4) data type on option engine.");
    }
}

void setBondQuotationBuffer(int dataType, QuotationBuffer& buffer, BondMarket bondType, bool currentLayout) {
    if (bondType == BondMarket::EXCHANGE && dataType == DATA_SNAPSHOT_TRADE) {
        // Despite its name, cfetsBondQuoteCols is the list used for the exchange market.
        buffer.setSchema(cfetsBondQuoteCols().names, cfetsBondQuoteCols().types, false);
    } else if (bondType == BondMarket::INTERBANK && dataType == DATA_SNAPSHOT_TRADE) {
        // currentLayout does not change the expected names or types; its negation is stored as
        // isOldLayout, which decides the column number shown in a type error.
        buffer.setSchema(xbondSnapshotCols().names, xbondSnapshotCols().types, !currentLayout);
    } else if (bondType == BondMarket::INTERBANK && isBar(dataType)) {
        buffer.setSchema(bondTradeCols().names, bondTradeCols().types, !currentLayout);
    } else {
        fail("Only support data type 2 for XSHG bond or 2, 3, 4 for CFETS bond.");
    }
}

void setMultiQuotationBuffer(int accountKind, int dataType, bool jit, const SnapshotMode& mode,
                             QuotationBuffer& buffer) {
    // Kinds outside STOCK to MULTI_ASSET take the option schema, and are sorted out before the
    // cast so that accountPolicy gets only kinds within that range.
    if (accountKind < STOCK || accountKind > MULTI_ASSET) {
        setOptionQuotationBuffer(dataType, jit, mode, buffer);
        return;
    }
    accountPolicy(static_cast<Strategy>(accountKind)).setMultiAssetQuotationBuffer(dataType, jit, mode, buffer);
}

void QuotationBuffer::checkQuotationValid(const TableSP& table, bool allowExtraColumns, bool byName, bool checkRows,
                                          bool noteNullFree) {
    // An engine whose kind set no schema for its data type has nothing to
    // check against; refuse the table before any row is read.
    nullFreeColumns_.clear();
    if (colNum <= 0 || static_cast<int>(names.size()) < colNum || static_cast<int>(types.size()) < colNum)
        fail("The quotation schema of the engine is not set.");
    const int n = table->columns();
    // The loop runs over the table's own column count, so a void column is refused even when it is
    // an extra one.
    for (int j = 0; j < n; ++j)
        if (table->getColumnType(j) == DT_VOID)
            fail("The column from quotation table with index " + std::to_string(j) + " can't be void type.");
    if (byName) {
        // emplace does not overwrite, so positions left from an earlier table would survive
        // without this clear. For the same reason the first of two columns with the same name
        // wins.
        nameToIdx.clear();
        for (int j = 0; j < n; ++j) nameToIdx.emplace(table->getColumnName(j), j);
        for (int k = 0; k < colNum; ++k) {
            auto it = nameToIdx.find(names[k]);
            if (it == nameToIdx.end()) fail("Can't get quotation column: " + names[k] + ".");
            if (!typeAccepted(types[k], table->getColumnType(it->second)))
                fail("Invalid data type of column " + names[k] + ", should be " + typeName(types[k]) + ".");
        }
        // The row check can be skipped, but nameToIdx is already filled by now for
        // parseQuotationColMap.
        if (!checkRows) return;
        std::vector<int>& positions = checkedPositions_;
        positions.resize(colNum);
        for (int k = 0; k < colNum; ++k) positions[k] = nameToIdx.at(names[k]);
        checkQuotationRows(table, names, types, positions, noteNullFree ? &nullFreeColumns_ : nullptr, lastTradingDay_);
        return;
    }
    // With colNum 10, a table of 12 columns passes only with allowExtraColumns, and one of 9 fails
    // either way.
    if (allowExtraColumns ? n < colNum : n != colNum)
        fail("Invalid quotation to append, should have " + std::to_string(colNum) + " columns.");
    for (int k = 0; k < colNum; ++k) {
        if (typeAccepted(types[k], table->getColumnType(k))) continue;
        // Only the number in the message is translated for the old layout; the type was compared
        // at position k.
        const int shown = isOldLayout ? oldQuotationColIdx().at(k) : k;
        fail("The column " + std::to_string(shown) + " " + names[k] + " has wrong data type, should be " +
             typeName(types[k]) + ".");
    }
    if (!checkRows) return;
    std::vector<int>& positions = checkedPositions_;
    positions.resize(colNum);
    // By position, schema column k is table column k; extra columns get no entry.
    for (int k = 0; k < colNum; ++k) positions[k] = k;
    checkQuotationRows(table, names, types, positions, noteNullFree ? &nullFreeColumns_ : nullptr, lastTradingDay_);
}

QuotationColMap parseQuotationColMap(const std::vector<ConstantSP>& columns, Strategy kind, QuotationBuffer& buffer,
                                     bool byName, bool snapshotData, bool barData, bool hasSourceType,
                                     BondMarket bondType) {
    const AccountRules& rules = accountRules(kind);
    // Snapshot data takes precedence over bar data, and other data has its time at position 2. The
    // trading day is looked for at position 3 only when the time is at 2.
    const int timePos = snapshotData ? rules.snapshotTimeColumnOf(bondType) : barData ? rules.barTimeColumn : 2;
    const bool withDay = timePos == 2 && rules.quotationsCarryTradingDay;
    int timeIdx = timePos;
    int dayIdx = withDay ? 3 : -1;
    const int lastNeeded = withDay ? 3 : timePos;
    if (byName) {
        // The positions are looked up through the schema's names, which must
        // reach the time and trading-day positions.
        if (buffer.names.empty()) fail("The quotation schema of the engine is not set.");
        if (static_cast<int>(buffer.names.size()) <= lastNeeded)
            fail("The quotation schema has no column " + std::to_string(lastNeeded) + ".");
        // The symbol column is taken as columns[0] below without a lookup, so a by-name table must
        // have it first.
        if (buffer.nameToIdx.at(buffer.names[0]) != 0) fail("Symbol column must be placed in column idx 0 now.");
        timeIdx = buffer.nameToIdx.at(buffer.names[timePos]);
        if (withDay) dayIdx = buffer.nameToIdx.at(buffer.names[3]);
        if (hasSourceType) {
            auto it = buffer.nameToIdx.find("sourceType");
            // Without a sourceType column the index keeps its earlier value, initially 3.
            if (it != buffer.nameToIdx.end()) buffer.sourceTypeIdx = it->second;
        }
    }
    const int columnCount = static_cast<int>(columns.size());
    // With time at 2 and trading day at 3 the table needs at least four columns; a dayIdx of -1
    // drops out of the maximum.
    if (columnCount <= std::max(timeIdx, dayIdx))
        fail("The quotation table has no column " + std::to_string(std::max(timeIdx, dayIdx)) + ".");
    QuotationColMap map;
    map.symbolCol = columns[0];
    map.timeCol = columns[timeIdx];
    if (dayIdx > 0) map.tradingDayCol = columns[dayIdx];
    return map;
}

}  // namespace BacktestPlugin
}  // namespace krv
