// The bond handler's queries and its life with an output table that calls
// back into the engine: open orders with queue positions, the queue position
// itself, the snapshot row, reset without cancellations, and callbacks that
// stop symbols or insert messages while the engine is matching.
#include <functional>

#include "krv/table.h"
#include "test_bond_helpers.h"

namespace bondtest {
namespace {

constexpr long long M = 1000000;
const long long Q1 = T0 + 1000;
const long long Q2 = T0 + 2000;

class BondHandler : public BondEngineTest {};

TEST_F(BondHandler, OpenOrdersWithQueuePositions) {
    make({{"tradeInLots", 0}, {"outputQueuePosition", 1}, {"latency", 10}});
    // an order held back before any quote shows nulls and no quote time
    order(bondBuy("B1", Q1, 1, 99.0, 10 * M));
    TableSP open = openOrders();
    ASSERT_EQ(open->columns(), 14);
    ASSERT_EQ(open->rows(), 1);
    EXPECT_FALSE(open->getColumn(7)->getBool(0));
    for (int c = 8; c <= 13; ++c) EXPECT_TRUE(open->getColumn(c)->isNull(0)) << c;
    EXPECT_EQ(open->getColumn(5)->getLong(0), 10 * M);

    // resting: positions from the latest quote, its settlement type only
    BondQuote q = book("B1", Q2, {99.5, 99.0, 99.0, 98.0}, {1 * M, 2 * M, 4 * M, 8 * M}, {101.0}, {10 * M});
    q.bidSettl = {1, 1, 2, 1};
    quotes({q});
    open = openOrders();
    ASSERT_EQ(open->rows(), 1);
    EXPECT_TRUE(open->getColumn(7)->getBool(0));
    EXPECT_EQ(open->getColumn(8)->getLong(0), 1 * M);   // better
    EXPECT_EQ(open->getColumn(9)->getLong(0), 8 * M);   // worse
    EXPECT_EQ(open->getColumn(10)->getLong(0), 2 * M);  // at its price, settlement type 1 only
    EXPECT_EQ(open->getColumn(11)->getLong(0), 2 * M);  // queue ahead when it came to rest
    EXPECT_EQ(open->getColumn(12)->getInt(0), 1);
    EXPECT_EQ(open->getColumn(13)->getLong(0), Q2);

    XBondExtraMatchTraceUserInfo sell{false, 10100000, 0, 1};
    OrderLastPosition p;
    bond().handlers(X_BOND).at("B1")->getOrderPosition(p, sell);
    EXPECT_EQ(p.openVolumeAtOrderPrice, 10 * M);
    sell.settlType = 2;
    bond().handlers(X_BOND).at("B1")->getOrderPosition(p, sell);
    EXPECT_EQ(p.openVolumeAtOrderPrice, 0);
    EXPECT_EQ(p.depthWithBetterPrice, 0);
}

TEST_F(BondHandler, AcknowledgementsAtIntakeCarryNoPosition) {
    make({{"tradeInLots", 0}, {"outputQueuePosition", 1}, {"immediateOrderConfirmation", 1}, {"latency", 10}});
    quotes({book("B1", Q1, {99.0}, {10 * M}, {101.0}, {10 * M})});
    order(bondBuy("B1", Q1, 1, 99.0, 10 * M));
    ASSERT_EQ(statuses(), std::vector<int>{4});
    EXPECT_TRUE(field(OrderDetailsLayout::OPEN_VOLUME_AT_ORDER_PRICE, 0)->isNull());
    EXPECT_TRUE(field(OrderDetailsLayout::DEPTH_WITH_BETTER_PRICE, 0)->isNull());
    // when the held-back order runs, no second acknowledgement is written
    quotes({book("B1", Q2, {99.0}, {10 * M}, {101.0}, {10 * M})});
    EXPECT_EQ(statuses(), std::vector<int>{4});
    EXPECT_EQ(openOrders()->rows(), 1);
}

TEST_F(BondHandler, ResetWithoutCancellationsDropsOrdersButAnswersWaitingCancels) {
    make({{"tradeInLots", 0}, {"latency", 10}});
    quotes({book("B1", Q1, {}, {}, {}, {})});
    order(bondBuy("B1", Q1 - 20, 1, 99.0, 10 * M));
    order(bondBuy("B1", Q2, 1, 99.0, 10 * M));
    bondOrders({bondCancel("B1", Q2 + 5, 2)});
    bond().setLimitDataWithSymbol("B1", 100.0, 98.0);
    const INDEX before = details->rows();
    reset(false);
    // The waiting cancel request withdraws its waiting order; nothing else is written.
    ASSERT_EQ(details->rows(), before + 1);
    EXPECT_EQ(details->getColumn(0)->getLong(before), 2);
    EXPECT_EQ(statuses().back(), CANCELLED);
    EXPECT_EQ(openOrders()->rows(), 0);
    auto h = bond().handlers(X_BOND).at("B1");
    EXPECT_EQ(h->lastQuote(), 0);
    EXPECT_EQ(h->upLimitPrice(), LLONG_MAX);
    EXPECT_EQ(h->orders().pendingCancels.size(), 0u);
}

// One ask level and one trade, settlement type 1, prices x100000.
XBondSnapshotExtraInfo askAndTrade(long long time, long long ask, long long trade, long long tradeQty) {
    XBondSnapshotExtraInfo q;
    q.timestamp = time;
    q.askPrices = {ask};
    q.askQtys = {10 * M};
    q.askSettlTypes = {1};
    q.trades.tradePrice = {trade};
    q.trades.tradeQty = {tradeQty};
    q.trades.tradeSettlType = {1};
    q.trades.tradeYield = {0.0};
    return q;
}

TEST_F(BondHandler, ATakenQuoteMatchesAsACopiedOneAndHandsBackThePreviousLists) {
    std::vector<std::vector<Detail>> rows;
    for (bool take : {false, true}) {
        SCOPED_TRACE(take);
        make({{"tradeInLots", 0}});
        XSHEXBondSnapshotHandler& h = bond().handlerOf(X_BOND, "B1");
        XBondSnapshotExtraInfo first = askAndTrade(Q1, 10000000, 10000000, 1 * M);
        take ? h.takeQuote(first) : h.insertQuote(first);
        // nothing rests: the quote's trades are marked as matched against all the same
        EXPECT_EQ(h.quote().trades.matchedCount, 1u);
        order(bondBuy("B1", Q1, 1, 99.9, 10 * M));
        XBondSnapshotExtraInfo second = askAndTrade(Q2, 10000000, 9990000, 20 * M);
        take ? h.takeQuote(second) : h.insertQuote(second);
        rows.push_back(detailRows());
        EXPECT_EQ(h.quote().timestamp, Q2);
        EXPECT_EQ(h.quote().trades.tradeQty, std::vector<long long>{20 * M});
        // taken: the record holds the first quote's lists; copied: its own
        EXPECT_EQ(second.timestamp, take ? Q1 : Q2);
        EXPECT_EQ(second.trades.tradeQty, std::vector<long long>{take ? 1 * M : 20 * M});
    }
    ASSERT_FALSE(rows[0].empty());
    EXPECT_EQ(rows[0], rows[1]);
    EXPECT_EQ(rows[0].back().qty, 10 * M);
}

TEST_F(BondHandler, SnapshotRowsAreAppendedToTheGivenTable) {
    make({});
    quotes({book("B1", Q1, {}, {}, {}, {})});
    auto h = bond().handlers(X_BOND).at("B1");
    TableSP snapshots = Util::createTable({"a", "b"}, {DT_STRING, DT_LONG}, 0, 4);
    std::vector<ConstantSP> row{Util::createVector(DT_STRING, 1), Util::createVector(DT_LONG, 1)};
    row[0]->setString(0, "B1");
    row[1]->setLong(0, 5);
    h->fillSnapshotTable(TableSP(), row, nullptr);
    h->fillSnapshotTable(snapshots, row, nullptr);
    EXPECT_EQ(snapshots->rows(), 1);
    std::vector<ConstantSP> wrong{Util::createVector(DT_STRING, 1)};
    EXPECT_EQ(errorOf([&] { h->fillSnapshotTable(snapshots, wrong, nullptr); }).rfind("append snapshot Table Fail for ", 0),
              0u);
}

TEST_F(BondHandler, OutputCallbacksThatStopSymbolsOrInsertMessages) {
    CallbackTable* table = nullptr;
    makeDetails = [&table](const std::vector<std::string>& names, const std::vector<DATA_TYPE>& types) {
        TableSP proto = Util::createTable(names, types, 0, 16);
        std::vector<ConstantSP> cols;
        for (INDEX i = 0; i < proto->columns(); ++i) cols.push_back(proto->getColumn(i));
        table = new CallbackTable(cols, names);
        return TableSP(table);
    };
    make({{"tradeInLots", 0}});
    quotes({book("B1", Q1, {}, {}, {}, {}), book("B2", Q1, {}, {}, {}, {})});
    order(bondSell("B1", Q1, 1, 100.0, 10 * M));
    order(bondSell("B2", Q1, 1, 100.0, 10 * M));
    // a fill of B1 stops B1 and, in a second row, quotes while quoting is refused
    std::string nested;
    table->hook = [&] {
        std::vector<ConstantSP> a{ConstantSP(engine), str("B1")};
        stopMatchEngine(nullptr, a);
        nested = errorOf([&] { quotes({book("B3", Q2, {}, {}, {}, {})}); });
        order(bondBuy("B4", Q2, 1, 100.0, 10 * M));  // an order from the callback goes through
    };
    quotes({book("B1", Q2, {100.0}, {10 * M}, {}, {}), book("B2", Q2, {100.0}, {10 * M}, {}, {})});
    EXPECT_EQ(nested, "[PLUGIN::MatchingEngineSimulator]: Market data cannot be inserted into the engine " +
                          engine->getEngineName() + " while it is matching an earlier market data message.");
    EXPECT_EQ(symbols(), (std::vector<std::string>{"B2", "B4"}));
    EXPECT_EQ(openOrders("B2")->rows(), 0);  // B2's sell filled after B1 was stopped
    EXPECT_EQ(openOrders("B4")->rows(), 1);
}

}  // namespace
}  // namespace bondtest
