// Expected quotation schemas, the check of an appended table and its column map.
#include <gtest/gtest.h>

#include <functional>

#include "backtest/quotations/quotation_fixtures.h"
#include "core/Config.h"
#include "core/EngineRecords.h"
#include "feed/QuotationBuffer.h"

using namespace krv::BacktestPlugin;
using qtest::quotationTable;

namespace {

SnapshotMode modeOf(int callbackForSnapshot) {
    SnapshotMode m;
    m.callbackForSnapshot = callbackForSnapshot;
    return m;
}

BacktestConfig stockConfig(int dataType, long long frequency = 0) {
    BacktestConfig c;
    c.dataType = dataType;
    c.frequency = frequency;
    return c;
}

}  // namespace

TEST(QuotationSchemas, SettersPerKindAndDataType) {
    struct Case {
        const char* what;
        std::function<void(QuotationBuffer&)> set;
        int columns;
        std::string last;
        bool oldLayout;
    };
    const std::vector<Case> cases = {
        {"stock 1", [](QuotationBuffer& b) { b.setStockSchema(stockConfig(1), modeOf(0)); }, 12, "offerQty", false},
        {"stock 1 freq", [](QuotationBuffer& b) { b.setStockSchema(stockConfig(1), modeOf(1)); }, 17, "volume", false},
        {"stock 2 freq", [](QuotationBuffer& b) { b.setStockSchema(stockConfig(2), modeOf(2)); }, 19, "volume", false},
        {"stock 0", [](QuotationBuffer& b) { b.setStockSchema(stockConfig(0), modeOf(0)); }, 14, "tradeQty", false},
        {"stock 4", [](QuotationBuffer& b) { b.setStockSchema(stockConfig(4), modeOf(1)); }, 9, "downLimitPrice", false},
        {"stock 5", [](QuotationBuffer& b) { b.setStockSchema(stockConfig(5, 1000), modeOf(0)); }, 12, "seqNum", false},
        {"stock 6", [](QuotationBuffer& b) { b.setStockSchema(stockConfig(6), modeOf(0)); }, 21, "offerQty", false},
        {"stock 6, engine copy",
         [](QuotationBuffer& b) {
             BacktestConfig c = stockConfig(6, 1000);
             c.stockEngineFlag = true;  // what the engine keeps when no frequency was configured
             b.setStockSchema(c, modeOf(0));
         },
         21, "offerQty", false},
        {"multi stock 3", [](QuotationBuffer& b) { setStockQuotationBuffer(3, modeOf(1), b); }, 9, "downLimitPrice", false},
        {"futures 1 freq", [](QuotationBuffer& b) { setFutureQuotationBuffer(1, modeOf(1), b); }, 20, "volume", false},
        {"futures 3", [](QuotationBuffer& b) { setFutureQuotationBuffer(3, modeOf(1), b); }, 11, "downLimitPrice", false},
        {"option 1", [](QuotationBuffer& b) { setOptionQuotationBuffer(1, false, modeOf(0), b); }, 16, "underlyingPrice", false},
        {"option 1 jit", [](QuotationBuffer& b) { setOptionQuotationBuffer(1, true, modeOf(0), b); }, 25, "IV", false},
        {"option 4 jit", [](QuotationBuffer& b) { setOptionQuotationBuffer(4, true, modeOf(0), b); }, 22, "IV", false},
        {"xshg bond", [](QuotationBuffer& b) { setBondQuotationBuffer(2, b, BondMarket::EXCHANGE, false); }, 27, "tradeType", false},
        {"cfets bond old", [](QuotationBuffer& b) { setBondQuotationBuffer(2, b, BondMarket::INTERBANK, false); }, 15, "yield", true},
        {"cfets bond bar", [](QuotationBuffer& b) { setBondQuotationBuffer(3, b, BondMarket::INTERBANK, true); }, 8, "tradeVolume", false},
        {"multi bond", [](QuotationBuffer& b) { setMultiQuotationBuffer(4, 2, false, modeOf(0), b); }, 15, "yield", false},
        {"multi option", [](QuotationBuffer& b) { setMultiQuotationBuffer(3, 3, false, modeOf(0), b); }, 12, "underlyingPrice", false},
    };
    for (const Case& c : cases) {
        QuotationBuffer b;
        c.set(b);
        EXPECT_EQ(b.colNum, c.columns) << c.what;
        EXPECT_EQ(b.names.size(), static_cast<size_t>(c.columns)) << c.what;
        EXPECT_EQ(b.names.back(), c.last) << c.what;
        EXPECT_EQ(b.isOldLayout, c.oldLayout) << c.what;
        for (krv::DATA_TYPE t : b.types) EXPECT_NE(t, krv::DT_SYMBOL) << c.what;
    }
}

TEST(QuotationSchemas, SettersRefuseOtherDataTypes) {
    const std::vector<std::pair<std::function<void()>, std::string>> cases = {
        {[] { QuotationBuffer b; b.setStockSchema(stockConfig(5), modeOf(0)); },
         "[PLUGIN::BACKTEST] Invalid mode of data type 5, frequency should be set."},
        {[] { QuotationBuffer b; b.setStockSchema(stockConfig(6, 1000), modeOf(0)); },
         "[PLUGIN::BACKTEST] Invalid mode of data type 6, frequency shouldn't be set."},
        {[] { QuotationBuffer b; setFutureQuotationBuffer(2, modeOf(0), b); },
         "[PLUGIN::BACKTEST] Only support snapshot(1), minute(3) and day(4) data type on futures engine."},
        {[] { QuotationBuffer b; setOptionQuotationBuffer(2, false, modeOf(0), b); },
         "[PLUGIN::BACKTEST] Only support snapshot(1), minute(3) and day(4) data type on option engine."},
        {[] { QuotationBuffer b; setBondQuotationBuffer(3, b, BondMarket::EXCHANGE, true); },
         "[PLUGIN::BACKTEST] Only support data type 2 for XSHG bond or 2, 3, 4 for CFETS bond."},
    };
    for (const auto& [call, message] : cases) EXPECT_EQ(krvtest::errorOf(call), message);
}

TEST(QuotationSchemas, CheckOfAnAppendedTable) {
    const NameTypeList& snap = stockSnapshotBufferCols();
    auto names = [&](std::function<void(std::vector<std::string>&)> f) {
        auto n = snap.names;
        f(n);
        return n;
    };
    auto types = [&](std::function<void(std::vector<krv::DATA_TYPE>&)> f) {
        auto t = snap.types;
        f(t);
        return t;
    };
    auto plus = [](auto v, auto x) {
        v.push_back(x);
        return v;
    };
    struct Case {
        const char* what;
        std::vector<std::string> names;
        std::vector<krv::DATA_TYPE> types;
        bool allowExtra;
        bool byName;
        std::string message;
    };
    const std::string p = "[PLUGIN::BACKTEST] ";
    const std::vector<Case> cases = {
        {"exact", snap.names, snap.types, false, true, "<no error>"},
        {"symbol as SYMBOL", snap.names, types([](auto& t) { t[0] = krv::DT_SYMBOL; }), false, false, "<no error>"},
        {"void extra", plus(snap.names, std::string("x")), plus(snap.types, krv::DT_VOID), true, true,
         p + "The column from quotation table with index 12 can't be void type."},
        {"missing by name", names([](auto& n) { n[3] = "last"; }), snap.types, false, true,
         p + "Can't get quotation column: lastPrice."},
        {"wrong type by name", snap.names, types([](auto& t) { t[6] = krv::DT_INT; }), false, true,
         p + "Invalid data type of column totalBidQty, should be LONG."},
        {"extra by name", plus(snap.names, std::string("x")), plus(snap.types, krv::DT_INT), false, true, "<no error>"},
        {"one too many", plus(snap.names, std::string("x")), plus(snap.types, krv::DT_INT), false, false,
         p + "Invalid quotation to append, should have 12 columns."},
        {"extra allowed", plus(snap.names, std::string("x")), plus(snap.types, krv::DT_INT), true, false, "<no error>"},
        {"wrong type by position", snap.names, types([](auto& t) { t[4] = krv::DT_LONG; }), false, false,
         p + "The column 4 upLimitPrice has wrong data type, should be DOUBLE."},
    };
    for (const Case& c : cases) {
        QuotationBuffer b;
        b.setSchema(snap.names, snap.types, false);
        krv::TableSP table = krv::Util::createTable(c.names, c.types, 0, 1);
        EXPECT_EQ(krvtest::errorOf([&] { b.checkQuotationValid(table, c.allowExtra, c.byName); }), c.message) << c.what;
    }
    // The old bond layout reports a wrong type at position 4 as column 7.
    QuotationBuffer old;
    setBondQuotationBuffer(2, old, BondMarket::INTERBANK, false);
    auto bondTypes = xbondSnapshotCols().types;
    bondTypes[4] = krv::DT_DOUBLE;
    krv::TableSP table = krv::Util::createTable(xbondSnapshotCols().names, bondTypes, 0, 1);
    EXPECT_EQ(krvtest::errorOf([&] { old.checkQuotationValid(table, false, false); }),
              p + "The column 7 bidQty has wrong data type, should be LONG[].");
}

TEST(QuotationSchemas, ColumnMapPerKind) {
    struct Case {
        const char* what;
        const NameTypeList* schema;
        Strategy kind;
        bool snapshot;
        bool bar;
        int bondType;
        int timeCol;
        int dayCol;  // -1 when there is none
    };
    const std::vector<Case> cases = {
        {"stock snapshot", &stockSnapshotBufferCols(), STOCK, true, false, 0, 2, -1},
        {"stock bar", &stockBarBufferCols(), STOCK, false, true, 0, 1, -1},
        {"futures snapshot", &futuresSnapshotBufferCols(), FUTURES_ACCOUNT, true, false, 0, 2, 3},
        {"futures bar", &futuresBarBufferCols(), FUTURES_ACCOUNT, false, true, 0, 2, 3},
        {"xshg bond", &cfetsBondQuoteCols(), BOND, true, false, 1, 1, -1},
        {"cfets bond bar", &bondTradeCols(), BOND, false, true, 0, 2, -1},
        {"multi bar", &multiBarCols(), MULTI_ASSET, false, true, 0, 2, 3},
    };
    for (const Case& c : cases) {
        // Reversed after the symbol column, by name: the map follows the names.
        std::vector<std::string> names = {c.schema->names[0]};
        std::vector<krv::DATA_TYPE> types = {c.schema->types[0]};
        for (size_t i = c.schema->names.size(); i-- > 1;) {
            names.push_back(c.schema->names[i]);
            types.push_back(c.schema->types[i]);
        }
        krv::TableSP table = quotationTable(names, types, 1);
        QuotationBuffer b;
        b.setSchema(c.schema->names, c.schema->types, false);
        b.checkQuotationValid(table, false, true);
        std::vector<krv::ConstantSP> cols;
        for (int i = 0; i < table->columns(); ++i) cols.push_back(table->getColumn(i));
        QuotationColMap map = parseQuotationColMap(cols, c.kind, b, true, c.snapshot, c.bar, false, static_cast<BondMarket>(c.bondType));
        const int n = static_cast<int>(names.size());
        EXPECT_EQ(map.symbolCol.get(), cols[0].get()) << c.what;
        EXPECT_EQ(map.timeCol.get(), cols[n - c.timeCol].get()) << c.what;
        if (c.dayCol < 0)
            EXPECT_TRUE(map.tradingDayCol.isNull()) << c.what;
        else
            EXPECT_EQ(map.tradingDayCol.get(), cols[n - c.dayCol].get()) << c.what;
    }
}

TEST(QuotationSchemas, ColumnMapNeedsTheSymbolFirstAndFindsSourceType) {
    const NameTypeList& tick = stockTickIntSourceCols();
    auto names = tick.names;
    auto types = tick.types;
    std::swap(names[0], names[1]);
    std::swap(types[0], types[1]);
    QuotationBuffer b;
    b.setSchema(tick.names, tick.types, false);
    krv::TableSP moved = quotationTable(names, types, 1);
    std::vector<krv::ConstantSP> cols = {moved->getColumn(0)};
    b.checkQuotationValid(moved, false, true);
    EXPECT_EQ(krvtest::errorOf([&] { parseQuotationColMap(cols, STOCK, b, true, false, false, true, BondMarket::INTERBANK); }),
              "[PLUGIN::BACKTEST] Symbol column must be placed in column idx 0 now.");
    // sourceType found by name wherever it stands.
    names = tick.names;
    types = tick.types;
    std::swap(names[3], names[5]);
    std::swap(types[3], types[5]);
    krv::TableSP table = quotationTable(names, types, 1);
    b.checkQuotationValid(table, false, true);
    cols.clear();
    for (int i = 0; i < table->columns(); ++i) cols.push_back(table->getColumn(i));
    parseQuotationColMap(cols, STOCK, b, true, false, false, true, BondMarket::INTERBANK);
    EXPECT_EQ(b.sourceTypeIdx, 5);
}
