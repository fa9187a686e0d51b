// The capabilities each account kind reports beyond the base engine, over
// the engines its factory makes, and the refusal a user meets through the
// manager for an operation the engine's kind lacks.
#include <set>

#include "backtest/derivatives/deriv_fixture.h"
#include "backtest/margin/margin_fixture.h"
#include "core/BondPositionUpdates.h"
#include "core/CreditInterest.h"
#include "core/DailyReferenceData.h"
#include "core/DerivativeMargin.h"
#include "core/JitCapabilities.h"
#include "core/MultiAssetAccount.h"
#include "core/OptionContractAdjustment.h"
#include "core/PositionSetting.h"
#include "core/ReferenceDataUpdates.h"
#include "core/StockDividends.h"
#include "core/TradingDays.h"
#include "factory/KindFactory.h"
#include "feed/QuotationFeed.h"
#include "feed/QuotationTables.h"
#include "feed/TickQuotations.h"
#include "indicators/IndicatorSubscriptions.h"
#include "orders/AlgoSubOrders.h"
#include "orders/OpenOrdersQuery.h"
#include "orders/TradeFees.h"
#include "orders/UserOrders.h"
#include "results/PositionQuery.h"
#include "results/RealTimeOutputs.h"
#include "results/ReturnSummaryQuery.h"
#include "results/TodayPnlQuery.h"

namespace captest {
namespace {

using namespace krv;
using namespace krv::BacktestPlugin;

using Names = std::set<std::string>;

// The names of the capabilities the table holds.
Names reported(const EngineCapabilities& c) {
    // Pairs each capability pointer with its name; a null pointer means the engine does not offer
    // it. The pointers have different types, so they are held as const void*, which is enough for
    // a null check. A capability not listed here would go unnoticed by the tests.
    const std::pair<const char*, const void*> all[] = {
        {"creditInterest", c.creditInterest},
        {"derivativeMargin", c.derivativeMargin},
        {"contractMultiplier", c.contractMultiplier},
        {"optionAdjustment", c.optionAdjustment},
        {"jitPosition", c.jitPosition},
        {"jitSnapshot", c.jitSnapshot},
        {"jitBarInSnapshot", c.jitBarInSnapshot},
        {"algoSubOrders", c.algoSubOrders},
        {"stockDividends", c.stockDividends},
        {"tickQuotations", c.tickQuotations},
        {"realTimeOutputs", c.realTimeOutputs},
        {"referenceUpdates", c.referenceUpdates},
        {"bondPositionUpdates", c.bondPositionUpdates},
        {"multiAssetAccount", c.multiAssetAccount},
        {"todayPnl", c.todayPnl},
        {"userOrders", c.userOrders},
        {"positionQuery", c.positionQuery},
        {"positionSetting", c.positionSetting},
        {"dailyReference", c.dailyReference},
        {"returnSummary", c.returnSummary},
        {"openOrders", c.openOrders},
        {"quotationTables", c.quotationTables},
        {"quotationFeed", c.quotationFeed},
        {"tradingDays", c.tradingDays},
        {"indicatorSubscriptions", c.indicatorSubscriptions},
    };
    Names out;
    for (const auto& entry : all)
        if (entry.second != nullptr) out.insert(entry.first);
    return out;
}

// The first set is taken by value, so the shared constants stay unchanged.
Names unite(Names a, const Names& b) {
    a.insert(b.begin(), b.end());
    return a;
}

// What every kind run by the base loops on one account of its own has.
const Names SINGLE_ACCOUNT{"realTimeOutputs", "userOrders",    "returnSummary", "openOrders",
                           "quotationTables", "quotationFeed", "tradingDays",   "indicatorSubscriptions"};
// Must stay below SINGLE_ACCOUNT, since constants in one source file are initialised from top to
// bottom. It holds 8 + 7 = 15 names.
const Names DERIVATIVES =
    unite(SINGLE_ACCOUNT, {"derivativeMargin", "contractMultiplier", "jitPosition", "multiAssetAccount",
                           "positionQuery", "positionSetting", "dailyReference"});

// Builds the smallest configuration used for each strategy group. The groups differ in two ways:
// whether a matching mode is set, and whether cash is one number or a dictionary with one amount
// per account.
DictionarySP configOf(const std::string& group, int dataType) {
    // The credit account takes its whole configuration from the margin fixture, so none of the
    // settings below apply to it.
    if (group == "securityCreditAccount") return margintest::marginConfig(dataType);
    DictionarySP dict = Util::createDictionary(DT_STRING, nullptr, DT_ANY, nullptr);
    dict->set(new String("startDate"), new Date(margintest::WED));
    dict->set(new String("endDate"), new Date(margintest::NEXT_TUE));
    dict->set(new String("strategyGroup"), new String(group));
    dict->set(new String("dataType"), new Int(dataType));
    // Left out for the two groups that hold several accounts, which are also the ones that get a
    // cash dictionary below.
    if (group != "cryptocurrency" && group != "multiAsset") dict->set(new String("matchingMode"), new Int(3));
    if (group == "multiAsset" || group == "cryptocurrency") {
        // Three accounts with 1e6 each. The first is named "stock" for multiAsset and "spot" for
        // cryptocurrency.
        DictionarySP cash = Util::createDictionary(DT_STRING, nullptr, DT_DOUBLE, nullptr);
        const std::vector<std::string> accounts =
            group == "multiAsset" ? std::vector<std::string>{"stock", "futures", "option"}
                                  : std::vector<std::string>{"spot", "futures", "option"};
        for (const std::string& account : accounts) cash->set(new String(account), new Double(1e6));
        dict->set(new String("cash"), cash);
    } else {
        dict->set(new String("cash"), new Double(1e6));
    }
    // The table has no rows, but its columns are typed, so the engine gets the right structure
    // without any rates.
    if (group == "cryptocurrency")
        dict->set(new String("fundingRate"),
                  Util::createTable({"symbol", "settlementTime", "lastFundingRate"},
                                    {krvtest::strings({}, DT_SYMBOL), krvtest::longs({}, DT_TIMESTAMP),
                                     krvtest::doubles({})}));
    return dict;
}

// One bond whose life, from 100 days before WED to 1000 days after it, covers the whole test
// period.
TableSP bondReference() {
    return Util::createTable({"symbol", "couponRate", "frequency", "valueDate", "maturityDate"},
                             {krvtest::strings({"B1"}), krvtest::doubles({3.0}), krvtest::ints({1}),
                              krvtest::ints({margintest::WED - 100}, DT_DATE),
                              krvtest::ints({margintest::WED + 1000}, DT_DATE)});
}

// A single contract; each column holds one value, in the order of the names.
TableSP cryptoReference() {
    return Util::createTable({"symbol", "contractType", "contractSize", "marginRatio", "tradeUnit", "takerRate",
                              "makerRate", "deliveryCommissionMode"},
                             {krvtest::strings({"BTC"}, DT_SYMBOL), krvtest::ints({0}), krvtest::doubles({1}),
                              krvtest::doubles({0}), krvtest::doubles({1}), krvtest::doubles({0.002}),
                              krvtest::doubles({0.001}), krvtest::ints({2})});
}

// Two contracts, with the values of F1 and O1 in that order in each column. O1 names F1 as its
// underlying, so both have to be present, and their last trading day is the end date that configOf
// sets.
TableSP multiReference() {
    return Util::createTable(
        {"symbol", "assetType", "optType", "strikePrice", "multiplier", "marginRatio", "tradeUnit", "priceUnit",
         "priceTick", "commission", "deliveryCommissionMode", "lastTradingDay", "exerciseDate",
         "exerciseSettlementDate", "underlyingCode"},
        {krvtest::strings({"F1", "O1"}), krvtest::ints({1, 2}), krvtest::ints({1, 1}), krvtest::doubles({100, 100}),
         krvtest::doubles({10, 10}), krvtest::doubles({0.1, 0.1}), krvtest::doubles({1, 1}),
         krvtest::doubles({1, 1}), krvtest::doubles({1, 1}), krvtest::doubles({0, 0}), krvtest::ints({1, 1}),
         krvtest::ints({margintest::NEXT_TUE, margintest::NEXT_TUE}, DT_DATE),
         krvtest::ints({margintest::NEXT_TUE, margintest::NEXT_TUE}, DT_DATE),
         krvtest::ints({margintest::NEXT_TUE, margintest::NEXT_TUE}, DT_DATE), krvtest::strings({"", "F1"})});
}

// One account kind with what is needed to build its engine and the full set of capabilities
// expected of it.
struct KindCase {
    Strategy kind;
    const char* group;
    int dataType;
    // A function and not a table, so the reference data is made when the case's turn comes. For
    // stock it returns a null value, as that kind is built without reference data.
    std::function<ConstantSP()> reference;
    Names capabilities;
};

// Fixture with a session of its own. Engines made through create are dropped after the test, while
// those built straight from a factory have to be closed by the test itself.
class Capabilities : public ::testing::Test {
protected:
    static BacktestManagerImpl& manager() { return BacktestManagerImpl::getInstance(); }
    void SetUp() override {
        // The manager instance is obtained and the engine kinds are registered before any test
        // asks for a factory or creates an engine.
        manager();
        registerBacktestEngineKinds();
        session = KalveroLib::createSession();
        heap = session->getHeap();
    }
    // Engines made through the manager belong to it and not to the fixture, which keeps only the
    // handles. Dropping them lets the next test start without these names.
    void TearDown() override { margintest::dropEngines(heap, handles); }
    ConstantSP create(const std::string& name, const DictionarySP& config, const ConstantSP& reference) {
        std::vector<ConstantSP> args{new String(name), config};
        // The reference is added only when there is one, so a stock engine is created with two
        // arguments and the others with three.
        if (!reference.isNull()) args.push_back(reference);
        // Needed for the call only: it starts as STOCK whatever the configuration says, and
        // nothing here reads it afterwards.
        Strategy kind = STOCK;
        handles.push_back(manager().createBacktestEngine(heap, args, kind, false, false));
        return handles.back();
    }
    SmartPointer<Session> session;
    Heap* heap = nullptr;
    std::vector<ConstantSP> handles;
};

TEST_F(Capabilities, EachKindReportsWhatItProvides) {
    // Expected sets are written as additions to the shared ones. Futures, for example, comes to 15
    // + 4 = 19 names and option to 15 + 1 = 16. The cryptocurrency and multiAsset sets do not
    // build on SINGLE_ACCOUNT: the first is empty, and the second holds only four of its eight
    // names.
    const std::vector<KindCase> cases = {
        {STOCK, "stock", 3, [] { return ConstantSP(); },
         unite(SINGLE_ACCOUNT, {"jitPosition", "jitSnapshot", "jitBarInSnapshot", "algoSubOrders", "stockDividends",
                                "tickQuotations", "multiAssetAccount", "todayPnl", "positionQuery",
                                "positionSetting"})},
        {SECURITIES_CREDIT, "securityCreditAccount", 4,
         [] { return ConstantSP(margintest::fullReference({"A"}, margintest::WED, margintest::NEXT_TUE)); },
         unite(SINGLE_ACCOUNT,
               {"creditInterest", "stockDividends", "jitSnapshot", "referenceUpdates", "dailyReference"})},
        {FUTURES_ACCOUNT, "futures", 3, [] { return ConstantSP(derivtest::futuresReference({{"A"}})); },
         unite(DERIVATIVES, {"jitSnapshot", "jitBarInSnapshot", "algoSubOrders", "referenceUpdates"})},
        {OPTION_ACCOUNT, "option", 3, [] { return ConstantSP(derivtest::optionReference({{"O"}})); },
         unite(DERIVATIVES, {"optionAdjustment"})},
        {BOND, "CFETSBond", 4, [] { return ConstantSP(bondReference()); },
         unite(SINGLE_ACCOUNT,
               {"jitPosition", "jitSnapshot", "bondPositionUpdates", "positionQuery", "positionSetting"})},
        // Everything of a cryptocurrency engine goes through its facet.
        {CRYPTOCURRENCY, "cryptocurrency", 1, [] { return ConstantSP(cryptoReference()); }, {}},
        {MULTI_ASSET, "multiAsset", 3, [] { return ConstantSP(multiReference()); },
         {"optionAdjustment", "stockDividends", "todayPnl", "userOrders", "dailyReference", "quotationFeed",
          "tradingDays", "indicatorSubscriptions"}},
    };
    int n = 0;
    for (const KindCase& c : cases) {
        // Parsed afresh for each kind, so no setting passes from one case to the next.
        BacktestConfig config;
        DictionarySP dict = configOf(c.group, c.dataType);
        config.config = dict;
        config.getBacktestConfig(dict, false, false);
        // Checked before the engine is built: had the group been read as another kind, the
        // capabilities would be compared with the wrong set.
        ASSERT_EQ(config.strategy, c.kind) << c.group;
        BacktestEngineFactory factory = getBacktestEngineFactory(c.kind);
        ASSERT_TRUE(static_cast<bool>(factory)) << c.group;
        // The counter gives each engine a different name, from caps1 to caps7.
        BacktestEngineSP engine = factory(heap, "caps" + std::to_string(++n), config, c.reference());
        // The sets must be equal, so a capability too many fails just like one that is missing. A
        // change that adds a capability to a kind has to extend its set here.
        EXPECT_EQ(reported(engine->capabilities()), c.capabilities) << c.group;
        // This engine comes straight from the factory and is not in handles, so TearDown does not
        // reach it.
        engine->Uninitialize(heap);
    }
}

// Each operation is tried on an engine whose set in the test above lacks the matching capability:
// positionQuery for credit, todayPnl for futures, bondPositionUpdates and referenceUpdates for
// stock.
TEST_F(Capabilities, AnOperationTheKindLacksIsRefusedWithItsText) {
    // The text shared by operations without a message of their own. updatePosition and
    // setSecurityReferenceData name the supported kinds instead, so their texts are written out in
    // full below.
    auto notImplemented = [](const std::string& operation) {
        return "[PLUGIN::BACKTEST] Not implement function " + operation + " in current strategy.";
    };
    ConstantSP credit = create("capsCredit", margintest::marginConfig(),
                               margintest::fullReference({"A"}, margintest::WED, margintest::NEXT_TUE));
    ConstantSP futures = create("capsFutures", configOf("futures", 3), derivtest::futuresReference({{"A"}}));
    ConstantSP stock = create("capsStock", configOf("stock", 3), ConstantSP());
    struct Case {
        const char* what;
        // The call is kept as a function so that it runs inside errorOf, which turns the exception
        // into the text to compare.
        std::function<void()> call;
        std::string text;
    };
    const std::vector<Case> cases = {
        {"credit getPosition",
         [&] {
             std::vector<ConstantSP> args{credit, new String("A")};
             manager().getPosition(heap, args);
         },
         notImplemented("getPosition")},
        {"futures getTodayPnl",
         [&] {
             std::vector<ConstantSP> args{futures, new String("A")};
             manager().getTodayPnl(args);
         },
         notImplemented("getTodayPnl")},
        {"stock updatePosition",
         [&] {
             std::vector<ConstantSP> args{stock, new String("A"), new Long(1)};
             manager().updatePosition(heap, args);
         },
         "[PLUGIN::BACKTEST] only bond backtest support updatePosition."},
        {"stock setSecurityReferenceData",
         [&] {
             // The table itself is valid for a futures engine, so the refusal comes from the stock
             // engine's kind and not from the data.
             std::vector<ConstantSP> args{stock, derivtest::futuresReference({{"A"}})};
             manager().setSecurityReferenceData(args);
         },
         "[PLUGIN::BACKTEST] Only securityCreditAccount or futures backtest engine support setSecurityReference "
         "interface."},
    };
    for (const Case& c : cases) EXPECT_EQ(krvtest::errorOf(c.call), c.text) << c.what;
}

}  // namespace
}  // namespace captest
