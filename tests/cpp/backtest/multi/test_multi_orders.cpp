// Order tuples: the check and fill, routing to an account, option exercise
// into futures (and its refusal without a futures account), and the
// forwarding of the run loop's steps to the accounts in kind order.
#include "backtest/multi/multi_fixture.h"

#include "krv/temporal.h"

namespace multitest {
namespace {

ConstantSP null(DATA_TYPE type) { return Util::createNullConstant(type); }

// A full 12-field tuple; `nulls` lists the indices left null.
ConstantSP tuple(const std::string& symbol, ConstantSP direction = new Int(1), std::vector<int> nulls = {}) {
    // The positions matter, because the tests null fields by index: 1 is the symbol source, 2 the
    // timestamp, 3 the order type and 8 the direction.
    std::vector<ConstantSP> fields{new String(symbol), new String("XSHG"), new Timestamp(1000), new Int(5),
                                   new Double(10.5), new Double(1), new Double(2), new Int(100),
                                   direction, new Double(0.1), new Int(1), new Timestamp(2000)};
    // A nulled field takes the type its position should have, so a refusal is about the missing
    // value and not about a wrong type.
    const std::vector<DATA_TYPE> types = multiOrderTupleTypes();
    for (int i : nulls) fields[i] = null(types[i]);
    VectorSP v = Util::createVector(DT_ANY, 0, 12);
    for (const ConstantSP& f : fields) v->append(f);
    return v;
}

// Three accounts with separate cash, F1 being a futures symbol and O1 an option. Tests that need
// an account to be absent build a second engine under another name.
class MultiOrders : public MultiFixture {
protected:
    void SetUp() override {
        // The base set-up has to run first, as make() relies on the fixture it prepares.
        MultiFixture::SetUp();
        engine = make(config({{"stock", amount(1e6)}, {"futures", amount(1e6)}, {"option", amount(1e6)}}),
                      combinedReference({"F1", "O1"}, {1, 2}));
    }
    std::unique_ptr<MultiAssetBacktestEngine> engine;
};

// The account argument is looked at first, then the symbol's kind in the reference, then stock as
// the fallback: O1 with "futures" gives 2, and the unknown ZZ gives 0. Which fields may be null
// depends on the kind found.
TEST_F(MultiOrders, FillOrderParamTable) {
    struct Case {
        const char* title;
        std::string symbol;
        std::string account;
        ConstantSP direction;
        std::vector<int> nulls;
        std::string result;  // a kind number, or the refusal
    };
    // An exercise needs both an option account and a direction of type INT with value 5. The INT
    // row passes with fields 3, 4 and 7 null, while a LONG 5 is refused for field 3 alone. The row
    // with nulls {3, 2} reports the timestamp, so fields are checked by index and not in the order
    // listed.
    const std::vector<Case> cases{
        {"stock defaults the optional fields", "A", "", new Int(1), {1, 5, 6, 9, 10, 11}, "0"},
        {"futures needs symbolSource", "F1", "", new Int(1), {1},
         "[PLUGIN::BACKTEST] Can't ignore param symbolSource in futures or option account."},
        {"lower index named first", "A", "stock", new Int(1), {3, 2},
         "[PLUGIN::BACKTEST] Can't ignore param timestamp in stock account."},
        {"INT 5 on an option is an exercise", "O1", "", new Int(5), {3, 4, 7}, "3"},
        {"exercise needs a timestamp", "O1", "", new Int(5), {2},
         "[PLUGIN::BACKTEST] Can't ignore param timestamp in exercise option in option account ."},
        {"LONG 5 is an ordinary option order", "O1", "", new Long(5), {3},
         "[PLUGIN::BACKTEST] Can't ignore param orderType in futures or option account."},
        {"account wins over the symbol", "O1", "futures", new Int(1), {}, "2"},
        {"unknown symbol goes to stock", "ZZ", "", new Int(1), {}, "0"},
        {"plural account", "A", "options", new Int(1), {}, "3"},
        {"bad account", "A", "bond", new Int(1), {}, "[PLUGIN::BACKTEST] Invalid account string bond."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        // A new tuple for each row, because fillOrderParam writes defaults into the one it is
        // given.
        ConstantSP order = tuple(c.symbol, c.direction, c.nulls);
        std::string result;
        const std::string error =
            krvtest::errorOf([&] { result = std::to_string(engine->fillOrderParam(order, c.account)); });
        // The result is still empty after a throw, so the error text is compared instead.
        EXPECT_EQ(error == "<no error>" ? result : error, c.result);
    }
    // The tuple is completed in place with the types' defaults.
    ConstantSP order = tuple("A", new Int(1), {1, 5, 10, 11});
    engine->fillOrderParam(order, "");
    EXPECT_EQ(order->get(1)->getString(), "");
    EXPECT_EQ(order->get(5)->getDouble(), 0.0);
    EXPECT_EQ(order->get(10)->getInt(), 0);
    // The last field has no default value: it stays null but keeps its timestamp type.
    EXPECT_TRUE(order->get(11)->isNull());
    EXPECT_EQ(order->get(11)->getType(), DT_TIMESTAMP);
    ConstantSP exercise = tuple("O1", new Int(5), {4, 7});
    engine->fillOrderParam(exercise, "");
    EXPECT_EQ(exercise->get(4)->getDouble(), 0.0);
    EXPECT_EQ(exercise->get(7)->getType(), DT_INT);  // not LONG
    EXPECT_EQ(exercise->get(7)->getInt(), 0);
}

TEST_F(MultiOrders, TupleShapeRefusals) {
    // Room for 12 fields but only 11 filled, so it is the size that is refused and not the
    // capacity.
    VectorSP eleven = Util::createVector(DT_ANY, 0, 12);
    for (int i = 0; i < 11; ++i) eleven->append(tuple("A")->get(i));
    VectorSP thirteen = tuple("A")->getValue().staticCast<Vector>();
    thirteen->append(new Int(1));
    ConstantSP symbol = tuple("A");
    // The text is still "A", but the value comes out of a SYMBOL vector, so the refusal concerns
    // the kind of value and not its content.
    symbol->set(0, ConstantSP(krvtest::strings({"A"}, DT_SYMBOL))->get(0));
    const std::vector<std::pair<ConstantSP, std::string>> cases{
        {eleven, "[PLUGIN::BACKTEST] Invalid num of order tuple."},
        {thirteen, "[PLUGIN::BACKTEST] Invalid num of order tuple."},
        {symbol, "[PLUGIN::BACKTEST] Symbol field shoule be a string scalar."},
        {Util::createTable({"a"}, {DT_INT}, 0, 0),
         "[PLUGIN::BACKTEST] Only support tuple data form to submit order in multi backtest."},
    };
    for (const auto& c : cases) EXPECT_EQ(krvtest::errorOf([&] { engine->fillOrderParam(c.first, ""); }), c.second);
    // The tuple itself is good here; the order type 1 is what is refused.
    EXPECT_EQ(krvtest::errorOf([&] { engine->submitUserOrder(heap, "", tuple("A"), 1, ""); }),
              "[PLUGIN::BACKTEST] Algorithm order type only support 0 in multi backtest.");
}

// ZZ is not in the reference. With a stock account it would go there, but this engine has only
// futures, so the order can't be placed without an account argument.
TEST_F(MultiOrders, NoStockAccountNeedsAKnownSymbol) {
    auto derivatives = make(config({{"futures", amount(1e6)}}), combinedReference({"F1"}, {1}), "d");
    EXPECT_EQ(krvtest::errorOf([&] { derivatives->fillOrderParam(tuple("ZZ"), ""); }),
              "[PLUGIN::BACKTEST] Can't get assetType from security reference data and there's no stock asset, "
              "please specify the assetType argument.");
}

TEST_F(MultiOrders, OrdersReachTheirAccountAndExercisesBecomeFuturesTrades) {
    // Building the engine in SetUp may already have logged steps, and the comparison below is of
    // the whole log.
    world().log.clear();
    engine->submitUserOrder(heap, "", tuple("A"), 0, "");
    engine->submitUserOrder(heap, "", tuple("F1"), 0, "");
    // Futures trades that the option account asks for when it takes an order. They are set after
    // the two plain orders, so that these run without them. The request 0/0 must give no trade,
    // which is why three requests leave two exercise lines.
    world().orderRequests = {{"O1", 2, 0, "F1", ""}, {"O1", 0, 0, "F1", ""}, {"O1", 0, 3, "F1", ""}};
    engine->submitUserOrder(heap, "", tuple("O1", new Int(5), {3, 4, 7}), 0, "");
    // Each order is followed by a cash update of its account. The exercise goes to the option
    // account first, then its trades go to futures, with a single futures cash update after both
    // of them.
    EXPECT_EQ(world().log, (std::vector<std::string>{"stock:order A", "stock:updateCash", "futures:order F1",
                                                     "futures:updateCash", "option:order O1", "option:updateCash",
                                                     "futures:exercise F1 2/0", "futures:exercise F1 0/3",
                                                     "futures:updateCash"}));
}

// The need for a futures account is checked before the order is passed on. Otherwise the option
// account would have taken the exercise with nowhere to book the futures side.
TEST_F(MultiOrders, ExerciseWithoutFuturesAccountIsRefusedBeforeTheOptionAccount) {
    auto optionOnly = make(config({{"stock", amount(1e6)}, {"option", amount(1e6)}}),
                           combinedReference({"O1"}, {2}), "o");
    world().log.clear();
    world().orderRequests = {{"O1", 2, 0, "F1", ""}};
    EXPECT_EQ(krvtest::errorOf([&] {
                  optionOnly->submitUserOrder(heap, "", tuple("O1", new Int(5), {3, 4, 7}), 0, "");
              }),
              "[PLUGIN::BACKTEST] submitOrder: the engine of strategy futures doesn't exist.");
    EXPECT_TRUE(world().log.empty());  // the option account never saw it
    // An option whose exercise makes no futures position goes through.
    world().optionUnderlyingIsFutures = false;
    world().orderRequests.clear();
    optionOnly->submitUserOrder(heap, "", tuple("O1", new Int(5), {3, 4, 7}), 0, "");
    EXPECT_EQ(world().log, (std::vector<std::string>{"option:order O1", "option:updateCash"}));
}

// The check comes before any account's day end, so a refusal leaves no account half closed and
// writes no daily row.
TEST_F(MultiOrders, DayEndWithExpiringFuturesOptionsAndNoFuturesAccountChangesNothing) {
    auto optionOnly = make(config({{"stock", amount(1e6)}, {"option", amount(1e6)}}),
                           combinedReference({"O1"}, {2}), "o");
    world().log.clear();
    world().optionExpiresToday = true;
    world().dayEndRequests = {{"O1", 1, 0, "F1", ""}};
    EXPECT_EQ(krvtest::errorOf([&] { optionOnly->handleAfterTrade(heap, false); }),
              "[PLUGIN::BACKTEST] submitOrder: the engine of strategy futures doesn't exist.");
    EXPECT_TRUE(world().log.empty());
    EXPECT_EQ(optionOnly->ledger().portfolios().dailyTable->size(), 0);
}

TEST_F(MultiOrders, DayEndRunsTheAccountsInOrderAndExercisesAfterTheFuturesDayEnd) {
    world().log.clear();
    world().dayEndRequests = {{"O1", 1, 0, "F1", ""}};
    engine->handleAfterTrade(heap, false);
    // The day ends in two passes over the accounts. The exercise falls between them: after the
    // futures account's own day end, but before any account settles, so the settlement comes after
    // the new futures trade.
    const std::vector<std::string> expected{"stock:afterTrade", "futures:afterTrade", "option:afterTrade",
                                            "futures:exercise F1 1/0", "stock:settle 0", "futures:settle 0",
                                            "option:settle 0"};
    EXPECT_EQ(world().log, expected);
    EXPECT_EQ(engine->ledger().portfolios().dailyTable->size(), 1);
    // After a requested settlement only forced calls settle.
    engine->config().dailySettlementTriggered = true;
    world().log.clear();
    engine->handleAfterTrade(heap, false);
    EXPECT_TRUE(world().log.empty());
}

// Each step gets its own number, so a log line can be tied to the call that made it. Dates and
// times go to all three accounts, the bottom position and dividends to stock, the reference
// refresh to futures, the adjustment to option and the margin step to both contract accounts.
TEST_F(MultiOrders, StepsReachTheAccountsInKindOrder) {
    world().log.clear();
    engine->updateAllDates(7);
    engine->updateAccountDate(8);
    engine->updateAccountLastMsgTime(9);
    engine->initBottomPosition(heap);
    engine->capabilities().stockDividends->handleStockDiviend(10);
    engine->updateAllDatesSecurityReferenceData(11);
    engine->adjustOptionSecrRef(12);
    engine->computeMaxMarginRatioOnFrequency(13);
    EXPECT_EQ(world().log,
              (std::vector<std::string>{"stock:updateAllDates 7", "futures:updateAllDates 7", "option:updateAllDates 7",
                                        "stock:date 8", "futures:date 8", "option:date 8", "stock:time 9",
                                        "futures:time 9", "option:time 9", "stock:initBottomPosition",
                                        "stock:dividend 10", "futures:refreshRef 11", "option:adjust 12",
                                        "futures:margin 13", "option:margin 13"}));

    // Futures and option only: the stock steps do nothing; shared cash keeps
    // the margin step to itself.
    auto derivatives = make(config({{"futures,option", amount(1e6)}}), combinedReference({"F1", "O1"}, {1, 2}), "d");
    world().log.clear();
    derivatives->initBottomPosition(heap);
    derivatives->capabilities().stockDividends->handleStockDiviend(1);
    derivatives->computeMaxMarginRatioOnFrequency(60000);
    EXPECT_TRUE(world().log.empty());
}

// Equity is still the initial cash, 1e6 / 1e6, even though two accounts share it; counting the
// cash once per account would give 2.
TEST_F(MultiOrders, NetValueOfAnUntouchedEngineIsOne) {
    EXPECT_DOUBLE_EQ(
        make(config({{"stock,futures", amount(1e6)}}), combinedReference({"F1"}, {1}), "n")->computeNetValue(), 1.0);
}

}  // namespace
}  // namespace multitest
