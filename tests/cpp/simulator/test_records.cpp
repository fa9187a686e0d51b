// Order records: priority of resting orders, price comparisons and price scaling.
#include <gtest/gtest.h>

#include <map>

#include "MESExtraType.h"

using namespace krv;
using namespace krv::MatchingEnginePlugin;
using ExtraType::UserOrderCmp;
using ExtraType::UserOrderInfo;

namespace {
// Sets just the fields that the priority and comparison tests rely on; prices are passed already
// scaled, 10000 being 10.00.
UserOrderInfo order(bool buy, long long price, long long effective, long long id) {
    UserOrderInfo o;
    o.isBuy = buy;
    o.price = price;
    o.effectiveTime = effective;
    o.orderId = id;
    return o;
}
}  // namespace

// Map iteration order is the matching priority, so begin() is the best order. Among the buys 10010
// leads with id 2; at 10000, time 3 comes before time 5, and its tie puts id 4 before id 7,
// leaving id 1 last.
TEST(OrderPriority, PriceThenTimeThenId) {
    std::map<UserOrderInfo, OrderRemainInfo, UserOrderCmp> buys;
    buys[order(true, 10000, 5, 1)] = {100, 0};
    buys[order(true, 10010, 9, 2)] = {100, 0};
    buys[order(true, 10000, 3, 7)] = {100, 0};  // earlier time wins over a smaller id
    buys[order(true, 10000, 3, 4)] = {100, 0};
    std::vector<long long> ids;
    for (auto& kv : buys) ids.push_back(kv.first.orderId);
    EXPECT_EQ(ids, (std::vector<long long>{2, 4, 7, 1}));

    std::map<UserOrderInfo, OrderRemainInfo, UserOrderCmp> sells;
    sells[order(false, 10010, 1, 1)] = {1, 0};
    sells[order(false, 10000, 2, 2)] = {1, 0};
    // For sells the lower price wins, even though this order is the later one.
    EXPECT_EQ(sells.begin()->first.orderId, 2);

    // a tie on price, time and id is one key
    auto dup = sells.emplace(order(false, 10000, 2, 2), OrderRemainInfo{5, 0});
    // emplace keeps the existing entry, so orders equal in price and time need distinct ids to
    // rest side by side.
    EXPECT_FALSE(dup.second);
    EXPECT_EQ(sells.size(), 2u);
}

TEST(OrderPriority, ComparisonsWithTheBookAreStrict) {
    OrderBookLevel level;
    level.price = 10000;
    level.queue = {{100, 5}, {200, 5}};
    HqTickOrderInfo tick;
    tick.price = 10000;
    struct Case {
        bool buy;
        long long price;
        bool better, lower;
    };
    // Better means a higher price for a buy and a lower one for a sell. At an equal price both
    // answers are false, so "not better" must not be read as "lower".
    for (const Case& c : {Case{true, 10010, true, false}, Case{true, 9990, false, true}, Case{true, 10000, false, false},
                          Case{false, 9990, true, false}, Case{false, 10010, false, true},
                          Case{false, 10000, false, false}}) {
        UserOrderInfo o = order(c.buy, c.price, 150, 1);
        EXPECT_EQ(o.isBetterThan(level), c.better);
        EXPECT_EQ(o.isLowThan(level), c.lower);
        EXPECT_EQ(o.isBetterThan(tick), c.better);
        EXPECT_EQ(o.isLowThan(tick), c.lower);
    }
    // Against a queue entry time decides, not price: a buy at 0 with time 150 ranks behind the
    // entry of 100 and ahead of that of 200.
    UserOrderInfo o = order(true, 0, 150, 1);
    EXPECT_FALSE(o.isBetterThan(level.queue[0]));
    EXPECT_TRUE(o.isLowThan(level.queue[0]));
    EXPECT_TRUE(o.isBetterThan(level.queue[1]));
    // Equal times are again neither better nor lower.
    o.effectiveTime = 200;
    EXPECT_FALSE(o.isBetterThan(level.queue[1]));
    EXPECT_FALSE(o.isLowThan(level.queue[1]));
}

// Halves move away from zero on both sides: 10000.5 gives 10001 and -0.5 gives -1. A null price
// scales to 0, so the result alone cannot tell it from a real zero.
TEST(PriceScaling, RoundsHalfAwayFromZeroAndNullIsZero) {
    struct Case {
        double price;
        double scale;
        long long expected;
    };
    for (const Case& c : {Case{10.01, 1000, 10010}, Case{10.0005, 1000, 10001}, Case{9.9995, 1000, 10000},
                          Case{10.0125, 1000, 10013}, Case{-0.0005, 1000, -1}, Case{NULL_DOUBLE, 1000, 0},
                          Case{3500.5, 1000, 3500500}, Case{3500.5, 100000, 350050000}}) {
        EXPECT_EQ(scalePrice(c.price, c.scale), c.expected) << c.price;
    }
    EXPECT_EQ(toPriceX1000(10.01), 10010);
}

TEST(OrderTypes, MarketKinds) {
    // The loop runs one past each end, so -1 and 11 must be rejected; types 7 to 10 are market
    // types without being unpriced.
    for (int t = -1; t <= 11; ++t) {
        bool market = t >= 0 && t <= 10 && t != 5 && t != 6;
        EXPECT_EQ(isMarketOrderType(t), market) << t;
        EXPECT_EQ(isUnpricedMarketType(t), t >= 0 && t <= 4) << t;
    }
}

#include "krvplugin/PluginLogger.h"

// Each severity is tried at the last level that lets it through and at the next one, which
// silences it.
TEST(PluginLog, LevelsGateSeverities) {
    using krv::severity_type;
    // errors below 4, warnings below 3, info below 2, debug at 0
    EXPECT_TRUE(krvplugin::pluginLogEnabled(severity_type::error, 3));
    EXPECT_FALSE(krvplugin::pluginLogEnabled(severity_type::error, 4));
    EXPECT_TRUE(krvplugin::pluginLogEnabled(severity_type::info, 1));
    EXPECT_FALSE(krvplugin::pluginLogEnabled(severity_type::info, 2));
    EXPECT_TRUE(krvplugin::pluginLogEnabled(severity_type::debug, 0));
    EXPECT_FALSE(krvplugin::pluginLogEnabled(severity_type::debug, 1));
}
