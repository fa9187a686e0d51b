// Snapshot quote records: filling the level arrays from a row's cells.
#include <gtest/gtest.h>

#include <vector>

#include "MESExtraType.h"
#include "QuoteRecords.h"
#include "support/test_helpers.h"

using namespace krv;
using namespace krv::MatchingEnginePlugin;
using ExtraType::HqSnapshotInfo;
using krvtest::errorOf;

// Fills one record twice, so the second call must replace the level counts of the first. Here the
// null at index 2 ends the bid side: 10.2 behind it is ignored, and four cells give two levels.
TEST(SnapshotRecord, LevelsStopAtTheFirstNullPrice) {
    HqSnapshotInfo s;
    std::vector<double> bids{10.5, 10.4, NULL_DOUBLE, 10.2};
    std::vector<long long> bidQ{1, 2, 3, 4};
    std::vector<double> offers{10.6, 10.7, 10.8, 10.9, 11.0};
    std::vector<long long> offerQ{5, 6, 7, 8, 9};
    ExtraType::fillSnapshotLevels(s, "600000", bids.data(), bidQ.data(), 4, offers.data(), offerQ.data(), 5);
    EXPECT_EQ(s.bidLevels, 2);
    // Prices are held as integers scaled by 1000, so 10.5 becomes 10500.
    EXPECT_EQ(s.bidPrice[0], 10500);
    EXPECT_EQ(s.bidPrice[1], 10400);
    EXPECT_EQ(s.offerLevels, 5);
    EXPECT_EQ(s.offerQty[4], 9);

    std::vector<double> nullFirst{NULL_DOUBLE};
    // The bid count must fall from 2 to 0 and the offer count from 5 to 3, with nothing left over.
    ExtraType::fillSnapshotLevels(s, "600000", nullFirst.data(), bidQ.data(), 1, offers.data(), offerQ.data(), 3);
    EXPECT_EQ(s.bidLevels, 0);
    EXPECT_EQ(s.offerLevels, 3);

    HqSnapshotInfo copy = s;  // records are copied whole
    copy.trades.tradePrice.push_back(1);
    EXPECT_TRUE(s.trades.tradePrice.empty());
    EXPECT_EQ(copy.offerPrice[2], 10800);
}

// The valid bid side comes with 51 offers, so the test fails if bids are stored before both counts
// are checked.
TEST(SnapshotRecord, MoreThan50LevelsRefusedBeforeWriting) {
    HqSnapshotInfo s;
    std::vector<double> prices(51, 10.0);
    std::vector<long long> qtys(51, 100);
    std::vector<double> ok{9.9};
    EXPECT_EQ(errorOf([&] {
                  ExtraType::fillSnapshotLevels(s, "000001", ok.data(), qtys.data(), 1, prices.data(), qtys.data(), 51);
              }),
              "[PLUGIN::MatchingEngineSimulator]: The snapshot of 000001 has 51 offer levels; at most 50 are supported.");
    EXPECT_EQ(s.bidLevels, 0);  // the bid side of that row was not written either
    EXPECT_EQ(s.bidPrice[0], 0);
    // Exactly 50 is accepted, and the refused record is still usable.
    ExtraType::fillSnapshotLevels(s, "000001", prices.data(), qtys.data(), 50, ok.data(), qtys.data(), 1);
    EXPECT_EQ(s.bidLevels, 50);
}
