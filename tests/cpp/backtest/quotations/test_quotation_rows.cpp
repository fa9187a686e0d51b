// The row checks of an appended quotation table: a bad row refuses the table
// whole, naming the row's symbol and index.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <functional>

#include "backtest/quotations/quotation_fixtures.h"
#include "backtest/support/backtest_helpers.h"
#include "feed/QuotationBuffer.h"
#include "support/test_helpers.h"
#include "util/Schema.h"

using namespace krv;
using namespace krv::BacktestPlugin;

namespace {

constexpr long long T0 = 1704178800000LL;  // 2024.01.02T07:00:00.000
const std::string SUFFIX = "; the quote table is refused.";
const std::string ACCEPTED = "<no error>";

QuotationBuffer bufferOf(const NameTypeList& schema) {
    QuotationBuffer b;
    b.setSchema(schema.names, schema.types, false);
    return b;
}

// Three sound stock bars of A, B and C.
TableSP stockBars() {
    std::vector<ConstantSP> cols = {krvtest::strings({"A", "B", "C"}),
                                    krvtest::longs({T0, T0, T0 + 60000}, DT_TIMESTAMP),
                                    krvtest::doubles({10, 20, 30}),
                                    krvtest::doubles({9, 19, 29}),
                                    krvtest::doubles({11, 21, 31}),
                                    krvtest::doubles({10.5, 20.5, 30.5}),
                                    krvtest::longs({100, 0, 300}),
                                    krvtest::doubles({11, 22, 0}),
                                    krvtest::doubles({9, 18, 27})};
    return Util::createTable(stockBarBufferCols().names, cols);
}

void setCell(const TableSP& table, const std::string& column, INDEX row, const ConstantSP& value) {
    table->getColumn(column)->set(row, value);
}

// Writes the double into the column's memory as it is: the vector setters
// store an infinity as the null, a column over Arrow memory keeps it.
void setRawDouble(const ConstantSP& column, INDEX row, double value) {
    static_cast<double*>(static_cast<Vector*>(column.get())->getDataArray())[row] = value;
}
void setRawDouble(const TableSP& table, const std::string& column, INDEX row, double value) {
    setRawDouble(table->getColumn(column), row, value);
}

std::string refusal(const TableSP& table, const NameTypeList& schema, bool byName = true) {
    QuotationBuffer b = bufferOf(schema);
    return krvtest::errorOf([&] { b.checkQuotationValid(table, false, byName); });
}

}  // namespace

TEST(QuotationRows, ABadBarRowRefusesTheTableNamingItsSymbolAndRow) {
    struct Case {
        const char* what;
        std::function<void(const TableSP&)> spoil;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"sound", [](const TableSP&) {}, ACCEPTED},
        {"null time", [](const TableSP& t) { setCell(t, "tradeTime", 1, Util::createNullConstant(DT_TIMESTAMP)); },
         "[PLUGIN::BACKTEST] The quote of B in row 1 has a null tradeTime" + SUFFIX},
        {"LONG max time", [](const TableSP& t) { setCell(t, "tradeTime", 2, new Timestamp(LLONG_MAX)); },
         "[PLUGIN::BACKTEST] The quote of C in row 2 has a tradeTime out of range" + SUFFIX},
        {"LONG min + 1 time", [](const TableSP& t) { setCell(t, "tradeTime", 0, new Timestamp(LLONG_MIN + 1)); },
         "[PLUGIN::BACKTEST] The quote of A in row 0 has a tradeTime out of range" + SUFFIX},
        {"time before 1970", [](const TableSP& t) { setCell(t, "tradeTime", 0, new Timestamp(-86400000LL)); }, ACCEPTED},
        {"empty symbol", [](const TableSP& t) { setCell(t, "symbol", 1, new String("")); },
         "[PLUGIN::BACKTEST] The quote in row 1 has an empty symbol" + SUFFIX},
        {"null symbol", [](const TableSP& t) { setCell(t, "symbol", 2, Util::createNullConstant(DT_STRING)); },
         "[PLUGIN::BACKTEST] The quote in row 2 has an empty symbol" + SUFFIX},
        // The run loops read symbols up to their first NUL character.
        {"NUL symbol", [](const TableSP& t) { setCell(t, "symbol", 1, new String(std::string("\0", 1))); },
         "[PLUGIN::BACKTEST] The quote in row 1 has an empty symbol" + SUFFIX},
        {"NUL inside a symbol", [](const TableSP& t) { setCell(t, "symbol", 2, new String(std::string("A\0B", 3))); },
         "[PLUGIN::BACKTEST] The quote in row 2 has a symbol holding a NUL character" + SUFFIX},
        {"infinite close", [](const TableSP& t) { setRawDouble(t, "close", 2, HUGE_VAL); },
         "[PLUGIN::BACKTEST] The quote of C in row 2 has an infinite close" + SUFFIX},
        {"infinite high", [](const TableSP& t) { setRawDouble(t, "high", 0, -HUGE_VAL); },
         "[PLUGIN::BACKTEST] The quote of A in row 0 has an infinite high" + SUFFIX},
        {"infinite upper limit", [](const TableSP& t) { setRawDouble(t, "upLimitPrice", 1, HUGE_VAL); },
         "[PLUGIN::BACKTEST] The quote of B in row 1 has an infinite upLimitPrice" + SUFFIX},
        {"NaN close", [](const TableSP& t) { setRawDouble(t, "close", 1, std::nan("")); }, ACCEPTED},
        {"negative close", [](const TableSP& t) { setCell(t, "close", 2, new Double(-0.01)); },
         "[PLUGIN::BACKTEST] The quote of C in row 2 has a negative close" + SUFFIX},
        {"null close", [](const TableSP& t) { setCell(t, "close", 2, Util::createNullConstant(DT_DOUBLE)); }, ACCEPTED},
        {"negative volume", [](const TableSP& t) { setCell(t, "volume", 1, new Long(-5)); },
         "[PLUGIN::BACKTEST] The quote of B in row 1 has a negative volume" + SUFFIX},
        {"null volume", [](const TableSP& t) { setCell(t, "volume", 1, Util::createNullConstant(DT_LONG)); }, ACCEPTED},
        {"crossed limits", [](const TableSP& t) { setCell(t, "upLimitPrice", 0, new Double(8.99)); },
         "[PLUGIN::BACKTEST] The quote of A in row 0 has an upLimitPrice below its downLimitPrice" + SUFFIX},
        {"no upper limit", [](const TableSP& t) { setCell(t, "upLimitPrice", 1, Util::createNullConstant(DT_DOUBLE)); },
         ACCEPTED},
        {"negative lower limit", [](const TableSP& t) { setCell(t, "downLimitPrice", 1, new Double(-1)); },
         "[PLUGIN::BACKTEST] The quote of B in row 1 has a negative downLimitPrice" + SUFFIX},
        // The END row ends the backtest: its values are not checked.
        {"END row", [](const TableSP& t) {
             setCell(t, "symbol", 2, new String("END"));
             setCell(t, "tradeTime", 2, Util::createNullConstant(DT_TIMESTAMP));
             setCell(t, "close", 2, new Double(-1));
         },
         ACCEPTED},
    };
    for (const Case& c : cases) {
        TableSP table = stockBars();
        c.spoil(table);
        EXPECT_EQ(refusal(table, stockBarBufferCols()), c.message) << c.what;
        EXPECT_EQ(refusal(table, stockBarBufferCols(), false), c.message) << c.what << ", by position";
    }
}

TEST(QuotationRows, ColumnsAreFoundByNameInAnyOrder) {
    TableSP bars = stockBars();
    setCell(bars, "volume", 2, new Long(-1));
    std::vector<std::string> names = stockBarBufferCols().names;
    std::vector<ConstantSP> cols;
    for (const std::string& name : names) cols.push_back(bars->getColumn(name));
    // volume moved before tradeTime, and an extra column with negative values.
    std::swap(names[1], names[6]);
    std::swap(cols[1], cols[6]);
    names.push_back("signal");
    cols.push_back(krvtest::doubles({-1, -2, -3}));
    EXPECT_EQ(refusal(Util::createTable(names, cols), stockBarBufferCols()),
              "[PLUGIN::BACKTEST] The quote of C in row 2 has a negative volume" + SUFFIX);
}

TEST(QuotationRows, LevelsOfSnapshotsAndQuantitiesOfOtherSchemas) {
    // Snapshot levels: rows of 1, 2 and 3 values; a bad value names its row.
    const NameTypeList& snapshot = stockSnapshotBufferCols();
    auto snapshots = [&](const std::string& column, const VectorSP& values) {
        TableSP filler = qtest::quotationTable(snapshot, 3);
        std::vector<ConstantSP> cols;
        for (const std::string& name : snapshot.names)
            cols.push_back(name == column ? ConstantSP(bttest::arrayColumn(values, {1, 2, 3})) : filler->getColumn(name));
        return Util::createTable(snapshot.names, cols);
    };
    EXPECT_EQ(refusal(qtest::quotationTable(snapshot, 3), snapshot), ACCEPTED);
    EXPECT_EQ(refusal(snapshots("offerPrice", krvtest::doubles({1, 2, 3, 4, -5, 6})), snapshot),
              "[PLUGIN::BACKTEST] The quote of s2_0 in row 2 has a negative offerPrice" + SUFFIX);
    EXPECT_EQ(refusal(snapshots("bidQty", krvtest::longs({1, 2, 3, -4, 5, 6})), snapshot),
              "[PLUGIN::BACKTEST] The quote of s2_0 in row 2 has a negative bidQty" + SUFFIX);
    EXPECT_EQ(refusal(snapshots("offerQty", krvtest::longs({1, LLONG_MAX / 2, LLONG_MAX / 2 + 2, 4, 5, 6})), snapshot),
              "[PLUGIN::BACKTEST] The quote of s1_0 in row 1 has an offerQty total past the LONG range" + SUFFIX);
    EXPECT_EQ(refusal(snapshots("offerQty", krvtest::longs({1, LLONG_MAX / 2, LLONG_MAX / 2, 4, 5, 6})), snapshot),
              ACCEPTED);

    // Interbank bond trades count their volume in a DOUBLE.
    const NameTypeList& trades = bondTradeCols();
    TableSP bondTrades = qtest::quotationTable(trades, 2);
    bondTrades->getColumn("tradeVolume")->set(1, new Double(1e19));
    EXPECT_EQ(refusal(bondTrades, trades),
              "[PLUGIN::BACKTEST] The quote of s1_0 in row 1 has a tradeVolume past the LONG range" + SUFFIX);
    bondTrades->getColumn("tradeVolume")->set(1, new Double(-3));
    EXPECT_EQ(refusal(bondTrades, trades),
              "[PLUGIN::BACKTEST] The quote of s1_0 in row 1 has a negative tradeVolume" + SUFFIX);

    // An infinite level price names its row like a negative one.
    VectorSP levels = krvtest::doubles({1, 2, 3, 4, 5, 6});
    setRawDouble(levels, 3, HUGE_VAL);
    EXPECT_EQ(refusal(snapshots("bidPrice", levels), snapshot),
              "[PLUGIN::BACKTEST] The quote of s2_0 in row 2 has an infinite bidPrice" + SUFFIX);

    // Tick records: the order quantity and the price.
    const NameTypeList& ticks = stockTickIntSourceCols();
    TableSP tickTable = qtest::quotationTable(ticks, 2);
    tickTable->getColumn("qty")->set(0, new Long(-100));
    EXPECT_EQ(refusal(tickTable, ticks),
              "[PLUGIN::BACKTEST] The quote of s0_0 in row 0 has a negative qty" + SUFFIX);
}

TEST(QuotationRows, ANullTradingDayRefusesTheTable) {
    // Futures, option and multi-asset rows are placed by their trading day.
    const NameTypeList& bars = futuresBarBufferCols();
    TableSP table = qtest::quotationTable(bars, 3);
    EXPECT_EQ(refusal(table, bars), ACCEPTED);
    table->getColumn("tradingDay")->setNull(1);
    EXPECT_EQ(refusal(table, bars), "[PLUGIN::BACKTEST] The quote of s1_0 in row 1 has a null tradingDay" + SUFFIX);
    EXPECT_EQ(refusal(table, bars, false),
              "[PLUGIN::BACKTEST] The quote of s1_0 in row 1 has a null tradingDay" + SUFFIX);
    // In a later block, and in the multi-asset layout.
    const NameTypeList& multi = multiBarCols();
    TableSP many = qtest::quotationTable(multi, 1500);
    many->getColumn("tradingDay")->setNull(1400);
    EXPECT_EQ(refusal(many, multi), "[PLUGIN::BACKTEST] The quote of s1400_0 in row 1400 has a null tradingDay" + SUFFIX);
}
