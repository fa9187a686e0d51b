/*
 * Checks the ledger that keeps the lots of a position in order of purchase, grouped into finished
 * days and today, together with small money helpers and the map that holds positions by symbol.
 * Lots enter with open, closeDay files today's lots under a day record, and consume takes quantity
 * from the oldest lot onwards while reporting what it took to a callback. Day numbers keep
 * counting through empty days and after a full close. Several tests target storage changes, such
 * as the spill from one inline lot to a vector, because order, totals and copies must survive
 * them.
 */
#include <gtest/gtest.h>

#include <functional>

#include "core/PositionLedger.h"

using namespace krv::BacktestPlugin;

namespace {

// A minimal lot: the ledger works on qty, while price and flagged let the tests tell lots apart
// and drive the skip rule.
struct Lot {
    bool flagged;
    double price;
    long long qty;
};
struct DayRef {
    double ratio;
};
using Ledger = PositionLedger<Lot, DayRef>;

// Lists the open quantities from oldest to newest, finished days before today, so one comparison
// checks both the amounts and the order.
std::vector<long long> quantities(const Ledger& ledger) {
    std::vector<long long> out;
    ledger.forEachLot([&](const Lot& lot, const DayRef*, bool) { out.push_back(lot.qty); });
    return out;
}

}  // namespace

TEST(PositionLedger, ConsumesFirstInFirstOutAcrossDays) {
    Ledger ledger;
    ledger.open({false, 10, 100});
    ledger.open({false, 11, 50});
    // Day 0 now holds the lots of 100 and 50 with ratio 0.5. Day 1 gets a record but no lots, and
    // the 70 opened afterwards belongs to today.
    ledger.closeDay({0.5});
    ledger.closeDay({0.6});  // an empty day still counts
    ledger.open({false, 9, 70});
    EXPECT_EQ(ledger.dayCount(), 2u);
    EXPECT_TRUE(ledger.dayLots(1).empty());

    std::vector<std::pair<long long, const DayRef*>> takes;
    // The 160 is met by 100 and 50 from day 0 and 10 of today's 70, leaving 60. The return value
    // is the part that could not be filled, zero here. The day pointers are read after the call,
    // so the record of day 0 must outlive its last lot.
    long long left = ledger.consume(160, [&](const Lot&, long long taken, const DayRef* day) {
        takes.emplace_back(taken, day);
    });
    EXPECT_EQ(left, 0);
    ASSERT_EQ(takes.size(), 3u);
    EXPECT_EQ(takes[0].first, 100);
    EXPECT_DOUBLE_EQ(takes[0].second->ratio, 0.5);
    EXPECT_EQ(takes[2].first, 10);
    EXPECT_EQ(takes[2].second, nullptr) << "today's lots have no day record";
    EXPECT_EQ(quantities(ledger), std::vector<long long>{60});
    EXPECT_EQ(ledger.todayLots().size(), 1u);
    EXPECT_TRUE(ledger.dayLots(0).empty());
}

TEST(PositionLedger, ExactLotAndOneMore) {
    Ledger ledger;
    ledger.open({false, 1, 100});
    ledger.open({false, 2, 100});
    // The copy starts from the same two lots, so both sides of the boundary can be tried. Taking
    // 100 removes the first lot without leaving an empty one, and taking 101 cuts the second to
    // 99.
    Ledger copy = ledger;
    ledger.consume(100, [](const Lot&, long long, const DayRef*) {});
    EXPECT_EQ(quantities(ledger), std::vector<long long>{100});
    copy.consume(101, [](const Lot&, long long, const DayRef*) {});
    EXPECT_EQ(quantities(copy), std::vector<long long>{99});
    // A request for zero must return without touching a lot, so the callback fails the test if it
    // runs.
    EXPECT_EQ(copy.consume(0, [](const Lot&, long long, const DayRef*) { ADD_FAILURE(); }), 0);
}

TEST(PositionLedger, SkipRuleKeepsSkippedLotsInOrder) {
    Ledger ledger;
    ledger.open({false, 10, 30});
    ledger.closeDay({1});
    ledger.open({false, 11, 40});  // today's plain lot: skipped
    ledger.open({true, 0, 20});    // today's flagged lot
    ledger.open({false, 12, 5});   // skipped
    ledger.open({true, 0, 8});
    // The rule sees the lot and whether it belongs to today. Lots from finished days can be used
    // here whatever their flag.
    auto skip = [](const Lot& lot, bool today) { return today && !lot.flagged; };
    // The usable quantity is 30 + 20 + 8 = 58, because the plain lots of 40 and 5 are passed over.
    // That makes 58 the last amount covered and 59 the first refused.
    EXPECT_TRUE(ledger.covers(58, skip));
    EXPECT_FALSE(ledger.covers(59, skip));
    // The 54 takes 30, 20 and 4 of the final 8. The skipped 40 and 5 stay ahead of the remaining
    // 4, so a later consume still meets them in purchase order.
    EXPECT_EQ(ledger.consume(54, skip, [](const Lot&, long long, const DayRef*) {}), 0);
    EXPECT_EQ(quantities(ledger), (std::vector<long long>{40, 5, 4}));
    EXPECT_EQ(ledger.todayLots().size(), 3u);
    EXPECT_EQ(ledger.todayLots()[2].qty, 4);
}

TEST(PositionLedger, FinishedDayGoesBeforeTodayAndStorageIsReused) {
    Ledger ledger;
    ledger.open({false, 5, 10});
    // The day is added after today's lot was opened, yet its lot must go in front. Appending it
    // would make a first-in-first-out close sell today's 10 before the older 3.
    ledger.addFinishedDay({0.9}, {false, 4, 3});
    EXPECT_EQ(quantities(ledger), (std::vector<long long>{3, 10}));
    EXPECT_EQ(ledger.dayLots(0).size(), 1u);

    Ledger ring;
    for (int round = 0; round < 1000; ++round) {
        // A lot of 2 is taken in two halves, so every round covers a partly used lot and an
        // emptied ledger. After 1000 rounds no quantity may be left behind.
        ring.open({false, 1, 2});
        ring.consume(1, [](const Lot&, long long, const DayRef*) {});
        ring.consume(1, [](const Lot&, long long, const DayRef*) {});
    }
    EXPECT_TRUE(ring.empty());
    EXPECT_EQ(ring.totalQty(), 0);
}

TEST(PositionLedger, DaysWithoutLotsKeepTheirRecordsAndNumbers) {
    Ledger ledger;
    for (int d = 0; d < 100; ++d) ledger.closeDay({d / 100.0});
    ledger.open({false, 3, 30});
    // The lot belongs to day 100, since the hundred empty days before it took numbers 0 to 99.
    ledger.closeDay({1.0});
    EXPECT_EQ(ledger.dayCount(), 101u);
    EXPECT_DOUBLE_EQ(ledger.dayRecord(42).ratio, 0.42);
    ASSERT_EQ(ledger.dayLots(100).size(), 1u);
    EXPECT_TRUE(ledger.dayLots(99).empty());
    std::vector<double> seen;
    // The callback must receive the record of the lot's own day, 1.0, and not that of an empty day
    // passed on the way.
    ledger.consume(30, [&](const Lot&, long long, const DayRef* day) { seen.push_back(day->ratio); });
    EXPECT_EQ(seen, std::vector<double>{1.0});
}

TEST(PositionLedger, RecordlessDaysAreCountedAcrossLongRuns) {
    // A position held for many days, then flat for many, then bought again.
    PositionLedger<TradeData> ledger;
    ledger.open({10, 100});
    ledger.closeDay({});
    // These days carry no lots and no data but still take numbers 1 to 300. The next purchase is
    // therefore closed as day 301, and the count reaches 302.
    for (int d = 0; d < 300; ++d) ledger.closeDay({});
    ledger.open({11, 50});
    ledger.closeDay({});
    EXPECT_EQ(ledger.dayCount(), 302u);
    EXPECT_EQ(ledger.dayLots(0).size(), 1u);
    EXPECT_TRUE(ledger.dayLots(150).empty());
    ASSERT_EQ(ledger.dayLots(301).size(), 1u);
    EXPECT_EQ(ledger.dayLots(301)[0].qty, 50);
    std::vector<long long> taken;
    ledger.consume(120, [&](const TradeData& lot, long long qty, const NoDayRecord* day) {
        // Even without day data the pointer is set for a finished day, which lets a callback tell
        // such a lot from one bought today.
        EXPECT_NE(day, nullptr);
        taken.push_back(qty);
        EXPECT_DOUBLE_EQ(lot.price, qty == 100 ? 10 : 11);
    });
    EXPECT_EQ(taken, (std::vector<long long>{100, 20}));
    // Day 0 is sold out and 30 of the 50 remain on day 301. The further 300 days raise the count
    // to 602 without renumbering that lot, and today's 5 brings the total to 35.
    for (int d = 0; d < 300; ++d) ledger.closeDay({});
    ledger.open({12, 5});
    EXPECT_EQ(ledger.dayCount(), 602u);
    EXPECT_EQ(ledger.dayLots(301).size(), 1u);
    EXPECT_EQ(ledger.totalQty(), 35);
    EXPECT_EQ(ledger.todayLots().size(), 1u);
    // Asking for more than is held is not refused: all 35 are taken and 5 is returned as missing.
    // A caller that must not close in part has to check the quantity beforehand.
    long long left = ledger.consume(40, [](const TradeData&, long long, const NoDayRecord*) {});
    EXPECT_EQ(left, 5);
    EXPECT_TRUE(ledger.empty());
    // Many days with a lot each, all but the last one sold.
    for (int d = 0; d < 40; ++d) {
        // The count was 602 when the ledger became empty, so these lots fall on days 602 to 641
        // with prices 20 to 59. Selling 39 of them leaves the one at 59 on day 641.
        ledger.open({20.0 + d, 1});
        ledger.closeDay({});
    }
    EXPECT_EQ(ledger.consume(39, [](const TradeData&, long long, const NoDayRecord*) {}), 0);
    EXPECT_EQ(ledger.dayCount(), 642u);
    EXPECT_TRUE(ledger.dayLots(605).empty());
    ASSERT_EQ(ledger.dayLots(641).size(), 1u);
    EXPECT_DOUBLE_EQ(ledger.dayLots(641)[0].price, 59);
    EXPECT_EQ(ledger.consume(1, [](const TradeData&, long long, const NoDayRecord*) {}), 0);
    // Emptied, it starts over: the next lots keep their order.
    ledger.open({13, 1});
    ledger.open({14, 2});
    EXPECT_EQ(ledger.todayLots().size(), 2u);
    EXPECT_EQ(ledger.todayLots()[1].qty, 2);
    EXPECT_EQ(ledger.totalQty(), 3);
}

// One lot is kept inline; a second spills the lots into a vector that is
// kept once emptied. Each case ends with the lots (oldest first), today's
// count and the prices taken by a final full close.
TEST(PositionLedger, InlineLotSpillsAndStartsOverInOrder) {
    auto none = [](const Lot&, long long, const DayRef*) {};
    struct Case {
        const char* name;
        std::function<void(Ledger&)> steps;
        std::vector<long long> lots;
        size_t today;
        std::vector<double> closePrices;
    };
    const std::vector<Case> cases = {
        {"one lot stays inline", [](Ledger& l) { l.open({false, 1, 10}); }, {10}, 1, {1}},
        {"a second lot spills after the first",
         [](Ledger& l) {
             l.open({false, 1, 10});
             l.open({false, 2, 20});
         },
         {10, 20}, 2, {1, 2}},
        {"a finished day spills before today's inline lot",
         [](Ledger& l) {
             l.open({false, 2, 20});
             l.addFinishedDay({0.5}, {false, 1, 10});
         },
         {10, 20}, 1, {1, 2}},
        {"a finished day into an empty store stays inline",
         [](Ledger& l) { l.addFinishedDay({0.5}, {false, 1, 10}); }, {10}, 0, {1}},
        {"an inline lot reduced, then emptied, starts over inline",
         [&](Ledger& l) {
             l.open({false, 1, 10});
             // A partial take keeps the lot in place with 10 - 4 = 6. The second take empties it,
             // after which a new lot must not find remains of the old one.
             l.consume(4, none);
             EXPECT_EQ(l.totalQty(), 6);
             l.consume(6, none);
             EXPECT_TRUE(l.empty());
             l.open({false, 3, 30});
         },
         {30}, 1, {3}},
        {"a spilled store emptied starts over in order",
         [&](Ledger& l) {
             l.open({false, 1, 10});
             l.open({false, 2, 20});
             l.open({false, 3, 30});
             // The 60 equals 10 + 20 + 30, so the vector is emptied in one call. Lots opened next
             // must start at the front again.
             l.consume(60, none);
             EXPECT_TRUE(l.empty());
             l.open({false, 4, 40});
             l.open({false, 5, 50});
         },
         {40, 50}, 2, {4, 5}},
        {"a spilled store down to one lot keeps working",
         [&](Ledger& l) {
             l.open({false, 1, 10});
             l.open({false, 2, 20});
             // The 15 uses up the first lot and 5 of the second, leaving 15 at price 2. The lot
             // opened next must still land behind it.
             l.consume(15, none);
             l.open({false, 3, 30});
         },
         {15, 30}, 2, {2, 3}},
        {"a skipped inline lot stays",
         [&](Ledger& l) {
             l.open({false, 1, 10});
             // Every lot is skipped, so the full 10 comes back as unfilled and the inline lot is
             // untouched.
             EXPECT_EQ(l.consume(10, [](const Lot&, bool) { return true; }, none), 10);
         },
         {10}, 1, {1}},
        {"skipping spilled lots keeps the order",
         [&](Ledger& l) {
             l.open({true, 1, 10});
             l.open({false, 2, 20});
             l.open({true, 3, 30});
             // The flagged lots supply 10 + 25 = 35. The plain 20 is passed over and stays ahead
             // of the 5 left from the last lot.
             EXPECT_EQ(l.consume(35, [](const Lot& lot, bool) { return !lot.flagged; }, none), 0);
         },
         {20, 5}, 2, {2, 3}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Ledger ledger;
        c.steps(ledger);
        EXPECT_EQ(quantities(ledger), c.lots);
        EXPECT_EQ(ledger.todayLots().size(), c.today);
        // A copy holds the same lots apart from the original.
        Ledger copy = ledger;
        EXPECT_EQ(quantities(copy), c.lots);
        std::vector<double> prices;
        // Closing the copy reveals the prices in the order taken. The original is compared again
        // afterwards, because a copy that shared the spilled storage would empty both.
        EXPECT_EQ(copy.consume(copy.totalQty(),
                               [&](const Lot& lot, long long, const DayRef*) { prices.push_back(lot.price); }),
                  0);
        EXPECT_EQ(prices, c.closePrices);
        EXPECT_TRUE(copy.empty());
        EXPECT_EQ(quantities(ledger), c.lots);
        copy.open({false, 9, 90});
        EXPECT_EQ(quantities(copy), std::vector<long long>{90});
    }
}

TEST(PositionMoney, PayFromFundAndCreditContribution) {
    double fund = 50;
    EXPECT_DOUBLE_EQ(payFromFund(30, fund), 0);
    EXPECT_DOUBLE_EQ(fund, 20);
    // The fund is changed in place and the unpaid rest is returned: 30 against a fund of 20 leaves
    // 10 to pay and a fund of 0, not a negative one.
    EXPECT_DOUBLE_EQ(payFromFund(30, fund), 10);
    EXPECT_DOUBLE_EQ(fund, 0);
    // A profit counts at the conversion ratio, a loss and a near-equal price in full.
    EXPECT_DOUBLE_EQ(creditFloatingContribution(2, 10, 0.5, 10, 12), 10);
    EXPECT_DOUBLE_EQ(creditFloatingContribution(-2, 10, 0.5, 12, 10), -20);
    // The two prices differ by 0.000009, which counts as equal, so the gain is 0.000009 * 10
    // without the ratio. A difference of 0.00002 is already a profit and gives 0.00002 * 10 * 0.5.
    EXPECT_DOUBLE_EQ(creditFloatingContribution(0.000009, 10, 0.5, 10, 10.000009), 0.00009);
    EXPECT_DOUBLE_EQ(creditFloatingContribution(0.00002, 10, 0.5, 10, 10.00002), 0.0001);
    double accrued = 0;
    accrueDaily(accrued, 0.1, 3);
    EXPECT_DOUBLE_EQ(accrued, 0.1 + 0.1 + 0.1);
    // The yearly rate is spread over 360 days: 0.072 * 1000 / 360 = 0.2.
    EXPECT_DOUBLE_EQ(dailyCharge(0.072, 1000), 0.2);
}

TEST(PositionMap, FirstUseOrderAndFindOrCreate) {
    PositionMap<int> map;
    int made = 0;
    // The counter shows how often a value is built. A second request for B must return the stored
    // 1 without calling make, so the count stays at 2.
    auto make = [&] { return new int(++made); };
    map.findOrCreate("B", make);
    map.findOrCreate("A", make);
    EXPECT_EQ(*map.findOrCreate("B", make), 1);
    EXPECT_EQ(made, 2);
    // A lookup of an unknown key gives a null handle and creates nothing, as the later
    // findOrCreate still builds C.
    EXPECT_TRUE(map.find("C").isNull());
    // make() may also hand over a pointer made in one block with its record.
    EXPECT_EQ(*map.findOrCreate("C", [] { return krv::makeSmart<int>(9); }), 9);
    EXPECT_EQ(*map.find("C"), 9);
    std::vector<std::string> order;
    // Iteration follows first use, not the alphabet, so B comes before A.
    for (const auto& entry : map) order.push_back(entry.first);
    EXPECT_EQ(order, (std::vector<std::string>{"B", "A", "C"}));
}
