// Stock result queries: open orders in both forms and the indicator
// subscription list.
#include "backtest/stock/stock_fixture.h"

namespace sttest {
namespace {

// Checks what a user gets back from the open-order query and what a failed indicator subscription
// leaves behind. The first test submits one order through the public call and reads it in the
// plain form and in the form with queue positions. The second fills the subscription list by hand
// and calls the subscribe step directly, so that the state after the error can be inspected.
class StockResults : public StockTest {
protected:
    static DictionarySP metrics(Heap* heap, const std::string& name, const std::string& expression) {
        DictionarySP dict = Util::createDictionary(DT_STRING, nullptr, DT_ANY, nullptr);
        std::vector<ConstantSP> args{new String(expression)};
        // parseExpr turns the text into an expression object, so the dictionary maps a metric name
        // to code and not to a string.
        dict->set(new String(name), Util::getFuncDefFromHeap(heap, "parseExpr")->call(heap, args));
        return dict;
    }
};

TEST_F(StockResults, OpenOrdersInBothForms) {
    DictionarySP cfg = config(1);
    set(cfg, "outputQueuePosition", new Int(1));
    ConstantSP handle = create("open", cfg);
    append(handle, snapshots({1, 1}, {1, 1}));
    // The buy at 9 does not fill against these snapshots, so it is still open when queried.
    std::vector<ConstantSP> args{handle, orders({{"A", 1, 100, 9}}, at(JAN02, 9, 30)), new String("lbl")};
    const long long id = submitOrder(heap, args)->getLong(0);
    StockBacktestEngine& e = engineOf(handle);

    ConstantSP plain = e.getOpenOrders(heap, "", {}, "", false);
    ASSERT_TRUE(plain->isTable());
    TableSP table(static_cast<Table*>(plain.get()));
    ASSERT_EQ(table->rows(), 1);
    EXPECT_EQ(table->getColumn("orderId")->getLong(0), id);
    EXPECT_EQ(table->getColumn("label")->getString(0), "lbl");

    // The last argument asks for queue positions, which needs outputQueuePosition above 0. The
    // order id is then read from column 0 and the label from the last column.
    ConstantSP queued = e.getOpenOrders(heap, "", {}, "", true);
    TableSP q(static_cast<Table*>(queued.get()));
    ASSERT_EQ(q->rows(), 1);
    EXPECT_EQ(q->getColumn(0)->getLong(0), id) << "the simulator's id is translated back";
    EXPECT_EQ(q->getColumnName(q->columns() - 1), "label");
    EXPECT_EQ(q->getColumn(q->columns() - 1)->getString(0), "lbl");

    // Without that setting the query raises an error even though this engine has no orders.
    ConstantSP other = create("noqueue", config(1));
    EXPECT_EQ(krvtest::errorOf([&] { engineOf(other).getOpenOrders(heap, "", {}, "", true); }),
              "[PLUGIN::BACKTEST] Invalid config: need outputQueuePosition config great than 0.");
}

TEST_F(StockResults, AFailedSubscriptionLeavesTheListEmpty) {
    // Batch computations: this build has no reactive state engines.
    DictionarySP cfg = config(4);
    set(cfg, "enableIndicatorOptimize", new Bool(true));
    ConstantSP handle = create("subs", cfg);
    StockBacktestEngine& e = engineOf(handle);
    TableSP table = bars({{"A", at(JAN02, 15, 0), 10}});
    // The order matters: the kline entry suits day bars and is subscribed first, then the snapshot
    // entry raises the error. The whole list is cleared, yet the kline subscription stays in
    // force.
    e.indicatorInfo().subArgs = {{"kline", "stock", metrics(heap, "m", "close")},
                               {"snapshot", "stock", metrics(heap, "s", "close")}};
    EXPECT_EQ(krvtest::errorOf([&] { e.subscribeIndicatorImpl(heap, table); }),
              "[PLUGIN::BACKTEST] Should subscribe kline(ohlc) on minute or day frequency data type.");
    EXPECT_TRUE(e.indicatorInfo().subArgs.empty());
    EXPECT_TRUE(e.indicatorInfo().klineEngine.computation.subscribed);
    EXPECT_EQ(krvtest::errorOf([&] { e.subscribeIndicatorImpl(heap, table); }), "<no error>")
        << "a later append does not handle the failed subscription again";
}

}  // namespace
}  // namespace sttest
