// Matching-engine set-up through the real simulator, the trade table and the
// trade-details layout.
#include <cmath>
#include <limits>

#include "SimulatorPlugin.h"
#include "core/KindRules.h"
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
    // The loop sets matchingMode 3 for every row, yet the expected mode is 1 for STOCK with data
    // type 1 and 2 with data type 2, while SECURITIES_CREDIT with data type 1 keeps 3. A null or
    // negative ratio becomes 0.2 for data types 3 and 4 and 1 for the others. A ratio of 0 is a
    // real setting, as the first FUTURES_ACCOUNT row shows, and BOND turns 0.5 into 1.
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
        // The whole vector is compared, so a value in the wrong slot fails too. The streamed kind
        // and data type name the failing row, which the loop would otherwise hide.
        EXPECT_EQ(make(config)->getMatchArguments(), c.expected) << c.kind << "/" << c.dataType;
    }
    struct Refusal {
        Strategy kind;
        int dataType;
        int queue;
        std::string error;
    };
    const std::string P = "[PLUGIN::BACKTEST] ";
    // The texts are matched in full. The option and stock refusals differ by the single word
    // "config", so merging the two messages would fail one of these rows.
    const Refusal refusals[] = {
        {FUTURES_ACCOUNT, 2, 0, P + "Invalid data type for futures or option engine."},
        {OPTION_ACCOUNT, 3, 1, P + "Invalid config: not support the outputQueuePosition in minute or day frequency mode."},
        {STOCK, 4, 1, P + "Invalid config: not support the outputQueuePosition config in minute or day frequency mode."},
    };
    for (const Refusal& r : refusals) {
        BacktestConfig config = makeConfig(r.kind, r.dataType);
        config.outputQueuePosition = r.queue;
        // The engine is built inside the lambda, so the refusal counts whether it is raised by the
        // construction or by getMatchArguments.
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
    // The four numbers are the ratio, simulator data type, matching mode and order-book output
    // that the BOND row of the previous test expects from getMatchArguments.
    DictionarySP dict = make(config)->getMatchConfig(1, 3, 2, 0);
    auto value = [&](const char* key) { return dict->getMember(new String(key)); };
    // The configured depth of 10 comes out as 6, so for this engine the setting is not passed on
    // unchanged.
    EXPECT_EQ(value("depth")->getDouble(), 6);
    EXPECT_EQ(value("latency")->getDouble(), 5);
    EXPECT_EQ(value("outputInterval")->getDouble(), 1000);
    EXPECT_EQ(value("outputRejectDetails")->getDouble(), 1);
    EXPECT_EQ(value("matchingRatio")->getDouble(), 0.3);
    EXPECT_EQ(value("immediateOrderConfirmation")->getDouble(), 1);
    EXPECT_TRUE(value("tradeInLots")->getBool());
    // The exact count catches a key that is added or lost without a check of its own. A new key in
    // getMatchConfig means changing this number, and perhaps the 13 below as well.
    EXPECT_EQ(dict->size(), 16);

    // An unset matchingRatio and the exchange bond market add nothing.
    config.matchingRatio = NULL_DOUBLE;
    config.immediateOrderConfirmation = false;
    config.bondMarket = BondMarket::EXCHANGE;
    // Three settings were changed since the first dictionary, and it holds three keys fewer: 13
    // instead of 16. Absent means that the key is missing, not that it is present with a null
    // value.
    EXPECT_EQ(make(config)->getMatchConfig(1, 3, 2, 0)->size(), 13);
}

TEST_F(Matching, TradeDetailsLayout) {
    auto plain = make(makeConfig(STOCK, 1));
    plain->setTradeDetailTable();
    EXPECT_EQ(krvtest::texts(plain->ledger().tradeDetails()->keys()), tradeDetailLabelCols().names);
    // With outputSeqNum off there is no such column, and -1 says so. Code that writes by this
    // index has to test for it first.
    EXPECT_EQ(plain->orders().seqNumColumn(), -1);
    EXPECT_EQ(plain->ledger().tradeDetailsRow().size(), tradeDetailLabelCols().size());
    // The row buffer holds one vector per column, each already one element long, so a detail row
    // can be filled by position without growing the vectors.
    EXPECT_EQ(plain->ledger().tradeDetailsRow()[0]->size(), 1);

    BacktestConfig config = makeConfig(BOND, 2);
    config.bondMarket = BondMarket::EXCHANGE;
    config.outputOrderInfo = true;
    config.outputSeqNum = true;
    config.outputTradeSeqNum = true;
    config.enableAlgoOrder = true;
    auto full = make(config);
    full->setTradeDetailTable();
    std::vector<std::string> expected = tradeDetailLabelCols().names;
    // The order of these names is the order of the columns in the table. An optional column put
    // anywhere but in its place here shifts those after it, and with them any index worked out
    // from the label count.
    for (const char* name : {"yield", "quoteParty", "orderInfo", "seqNum", "tradeSeqNum", "algoOrderType",
                             "motherOrderId", "timeInForce", "expireTime"})
        expected.push_back(name);
    EXPECT_EQ(krvtest::texts(full->ledger().tradeDetails()->keys()), expected);
    // The index counts from 0: yield sits at the label count, quoteParty at +1, orderInfo at +2
    // and seqNum at +3. The +3 holds only while all three columns before it are switched on.
    EXPECT_EQ(full->orders().seqNumColumn(), static_cast<int>(tradeDetailLabelCols().size()) + 3);

    auto multi = make(makeConfig(MULTI_ASSET, 1));
    multi->setTradeDetailTable();
    // The multi-asset column goes in as the second column and not at the end, so positions taken
    // from the plain layout do not fit this table.
    EXPECT_EQ(multi->ledger().tradeDetails()->getColumnName(1), "assetType");

    config = makeConfig(STOCK, 1);
    config.outputQueuePosition = 1;
    config.enableAlgoOrder = true;
    EXPECT_EQ(krvtest::errorOf([&] { make(config)->setTradeDetailTable(); }),
              "[PLUGIN::BACKTEST] Not support outputQueuePosition and openAlgoOrder are both true yet.");
}

TEST_F(Matching, OrderEventsBecomeFillsOfTheTableLayout) {
    BacktestConfig config = makeConfig(STOCK, 1);
    config.outputQueuePosition = 1;
    config.outputSeqNum = true;
    config.outputOrderInfo = true;
    auto engine = make(config);
    TableSP table = engine->createBacktestBasicTable();
    // With the three outputs above switched on, the table is seven columns wider than
    // tradeDetailCols.
    EXPECT_EQ(table->columns(), static_cast<INDEX>(tradeDetailCols().size() + 7));
    EXPECT_EQ(table->size(), 0);
    // The order-detail columns the fills carry are those of the table.
    EXPECT_EQ(engine->fillColumns().width(), table->columns());

    // A fill keeps values of its own: the event lends its texts for the call only.
    std::string symbol = "000001.XSHE", message = "why";
    MatchingEnginePlugin::OrderEvent event;
    event.orderId = 7;
    event.symbol = symbol;
    event.direction = 2;
    event.orderPrice = std::nan("");
    event.tradePrice = 10.5;
    event.tradeQty = 300;
    event.orderStatus = 1;
    event.message = message;
    // Together with the NaN in orderPrice this covers two kinds of non-finite value. Both have to
    // end as NULL_DOUBLE in the fill.
    event.yield = std::numeric_limits<double>::infinity();
    event.openVolumeAtOrderPrice = 40;
    event.seqNum = 9;
    Fill fill;
    fill.assign(event);
    // The new texts are as long as the old ones, 11 and 3 characters, so they overwrite the same
    // storage. A fill that had kept a view of the event's text would now read the X's and question
    // marks.
    symbol.assign("XXXXXXXXXXX");
    message.assign("???");
    EXPECT_EQ(fill.orderId, 7);
    EXPECT_EQ(fill.symbol, "000001.XSHE");
    EXPECT_EQ(fill.message, "why");
    EXPECT_EQ(toCode(fill.direction), 2);
    EXPECT_EQ(fill.tradePrice, 10.5);
    EXPECT_EQ(fill.tradeQty, 300);
    EXPECT_TRUE(fill.isTrade());
    EXPECT_EQ(fill.openVolumeAtOrderPrice, 40);
    // The event never had this field set, so the fill has to show the null and not 0, which would
    // read as a real volume.
    EXPECT_EQ(fill.openVolumeWithBetterPrice, NULL_LONG);
    EXPECT_EQ(fill.seqNum, 9);
    // A price that is not finite is the null, as the order-detail row holds it.
    EXPECT_EQ(fill.orderPrice, NULL_DOUBLE);
    EXPECT_EQ(fill.yield, NULL_DOUBLE);

    // The router keeps an event until it is delivered.
    EXPECT_FALSE(engine->orders().hasUndelivered());
    engine->orders().onOrderEvent(event);
    EXPECT_TRUE(engine->orders().hasUndelivered());
}

TEST_F(Matching, RealEngineIsStoppedAndADroppedOneDoesNotBlockTeardown) {
    auto& simulator = simulatorPlugin();
    for (bool droppedOutside : {false, true}) {
        auto engine = make(makeConfig(STOCK, 3));
        const std::string name = droppedOutside ? "rec_core_dropped" : "rec_core_kept";
        engine->stockEngines().singleEngine = engine->createMatchEngineHelper(heap, name, "XSHE");
        // This second reference to the handle makes it possible to look the simulator up again
        // after Uninitialize has run.
        ConstantSP handle = engine->stockEngines().singleEngine;
        // Without this check the last expectation would also pass for an engine that had never
        // been registered.
        ASSERT_FALSE(MatchingEnginePlugin::SimulatorManager::findEngine(handle).isNull());
        // Here the simulator is dropped behind the base engine's back, which still holds the
        // handle. Uninitialize then meets an engine that is already gone, and must still return
        // true.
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
    // In the stock rows the argument and the order's direction disagree on purpose. In {STOCK, 3,
    // 1, 2} the argument 3 sells while the direction 1 would give 1, so reading the wrong one of
    // the two fails. The other kinds pass argument 0, which leaves the direction as the only
    // source of the result.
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
        EXPECT_EQ(matchingDirection(kindRules(c.kind, 1), c.argument, static_cast<Direction>(c.direction)), c.written)
            << c.kind << " " << c.argument << " " << c.direction;
    // Addresses are compared, not contents, so a rule has to point at the one column set that its
    // accessor returns. An equal copy would fail.
    EXPECT_EQ(kindRules(STOCK, 3).matchingOrderCols, &matchingOrderCols());
    EXPECT_EQ(kindRules(OPTION_ACCOUNT, 1).matchingOrderCols, &futuresMatchingOrderCols());
    // The column name is a C string, so its text is compared; comparing the pointers would depend
    // on where the literals are stored.
    EXPECT_STREQ(kindRules(OPTION_ACCOUNT, 1).orderTimeColumn, "timestamp");
    EXPECT_EQ(kindRules(BOND, 2).matchingOrderCols, &bondMatchingOrderCols());
    EXPECT_STREQ(kindRules(BOND, 2).orderTimeColumn, "time");
}

}  // namespace
}  // namespace bttest
