// Feeding quotation rows: flushes across the 1024-row blocks, the row
// checks of the tick data types and mutualTrigger delivery.
#include <algorithm>

#include "SimulatorPlugin.h"
#include "backtest/stock/stock_fixture.h"

namespace sttest {
namespace {

// Feeds quotation rows to the stock engine by two routes. Whole tables go through append on a
// handle, and the tests watch what the strategy callbacks receive and what later queries return.
// Tick tables go straight to the engine, where checkQuotationValid and setDataSource come before
// the parse call that reads the rows. The tick tests share ticks(), which varies just the columns
// the row checks look at. Callbacks run while append is working, so they write into locals of the
// test that are compared afterwards.
class StockFeeding : public StockTest {};

TEST_F(StockFeeding, AFlushAcrossBlocksSeesEveryRow) {
    // The sizes move the edge of a 1024-row block relative to the day change. With 1023 the first
    // row of day 2 still falls in the first block, with 1024 day 1 fills the block exactly, with
    // 1025 the last row of day 1 opens the second block, and with 2048 each day spans two blocks.
    for (int symbols : {1023, 1024, 1025, 2048}) {
        SCOPED_TRACE(symbols);
        std::vector<long long> sizes;
        ConstantSP handle = create("blocks" + std::to_string(symbols), config(4),
                                   [&](std::vector<ConstantSP>& args) { sizes.push_back(args[1]->size()); });
        std::vector<Bar> rows;
        for (int day = 0; day < 2; ++day)
            for (int s = 0; s < symbols; ++s) rows.push_back({"S" + std::to_string(s), at(JAN02 + day, 15, 0), 10});
        // The END row closes day 2 so that its bars are delivered too. It counts neither in the
        // callback sizes nor in the last prices checked below.
        rows.push_back({"END", at(JAN02 + 1, 15, 0), 10});
        append(handle, bars(rows));
        // One entry for each day, each with all symbols. A day cut at a block edge would show up
        // as extra or smaller entries.
        EXPECT_EQ(sizes, (std::vector<long long>{symbols, symbols}));
        EXPECT_EQ(engineOf(handle).lastPrices().size(), static_cast<size_t>(symbols));
    }
}

// Tick rows (stockTickIntSourceCols) of one symbol.
TableSP ticks(const std::vector<int>& sources, const std::vector<int>& sourceTypes, const std::vector<int>& orderTypes) {
    // The length of sources sets the length of the nine columns filled in here, so the other two
    // lists must be equally long.
    const size_t n = sources.size();
    std::vector<long long> times(n, at(JAN02, 9, 30)), qtys(n, 100), zeros(n, 0);
    return Util::createTable({"symbol", "symbolSource", "timestamp", "sourceType", "orderType", "price", "qty",
                              "buyNo", "sellNo", "direction", "channelNo", "seqNum"},
                             {krvtest::strings(std::vector<std::string>(n, "600000.XSHG")), krvtest::ints(sources),
                              krvtest::longs(times, DT_TIMESTAMP), krvtest::ints(sourceTypes), krvtest::ints(orderTypes),
                              krvtest::doubles(std::vector<double>(n, 10)), krvtest::longs(qtys), krvtest::longs(zeros),
                              krvtest::longs(zeros), krvtest::ints(std::vector<int>(n, 1)),
                              krvtest::ints(std::vector<int>(n, 1)), krvtest::longs(zeros)});
}

TEST_F(StockFeeding, TickRowChecks) {
    // Each case lists symbolSource, sourceType and orderType by row. In the first one row 0 is
    // valid and row 1 is not, so the check has to look past the first row. The last one shows that
    // sources 0 and 1 are both accepted with the same order type.
    const std::vector<std::pair<TableSP, std::string>> cases = {
        {ticks({0, 2}, {0, 0}, {2, 2}), "[PLUGIN::BACKTEST] invalid symbol source value."},
        {ticks({0}, {1}, {2}), "[PLUGIN::BACKTEST] orderType must be 0 or 1 in trade quotation."},
        {ticks({0}, {0}, {4}), "[PLUGIN::BACKTEST] orderType must be 1, 2, 3, 10 in entrust quotation."},
        {ticks({0}, {2}, {0}), "[PLUGIN::BACKTEST] Invalid snapshot quotation in data type 5."},
        {ticks({0}, {3}, {0}), "[PLUGIN::BACKTEST] Invalid source type 3."},
        {ticks({0, 1}, {0, 0}, {2, 2}), "<no error>"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.second);
        DictionarySP cfg = config(5);
        set(cfg, "frequency", new Int(1000));
        // The counter gives every case an engine name of its own, so no case meets the state of an
        // earlier one.
        ConstantSP handle = create("ticks" + std::to_string(n++), cfg);
        StockBacktestEngine& e = engineOf(handle);
        // This runs outside errorOf, so an exception here fails the test: the errors listed above
        // are expected from the parse step.
        e.cursor().quotationBuffer().checkQuotationValid(c.first, false, true);
        e.setDataSource(heap, c.first);
        const int rows = static_cast<int>(c.first->rows());
        EXPECT_EQ(krvtest::errorOf([&] { e.parseTickQuotationAndUpdateStatus(heap, 0, rows); }), c.second);
    }
}

TEST_F(StockFeeding, TicksReachTheHandlerOfTheirExchange) {
    DictionarySP cfg = config(5);
    set(cfg, "frequency", new Int(1000));
    ConstantSP handle = create("exchanges", cfg);
    StockBacktestEngine& e = engineOf(handle);
    TableSP table = ticks({0, 0}, {0, 0}, {2, 2});
    e.cursor().quotationBuffer().checkQuotationValid(table, false, true);
    e.setDataSource(heap, table);
    e.parseTickQuotationAndUpdateStatus(heap, 0, 2);
    // Both rows carry the same symbol, so the index and the simulator engine each hold it once.
    EXPECT_EQ(e.cursor().tickIndex().xshgSymbols.count("600000.XSHG"), 1u);
    EXPECT_TRUE(e.cursor().tickIndex().xsheSymbols.empty());
    std::vector<ConstantSP> args{e.stockEngines().xshgEngine};
    EXPECT_EQ(MatchingEnginePlugin::MatchingEngineSimulatorPlugin::getInstance().getAllSymbol(heap, args)->size(), 1);
}


// With mutualTrigger, a quote of one symbol releases (acknowledges) the
// parked orders of every other symbol's handler at its time; without it they
// wait for their own symbol's next quote.
TEST_F(StockFeeding, MutualTriggerReleasesTheOrdersOfEveryOtherSymbol) {
    const long long t0 = at(JAN02, 10, 0);
    for (bool mutual : {true, false}) {
        SCOPED_TRACE(mutual);
        DictionarySP cfg = config(1);
        set(cfg, "mutualTrigger", new Bool(mutual));
        set(cfg, "latency", new Int(100));
        bool submitted = false;
        // Declared before create because the callback captures it by reference; it is assigned by
        // the time append runs the callback.
        ConstantSP handle;
        handle = create(std::string("mutual") + (mutual ? "On" : "Off"), cfg, {}, [&](std::vector<ConstantSP>&) {
            if (submitted) return;
            submitted = true;
            // Buys at the offers of B and C, parked for the latency.
            submit(handle, {{"B.XSHG", 1, 100, 20.01}, {"C.XSHG", 1, 100, 30.01}}, t0);
        });
        append(handle, snapshotRows({{"A.XSHG", t0, 10}, {"B.XSHG", t0, 20}, {"C.XSHG", t0, 30}}));
        // Only A quotes after the orders are due.
        append(handle, snapshotRows({{"A.XSHG", t0 + 3000, 10}, {"A.XSHG", t0 + 6000, 10}}));
        ASSERT_TRUE(submitted);
        TableSP details = engineOf(handle).getTradeDetails();
        // symbol@time after t0:status of every detail row, sorted.
        std::vector<std::string> rows;
        for (INDEX i = 0; i < details->rows(); ++i)
            rows.push_back(details->getColumn("symbol")->getString(i) + "@" +
                           std::to_string(details->getColumn("tradeTime")->getLong(i) - t0) + ":" +
                           std::to_string(details->getColumn("orderStatus")->getInt(i)));
        // Sorting keeps the comparison independent of the order in which the handlers release
        // their orders.
        std::sort(rows.begin(), rows.end());
        const std::vector<std::string> expected =
            mutual ? std::vector<std::string>{"B.XSHG@3000:4", "C.XSHG@3000:4"} : std::vector<std::string>{};
        EXPECT_EQ(rows, expected);
    }
}

}  // namespace
}  // namespace sttest
