// Tick engines against hostile input: quote tables with bad quantities, times
// at the ends of the LONG range, and output tables whose callbacks reach back
// into the engine while it walks its handlers.
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <future>
#include <string>
#include <thread>

#include "krv/table.h"
#include "test_tick_helpers.h"

using namespace ticktest;

namespace {

constexpr long long HUGE_QTY = 1LL << 62;

// Whether thread `tid` of this process sleeps in a futex (waits for a mutex
// or a condition), as /proc says; true when /proc cannot tell.
bool waitsInFutex(long tid) {
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
    if (!in) return true;
    long number = -1;
    return in >> number && number == SYS_futex;
}

class TickHardening : public TickEngineTest {
protected:
    std::vector<std::string> symbolList() {
        std::vector<ConstantSP> a{ConstantSP(engine)};
        ConstantSP v = getSymbolList(nullptr, a);
        std::vector<std::string> out;
        for (INDEX i = 0; i < v->size(); ++i) out.push_back(v->getString(i));
        std::sort(out.begin(), out.end());
        return out;
    }
    // Bid and ask quantities of every book, by symbol.
    std::string books() {
        TableSP t = snapshotTable();
        std::map<std::string, std::string> bySymbol;
        for (INDEX r = 0; r < t->rows(); ++r)
            bySymbol[t->getColumn(0)->getString(r)] = t->getColumn(7)->get(r)->getString() + "/" +
                                                      t->getColumn(9)->get(r)->getString();
        std::string out;
        for (auto& kv : bySymbol) out += kv.first + ":" + kv.second + " ";
        return out;
    }
};

}  // namespace

TEST_F(TickHardening, BadQuantitiesRefuseTheWholeTableBeforeAnythingIsApplied) {
    const std::string refused = "; the quote table is refused.";
    struct Case {
        const char* what;
        const char* exchange;
        std::vector<Tick> ticks;  // the bad record is the last one
        std::string message;
    };
    const Case cases[] = {
        {"null limit buy", "XSHE", {limitOrder("000002", at(9, 31), true, 10.0, NULL_LONG, 2)},
         "The tick record of 000002 in row 1 has a null quantity" + refused},
        {"zero limit sell", "XSHG", {limitOrder("000002", at(9, 31), false, 10.0, 0, 2)},
         "The tick record of 000002 in row 1 has the quantity 0, which is not positive" + refused},
        {"negative limit buy", "XSHE", {limitOrder("000002", at(9, 31), true, 10.0, -100, 2)},
         "The tick record of 000002 in row 1 has the quantity -100, which is not positive" + refused},
        {"negative trade", "XSHE", {trade("000001", at(9, 31), 10.0, -5, 0, 1, 2)},
         "The tick record of 000001 in row 1 has the quantity -5, which is not positive" + refused},
        {"null market order", "XSHE", {marketOrder("000002", at(9, 31), true, NULL_LONG, 2)},
         "The tick record of 000002 in row 1 has a null quantity" + refused},
        {"two huge buys at one price", "XSHE",
         {limitOrder("000002", at(9, 31), true, 10.0, HUGE_QTY, 2), limitOrder("000002", at(9, 31), true, 10.0, HUGE_QTY, 3)},
         "The tick record of 000002 in row 2 has the quantity 4611686018427387904, which would overflow the quantity "
         "total of its book" + refused},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        create(c.exchange, {{"outputOrderBook", 1}});
        quotes({limitOrder("000001", at(9, 30), false, 10.0, 100, 1)});
        const std::string before = books();
        std::vector<Tick> table{limitOrder("000001", at(9, 31), false, 10.0, 100, 9)};
        table.insert(table.end(), c.ticks.begin(), c.ticks.end());
        EXPECT_EQ(errorOf([&] { quotes(table); }), "[PLUGIN::MatchingEngineSimulator]: " + c.message);
        EXPECT_EQ(books(), before) << "nothing of the table is applied";
        EXPECT_EQ(symbolList(), (std::vector<std::string>{"000001"})) << "no handler is made";
    }

    // Across tables: a book that holds a huge quantity takes no other one.
    create("XSHE", {{"outputOrderBook", 1}});
    quotes({limitOrder("000003", at(9, 31), true, 10.0, HUGE_QTY, 1)});
    for (double price : {10.0, 9.0}) {
        EXPECT_EQ(errorOf([&] { quotes({limitOrder("000003", at(9, 32), true, price, HUGE_QTY, 2)}); }),
                  "[PLUGIN::MatchingEngineSimulator]: The tick record of 000003 in row 0 has the quantity "
                  "4611686018427387904, which would overflow the quantity total of its book" + refused);
    }
    quotes({limitOrder("000004", at(9, 32), true, 10.0, HUGE_QTY, 1)});  // another book is free
    // Cancels only name what they withdraw: their quantity is not checked.
    quotes({{"000003", at(9, 33), 0, 10, 0.0, NULL_LONG, 1, 0, 1, 3}});
    quotes({limitOrder("000003", at(9, 34), true, 10.0, HUGE_QTY, 4)});
    // Trades take quantity off a book: a huge one is no overflow.
    EXPECT_EQ(errorOf([&] { quotes({trade("000003", at(9, 35), 10.0, HUGE_QTY, 4, 1, 5)}); }), "<no error>");
}

TEST_F(TickHardening, RecordsWithANegativePriceOrNoSideRefuseTheWholeTable) {
    const std::string refused = "; the quote table is refused.";
    const long long T = at(9, 31);
    struct Case {
        const char* what;
        Tick tick;            // the last record of the table
        std::string message;  // empty: taken
    };
    const Case cases[] = {
        {"negative limit price", limitOrder("000002", T, true, -10.0, 100, 2),
         "The tick record of 000002 in row 1 has a negative price" + refused},
        {"negative deal price", trade("000001", T, -0.5, 100, 3, 1, 2),
         "The tick record of 000001 in row 1 has a negative price" + refused},
        {"limit buy of direction 7", {"000002", T, 0, 2, 10.0, 100, 2, 0, 7, 2},
         "The tick record of 000002 in row 1 has the direction 7, which is not 1 (buy) or 2 (sell)" + refused},
        {"market order of direction 0", {"000002", T, 0, 1, 0.0, 100, 2, 0, 0, 2},
         "The tick record of 000002 in row 1 has the direction 0, which is not 1 (buy) or 2 (sell)" + refused},
        {"limit sell without a direction", {"000002", T, 0, 2, 10.0, 100, 0, 2, NULL_INT, 2},
         "The tick record of 000002 in row 1 has a null direction" + refused},
        // Records whose side or price the book does not read.
        {"cancel of a negative price", {"000001", T, 0, 10, -1.0, 100, 0, 1, 2, 2}, ""},
        {"deal of direction 0", {"000001", T, 1, 0, 10.0, 100, 9, 1, 0, 2}, ""},
        {"cancel of direction 9", {"000001", T, 0, 10, 0.0, 100, 0, 1, 9, 2}, ""},
    };
    for (const char* exchange : {"XSHE", "XSHG"}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(exchange) + " " + c.what);
            create(exchange, {{"outputOrderBook", 1}});
            quotes({limitOrder("000001", at(9, 30), false, 10.0, 100, 1)});
            const std::string before = books();
            const size_t detailRows = details->rows();
            const std::vector<Tick> table{limitOrder("000001", T, false, 10.0, 100, 9), c.tick};
            if (c.message.empty()) {
                EXPECT_EQ(errorOf([&] { quotes(table); }), "<no error>");
                continue;
            }
            EXPECT_EQ(errorOf([&] { quotes(table); }), "[PLUGIN::MatchingEngineSimulator]: " + c.message);
            EXPECT_EQ(books(), before) << "nothing of the table is applied";
            EXPECT_EQ(symbolList(), (std::vector<std::string>{"000001"})) << "no handler is made";
            EXPECT_EQ(static_cast<size_t>(details->rows()), detailRows) << "no order row stands for a record";
        }
    }
}

TEST(TickHandlerDirect, LevelTotalsUseCheckedArithmetic) {
    Config config;
    ExtraType::MESExtraConfig extra;
    XSHEStockTickHandler h("000001", "XSHE", &config, OutputTableList(), 0, extra);
    HqTickOrderInfo r;
    r.timestamp = at(9, 31);
    r.orderType = 2;
    r.price = 10000;
    r.qty = HUGE_QTY;
    r.isBuy = true;
    r.buyNo = r.seqNum = 1;
    h.insertQuote(r);
    r.buyNo = r.seqNum = 2;
    EXPECT_EQ(errorOf([&] { h.insertQuote(r); }),
              "[PLUGIN::MatchingEngineSimulator]: The quantity 4611686018427387904 of order 2 would overflow the "
              "quantity total of the book of 000001.");
    EXPECT_EQ(h.restingQty(), HUGE_QTY);
}

TEST_F(TickHardening, AnAskOfTheLongMaximumFillsUserBuys) {
    for (double ratio : {1.0, 0.5, 2.0}) {
        SCOPED_TRACE(ratio);
        create("XSHE", {{"latency", -1}, {"orderBookMatchingRatio", ratio}});
        quotes({limitOrder("000001", at(9, 30), false, 10.0, LLONG_MAX, 1)});
        orders({{"000001", at(9, 31), 5, 10.0, 100, 1}, {"000001", at(9, 31), 5, 10.0, 300, 1}});
        std::vector<Row> f = fills();
        ASSERT_EQ(f.size(), 2u);
        EXPECT_EQ(f[0].qty, 100);
        EXPECT_EQ(f[1].qty, 300);
        EXPECT_EQ(f[1].status, FILLED);
        EXPECT_EQ(openOrders()->rows(), 0);
    }
}

// A traced exchange market order is used up only by its own trades: a trade
// between two other orders leaves it whole, to trade at the last price.
TEST_F(TickHardening, ATracedMarketOrderIsUsedUpOnlyByItsOwnTrades) {
    create("XSHE", {{"latency", -1}});
    quotes({limitOrder("000001", at(9, 30), false, 10.0, 1000, 1), limitOrder("000001", at(9, 30), true, 9.0, 100, 2)});
    orders({{"000001", at(9, 30, 30), 5, 9.5, 1000, 1}});
    // A market sell of 500; then a trade of 100 between the two book orders, which sweeps as it.
    quotes({marketOrder("000001", at(9, 31), false, 500, 3), trade("000001", at(9, 31), 9.0, 100, 2, 1, 4)});
    EXPECT_EQ(fills(), (std::vector<Row>{{1, at(9, 31), 9.5, 100, PARTIALLY_FILLED}}));
    // The next order ends the trace: the market order's whole 500 meet the user buy at the last price.
    quotes({limitOrder("000001", at(9, 32), true, 8.0, 100, 5)});
    ASSERT_EQ(fills().size(), 2u);
    EXPECT_EQ(fills().back().qty, 500);

    // Its own trades beyond its quantity use it up, no further.
    create("XSHE", {{"latency", -1}});
    quotes({limitOrder("000001", at(9, 30), false, 10.0, 1000, 1), limitOrder("000001", at(9, 30), true, 9.0, 100, 2)});
    quotes({marketOrder("000001", at(9, 31), false, 100, 3), trade("000001", at(9, 31), 9.0, LLONG_MAX, 2, 3, 4),
            trade("000001", at(9, 31), 9.0, LLONG_MAX, 2, 3, 5)});
    orders({{"000001", at(9, 31, 500), 5, 9.0, 100, 1}});
    quotes({limitOrder("000001", at(9, 32), true, 8.0, 100, 6)});
    EXPECT_TRUE(fills().empty());
    EXPECT_EQ(openOrders()->rows(), 1);
}

TEST_F(TickHardening, OrderAtTheEndOfTimeWaitsRatherThanWrapping) {
    for (bool mutual : {false, true}) {
        SCOPED_TRACE(mutual ? "mutual trigger" : "own quotes");
        std::vector<std::pair<std::string, double>> config{{"latency", 100}};
        if (mutual) config.push_back({"mutualTrigger", 1});
        create("XSHE", config);
        quotes({limitOrder("000001", at(10, 0), false, 10.0, 1000, 1)});
        orders({{"000001", LLONG_MAX, 5, 10.0, 100, 1}});
        quotes({limitOrder("000001", at(10, 1), false, 10.0, 1000, 2)});
        EXPECT_TRUE(rows().empty()) << "neither matched nor refused";
        TableSP open = openOrders();
        ASSERT_EQ(open->rows(), 1);
        EXPECT_FALSE(open->getColumn(7)->getBool(0)) << "it waits";
    }
}

TEST_F(TickHardening, SnapshotScheduleAtTheEndOfTime) {
    for (long long first : {at(10, 0), LLONG_MAX}) {
        create("XSHE", {{"outputOrderBook", 1}, {"outputInterval", 1}, {"depth", 1}});
        quotes({limitOrder("000001", first, true, 10.0, 100, 1)});
        quotes({limitOrder("000001", LLONG_MAX, true, 10.0, 100, 2)});
        quotes({limitOrder("000001", LLONG_MAX, true, 10.0, 100, 3)});
        for (INDEX r = 0; r < snapshots->rows(); ++r) {
            EXPECT_FALSE(snapshots->getColumn(1)->isNull(r)) << "row " << r;
            EXPECT_GT(snapshots->getColumn(1)->getLong(r), 0) << "row " << r;
        }
        EXPECT_EQ(snapshots->rows(), first == LLONG_MAX ? 0 : 1);
    }
}

TEST_F(TickHardening, CallbackChangingSymbolsDuringTheMutualTriggerWalk) {
    CallbackTable* table = nullptr;
    makeDetails = [&table](const std::vector<std::string>& names, const std::vector<DATA_TYPE>& types) {
        TableSP proto = Util::createTable(names, types, 0, 16);
        std::vector<ConstantSP> cols;
        for (INDEX i = 0; i < proto->columns(); ++i) cols.push_back(proto->getColumn(i));
        table = new CallbackTable(cols, names);
        return TableSP(table);
    };
    create("XSHE", {{"latency", 100}, {"mutualTrigger", 1}});
    std::vector<std::string> symbols;
    for (int i = 0; i < 8; ++i) {
        symbols.push_back("00000" + std::to_string(i));
        quotes({limitOrder(symbols.back(), at(10, 0), false, 10.0, 1000, 1)});
        orders({{symbols.back(), at(10, 0), 5, 9.0, 100, 1}});
    }
    // The first row the walk writes submits orders for 300 new symbols and
    // stops every first symbol but the quote's own, the writing one included.
    std::vector<std::string> added;
    table->hook = [&] {
        std::vector<OrderRow> more;
        for (int i = 0; i < 300; ++i) {
            added.push_back("9" + std::to_string(10000 + i));
            more.push_back({added.back(), at(10, 0, 0, 150), 5, 9.0, 100, 1});
        }
        orders(more);
        for (size_t i = 1; i < symbols.size(); ++i) {
            std::vector<ConstantSP> a{ConstantSP(engine), str(symbols[i])};
            stopMatchEngine(nullptr, a);
        }
    };
    quotes({limitOrder("000000", at(10, 0, 0, 200), false, 10.0, 1000, 2)});
    ASSERT_EQ(added.size(), 300u);
    // The walk ran over the handlers it started with: every waiting order of
    // the first symbols was acknowledged once. The changes took effect after it.
    std::vector<long long> acknowledged;
    for (const Row& r : rows(0, ACKNOWLEDGED)) acknowledged.push_back(r.id);
    std::sort(acknowledged.begin(), acknowledged.end());
    EXPECT_EQ(acknowledged, (std::vector<long long>{1, 2, 3, 4, 5, 6, 7, 8}));
    std::vector<std::string> expected = added;
    expected.push_back("000000");
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(symbolList(), expected);
    EXPECT_EQ(openOrders()->rows(), 1 + 300);
    // The new handlers take part in the next walk.
    quotes({limitOrder("000000", at(10, 0, 0, 300), false, 10.0, 1000, 3)});
    EXPECT_EQ(rows(0, ACKNOWLEDGED).size(), 8u + 300u);
}

// An output callback that calls back into the simulator (with the engine's
// mutex held) while another thread operates on the same engine through the
// plugin: the plugin must not hold the manager mutex while it waits for the
// engine, or the two threads wait for each other forever.
TEST_F(TickHardening, CallbackIntoTheSimulatorWhileAnotherThreadWaitsForTheEngine) {
    CallbackTable* table = nullptr;
    makeDetails = [&table](const std::vector<std::string>& names, const std::vector<DATA_TYPE>& types) {
        TableSP proto = Util::createTable(names, types, 0, 16);
        std::vector<ConstantSP> cols;
        for (INDEX i = 0; i < proto->columns(); ++i) cols.push_back(proto->getColumn(i));
        table = new CallbackTable(cols, names);
        return TableSP(table);
    };
    create("XSHE", {});
    quotes({limitOrder("000001", at(10, 0), false, 10.0, 1000, 1)});
    orders({{"000001", at(10, 0), 5, 9.0, 100, 1}});
    std::atomic<bool> inCallback{false};
    std::atomic<long> otherThread{0};  // its id once it enters the plugin
    std::thread other;
    table->hook = [&] {
        inCallback = true;
        // Once the other thread entered the plugin and sleeps there, waiting
        // for the engine (a minute bounds a hang).
        const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
        while (!(otherThread.load() != 0 && waitsInFutex(otherThread.load())) &&
               std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        std::vector<ConstantSP> a{ConstantSP(engine), str("000002")};
        stopMatchEngine(nullptr, a);
    };
    auto run = std::async(std::launch::async, [&] {
        other = std::thread([&] {
            while (!inCallback) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            std::vector<ConstantSP> a{ConstantSP(engine), str("000001")};
            otherThread = static_cast<long>(::syscall(SYS_gettid));
            stopMatchEngine(nullptr, a);
        });
        // A sell at 9.00 trades through the resting buy: its fill row calls the hook.
        quotes({limitOrder("000001", at(10, 0, 0, 100), false, 9.0, 1000, 2)});
        other.join();
    });
    if (run.wait_for(std::chrono::minutes(1)) != std::future_status::ready) {
        ADD_FAILURE() << "the two threads deadlocked";
        std::_Exit(1);  // the threads cannot be joined
    }
    run.get();
    EXPECT_TRUE(symbolList().empty());
}

// The Shenzhen tape shows every order before it trades: a trade naming an
// order its book does not hold refuses the whole table, which leaves the book
// as it was; an order shown earlier in the same table is held. The Shanghai
// tape leaves out orders that trade in full as they arrive: there such a
// trade is taken.
TEST_F(TickHardening, AShenzhenTradeOfAnOrderTheTapeNeverShowedRefusesTheTable) {
    const long long T = at(9, 31);
    for (const char* exchange : {"XSHE", "XSHG"}) {
        SCOPED_TRACE(exchange);
        const bool shenzhen = std::string(exchange) == "XSHE";
        create(exchange, {{"outputOrderBook", 1}});
        quotes({limitOrder("000001", at(9, 30), false, 10.0, 100, 1)});
        const std::string before = books();
        const std::string error =
            errorOf([&] { quotes({limitOrder("000001", T, true, 9.9, 100, 2), trade("000001", T, 10.0, 60, 7, 1, 3)}); });
        if (shenzhen) {
            EXPECT_EQ(error, "[PLUGIN::MatchingEngineSimulator]: The tick record of 000001 in row 1 has a trade of the "
                             "order 7, which its book does not hold; the quote table is refused.");
            EXPECT_EQ(books(), before);
        } else {
            EXPECT_EQ(error, "<no error>");
        }
        // Orders of the book and of the table's earlier rows are held.
        EXPECT_EQ(errorOf([&] {
                      quotes({limitOrder("000001", T + 1, true, 10.0, 40, 8), trade("000001", T + 1, 10.0, 40, 8, 1, 9)});
                  }),
                  "<no error>");
        TearDown();
    }
}
