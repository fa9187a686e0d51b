// Shared set-up of the stock engine tests: engines made through the engine
// functions over real simulator engines, day-bar and snapshot tables,
// order messages and recording native callbacks.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "BacktestPlugin.h"
#include "Stock/StockEngine.h"
#include "factory/KindFactory.h"
#include "krv/array_vector.h"
#include "krv/dictionary.h"
#include "krv/kalvero_lib.h"
#include "krv/scalar.h"
#include "krv/session.h"
#include "krv/temporal.h"
#include "krv/util.h"
#include "manager/BacktestManagerImpl.h"
#include "support/test_helpers.h"

namespace sttest {

using namespace krv;
using namespace krv::BacktestPlugin;

// Builds the tables a stock engine consumes and drives the engine through its public functions. A
// test usually makes a config, calls create, appends quotation tables, submits orders and then
// looks at the engine, the log or the recorded order states. The callbacks write into members of
// the fixture, so what the engine reported can be checked after the call that caused it. Engines
// made through create are remembered and dropped in TearDown, while the session and those members
// still exist.
constexpr long long DAY = 86400000LL;
constexpr int JAN02 = 19724;  // 2024.01.02
constexpr int JAN31 = 19753;

// Milliseconds since 1970, from a day number and a time of day. For example 9:30 adds 570 minutes,
// or 34200000 ms, to the start of the day. The day is multiplied by a 64-bit constant, as the
// product would not fit in an int.
inline long long at(int day, int hour, int minute) { return day * DAY + (hour * 60LL + minute) * 60000; }

// A strategy function with a body; the calls are logged by name.
class NativeCallback : public FunctionDef {
public:
    // The log is held by reference, so the vector must outlive the callback. The body may be
    // empty, and then a call is only logged.
    NativeCallback(const std::string& name, int params, std::vector<std::string>& log,
                   std::function<void(std::vector<ConstantSP>&)> body)
        : FunctionDef(USER_DEFINED_FUNC, name, params, params, false, false, false, false),
          log_(log),
          body_(std::move(body)) {}
    ConstantSP call(Heap*, std::vector<ConstantSP>& args) override {
        // The name is logged before the body runs, so a call whose body throws still shows in the
        // log.
        log_.push_back(getName());
        if (body_) body_(args);
        return Util::createConstant(DT_VOID);
    }
    using FunctionDef::call;

private:
    std::vector<std::string>& log_;
    std::function<void(std::vector<ConstantSP>&)> body_;
};

struct Bar {
    std::string symbol;
    long long time;
    double close;
    // Both limits are 0 unless a test sets them, and they go into the table as they are.
    double up = 0;
    double down = 0;
};

// A day or minute bar table (stockBarBufferCols); open, low and high equal the close.
inline TableSP bars(const std::vector<Bar>& rows) {
    std::vector<std::string> symbols;
    std::vector<long long> times, volumes;
    std::vector<double> closes, ups, downs;
    for (const Bar& b : rows) {
        symbols.push_back(b.symbol);
        times.push_back(b.time);
        closes.push_back(b.close);
        volumes.push_back(100000);
        ups.push_back(b.up);
        downs.push_back(b.down);
    }
    // The close column is written four times, as open, low, high and close, so a bar has no range
    // and its prices cannot differ from one another.
    return Util::createTable({"symbol", "tradeTime", "open", "low", "high", "close", "volume", "upLimitPrice",
                              "downLimitPrice"},
                             {krvtest::strings(symbols), krvtest::longs(times, DT_TIMESTAMP), krvtest::doubles(closes),
                              krvtest::doubles(closes), krvtest::doubles(closes), krvtest::doubles(closes),
                              krvtest::longs(volumes), krvtest::doubles(ups), krvtest::doubles(downs)});
}

// Snapshot rows of symbols A and B at one time, with the given bid level counts.
inline TableSP snapshots(const std::vector<int>& bidPrices, const std::vector<int>& bidQtys) {
    // The inputs are level counts, not prices or quantities: each level is 9.9 with 100 shares.
    // Price and quantity counts are separate, so a row can be given more prices than quantities,
    // or none at all. Both vectors need one entry per row.
    std::vector<double> prices;
    std::vector<long long> qtys;
    for (int n : bidPrices) prices.insert(prices.end(), static_cast<size_t>(n), 9.9);
    for (int n : bidQtys) qtys.insert(qtys.end(), static_cast<size_t>(n), 100);
    const size_t rows = bidPrices.size();
    std::vector<std::string> symbols{"A", "B"};
    // One count gives symbol A alone and two give A and B. A third row would get an empty symbol,
    // so two rows are the limit.
    symbols.resize(rows);
    auto arr = [](const VectorSP& values, const std::vector<int>& counts) {
        // An array vector stores its rows end to end and marks where each one ends. Counts 2 and 1
        // give the ends 2 and 3, and a count of 0 repeats the previous end, which makes an empty
        // row.
        std::vector<int> ends;
        int end = 0;
        for (int n : counts) ends.push_back(end += n);
        return ConstantSP(new FastArrayVector(krvtest::ints(ends), values));
    };
    const std::vector<int> ones(rows, 1);
    return Util::createTable(
        {"symbol", "symbolSource", "timestamp", "lastPrice", "upLimitPrice", "downLimitPrice", "totalBidQty",
         "totalOfferQty", "bidPrice", "bidQty", "offerPrice", "offerQty"},
        {krvtest::strings(symbols), krvtest::strings(std::vector<std::string>(rows, "XSHG")),
         krvtest::longs(std::vector<long long>(rows, at(JAN02, 9, 30)), DT_TIMESTAMP),
         krvtest::doubles(std::vector<double>(rows, 10)), krvtest::doubles(std::vector<double>(rows, 11)),
         krvtest::doubles(std::vector<double>(rows, 9)), krvtest::longs(std::vector<long long>(rows, 0)),
         krvtest::longs(std::vector<long long>(rows, 0)), arr(krvtest::doubles(prices), bidPrices),
         arr(krvtest::longs(qtys), bidQtys), arr(krvtest::doubles(std::vector<double>(rows, 10.1)), ones),
         arr(krvtest::longs(std::vector<long long>(rows, 100)), ones)});
}

// Snapshot rows (stockSnapshotCols), one level a side: bid = last - 0.01,
// offer = last + 0.01; with `barColumns`, open, close, low and high equal to
// the last price and a volume of 100, as bars by frequency take them.
struct Snap {
    std::string symbol;
    long long time;
    double last;
};
// The rows keep the order they are given in, with no sorting by time or symbol, so a test that
// needs rising times has to list them that way.
inline TableSP snapshotRows(const std::vector<Snap>& rows, bool barColumns = false) {
    std::vector<std::string> symbols;
    std::vector<long long> times, qtys;
    std::vector<double> lasts, bids, offers, ups, downs;
    std::vector<int> ends;
    for (const Snap& r : rows) {
        symbols.push_back(r.symbol);
        times.push_back(r.time);
        lasts.push_back(r.last);
        bids.push_back(r.last - 0.01);
        offers.push_back(r.last + 0.01);
        // The limits lie 10 percent either side of the last price, so a last price of 10 gives
        // about 11 and 9. They move with each row instead of staying fixed for the day.
        ups.push_back(r.last * 1.1);
        downs.push_back(r.last * 0.9);
        qtys.push_back(10000);
        // With one level a row the ends run 1, 2, 3 and so on. The size is read before the push,
        // hence the added 1.
        ends.push_back(static_cast<int>(ends.size()) + 1);
    }
    const size_t n = rows.size();
    // The four level columns share the same row ends, so each values vector must hold exactly one
    // entry per snapshot. The quantities serve as level and as total quantity, 10000 each.
    auto levels = [&](const VectorSP& values) { return ConstantSP(new FastArrayVector(krvtest::ints(ends), values)); };
    std::vector<std::string> names{"symbol",        "symbolSource", "timestamp",   "lastPrice",
                                   "upLimitPrice",  "downLimitPrice", "totalBidQty", "totalOfferQty",
                                   "bidPrice",      "bidQty",       "offerPrice",  "offerQty"};
    std::vector<ConstantSP> columns{krvtest::strings(symbols),       krvtest::strings(std::vector<std::string>(n, "XSHG")),
                                    krvtest::longs(times, DT_TIMESTAMP), krvtest::doubles(lasts),
                                    krvtest::doubles(ups),           krvtest::doubles(downs),
                                    krvtest::longs(qtys),            krvtest::longs(qtys),
                                    levels(krvtest::doubles(bids)),  levels(krvtest::longs(qtys)),
                                    levels(krvtest::doubles(offers)), levels(krvtest::longs(qtys))};
    // Names and columns are appended in pairs, because the table matches them by position.
    if (barColumns) {
        for (const char* name : {"open", "close", "low", "high"}) {
            names.push_back(name);
            columns.push_back(krvtest::doubles(lasts));
        }
        names.push_back("volume");
        columns.push_back(krvtest::longs(std::vector<long long>(n, 100)));
    }
    return Util::createTable(names, columns);
}

struct Order {
    std::string symbol;
    int direction;
    long long qty;
    double price = 0;  // 0: at the last price
};

// All rows get the same timestamp, so one call stands for a batch submitted at one moment.
inline TableSP orders(const std::vector<Order>& rows, long long time) {
    std::vector<std::string> symbols;
    std::vector<long long> times, qtys;
    std::vector<int> types, directions;
    std::vector<double> prices;
    for (const Order& o : rows) {
        symbols.push_back(o.symbol);
        times.push_back(time);
        // The order type follows from the price alone: a positive price gives 5, anything else 0.
        // A test thus chooses the type by setting or leaving out the price.
        types.push_back(o.price > 0 ? 5 : 0);
        prices.push_back(o.price);
        qtys.push_back(o.qty);
        directions.push_back(o.direction);
    }
    return Util::createTable({"symbol", "timestamp", "orderType", "price", "orderQty", "direction"},
                             {krvtest::strings(symbols), krvtest::longs(times, DT_TIMESTAMP), krvtest::ints(types),
                              krvtest::doubles(prices), krvtest::longs(qtys), krvtest::ints(directions)});
}

class StockTest : public ::testing::Test {
protected:
    void SetUp() override {
        session = KalveroLib::createSession();
        heap = session->getHeap();
        // The engine kinds must be registered before create is called, and this runs again for
        // each test.
        registerBacktestEngineKinds();
    }
    void TearDown() override {
        // An engine may already have been dropped by the test itself, and dropping it again may
        // throw. Swallowing the exception for each handle lets the remaining engines still be
        // dropped.
        for (const ConstantSP& handle : handles) {
            std::vector<ConstantSP> args{handle};
            try {
                dropBacktestEngine(heap, args);
            } catch (...) {
            }
        }
    }

    // The returned dictionary can be changed before it is passed to create, so a test states only
    // what differs from these settings. The rates make fees easy to work out: selling for 10000
    // costs 10 in commission and 20 in tax.
    DictionarySP config(int dataType, double cash = 100000) {
        DictionarySP dict = Util::createDictionary(DT_STRING, nullptr, DT_ANY, nullptr);
        set(dict, "startDate", new Date(JAN02));
        set(dict, "endDate", new Date(JAN31));
        set(dict, "strategyGroup", new String("stock"));
        set(dict, "cash", new Double(cash));
        set(dict, "commission", new Double(0.001));
        set(dict, "tax", new Double(0.002));
        set(dict, "dataType", new Int(dataType));
        set(dict, "outputOrderInfo", new Bool(true));
        return dict;
    }
    static void set(const DictionarySP& dict, const std::string& key, const ConstantSP& value) {
        dict->set(new String(key), value);
    }

    // The callback writes to the log of this fixture, so the log shows the calls of all engines of
    // a test in the order they happened.
    FunctionDefSP callback(const std::string& name, int params,
                           std::function<void(std::vector<ConstantSP>&)> body = {}) {
        return new NativeCallback(name, params, log, std::move(body));
    }

    // createBacktestEngine with recording callbacks; onBar and onSnapshot run the given bodies.
    ConstantSP create(const std::string& name, const DictionarySP& cfg,
                      std::function<void(std::vector<ConstantSP>&)> onBar = {},
                      std::function<void(std::vector<ConstantSP>&)> onSnapshot = {}) {
        // The data type decides which market callback exists: 3 and 4 get onBar, the others
        // onSnapshot, and the unused place is filled with a void constant. A body passed for the
        // callback that is not used is silently ignored, so it must match the dataType in the
        // config.
        const int dataType = cfg->getMember(new String("dataType"))->getInt();
        const bool bars = dataType == 3 || dataType == 4;
        // The engine function takes its arguments by position, so the void constants must stay
        // where they are. The explicit ConstantSP around a callback gives both branches of the
        // conditional the same type.
        std::vector<ConstantSP> args{new String(name),
                                     cfg,
                                     Util::createConstant(DT_VOID),
                                     callback("initialize", 1),
                                     callback("beforeTrading", 1),
                                     bars ? ConstantSP(callback("onBar", 3, onBar)) : Util::createConstant(DT_VOID),
                                     bars ? Util::createConstant(DT_VOID)
                                          : ConstantSP(callback("onSnapshot", 3, onSnapshot)),
                                     callback("onOrder", 2,
                                              [this](std::vector<ConstantSP>& a) { recordOrder(a[1]); }),
                                     callback("onTrade", 2, [this](std::vector<ConstantSP>&) { ++onTradeCalls; }),
                                     callback("afterTrading", 1),
                                     callback("finalize", 1)};
        ConstantSP handle = createBacktestEngine(heap, args);
        // The handle is remembered only once the engine exists. If creation throws, there is
        // nothing for TearDown to drop.
        handles.push_back(handle);
        return handle;
    }

    // A message can be one dictionary or a collection of them. A collection is walked recursively,
    // so onOrders gets one status per order in the order of the message, and an empty collection
    // adds nothing.
    void recordOrder(const ConstantSP& message) {
        if (message->isDictionary()) {
            onOrders.push_back(message->getMember(new String("status"))->getInt());
        } else {
            for (INDEX i = 0; i < message->size(); ++i) recordOrder(message->get(i));
        }
    }

    StockBacktestEngine& engineOf(const ConstantSP& handle) {
        LockedEngine locked(BacktestManagerImpl::getInstance(), handle);
        // The cast to a reference throws std::bad_cast when the handle belongs to another kind of
        // engine, so a test fails here and not later on a wrong object.
        return dynamic_cast<StockBacktestEngine&>(*locked.engine);
    }

    void append(const ConstantSP& handle, const TableSP& table) {
        std::vector<ConstantSP> args{handle, table};
        appendQuotationMsg(heap, args);
    }
    ConstantSP submit(const ConstantSP& handle, const std::vector<Order>& rows, long long time) {
        std::vector<ConstantSP> args{handle, orders(rows, time)};
        return submitOrder(heap, args);
    }
    // Runs an engine function that has no wrapper of its own with the heap of the session. The
    // arguments are taken by value, so the function can change its list without touching the
    // caller's.
    ConstantSP call(ConstantSP (*fn)(Heap*, std::vector<ConstantSP>&), std::vector<ConstantSP> args) {
        return fn(heap, args);
    }
    TableSP callTable(ConstantSP (*fn)(Heap*, std::vector<ConstantSP>&), std::vector<ConstantSP> args) {
        ConstantSP result = fn(heap, args);
        EXPECT_TRUE(result->isTable());
        return TableSP(static_cast<Table*>(result.get()));
    }

    SmartPointer<Session> session;
    // Borrowed from the session, so it must not be used once the session is gone.
    Heap* heap = nullptr;
    std::vector<ConstantSP> handles;
    std::vector<std::string> log;
    std::vector<int> onOrders;  // the status of each onOrder call
    // Counts callback calls, not trades: a message with several trades adds 1.
    int onTradeCalls = 0;
};

// The reason of the last rejected order in the trade details, or "".
inline std::string lastReject(StockBacktestEngine& engine) {
    // The search runs from the last row backwards and stops at the first status of -1, so earlier
    // rejections do not matter. An empty table skips the loop and gives the empty string.
    TableSP details = engine.getTradeDetails();
    ConstantSP status = details->getColumn("orderStatus");
    for (INDEX i = details->rows() - 1; i >= 0; --i)
        if (status->getInt(i) == -1) return details->getColumn("orderInfo")->getString(i);
    return "";
}

}  // namespace sttest
