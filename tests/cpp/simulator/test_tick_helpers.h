// Shared pieces of the tick engine tests: engines made through the factory,
// scripted level-2 records and user orders sent through insertMsg, and
// readers of the order-detail rows they produce.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "MatchingEngineImp.h"
#include "support/test_helpers.h"
#include "SimulatorPlugin.h"
#include "Stock/StockTickEngine.h"
#include "krv/dictionary.h"
#include "krv/scalar.h"
#include "krv/table.h"
#include "krv/util.h"
#include "krv/vector.h"

namespace ticktest {

using namespace krv;
using namespace krv::MatchingEnginePlugin;

constexpr long long DAY = 1704153600000LL;  // 2024-01-02 00:00 UTC

inline long long at(int h, int m, int s = 0, int ms = 0) {
    return DAY + ((h * 60LL + m) * 60 + s) * 1000 + ms;
}

// One level-2 record: order records (src 0) of type 1 market, 2 limit, 3
// own-side best, 10 cancel; trade records (src 1) of type 0 deal, 1 cancel.
struct Tick {
    std::string sym;
    long long time;
    int src;
    int type;
    double price;
    long long qty;
    long long buyNo;
    long long sellNo;
    int dir;  // 1 buy, 2 sell
    long long seq;
};

inline Tick limitOrder(const std::string& sym, long long time, bool buy, double price, long long qty, long long no) {
    return {sym, time, 0, 2, price, qty, buy ? no : 0, buy ? 0 : no, buy ? 1 : 2, no};
}
inline Tick marketOrder(const std::string& sym, long long time, bool buy, long long qty, long long no) {
    return {sym, time, 0, 1, 0.0, qty, buy ? no : 0, buy ? 0 : no, buy ? 1 : 2, no};
}
inline Tick trade(const std::string& sym, long long time, double price, long long qty, long long buyNo, long long sellNo,
                  long long seq) {
    return {sym, time, 1, 0, price, qty, buyNo, sellNo, buyNo > sellNo ? 1 : 2, seq};
}
inline Tick tradeCancel(const std::string& sym, long long time, long long qty, long long buyNo, long long sellNo,
                        long long seq) {
    return {sym, time, 1, 1, 0.0, qty, buyNo, sellNo, buyNo != 0 ? 1 : 2, seq};
}

struct OrderRow {
    std::string sym;
    long long time;
    int type;  // 5 limit, 6 cancel, 0-4 and 7-10 market kinds
    double price;
    long long qty;
    int dir;
    long long id = 0;  // the order to cancel (type 6)
};

inline ConstantSP str(const std::string& s) { return new String(s); }

inline DictionarySP stringDict(const std::vector<std::pair<std::string, std::string>>& items) {
    DictionarySP d = Util::createDictionary(DT_STRING, SymbolBaseSP(), DT_STRING, SymbolBaseSP());
    for (auto& kv : items) d->set(str(kv.first), str(kv.second));
    return d;
}

inline DictionarySP doubleDict(const std::vector<std::pair<std::string, double>>& items) {
    DictionarySP d = Util::createDictionary(DT_STRING, SymbolBaseSP(), DT_DOUBLE, SymbolBaseSP());
    for (auto& kv : items) d->set(str(kv.first), ConstantSP(new Double(kv.second)));
    return d;
}

inline const std::vector<std::string>& quoteNames() {
    static const std::vector<std::string> names = {"sym", "time", "src", "type", "price", "qty",
                                                   "buyNo", "sellNo", "dir", "seq"};
    return names;
}

inline TableSP quoteTable(const std::vector<Tick>& ticks) {
    INDEX n = static_cast<INDEX>(ticks.size());
    VectorSP sym = Util::createVector(DT_STRING, n), time = Util::createVector(DT_TIMESTAMP, n),
             src = Util::createVector(DT_INT, n), type = Util::createVector(DT_INT, n),
             price = Util::createVector(DT_DOUBLE, n), qty = Util::createVector(DT_LONG, n),
             buyNo = Util::createVector(DT_LONG, n), sellNo = Util::createVector(DT_LONG, n),
             dir = Util::createVector(DT_INT, n), seq = Util::createVector(DT_LONG, n);
    for (INDEX i = 0; i < n; ++i) {
        const Tick& t = ticks[i];
        sym->setString(i, t.sym);
        time->setLong(i, t.time);
        src->setInt(i, t.src);
        type->setInt(i, t.type);
        if (t.price == NULL_DOUBLE)
            price->setNull(i);
        else
            price->setDouble(i, t.price);
        qty->setLong(i, t.qty);
        buyNo->setLong(i, t.buyNo);
        sellNo->setLong(i, t.sellNo);
        dir->setInt(i, t.dir);
        seq->setLong(i, t.seq);
    }
    return Util::createTable(quoteNames(), {sym, time, src, type, price, qty, buyNo, sellNo, dir, seq});
}

inline TableSP userOrderTable(const std::vector<OrderRow>& orders) {
    INDEX n = static_cast<INDEX>(orders.size());
    VectorSP sym = Util::createVector(DT_STRING, n), time = Util::createVector(DT_TIMESTAMP, n),
             type = Util::createVector(DT_INT, n), price = Util::createVector(DT_DOUBLE, n),
             qty = Util::createVector(DT_LONG, n), dir = Util::createVector(DT_INT, n),
             id = Util::createVector(DT_LONG, n);
    for (INDEX i = 0; i < n; ++i) {
        const OrderRow& o = orders[i];
        sym->setString(i, o.sym);
        time->setLong(i, o.time);
        type->setInt(i, o.type);
        if (o.price == NULL_DOUBLE)
            price->setNull(i);
        else
            price->setDouble(i, o.price);
        qty->setLong(i, o.qty);
        dir->setInt(i, o.dir);
        id->setLong(i, o.id);
    }
    return Util::createTable({"sym", "time", "type", "price", "qty", "dir", "id"}, {sym, time, type, price, qty, dir, id});
}

// The columns of the order-detail rows the tests read, by position.
enum DetailColumn { D_ID = 0, D_SYMBOL, D_DIR, D_SEND, D_ORDER_PRICE, D_ORDER_QTY, D_TIME, D_PRICE, D_QTY, D_STATUS };

struct Row {
    long long id;
    long long time;
    double price;
    long long qty;
    int status;
    bool operator==(const Row& o) const {
        return id == o.id && time == o.time && price == o.price && qty == o.qty && status == o.status;
    }
};

inline std::ostream& operator<<(std::ostream& os, const Row& r) {
    return os << "{id " << r.id << ", time " << r.time << ", price " << r.price << ", qty " << r.qty << ", status "
              << r.status << "}";
}

// A tick engine made by the factory, dropped with the fixture.
class TickEngineTest : public ::testing::Test {
protected:
    void TearDown() override {
        for (const MatchEngineSP& e : SimulatorManager::getEngines()) {
            std::vector<ConstantSP> a{ConstantSP(e)};
            dropMatchEngine(nullptr, a);
        }
    }

    // Extra order-detail columns follow the configuration's output flags.
    static std::vector<DATA_TYPE> detailTypes(const std::vector<std::pair<std::string, double>>& config) {
        Config c;
        getConfigFromArgument(doubleDict(config), c);
        ExtraType::MESExtraConfig extra;
        for (auto& kv : config)
            if (kv.first == "outputSeqNum") extra.outputSeqNum = kv.second != 0;
        return MatchingEngineSimulatorPlugin::getOrderDetailsTypes(c, "XSHE", extra);
    }

    MatchEngineSP create(const std::string& exchange, std::vector<std::pair<std::string, double>> config) {
        config.push_back({"dataType", 0});
        std::vector<std::string> detailNames;
        std::vector<DATA_TYPE> types = detailTypes(config);
        for (size_t i = 0; i < types.size(); ++i) detailNames.push_back("c" + std::to_string(i));
        details = makeDetails ? makeDetails(detailNames, types) : Util::createTable(detailNames, types, 0, 16);
        snapshots = Util::createTable(SimulatorManager::SNAPSHOT_OUTPUT_NAMES,
                                      MatchingEngineSimulatorPlugin::SNAPSHOT_OUTPUT_TYPES, 0, 16);
        std::vector<ConstantSP> args = {
            str("tick" + std::to_string(++counter)),
            str(exchange),
            doubleDict(config),
            quoteTable({}),
            stringDict({{"symbol", "sym"}, {"timestamp", "time"}, {"sourceType", "src"}, {"orderType", "type"},
                        {"price", "price"}, {"qty", "qty"}, {"buyNo", "buyNo"}, {"sellNo", "sellNo"},
                        {"direction", "dir"}, {"seqNum", "seq"}}),
            userOrderTable({}),
            stringDict({{"symbol", "sym"}, {"timestamp", "time"}, {"orderType", "type"}, {"price", "price"},
                        {"qty", "qty"}, {"direction", "dir"}, {"orderId", "id"}}),
            details,
            MatchEngine::void_,
            snapshots};
        engine = createMatchEngine(nullptr, args).staticCast<MatchEngine>();
        return engine;
    }

    void quotes(const std::vector<Tick>& ticks) {
        std::vector<ConstantSP> a{ConstantSP(engine), quoteTable(ticks), ConstantSP(new Int(1))};
        insertMsg(nullptr, a);
    }

    std::vector<long long> orders(const std::vector<OrderRow>& list) {
        std::vector<ConstantSP> a{ConstantSP(engine), userOrderTable(list), ConstantSP(new Int(2))};
        ConstantSP ids = insertMsg(nullptr, a);
        std::vector<long long> out;
        for (INDEX i = 0; i < ids->size(); ++i) out.push_back(ids->getLong(i));
        return out;
    }

    TableSP openOrders(const std::string& symbol = "") {
        std::vector<ConstantSP> a{ConstantSP(engine)};
        if (!symbol.empty()) a.push_back(str(symbol));
        return getOpenOrders(nullptr, a).staticCast<Table>();
    }

    TableSP snapshotTable() {
        std::vector<ConstantSP> a{ConstantSP(engine)};
        return getSnapshotTable(nullptr, a).staticCast<Table>();
    }

    // Order-detail rows from `from` on, optionally of one status only.
    std::vector<Row> rows(INDEX from = 0, int status = INT_MIN) const {
        std::vector<Row> out;
        for (INDEX r = from; r < details->rows(); ++r) {
            Row row{details->getColumn(D_ID)->getLong(r), details->getColumn(D_TIME)->getLong(r),
                    details->getColumn(D_PRICE)->getDouble(r), details->getColumn(D_QTY)->getLong(r),
                    details->getColumn(D_STATUS)->getInt(r)};
            if (status == INT_MIN || row.status == status) out.push_back(row);
        }
        return out;
    }
    std::vector<Row> fills(INDEX from = 0) const {
        std::vector<Row> out;
        for (const Row& r : rows(from))
            if (r.status == 0 || r.status == 1) out.push_back(r);
        return out;
    }
    std::string cell(int column, INDEX row) const { return details->getColumn(column)->getString(row); }

    // Builds the order-details table when set (a table that calls back on append).
    std::function<TableSP(const std::vector<std::string>&, const std::vector<DATA_TYPE>&)> makeDetails;
    MatchEngineSP engine;
    TableSP details;
    TableSP snapshots;
    // Given as the composite output table when set.
    TableSP composite;
    static inline int counter = 0;
};

using krvtest::errorOf;

// An order-details table that calls `hook` once, on the first append after
// it is armed, before appending.
class CallbackTable : public BasicTable {
public:
    CallbackTable(const std::vector<ConstantSP>& cols, const std::vector<std::string>& names) : BasicTable(cols, names) {}
    bool append(std::vector<ConstantSP>& values, INDEX& inserted, std::string& err) override {
        if (hook) {
            std::function<void()> once;
            once.swap(hook);
            once();
        }
        return BasicTable::append(values, inserted, err);
    }
    std::function<void()> hook;
};

}  // namespace ticktest
