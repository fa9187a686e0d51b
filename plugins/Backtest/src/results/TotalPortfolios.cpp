/*
 * Keeps an account's current portfolio figures as a single row that setInt and setDouble overwrite
 * by column index. The constructor derives the columns from the account's layout and prepares
 * one-row vectors, a dictionary when isDict is set, and an empty daily table. The daily row shares
 * its leading vectors with the real-time row, so a write to one of those through either route is
 * seen in both. The dictionary holds separate values and has to be written on its own.
 */
#include "results/TotalPortfolios.h"

#include "core/AccountPolicy.h"
#include "krv/exceptions.h"
#include "krv/scalar.h"
#include "krv/util.h"
#include "util/Schema.h"
#include "util/TableHelpers.h"

namespace krv {
namespace BacktestPlugin {

PortfoliosData::PortfoliosData(Strategy strategy, const BacktestConfig& config) : isDict(config.createdByBacktester) {
    const AccountPolicy::PortfolioLayout layout = accountPolicy(strategy, config.isMultiAssetAccount).portfolioLayout();
    // Nothing is prepared in this case, so checkTarget rejects every index that setInt or
    // setDouble is given.
    if (layout.columns == nullptr) return;  // the account keeps no portfolio rows
    totalEquityCol = layout.totalEquityCol;
    if (layout.bottomNetValue) bottomNetValueCol = layout.bottomNetValueCol;
    colNames = layout.columns->names;
    colTypes = layout.columns->types;
    if (layout.bottomNetValue && config.hasInitialPosition) {
        colNames.emplace_back("bottomNetValue");
        colTypes.push_back(DT_DOUBLE);
    }
    const size_t count = colNames.size();
    if (isDict) {
        resultDict = Util::createDictionary(DT_STRING, nullptr, DT_ANY, nullptr, true, 0, 0);
        dictValues.resize(count);
        for (size_t i = 0; i < count; ++i) {
            ConstantSP key = new String(colNames[i]);
            resultDict->set(key, getDefaultValue(colTypes[i]));
            // The stored value is kept by index, so later writes skip the lookup by name.
            dictValues[i] = resultDict->get(key);
        }
    }
    rowCols.resize(count);
    for (size_t i = 0; i < count; ++i) {
        rowCols[i] = Util::createVector(colTypes[i], 1, 1);
        rowCols[i]->setReadOnly(true);  // written through setInt/setDouble only, never appended to
    }
    if (layout.tablePerAccount)
        for (int kind : {STOCK, FUTURES_ACCOUNT, OPTION_ACCOUNT, BOND})
            accountTables[kind] = Util::createTable(colNames, colTypes, 0, 0);
    // This copies the handles, not the vectors. The benchmark columns added below belong to the
    // daily row alone: with 20 base columns, indexes 20 and 21 are accepted only when isRealTime
    // is false.
    dailyRowCols = rowCols;
    std::vector<std::string> dailyNames = colNames;
    std::vector<DATA_TYPE> dailyTypes = colTypes;
    if (!config.benchmark.empty() && !config.isMultiAssetAccount) {
        for (const char* name : {"benchmarkClosePrice", "benchmarkNetValue"}) {
            dailyRowCols.push_back(Util::createVector(DT_DOUBLE, 1, 1));
            dailyNames.emplace_back(name);
            dailyTypes.push_back(DT_DOUBLE);
        }
    }
    dailyTable = Util::createTable(dailyNames, dailyTypes, 0, 0);
}

// A value that has become read-only is replaced by a fresh one instead of being changed. `value`
// refers to the slot in dictValues, so the cached handle and the dictionary entry move to the new
// object together.
const ConstantSP& PortfoliosData::writableDictValue(int index) {
    ConstantSP& value = dictValues[index];
    if (value->isReadOnly()) {
        value = getDefaultValue(colTypes[index]);
        resultDict->set(new String(colNames[index]), value);
    }
    return value;
}

void PortfoliosData::checkTarget(const char* operation, int index, bool isRealTime, bool dict) const {
    // For the daily row `dict` is ignored. The missing dictionary is tested before the index, so
    // that case gets its own message instead of a complaint about the column.
    const size_t count = !isRealTime ? dailyRowCols.size() : dict ? dictValues.size() : rowCols.size();
    if (isRealTime && dict && resultDict.isNull())
        throw RuntimeException(std::string("[PLUGIN::BACKTEST] ") + operation +
                               ": the portfolio result has no dictionary form.");
    // The negative test comes first because the cast would turn -1 into a huge unsigned number.
    if (index < 0 || static_cast<size_t>(index) >= count)
        throw RuntimeException(std::string("[PLUGIN::BACKTEST] ") + operation + ": no portfolio column " +
                               std::to_string(index) + ".");
}

void PortfoliosData::setInt(int index, int value, bool isRealTime, bool dict) {
    checkTarget("setInt", index, isRealTime, dict);
    if (!isRealTime)
        dailyRowCols[index]->setInt(0, value);
    else if (!dict)
        rowCols[index]->setInt(0, value);
    else
        writableDictValue(index)->setInt(value);
}

void PortfoliosData::setDouble(int index, double value, bool isRealTime, bool dict) {
    checkTarget("setDouble", index, isRealTime, dict);
    if (!isRealTime)
        dailyRowCols[index]->setDouble(0, value);
    else if (!dict)
        rowCols[index]->setDouble(0, value);
    else
        writableDictValue(index)->setDouble(value);
}

ConstantSP PortfoliosData::getRealTimeResult() {
    // The dictionary is handed out itself, so later writes to its values show in a result a caller
    // still holds.
    if (isDict) return resultDict;
    TableSP table = Util::createTable(colNames, rowCols);
    // The vectors are the day's row too: appending to this table must not reach the daily table.
    table->setReadOnly(true);
    return table;
}

}  // namespace BacktestPlugin
}  // namespace krv
