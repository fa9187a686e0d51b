// The stock engine over one symbol's synthetic level-2 day (2,000,000
// records): data type 5 with frequency 1000 ms and a native market maker
// that, at each onSnapshot, bids 100 at the best bid, offers 100 at the best
// ask (direction 3 while long, else 2) and cancels quotes that left the best
// price; then data type 0 over the same records as encoded bodies. Reports
// source records per second (best of three) and heap allocations per record.
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "BacktestEngineKinds.h"
#include "BacktestManagerImpl.h"
#include "BacktestPlugin.h"
#include "Stock/StockBacktestEngine.h"
#include "bench_util.h"
#include "krv/dictionary.h"
#include "krv/kalvero_lib.h"
#include "krv/scalar.h"
#include "krv/session.h"
#include "krv/temporal.h"
#include "krv/util.h"
#include "support/level2_day.h"
#include "support/test_helpers.h"
// The counter's free() pairs with its own malloc-based operator new; gcc
// cannot see that through inlined vector destructors.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include "support/allocation_counter.h"
#pragma GCC diagnostic pop

using namespace krv;
using namespace krv::BacktestPlugin;

namespace {

constexpr int DAY = 19724;  // 2024.01.02
constexpr long long DAY_MS = 86400000LL;
const std::string SYMBOL = "600000.XSHG";

class Native : public FunctionDef {
public:
    Native(const std::string& name, int params, std::function<void(std::vector<ConstantSP>&)> body)
        : FunctionDef(USER_DEFINED_FUNC, name, params, params, false, false, false, false), body_(std::move(body)) {}
    ConstantSP call(Heap*, std::vector<ConstantSP>& args) override {
        if (body_) body_(args);
        return result_;
    }
    using FunctionDef::call;

private:
    std::function<void(std::vector<ConstantSP>&)> body_;
    ConstantSP result_ = Util::createConstant(DT_VOID);
};

struct MarketMaker {
    Heap* heap = nullptr;
    ConstantSP handle;
    StockBacktestEngine* engine = nullptr;
    double bid = 0, ask = 0;
    long long calls = 0, orders = 0;
    bool active = true;

    void onSnapshot(std::vector<ConstantSP>& args) {
        ++calls;
        if (!active) return;
        const ConstantSP& message = args[1];
        if (!message->isTable() || message->size() == 0) return;
        auto* table = static_cast<Table*>(message.get());
        ConstantSP bids = table->getColumn("bidPrice")->get(0);
        ConstantSP asks = table->getColumn("offerPrice")->get(0);
        const double bestBid = bids->size() > 0 ? bids->getDouble(0) : 0;
        const double bestAsk = asks->size() > 0 ? asks->getDouble(0) : 0;
        if (bestBid <= 0 || bestAsk <= 0 || (bestBid == bid && bestAsk == ask)) return;
        if (bid != 0 || ask != 0) {
            std::vector<ConstantSP> cancel{handle, new String(SYMBOL)};
            cancelOrder(heap, cancel);
        }
        bid = bestBid;
        ask = bestAsk;
        auto position = engine->stockPositions.find(SYMBOL);
        const bool isLong = !position.isNull() && position->getFreePositionQty(true) >= 100;
        const long long time = table->getColumn("timestamp")->getLong(0);
        TableSP quotes = Util::createTable(
            {"symbol", "timestamp", "orderType", "price", "orderQty", "direction"},
            {krvtest::strings({SYMBOL, SYMBOL}), krvtest::longs({time, time}, DT_TIMESTAMP), krvtest::ints({5, 5}),
             krvtest::doubles({bid, ask}), krvtest::longs({100, 100}), krvtest::ints({1, isLong ? 3 : 2})});
        std::vector<ConstantSP> submit{handle, quotes};
        submitOrder(heap, submit);
        orders += 2;
    }
};

TableSP dataType5Table(const std::vector<Record>& day) {
    const INDEX n = static_cast<INDEX>(day.size()) + 1;
    std::vector<std::string> names{"symbol", "symbolSource", "timestamp", "sourceType", "orderType", "price",
                                   "qty",    "buyNo",        "sellNo",    "direction",  "channelNo", "seqNum"};
    std::vector<DATA_TYPE> types{DT_STRING, DT_INT,  DT_TIMESTAMP, DT_INT, DT_INT, DT_DOUBLE,
                                 DT_LONG,   DT_LONG, DT_LONG,      DT_INT, DT_INT, DT_LONG};
    TableSP table = Util::createTable(names, types, n, n);
    auto col = [&](int i) { return static_cast<Vector*>(table->getColumn(i).get()); };
    for (INDEX i = 0; i < n; ++i) {
        const bool end = i + 1 == n;
        const Record& r = day[static_cast<size_t>(end ? i - 1 : i)];
        col(0)->setString(i, end ? "END" : SYMBOL);
        col(1)->setInt(i, 0);
        col(2)->setLong(i, end ? r.time + 1 : r.time);
        const bool trade = r.kind == 'T';
        col(3)->setInt(i, trade ? 1 : 0);
        col(4)->setInt(i, trade ? 0 : r.kind == 'C' ? 10 : 2);
        col(5)->setDouble(i, r.price / 1000.0);
        col(6)->setLong(i, r.qty);
        col(7)->setLong(i, trade ? r.no : (r.isBuy ? r.no : 0));
        col(8)->setLong(i, trade ? r.sellNo : (r.isBuy ? 0 : r.no));
        col(9)->setInt(i, r.isBuy ? 1 : 2);
        col(10)->setInt(i, 1);
        col(11)->setLong(i, i + 1);
    }
    return table;
}

// The same rows as data type 0 records: time, msgType, body, symbol.
TableSP dataType0Table(const TableSP& ticks) {
    const INDEX n = ticks->rows();
    VectorSP times = Util::createVector(DT_TIMESTAMP, n);
    VectorSP kinds = Util::createVector(DT_STRING, n);
    VectorSP bodies = Util::createVector(DT_STRING, n);
    VectorSP symbols = Util::createVector(DT_STRING, n);
    char text[256];
    for (INDEX i = 0; i < n; ++i) {
        const long long t = ticks->getColumn(2)->getLong(i);
        times->setLong(i, t);
        symbols->setString(i, ticks->getColumn(0)->getString(i));
        if (i + 1 == n) {
            kinds->setString(i, "END");
            continue;
        }
        const int sourceType = ticks->getColumn(3)->getInt(i);
        kinds->setString(i, sourceType == 0 ? "entrust" : "trade");
        std::snprintf(text, sizeof text, "%s,XSHG,%lld,%d,%d,%.3f,%lld,%lld,%lld,%d,1,%lld", SYMBOL.c_str(), t,
                      sourceType, ticks->getColumn(4)->getInt(i), ticks->getColumn(5)->getDouble(i),
                      ticks->getColumn(6)->getLong(i), ticks->getColumn(7)->getLong(i),
                      ticks->getColumn(8)->getLong(i), ticks->getColumn(9)->getInt(i),
                      ticks->getColumn(11)->getLong(i));
        bodies->setString(i, text);
    }
    return Util::createTable({"time", "msgType", "record", "symbol"}, {times, kinds, bodies, symbols});
}

struct Run {
    double seconds = 0;
    long long allocations = 0;
    long long snapshots = 0;
    long long orders = 0;
};

Run runOnce(Heap* heap, int dataType, const TableSP& table, int index, bool active) {
    DictionarySP cfg = Util::createDictionary(DT_STRING, nullptr, DT_ANY, nullptr);
    auto set = [&](const char* key, const ConstantSP& value) { cfg->set(new String(key), value); };
    set("startDate", new Date(DAY));
    set("endDate", new Date(DAY));
    set("strategyGroup", new String("stock"));
    set("cash", new Double(1e8));
    set("commission", new Double(0.0001));
    set("tax", new Double(0.001));
    set("dataType", new Int(dataType));
    set("frequency", new Int(1000));
    set("msgAsTable", new Bool(true));
    MarketMaker mm;
    mm.heap = heap;
    mm.active = active;
    auto none = [](std::vector<ConstantSP>&) {};
    std::vector<ConstantSP> args{new String("bench_stock_tick_" + std::to_string(dataType) + "_" + std::to_string(index)),
                                 cfg,
                                 Util::createConstant(DT_VOID),
                                 new Native("initialize", 1, none),
                                 new Native("beforeTrading", 1, none),
                                 Util::createConstant(DT_VOID),
                                 new Native("onSnapshot", 3, [&](std::vector<ConstantSP>& a) { mm.onSnapshot(a); }),
                                 new Native("onOrder", 2, none),
                                 new Native("onTrade", 2, none),
                                 new Native("afterTrading", 1, none),
                                 new Native("finalize", 1, none)};
    mm.handle = createBacktestEngine(heap, args);
    {
        LockedEngine locked(BacktestManagerImpl::getInstance(), mm.handle);
        mm.engine = dynamic_cast<StockBacktestEngine*>(locked.engine.get());
    }
    Run run;
    const long long before = g_allocations.load();
    run.seconds = bestSeconds(1, [&] {
        std::vector<ConstantSP> append{mm.handle, table};
        appendQuotationMsg(heap, append);
    });
    run.allocations = g_allocations.load() - before;
    run.snapshots = mm.calls;
    run.orders = mm.orders;
    std::vector<ConstantSP> drop{mm.handle};
    dropBacktestEngine(heap, drop);
    return run;
}

void report(const char* label, Heap* heap, int dataType, const TableSP& table, long long records, bool active) {
    Run best;
    for (int i = 0; i < 3; ++i) {
        Run run = runOnce(heap, dataType, table, i, active);
        if (i == 0 || run.seconds < best.seconds) best = run;
    }
    std::printf("%-50s %8.3f s %12.0f records/s %8.4f allocations/record (%lld onSnapshot, %lld orders)\n", label,
                best.seconds, records / best.seconds, static_cast<double>(best.allocations) / records,
                best.snapshots, best.orders);
}

}  // namespace

int main(int argc, char** argv) {
    const std::string only = argc > 1 ? argv[1] : "";
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    SmartPointer<Session> session = KalveroLib::createSession();
    Heap* heap = session->getHeap();
    registerBacktestEngineKinds();
    const long long day = DAY * DAY_MS;
    const std::vector<Record> records = makeDay(7, day, day + 54000000LL, nullptr, 1);
    TableSP ticks = dataType5Table(records);
    TableSP bodies = dataType0Table(ticks);
    const long long n = static_cast<long long>(records.size());
    auto want = [&](const char* key) { return only.empty() || only == key; };
    if (want("5")) report("dataType 5, native market maker", heap, 5, ticks, n, true);
    if (want("0")) report("dataType 0 (encoded bodies), native market maker", heap, 0, bodies, n, true);
    // The source records' own path: the callback places no orders.
    if (want("5p")) report("dataType 5, passive native callback", heap, 5, ticks, n, false);
    if (want("0p")) report("dataType 0 (encoded bodies), passive callback", heap, 0, bodies, n, false);
    return 0;
}
