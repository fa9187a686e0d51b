// Construction and configuration of the base engine, and the refusals of
// the operations an account kind does not provide.
#include <cmath>
#include <limits>

#include "engine_fixture.h"
#include "results/CreditPositionQueries.h"
#include "results/TradingStatisticsQueries.h"
#include "util/Schema.h"

namespace bttest {
namespace {

// A subclass that overrides nothing and only exposes the inherited constructors. The last two
// tests of the file use it to reach the defaults of the base itself, which an account kind could
// replace with its own behaviour.
class PlainEngine : public BacktestEngine {
public:
    using BacktestEngine::BacktestEngine;
};

using Construction = EngineTest;

// The unit of the window depends on the kind, so code that reads startTime() and endTime() has to
// know which kind it serves. Stock, credit and bond engines hold full timestamps, the other three
// hold bare day numbers.
TEST_F(Construction, WindowPerKind) {
    struct Case {
        Strategy kind;
        long long start;
        long long end;
    };
    // For the timestamp kinds the window opens at midnight of the first date and closes at a time
    // of day on the last one: 15:30 for stock and credit, 20:00 for bonds. Both ends are
    // inclusive, as the window tests of the loops show.
    const Case cases[] = {
        {STOCK, JAN02 * DAY, at(JAN31, 15, 30)},
        {SECURITIES_CREDIT, JAN02 * DAY, at(JAN31, 15, 30)},
        {BOND, JAN02 * DAY, at(JAN31, 20, 0)},
        {FUTURES_ACCOUNT, JAN02, JAN31},
        {OPTION_ACCOUNT, JAN02, JAN31},
        {MULTI_ASSET, JAN02, JAN31},
    };
    for (const Case& c : cases) {
        auto engine = make(makeConfig(c.kind, 1));
        EXPECT_EQ(engine->clock().startTime(), c.start) << c.kind;
        EXPECT_EQ(engine->clock().endTime(), c.end) << c.kind;
    }
}

// The constructor normalises a missing frequency: 0 and -5 both become 1000 and raise
// stockEngineFlag, while 500 stays as it is and leaves the flag down. Once the engine exists, the
// flag is what tells a configured 1000 from a defaulted one.
TEST_F(Construction, FrequencyAccountAndSummarySeeds) {
    for (long long frequency : {0LL, -5LL, 500LL}) {
        BacktestConfig config = makeConfig(STOCK, 1);
        config.frequency = frequency;
        // The benchmark is tied to the 500 pass, so one loop also proves that hasBenchmark follows
        // from a non-empty benchmark name: false, false, then true.
        config.benchmark = frequency == 500 ? "IDX" : "";
        auto engine = make(config);
        EXPECT_EQ(engine->config().frequency, frequency > 0 ? frequency : 1000);
        EXPECT_EQ(engine->config().stockEngineFlag, frequency <= 0);  // no frequency configured
        EXPECT_EQ(engine->ledger().summary().hasBenchmark, frequency == 500);
    }
    auto engine = make(makeConfig(STOCK, 1));
    EXPECT_EQ(engine->accountInfo()->initialCash, 1000000);
    EXPECT_EQ(engine->accountInfo()->cash, 1000000);
    EXPECT_EQ(krvtest::texts(engine->ledger().summary().netValues), (std::vector<std::string>{"1"}));
    EXPECT_EQ(krvtest::texts(engine->ledger().summary().benchmarkNetValues), (std::vector<std::string>{"1"}));
    // Before any quotation the start price is the null value, not 0. Comparing with EXPECT_EQ
    // works because that null is an ordinary number; a NaN would never compare equal, not even to
    // itself.
    EXPECT_EQ(engine->ledger().summary().benchmarkStartPrice, NULL_DOUBLE);
    // The three function handles have to be resolved by the constructor already, since nothing
    // else has run on this engine yet.
    for (const FunctionDefSP& function : {engine->callbacks().functions().appendMsg, engine->callbacks().functions().dropStreamEngine,
                                          engine->callbacks().functions().createReactiveStateEngine})
        EXPECT_FALSE(function.isNull());
}

TEST_F(Construction, ContextKeysAndTheEngineId) {
    auto engine = make(makeConfig(STOCK, 1));
    EXPECT_EQ(krvtest::texts(engine->callbacks().contextDict()->keys()).size(), 4u);
    EXPECT_EQ(engine->callbacks().contextDict()->getMember(new String("tradeDate"))->getType(), DT_DATE);
    // The trade date is seeded with the first day of the window, whereas both time keys start at 0
    // until the loops write real timestamps into them.
    EXPECT_EQ(engine->callbacks().contextDict()->getMember(new String("tradeDate"))->getInt(), JAN02);
    for (const char* key : {"tradeTime", "barTime"}) {
        ConstantSP value = engine->callbacks().contextDict()->getMember(new String(key));
        EXPECT_EQ(value->getType(), DT_TIMESTAMP);
        EXPECT_EQ(value->getLong(), 0);
    }
    // The id arrives after construction, so setId has to write through to the dictionary that the
    // callbacks already hold.
    engine->setId(42);
    EXPECT_EQ(engine->callbacks().contextDict()->getMember(new String("engine"))->getLong(), 42);

    // createBacktester: the configured context first, the four keys on top.
    BacktestConfig config = makeConfig(STOCK, 1);
    config.createdByBacktester = true;
    config.context = Util::createDictionary(DT_STRING, nullptr, DT_ANY, nullptr);
    config.context->set(new String("mine"), new Int(7));
    // This key collides with one of the engine's own on purpose. The merged dictionary therefore
    // has 5 entries, "mine" plus the four engine keys, and not 6, and the engine's JAN02 replaces
    // the 1.
    config.context->set(new String("tradeDate"), new Int(1));
    auto withContext = make(config);
    EXPECT_EQ(withContext->callbacks().contextDict()->size(), 5);
    EXPECT_EQ(withContext->callbacks().contextDict()->getMember(new String("mine"))->getInt(), 7);
    EXPECT_EQ(withContext->callbacks().contextDict()->getMember(new String("tradeDate"))->getInt(), JAN02);
    // The user's dictionary itself is not written.
    EXPECT_EQ(config.context->getMember(new String("tradeDate"))->getInt(), 1);
}

// Validation belongs to initBacktest: make(config) runs outside errorOf, so a constructor that
// threw on one of these configurations would fail the test. Error texts are compared whole, which
// also fixes which check answers when several could.
TEST_F(Construction, InitBacktestChecks) {
    struct Case {
        Strategy kind;
        int dataType;
        // The values are generic constants so that a case can supply the wrong type, such as an
        // INT where a BOOL scalar is required.
        std::vector<std::pair<std::string, ConstantSP>> keys;
        std::string error;  // empty: accepted
    };
    auto b = [](bool v) { return ConstantSP(new Bool(v)); };
    auto s = [](const char* v) { return ConstantSP(new String(v)); };
    auto i = [](int v) { return ConstantSP(new Int(v)); };
    const std::string P = "[PLUGIN::BACKTEST] ";
    // The snapshot keys only work as a pair: callbackForSnapshot 1 without a frequency is refused,
    // and so is a frequency of 60000 without the callback. Values outside 0 to 2 fail on both
    // sides, as -1 and 3 show. The types differ in strictness: frequency may be a LONG, but
    // callbackForSnapshot has to be an INT, so a LONG 1 is refused. Indicator optimisation needs
    // backtest mode and a data type other than 0.
    const Case cases[] = {
        {STOCK, 1, {{"isBacktestMode", i(1)}}, P + "Invalid config: isBacktestMode should be a bool scalar."},
        {STOCK, 1, {{"isBacktestMode", b(false)}, {"dataRetentionWindow", s("ALL")}},
         P + "Invalid config: can't set backtestModeWindow config if isBacktestMode is false."},
        {STOCK, 1, {{"dataRetentionWindow", i(3)}}, P + "Invalid config: backtestModeWindow should be a string scalar."},
        {STOCK, 1, {{"enableIndicatorOptimize", i(1)}},
         P + "Invalid config: enableIndicatorOptimize should be a bool scalar."},
        {STOCK, 0, {{"enableIndicatorOptimize", b(true)}}, P + "Can't enable indicator optimize in data type 0."},
        {STOCK, 1, {{"enableIndicatorOptimize", b(true)}, {"isBacktestMode", b(false)}},
         P + "Can't enable indicator optimize when isBacktestMode is false."},
        {STOCK, 1, {{"callbackForSnapshot", i(1)}}, P + "Must set frequency when callbackForSnapshot is not zero."},
        {STOCK, 1, {{"callbackForSnapshot", i(3)}, {"frequency", i(60000)}},
         P + "Invalid callbackForSnapshot value, should be 0, 1, 2."},
        {STOCK, 1, {{"callbackForSnapshot", i(-1)}, {"frequency", i(60000)}},
         P + "Invalid callbackForSnapshot value, should be 0, 1, 2."},
        {BOND, 2, {{"callbackForSnapshot", i(1)}, {"frequency", i(60000)}},
         P + "Bond and margin backtest don't support callbackForSnapshot value 1 and 2 yet."},
        {STOCK, 1, {{"frequency", i(60000)}}, P + "Can not set frequency when callbackForSnapshot is zero."},
        {STOCK, 1, {{"frequency", s("1")}}, P + "Invalid config: frequency must be a INTEGRAL scalar."},
        {STOCK, 2, {{"callbackForSnapshot", ConstantSP(new Long(1))}, {"frequency", i(60000)}},
         P + "Invalid config: callbackForSnapshot should be a int scalar."},
        // Bar data ignores both snapshot keys.
        {STOCK, 3, {{"callbackForSnapshot", i(3)}, {"frequency", s("x")}}, ""},
        {STOCK, 1, {{"callbackForSnapshot", i(2)}, {"frequency", ConstantSP(new Long(60000))}}, ""},
    };
    for (const Case& c : cases) {
        BacktestConfig config = makeConfig(c.kind, c.dataType);
        // The keys go into the raw dictionary inside the configuration, not into the fields of the
        // struct, because the dictionary is what these checks read.
        for (const auto& key : c.keys) config.config->set(new String(key.first), key.second);
        auto engine = make(config);
        SCOPED_TRACE(c.error);
        if (c.error.empty())
            EXPECT_NO_THROW(engine->initBacktest());
        else
            EXPECT_EQ(krvtest::errorOf([&] { engine->initBacktest(); }), c.error);
    }
    // This refusal depends on bondMarket, for which the case table has no field, so it is checked
    // by itself.
    BacktestConfig bond = makeConfig(BOND, 2);
    bond.bondMarket = BondMarket::EXCHANGE;
    bond.config->set(new String("enableIndicatorOptimize"), new Bool(true));
    EXPECT_EQ(krvtest::errorOf([&] { make(bond)->initBacktest(); }),
              P + "Can't enable indicator optimize in cffex bond backtest.");
}

TEST_F(Construction, InitBacktestSettings) {
    BacktestConfig config = makeConfig(STOCK, 1);
    // Mode 3 does not survive initialisation as a number: afterwards matchingMode reads 1 and only
    // isMatchingModeThree() still tells the difference. Code that compares matchingMode with 3
    // after initBacktest would never match.
    config.matchingMode = 3;
    config.config->set(new String("dataRetentionWindow"), new String("ALL"));
    config.config->set(new String("callbackForSnapshot"), new Int(1));
    config.config->set(new String("frequency"), new Int(60000));
    auto engine = make(config);
    engine->initBacktest();
    EXPECT_TRUE(engine->isMatchingModeThree());
    EXPECT_EQ(engine->config().matchingMode, 1);
    // The retention window is stored as text: "ALL" turns into the largest INT, 2147483647, and
    // "None" below turns into "0".
    EXPECT_EQ(engine->indicatorInfo().windowSize, "2147483647");
    // The two snapshot keys end up in the cursor's snapshotMode. The loop tests set those same
    // fields directly instead of going through initBacktest.
    EXPECT_EQ(engine->cursor().snapshotMode().callbackForSnapshot, 1);
    EXPECT_EQ(engine->cursor().snapshotMode().frequency, 60000);
    EXPECT_TRUE(engine->isBacktestMode());

    config = makeConfig(STOCK, 1);
    config.config->set(new String("dataRetentionWindow"), new String("None"));
    auto none = make(config);
    none->initBacktest();
    EXPECT_EQ(none->indicatorInfo().windowSize, "0");

    // The configuration is built anew so that the retention key of the previous scenario does not
    // carry over. Mode 3 and outputQueuePosition 1 exclude each other, and the refusal also comes
    // from initBacktest.
    config = makeConfig(STOCK, 1);
    config.matchingMode = 3;
    config.outputQueuePosition = 1;
    EXPECT_EQ(krvtest::errorOf([&] { make(config)->initBacktest(); }),
              "[PLUGIN::BACKTEST] Invalid config: config outputQueuePosition can't be true when matching mode is 3.");
}

// Columns are picked by name and returned in the order requested, whatever their order in the
// table; a column nobody asked for, here size, is simply left out.
TEST_F(Construction, SortSecurityReferenceColumns) {
    auto engine = make(makeConfig(FUTURES_ACCOUNT, 1));
    TableSP table = Util::createTable({"price", "symbol", "size"},
                                      {krvtest::doubles({1.5}), krvtest::strings({"F"}, DT_SYMBOL), krvtest::ints({3})});
    // The symbol column is a SYMBOL while STRING is requested, and that is accepted. Numbers get
    // no such leeway: the INT column size requested as DOUBLE is refused below.
    std::vector<ConstantSP> columns = engine->sortSecuRefTb(table, {"symbol", "price"}, {DT_STRING, DT_DOUBLE});
    ASSERT_EQ(columns.size(), 2u);
    // The pointers are compared, not the values: the result shares the table's own columns, so a
    // write to a returned column would also change the table.
    EXPECT_EQ(columns[0].get(), table->getColumn(1).get());
    EXPECT_EQ(columns[1].get(), table->getColumn(0).get());
    EXPECT_EQ(krvtest::errorOf([&] { engine->sortSecuRefTb(table, {"size"}, {DT_DOUBLE}); }),
              "[PLUGIN::BACKTEST] Invalid security info: invalid type of column size, should be DOUBLE type.");
    EXPECT_EQ(krvtest::errorOf([&] { engine->sortSecuRefTb(table, {"missing"}, {DT_DOUBLE}); }),
              "[PLUGIN::BACKTEST] Invalid security info: can't get column missing.");
}

TEST_F(Construction, DummyTablesPerKind) {
    struct Case {
        Strategy kind;
        int dataType;
        const NameTypeList& orders;
        const NameTypeList& quotes;
    };
    // The kind selects the order columns and, together with the data type, the quotation columns.
    // Credit shares the stock lists and options share the futures lists, so a change to one list
    // reaches both kinds.
    const Case cases[] = {
        {STOCK, 1, stockUserOrderCols(), stockSnapshotCols()},
        {STOCK, 2, stockUserOrderCols(), stockSnapshotTradeCols()},
        {SECURITIES_CREDIT, 4, stockUserOrderCols(), stockBarCols()},
        {STOCK, 5, stockUserOrderCols(), stockTickCols()},
        {FUTURES_ACCOUNT, 1, futuresUserOrderCols(), futuresSnapshotCols()},
        {OPTION_ACCOUNT, 3, futuresUserOrderCols(), futuresBarCols()},
        {BOND, 2, bondUserOrderCols(), bondMDSnapshotCols()},
    };
    for (const Case& c : cases) {
        auto engine = make(makeConfig(c.kind, c.dataType));
        EXPECT_EQ(krvtest::texts(engine->getDummyUserOrderTable()->keys()), c.orders.names) << c.kind;
        EXPECT_EQ(krvtest::texts(engine->getDummyQuotationTable()->keys()), c.quotes.names) << c.kind;
    }
    // Kind and data type do not settle the layout for bonds: with data type 2 the exchange market
    // gets another column list, whose last column has type ANY.
    BacktestConfig exchangeBond = makeConfig(BOND, 2);
    exchangeBond.bondMarket = BondMarket::EXCHANGE;
    TableSP parties = make(exchangeBond)->getDummyQuotationTable();
    EXPECT_EQ(krvtest::texts(parties->keys()), bondMDSnapshotPartyCols().names);
    EXPECT_EQ(parties->getColumnType(parties->columns() - 1), DT_ANY);
    EXPECT_EQ(krvtest::errorOf([&] { make(makeConfig(MULTI_ASSET, 1))->getDummyUserOrderTable(); }),
              "[PLUGIN::BACKTEST] Invalid strategy group in getDummyUserOrderTable.");
}

TEST_F(Construction, SetStockDividendOnlyForStockAndMargin) {
    auto engine = make(makeConfig(FUTURES_ACCOUNT, 1));
    // The table passed is a null handle, yet the error speaks of the kind, so the kind is checked
    // before the table is examined.
    EXPECT_EQ(krvtest::errorOf([&] { engine->setStockDividend(TableSP()); }),
              "[PLUGIN::BACKTEST] only support setStockDividend interface in stock and margin.");
}

TEST_F(Construction, AnEngineWithoutCapabilitiesRefusesThroughTheBaseWithTheirNames) {
    PlainEngine engine(heap, "plain", makeConfig(STOCK, 1));
    // An engine without capabilities still returns a valid object whose members are null, so
    // callers test the members and not the object.
    const EngineCapabilities& none = engine.capabilities();
    EXPECT_EQ(none.quotationFeed, nullptr);
    EXPECT_EQ(none.tradingDays, nullptr);
    EXPECT_EQ(none.account, nullptr);
    // Settlement and the end marker share one text because both arrive at the base
    // handleAfterTrade, which refuses under its own name and not under the name of the operation
    // called.
    const std::string text = "[PLUGIN::BACKTEST] Not implement function handleAfterTrade in current strategy.";
    engine.setBacktestMode(false);
    EXPECT_EQ(krvtest::errorOf([&] { engine.triggerDailySettlement(heap); }), text);
    EXPECT_EQ(krvtest::errorOf([&] { engine.appendEndMarker(heap); }), text);
    EXPECT_EQ(krvtest::errorOf([&] { engine.handleUntriggeredQuotation(heap, TableSP(), 0, 0, 0, false, false); }),
              "[PLUGIN::BACKTEST] Not implement function clearDataSource in current strategy.");
    // Operations of one kind are faces the engine has or has not (the manager
    // refuses for an engine without one, with the same text).
    BacktestEngine& base = engine;
    // The cast asks for the real type of the object. PlainEngine derives from neither query
    // interface, so both casts give null, and that null is the way to find out whether an engine
    // offers the operation.
    EXPECT_EQ(dynamic_cast<TradingStatisticsQueries*>(&base), nullptr);
    EXPECT_EQ(dynamic_cast<CreditPositionQueries*>(&base), nullptr);
}

TEST_F(Construction, BaseDefaultsThatDoWork) {
    PlainEngine engine(heap, "plain", makeConfig(STOCK, 1));
    engine.updateAccountDate(JAN31);
    engine.updateAccountLastMsgTime(5);
    EXPECT_EQ(engine.clock().tradeDate(), JAN31);
    EXPECT_EQ(engine.clock().lastMsgTime(), 5);
    // Both accessors hand out the same dictionary, not copies, so a change made through one is
    // visible through the other.
    EXPECT_EQ(engine.getContextDict().get(), engine.callbacks().contextDict().get());
    EXPECT_EQ(engine.getDailyTotalPortfolios(heap, "x").get(), engine.ledger().portfolios().dailyTable.get());

    // Available cash, and the DOUBLE null instead of an infinite amount.
    engine.accountInfo()->cash = 100;
    engine.accountInfo()->optionMargin = 10;
    engine.accountInfo()->futuresPnl = 5;
    engine.accountInfo()->futuresMargin = 20;
    // Available cash is cash minus option margin plus futures profit minus futures margin: 100 -
    // 10 + 5 - 20 = 75.
    EXPECT_EQ(engine.getEnableCash()->getDouble(), 75);
    engine.accountInfo()->cash = std::numeric_limits<double>::max();
    // Two addends at the largest double overflow the sum to infinity. The margins of 10 and 20 are
    // still set, but they are far too small to bring it back into range.
    engine.accountInfo()->futuresPnl = std::numeric_limits<double>::max();
    EXPECT_TRUE(engine.getEnableCash()->isNull());

    // The tail is filled once.
    TableSP first = Util::createTable({"a"}, {krvtest::ints({1})});
    TableSP second = Util::createTable({"b"}, {krvtest::ints({2, 3})});
    engine.initQuotationTail(engine.cursor().tail(), first);
    // The second call differs in column name and in row count, so either check below would notice
    // an overwrite. secondIndicator has 1 entry, matching the single row of the first table and
    // not the two rows of this one.
    engine.initQuotationTail(engine.cursor().tail(), second);
    EXPECT_EQ(krvtest::texts(engine.cursor().tail().quotation->keys()), (std::vector<std::string>{"a"}));
    EXPECT_EQ(engine.cursor().tail().secondIndicator->size(), 1);
}

}  // namespace
}  // namespace bttest
