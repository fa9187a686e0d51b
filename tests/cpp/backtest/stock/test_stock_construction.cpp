// Stock engine construction and feeding: matching engines by data type, the
// running flag, the table refusals and what reaches the simulator.
#include <cmath>

#include "SimulatorPlugin.h"
#include "backtest/stock/stock_fixture.h"

namespace sttest {
namespace {

using MatchingEnginePlugin::MatchEngineSP;
using MatchingEnginePlugin::SimulatorManager;

// Gives an empty string when no engine is found, so the cases can state which engines a data type
// must not create.
std::string engineName(const ConstantSP& handle) {
    MatchEngineSP engine = SimulatorManager::findEngine(handle);
    return engine.isNull() ? "" : engine->getEngineName();
}

class StockConstruction : public StockTest {};

TEST_F(StockConstruction, MatchingEnginesByDataType) {
    // A frequency of 0 means that the key is not set by the test. An empty name in engines means
    // that no such engine may exist.
    struct Case {
        int dataType;
        long long frequency;
        std::vector<std::string> engines;  // single engine, then Shanghai and Shenzhen
    };
    const std::vector<Case> cases = {
        {1, 0, {"c1_backtest", "", ""}},
        {3, 0, {"c3_backtest", "", ""}},
        {4, 0, {"c4_backtest", "", ""}},
        {5, 1000, {"", "c5_XSHG_backtest", "c5_XSHE_backtest"}},
        {6, 0, {"", "c6_XSHG_backtest", "c6_XSHE_backtest"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.dataType);
        DictionarySP cfg = config(c.dataType);
        if (c.frequency > 0) set(cfg, "frequency", new Int(static_cast<int>(c.frequency)));
        // The matching engines derive their names from this one: c5 becomes c5_XSHG_backtest and
        // c5_XSHE_backtest.
        ConstantSP handle = create("c" + std::to_string(c.dataType), cfg);
        StockBacktestEngine& e = engineOf(handle);
        EXPECT_EQ(engineName(e.stockEngines().singleEngine), c.engines[0]);
        EXPECT_EQ(engineName(e.stockEngines().xshgEngine), c.engines[1]);
        EXPECT_EQ(engineName(e.stockEngines().xsheEngine), c.engines[2]);
    }
}

TEST_F(StockConstruction, AThrowingCallbackLeavesTheEngineDroppable) {
    ConstantSP handle = create("throws", config(4), [](std::vector<ConstantSP>&) {
        throw RuntimeException("strategy failed");
    });
    EXPECT_EQ(krvtest::errorOf([&] { append(handle, bars({{"A", at(JAN02, 15, 0), 10}, {"A", at(JAN02 + 1, 15, 0), 10}})); }),
              "strategy failed");
    // The running flag has to be cleared on the error path too, otherwise the engine would still
    // look busy after the append has ended.
    EXPECT_FALSE(engineOf(handle).isRunning());
    std::vector<ConstantSP> args{handle};
    dropBacktestEngine(heap, args);
    // The engine is already dropped, so its handle is taken off the fixture's list.
    handles.clear();
}

TEST_F(StockConstruction, NullPricesRefuseTheWholeTable) {
    ConstantSP handle = create("nulls", config(4));
    TableSP table = bars({{"A", at(JAN02, 15, 0), 10}, {"B", at(JAN02, 15, 0), 10}});
    // Rows count from zero, so this is the row of B. The row of A before it is valid and must
    // still not be handled.
    table->getColumn("low")->setNull(1);
    EXPECT_EQ(krvtest::errorOf([&] { append(handle, table); }),
              "[PLUGIN::BACKTEST] Null low in quotation row 1 of symbol B; the table is refused.");
    EXPECT_TRUE(engineOf(handle).lastPrices().empty()) << "no row was handled";
}

TEST_F(StockConstruction, ANullWrittenIntoAnAppendedTableIsFoundWhenItIsCheckedAgain) {
    // The row check of an append vouches for its own table's binding only.
    ConstantSP handle = create("rechecked", config(4));
    TableSP table = bars({{"A", at(JAN02, 15, 0), 10}, {"B", at(JAN02, 15, 0), 10}});
    append(handle, table);
    // The append has accepted the table by now, so the next check finds this null only if it reads
    // the prices again.
    table->getColumn("close")->setNull(1);
    EXPECT_EQ(krvtest::errorOf([&] { engineOf(handle).checkNullPrices(table); }),
              "[PLUGIN::BACKTEST] Null close in quotation row 1 of symbol B; the table is refused.");
}

// Places one value at a time in an otherwise valid table and expects either the exact refusal or
// none.
TEST_F(StockConstruction, NullAndNaNPricesAreFoundInEveryBlock) {
    // 1,100 rows span two blocks of the check; a clean row around each bad
    // one, and values next to the null form that are not null.
    struct Case {
        // Each case overwrites one cell, given by column and row; an empty error means that the
        // value must be accepted.
        const char* column;
        int row;
        double value;
        std::string error;
    };
    // NaN equals nothing, not even itself, so comparing with NULL_DOUBLE alone would miss it. Rows
    // 1023 and 1024 lie on either side of the 1,024-row mark. The nextafter value is the closest
    // double to the null form on the side of zero and has to pass as a price.
    const std::vector<Case> cases = {
        {"close", 1050, std::nan(""), "[PLUGIN::BACKTEST] Null close in quotation row 1050 of symbol S1050; the table is refused."},
        {"high", 3, -std::nan(""), "[PLUGIN::BACKTEST] Null high in quotation row 3 of symbol S3; the table is refused."},
        {"open", 1099, NULL_DOUBLE, "[PLUGIN::BACKTEST] Null open in quotation row 1099 of symbol S1099; the table is refused."},
        {"low", 1023, -1e308, ""},
        {"low", 1024, std::nextafter(NULL_DOUBLE, 0.0), ""},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        std::vector<Bar> rows;
        // Each symbol carries its row number, so the message shows whether both were taken from
        // the same row.
        for (int i = 0; i < 1100; ++i) rows.push_back({"S" + std::to_string(i), at(JAN02, 15, 0), 10});
        TableSP table = bars(rows);
        table->getColumn(c.column)->setDouble(c.row, c.value);
        ConstantSP handle = create("nan" + std::to_string(n++), config(4));
        // The accepted values go to the check alone, so no engine has to process a bar with such
        // an extreme price.
        if (c.error.empty())
            EXPECT_EQ(krvtest::errorOf([&] { engineOf(handle).checkNullPrices(table); }), "<no error>");
        else
            EXPECT_EQ(krvtest::errorOf([&] { append(handle, table); }), c.error);
    }
}

TEST_F(StockConstruction, SnapshotLevelsAreCheckedBeforeTheRowIsFed) {
    // The first table has 5 bid prices but 4 quantities. In the second, row 0 has one level and
    // row 1 has 51, one above the limit, so the message must name row 1 and symbol B.
    const std::vector<std::pair<TableSP, std::string>> cases = {
        {snapshots({5}, {4}), "[PLUGIN::BACKTEST] the size of bid price and bid qty must be equal"},
        {snapshots({1, 51}, {1, 51}),
         "[PLUGIN::BACKTEST] The snapshot of B in quotation row 1 has 51 bid levels; at most 50 are supported."},
    };
    int n = 0;
    for (const auto& c : cases) {
        ConstantSP handle = create("levels" + std::to_string(n++), config(1));
        EXPECT_EQ(krvtest::errorOf([&] { append(handle, c.first); }), c.second);
    }
}

}  // namespace
}  // namespace sttest

namespace sttest {
namespace {

TEST_F(StockConstruction, AFailedConstructionFreesTheNamesOfItsMatchingEngines) {
    // A day-bar engine whose matching engine takes the Shenzhen engine's name.
    ConstantSP blocker = create("clash_XSHE", config(4));
    DictionarySP cfg = config(5);
    set(cfg, "frequency", new Int(1000));
    const std::string first = krvtest::errorOf([&] { create("clash", cfg); });
    EXPECT_NE(first, "<no error>");
    std::vector<ConstantSP> args{blocker};
    // The blocker has to go before the second attempt, which would otherwise fail on the same name
    // again.
    dropBacktestEngine(heap, args);
    // The blocker was the first engine created, so its handle is at the front of the list.
    handles.erase(handles.begin());
    // The same name and configuration work now only if clash_XSHG_backtest was released when the
    // first attempt failed.
    EXPECT_EQ(krvtest::errorOf([&] { create("clash", cfg); }), "<no error>")
        << "the Shanghai engine of the failed attempt is gone";
}

}  // namespace
}  // namespace sttest
