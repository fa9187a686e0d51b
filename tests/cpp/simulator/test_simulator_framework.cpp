// The simulator framework of the engine: configuration and column-map
// readers, table checks, the engine registry and its operations, and the
// stream-engine registry.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "krv/dictionary.h"
#include "krv/exceptions.h"
#include "krv/matching_engine.h"
#include "krv/scalar.h"
#include "krv/util.h"
#include "krv/vector.h"
#include "support/test_helpers.h"

using namespace krv;
using namespace krv::MatchingEnginePlugin;
using krvtest::errorOf;

namespace {

// Every value is stored as a double, so flags and whole numbers such as dataType 6 reach the
// readers as 6.0 and have to be converted there.
DictionarySP doubleDict(const std::vector<std::pair<std::string, double>>& items) {
    DictionarySP d = Util::createDictionary(DT_STRING, SymbolBaseSP(), DT_DOUBLE, SymbolBaseSP());
    for (auto& kv : items) d->set(ConstantSP(new String(kv.first)), ConstantSP(new Double(kv.second)));
    return d;
}

// The form the column-map readers ask for: role name as key, column name as value. A dictionary
// with double values in its place is refused by getQuoteTableIndex.
DictionarySP stringDict(const std::vector<std::pair<std::string, std::string>>& items) {
    DictionarySP d = Util::createDictionary(DT_STRING, SymbolBaseSP(), DT_STRING, SymbolBaseSP());
    for (auto& kv : items) d->set(ConstantSP(new String(kv.first)), ConstantSP(new String(kv.second)));
    return d;
}

// Has no rows, because the index readers look at column names and types. It passes on no decimal
// scales, so the tests with DECIMAL128 columns call Util::createTable themselves.
TableSP emptyTable(const std::vector<std::string>& names, const std::vector<DATA_TYPE>& types) {
    return Util::createTable(names, types, 0, 1);
}

// An engine that records what reaches it.
class RecordingEngine : public MatchEngine {
public:
    // Engine type, creator and the one-column table are fixed. The registry test reads "alice"
    // back through getEngineCreator, so change both together.
    RecordingEngine(const std::string& name, EngineArgument& arg)
        : MatchEngine("MATCHING_ENGINE_SNAP", name, "alice", emptyTable({"a"}, {DT_INT}), arg) {}

    // Keeps the flags in call order, which lets a test see the value that arrives when the caller
    // gave none.
    void reset(bool flag) override { resets.push_back(flag); }
    ConstantSP getAllSymbol() override {
        VectorSP v = Util::createVector(DT_STRING, 0);
        for (auto& s : symbols) v->append(ConstantSP(new String(s)));
        return v;
    }
    void stopMatchEngine(const std::string& symbol) override { stopped.push_back(symbol); }
    // Answers with a string instead of a table, so the result itself shows which symbol was
    // forwarded: "A" gives "orders:A".
    ConstantSP getOpenOrders(const std::string& symbol) override { return new String("orders:" + symbol); }
    // std::to_string writes six decimals, so 22.0 is recorded as "22.000000". The strings expected
    // in the registry test depend on that form.
    void setLimitDataWithSymbol(const std::string& s, double up, double down) override {
        limits.push_back(s + ":" + std::to_string(up) + ":" + std::to_string(down));
    }
    void handleQuote(const ConstantSP& msg) override { quotes.push_back(msg); }
    // Takes one id per row of the message from nextOrderId, which starts at 1, so a first message
    // of three rows gets 1, 2 and 3. The ids are returned whatever returnIds says; the flag is
    // just noted for the test.
    ConstantSP handleUserOrder(const ConstantSP& msg, bool returnIds) override {
        orders.push_back(msg);
        lastReturnIds = returnIds;
        VectorSP ids = Util::createVector(DT_LONG, 0);
        for (INDEX i = 0; i < msg->rows(); ++i) {
            long long id = nextOrderId++;
            ids->appendLong(&id, 1);
        }
        return ids;
    }
    // Leaves the SimulatorManager registry before the call is counted. The result of removeEngine
    // is ignored, since the stream-engine test finalizes an engine that it never registered there
    // itself.
    void finalize() override {
        SimulatorManager::removeEngine(SimulatorManager::identity(this));
        ++finalized;
    }

    std::vector<std::string> symbols{"A", "B"};
    std::vector<bool> resets;
    std::vector<std::string> stopped, limits;
    std::vector<ConstantSP> quotes, orders;
    // Starts false, so the true seen after an order message can only have come from insertMsg.
    bool lastReturnIds = false;
    int finalized = 0;
};

}  // namespace

// The values given differ from the defaults that the next test shows: dataType 6 against 0,
// matchingMode 2 against 1, depth 5 against 10. A key the reader skipped would therefore fail its
// check.
TEST(SimulatorConfig, ReadsLikeNamedKeysAndKeepsDefaults) {
    Config c;
    getConfigFromArgument(doubleDict({{"dataType", 6},
                                      {"latency", -1},
                                      {"matchingMode", 2},
                                      {"matchingRatio", 0.25},
                                      {"depth", 5},
                                      {"outputOrderBook", 1},
                                      {"outputInterval", 500},
                                      {"outputQueuePosition", 1},
                                      {"outputRejectDetails", 1},
                                      {"registerStreamEngine", 0},
                                      {"detectionInList", 1}}),
                          c);
    EXPECT_EQ(c.dataType, 6);
    // The sign has to survive the conversion from double: -1 must end up equal to LATENCY_NONE.
    EXPECT_EQ(c.latency, LATENCY_NONE);
    EXPECT_EQ(c.matchingMode, 2);
    EXPECT_DOUBLE_EQ(c.matchingRatio, 0.25);
    EXPECT_EQ(c.depth, 5);
    EXPECT_TRUE(c.outputOrderBook);
    EXPECT_EQ(c.outputInterval, 500);
    EXPECT_EQ(c.outputQueuePosition, 1);
    EXPECT_TRUE(c.outputRejectDetails);
    EXPECT_FALSE(c.registerStreamEngine);
    // untouched defaults
    EXPECT_DOUBLE_EQ(c.orderBookMatchingRatio, 1.0);
    // This flag and bondYieldColumn are on by default while outputTimeInfo is off, so leaving a
    // key out is not the same as passing 0.
    EXPECT_TRUE(c.outputOrderAcknowledgement);
    EXPECT_TRUE(c.bondYieldColumn);
    EXPECT_FALSE(c.outputTimeInfo);
}

TEST(SimulatorConfig, BoolValuesNullsAndNonDictionaries) {
    // A value type of DT_ANY lets one dictionary hold a Bool next to a null double, which the
    // typed helper dictionaries cannot do.
    DictionarySP anyDict = Util::createDictionary(DT_STRING, SymbolBaseSP(), DT_ANY, SymbolBaseSP());
    anyDict->set(ConstantSP(new String("outputTimeInfo")), ConstantSP(new Bool(true)));
    // A null counts as a missing key: depth has to stay at its default of 10 and not take a number
    // from the null.
    anyDict->set(ConstantSP(new String("depth")), Util::createNullConstant(DT_DOUBLE));
    Config c;
    getConfigFromArgument(anyDict, c);
    EXPECT_TRUE(c.outputTimeInfo);
    EXPECT_EQ(c.depth, 10);

    Config d;
    // Neither the Int nor the dictionary with double keys may throw or change d, so one Config
    // serves both calls and is checked once after them.
    getConfigFromArgument(new Int(3), d);  // left to the caller's checks
    DictionarySP doubleKeys = Util::createDictionary(DT_DOUBLE, SymbolBaseSP(), DT_DOUBLE, SymbolBaseSP());
    doubleKeys->set(ConstantSP(new Double(1)), ConstantSP(new Double(2)));
    getConfigFromArgument(doubleKeys, d);
    EXPECT_EQ(d.dataType, 0);
    EXPECT_EQ(d.matchingMode, 1);
}

TEST(SimulatorColumns, StockSnapshotAndUserOrderRoles) {
    // An array column's type is its element type plus ARRAY_TYPE_BASE. Each row of such a column
    // holds a list, here one entry per price level.
    const DATA_TYPE DA = static_cast<DATA_TYPE>(DT_DOUBLE + ARRAY_TYPE_BASE);
    const DATA_TYPE LA = static_cast<DATA_TYPE>(DT_LONG + ARRAY_TYPE_BASE);
    // The order of this list gives the positions expected below: sym 0, bq 6, oq 8, down 10, p1
    // 11, q2 14. The names differ from the roles, so a column can be found only through the map.
    // Bids are array columns while offers are a plain DOUBLE and INT; the reader accepts both
    // forms because it compares categories.
    TableSP quotes = emptyTable({"sym", "t", "last", "tb", "to", "bp", "bq", "op", "oq", "up", "down", "p1", "q1", "p2", "q2"},
                                {DT_SYMBOL, DT_TIMESTAMP, DT_DOUBLE, DT_LONG, DT_LONG, DA, LA, DT_DOUBLE, DT_INT,
                                 DT_DOUBLE, DT_DOUBLE, DA, LA, DT_DOUBLE, DT_LONG});
    DictionarySP map = stringDict({{"symbol", "sym"}, {"timestamp", "t"}, {"lastPrice", "last"},
                                   {"totalBidQty", "tb"}, {"totalOfferQty", "to"}, {"bidPrice", "bp"},
                                   {"bidQty", "bq"}, {"offerPrice", "op"}, {"offerQty", "oq"},
                                   {"upLimitPrice", "up"}, {"downLimitPrice", "down"}});
    // One argument serves the whole test. Its config decides which roles are required, and a
    // successful call stores the positions in it, so matchingMode has to be right before each
    // call.
    EngineArgument arg;
    arg.config.dataType = 1;
    // The first argument picks the layout: 1 fills snapshotQuoteIndex, where the 0 of the tick
    // test fills tickQuoteIndex.
    getQuoteTableIndex(1, quotes, map, arg);
    EXPECT_EQ(arg.snapshotQuoteIndex.symbol, 0);
    EXPECT_EQ(arg.snapshotQuoteIndex.bidQty, 6);
    EXPECT_EQ(arg.snapshotQuoteIndex.offerQty, 8);
    EXPECT_EQ(arg.snapshotQuoteIndex.downLimitPrice, 10);
    EXPECT_EQ(arg.snapshotQuoteIndex.symbolSource, -1);  // not read by any engine
    // -1 marks a role without a column. Under the default matching mode the mode 4 roles may be
    // missing from the map without an error.
    EXPECT_EQ(arg.snapshotQuoteIndex.mode4Price1, -1);
    // All 15 columns of the table are recorded by name, although the map names only 11 of them.
    EXPECT_EQ(arg.quoteColumnNames.size(), 15u);
    // checkColumnsType takes positions and categories as lists paired by index, so these two must
    // have the same length.
    EXPECT_EQ(arg.quoteColumnIndexes.size(), arg.quoteColumnCategories.size());

    // matching mode 2 needs the trade columns, mode 4 its two price and quantity pairs
    arg.config.matchingMode = 2;
    EXPECT_EQ(errorOf([&] { getQuoteTableIndex(1, quotes, map, arg); }),
              "The column map of snapshot quote must map the role tradePrice to a column.");
    arg.config.matchingMode = 4;
    // The map lacks all four mode 4 roles, but the error names just the first one, so this text
    // depends on the order in which the reader checks them.
    EXPECT_EQ(errorOf([&] { getQuoteTableIndex(1, quotes, map, arg); }),
              "The column map of snapshot quote must map the role mode4Price1 to a column.");
    DictionarySP mode4 = stringDict({{"symbol", "sym"}, {"timestamp", "t"}, {"lastPrice", "last"},
                                     {"totalBidQty", "tb"}, {"totalOfferQty", "to"}, {"bidPrice", "bp"},
                                     {"bidQty", "bq"}, {"offerPrice", "op"}, {"offerQty", "oq"},
                                     {"upLimitPrice", "up"}, {"downLimitPrice", "down"}, {"mode4Price1", "p1"},
                                     {"mode4Qty1", "q1"}, {"mode4Price2", "p2"}, {"mode4Qty2", "q2"}});
    // The same table passes once the four roles are mapped. The first pair are array columns and
    // the second pair plain ones, and both are accepted.
    getQuoteTableIndex(1, quotes, mode4, arg);
    EXPECT_EQ(arg.snapshotQuoteIndex.mode4Price1, 11);
    EXPECT_EQ(arg.snapshotQuoteIndex.mode4Qty2, 14);
    // the engines read the limit columns, so the map must give them
    map->remove(ConstantSP(new String("upLimitPrice")));
    // The mode has to go back to 1 first. Under mode 4 this map lacks the mode 4 roles as well,
    // and the error could name one of those instead of upLimitPrice.
    arg.config.matchingMode = 1;
    EXPECT_EQ(errorOf([&] { getQuoteTableIndex(1, quotes, map, arg); }),
              "The column map of snapshot quote must map the role upLimitPrice to a column.");
    // Puts the role back, so that the wrong category set next is the one thing left to fail on.
    map->set(ConstantSP(new String("upLimitPrice")), ConstantSP(new String("up")));

    // a role mapped to a column of the wrong category
    map->set(ConstantSP(new String("totalBidQty")), ConstantSP(new String("last")));
    arg.config.matchingMode = 1;
    // totalBidQty now points at the DOUBLE column "last". The message names the column and its
    // category, not the role.
    EXPECT_EQ(errorOf([&] { getQuoteTableIndex(1, quotes, map, arg); }),
              "The column last of the table must be INTEGRAL, not DOUBLE.");

    TableSP orders = emptyTable({"s", "t", "ty", "p", "q", "d", "id"},
                                {DT_STRING, DT_TIMESTAMP, DT_INT, DT_DOUBLE, DT_LONG, DT_INT, DT_LONG});
    DictionarySP omap = stringDict({{"symbol", "s"}, {"timestamp", "t"}, {"orderType", "ty"}, {"price", "p"},
                                    {"qty", "q"}, {"direction", "d"}, {"orderId", "id"}});
    // The symbol column is a DT_STRING here and was a DT_SYMBOL in the quote table; the readers
    // take either.
    getUserOrderTableIndex(orders, omap, arg);
    EXPECT_EQ(arg.userOrderIndex.orderId, 6);
    EXPECT_EQ(arg.userOrderIndex.price, 3);
    // the backtests name the quantity "orderQty"
    DictionarySP backtestMap = stringDict({{"symbol", "s"}, {"timestamp", "t"}, {"orderType", "ty"}, {"price", "p"},
                                           {"orderQty", "q"}, {"direction", "d"}, {"orderId", "id"}});
    getUserOrderTableIndex(orders, backtestMap, arg);
    // "qty" and "orderQty" both fill the field qty, here with position 4 of column q.
    EXPECT_EQ(arg.userOrderIndex.qty, 4);

    // The role is mapped, but to a column the table does not have. That gives a different message
    // from a role missing in the map.
    omap->set(ConstantSP(new String("orderId")), ConstantSP(new String("nope")));
    EXPECT_EQ(errorOf([&] { getUserOrderTableIndex(orders, omap, arg); }),
              "The column nope mapped to orderId is not a column of the user order table.");
    // omap still holds the bad orderId entry, yet the error is about the table, so the table
    // argument is checked before the map is read.
    EXPECT_EQ(errorOf([&] { getUserOrderTableIndex(new Int(1), omap, arg); }),
              "dummyUserOrderTable must be a table object.");
    // The dictionary is empty, so its value type alone is enough to have it refused; no role is
    // looked up first.
    EXPECT_EQ(errorOf([&] { getQuoteTableIndex(1, quotes, doubleDict({}), arg); }),
              "quotationColMap must be a dictionary with string key and string value.");
}

TEST(SimulatorColumns, SetIndexAndCheckColumnType) {
    TableSP t = emptyTable({"a", "b"}, {DT_SYMBOL, static_cast<DATA_TYPE>(DT_DOUBLE + ARRAY_TYPE_BASE)});
    DictionarySP map = stringDict({{"symbol", "a"}, {"bidMDEntryPx", "b"}});
    // The column is a DT_SYMBOL and DT_STRING is asked for: this check treats the two as the same
    // type.
    EXPECT_EQ(setIndexAndCheckColumnType(t, map, "symbol", DT_STRING, false, "XBond snapshot"), 0);
    // The fifth argument says whether an array column is wanted. Column b is DOUBLE[], so true
    // gives its position 1, while false in the next call fails on the same column.
    EXPECT_EQ(setIndexAndCheckColumnType(t, map, "bidMDEntryPx", DT_DOUBLE, true, "XBond snapshot"), 1);
    EXPECT_EQ(errorOf([&] { setIndexAndCheckColumnType(t, map, "bidMDEntryPx", DT_DOUBLE, false, "XBond snapshot"); }),
              "bidMDEntryPx in XBond snapshot must be of type DOUBLE, not DOUBLE[].");
    // This lookup takes no type at all. The last argument serves to name the source in the
    // message.
    EXPECT_EQ(errorOf([&] { getColumnIndexFromDummyTable(t, map, "bidParty", "XBond snapshot"); }),
              "The column map of XBond snapshot must map the role bidParty to a column.");
}

TEST(SimulatorChecks, ColumnsTypeAndTableStructure) {
    // The last list gives one scale per column. Only d is a decimal, with scale 8; the zeros fill
    // the places of the other two.
    TableSP t = Util::createTable({"d", "q", "p"},
                                  {DT_DECIMAL128, static_cast<DATA_TYPE>(DT_LONG + ARRAY_TYPE_BASE), DT_DOUBLE}, 0, 1,
                                  {8, 0, 0});
    // The name becomes part of the messages, as in "of the table quotes". Tables left unnamed in
    // the other tests give "of the table" alone.
    t->setName("quotes");
    // Positions, categories and array flags are paired by index. The final 8 is the scale wanted
    // from decimal columns; q and p were created with 0 and still pass.
    checkColumnsType(t, {0, 1, 2}, {DENARY, INTEGRAL, FLOATING}, {false, true, false}, 8);
    // A scale of -1 turns the scale check off, while the 4 in the next call fails against the
    // column's 8.
    checkColumnsType(t, {0}, {DENARY}, {false}, -1);
    EXPECT_EQ(errorOf([&] { checkColumnsType(t, {0}, {DENARY}, {false}, 4); }),
              "The scale of column d of the table quotes must be 4.");
    // The category is right, but the array flag is false, so LONG[] does not pass as INTEGRAL.
    EXPECT_EQ(errorOf([&] { checkColumnsType(t, {1}, {INTEGRAL}, {false}, -1); }),
              "The column q of the table quotes must be INTEGRAL, not LONG[].");

    // Unlike checkColumnsType, this compares every column of the table in order with a concrete
    // type, and the caller supplies the name used in the messages.
    checkTableStructure(t, {DT_DECIMAL128, static_cast<DATA_TYPE>(DT_LONG + ARRAY_TYPE_BASE), DT_DOUBLE}, "snapshotOutput");
    // Column 1 differs in type as well, but the count is what gets reported, so the number of
    // columns is checked before the types.
    EXPECT_EQ(errorOf([&] { checkTableStructure(t, {DT_DECIMAL128, DT_LONG}, "snapshotOutput"); }),
              "snapshotOutput must have 2 columns, not 3.");
    // Columns are counted from 0 in the message, so q is column 1.
    EXPECT_EQ(errorOf([&] { checkTableStructure(t, {DT_DECIMAL128, DT_LONG, DT_DOUBLE}, "orderDetailsOutput"); }),
              "The column 1 (q) of orderDetailsOutput must be LONG, not LONG[].");
}

TEST(SimulatorManagerOps, RegistryAndForwardedOperations) {
    SimulatorManager& m = SimulatorManager::getInstance();
    std::vector<ConstantSP> none;
    EXPECT_EQ(errorOf([&] { m.createMatchEngine(nullptr, none); }),
              "createMatchEngine method in SimulatorManager not supported.");

    EngineArgument arg;
    // Set before the engine is built from arg. With the queue position on, openOrderNames holds 14
    // names.
    arg.config.outputQueuePosition = 1;
    ObjectPtr<RecordingEngine> e(new RecordingEngine("rec1", arg));
    EXPECT_EQ(e->openOrderNames.size(), 14u);
    EXPECT_EQ(e->getEngineCreator(), "alice");
    EXPECT_EQ(e->nextOrderId, 1);
    // The operations below get the engine as a plain argument, and the registry has to know it for
    // findEngine to return it.
    SimulatorManager::registerEngine(e);
    ConstantSP self = e;

    // insertMsg: quotes reach handleQuote, orders handleUserOrder with returnIds
    TableSP msg = Util::createTable({"x"}, {ConstantSP(Util::createVector(DT_INT, 3))});
    // The arguments are engine, message and message type. Later steps replace only the third, so
    // the same three-row message is sent as quotes and then as orders.
    std::vector<ConstantSP> args{self, msg, new Int(1)};
    EXPECT_TRUE(m.insertMsg(nullptr, args)->isNothing());
    ASSERT_EQ(e->quotes.size(), 1u);
    args[2] = new Int(2);
    ConstantSP ids = m.insertMsg(nullptr, args);
    EXPECT_TRUE(e->lastReturnIds);
    // Stops the test if ids are missing, since the next line reads the third. Ids start at 1, so
    // three rows end with 3.
    ASSERT_EQ(ids->size(), 3);
    EXPECT_EQ(ids->getLong(2), 3);
    args[2] = new Int(3);
    EXPECT_EQ(errorOf([&] { m.insertMsg(nullptr, args); }), "msgType must be 1 (market data) or 2 (user orders).");
    // Message and type are valid here, which leaves the Int in the engine's place as the reason
    // for the error.
    std::vector<ConstantSP> foreign{new Int(1), msg, new Int(1)};
    EXPECT_EQ(errorOf([&] { m.insertMsg(nullptr, foreign); }), "must pass a engine to insertMsg");

    // Without a second argument the engine receives false; the second call adds true. The recorded
    // list {false, true} shows both.
    std::vector<ConstantSP> resetArgs{self};
    m.resetMatchEngine(nullptr, resetArgs);
    resetArgs.push_back(new Bool(true));
    m.resetMatchEngine(nullptr, resetArgs);
    EXPECT_EQ(e->resets, (std::vector<bool>{false, true}));

    std::vector<ConstantSP> oo{self, new String("A")};
    EXPECT_EQ(m.getOpenOrders(nullptr, oo)->getString(), "orders:A");
    std::vector<ConstantSP> snap{self};
    // RecordingEngine has no snapshot of its own, so the call is refused. The text is compared
    // whole, with its trailing space.
    EXPECT_EQ(errorOf([&] { m.getSnapshotTable(nullptr, snap); }), "getSnapshot is only be supported in tick matching. ");
    std::vector<ConstantSP> syms{self};
    EXPECT_EQ(m.getAllSymbol(nullptr, syms)->size(), 2);

    std::vector<ConstantSP> prev{self, doubleDict({{"A", 9.5}})};
    EXPECT_TRUE(m.setPrevClose(nullptr, prev)->getBool());
    // Has to hold before the next line dereferences the dictionary. setPrevClose is expected to
    // leave it on the engine itself.
    ASSERT_FALSE(e->prevCloseDict.isNull());
    EXPECT_DOUBLE_EQ(e->prevCloseDict->get(ConstantSP(new String("A")))->getDouble(), 9.5);

    std::vector<ConstantSP> list;
    ConstantSP engines = m.getAllMatchEngine(nullptr, list);
    // The result is keyed by the engine's identity as a Long. Comparing raw pointers shows that
    // the entry is the engine object itself and not a copy.
    EXPECT_EQ(engines->get(ConstantSP(new Long(SimulatorManager::identity(e.get())))).get(), e.get());
    EXPECT_EQ(errorOf([&] { m.extractInfo(nullptr, list); }), "extractInfo is not supported by the matching engine simulator.");

    // limits by position, one call per row
    VectorSP s = Util::createVector(DT_STRING, 0);
    s->append(ConstantSP(new String("A")));
    s->append(ConstantSP(new String("B")));
    // Both vectors are created with two elements and filled by index, while s started empty and
    // grew by append. Row 0 of down is never set, and 0 is expected for it too.
    VectorSP up = Util::createVector(DT_DOUBLE, 2), down = Util::createVector(DT_DOUBLE, 2);
    up->setNull(0);  // a null limit reaches the engine as 0: none
    up->setDouble(1, 22.0);
    down->setDouble(1, 9.5);
    e->setLimitData(Util::createTable({"s", "u", "d"}, {ConstantSP(s), ConstantSP(up), ConstantSP(down)}));
    // Row 0 gives "A" with no limits, row 1 gives "B" with 22.0 and 9.5, in table order.
    EXPECT_EQ(e->limits, (std::vector<std::string>{"A:0.000000:0.000000", "B:22.000000:9.500000"}));

    // finalize takes the engine out of the registry, so the lookup is null and a second removal
    // returns false. e still holds the object, which keeps it alive for these checks.
    e->finalize();
    EXPECT_TRUE(SimulatorManager::findEngine(self).isNull());
    EXPECT_FALSE(SimulatorManager::removeEngine(SimulatorManager::identity(e.get())));
}

// The stream-engine registry is one shared instance, so the name must be unused when the test
// starts and is removed again at its end.
TEST(StreamEngines, FindInsertRemoveFinalizes) {
    EngineArgument arg;
    ObjectPtr<RecordingEngine> e(new RecordingEngine("sem-test", arg));
    StreamEngineManager& sem = StreamEngineManager::instance();
    EXPECT_TRUE(sem.find("sem-test").isNull());
    EXPECT_TRUE(sem.insert(e));
    // A name that is already present makes insert return false, and the entry from the first call
    // stays.
    EXPECT_FALSE(sem.insert(e));
    EXPECT_EQ(sem.find("sem-test").get(), e.get());
    EXPECT_EQ(e->getTableType(), STREAMENGINE);
    EXPECT_EQ(e->getName(), "sem-test");

    // appending to the engine's table face is a quote message
    std::vector<ConstantSP> row{ConstantSP(new Int(7))};
    // append reports through these two: how many rows it took and, on failure, the reason, which
    // the assertion prints.
    INDEX inserted = 0;
    std::string err;
    EXPECT_TRUE(e->append(row, inserted, err)) << err;
    EXPECT_EQ(inserted, 1);
    ASSERT_EQ(e->quotes.size(), 1u);

    // remove also finalizes the engine, which the counter shows as exactly 1. The second remove
    // finds no such name and returns false.
    EXPECT_TRUE(sem.remove("sem-test"));
    EXPECT_EQ(e->finalized, 1);
    EXPECT_FALSE(sem.remove("sem-test"));
}

TEST(SimulatorColumns, FuturesAndCryptoReaders) {
    const DATA_TYPE DA = static_cast<DATA_TYPE>(DT_DOUBLE + ARRAY_TYPE_BASE);
    const DATA_TYPE LA = static_cast<DATA_TYPE>(DT_LONG + ARRAY_TYPE_BASE);
    // hi is an INT and lo a LONG, unlike the DOUBLE prices around them; the positions 9 and 10
    // checked below rely on these types being accepted.
    TableSP fq = emptyTable({"s", "t", "last", "tb", "to", "bp", "bq", "op", "oq", "hi", "lo", "up", "down"},
                            {DT_STRING, DT_TIMESTAMP, DT_DOUBLE, DT_LONG, DT_LONG, DA, LA, DA, LA, DT_INT, DT_LONG,
                             DT_DOUBLE, DT_DOUBLE});
    DictionarySP fqMap = stringDict({{"symbol", "s"}, {"timestamp", "t"}, {"lastPrice", "last"},
                                     {"totalBidQty", "tb"}, {"totalOfferQty", "to"}, {"bidPrice", "bp"},
                                     {"bidQty", "bq"}, {"offerPrice", "op"}, {"offerQty", "oq"}, {"highPrice", "hi"},
                                     {"lowPrice", "lo"}, {"upLimitPrice", "up"}, {"downLimitPrice", "down"}});
    TableSP fo = emptyTable({"s", "t", "ty", "d", "id", "p", "q", "tif"},
                            {DT_STRING, DT_TIMESTAMP, DT_INT, DT_INT, DT_LONG, DT_DOUBLE, DT_LONG, DT_INT});
    DictionarySP foMap = stringDict({{"symbol", "s"}, {"timestamp", "t"}, {"orderType", "ty"}, {"direction", "d"},
                                     {"orderId", "id"}, {"price", "p"}, {"orderQty", "q"}, {"timeInForce", "tif"}});
    EngineArgument arg;
    // One call reads both tables and stores the results in arg, in futuresQuoteIndex and
    // futuresUserOrderIndex.
    getFutureSnapshotTableIndex(fq, fqMap, fo, foMap, arg);
    EXPECT_EQ(arg.futuresQuoteIndex.highPrice, 9);  // high and low are not type-checked
    EXPECT_EQ(arg.futuresQuoteIndex.lowPrice, 10);
    EXPECT_EQ(arg.futuresQuoteIndex.offerQty, 8);
    EXPECT_EQ(arg.futuresUserOrderIndex.qty, 6);  // "orderQty" is accepted for the quantity
    EXPECT_EQ(arg.futuresUserOrderIndex.timeInForce, 7);
    EXPECT_EQ(arg.userOrderColumnNames.size(), 8u);
    // every position the futures engine reads must be mapped
    fqMap->remove(ConstantSP(new String("lowPrice")));
    // lowPrice goes without a type check but is still required. The order map is complete, so this
    // is the one role missing.
    EXPECT_EQ(errorOf([&] { getFutureSnapshotTableIndex(fq, fqMap, fo, foMap, arg); }),
              "The column map of futures snapshot quote must map the role lowPrice to a column.");

    const DATA_TYPE XA = static_cast<DATA_TYPE>(DT_DECIMAL128 + ARRAY_TYPE_BASE);
    const DATA_TYPE X = DT_DECIMAL128;
    std::vector<std::string> cqNames{"s", "src", "t", "last", "tb", "to", "bp", "bq", "op", "oq", "up", "down", "hi", "lo"};
    std::vector<DATA_TYPE> cqTypes{DT_SYMBOL, DT_SYMBOL, DT_TIMESTAMP, X, X, X, XA, XA, XA, XA, X, X, X, X};
    // One scale per column: 0 for the three that are not decimals, 8 for the other eleven.
    TableSP cq = Util::createTable(cqNames, cqTypes, 0, 1, {0, 0, 0, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8});
    DictionarySP cqMap = stringDict({{"symbol", "s"}, {"symbolSource", "src"}, {"timestamp", "t"},
                                     {"lastPrice", "last"}, {"totalBidQty", "tb"}, {"totalOfferQty", "to"},
                                     {"bidPrice", "bp"}, {"bidQty", "bq"}, {"offerPrice", "op"}, {"offerQty", "oq"},
                                     {"upLimitPrice", "up"}, {"downLimitPrice", "down"}, {"highPrice", "hi"},
                                     {"lowPrice", "lo"}});
    TableSP co = Util::createTable({"s", "src", "t", "ty", "p", "q", "d", "id", "tif"},
                                   {DT_STRING, DT_STRING, DT_TIMESTAMP, DT_INT, X, X, DT_INT, DT_LONG, DT_INT}, 0, 1,
                                   {0, 0, 0, 0, 8, 8, 0, 0, 0});
    DictionarySP coMap = stringDict({{"symbol", "s"}, {"symbolSource", "src"}, {"timestamp", "t"}, {"orderType", "ty"},
                                     {"price", "p"}, {"orderQty", "q"}, {"direction", "d"}, {"orderId", "id"},
                                     {"timeInForce", "tif"}});
    // The crypto readers write positions into these two objects passed by the caller, whereas the
    // futures reader stores them in arg.
    CryptoSnapshotQuoteTableIndex q;
    CryptoUserOrderTableIndex u;
    // The return value is the decimal scale shared by both tables: 8 here, 2 for the bars below.
    EXPECT_EQ(getCryptoSnapshotTableIndex(cq, cqMap, co, coMap, arg, q, u), 8);
    EXPECT_EQ(q.bidQty, 7);
    EXPECT_EQ(q.lowPrice, 13);
    EXPECT_EQ(u.symbolSource, 1);
    EXPECT_EQ(u.timeInForce, 8);
    EXPECT_EQ(u.stopPrice, -1);  // not read by the crypto engines

    // every decimal column must have the scale of lastPrice
    TableSP co4 = Util::createTable({"s", "src", "t", "ty", "p", "q", "d", "id", "tif"},
                                    {DT_STRING, DT_STRING, DT_TIMESTAMP, DT_INT, X, X, DT_INT, DT_LONG, DT_INT}, 0, 1,
                                    {0, 0, 0, 0, 8, 4, 0, 0, 0});
    // co4 differs from co only in the scale of q, 4 instead of 8. The order table is thus held to
    // the scale of the quote table.
    EXPECT_EQ(errorOf([&] { getCryptoSnapshotTableIndex(cq, cqMap, co4, coMap, arg, q, u); }),
              "The scale of column q of the table must be 8.");
    // the crypto snapshot's user orders need the time in force; bars do not
    DictionarySP noTif = stringDict({{"symbol", "s"}, {"symbolSource", "src"}, {"timestamp", "t"}, {"orderType", "ty"},
                                     {"price", "p"}, {"orderQty", "q"}, {"direction", "d"}, {"orderId", "id"}});
    EXPECT_EQ(errorOf([&] { getCryptoSnapshotTableIndex(cq, cqMap, co, noTif, arg, q, u); }),
              "The column map of crypto user order must map the role timeInForce to a column.");
    // the crypto engines check the symbol source of every message
    cqMap->remove(ConstantSP(new String("symbolSource")));
    EXPECT_EQ(errorOf([&] { getCryptoSnapshotTableIndex(cq, cqMap, co, coMap, arg, q, u); }),
              "The column map of crypto snapshot quote must map the role symbolSource to a column.");

    // Positions follow this list: open 3, low 4, high 5, close 6, volume 7, up 8, down 9. The
    // decimals have scale 2.
    TableSP bars = Util::createTable({"s", "src", "t", "o", "l", "h", "c", "v", "up", "down"},
                                     {DT_STRING, DT_STRING, DT_TIMESTAMP, X, X, X, X, X, X, X}, 0, 1,
                                     {0, 0, 0, 2, 2, 2, 2, 2, 2, 2});
    DictionarySP barMap = stringDict({{"symbol", "s"}, {"symbolSource", "src"}, {"tradeTime", "t"}, {"open", "o"},
                                      {"low", "l"}, {"high", "h"}, {"close", "c"}, {"volume", "v"},
                                      {"upLimitPrice", "up"}, {"downLimitPrice", "down"}});
    // The order columns again, without a time in force and with scale 2 to agree with the bars.
    TableSP co2 = Util::createTable({"s", "src", "t", "ty", "p", "q", "d", "id"},
                                    {DT_STRING, DT_STRING, DT_TIMESTAMP, DT_INT, X, X, DT_INT, DT_LONG}, 0, 1,
                                    {0, 0, 0, 0, 2, 2, 0, 0});
    CryptoMidLowFreqTableIndex b;
    EXPECT_EQ(getCryptoMidLowTableIndex(bars, barMap, co2, noTif, arg, b, u), 2);
    EXPECT_EQ(b.close, 6);
    EXPECT_EQ(b.upLimitPrice, 8);
    EXPECT_EQ(b.amount, -1);  // not read
    // close now points at the timestamp column. The bar reader asks for DECIMAL128 itself and
    // reports it in a message of its own.
    barMap->set(ConstantSP(new String("close")), ConstantSP(new String("t")));
    EXPECT_EQ(errorOf([&] { getCryptoMidLowTableIndex(bars, barMap, co2, noTif, arg, b, u); }),
              "The column t of the crypto bar quote table must be a DECIMAL128 column.");
}

TEST(SimulatorEngineBase, TickColumnsAndScratch) {
    // Eleven columns, of which src has no role in the map. It still counts as a column of every
    // tick message.
    TableSP dummy = emptyTable({"sym", "src", "t", "st", "ot", "p", "q", "b", "s", "d", "n"},
                               {DT_SYMBOL, DT_STRING, DT_TIMESTAMP, DT_INT, DT_INT, DT_DOUBLE, DT_LONG, DT_LONG, DT_LONG,
                                DT_INT, DT_LONG});
    DictionarySP map = stringDict({{"symbol", "sym"}, {"timestamp", "t"}, {"sourceType", "st"}, {"orderType", "ot"},
                                   {"price", "p"}, {"qty", "q"}, {"buyNo", "b"}, {"sellNo", "s"}, {"direction", "d"},
                                   {"seqNum", "n"}});
    EngineArgument arg;
    // Besides the positions, this records the layout of dummy in arg, against which
    // getColumnForTick checks the later messages.
    getQuoteTableIndex(0, dummy, map, arg);
    EXPECT_EQ(arg.tickQuoteIndex.seqNum, 10);

    // a table gives its own columns, in table order
    std::vector<ConstantSP> columns;
    MatchEngine::getColumnForTick(columns, dummy, arg);
    ASSERT_EQ(columns.size(), 11u);
    // Equal pointers mean the table's columns are handed on without a copy.
    EXPECT_EQ(columns[5].get(), dummy->getColumn(5).get());

    // a tuple of scalars gives one-row columns
    VectorSP tuple = Util::createVector(DT_ANY, 0);
    // The elements stand in the order of dummy's columns, since a tuple carries no names: 10.5 is
    // the price at position 5, and 7 the seqNum at position 10.
    for (ConstantSP v : {ConstantSP(new String("000001")), ConstantSP(new String("XSHE")),
                         Util::createConstant(DT_TIMESTAMP), ConstantSP(new Int(0)), ConstantSP(new Int(2)),
                         ConstantSP(new Double(10.5)), ConstantSP(new Long(100)), ConstantSP(new Long(1)),
                         ConstantSP(new Long(0)), ConstantSP(new Int(1)), ConstantSP(new Long(7))})
        tuple->append(v);
    // columns still holds the result of the call before. The size must be 11 again and not 22, so
    // the function replaces what it finds.
    MatchEngine::getColumnForTick(columns, tuple, arg);
    ASSERT_EQ(columns.size(), 11u);
    EXPECT_EQ(columns[10]->size(), 1);
    EXPECT_EQ(columns[10]->getLong(0), 7);
    EXPECT_DOUBLE_EQ(columns[5]->getDouble(0), 10.5);

    // a price column of the wrong category; a message of the wrong form or size
    TableSP intPrices = emptyTable({"sym", "src", "t", "st", "ot", "p", "q", "b", "s", "d", "n"},
                                   {DT_SYMBOL, DT_STRING, DT_TIMESTAMP, DT_INT, DT_INT, DT_INT, DT_LONG, DT_LONG, DT_LONG,
                                    DT_INT, DT_LONG});
    // The message has the right names and count, but p is an INT, so the category learnt from
    // dummy's DOUBLE column rejects it.
    EXPECT_EQ(errorOf([&] { MatchEngine::getColumnForTick(columns, intPrices, arg); }),
              "The column p of the table must be FLOATING, not INT.");
    EXPECT_EQ(errorOf([&] { MatchEngine::getColumnForTick(columns, doubleDict({}), arg); }),
              "A tick quote message must be a table or a tuple.");
    // A twelfth element makes the tuple too long, so it is refused by its size.
    tuple->append(ConstantSP(new Int(1)));
    EXPECT_EQ(errorOf([&] { MatchEngine::getColumnForTick(columns, tuple, arg); }),
              "A tick quote message must have 11 columns, not 12.");

    // per-column scratch buffers are kept and distinct
    ObjectPtr<RecordingEngine> e(new RecordingEngine("scratch", arg));
    // Asks for the buffer of column 3 and then writes its last element, so the buffer must hold at
    // least SCRATCH_ROWS values.
    long long* a = e->columnScratch<long long>(3);
    a[MatchEngine::SCRATCH_ROWS - 1] = 5;
    EXPECT_EQ(e->columnScratch<long long>(3), a);
    // The casts to void* are needed to compare pointers of different types. Fetching column 0 must
    // neither share nor overwrite the buffer of column 3.
    EXPECT_NE(reinterpret_cast<void*>(e->columnScratch<double>(0)), reinterpret_cast<void*>(a));
    EXPECT_EQ(a[MatchEngine::SCRATCH_ROWS - 1], 5);
}
