// Typed user orders and order events: an order handed to submit takes the
// path of the same user-order row, and with an event sink set the engine's
// order-detail rows arrive as events, field for field, instead of as rows.
#include <sstream>

#include "test_tick_helpers.h"

using namespace ticktest;

namespace {

// The fields of an order-detail row that do not depend on the wall clock.
std::string describe(long long id, const std::string& symbol, int direction, long long sendTime, double orderPrice,
                     long long orderQty, long long tradeTime, double tradePrice, long long tradeQty, int status) {
    std::ostringstream out;
    out << id << " " << symbol << " " << direction << " " << sendTime << " " << orderPrice << " " << orderQty << " "
        << tradeTime << " " << tradePrice << " " << tradeQty << " " << status;
    return out.str();
}

std::vector<std::string> tableRows(const TableSP& details) {
    std::vector<std::string> out;
    for (INDEX r = 0; r < details->rows(); ++r) {
        auto col = [&](int c) { return details->getColumn(c); };
        out.push_back(describe(col(0)->getLong(r), col(1)->getString(r), col(2)->getInt(r), col(3)->getLong(r),
                               col(4)->getDouble(r), col(5)->getLong(r), col(6)->getLong(r), col(7)->getDouble(r),
                               col(8)->getLong(r), col(9)->getInt(r)));
    }
    return out;
}

struct Recorder : OrderEventSink {
    void onOrderEvent(const OrderEvent& e) override {
        rows.push_back(describe(e.orderId, std::string(e.symbol), e.direction, e.sendTime,
                                e.orderPrice == NULL_DOUBLE ? NULL_DOUBLE : e.orderPrice, e.orderQty, e.tradeTime,
                                e.tradePrice, e.tradeQty, e.orderStatus));
        kinds.push_back(e.kind);
        if (e.kind == OrderEventKind::REJECTED || e.kind == OrderEventKind::CANCEL_REJECTED) {
            EXPECT_FALSE(e.message.empty());
        }
    }
    std::vector<std::string> rows;
    std::vector<OrderEventKind> kinds;
};

class TypedOrders : public TickEngineTest {
protected:
    // A book on 000001, then a crossing buy, a resting buy, its cancel, a
    // cancel of an unknown order and an order without a direction.
    std::vector<long long> run(bool typed, Recorder* sink) {
        create("XSHE", {});
        if (sink != nullptr) engine->setOrderEventSink(sink);
        quotes({limitOrder("000001", at(9, 30), false, 10.02, 500, 1),
                limitOrder("000001", at(9, 30, 1), true, 9.98, 500, 2)});
        const std::vector<OrderRow> list = {{"000001", at(9, 31), 5, 10.02, 200, 1},
                                            {"000001", at(9, 31, 1), 5, 9.99, 300, 1},
                                            {"000001", at(9, 31, 2), 6, 0, 0, 1, 2},
                                            {"000001", at(9, 31, 3), 6, 0, 0, 1, 77},
                                            {"000001", at(9, 31, 4), 5, 10.0, 100, 0}};
        std::vector<long long> ids;
        long long seq = 10;
        // After each order a quote that crosses nothing lets the engine match up to its time.
        auto tick = [&](const OrderRow& row) { quotes({limitOrder("000001", row.time + 10, true, 9.00, 100, seq++)}); };
        for (const OrderRow& row : list) {
            if (!typed) {
                ids.push_back(orders({row}).at(0));
                tick(row);
                continue;
            }
            if (row.type == 6) {
                engine->cancel(row.id, row.sym, row.time);
                ids.push_back(row.id);
                tick(row);
                continue;
            }
            UserOrder order;
            order.symbol = row.sym;
            order.time = row.time;
            order.orderType = row.type;
            order.price = row.price;
            order.qty = row.qty;
            order.direction = row.dir;
            ids.push_back(engine->submit(order));
            tick(row);
        }
        return ids;
    }
};

TEST_F(TypedOrders, SubmitAndEventsMatchTheRowsOfTheTables) {
    const std::vector<long long> rowIds = run(false, nullptr);
    const std::vector<std::string> expected = tableRows(details);
    ASSERT_GE(expected.size(), 5u);

    Recorder sink;
    const std::vector<long long> typedIds = run(true, &sink);
    EXPECT_EQ(typedIds, rowIds);
    EXPECT_EQ(sink.rows, expected);
    // Rows went to the sink only.
    EXPECT_EQ(details->rows(), 0);
    EXPECT_NE(std::find(sink.kinds.begin(), sink.kinds.end(), OrderEventKind::FILL), sink.kinds.end());
    EXPECT_NE(std::find(sink.kinds.begin(), sink.kinds.end(), OrderEventKind::CANCELLED), sink.kinds.end());
    EXPECT_NE(std::find(sink.kinds.begin(), sink.kinds.end(), OrderEventKind::CANCEL_REJECTED), sink.kinds.end());
    EXPECT_NE(std::find(sink.kinds.begin(), sink.kinds.end(), OrderEventKind::REJECTED), sink.kinds.end());

    // Without the sink the rows go to the table again.
    engine->setOrderEventSink(nullptr);
    orders({{"000001", at(9, 32), 5, 9.97, 100, 1}});
    quotes({limitOrder("000001", at(9, 32) + 10, true, 9.00, 100, 99)});
    EXPECT_EQ(details->rows(), 1);
    EXPECT_EQ(sink.rows.size(), expected.size());
}

TEST(TypedOrdersBase, AnEngineWithoutTypedOrdersRefuses) {
    // The framework's own engines take rows only.
    struct RowsOnly : MatchEngine {
        explicit RowsOnly(EngineArgument& arg)
            : MatchEngine("T", "rows_only", "test", Util::createTable({"a"}, {DT_INT}, 0, 1), arg) {}
        void reset(bool) override {}
        ConstantSP getAllSymbol() override { return void_; }
        void stopMatchEngine(const std::string&) override {}
        ConstantSP getOpenOrders(const std::string&) override { return void_; }
        void setLimitDataWithSymbol(const std::string&, double, double) override {}
        void handleQuote(const ConstantSP&) override {}
        ConstantSP handleUserOrder(const ConstantSP&, bool) override { return void_; }
    };
    EngineArgument arg;
    ObjectPtr<RowsOnly> engine(new RowsOnly(arg));
    EXPECT_EQ(errorOf([&] { engine->submit(UserOrder()); }), "The engine rows_only takes no typed user orders.");
    EXPECT_EQ(errorOf([&] { engine->cancel(1, "A", 0); }), "The engine rows_only takes no typed user orders.");
}

}  // namespace
