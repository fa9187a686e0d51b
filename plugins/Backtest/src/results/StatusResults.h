// An engine's position and trading statistics results, and the functions of
// its status record (StatusRecord.h).
//
// The builders own their result objects: a single-symbol query rewrites the
// values of one prepared row (a dictionary or a one-row table) and hands that
// object out, an all-symbols query refills one prepared table. A caller that
// keeps a result across queries copies it.
#pragma once

#include <atomic>
#include <string>
#include <string_view>
#include <vector>

#include "core/Config.h"
#include "core/StatusRecord.h"
#include "krv/dictionary.h"
#include "krv/jit/jit_instance.h"
#include "krv/table.h"
#include "krv/vector.h"

namespace krv {
namespace BacktestPlugin {

// Writes `value` into a scalar, or into element 0 of a vector.
template <class T>
void setConstantObj(const ConstantSP& target, const T& value, bool isScalar);
template <>
void setConstantObj<long long>(const ConstantSP& target, const long long& value, bool isScalar);
template <>
void setConstantObj<double>(const ConstantSP& target, const double& value, bool isScalar);
template <>
void setConstantObj<std::string>(const ConstantSP& target, const std::string& value, bool isScalar);

// One row of a position result: the long/short form or the bond form.
struct PosResData {
    PosResData(bool isDict, const std::string& symbol, long long lastDayLongPosition, long long lastDayShortPosition,
               long long longPosition, double longPositionAvgPrice, long long shortPosition,
               double shortPositionAvgPrice, long long todayBuyVolume, double todayBuyValue,
               long long todaySellVolume, double todaySellValue);
    PosResData(bool isDict, const std::string& symbol, long long bondLastDayLongPosition, long long longPosition,
               double longPositionAvgPrice, long long bondTodayBuyVolume, double bondTodayBuyValue,
               double totalValue, double accruedInterest, double fullBondPrice, double lastPrice, double yield,
               double interestIncome, double floatingProfit, double realizedProfit, double duration,
               double convexity, double DV01);

    bool isDict;
    const std::string& symbol;  // the caller's string, not copied
    long long lastDayLongPosition = 0;
    long long lastDayShortPosition = 0;
    long long bondLastDayLongPosition = 0;
    long long longPosition = 0;
    double longPositionAvgPrice = 0;
    long long shortPosition = 0;
    double shortPositionAvgPrice = 0;
    long long todayBuyVolume = 0;
    double todayBuyValue = 0;
    long long todaySellVolume = 0;
    double todaySellValue = 0;
    long long bondTodayBuyVolume = 0;
    double bondTodayBuyValue = 0;
    double totalValue = 0;
    double accruedInterest = 0;
    double fullBondPrice = 0;
    double lastPrice = 0;
    double yield = 0;
    double interestIncome = 0;
    double floatingProfit = 0;
    double realizedProfit = 0;
    double duration = 0;
    double convexity = 0;
    double DV01 = 0;
};

// The position instance's figures (attributes 1 to 10) from a position row,
// or zeros when the symbol holds no position.
void setJITPositionFigures(Vortan::JITKalvInstance& instance, const PosResData* row);

class PositionResult {
public:
    explicit PositionResult(const BacktestConfig& config);

    ConstantSP getEmptyRes(bool isDict) const;
    ConstantSP getSingleRes(const PosResData& row, bool isBond);
    std::vector<ConstantSP> createMultiRes(int capacity, bool isBond) const;
    // tradeDate is a DATE, or -1 for none.
    void appendToMultiRes(std::vector<ConstantSP>& cols, const PosResData& row, bool isBond, int tradeDate) const;
    // The same rows in bulk: stageRow keeps a row's values (the rows
    // appendToMultiRes would append) and flushRows hands every staged row to
    // the columns, one typed append per column; isBond and tradeDate are the
    // same for the rows of one flush. The staging storage is reused. The
    // symbol is kept by reference: the caller's string stays in place until
    // the flush.
    // beginRows drops what a failed pass left staged.
    void beginRows();
    void stageRow(const PosResData& row, bool isBond);
    void flushRows(std::vector<ConstantSP>& cols, bool isBond, int tradeDate);
    size_t stagedRows() const { return staged_; }
    // Before day `tradeDate` writes `dayRows` rows into `table` (a basic
    // table), room for as many rows on that day and each weekday after it
    // up to `endDate` (a year of them at most), made when the day's rows
    // would not fit: the daily table then grows once, not by a copy at
    // every doubling. An empty text column is left to a call after the
    // day's rows are in.
    static void reserveComingDays(const TableSP& table, INDEX dayRows, int tradeDate, int endDate);
    TableSP getMultiRes(std::vector<ConstantSP>& cols);

    bool isMultiAssetAccount = false;
    std::string accountType;
    std::vector<ConstantSP> singleTableCols;
    std::vector<ConstantSP> singleDictValues;
    TableSP emptyTable;
    DictionarySP emptyDict;
    TableSP singleTable;
    DictionarySP singleDict;
    TableSP multiTable;
    TableSP dailyPositionTable;

private:
    void requireResultForm(const char* operation) const;

    // Staged rows: `staged_` of them; a field's values in stagedLongs_ or
    // stagedDoubles_ at the field's position (the other one is unused). The
    // stores keep their size, the capacity for rows, from day to day.
    static constexpr size_t MAX_STAGED_FIELDS = 16;  // the bond form's
    size_t staged_ = 0;
    std::vector<std::string_view> stagedSymbols_;
    std::vector<std::vector<long long>> stagedLongs_;
    std::vector<std::vector<double>> stagedDoubles_;
    std::vector<int> stagedDates_;

    int strategy_;
    std::vector<std::string> names_;
    std::vector<DATA_TYPE> types_;
};

// One row of the daily trading statistics.
struct IntradayPosStatData {
    std::string symbol;
    int tradeDate = 0;
    long long buyOpenVolume = 0;
    double buyOpenValue = 0;
    long long sellOpenVolume = 0;
    double sellOpenValue = 0;
    long long sellCloseVolume = 0;
    double sellCloseValue = 0;
    long long buyCloseVolume = 0;
    double buyCloseValue = 0;
};

class IntradayPosStat {
public:
    explicit IntradayPosStat(const BacktestConfig& config);

    ConstantSP getSingleRes(const IntradayPosStatData& row);
    std::vector<ConstantSP> createMultiRes(int capacity) const;
    void appendToMultiRes(std::vector<ConstantSP>& cols, const IntradayPosStatData& row) const;
    TableSP getMultiRes(std::vector<ConstantSP>& cols);

    bool isMultiAssetAccount = false;
    std::string accountType;
    std::vector<std::string> colNames;
    std::vector<DATA_TYPE> colTypes;
    DictionarySP emptyDict;
    DictionarySP singleDict;
    std::vector<ConstantSP> singleDictValues;
    TableSP multiTable;
    TableSP dailyStatisticsTable;
};

}  // namespace BacktestPlugin
}  // namespace krv
