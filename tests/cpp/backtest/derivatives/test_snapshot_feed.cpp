// The futures snapshot feed on the base run loop: the record the simulator
// receives, groups across the 1024-row cache blocks, fills through the
// snapshot handler, and the refusals of null prices, deep books and
// mismatched level arrays.
#include <iterator>
#include <limits>

#include "Futures/FuturesSnapshotEngine.h"
#include "Multi/MultiAccounts.h"
#include "Multi/MultiKindOps.h"
#include "backtest/support/backtest_helpers.h"
#include "deriv_fixture.h"
#include "krv/matching_engine.h"

namespace derivtest {
namespace {

// One quotation row. The defaults give a one-level book, 99 bid and 101 offered with 5 on each
// side, and null limits, high and low, so a test sets just the fields it examines. The first four
// members come in the order the brace initialisers below rely on: symbol, time, day, last price.
struct Snap {
    std::string symbol;
    long long time;
    int day;
    double last;
    // Braces select the initializer list here: one level priced 99, not 99 empty levels. The other
    // three level vectors work the same way.
    std::vector<double> bidPrice{99};
    std::vector<long long> bidQty{5};
    std::vector<double> offerPrice{101};
    std::vector<long long> offerQty{5};
    double high = NULL_DOUBLE, low = NULL_DOUBLE;
    double up = NULL_DOUBLE, down = NULL_DOUBLE;
    long long totalBid = 10, totalOffer = 10;
};

// Turns the rows into one column vector per field. The levels of all rows are laid end to end in a
// flat vector, and a per-row count tells arrayColumn where each row's levels stop. Two rows with
// bids {99, 98} and {97} become the values 99, 98, 97 with the counts 2, 1.
TableSP snapshotTable(const std::vector<Snap>& rows, DATA_TYPE symbolType = DT_STRING) {
    std::vector<std::string> s, src;
    std::vector<long long> t, tb, to, bq, oq;
    std::vector<int> d, bn, bqn, on, oqn;
    std::vector<double> last, up, down, bp, op, hi, lo;
    for (const Snap& r : rows) {
        s.push_back(r.symbol), src.push_back("X"), t.push_back(r.time), d.push_back(r.day);
        last.push_back(r.last), up.push_back(r.up), down.push_back(r.down);
        tb.push_back(r.totalBid), to.push_back(r.totalOffer), hi.push_back(r.high), lo.push_back(r.low);
        bp.insert(bp.end(), r.bidPrice.begin(), r.bidPrice.end());
        bq.insert(bq.end(), r.bidQty.begin(), r.bidQty.end());
        op.insert(op.end(), r.offerPrice.begin(), r.offerPrice.end());
        oq.insert(oq.end(), r.offerQty.begin(), r.offerQty.end());
        // Prices and quantities are counted separately and not checked against each other, so a
        // test can build a row whose two arrays differ in length.
        bn.push_back(static_cast<int>(r.bidPrice.size())), bqn.push_back(static_cast<int>(r.bidQty.size()));
        on.push_back(static_cast<int>(r.offerPrice.size())), oqn.push_back(static_cast<int>(r.offerQty.size()));
    }
    // Names and columns are paired by position, so a new column has to go at the same place in
    // both lists.
    return Util::createTable(
        {"symbol", "symbolSource", "timestamp", "tradingDay", "lastPrice", "upLimitPrice", "downLimitPrice",
         "totalBidQty", "totalOfferQty", "bidPrice", "bidQty", "offerPrice", "offerQty", "highPrice", "lowPrice"},
        {krvtest::strings(s, symbolType), krvtest::strings(src), krvtest::longs(t, DT_TIMESTAMP), krvtest::ints(d, DT_DATE),
         krvtest::doubles(last), krvtest::doubles(up), krvtest::doubles(down), krvtest::longs(tb), krvtest::longs(to),
         bttest::arrayColumn(krvtest::doubles(bp), bn), bttest::arrayColumn(krvtest::longs(bq), bqn),
         bttest::arrayColumn(krvtest::doubles(op), on), bttest::arrayColumn(krvtest::longs(oq), oqn),
         krvtest::doubles(hi), krvtest::doubles(lo)});
}

// Timestamp in milliseconds of s seconds after 9:30:00 on the given day. The value of s may pass
// 60: 61 gives 9:31:01 and 200 gives 9:33:20. The LL factor makes the day product 64-bit, since a
// present-day day number times 86400000 does not fit an int.
long long second(int day, int s) { return day * 86400000LL + (9 * 3600 + 30 * 60 + s) * 1000LL; }

// Fixture for the feed tests. Engines come from make() or are built in the test, the callbacks
// write to the log and to `seen`, and fed() reads back what reached the simulator. Tests that loop
// over several engines share this one fixture, so they clear the log and `seen` themselves where
// they check them.
class SnapshotFeed : public DerivTest {
protected:
    // Builds a futures engine for the contracts A and B with recording callbacks. With msgAsTable
    // the snapshot callback gets a table and its last prices are collected in row order; without
    // it the argument is a dictionary and its size is added up.
    FutureBacktestEngine& make(int matchingMode, bool msgAsTable = false) {
        BacktestConfig c = config(FUTURES_ACCOUNT, matchingMode, 1, 100000);
        c.msgAsTable = msgAsTable;
        FutureBacktestEngine& e = futures(c, futuresReference({{"A"}, {"B"}}));
        // The slot number decides which event a callback serves: 2 is onBar, 3 onSnapshot, 4
        // onOrder and 5 onTrade in these tests. Slots left unset stay null.
        std::vector<FunctionDefSP> callbacks(9);
        callbacks[3] = new cbtest::RecordingFunction("onSnapshot", 3, log, [this](std::vector<ConstantSP>& args) {
            // Tables: the group's last prices; dictionaries: one message per symbol.
            if (args[1]->isTable()) {
                // The cast is unchecked, so it depends on the isTable test just above. Callbacks
                // elsewhere that cast without that test set msgAsTable to true first.
                ConstantSP prices = static_cast<Table*>(args[1].get())->getColumn("lastPrice");
                for (INDEX i = 0; i < prices->size(); ++i) seen.push_back(prices->getDouble(i));
            } else {
                messages += args[1]->size();
            }
        });
        callbacks[4] = new cbtest::RecordingFunction("onOrder", 2, log);
        callbacks[5] = new cbtest::RecordingFunction("onTrade", 2, log);
        e.initializeEngine(heap, callbacks, e.callbacks().contextDict());
        return e;
    }
    // Counts logged calls whose text starts with the prefix. Giving rfind the position 0 lets it
    // match at the start of the string alone, so a name occurring later in an entry does not
    // count.
    long long count(const std::string& prefix) const {
        return std::count_if(log.calls.begin(), log.calls.end(),
                             [&](const std::string& s) { return s.rfind(prefix, 0) == 0; });
    }
    // Returns the simulator's current record for a symbol, with prices as scaled integers. The
    // engine must be registered, because the lookup result is dereferenced unchecked. The
    // reference outlives the local pointer, so something else has to keep the engine alive while
    // it is used.
    static const MatchingEnginePlugin::ExtraType::FuturesSnapshotInfo& fed(BacktestEngine& e,
                                                                         const std::string& symbol) {
        MatchingEnginePlugin::MatchEngineSP found = MatchingEnginePlugin::SimulatorManager::findEngine(e.matchingEngine());
        // Casting to a reference throws std::bad_cast if the matching engine is of another kind,
        // which fails the test instead of reading a wrong object.
        auto& simulator = dynamic_cast<MatchingEnginePlugin::FuturesSnapshotEngine&>(*found);
        // The handler is created when the symbol has none, so a symbol that was not fed gives a
        // fresh handler's record and not an error. Tests therefore compare field values.
        return simulator.findOrCreateHandler(symbol)->currentSnapshot();
    }

    // Last prices in the order the snapshot callback saw them, across all groups and appended
    // tables since the last clear.
    std::vector<double> seen;
    // Sum of the dictionary sizes passed to the snapshot callback; it stays 0 when messages are
    // tables.
    long long messages = 0;
};

// Feeds one row with an awkward value in most fields and compares the record field by field. The
// literals at scale 1000 are small, so each rounding can be checked by hand: 0.002 becomes 2 and
// 0.004 becomes 4.
TEST_F(SnapshotFeed, RecordTheSimulatorReceives) {
    FutureBacktestEngine& e = make(1);
    Snap s{"A", second(D0, 0), D0, 0.0025};
    // The empty level sits between two real ones on purpose: it must keep its place, so that 0.001
    // is still found at index 2.
    s.bidPrice = {0.002, std::numeric_limits<double>::min(), 0.001};
    s.bidQty = {3, NULL_LONG, 1};
    s.offerPrice = {0.003};
    s.offerQty = {2};
    s.high = 0.004;
    s.up = 0.005;
    e.appendQuotationMsg(heap, snapshotTable({s}));
    const auto& q = fed(e, "A");
    EXPECT_EQ(q.timestamp, second(D0, 0));
    // Scale 1000: 2.5 rounds away from zero.
    EXPECT_EQ(q.lastPrice, 3);
    // The depth counts the empty level too: three entries were given, and three are reported.
    EXPECT_EQ(q.bidDepth, 3);
    EXPECT_EQ(q.bidPrice[0], 2);
    // The smallest positive double and a null quantity read as 0.
    EXPECT_EQ(q.bidPrice[1], 0);
    EXPECT_EQ(q.bidQty[1], 0);
    EXPECT_EQ(q.bidPrice[2], 1);
    EXPECT_EQ(q.offerDepth, 1);
    EXPECT_EQ(q.offerPrice[0], 3);
    EXPECT_EQ(q.totalBidQty, 10);
    EXPECT_EQ(q.highPrice, 4);
    // A null low stays null; a null limit means none.
    EXPECT_EQ(q.lowPrice, NULL_LONG);
    EXPECT_EQ(q.upLimitPrice, 5);
    EXPECT_EQ(q.downLimitPrice, 0);
    // The engine's own price book keeps the unscaled price, although the simulator's record was
    // rounded to 3.
    EXPECT_DOUBLE_EQ(e.lastPrices()["A"], 0.0025);
}

// The expected values come from the simulator's scalePrice and not from literals, so the feed's
// own scaling has to agree with it on every listed case, including those where a result is a
// matter of convention.
TEST(SnapshotFeedPrices, ScaledPricesRoundAsTheSimulatorDoes) {
    // Halves away from zero, both signs, values next to a half, large
    // values; null, NaN and out-of-range prices as scalePrice gives them.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // 0.49999999999999994 is the largest double below one half; adding 0.5 to it gives exactly 1
    // in double arithmetic, so rounding by "add a half and truncate" would return 1 instead of 0.
    // 4503599627370495.5 lies just under 2^52, above which doubles have no fractions. 9.3e18 is
    // beyond the largest 64-bit integer, about 9.22e18.
    const struct {
        double price, scale;
    } cases[] = {{0.0025, 1000}, {-0.0025, 1000}, {2.5, 1},      {-2.5, 1},        {0.49999999999999994, 1},
                 {-0.49999999999999994, 1}, {0.5, 1}, {-0.5, 1}, {1.4999999999999998, 1}, {4503599627370495.5, 1},
                 {123.456789, 100000}, {-987654.3215, 1000}, {0.0, 1000}, {-0.0, 1000}, {1e18, 1},
                 {9.3e18, 1},  {-1e300, 1000}, {NULL_DOUBLE, 1000}, {nan, 1000}};
    for (const auto& c : cases)
        EXPECT_EQ(feeddetail::scaled(c.price, c.scale), MatchingEnginePlugin::scalePrice(c.price, c.scale))
            << c.price << " x " << c.scale;
}

TEST(SnapshotFeedPrices, LevelPricesRoundAsTheSimulatorDoes) {
    // Levels are scaled two at a time: every price at either place of a pair
    // and as an odd last level, next to plain prices, in rows of 1 to 7
    // levels. Empty levels (the smallest double) and null quantities give 0.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double empty = std::numeric_limits<double>::min();
    // Scaled by 1000, 2147483.647 is exactly the largest 32-bit integer, and its neighbours
    // 2147483.6465 and 2147483.6475 land on halves on either side of it. 9.3e15 scales to 9.3e18,
    // past the 64-bit range, while 1e15 still fits.
    const double prices[] = {4000.2,       0.0025,     -0.0025,      2.5,           -2.5,         0.49999999999999994,
                             -0.5,         1.4999999999999998,       2147483.6465,  -2147483.6465, 2147483.647,
                             -2147483.647, 2147483.6475, 1e15,        9.3e15,        0.0,          -0.0,
                             empty,        NULL_DOUBLE, nan,          std::numeric_limits<double>::infinity(),
                             -1e300,       4000.0};
    const long long quantities[] = {50, NULL_LONG, 0, -3, std::numeric_limits<long long>::max()};
    const int n = static_cast<int>(std::size(prices));
    for (double scale : {1000.0, 1.0, 10000.0}) {
        for (int count = 1; count <= 7; ++count) {
            // The window slides one price at a time, so the pairing shifts. With two levels, first
            // = 0 pairs prices 0 and 1, and first = 1 pairs prices 1 and 2: price 1 is tested in
            // the second place and then in the first. An odd count leaves the last price of the
            // window unpaired.
            for (int first = 0; first + count <= n; ++first) {
                long long levelQtys[7];
                // The quantity follows the price's index in the full list, so a given price meets
                // the same quantity in every window and a failure can be reproduced from the price
                // alone.
                for (int k = 0; k < count; ++k) levelQtys[k] = quantities[(first + k) % std::size(quantities)];
                long long outPrices[7], outQtys[7];
                // A fatal check, because the loop below reads `count` entries from arrays that
                // have no initial values.
                ASSERT_EQ(feeddetail::fillSide(outPrices, outQtys, prices + first, levelQtys, count, scale), count);
                for (int k = 0; k < count; ++k) {
                    // The empty marker is turned into 0 before the simulator's function is asked,
                    // so the expected value states the rule for empty levels directly. The exact
                    // comparison works because the marker is copied and not computed.
                    const double p = prices[first + k] == empty ? 0.0 : prices[first + k];
                    EXPECT_EQ(outPrices[k], MatchingEnginePlugin::scalePrice(p, scale))
                        << prices[first + k] << " x " << scale << " at level " << k << " of " << count;
                    EXPECT_EQ(outQtys[k], levelQtys[k] == NULL_LONG ? 0 : levelQtys[k]);
                }
            }
        }
    }
}

// The matching engine is found through a registry, and it can be removed there while the backtest
// still runs. The next snapshot must then be refused with a clear message, and the run must be
// able to continue once the engine is registered again.
TEST_F(SnapshotFeed, SimulatorEngineDroppedDuringTheRunIsRefused) {
    FutureBacktestEngine& e = make(1);
    e.appendQuotationMsg(heap, snapshotTable({{"A", second(D0, 0), D0, 100}}));
    // This pointer keeps the engine object alive after its removal from the registry, so that the
    // very same object can be registered again below.
    MatchingEnginePlugin::MatchEngineSP engine = MatchingEnginePlugin::SimulatorManager::findEngine(e.matchingEngine());
    ASSERT_FALSE(engine.isNull());
    ASSERT_TRUE(MatchingEnginePlugin::SimulatorManager::removeEngine(
        MatchingEnginePlugin::SimulatorManager::identity(engine.get())));
    try {
        e.appendQuotationMsg(heap, snapshotTable({{"A", second(D0, 1), D0, 101}}));
        // Reached just when the append did not throw. ADD_FAILURE marks the test as failed without
        // leaving it, so the engine is still registered again afterwards.
        ADD_FAILURE() << "the snapshot reached an engine no longer registered";
    } catch (const RuntimeException& ex) {
        EXPECT_STREQ(ex.what(), "[PLUGIN::BACKTEST] The matching engine of the backtest is gone.");
    }
    // Registered again, the run goes on with the same engine.
    MatchingEnginePlugin::SimulatorManager::registerEngine(engine);
    // Uses a third timestamp, later than both the accepted row and the refused one. The result
    // 102000 is 102 at scale 1000.
    e.appendQuotationMsg(heap, snapshotTable({{"A", second(D0, 2), D0, 102}}));
    EXPECT_EQ(fed(e, "A").lastPrice, 102000);
}

// Checks that a group of equal timestamps stays whole when its rows lie in two cache blocks, for
// both message forms. Row r has the price 100 + r, so a lost, repeated or reordered row shows up
// at its own index.
TEST_F(SnapshotFeed, GroupsAcrossCacheBlocks) {
    // Three rows per timestamp over 1030 rows and the end marker: the group of
    // rows 1023 to 1025 spans the first block edge.
    for (const bool asTable : {true, false}) {
        SCOPED_TRACE(asTable);
        // The fixture's records live through both rounds of the loop, and without this reset the
        // second round would count the first one's calls too.
        log.calls.clear(), seen.clear(), messages = 0;
        FutureBacktestEngine& e = make(1, asTable);
        std::vector<Snap> rows;
        for (int r = 0; r < 1030; ++r) rows.push_back({r % 2 ? "A" : "B", second(D0, r / 3), D0, 100.0 + r});
        // The end marker has a timestamp of its own, later than the last data row's 343, and
        // brings no callback: the count below covers the data groups alone.
        rows.push_back({"END", second(D0, 400), D0, 0});
        e.appendQuotationMsg(heap, snapshotTable(rows));
        // 1030 rows in threes make 343 full groups, and row 1029 forms one more by itself: 344
        // calls. A group split at the block edge would give 345.
        EXPECT_EQ(count("onSnapshot"), 344);
        if (asTable) {
            ASSERT_EQ(seen.size(), 1030u);
            for (int r = 0; r < 1030; ++r) ASSERT_DOUBLE_EQ(seen[r], 100.0 + r) << r;
        } else {
            // A wrapper dictionary per group, one message per symbol of the group.
            EXPECT_GT(messages, 0);
        }
        // A takes the odd rows and B the even ones, so their last rows are 1029 and 1028, priced
        // 1129 and 1128.
        EXPECT_DOUBLE_EQ(e.lastPrices()["A"], 1129);
        EXPECT_DOUBLE_EQ(e.lastPrices()["B"], 1128);
        EXPECT_EQ(fed(e, "A").lastPrice, 1129000);
    }
}

// Checks that each row keeps its own symbol text when the cached text slots are filled again block
// after block, with short and long names taking turns in the same table.
TEST_F(SnapshotFeed, SymbolTextsAcrossCacheBlocks) {
    // A name longer than a short string's inline room beside short ones,
    // over three 1024-row blocks, with the universe leaving one symbol out;
    // as STRING and as SYMBOL columns, and a second table reading the same
    // slots again.
    const std::string longName = "IF_LONG_CONTRACT_NAME_2406_WITH_ROOM";
    for (const DATA_TYPE symbolType : {DT_STRING, DT_SYMBOL}) {
        SCOPED_TRACE(symbolType);
        log.calls.clear(), seen.clear();
        BacktestConfig c = config(FUTURES_ACCOUNT, 1, 1, 100000);
        c.msgAsTable = true;
        FutureBacktestEngine& e = futures(c, futuresReference({{"A"}, {"B"}, {longName}}));
        std::vector<FunctionDefSP> callbacks(9);
        // Packs price and name into one number: a name longer than one character adds 0.5. Row 1
        // is B and left out, while row 2 has the long name and appears as 102.5, so a text mixed
        // up between rows changes the value.
        callbacks[3] = new cbtest::RecordingFunction("onSnapshot", 3, log, [this](std::vector<ConstantSP>& args) {
            const auto& table = static_cast<Table&>(*args[1]);
            for (INDEX i = 0; i < table.rows(); ++i)
                seen.push_back(table.getColumn("lastPrice")->getDouble(i) +
                               (table.getColumn("symbol")->getString(i).size() > 1 ? 0.5 : 0.0));
        });
        callbacks[4] = new cbtest::RecordingFunction("onOrder", 2, log);
        callbacks[5] = new cbtest::RecordingFunction("onTrade", 2, log);
        e.initializeEngine(heap, callbacks, e.callbacks().contextDict());
        e.universe().insert("A");
        e.universe().insert(longName);
        const char* const names[] = {"A", "B", longName.c_str()};
        std::vector<double> expected;
        // Appends rows [from, to), one per second with the three names in turn, and extends the
        // expected list by the rows inside the universe. Since r also sets the time, successive
        // calls must use rising ranges.
        auto append = [&](int from, int to) {
            std::vector<Snap> rows;
            for (int r = from; r < to; ++r) {
                const std::string name = names[r % 3];
                rows.push_back({name, second(D0, r), D0, 100.0 + r});
                if (name != "B") expected.push_back(100.0 + r + (name.size() > 1 ? 0.5 : 0.0));
            }
            e.appendQuotationMsg(heap, snapshotTable(rows, symbolType));
        };
        // 2500 rows need three blocks of 1024, the last one partly filled. The next call starts at
        // 2500, so its rows follow on in time.
        append(0, 2500);
        append(2500, 2600);
        // Neither table has an end marker, yet the last rows are expected too: the futures feed
        // shows a table's final timestamp at once, unlike the options feed tested further down,
        // which holds it back.
        EXPECT_EQ(seen, expected);
        // Asks with count, because indexing a map with an absent key would insert it.
        EXPECT_EQ(e.lastPrices().count("B"), 0u);
        // The last row of each name below 2600 follows from r % 3: 2598 is A, 2599 is B and 2597
        // has the long name.
        EXPECT_DOUBLE_EQ(e.lastPrices()["A"], 100.0 + 2598);
        EXPECT_DOUBLE_EQ(e.lastPrices()[longName], 100.0 + 2597);
        EXPECT_EQ(fed(e, longName).lastPrice, (100 + 2597) * 1000);
    }
}

// In matching mode 3 the price and limit books of the engine are what is checked, not a
// simulator's record. B shares A's first timestamp, so the filter has to drop a row from inside a
// group and not a whole group.
TEST_F(SnapshotFeed, ImmediateFillsKeepLimitPricesAndTheUniverseFilters) {
    FutureBacktestEngine& e = make(3, true);
    e.universe().insert("A");
    Snap a{"A", second(D0, 0), D0, 100};
    a.up = 110, a.down = 90;
    e.appendQuotationMsg(heap, snapshotTable({a, {"B", second(D0, 0), D0, 50}, {"A", second(D0, 1), D0, 101},
                                              {"END", second(D0, 2), D0, 0}}));
    EXPECT_EQ(seen, (std::vector<double>{100, 101}));
    EXPECT_EQ(e.lastPrices().count("B"), 0u);
    EXPECT_DOUBLE_EQ(e.lastPrices()["A"], 101);
    // A later row (an earlier one is refused: rows come in time order).
    a.time = second(D0, 3);
    // The row with limits 110 and 90 is sent last, since the A row at second 1 carried null
    // limits. The books are therefore read right after a row that sets both.
    e.appendQuotationMsg(heap, snapshotTable({a}));
    EXPECT_DOUBLE_EQ(e.upLimitPrices()["A"], 110);
    EXPECT_DOUBLE_EQ(e.downLimitPrices()["A"], 90);
}

// A buy at 100 stays open against the first book, which offers at 101. The next snapshot offers 5
// at 100, enough for the whole order of 2.
TEST_F(SnapshotFeed, RestingOrderFillsOnTheNextSnapshot) {
    FutureBacktestEngine& e = make(1);
    e.appendQuotationMsg(heap, snapshotTable({{"A", second(D0, 0), D0, 100}}));
    OrderRow buy = order("A", 1, 2, 100);
    buy.time = second(D0, 0);
    submit(e, {buy});
    // The order has to be open at this point; otherwise the later checks could not tell a fill by
    // the next snapshot from an immediate one.
    ASSERT_EQ(e.orders().openOrders().size(), 1u);
    Snap cross{"A", second(D0, 1), D0, 100};
    cross.offerPrice = {100};
    cross.offerQty = {5};
    e.appendQuotationMsg(heap, snapshotTable({cross, {"A", second(D0, 2), D0, 100}}));
    EXPECT_EQ(e.getLongPosition("A")->positionQty(), 2);
    EXPECT_TRUE(e.orders().openOrders().empty());
    EXPECT_GE(count("onTrade"), 1);
}

// Follows five orders from submission into the simulator and back out through the trade details:
// ids 1 to 5 are a low buy, a sell at 102.5, a buy at 101, a second sell at 102.5 and an order at
// price 0. The ids in the tables below are these submission numbers.
TEST_F(SnapshotFeed, OrdersReachTheSnapshotEngineAsTheirTableRowsWould) {
    FutureBacktestEngine& e = make(1);
    e.appendQuotationMsg(heap, snapshotTable({{"A", second(D0, 0), D0, 100}}));
    MatchingEnginePlugin::MatchEngineSP simulator =
        MatchingEnginePlugin::SimulatorManager::findEngine(e.matchingEngine());
    ASSERT_FALSE(simulator.isNull());
    // Submits one limit order at the given second and returns the first id of the result. One
    // order per call keeps the numbering in step with the calls.
    auto place = [&](int direction, long long qty, double price, int at) {
        OrderRow row = order("A", direction, qty, price);
        row.time = second(D0, at);
        return submit(e, {row})->getLong(0);
    };
    const long long resting = place(1, 2, 98.003, 0);
    // The best bid is 99, so this sell at 102.5 waits for the next snapshot, whose bid is 102.5.
    // The buy placed after it at 101 meets the offer of 101 already in the book.
    place(2, 1, 102.5, 1);
    place(1, 1, 101, 1);
    e.orders().cancel(heap, resting);
    Snap next{"A", second(D0, 2), D0, 102};
    next.bidPrice = {102.5};
    next.offerPrice = {103};
    e.appendQuotationMsg(heap, snapshotTable({next}));
    // Placed after the last snapshot. It is still open when the simulator is read below, although
    // its limit equals the current bid of 102.5; the market order after it is open as well.
    place(3, 1, 102.5, 3);
    OrderRow market = order("A", 2, 1, 0, 0);
    market.time = second(D0, 3);
    submit(e, {market});
    // The simulator holds the orders with its own ids, at their scaled prices.
    TableSP open(static_cast<Table*>(simulator->getOpenOrders("A").get()));
    ASSERT_EQ(open->rows(), 3);
    // Orders 2 and 3 are absent because they were filled. Order 1 is still there because its
    // cancel was refused.
    const long long ids[] = {1, 4, 5};
    const double prices[] = {98.003, 102.5, 0};
    const int directions[] = {1, 3, 2};
    const long long times[] = {second(D0, 0), second(D0, 3), second(D0, 3)};
    for (INDEX r = 0; r < 3; ++r) {
        EXPECT_EQ(open->getColumn("orderId")->getLong(r), ids[r]) << r;
        EXPECT_DOUBLE_EQ(open->getColumn("price")->getDouble(r), prices[r]) << r;
        EXPECT_EQ(open->getColumn("direction")->getInt(r), directions[r]) << r;
        EXPECT_EQ(open->getColumn("timestamp")->getLong(r), times[r]) << r;
        EXPECT_EQ(open->getColumn("totalQty")->getLong(r), r == 0 ? 2 : 1) << r;
    }
    // Acceptances, the refused cancel and the fills, as the engine's trade details show them.
    TableSP details = e.getTradeDetails();
    // The status column tells the rows apart: 4 for an acceptance, -2 for the refused cancel, 1
    // for a fill. The refused cancel stands before the acceptance of order 2 although it was
    // requested after order 3, so this list is not in call order.
    const struct {
        long long id;
        double orderPrice, tradePrice;
        long long orderQty, tradeQty;
        int status;
    } rows[] = {{1, 98.003, 0, 2, 0, 4}, {1, 0, 0, 0, 0, -2},   {2, 102.5, 0, 1, 0, 4},
                {3, 101, 0, 1, 0, 4},    {3, 101, 101, 1, 1, 1}, {2, 102.5, 102.5, 1, 1, 1}};
    ASSERT_EQ(details->rows(), 6);
    for (INDEX r = 0; r < 6; ++r) {
        EXPECT_EQ(details->getColumn("orderId")->getLong(r), rows[r].id) << r;
        EXPECT_DOUBLE_EQ(details->getColumn("orderPrice")->getDouble(r), rows[r].orderPrice) << r;
        EXPECT_DOUBLE_EQ(details->getColumn("tradePrice")->getDouble(r), rows[r].tradePrice) << r;
        EXPECT_EQ(details->getColumn("orderQty")->getLong(r), rows[r].orderQty) << r;
        EXPECT_EQ(details->getColumn("tradeQty")->getLong(r), rows[r].tradeQty) << r;
        EXPECT_EQ(details->getColumn("orderStatus")->getInt(r), rows[r].status) << r;
        EXPECT_EQ(details->getColumn("label")->getString(r), "lbl") << r;
    }
    // Order 3 bought one and order 2 sold one, and the two are held as separate long and short
    // positions. The long one is still 1 because order 4 has not been filled.
    EXPECT_EQ(e.getLongPosition("A")->positionQty(), 1);
    EXPECT_EQ(e.getShortPosition("A")->positionQty(), 1);
    // An engine dropped behind the backtest's back refuses the order as the
    // simulator does; registered again, orders go on with its next id.
    ASSERT_TRUE(MatchingEnginePlugin::SimulatorManager::removeEngine(
        MatchingEnginePlugin::SimulatorManager::identity(simulator.get())));
    // Taken before the failing submission, to show that a refused order leaves no trace in the
    // backtest's own list of open orders.
    const size_t before = e.orders().openOrders().size();
    try {
        place(1, 1, 99, 4);
        ADD_FAILURE() << "the order reached an engine no longer registered";
    } catch (const std::exception& ex) {
        EXPECT_STREQ(ex.what(), "must pass a engine to insertMsg");
    }
    EXPECT_EQ(e.orders().openOrders().size(), before);
    MatchingEnginePlugin::SimulatorManager::registerEngine(simulator);
    place(1, 1, 99, 5);
    TableSP after(static_cast<Table*>(simulator->getOpenOrders("A").get()));
    // The refused order used up no simulator id: five orders were accepted before it, so the next
    // one is number 6.
    EXPECT_EQ(after->getColumn("orderId")->getLong(after->rows() - 1), 6);
}

// The table with the five bar columns the bar modes expect.
TableSP withBarColumns(const TableSP& table) {
    std::vector<std::string> names;
    std::vector<ConstantSP> cols;
    for (INDEX c = 0; c < table->columns(); ++c) names.push_back(table->getColumnName(c)), cols.push_back(table->getColumn(c));
    ConstantSP last = table->getColumn("lastPrice");
    // The bar prices are all set to the row's last price, so the close seen by a bar callback
    // identifies the snapshot it was taken from. getValue gives each new column its own copy
    // instead of sharing one vector.
    for (const char* name : {"open", "close", "low", "high"}) names.push_back(name), cols.push_back(last->getValue());
    names.push_back("volume");
    cols.push_back(krvtest::longs(std::vector<long long>(table->rows(), 7)));
    return Util::createTable(names, cols);
}

// The rows lie at 9:30:00, 9:30:30, 9:31:01 and 9:31:30. The third row crosses the minute and
// closes the first bar at 101; the second bar has no later data row, so the end marker has to
// close it at 103.
TEST_F(SnapshotFeed, BarModesCloseBarsAtTheBoundaryAndTheEnd) {
    // callbackForSnapshot 1: onSnapshot per group and onBar per closed minute;
    // 2: onBar only, on the bar's last snapshot.
    struct Case {
        int mode;
        long long snapshots, bars;
    };
    for (const Case& c : {Case{1, 4, 2}, Case{2, 0, 2}}) {
        SCOPED_TRACE(c.mode);
        log.calls.clear(), seen.clear();
        // The helper is named with its class because the variable being declared is also called
        // config and already hides it inside its own initialiser.
        BacktestConfig config = DerivTest::config(FUTURES_ACCOUNT, 1, 1, 100000);
        config.msgAsTable = true;
        // The frequency is in milliseconds, like the timestamps, so 60000 is one minute.
        config.config->set(new String("frequency"), new Long(60000));
        config.config->set(new String("callbackForSnapshot"), new Int(c.mode));
        FutureBacktestEngine& e = futures(config, futuresReference({{"A"}}));
        std::vector<double> barPrices;
        std::vector<FunctionDefSP> callbacks(9);
        callbacks[2] = new cbtest::RecordingFunction("onBar", 3, log, [&](std::vector<ConstantSP>& args) {
            ConstantSP close = static_cast<Table*>(args[1].get())->getColumn("close");
            for (INDEX i = 0; i < close->size(); ++i) barPrices.push_back(close->getDouble(i));
        });
        callbacks[3] = new cbtest::RecordingFunction("onSnapshot", 3, log);
        e.initializeEngine(heap, callbacks, e.callbacks().contextDict());
        e.appendQuotationMsg(heap, withBarColumns(snapshotTable({{"A", second(D0, 0), D0, 100},
                                                                 {"A", second(D0, 30), D0, 101},
                                                                 {"A", second(D0, 61), D0, 102},
                                                                 {"A", second(D0, 90), D0, 103},
                                                                 {"END", second(D0, 200), D0, 0}})));
        EXPECT_EQ(count("onSnapshot"), c.snapshots);
        EXPECT_EQ(count("onBar"), c.bars);
        EXPECT_EQ(barPrices, (std::vector<double>{101, 103}));
    }
}

// The option layout: the snapshot columns, the underlying price, and the bar
// columns when `bars`.
TableSP optionSnapshots(const std::vector<Snap>& rows, bool bars = false) {
    TableSP table = snapshotTable(rows);
    std::vector<std::string> names;
    std::vector<ConstantSP> cols;
    for (INDEX c = 0; c < table->columns(); ++c) names.push_back(table->getColumnName(c)), cols.push_back(table->getColumn(c));
    names.push_back("underlyingPrice");
    // The same underlying price of 50 on every row, the value the tests later look for in the
    // underlying price book.
    cols.push_back(krvtest::doubles(std::vector<double>(rows.size(), 50)));
    TableSP out = Util::createTable(names, cols);
    // The bar columns are added after the underlying price, so they come last in the layout.
    return bars ? withBarColumns(out) : out;
}

// The options feed cannot tell whether a table's last timestamp is complete, so it keeps those
// rows for the next table. Here 1.1 at second 1 is held back and then shown in one call together
// with 1.2, which has the same timestamp.
TEST_F(SnapshotFeed, OptionSnapshotsCarryTheLastTimestamp) {
    BacktestConfig c = config(OPTION_ACCOUNT, 1, 1, 100000);
    c.msgAsTable = true;
    OptionBacktestEngine& e = options(c, optionReference({{"O"}}));
    std::vector<FunctionDefSP> callbacks(9);
    callbacks[3] = new cbtest::RecordingFunction("onSnapshot", 3, log, [this](std::vector<ConstantSP>& args) {
        ConstantSP prices = static_cast<Table*>(args[1].get())->getColumn("lastPrice");
        for (INDEX i = 0; i < prices->size(); ++i) seen.push_back(prices->getDouble(i));
    });
    e.initializeEngine(heap, callbacks, e.callbacks().contextDict());
    // The second table continues the first one's last timestamp.
    e.appendQuotationMsg(heap, optionSnapshots({{"O", second(D0, 0), D0, 1}, {"O", second(D0, 1), D0, 1.1}}));
    EXPECT_EQ(seen, (std::vector<double>{1}));
    ASSERT_FALSE(e.carried().isNull());
    EXPECT_EQ(e.carried()->rows(), 1);
    e.appendQuotationMsg(heap, optionSnapshots({{"O", second(D0, 1), D0, 1.2},
                                                {"O", second(D0, 2), D0, 1.3},
                                                {"END", second(D0, 3), D0, 0}}));
    // Three calls for four data rows: second 0, second 1 with the carried and the new row, and
    // second 2, which the end marker releases.
    EXPECT_EQ(count("onSnapshot"), 3);
    EXPECT_EQ(seen, (std::vector<double>{1, 1.1, 1.2, 1.3}));
    EXPECT_DOUBLE_EQ(e.lastPrices()["O"], 1.3);
    EXPECT_DOUBLE_EQ(e.underlyingPriceBook()["O"], 50);
    MatchingEnginePlugin::MatchEngineSP found = MatchingEnginePlugin::SimulatorManager::findEngine(e.matchingEngine());
    auto& simulator = dynamic_cast<MatchingEnginePlugin::FuturesSnapshotEngine&>(*found);
    EXPECT_EQ(simulator.findOrCreateHandler("O")->currentSnapshot().lastPrice, 1300);
}

// Repeats the block edge check for the options feed, with an end marker so that the last timestamp
// is not carried over.
TEST_F(SnapshotFeed, OptionGroupsAcrossCacheBlocks) {
    BacktestConfig c = config(OPTION_ACCOUNT, 1, 1, 100000);
    c.msgAsTable = true;
    OptionBacktestEngine& e = options(c, optionReference({{"O"}, {"P"}}));
    std::vector<FunctionDefSP> callbacks(9);
    callbacks[3] = new cbtest::RecordingFunction("onSnapshot", 3, log, [this](std::vector<ConstantSP>& args) {
        ConstantSP prices = static_cast<Table*>(args[1].get())->getColumn("lastPrice");
        for (INDEX i = 0; i < prices->size(); ++i) seen.push_back(prices->getDouble(i));
    });
    e.initializeEngine(heap, callbacks, e.callbacks().contextDict());
    // Three rows per timestamp; the group of rows 1023 to 1025 spans the block edge.
    std::vector<Snap> rows;
    for (int r = 0; r < 1030; ++r) rows.push_back({r % 2 ? "O" : "P", second(D0, r / 3), D0, 1.0 + r});
    rows.push_back({"END", second(D0, 400), D0, 0});
    e.appendQuotationMsg(heap, optionSnapshots(rows));
    EXPECT_EQ(count("onSnapshot"), 344);
    ASSERT_EQ(seen.size(), 1030u);
    for (int r = 0; r < 1030; ++r) ASSERT_DOUBLE_EQ(seen[r], 1.0 + r) << r;
    // O has the odd rows, the last being 1029 with price 1030, which is 1030000 at scale 1000.
    EXPECT_EQ(fed(e, "O").lastPrice, 1030000);
}

// Mode 2 for options gives bars without snapshots. Each bar reports its last row: 1.1 from 9:30:30
// and 1.3 from 9:31:30, the second one closed by the end marker.
TEST_F(SnapshotFeed, OptionFrequencyBarsAtEachBarEnd) {
    BacktestConfig c = config(OPTION_ACCOUNT, 1, 1, 100000);
    c.msgAsTable = true;
    c.config->set(new String("frequency"), new Long(60000));
    c.config->set(new String("callbackForSnapshot"), new Int(2));
    OptionBacktestEngine& e = options(c, optionReference({{"O"}}));
    std::vector<double> closes;
    std::vector<FunctionDefSP> callbacks(9);
    callbacks[2] = new cbtest::RecordingFunction("onBar", 3, log, [&](std::vector<ConstantSP>& args) {
        ConstantSP close = static_cast<Table*>(args[1].get())->getColumn("close");
        for (INDEX i = 0; i < close->size(); ++i) closes.push_back(close->getDouble(i));
    });
    callbacks[3] = new cbtest::RecordingFunction("onSnapshot", 3, log);
    e.initializeEngine(heap, callbacks, e.callbacks().contextDict());
    e.appendQuotationMsg(heap, optionSnapshots({{"O", second(D0, 0), D0, 1},
                                                {"O", second(D0, 30), D0, 1.1},
                                                {"O", second(D0, 61), D0, 1.2},
                                                {"O", second(D0, 90), D0, 1.3},
                                                {"END", second(D0, 200), D0, 0}},
                                               true));
    EXPECT_EQ(count("onSnapshot"), 0);
    EXPECT_EQ(closes, (std::vector<double>{1.1, 1.3}));
}

// With snapshots and bars both on, a carried row can be in one of two states: already shown but
// still needed for its open bar, or not shown yet. The test checks that the next table completes
// the bar without showing the first kind again.
TEST_F(SnapshotFeed, OptionBarsAlongsideSnapshotsCarryTheUnfinishedBar) {
    BacktestConfig c = config(OPTION_ACCOUNT, 1, 1, 100000);
    c.msgAsTable = true;
    c.config->set(new String("frequency"), new Long(60000));
    c.config->set(new String("callbackForSnapshot"), new Int(1));
    OptionBacktestEngine& e = options(c, optionReference({{"O"}}));
    std::vector<double> closes;
    std::vector<FunctionDefSP> callbacks(9);
    callbacks[2] = new cbtest::RecordingFunction("onBar", 3, log, [&](std::vector<ConstantSP>& args) {
        ConstantSP close = static_cast<Table*>(args[1].get())->getColumn("close");
        for (INDEX i = 0; i < close->size(); ++i) closes.push_back(close->getDouble(i));
    });
    callbacks[3] = new cbtest::RecordingFunction("onSnapshot", 3, log, [this](std::vector<ConstantSP>& args) {
        ConstantSP prices = static_cast<Table*>(args[1].get())->getColumn("lastPrice");
        for (INDEX i = 0; i < prices->size(); ++i) seen.push_back(prices->getDouble(i));
    });
    e.initializeEngine(heap, callbacks, e.callbacks().contextDict());
    // The first table closes the 9:31 bar and leaves 9:31:01 shown and 9:31:02 pending.
    e.appendQuotationMsg(heap, optionSnapshots({{"O", second(D0, 0), D0, 1},
                                                {"O", second(D0, 30), D0, 1.1},
                                                {"O", second(D0, 61), D0, 1.2},
                                                {"O", second(D0, 62), D0, 1.3}},
                                               true));
    EXPECT_EQ(seen, (std::vector<double>{1, 1.1, 1.2}));
    EXPECT_EQ(closes, (std::vector<double>{1.1}));
    // Two rows are carried, 1.2 and 1.3. The first was already shown, and this counter tells the
    // next append to skip just that one.
    EXPECT_EQ(e.carriedRowsFed(), 1);
    ASSERT_FALSE(e.carried().isNull());
    EXPECT_EQ(e.carried()->rows(), 2);
    // 1.35 has the timestamp of the carried 1.3, so the two form one group. The row at second 121
    // is 9:32:01 and closes the bar holding 1.2, 1.3 and 1.35, for which the close expected below
    // is 1.3.
    e.appendQuotationMsg(heap, optionSnapshots({{"O", second(D0, 62), D0, 1.35},
                                                {"O", second(D0, 121), D0, 1.5},
                                                {"END", second(D0, 200), D0, 0}},
                                               true));
    // Each snapshot shown once; the 9:32 bar ends on its last timestamp's first row.
    EXPECT_EQ(seen, (std::vector<double>{1, 1.1, 1.2, 1.3, 1.35, 1.5}));
    EXPECT_EQ(closes, (std::vector<double>{1.1, 1.3, 1.5}));
}

TEST_F(SnapshotFeed, OptionCarriedBarOutsideTheUniverseIsShownOnce) {
    // Rows outside the universe after the carried ones must not count as
    // carried: the carried O row would be fed and shown twice.
    BacktestConfig c = config(OPTION_ACCOUNT, 1, 1, 100000);
    c.msgAsTable = true;
    c.config->set(new String("frequency"), new Long(60000));
    c.config->set(new String("callbackForSnapshot"), new Int(1));
    OptionBacktestEngine& e = options(c, optionReference({{"O"}, {"X"}}));
    e.universe().insert("O");
    std::vector<double> closes;
    std::vector<FunctionDefSP> callbacks(9);
    callbacks[2] = new cbtest::RecordingFunction("onBar", 3, log, [&](std::vector<ConstantSP>& args) {
        ConstantSP close = static_cast<Table*>(args[1].get())->getColumn("close");
        for (INDEX i = 0; i < close->size(); ++i) closes.push_back(close->getDouble(i));
    });
    callbacks[3] = new cbtest::RecordingFunction("onSnapshot", 3, log, [this](std::vector<ConstantSP>& args) {
        ConstantSP prices = static_cast<Table*>(args[1].get())->getColumn("lastPrice");
        for (INDEX i = 0; i < prices->size(); ++i) seen.push_back(prices->getDouble(i));
    });
    e.initializeEngine(heap, callbacks, e.callbacks().contextDict());
    // After this table the 1.2 row has been shown but its bar is open, so it must be carried. The
    // X row behind it is the last timestamp, yet it lies outside the universe and must not disturb
    // the count of carried rows already shown.
    e.appendQuotationMsg(heap, optionSnapshots({{"O", second(D0, 0), D0, 1},
                                                {"X", second(D0, 1), D0, 9},
                                                {"O", second(D0, 61), D0, 1.2},
                                                {"X", second(D0, 62), D0, 9}},
                                               true));
    e.appendQuotationMsg(heap, optionSnapshots({{"O", second(D0, 121), D0, 1.5}, {"END", second(D0, 200), D0, 0}},
                                               true));
    // 1.2 appears once, and X's price of 9 nowhere. Each O row is alone in its minute, so the
    // closes equal the snapshots.
    EXPECT_EQ(seen, (std::vector<double>{1, 1.2, 1.5}));
    EXPECT_EQ(closes, (std::vector<double>{1, 1.2, 1.5}));
}

// The whole table is checked before its first row takes effect. Each bad table therefore starts
// with good rows, and the test looks for signs that those were handled: a stored price or a
// callback.
TEST_F(SnapshotFeed, TablesRefusedBeforeAnyRowIsHandled) {
    Snap deep{"B", second(D0, 1), D0, 100};
    // 51 levels is one more than the limit. Prices and quantities have the same length, so the
    // depth check is the one that refuses the row and not the one for unequal arrays.
    deep.offerPrice.assign(51, 101);
    deep.offerQty.assign(51, 1);
    Snap nullLast{"B", second(D0, 1), D0, NULL_DOUBLE};
    struct Case {
        const char* name;
        Snap bad;
        const char* text;
    };
    const std::vector<Case> cases = {
        {"null last price", nullLast,
         "[PLUGIN::BACKTEST] Null lastPrice in quotation row 1 of symbol B; the table is refused."},
        {"51 offer levels", deep,
         "[PLUGIN::BACKTEST] More than 50 offer levels in quotation row 1 of symbol B; the table is refused."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        log.calls.clear();
        FutureBacktestEngine& e = make(1);
        // The row number in the message counts from 0: the bad row is the second one and is
        // reported as row 1.
        EXPECT_EQ(krvtest::errorOf([&] {
                      e.appendQuotationMsg(heap, snapshotTable({{"A", second(D0, 0), D0, 100}, c.bad}));
                  }),
                  c.text);
        EXPECT_EQ(e.lastPrices().count("A"), 0u);
        EXPECT_EQ(count("onSnapshot"), 0);
    }
    {
        // A deep bid side in the second block of row ends.
        FutureBacktestEngine& e = make(1);
        std::vector<Snap> rows;
        // Puts the deep row at index 1100, past the first 1024 rows, so the check has to go beyond
        // the first block and still report the position within the table.
        for (int r = 0; r < 1100; ++r) rows.push_back({"A", second(D0, r), D0, 100});
        Snap deepBid{"B", second(D0, 1100), D0, 100};
        deepBid.bidPrice.assign(51, 99), deepBid.bidQty.assign(51, 1);
        rows.push_back(deepBid);
        EXPECT_EQ(krvtest::errorOf([&] { e.appendQuotationMsg(heap, snapshotTable(rows)); }),
                  "[PLUGIN::BACKTEST] More than 50 bid levels in quotation row 1100 of symbol B; the table is "
                  "refused.");
        EXPECT_EQ(e.lastPrices().count("A"), 0u);
    }
    // Fifty levels pass; a deep row outside the window is not read.
    FutureBacktestEngine& e = make(1);
    // Same symbol and time as the refused row but with exactly 50 levels, which marks the limit as
    // inclusive.
    Snap fifty = deep;
    fifty.offerPrice.assign(50, 101), fifty.offerQty.assign(50, 1);
    Snap early = deep;
    // Dated a day earlier, so the row lies before the window. It keeps its 51 levels, and the
    // table is accepted all the same.
    early.day = D0 - 1, early.time = second(D0 - 1, 0);
    // (A shallow row keeps the block's average depth within the cursor's bound.)
    e.appendQuotationMsg(heap, snapshotTable({early, {"A", second(D0, 0), D0, 100}, fifty}));
    EXPECT_EQ(fed(e, "B").offerDepth, 50);

    // The options loop refuses the same rows.
    BacktestConfig oc = config(OPTION_ACCOUNT, 1, 1, 100000);
    OptionBacktestEngine& o = options(oc, optionReference({{"O"}}));
    std::vector<FunctionDefSP> callbacks(9);
    callbacks[3] = new cbtest::RecordingFunction("onSnapshot", 3, log);
    o.initializeEngine(heap, callbacks, o.callbacks().contextDict());
    Snap optionNull{"O", second(D0, 1), D0, NULL_DOUBLE};
    EXPECT_EQ(krvtest::errorOf([&] {
                  o.appendQuotationMsg(heap, optionSnapshots({{"O", second(D0, 0), D0, 1}, optionNull}));
              }),
              "[PLUGIN::BACKTEST] Null lastPrice in quotation row 1 of symbol O; the table is refused.");
    // The first O row is valid but leaves no price behind, so the options feed also checks the
    // table before handling a row.
    EXPECT_EQ(o.lastPrices().count("O"), 0u);
}

// Both sides of the first row are wrong, one price against two quantities, and the expected text
// names the bid side. The second row has a good bid side, so the offer message gets its turn, here
// with an empty quantity array against one price.
TEST_F(SnapshotFeed, MismatchedLevelArraysNameTheBidSideFirst) {
    Snap both{"A", second(D0, 0), D0, 100};
    both.bidQty = {1, 2};
    both.offerQty = {1, 2};
    Snap offer{"A", second(D0, 0), D0, 100};
    offer.offerQty = {};
    const std::vector<std::pair<Snap, std::string>> cases = {
        {both, "[PLUGIN::BACKTEST] the size of bid price and bid qty must be equal"},
        {offer, "[PLUGIN::BACKTEST] the size of offer price and offer qty must be equal"},
    };
    for (const auto& c : cases) {
        FutureBacktestEngine& e = make(1);
        EXPECT_EQ(krvtest::errorOf([&] { e.appendQuotationMsg(heap, snapshotTable({c.first})); }), c.second);
    }
}


// The unified snapshot table of a multi-asset engine: the futures snapshot
// columns, assetType, then underlyingPrice as an extra column.
TableSP multiSnapshots(const std::vector<Snap>& rows, const std::vector<int>& assetTypes) {
    TableSP table = snapshotTable(rows);
    std::vector<std::string> names;
    std::vector<ConstantSP> cols;
    for (INDEX c = 0; c < table->columns(); ++c) names.push_back(table->getColumnName(c)), cols.push_back(table->getColumn(c));
    // One asset type per row is needed; the vector must be as long as the rows, since the columns
    // form one table.
    names.push_back("assetType"), cols.push_back(krvtest::ints(assetTypes));
    names.push_back("underlyingPrice"), cols.push_back(krvtest::doubles(std::vector<double>(rows.size(), 50)));
    return Util::createTable(names, cols);
}

// Feeds single rows of a mixed table to a futures and an option account through the function table
// of each account type, as a multi-asset run would, without running the loop itself.
TEST_F(SnapshotFeed, MultiAssetAccountsTakeSnapshotRowsThroughTheirOps) {
    installDerivativeMultiAccountOps();
    BacktestConfig fc = config(FUTURES_ACCOUNT, 1, 1, 100000);
    fc.isMultiAssetAccount = true;
    FutureBacktestEngine& f = futures(fc, futuresReference({{"A"}}));
    BacktestConfig oc = config(OPTION_ACCOUNT, 3, 1, 100000);
    oc.isMultiAssetAccount = true;
    OptionBacktestEngine& o = options(oc, optionReference({{"O"}}));

    Snap a{"A", second(D0, 0), D0, 100.125};
    a.bidPrice = {99.25, 99}, a.bidQty = {2, NULL_LONG};
    a.up = 110;
    Snap opt{"O", second(D0, 0), D0, 1.5};
    opt.up = 2, opt.down = 1;
    Snap bad{"A", second(D0, 1), D0, 101};
    bad.bidQty = {1, 2};
    // The asset types follow the rows: 1 for the two futures rows and 2 for the option row between
    // them. The last row has one bid price but two quantities and is kept for the refusal at the
    // end.
    TableSP table = multiSnapshots({a, opt, bad}, {1, 2, 1});
    QuotationBuffer buffer;
    // The steps build on each other: the buffer gets its schema, checks the table against it, and
    // is then handed to the source that the account functions read rows from.
    buffer.setSchema(multiSnapshotCols().names, multiSnapshotCols().types, false);
    buffer.checkQuotationValid(table, true, true);
    MultiQuotationSource source;
    source.setMultiDataSource(config(MULTI_ASSET, 1, 1), table, true, buffer);

    const MultiAccountOps futuresOps = getMultiAccountOps(FUTURES_ACCOUNT);
    const MultiAccountOps optionOps = getMultiAccountOps(OPTION_ACCOUNT);
    // Stops the test here if either entry is unset, since calling an empty one below would crash
    // instead of reporting a failure.
    ASSERT_TRUE(futuresOps.insertMultiSnapData && optionOps.insertMultiSnapData);
    const GeneralQuotationCache cache;
    // The two closing numbers both name the row to read, 0 here. The underlying price is passed
    // separately and is null for a future, while the option call further down passes 50 from the
    // source.
    futuresOps.insertMultiSnapData(f, heap, source, cache, NULL_DOUBLE, "A", 0, 0);
    EXPECT_DOUBLE_EQ(f.lastPrices()["A"], 100.125);
    // Every price scaled by 1000, the book's too; a null quantity is 0.
    const auto& q = fed(f, "A");
    EXPECT_EQ(q.lastPrice, 100125);
    EXPECT_EQ(q.bidDepth, 2);
    EXPECT_EQ(q.bidPrice[0], 99250);
    EXPECT_EQ(q.bidQty[1], 0);
    EXPECT_EQ(q.upLimitPrice, 110000);
    EXPECT_EQ(q.downLimitPrice, 0);

    // Orders fill at once: the option account keeps the limit prices and the
    // underlying price instead of feeding a simulator.
    optionOps.insertMultiSnapData(o, heap, source, cache, source.underlyingPrices[1], "O", 1, 1);
    EXPECT_DOUBLE_EQ(o.lastPrices()["O"], 1.5);
    EXPECT_DOUBLE_EQ(o.upLimitPrices()["O"], 2);
    EXPECT_DOUBLE_EQ(o.downLimitPrices()["O"], 1);
    EXPECT_DOUBLE_EQ(o.underlyingPriceBook()["O"], 50);

    // Unequal level arrays refuse the row before anything changes.
    EXPECT_EQ(krvtest::errorOf([&] { futuresOps.insertMultiSnapData(f, heap, source, cache, NULL_DOUBLE, "A", 2, 2); }),
              "[PLUGIN::BACKTEST] the size of bid price and bid qty must be equal");
    // Still the first row's price and not 101, and the simulator's record still has the first
    // timestamp, so the refusal came before either book was touched.
    EXPECT_DOUBLE_EQ(f.lastPrices()["A"], 100.125);
    EXPECT_EQ(fed(f, "A").timestamp, second(D0, 0));
}

}  // namespace
}  // namespace derivtest
