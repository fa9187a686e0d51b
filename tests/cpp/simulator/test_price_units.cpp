// Limit prices finer than an engine's price unit: no order fills beyond its
// own limit, whatever the tick, and the rows report the price as entered. An
// engine refuses a limit it cannot hold; a futures engine switched to fine
// prices holds a 0.0001 tick.
#include <cmath>

#include "Futures/FuturesSnapshotEngine.h"
#include "test_futures_helpers.h"
#include "test_snapshot_helpers.h"

namespace {

using namespace krv;
using namespace krv::MatchingEnginePlugin;

const double TICKS[] = {0.01, 0.001, 0.0001, 0.00001};

// A buy one tick under the best ask of 10 and a sell one tick over the best
// bid of 10: neither may trade. Orders on the unit rest; finer ones are
// refused with the unit named.
struct Seen {
    int fills = 0;
    int refused = 0;
    std::vector<double> orderPrices;  // of the rows that keep the price
};

// Reads every row: a fill beyond its own limit fails; `unit` is the engine's
// price unit for the refusal text.
Seen readRows(const TableSP& details, int priceColumn, int statusColumn, double buyLimit, double sellLimit,
              int textColumn, const std::string& unitText) {
    Seen seen;
    for (INDEX r = 0; r < details->rows(); ++r) {
        const int status = details->getColumn(statusColumn)->getInt(r);
        const int direction = details->getColumn(2)->getInt(r);
        if (status == PARTIALLY_FILLED || status == FILLED) {
            const double price = details->getColumn(priceColumn)->getDouble(r);
            if (direction == 1) {
                EXPECT_LE(price, buyLimit) << "row " << r;
            }
            if (direction == 2) {
                EXPECT_GE(price, sellLimit) << "row " << r;
            }
            ++seen.fills;
        }
        if (status == ORDER_REJECTED) {
            ++seen.refused;
            if (textColumn >= 0) {
                EXPECT_EQ(details->getColumn(textColumn)->getString(r),
                          "The user order price has more decimal places than the engine's price unit of " + unitText +
                              " holds.");
            }
        }
        if (status == ACKNOWLEDGED || status == ORDER_REJECTED)
            seen.orderPrices.push_back(details->getColumn(4)->getDouble(r));
    }
    return seen;
}

class StockPriceUnits : public snaptest::SimEngineTest {};

TEST_F(StockPriceUnits, LimitsFinerThanAThousandthAreRefusedAndNoneFillsBeyondItself) {
    const long long t0 = ticktest::at(10, 0);
    for (int dataType : {STOCK_TICK, STOCK_SNAPSHOT, STOCK_MINUTE}) {
        for (const char* exchange : {"XSHE", "XSHG"}) {
            for (double tick : TICKS) {
                SCOPED_TRACE(testing::Message() << "data type " << dataType << ", " << exchange << ", tick " << tick);
                const std::vector<std::pair<std::string, double>> config = {
                    {"outputOrderBook", 0}, {"outputInterval", 60000}, {"outputRejectDetails", 1}};
                const std::string sym = std::string(exchange) == "XSHG" ? "600000" : "000001";
                auto quote = [&](long long t) {
                    if (dataType == STOCK_TICK)
                        quotes({ticktest::limitOrder(sym, t, false, 10.0, 1000, t - t0 + 1),
                                ticktest::limitOrder(sym, t, true, 10.0, 1000, t - t0 + 2)});
                    else if (dataType == STOCK_SNAPSHOT)
                        snaps({{sym, t, 10.0, 1000, 1000, {10.0}, {1000}, {10.0}, {1000}}});
                    else
                        bars({{sym, t, 10.0, 10.0, 10.0, 10.0, 100000}});
                };
                if (dataType == STOCK_TICK) {
                    // Apart: a tick book whose bid and ask of 10 would cross at once.
                    create(exchange, config);
                    quotes({ticktest::limitOrder(sym, t0, false, 10.0, 1000, 1)});
                } else {
                    make(dataType, exchange, config);
                    quote(t0);
                }
                const double buy = 10.0 - tick, sell = 10.0 + tick;
                if (dataType == STOCK_TICK) {
                    order(snaptest::buy(sym, t0 + 1000, buy, 300));
                    quotes({ticktest::limitOrder(sym, t0 + 2000, true, 10.0, 1000, 2)});
                    order(snaptest::sell(sym, t0 + 3000, sell, 300));
                    quotes({ticktest::limitOrder(sym, t0 + 4000, false, 10.0, 1000, 3)});
                } else {
                    order(snaptest::buy(sym, t0 + 1000, buy, 300));
                    order(snaptest::sell(sym, t0 + 1000, sell, 300));
                    quote(t0 + 60000);
                    quote(t0 + 120000);
                }
                const bool held = tick >= 0.001;
                const Seen seen = readRows(details, ticktest::D_PRICE, ticktest::D_STATUS, buy, sell, 11, "0.001");
                EXPECT_EQ(seen.fills, 0);
                EXPECT_EQ(seen.refused, held ? 0 : 2);
                // The rows keep each price as entered.
                for (double p : seen.orderPrices) EXPECT_TRUE(p == buy || p == sell) << p;
                EXPECT_FALSE(seen.orderPrices.empty());
                TearDown();
            }
        }
    }
}

class FuturesPriceUnits : public futtest::FuturesCryptoTest {};

TEST_F(FuturesPriceUnits, LimitsFinerThanTheUnitAreRefusedAndFinePricesHoldThem) {
    const long long t0 = ticktest::at(10, 0);
    struct Kind {
        int dataType;
        const char* exchange;
        bool fine;      // switched to 1/100000 before the first symbol
        double unit;    // the engine's price unit
        const char* unitText;
    };
    const Kind kinds[] = {{FUTURES_SNAPSHOT, "commodity", false, 0.001, "0.001"},
                          {FUTURES_SNAPSHOT, "universal", false, 0.00001, "0.00001"},
                          {FUTURES_SNAPSHOT, "commodity", true, 0.00001, "0.00001"},
                          {FUTURES_MINUTE, "equity", false, 0.001, "0.001"},
                          {FUTURES_MINUTE, "equity", true, 0.00001, "0.00001"}};
    for (const Kind& k : kinds) {
        for (double tick : TICKS) {
            SCOPED_TRACE(testing::Message() << "data type " << k.dataType << ", " << k.exchange << (k.fine ? " fine" : "")
                                            << ", tick " << tick);
            make(k.dataType, k.exchange, {{"outputRejectDetails", 1}});
            if (k.fine) {
                EXPECT_TRUE(dynamic_cast<MatchingEngineImp&>(*engine).useFinePrices());
            }
            auto quote = [&](long long t) {
                if (k.dataType == FUTURES_SNAPSHOT)
                    snaps({{"S", t, 10.0, {10.0}, {100}, {10.0}, {100}}});
                else
                    bars({{"S", t, 10.0, 10.0, 10.0, 10.0, 1000}});
            };
            quote(t0);
            const double buy = 10.0 - tick, sell = 10.0 + tick;
            orders({futtest::limitBuy("S", t0 + 1000, buy, 3), futtest::limitSell("S", t0 + 1000, sell, 3)});
            quote(t0 + 60000);
            quote(t0 + 120000);
            const bool held = tick >= k.unit * (1 - 1e-9);
            const Seen seen = readRows(details, 7, 9, buy, sell, 11, k.unitText);
            EXPECT_EQ(seen.fills, 0);
            EXPECT_EQ(seen.refused, held ? 0 : 2);
            if (held) {
                // The open orders hold the limits exactly.
                TableSP open = openOrders();
                ASSERT_EQ(open->rows(), 2);
                for (INDEX r = 0; r < 2; ++r) {
                    const double p = open->getColumn(3)->getDouble(r);
                    EXPECT_TRUE(p == buy || p == sell) << p;
                }
            }
            TearDown();
        }
    }
    // An engine with symbols keeps its unit.
    make(FUTURES_SNAPSHOT, "commodity");
    snaps({{"S", t0, 10.0, {10.0}, {100}, {10.0}, {100}}});
    EXPECT_EQ(krvtest::errorOf([&] { dynamic_cast<MatchingEngineImp&>(*engine).useFinePrices(); }),
              "The price unit of the engine " + engine->getEngineName() + " can change only before its first symbol.");
}

// A fine-priced engine fills a buy limit of 10.0001 against an ask of 10 at
// 10, and charges nothing between.
TEST_F(FuturesPriceUnits, AFinePricedEngineFillsAtTheBooksPrice) {
    const long long t0 = ticktest::at(10, 0);
    make(FUTURES_SNAPSHOT, "commodity");
    ASSERT_TRUE(dynamic_cast<MatchingEngineImp&>(*engine).useFinePrices());
    EXPECT_DOUBLE_EQ(dynamic_cast<FuturesSnapshotEngine&>(*engine).priceScale(), 100000.0);
    snaps({{"S", t0, 10.0, {9.9998}, {100}, {10.0001}, {100}}});
    const long long id = order(futtest::limitBuy("S", t0 + 1000, 10.0001, 2));
    snaps({{"S", t0 + 3000, 10.0, {9.9998}, {100}, {10.0001}, {100}}});
    std::vector<futtest::Row> fills;
    for (const futtest::Row& r : results())
        if (r.status == FILLED || r.status == PARTIALLY_FILLED) fills.push_back(r);
    ASSERT_FALSE(fills.empty());
    for (const futtest::Row& r : fills) {
        EXPECT_EQ(r.id, id);
        EXPECT_DOUBLE_EQ(r.price, 10.0001);
    }
}

}  // namespace
