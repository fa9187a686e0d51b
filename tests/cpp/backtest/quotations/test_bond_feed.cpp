// The interbank bond snapshot feed: count checks, scaling, trades, channels
// and block borders.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "Bond/DataSourceBond.h"
#include "backtest/support/backtest_helpers.h"

using krv::BacktestPlugin::CfetsArrayBlock;
using krv::BacktestPlugin::CfetsVecBuffer;
using krv::BacktestPlugin::feedCfetsSnapshot;
using krv::MatchingEnginePlugin::XBondSnapshotExtraInfo;
using Rows = std::vector<std::vector<double>>;

namespace {

constexpr double N = krv::NULL_DOUBLE;

// The twelve array columns of an interbank snapshot, by schema position, one
// list of values per row (nulls as N whatever the element type).
struct BondSnapshot {
    std::map<int, Rows> arrays;
    std::vector<std::string> sources;
    std::vector<long long> times;

    // `n` rows of two bids, one ask and one trade.
    explicit BondSnapshot(int n) {
        for (int r = 0; r < n; ++r) {
            arrays[3].push_back({1, 2});
            arrays[4].push_back({10, 20});
            arrays[5].push_back({100.5, 100.4});
            arrays[6].push_back({2.0, 2.1});
            arrays[7].push_back({0});
            arrays[8].push_back({5});
            arrays[9].push_back({100.6});
            arrays[10].push_back({1.9});
            arrays[11].push_back({100.55});
            arrays[12].push_back({3});
            arrays[13].push_back({1});
            arrays[14].push_back({2.05});
            sources.push_back("X_BOND");
            times.push_back(1000 + r);
        }
    }

    std::vector<krv::ConstantSP> columns() const {
        std::vector<krv::ConstantSP> cols(15);
        cols[0] = krvtest::strings(std::vector<std::string>(sources.size(), "b1"));
        cols[1] = krvtest::strings(sources);
        cols[2] = krvtest::longs(times, krv::DT_TIMESTAMP);
        for (const auto& [pos, rows] : arrays) {
            std::vector<int> lengths;
            std::vector<double> d;
            std::vector<long long> l;
            std::vector<int> i;
            for (const auto& row : rows) {
                lengths.push_back(static_cast<int>(row.size()));
                for (double v : row) {
                    d.push_back(v);
                    l.push_back(v == N ? krv::NULL_LONG : static_cast<long long>(v));
                    i.push_back(v == N ? krv::NULL_INT : static_cast<int>(v));
                }
            }
            const bool isInt = pos == 3 || pos == 7 || pos == 13;
            const bool isLong = pos == 4 || pos == 8 || pos == 12;
            krv::VectorSP values =
                isInt ? krvtest::ints(i) : isLong ? krvtest::longs(l) : krvtest::doubles(d);
            cols[pos] = bttest::arrayColumn(values, lengths);
        }
        return cols;
    }
};

struct Fed {
    int channel;
    XBondSnapshotExtraInfo record;
    CfetsVecBuffer buffer;
};

// Binds the snapshot, caches the block holding `row` and feeds that row.
Fed feed(const BondSnapshot& s, int row, bool cffex = false) {
    std::vector<krv::ConstantSP> cols = s.columns();
    CfetsArrayBlock arrays;
    arrays.bind(cols);
    const int total = static_cast<int>(s.times.size());
    int start = 0;
    while (true) {
        const int count = std::min(1024, total - start);
        arrays.cache(start, count);
        if (row < start + count) break;
        start += count;
    }
    Fed out{};
    out.channel = feedCfetsSnapshot(cffex, arrays, s.times.data() + start, *cols[1], start, out.record, out.buffer,
                                    row - start);
    return out;
}

}  // namespace

TEST(BondFeed, FillsTheRecordScaledWithNullsAsZero) {
    BondSnapshot s(1);
    s.arrays[5][0] = {1.000005, N};
    s.arrays[9][0] = {-1.000005};
    s.arrays[4][0] = {10, 20};
    s.arrays[8][0] = {N};
    s.arrays[11][0] = {2.5e-05, N, 100.000025};
    s.arrays[12][0] = {3, N, 7};
    s.arrays[13][0] = {1, 2, 3};
    s.arrays[14][0] = {2.1, 2.2, N};
    s.sources[0] = "ESP";
    Fed f = feed(s, 0);
    EXPECT_EQ(f.channel, 2);
    EXPECT_EQ(f.record.timestamp, 1000);
    EXPECT_EQ(f.record.bidPrices, (std::vector<long long>{100001, 0}));
    EXPECT_EQ(f.record.bidQtys, (std::vector<long long>{10, 20}));
    EXPECT_EQ(f.record.bidSettlTypes, (std::vector<int>{1, 2}));
    EXPECT_EQ(f.record.askPrices, (std::vector<long long>{-100001}));
    EXPECT_EQ(f.record.askQtys, (std::vector<long long>{0}));
    EXPECT_EQ(f.record.trades.tradePrice, (std::vector<long long>{3, 0, 10000003}));
    EXPECT_EQ(f.record.trades.tradeQty, (std::vector<long long>{3, 0, 7}));
    EXPECT_EQ(f.record.trades.tradeSettlType, (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(f.record.trades.tradeYield, (std::vector<double>{2.1, 2.2, N}));
    EXPECT_EQ(f.record.trades.matchedCount, 0u);
    EXPECT_EQ(f.buffer.tradePrices, (std::vector<double>{2.5e-05, 0.0, 100.000025}));
    EXPECT_EQ(f.buffer.tradeYields, (std::vector<double>{2.1, 2.2, N}));
    EXPECT_TRUE(f.record.bidParties.empty());
}

TEST(BondFeed, CountChecksNameTheUnequalArrays) {
    struct Case {
        int column;
        std::vector<double> row;
        std::string message;
    };
    const std::vector<Case> cases = {
        {4, {10, 20, 30}, "the number of bidPrice and bidQty must be equal. "},
        {8, {}, "the number of offerPrice and offerQty must be equal. "},
        {3, {1}, "the number of bidPrice and bidSettlType must be equal. "},
        {7, {0, 1}, "the number of offerPrice and offerSettlType must be equal. "},
        {12, {3, 4}, "the number of tradePrice and tradeQty must be equal. "},
        {13, {}, "the number of tradePrice and settlType must be equal. "},
        {14, {1, 2, 3}, "the number of tradePrice and yield must be equal. "},
    };
    for (const Case& c : cases) {
        BondSnapshot s(2);
        s.arrays[c.column][1] = c.row;
        std::vector<krv::ConstantSP> cols = s.columns();
        CfetsArrayBlock arrays;
        arrays.bind(cols);
        arrays.cache(0, 2);
        XBondSnapshotExtraInfo record;
        CfetsVecBuffer buffer;
        feedCfetsSnapshot(false, arrays, s.times.data(), *cols[1], 0, record, buffer, 0);
        const XBondSnapshotExtraInfo before = record;
        EXPECT_EQ(krvtest::errorOf([&] { feedCfetsSnapshot(false, arrays, s.times.data(), *cols[1], 0, record, buffer, 1); }),
                  c.message)
            << c.column;
        // Only the quote time is new after a failed count check.
        EXPECT_EQ(record.timestamp, 1001);
        EXPECT_EQ(record.bidPrices, before.bidPrices);
        EXPECT_EQ(record.trades.tradePrice, before.trades.tradePrice);
    }
}

TEST(BondFeed, SidesHoldAtMost1024Levels) {
    for (int levels : {1024, 1025}) {
        BondSnapshot s(1);
        s.arrays[9][0].assign(levels, 100.0);
        s.arrays[8][0].assign(levels, 1);
        s.arrays[7][0].assign(levels, 0);
        const std::string error = krvtest::errorOf([&] { feed(s, 0); });
        if (levels == 1024)
            EXPECT_EQ(error, "<no error>");
        else
            EXPECT_EQ(error, "the number of bidPrice, offerPrice, bidQty, offerQty must be less than 1024");
    }
}

TEST(BondFeed, AFirstNullTradePriceMeansNoTrades) {
    BondSnapshot s(1);
    s.arrays[11][0] = {N, 100.1};
    s.arrays[12][0] = {1, 2};
    s.arrays[13][0] = {1, 1};
    s.arrays[14][0] = {2.0, 2.0};
    Fed f = feed(s, 0);
    EXPECT_TRUE(f.record.trades.tradePrice.empty());
    EXPECT_TRUE(f.buffer.tradePrices.empty());
}

TEST(BondFeed, ChannelsMatchTheExactTexts) {
    const std::vector<std::pair<std::string, int>> cases = {
        {"X_BOND", 1}, {"ESP", 2}, {"CFFEX_BOND", 3}, {"esp", -1}, {"X_BOND ", -1}, {"", -1}};
    for (const auto& [text, channel] : cases) {
        BondSnapshot s(1);
        s.sources[0] = text;
        if (channel > 0) {
            EXPECT_EQ(feed(s, 0).channel, channel) << text;
        } else {
            EXPECT_EQ(krvtest::errorOf([&] { feed(s, 0); }), "symbolSource must be X_BOND, ESP or CFFEX_BOND") << text;
        }
    }
}

TEST(BondFeed, CffexEngineGetsEmptyPartiesPerLevel) {
    BondSnapshot s(1);
    Fed f = feed(s, 0, true);
    EXPECT_EQ(f.record.bidParties, (std::vector<std::string>{"", ""}));
    EXPECT_EQ(f.record.askParties, (std::vector<std::string>{""}));
}

TEST(BondFeed, TheSecondBlockCountsFromTheFirstBlocksLastOffsets) {
    BondSnapshot s(1025);
    // Rows of unequal widths before the border, so a wrong start would show.
    s.arrays[5][1023] = {99.0, 98.0, 97.0};
    s.arrays[4][1023] = {1, 2, 3};
    s.arrays[3][1023] = {0, 0, 0};
    s.arrays[11][1023] = {90.0, 91.0};
    s.arrays[12][1023] = {1, 1};
    s.arrays[13][1023] = {1, 1};
    s.arrays[14][1023] = {1.0, 1.0};
    s.arrays[5][1024] = {101.25};
    s.arrays[4][1024] = {42};
    s.arrays[3][1024] = {7};
    s.arrays[11][1024] = {88.0};
    s.arrays[12][1024] = {9};
    Fed f = feed(s, 1024);
    EXPECT_EQ(f.record.timestamp, 2024);
    EXPECT_EQ(f.record.bidPrices, (std::vector<long long>{10125000}));
    EXPECT_EQ(f.record.bidQtys, (std::vector<long long>{42}));
    EXPECT_EQ(f.record.bidSettlTypes, (std::vector<int>{7}));
    EXPECT_EQ(f.record.trades.tradePrice, (std::vector<long long>{8800000}));
    EXPECT_EQ(f.record.trades.tradeQty, (std::vector<long long>{9}));
}
