// The engine factory, its configuration checks, the output tables and the
// lifecycle of engines through the entry points.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "krv/data_stream.h"
#include "krv/exceptions.h"
#include "krv/session.h"
#include "krv/stream_engine.h"
#include "test_engine.h"

using namespace simtest;

namespace {

// Plugs a builder in for one scope and puts back the one it replaced.
class BuilderScope {
public:
    // Setting a builder returns the one it replaces, so one call both plugs in the new builder and
    // saves the old one. A null builder leaves the data type without an engine for the scope.
    BuilderScope(int dataType, EngineBuilder builder)
        : dataType_(dataType), previous_(MatchingEngineSimulatorPlugin::setEngineBuilder(dataType, builder)) {}
    // Runs on every way out of the scope, including a failed ASSERT that returns early, so a later
    // test does not meet this builder.
    ~BuilderScope() { MatchingEngineSimulatorPlugin::setEngineBuilder(dataType_, previous_); }

private:
    int dataType_;
    EngineBuilder previous_;
};

// Gives each test a working engine for minute bars, data type 4, and ends the engines the test
// leaves behind. The builder is a member, so it is put back after TearDown has run.
class Factory : public ::testing::Test {
protected:
    BuilderScope minuteBars{STOCK_MINUTE, buildTestEngine};
    void TearDown() override {
        // Engines live in registries shared by the whole process. One left over would make a later
        // creation under its name fail, and would upset the tests that count engines.
        for (const MatchEngineSP& e : SimulatorManager::getEngines()) {
            std::vector<ConstantSP> a{ConstantSP(e)};
            dropMatchEngine(nullptr, a);
        }
    }
};

// One way to spoil a valid argument list. The message must match in full, and illegalArgument
// tells whether the error has to be an IllegalArgumentException or some other standard exception.
struct FactoryError {
    const char* what;
    std::function<void(std::vector<ConstantSP>&)> change;
    std::string message;
    bool illegalArgument;
};

}  // namespace

// Each case breaks a valid call and expects one exact error. Some cases break two arguments to fix
// the order of the checks: with both exchange and config wrong the exchange is reported, and a
// wrong futures exchange is reported before the wrong details table.
TEST_F(Factory, ArgumentAndConfigErrorsInOrder) {
    auto cfg = [](std::vector<std::pair<std::string, double>> items) { return ConstantSP(doubleDict(items)); };
    // Order details with decimals of scale 8 at positions 4, 5, 7 and 8. The crypto case needs
    // them so that its details table is accepted and the error is the one about the matching mode.
    std::vector<ConstantSP> cryptoOutput{emptyTable({DT_LONG, DT_STRING, DT_INT, DT_TIMESTAMP, DT_DECIMAL128,
                                                     DT_DECIMAL128, DT_TIMESTAMP, DT_DECIMAL128, DT_DECIMAL128, DT_INT,
                                                     DT_NANOTIMESTAMP},
                                                    {0, 0, 0, 0, 8, 8, 0, 8, 8, 0, 0})};
    // The values have the right type and the keys do not, so the case shows that the key type is
    // checked as well.
    DictionarySP doubleKeys = Util::createDictionary(DT_DOUBLE, SymbolBaseSP(), DT_DOUBLE, SymbolBaseSP());
    doubleKeys->set(ConstantSP(new Double(1)), ConstantSP(new Double(2)));
    // The base call has eleven detail columns, so switching on outputSeqNum alone makes the schema
    // check ask for twelve. The last case passes the configuration checks and fails when the
    // builder reads the column maps.
    const FactoryError cases[] = {
        {"name", [](auto& a) { a[0] = new Int(1); }, "name must be a scalar string", true},
        {"exchange", [](auto& a) { a[1] = new Int(1); a[2] = new Int(1); }, "exchange must be a scalar string", true},
        {"config form", [](auto& a) { a[2] = new Int(1); }, "config must be a dictionary", true},
        {"config keys", [&](auto& a) { a[2] = doubleKeys; }, "The config dictionary must be <STRING, double>", true},
        {"mutualTrigger type", [&](auto& a) { a[2] = cfg({{"dataType", 4}, {"mutualTrigger", 1}}); },
         "mutualTrigger only supports stock tick and stock snapshot.", false},
        {"mutualTrigger latency", [&](auto& a) { a[2] = cfg({{"dataType", 1}, {"latency", -1}, {"mutualTrigger", 1}}); },
         "mutualTrigger cannot be set to true when latency is -1.", true},
        {"confirmation 0", [&](auto& a) { a[2] = cfg({{"dataType", 4}, {"immediateOrderConfirmation", 0}}); },
         "immediateOrderConfirmation only supports stock tick, stock snapshot, and XBond snapshot.", false},
        {"futures exchange",
         [&](auto& a) { a[1] = str("XSHE"); a[2] = cfg({{"dataType", 6}}); a[7] = new Int(0); },
         "exchange must be commodity, equity or universal for future data type", true},
        {"latency", [&](auto& a) { a[2] = cfg({{"dataType", 4}, {"latency", 5}}); },
         "latency only support tick, snapshot, x_bond, future snapshot, generic snapshot, crypto snapshot", true},
        {"details table", [&](auto& a) { a[2] = cfg({{"dataType", 4}}); a[7] = new Int(0); },
         "orderDetailsOutput must be a table object.", true},
        {"details schema", [&](auto& a) { a[2] = cfg({{"dataType", 4}, {"outputSeqNum", 1}}); },
         "orderDetailsOutput must have 12 columns, not 11.", false},
        {"composite table", [&](auto& a) { a[2] = cfg({{"dataType", 4}}); a.push_back(new Int(0)); },
         "orderDetailsAndSnapshotOutput must be a table object.", true},
        {"snapshot table",
         [&](auto& a) { a[2] = cfg({{"dataType", 4}}); a.push_back(MatchEngine::void_); a.push_back(new Int(0)); },
         "snapshotOutput must be a table object.", true},
        {"snapshot missing", [&](auto& a) { a[2] = cfg({{"dataType", 4}, {"outputOrderBook", 1}}); },
         "snapshotOutput is not set up. ", true},
        {"unsupported", [&](auto& a) { a[2] = cfg({{"dataType", 2}}); }, "unsupported data type 2", true},
        {"crypto mode 2", [&](auto& a) { a[2] = cfg({{"dataType", 13}, {"matchingMode", 2}}); a[7] = cryptoOutput[0]; },
         "matchMode 2 is not supported for crypto snapshot", true},
        {"engine not available", [&](auto& a) { a[2] = cfg({{"dataType", 1}}); },
         "no matching engine is available yet for data type 1 (stock snapshot)", true},
        {"quote map", [&](auto& a) { a[2] = cfg({{"dataType", 4}}); a[4] = doubleDict({}); },
         "quotationColMap must be a dictionary with string key and string value.", true},
    };
    // With these builders taken out, a plain dataType 1 call passes the configuration checks and
    // ends in the message that no engine is available. The previous builders return at the end of
    // the test.
    BuilderScope noTickEngine(STOCK_TICK, nullptr);
    BuilderScope noSnapshotEngine(STOCK_SNAPSHOT, nullptr);
    for (const FactoryError& c : cases) {
        // Built anew for each case, so a change made by one case does not reach the next.
        std::vector<ConstantSP> args = factoryArgs("bad", "XSHE", doubleDict({{"dataType", 4}}));
        c.change(args);
        bool illegal = false;
        // Stays in place when nothing is thrown, so the comparison below fails with a readable
        // text instead of an empty one.
        std::string message = "<no error>";
        try {
            createMatchEngine(nullptr, args);
        } catch (const IllegalArgumentException& e) {
            // The narrower exception has its own handler ahead of the general one, which is how
            // the two kinds are told apart.
            illegal = true;
            message = e.what();
            // The exception must name the entry point the user called, not an inner helper.
            EXPECT_EQ(e.getFunctionName(), "createMatchEngine") << c.what;
        } catch (const std::exception& e) {
            message = e.what();
        }
        EXPECT_EQ(message, c.message) << c.what;
        EXPECT_EQ(illegal, c.illegalArgument) << c.what;
    }
    // A rejected call must leave no trace: neither the engine list nor the registry of names may
    // hold an engine.
    EXPECT_TRUE(SimulatorManager::getEngines().empty());
    EXPECT_TRUE(StreamEngineManager::instance().find("bad").isNull());
}

// Compares the column types the plugin asks for with the base columns plus the extras of each
// case. The order matters, because user tables are checked against this list column by column.
TEST(OutputTables, OrderDetailColumnsPerConfiguration) {
    struct Case {
        const char* what;
        int dataType;
        std::string exchange;
        // Changes a default configuration, so a case states only the options it is about.
        std::function<void(Config&, ExtraType::MESExtraConfig&)> set;
        std::vector<DATA_TYPE> extra;  // after the eleven base columns
    };
    const DATA_TYPE L = DT_LONG, I = DT_INT, D = DT_DOUBLE, S = DT_STRING, T = DT_TIMESTAMP, N = DT_NANOTIMESTAMP,
                    X = DT_DECIMAL128;
    // Time information adds a TIMESTAMP and two NANOTIMESTAMP columns, the queue position four
    // quantities and an INT. Outside bonds the sequence number comes first among the extras; for
    // bonds, data type 3, it comes last and the yield comes first. CFFEX bonds have one more text
    // column after the yield.
    const Case cases[] = {
        {"defaults", 1, "XSHE", [](Config&, ExtraType::MESExtraConfig&) {}, {}},
        {"seqNum alone", 1, "XSHE", [](Config&, ExtraType::MESExtraConfig& e) { e.outputSeqNum = true; }, {L}},
        {"seqNum before time info", 0, "XSHG",
         [](Config& c, ExtraType::MESExtraConfig& e) { e.outputSeqNum = true; c.outputTimeInfo = true; }, {L, T, N, N}},
        {"every optional column", 1, "XSHE",
         [](Config& c, ExtraType::MESExtraConfig& e) {
             c.outputUserOrderId = c.outputRejectDetails = c.outputTradeRole = c.outputTimeInfo = true;
             // This option is a number rather than a flag, so it is set apart from the chained
             // assignment above.
             c.outputQueuePosition = 1;
             e.outputSeqNum = true;
         },
         {L, S, L, L, L, L, I, I, L, T, N, N}},
        {"crypto queue", 13, "any", [](Config& c, ExtraType::MESExtraConfig&) { c.outputQueuePosition = 1; },
         {X, X, X, X, I}},
        {"bond on CFFEX", 3, "CFFEX", [](Config&, ExtraType::MESExtraConfig&) {}, {D, S}},
        {"bond seqNum last", 3, "XSHE",
         [](Config& c, ExtraType::MESExtraConfig& e) { e.outputSeqNum = c.outputTimeInfo = c.outputUserOrderId = true; },
         {D, L, T, N, N, L}},
        {"bond without yield", 3, "XSHE", [](Config& c, ExtraType::MESExtraConfig&) { c.bondYieldColumn = false; }, {}},
    };
    for (const Case& c : cases) {
        // A new configuration for each case, so options set by an earlier one do not add columns
        // here.
        Config config;
        config.dataType = c.dataType;
        ExtraType::MESExtraConfig extra;
        c.set(config, extra);
        std::vector<DATA_TYPE> expected = baseDetailTypes();
        // Crypto keeps the eleven base columns but holds prices and quantities as decimals, so
        // both the DOUBLE and the LONG columns among these four change type.
        if (c.dataType == 13) {
            expected[4] = expected[5] = expected[7] = expected[8] = X;
        }
        expected.insert(expected.end(), c.extra.begin(), c.extra.end());
        EXPECT_EQ(MatchingEngineSimulatorPlugin::getOrderDetailsTypes(config, c.exchange, extra), expected) << c.what;
    }
}

// The config asks for both optional outputs but only the snapshot table is supplied; the engine
// has to come up with the composite output off.
TEST_F(Factory, OptionalOutputTables) {
    DictionarySP config = doubleDict({{"dataType", 4}, {"outputOrderDetailsAndSnapshot", 1}, {"outputOrderBook", 1}});
    std::vector<ConstantSP> args = factoryArgs("opt", "XSHE", config);
    // The nothing value keeps position 8 filled, so that the snapshot table lands at position 9.
    args.push_back(MatchEngine::void_);
    args.push_back(emptyTable(MatchingEngineSimulatorPlugin::SNAPSHOT_OUTPUT_TYPES));
    MatchEngineSP e = createMatchEngine(nullptr, args).staticCast<MatchEngine>();
    // The config asked for this output with 1. Without a table to write to, the flag reads false
    // in the finished engine.
    EXPECT_FALSE(e->getArgument().config.outputOrderDetailsAndSnapshot);
    EXPECT_TRUE(e->getArgument().outputTables.orderDetailsAndSnapshotOutput.isNull());
    // Compares addresses: the engine must write to the caller's own table, since output in a copy
    // would not be seen.
    EXPECT_EQ(e->getArgument().outputTables.snapshotOutput.get(), args[9].get());
    EXPECT_EQ(e->getArgument().outputTables.orderDetailsOutput.get(), args[7].get());

    // a composite table of the wrong schema
    std::vector<ConstantSP> bad = factoryArgs("opt2", "XSHE", doubleDict({{"dataType", 4}}));
    // Column 0 is right and column 1 is not, so the message also shows that columns are counted
    // from 0.
    bad.push_back(emptyTable({DT_INT, DT_STRING}));
    EXPECT_EQ(errorOf([&] { createMatchEngine(nullptr, bad); }),
              "The column 1 (c1) of orderDetailsAndSnapshotOutput must be BLOB, not STRING.");
}

// Follows two engines through their whole life. The steps build on each other: the ids, the symbol
// list and the engine counts depend on what was sent or created before.
TEST_F(Factory, CreateListInsertDropStop) {
    std::vector<ConstantSP> args = factoryArgs("bars", "XSHE", doubleDict({{"dataType", 4}, {"matchingMode", 2}}));
    ConstantSP engine = createMatchEngine(nullptr, args);
    // Gives access to the fields of the test engine. The pointer owns nothing; it stays valid
    // after the drop further down because the engine variable still holds the object.
    auto* e = dynamic_cast<TestEngine*>(engine.get());
    ASSERT_NE(e, nullptr);
    // matchingMode 2 reads as 6 while the engine is built, and as 2 afterwards
    EXPECT_EQ(e->modeDuringBuild, 6);
    EXPECT_EQ(e->getArgument().config.matchingMode, 2);
    EXPECT_EQ(e->getEngineType(), "MATCHING_ENGINE_SNAP");
    // mode 2 reserves the work buffers (about 573 MB of address space)
    ASSERT_NE(e->scratch, nullptr);
    // The sum is three long buffers and one int buffer. Mode 4 reserves 655360000 bytes for four
    // long buffers, so one takes 163840000; three make 491520000, and an int buffer of half that
    // size adds 81920000.
    EXPECT_EQ(e->scratch->reservedBytes(), 573440000u);
    // Writes to the last row of the last long buffer, which shows that the reserved range can be
    // used up to its end.
    e->scratch->longBuffer(2)[ScratchBuffers::SCRATCH_ROWS - 1] = 7;
    e->scratch->intBuffer()[0] = 1;
    EXPECT_GT(e->getCreateTime(), 0);
    // The registry must return this very object, so the addresses are compared.
    EXPECT_EQ(StreamEngineManager::instance().find("bars").get(), e);
    // the table face: seven named columns
    EXPECT_EQ(e->columns(), 7);
    EXPECT_EQ(e->getColumnName(3), "timestamp");
    EXPECT_EQ(e->getColumnType(3), DT_TIMESTAMP);

    std::vector<ConstantSP> none;
    ConstantSP list = getEngineList(nullptr, none);
    // The list is a dictionary keyed by the identity number of the engine, not by its name, so two
    // engines of one name can both appear in it.
    EXPECT_EQ(list->get(ConstantSP(new Long(SimulatorManager::identity(e)))).get(), e);

    // a second engine of the same name
    std::vector<ConstantSP> again = factoryArgs("bars", "XSHE", doubleDict({{"dataType", 4}}));
    EXPECT_EQ(errorOf([&] { createMatchEngine(nullptr, again); }), "name bars already exists");
    // The rejected creation must not leave a half-registered engine behind, so the count is still
    // one.
    EXPECT_EQ(SimulatorManager::getEngines().size(), 1u);
    // ... is built when the engine is not registered by name
    std::vector<ConstantSP> unnamed =
        factoryArgs("bars", "XSHE", doubleDict({{"dataType", 4}, {"registerStreamEngine", 0}}));
    // With registerStreamEngine 0 the taken name does not matter, yet the engine still counts in
    // the simulator's own list, which now holds two.
    ConstantSP second = createMatchEngine(nullptr, unnamed);
    EXPECT_EQ(dynamic_cast<TestEngine*>(second.get())->scratch, nullptr);  // mode 1: none
    EXPECT_EQ(SimulatorManager::getEngines().size(), 2u);
    // ... and the engine list shows both, keyed by identity
    list = getEngineList(nullptr, none);
    ASSERT_EQ(list->size(), 2);
    EXPECT_EQ(list->get(ConstantSP(new Long(SimulatorManager::identity(second.get())))).get(), second.get());
    EXPECT_EQ(list->get(ConstantSP(new Long(SimulatorManager::identity(e)))).get(), e);

    // a bar as a tuple, user orders as a table
    ConstantSP bar = Util::createVector(DT_ANY, 0);
    // Nine values in the column order of barQuoteTable: symbol, time, the four prices, volume and
    // the two limits, which are null here. The vector is of type ANY because the values differ in
    // type.
    for (ConstantSP v : {str("600000"), ConstantSP(Util::createConstant(DT_TIMESTAMP)), ConstantSP(new Double(1)),
                         ConstantSP(new Double(1)), ConstantSP(new Double(1)), ConstantSP(new Double(1)),
                         ConstantSP(new Long(100)), Util::createNullConstant(DT_DOUBLE), Util::createNullConstant(DT_DOUBLE)})
        bar.staticCast<Vector>()->append(v);
    // The third argument selects the kind of message: 1 sends quotes, 2 further down sends user
    // orders.
    std::vector<ConstantSP> quoteArgs{engine, bar, new Int(1)};
    insertMsg(nullptr, quoteArgs);
    std::vector<ConstantSP> symArgs{engine};
    // The symbol comes back from the engine, so the tuple was converted to a row and its symbol
    // column was found.
    EXPECT_EQ(getSymbolList(nullptr, symArgs)->getString(0), "600000");

    TableSP orders = userOrderTable();
    // One order in the column order of userOrderTable. The same row is appended twice below, as
    // the test needs two rows but not two different orders.
    std::vector<ConstantSP> row{str("600000"), Util::createConstant(DT_TIMESTAMP), new Int(5), new Double(10.01),
                                new Long(100), new Int(1), new Long(0)};
    for (int i = 0; i < 2; ++i) {
        std::vector<ConstantSP> cols;
        for (auto& v : row) {
            // Appending to a table takes whole columns, so each value is wrapped in a vector of
            // its own type that holds just this value.
            VectorSP c = Util::createVector(v->getType(), 0, 1);
            c->append(v);
            cols.push_back(c);
        }
        INDEX n;
        std::string err;
        // On failure append explains itself through err, which is printed with the assertion.
        ASSERT_TRUE(orders->append(cols, n, err)) << err;
    }
    std::vector<ConstantSP> orderArgs{engine, orders, new Int(2)};
    ConstantSP ids = insertMsg(nullptr, orderArgs);
    // insertMsg hands back the ids the engine gave out, one per row. The quote sent before used
    // none, so they start at 1.
    ASSERT_EQ(ids->getType(), DT_LONG);
    ASSERT_EQ(ids->size(), 2);
    EXPECT_EQ(ids->getLong(0), 1);
    EXPECT_EQ(ids->getLong(1), 2);

    // limits and stop by symbol
    std::vector<ConstantSP> notTable{engine, doubleDict({})};
    // The engine argument is valid here, so the error must be about the data.
    EXPECT_EQ(errorOf([&] { setLimitPrice(nullptr, notTable); }), "data must be a table.");
    std::vector<ConstantSP> oneArg{engine};
    // Written out instead of using errorOf, because the function name inside the exception is what
    // counts. ADD_FAILURE reports the case where nothing is thrown.
    try {
        setLimitPrice(nullptr, oneArg);
        ADD_FAILURE() << "setLimitPrice with one argument";
    } catch (const IllegalArgumentException& ex) {
        EXPECT_EQ(ex.getFunctionName(), "setLimitPrice");
    }
    std::vector<ConstantSP> intSymbol{engine, new Int(1)};
    EXPECT_EQ(errorOf([&] { stopMatchEngine(nullptr, intSymbol); }), "symbolList must be a scalar string");
    std::vector<ConstantSP> stopSymbol{engine, str("600000")};
    // Stopping one symbol removes it from the engine and leaves the engine itself running, as the
    // symbol query after it still works.
    EXPECT_TRUE(stopMatchEngine(nullptr, stopSymbol)->getBool());
    EXPECT_EQ(getSymbolList(nullptr, symArgs)->size(), 0);

    // drop, drop again
    std::vector<ConstantSP> dropArgs{engine};
    // Dropping runs the engine's dropHandlers once and takes its name out of the registry.
    EXPECT_TRUE(dropMatchEngine(nullptr, dropArgs)->getBool());
    EXPECT_EQ(e->handlersDropped, 1);
    // Asks the object directly, since the entry points refuse an engine that has been dropped.
    EXPECT_EQ(e->getAllSymbol()->size(), 0);
    EXPECT_TRUE(StreamEngineManager::instance().find("bars").isNull());
    // The caller still holds the object, but it no longer counts as an engine: both a second drop
    // and a new message are refused.
    EXPECT_EQ(errorOf([&] { dropMatchEngine(nullptr, dropArgs); }), "must pass a engine to dropMatchEngine");
    EXPECT_EQ(errorOf([&] { insertMsg(nullptr, quoteArgs); }), "must pass a engine to insertMsg");

    // stop with the nothing value finalizes the whole (unnamed) engine
    std::vector<ConstantSP> stopAll{second, MatchEngine::void_};
    EXPECT_TRUE(stopMatchEngine(nullptr, stopAll)->getBool());
    EXPECT_TRUE(SimulatorManager::getEngines().empty());
    EXPECT_EQ(errorOf([&] { stopMatchEngine(nullptr, stopAll); }), "must pass a engine to stopMatchEngine");
    // A real table is passed, so the only thing left to complain about is the ended engine. Its
    // columns play no part in the expected error.
    std::vector<ConstantSP> limitArgs{second, Util::createTable({"a"}, {DT_INT}, 0, 1)};
    EXPECT_EQ(errorOf([&] { setLimitPrice(nullptr, limitArgs); }), "must pass a engine to setLimitPrice");
}

// The base class declines to save or restore state. The test checks both the false return value
// and the streams, because a stray byte would shift whatever else shares the stream.
TEST_F(Factory, EngineBaseKeepsNoStateForStreamSnapshots) {
    std::vector<ConstantSP> args = factoryArgs("base", "XSHE", doubleDict({{"dataType", 4}}));
    ConstantSP engine = createMatchEngine(nullptr, args);
    auto* e = dynamic_cast<MatchingEngineImp*>(engine.get());
    ASSERT_NE(e, nullptr);
    DataOutputStreamSP out(new DataOutputStream(DataOutputStream::InMemory{}, 16));
    EXPECT_FALSE(e->snapshotState(out));
    EXPECT_EQ(out->size(), 0u) << "nothing is written";
    // Four bytes to read, so that a restore which consumed input would show as a smaller
    // remainder.
    const char bytes[4] = {1, 2, 3, 4};
    DataInputStreamSP in(new DataInputStream(bytes, sizeof(bytes)));
    EXPECT_FALSE(e->restoreState(in));
    EXPECT_EQ(in->knownRemaining(), sizeof(bytes)) << "nothing is read";
    e->updateEngineStat();
    EXPECT_EQ(e->getStatus(), "OK");
}

// Counterpart of the mode 2 checks above: this mode has a fourth long buffer and no int buffer, so
// code that uses the buffers has to go by the mode.
TEST_F(Factory, MatchingMode4ReservesFourBuffers) {
    // "mutualTrigger" 0 is accepted for every data type
    std::vector<ConstantSP> args =
        factoryArgs("mode4", "XSHE", doubleDict({{"dataType", 4}, {"matchingMode", 4}, {"mutualTrigger", 0}}));
    ConstantSP engine = createMatchEngine(nullptr, args);
    auto* e = dynamic_cast<TestEngine*>(engine.get());
    ASSERT_NE(e, nullptr);
    ASSERT_NE(e->scratch, nullptr);
    EXPECT_EQ(e->scratch->reservedBytes(), 655360000u);
    EXPECT_EQ(e->scratch->longBufferCount(), 4);
    EXPECT_EQ(e->scratch->intBuffer(), nullptr);
    // Index 3 is the last of the four buffers and this is its last row, so the write reaches the
    // end of the reservation.
    e->scratch->longBuffer(3)[ScratchBuffers::SCRATCH_ROWS - 1] = 1;
}

// Sends one row of limits through the entry point and looks for it in the engine's map, which is
// filled by setLimitDataWithSymbol.
TEST_F(Factory, SetLimitPriceByRow) {
    std::vector<ConstantSP> args = factoryArgs("limits", "XSHE", doubleDict({{"dataType", 5}}));
    ConstantSP engine;
    {
        // The builder is needed while the engine is created and not afterwards, so the scope
        // closes before the limits are set.
        BuilderScope dayBars(STOCK_DAY, buildTestEngine);
        engine = createMatchEngine(nullptr, args);
    }
    VectorSP s = Util::createVector(DT_STRING, 0);
    s->append(str("A"));
    // These vectors are created with one element that is then overwritten, unlike the symbol
    // vector, which starts empty and is appended to.
    VectorSP up = Util::createVector(DT_DOUBLE, 1), down = Util::createVector(DT_DOUBLE, 1);
    up->setDouble(0, 11.5);
    down->setDouble(0, 9.5);
    std::vector<ConstantSP> limitArgs{engine,
                                      Util::createTable({"s", "u", "d"}, {ConstantSP(s), ConstantSP(up), ConstantSP(down)})};
    EXPECT_TRUE(setLimitPrice(nullptr, limitArgs)->getBool());
    auto* e = dynamic_cast<TestEngine*>(engine.get());
    // Two different values, so upper and lower limits that were swapped on the way would be
    // noticed.
    EXPECT_DOUBLE_EQ(e->limits["A"].first, 11.5);
    EXPECT_DOUBLE_EQ(e->limits["A"].second, 9.5);
}

namespace {
// Row count of the last table the recorder received; -1 means it was not called, which 0 could not
// tell apart from an empty table.
int g_decimalLimitRows = -1;
// Stands in for the decimal setter. It has to be a plain function to be plugged in, so it reports
// through the variable above.
void recordDecimalLimits(MatchEngine&, const TableSP& table) { g_decimalLimitRows = table->rows(); }
}  // namespace

// The choice of path depends on the engine's type name, so the engines are constructed directly
// with each crypto name instead of going through the factory. The test therefore registers and
// ends them itself.
TEST(LimitPrices, CryptoEnginesTakeTheDecimalPath) {
    EngineArgument arg;
    std::vector<ConstantSP> none;
    EngineBuildContext ctx{nullptr, none, "u", Util::createTable({"a"}, {DT_INT}, 0, 1), arg,
                           ExtraType::MESExtraConfig()};
    for (const char* type : {"MATCHING_ENGINE_CRYPTO_SNAPSHOT", "MATCHING_ENGINE_CRYPTO_MINUTE", "MATCHING_ENGINE_CRYPTO_DAY"}) {
        ObjectPtr<TestEngine> engine(new TestEngine(ctx, type));
        // setLimitPrice refuses an engine that is not registered, and the factory, which would
        // normally do this, is not involved.
        SimulatorManager::registerEngine(engine);
        // Two rows are enough to tell this call from the starting value -1 and from an empty
        // table; their contents are not looked at.
        std::vector<ConstantSP> args{ConstantSP(engine), Util::createTable({"s", "u", "d"}, {DT_STRING, DT_DOUBLE, DT_DOUBLE}, 2, 2)};
        auto previous = MatchingEngineSimulatorPlugin::setDecimalLimitSetter(recordDecimalLimits);
        // Reset for each type, otherwise the 2 left by the previous round would hide a setter that
        // was not called.
        g_decimalLimitRows = -1;
        EXPECT_TRUE(setLimitPrice(nullptr, args)->getBool());
        EXPECT_EQ(g_decimalLimitRows, 2) << type;
        EXPECT_TRUE(engine->limits.empty());  // not the per-row double path
        // The setter is shared by the process, so the earlier one goes back before the next round.
        MatchingEngineSimulatorPlugin::setDecimalLimitSetter(previous);
        // There is no fixture here to drop the engine, so it is ended by hand and does not stay in
        // the engine list for later tests.
        engine->finalize();
    }
}

// A single config passes through all steps, so each expectation depends on the ones before: 2
// stays 2 for data type 1, becomes 6 for data type 0, and goes back to 2 on revert.
TEST(ConfigConversion, MatchingMode2ReadsAs6ExceptForStockSnapshots) {
    Config c;
    c.dataType = 1;
    c.matchingMode = 2;
    convertConfig(c);
    EXPECT_EQ(c.matchingMode, 2);
    c.dataType = 0;
    convertConfig(c);
    EXPECT_EQ(c.matchingMode, 6);
    revertConfig(c);
    EXPECT_EQ(c.matchingMode, 2);
    // A mode other than 2 must pass through the conversion untouched.
    c.matchingMode = 3;
    convertConfig(c);
    EXPECT_EQ(c.matchingMode, 3);
}

// Checks the order of the entries as well as their values, since the keys are compared one by one
// by position.
TEST(PluginInfo, EntriesInOrder) {
    std::vector<ConstantSP> none;
    ConstantSP info = pluginInfo(nullptr, none);
    ConstantSP keys = info->keys();
    const char* expectedKeys[] = {"pluginName", "openSource",   "repositoryUrl", "pluginVersion",
                                  "serverVersion", "architecture", "platform", "feature"};
    ASSERT_EQ(keys->size(), 8);
    for (int i = 0; i < 8; ++i) EXPECT_EQ(keys->getString(i), expectedKeys[i]);
    EXPECT_EQ(info->get(str("pluginName"))->getString(), "MatchingEngineSimulator");
    // The type is checked separately, because getBool alone would not show whether the entry is
    // stored as a BOOL.
    EXPECT_EQ(info->get(str("openSource"))->getType(), DT_BOOL);
    EXPECT_FALSE(info->get(str("openSource"))->getBool());
    EXPECT_EQ(info->get(str("pluginVersion"))->getString(), "3.00.4.3");
    EXPECT_EQ(info->get(str("serverVersion"))->getString(), "3.00.4");
    EXPECT_EQ(info->get(str("architecture"))->getString(), "x86_64");
    EXPECT_EQ(info->get(str("platform"))->getString(), "Linux");
    EXPECT_EQ(info->get(str("repositoryUrl"))->getString(), "");
}

namespace {

// Thirteen columns at positions 0 to 12, with the two party columns added at 13 and 14 on request.
// Adding them at the end keeps the other positions equal in both forms.
TableSP bondQuoteTable(bool withParties) {
    const DATA_TYPE DA = static_cast<DATA_TYPE>(DT_DOUBLE + ARRAY_TYPE_BASE);
    const DATA_TYPE LA = static_cast<DATA_TYPE>(DT_LONG + ARRAY_TYPE_BASE);
    const DATA_TYPE IA = static_cast<DATA_TYPE>(DT_INT + ARRAY_TYPE_BASE);
    std::vector<std::string> names{"sym", "src", "t", "bp", "bq", "bs", "ap", "aq", "as", "tp", "tq", "st", "y"};
    std::vector<DATA_TYPE> types{DT_SYMBOL, DT_STRING, DT_TIMESTAMP, DA, LA, IA, DA, LA, IA, DA, LA, IA, DT_DOUBLE};
    if (withParties) {
        names.insert(names.end(), {"bpty", "apty"});
        types.insert(types.end(), {DT_STRING, DT_STRING});
    }
    return Util::createTable(names, types, 0, 1);
}

// Must be used with the table made for the same flag, unless a test wants the lookup to fail. It
// maps the party roles only when asked.
DictionarySP bondQuoteMap(bool withParties) {
    std::vector<std::pair<std::string, std::string>> m{
        {"symbol", "sym"},         {"symbolSource", "src"},   {"timestamp", "t"},    {"bidMDEntryPx", "bp"},
        {"bidMDEntrySize", "bq"},  {"bidSettlType", "bs"},    {"askMDEntryPx", "ap"}, {"askMDEntrySize", "aq"},
        {"askSettlType", "as"},    {"tradePrice", "tp"},      {"tradeQty", "tq"},     {"settlType", "st"},
        {"yield", "y"}};
    if (withParties) m.insert(m.end(), {{"bidParty", "bpty"}, {"askParty", "apty"}});
    return stringDict(m);
}

// One order row carries a bid side and an ask side, each with its price and quantity. The channel
// is the last of eleven columns, at position 10.
TableSP bondOrderTable() {
    return Util::createTable({"s", "t", "ty", "d", "id", "st", "bp", "bq", "ap", "aq", "ch"},
                             {DT_STRING, DT_TIMESTAMP, DT_INT, DT_INT, DT_LONG, DT_INT, DT_DOUBLE, DT_LONG, DT_DOUBLE,
                              DT_LONG, DT_STRING},
                             0, 1);
}

DictionarySP bondOrderMap() {
    return stringDict({{"symbol", "s"}, {"timestamp", "t"}, {"orderType", "ty"}, {"direction", "d"}, {"orderId", "id"},
                       {"settlType", "st"}, {"bidPrice", "bp"}, {"bidQty", "bq"}, {"askPrice", "ap"}, {"askQty", "aq"},
                       {"channel", "ch"}});
}

}  // namespace

// Calls the column lookup directly, without an engine. One good call checks the positions; after
// it single arguments are swapped, so each later step starts from what the previous one left in
// args and argument.
TEST(BondColumns, ReadsRolesAndNumbersTheColumns) {
    EngineArgument argument;
    argument.exchange = "CFFEX";
    argument.config.dataType = 3;
    // The lookup works on the factory's argument list, so the tables and maps have to stand at
    // positions 3 to 6 as they do there.
    std::vector<ConstantSP> args{str("b"), str("CFFEX"), doubleDict({}), bondQuoteTable(true), bondQuoteMap(true),
                                 bondOrderTable(), bondOrderMap()};
    std::vector<std::string> quoteNames, orderNames;
    XBondSnapshotQuoteTableExtraIndex q;
    XBondUserOrderTableIndex u;
    MatchingEngineSimulatorPlugin::getXBondSnapshotTableIndex(quoteNames, orderNames, q, u, args, argument.config,
                                                              argument);
    ASSERT_EQ(quoteNames.size(), 15u);
    // The names are generated from the position and do not repeat those of the table: fifteen
    // columns give col0 to col14.
    EXPECT_EQ(quoteNames.front(), "col0");
    EXPECT_EQ(quoteNames.back(), "col14");
    EXPECT_EQ(orderNames.size(), 11u);
    // The positions come from the map: settlType points to "st", which is column 11 of the quote
    // table.
    EXPECT_EQ(q.settlType, 11);
    EXPECT_EQ(q.yield, 12);
    EXPECT_EQ(q.bidParty, 13);
    EXPECT_EQ(q.askParty, 14);
    EXPECT_EQ(u.channel, 10);

    // CFFEX without the parties fails in the position lookup
    args[3] = bondQuoteTable(false);
    args[4] = bondQuoteMap(false);
    EXPECT_EQ(errorOf([&] {
                  MatchingEngineSimulatorPlugin::getXBondSnapshotTableIndex(quoteNames, orderNames, q, u, args,
                                                                            argument.config, argument);
              }),
              "The column map of XBond snapshot must map the role bidParty to a column.");
    // a party column that is not text
    DictionarySP badParty = bondQuoteMap(false);
    // Both roles now point to columns that exist, so the position lookup passes. "bq" holds LONG
    // arrays, and the type check rejects it.
    badParty->set(str("bidParty"), str("bq"));
    badParty->set(str("askParty"), str("src"));
    args[4] = badParty;
    EXPECT_EQ(errorOf([&] {
                  MatchingEngineSimulatorPlugin::getXBondSnapshotTableIndex(quoteNames, orderNames, q, u, args,
                                                                            argument.config, argument);
              }),
              "bidParty in XBond snapshot must be a table column");
    // map values of another type
    DictionarySP symbolValues = Util::createDictionary(DT_STRING, SymbolBaseSP(), DT_INT, SymbolBaseSP());
    // The dictionary is empty, so the error comes from its declared value type and not from an
    // entry.
    args[4] = symbolValues;
    EXPECT_EQ(errorOf([&] {
                  MatchingEngineSimulatorPlugin::getXBondSnapshotTableIndex(quoteNames, orderNames, q, u, args,
                                                                            argument.config, argument);
              }),
              "quotationColMap must be a dictionary with string key and string value.");
    // quotes by yield use the yield roles
    argument.exchange = "XSHE";
    argument.config.bondQuoteByPrice = false;
    argument.config.bondYieldColumn = false;
    args[4] = bondQuoteMap(false);
    EXPECT_EQ(errorOf([&] {
                  MatchingEngineSimulatorPlugin::getXBondSnapshotTableIndex(quoteNames, orderNames, q, u, args,
                                                                            argument.config, argument);
              }),
              "The column map of XBond snapshot must map the role bidYield to a column.");
    EXPECT_EQ(errorOf([&] {
                  // One index to fill and no role names: the two lists are paired by position, so
                  // unequal lengths are refused.
                  std::vector<int*> one{&q.symbol};
                  MatchingEngineSimulatorPlugin::setIndexAndCheckColumnTupleType(one, {}, bondQuoteTable(false),
                                                                                 bondQuoteMap(false), "XBond snapshot");
              }),
              "XBond snapshot tableIndex and columnName must have the same size");
}

namespace {
// Filled by the builder below, because the column maps it reads are local to the build and the
// test could not see them otherwise.
XBondExtraConfig g_seenBondConfig;
int g_seenBondYieldColumn = -1;
// Reads the bond maps in place of the stock ones and keeps the options and the yield position for
// the test before it creates the engine.
MatchEngineSP buildBondTestEngine(EngineBuildContext& c) {
    XBondColumnMaps maps = readXBondColumnMaps(c);
    g_seenBondConfig = maps.config;
    g_seenBondYieldColumn = maps.quoteIndex.yield;
    return new TestEngine(c);
}
}  // namespace

// Takes a bond engine through the whole factory and checks that the options from the config
// dictionary reach both the builder and the finished engine.
TEST_F(Factory, BondEngineGetsItsIndexesAndOptions) {
    BuilderScope bonds(XBOND_SNAPSHOT, buildBondTestEngine);
    Session session;
    // Detail columns for this configuration: eleven from the base, then yield, then sequence
    // number. In the other order the schema check would refuse the table.
    std::vector<DATA_TYPE> types = baseDetailTypes();
    types.push_back(DT_DOUBLE);  // the bond yield right after the base columns
    types.push_back(DT_LONG);    // seqNum last
    std::vector<ConstantSP> args{str("bond"),
                                 str("XSHE"),
                                 doubleDict({{"dataType", 3}, {"immediateCancel", 1}, {"tradeInLots", 0},
                                             {"immediateOrderConfirmation", 1}, {"outputSeqNum", 1}}),
                                 bondQuoteTable(false),
                                 bondQuoteMap(false),
                                 bondOrderTable(),
                                 bondOrderMap(),
                                 emptyTable(types)};
    // Passes the heap of a real session instead of null, so that the engine has a creator to
    // compare with the session's user.
    ConstantSP engine = createMatchEngine(session.getHeap(), args);
    auto* e = dynamic_cast<TestEngine*>(engine.get());
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->getEngineCreator(), session.getUser());
    // The options are given as 1, 0 and 1, so a builder that took them all as on or all as off
    // would fail.
    EXPECT_TRUE(g_seenBondConfig.immediateCancel);
    EXPECT_FALSE(g_seenBondConfig.tradeInLots);
    EXPECT_TRUE(g_seenBondConfig.immediateOrderConfirmation);
    EXPECT_TRUE(e->extraConfig.immediateOrderConfirmation);
    // The "y" column is at position 12 of the quote table, and the generated name at that index is
    // "col12" to match.
    EXPECT_EQ(g_seenBondYieldColumn, 12);
    EXPECT_EQ(e->getArgument().quoteColumnNames[12], "col12");
    ASSERT_NE(e->scratch, nullptr);  // bond engines reserve the work buffers
}

// Four threads create, list and drop 25 engines each, a hundred in all, so the registries are
// changed and read at the same time.
TEST_F(Factory, CreatesAndDropsFromSeveralThreads) {
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < 4; ++t) {
        // The thread number is captured by value because the loop goes on changing it; the counter
        // is shared by reference and outlives the threads, which are joined below.
        threads.emplace_back([t, &failures] {
            for (int i = 0; i < 25; ++i) {
                try {
                    // Thread and round together make the name unique, such as "t2_17", so a name
                    // clash cannot be the cause of a failure.
                    std::vector<ConstantSP> args =
                        factoryArgs("t" + std::to_string(t) + "_" + std::to_string(i), "XSHE", doubleDict({{"dataType", 4}}));
                    ConstantSP engine = createMatchEngine(nullptr, args);
                    std::vector<ConstantSP> list;
                    // Reads the engine list while other threads add and remove entries; the result
                    // is not used.
                    getEngineList(nullptr, list);
                    std::vector<ConstantSP> drop{engine};
                    dropMatchEngine(nullptr, drop);
                } catch (...) {
                    // An exception that left the thread function would end the whole process, so
                    // it is counted here and reported after the join.
                    ++failures;
                }
            }
        });
    }
    // The counter and the engine list have their final values only when all threads are done.
    for (auto& th : threads) th.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_TRUE(SimulatorManager::getEngines().empty());
}

namespace {

// The crypto counterpart of buildTestEngine: it reads the crypto column maps and gives the engine
// its crypto type name.
MatchEngineSP buildCryptoTestEngine(EngineBuildContext& c) {
    readCryptoColumnMaps(c);
    return new TestEngine(c, "MATCHING_ENGINE_CRYPTO_SNAPSHOT");
}

}  // namespace

// Detail tables may have a finer scale than the engine's 8 but not a coarser one: 4 and 7 are
// refused, 8 and 12 are accepted. The first decimal column, c4, is the one reported.
TEST_F(Factory, CryptoOrderDetailScalesMustHoldTheEnginesDecimals) {
    BuilderScope crypto(CRYPTO_SNAPSHOT, buildCryptoTestEngine);
    const DATA_TYPE X = DT_DECIMAL128;
    const CryptoSnapshotTables tables = cryptoSnapshotTables();
    // Sets the same scale on the four decimal columns and 0 on the rest, so the scale is all that
    // differs between the cases.
    auto details = [&](int scale) {
        return emptyTable({DT_LONG, DT_STRING, DT_INT, DT_TIMESTAMP, X, X, DT_TIMESTAMP, X, X, DT_INT, DT_NANOTIMESTAMP},
                          {0, 0, 0, 0, scale, scale, 0, scale, scale, 0, 0});
    };
    struct Case {
        int scale;
        std::string error;
    };
    for (const Case& c : {Case{4, "The column 4 (c4) of orderDetailsOutput has scale 4, which cannot hold the engine's "
                                  "decimals of scale 8."},
                          Case{7, "The column 4 (c4) of orderDetailsOutput has scale 7, which cannot hold the engine's "
                                  "decimals of scale 8."},
                          Case{8, "<no error>"}, Case{12, "<no error>"}}) {
        // The scale is part of the name, so the two engines that are created, "crypto8" and
        // "crypto12", do not clash.
        std::vector<ConstantSP> args{str("crypto" + std::to_string(c.scale)), str("any"),
                                     doubleDict({{"dataType", 13}}), tables.quotes, tables.quoteMap, tables.orders,
                                     tables.orderMap, details(c.scale)};
        EXPECT_EQ(errorOf([&] { createMatchEngine(nullptr, args); }), c.error) << c.scale;
    }
    // The two accepted cases are still registered and the two refused ones left nothing behind;
    // TearDown drops the engines.
    EXPECT_EQ(SimulatorManager::getEngines().size(), 2u);
}
