// Futures and options accounts over real simulator engines, with recording
// strategy callbacks, reference tables and order messages.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "Derivatives/FutureEngine.h"
#include "Derivatives/OptionEngine.h"
#include "backtest/core/test_callbacks_fixtures.h"
#include "backtest/core/test_orders_fixture.h"
#include "krv/temporal.h"
#include "util/Schema.h"

namespace derivtest {

using namespace krv;
using namespace krv::BacktestPlugin;
using bttest::OrderRow;

constexpr int D0 = 19724;  // 2024-01-02
constexpr long long T0 = bttest::T0;

struct FutureRef {
    std::string symbol;
    double multiplier = 10, marginRatio = 0.1, tradeUnit = 1, commission = 0.5;
    int mode = 1;
};

inline TableSP futuresReference(const std::vector<FutureRef>& rows, DATA_TYPE symbolType = DT_STRING) {
    std::vector<std::string> s;
    std::vector<double> m, r, u, pu, pt, c;
    std::vector<int> mode;
    for (const FutureRef& row : rows) {
        s.push_back(row.symbol), m.push_back(row.multiplier), r.push_back(row.marginRatio);
        u.push_back(row.tradeUnit), pu.push_back(1), pt.push_back(1), c.push_back(row.commission);
        mode.push_back(row.mode);
    }
    return Util::createTable({"symbol", "multiplier", "marginRatio", "tradeUnit", "priceUnit", "priceTick",
                              "commission", "deliveryCommissionMode"},
                             {symbolType == DT_STRING || symbolType == DT_SYMBOL
                                  ? krvtest::strings(s, symbolType)
                                  : ConstantSP(Util::createVector(symbolType, static_cast<INDEX>(s.size()))),
                              krvtest::doubles(m), krvtest::doubles(r),
                              krvtest::doubles(u), krvtest::doubles(pu), krvtest::doubles(pt), krvtest::doubles(c),
                              krvtest::ints(mode)});
}

struct OptionRef {
    std::string symbol;
    int assetType = 1;
    int type = 1;
    double strike = 100, multiplier = 10, marginRatio = 0.1, tradeUnit = 1, commission = 0.5;
    int mode = 1;
    int lastTradingDay = D0 + 20;
    std::string underlying = "";
};

inline TableSP optionReference(const std::vector<OptionRef>& rows, bool withUnderlying = true) {
    std::vector<std::string> s, u;
    std::vector<int> at, ty, mode, ltd;
    std::vector<double> k, m, r, tu, one, c;
    for (const OptionRef& row : rows) {
        s.push_back(row.symbol), at.push_back(row.assetType), ty.push_back(row.type), k.push_back(row.strike);
        m.push_back(row.multiplier), r.push_back(row.marginRatio), tu.push_back(row.tradeUnit), one.push_back(1);
        c.push_back(row.commission), mode.push_back(row.mode), ltd.push_back(row.lastTradingDay);
        u.push_back(row.underlying);
    }
    std::vector<std::string> names{"symbol",        "underlyingAssetType", "multiplier", "type",
                                   "strikePrice",   "marginRatio",         "tradeUnit",  "priceUnit",
                                   "priceTick",     "commission",          "deliveryCommissionMode",
                                   "lastTradingDay", "exerciseDate",       "exerciseSettlementDate"};
    std::vector<ConstantSP> cols{krvtest::strings(s), krvtest::ints(at),   krvtest::doubles(m),
                                 krvtest::ints(ty),   krvtest::doubles(k), krvtest::doubles(r),
                                 krvtest::doubles(tu), krvtest::doubles(one), krvtest::doubles(one),
                                 krvtest::doubles(c), krvtest::ints(mode), krvtest::ints(ltd, DT_DATE),
                                 krvtest::ints(ltd, DT_DATE), krvtest::ints(ltd, DT_DATE)};
    if (withUnderlying) names.push_back("underlyingCode"), cols.push_back(krvtest::strings(u));
    return Util::createTable(names, cols);
}

// A futures-form order row.
inline OrderRow order(const std::string& symbol, int direction, long long qty, double price, int type = 5) {
    OrderRow r;
    r.symbol = symbol;
    r.direction = direction;
    r.qty = qty;
    r.price = price;
    r.type = type;
    return r;
}

class DerivTest : public ::testing::Test {
protected:
    void SetUp() override {
        session = KalveroLib::createSession();
        heap = session->getHeap();
    }
    void TearDown() override {
        for (BacktestEngine* e : engines) {
            try {
                e->Uninitialize(heap);
            } catch (...) {
            }
        }
    }

    static BacktestConfig config(Strategy kind, int matchingMode = 3, int dataType = 3, double cash = 1005) {
        BacktestConfig c;
        c.strategy = kind;
        c.dataType = dataType;
        c.matchingMode = matchingMode;
        c.startDate = D0;
        c.endDate = D0 + 30;
        c.cash = cash;
        c.maintenanceMargin = 0.75;
        c.config = Util::createDictionary(DT_STRING, nullptr, DT_ANY, nullptr);
        return c;
    }
    static std::string uniqueName() {
        static int n = 0;
        return "deriv" + std::to_string(++n);
    }
    template <class E>
    E& keep(E* engine) {
        owned.push_back(BacktestEngineSP(engine));
        engines.push_back(engine);
        return *engine;
    }
    FutureBacktestEngine& futures(const BacktestConfig& c, const TableSP& reference) {
        return keep(new FutureBacktestEngine(heap, uniqueName(), c, reference));
    }
    OptionBacktestEngine& options(const BacktestConfig& c, const TableSP& reference) {
        return keep(new OptionBacktestEngine(heap, uniqueName(), c, reference));
    }
    // Binds recording onBar, onOrder and onTrade callbacks.
    void bind(BacktestEngine& e) {
        std::vector<FunctionDefSP> callbacks(9);
        callbacks[2] = new cbtest::RecordingFunction("onBar", 3, log);
        callbacks[4] = new cbtest::RecordingFunction("onOrder", 2, log, [this](std::vector<ConstantSP>& args) {
            ConstantSP order = args[1]->isDictionary() ? args[1] : args[1]->get(0);
            orderStatuses.push_back(order->getMember(new String("status"))->getInt());
        });
        callbacks[5] = new cbtest::RecordingFunction("onTrade", 2, log);
        e.initializeEngine(heap, callbacks, e.callbacks().contextDict());
    }
    // The prices a quote of the symbol leaves: last price, no limits, no range.
    static void quote(BacktestEngine& e, const std::string& symbol, double price) {
        e.lastPrices()[symbol] = price;
        for (auto* map : {&e.upLimitPrices(), &e.downLimitPrices(), &e.highPrices(), &e.lowPrices()})
            (*map)[symbol] = 0;
    }
    ConstantSP submit(BacktestEngine& e, const std::vector<OrderRow>& rows, int algoType = 0) {
        return requireCapability(e.capabilities().userOrders, "submitUserOrder")
            .submitUserOrder(heap, "lbl", bttest::message(bttest::FUTURES, rows), algoType, "");
    }
    // The orderInfo text of the last trade-detail row (outputOrderInfo set).
    static std::string lastReason(BacktestEngine& e) {
        TableSP details = e.getTradeDetails();
        ConstantSP info = details->getColumn("orderInfo");
        return info->getString(details->rows() - 1);
    }

    SmartPointer<Session> session;
    Heap* heap = nullptr;
    std::vector<BacktestEngineSP> owned;
    std::vector<BacktestEngine*> engines;
    cbtest::CallLog log;
    std::vector<int> orderStatuses;
};

}  // namespace derivtest
