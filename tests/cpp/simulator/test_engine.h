// A small engine that exists only in the test build: it keeps the messages it
// gets, so the factory, the entry points and the lifecycle can be tested
// before the market engines exist.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "MatchingEngineImp.h"
#include "SimulatorPlugin.h"
#include "krv/dictionary.h"
#include "krv/scalar.h"
#include "krv/util.h"
#include "krv/vector.h"
#include "support/test_helpers.h"

namespace simtest {

using namespace krv;
using namespace krv::MatchingEnginePlugin;
using krvtest::errorOf;

// Incoming messages go through the inherited table converters while the inherited mutex is held,
// and what is left of them is plain state: a count per symbol, a limit pair per symbol and a run
// of order ids. Tests call the entry points and then read the public fields directly to see what
// reached the engine.
class TestEngine : public MatchingEngineImp {
public:
    // The type string is a parameter so that a test can build the same engine under a crypto type
    // name; the rest of the base's arguments come from the build context.
    explicit TestEngine(EngineBuildContext& c, const std::string& type = "MATCHING_ENGINE_SNAP")
        : MatchingEngineImp(type, c.argument.name, c.creatorUser, c.dummyTable, c.argument, c.extraConfig) {
        // The mode has to be copied before revertConfig runs, because that call turns a converted
        // mode back. With dataType 4 and matchingMode 2 the copy holds 6, while the config reads 2
        // from the next line on.
        modeDuringBuild = getArgument().config.matchingMode;
        revertConfig(getArgument().config);
    }

    // Forgets the symbols but keeps limits and the order id counter, and ignores its flag.
    void reset(bool) override {
        LockGuard<GraphMutex> g(&mutex);
        symbols.clear();
    }
    // Builds a new vector on each call, so the caller's list does not change with later quotes.
    // The names come out in the sorted order of the map, and an engine without quotes gives a
    // vector of size 0.
    ConstantSP getAllSymbol() override {
        LockGuard<GraphMutex> g(&mutex);
        VectorSP v = Util::createVector(DT_STRING, 0);
        for (auto& kv : symbols) v->append(ConstantSP(new String(kv.first)));
        return v;
    }
    void stopMatchEngine(const std::string& symbol) override {
        LockGuard<GraphMutex> g(&mutex);
        symbols.erase(symbol);
    }
    // Open orders are not tracked here, so the answer has the base's column names and types and
    // zero rows, whatever the symbol.
    ConstantSP getOpenOrders(const std::string&) override {
        return Util::createTable(openOrderNames, openOrderTypes, 0, 1);
    }
    // A second call for the same symbol replaces its pair. The upper limit is stored first and the
    // lower one second, which is the order the tests read them in.
    void setLimitDataWithSymbol(const std::string& symbol, double up, double down) override {
        LockGuard<GraphMutex> g(&mutex);
        limits[symbol] = {up, down};
    }
    // Converts the message to a table first, so a single bar sent as a tuple and a table of bars
    // run through the same loop. A symbol seen for the first time starts at 0 in the map and is
    // raised to 1; a table without rows changes nothing.
    void handleQuote(const ConstantSP& msg) override {
        LockGuard<GraphMutex> g(&mutex);
        TableSP t = getTableForStockFuturesMinuteSnapshot(msg, getArgument());
        ConstantSP sym = t->getColumn(getArgument().midLowQuoteIndex.symbol);
        for (INDEX i = 0; i < t->rows(); ++i) symbols[sym->getString(i)]++;
    }
    // Gives each row the next id from the inherited counter. The lock is held over the whole loop,
    // so the ids of one message are consecutive: two rows sent to a new engine get 1 and 2. The
    // ids are used up even when returnIds is false and the caller receives the nothing value.
    ConstantSP handleUserOrder(const ConstantSP& msg, bool returnIds) override {
        LockGuard<GraphMutex> g(&mutex);
        TableSP t = getTableForStockFuturesUserOrder(msg, getArgument());
        VectorSP ids = Util::createVector(DT_LONG, 0);
        for (INDEX i = 0; i < t->rows(); ++i) {
            long long id = nextOrderId++;
            ids->appendLong(&id, 1);
        }
        return returnIds ? ConstantSP(ids) : MatchEngine::void_;
    }

    std::map<std::string, int> symbols;
    std::map<std::string, std::pair<double, double>> limits;
    int modeDuringBuild = 0;
    int handlersDropped = 0;

protected:
    // Besides clearing the symbols it counts its calls, so a test can tell that dropping an engine
    // came here exactly once.
    void dropHandlers() override {
        symbols.clear();
        ++handlersDropped;
    }
};

// The builder of a stock bar data type: reads the stock column maps, then builds.
inline MatchEngineSP buildTestEngine(EngineBuildContext& c) {
    // The maps are read before the engine is created, so a faulty map ends the build with its
    // error and no engine object exists yet.
    readStockColumnMaps(c);
    return new TestEngine(c);
}

inline ConstantSP str(const std::string& s) { return new String(s); }

// Engine configurations are written this way, so flags and data types are passed as doubles, such
// as 1 for a flag that is on.
inline DictionarySP doubleDict(const std::vector<std::pair<std::string, double>>& items) {
    DictionarySP d = Util::createDictionary(DT_STRING, SymbolBaseSP(), DT_DOUBLE, SymbolBaseSP());
    for (auto& kv : items) d->set(str(kv.first), ConstantSP(new Double(kv.second)));
    return d;
}

inline DictionarySP stringDict(const std::vector<std::pair<std::string, std::string>>& items) {
    DictionarySP d = Util::createDictionary(DT_STRING, SymbolBaseSP(), DT_STRING, SymbolBaseSP());
    for (auto& kv : items) d->set(str(kv.first), str(kv.second));
    return d;
}

// Columns are named by position from c0, and error messages quote these names: column 4 appears as
// "c4". When scales are given there is one entry per column, with 0 for the columns that are not
// decimals.
inline TableSP emptyTable(const std::vector<DATA_TYPE>& types, const std::vector<int>& scales = {}) {
    std::vector<std::string> names;
    for (size_t i = 0; i < types.size(); ++i) names.push_back("c" + std::to_string(i));
    return Util::createTable(names, types, 0, 1, scales);
}

// The eleven columns that order details start with. Optional columns are appended behind them, so
// positions 4, 5, 7 and 8, which become decimals for crypto, stay the same in each configuration.
inline std::vector<DATA_TYPE> baseDetailTypes() {
    return {DT_LONG, DT_STRING, DT_INT, DT_TIMESTAMP, DT_DOUBLE, DT_LONG,
            DT_TIMESTAMP, DT_DOUBLE, DT_LONG, DT_INT, DT_NANOTIMESTAMP};
}

// Has no rows, as it only describes the schema. Several column names differ from the role names,
// such as "sym" for symbol, so the lookup has to go through barQuoteMap.
inline TableSP barQuoteTable() {
    return Util::createTable({"sym", "time", "open", "low", "high", "close", "vol", "up", "down"},
                             {DT_STRING, DT_TIMESTAMP, DT_DOUBLE, DT_DOUBLE, DT_DOUBLE, DT_DOUBLE, DT_LONG, DT_DOUBLE,
                              DT_DOUBLE},
                             0, 1);
}
inline DictionarySP barQuoteMap() {
    return stringDict({{"symbol", "sym"}, {"tradeTime", "time"}, {"open", "open"}, {"low", "low"},
                       {"high", "high"}, {"close", "close"}, {"volume", "vol"}, {"upLimitPrice", "up"},
                       {"downLimitPrice", "down"}});
}
inline TableSP userOrderTable() {
    return Util::createTable({"sym", "time", "type", "price", "qty", "dir", "id"},
                             {DT_STRING, DT_TIMESTAMP, DT_INT, DT_DOUBLE, DT_LONG, DT_INT, DT_LONG}, 0, 1);
}
inline DictionarySP userOrderMap() {
    return stringDict({{"symbol", "sym"}, {"timestamp", "time"}, {"orderType", "type"}, {"price", "price"},
                       {"qty", "qty"}, {"direction", "dir"}, {"orderId", "id"}});
}

// Dummy tables and column maps of a crypto snapshot engine, decimals at scale 8.
struct CryptoSnapshotTables {
    TableSP quotes;
    DictionarySP quoteMap;
    TableSP orders;
    DictionarySP orderMap;
};
inline CryptoSnapshotTables cryptoSnapshotTables() {
    // Adding ARRAY_TYPE_BASE to an element type gives its array type; the price and quantity
    // levels of a quote use it.
    const DATA_TYPE XA = static_cast<DATA_TYPE>(DT_DECIMAL128 + ARRAY_TYPE_BASE);
    const DATA_TYPE X = DT_DECIMAL128;
    CryptoSnapshotTables t;
    // The three lists run in parallel, fourteen entries each: a column added to one needs an entry
    // at the same position in the others.
    t.quotes = Util::createTable({"s", "src", "t", "last", "tb", "to", "bp", "bq", "op", "oq", "up", "down", "hi", "lo"},
                                 {DT_SYMBOL, DT_SYMBOL, DT_TIMESTAMP, X, X, X, XA, XA, XA, XA, X, X, X, X}, 0, 1,
                                 {0, 0, 0, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8});
    t.quoteMap = stringDict({{"symbol", "s"}, {"symbolSource", "src"}, {"timestamp", "t"}, {"lastPrice", "last"},
                             {"totalBidQty", "tb"}, {"totalOfferQty", "to"}, {"bidPrice", "bp"}, {"bidQty", "bq"},
                             {"offerPrice", "op"}, {"offerQty", "oq"}, {"upLimitPrice", "up"},
                             {"downLimitPrice", "down"}, {"highPrice", "hi"}, {"lowPrice", "lo"}});
    t.orders = Util::createTable({"s", "src", "t", "ty", "p", "q", "d", "id", "tif"},
                                 {DT_STRING, DT_STRING, DT_TIMESTAMP, DT_INT, X, X, DT_INT, DT_LONG, DT_INT}, 0, 1,
                                 {0, 0, 0, 0, 8, 8, 0, 0, 0});
    t.orderMap = stringDict({{"symbol", "s"}, {"symbolSource", "src"}, {"timestamp", "t"}, {"orderType", "ty"},
                             {"price", "p"}, {"orderQty", "q"}, {"direction", "d"}, {"orderId", "id"},
                             {"timeInForce", "tif"}});
    return t;
}

// The ten factory arguments for a bar engine; the two optional tables omitted.
inline std::vector<ConstantSP> factoryArgs(const std::string& name, const std::string& exchange,
                                           const DictionarySP& config) {
    // Tests replace arguments by position: 2 is the config, 3 and 4 the quote table and its map, 5
    // and 6 the same for orders, 7 the order details. The optional tables follow by push_back, the
    // composite one at 8 and the snapshot one at 9. The tables and maps are new on each call.
    return {str(name),      str(exchange),   config,        barQuoteTable(),
            barQuoteMap(),  userOrderTable(), userOrderMap(), emptyTable(baseDetailTypes())};
}

}  // namespace simtest
