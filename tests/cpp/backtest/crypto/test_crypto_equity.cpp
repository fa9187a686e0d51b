// A crypto account's money view from its ledger totals: equity, the margin
// ratio, the maintenance check and turnover.
#include <gtest/gtest.h>

#include "Crypto/CryptoTypes.h"
#include "krv/types.h"

using namespace krv;
using namespace krv::BacktestPlugin;

namespace {

Dec n(long long whole) { return Dec(whole); }

// Held margin goes in as a negative amount, so -100 stands for 100 held. Fees and funding are
// fixed at -3 and -1 so that a test can see calcEquity report them as positive costs.
Pnl totals(long long cash, long long floating, long long margin, long long marketValue = 0) {
    Pnl p;
    p.cash = n(cash);
    p.floatingPnl = n(floating);
    p.margin = n(margin);
    p.marketValue = n(marketValue);
    p.fees = n(-3);
    p.funding = n(-1);
    return p;
}

}  // namespace

TEST(CryptoEquity, SpotAndFuturesTotals) {
    // Futures: cash 900, margin held 100, floating 50 -> equity 1050.
    Equity futures = calcEquity(totals(900, 50, -100), n(0), n(1000), n(1000), false);
    EXPECT_EQ(futures.totalEquity, n(1050));
    EXPECT_EQ(futures.margin, n(100));
    EXPECT_EQ(futures.pnl, n(50));
    EXPECT_DOUBLE_EQ(futures.netValue, 1.05);
    EXPECT_NEAR(futures.ratio, 0.05, 1e-12);
    EXPECT_NEAR(futures.marginRatio, 100.0 / 1050, 1e-8);
    EXPECT_EQ(futures.totalFee, n(3));
    EXPECT_EQ(futures.totalFundingFee, n(1));
    // Spot: positions enter through market value, not floating profit;
    // reserved cash counts as cash.
    Equity spot = calcEquity(totals(700, 50, 0, 250), n(40), n(1000), n(990), true);
    EXPECT_EQ(spot.cash, n(740));
    // Equity is 700 + 40 + 250 = 990; counting the floating 50 as well would give 1040.
    EXPECT_EQ(spot.totalEquity, n(990));
    // Profit is measured against the previous equity of 990; against the initial 1000 it would be
    // -10.
    EXPECT_EQ(spot.pnl, n(0));
    EXPECT_DOUBLE_EQ(spot.ratio, 0.0);
}

TEST(CryptoEquity, ZeroDenominatorsDoNotStopTheRun) {
    const struct {
        const char* name;
        Pnl pnl;
        Dec initial, previous;
        // With initial cash 0 the expected ratio is 0 although the previous equity is 0 too; a
        // previous equity of 0 after a real initial amount gives null instead.
        double marginRatio, ratio;
    } cases[] = {
        {"no initial cash: all zero", totals(0, 0, 0), n(0), n(0), 0.0, 0.0},
        {"total equity 0", totals(100, -100, 0), n(1000), n(1000), 0.0, -1.0},
        {"previous equity 0", totals(100, 0, 0), n(1000), n(0), 0.0, NULL_DOUBLE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Equity e = calcEquity(c.pnl, n(0), c.initial, c.previous, false);
        EXPECT_EQ(e.marginRatio, c.marginRatio);
        EXPECT_EQ(e.ratio, c.ratio);
    }
    // An account with cash 0 and nothing held has no margin ratio.
    EXPECT_EQ(marginRatioOf(totals(0, 0, 0)), 0.0);
    EXPECT_DOUBLE_EQ(marginRatioOf(totals(80, 0, -20)), 0.2);
}

TEST(CryptoEquity, MaintenanceMargin) {
    // Raw 75000000 is 0.75 at 8 places. With 100 of margin held that is 75, so a cash deficit of
    // 80 breaches and one of 70 does not.
    const Dec rate = Dec::fromRaw(75000000);
    EXPECT_TRUE(maintenanceBreached(totals(-80, 0, -100), rate));
    EXPECT_FALSE(maintenanceBreached(totals(-70, 0, -100), rate));
    EXPECT_FALSE(maintenanceBreached(totals(-80, 0, -100), n(0))) << "spot has no maintenance rate";
}

TEST(CryptoEquity, Turnover) {
    // Each list has two names and they share B, so the result is 1 / 2. An empty list on either
    // side gives 0.
    EXPECT_DOUBLE_EQ(turnoverOf({"B", "C"}, {"A", "B"}), 0.5);
    EXPECT_DOUBLE_EQ(turnoverOf({}, {"A"}), 0.0);
    EXPECT_DOUBLE_EQ(turnoverOf({"A"}, {}), 0.0);
}
