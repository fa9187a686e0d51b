// Facts of the simulator registry that the stock engine relies on, checked
// on the engines a stock backtest builds.
#include "SimulatorPlugin.h"
#include "Stock/StockTickEngine.h"
#include "backtest/stock/stock_fixture.h"

namespace sttest {
namespace {

using MatchingEnginePlugin::MatchingEngineSimulatorPlugin;
using MatchingEnginePlugin::SimulatorManager;
using MatchingEnginePlugin::XSHEStockTickEngine;

// Looks through a stock backtest into the simulator engines it created. Each test takes a
// simulator handle from stockEngines() and passes it as the first argument of a plugin call, then
// checks either the engine object behind that handle or the table the call returns.
class StockRegistry : public StockTest {};

TEST_F(StockRegistry, PreviousClosesReachNewShenzhenHandlers) {
    DictionarySP cfg = config(5);
    set(cfg, "frequency", new Int(1000));
    ConstantSP handle = create("prevclose", cfg);
    StockBacktestEngine& e = engineOf(handle);
    DictionarySP prices = Util::createDictionary(DT_STRING, nullptr, DT_DOUBLE, nullptr);
    prices->set(new String("300001.XSHE"), new Double(12.5));
    std::vector<ConstantSP> args{e.stockEngines().xsheEngine, prices};
    MatchingEngineSimulatorPlugin::getInstance().setPrevClose(heap, args);
    // The registry returns a general engine pointer. The cast gives null for any other engine
    // type, and the assertion below stops the test before it is used.
    auto* xshe = dynamic_cast<XSHEStockTickEngine*>(SimulatorManager::findEngine(e.stockEngines().xsheEngine).get());
    ASSERT_NE(xshe, nullptr);
    // The price is kept as an integer in thousandths, so 12.5 reads back as 12500. No row of this
    // symbol was fed before.
    EXPECT_EQ(xshe->getPreClose("300001.XSHE"), 12500);
}

TEST_F(StockRegistry, SnapshotTablesNameTheColumnsTheEngineReads) {
    DictionarySP cfg = config(5);
    set(cfg, "frequency", new Int(1000));
    ConstantSP handle = create("snapcols", cfg);
    StockBacktestEngine& e = engineOf(handle);
    std::vector<ConstantSP> args{e.stockEngines().xshgEngine, krvtest::strings({})};
    ConstantSP result = MatchingEngineSimulatorPlugin::getInstance().getSnapshotTable(heap, args);
    ASSERT_TRUE(result->isTable());
    TableSP table(static_cast<Table*>(result.get()));
    // Names and types are checked by position, so moving a column fails here even if its name
    // stays.
    EXPECT_EQ(table->getColumnName(0), "symbol");
    EXPECT_EQ(table->getColumnType(1), DT_TIMESTAMP);
    EXPECT_EQ(table->getColumnName(10), "lastPrice");
}

}  // namespace
}  // namespace sttest
