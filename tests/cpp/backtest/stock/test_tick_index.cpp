// The tick quotation index: symbol lists per exchange, simulator snapshots
// stamped with the period time, and row views with carried rows in front.
#include <algorithm>

#include "SimulatorPlugin.h"
#include "backtest/core/engine_fixture.h"
#include "feed/TickQuotationIndex.h"
#include "util/Schema.h"

namespace bttest {
namespace {

TableSP tickRows(const std::vector<std::string>& symbols) {
    std::vector<long long> seq;
    for (size_t i = 0; i < symbols.size(); ++i) seq.push_back(static_cast<long long>(i));
    return Util::createTable({"symbol", "seqNum"}, {krvtest::strings(symbols), krvtest::longs(seq)});
}

std::vector<std::string> sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
}

TEST(TickIndex, SymbolListsHoldEachSymbolOnceAndEmptyTheirSet) {
    TickQuotationIndex index;
    for (const char* s : {"600000.XSHG", "600001.XSHG", "600000.XSHG"}) index.xshgSymbols.insert(s);
    index.xsheSymbols.insert("000001.XSHE");
    EXPECT_EQ(sorted(krvtest::texts(index.getSymbols(true))),
              (std::vector<std::string>{"600000.XSHG", "600001.XSHG"}));
    EXPECT_TRUE(index.xshgSymbols.empty());
    EXPECT_EQ(index.getSymbols(true)->size(), 0);
    EXPECT_EQ(index.getSymbols(true)->getType(), DT_STRING);
    // The other exchange's set is untouched until it is asked for.
    EXPECT_EQ(index.xsheSymbols.size(), 1u);
    EXPECT_EQ(krvtest::texts(index.getSymbols(false)), (std::vector<std::string>{"000001.XSHE"}));
}

TEST(TickIndex, SelectRowsPutsCarriedRowsFirstAndHandsOutTheCarriedTable) {
    TableSP table = tickRows({"A", "B", "C", "D"});
    VectorSP rows = Util::createIndexVector(0, 0);
    for (INDEX r : {3, 1}) rows->appendInt(&r, 1);

    // No carried rows: a view in index order, the flag untouched.
    bool used = false;
    TableSP carried = tickRows({})->getInstance(0);
    TableSP view = selectRows(table, rows, carried, used);
    EXPECT_FALSE(used);
    EXPECT_EQ(krvtest::texts(view->getColumn(0)), (std::vector<std::string>{"D", "B"}));
    EXPECT_EQ(view->getTableType(), SUBTBL);

    // Carried rows: the carried table itself, carried rows then new rows.
    TableSP kept = tickRows({"X"});
    TableSP result = selectRows(table, rows, kept, used);
    EXPECT_TRUE(used);
    EXPECT_EQ(result.get(), kept.get());
    EXPECT_EQ(krvtest::texts(result->getColumn(0)), (std::vector<std::string>{"X", "D", "B"}));

    // An empty index gives an empty view.
    rows->clear();
    bool untouched = false;
    EXPECT_EQ(selectRows(table, rows, carried, untouched)->rows(), 0);
    EXPECT_FALSE(untouched);
}

using TickIndexSnapshots = EngineTest;

TEST_F(TickIndexSnapshots, SimulatorSnapshotsAreStampedWithTheGivenTime) {
    BacktestConfig config = makeConfig(STOCK, 5);
    config.frequency = 1000;  // the tick engines then keep snapshots
    auto engine = make(config);
    ConstantSP simulator = engine->createMatchEngineHelper(heap, "stockb_tick_index", "XSHG");
    // One resting limit order gives the symbol a book.
    const NameTypeList& cols = stockTickCols();
    const long long t = at(JAN02, 9, 30);
    std::vector<ConstantSP> columns{krvtest::strings({"600000.XSHG"}), krvtest::strings({"XSHG"}),
                                    krvtest::longs({t}, DT_TIMESTAMP), krvtest::ints({0}), krvtest::ints({2}),
                                    krvtest::doubles({10.5}), krvtest::longs({100}), krvtest::longs({1}),
                                    krvtest::longs({0}), krvtest::ints({1}), krvtest::longs({1})};
    std::vector<ConstantSP> args{simulator, Util::createTable(cols.names, columns), new Int(1)};
    engine->callbacks().functions().appendMsg->call(heap, args);

    TickQuotationIndex index;
    index.xshgSymbols.insert("600000.XSHG");
    ConstantSP first = index.getSnapshot(heap, simulator, true, 123000);
    ASSERT_TRUE(first->isTable());
    auto* snapshots = static_cast<Table*>(first.get());
    ASSERT_EQ(snapshots->rows(), 1);
    EXPECT_EQ(snapshots->getColumn(0)->getString(0), "600000.XSHG");
    EXPECT_EQ(snapshots->getColumn(1)->getLong(0), 123000);
    EXPECT_TRUE(index.xshgSymbols.empty());
    // No rows since: the simulator is asked for an empty list.
    EXPECT_EQ(index.getSnapshot(heap, simulator, true, 1)->size(), 0);
    engine->Uninitialize(heap);
}

}  // namespace
}  // namespace bttest
