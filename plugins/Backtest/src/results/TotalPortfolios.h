// An engine's total portfolio figures: the live row of real-time queries, the
// day's row appended to the daily table at each settlement.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "core/Config.h"
#include "core/EngineRecords.h"
#include "krv/dictionary.h"
#include "krv/table.h"

namespace krv {
namespace BacktestPlugin {

class PortfoliosData {
public:
    PortfoliosData(Strategy strategy, const BacktestConfig& config);

    void setInt(int index, int value, bool isRealTime, bool isDict);
    void setDouble(int index, double value, bool isRealTime, bool isDict);
    // The live row: the dictionary, or a one-row table over the live row's
    // vectors, handed out read-only since they are also the day's row.
    ConstantSP getRealTimeResult();

    std::vector<ConstantSP> dictValues;
    std::vector<ConstantSP> rowCols;
    std::vector<ConstantSP> dailyRowCols;
    TableSP dailyTable;
    std::map<int, TableSP> accountTables;
    std::map<Strategy, MultiPortfoliosData> accountFigures;
    int bottomNetValueCol = 0;
    int totalEquityCol = 0;
    bool isDict = false;
    std::vector<std::string> colNames;
    std::vector<DATA_TYPE> colTypes;
    DictionarySP resultDict;

private:
    // Refuses a column or a form that this builder was not made with.
    void checkTarget(const char* operation, int index, bool isRealTime, bool dict) const;
    // The dictionary's value object of column `index`, replaced first when it may not be written in place.
    const ConstantSP& writableDictValue(int index);
};

}  // namespace BacktestPlugin
}  // namespace krv
