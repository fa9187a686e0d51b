// A base engine of any account kind for the order tests, and builders of
// strategy order messages in each message form.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "engine/EngineBase.h"
#include "krv/kalvero_lib.h"
#include "krv/scalar.h"
#include "krv/session.h"
#include "krv/temporal.h"
#include "krv/util.h"
#include "support/test_helpers.h"
#include "util/Schema.h"

namespace bttest {

using namespace krv;
using namespace krv::BacktestPlugin;

// 2024-01-02 09:30:00.000 as epoch milliseconds.
constexpr long long T0 = 1704187800000LL;

// The base engine as it is; tests drive its order operations directly.
class OrdersEngine : public BacktestEngine {
public:
    // Each engine gets the same name, "orders"; what sets one apart from another is the
    // configuration passed in.
    OrdersEngine(Heap* heap, const BacktestConfig& config) : BacktestEngine(heap, "orders", config) {}
};

// One order row with a value for every field of every form.
struct OrderRow {
    std::string symbol = "000001.XSHE";
    std::string source = "XSHE";
    // Rows that leave the time alone all carry T0, so a test sets it only when order in time
    // matters to it.
    long long time = T0;
    int type = 5;
    // The bilateral form has no single price and sends this value as both the bid and the ask
    // difference tolerance.
    double price = 10;
    // Goes out as stopPrice in the futures form and as stopLossPrice in the algo form.
    double stop = 0;
    double takeProfit = 0;
    long long qty = 100;
    int direction = 1;
    double slippage = 0;
    int tif = 0;
    // The null long becomes a null cell in the timestamp column, so an algo order has no expiry
    // unless a test gives one.
    long long expire = NULL_LONG;
    int settlType = 0;
    double bidPrice = 0;
    long long bidQty = 0;
    double askPrice = 0;
    long long askQty = 0;
    int bidFlag = 1;
    int askFlag = 2;
    std::string channel;
};

// The message forms: 6, 9, 12, 13 and 11 fields.
enum Form { BASIC, FUTURES, ALGO, BILATERAL, BOND_FORM };

// A message table of the form, one row per OrderRow.
inline TableSP message(Form form, const std::vector<OrderRow>& rows) {
    // Names and columns grow in step, one entry each per helper call, so the order of the calls
    // below is the field order of the message.
    std::vector<std::string> names;
    std::vector<ConstantSP> columns;
    using Setter = std::function<void(Vector&, INDEX, const OrderRow&)>;
    // Builds one typed column at full length and fills it through the setter, row by row. With no
    // rows the loop does nothing and the column stays empty but typed, so an empty message still
    // has every field of its form.
    auto column = [&](const std::string& name, DATA_TYPE type, const Setter& set) {
        VectorSP v = Util::createVector(type, static_cast<INDEX>(rows.size()));
        for (size_t i = 0; i < rows.size(); ++i) set(*v, static_cast<INDEX>(i), rows[i]);
        names.push_back(name);
        columns.push_back(v);
    };
    // The helpers take a pointer to a member of OrderRow, so one helper serves all fields of a
    // type and a field can feed differently named columns in different forms.
    auto text = [&](const std::string& name, std::string OrderRow::*field) {
        column(name, DT_STRING, [field](Vector& v, INDEX i, const OrderRow& r) { v.setString(i, r.*field); });
    };
    // Epoch milliseconds are written through setLong; only the column type makes them timestamps.
    auto time = [&](const std::string& name, long long OrderRow::*field) {
        column(name, DT_TIMESTAMP, [field](Vector& v, INDEX i, const OrderRow& r) { v.setLong(i, r.*field); });
    };
    auto integer = [&](const std::string& name, int OrderRow::*field) {
        column(name, DT_INT, [field](Vector& v, INDEX i, const OrderRow& r) { v.setInt(i, r.*field); });
    };
    auto longs = [&](const std::string& name, long long OrderRow::*field) {
        column(name, DT_LONG, [field](Vector& v, INDEX i, const OrderRow& r) { v.setLong(i, r.*field); });
    };
    auto real = [&](const std::string& name, double OrderRow::*field) {
        column(name, DT_DOUBLE, [field](Vector& v, INDEX i, const OrderRow& r) { v.setDouble(i, r.*field); });
    };
    // Symbol leads every form, so it is added before the forms part ways.
    text("symbol", &OrderRow::symbol);
    switch (form) {
        case BASIC:
            time("timestamp", &OrderRow::time);
            integer("orderType", &OrderRow::type);
            real("price", &OrderRow::price);
            longs("orderQty", &OrderRow::qty);
            integer("direction", &OrderRow::direction);
            break;
        case FUTURES:
            text("symbolSource", &OrderRow::source);
            time("timestamp", &OrderRow::time);
            integer("orderType", &OrderRow::type);
            real("price", &OrderRow::price);
            real("stopPrice", &OrderRow::stop);
            longs("orderQty", &OrderRow::qty);
            integer("direction", &OrderRow::direction);
            integer("timeInForce", &OrderRow::tif);
            break;
        case ALGO:
            text("symbolSource", &OrderRow::source);
            time("timestamp", &OrderRow::time);
            integer("orderType", &OrderRow::type);
            real("price", &OrderRow::price);
            real("stopLossPrice", &OrderRow::stop);
            real("takeProfitPrice", &OrderRow::takeProfit);
            longs("orderQty", &OrderRow::qty);
            integer("direction", &OrderRow::direction);
            real("slippage", &OrderRow::slippage);
            integer("timeInForce", &OrderRow::tif);
            time("expireTime", &OrderRow::expire);
            break;
        case BILATERAL:
            text("symbolSource", &OrderRow::source);
            time("timestamp", &OrderRow::time);
            integer("orderType", &OrderRow::type);
            integer("bidOffsetFlag", &OrderRow::bidFlag);
            real("bidPrice", &OrderRow::bidPrice);
            longs("bidQty", &OrderRow::bidQty);
            integer("askOffsetFlag", &OrderRow::askFlag);
            real("askPrice", &OrderRow::askPrice);
            longs("askQty", &OrderRow::askQty);
            real("bidDifftolerance", &OrderRow::price);
            real("askDifftolerance", &OrderRow::price);
            // OrderRow has no field for this one: it is true in every row.
            column("quantityAllowed", DT_BOOL, [](Vector& v, INDEX i, const OrderRow&) { v.setBool(i, 1); });
            break;
        case BOND_FORM:
            time("timestamp", &OrderRow::time);
            integer("orderType", &OrderRow::type);
            integer("settlType", &OrderRow::settlType);
            real("bidPrice", &OrderRow::bidPrice);
            longs("bidQty", &OrderRow::bidQty);
            real("askPrice", &OrderRow::askPrice);
            longs("askQty", &OrderRow::askQty);
            integer("direction", &OrderRow::direction);
            // Also without a field in OrderRow: each row carries order id 0.
            column("orderId", DT_LONG, [](Vector& v, INDEX i, const OrderRow&) { v.setLong(i, 0); });
            text("channel", &OrderRow::channel);
            break;
    }
    return Util::createTable(names, columns);
}

// Owns the session and builds engines on its heap. A derived fixture that overrides SetUp must
// call this one first, because engine() passes on a heap pointer that is null until then. Engines
// kept as members of a derived fixture are destroyed before the session, as derived members go
// before base members.
class OrdersTest : public ::testing::Test {
protected:
    void SetUp() override {
        session = KalveroLib::createSession();
        heap = session->getHeap();
    }

    // Only the account kind must be named; the defaults give a single-asset, non-JIT engine with
    // data type 1. Start and end are the same day, the one T0 falls on, so order times built from
    // T0 lie within the configured range.
    static BacktestConfig configOf(Strategy kind, bool multiAsset = false, bool jit = false, int dataType = 1) {
        BacktestConfig config;
        config.strategy = kind;
        config.isMultiAssetAccount = multiAsset;
        config.isJIT = jit;
        config.dataType = dataType;
        config.startDate = 19724;  // 2024-01-02
        config.endDate = 19724;
        config.cash = 1e6;
        return config;
    }
    // The caller owns the engine and must let it go before the session ends. Each call makes a new
    // one, so books changed through one engine don't show in another.
    std::unique_ptr<OrdersEngine> engine(Strategy kind, bool multiAsset = false, bool jit = false, int dataType = 1) {
        return std::unique_ptr<OrdersEngine>(new OrdersEngine(heap, configOf(kind, multiAsset, jit, dataType)));
    }

    // Whether the engine's per-symbol price lookup answers.
    bool priceLookupsBuilt() {
        // Probes with a throwaway engine: a price is stored for "A" first, so a failing lookup
        // can't be put down to a missing price. Tests use the answer to skip the checks that need
        // the lookup.
        auto e = engine(STOCK);
        e->lastPrices()["A"] = 1;
        return krvtest::errorOf([&] { e->getPriceHelper("A", e->lastPrices()); }) == "<no error>";
    }

    SmartPointer<Session> session;
    // Borrowed from the session, which must outlive every use of it.
    Heap* heap = nullptr;
};

}  // namespace bttest
