/*
 * Binds a quotation table's columns to a source and loads them block by block into typed caches
 * that the message writers read by position. Each setDataSource checks the table against the
 * schema kept in the buffer, resets the row counters, points the four price and quantity cursors
 * at their array columns and loads the first block; later blocks come from the matching cache
 * call. The sources differ mainly in which cached layout they choose, while cacheBlock does the
 * shared loading. The block spans rows batchStart up to cachedNum, and loading the next one
 * replaces the cached values of the last.
 */
#include "feed/DataSourceSources.h"

#include <algorithm>
#include <iterator>

#include "krv/array_vector.h"
#include "krv/exceptions.h"
#include "krv/util.h"

namespace krv {
namespace BacktestPlugin {

namespace {

constexpr int LEVEL_LIMIT = 50;

}  // namespace

// Each entry lists the columns to cache as INT, LONG, DOUBLE and text, then where the frequency
// fields start (-1 for none) and where the extra columns start. For the futures snapshot both are
// 15: with frequency fields read, those take 15 to 19 and the extras begin at 20. Array columns
// are left out because they are read through cursors or as cells. A column that a message layout
// reads from the cache must appear here under the same type.
const CachedColumnLayout& cachedColumnLayout(CachedLayoutId id) {
    // Positions in the schemas of the quotation buffers; frequency fields, when
    // read, follow the schema columns and push the extra columns back by five.
    static const CachedColumnLayout layouts[LAYOUT_COUNT] = {
        // stock tick, data type 5 (stockTickIntSourceCols)
        {{1, 3, 4, 9, 10}, {2, 6, 7, 8, 11}, {5}, {}, -1, 12},
        // stock tick, data type 6 (stockTickSnapshotCols)
        {{1, 3, 4, 9, 10}, {2, 6, 7, 8, 11, 15, 16}, {5, 12, 13, 14}, {}, -1, 21},
        // stock snapshot, data type 1 (stockSnapshotBufferCols)
        {{}, {2, 6, 7}, {3, 4, 5}, {}, 12, 12},
        // stock snapshot, data type 2 (stockSnapshotTradeBufferCols)
        {{}, {2, 6, 7}, {3, 4, 5}, {}, 14, 14},
        // stock bar (stockBarBufferCols)
        {{}, {1, 6}, {2, 3, 4, 5, 7, 8}, {}, -1, 9},
        // futures snapshot (futuresSnapshotBufferCols)
        {{3}, {2, 7, 8}, {4, 5, 6, 13, 14}, {0, 1}, 15, 15},
        // futures bar (futuresBarBufferCols)
        {{3}, {2, 8}, {4, 5, 6, 7, 9, 10}, {0, 1}, -1, 11},
        // option snapshot (optionSnapshotBufferCols)
        {{3}, {2, 7, 8}, {4, 5, 6, 13, 14, 15}, {0, 1}, 16, 16},
        // option snapshot in JIT mode (optionSnapshotFullCols)
        {{3}, {2, 7, 8}, {4, 5, 6, 13, 14, 16, 17, 18, 19}, {0, 1}, 25, 25},
        // option bar (optionBarBufferCols)
        {{3}, {2, 8}, {4, 5, 6, 7, 9, 10, 11}, {0, 1}, -1, 12},
        // option bar in JIT mode (optionBarFullCols)
        {{3}, {2, 8}, {4, 5, 6, 7, 9, 10, 11, 13, 14, 15, 16}, {0, 1}, -1, 22},
        // exchange bond quotation (cfetsBondQuoteCols)
        {{2, 4, 11, 24, 26},
         {1, 5, 8, 12, 15, 19},
         {7, 9, 10, 14, 16, 17, 18, 20, 21, 22, 23, 25},
         {0, 3, 6, 13},
         -1,
         27},
        // interbank bond snapshot (xbondSnapshotCols); its arrays go through CfetsArrayBlock
        {{}, {2}, {}, {0, 1}, -1, 15},
        // interbank bond trades (bondTradeCols)
        {{}, {2}, {3, 4, 5, 6, 7}, {0, 1}, -1, 8},
        // multi-asset snapshot (multiSnapshotCols)
        {{3, 15}, {2, 7, 8}, {4, 5, 6, 13, 14}, {0, 1}, -1, 16},
        // multi-asset bar (multiBarCols)
        {{3, 11}, {2, 8}, {4, 5, 6, 7, 9, 10}, {0, 1}, -1, 12},
        // indicator table: symbol, time, then the indicators as extra columns
        {{}, {1}, {}, {0}, -1, 2},
    };
    return layouts[id];
}

// ---- the base ------------------------------------------------------------------------------

QuotationSource::QuotationSource()
    : bidPriceIter(LEVEL_LIMIT, "bid price"),
      offerPriceIter(LEVEL_LIMIT, "offer price"),
      bidQtyIter(LEVEL_LIMIT, "bid qty"),
      offerQtyIter(LEVEL_LIMIT, "offer qty") {}

// Arranges cols so that the schema's columns come first in schema order and the remaining ones
// follow in table order. With 12 schema columns in a table of 14, the two others become cols[12]
// and cols[13] wherever they stood in the table. An empty lastNames marks the first append, which
// fixes the schema; later tables must repeat it exactly, including the column order.
void QuotationSource::setQuotationCols(const TableSP& table, QuotationBuffer& buffer, bool optionAccount,
                                       bool byName) {
    const int m = table->columns();
    const int n = buffer.colNum;
    cols.resize(static_cast<size_t>(m));
    const bool first = buffer.lastNames.empty();
    if (!first) {
        if (m != static_cast<int>(buffer.lastNames.size()))
            throw RuntimeException("[PLUGIN::BACKTEST] Quotation columns num is not the same as the last time append.");
        for (int i = 0; i < m; ++i) {
            // Compared by table position, so the same columns in another order are refused as
            // well.
            if (table->getColumnName(i) == buffer.lastNames[i] && table->getColumnType(i) == buffer.lastTypes[i])
                continue;
            throw RuntimeException("[PLUGIN::BACKTEST] Quotation schema is not the same as the last time append, column " +
                                   std::to_string(i) + ", should be " + buffer.lastNames[i] + " with " +
                                   Util::getDataTypeString(buffer.lastTypes[i]) + " type.");
        }
    }
    std::vector<char> bound(static_cast<size_t>(m), 0);
    for (int k = 0; k < n; ++k) {
        // By name, the table may hold the schema columns in any order, and a name missing from
        // nameToIdx throws through at(). By position, table column k is taken as schema column k.
        const int idx = byName ? buffer.nameToIdx.at(buffer.names[k]) : k;
        cols[k] = table->getColumn(idx);
        bound[idx] = 1;
    }
    buffer.extraNames.resize(static_cast<size_t>(std::max(0, m - n)));
    buffer.extraTypes.resize(static_cast<size_t>(std::max(0, m - n)));
    int k = 0;
    for (int i = 0; i < m; ++i) {
        // Columns already bound to the schema are skipped; k therefore counts just the extras and
        // keeps cols, extraNames and extraTypes in step.
        if (bound[i]) continue;
        cols[n + k] = table->getColumn(i);
        buffer.extraNames[k] = table->getColumnName(i);
        buffer.extraTypes[k] = table->getColumnType(i);
        ++k;
    }
    // Extras are registered once per buffer. Later appends have passed the schema check above, so
    // the slots in extendBuf still fit their columns.
    if (first) {
        // A refused registration leaves nothing behind, so the next append
        // registers the extra columns from scratch.
        try {
            for (size_t e = 0; e < buffer.extraNames.size(); ++e)
                extendBuf.push(buffer.extraTypes[e], buffer.extraNames[e]);
            // Can be tested only after the extra columns have been pushed, because the underlying
            // price arrives as one of them.
            if (optionAccount && extendBuf.underlyingId < 0)
                throw RuntimeException("[PLUGIN::BACKTEST] Miss double underlyingPrice column when has option account.");
        } catch (...) {
            extendBuf.reset();
            throw;
        }
        // The schema is recorded only after registration succeeded. Recording it earlier would
        // make the next append look like a later one and skip the registration that had been
        // rolled back.
        for (int i = 0; i < m; ++i) {
            buffer.lastNames.push_back(table->getColumnName(i));
            buffer.lastTypes.push_back(table->getColumnType(i));
        }
    }
    // Resets the block to empty at row 0; the setDataSource methods depend on this when they load
    // their first block right afterwards.
    rowNum = static_cast<int>(table->rows());
    batchStart = 0;
    cachedNum = 0;
}

// The four array columns must lie side by side from first on, in the order bid price, bid
// quantity, offer price, offer quantity. Note that this is not the order in which the cursors are
// constructed or moved. Other data types leave the cursors untouched.
void QuotationSource::setArrayVectorIdx(int dataType, int first) {
    if (!isSnapshot(dataType)) return;
    bidPriceIter.setVector(cols[first]);
    bidQtyIter.setVector(cols[first + 1]);
    offerPriceIter.setVector(cols[first + 2]);
    offerQtyIter.setVector(cols[first + 3]);
}

namespace {

// Raised when a cursor is asked for its current or an earlier row, since cursors only step
// forward.
[[noreturn]] void cursorBehind() {
    throw RuntimeException("[PLUGIN::MatchingEngineSimulator]: set KRVArrayVectorIter idx wrong");
}

// Inlined into nextTo: the usual move is one row forward inside the block.
template <class Iter>
[[gnu::always_inline]] inline void moveCursor(Iter& iter, int row) {
    // From row 4, a move to 5 takes this single step, a move to 8 takes four steps in the loop
    // below, and a move to 4 or less throws.
    if (__builtin_expect(row == iter.row() + 1, 1)) return iter.next();
    if (row <= iter.row()) cursorBehind();
    while (iter.row() < row) iter.next();
}

}  // namespace

// All four cursors move to the same row, so that prices and quantities read together belong to one
// quotation. Rows must be requested in strictly ascending order.
void QuotationSource::nextTo(int row) {
    moveCursor(bidPriceIter, row);
    moveCursor(offerPriceIter, row);
    moveCursor(bidQtyIter, row);
    moveCursor(offerQtyIter, row);
}

// Releases the source's references to the table's columns. Pending texts are dropped with them, as
// a late cacheTexts would go through an empty column.
void QuotationSource::clear() {
    for (ConstantSP& c : cols) c = ConstantSP();
    std::fill(std::begin(textsPending_), std::end(textsPending_), false);
}

// Loads the texts of one column for the current block on demand. It takes the range from
// batchStart and cachedNum, so it must run while the block that marked the column pending is still
// current.
void QuotationSource::cacheTexts(int col) const {
    const Vector& v = static_cast<const Vector&>(*cols[col]);
    const int start = batchStart, b = cachedNum - batchStart;
    // Sized by cacheBlock beforehand; both paths below write into it without checking its length.
    std::vector<KalvString*>& pointers = stringBufs_[col];
    textsPending_[col] = false;
    // Views of the column's text store, copied into strings kept from block
    // to block: a short text fits its string, a longer one reuses its room.
    std::vector<std::string>& texts = textBufs_[col];
    // Both buffers grow to a full block once and keep that size, so the string addresses stored
    // below stay valid while texts are replaced in place.
    if (texts.size() < static_cast<size_t>(BLOCK_ROWS)) texts.resize(BLOCK_ROWS);
    if (viewBuf_.size() < static_cast<size_t>(BLOCK_ROWS)) viewBuf_.resize(BLOCK_ROWS);
    // Columns that cannot supply views fall back to getStringConst, and the pointer it returns is
    // kept instead of the source's own strings.
    if (!v.getStringView(start, b, viewBuf_.data())) {
        strings_[col] = v.getStringConst(start, b, pointers.data());
        return;
    }
    for (int k = 0; k < b; ++k) {
        // Mostly the text the slot held in the last block (the same symbol).
        std::string& text = texts[k];
        if (text != viewBuf_[k]) text.assign(viewBuf_[k]);
        pointers[k] = &text;
    }
    strings_[col] = pointers.data();
}

// Loads the next rows of the table and returns the first of them. With BLOCK_ROWS + 10 rows, the
// first call loads BLOCK_ROWS, the second 10 and the third none. That last call leaves batchStart
// equal to cachedNum, which is how appendIndicatorBar recognises the end.
int QuotationSource::cacheBlock(CachedLayoutId id, bool withFrequency) {
    const CachedColumnLayout& layout = cachedColumnLayout(id);
    const int b = std::min(BLOCK_ROWS, rowNum - cachedNum);
    const int start = cachedNum;
    auto vec = [this](int col) -> const Vector& { return static_cast<const Vector&>(*cols[col]); };
    // Grows a buffer to a full block on first use, so later blocks reuse the memory.
    auto room = [](auto& buf) {
        if (buf.size() < static_cast<size_t>(BLOCK_ROWS)) buf.resize(BLOCK_ROWS);
        return buf.data();
    };
    // The pointer returned by the column is what gets stored, not the buffer passed in; readers
    // must go through ints_, longs_ and doubles_ and not assume that the buffer was filled.
    for (int c : layout.ints) ints_[c] = vec(c).getIntConst(start, b, room(intBufs_[c]));
    for (int c : layout.longs) longs_[c] = vec(c).getLongConst(start, b, room(longBufs_[c]));
    for (int c : layout.doubles) doubles_[c] = vec(c).getDoubleConst(start, b, room(doubleBufs_[c]));
    for (int c : layout.strings) {
        std::vector<KalvString*>& pointers = stringBufs_[c];
        if (pointers.size() < static_cast<size_t>(BLOCK_ROWS)) pointers.resize(BLOCK_ROWS);
        const Vector& v = vec(c);
        // Other text types are fetched at once, so their pending mark is false and strings_ is
        // ready straight away.
        const DATA_TYPE type = v.getType();
        // STRING and BLOB texts wait for their first read (cachedString).
        textsPending_[c] = type == DT_STRING || type == DT_BLOB;
        if (!textsPending_[c]) strings_[c] = v.getStringConst(start, b, pointers.data());
    }
    // Reset on every block, so a layout without frequency fields, or a mode that does not ask for
    // them, leaves -1 behind and not the value of an earlier call.
    freqAt_ = withFrequency ? layout.freqAt : -1;
    extraAt_ = layout.extraAt;
    // Open to high are cached as doubles and the volume as a LONG, at positions counted from
    // freqAt_. For the first stock snapshot kind this uses the five columns from 12 on and moves
    // the extras from 12 to 17.
    if (freqAt_ >= 0) {
        for (int f = BAR_OPEN; f <= BAR_HIGH; ++f)
            doubles_[freqAt_ + f] = vec(freqAt_ + f).getDoubleConst(start, b, room(doubleBufs_[freqAt_ + f]));
        const int v = freqAt_ + BAR_VOLUME;
        longs_[v] = vec(v).getLongConst(start, b, room(longBufs_[v]));
        extraAt_ += 5;
    }
    // Uses extraAt_ after the shift above; without it the frequency fields would be cached as
    // extra columns.
    for (int i = 0; i < extendBuf.extendNum; ++i) extendBuf.cache(cols[extraAt_ + i], start, b, i);
    // The counters move only after the columns are loaded, since the loads above use the old
    // cachedNum as their start.
    batchStart = start;
    cachedNum += b;
    return batchStart;
}

// ---- stock ---------------------------------------------------------------------------------

StockQuotationSource::StockQuotationSource() : tradeEndBuf_(BLOCK_ROWS) {}

void StockQuotationSource::setDataSource(const BacktestConfig& config, const SnapshotMode& mode, const TableSP& table,
                                         QuotationBuffer& buffer) {
    setQuotationCols(table, buffer, false, true);
    // Stock tables have no second text column in front of the numbers, so their arrays start at 8,
    // one earlier than in the futures, option and multi-asset tables.
    setArrayVectorIdx(config.dataType, 8);
    // Offsets count into the flattened trade values of one table, so a new table has to start
    // again at 0.
    lastTradeOffset = 0;
    prevTradeOffset = 0;
    // Only this data type has the trade price and quantity arrays, in schema columns 12 and 13.
    // Their flattened values are taken once per table, while the row ends are loaded block by
    // block in cacheSnapshot.
    if (config.dataType == DATA_SNAPSHOT_TRADE) {
        const auto& price = static_cast<const FastArrayVector&>(*cols[12]);
        tradePriceValues = price.getValueVector();
        tradeQtyValues = static_cast<const FastArrayVector&>(*cols[13]).getValueVector();
    }
    cacheDataFromSource(config, mode);
}

int StockQuotationSource::cacheDataFromSource(const BacktestConfig& config, const SnapshotMode& mode) {
    // Remembered before loading because the loaders advance cachedNum; the caller gets the first
    // row of the new block.
    const int first = cachedNum;
    if (config.dataType == DATA_TICK_FREQUENCY || config.dataType == DATA_TICK_SNAPSHOT)
        cacheTick(config.dataType);
    else if (isBar(config.dataType))
        cacheBar();
    else
        cacheSnapshot(config.dataType, mode);
    return first;
}

void StockQuotationSource::cacheTick(int dataType) {
    cacheBlock(dataType == DATA_TICK_FREQUENCY ? LAYOUT_STOCK_TICK5 : LAYOUT_STOCK_TICK6, false);
}

void StockQuotationSource::cacheSnapshot(int dataType, const SnapshotMode& mode) {
    if (dataType == DATA_SNAPSHOT_TRADE) {
        // Keeps the end of the last block as the start of this one's first row. With 2, 0 and 3
        // trades in three rows the ends are 2, 2 and 5; the next block then starts from offset 5.
        prevTradeOffset = lastTradeOffset;
        // Same size as cacheBlock will compute, so this has to run before cacheBlock moves
        // cachedNum on.
        const int b = std::min(BLOCK_ROWS, rowNum - cachedNum);
        // At the end of the table b is 0 and tradeEnds[b - 1] would lie before the array, so the
        // old offsets stay.
        if (b > 0) {
            const auto& price = static_cast<const FastArrayVector&>(*cols[12]);
            // Row ends are read from the price column alone, so each row's quantity array must be
            // as long as its price array.
            tradeEnds = price.getIndexVector()->getIntConst(cachedNum, b, tradeEndBuf_.data());
            lastTradeOffset = tradeEnds[b - 1];
        }
        // Only capacity is reserved; the scratch vectors keep their size, so they must be filled
        // by appending or resized before indexing.
        if (tradePriceScratch.capacity() < static_cast<size_t>(BLOCK_ROWS)) tradePriceScratch.reserve(BLOCK_ROWS);
        if (tradeQtyScratch.capacity() < static_cast<size_t>(BLOCK_ROWS)) tradeQtyScratch.reserve(BLOCK_ROWS);
    }
    // Frequency fields are cached only when the snapshot callback is on; a table without them
    // would otherwise lose its first five extra columns to that role.
    cacheBlock(dataType == DATA_SNAPSHOT ? LAYOUT_STOCK_SNAPSHOT1 : LAYOUT_STOCK_SNAPSHOT2,
               mode.callbackForSnapshot != 0);
}

void StockQuotationSource::cacheBar() { cacheBlock(LAYOUT_STOCK_BAR, false); }

// ---- futures and options -----------------------------------------------------------------

void FutureQuotationSource::setDataSource(const BacktestConfig& config, const SnapshotMode& mode, const TableSP& table,
                                          QuotationBuffer& buffer) {
    setQuotationCols(table, buffer, false, true);
    setArrayVectorIdx(config.dataType, 9);
    cacheDataFromSource(config, mode);
}

int FutureQuotationSource::cacheDataFromSource(const BacktestConfig& config, const SnapshotMode& mode) {
    const bool bar = isBar(config.dataType);
    // Bars pass false because the frequency fields belong to snapshots; the bar layout has no
    // place for them either.
    return cacheBlock(bar ? LAYOUT_FUTURES_BAR : LAYOUT_FUTURES_SNAPSHOT, !bar && mode.callbackForSnapshot != 0);
}

void OptionQuotationSource::setDataSource(const BacktestConfig& config, const SnapshotMode& mode, const TableSP& table,
                                          QuotationBuffer& buffer) {
    setQuotationCols(table, buffer, false, true);
    setArrayVectorIdx(config.dataType, 9);
    cacheDataFromSource(config, mode);
}

// JIT mode caches more columns and expects a wider table: in snapshots the frequency fields and
// extras begin at 25 instead of 16, and in bars the extras begin at 22 instead of 12. The buffer's
// schema must therefore be the one that matches config.isJIT.
int OptionQuotationSource::cacheDataFromSource(const BacktestConfig& config, const SnapshotMode& mode) {
    const bool bar = isBar(config.dataType);
    if (bar) return cacheBlock(config.isJIT ? LAYOUT_OPTION_BAR_FULL : LAYOUT_OPTION_BAR, false);
    return cacheBlock(config.isJIT ? LAYOUT_OPTION_SNAPSHOT_FULL : LAYOUT_OPTION_SNAPSHOT,
                      mode.callbackForSnapshot != 0);
}

// ---- multi-asset and indicators ----------------------------------------------------------

void MultiQuotationSource::setMultiDataSource(const BacktestConfig& config, const TableSP& table, bool optionAccount,
                                              QuotationBuffer& buffer) {
    // With an option account, the first table is refused unless its extra columns include an
    // underlying price, which the cache step below looks up by its id.
    setQuotationCols(table, buffer, optionAccount, true);
    setArrayVectorIdx(config.dataType, 9);
    cacheMultiDataFromSource(config, optionAccount);
}

int MultiQuotationSource::cacheMultiDataFromSource(const BacktestConfig& config, bool optionAccount) {
    const bool bar = isBar(config.dataType);
    const int first = cacheBlock(bar ? LAYOUT_MULTI_BAR : LAYOUT_MULTI_SNAPSHOT, false);
    // Fetched again after each block, because cacheBlock has just cached the extra columns anew
    // and the pointer of the last block may no longer match.
    if (optionAccount) underlyingPrices = extendBuf.getUnderlyingPtr(extendBuf.underlyingId);
    return first;
}

void IndicatorQuotationSource::setDataSource(const TableSP& table, QuotationBuffer& buffer) {
    setQuotationCols(table, buffer, false, true);
    // A new table is read from its first row, whatever the last one left.
    indicatorCursor = 0;
    cacheIndicatorFromSource();
    // Set last, as appendIndicatorBar ignores the source until then and otherwise expects a cached
    // block.
    isLoaded = true;
}

// Time is cached as LONG column 1 and the symbol as text column 0, with the indicators as extras
// from column 2; appendIndicatorBar relies on exactly these positions. The caller must set
// indicatorCursor back to 0 for each new block.
int IndicatorQuotationSource::cacheIndicatorFromSource() { return cacheBlock(LAYOUT_INDICATOR, false); }

}  // namespace BacktestPlugin
}  // namespace krv
