// The crypto engines' order events: with an event sink set, the rows the
// snapshot and bar engines would write to their order-detail table arrive as
// events instead, field for field, with prices and quantities exact in the
// event's decimals.
#include "test_futures_helpers.h"

namespace futtest {
namespace {

std::string decimalText(int128 raw) { return raw == NULL_INT128_DECIMAL ? "null" : decimal_util::toString(raw, SCALE); }

int128 rawAt(const ConstantSP& column, INDEX row) {
    int128 raw = 0;
    static_cast<const Vector&>(*column).getDecimal128(row, 1, SCALE, &raw);
    return raw;
}

// One order-detail row without the wall-clock receive time; `queue` holds the
// three open volumes as text when the engine reports queue positions.
std::string rowText(long long id, const std::string& symbol, int direction, long long sendTime, int128 orderPrice,
                    int128 orderQty, long long tradeTime, int128 tradePrice, int128 tradeQty, int status,
                    const std::string& message, int role, const std::string& queue) {
    return std::to_string(id) + " " + symbol + " " + std::to_string(direction) + " " + std::to_string(sendTime) + " " +
           decimalText(orderPrice) + " " + decimalText(orderQty) + " " + std::to_string(tradeTime) + " " +
           decimalText(tradePrice) + " " + decimalText(tradeQty) + " " + std::to_string(status) + " [" + message +
           "] role " + std::to_string(role) + queue;
}

struct Recorder : OrderEventSink {
    explicit Recorder(bool queue) : queue(queue) {}
    void onOrderEvent(const OrderEvent& e) override {
        const OrderEvent::Decimals& x = e.decimals;
        EXPECT_EQ(x.scale, SCALE);
        // A decimal engine leaves the double and whole-number figures alone.
        EXPECT_EQ(e.orderPrice, 0);
        EXPECT_EQ(e.orderQty, 0);
        EXPECT_EQ(e.tradePrice, 0);
        EXPECT_EQ(e.tradeQty, 0);
        EXPECT_EQ(e.openVolumeWithBetterPrice, NULL_LONG);
        EXPECT_EQ(e.kind, OrderEvent::kindOf(e.orderStatus));
        const std::string volumes = queue ? " queue " + decimalText(x.openVolumeWithBetterPrice) + " " +
                                                decimalText(x.openVolumeWithWorsePrice) + " " +
                                                decimalText(x.openVolumeAtOrderPrice)
                                          : "";
        rows.push_back(rowText(e.orderId, std::string(e.symbol), e.direction, e.sendTime, x.orderPrice, x.orderQty,
                               e.tradeTime, x.tradePrice, x.tradeQty, e.orderStatus, std::string(e.message),
                               e.tradeRole, volumes));
        if (e.kind == OrderEventKind::FILL) fills.push_back({x.tradePrice, x.tradeQty});
    }
    bool queue;
    std::vector<std::string> rows;
    std::vector<std::pair<int128, int128>> fills;  // price, quantity
};

class CryptoEventsTest : public FuturesCryptoTest {
protected:
    // The rows of the order-detail table: reject text at 11, then the three
    // open volumes when `queue`, the trade role last.
    std::vector<std::string> tableRows(bool queue) const {
        std::vector<std::string> out;
        const int role = details->columns() - 1;
        for (INDEX r = 0; r < details->rows(); ++r) {
            auto col = [&](int c) { return details->getColumn(c); };
            const std::string volumes = queue ? " queue " + decimalText(rawAt(col(12), r)) + " " +
                                                    decimalText(rawAt(col(13), r)) + " " +
                                                    decimalText(rawAt(col(14), r))
                                              : "";
            out.push_back(rowText(col(0)->getLong(r), col(1)->getString(r), col(2)->getInt(r), col(3)->getLong(r),
                                  rawAt(col(4), r), rawAt(col(5), r), col(6)->getLong(r), rawAt(col(7), r),
                                  rawAt(col(8), r), col(9)->getInt(r), col(11)->getString(r), col(role)->getInt(r),
                                  volumes));
        }
        return out;
    }

    // Runs `scenario` on a new engine of `dataType`, once writing its table
    // and once into a sink; the two must tell the same rows. Returns the sink.
    template <class Scenario>
    std::unique_ptr<Recorder> runBoth(int dataType, std::vector<std::pair<std::string, double>> config,
                                      Scenario scenario) {
        config.push_back({"outputRejectDetails", 1});
        config.push_back({"outputTradeRole", 1});
        const bool queue = dataType == CRYPTO_SNAPSHOT;
        if (queue) config.push_back({"outputQueuePosition", 1});
        make(dataType, "BINANCE", config);
        scenario();
        const std::vector<std::string> expected = tableRows(queue);
        auto sink = std::make_unique<Recorder>(queue);
        make(dataType, "BINANCE", config);
        engine->setOrderEventSink(sink.get());
        scenario();
        EXPECT_EQ(details->rows(), 0) << "the events take the place of the rows";
        EXPECT_EQ(sink->rows, expected);
        engine->setOrderEventSink(nullptr);
        return sink;
    }
};

TEST_F(CryptoEventsTest, SnapshotEventsCarryEveryRowExactly) {
    const long long t0 = at(10, 0), t1 = at(10, 1);
    auto sink = runBoth(CRYPTO_SNAPSHOT, {}, [&] {
        csnaps({{"BTC", t0, 100.5, {100.12345678}, {7}, {100.87654321, 101}, {0.12345678, 10}}});
        // Two fills: the first level's 0.12345678, then 1.11111111 at 101.
        order(limitBuy("BTC", t0, 101, 1.23456789));
        const long long rest = order(limitBuy("BTC", t0, 99.5, 0.5));
        order(cancelOf("BTC", t1, rest));
        order(cancelOf("BTC", t1, 999));  // unknown: refused with its reason
        csnaps({{"BTC", t1, 100.5, {100}, {7}, {101}, {10}}});
    });
    EXPECT_EQ(sink->fills, (std::vector<std::pair<int128, int128>>{{X(100.87654321), X(0.12345678)},
                                                                   {X(101), X(1.11111111)}}));
}

TEST_F(CryptoEventsTest, BarEventsCarryEveryRowExactly) {
    struct Case {
        int dataType;
        long long orderTime;
    };
    const long long t0 = at(10, 0), t1 = at(10, 1);
    // Minute bars: the order waits for the bar after its time. Day bars: the first bar fills it.
    for (const Case& c : {Case{CRYPTO_MINUTE, t0}, Case{CRYPTO_DAY, at(9, 0)}}) {
        SCOPED_TRACE(c.dataType);
        auto sink = runBoth(c.dataType, {}, [&] {
            if (c.dataType == CRYPTO_MINUTE) bars({{"S", t0, 102, 99, 103, 102, 100}});
            order(limitBuy("S", c.orderTime, 100.12345678, 0.12345678));
            bars({{"S", t1, 100, 99, 103, 100, 50}});
        });
        EXPECT_EQ(sink->fills, (std::vector<std::pair<int128, int128>>{{X(100.12345678), X(0.12345678)}}));
    }
}

}  // namespace
}  // namespace futtest
