// Shared pieces of the interbank bond engine tests: bond quote rows and
// order rows sent through insertMsg, engines made by the factory, and
// readers of the order-detail rows.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "XBond/XSHEXBondSnapshotEngine.h"
#include "krv/array_vector.h"
#include "test_column_helpers.h"
#include "test_tick_helpers.h"

namespace bondtest {

using namespace krv;
using namespace krv::MatchingEnginePlugin;
using krvtest::errorOf;
using ticktest::doubleDict;
using ticktest::Row;
using ticktest::str;
using ticktest::stringDict;

using simtest::arrayOf;
using ticktest::CallbackTable;
using simtest::NUL;
// In milliseconds, the unit the timestamp columns take through setLong, so a test that adds 1000
// moves one second on.
constexpr long long T0 = 1704153600000LL;  // 2024-01-02 00:00 UTC

// One quote row; prices in currency units, NUL for a null price.
struct BondQuote {
    // The symbol and time come first and have no default, so a test can write BondQuote q{"B1",
    // time} and fill only the sides it needs by name.
    std::string sym;
    long long time;
    // Entry k of the price, quantity and settlement vectors of a side describes one level, so the
    // three need equal lengths. Nothing in bondQuoteTable checks this: each column is written with
    // the length it is given.
    std::vector<double> bidPrice = {};
    std::vector<long long> bidQty = {};
    std::vector<int> bidSettl = {};
    std::vector<double> askPrice = {};
    std::vector<long long> askQty = {};
    std::vector<int> askSettl = {};
    std::vector<double> tradePrice = {};
    std::vector<long long> tradeQty = {};
    std::vector<int> tradeSettl = {};
    std::string src = "X_BOND";
    std::vector<double> yields = {};  // defaults to one 0.0 per trade
    // The parties reach the table only when bondQuoteTable is called with withParties; otherwise
    // they are dropped without an error.
    std::vector<std::string> bidParty = {};
    std::vector<std::string> askParty = {};
};

// Gathers the per-level values row by row, then turns each group into one array column. The names
// and order of the columns must stay in step with bondDummyQuoteTable, which gives the engine its
// schema, and the names with bondQuoteMap.
inline TableSP bondQuoteTable(const std::vector<BondQuote>& quotes, bool withParties = false) {
    const INDEX n = static_cast<INDEX>(quotes.size());
    VectorSP sym = Util::createVector(DT_STRING, n), src = Util::createVector(DT_STRING, n),
             time = Util::createVector(DT_TIMESTAMP, n);
    // Nested vectors, one inner vector per quote, are the form arrayOf takes. It stores the
    // running end of each row: quotes with 2 and 3 bids give the ends 2 and 5, and a quote with no
    // bids repeats the end before it.
    std::vector<std::vector<double>> bp, ap, tp, y;
    std::vector<std::vector<long long>> bq, aq, tq;
    std::vector<std::vector<int>> bs, as, ts;
    VectorSP bpty = Util::createVector(DT_ANY, n), apty = Util::createVector(DT_ANY, n);
    for (INDEX i = 0; i < n; ++i) {
        const BondQuote& q = quotes[i];
        sym->setString(i, q.sym);
        src->setString(i, q.src);
        time->setLong(i, q.time);
        bp.push_back(q.bidPrice);
        bq.push_back(q.bidQty);
        bs.push_back(q.bidSettl);
        ap.push_back(q.askPrice);
        aq.push_back(q.askQty);
        as.push_back(q.askSettl);
        tp.push_back(q.tradePrice);
        tq.push_back(q.tradeQty);
        ts.push_back(q.tradeSettl);
        // The default keeps the yield row as long as the trade rows: two trades give {0.0, 0.0},
        // and a quote without trades gives an empty row.
        y.push_back(q.yields.empty() ? std::vector<double>(q.tradePrice.size(), 0.0) : q.yields);
        if (withParties) {
            // New vectors for each quote, since a cell of the DT_ANY column holds a whole list of
            // party names, one per level.
            VectorSP b = Util::createVector(DT_STRING, 0), a = Util::createVector(DT_STRING, 0);
            for (const std::string& s : q.bidParty) b->appendString(&s, 1);
            for (const std::string& s : q.askParty) a->appendString(&s, 1);
            bpty->set(i, b);
            apty->set(i, a);
        }
    }
    std::vector<std::string> names{"sym", "src", "t", "bp", "bq", "bs", "ap", "aq", "as", "tp", "tq", "st", "y"};
    std::vector<ConstantSP> cols{sym,
                                 src,
                                 time,
                                 arrayOf(DT_DOUBLE, bp),
                                 arrayOf(DT_LONG, bq),
                                 arrayOf(DT_INT, bs),
                                 arrayOf(DT_DOUBLE, ap),
                                 arrayOf(DT_LONG, aq),
                                 arrayOf(DT_INT, as),
                                 arrayOf(DT_DOUBLE, tp),
                                 arrayOf(DT_LONG, tq),
                                 arrayOf(DT_INT, ts),
                                 arrayOf(DT_DOUBLE, y)};
    // The party columns go last, so the thirteen columns before them keep their positions with and
    // without parties.
    if (withParties) {
        names.insert(names.end(), {"bpty", "apty"});
        cols.push_back(bpty);
        cols.push_back(apty);
    }
    return Util::createTable(names, cols);
}

// A table with no rows that only shows the engine the column names and types. An array column's
// type is its element type plus ARRAY_TYPE_BASE.
inline TableSP bondDummyQuoteTable(bool withParties) {
    const DATA_TYPE DA = static_cast<DATA_TYPE>(DT_DOUBLE + ARRAY_TYPE_BASE);
    const DATA_TYPE LA = static_cast<DATA_TYPE>(DT_LONG + ARRAY_TYPE_BASE);
    const DATA_TYPE IA = static_cast<DATA_TYPE>(DT_INT + ARRAY_TYPE_BASE);
    std::vector<std::string> names{"sym", "src", "t", "bp", "bq", "bs", "ap", "aq", "as", "tp", "tq", "st", "y"};
    std::vector<DATA_TYPE> types{DT_STRING, DT_STRING, DT_TIMESTAMP, DA, LA, IA, DA, LA, IA, DA, LA, IA, DA};
    if (withParties) {
        names.insert(names.end(), {"bpty", "apty"});
        types.insert(types.end(), {DT_STRING, DT_STRING});
    }
    return Util::createTable(names, types, 0, 1);
}

// The first string of each pair is the engine's field name, the second the column in the test
// tables. A renamed column must be changed here and in both table builders.
inline DictionarySP bondQuoteMap(bool withParties) {
    std::vector<std::pair<std::string, std::string>> m{
        {"symbol", "sym"},        {"symbolSource", "src"}, {"timestamp", "t"},     {"bidMDEntryPx", "bp"},
        {"bidMDEntrySize", "bq"}, {"bidSettlType", "bs"},  {"askMDEntryPx", "ap"}, {"askMDEntrySize", "aq"},
        {"askSettlType", "as"},   {"tradePrice", "tp"},    {"tradeQty", "tq"},     {"settlType", "st"},
        {"yield", "y"}};
    // Depends on the same flag as the tables, so the map does not name party columns that the
    // table lacks.
    if (withParties) m.insert(m.end(), {{"bidParty", "bpty"}, {"askParty", "apty"}});
    return stringDict(m);
}

// One order row: direction 1 buy, 2 sell, 3 two-sided; type 6 cancels `id`.
struct BondOrder {
    std::string sym;
    long long time;
    int type;
    int dir;
    // Zero is what the unused side of a one-sided order carries. NUL instead makes bondOrderTable
    // write a null price.
    double bidPrice = 0;
    long long bidQty = 0;
    double askPrice = 0;
    long long askQty = 0;
    int settl = 1;
    long long id = 0;
    std::string channel = "X_BOND";
};

// This maker and the three below fill BondOrder by position. Swapping two fields of the same type
// would still compile, but would put values in the wrong columns.
inline BondOrder bondBuy(const std::string& sym, long long time, int type, double price, long long qty, int settl = 1,
                         const std::string& channel = "X_BOND") {
    return {sym, time, type, 1, price, qty, 0, 0, settl, 0, channel};
}
// The price and quantity go into the ask pair and the bid pair stays 0, the mirror image of
// bondBuy.
inline BondOrder bondSell(const std::string& sym, long long time, int type, double price, long long qty,
                          int settl = 1, const std::string& channel = "X_BOND") {
    return {sym, time, type, 2, 0, 0, price, qty, settl, 0, channel};
}
inline BondOrder twoSided(const std::string& sym, long long time, double bid, long long bidQty, double ask,
                          long long askQty, int settl = 1) {
    return {sym, time, 1, 3, bid, bidQty, ask, askQty, settl, 0, "X_BOND"};
}
// The id is what names the order to cancel; direction 1, settlement type 1 and the zero prices and
// quantities are fillers.
inline BondOrder bondCancel(const std::string& sym, long long time, long long id,
                            const std::string& channel = "X_BOND") {
    return {sym, time, 6, 1, 0, 0, 0, 0, 1, id, channel};
}

// An empty list gives a table with typed columns and no rows, which make() passes to the factory
// as the order schema.
inline TableSP bondOrderTable(const std::vector<BondOrder>& orders) {
    const INDEX n = static_cast<INDEX>(orders.size());
    VectorSP s = Util::createVector(DT_STRING, n), t = Util::createVector(DT_TIMESTAMP, n),
             ty = Util::createVector(DT_INT, n), d = Util::createVector(DT_INT, n), id = Util::createVector(DT_LONG, n),
             st = Util::createVector(DT_INT, n), bp = Util::createVector(DT_DOUBLE, n),
             bq = Util::createVector(DT_LONG, n), ap = Util::createVector(DT_DOUBLE, n),
             aq = Util::createVector(DT_LONG, n), ch = Util::createVector(DT_STRING, n);
    for (INDEX i = 0; i < n; ++i) {
        const BondOrder& o = orders[i];
        s->setString(i, o.sym);
        t->setLong(i, o.time);
        ty->setInt(i, o.type);
        d->setInt(i, o.dir);
        id->setLong(i, o.id);
        st->setInt(i, o.settl);
        // The null marker is found by equality and written with setNull, so a missing price
        // arrives as null and not as a number.
        if (o.bidPrice == NUL) bp->setNull(i); else bp->setDouble(i, o.bidPrice);
        bq->setLong(i, o.bidQty);
        if (o.askPrice == NUL) ap->setNull(i); else ap->setDouble(i, o.askPrice);
        aq->setLong(i, o.askQty);
        ch->setString(i, o.channel);
    }
    return Util::createTable({"s", "t", "ty", "d", "id", "st", "bp", "bq", "ap", "aq", "ch"},
                             {s, t, ty, d, id, st, bp, bq, ap, aq, ch});
}

inline DictionarySP bondOrderMap() {
    return stringDict({{"symbol", "s"}, {"timestamp", "t"}, {"orderType", "ty"}, {"direction", "d"}, {"orderId", "id"},
                       {"settlType", "st"}, {"bidPrice", "bp"}, {"bidQty", "bq"}, {"askPrice", "ap"}, {"askQty", "aq"},
                       {"channel", "ch"}});
}

// One order-detail row as the tests read it.
struct Detail {
    long long id;
    int dir;
    double limitPrice;
    long long orderQty;
    long long time;
    double price;
    long long qty;
    int status;
    // Prices are compared exactly, with no tolerance, so an expected price must be the very double
    // the engine reports.
    bool operator==(const Detail& o) const {
        return id == o.id && dir == o.dir && limitPrice == o.limitPrice && orderQty == o.orderQty &&
               time == o.time && price == o.price && qty == o.qty && status == o.status;
    }
};
// Lets a failed expectation print the fields of a row. It has to stay in the namespace of Detail
// for gtest to find it.
inline std::ostream& operator<<(std::ostream& os, const Detail& r) {
    return os << "{id " << r.id << ", dir " << r.dir << ", limit " << r.limitPrice << ", orderQty " << r.orderQty
              << ", time " << r.time << ", price " << r.price << ", qty " << r.qty << ", status " << r.status << "}";
}

// A bond engine made by the factory, dropped with the fixture.
class BondEngineTest : public ticktest::TickEngineTest {
protected:
    // Builds the layout, the output table and then the engine from one config. A test may call it
    // repeatedly: each call replaces engine, layout and details, so the readers below see only the
    // rows of the latest engine.
    MatchEngineSP make(std::vector<std::pair<std::string, double>> config, const std::string& exchange = "XSHE") {
        // Added before config is used, so the layout computed here and the engine created below
        // get the same data type.
        config.push_back({"dataType", 3});
        Config c;
        getConfigFromArgument(doubleDict(config), c);
        ExtraType::MESExtraConfig extra;
        // The call above fills only c, so this option is carried into the extra config by hand.
        // Without it the layout would not be told of the sequence number setting.
        for (auto& kv : config)
            if (kv.first == "outputSeqNum") extra.outputSeqNum = kv.second != 0;
        layout = std::make_shared<OrderDetailsLayout>(c, exchange, extra);
        std::vector<std::string> names;
        // The readers go by position, so generated names such as c0 and c1 are enough.
        for (int i = 0; i < layout->columns(); ++i) names.push_back("c" + std::to_string(i));
        details = makeDetails ? makeDetails(names, layout->types()) : Util::createTable(names, layout->types(), 0, 16);
        const bool cffex = exchange == "CFFEX";
        // The factory takes these by position. The counter gives each engine a new name, and the
        // composite table, when a test has set one, follows as the ninth argument.
        std::vector<ConstantSP> args = {str("bond" + std::to_string(++counter)),
                                        str(exchange),
                                        doubleDict(config),
                                        bondDummyQuoteTable(cffex),
                                        bondQuoteMap(cffex),
                                        bondOrderTable({}),
                                        bondOrderMap(),
                                        details};
        if (!composite.isNull()) args.push_back(composite);
        engine = createMatchEngine(nullptr, args).staticCast<MatchEngine>();
        return engine;
    }
    // Needs make() to have run. The cast to a reference throws std::bad_cast if the factory
    // returned another kind of engine.
    XSHEXBondSnapshotEngine& bond() { return dynamic_cast<XSHEXBondSnapshotEngine&>(*engine); }

    void quotes(const std::vector<BondQuote>& list) {
        // The last argument tells the engine what the rows are: 1 for quotes here, 2 for orders in
        // bondOrders. The engine's own isCFFEX decides on the party columns, so the table fits the
        // schema given in make().
        std::vector<ConstantSP> a{ConstantSP(engine), bondQuoteTable(list, bond().isCFFEX), ConstantSP(new Int(1))};
        insertMsg(nullptr, a);
    }
    std::vector<long long> bondOrders(const std::vector<BondOrder>& list) {
        std::vector<ConstantSP> a{ConstantSP(engine), bondOrderTable(list), ConstantSP(new Int(2))};
        ConstantSP ids = insertMsg(nullptr, a);
        std::vector<long long> out;
        for (INDEX i = 0; i < ids->size(); ++i) out.push_back(ids->getLong(i));
        return out;
    }
    // The at(0) throws when no id comes back, so the test fails there instead of going on with a
    // made-up id.
    long long order(const BondOrder& o) { return bondOrders({o}).at(0); }

    // With the row count taken before a step, this returns just the rows that step added. Columns
    // 1 and 3, the symbol and the sending time, are not read, so comparing Detail values does not
    // check them.
    std::vector<Detail> detailRows(INDEX from = 0) const {
        std::vector<Detail> out;
        for (INDEX r = from; r < details->rows(); ++r)
            out.push_back({details->getColumn(0)->getLong(r), details->getColumn(2)->getInt(r),
                           details->getColumn(4)->getDouble(r), details->getColumn(5)->getLong(r),
                           details->getColumn(6)->getLong(r), details->getColumn(7)->getDouble(r),
                           details->getColumn(8)->getLong(r), details->getColumn(9)->getInt(r)});
        return out;
    }
    std::vector<int> statuses(INDEX from = 0) const {
        std::vector<int> out;
        for (const Detail& d : detailRows(from)) out.push_back(d.status);
        return out;
    }
    // The cell of an optional column, by its field.
    ConstantSP field(OrderDetailsLayout::Field f, INDEX row) const {
        // The layout gives the position, because it depends on which optional columns the config
        // turned on. The row counts from the start of the table, even when the test read its rows
        // with an offset.
        return details->getColumn(layout->position(f))->get(row);
    }
    std::vector<std::string> symbols() {
        std::vector<ConstantSP> a{ConstantSP(engine)};
        ConstantSP v = getSymbolList(nullptr, a);
        std::vector<std::string> out;
        for (INDEX i = 0; i < v->size(); ++i) out.push_back(v->getString(i));
        // Sorted so that tests can compare with a fixed list, whatever order the engine returns.
        std::sort(out.begin(), out.end());
        return out;
    }
    void reset(bool cancelOpen) {
        std::vector<ConstantSP> a{ConstantSP(engine), ConstantSP(new Bool(cancelOpen))};
        resetMatchEngine(nullptr, a);
    }
    std::shared_ptr<OrderDetailsLayout> layout;
};

// Settlement type 1 on every level unless given.
inline BondQuote book(const std::string& sym, long long time, std::vector<double> bids, std::vector<long long> bidQty,
                      std::vector<double> asks, std::vector<long long> askQty) {
    // Trades and parties stay empty and the source stays X_BOND; a test sets them on the returned
    // quote.
    BondQuote q{sym, time};
    q.bidPrice = bids;
    q.bidQty = bidQty;
    // Sized from the prices: bids {100.0, 100.1} give {1, 1}, and an empty side gives an empty
    // vector. The parentheses matter, as braces would make a list of the size and the 1.
    q.bidSettl = std::vector<int>(bids.size(), 1);
    q.askPrice = asks;
    q.askQty = askQty;
    q.askSettl = std::vector<int>(asks.size(), 1);
    return q;
}

}  // namespace bondtest
