// Indicators of engines with a strategy callback object: the indicator of a
// subscription goes to the object, one per indicator type.
#include "callbacks/UserPolicy.h"
#include "results_fixture.h"

namespace btres {
namespace {

// Records what the engine hands over; every event does nothing.
class FakePolicy : public UserPolicy {
public:
    explicit FakePolicy(BacktestEngine* engine) : UserPolicy(engine) {}

    // What one setIndicator call received. The tables are held by shared pointer, so tests can
    // compare addresses; the computation is copied, so later changes to the caller's object don't
    // show here.
    struct Handed {
        bool hasEngine;
        TableSP outputTable;
        IndicatorComputation computation;
        IndicatorType type;
        std::string name;
        TableSP realtimeTable;
        std::string kind;
    };
    // Grows by one per call, in call order, so its size tells whether a refused subscription still
    // reached the object.
    std::vector<Handed> handed;
    int initializeCalls = 0;

    void setIndicator(const ConstantSP& handle, const TableSP& outputTable, const IndicatorComputation& computation,
                      IndicatorType type, const std::string& name, const TableSP& realtimeTable,
                      const std::string& kind) override {
        handed.push_back({static_cast<bool>(handle), outputTable, computation, type, name, realtimeTable, kind});
        // Fills the slot of the type, as a real object would: SNAPSHOT_INDICATOR goes to the
        // snapshot slot and any other type to the bar slot.
        auto indicator = std::make_shared<Indicator>();
        indicator->kind = kind;
        (type == SNAPSHOT_INDICATOR ? snapshotIndicator : barIndicator) = indicator;
    }
    void initialize(Heap*) override { ++initializeCalls; }

    ConstantSP getContext() override { return new Void(); }
    void setTradeDate(int) override {}
    void setTradeTime(long long) override {}
    void setBarTime(long long) override {}
    void prepareTable(Heap*, const TableSP&, bool) override {}
    void selectRows(const VectorSP&, const VectorSP&, bool, IndicatorType) override {}
    void saveRows() override {}
    void setCallbacks(PolicyCallbacks&, const ConstantSP&) override {}
    void finalize(Heap*) override {}
    void beforeTrade(Heap*) override {}
    void afterTrade(Heap*) override {}
    void onOrder(Heap*, const ConstantSP&) override {}
    void onTrade(Heap*, const ConstantSP&) override {}
    void onBar(Heap*, BarMsgDict*, long long) override {}
    void onSnapshot(Heap*, SnapshotMsgDict*, bool, long long) override {}
};

// A plain function such as recordCreate can't capture test state, so the names live in a static.
// It outlasts a single test and has to be cleared before use.
std::vector<std::string>& createdNames() {
    static std::vector<std::string> names;
    return names;
}
// The argument at index 5 is the filter. If it is void, the bare name is noted; otherwise "
// filtered" is appended. The returned table serves as the engine handle.
ConstantSP recordCreate(Heap*, std::vector<ConstantSP>& args) {
    createdNames().push_back(args[0]->getString() + (args[5]->getType() == DT_VOID ? "" : " filtered"));
    return Util::createTable({"symbol"}, {DT_STRING}, 0, 0);
}

// Returns an engine with the fake object attached and sets policy to a raw pointer for inspection.
// After the return the engine's share keeps the object alive, so the pointer must not be used once
// the engine is gone.
std::unique_ptr<BacktestEngine> optionEngine(IndicatorsTest& f, bool optimize, FakePolicy*& policy) {
    BacktestConfig config = configOf(OPTION_ACCOUNT, 1);
    config.enableIndicatorOptimize = optimize;
    config.addTimeColumnInIndicator = true;
    auto e = f.engine(config);
    auto owned = std::make_shared<FakePolicy>(e.get());
    // The snapshot slot stays null while this one holds an object without a kind, so both forms of
    // a free slot are met.
    owned->barIndicator = std::make_shared<Indicator>();  // an empty slot holds no indicator
    policy = owned.get();
    e->setPolicy(owned);
    return e;
}

TEST_F(IndicatorsTest, ReactiveIndicatorsGoToTheCallbackObject) {
    session->setVariable("createReactiveStateEngine",
                         Util::createSystemFunction("createReactiveStateEngine", &recordCreate, 0, 9, false));
    createdNames().clear();
    FakePolicy* policy = nullptr;
    auto e = optionEngine(*this, false, policy);
    TableSP dummy = Util::createTable({"symbol", "lastPrice"}, {DT_STRING, DT_DOUBLE}, 0, 0);
    TableSP realtime = Util::createTable({"symbol"}, {DT_STRING}, 0, 0);
    e->createIndicator(heap(), "snapshot", metrics(heap(), {{"m", "lastPrice"}}), dummy, realtime);
    ASSERT_EQ(policy->handed.size(), 1u);
    const FakePolicy::Handed& h = policy->handed[0];
    EXPECT_TRUE(h.hasEngine);
    EXPECT_EQ(h.type, SNAPSHOT_INDICATOR);
    EXPECT_EQ(h.name, "bt1_reactiveState_snapshot");
    EXPECT_EQ(h.kind, "snapshot");
    EXPECT_EQ(h.realtimeTable.get(), realtime.get());
    // On the reactive route the computation is handed over unsubscribed, though its time column is
    // filled in.
    EXPECT_FALSE(h.computation.subscribed);
    EXPECT_EQ(h.computation.timeColumn, "timestamp");
    EXPECT_EQ(h.outputTable->columns(), 3) << "symbol, m and the time column";
    EXPECT_EQ(createdNames(), (std::vector<std::string>{"bt1_reactiveState_snapshot"})) << "no filter";
    EXPECT_EQ(e->status().numIndicators, 2) << "the time column counts";
    EXPECT_TRUE(e->indicatorInfo().snapshotEngine.name.empty()) << "nothing is written into the engine's records";

    EXPECT_EQ(krvtest::errorOf([&] {
                  e->createIndicator(heap(), "snapshot", metrics(heap(), {{"m", "lastPrice"}}), dummy, realtime);
              }),
              "[PLUGIN::BACKTEST] indicator snapshot is already subscribed");
    // Accepted although snapshot is taken, because it uses the bar slot. That slot is then
    // occupied when kline follows.
    e->createIndicator(heap(), "snapshot_kline", metrics(heap(), {{"m", "lastPrice"}}), dummy, TableSP());
    EXPECT_EQ(krvtest::errorOf([&] {
                  e->createIndicator(heap(), "kline", metrics(heap(), {{"m", "close"}}), dummy, TableSP());
              }),
              "[PLUGIN::BACKTEST] indicator kline is already subscribed")
        << "snapshot_kline and kline share the bar type";
    // Four calls, two of them refused: a refused one must not reach setIndicator.
    EXPECT_EQ(policy->handed.size(), 2u);
}

TEST_F(IndicatorsTest, BatchIndicatorsGoToTheCallbackObject) {
    FakePolicy* policy = nullptr;
    auto e = optionEngine(*this, true, policy);
    e->indicatorInfo().windowSize = "3d";
    // The batch route needs neither a message table nor a realtime table, and it hands over no
    // engine, output table or name.
    e->createIndicator(heap(), "kline", metrics(heap(), {{"m", "close"}, {"n", "open"}}), TableSP(), TableSP());
    ASSERT_EQ(policy->handed.size(), 1u);
    const FakePolicy::Handed& h = policy->handed[0];
    EXPECT_FALSE(h.hasEngine);
    EXPECT_FALSE(h.outputTable);
    EXPECT_EQ(h.name, "");
    EXPECT_EQ(h.type, BAR_INDICATOR);
    EXPECT_TRUE(h.computation.subscribed);
    EXPECT_EQ(h.computation.windowType, 0);
    EXPECT_EQ(h.computation.windowSize, 3);
    EXPECT_EQ(h.computation.timeColumn, "timestamp");
    // Two metrics count as 2. Unlike on the reactive route, the time column adds nothing here even
    // though addTimeColumnInIndicator is on.
    EXPECT_EQ(e->status().numIndicators, 2);

    // A bad window text fails before anything is handed over.
    e->indicatorInfo().windowSize = "x";
    // The snapshot slot is still free, so the window text is the only thing that can fail.
    EXPECT_EQ(krvtest::errorOf([&] {
                  e->createIndicator(heap(), "snapshot", metrics(heap(), {{"m", "lastPrice"}}), TableSP(), TableSP());
              }),
              "[PLUGIN::BACKTEST] Invalid window size string.");
    EXPECT_EQ(policy->handed.size(), 1u);
    EXPECT_FALSE(policy->snapshotIndicator);
}

TEST_F(IndicatorsTest, OptionEngineReRunsInitializeThroughItsObject) {
    FakePolicy* policy = nullptr;
    auto e = optionEngine(*this, false, policy);
    TableSP quotation = Util::createTable({"symbol"}, {DT_STRING}, 0, 0);
    e->initAgainToSubIndicator(heap(), quotation);
    // Stands for a later append: the first call has used up the re-run, so initialize of the
    // object must not run again.
    e->initAgainToSubIndicator(heap(), quotation);
    EXPECT_EQ(policy->initializeCalls, 1);
}

}  // namespace
}  // namespace btres
