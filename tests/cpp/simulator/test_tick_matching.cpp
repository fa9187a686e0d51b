// Matching rules of the tick handlers: taker walks by order type and
// exchange, trading units and the matching ratio, maker sweeps behind the
// replayed queues, call auctions, the close, market-order tracing and the
// price cage.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "support/watchdog.h"
#include "test_tick_helpers.h"

using namespace ticktest;

namespace {

class TickMatching : public TickEngineTest {
protected:
    // An engine with no delay and one ask (or bid) level per entry.
    void book(const std::string& exchange, const std::string& sym, bool asks, std::vector<std::pair<double, long long>> levels,
              std::vector<std::pair<std::string, double>> config = {}) {
        config.push_back({"latency", -1});
        create(exchange, config);
        std::vector<Tick> ticks;
        long long no = 1;
        for (auto& l : levels) ticks.push_back(limitOrder(sym, at(9, 31), !asks, l.first, l.second, no++));
        quotes(ticks);
    }
    std::vector<std::pair<double, long long>> fillList(INDEX from = 0) const {
        std::vector<std::pair<double, long long>> out;
        for (const Row& r : fills(from)) out.push_back({r.price, r.qty});
        return out;
    }
    using Fills = std::vector<std::pair<double, long long>>;
};

}  // namespace

TEST_F(TickMatching, MatchingRatioAndTradingUnits) {
    struct Case {
        const char* exchange;
        const char* sym;
        Fills expected;
    };
    // Ratio 0.5: a level of 300 offers 150; ordinary buys trade in hundreds,
    // the star board in shares, board "12" in tens.
    const Case cases[] = {
        {"XSHE", "000001", {{10.00, 100}, {10.01, 500}}},
        {"XSHG", "688001", {{10.00, 150}, {10.01, 500}}},
        {"XSHE", "120001", {{10.00, 150}, {10.01, 500}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sym);
        book(c.exchange, c.sym, true, {{10.00, 300}, {10.01, 1000}}, {{"orderBookMatchingRatio", 0.5}});
        orders({{c.sym, at(9, 32), 5, 10.01, 1000, 1}});
        EXPECT_EQ(fillList(), c.expected);
    }
    // An ordinary sell is not rounded.
    book("XSHE", "000001", false, {{10.01, 1000}, {10.00, 300}}, {{"orderBookMatchingRatio", 0.5}});
    orders({{"000001", at(9, 32), 5, 10.00, 1000, 2}});
    EXPECT_EQ(fillList(), (Fills{{10.01, 500}, {10.00, 150}}));
    // Board "12": 155 of a level becomes 150.
    book("XSHE", "120001", true, {{10.00, 310}}, {{"orderBookMatchingRatio", 0.5}});
    orders({{"120001", at(9, 32), 5, 10.00, 1000, 1}});
    EXPECT_EQ(fillList(), (Fills{{10.00, 150}}));
}

TEST_F(TickMatching, MarketOrderWalksByExchange) {
    // Shenzhen type 1 walks past the current book's depth by extending it.
    book("XSHE", "000001", true, {{10.00, 100}, {10.01, 100}, {10.02, 100}}, {{"depth", 1}});
    orders({{"000001", at(9, 32), 1, 0.0, 300, 1}});
    EXPECT_EQ(fillList(), (Fills{{10.00, 100}, {10.01, 100}, {10.02, 100}}));

    // Shenzhen type 0 takes five levels and withdraws the rest.
    std::vector<std::pair<double, long long>> six = {{10.00, 100}, {10.01, 100}, {10.02, 100},
                                                     {10.03, 100}, {10.04, 100}, {10.05, 100}};
    for (const char* exchange : {"XSHE", "XSHG"}) {
        SCOPED_TRACE(exchange);
        book(exchange, "600000", true, six);
        orders({{"600000", at(9, 32), 0, 0.0, 700, 1}});
        EXPECT_EQ(fills().size(), 5u);
        EXPECT_EQ(rows(0, 2), (std::vector<Row>{{1, at(9, 32), 0.0, 200, 2}}));
        EXPECT_EQ(openOrders()->rows(), 0);
    }

    // Shanghai type 1: five levels, the rest rests as a limit order at the last fill price.
    book("XSHG", "600000", true, six);
    orders({{"600000", at(9, 32), 1, 0.0, 700, 1}});
    EXPECT_EQ(fills().size(), 5u);
    TableSP open = openOrders();
    ASSERT_EQ(open->rows(), 1);
    EXPECT_DOUBLE_EQ(open->getColumn(3)->getDouble(0), 10.04);
    EXPECT_EQ(open->getColumn(5)->getLong(0), 200);

    // Shenzhen fill-or-kill considers only the current book's levels.
    book("XSHE", "000001", true, {{10.00, 100}, {10.01, 100}, {10.02, 100}}, {{"depth", 2}});
    orders({{"000001", at(9, 32), 4, 0.0, 300, 1}});
    EXPECT_TRUE(fills().empty());
    EXPECT_EQ(rows(0, 2), (std::vector<Row>{{1, at(9, 32), 0.0, 300, 2}}));
    orders({{"000001", at(9, 32), 4, 0.0, 200, 1}});
    EXPECT_EQ(fillList(), (Fills{{10.00, 100}, {10.01, 100}}));
}

TEST_F(TickMatching, ProtectedAndBestPriceOrders) {
    // Shanghai type 8 with a protection price below the best ask fills
    // nothing and rests beside the best bid, or is withdrawn without bids.
    create("XSHG", {{"latency", -1}});
    quotes({limitOrder("600000", at(9, 31), false, 10.00, 100, 1), limitOrder("600000", at(9, 31), true, 9.90, 100, 2)});
    orders({{"600000", at(9, 32), 8, 9.95, 100, 1}});
    EXPECT_TRUE(fills().empty());
    TableSP open = openOrders();
    ASSERT_EQ(open->rows(), 1);
    EXPECT_DOUBLE_EQ(open->getColumn(3)->getDouble(0), 9.90);

    book("XSHG", "600000", true, {{10.00, 100}});
    orders({{"600000", at(9, 32), 8, 9.95, 100, 1}});
    EXPECT_EQ(rows(0, 2), (std::vector<Row>{{1, at(9, 32), 0.0, 100, 2}}));

    // Own-side best: withdrawn without bids, else a limit order at the best bid.
    for (bool withBids : {false, true}) {
        SCOPED_TRACE(withBids ? "with bids" : "without bids");
        create("XSHE", {{"latency", -1}});
        quotes({limitOrder("000001", at(9, 31), false, 10.00, 100, 1)});
        if (withBids) quotes({limitOrder("000001", at(9, 31), true, 9.90, 100, 2)});
        orders({{"000001", at(9, 32), 2, 0.0, 100, 1}});
        EXPECT_TRUE(fills().empty());
        EXPECT_EQ(rows(0, 2).size(), withBids ? 0u : 1u);
        EXPECT_EQ(openOrders()->rows(), withBids ? 1 : 0);
    }
    // Counterparty best (Shanghai capped by its own price).
    book("XSHG", "600000", true, {{10.00, 100}, {10.01, 100}});
    orders({{"600000", at(9, 32), 3, 0.0, 200, 1}});
    EXPECT_EQ(fillList(), (Fills{{10.00, 100}}));
    EXPECT_DOUBLE_EQ(openOrders()->getColumn(3)->getDouble(0), 10.00);
}

TEST_F(TickMatching, NoMakerFillsInCallAuctionsAndTradesAfterTheClose) {
    create("XSHE", {{"latency", -1}});
    quotes({limitOrder("000001", at(9, 31), true, 9.00, 1000, 1), limitOrder("000001", at(9, 31), false, 11.00, 1000, 2)});
    orders({{"000001", at(9, 32), 5, 10.01, 300, 1}, {"000001", at(9, 32), 5, 10.00, 300, 1},
            {"000001", at(9, 32), 5, 9.99, 300, 2}, {"000001", at(9, 32), 5, 10.00, 300, 2}});
    quotes({limitOrder("000001", at(14, 58), false, 9.50, 100, 3)});
    EXPECT_TRUE(fills().empty());
    // A trade at 10.00 after 14:57 fills strictly better user orders at 10.00, each side up to its quantity.
    quotes({trade("000001", at(14, 59), 10.00, 200, 1, 2, 4)});
    EXPECT_EQ(fills(), (std::vector<Row>{{1, at(14, 59), 10.00, 200, 0}, {3, at(14, 59), 10.00, 200, 0}}));
}

TEST_F(TickMatching, PriceCageStopsTheSweep) {
    for (const char* sym : {"000001", "300001"}) {
        SCOPED_TRACE(sym);
        create("XSHE", {{"latency", -1}});
        std::vector<ConstantSP> p{ConstantSP(engine), doubleDict({{"300001", 10.0}})};
        setPrevClose(nullptr, p);
        quotes({limitOrder(sym, at(9, 31), true, 10.00, 100, 1)});
        orders({{sym, at(9, 32), 5, 9.50, 100, 1}});
        // A sell at 9.50 lies below the best bid - 2%: outside the cage of "3" symbols.
        quotes({limitOrder(sym, at(9, 33), false, 9.50, 300, 2)});
        EXPECT_EQ(fills().size(), sym[0] == '3' ? 0u : 1u);
    }
}

TEST_F(TickMatching, ShenzhenMarketOrderTrace) {
    for (bool cancelled : {false, true}) {
        SCOPED_TRACE(cancelled ? "trade cancel ends the trace" : "next order ends the trace");
        create("XSHE", {{"latency", -1}});
        quotes({limitOrder("000001", at(9, 31), false, 10.00, 200, 1)});
        orders({{"000001", at(9, 31, 30), 5, 10.00, 300, 2}});
        quotes({marketOrder("000001", at(9, 32), true, 500, 2), trade("000001", at(9, 32), 10.00, 200, 2, 1, 3)});
        EXPECT_TRUE(fills().empty()) << "the exchange sell ahead took the trade";
        // While the market order is followed, a new user order waits.
        orders({{"000001", at(9, 32, 500), 5, 9.00, 100, 1}});
        EXPECT_EQ(openOrders()->rows(), 2);
        if (cancelled) quotes({tradeCancel("000001", at(9, 32, 1), 300, 2, 0, 4)});
        quotes({limitOrder("000001", at(9, 33), true, 8.00, 100, 5)});
        if (cancelled)
            EXPECT_TRUE(fills().empty());
        else
            // What the trades left of it trades at the last price when the next order arrives.
            EXPECT_EQ(fills(), (std::vector<Row>{{1, at(9, 32), 10.00, 300, 1}}));
    }
}

TEST_F(TickMatching, TradingHoursWithoutDelay) {
    create("XSHE", {{"latency", -1}, {"outputRejectDetails", 1}});
    quotes({limitOrder("000001", at(9, 10), false, 10.00, 1000, 1)});
    orders({{"000001", at(9, 15), 5, 9.00, 100, 1}, {"000001", at(15, 0), 5, 9.00, 100, 1},
            {"000001", at(9, 15, 0, 1), 5, 9.00, 100, 1}, {"000001", at(15, 0), 6, 0.0, 0, 1, 3}});
    std::vector<Row> refused = rows(0, -1);
    ASSERT_EQ(refused.size(), 2u);
    EXPECT_EQ(refused[0].id, 1);
    EXPECT_EQ(refused[1].id, 2);
    EXPECT_EQ(rows(0, -2).size(), 1u);
    EXPECT_EQ(cell(11, details->rows() - 1), "User orders must be placed during trading hours.");
}

TEST_F(TickMatching, ResetClosesAWaitingOrderWithAcknowledgementFirst) {
    create("XSHE", {{"latency", 100}});
    quotes({limitOrder("000001", at(9, 31), false, 10.00, 100, 1)});
    orders({{"000001", at(9, 32), 5, 9.00, 100, 1}});
    EXPECT_TRUE(rows().empty());
    std::vector<ConstantSP> a{ConstantSP(engine), ConstantSP(new Bool(true))};
    resetMatchEngine(nullptr, a);
    std::vector<Row> r = rows();
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0].status, 4);
    EXPECT_EQ(r[1].status, 2);
    EXPECT_EQ(r[1].qty, 100);
}

TEST_F(TickMatching, MutualTriggerRefusesOrdersAfterTheClose) {
    create("XSHE", {{"latency", 10}, {"mutualTrigger", 1}, {"outputRejectDetails", 1}});
    quotes({limitOrder("000001", at(14, 58), false, 10.00, 100, 1)});
    orders({{"000001", at(15, 0), 5, 9.00, 100, 1}, {"000001", at(14, 58, 10), 5, 9.00, 100, 1}});
    // The first is refused after its acknowledgement; the second waits, unacknowledged.
    std::vector<Row> r = rows();
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0].status, 4);
    EXPECT_EQ(r[1].status, -1);
    EXPECT_EQ(cell(11, 1), "In mutualTrigger mode, user orders cannot be placed after 15:00. ");
    EXPECT_EQ(openOrders()->rows(), 1);
}

// An order that fails the checks at matching time: Shenzhen acknowledges it
// before the refusal, Shanghai only refuses it.
TEST_F(TickMatching, InvalidOrderAcknowledgedOnlyInShenzhen) {
    for (const char* exchange : {"XSHE", "XSHG"}) {
        SCOPED_TRACE(exchange);
        create(exchange, {{"latency", -1}, {"outputRejectDetails", 1}});
        quotes({limitOrder("600000", at(9, 31), false, 10.00, 100, 1)});
        orders({{"600000", at(9, 32), 5, 10.00, 150, 1}});
        std::vector<int> statuses;
        for (const Row& r : rows()) statuses.push_back(r.status);
        EXPECT_EQ(statuses, exchange[3] == 'E' ? (std::vector<int>{4, -1}) : (std::vector<int>{-1}));
        EXPECT_EQ(cell(11, details->rows() - 1), "The order qty does not match the requirements.");
    }
}

// Every refusal of intake and release, with its exact text.
TEST_F(TickMatching, RefusalTexts) {
    struct Case {
        const char* name;
        const char* exchange;
        std::vector<std::pair<std::string, double>> config;
        std::vector<Tick> before;
        std::vector<OrderRow> orders;
        std::vector<Tick> after;
        int status;
        const char* text;
    };
    const Tick ask0931 = limitOrder("000001", at(9, 31), false, 10.00, 100, 1);
    const Tick ask1458 = limitOrder("000001", at(14, 58), false, 10.00, 100, 1);
    const Tick ask1500 = limitOrder("000001", at(15, 0, 1), false, 10.00, 100, 1);
    const std::vector<std::pair<std::string, double>> mutual = {{"latency", 10}, {"mutualTrigger", 1}};
    const Case cases[] = {
        {"EmptySymbol", "XSHE", {{"latency", -1}}, {ask0931}, {{"", at(9, 32), 5, 10.00, 100, 1}}, {}, -1,
         "The symbol for the user order must not be empty."},
        {"EmptySymbolCancel", "XSHE", {{"latency", -1}}, {ask0931}, {{"", at(9, 32), 6, 0.0, 0, 1, 1}}, {}, -2,
         "The symbol for the user order must not be empty."},
        {"MarketOrderBeforeAnyQuote", "XSHG", {{"latency", 0}}, {}, {{"600000", at(9, 32), 0, 0.0, 100, 1}}, {}, -1,
         "No quotes are available for this market order. "},
        {"MarketOrderParkedThroughTheOpeningAuction", "XSHE", {{"latency", -1}},
         {limitOrder("000001", at(9, 16), false, 10.00, 100, 1)}, {{"000001", at(9, 26), 1, 0.0, 100, 1}},
         {limitOrder("000001", at(9, 30), false, 10.00, 100, 2)}, -1,
         "before market open, market order is not allowed. "},
        {"MarketOrderStillParkedAtTheClose", "XSHE", {{"latency", 100}},
         {limitOrder("000001", at(14, 56), false, 10.00, 100, 1)}, {{"000001", at(14, 56, 30), 0, 0.0, 100, 1}},
         {limitOrder("000001", at(15, 0, 1), false, 10.00, 100, 2)}, -1,
         "after market close, market order is not allowed. "},
        // Only an order time before any quote (here before 1970) reaches the
        // Shanghai taker without a quote.
        {"ShanghaiTakerWithoutQuote", "XSHG", {{"latency", 0}, {"mutualTrigger", 1}}, {},
         {{"600000", -5000, 5, 10.00, 100, 1}}, {}, -1,
         "There are no available quotes earlier than the user order time when dataType is 0 or 1."},
        {"MutualCancelEffectiveAtTheClose", "XSHE", mutual, {ask1458}, {{"000001", at(15, 0), 6, 0.0, 0, 1, 1}}, {},
         -2, "In mutualTrigger mode, user orders cannot be canceled after 15:00. "},
        {"MutualOrderAfterTheClosingQuote", "XSHE", mutual, {ask1500}, {{"000001", at(14, 59), 5, 9.00, 100, 1}}, {},
         -1, "In mutualTrigger mode, user orders cannot be placed after the quote at 15:00. "},
        {"MutualCancelAfterTheClosingQuote", "XSHE", mutual, {ask1500}, {{"000001", at(14, 59), 6, 0.0, 0, 1, 1}}, {},
         -2, "In mutualTrigger mode, user orders cannot be canceled after the quote at 15:00. "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::pair<std::string, double>> config = c.config;
        config.push_back({"outputRejectDetails", 1});
        create(c.exchange, config);
        if (!c.before.empty()) quotes(c.before);
        orders(c.orders);
        if (!c.after.empty()) quotes(c.after);
        std::vector<Row> refused = rows(0, c.status);
        ASSERT_EQ(refused.size(), 1u);
        for (INDEX r = 0; r < details->rows(); ++r) {
            if (details->getColumn(D_STATUS)->getInt(r) == c.status) {
                EXPECT_EQ(cell(11, r), c.text);
            }
        }
    }
}

TEST(TickHandlerDirect, BacktestDrivesAHandlerWithoutAnEngine) {
    // The stock backtest builds handlers itself and feeds them directly.
    Config config;
    config.latency = 100;
    ExtraType::MESExtraConfig extra;
    extra.mutualTrigger = true;
    OutputTableList tables;
    std::vector<std::string> names;
    for (int i = 0; i < 11; ++i) names.push_back("c" + std::to_string(i));
    tables.orderDetailsOutput = Util::createTable(names,
                                                  {DT_LONG, DT_STRING, DT_INT, DT_TIMESTAMP, DT_DOUBLE, DT_LONG,
                                                   DT_TIMESTAMP, DT_DOUBLE, DT_LONG, DT_INT, DT_NANOTIMESTAMP},
                                                  0, 8);
    XSHEStockTickHandler h("000001", "XSHE", &config, tables, 0, extra);
    HqTickOrderInfo r;
    r.timestamp = at(14, 50);
    r.orderType = 2;
    r.price = 10000;
    r.qty = 100;
    r.sellNo = 1;
    r.seqNum = 1;
    h.insertQuote(r);
    ExtraType::UserOrderInfo o;
    o.orderId = 1;
    o.isBuy = true;
    o.orderType = 5;
    o.price = o.origPrice = 9000;
    o.orderQty = o.remainQty = 100;
    o.orderTime = at(14, 50);
    h.insertUserOrder(o);
    const TableSP& out = tables.orderDetailsOutput;
    EXPECT_EQ(out->rows(), 0);
    h.triggerUserOrder(at(14, 51), false);
    EXPECT_EQ(out->rows(), 1);  // due: acknowledged, still parked
    h.triggerUserOrder(at(14, 52), false);
    EXPECT_EQ(out->rows(), 1);
    h.triggerUserOrder(at(14, 58), false);  // nothing is released between 14:57 and 15:00
    TableSP open = h.getOpenOrders().staticCast<Table>();
    ASSERT_EQ(open->rows(), 1);
    EXPECT_FALSE(open->getColumn(7)->getBool(0));  // still waiting
    h.triggerUserOrder(at(15, 0), false);  // the close: the limit order rests
    open = h.getOpenOrders().staticCast<Table>();
    ASSERT_EQ(open->rows(), 1);
    EXPECT_TRUE(open->getColumn(7)->getBool(0));
}

// ---- no input makes the replay run forever ----

namespace {

// A bound on a hang, far above what any build takes (a sanitized -O0 build
// runs these replays many times slower than an optimized one).
constexpr int HANG_SECONDS = 180;

// Aborts the test program with a message, rather than letting it hang, when
// the guarded scope has not ended in time.
class Watchdog {
public:
    explicit Watchdog(int seconds)
        : deadline_(std::chrono::steady_clock::now() + std::chrono::seconds(seconds)),
          watch_(std::chrono::seconds(1), [this, seconds] {
              if (std::chrono::steady_clock::now() < deadline_) return;
              std::fprintf(stderr, "the replay did not finish within %d s\n", seconds);
              std::abort();
          }) {}

private:
    std::chrono::steady_clock::time_point deadline_;
    krvtest::Watchdog watch_;  // declared last: starts once the deadline is set
};

class TickAdversarial : public TickEngineTest {
protected:
    void start(const std::string& exchange, std::vector<std::pair<std::string, double>> config) {
        config.insert(config.end(), {{"outputOrderBook", 1}, {"outputInterval", 1}, {"depth", 3},
                                     {"outputQueuePosition", 1}, {"outputRejectDetails", 1}});
        create(exchange, config);
        std::vector<ConstantSP> p{ConstantSP(engine), doubleDict({{"300001", 10.0}})};
        setPrevClose(nullptr, p);
    }

    // Quote messages that the engine refuses fail with the book's message (a
    // Shanghai market order record) or, before anything is applied, with the
    // quantity refusal (a record that adds a quantity of 0 or less to a
    // book) or the refusal of a Shenzhen trade naming an order its book does
    // not hold; nothing else may fail.
    void feed(const std::vector<Tick>& ticks) {
        try {
            quotes(ticks);
        } catch (const std::exception& e) {
            const std::string what = e.what();
            const bool quantity = what.find(", which is not positive; the quote table is refused.") != std::string::npos;
            const bool unknown =
                what.find(", which its book does not hold; the quote table is refused.") != std::string::npos;
            if (!quantity && !unknown) {
                EXPECT_EQ(what, "XSHG Stock Tick Mode: the order type must be LIMIT_ORDER(2)");
            }
        }
    }

    // Rows hold only the known statuses; fills are positive; nothing of an
    // order moves after it was completed, withdrawn or refused, and no order
    // is filled or withdrawn beyond its quantity; resting orders have some left.
    void checkRows() {
        const std::set<int> statuses = {-2, -1, 0, 1, 2, 4};
        std::map<long long, long long> used;
        std::set<long long> finished;
        for (INDEX r = 0; r < details->rows(); ++r) {
            const long long id = details->getColumn(D_ID)->getLong(r);
            const long long qty = details->getColumn(D_QTY)->getLong(r);
            const int status = details->getColumn(D_STATUS)->getInt(r);
            ASSERT_EQ(statuses.count(status), 1u) << "row " << r;
            if (status == 0 || status == 1) {
                EXPECT_GT(qty, 0) << "row " << r;
            }
            if (status == 0 || status == 1 || status == 2) {
                EXPECT_EQ(finished.count(id), 0u) << "order " << id << " moves again in row " << r;
                used[id] += qty;
                EXPECT_LE(used[id], details->getColumn(D_ORDER_QTY)->getLong(r)) << "order " << id << ", row " << r;
            }
            if (status == 1 || status == 2 || status == -1) finished.insert(id);
        }
        // Waiting orders are checked only when released, so only resting ones
        // are known to be valid.
        TableSP open = openOrders();
        for (INDEX r = 0; r < open->rows(); ++r) {
            if (!open->getColumn(7)->getBool(r)) continue;
            EXPECT_GT(open->getColumn(5)->getLong(r), 0);
            EXPECT_LE(open->getColumn(5)->getLong(r), open->getColumn(4)->getLong(r));
        }
    }

    // The books log every record that names an unknown order: quiet here.
    void SetUp() override {
        savedLogLevel_ = PluginMatchingEngineSimulatorPLUGIN_LOG_LEVEL;
        PluginMatchingEngineSimulatorPLUGIN_LOG_LEVEL = 4;
    }
    void TearDown() override {
        TickEngineTest::TearDown();
        PluginMatchingEngineSimulatorPLUGIN_LOG_LEVEL = savedLogLevel_;
    }

private:
    int savedLogLevel_ = 0;
};

// Records no exchange sends, in a row: quantities of 0 and below, equal
// prices on both sides, a buy far across the spread, market and own-side-best
// orders facing empty sides (the book's placeholder prices), trades naming
// unknown orders, larger than their orders or of negative size, repeated and
// unknown cancels, a null record time and a jump of years.
std::vector<std::vector<Tick>> hostileScript(const std::string& sym, bool shanghai) {
    auto order = [&](long long time, int type, bool buy, double price, long long qty, long long no) {
        return Tick{sym, time, 0, shanghai ? 2 : type, price, qty, buy ? no : 0, buy ? 0 : no, buy ? 1 : 2, no};
    };
    const long long far = at(10, 0) + 40LL * 365 * 86400000;
    return {
        {order(at(9, 14), 2, true, 10.00, 0, 1), order(at(9, 16), 2, false, 10.00, -100, 2)},
        {order(at(9, 20), 2, true, 10.00, 300, 3), order(at(9, 20), 2, false, 10.00, 300, 4),
         order(at(9, 25), 2, true, 11.00, 200, 5)},
        {order(at(9, 30), 1, true, 0.0, 500, 6), order(at(9, 30), 1, false, 0.0, 500, 7),
         order(at(9, 30), 3, true, 0.0, 100, 8), order(at(9, 30), 3, false, 0.0, 100, 9)},
        {trade(sym, at(9, 30), 10.00, 300, 3, 4, 10), trade(sym, at(9, 30), 10.00, 1000, 5, 4, 11),
         trade(sym, at(9, 30), 10.00, -50, 6, 7, 12), trade(sym, at(9, 30), 10.00, 100, 999, 998, 13),
         trade(sym, at(9, 30), 10.00, 100, 7, 7, 14), trade(sym, at(9, 30), 0.0, 0, 8, 9, 15)},
        {order(at(9, 31), 2, true, 1e9, 100, 16), order(at(9, 31), 2, false, 0.0, 100, 17),
         order(at(9, 31), 1, true, 0.0, 300, 18), trade(sym, at(9, 31), 10.00, 100, 18, 17, 19),
         tradeCancel(sym, at(9, 31), 100, 18, 0, 20), tradeCancel(sym, at(9, 31), 100, 18, 0, 21),
         {sym, at(9, 31), 0, 10, 0.0, 100, 0, 12345, 2, 22}, {sym, at(9, 31), 0, 10, 0.0, 100, 16, 0, 1, 23}},
        {order(at(9, 32), 2, true, 10.00, 100, 24), order(at(9, 32), 2, false, 10.00, 100, 25),
         order(at(9, 32), 2, false, 10.00, 100, 26)},
        {{sym, at(9, 32), 0, 1, 0.0, 100, 0, 36, 2, 36}},  // Shanghai refuses market order records
        {{sym, LLONG_MIN, 0, 2, 10.00, 100, 27, 0, 1, 27}},
        {order(at(9, 33), 2, false, 9.99, 400, 28), trade(sym, at(9, 33), 9.99, 400, 24, 28, 29)},
        {order(at(14, 58), 2, false, 9.50, 100, 30), trade(sym, at(14, 59), 10.00, 200, 24, 30, 31)},
        {order(at(15, 0), 2, true, 10.00, 100, 32), trade(sym, at(15, 1), 10.00, 100, 32, 26, 33)},
        {order(far, 2, true, 10.00, 100, 34), order(far + 1, 2, false, 10.00, 100, 35)},
    };
}

// User orders of every type, known or not, with odd prices and quantities,
// and cancels of orders that exist and that do not.
std::vector<OrderRow> hostileOrders(const std::string& sym, long long time) {
    std::vector<OrderRow> out;
    const double prices[] = {0.0, NULL_DOUBLE, 9.99, 10.00, 10.01, 11.00, 1e6};
    const long long qtys[] = {-100, 0, 50, 100, 150, 1000};
    int k = 0;
    for (int type = -1; type <= 11; ++type) {
        for (int dir : {1, 2}) {
            ++k;
            OrderRow o{sym, time, type, prices[k % 7], qtys[k % 6], dir};
            if (type == 6) o.id = k % 5;
            out.push_back(o);
        }
    }
    out.push_back({sym, time, 5, 10.00, 100, 1});
    out.push_back({sym, time, 5, 10.00, 100, 2});
    return out;
}

}  // namespace

TEST_F(TickAdversarial, HostileRecordsAndOrdersFinish) {
    Watchdog watchdog(HANG_SECONDS);
    const std::vector<std::pair<std::string, double>> configs[] = {
        {{"latency", -1}}, {{"latency", 0}}, {{"latency", 20}}, {{"latency", 20}, {"mutualTrigger", 1}}};
    for (const char* exchange : {"XSHE", "XSHG"}) {
        const bool shanghai = exchange[3] == 'G';
        for (const std::string sym : {"300001", "000001", "688001"}) {
            for (const auto& config : configs) {
                SCOPED_TRACE(std::string(exchange) + " " + sym + " latency " + std::to_string(config[0].second) +
                             (config.size() > 1 ? " mutual" : ""));
                start(exchange, config);
                long long step = 0;
                for (const std::vector<Tick>& message : hostileScript(sym, shanghai)) {
                    const long long time = message.front().time == LLONG_MIN ? at(9, 32) : message.front().time;
                    // User orders before every message; then another symbol's
                    // quote, which moves time on in mutual-trigger mode.
                    orders(hostileOrders(sym, time + step++));
                    feed(message);
                    feed({limitOrder("000002", time, true, 10.00, 100, 100 + step)});
                }
                checkRows();
                std::vector<ConstantSP> a{ConstantSP(engine), ConstantSP(new Bool(true))};
                resetMatchEngine(nullptr, a);
                EXPECT_EQ(openOrders()->rows(), 0);
            }
        }
    }
}

// Random records from a small price grid (equal and crossed prices are
// common), random order numbers (many unknown), random quantities including 0
// and negative ones, across the whole day, mixed with random user orders.
TEST_F(TickAdversarial, RandomRecordsAndOrdersFinish) {
    Watchdog watchdog(HANG_SECONDS);
    std::mt19937_64 rng(20240102);
    auto pick = [&rng](auto& list) { return list[rng() % (sizeof(list) / sizeof(list[0]))]; };
    const double prices[] = {0.0, 9.98, 9.99, 10.00, 10.00, 10.01, 10.02, 10.30};
    const long long qtys[] = {-100, 0, 1, 100, 100, 300, 1000};
    const std::vector<std::pair<std::string, double>> configs[] = {
        {{"latency", -1}}, {{"latency", 0}}, {{"latency", 30}, {"orderBookMatchingRatio", 0.5}},
        {{"latency", 30}, {"mutualTrigger", 1}}};
    for (const char* exchange : {"XSHE", "XSHG"}) {
        const bool shanghai = exchange[3] == 'G';
        const std::string syms[] = {shanghai ? "600000" : "300001", shanghai ? "688001" : "000001"};
        for (const auto& config : configs) {
            SCOPED_TRACE(std::string(exchange) + " latency " + std::to_string(config[0].second));
            start(exchange, config);
            long long clock = at(9, 10), no = 0;
            const long long end = at(15, 5);
            while (clock < end) {
                std::vector<Tick> message;
                const int n = 1 + static_cast<int>(rng() % 12);
                for (int i = 0; i < n; ++i) {
                    clock += static_cast<long long>(rng() % 4000);
                    const std::string& sym = syms[rng() % 2];
                    const bool buy = rng() % 2 == 0;
                    const int what = static_cast<int>(rng() % 10);
                    const long long known = static_cast<long long>(rng() % (no + 3));
                    const long long other = static_cast<long long>(rng() % (no + 3));
                    if (what < 5) {
                        static const int xsheTypes[] = {1, 2, 2, 2, 3};
                        const int type = shanghai ? 2 : pick(xsheTypes);
                        ++no;
                        message.push_back({sym, clock, 0, type, pick(prices), pick(qtys), buy ? no : 0, buy ? 0 : no,
                                           buy ? 1 : 2, no});
                    } else if (what < 8) {
                        message.push_back(trade(sym, clock, pick(prices), pick(qtys), known, other, ++no));
                    } else if (what == 8) {
                        message.push_back({sym, clock, 0, 10, 0.0, pick(qtys), buy ? known : 0, buy ? 0 : known,
                                           buy ? 1 : 2, ++no});
                    } else {
                        message.push_back(tradeCancel(sym, clock, pick(qtys), buy ? known : 0, buy ? 0 : known, ++no));
                    }
                }
                feed(message);
                std::vector<OrderRow> users;
                for (int i = static_cast<int>(rng() % 3); i > 0; --i) {
                    const int type = static_cast<int>(rng() % 12);
                    users.push_back({syms[rng() % 2], clock + static_cast<long long>(rng() % 3000) - 1000, type,
                                     pick(prices), pick(qtys), 1 + static_cast<int>(rng() % 2),
                                     type == 6 ? static_cast<long long>(rng() % 40) : 0});
                }
                if (!users.empty()) orders(users);
            }
            checkRows();
        }
    }
}
