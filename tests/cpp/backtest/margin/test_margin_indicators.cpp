// Indicator subscriptions of the credit account: reactive state engines on
// day bars and snapshots, the batch computation (enableIndicatorOptimize) with
// the same values, and the kinds a data type refuses.
#include "margin_fixture.h"

namespace margintest {
namespace {

// A STRING -> CODE dictionary of parsed metric texts.
DictionarySP metrics(Heap* heap, const std::string& name, const std::string& expression) {
    // The dictionary's values are DT_ANY so that it can hold a code object; the key becomes the
    // indicator's name, which valueOf later looks up as "ind".
    DictionarySP dict = Util::createDictionary(DT_STRING, nullptr, DT_ANY, nullptr);
    // parseExpr turns the text into code without evaluating it, so close and lastPrice need no
    // value at this point.
    FunctionDefSP parse = Util::getFuncDefFromHeap(heap, "parseExpr");
    std::vector<ConstantSP> args{new String(expression)};
    dict->set(new String(name), parse->call(heap, args));
    return dict;
}

// Owns engines built directly, without the fixture's create, and collects what their quote
// callbacks receive. A test calls build, appends rows to the engine it returns, then reads the
// k-th collected argument through valueOf.
class Indicators : public MarginTest {
protected:
    // Builds an engine whose initialize subscribes `kind`; onBar and
    // onSnapshot keep their third argument.
    MarginTradingEngine& build(int dataType, const std::string& kind, bool optimize, const std::string& name) {
        DictionarySP dict = marginConfig(dataType, 3);
        // The two keys go in together, so an optimized and a plain build of one data type differ
        // in nothing else but the name.
        if (optimize) {
            dict->set(new String("isBacktestMode"), new Bool(true));
            dict->set(new String("enableIndicatorOptimize"), new Bool(true));
        }
        engines.emplace_back(new MarginTradingEngine(heap, name, parsedConfig(dict, false),
                                                     fullReference({"A", "B"}, WED, NEXT_TUE)));
        // e refers to the engine object and not to the vector's slot, so the initialize callback
        // may keep it: a growing vector moves the pointers, never the engines.
        MarginTradingEngine& e = *engines.back();
        // Reads args[2], so it may only be given to callbacks declared with three parameters.
        const auto keep = [this](std::vector<ConstantSP>& args) { indicators.push_back(args[2]); };
        const auto fn = [this](const std::string& n, int params, std::function<void(std::vector<ConstantSP>&)> body = {}) {
            return FunctionDefSP(new Callback(*this, n, params, std::move(body)));
        };
        // The list is read by position, with a null ninth entry. Both quote callbacks are present
        // for either data type.
        std::vector<FunctionDefSP> callbacks{
            fn("initialize", 1,
                     [this, &e, kind](std::vector<ConstantSP>&) {
                         // The expression must name a column of its own kind of row: lastPrice for
                         // snapshots, close for bars.
                         e.subscribeIndicator(heap, kind, metrics(heap, "ind", kind == "snapshot" ? "mavg(lastPrice, 2)"
                                                                                                 : "mavg(close, 2)"),
                                              "");
                     }),
            fn("beforeTrading", 1), fn("onBar", 3, keep), fn("onSnapshot", 3, keep), fn("onOrder", 2),
            fn("onTrade", 2),      fn("afterTrading", 1), fn("finalize", 1),     FunctionDefSP()};
        e.initializeEngine(heap, callbacks, e.callbacks().contextDict());
        return e;
    }
    void TearDown() override {
        // Uninitialize is handed the fixture's heap, so it has to run before the base class's
        // teardown.
        for (auto& e : engines) e->Uninitialize(heap);
        MarginTest::TearDown();
    }
    // The indicator of `symbol` in the k-th callback's third argument.
    double valueOf(size_t k, const std::string& symbol) {
        return indicators.at(k)->getMember(new String(symbol))->getMember(new String("ind"))->getDouble();
    }

    std::vector<std::unique_ptr<MarginTradingEngine>> engines;
    std::vector<ConstantSP> indicators;
};

TEST_F(Indicators, KlineIndicatorsReachOnBarFromTheEngineOrTheBatch) {
    for (bool optimize : {false, true}) {
        SCOPED_TRACE(optimize);
        // Both passes share this vector; left uncleared, the second would count four entries and
        // read the first pass's values at index 1.
        indicators.clear();
        MarginTradingEngine& e = build(4, "kline", optimize, optimize ? "ib1" : "ib0");
        e.appendQuotationMsg(heap, barTable({{"A", at(WED, 15), 10}, {"B", at(WED, 15), 20},
                                             {"A", at(THU, 15), 12}, {"B", at(THU, 15), 22},
                                             {"A", at(FRI, 15), 14}}));
        // Wednesday's and Thursday's bars; Friday's waits for its day end.
        ASSERT_EQ(indicators.size(), 2u);
        // Index 1 is Thursday's call, the first with a full window of two: (10 + 12) / 2 = 11 for
        // A and (20 + 22) / 2 = 21 for B.
        EXPECT_DOUBLE_EQ(valueOf(1, "A"), 11);
        EXPECT_DOUBLE_EQ(valueOf(1, "B"), 21);
        // The batch leaves the reactive engine null and only marks the computation as subscribed;
        // otherwise an engine exists, named after its owner and the kind.
        if (optimize) {
            EXPECT_TRUE(e.indicatorInfo().klineEngine.engine.isNull());
            EXPECT_TRUE(e.indicatorInfo().klineEngine.computation.subscribed);
        } else {
            EXPECT_EQ(e.indicatorInfo().klineEngine.name, "ib0_reactiveState_kline");
        }
    }
}

TEST_F(Indicators, SnapshotIndicatorsReachOnSnapshot) {
    MarginTradingEngine& e = build(1, "snapshot", false, "is0");
    e.appendQuotationMsg(heap, snapshotTable({{"A", at(WED, 10), 10, {9.9}, {10.1}},
                                             {"A", at(WED, 10, 1), 11, {10.9}, {11.1}},
                                             {"A", at(WED, 10, 2), 12, {11.9}, {12.1}}}));
    // Three rows give two calls, because the 10:02 row still waits for a later time. The second
    // call averages 10 and 11.
    ASSERT_EQ(indicators.size(), 2u);
    EXPECT_DOUBLE_EQ(valueOf(1, "A"), 10.5);
    EXPECT_EQ(e.indicatorInfo().snapshotEngine.name, "is0_reactiveState_snapshot");
}

TEST_F(Indicators, KindsTheDataTypeRefuses) {
    struct Case {
        int dataType;
        const char* kind;
        const char* error;
    };
    const Case cases[] = {
        {1, "kline", "[PLUGIN::BACKTEST] Only support to subscribe kline(ohlc) in bar data type."},
        {4, "snapshot", "[PLUGIN::BACKTEST] Only support to subscribe snapshot in snapshot and tick data type."},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kind);
        MarginTradingEngine& e = build(c.dataType, c.kind, false, "ik" + std::to_string(n++));
        // The rows suit the data type, so the only mismatch is the subscribed kind. The error is
        // expected from the append; build stands outside errorOf and must not throw.
        TableSP rows = c.dataType == 1 ? snapshotTable({{"A", at(WED, 10), 10, {9.9}, {10.1}}})
                                       : barTable({{"A", at(WED, 15), 10}});
        EXPECT_EQ(krvtest::errorOf([&] { e.appendQuotationMsg(heap, rows); }), c.error);
    }
}

}  // namespace
}  // namespace margintest
