// The bond engine without the manager: construction checks and reference
// data, and the money and day-end rules that are hard to reach through a run
// (refused setPosition, matured bonds, active days, flat positions without a
// quote).
#include <gtest/gtest.h>

#include <limits>

#include <memory>
#include <string>
#include <vector>

#include "Bond/BondEngine.h"
#include "SimulatorPlugin.h"
#include "XBond/XSHEXBondSnapshotEngine.h"
#include "backtest/bond/bond_rows.h"
#include "backtest/core/engine_fixture.h"
#include "backtest/support/backtest_helpers.h"
#include "krv/temporal.h"
#include "util/Schema.h"

namespace bttest {
namespace {

// Dates are day counts from 1970.01.01: 19700 is 2023.12.09 and 19740 is 2024.01.18. The text
// expected at the end of the day-end test spells out both, so changing either number means
// changing that message too.
constexpr int VALUE_DATE = 19700;
constexpr int MATURITY = 19740;

// Builds a reference table with one row per symbol. Coupons and frequencies must be as long as the
// symbols, while the two date columns are filled to that length with the same pair of dates. The
// type arguments let a test vary the symbol column or hand over a coupon column of a type the
// engine refuses.
TableSP reference(const std::vector<std::string>& symbols, const std::vector<double>& coupons,
                  const std::vector<int>& frequencies, DATA_TYPE symbolType = DT_STRING,
                  DATA_TYPE couponType = DT_DOUBLE) {
    const size_t n = symbols.size();
    // The vector starts at size 0 with room for n, because the loop appends. Starting at size n
    // would leave n extra elements in front of the coupons.
    VectorSP coupon = Util::createVector(couponType, 0, static_cast<INDEX>(n));
    for (double c : coupons) coupon->append(ConstantSP(new Double(c)));
    return Util::createTable({"symbol", "couponRate", "frequency", "valueDate", "maturityDate"},
                             {krvtest::strings(symbols, symbolType), coupon, krvtest::ints(frequencies),
                              krvtest::ints(std::vector<int>(n, VALUE_DATE), DT_DATE),
                              krvtest::ints(std::vector<int>(n, MATURITY), DT_DATE)});
}

// updatePosition as the manager reaches it: through the engine's table.
BondPositionUpdates& updates(BondBacktestEngine& e) { return *e.capabilities().bondPositionUpdates; }

TableSP twoBonds() { return reference({"B1", "B2"}, {3.65, 2.0}, {1, 2}); }

// The valid starting point that the tests then bend. Market 1 also needs createdByBacktester,
// since the constructor refuses that market without it; for market 0 the flag stays false. The
// commission of 0.001 enters the cash figures checked below.
BacktestConfig bondConfig(int market, int dataType, int matchingMode) {
    BacktestConfig config = makeConfig(BOND, dataType);
    config.bondMarket = static_cast<BondMarket>(market);
    config.matchingMode = matchingMode;
    config.createdByBacktester = market == 1;
    config.commission = 0.001;
    config.tax = 0.0005;
    return config;
}

class BondEngine : public EngineTest {
protected:
    void TearDown() override {
        // Runs while the heap and the engines still exist; the unique_ptrs free the engines only
        // when the fixture itself is destroyed.
        for (auto& e : engines) e->Uninitialize(heap);
    }
    // The counter is static, so engine names stay distinct across all tests of the process. The
    // returned reference survives later calls: growth of the vector moves the pointers, not the
    // engines.
    BondBacktestEngine& make(const BacktestConfig& config, const TableSP& ref = twoBonds()) {
        static int count = 0;
        engines.emplace_back(new BondBacktestEngine(heap, "bond_unit" + std::to_string(++count), config, ref));
        return *engines.back();
    }
    // Returns the text of the constructor's exception. The throw happens before emplace_back runs,
    // so a refused engine never enters the list that TearDown walks. An accepted config gives "<no
    // error>", which then fails the comparison.
    std::string refusal(const BacktestConfig& config, const TableSP& ref = twoBonds()) {
        return krvtest::errorOf([&] { make(config, ref); });
    }
    // A quote for `symbol`: last price and a yield.
    static void quote(BondBacktestEngine& e, const std::string& symbol, double price) {
        e.updateLastPrice(symbol, price, false);
        // Without the second argument set to true the entry can be written here, so a bond gets a
        // yield without any market data row.
        e.getLastestInfo(symbol, false).yield = 0.03;
    }
    std::vector<std::unique_ptr<BondBacktestEngine>> engines;
};

// Some rows break more than one rule, and the message shows which check comes first. The first row
// has both the unsupported data type 5 and a queue position output, and the queue message wins.
TEST_F(BondEngine, ConstructionRefusalsInOrder) {
    struct Case {
        int market, dataType, mode, queue;
        bool backtester;
        const char* message;
    } cases[] = {
        {0, 5, 1, 1, false, "[PLUGIN::BACKTEST] Invalid config: not support outputQueuePosition in bond backtest."},
        {1, 3, 3, 0, true, "[PLUGIN::BACKTEST] only support cfets bond type backtest in data type 3 and 4."},
        {0, 1, 1, 0, false, "[PLUGIN::BACKTEST] bond backtest engine only support data type 2, 3 and 4."},
        {1, 2, 1, 0, false, "[PLUGIN::BACKTEST] Must use createBacktester to craete a XSHGBond backtest engine."},
        {1, 2, 3, 0, true, "[PLUGIN::BACKTEST] only support matching mode 3 in cfets bond type backtest."},
        {0, 4, 1, 0, false, "[PLUGIN::BACKTEST] Matching mode should be 3 in data type 3 and 4."},
    };
    for (const Case& c : cases) {
        BacktestConfig config = bondConfig(c.market, c.dataType, c.mode);
        config.outputQueuePosition = c.queue;
        // Overrides what bondConfig derived from the market; the fourth case needs market 1 with
        // the flag off.
        config.createdByBacktester = c.backtester;
        EXPECT_EQ(refusal(config), c.message);
    }
}

TEST_F(BondEngine, ReferenceData) {
    // The rows cover the corner cases together: B1 appears twice, and the frequencies 0, -1 and
    // null are all expected to become 1, while B4 keeps its 2. Coupons come in percent and are
    // stored as fractions, so 3.5 becomes 0.035.
    BondBacktestEngine& e = make(bondConfig(0, 2, 1), reference({"B1", "B2", "B3", "B4", "B1"}, {3.5, 2.0, 1.0, 1.0, 9.0},
                                                                  {0, -1, krv::NULL_INT, 2, 4}, DT_SYMBOL));
    const auto& ref = e.account().reference();
    EXPECT_DOUBLE_EQ(ref.at("B1").couponRate, 0.035);  // the first row of B1 wins
    EXPECT_EQ(ref.at("B1").frequency, 1);
    EXPECT_EQ(ref.at("B2").frequency, 1);
    EXPECT_EQ(ref.at("B3").frequency, 1);
    EXPECT_EQ(ref.at("B4").frequency, 2);
    EXPECT_EQ(ref.at("B4").maturityDate, MATURITY);
    EXPECT_EQ(refusal(bondConfig(0, 2, 1), reference({"B1"}, {3.0}, {1}, DT_STRING, DT_FLOAT)),
              "[PLUGIN::BACKTEST] Invalid security info: invalid type of column couponRate, should be DOUBLE type.");
    std::unordered_map<std::string, Strategy> assets{{"B1", STOCK}};
    // The map is passed in and changed in place. It starts with B1 as a stock and ends with the
    // four distinct bonds of the reference data, B1 corrected to BOND.
    e.setSymbolAssetMap(assets);
    EXPECT_EQ(assets.size(), 4u);
    EXPECT_EQ(assets.at("B1"), BOND);
    // updatePosition is refused in backtest mode, so the mode is switched off to reach the check
    // for an unknown symbol.
    e.setBacktestMode(false);
    EXPECT_EQ(krvtest::errorOf([&] { updates(e).updatePosition(heap, "X", 1, 1.0); }),
              "[PLUGIN::BACKTEST] There is no security reference data for symbol X.");
    // Order defaults: an orderId of 0, and a channel only for exchange bonds.
    EXPECT_EQ(e.orders().orderColumns().count(10), 0u);
    // Creating a second engine here leaves e valid, because the fixture holds engines by pointer.
    EXPECT_EQ(make(bondConfig(1, 2, 1)).orders().orderColumns().at(10)->getString(), "CFFEX_BOND");
}

// Checks that setPosition tests the cash before it writes anything: a refusal must leave no
// position entry, no last price and the cash as it was.
TEST_F(BondEngine, ARefusedSetPositionChangesNothing) {
    BondBacktestEngine& e = make(bondConfig(0, 2, 1));
    e.accountInfo()->cash = 1000;
    // Ten bonds at 100 cost 1000, which already uses up all the cash before a commission of 1.
    EXPECT_EQ(krvtest::errorOf(
                  [&] { e.capabilities().positionSetting->setPositionImpl("B1", 10, 100.0, 100.0, true, true); }),
              "Insufficient available cash to setPosition. (Available cash: 1000.000000)");
    EXPECT_EQ(e.account().findPosition("B1"), nullptr);
    EXPECT_EQ(e.lastPrices().count("B1"), 0u);
    EXPECT_DOUBLE_EQ(e.accountInfo()->cash, 1000);
    // A cost exactly equal to the cash is refused too.
    EXPECT_FALSE(krvtest::errorOf([&] {
                     // At 99.9 the ten bonds cost 999, and a commission of 0.001 on 10 * 100 adds
                     // 1, which gives exactly the 1000 available.
                     e.capabilities().positionSetting->setPositionImpl("B1", 10, 100.0, 99.9, true, true);
                 }).empty());
    e.capabilities().positionSetting->setPositionImpl("B1", 5, 100.0, 100.0, true, true);
    // The accepted call takes 500 for the bonds and 0.5 commission, leaving 499.5. The configured
    // tax is not charged here.
    EXPECT_DOUBLE_EQ(e.accountInfo()->cash, 1000 - 5 * 100 * 0.001 - 500);
    EXPECT_EQ(e.account().findPosition("B1")->positionQty(), 5);
}

TEST_F(BondEngine, DayEndChecksOnlyHeldBondsAndCountsActiveDays) {
    BondBacktestEngine& e = make(bondConfig(0, 4, 3));
    e.setBacktestMode(false);
    // Both bonds get a price first, because rolling the date fails for a held bond that has none.
    quote(e, "B1", 100);
    quote(e, "B2", 100);
    e.clock().tradeDate() = VALUE_DATE + 1;
    e.capabilities().positionSetting->setPositionImpl("B1", 10, 100.0, 100.0, false, true);
    e.handleAfterTrade(heap, false);
    EXPECT_EQ(e.ledger().summary().countedDays, 1);
    // Each day follows the same order: day end, then updateAllDates to roll the positions over,
    // then the clock. What was held yesterday is known only after the roll.
    e.updateAllDates(VALUE_DATE + 2);
    // Held yesterday, added to and sold out today: the day counts.
    e.clock().tradeDate() = VALUE_DATE + 2;
    // 10 held plus 5 minus 15 ends at 0, so the end quantity alone would make the day look
    // inactive. A price of 0 is accepted; only negative, NaN and null prices are refused.
    updates(e).updatePosition(heap, "B1", 5, 0.0);
    updates(e).updatePosition(heap, "B1", -15, 0.0);
    e.handleAfterTrade(heap, false);
    EXPECT_EQ(e.ledger().summary().countedDays, 2);
    e.updateAllDates(VALUE_DATE + 3);
    // Flat yesterday and today: it does not.
    e.clock().tradeDate() = VALUE_DATE + 3;
    e.handleAfterTrade(heap, false);
    EXPECT_EQ(e.ledger().summary().countedDays, 2);
    // B1 matured after it was sold out: later day ends go on.
    e.updateAllDates(MATURITY + 5);
    // Day 19745 is 2024.01.23, past both maturities. B1 has a position entry but no quantity, so
    // its dates are not checked.
    e.clock().tradeDate() = MATURITY + 5;
    EXPECT_EQ(krvtest::errorOf([&] { e.handleAfterTrade(heap, false); }), "<no error>");
    // A held bond outside its dates still fails.
    updates(e).updatePosition(heap, "B2", 1, 0.0);
    EXPECT_EQ(krvtest::errorOf([&] { e.handleAfterTrade(heap, false); }),
              "[PLUGIN::BACKTEST] CurrentDate is not within the expiration date 2024.01.23 valueDate: "
              "2023.12.09 maturityDate: 2024.01.18.");
}

TEST_F(BondEngine, AFlatPositionWithoutAQuoteRollsToTheNextDay) {
    BondBacktestEngine& e = make(bondConfig(0, 4, 3));
    e.setBacktestMode(false);
    e.clock().tradeDate() = VALUE_DATE + 1;
    // A refused sell of a bond never quoted leaves a flat position behind.
    updates(e).updatePosition(heap, "B2", -5, 100.0);
    // The test depends on this entry: with no position at all, the roll below would have nothing
    // to trip over.
    ASSERT_NE(e.account().findPosition("B2"), nullptr);
    EXPECT_EQ(krvtest::errorOf([&] { e.updateAllDates(VALUE_DATE + 2); }), "<no error>");
    // A flat position is left out of the returned table and adds nothing to the market value, so
    // neither needs a price for it.
    EXPECT_EQ(e.getPosition(heap, "")->size(), 0);
    EXPECT_DOUBLE_EQ(e.account().marketValue(e.lastDayPrices()), 0);
    // A held bond without a price still fails.
    updates(e).updatePosition(heap, "B2", 1, 100.0);
    // The price of 100 given to updatePosition does not count as a last price, so the roll still
    // finds none for B2.
    EXPECT_EQ(krvtest::errorOf([&] { e.updateAllDates(VALUE_DATE + 3); }),
              "[PLUGIN::BACKTEST] Market data for symbol B2 has not been received yet, and its last price is "
              "unavailable.");
}

TEST_F(BondEngine, UpdatePositionRefusals) {
    BondBacktestEngine& e = make(bondConfig(0, 4, 3));
    EXPECT_EQ(krvtest::errorOf([&] { updates(e).updatePosition(heap, "B1", 1, 1.0); }),
              "[PLUGIN::BACKTEST] updatePosition can only be called when isBacktestMode is false");
    e.setBacktestMode(false);
    const long long next = e.orders().nextOrderId();
    // NaN and null share the message of a negative price. NaN compares false with everything, so a
    // plain "price < 0" check would let it through.
    for (double price : {-1.0, std::numeric_limits<double>::quiet_NaN(), krv::NULL_DOUBLE})
        EXPECT_EQ(krvtest::errorOf([&] { updates(e).updatePosition(heap, "B1", 1, price); }),
                  "[PLUGIN::BACKTEST] in updatePosition, price cannot be negative.");
    // These refusals come before an order id is taken; the cash rejection further down does use
    // one, and expects exactly this id.
    EXPECT_EQ(e.orders().nextOrderId(), next);
    EXPECT_DOUBLE_EQ(e.accountInfo()->cash, 1000000);
    // A rejection still takes an id.
    EXPECT_EQ(updates(e).updatePosition(heap, "B1", 100000, 100.0)->getLong(), next);
    EXPECT_EQ(e.account().findPosition("B1")->positionQty(), 0);
}

// The interbank rows find each bond's figures, last price and matching
// handler once per row; a handler that left the simulator is not fed again:
// the next row of its bond goes to the bond's new handler.
TEST_F(BondEngine, InterbankRowsKeepPricesAndFollowTheSimulatorsHandlers) {
    BacktestConfig config = bondConfig(0, 2, 1);
    config.createdByBacktester = true;
    config.benchmark = "B2";
    BondBacktestEngine& e = make(config);
    // Callbacks are found by their place in this list of nine. Slot 3 is onSnapshot; the others
    // stay null.
    std::vector<FunctionDefSP> callbacks(9);
    callbacks[3] = Util::createSystemFunction(
        "onSnapshot", [](Heap*, std::vector<ConstantSP>&) { return Util::createConstant(DT_VOID); }, 3, 3, false);
    e.initializeEngine(heap, callbacks, DictionarySP());
    const long long t = at(JAN02, 10, 0);
    // A trade price of 0 marks a row without a trade. B1 comes twice in one message, so its second
    // row exercises the reuse of what the first one looked up.
    e.appendQuotationMsg(heap, interbankRows({"B1", "B2", "B1"}, {t, t, t + 1000}, {0, 0, 0}));
    // Without a trade the book's mid stands in, the yield a fraction.
    EXPECT_DOUBLE_EQ(e.lastPrices().at("B1"), 100.0);
    EXPECT_DOUBLE_EQ(e.getLastestInfo("B1", true).yield, 0.0205);
    EXPECT_FALSE(e.getLastestInfo("B1", true).hasTradePrice);
    // A mid starts no benchmark series; the first trade does.
    EXPECT_EQ(e.ledger().summary().benchmarkStartPrice, krv::NULL_DOUBLE);
    auto* simulator = dynamic_cast<MatchingEnginePlugin::XSHEXBondSnapshotEngine*>(
        MatchingEnginePlugin::SimulatorManager::findEngine(e.matchingEngine()).get());
    ASSERT_NE(simulator, nullptr);
    // Looks the handler up again on each call instead of keeping the pointer, because
    // stopMatchEngine removes the handler it would point to.
    auto channel = [&](const std::string& symbol) -> const MatchingEnginePlugin::XSHEXBondSnapshotHandler* {
        const auto& handlers = simulator->handlers(MatchingEnginePlugin::X_BOND);
        auto found = handlers.find(symbol);
        return found == handlers.end() ? nullptr : found->second.get();
    };
    ASSERT_NE(channel("B1"), nullptr);
    EXPECT_EQ(channel("B1")->lastQuote(), t + 1000);
    // Stops B1 directly in the simulator, behind the engine's back, so a handler remembered from
    // the earlier rows would now be stale.
    simulator->stopMatchEngine("B1");
    ASSERT_EQ(channel("B1"), nullptr);
    e.appendQuotationMsg(heap, interbankRows({"B1", "B2", "B1"}, {t + 2000, t + 2000, t + 3000}, {0, 101.5, 0}));
    ASSERT_NE(channel("B1"), nullptr);
    EXPECT_EQ(channel("B1")->lastQuote(), t + 3000);
    // One bid, although two B1 rows arrived: a later quote replaces the earlier one in the new
    // handler.
    EXPECT_EQ(channel("B1")->quote().bidPrices, std::vector<long long>{9990000});
    EXPECT_DOUBLE_EQ(e.lastPrices().at("B2"), 101.5);
    EXPECT_DOUBLE_EQ(e.getLastestInfo("B2", true).yield, 0.025);
    // B2 is the benchmark, so its first trade at 101.5 sets the last price and starts the
    // benchmark series together.
    EXPECT_DOUBLE_EQ(e.ledger().summary().benchmarkStartPrice, 101.5);
    // Once traded, a row without a trade leaves the figures alone.
    e.appendQuotationMsg(heap, interbankRows({"B2", "B1"}, {t + 4000, t + 5000}, {0, 0}));
    // The book's mid would have put the price back to 100; the traded 101.5 has to stay.
    EXPECT_DOUBLE_EQ(e.lastPrices().at("B2"), 101.5);
}

}  // namespace
}  // namespace bttest
