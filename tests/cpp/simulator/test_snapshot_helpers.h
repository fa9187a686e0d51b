// Shared pieces of the snapshot and bar engine tests: engines made through the
// factory, bar and snapshot rows sent through insertMsg, and readers of the
// order-detail rows they produce. User orders and rows are those of the tick
// tests.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_column_helpers.h"
#include "test_tick_helpers.h"
#include "krv/array_vector.h"

namespace snaptest {

using namespace krv;
using namespace krv::MatchingEnginePlugin;
using krvtest::errorOf;
using ticktest::at;
using ticktest::doubleDict;
using ticktest::Row;
using ticktest::str;
using ticktest::stringDict;
using ticktest::OrderRow;

using simtest::arrayOf;
using simtest::barMap;
using simtest::NUL;
using simtest::setDouble;

struct Bar {
    std::string sym;
    long long time;
    double open, low, high, close;
    long long volume;
    double up = 0, down = 0;  // 0: no limit
};

inline TableSP barTable(const std::vector<Bar>& bars) {
    INDEX n = static_cast<INDEX>(bars.size());
    VectorSP sym = Util::createVector(DT_STRING, n), time = Util::createVector(DT_TIMESTAMP, n),
             open = Util::createVector(DT_DOUBLE, n), low = Util::createVector(DT_DOUBLE, n),
             high = Util::createVector(DT_DOUBLE, n), close = Util::createVector(DT_DOUBLE, n),
             vol = Util::createVector(DT_LONG, n), amount = Util::createVector(DT_DOUBLE, n),
             up = Util::createVector(DT_DOUBLE, n), down = Util::createVector(DT_DOUBLE, n);
    for (INDEX i = 0; i < n; ++i) {
        const Bar& b = bars[i];
        sym->setString(i, b.sym);
        time->setLong(i, b.time);
        setDouble(open, i, b.open);
        setDouble(low, i, b.low);
        setDouble(high, i, b.high);
        setDouble(close, i, b.close);
        if (b.volume == NULL_LONG)
            vol->setNull(i);
        else
            vol->setLong(i, b.volume);
        amount->setDouble(i, 0);
        setDouble(up, i, b.up);
        setDouble(down, i, b.down);
    }
    return Util::createTable({"sym", "time", "open", "low", "high", "close", "vol", "amount", "up", "down"},
                             {sym, time, open, low, high, close, vol, amount, up, down});
}

// One snapshot row; prices in currency units, NUL for a null cell.
struct Snap {
    std::string sym;
    long long time;
    double last;
    long long totalBid, totalOffer;
    std::vector<double> bidPrice;
    std::vector<long long> bidQty;
    std::vector<double> offerPrice;
    std::vector<long long> offerQty;
    std::vector<double> tradePrice = {};
    std::vector<long long> tradeQty = {};
    double up = 0, down = 0;
};

inline TableSP snapTable(const std::vector<Snap>& snaps) {
    INDEX n = static_cast<INDEX>(snaps.size());
    VectorSP sym = Util::createVector(DT_STRING, n), time = Util::createVector(DT_TIMESTAMP, n),
             last = Util::createVector(DT_DOUBLE, n), up = Util::createVector(DT_DOUBLE, n),
             down = Util::createVector(DT_DOUBLE, n), tb = Util::createVector(DT_LONG, n),
             to = Util::createVector(DT_LONG, n);
    std::vector<std::vector<double>> bp, op, tp;
    std::vector<std::vector<long long>> bq, oq, tq;
    for (INDEX i = 0; i < n; ++i) {
        const Snap& s = snaps[i];
        sym->setString(i, s.sym);
        time->setLong(i, s.time);
        last->setDouble(i, s.last);
        if (s.up == NUL) up->setNull(i); else up->setDouble(i, s.up);
        if (s.down == NUL) down->setNull(i); else down->setDouble(i, s.down);
        if (s.totalBid == NULL_LONG) tb->setNull(i); else tb->setLong(i, s.totalBid);
        if (s.totalOffer == NULL_LONG) to->setNull(i); else to->setLong(i, s.totalOffer);
        bp.push_back(s.bidPrice);
        bq.push_back(s.bidQty);
        op.push_back(s.offerPrice);
        oq.push_back(s.offerQty);
        tp.push_back(s.tradePrice);
        tq.push_back(s.tradeQty);
    }
    return Util::createTable({"sym", "time", "last", "up", "down", "tb", "to", "bp", "bq", "op", "oq", "tp", "tq"},
                             {sym, time, last, up, down, tb, to, arrayOf(DT_DOUBLE, bp), arrayOf(DT_LONG, bq),
                              arrayOf(DT_DOUBLE, op), arrayOf(DT_LONG, oq), arrayOf(DT_DOUBLE, tp),
                              arrayOf(DT_LONG, tq)});
}

inline DictionarySP snapMap() {
    return stringDict({{"symbol", "sym"}, {"timestamp", "time"}, {"lastPrice", "last"}, {"upLimitPrice", "up"},
                       {"downLimitPrice", "down"}, {"totalBidQty", "tb"}, {"totalOfferQty", "to"},
                       {"bidPrice", "bp"}, {"bidQty", "bq"}, {"offerPrice", "op"}, {"offerQty", "oq"},
                       {"tradePrice", "tp"}, {"tradeQty", "tq"}});
}

// A bar or snapshot engine made by the factory, dropped with the fixture.
class SimEngineTest : public ticktest::TickEngineTest {
protected:
    // dataType 1 gives a snapshot engine, 4 and 5 bar engines.
    MatchEngineSP make(int dataType, const std::string& exchange, std::vector<std::pair<std::string, double>> config) {
        config.push_back({"dataType", static_cast<double>(dataType)});
        Config c;
        getConfigFromArgument(doubleDict(config), c);
        ExtraType::MESExtraConfig extra;
        for (auto& kv : config) {
            if (kv.first == "outputSeqNum") extra.outputSeqNum = kv.second != 0;
        }
        std::vector<DATA_TYPE> types = MatchingEngineSimulatorPlugin::getOrderDetailsTypes(c, exchange, extra);
        std::vector<std::string> names;
        for (size_t i = 0; i < types.size(); ++i) names.push_back("c" + std::to_string(i));
        details = Util::createTable(names, types, 0, 16);
        const bool snapshot = dataType == STOCK_SNAPSHOT;
        std::vector<ConstantSP> args = {str("snap" + std::to_string(++counter)),
                                        str(exchange),
                                        doubleDict(config),
                                        snapshot ? snapTable({}) : barTable({}),
                                        snapshot ? snapMap() : barMap(),
                                        ticktest::userOrderTable({}),
                                        stringDict({{"symbol", "sym"}, {"timestamp", "time"}, {"orderType", "type"},
                                                    {"price", "price"}, {"qty", "qty"}, {"direction", "dir"},
                                                    {"orderId", "id"}}),
                                        details};
        if (!composite.isNull()) args.push_back(composite);
        engine = createMatchEngine(nullptr, args).staticCast<MatchEngine>();
        return engine;
    }

    void bars(const std::vector<Bar>& list) {
        std::vector<ConstantSP> a{ConstantSP(engine), barTable(list), ConstantSP(new Int(1))};
        insertMsg(nullptr, a);
    }
    void snaps(const std::vector<Snap>& list) {
        std::vector<ConstantSP> a{ConstantSP(engine), snapTable(list), ConstantSP(new Int(1))};
        insertMsg(nullptr, a);
    }
    long long order(const OrderRow& o) { return orders({o}).at(0); }

    std::vector<std::string> symbols() {
        std::vector<ConstantSP> a{ConstantSP(engine)};
        ConstantSP v = getSymbolList(nullptr, a);
        std::vector<std::string> out;
        for (INDEX i = 0; i < v->size(); ++i) out.push_back(v->getString(i));
        std::sort(out.begin(), out.end());
        return out;
    }
    void reset(bool cancelOpen) {
        std::vector<ConstantSP> a{ConstantSP(engine), ConstantSP(new Bool(cancelOpen))};
        resetMatchEngine(nullptr, a);
    }
    void limits(const std::string& sym, double up, double down) {
        engine->setLimitDataWithSymbol(sym, up, down);
    }
    // The text column of the rows (outputRejectDetails).
    std::string text(INDEX row) const { return details->getColumn(11)->getString(row); }
};

inline OrderRow buy(const std::string& sym, long long time, double price, long long qty) {
    return {sym, time, 5, price, qty, 1};
}
inline OrderRow sell(const std::string& sym, long long time, double price, long long qty) {
    return {sym, time, 5, price, qty, 2};
}
inline OrderRow marketOrder(const std::string& sym, long long time, int type, bool isBuy, long long qty,
                             double price = 0) {
    return {sym, time, type, price, qty, isBuy ? 1 : 2};
}
inline OrderRow cancelOf(const std::string& sym, long long time, long long id) {
    return {sym, time, 6, 0, 0, 1, id};
}

}  // namespace snaptest
