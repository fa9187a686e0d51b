// Quotation sources: an engine's view over the table the user has just
// appended. The table's columns are bound in the order of the engine's
// expected schema, then its extra columns; rows are read in blocks of at most
// 1024 by typed bulk reads, and four row cursors walk the bid and offer arrays.
//
// Which columns a source reads per block is data: one constant layout per
// source and schema (the positions read as INT, LONG, DOUBLE and STRING, the
// frequency fields, the first extra column) read by one block routine.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "MESUtil.h"
#include "core/Config.h"
#include "core/EngineRecords.h"
#include "feed/DataSource.h"
#include "feed/QuotationBuffer.h"

namespace krv {
namespace BacktestPlugin {

// The columns one block read takes, by schema position.
struct CachedColumnLayout {
    std::vector<int> ints;     // INT and DATE columns
    std::vector<int> longs;    // LONG and TIMESTAMP columns
    std::vector<int> doubles;  // DOUBLE columns
    std::vector<int> strings;  // STRING (or SYMBOL) columns
    int freqAt;                // position of the first frequency field, -1 when the schema has none
    int extraAt;               // first extra column when the frequency fields are absent
};

enum CachedLayoutId : int {
    LAYOUT_STOCK_TICK5,
    LAYOUT_STOCK_TICK6,
    LAYOUT_STOCK_SNAPSHOT1,
    LAYOUT_STOCK_SNAPSHOT2,
    LAYOUT_STOCK_BAR,
    LAYOUT_FUTURES_SNAPSHOT,
    LAYOUT_FUTURES_BAR,
    LAYOUT_OPTION_SNAPSHOT,
    LAYOUT_OPTION_SNAPSHOT_FULL,
    LAYOUT_OPTION_BAR,
    LAYOUT_OPTION_BAR_FULL,
    LAYOUT_XSHG_BOND_QUOTE,
    LAYOUT_CFETS_BOND_SNAPSHOT,
    LAYOUT_CFETS_BOND_TRADE,
    LAYOUT_MULTI_SNAPSHOT,
    LAYOUT_MULTI_BAR,
    LAYOUT_INDICATOR,
    LAYOUT_COUNT
};
const CachedColumnLayout& cachedColumnLayout(CachedLayoutId id);

// The frequency fields after a snapshot schema, in table order.
enum BarField : int { BAR_OPEN, BAR_CLOSE, BAR_LOW, BAR_HIGH, BAR_VOLUME };

class QuotationSource {
public:
    // Widest schema read in blocks, with its frequency fields.
    static constexpr int MAX_CACHED_COLUMNS = 32;
    // Rows of one block read.
    static constexpr int BLOCK_ROWS = 1024;

    QuotationSource();
    virtual ~QuotationSource() = default;
    QuotationSource(const QuotationSource&) = delete;
    QuotationSource& operator=(const QuotationSource&) = delete;

    virtual void setDataSource(const BacktestConfig&, const SnapshotMode&, const TableSP&, QuotationBuffer&) {}
    virtual int cacheDataFromSource(const BacktestConfig&, const SnapshotMode&) { return 0; }

    // Binds a table already checked against `buffer`; the first table fixes
    // the column list of every later one.
    void setQuotationCols(const TableSP& table, QuotationBuffer& buffer, bool optionAccount, bool byName);
    // Data types 1 and 2: the four cursors over the columns first .. first + 3, rewound.
    void setArrayVectorIdx(int dataType, int first);
    // Moves the four cursors onto `row`, which must lie beyond their current row.
    void nextTo(int row);
    // Releases the bound columns; the list keeps its length.
    void clear();

    // The block's values at `position` of the column at schema position `col`.
    int cachedInt(int col, int position) const { return ints_[col][position]; }
    long long cachedLong(int col, int position) const { return longs_[col][position]; }
    double cachedDouble(int col, int position) const { return doubles_[col][position]; }
    // A STRING or BLOB column's texts are copied out of the block at the first read.
    const std::string& cachedString(int col, int position) const {
        if (__builtin_expect(textsPending_[col], false)) cacheTexts(col);
        return *strings_[col][position];
    }
    const long long* cachedLongs(int col) const { return longs_[col]; }
    const double* cachedDoubles(int col) const { return doubles_[col]; }
    // The frequency field of the row at `position` (BAR_VOLUME as LONG, the others as DOUBLE).
    double barValue(BarField field, int position) const { return doubles_[freqAt_ + field][position]; }
    long long barVolume(int position) const { return longs_[freqAt_ + BAR_VOLUME][position]; }
    // The schema position of the first extra column under the current layout.
    int firstExtraColumn() const { return extraAt_; }

    int rowNum = 0;
    int batchStart = 0;
    int cachedNum = 0;
    MatchingEnginePlugin::MESUtil::KRVArrayVectorIter<double> bidPriceIter;
    MatchingEnginePlugin::MESUtil::KRVArrayVectorIter<double> offerPriceIter;
    MatchingEnginePlugin::MESUtil::KRVArrayVectorIter<long long> bidQtyIter;
    MatchingEnginePlugin::MESUtil::KRVArrayVectorIter<long long> offerQtyIter;
    std::vector<ConstantSP> cols;
    ExtendQuotationBuf extendBuf;

protected:
    // Reads the next block of the columns of `layout` (with the frequency
    // fields when `withFrequency`) and of the extra columns; returns its first row.
    int cacheBlock(CachedLayoutId layout, bool withFrequency);

private:
    // The texts of the block's rows of the string column at `col`.
    void cacheTexts(int col) const;

    const int* ints_[MAX_CACHED_COLUMNS] = {};
    const long long* longs_[MAX_CACHED_COLUMNS] = {};
    const double* doubles_[MAX_CACHED_COLUMNS] = {};
    mutable KalvString* const* strings_[MAX_CACHED_COLUMNS] = {};
    // STRING and BLOB columns of the block whose texts are not read yet.
    mutable bool textsPending_[MAX_CACHED_COLUMNS] = {};
    std::vector<int> intBufs_[MAX_CACHED_COLUMNS];
    std::vector<long long> longBufs_[MAX_CACHED_COLUMNS];
    std::vector<double> doubleBufs_[MAX_CACHED_COLUMNS];
    mutable std::vector<KalvString*> stringBufs_[MAX_CACHED_COLUMNS];
    // STRING and BLOB columns: the block's texts copied out of the column's
    // text store (stringBufs_ points at them), so reading a block fills no
    // per-column text cache the size of the table.
    mutable std::vector<std::string> textBufs_[MAX_CACHED_COLUMNS];
    mutable std::vector<std::string_view> viewBuf_;
    int freqAt_ = -1;
    int extraAt_ = 0;
};

class StockQuotationSource : public QuotationSource {
public:
    StockQuotationSource();
    void setDataSource(const BacktestConfig& config, const SnapshotMode& mode, const TableSP& table,
                       QuotationBuffer& buffer) override;
    int cacheDataFromSource(const BacktestConfig& config, const SnapshotMode& mode) override;
    void cacheTick(int dataType);
    void cacheSnapshot(int dataType, const SnapshotMode& mode);
    void cacheBar();

    // Data type 2: the trade arrays' values, the block's row-end offsets of
    // tradePrice, the offset after the last cached row and before this block.
    VectorSP tradePriceValues;
    VectorSP tradeQtyValues;
    const int* tradeEnds = nullptr;
    int lastTradeOffset = 0;
    int prevTradeOffset = 0;
    std::vector<double> tradePriceScratch;
    std::vector<long long> tradeQtyScratch;

private:
    std::vector<int> tradeEndBuf_;
};

class FutureQuotationSource : public QuotationSource {
public:
    void setDataSource(const BacktestConfig& config, const SnapshotMode& mode, const TableSP& table,
                       QuotationBuffer& buffer) override;
    int cacheDataFromSource(const BacktestConfig& config, const SnapshotMode& mode) override;
};

class OptionQuotationSource : public QuotationSource {
public:
    void setDataSource(const BacktestConfig& config, const SnapshotMode& mode, const TableSP& table,
                       QuotationBuffer& buffer) override;
    int cacheDataFromSource(const BacktestConfig& config, const SnapshotMode& mode) override;
};

class MultiQuotationSource : public QuotationSource {
public:
    void setMultiDataSource(const BacktestConfig& config, const TableSP& table, bool optionAccount,
                            QuotationBuffer& buffer);
    int cacheMultiDataFromSource(const BacktestConfig& config, bool optionAccount);
    // The block's underlyingPrice values, with an option account.
    const double* underlyingPrices = nullptr;
};

class IndicatorQuotationSource : public QuotationSource {
public:
    using QuotationSource::setDataSource;
    // Binds an indicator table (symbol, time, indicator columns) and rewinds the indicator cursor.
    void setDataSource(const TableSP& table, QuotationBuffer& buffer);
    int cacheIndicatorFromSource();

    bool isLoaded = false;
    // Position in the current block of the next indicator row to serve.
    int indicatorCursor = 0;
};

}  // namespace BacktestPlugin
}  // namespace krv
