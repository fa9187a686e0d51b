// The order-detail rows of every engine kind come out in time order over
// random runs of quotes, orders and cancel requests, and a cancel's row is
// stamped when the cancel was handled: never before it was sent.
#include <map>
#include <random>

#include "test_futures_helpers.h"
#include "test_snapshot_helpers.h"

namespace {

using namespace krv;
using namespace krv::MatchingEnginePlugin;

// No latency key in the configuration.
constexpr double NUL_LATENCY = -2;

// What a random run sent: the first cancel request of each order id, its
// send time and the number of rows written before it.
using CancelTimes = std::map<long long, std::pair<long long, INDEX>>;

// The rows' trade times never go backwards, and an order cancelled by a
// request has its cancellation row no earlier than the request. Returns the
// number of such rows.
int expectRowsInTimeOrder(const TableSP& details, const CancelTimes& cancels, int statusColumn) {
    long long previous = LLONG_MIN;
    int cancelled = 0;
    for (INDEX r = 0; r < details->rows(); ++r) {
        const long long id = details->getColumn(0)->getLong(r);
        const long long time = details->getColumn(6)->getLong(r);
        const int status = details->getColumn(statusColumn)->getInt(r);
        EXPECT_GE(time, previous) << "row " << r << " of order " << id << ", status " << status;
        previous = time;
        auto it = cancels.find(id);
        if (status == CANCELLED && it != cancels.end() && r >= it->second.second) {
            EXPECT_GE(time, it->second.first) << "row " << r << " of order " << id;
            ++cancelled;
        }
    }
    return cancelled;
}

bool isDayBar(int dataType) { return dataType == STOCK_DAY || dataType == FUTURES_DAY || dataType == CRYPTO_DAY; }

// Latencies of a data type: bar engines take none.
std::vector<double> latenciesOf(int dataType) {
    const bool bars = dataType == STOCK_MINUTE || dataType == FUTURES_MINUTE || dataType == CRYPTO_MINUTE ||
                      isDayBar(dataType);
    if (bars) return {NUL_LATENCY};
    return {-1.0, 0.0, 100.0};
}

// The steps of one random run: each step sends a quote, an order or a cancel
// request of an order sent before, at a time after the previous step's.
struct RandomRun {
    explicit RandomRun(unsigned seed) : rng(seed) {}
    std::mt19937 rng;
    long long time = 0;
    std::vector<long long> ids;
    CancelTimes cancels;

    int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng); }
    // A price of 9.95 to 10.05 on the 0.01 grid.
    double price() { return (995 + pick(11)) / 100.0; }
    long long advance(int maxStep) { return time += 1 + pick(maxStep); }
    long long cancelTarget() { return ids[pick(static_cast<int>(ids.size()))]; }
    void noteCancel(long long id, INDEX rowsBefore) { cancels.emplace(id, std::make_pair(time, rowsBefore)); }
};

// ---- stock engines: tick, snapshot, minute and day bars, both exchanges ----

class StockRowTimes : public snaptest::SimEngineTest {
protected:
    int run(int dataType, const std::string& exchange, double latency, unsigned seed) {
        std::vector<std::pair<std::string, double>> config = {{"outputOrderBook", 0}, {"outputInterval", 60000}};
        if (latency != NUL_LATENCY) config.push_back({"latency", latency});
        if (dataType == STOCK_TICK)
            create(exchange, config);
        else
            make(dataType, exchange, config);
        const std::string sym = exchange == "XSHG" ? "600000" : "000001";
        RandomRun r(seed);
        r.time = ticktest::at(10, 0);
        long long marketNo = 0;
        const int quoteStep = dataType == STOCK_TICK ? 300 : dataType == STOCK_SNAPSHOT ? 3000 : 60000;
        long long nextQuote = r.time;
        for (int step = 0; step < 400; ++step) {
            r.advance(quoteStep / 3);
            if (r.time >= nextQuote) {
                nextQuote = r.time + quoteStep;
                const double p = r.price();
                if (dataType == STOCK_TICK) {
                    ++marketNo;
                    quotes({ticktest::limitOrder(sym, r.time, r.pick(2) == 0, p, 100 * (1 + r.pick(5)), marketNo)});
                } else if (dataType == STOCK_SNAPSHOT) {
                    snaps({{sym, r.time, p, 5000, 5000, {p - 0.01, p - 0.02}, {300, 500}, {p, p + 0.01},
                            {300, 500}}});
                } else {
                    bars({{sym, r.time, p, p - 0.02, p + 0.02, p, 100 * (1 + r.pick(10))}});
                }
                continue;
            }
            if (!r.ids.empty() && r.pick(3) == 0) {
                const long long id = r.cancelTarget();
                r.noteCancel(id, details->rows());
                orders({snaptest::cancelOf(sym, r.time, id)});
                continue;
            }
            const bool isBuy = r.pick(2) == 0;
            const double p = r.price();
            r.ids.push_back(order(isBuy ? snaptest::buy(sym, r.time, p, 100) : snaptest::sell(sym, r.time, p, 100)));
        }
        return expectRowsInTimeOrder(details, r.cancels, ticktest::D_STATUS);
    }
};

TEST_F(StockRowTimes, EveryDataTypeAndExchangeWritesRowsInTimeOrder) {
    unsigned seed = 1;
    for (int dataType : {STOCK_TICK, STOCK_SNAPSHOT, STOCK_MINUTE, STOCK_DAY}) {
        for (const char* exchange : {"XSHE", "XSHG"}) {
            int cancelled = 0;
            for (double latency : latenciesOf(dataType)) {
                for (int round = 0; round < 3; ++round, ++seed) {
                    SCOPED_TRACE(testing::Message() << "data type " << dataType << ", " << exchange << ", latency "
                                                    << latency << ", seed " << seed);
                    cancelled += run(dataType, exchange, latency, seed);
                    TearDown();
                }
            }
            // The runs cancelled orders at all (a day bar's order never outlives its bar).
            if (!isDayBar(dataType)) {
                EXPECT_GT(cancelled, 0) << "data type " << dataType << ", " << exchange;
            }
        }
    }
}

// The case the rows went back in time: an order sent at 0.100, another that
// fills at 0.500, the first cancelled at 0.900 with the last quote at 0.700.
TEST_F(StockRowTimes, ACancelRowCarriesTheTimeTheCancelWasHandled) {
    for (const char* exchange : {"XSHE", "XSHG"}) {
        SCOPED_TRACE(exchange);
        create(exchange, {{"latency", -1}, {"outputOrderBook", 0}, {"outputInterval", 60000}});
        const std::string sym = std::string(exchange) == "XSHG" ? "600000" : "000001";
        const long long t = ticktest::at(9, 31);
        quotes({ticktest::limitOrder(sym, t, false, 10.0, 1000, 1)});
        const long long a = order(snaptest::buy(sym, t + 100, 9.0, 100));
        order(snaptest::buy(sym, t + 500, 10.0, 100));
        quotes({ticktest::limitOrder(sym, t + 700, false, 10.0, 1000, 2)});
        orders({snaptest::cancelOf(sym, t + 900, a)});
        const std::vector<ticktest::Row> cancelled = rows(0, CANCELLED);
        ASSERT_EQ(cancelled.size(), 1u);
        EXPECT_EQ(cancelled[0], (ticktest::Row{a, t + 900, 0.0, 100, CANCELLED}));
        TearDown();
    }
}

// ---- futures and crypto engines: snapshots and bars ----

class FuturesCryptoRowTimes : public futtest::FuturesCryptoTest {
protected:
    int run(int dataType, const std::string& exchange, double latency, unsigned seed) {
        std::vector<std::pair<std::string, double>> config;
        if (latency != NUL_LATENCY) config.push_back({"latency", latency});
        make(dataType, exchange, config);
        RandomRun r(seed);
        r.time = ticktest::at(10, 0);
        const bool snap = snapshot(dataType);
        const int quoteStep = snap ? 3000 : 60000;
        long long nextQuote = r.time;
        for (int step = 0; step < 400; ++step) {
            r.advance(quoteStep / 3);
            if (r.time >= nextQuote) {
                nextQuote = r.time + quoteStep;
                const double p = r.price() * 10;
                if (dataType == FUTURES_SNAPSHOT)
                    snaps({{"S", r.time, p, {p - 0.1, p - 0.2}, {3, 5}, {p, p + 0.1}, {3, 5}}});
                else if (dataType == CRYPTO_SNAPSHOT)
                    csnaps({{"S", r.time, p, {p - 0.1, p - 0.2}, {3, 5}, {p, p + 0.1}, {3, 5}}});
                else
                    bars({{"S", r.time, p, p - 0.2, p + 0.2, p, static_cast<double>(1 + r.pick(10))}});
                continue;
            }
            if (!r.ids.empty() && r.pick(3) == 0) {
                const long long id = r.cancelTarget();
                r.noteCancel(id, details->rows());
                orders({futtest::cancelOf("S", r.time, id)});
                continue;
            }
            const double p = r.price() * 10;
            r.ids.push_back(order(r.pick(2) == 0 ? futtest::limitBuy("S", r.time, p, 1)
                                                 : futtest::limitSell("S", r.time, p, 1)));
        }
        return expectRowsInTimeOrder(details, r.cancels, 9);
    }
};

TEST_F(FuturesCryptoRowTimes, EveryDataTypeWritesRowsInTimeOrder) {
    struct Kind {
        int dataType;
        const char* exchange;
    };
    const Kind kinds[] = {{FUTURES_SNAPSHOT, "commodity"}, {FUTURES_SNAPSHOT, "equity"},
                          {FUTURES_SNAPSHOT, "universal"}, {FUTURES_MINUTE, "commodity"},
                          {FUTURES_DAY, "universal"},      {CRYPTO_SNAPSHOT, "BINANCE"},
                          {CRYPTO_MINUTE, "BINANCE"},      {CRYPTO_DAY, "BINANCE"}};
    unsigned seed = 100;
    for (const Kind& k : kinds) {
        int cancelled = 0;
        for (double latency : latenciesOf(k.dataType)) {
            for (int round = 0; round < 3; ++round, ++seed) {
                SCOPED_TRACE(testing::Message() << "data type " << k.dataType << ", " << k.exchange << ", latency "
                                                << latency << ", seed " << seed);
                cancelled += run(k.dataType, k.exchange, latency, seed);
                TearDown();
            }
        }
        if (!isDayBar(k.dataType)) {
            EXPECT_GT(cancelled, 0) << "data type " << k.dataType << ", " << k.exchange;
        }
    }
}

}  // namespace
