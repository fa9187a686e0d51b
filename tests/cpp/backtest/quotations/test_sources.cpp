// Quotation sources: binding, block caching, the fixed column list, extra
// columns, cursors and running array offsets.
#include <gtest/gtest.h>

#include "Bond/DataSourceBond.h"
#include "backtest/quotations/quotation_fixtures.h"
#include "feed/DataSourceSources.h"

using namespace krv::BacktestPlugin;
using qtest::ExtraColumn;
using qtest::quotationTable;

namespace {

// The tests pass 1 for tables with the stock snapshot columns, 2 for snapshot columns with trades
// and 3 for bar columns. The number has to agree with the column list given to quotationTable,
// because the buffer schema and the source are both set up from it.
BacktestConfig configOf(int dataType) {
    BacktestConfig c;
    c.dataType = dataType;
    c.frequency = 0;
    return c;
}

// Checks and binds a stock table of `dataType`.
void bindStock(StockQuotationSource& source, QuotationBuffer& buffer, const krv::TableSP& table, int dataType,
               const SnapshotMode& mode = SnapshotMode()) {
    // The table is checked against the buffer's schema before the source is bound to it. The same
    // buffer must go to both calls, since setDataSource records the accepted column names in it.
    // Binding also loads the first block, so callers can read cached values straight away.
    buffer.checkQuotationValid(table, false, true);
    source.setDataSource(configOf(dataType), mode, table, buffer);
}

// Each test gets a buffer of its own that holds the schema but no remembered table, so the first
// bind in a test is the one that fixes the column list.
QuotationBuffer stockBuffer(int dataType, const SnapshotMode& mode = SnapshotMode()) {
    QuotationBuffer buffer;
    buffer.setStockSchema(configOf(dataType), mode);
    return buffer;
}

}  // namespace

// 2500 rows give two full blocks and a rest of 452, so both the full and the short block are
// covered.
TEST(QuotationSources, BlocksOf1024RowsFromTheFirstRow) {
    QuotationBuffer buffer = stockBuffer(3);
    StockQuotationSource source;
    bindStock(source, buffer, quotationTable(stockBarBufferCols(), 2500), 3);
    // The first pair is read before any explicit load, because binding has already cached rows 0
    // to 1023. cachedNum is the end row of the block, not its length.
    std::vector<std::pair<int, int>> blocks = {{source.batchStart, source.cachedNum}};
    while (source.cachedNum < source.rowNum) {
        // Each call moves on to the next block and returns that block's first table row. The loop
        // ends when cachedNum reaches rowNum.
        const int first = source.cacheDataFromSource(configOf(3), SnapshotMode());
        EXPECT_EQ(first, source.batchStart);
        blocks.emplace_back(source.batchStart, source.cachedNum);
    }
    EXPECT_EQ(blocks, (std::vector<std::pair<int, int>>{{0, 1024}, {1024, 2048}, {2048, 2500}}));
    // Position p of the block is row batchStart + p: tradeTime (1), volume (6), close (5).
    EXPECT_EQ(source.cachedLong(1, 451), 1700000000000LL + 1000LL * 2499 + 1);
    // The generated cells encode their place: a long is 1000 * row + column and a double is row +
    // column / 100. Position 0 of the last block is row 2048, so volume in column 6 must read
    // 2048006.
    EXPECT_EQ(source.cachedLong(6, 0), 1000LL * 2048 + 6);
    EXPECT_DOUBLE_EQ(source.cachedDouble(5, 3), 2051 + 0.05);
}

// Once a table is bound, a later one must repeat its names, types, order and column count. Every
// case starts from a fresh buffer bound to the plain bar table.
TEST(QuotationSources, TheFirstTableFixesTheColumnList) {
    const NameTypeList& bar = stockBarBufferCols();
    struct Case {
        const char* what;
        std::vector<std::string> names;
        std::vector<krv::DATA_TYPE> types;
        std::string message;
    };
    auto renamed = bar.names;
    renamed[7] = "upLimit";
    auto swappedNames = bar.names;
    auto swappedTypes = bar.types;
    // Names and types move together, so the table is consistent in itself and only the order
    // differs. The first differing position is reported, here column 2, where open was registered.
    std::swap(swappedNames[2], swappedNames[3]);
    std::swap(swappedTypes[2], swappedTypes[3]);
    auto symbolTypes = bar.types;
    // SYMBOL is refused after STRING even though both hold text: the type is compared exactly with
    // that of the first table.
    symbolTypes[0] = krv::DT_SYMBOL;
    auto moreNames = bar.names;
    auto moreTypes = bar.types;
    moreNames.push_back("sig");
    moreTypes.push_back(krv::DT_DOUBLE);
    // Dropping the last column leaves all remaining columns matching, so only the count can reveal
    // the difference. That message names no column.
    auto fewerNames = std::vector<std::string>(bar.names.begin(), bar.names.end() - 1);
    auto fewerTypes = std::vector<krv::DATA_TYPE>(bar.types.begin(), bar.types.end() - 1);
    const std::string schema = "[PLUGIN::BACKTEST] Quotation schema is not the same as the last time append, column ";
    const std::string count = "[PLUGIN::BACKTEST] Quotation columns num is not the same as the last time append.";
    const std::vector<Case> cases = {
        {"renamed", renamed, bar.types, schema + "7, should be upLimitPrice with DOUBLE type."},
        {"reordered", swappedNames, swappedTypes, schema + "2, should be open with DOUBLE type."},
        {"symbol", bar.names, symbolTypes, schema + "0, should be symbol with STRING type."},
        {"more", moreNames, moreTypes, count},
        {"fewer", fewerNames, fewerTypes, count},
    };
    for (const Case& c : cases) {
        QuotationBuffer buffer = stockBuffer(3);
        StockQuotationSource source;
        bindStock(source, buffer, quotationTable(bar, 3), 3);
        EXPECT_EQ(krvtest::errorOf([&] {
                      // setDataSource is called directly here, without checkQuotationValid, so the
                      // refusal comes from the binding step itself.
                      source.setDataSource(configOf(3), SnapshotMode(), quotationTable(c.names, c.types, 3), buffer);
                  }),
                  c.message)
            << c.what;
    }
}

// Schema columns are found by name and put in schema order; whatever remains is appended as extra
// columns in table order.
TEST(QuotationSources, ExtraColumnsAreTheNonSchemaColumnsInTableOrder) {
    const NameTypeList& bar = stockBarBufferCols();
    // sig stands between schema columns, flag after them.
    std::vector<std::string> names = {"symbol", "sig", "tradeTime", "open", "low", "high", "close",
                                      "volume", "upLimitPrice", "downLimitPrice", "flag", "note"};
    std::vector<krv::DATA_TYPE> types = {krv::DT_SYMBOL, krv::DT_DOUBLE, krv::DT_TIMESTAMP, krv::DT_DOUBLE,
                                         krv::DT_DOUBLE, krv::DT_DOUBLE, krv::DT_DOUBLE, krv::DT_LONG,
                                         krv::DT_DOUBLE, krv::DT_DOUBLE, krv::DT_INT, krv::DT_STRING};
    QuotationBuffer buffer = stockBuffer(3);
    StockQuotationSource source;
    krv::TableSP table = quotationTable(names, types, 4);
    bindStock(source, buffer, table, 3);
    EXPECT_EQ(buffer.extraNames, (std::vector<std::string>{"sig", "flag", "note"}));
    EXPECT_EQ(buffer.extraTypes, (std::vector<krv::DATA_TYPE>{krv::DT_DOUBLE, krv::DT_INT, krv::DT_STRING}));
    // Nine schema columns come first and the three extras follow, so sig at table position 1
    // becomes cols[9] and flag at position 10 becomes cols[10].
    ASSERT_EQ(source.cols.size(), 12u);
    EXPECT_EQ(source.cols[2].get(), table->getColumn(3).get());  // open, by name
    EXPECT_EQ(source.cols[9].get(), table->getColumn(1).get());
    EXPECT_EQ(source.cols[10].get(), table->getColumn(10).get());
    EXPECT_EQ(source.extendBuf.extendNum, 3);
    EXPECT_EQ(source.extendBuf.getName(1), "flag");
    // Pointers are grouped by type and each group counts from 0. flag is extra column 1 by name
    // but intPtrs[0], as the first INT. Values keep the table position: sig is column 1, so row 2
    // reads 2.01.
    EXPECT_DOUBLE_EQ(source.extendBuf.doublePtrs[0][2], 2 + 0.01);
    EXPECT_EQ(source.extendBuf.intPtrs[0][3], 3 * 10 + 10);
    EXPECT_EQ(*source.extendBuf.stringPtrs[0][1], "s1_11");
    // The shared schema list must not grow when extras are registered, or later tests would start
    // from a wrong column list.
    EXPECT_EQ(bar.names.size(), 9u);
}

// Column a is acceptable and b is not, so the failure comes with a good extra column ahead of the
// bad one. Neither may stay registered.
TEST(QuotationSources, AFailedRegistrationLeavesNoExtraColumnsBehind) {
    QuotationBuffer buffer = stockBuffer(3);
    StockQuotationSource source;
    krv::TableSP refused = quotationTable(stockBarBufferCols(), 3, {{"a", krv::DT_DOUBLE}, {"b", krv::DT_LONG}});
    // The check lets the LONG extra column through; it is setDataSource that refuses it.
    buffer.checkQuotationValid(refused, false, true);
    EXPECT_EQ(krvtest::errorOf([&] { source.setDataSource(configOf(3), SnapshotMode(), refused, buffer); }),
              "[PLUGIN::BACKTEST] Not support LONG in extend columns.");
    EXPECT_EQ(source.extendBuf.extendNum, 0);
    // An empty list means no table counts as the first yet, so the next append is free to bring
    // different columns.
    EXPECT_TRUE(buffer.lastNames.empty());
    // The next append registers its two extra columns once and reads them.
    krv::TableSP accepted = quotationTable(stockBarBufferCols(), 3, {{"a", krv::DT_DOUBLE}, {"b", krv::DT_INT}});
    bindStock(source, buffer, accepted, 3);
    EXPECT_EQ(source.extendBuf.extendNum, 2);
    EXPECT_EQ(source.extendBuf.getType(0), krv::DT_DOUBLE);
    EXPECT_EQ(source.extendBuf.getType(1), krv::DT_INT);
    // b is table column 10, after the nine bar columns and a, so row 2 holds 2 * 10 + 10 = 30.
    EXPECT_EQ(source.extendBuf.intPtrs[0][2], 2 * 10 + 10);
}

// The true passed to setMultiDataSource says that there is an option account, which makes
// underlyingPrice mandatory although it is not part of the base schema.
TEST(QuotationSources, AMultiAssetOptionAccountNeedsUnderlyingPrice) {
    QuotationBuffer buffer;
    buffer.setSchema(multiSnapshotCols().names, multiSnapshotCols().types, false);
    MultiQuotationSource source;
    krv::TableSP without = quotationTable(multiSnapshotCols(), 2);
    buffer.checkQuotationValid(without, false, true);
    EXPECT_EQ(krvtest::errorOf([&] { source.setMultiDataSource(configOf(1), without, true, buffer); }),
              "[PLUGIN::BACKTEST] Miss double underlyingPrice column when has option account.");
    krv::TableSP with = quotationTable(multiSnapshotCols(), 2, {{"underlyingPrice", krv::DT_DOUBLE}});
    buffer.checkQuotationValid(with, false, true);
    source.setMultiDataSource(configOf(1), with, true, buffer);
    EXPECT_EQ(source.extendBuf.extendNum, 1);
    // The column is counted as an extra one and is also reachable through underlyingPrices. It
    // sits at table position 16, so row 1 holds 1.16.
    EXPECT_DOUBLE_EQ(source.underlyingPrices[1], 1 + 0.16);
}

TEST(QuotationSources, CursorsMoveForwardOnly) {
    QuotationBuffer buffer = stockBuffer(1);
    StockQuotationSource source;
    bindStock(source, buffer, quotationTable(stockSnapshotBufferCols(), 8), 1);
    source.nextTo(0);
    EXPECT_EQ(source.bidPriceIter.row(), 0);
    EXPECT_EQ(source.offerQtyIter.count(), qtest::arrayLength(0));
    // Rows may be skipped, here from 0 to 5. All four price and quantity cursors move together.
    source.nextTo(5);
    EXPECT_EQ(source.offerPriceIter.row(), 5);
    EXPECT_EQ(source.bidQtyIter.count(), qtest::arrayLength(5));
    EXPECT_DOUBLE_EQ(source.bidPriceIter.values()[1], 5 + 0.08 + 1);
    // Asking for the current row again is an error, so nextTo may be called once per row at most.
    // Row 8 of an 8-row table is refused by a separate range check.
    EXPECT_EQ(krvtest::errorOf([&] { source.nextTo(5); }),
              "[PLUGIN::MatchingEngineSimulator]: set KRVArrayVectorIter idx wrong");
    EXPECT_EQ(krvtest::errorOf([&] { source.nextTo(8); }),
              "[PLUGIN::MatchingEngineSimulator]: KRVArrayVectorIter out of range");
}

TEST(QuotationSources, ARowOfSixtyLevelsExceedsTheCursorLimit) {
    krv::TableSP table = quotationTable(stockSnapshotBufferCols(), 1);
    // Only the bid price list in column 8 is enlarged. Binding accepts the table; the limit of 50
    // levels applies when the cursor reaches the row.
    table->getColumn(8)->set(0, krvtest::doubles(std::vector<double>(60, 1.0)));
    QuotationBuffer buffer = stockBuffer(1);
    StockQuotationSource source;
    bindStock(source, buffer, table, 1);
    EXPECT_EQ(krvtest::errorOf([&] { source.nextTo(0); }),
              "[PLUGIN::MatchingEngineSimulator]: bid price value size exceed limit size 50");
}

// Offsets count trades from the start of the table, not from the start of the block. 1100 rows
// leave 76 for the second block.
TEST(QuotationSources, TradeOffsetsRunAcrossBlocks) {
    QuotationBuffer buffer = stockBuffer(2);
    StockQuotationSource source;
    bindStock(source, buffer, quotationTable(stockSnapshotTradeBufferCols(), 1100), 2);
    int firstBlock = 0;
    for (int r = 0; r < 1024; ++r) firstBlock += qtest::arrayLength(r);
    EXPECT_EQ(source.prevTradeOffset, 0);
    EXPECT_EQ(source.lastTradeOffset, firstBlock);
    EXPECT_EQ(source.tradeEnds[0], 1);
    source.cacheDataFromSource(configOf(2), SnapshotMode());
    // The end offset of the first block becomes the start of the second, and tradeEnds[0] then
    // adds the length of row 1024 to it.
    EXPECT_EQ(source.prevTradeOffset, firstBlock);
    EXPECT_EQ(source.tradeEnds[0], firstBlock + qtest::arrayLength(1024));
}

TEST(QuotationSources, BondArrayOffsetsRunAcrossBlocks) {
    QuotationBuffer buffer;
    setBondQuotationBuffer(2, buffer, BondMarket::INTERBANK, true);
    BondQuotationSource source;
    krv::TableSP table = quotationTable(xbondSnapshotCols(), 1030);
    buffer.checkQuotationValid(table, false, true);
    source.setDataSource(configOf(2), SnapshotMode(), table, buffer);
    int firstBlock = 0;
    // Each row's arrays have arrayLength(r) elements, so the sum over 1024 rows is where the
    // second block has to begin.
    for (int r = 0; r < 1024; ++r) firstBlock += qtest::arrayLength(r);
    EXPECT_EQ(source.lastBidOffset(), firstBlock);
    EXPECT_EQ(source.lastAskOffset(), firstBlock);
    source.cacheDataFromSource(configOf(2), SnapshotMode());
    EXPECT_EQ(source.arrays.begin(CFETS_TRADE_PRICE, 0), firstBlock);
    EXPECT_EQ(source.arrays.count(CFETS_TRADE_PRICE, 0), qtest::arrayLength(1024));
    EXPECT_EQ(source.cachedString(1, 5), "s1029_1");
}

TEST(QuotationSources, AnIndicatorTableBindsWithItsCursorRewound) {
    QuotationBuffer buffer;
    buffer.setSchema({"symbol", "timestamp"}, {krv::DT_STRING, krv::DT_TIMESTAMP}, false);
    IndicatorQuotationSource source;
    // A leftover position of 7 lies beyond the 3-row table, so binding has to reset it to 0.
    source.indicatorCursor = 7;
    krv::TableSP table = quotationTable({"symbol", "timestamp"}, {krv::DT_STRING, krv::DT_TIMESTAMP}, 3,
                                        {{"ma", krv::DT_DOUBLE}});
    buffer.checkQuotationValid(table, false, true);
    source.setDataSource(table, buffer);
    EXPECT_TRUE(source.isLoaded);
    EXPECT_EQ(source.indicatorCursor, 0);
    EXPECT_EQ(source.cachedString(0, 2), "s2_0");
}

TEST(QuotationSources, AnEmptyTableBindsWithAnEmptyBlock) {
    QuotationBuffer buffer = stockBuffer(2);
    StockQuotationSource source;
    bindStock(source, buffer, quotationTable(stockSnapshotTradeBufferCols(), 0, {{"sig", krv::DT_DOUBLE}}), 2);
    EXPECT_EQ(source.rowNum, 0);
    EXPECT_EQ(source.cachedNum, 0);
    // Loading from an empty table does nothing and returns 0 instead of failing. The extra sig
    // column makes binding handle extra columns without rows too.
    EXPECT_EQ(source.cacheDataFromSource(configOf(2), SnapshotMode()), 0);
    EXPECT_EQ(source.lastTradeOffset, 0);
}
