// Shared pieces of the futures and crypto engine tests: engines made through
// the factory, quote, bar and order tables sent through insertMsg, and
// readers of the order-detail rows they produce. Crypto values are raw
// decimals at scale 8 (X(1.5) is 150000000).
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_column_helpers.h"
#include "test_tick_helpers.h"
#include "krv/array_vector.h"
#include "krv/decimal.h"

namespace futtest {

using namespace krv;
using namespace krv::MatchingEnginePlugin;
using krvtest::errorOf;
using ticktest::at;
using ticktest::doubleDict;
using ticktest::str;
using ticktest::stringDict;

using simtest::arrayOf;
using simtest::barMap;
using simtest::NUL;
using simtest::setDouble;
// Shared by X(), decimals(), the array columns and the order-detail table. number() divides by a
// literal 1e8, so changing the scale means changing that divisor too.
constexpr int SCALE = 8;

// A decimal at scale 8.
inline int128 X(double v) {
    int128 raw = 0;
    // There is no case for NUL here, so decimals() and rawLevels() test for it before they call
    // X().
    decimal_util::fromDouble(v, SCALE, raw);
    return raw;
}

// ---- futures snapshots (data type 6) ----

struct FSnap {
    // Tests fill this struct by position, often stopping after offerQty, so a new member belongs
    // at the end with a default value.
    std::string sym;
    long long time;
    double last;
    std::vector<double> bidPrice;
    std::vector<long long> bidQty;
    std::vector<double> offerPrice;
    std::vector<long long> offerQty;
    long long totalBid = 1000000, totalOffer = 1000000;
    // NUL stands for a null cell, so a test that says nothing about the day's high and low sends
    // none.
    double high = NUL, low = NUL;
    double up = 0, down = 0;
};

// Builds one row per snapshot. Scalar columns are sized up front and written by index, while price
// levels are gathered per row and turned into array columns at the end. An empty list gives a
// table with columns but no rows, which factoryArgs() hands to the factory as the quote schema.
inline TableSP futuresSnapTable(const std::vector<FSnap>& snaps) {
    INDEX n = static_cast<INDEX>(snaps.size());
    VectorSP sym = Util::createVector(DT_STRING, n), time = Util::createVector(DT_TIMESTAMP, n),
             last = Util::createVector(DT_DOUBLE, n), up = Util::createVector(DT_DOUBLE, n),
             down = Util::createVector(DT_DOUBLE, n), tb = Util::createVector(DT_LONG, n),
             to = Util::createVector(DT_LONG, n), hi = Util::createVector(DT_DOUBLE, n),
             lo = Util::createVector(DT_DOUBLE, n);
    // One inner vector per row, so the depth may differ between rows and between sides, such as
    // two bids against one offer.
    std::vector<std::vector<double>> bp, op;
    std::vector<std::vector<long long>> bq, oq;
    for (INDEX i = 0; i < n; ++i) {
        const FSnap& s = snaps[i];
        sym->setString(i, s.sym);
        time->setLong(i, s.time);
        setDouble(last, i, s.last);
        setDouble(up, i, s.up);
        setDouble(down, i, s.down);
        setDouble(hi, i, s.high);
        setDouble(lo, i, s.low);
        // The totals are integers, so their null marker is NULL_LONG rather than NUL, and it is
        // turned into a null cell by hand here.
        if (s.totalBid == NULL_LONG) tb->setNull(i); else tb->setLong(i, s.totalBid);
        if (s.totalOffer == NULL_LONG) to->setNull(i); else to->setLong(i, s.totalOffer);
        bp.push_back(s.bidPrice);
        bq.push_back(s.bidQty);
        op.push_back(s.offerPrice);
        oq.push_back(s.offerQty);
    }
    // Names and columns pair up by position, and the names must stay equal to the values in
    // futuresSnapMap().
    return Util::createTable({"sym", "time", "last", "up", "down", "tb", "to", "bp", "bq", "op", "oq", "hi", "lo"},
                             {sym, time, last, up, down, tb, to, arrayOf(DT_DOUBLE, bp), arrayOf(DT_LONG, bq),
                              arrayOf(DT_DOUBLE, op), arrayOf(DT_LONG, oq), hi, lo});
}

// Keys are the field names the engine asks for, values the column names of futuresSnapTable(). The
// short column names differ from the keys, so the tables are only readable through this mapping.
inline DictionarySP futuresSnapMap() {
    return stringDict({{"symbol", "sym"}, {"timestamp", "time"}, {"lastPrice", "last"}, {"upLimitPrice", "up"},
                       {"downLimitPrice", "down"}, {"totalBidQty", "tb"}, {"totalOfferQty", "to"},
                       {"bidPrice", "bp"}, {"bidQty", "bq"}, {"offerPrice", "op"}, {"offerQty", "oq"},
                       {"highPrice", "hi"}, {"lowPrice", "lo"}});
}

// One futures or crypto user order; crypto prices and quantities are read as decimals.
struct FOrder {
    std::string sym;
    long long time;
    int type;  // 0 market, 5 limit, 6 cancel
    double price;
    // A double so that one struct serves both markets: the futures table cuts it to a whole
    // number, the crypto table keeps eight decimals.
    double qty;
    // The builders below use 1 for buy and 2 for sell. Tests that need direction 3 (sell) or 4
    // (buy) fill the struct themselves.
    int dir;
    int tif = 0;
    long long id = 0;  // the order to cancel (type 6), or the user's id
};

inline FOrder limitBuy(const std::string& sym, long long time, double price, double qty, int tif = 0) {
    return {sym, time, 5, price, qty, 1, tif};
}
inline FOrder limitSell(const std::string& sym, long long time, double price, double qty, int tif = 0) {
    return {sym, time, 5, price, qty, 2, tif};
}
// The price is sent as 0, and the side is picked by the flag: true gives direction 1, false gives
// 2.
inline FOrder marketOf(const std::string& sym, long long time, bool buy, double qty, int tif = 0) {
    return {sym, time, 0, 0, qty, buy ? 1 : 2, tif};
}
// The id to cancel is the last member, so the tif before it has to be spelled out as 0. Price and
// quantity are 0 too, and the direction is a fixed 1 whatever the side of the order being
// cancelled.
inline FOrder cancelOf(const std::string& sym, long long time, long long id) { return {sym, time, 6, 0, 0, 1, 0, id}; }

// Futures user orders; `withTif` adds the time-in-force column (snapshots).
inline TableSP futuresOrderTable(const std::vector<FOrder>& orders, bool withTif) {
    INDEX n = static_cast<INDEX>(orders.size());
    VectorSP sym = Util::createVector(DT_STRING, n), time = Util::createVector(DT_TIMESTAMP, n),
             type = Util::createVector(DT_INT, n), price = Util::createVector(DT_DOUBLE, n),
             qty = Util::createVector(DT_LONG, n), dir = Util::createVector(DT_INT, n),
             id = Util::createVector(DT_LONG, n), tif = Util::createVector(DT_INT, n);
    for (INDEX i = 0; i < n; ++i) {
        const FOrder& o = orders[i];
        sym->setString(i, o.sym);
        time->setLong(i, o.time);
        type->setInt(i, o.type);
        setDouble(price, i, o.price);
        // The cast drops any fraction, so 2.9 is sent as 2.
        qty->setLong(i, static_cast<long long>(o.qty));
        dir->setInt(i, o.dir);
        id->setLong(i, o.id);
        tif->setInt(i, o.tif);
    }
    // The time-in-force values are filled in every case but join the table only on request. The
    // flag must match the one given to futuresOrderMap(), or table and mapping disagree about the
    // column; factoryArgs() and orders() both derive it from snapshot().
    if (withTif)
        return Util::createTable({"sym", "time", "type", "price", "qty", "dir", "id", "tif"},
                                 {sym, time, type, price, qty, dir, id, tif});
    return Util::createTable({"sym", "time", "type", "price", "qty", "dir", "id"}, {sym, time, type, price, qty, dir, id});
}

// Maps the engine's order fields to the columns of futuresOrderTable(). The quantity key is "qty"
// here but "orderQty" in the crypto mapping.
inline DictionarySP futuresOrderMap(bool withTif) {
    std::vector<std::pair<std::string, std::string>> m = {{"symbol", "sym"}, {"timestamp", "time"},
                                                          {"orderType", "type"}, {"price", "price"},
                                                          {"qty", "qty"},       {"direction", "dir"},
                                                          {"orderId", "id"}};
    if (withTif) m.push_back({"timeInForce", "tif"});
    return stringDict(m);
}

// ---- bars (data types 7, 8; 14, 15 with decimals) ----

struct FBar {
    std::string sym;
    long long time;
    // Low comes before high, unlike the usual open, high, low, close order. All four are doubles,
    // so a swapped pair in a positional initializer compiles without complaint.
    double open, low, high, close;
    double volume;
    double up = 0, down = 0;
};

// The futures form of the bars: prices as doubles and volume as a whole number. factoryArgs()
// pairs the table with barMap(), so the column names here have to agree with that mapping.
inline TableSP futuresBarTable(const std::vector<FBar>& bars) {
    INDEX n = static_cast<INDEX>(bars.size());
    VectorSP sym = Util::createVector(DT_STRING, n), time = Util::createVector(DT_TIMESTAMP, n),
             open = Util::createVector(DT_DOUBLE, n), low = Util::createVector(DT_DOUBLE, n),
             high = Util::createVector(DT_DOUBLE, n), close = Util::createVector(DT_DOUBLE, n),
             vol = Util::createVector(DT_LONG, n), amount = Util::createVector(DT_DOUBLE, n),
             up = Util::createVector(DT_DOUBLE, n), down = Util::createVector(DT_DOUBLE, n);
    for (INDEX i = 0; i < n; ++i) {
        const FBar& b = bars[i];
        sym->setString(i, b.sym);
        time->setLong(i, b.time);
        setDouble(open, i, b.open);
        setDouble(low, i, b.low);
        setDouble(high, i, b.high);
        setDouble(close, i, b.close);
        // A fractional volume loses its fraction here, whereas cryptoBarTable() keeps it as a
        // decimal.
        vol->setLong(i, static_cast<long long>(b.volume));
        setDouble(up, i, b.up);
        setDouble(down, i, b.down);
    }
    return Util::createTable({"sym", "time", "open", "low", "high", "close", "vol", "amount", "up", "down"},
                             {sym, time, open, low, high, close, vol, amount, up, down});
}

// Turns a whole column of doubles into a DECIMAL128 column at scale 8. For example {1.5, NUL}
// becomes the raw value 150000000 followed by a null.
inline VectorSP decimals(const std::vector<double>& values) {
    INDEX n = static_cast<INDEX>(values.size());
    VectorSP v = Util::createVector(DT_DECIMAL128, n, n, true, SCALE);
    for (INDEX i = 0; i < n; ++i) {
        // An exact compare is enough because the marker is copied through from the struct defaults
        // or the test, never computed.
        if (values[i] == NUL) {
            v->setNull(i);
            continue;
        }
        int128 raw = X(values[i]);
        // Writes a single value at row i. The scale passed along says how to read the raw integer,
        // so it must be the one X() used.
        v->setDecimal128(i, 1, SCALE, &raw);
    }
    return v;
}

inline TableSP cryptoBarTable(const std::vector<FBar>& bars) {
    INDEX n = static_cast<INDEX>(bars.size());
    VectorSP sym = Util::createVector(DT_SYMBOL, n), src = Util::createVector(DT_SYMBOL, n),
             time = Util::createVector(DT_TIMESTAMP, n);
    // Values are collected as doubles first because decimals() builds a complete column at a time.
    std::vector<double> open, low, high, close, vol, up, down;
    for (INDEX i = 0; i < n; ++i) {
        const FBar& b = bars[i];
        sym->setString(i, b.sym);
        src->setString(i, "BINANCE");
        time->setLong(i, b.time);
        open.push_back(b.open);
        low.push_back(b.low);
        high.push_back(b.high);
        close.push_back(b.close);
        vol.push_back(b.volume);
        up.push_back(b.up);
        down.push_back(b.down);
    }
    // The amount column simply repeats the volumes, so it carries no price information and a test
    // should not draw conclusions from it.
    return Util::createTable(
        {"sym", "src", "time", "open", "low", "high", "close", "vol", "amount", "up", "down"},
        {sym, src, time, decimals(open), decimals(low), decimals(high), decimals(close), decimals(vol), decimals(vol),
         decimals(up), decimals(down)});
}

// The bar time goes under "tradeTime" here, while the snapshot and order mappings use "timestamp".
inline DictionarySP cryptoBarMap() {
    return stringDict({{"symbol", "sym"}, {"symbolSource", "src"}, {"tradeTime", "time"}, {"open", "open"},
                       {"low", "low"}, {"high", "high"}, {"close", "close"}, {"volume", "vol"}, {"amount", "amount"},
                       {"upLimitPrice", "up"}, {"downLimitPrice", "down"}});
}

// ---- crypto snapshots (data type 13) ----

struct CSnap {
    std::string sym;
    long long time;
    double last;
    std::vector<double> bidPrice;
    // Quantities are doubles here, unlike the whole numbers of FSnap, so a test can quote
    // fractions of a unit.
    std::vector<double> bidQty;
    std::vector<double> offerPrice;
    std::vector<double> offerQty;
    double totalBid = 1000000, totalOffer = 1000000;
    double high = NUL, low = NUL;
    double up = 0, down = 0;
};

// Array columns are built from raw integers with no per-element null call, so a null level has to
// be written as the marker value itself: {98, NUL} becomes 9800000000 and NULL_INT128_DECIMAL.
inline std::vector<int128> rawLevels(const std::vector<double>& v) {
    std::vector<int128> out;
    for (double d : v) out.push_back(d == NUL ? NULL_INT128_DECIMAL : X(d));
    return out;
}

// The crypto counterpart of futuresSnapTable(), with a source column added and all prices and
// quantities as decimals. Scalars go through decimals(), levels through rawLevels() and arrayOf(),
// both at the same scale.
inline TableSP cryptoSnapTable(const std::vector<CSnap>& snaps) {
    INDEX n = static_cast<INDEX>(snaps.size());
    VectorSP sym = Util::createVector(DT_SYMBOL, n), src = Util::createVector(DT_SYMBOL, n),
             time = Util::createVector(DT_TIMESTAMP, n);
    std::vector<double> last, tb, to, up, down, hi, lo;
    std::vector<std::vector<int128>> bp, bq, op, oq;
    for (INDEX i = 0; i < n; ++i) {
        const CSnap& s = snaps[i];
        sym->setString(i, s.sym);
        src->setString(i, "BINANCE");
        time->setLong(i, s.time);
        last.push_back(s.last);
        tb.push_back(s.totalBid);
        to.push_back(s.totalOffer);
        up.push_back(s.up);
        down.push_back(s.down);
        hi.push_back(s.high);
        lo.push_back(s.low);
        bp.push_back(rawLevels(s.bidPrice));
        bq.push_back(rawLevels(s.bidQty));
        op.push_back(rawLevels(s.offerPrice));
        oq.push_back(rawLevels(s.offerQty));
    }
    return Util::createTable(
        {"s", "src", "t", "last", "tb", "to", "bp", "bq", "op", "oq", "up", "down", "hi", "lo"},
        {sym, src, time, decimals(last), decimals(tb), decimals(to), arrayOf(DT_DECIMAL128, bp, SCALE),
         arrayOf(DT_DECIMAL128, bq, SCALE), arrayOf(DT_DECIMAL128, op, SCALE), arrayOf(DT_DECIMAL128, oq, SCALE),
         decimals(up), decimals(down), decimals(hi), decimals(lo)});
}

// The values are the short column names of cryptoSnapTable(); renaming a column there needs the
// same change here.
inline DictionarySP cryptoSnapMap() {
    return stringDict({{"symbol", "s"}, {"symbolSource", "src"}, {"timestamp", "t"}, {"lastPrice", "last"},
                       {"totalBidQty", "tb"}, {"totalOfferQty", "to"}, {"bidPrice", "bp"}, {"bidQty", "bq"},
                       {"offerPrice", "op"}, {"offerQty", "oq"}, {"upLimitPrice", "up"},
                       {"downLimitPrice", "down"}, {"highPrice", "hi"}, {"lowPrice", "lo"}});
}

// Crypto user orders; `withTif` adds the time-in-force column (snapshots).
inline TableSP cryptoOrderTable(const std::vector<FOrder>& orders, bool withTif) {
    INDEX n = static_cast<INDEX>(orders.size());
    VectorSP sym = Util::createVector(DT_STRING, n), src = Util::createVector(DT_STRING, n),
             time = Util::createVector(DT_TIMESTAMP, n), type = Util::createVector(DT_INT, n),
             dir = Util::createVector(DT_INT, n), id = Util::createVector(DT_LONG, n),
             tif = Util::createVector(DT_INT, n);
    std::vector<double> price, qty;
    for (INDEX i = 0; i < n; ++i) {
        const FOrder& o = orders[i];
        sym->setString(i, o.sym);
        src->setString(i, "BINANCE");
        time->setLong(i, o.time);
        type->setInt(i, o.type);
        dir->setInt(i, o.dir);
        id->setLong(i, o.id);
        tif->setInt(i, o.tif);
        price.push_back(o.price);
        qty.push_back(o.qty);
    }
    // Names and columns are two parallel lists, so an optional column must be appended to both, as
    // the time-in-force column is below.
    std::vector<std::string> names = {"s", "src", "t", "ty", "p", "q", "d", "id"};
    std::vector<ConstantSP> cols = {sym, src, time, type, decimals(price), decimals(qty), dir, id};
    if (withTif) {
        names.push_back("tif");
        cols.push_back(tif);
    }
    return Util::createTable(names, cols);
}

inline DictionarySP cryptoOrderMap(bool withTif) {
    std::vector<std::pair<std::string, std::string>> m = {{"symbol", "s"},   {"symbolSource", "src"},
                                                          {"timestamp", "t"}, {"orderType", "ty"},
                                                          {"price", "p"},     {"orderQty", "q"},
                                                          {"direction", "d"}, {"orderId", "id"}};
    // Added only together with the column, so the mapping does not name a column the table lacks.
    if (withTif) m.push_back({"timeInForce", "tif"});
    return stringDict(m);
}

// ---- rows ----

// One order-detail row: prices and quantities as doubles (crypto decimals divided by 10^8).
struct Row {
    long long id;
    long long time;
    double price;
    double qty;
    int status;
    bool operator==(const Row& o) const {
        // Exact equality on doubles works because number() yields the double nearest to the
        // decimal value, just as a literal does: raw 10100000000 divided by 1e8 is exactly 101.
        // This holds while the raw value is below 2^53, about 90 million units at scale 8.
        return id == o.id && time == o.time && price == o.price && qty == o.qty && status == o.status;
    }
};

// GoogleTest finds this operator through the namespace and uses it to print rows in readable form
// when a comparison fails.
inline std::ostream& operator<<(std::ostream& os, const Row& r) {
    return os << "{id " << r.id << ", time " << r.time << ", price " << r.price << ", qty " << r.qty << ", status "
              << r.status << "}";
}

// A cell of a DOUBLE, LONG or DECIMAL128 column as a double.
inline double number(const ConstantSP& column, INDEX row) {
    // Checked before the type, so a null in a column of whichever type reads as the one marker
    // NUL.
    if (column->isNull(row)) return NUL;
    if (column->getType() == DT_DECIMAL128) {
        int128 raw = 0;
        static_cast<const Vector&>(*column).getDecimal128(row, 1, SCALE, &raw);
        return static_cast<double>(raw) / 1e8;
    }
    // Whatever is neither decimal nor double is read as a long, which covers the whole-number
    // quantities of futures rows.
    return column->getType() == DT_DOUBLE ? column->getDouble(row) : static_cast<double>(column->getLong(row));
}

// A futures or crypto engine made by the factory, dropped with the fixture.
class FuturesCryptoTest : public ::testing::Test {
protected:
    void TearDown() override {
        // Tests that loop over data types call make() several times, and `engine` holds only the
        // last result. Going through the manager drops the earlier engines as well, so none is
        // left for the next test.
        for (const MatchEngineSP& e : SimulatorManager::getEngines()) {
            std::vector<ConstantSP> a{ConstantSP(e)};
            dropMatchEngine(nullptr, a);
        }
    }

    // Works by numeric order: the crypto types are 13 to 15 and the futures types 6 to 8. Any new
    // type numbered above 13 would be treated as crypto.
    static bool crypto(int dataType) { return dataType >= CRYPTO_SNAPSHOT; }
    // Also decides whether order tables carry the time-in-force column, which bar engines are not
    // given.
    static bool snapshot(int dataType) { return dataType == FUTURES_SNAPSHOT || dataType == CRYPTO_SNAPSHOT; }

    // The factory's arguments for the data type; the order details follow the configuration.
    std::vector<ConstantSP> factoryArgs(int dataType, const std::string& exchange,
                                        std::vector<std::pair<std::string, double>> config) {
        // The list was taken by value, so the caller's copy stays as it was. The extended list is
        // used twice: parsed below to shape the detail table, and passed to the factory.
        config.push_back({"dataType", static_cast<double>(dataType)});
        Config c;
        getConfigFromArgument(doubleDict(config), c);
        // The sequence-number switch is handed over in this separate struct, so it is picked out
        // of the list by name. If the key appears twice, the later entry wins.
        ExtraType::MESExtraConfig extra;
        for (auto& kv : config)
            if (kv.first == "outputSeqNum") extra.outputSeqNum = kv.second != 0;
        // The column types come from the plugin's own function, so the table has the optional
        // columns that the configuration turns on. With outputRejectDetails alone, for instance,
        // the reject text is column 11, right after the eleven base columns.
        std::vector<DATA_TYPE> types = MatchingEngineSimulatorPlugin::getOrderDetailsTypes(c, exchange, extra);
        std::vector<std::string> names;
        // The names are plain numbers because the readers below address columns by position.
        for (size_t i = 0; i < types.size(); ++i) names.push_back("c" + std::to_string(i));
        details = Util::createTable(names, types, 0, 16, std::vector<int>(types.size(), SCALE));
        // Remembered because bars() and orders() choose the futures or crypto table format by it
        // on later calls.
        dataType_ = dataType;
        ConstantSP quotes, quoteMap, orders, orderMap;
        const bool snap = snapshot(dataType);
        if (dataType == FUTURES_SNAPSHOT) {
            quotes = futuresSnapTable({});
            quoteMap = futuresSnapMap();
        } else if (dataType == CRYPTO_SNAPSHOT) {
            quotes = cryptoSnapTable({});
            quoteMap = cryptoSnapMap();
        } else if (crypto(dataType)) {
            quotes = cryptoBarTable({});
            quoteMap = cryptoBarMap();
        } else {
            quotes = futuresBarTable({});
            quoteMap = barMap();
        }
        orders = crypto(dataType) ? cryptoOrderTable({}, snap) : futuresOrderTable({}, snap);
        orderMap = crypto(dataType) ? cryptoOrderMap(snap) : futuresOrderMap(snap);
        // The order of these arguments is fixed by the factory. The running counter gives each
        // engine its own name (fc1, fc2 and so on), which matters because engines from earlier
        // rounds of a loop still exist until TearDown().
        std::vector<ConstantSP> args = {str("fc" + std::to_string(++counter)), str(exchange), doubleDict(config),
                                        quotes, quoteMap, orders, orderMap, details};
        // A test that wants the composite output has to set the member before calling make().
        if (!composite.isNull()) args.push_back(composite);
        return args;
    }

    MatchEngineSP make(int dataType, const std::string& exchange = "commodity",
                       std::vector<std::pair<std::string, double>> config = {}) {
        // Replaces `details` with a fresh empty table, so after a second make() the row readers
        // see only the new engine's rows.
        std::vector<ConstantSP> args = factoryArgs(dataType, exchange, config);
        engine = createMatchEngine(nullptr, args).staticCast<MatchEngine>();
        return engine;
    }

    void quotes(const ConstantSP& table) {
        // The last argument tells insertMsg what the table holds: 1 for quotes, 2 for user orders
        // as in orders().
        std::vector<ConstantSP> a{ConstantSP(engine), table, ConstantSP(new Int(1))};
        insertMsg(nullptr, a);
    }
    void snaps(const std::vector<FSnap>& list) { quotes(futuresSnapTable(list)); }
    void csnaps(const std::vector<CSnap>& list) { quotes(cryptoSnapTable(list)); }
    void bars(const std::vector<FBar>& list) {
        quotes(crypto(dataType_) ? cryptoBarTable(list) : futuresBarTable(list));
    }

    std::vector<long long> orders(const std::vector<FOrder>& list) {
        const bool snap = snapshot(dataType_);
        ConstantSP table = crypto(dataType_) ? cryptoOrderTable(list, snap) : futuresOrderTable(list, snap);
        std::vector<ConstantSP> a{ConstantSP(engine), table, ConstantSP(new Int(2))};
        // The call returns the order ids, which tests compare with the ids in the detail rows and
        // pass to cancelOf().
        ConstantSP ids = insertMsg(nullptr, a);
        std::vector<long long> out;
        for (INDEX i = 0; i < ids->size(); ++i) out.push_back(ids->getLong(i));
        return out;
    }
    // at() throws when no id came back, so the test fails there instead of reading past the end.
    long long order(const FOrder& o) { return orders({o}).at(0); }

    TableSP openOrders(const std::string& symbol = "") {
        std::vector<ConstantSP> a{ConstantSP(engine)};
        // Without a symbol the argument is left out, and the result joins the open orders of all
        // symbols.
        if (!symbol.empty()) a.push_back(str(symbol));
        return getOpenOrders(nullptr, a).staticCast<Table>();
    }
    void reset(bool cancelOpen) {
        std::vector<ConstantSP> a{ConstantSP(engine), ConstantSP(new Bool(cancelOpen))};
        resetMatchEngine(nullptr, a);
    }

    // Order-detail rows from `from` on, optionally of one status only.
    std::vector<Row> rows(INDEX from = 0, int status = INT_MIN) const {
        // Tests usually save details->rows() before an action and pass it as `from`, so that they
        // see only the rows the action added.
        std::vector<Row> out;
        for (INDEX r = from; r < details->rows(); ++r) {
            // The base columns used are 0 for the id, 6 for the time, 7 for the price, 8 for the
            // quantity and 9 for the status.
            Row row{details->getColumn(0)->getLong(r), details->getColumn(6)->getLong(r),
                    number(details->getColumn(7), r), number(details->getColumn(8), r),
                    details->getColumn(9)->getInt(r)};
            // INT_MIN means no filter, which leaves 0 and other small numbers free to be asked for
            // as statuses.
            if (status == INT_MIN || row.status == status) out.push_back(row);
        }
        return out;
    }
    // Rows other than acknowledgements.
    std::vector<Row> results(INDEX from = 0) const {
        std::vector<Row> out;
        for (const Row& r : rows(from))
            if (r.status != ACKNOWLEDGED) out.push_back(r);
        return out;
    }
    // Meant for short integer columns such as the trade flag. It reads acknowledgement rows too,
    // so expected lists must include them.
    std::vector<int> column(int c, INDEX from = 0) const {
        std::vector<int> out;
        for (INDEX r = from; r < details->rows(); ++r) out.push_back(details->getColumn(c)->getInt(r));
        return out;
    }
    std::string cell(int c, INDEX row) const { return details->getColumn(c)->getString(row); }

    MatchEngineSP engine;
    // The same table object the factory received, so rows written by the engine show up here
    // without being fetched.
    TableSP details;
    // Given as the composite output table when set.
    TableSP composite;
    int dataType_ = FUTURES_SNAPSHOT;
    // Static because GoogleTest creates a new fixture object for each test, and a plain member
    // would start the names over every time.
    static inline int counter = 0;
};

}  // namespace futtest
