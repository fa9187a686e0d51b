// Shared pieces of the credit engine benchmark (bench_margin_backtest.cpp,
// the only file that includes this and its siblings): engines made through
// the manager with native callbacks, the reference table, order tables and
// the clock.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "Margin/CreditAccount.h"
#include "Margin/MarginTradingEngine.h"
#include "Stock/StockSnapshotEngine.h"
#include "bench_util.h"
#include "krv/array_vector.h"
#include "krv/function_def.h"
#include "krv/kalvero_lib.h"
#include "krv/scalar.h"
#include "krv/session.h"
#include "krv/temporal.h"
#include "krv/util.h"
#include "manager/BacktestManagerImpl.h"
#include "simulator/bench_engine_support.h"
#include "support/test_helpers.h"
#include "util/Schema.h"
// The counter's free() pairs with its own malloc-based operator new; gcc
// cannot see that through inlined vector destructors.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include "support/allocation_counter.h"
#pragma GCC diagnostic pop

using namespace krv;
using namespace krv::BacktestPlugin;

namespace marginbench {

using Clock = std::chrono::steady_clock;
constexpr long long DAY_MS = 86400000LL;
constexpr int RUNS = 3;

double seconds(Clock::time_point from) { return std::chrono::duration<double>(Clock::now() - from).count(); }

DictionarySP newDict(DATA_TYPE key) { return Util::createDictionary(key, nullptr, DT_ANY, nullptr); }


// ---- engines through the manager ----

class Native : public FunctionDef {
public:
    Native(const std::string& name, int params, std::function<void(Heap*, std::vector<ConstantSP>&)> body = {})
        : FunctionDef(USER_DEFINED_FUNC, name, params, params, false, false, false, false), body_(std::move(body)) {}
    ConstantSP call(Heap* heap, std::vector<ConstantSP>& args) override {
        if (body_) body_(heap, args);
        // One void result for every call: the callback itself allocates nothing.
        static const ConstantSP nothing = Util::createConstant(DT_VOID);
        return nothing;
    }
    using FunctionDef::call;

private:
    std::function<void(Heap*, std::vector<ConstantSP>&)> body_;
};

BacktestManagerImpl& manager() { return BacktestManagerImpl::getInstance(); }

DictionarySP engineConfig(bool credit, int dataType, int matchingMode, int first, int last) {
    DictionarySP config = newDict(DT_STRING);
    config->set(new String("startDate"), new Date(first));
    config->set(new String("endDate"), new Date(last));
    config->set(new String("strategyGroup"), new String(credit ? "securityCreditAccount" : "stock"));
    config->set(new String("dataType"), new Int(dataType));
    config->set(new String("matchingMode"), new Int(matchingMode));
    config->set(new String("cash"), new Double(1e10));
    config->set(new String("commission"), new Double(0.0003));
    config->set(new String("tax"), new Double(0.001));
    if (credit) {
        config->set(new String("lineOfCredit"), new Double(1e10));
        config->set(new String("marginTradingInterestRate"), new Double(0.08));
        config->set(new String("secuLendingInterestRate"), new Double(0.1));
        config->set(new String("maintenanceMargin"), krvtest::doubles({1.5, 1.3, 1.1}));
    }
    return config;
}

// Every symbol eligible for everything on every day of [first, last].
TableSP referenceTable(const std::vector<std::string>& names, int first, int last) {
    std::vector<std::string> symbols;
    std::vector<int> days;
    for (const std::string& s : names)
        for (int d = first; d <= last; ++d) symbols.push_back(s), days.push_back(d);
    const size_t r = symbols.size();
    VectorSP yes = Util::createVector(DT_BOOL, static_cast<INDEX>(r));
    for (size_t i = 0; i < r; ++i) yes->setBool(static_cast<INDEX>(i), 1);
    const NameTypeList& cols = marginSecurityReferenceCols();
    return Util::createTable(
        cols.names, {krvtest::strings(symbols), krvtest::ints(days, DT_DATE),
                     krvtest::strings(std::vector<std::string>(r, "XSHG")),
                     krvtest::strings(std::vector<std::string>(r, "A")), yes,
                     krvtest::doubles(std::vector<double>(r, 0.5)), krvtest::doubles(std::vector<double>(r, 0.5)),
                     krvtest::doubles(std::vector<double>(r, 0.5)), yes, yes});
}

// One order of a strategy: symbol index, price, quantity, direction.
struct Order {
    int symbol;
    double price;
    long long qty;
    int direction;
};

// The order table of a strategy and its columns, made once and refilled per
// call without allocating (as a strategy keeps its order message), so that
// the allocation figures are the engine's own.
class OrderSubmitter {
public:
    explicit OrderSubmitter(INDEX capacity = 1024) {
        symbols_ = Util::createVector(DT_STRING, 0, capacity);
        times_ = Util::createVector(DT_TIMESTAMP, 0, capacity);
        types_ = Util::createVector(DT_INT, 0, capacity);
        prices_ = Util::createVector(DT_DOUBLE, 0, capacity);
        qtys_ = Util::createVector(DT_LONG, 0, capacity);
        directions_ = Util::createVector(DT_INT, 0, capacity);
        columns_ = {symbols_, times_, types_, prices_, qtys_, directions_};
        table_ = Util::createTable({"symbol", "timestamp", "orderType", "price", "orderQty", "direction"},
                                   {DT_STRING, DT_TIMESTAMP, DT_INT, DT_DOUBLE, DT_LONG, DT_INT}, 0, capacity);
        args_ = {ConstantSP(), table_};
    }

    // Submits a step's orders in one call; returns the allocations inside the call.
    long long submit(Heap* heap, const ConstantSP& handle, const std::vector<std::string>& names,
                     const std::vector<Order>& orders, long long time) {
        if (orders.empty()) return 0;
        const int limit = 5;
        for (const Order& o : orders) {
            const char* symbol = names[o.symbol].c_str();
            symbols_->appendString(&symbol, 1);
            times_->appendLong(&time, 1);
            types_->appendInt(&limit, 1);
            prices_->appendDouble(&o.price, 1);
            qtys_->appendLong(&o.qty, 1);
            directions_->appendInt(&o.direction, 1);
        }
        INDEX inserted = 0;
        std::string error;
        table_->clear();
        if (!table_->append(columns_, inserted, error)) throw RuntimeException(error);
        for (const ConstantSP& column : columns_) static_cast<Vector*>(column.get())->clear();
        args_[0] = handle;
        const long long before = g_allocations.load();
        manager().submitOrder(heap, args_);
        return g_allocations.load() - before;
    }

private:
    VectorSP symbols_, times_, types_, prices_, qtys_, directions_;
    std::vector<ConstantSP> columns_;
    TableSP table_;
    std::vector<ConstantSP> args_;
};

}  // namespace marginbench
