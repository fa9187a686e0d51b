// Time columns given as NANOTIMESTAMP (a pandas datetime64[ns] column) are
// read in milliseconds by every engine kind: the same messages with TIMESTAMP
// and with NANOTIMESTAMP times give the same order-detail rows.
#include <functional>

#include "OrderDetailsLayout.h"
#include "test_bond_helpers.h"
#include "test_futures_helpers.h"
#include "test_snapshot_helpers.h"

namespace {

using namespace krv;
using namespace krv::MatchingEnginePlugin;
using ticktest::at;
using ticktest::doubleDict;
using ticktest::str;
using ticktest::stringDict;

// Added to every time in nanoseconds: flooring keeps the millisecond, rounding would not.
constexpr long long SUB_MILLI = 999999;

// The table with each TIMESTAMP column replaced by the same times in nanoseconds.
TableSP withNanoTimes(const TableSP& t) {
    // The two lists grow in step, so column c keeps its name and position. A column of another
    // type goes in as the very object getColumn gave back.
    std::vector<std::string> names;
    std::vector<ConstantSP> columns;
    for (INDEX c = 0; c < t->columns(); ++c) {
        names.push_back(t->getColumnName(c));
        ConstantSP col = t->getColumn(c);
        // The exact type is tested, so dates, numbers and columns that already hold nanoseconds
        // pass through as they are.
        if (col->getType() == DT_TIMESTAMP) {
            VectorSP nanos = Util::createVector(DT_NANOTIMESTAMP, col->size());
            for (INDEX r = 0; r < col->size(); ++r) {
                // A null has no time to scale, so it is set as a null of the new type instead of
                // going through the multiplication. For a real time of 7 ms the stored value is 7
                // * 1000000 + 999999 = 7999999 ns: dividing and flooring gives 7 back, while
                // rounding would give 8 and show up in the rows.
                if (col->isNull(r))
                    nanos->setNull(r);
                else
                    nanos->setLong(r, col->getLong(r) * 1000000 + SUB_MILLI);
            }
            col = nanos;
        }
        columns.push_back(col);
    }
    return Util::createTable(names, columns);
}

// One call of insertMsg: the table holds the rows and the code, passed as the third argument, says
// which kind of rows they are.
struct Message {
    int code;  // 1 market data, 2 user orders
    TableSP table;
};

// One scenario for one kind of engine. run() turns the fields into the arguments of
// createMatchEngine and then sends the messages, so a new kind needs just another entry in the
// test's list.
struct EngineKind {
    const char* name;
    int dataType;
    const char* exchange;
    std::vector<std::pair<std::string, double>> config;
    // A function and not a table, so each run builds its own dummy; the same holds for
    // dummyOrders. The message tables are built once and shared by both runs, which works because
    // withNanoTimes builds new columns for the times instead of writing into its argument.
    std::function<TableSP()> dummyQuotes;
    DictionarySP quoteMap;
    std::function<TableSP()> dummyOrders;
    DictionarySP orderMap;
    // The dummy tables keep TIMESTAMP where the engine requires exactly that type.
    bool nanoDummies;
    // Sent in this order. Some scenarios place the order before the market data that can fill it,
    // others after, so the sequence is part of the scenario.
    std::vector<Message> messages;
};

// The order-detail rows of one run, all columns but the local receive time, as text.
std::vector<std::vector<std::string>> run(const EngineKind& k, bool nanos) {
    // A copy, because k is const and is used for a second run; appending to the original would add
    // dataType twice.
    std::vector<std::pair<std::string, double>> config = k.config;
    config.push_back({"dataType", static_cast<double>(k.dataType)});
    Config c;
    getConfigFromArgument(doubleDict(config), c);
    // The layout is worked out from the same settings the engine is created with. The engine
    // writes its rows into a table made here, so the column types must follow from that
    // configuration and not from a fixed list.
    const std::vector<DATA_TYPE> types = OrderDetailsLayout(c, k.exchange, ExtraType::MESExtraConfig()).types();
    std::vector<std::string> names;
    for (size_t i = 0; i < types.size(); ++i) names.push_back("c" + std::to_string(i));
    // Starts with no rows. The names c0, c1 and so on are placeholders, since the columns are read
    // back by position.
    TableSP details = Util::createTable(names, types, 0, 16, std::vector<int>(types.size(), 8));
    // Both conditions must hold: the millisecond run never converts, and a kind with nanoDummies
    // false keeps its TIMESTAMP dummies even while its messages carry nanoseconds.
    auto dummy = [&](const TableSP& t) { return nanos && k.nanoDummies ? withNanoTimes(t) : t; };
    // The engine name joins the kind and the unit, for example nanos_tick_ns and nanos_tick_ms, so
    // no two runs in the test ask for the same name.
    std::vector<ConstantSP> args = {str(std::string("nanos_") + k.name + (nanos ? "_ns" : "_ms")),
                                    str(k.exchange),
                                    doubleDict(config),
                                    dummy(k.dummyQuotes()),
                                    k.quoteMap,
                                    dummy(k.dummyOrders()),
                                    k.orderMap,
                                    details};
    ConstantSP engine = createMatchEngine(nullptr, args);
    for (const Message& m : k.messages) {
        std::vector<ConstantSP> a{engine, nanos ? withNanoTimes(m.table) : m.table, ConstantSP(new Int(m.code))};
        insertMsg(nullptr, a);
    }
    // The engine goes before the next run creates its own. The rows outlive it because details is
    // still held here.
    std::vector<ConstantSP> drop{engine};
    dropMatchEngine(nullptr, drop);
    std::vector<std::vector<std::string>> rows;
    for (INDEX r = 0; r < details->rows(); ++r) {
        std::vector<std::string> row;
        // Stops after the status column, so the row's last element is the status and the test can
        // index it with D_STATUS. Everything is compared as text, which also covers the times.
        for (int col = 0; col < ticktest::D_STATUS + 1; ++col) row.push_back(details->getColumn(col)->getString(r));
        rows.push_back(row);
    }
    return rows;
}

TEST(NanotimestampTimes, EveryEngineKindReadsNanosecondTimesAsMilliseconds) {
    const long long t0 = at(10, 0, 0, 7), t1 = at(10, 1, 0, 7), t2 = at(10, 2);
    // The keys are the names the engine knows and the values are the columns of the test tables,
    // so "timestamp" is read from "time". The three stock kinds share this map.
    const DictionarySP tickOrderMap =
        stringDict({{"symbol", "sym"}, {"timestamp", "time"}, {"orderType", "type"}, {"price", "price"},
                    {"qty", "qty"}, {"direction", "dir"}, {"orderId", "id"}});
    const DictionarySP tickQuoteMap =
        stringDict({{"symbol", "sym"}, {"timestamp", "time"}, {"sourceType", "src"}, {"orderType", "type"},
                    {"price", "price"}, {"qty", "qty"}, {"buyNo", "buyNo"}, {"sellNo", "sellNo"},
                    {"direction", "dir"}, {"seqNum", "seq"}});
    auto stockOrders = [] { return ticktest::userOrderTable({}); };
    // A function that returns a function: snap is captured by value, so the inner one stays valid
    // when run() calls it long after the outer call has returned.
    auto futuresOrders = [](bool snap) { return [snap] { return futtest::futuresOrderTable({}, snap); }; };
    auto cryptoOrders = [](bool snap) { return [snap] { return futtest::cryptoOrderTable({}, snap); }; };
    // Priced to cross: a buy of 1000 at 10.02 lies above both asks of the snapshot below, 500 at
    // 10.00 and 300 at 10.01, which offer 800 together.
    const ticktest::OrderRow stockBuy{"000001", t0, 5, 10.02, 1000, 1};
    const snaptest::Bar bar{"000001", t1, 10.0, 9.98, 10.05, 10.0, 450};
    const futtest::FBar fbar0{"S", t0, 102, 99, 103, 102, 100}, fbar1{"S", t1, 102, 100, 103, 102, 50};
    const futtest::FBar fbar2{"S", t2, 102, 99, 103, 100.5, 50};
    const snaptest::Snap snap{"000001", t0, 10.0, 0, 0, {}, {}, {10.00, 10.01}, {500, 300}};
    // The buy of 12 at 101 reaches both ask levels: 5 at 100 leave 7 to take from the 10 at 101.
    // The crypto book works the same way with fractions, 1.25 against 0.5 at 100 and then 0.75 at
    // 101.
    const futtest::FSnap fsnap{"IF", t0, 99, {98, 97}, {7, 3}, {100, 101}, {5, 10}};
    const futtest::CSnap csnap{"BTC", t0, 99, {98}, {7}, {100, 101}, {0.5, 10}};
    // The asks offer 40000000 in total, at 100.0 and 100.4, and the order below bids 100.5 for
    // 50000000, so it crosses both levels.
    bondtest::BondQuote bond = bondtest::book("B1", t0, {99.0}, {10000000}, {100.0, 100.4}, {30000000, 10000000});

    const std::vector<EngineKind> kinds = {
        {"tick", STOCK_TICK, "XSHE", {{"latency", -1}}, [] { return ticktest::quoteTable({}); }, tickQuoteMap,
         stockOrders, tickOrderMap, true,
         {{1, ticktest::quoteTable({ticktest::limitOrder("000001", t0, false, 10.0, 1000, 1)})},
          {2, ticktest::userOrderTable({{"000001", t1, 5, 10.0, 200, 1}})},
          {1, ticktest::quoteTable({ticktest::limitOrder("000001", t2, true, 9.0, 100, 2)})}}},
        {"snapshot", STOCK_SNAPSHOT, "XSHE", {}, [] { return snaptest::snapTable({}); }, snaptest::snapMap(),
         stockOrders, tickOrderMap, true,
         {{1, snaptest::snapTable({snap})}, {2, ticktest::userOrderTable({stockBuy})}}},
        {"stock bar", STOCK_MINUTE, "XSHE", {}, [] { return snaptest::barTable({}); }, simtest::barMap(), stockOrders,
         tickOrderMap, true,
         {{2, ticktest::userOrderTable({{"000001", t0, 5, 10.0, 1000, 1}})}, {1, snaptest::barTable({bar})}}},
        {"futures snapshot", FUTURES_SNAPSHOT, "universal", {}, [] { return futtest::futuresSnapTable({}); },
         futtest::futuresSnapMap(), futuresOrders(true), futtest::futuresOrderMap(true), true,
         {{1, futtest::futuresSnapTable({fsnap})},
          {2, futtest::futuresOrderTable({futtest::limitBuy("IF", t0, 101, 12)}, true)}}},
        {"futures bar", FUTURES_MINUTE, "universal", {{"matchingRatio", 0.2}},
         [] { return futtest::futuresBarTable({}); }, simtest::barMap(), futuresOrders(false),
         futtest::futuresOrderMap(false), true,
         {{1, futtest::futuresBarTable({fbar0})},
          {2, futtest::futuresOrderTable({futtest::limitBuy("S", t0, 101, 30)}, false)},
          {1, futtest::futuresBarTable({fbar1, fbar2})}}},
        {"crypto snapshot", CRYPTO_SNAPSHOT, "BINANCE", {}, [] { return futtest::cryptoSnapTable({}); },
         futtest::cryptoSnapMap(), cryptoOrders(true), futtest::cryptoOrderMap(true), true,
         {{1, futtest::cryptoSnapTable({csnap})},
          {2, futtest::cryptoOrderTable({futtest::limitBuy("BTC", t0, 101, 1.25)}, true)}}},
        {"crypto bar", CRYPTO_MINUTE, "BINANCE", {{"matchingRatio", 0.2}}, [] { return futtest::cryptoBarTable({}); },
         futtest::cryptoBarMap(), cryptoOrders(false), futtest::cryptoOrderMap(false), true,
         {{1, futtest::cryptoBarTable({fbar0})},
          {2, futtest::cryptoOrderTable({futtest::limitBuy("S", t0, 101, 30)}, false)},
          {1, futtest::cryptoBarTable({fbar1, fbar2})}}},
        {"bond", XBOND_SNAPSHOT, "XSHE", {{"tradeInLots", 0}}, [] { return bondtest::bondDummyQuoteTable(false); },
         bondtest::bondQuoteMap(false), [] { return bondtest::bondOrderTable({}); }, bondtest::bondOrderMap(), false,
         {{1, bondtest::bondQuoteTable({bond})},
          {2, bondtest::bondOrderTable({bondtest::bondBuy("B1", t0, 1, 100.5, 50000000)})}}},
    };
    // The millisecond run is the reference and the nanosecond run must match it in the number of
    // rows, their order and each text.
    for (const EngineKind& k : kinds) {
        SCOPED_TRACE(k.name);
        const std::vector<std::vector<std::string>> millis = run(k, false);
        // Two runs without a trade would also compare equal, so the fills are counted to prove
        // that the scenario reaches the matching. The statuses are compared as strings because
        // run() returns texts.
        int fills = 0;
        for (const std::vector<std::string>& row : millis)
            if (row[ticktest::D_STATUS] == "0" || row[ticktest::D_STATUS] == "1") ++fills;
        EXPECT_GT(fills, 0) << "the scenario must trade";
        EXPECT_EQ(run(k, true), millis);
    }
}

}  // namespace
