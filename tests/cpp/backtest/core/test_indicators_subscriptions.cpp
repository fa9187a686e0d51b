// Indicator subscriptions of the engine: recording, kind checks, output
// schemas, column queries, the reactive state engine of a kind and the re-run
// of initialize on the first append.
#include "indicators/IndicatorSubscriptions.h"
#include "indicators/IndicatorUtil.h"
#include "results_fixture.h"
#include "util/TableHelpers.h"

namespace btres {
namespace {

// Records the subscriptions handed over during the re-run of initialize.
class ProbeEngine : public BacktestEngine, public IndicatorSubscriptions {
public:
    // BacktestEngine is listed first among the bases and is therefore built before
    // IndicatorSubscriptions, which takes the result of capabilityTable().
    ProbeEngine(Heap* heap, const std::string& name, const BacktestConfig& config)
        : BacktestEngine(heap, name, config), IndicatorSubscriptions(capabilityTable()) {}
    // Replaces the making of indicator engines: it notes the recorded kinds and the table, then
    // empties the list so that a second hand-over would show only new entries.
    void subscribeIndicatorImpl(Heap*, const ConstantSP& quotationTable) override {
        for (const SubIndicatorArg& arg : indicatorInfo().subArgs) handedOver.push_back(arg.kind);
        handedTable = quotationTable;
        indicatorInfo().subArgs.clear();
    }
    std::vector<std::string> handedOver;
    ConstantSP handedTable;
};

std::vector<std::string> columnNames(const TableSP& t) {
    std::vector<std::string> out;
    for (INDEX i = 0; i < t->columns(); ++i) out.push_back(t->getColumnName(i));
    return out;
}
std::vector<DATA_TYPE> columnTypes(const TableSP& t) {
    std::vector<DATA_TYPE> out;
    for (INDEX i = 0; i < t->columns(); ++i) out.push_back(t->getColumnType(i));
    return out;
}

// The output table starts with symbol, followed by one column per metric in entry order. A time
// column comes last if it is asked for and no metric has that name already.
TEST_F(IndicatorsTest, OutputSchemaOfAMetricDictionary) {
    struct Case {
        bool addTime;
        int dataType;
        std::vector<std::pair<std::string, std::string>> entries;
        std::vector<std::string> names;
        std::vector<DATA_TYPE> types;
    };
    // Data type 3 calls the time column tradeTime and type 1 calls it timestamp. In the last row
    // the dictionary already has tradeTime, so no second one is added and the column stays where
    // its entry stands.
    const Case cases[] = {
        {false, 3, {{"ma5", "mavg(close, 5)"}}, {"symbol", "ma5"}, {DT_STRING, DT_DOUBLE}},
        {true, 3, {{"ma5", "mavg(close, 5)"}}, {"symbol", "ma5", "tradeTime"}, {DT_STRING, DT_DOUBLE, DT_TIMESTAMP}},
        {true, 1, {{"ma5", "mavg(lastPrice, 5)"}}, {"symbol", "ma5", "timestamp"},
         {DT_STRING, DT_DOUBLE, DT_TIMESTAMP}},
        {false, 1, {{"timestamp", "timestamp"}, {"x", "lastPrice"}}, {"symbol", "timestamp", "x"},
         {DT_STRING, DT_TIMESTAMP, DT_DOUBLE}},
        {true, 3, {{"tradeTime", "tradeTime"}, {"x", "close"}}, {"symbol", "tradeTime", "x"},
         {DT_STRING, DT_TIMESTAMP, DT_DOUBLE}},
    };
    for (const Case& c : cases) {
        BacktestConfig config = configOf(STOCK, c.dataType);
        config.addTimeColumnInIndicator = c.addTime;
        auto e = engine(config);
        DictionarySP dict = metrics(heap(), c.entries);
        TableSP t = e->prepareIndicatorOutput(heap(), dict);
        EXPECT_EQ(columnNames(t), c.names);
        EXPECT_EQ(columnTypes(t), c.types);
        EXPECT_EQ(t->rows(), 0);
        // Symbol is a column but not a metric, hence the minus one. In the second row one entry
        // goes in and three columns come out, so the caller's dictionary must have grown to two
        // entries.
        EXPECT_EQ(dict->size(), static_cast<INDEX>(c.names.size() - 1)) << "the time entry joins the dictionary";
    }
}

TEST_F(IndicatorsTest, KindsAllowedPerConfiguration) {
    const char* snapshot = "[PLUGIN::BACKTEST] Only support to subscribe snapshot in snapshot and tick data type.";
    const char* snapshotKline =
        "[PLUGIN::BACKTEST] Only support to subscribe snapshot_kline(snapshot_ohlc) in snapshot data type when "
        "callback for snapshot is 1 or 2.";
    const char* kline = "[PLUGIN::BACKTEST] Only support to subscribe kline(ohlc) in bar data type.";
    const char* tick = "[PLUGIN::BACKTEST] Only support to subscribe tick, entrust, trade in tick data type.";
    const char* transaction = "[PLUGIN::BACKTEST] Only support subscribe transaction in CFFEX bond backtest.";
    const char* other =
        "[PLUGIN::BACKTEST] Only support to subscribe snapshot, snapshot_kline(snapshot_ohlc), tick, entrust, trade, "
        "kline(ohlc) and transaction.";
    struct Case {
        const char* quote;
        Strategy strategy;
        int bondMarket;
        int dataType;
        int callbackForSnapshot;
        const char* error;  // nullptr: allowed
    };
    // snapshot_kline needs both a snapshot data type and a callback setting of 1 or 2, so it fails
    // on type 1 with 0 and on type 3 with 1. Transaction needs both the BOND strategy and bond
    // market 1. The text "ohlc" on its own is not taken as a kind, even on bar data.
    const Case cases[] = {
        {"snapshot", STOCK, 0, 1, 0, nullptr},        {"snapshot", STOCK, 0, 6, 0, nullptr},
        {"snapshot", STOCK, 0, 3, 0, snapshot},       {"snapshot_kline", STOCK, 0, 1, 0, snapshotKline},
        {"snapshot_kline", STOCK, 0, 1, 2, nullptr},  {"snapshot_kline", STOCK, 0, 3, 1, snapshotKline},
        {"kline", STOCK, 0, 4, 0, nullptr},           {"kline", STOCK, 0, 2, 0, kline},
        {"entrust", STOCK, 0, 5, 0, nullptr},         {"trade", STOCK, 0, 1, 0, tick},
        {"transaction", BOND, 1, 2, 0, nullptr},      {"transaction", BOND, 0, 2, 0, transaction},
        {"transaction", STOCK, 1, 2, 0, transaction}, {"ohlc", STOCK, 0, 3, 0, other},
    };
    for (const Case& c : cases) {
        BacktestConfig config = configOf(c.strategy, c.dataType);
        config.bondMarket = static_cast<BondMarket>(c.bondMarket);
        auto e = engine(config);
        // Set on the engine's cursor once the engine exists, because the check takes the callback
        // setting from there. The two snapshot_kline rows on type 1 differ in this value alone.
        e->cursor().snapshotMode().callbackForSnapshot = c.callbackForSnapshot;
        EXPECT_EQ(krvtest::errorOf([&] { e->checkValidSubscribeIndicator(c.quote); }),
                  c.error ? c.error : "<no error>")
            << c.quote << " " << c.dataType;
    }
}

// While initialize runs, a subscription is only recorded, and an output table is prepared for
// kline but not for transaction. An empty asset type is stored as "stock" for this engine, and a
// given one is kept.
TEST_F(IndicatorsTest, SubscriptionsAreRecordedDuringInitialize) {
    auto e = engine(configOf(STOCK, 3));
    DictionarySP kline = metrics(heap(), {{"ma5", "mavg(close, 5)"}});
    e->subscribeIndicator(heap(), "kline", kline, "");
    e->subscribeIndicator(heap(), "transaction", metrics(heap(), {{"t", "price"}, {"u", "qty"}}), "bond");
    ASSERT_EQ(e->indicatorInfo().subArgs.size(), 2u);
    EXPECT_EQ(e->indicatorInfo().subArgs[0].assetType, "stock");
    EXPECT_EQ(e->indicatorInfo().subArgs[1].assetType, "bond");
    EXPECT_NE(e->indicatorInfo().subArgs[0].metricDict.get(), kline.get()) << "a copy is kept";
    ASSERT_TRUE(e->indicatorInfo().klineEngine.outputTable);
    EXPECT_FALSE(e->indicatorInfo().transactionEngine.outputTable) << "transaction prepares no table";
    // There is no output table to read, so the columns must come from the recorded metrics:
    // symbol, then t and u.
    EXPECT_EQ(columnNames(e->genIndicatorColumns(heap(), "transaction")),
              (std::vector<std::string>{"symbol", "t", "u"}));
    EXPECT_EQ(krvtest::errorOf([&] { e->genIndicatorColumns(heap(), ""); }),
              "[PLUGIN::BACKTEST] must specify quote when subscribe more than 1 indicator");
    // A kind without a subscription is answered with a lone symbol column instead of an error. Its
    // type is DT_SYMBOL, while prepared output tables use DT_STRING.
    EXPECT_EQ(columnTypes(e->genIndicatorColumns(heap(), "snapshot")), (std::vector<DATA_TYPE>{DT_SYMBOL}));
    EXPECT_EQ(e->status().numIndicators, 0) << "counted when the engines are made";

    // Outside initialize the entry is recorded, then refused.
    e->clock().inInitialize() = false;
    EXPECT_EQ(krvtest::errorOf([&] { e->subscribeIndicator(heap(), "kline", kline, ""); }),
              "[PLUGIN::BACKTEST] Invoke subscribeIndicator should in initialize function.");
    EXPECT_EQ(e->indicatorInfo().subArgs.size(), 3u);
}

// After the first append the records answer: one output table, several, none.
TEST_F(IndicatorsTest, ColumnQueriesFromTheRecords) {
    auto e = engine(configOf(STOCK, 3));
    EXPECT_EQ(columnNames(e->genIndicatorColumns(heap(), "")), (std::vector<std::string>{"symbol"}));
    // Set by hand with no subscription recorded, so the answers below can only come from the
    // record's output table.
    e->indicatorInfo().klineEngine.outputTable = e->prepareIndicatorOutput(heap(), metrics(heap(), {{"m", "close"}}));
    TableSP only = e->genIndicatorColumns(heap(), "");
    EXPECT_EQ(columnNames(only), (std::vector<std::string>{"symbol", "m"}));
    EXPECT_NE(only.get(), e->indicatorInfo().klineEngine.outputTable.get()) << "an empty table of the same columns";
    EXPECT_EQ(columnTypes(e->genIndicatorColumns(heap(), "snapshot")), (std::vector<DATA_TYPE>{DT_SYMBOL}));
    // Both records now share one table, yet the query is ambiguous: what counts is how many
    // records have an output table, not how many different tables there are.
    e->indicatorInfo().snapshotEngine.outputTable = e->indicatorInfo().klineEngine.outputTable;
    EXPECT_EQ(krvtest::errorOf([&] { e->genIndicatorColumns(heap(), ""); }),
              "[PLUGIN::BACKTEST] must specify quote when subscribe more than 1 indicator");
    EXPECT_EQ(columnNames(e->genIndicatorColumns(heap(), "kline")), (std::vector<std::string>{"symbol", "m"}));
}

// createReactiveStateEngine stand-in: records its arguments.
std::vector<ConstantSP>& createdWith() {
    // Holds the arguments of the latest call only, since each call overwrites them. Copying the
    // pointers keeps the tables' identity, so the test can compare addresses.
    static std::vector<ConstantSP> args;
    return args;
}
ConstantSP recordCreate(Heap*, std::vector<ConstantSP>& args) {
    createdWith() = args;
    return Util::createTable({"symbol"}, {DT_STRING}, 0, 0);
}

TEST_F(IndicatorsTest, ReactiveEngineOfOneKind) {
    auto e = engine(configOf(STOCK, 3));
    // Placed directly in the engine's function table, so this test needs no session variable.
    e->callbacks().functions().createReactiveStateEngine =
        Util::createSystemFunction("createReactiveStateEngine", &recordCreate, 0, 9, false);
    struct Case {
        int assetType;
        const char* filter;  // nullptr: no filter
    };
    // An asset type of -1 gives no filter, 0 and 1 appear unchanged in the filter, and 5 is
    // expected to be filtered as 2.
    const Case cases[] = {{-1, nullptr}, {0, "assetType = 0"}, {1, "assetType = 1"}, {5, "assetType = 2"}};
    long long counted = 0;
    for (const Case& c : cases) {
        // Each row needs a new record because a filled one refuses a second subscription. The
        // engine is shared between rows, so its count runs 2, 4, 6, 8.
        IndicatorEngine record;
        DictionarySP dict = metrics(heap(), {{"a", "close"}, {"b", "mavg(close, 2)"}});
        TableSP output = e->prepareIndicatorOutput(heap(), dict);
        TableSP dummy = Util::createTable({"symbol", "close"}, {DT_STRING, DT_DOUBLE}, 0, 0);
        e->subscribeIndicatorHelper(heap(), "bt1_reactiveState_kline", record, dummy, output, dict, c.assetType);
        const std::vector<ConstantSP>& args = createdWith();
        ASSERT_EQ(args.size(), 9u);
        EXPECT_EQ(args[0]->getString(), "bt1_reactiveState_kline");
        // One entry for each metric; symbol is not among them because it is passed separately as
        // the key column.
        EXPECT_EQ(args[1]->size(), 2);
        EXPECT_EQ(args[2].get(), dummy.get());
        EXPECT_EQ(args[3].get(), output.get());
        EXPECT_EQ(args[4]->getString(), "symbol");
        if (c.filter) {
            // The filter arrives as parsed code, not as a string, so its text is searched for the
            // condition instead of being compared whole.
            EXPECT_EQ(args[5]->getType(), DT_CODE) << c.assetType;
            EXPECT_NE(args[5]->getString().find(c.filter), std::string::npos) << args[5]->getString();
        } else {
            EXPECT_EQ(args[5]->getType(), DT_VOID);
        }
        // Unused positions hold void values, which keeps the last argument at index 8.
        EXPECT_EQ(args[6]->getType(), DT_VOID);
        EXPECT_EQ(args[7]->getType(), DT_VOID);
        EXPECT_TRUE(args[8]->getBool());
        EXPECT_EQ(record.name, "bt1_reactiveState_kline");
        EXPECT_TRUE(record.engine);
        EXPECT_EQ(record.outputTable.get(), output.get());
        counted += 2;
        EXPECT_EQ(e->status().numIndicators, counted);

        // The record still has its first name after the refusal, so the check must come before
        // anything is written into it.
        EXPECT_EQ(krvtest::errorOf([&] {
                      e->subscribeIndicatorHelper(heap(), "again", record, dummy, output, dict, c.assetType);
                  }),
                  "[PLUGIN::BACKTEST] Can't subscribe multiple times indicator on the same mode.");
        EXPECT_EQ(record.name, "bt1_reactiveState_kline");
    }
}

// initialize stand-in: subscribes once per call, notes the session output.
BacktestEngine*& target() {
    static BacktestEngine* engine = nullptr;
    return engine;
}
// The session output during the call: its address and whether it swallows output.
Output*& outputSeen() {
    static Output* output = nullptr;
    return output;
}
bool& outputWasDummy() {
    static bool dummy = false;
    return dummy;
}
bool& failInitialize() {
    static bool fail = false;
    return fail;
}
ConstantSP initializeStandIn(Heap* heap, std::vector<ConstantSP>&) {
    // Must be read during the call, because the session's own output is back in place by the time
    // the test regains control.
    outputSeen() = heap->getSession()->getOutput().get();
    outputWasDummy() = dynamic_cast<DummyOutput*>(outputSeen()) != nullptr;
    // Subscribes before the possible throw, so a failing run also leaves one recorded subscription
    // to hand over.
    target()->subscribeIndicator(heap, "kline", metrics(heap, {{"m", "close"}}), "");
    if (failInitialize()) throw RuntimeException("initialize failed");
    return new Void();
}

TEST_F(IndicatorsTest, FirstAppendReRunsInitializeQuietlyOnce) {
    for (bool fail : {false, true}) {
        ProbeEngine e(heap(), "bt1", configOf(STOCK, 3));
        target() = &e;
        failInitialize() = fail;
        e.callbacks().functions().initialize = Util::createSystemFunction("initialize", &initializeStandIn, 1, 1, false);
        e.callbacks().contextDict() = Util::createDictionary(DT_STRING, nullptr, DT_ANY, nullptr);
        e.subscribeIndicator(heap(), "kline", metrics(heap(), {{"m", "close"}}), "");
        // The entry from the first run is still recorded here. Since the re-run records kline
        // again, a single kline in handedOver shows that the old entry was dropped first.
        ASSERT_EQ(e.indicatorInfo().subArgs.size(), 1u);

        Output* before = session->getOutput().get();
        TableSP quotation = Util::createTable({"symbol", "close"}, {DT_STRING, DT_DOUBLE}, 0, 0);
        std::string error = krvtest::errorOf([&] { e.initAgainToSubIndicator(heap(), quotation); });
        // The error of initialize reaches the caller, yet the checks below are the same for both
        // runs: the subscription is handed over, the output is back, and the three re-run fields
        // are reset even after an exception.
        EXPECT_EQ(error, fail ? "initialize failed" : "<no error>");
        EXPECT_EQ(e.handedOver, (std::vector<std::string>{"kline"})) << "the re-run's subscription only";
        EXPECT_EQ(e.handedTable.get(), quotation.get());
        EXPECT_NE(outputSeen(), before) << "the re-run prints nowhere";
        EXPECT_TRUE(outputWasDummy());
        EXPECT_EQ(session->getOutput().get(), before) << "the output is restored";
        EXPECT_FALSE(e.indicatorInfo().resubscribing);
        EXPECT_FALSE(e.indicatorInfo().quotationTable);
        EXPECT_FALSE(e.indicatorInfo().resubscribePending);

        // This must hold after a failed re-run too: the pending mark is gone, so initialize is not
        // tried again.
        e.initAgainToSubIndicator(heap(), quotation);
        EXPECT_EQ(e.handedOver.size(), 1u) << "later appends do not re-run initialize";
        // The engine is local to the loop body, so the static must not keep its address beyond
        // this pass.
        target() = nullptr;
    }
    failInitialize() = false;
}

// The JIT form: the native entry of initialize gets the context value alone.
int& jitInitializeArgs() {
    // Starts at -1 so that an entry that was never called can be told apart from one called with
    // no arguments.
    static int count = -1;
    return count;
}
// The last parameter is the number of arguments; the expected 1 stands for the context value.
void jitInitialize(char*, Heap* heap, char*, int count) {
    jitInitializeArgs() = count;
    outputWasDummy() = dynamic_cast<DummyOutput*>(heap->getSession()->getOutput().get()) != nullptr;
}

TEST_F(IndicatorsTest, FirstAppendReRunsTheJITInitialize) {
    BacktestConfig config = configOf(STOCK, 3);
    // Only the native entry is set below, not the callback function, so the test passes only if
    // this flag leads the re-run to the JIT context.
    config.isJIT = true;
    ProbeEngine e(heap(), "bt1", config);
    e.jit().context().initialize = &jitInitialize;
    // Both statics can hold values from an earlier test; a leftover true in outputWasDummy would
    // hide a re-run that prints.
    jitInitializeArgs() = -1;
    outputWasDummy() = false;
    e.initAgainToSubIndicator(heap(), Util::createTable({"symbol"}, {DT_STRING}, 0, 0));
    EXPECT_EQ(jitInitializeArgs(), 1);
    EXPECT_TRUE(outputWasDummy());
    EXPECT_FALSE(e.indicatorInfo().resubscribePending);
}

TEST_F(IndicatorsTest, RealtimeIndicatorTableCheck) {
    auto e = engine(configOf(STOCK, 3));
    IndicatorEngine& kline = e->indicatorInfo().klineEngine;
    kline.outputTable = e->prepareIndicatorOutput(heap(), metrics(heap(), {{"m", "close"}}));
    // Types are compared, not names: sym and value pass because their types are string and double,
    // while the other table has the right names but an int where a double belongs.
    TableSP good = Util::createTable({"sym", "value"}, {DT_STRING, DT_DOUBLE}, 0, 0);
    TableSP bad = Util::createTable({"symbol", "m"}, {DT_STRING, DT_INT}, 0, 0);
    EXPECT_EQ(krvtest::errorOf([&] { e->checkIndicatorRealtimeTable(heap(), good, kline, "kline"); }), "<no error>");
    EXPECT_EQ(krvtest::errorOf([&] { e->checkIndicatorRealtimeTable(heap(), bad, kline, "kline"); }),
              "[PLUGIN::BACKTEST] wrong table structure for kline");
    // A null realtime table means none was given, so there is nothing to compare.
    EXPECT_EQ(krvtest::errorOf([&] { e->checkIndicatorRealtimeTable(heap(), TableSP(), kline, "kline"); }),
              "<no error>");

    // No prepared table: the recorded subscription of the kind, or no check.
    IndicatorEngine& transaction = e->indicatorInfo().transactionEngine;
    EXPECT_EQ(krvtest::errorOf([&] { e->checkIndicatorRealtimeTable(heap(), bad, transaction, "transaction"); }),
              "<no error>");
    e->subscribeIndicator(heap(), "transaction", metrics(heap(), {{"t", "price"}, {"u", "qty"}}), "");
    // The subscription now gives three expected columns, symbol, t and u, and the two-column table
    // that passed unchecked above must be refused.
    EXPECT_EQ(krvtest::errorOf([&] { e->checkIndicatorRealtimeTable(heap(), bad, transaction, "transaction"); }),
              "[PLUGIN::BACKTEST] wrong table structure for transaction");
}

}  // namespace
}  // namespace btres
