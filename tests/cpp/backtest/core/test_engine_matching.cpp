// Matching-engine set-up through the real simulator, the trade table and the
// trade-details layout.
#include "SimulatorPlugin.h"
#include "engine/BacktestEngineRules.h"
#include "engine_fixture.h"
#include "krv/matching_engine.h"
#include "util/Schema.h"

namespace bttest {
namespace {

using Matching = EngineTest;

TEST_F(Matching, SimulatorArgumentsPerKind) {
    struct Case {
        Strategy kind;
        int dataType;
        double ratio;  // configured orderBookMatchingRatio
        long long frequency;
        std::vector<double> expected;  // ratio, simulator data type, matching mode, order-book output
    };
    const Case cases[] = {
        {BOND, 2, 0.5, 0, {1, 3, 2, 0}},
        {SECURITIES_CREDIT, 3, NULL_DOUBLE, 0, {0.2, 4, 3, 0}},
        {SECURITIES_CREDIT, 4, -1, 0, {0.2, 5, 3, 0}},
        {SECURITIES_CREDIT, 1, NULL_DOUBLE, 0, {1, 1, 3, 0}},
        {FUTURES_ACCOUNT, 1, 0, 0, {0, 6, 1, 0}},
        {OPTION_ACCOUNT, 3, NULL_DOUBLE, 0, {0.2, 7, 3, 0}},
        {FUTURES_ACCOUNT, 4, 0.7, 0, {0.7, 8, 3, 0}},
        {STOCK, 0, NULL_DOUBLE, 0, {1, 0, 1, 0}},
        {STOCK, 5, NULL_DOUBLE, 3000, {1, 0, 1, 1}},
        {STOCK, 1, NULL_DOUBLE, 0, {1, 1, 1, 0}},
        {STOCK, 2, NULL_DOUBLE, 0, {1, 1, 2, 0}},
        {STOCK, 3, NULL_DOUBLE, 0, {0.2, 4, 3, 0}},
        {STOCK, 4, 0.1, 0, {0.1, 5, 3, 0}},
    };
    for (const Case& c : cases) {
        BacktestConfig config = makeConfig(c.kind, c.dataType);
        config.orderBookMatchingRatio = c.ratio;
        config.matchingMode = 3;
        config.frequency = c.frequency;
        EXPECT_EQ(make(config)->getMatchArguments(), c.expected) << c.kind << "/" << c.dataType;
    }
    struct Refusal {
        Strategy kind;
        int dataType;
        int queue;
        std::string error;
    };
    const std::string P = "[PLUGIN::BACKTEST] ";
    const Refusal refusals[] = {
        {FUTURES_ACCOUNT, 2, 0, P + "Invalid data type for futures or option engine."},
        {OPTION_ACCOUNT, 3, 1, P + "Invalid config: not support the outputQueuePosition in minute or day frequency mode."},
        {STOCK, 4, 1, P + "Invalid config: not support the outputQueuePosition config in minute or day frequency mode."},
    };
    for (const Refusal& r : refusals) {
        BacktestConfig config = makeConfig(r.kind, r.dataType);
        config.outputQueuePosition = r.queue;
        EXPECT_EQ(krvtest::errorOf([&] { make(config)->getMatchArguments(); }), r.error);
    }
}

TEST_F(Matching, SimulatorConfiguration) {
    BacktestConfig config = makeConfig(BOND, 2);
    config.depth = 10;
    config.latency = 5;
    config.outputOrderInfo = true;
    config.matchingRatio = 0.3;
    config.immediateOrderConfirmation = true;
    DictionarySP dict = make(config)->getMatchConfig(1, 3, 2, 0);
    auto value = [&](const char* key) { return dict->getMember(new String(key)); };
    EXPECT_EQ(value("depth")->getDouble(), 6);
    EXPECT_EQ(value("latency")->getDouble(), 5);
    EXPECT_EQ(value("outputInterval")->getDouble(), 1000);
    EXPECT_EQ(value("outputRejectDetails")->getDouble(), 1);
    EXPECT_EQ(value("matchingRatio")->getDouble(), 0.3);
    EXPECT_EQ(value("immediateOrderConfirmation")->getDouble(), 1);
    EXPECT_TRUE(value("tradeInLots")->getBool());
    EXPECT_EQ(dict->size(), 16);

    // An unset matchingRatio and the exchange bond market add nothing.
    config.matchingRatio = NULL_DOUBLE;
    config.immediateOrderConfirmation = false;
    config.bondMarket = 1;
    EXPECT_EQ(make(config)->getMatchConfig(1, 3, 2, 0)->size(), 13);
}

TEST_F(Matching, TradeDetailsLayout) {
    auto plain = make(makeConfig(STOCK, 1));
    plain->setTradeDetailTable();
    EXPECT_EQ(krvtest::texts(plain->ledger().tradeDetails()->keys()), tradeDetailLabelCols().names);
    EXPECT_EQ(plain->orders().seqNumColumn(), -1);
    EXPECT_EQ(plain->ledger().tradeDetailsRow().size(), tradeDetailLabelCols().size());
    EXPECT_EQ(plain->ledger().tradeDetailsRow()[0]->size(), 1);

    BacktestConfig config = makeConfig(BOND, 2);
    config.bondMarket = 1;
    config.outputOrderInfo = true;
    config.outputSeqNum = true;
    config.outputTradeSeqNum = true;
    config.enableAlgoOrder = true;
    auto full = make(config);
    full->setTradeDetailTable();
    std::vector<std::string> expected = tradeDetailLabelCols().names;
    for (const char* name : {"yield", "quoteParty", "orderInfo", "seqNum", "tradeSeqNum", "algoOrderType",
                             "motherOrderId", "timeInForce", "expireTime"})
        expected.push_back(name);
    EXPECT_EQ(krvtest::texts(full->ledger().tradeDetails()->keys()), expected);
    EXPECT_EQ(full->orders().seqNumColumn(), static_cast<int>(tradeDetailLabelCols().size()) + 3);

    auto multi = make(makeConfig(MULTI_ASSET, 1));
    multi->setTradeDetailTable();
    EXPECT_EQ(multi->ledger().tradeDetails()->getColumnName(1), "assetType");

    config = makeConfig(STOCK, 1);
    config.outputQueuePosition = 1;
    config.enableAlgoOrder = true;
    EXPECT_EQ(krvtest::errorOf([&] { make(config)->setTradeDetailTable(); }),
              "[PLUGIN::BACKTEST] Not support outputQueuePosition and openAlgoOrder are both true yet.");
}

TEST_F(Matching, OrderEventsBecomeTradeRowsOfTheTableLayout) {
    BacktestConfig config = makeConfig(STOCK, 1);
    config.outputQueuePosition = 1;
    config.outputSeqNum = true;
    config.outputOrderInfo = true;
    auto engine = make(config);
    TableSP table = engine->createBacktestBasicTable();
    EXPECT_EQ(table->columns(), static_cast<INDEX>(tradeDetailCols().size() + 7));
    EXPECT_EQ(table->size(), 0);
    // What the callback sees of each row, and the cells of the row of an
    // event raised inside the callback.
    std::vector<std::vector<std::string>> seen;
    std::vector<const Constant*> outerCells, innerCells;
    MatchingEnginePlugin::OrderEvent event;
    TradeRowSink* self = nullptr;
    TradeRowSink sink(
        [&](std::vector<ConstantSP>& row) {
            std::vector<std::string> values;
            for (const ConstantSP& cell : row) values.push_back(cell->isNull(0) ? "null" : cell->getString(0));
            seen.push_back(values);
            if (row[0]->getLong(0) == 8) {
                outerCells = {row[0].get(), row[1].get()};
                event.orderId = 9;
                self->onOrderEvent(event);
                EXPECT_EQ(row[0]->getLong(0), 8);  // the outer row is left as it was
            } else if (row[0]->getLong(0) == 9) {
                innerCells = {row[0].get(), row[1].get()};
            }
            for (INDEX c = 0; c < table->columns(); ++c) EXPECT_EQ(row[c]->getType(), table->getColumnType(c)) << c;
        },
        engine->tradeRowColumns());
    self = &sink;
    event.orderId = 7;
    event.symbol = "000001.XSHE";
    event.direction = 2;
    event.orderPrice = std::nan("");
    event.tradePrice = 10.5;
    event.tradeQty = 300;
    event.orderStatus = 1;
    event.message = "why";
    event.openVolumeAtOrderPrice = 40;
    event.seqNum = 9;
    sink.onOrderEvent(event);
    event.orderId = 8;
    sink.onOrderEvent(event);
    ASSERT_EQ(seen.size(), 3u);
    const std::vector<std::string>& row = seen[0];
    ASSERT_EQ(row.size(), static_cast<size_t>(table->columns()));
    EXPECT_EQ(row[0], "7");
    EXPECT_EQ(row[1], "000001.XSHE");
    EXPECT_EQ(row[4], "null");
    EXPECT_EQ(row[7], "10.5");
    EXPECT_EQ(row[11], "why");
    EXPECT_EQ(row[12], "null");
    EXPECT_EQ(row[14], "40");
    EXPECT_EQ(row[17], "9");
    EXPECT_EQ(seen[1][0], "8");
    EXPECT_EQ(seen[2][0], "9");
    ASSERT_EQ(innerCells.size(), 2u);
    EXPECT_NE(innerCells[0], outerCells[0]);
    EXPECT_NE(innerCells[1], outerCells[1]);
}

TEST_F(Matching, FillRowsDuringAnInsertAreQueuedAsCopies) {
    auto engine = make(makeConfig(STOCK, 1));
    VectorSP column = krvtest::longs({7});
    std::vector<ConstantSP> row{column};
    EXPECT_FALSE(engine->queueTradeRowIfInserting(row));
    engine->orders().insertingOrder() = true;
    EXPECT_TRUE(engine->queueTradeRowIfInserting(row));
    column->setLong(0, 8);
    TradeRecordList queued(engine->orders().pendingTradeRows());
    ASSERT_EQ(queued.rows.size(), 1u);
    EXPECT_EQ(queued.rows[0][0]->getLong(0), 7);
}

TEST_F(Matching, RealEngineIsStoppedAndADroppedOneDoesNotBlockTeardown) {
    auto& simulator = simulatorPlugin();
    for (bool droppedOutside : {false, true}) {
        auto engine = make(makeConfig(STOCK, 3));
        const std::string name = droppedOutside ? "rec_core_dropped" : "rec_core_kept";
        int fills = 0;
        engine->stockEngines().singleEngine =
            engine->createMatchEngineHelper(heap, name, "XSHE", [&](std::vector<ConstantSP>&) { ++fills; });
        ConstantSP handle = engine->stockEngines().singleEngine;
        ASSERT_FALSE(MatchingEnginePlugin::SimulatorManager::findEngine(handle).isNull());
        if (droppedOutside) {
            std::vector<ConstantSP> args{handle};
            simulator.dropMatchEngine(heap, args);
        }
        EXPECT_TRUE(engine->Uninitialize(heap)->getBool());
        EXPECT_TRUE(MatchingEnginePlugin::SimulatorManager::findEngine(handle).isNull());
    }
}

}  // namespace
}  // namespace bttest

namespace bttest {
namespace {

TEST(KindRulesTable, OrderTableAndBuySellCode) {
    struct Case {
        Strategy kind;
        int argument;
        int direction;
        int written;
    };
    const Case cases[] = {
        // Stock: the insert's direction argument decides (2 and 3 sell).
        {STOCK, 2, 1, 2}, {STOCK, 3, 1, 2}, {STOCK, 4, 2, 1}, {STOCK, 1, 2, 1},
        // Securities credit: the order's direction (2, 4, 5, 6 sell; a lending
        // sale sells, a purchase to return borrowed shares buys).
        {SECURITIES_CREDIT, 0, 5, 2}, {SECURITIES_CREDIT, 0, 4, 2}, {SECURITIES_CREDIT, 0, 8, 1},
        {SECURITIES_CREDIT, 0, 7, 1},
        {SECURITIES_CREDIT, 0, 9, 1},
        // The other tables take the direction as it is.
        {FUTURES_ACCOUNT, 0, 3, 3}, {BOND, 0, 2, 2},
    };
    for (const Case& c : cases)
        EXPECT_EQ(matchingDirection(kindRules(c.kind, 1), c.argument, c.direction), c.written)
            << c.kind << " " << c.argument << " " << c.direction;
    EXPECT_EQ(kindRules(STOCK, 3).matchingOrderCols, &matchingOrderCols());
    EXPECT_EQ(kindRules(OPTION_ACCOUNT, 1).matchingOrderCols, &futuresMatchingOrderCols());
    EXPECT_STREQ(kindRules(OPTION_ACCOUNT, 1).orderTimeColumn, "timestamp");
    EXPECT_EQ(kindRules(BOND, 2).matchingOrderCols, &bondMatchingOrderCols());
    EXPECT_STREQ(kindRules(BOND, 2).orderTimeColumn, "time");
}

}  // namespace
}  // namespace bttest
