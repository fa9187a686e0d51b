/*
 * Turns an engine's status, position rows and daily trading statistics into dictionaries, tables
 * and column vectors. The two builders take column names and types from a layout at construction
 * and prepare result objects then; later writes go by position, so the order in which forEachField
 * and forEachGroup visit a row has to match the column order. Answers with many rows pass through
 * createMultiRes, appendToMultiRes and getMultiRes in turn. For bulk position rows, beginRows,
 * stageRow and flushRows gather values field by field and then append them a column at a time.
 */
#include "results/StatusResults.h"

#include <algorithm>
#include <limits>

#include "core/AccountPolicy.h"
#include "core/SymbolRules.h"
#include "jit/JitBridge.h"
#include "krv/exceptions.h"
#include "krv/scalar.h"
#include "krv/util.h"
#include "util/Schema.h"
#include "util/TableHelpers.h"

namespace krv {
namespace BacktestPlugin {

namespace {

// Indexes into statusValues. The type list in the default constructor and the names in
// getStatusTable follow the same order, so a new cell has to be added in all three places.
enum StatusCell : int { NAME = 0, USER = 1, STATUS = 2, LAST_ERROR = 3, INDICATORS = 4, SNAPSHOT_TIME = 5 };

DictionarySP newDict() { return Util::createDictionary(DT_STRING, nullptr, DT_ANY, nullptr, true, 0, 0); }

// `rows` is the starting size and `capacity` the room: 1 and 1 make the one-row table whose values
// are overwritten, 0 and 24 an empty table that rows are appended to.
TableSP emptyTableOf(const std::vector<std::string>& names, const std::vector<DATA_TYPE>& types, INDEX rows,
                     INDEX capacity) {
    return Util::createTable(names, types, rows, capacity);
}

// One column vector per type, empty with room for `capacity` rows.
std::vector<ConstantSP> emptyColumns(const std::vector<DATA_TYPE>& types, int capacity) {
    std::vector<ConstantSP> cols;
    cols.reserve(types.size());
    for (DATA_TYPE type : types) cols.push_back(Util::createVector(type, 0, capacity));
    return cols;
}

// The cast is unchecked: `cols` has to hold vectors, as emptyColumns makes them, and `i` has to be
// a valid index.
inline Vector& col(std::vector<ConstantSP>& cols, size_t i) { return *static_cast<Vector*>(cols[i].get()); }
inline void appendLong(Vector& v, long long x) { v.appendLong(&x, 1); }
inline void appendInt(Vector& v, int x) { v.appendInt(&x, 1); }
inline void appendDouble(Vector& v, double x) { v.appendDouble(&x, 1); }
inline void appendString(Vector& v, const std::string& x) { v.appendString(&x, 1); }

// A zero volume gives an average of 0 instead of a division by zero; a value of 1050 over a volume
// of 100 gives 10.5.
inline double averagePrice(double value, long long volume) { return volume == 0 ? 0 : value / volume; }

}  // namespace

// Any code besides STATUS_OK and STATUS_FATAL reads as END, in line with updateStatus, which
// treats every code but STATUS_OK as ended.
const char* statusText(int status) {
    switch (status) {
        case STATUS_OK: return "OK";
        case STATUS_FATAL: return "FATAL";
        default: return "END";
    }
}

// ---- status ---------------------------------------------------------------------------------

BacktestStatusData::BacktestStatusData() {
    for (DATA_TYPE type : {DT_STRING, DT_STRING, DT_STRING, DT_STRING, DT_LONG, DT_TIMESTAMP})
        statusValues.push_back(getDefaultValue(type));
}

// Delegating first creates the cells, which the setters in the body then write by index.
BacktestStatusData::BacktestStatusData(Heap* heap, const std::string& name) : BacktestStatusData() {
    user = getSessionUser(heap);
    statusValues[NAME]->setString(name);
    statusValues[USER]->setString(user);
    statusValues[INDICATORS]->setLong(numIndicators);
    updateStatus(STATUS_OK);
}

// A fatal status ends the run as well. The flag and the text cell are set together here so that
// they can't disagree.
void BacktestStatusData::updateStatus(int status) {
    isEnded = status != STATUS_OK;
    statusValues[STATUS]->setString(statusText(status));
}

// The message is kept twice, as the table's cell and as the plain field; writing just one of them
// would let the two drift apart.
void BacktestStatusData::updateLastErrMsg(const std::string& msg) {
    statusValues[LAST_ERROR]->setString(msg);
    lastErrMsg = msg;
}

TableSP BacktestStatusData::getStatusTable() {
    static const std::vector<std::string> names = {"name",       "user",          "status",
                                                   "lastErrMsg", "numIndicators", "snapshotTimestamp"};
    // The indicator count and the snapshot time live in plain fields that can change without their
    // cells, so both cells are refreshed before the copy. The other cells are kept current by
    // their own setters.
    statusValues[INDICATORS]->setLong(numIndicators);
    statusValues[SNAPSHOT_TIME]->setLong(snapshotTimestamp);
    // The table's columns hold copies of the cells, one row each.
    std::vector<ConstantSP> columns;
    columns.reserve(statusValues.size());
    for (const ConstantSP& cell : statusValues) {
        VectorSP column = Util::createVector(cell->getType(), 1);
        column->set(0, cell);
        columns.push_back(column);
    }
    return Util::createTable(names, columns);
}

// ---- one value of a prepared result row ------------------------------------------------------

template <>
void setConstantObj<long long>(const ConstantSP& target, const long long& value, bool isScalar) {
    // T is deduced from the argument, so a caller has to pass exactly a long long, a double or a
    // std::string. An int would pick the general template, which is declared without a body.
    if (isScalar)
        target->setLong(value);
    else
        target->setLong(0, value);
}

template <>
void setConstantObj<double>(const ConstantSP& target, const double& value, bool isScalar) {
    if (isScalar)
        target->setDouble(value);
    else
        target->setDouble(0, value);
}

template <>
void setConstantObj<std::string>(const ConstantSP& target, const std::string& value, bool isScalar) {
    if (isScalar)
        target->setString(value);
    else
        target->setString(0, value);
}

// ---- position rows --------------------------------------------------------------------------

PosResData::PosResData(bool dict, const std::string& sym, long long lastDayLong, long long lastDayShort,
                       long long longPos, double longAvg, long long shortPos, double shortAvg, long long buyVolume,
                       double buyValue, long long sellVolume, double sellValue)
    : isDict(dict),
      symbol(sym),
      lastDayLongPosition(lastDayLong),
      lastDayShortPosition(lastDayShort),
      longPosition(longPos),
      longPositionAvgPrice(longAvg),
      shortPosition(shortPos),
      shortPositionAvgPrice(shortAvg),
      todayBuyVolume(buyVolume),
      todayBuyValue(buyValue),
      todaySellVolume(sellVolume),
      todaySellValue(sellValue) {}

// The bond form, told apart from the long/short form by its 18 arguments against 12. The long
// position and its average price serve both forms; fields that belong to the other form keep their
// zero defaults.
PosResData::PosResData(bool dict, const std::string& sym, long long bondLastDayLong, long long longPos,
                       double longAvg, long long bondBuyVolume, double bondBuyValue, double total, double accrued,
                       double fullPrice, double last, double yld, double income, double floating, double realized,
                       double dur, double conv, double dv01)
    : isDict(dict),
      symbol(sym),
      bondLastDayLongPosition(bondLastDayLong),
      longPosition(longPos),
      longPositionAvgPrice(longAvg),
      bondTodayBuyVolume(bondBuyVolume),
      bondTodayBuyValue(bondBuyValue),
      totalValue(total),
      accruedInterest(accrued),
      fullBondPrice(fullPrice),
      lastPrice(last),
      yield(yld),
      interestIncome(income),
      floatingProfit(floating),
      realizedProfit(realized),
      duration(dur),
      convexity(conv),
      DV01(dv01) {}

namespace {

// The fields of a row after its symbol, in column order, to a writer w(long long) / w(double).
template <class W>
void forEachField(const PosResData& row, bool isBond, W&& w) {
    // The long/short form passes 10 fields and the bond form 16, which is what MAX_STAGED_FIELDS
    // has to cover. The comma operator runs the calls left to right, and the writers rely on that
    // because they advance a column counter on each call.
    if (!isBond) {
        w(row.lastDayLongPosition), w(row.lastDayShortPosition), w(row.longPosition), w(row.longPositionAvgPrice);
        w(row.shortPosition), w(row.shortPositionAvgPrice), w(row.todayBuyVolume), w(row.todayBuyValue);
        w(row.todaySellVolume), w(row.todaySellValue);
        return;
    }
    w(row.bondLastDayLongPosition), w(row.longPosition), w(row.longPositionAvgPrice), w(row.bondTodayBuyVolume);
    w(row.bondTodayBuyValue), w(row.totalValue), w(row.accruedInterest), w(row.fullBondPrice), w(row.lastPrice);
    w(row.yield), w(row.interestIncome), w(row.floatingProfit), w(row.realizedProfit), w(row.duration);
    w(row.convexity), w(row.DV01);
}

}  // namespace

PositionResult::PositionResult(const BacktestConfig& config)
    : isMultiAssetAccount(config.isMultiAssetAccount), strategy_(config.strategy) {
    const AccountPolicy::PositionLayout layout = accountPolicy(config).positionLayout();
    names_ = layout.positions->names;
    types_ = layout.positions->types;
    // The account type goes last, after the row's own fields. getSingleRes, appendToMultiRes and
    // flushRows write it at that place.
    if (isMultiAssetAccount) {
        accountType = getAccountString(strategy_, false, false);
        names_.emplace_back("assetType");
        types_.push_back(DT_STRING);
    }
    const NameTypeList& daily = *layout.dailyPositions;
    dailyPositionTable = emptyTableOf(daily.names, daily.types, 0, 0);
    // Without position tables the constructor stops here, leaving the prepared objects null;
    // requireResultForm recognises such an account by the null singleDict. The daily table is
    // created before this point and exists either way.
    if (!layout.positionTables) return;
    emptyTable = emptyTableOf(names_, types_, 0, 1);
    emptyDict = newDict();
    singleDict = newDict();
    for (size_t i = 0; i < names_.size(); ++i) setPositionDictHelper(singleDict, names_[i], types_[i]);
    singleTable = emptyTableOf(names_, types_, 1, 1);
    // Keeps a handle to each column and each dictionary value, so that a query writes by index and
    // needs no lookup by name.
    for (size_t i = 0; i < names_.size(); ++i) {
        singleTableCols.push_back(singleTable->getColumn(static_cast<INDEX>(i)));
        singleDictValues.push_back(singleDict->get(new String(names_[i])));
    }
    multiTable = emptyTableOf(names_, types_, 0, 24);
}

void PositionResult::requireResultForm(const char* operation) const {
    if (singleDict.isNull())
        throw RuntimeException(std::string("[PLUGIN::BACKTEST] ") + operation +
                               " is not available for a securities credit account.");
}

// Hands out the shared object itself: a caller that added rows or keys to it would change later
// empty answers.
ConstantSP PositionResult::getEmptyRes(bool isDict) const {
    requireResultForm("getEmptyRes");
    if (isDict) return emptyDict;
    return emptyTable;
}

ConstantSP PositionResult::getSingleRes(const PosResData& row, bool isBond) {
    requireResultForm("getSingleRes");
    // row.isDict picks both the target objects and the way to write them: dictionary values are
    // scalars, table columns are vectors whose element 0 is set.
    std::vector<ConstantSP>& targets = row.isDict ? singleDictValues : singleTableCols;
    const bool scalar = row.isDict;
    setConstantObj(targets[0], row.symbol, scalar);
    size_t next = 1;
    forEachField(row, isBond, [&](auto value) { setConstantObj(targets[next++], value, scalar); });
    // After the fields, `next` stands at the column behind the last one, 11 for the long/short
    // form and 17 for the bond form, which is the place of assetType.
    if (isMultiAssetAccount) setConstantObj(targets[next], accountType, scalar);
    if (row.isDict) return singleDict;
    return singleTable;
}

// These columns have no date column, so rows for them are appended with a negative tradeDate.
std::vector<ConstantSP> PositionResult::createMultiRes(int capacity, bool) const {
    requireResultForm("createMultiRes");
    return emptyColumns(types_, capacity);
}

void PositionResult::appendToMultiRes(std::vector<ConstantSP>& cols, const PosResData& row, bool isBond,
                                      int tradeDate) const {
    // A row is dropped when it holds nothing now and held nothing at the previous day's end. A
    // symbol with 500 long yesterday and 0 now is still reported. stageRow repeats this test, and
    // the two have to stay alike for both paths to give the same rows.
    if (isBond ? row.bondLastDayLongPosition == 0 && row.longPosition == 0
               : row.longPosition == 0 && row.shortPosition == 0 && row.lastDayLongPosition == 0 &&
                     row.lastDayShortPosition == 0)
        return;
    appendString(col(cols, 0), row.symbol);
    size_t next = 1;
    // Dated rows carry the date right after the symbol and leave out the account type; undated
    // rows do the opposite. The columns passed in must have the matching layout.
    if (tradeDate >= 0) appendInt(col(cols, next++), tradeDate);
    forEachField(row, isBond, [&](auto value) {
        // The field's C++ type selects the typed append at compile time, so changing a field's
        // type in PosResData also changes which append its column gets.
        if constexpr (std::is_same<decltype(value), long long>::value)
            appendLong(col(cols, next++), value);
        else
            appendDouble(col(cols, next++), value);
    });
    if (tradeDate < 0 && isMultiAssetAccount) appendString(col(cols, next), accountType);
}

// Only the count is reset. Old values stay in the stores and are overwritten before the count
// covers them again.
void PositionResult::beginRows() { staged_ = 0; }

void PositionResult::stageRow(const PosResData& row, bool isBond) {
    if (isBond ? row.bondLastDayLongPosition == 0 && row.longPosition == 0
               : row.longPosition == 0 && row.shortPosition == 0 && row.lastDayLongPosition == 0 &&
                     row.lastDayShortPosition == 0)
        return;
    const size_t r = staged_;
    // Stores grow from 0 to 64 rows, then to 128, 256 and so on. They are all resized together, so
    // checking the symbols' size is enough for every field.
    if (r == stagedSymbols_.size()) {
        // Every field's store grows with the symbols', so a row is written by
        // index: a push_back per field was most of a staged row's
        // instructions (callgrind, bench/backtest/bench_jit_backtest.py).
        const size_t capacity = std::max<size_t>(64, 2 * r);
        stagedSymbols_.resize(capacity);
        stagedLongs_.resize(MAX_STAGED_FIELDS);
        stagedDoubles_.resize(MAX_STAGED_FIELDS);
        for (auto& values : stagedLongs_) values.resize(capacity);
        for (auto& values : stagedDoubles_) values.resize(capacity);
    }
    // A view, not a copy: copying the symbol was a tenth of the stock day
    // end's pass over its positions (bench/backtest/bench_jit_backtest.py).
    stagedSymbols_[r] = row.symbol;
    size_t field = 0;
    forEachField(row, isBond, [&](auto value) {
        if constexpr (std::is_same<decltype(value), long long>::value)
            stagedLongs_[field][r] = value;
        else
            stagedDoubles_[field][r] = value;
        ++field;
    });
    // The count moves last, so a row whose writing was cut short by an exception isn't counted.
    staged_ = r + 1;
}

void PositionResult::flushRows(std::vector<ConstantSP>& cols, bool isBond, int tradeDate) {
    const int n = static_cast<int>(staged_);
    // Reset before the appends: if one of them throws, the rows aren't flushed a second time by
    // the next call.
    staged_ = 0;
    if (n == 0) return;
    col(cols, 0).appendString(stagedSymbols_.data(), n);
    size_t next = 1;
    if (tradeDate >= 0) {
        stagedDates_.assign(static_cast<size_t>(n), tradeDate);
        col(cols, next++).appendInt(stagedDates_.data(), n);
    }
    // `field` counts the row's fields from 0 as stageRow did, while `next` counts output columns,
    // which are shifted by the symbol and, for dated rows, by the date.
    size_t field = 0;
    const std::string none;
    // forEachField needs a row to visit, but the lambda uses only each value's type. `none` is a
    // named string because the row keeps a reference to it.
    const PosResData layout(false, none, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0);  // the field types only
    forEachField(layout, isBond, [&](auto value) {
        Vector& target = col(cols, next++);
        if constexpr (std::is_same<decltype(value), long long>::value)
            target.appendLong(stagedLongs_[field].data(), n);
        else
            target.appendDouble(stagedDoubles_[field].data(), n);
        ++field;
    });
    if (tradeDate < 0 && isMultiAssetAccount) {
        Vector& accounts = col(cols, next);
        for (int k = 0; k < n; ++k) appendString(accounts, accountType);
    }
}

namespace {

// Weekdays among the days up to `date` (a DATE) counted from a Monday long
// ago: the difference of two is the weekdays in between. 1970-01-01 is a
// Thursday.
long long weekdaysThrough(int date) {
    // Adding 3 makes Monday 1969-12-29 day 0, so the remainder by 7 is the weekday, with Monday as
    // 0.
    const long long fromMonday = static_cast<long long>(date) + 3;
    long long weeks = fromMonday / 7;
    long long rest = fromMonday % 7;
    // C++ division rounds toward zero. For dates before that Monday the remainder is moved into 0
    // to 6 and the week count lowered: date -4, a Sunday, gives week -1 and remainder 6, so the
    // result is 0.
    if (rest < 0) {
        rest += 7;
        --weeks;
    }
    // Saturday and Sunday add nothing beyond Friday's 5. Date 1 (Friday) and dates 2 and 3 all
    // give 5, and date 4, the next Monday, gives 6.
    return 5 * weeks + std::min<long long>(rest + 1, 5);
}

}  // namespace

void PositionResult::reserveComingDays(const TableSP& table, INDEX dayRows, int tradeDate, int endDate) {
    // Growing by a copy at each doubling was 5% of a daily-bar JIT run, page
    // faults of the new blocks included (perf, bench/backtest/bench_jit_backtest.py).
    constexpr long long MAX_DAYS_AHEAD = 261;
    if (dayRows <= 0 || table.isNull() || table->getTableType() != BASICTBL || tradeDate > endDate) return;
    // Subtracting the count through the day before includes tradeDate itself. From Monday, date 4,
    // to Friday, date 8, this is 10 - 5 = 5 days.
    const long long days = std::min(weekdaysThrough(endDate) - weekdaysThrough(tradeDate - 1), MAX_DAYS_AHEAD);
    if (days <= 0) return;
    for (INDEX c = 0; c < table->columns(); ++c) {
        ConstantSP column = table->getColumn(c);
        if (column.isNull() || !column->isVector()) continue;
        auto& vector = static_cast<Vector&>(*column);
        const long long size = vector.size();
        // An empty text column waits for its first rows: its texts' room
        // is then made from theirs.
        if (size == 0 && vector.getCategory() == LITERAL) continue;
        // Each column is judged by its own capacity, so a column that still has room for the day
        // is left alone.
        if (size + dayRows <= vector.capacity()) continue;
        // A quarter more than today's rows, as holdings tend to grow after
        // the first days; geometric at least, should the days bring more.
        const long long wanted = std::max(size + (dayRows + dayRows / 4) * days, 2LL * vector.capacity());
        vector.reserve(static_cast<INDEX>(std::min<long long>(wanted, std::numeric_limits<INDEX>::max())));
    }
}

TableSP PositionResult::getMultiRes(std::vector<ConstantSP>& cols) {
    requireResultForm("getMultiRes");
    // Without the clear, the rows of the previous query would stay in front of the new ones.
    multiTable->clear();
    appendTableCols(multiTable, cols);
    return multiTable;
}

// ---- trading statistics --------------------------------------------------------------------

IntradayPosStat::IntradayPosStat(const BacktestConfig& config) : isMultiAssetAccount(config.isMultiAssetAccount) {
    colNames = tradingStatisticsCols().names;
    colTypes = tradingStatisticsCols().types;
    if (isMultiAssetAccount) {
        accountType = getAccountString(config.strategy, false, false);
        // Here the account type is the second column, right after the symbol, unlike in position
        // rows, where it comes last. getSingleRes and appendToMultiRes both write it there.
        colNames.insert(colNames.begin() + 1, "assetType");
        colTypes.insert(colTypes.begin() + 1, DT_STRING);
    }
    emptyDict = newDict();
    singleDict = newDict();
    for (size_t i = 0; i < colNames.size(); ++i) {
        setPositionDictHelper(singleDict, colNames[i], colTypes[i]);
        singleDictValues.push_back(singleDict->get(new String(colNames[i])));
    }
    multiTable = emptyTableOf(colNames, colTypes, 0, 24);
    dailyStatisticsTable = emptyTableOf(colNames, colTypes, 0, 0);
}

namespace {

template <class W>
void forEachGroup(const IntradayPosStatData& row, W&& w) {
    // The order of the four groups is the column order: opening buys, opening sells, closing
    // sells, closing buys. Each group fills three columns, as the callers derive the average from
    // the volume and the value.
    w(row.buyOpenVolume, row.buyOpenValue);
    w(row.sellOpenVolume, row.sellOpenValue);
    w(row.sellCloseVolume, row.sellCloseValue);
    w(row.buyCloseVolume, row.buyCloseValue);
}

}  // namespace

ConstantSP IntradayPosStat::getSingleRes(const IntradayPosStatData& row) {
    std::vector<ConstantSP>& v = singleDictValues;
    size_t next = 0;
    // singleDictValues is in the order of colNames, so one running index walks the symbol, the
    // optional account type, the date and the four groups.
    v[next++]->setString(row.symbol);
    if (isMultiAssetAccount) v[next++]->setString(accountType);
    v[next++]->setInt(row.tradeDate);
    forEachGroup(row, [&](long long volume, double value) {
        v[next++]->setLong(volume);
        v[next++]->setDouble(value);
        v[next++]->setDouble(averagePrice(value, volume));
    });
    return singleDict;
}

std::vector<ConstantSP> IntradayPosStat::createMultiRes(int capacity) const { return emptyColumns(colTypes, capacity); }

void IntradayPosStat::appendToMultiRes(std::vector<ConstantSP>& cols, const IntradayPosStatData& row) const {
    // A symbol that traded in none of the four groups gets no row; volume in a single group is
    // enough to keep it.
    if (row.buyOpenVolume == 0 && row.sellOpenVolume == 0 && row.sellCloseVolume == 0 && row.buyCloseVolume == 0)
        return;
    size_t next = 0;
    appendString(col(cols, next++), row.symbol);
    if (isMultiAssetAccount) appendString(col(cols, next++), accountType);
    appendInt(col(cols, next++), row.tradeDate);
    forEachGroup(row, [&](long long volume, double value) {
        appendLong(col(cols, next++), volume);
        appendDouble(col(cols, next++), value);
        appendDouble(col(cols, next++), averagePrice(value, volume));
    });
}

TableSP IntradayPosStat::getMultiRes(std::vector<ConstantSP>& cols) {
    multiTable->clear();
    appendTableCols(multiTable, cols);
    return multiTable;
}

// ---- a position row as JIT figures ---------------------------------------------------------

void setJITPositionFigures(Vortan::JITKalvInstance& instance, const PosResData* row) {
    // The zeros go to the same attributes with the same types as the real figures below, so the
    // instance has one layout whether or not there is a position.
    if (row == nullptr) {
        for (int i : {1, 2, 3, 5, 7, 9}) setJITLong(instance, i, 0);
        for (int i : {4, 6, 8, 10}) setJITDouble(instance, i, 0);
        return;
    }
    // Attribute numbers follow the order of the long/short fields in forEachField, counted from 1.
    // Moving a field means changing both its number here and the matching list of zeros above.
    setJITLong(instance, 1, row->lastDayLongPosition);
    setJITLong(instance, 2, row->lastDayShortPosition);
    setJITLong(instance, 3, row->longPosition);
    setJITDouble(instance, 4, row->longPositionAvgPrice);
    setJITLong(instance, 5, row->shortPosition);
    setJITDouble(instance, 6, row->shortPositionAvgPrice);
    setJITLong(instance, 7, row->todayBuyVolume);
    setJITDouble(instance, 8, row->todayBuyValue);
    setJITLong(instance, 9, row->todaySellVolume);
    setJITDouble(instance, 10, row->todaySellValue);
}

}  // namespace BacktestPlugin
}  // namespace krv
