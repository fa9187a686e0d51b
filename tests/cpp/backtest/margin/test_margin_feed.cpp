// The credit account's quotation rows through the stock feed: records straight
// into the simulator's own per-symbol handlers (made on first use), the
// immediate mode that makes none, unequal level arrays, and mutualTrigger.
#include "Stock/MidLowSnapshotEngine.h"
#include "Stock/StockSnapshotEngine.h"
#include "margin_fixture.h"

namespace margintest {
namespace {

class MarginFeed : public MarginTest {};

TEST_F(MarginFeed, SnapshotRowsReachOneSimulatorHandlerPerSymbol) {
    struct Case {
        int matchingMode;
        size_t handlers;
    };
    for (const Case& c : {Case{1, 2}, Case{3, 0}}) {
        SCOPED_TRACE(c.matchingMode);
        ConstantSP h = create(marginConfig(1, c.matchingMode), fullReference({"A", "B"}, WED, NEXT_TUE),
                              "feed" + std::to_string(c.matchingMode));
        MarginTradingEngine& e = engine(h);
        ASSERT_NE(e.snapshotSimulator(), nullptr);
        EXPECT_EQ(e.barSimulator(), nullptr);
        append(h, snapshotTable({{"A", at(WED, 10), 10, {9.9}, {10.1}},
                                 {"B", at(WED, 10), 20, {19.9}, {20.1}},
                                 {"A", at(WED, 10, 1), 10.2, {10.1}, {10.3}}}));
        EXPECT_EQ(e.snapshotSimulator()->handlerCount(), c.handlers);
        // Last prices and, in the immediate mode, the limit prices of every row.
        EXPECT_DOUBLE_EQ(e.lastPrice("A"), 10.2);
        EXPECT_DOUBLE_EQ(e.lastPrice("B"), 20);
        if (c.matchingMode == 3) {
            EXPECT_DOUBLE_EQ(e.getPriceHelper("B", e.upLimitPrices()), 40);
        }
    }
}

TEST_F(MarginFeed, BarRowsReachTheBarEngine) {
    ConstantSP h = create(marginConfig(3, 1), fullReference({"A", "B"}, WED, NEXT_TUE));
    MarginTradingEngine& e = engine(h);
    ASSERT_NE(e.barSimulator(), nullptr);
    EXPECT_EQ(e.snapshotSimulator(), nullptr);
    append(h, barTable({{"A", at(WED, 14, 40), 10}, {"B", at(WED, 14, 40), 11}}));
    EXPECT_EQ(e.barSimulator()->handlerCount(), 2u);
    // A collateral buy at the close fills on the next bar of its symbol.
    next = [&](const ConstantSP& eh) { submit(eh, {{"A", at(WED, 14, 40), 5, 10, 1000, 1}}); };
    append(h, barTable({{"A", at(WED, 14, 41), 10}}));
    append(h, barTable({{"A", at(WED, 14, 42), 10}}));
    EXPECT_EQ(e.getCollateralPos("A").positionQty(), 1000) << e.getTradeDetails()->getString();
}

TEST_F(MarginFeed, UnequalLevelArraysStopTheParseAfterTheRowsBefore) {
    struct Case {
        Snap bad;
        std::string error;
    };
    const std::vector<Case> cases{
        {{"B", at(WED, 10), 20, {19.9, 19.8}, {20.1}, {100}, {}},
         "[PLUGIN::BACKTEST] the size of bid price and bid qty must be equal"},
        {{"B", at(WED, 10), 20, {19.9}, {20.1, 20.2}, {}, {100, 100, 100}},
         "[PLUGIN::BACKTEST] the size of offer price and offer qty must be equal"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        ConstantSP h = create(marginConfig(1, 1), fullReference({"A", "B"}, WED, NEXT_TUE), "bad" + std::to_string(n++));
        MarginTradingEngine& e = engine(h);
        EXPECT_EQ(krvtest::errorOf([&] { append(h, snapshotTable({{"A", at(WED, 10), 10, {9.9}, {10.1}}, c.bad})); }),
                  c.error);
        // The row before reached its handler; the failing row none.
        EXPECT_EQ(e.snapshotSimulator()->handlerCount(), 1u);
        EXPECT_DOUBLE_EQ(e.lastPrice("A"), 10);
        EXPECT_EQ(e.lastPrices().count("B"), 0u);
    }
}

TEST_F(MarginFeed, MutualTriggerReleasesOtherSymbolsOrdersAtTheQuoteTime) {
    // A buy of B becomes due a second after it is sent; only B's handler
    // releases it: at B's next quote, or with mutualTrigger at the next quote
    // of any symbol (A's at 10:01), which acknowledges it then.
    for (bool mutual : {false, true}) {
        SCOPED_TRACE(mutual);
        DictionarySP config = marginConfig(1, 1);
        config->set(new String("mutualTrigger"), new Bool(mutual));
        config->set(new String("latency"), new Int(1000));
        ConstantSP h = create(config, fullReference({"A", "B"}, WED, NEXT_TUE), mutual ? "mt1" : "mt0");
        MarginTradingEngine& e = engine(h);
        next = [&](const ConstantSP& eh) { submit(eh, {{"B", at(WED, 10), 5, 20.1, 1000, 1}}); };
        append(h, snapshotTable({{"A", at(WED, 10), 10, {9.9}, {10.1}}, {"B", at(WED, 10), 20, {19.9}, {20.1}}}));
        orderEvents.clear();
        append(h, snapshotTable({{"A", at(WED, 10, 1), 10, {9.9}, {10.1}}, {"A", at(WED, 10, 2), 10, {9.9}, {10.1}}}));
        TableSP details = e.getTradeDetails().staticCast<Table>();
        ASSERT_EQ(details->rows(), mutual ? 1 : 0);
        EXPECT_EQ(orderEvents.size(), mutual ? 1u : 0u);
        if (mutual) {
            EXPECT_EQ(details->getColumn("tradeTime")->getLong(0), at(WED, 10, 1));
        }
        EXPECT_EQ(e.orders().openOrders().size(), 1u);
    }
}

}  // namespace
}  // namespace margintest
