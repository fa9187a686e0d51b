// The futures engine on snapshots with a native market maker: one contract,
// N snapshots (default 1,000,000; first argument) of ten levels a side,
// 500 ms apart over consecutive trading days (28,800 a day from 09:00), a
// seeded random-walk mid on a 0.2 tick, fed as futures snapshot tables of
// 100,000 rows (dataType 1, matchingMode 1, messages as tables). Every 20th
// snapshot the strategy cancels its quotes that left the best price and
// quotes one lot at the best bid and at the best ask where it has none, a
// bid closing a short lot when it holds one (else opening long) and an ask
// closing a long lot likewise; onOrder tells it which quotes are done.
//
// Baseline, measured in the same run: the bare feed, the same snapshots as
// scaled records straight into the simulator's futures snapshot handler
// (insertMsg, which finds the handler and calls insertQuote) and the same
// order and cancel messages at the same snapshots, the simulator's fill rows
// going nowhere. Figures, best of three: ns per snapshot of both and their
// ratio (target at most 2.5), heap allocations per snapshot after the first
// table with the market maker and with an empty onSnapshot (target below
// 0.01), the allocations per order and cancel, and the orders, cancels and
// fills.
//
// The stream is also written once, outside the clock, to build-bench/data/
// (or $KRV_BENCH_DATA) as futures_snapshots_<N>.npy (timestamp in ms, then
// ten levels of bid and offer prices and quantities), which the peer
// benchmark (bench_futures_snapshot_peers.py) replays with hftbacktest.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "Derivatives/FutureEngine.h"
#include "Futures/FuturesSnapshotEngine.h"
#include "SimulatorPlugin.h"
#include "bench_npy.h"
#include "bench_util.h"
#include "krv/array_vector.h"
#include "krv/kalvero_lib.h"
#include "krv/matching_engine.h"
#include "krv/scalar.h"
#include "krv/session.h"
#include "krv/util.h"
#include "util/Schema.h"
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include "support/allocation_counter.h"
#pragma GCC diagnostic pop

using namespace krv;
using namespace krv::BacktestPlugin;

namespace {

constexpr int LEVELS = 10;
constexpr int ROWS_PER_TABLE = 100000;
constexpr int PER_DAY = 28800;
constexpr long long STEP_MS = 500;
constexpr long long DAY_MS = 86400000LL;
constexpr long long OPEN_MS = 9 * 3600000LL;
constexpr int DAY0 = 19724;  // 2024.01.02
constexpr int QUOTE_EVERY = 20;
constexpr int RUNS = 3;
constexpr long long TICKS = 5;  // ticks per price unit: 0.2
const char* const SYMBOL = "IF";

// The mid in ticks, per snapshot; the best bid is one tick below, the best ask one above.
struct Stream {
    std::vector<TableSP> tables;
    std::vector<long long> mid;
    int snapshots = 0;
};

double price(long long ticks) { return static_cast<double>(ticks) / TICKS; }
long long timeOf(int i) { return (DAY0 + i / PER_DAY) * DAY_MS + OPEN_MS + (i % PER_DAY) * STEP_MS; }

Stream makeStream(int n) {
    Stream s;
    s.snapshots = n;
    std::mt19937_64 rng(42);
    std::uniform_int_distribution<int> step(-1, 1);
    long long mid = 4000 * TICKS;
    for (int i = 0; i < n; ++i) s.mid.push_back(mid += step(rng));
    for (int start = 0; start < n; start += ROWS_PER_TABLE) {
        const INDEX rows = std::min(ROWS_PER_TABLE, n - start);
        VectorSP sym = Util::createVector(DT_STRING, rows), src = Util::createVector(DT_STRING, rows),
                 ts = Util::createVector(DT_TIMESTAMP, rows), day = Util::createVector(DT_DATE, rows),
                 last = Util::createVector(DT_DOUBLE, rows), up = Util::createVector(DT_DOUBLE, rows),
                 down = Util::createVector(DT_DOUBLE, rows), tb = Util::createVector(DT_LONG, rows),
                 to = Util::createVector(DT_LONG, rows), hi = Util::createVector(DT_DOUBLE, rows),
                 lo = Util::createVector(DT_DOUBLE, rows);
        VectorSP values[4] = {Util::createVector(DT_DOUBLE, rows * LEVELS), Util::createVector(DT_LONG, rows * LEVELS),
                              Util::createVector(DT_DOUBLE, rows * LEVELS), Util::createVector(DT_LONG, rows * LEVELS)};
        VectorSP ends = Util::createVector(DT_INT, rows);
        for (INDEX r = 0; r < rows; ++r) {
            const int i = start + static_cast<int>(r);
            const long long m = s.mid[i];
            sym->setString(r, SYMBOL);
            src->setString(r, "CFFEX");
            ts->setLong(r, timeOf(i));
            day->setInt(r, DAY0 + i / PER_DAY);
            last->setDouble(r, price(m));
            up->setDouble(r, price(m + 1000));
            down->setDouble(r, price(m - 1000));
            tb->setLong(r, 50 * LEVELS);
            to->setLong(r, 50 * LEVELS);
            hi->setDouble(r, price(m + 20));
            lo->setDouble(r, price(m - 20));
            for (int lv = 0; lv < LEVELS; ++lv) {
                const INDEX at = r * LEVELS + lv;
                values[0]->setDouble(at, price(m - 1 - lv));
                values[1]->setLong(at, 50);
                values[2]->setDouble(at, price(m + 1 + lv));
                values[3]->setLong(at, 50);
            }
            ends->setInt(r, static_cast<int>((r + 1) * LEVELS));
        }
        std::vector<ConstantSP> cols{sym, src, ts, day, last, up, down, tb, to};
        for (VectorSP& v : values) cols.push_back(new FastArrayVector(VectorSP(static_cast<Vector*>(ends->getValue().get())), v));
        cols.push_back(hi);
        cols.push_back(lo);
        s.tables.push_back(Util::createTable(futuresSnapshotBufferCols().names, cols));
    }
    return s;
}

// Writes the snapshots for the peer benchmark unless a previous run did.
void writeStream(const Stream& s) {
    const std::filesystem::path dir = benchDataDir();
    const std::string path = (dir / ("futures_snapshots_" + std::to_string(s.snapshots) + ".npy")).string();
    if (std::filesystem::exists(path)) return;
    const bool ok = writeNpy(
        path,
        "[('timestamp', '<i8'), ('bidPrice', '<f8', (10,)), ('bidQty', '<f8', (10,)), "
        "('offerPrice', '<f8', (10,)), ('offerQty', '<f8', (10,))]",
        static_cast<size_t>(s.snapshots), 8 + 4 * LEVELS * 8, [&](size_t i, char* out) {
            const long long time = timeOf(static_cast<int>(i));
            const long long m = s.mid[i];
            double values[4 * LEVELS];
            for (int lv = 0; lv < LEVELS; ++lv) {
                values[lv] = price(m - 1 - lv);
                values[LEVELS + lv] = 50;
                values[2 * LEVELS + lv] = price(m + 1 + lv);
                values[3 * LEVELS + lv] = 50;
            }
            std::memcpy(out, &time, 8);
            std::memcpy(out + 8, values, sizeof(values));
        });
    if (!ok) std::fprintf(stderr, "could not write %s\n", path.c_str());
}

TableSP reference() {
    VectorSP sym = Util::createVector(DT_STRING, 1);
    sym->setString(0, SYMBOL);
    auto one = [](double v) {
        VectorSP c = Util::createVector(DT_DOUBLE, 1);
        c->setDouble(0, v);
        return c;
    };
    VectorSP mode = Util::createVector(DT_INT, 1);
    mode->setInt(0, 2);
    return Util::createTable({"symbol", "multiplier", "marginRatio", "tradeUnit", "priceUnit", "priceTick",
                              "commission", "deliveryCommissionMode"},
                             {sym, one(300), one(0.12), one(1), one(1), one(0.2), one(0.000023), mode});
}

// One order or cancel of the market maker, at a snapshot; a cancel names
// the action that placed its order.
struct Action {
    int snapshot;
    int direction;  // 1 to 4 as the order's, 0 a cancel
    long long ticks;
    int placedBy;
};

// ---- the market maker ----------------------------------------------------------------

struct Maker {
    FutureBacktestEngine* engine = nullptr;
    Heap* heap = nullptr;
    const Stream* stream = nullptr;
    bool quote = true;
    int next = 0;
    long long bidId = 0, askId = 0, bidTicks = 0, askTicks = 0;
    long long fills = 0;
    // The one-row order message, refilled for each order.
    TableSP order;
    VectorSP orderTime, orderPrice, orderDirection;
    std::vector<Action> actions;
    // order id -> placing action; ids are small and increasing, so a vector
    // (sized before the clock) keeps the strategy itself from allocating.
    std::vector<int> actionOf;
    ConstantSP orderIdKey = new String("orderId"), statusKey = new String("status");
};
Maker maker;

void prepareOrder() {
    auto column = [](DATA_TYPE type) { return Util::createVector(type, 1); };
    VectorSP sym = column(DT_STRING), src = column(DT_STRING), type = column(DT_INT), stop = column(DT_DOUBLE),
             qty = column(DT_LONG), tif = column(DT_INT);
    maker.orderTime = column(DT_TIMESTAMP);
    maker.orderPrice = column(DT_DOUBLE);
    maker.orderDirection = column(DT_INT);
    sym->setString(0, SYMBOL);
    src->setString(0, "CFFEX");
    type->setInt(0, 5);
    stop->setDouble(0, 0);
    qty->setLong(0, 1);
    tif->setInt(0, 0);
    maker.order = Util::createTable({"symbol", "symbolSource", "timestamp", "orderType", "price", "stopPrice",
                                     "orderQty", "direction", "timeInForce"},
                                    {sym, src, maker.orderTime, type, maker.orderPrice, stop, qty,
                                     maker.orderDirection, tif});
}

long long place(int i, long long ticks, int direction) {
    maker.orderTime->setLong(0, timeOf(i));
    maker.orderPrice->setDouble(0, price(ticks));
    maker.orderDirection->setInt(0, direction);
    const int action = static_cast<int>(maker.actions.size());
    maker.actions.push_back({i, direction, ticks, -1});
    ConstantSP ids = maker.engine->submitUserOrder(maker.heap, "mm", maker.order, 0, "");
    const long long id = ids->getLong(0);
    if (id >= static_cast<long long>(maker.actionOf.size())) maker.actionOf.resize(2 * id + 1, -1);
    maker.actionOf[id] = action;
    return id;
}

void cancel(int i, long long& id) {
    maker.actions.push_back({i, 0, 0, maker.actionOf.at(id)});
    const long long cancelled = id;
    maker.engine->orders().cancel(maker.heap, cancelled);
}

class Native : public FunctionDef {
public:
    using Body = void (*)(std::vector<ConstantSP>&);
    Native(const char* name, int params, Body body)
        : FunctionDef(USER_DEFINED_FUNC, name, params, params, false, false, false, false), body_(body) {}
    ConstantSP call(Heap*, std::vector<ConstantSP>& args) override {
        if (body_) body_(args);
        return ConstantSP();
    }
    using FunctionDef::call;

private:
    Body body_;
};

void onSnapshot(std::vector<ConstantSP>&) {
    const int i = maker.next++;
    if (!maker.quote || i % QUOTE_EVERY != 0) return;
    const long long bid = maker.stream->mid[i] - 1, ask = maker.stream->mid[i] + 1;
    if (maker.bidId != 0 && maker.bidTicks != bid) cancel(i, maker.bidId);
    if (maker.askId != 0 && maker.askTicks != ask) cancel(i, maker.askId);
    // A quote is done when onOrder says so (filled, cancelled or rejected).
    // The bid closes a short lot when there is one, the ask a long one;
    // otherwise they open.
    FutureBacktestEngine& e = *maker.engine;
    if (maker.bidId == 0) maker.bidTicks = bid, maker.bidId = place(i, bid, e.closable(*e.getShortPosition(SYMBOL)) > 0 ? 4 : 1);
    if (maker.askId == 0) maker.askTicks = ask, maker.askId = place(i, ask, e.closable(*e.getLongPosition(SYMBOL)) > 0 ? 3 : 2);
}

void onOrder(std::vector<ConstantSP>& args) {
    ConstantSP order = args[1]->isDictionary() ? args[1] : args[1]->get(0);
    const int status = order->getMember(maker.statusKey)->getInt();
    if (status != 1 && status != 2 && status != -1) return;
    const long long id = order->getMember(maker.orderIdKey)->getLong();
    if (id == maker.bidId) maker.bidId = 0;
    if (id == maker.askId) maker.askId = 0;
}

void onTrade(std::vector<ConstantSP>& args) { maker.fills += args[1]->isDictionary() ? 1 : args[1]->size(); }

BacktestConfig engineConfig() {
    BacktestConfig c;
    c.strategy = FUTURES_ACCOUNT;
    c.dataType = 1;
    c.matchingMode = 1;
    c.startDate = DAY0;
    c.endDate = DAY0 + 400;
    c.cash = 1e12;
    c.maintenanceMargin = 0.75;
    c.msgAsTable = true;
    c.config = Util::createDictionary(DT_STRING, nullptr, DT_ANY, nullptr);
    return c;
}

struct EngineRun {
    double seconds;
    double allocationsPerSnapshot;
    long long steadyAllocations;
};

EngineRun runEngine(Heap* heap, const Stream& stream, bool quote) {
    static int n = 0;
    SmartPointer<FutureBacktestEngine> engine(
        new FutureBacktestEngine(heap, "bench_fs" + std::to_string(++n), engineConfig(), reference()));
    std::vector<FunctionDefSP> callbacks(9);
    callbacks[3] = new Native("onSnapshot", 3, onSnapshot);
    callbacks[4] = new Native("onOrder", 2, onOrder);
    callbacks[5] = new Native("onTrade", 2, onTrade);
    engine->initializeEngine(heap, callbacks, engine->callbacks().contextDict());
    const std::vector<Action> previous = std::move(maker.actions);
    maker = Maker();
    maker.engine = engine.get();
    maker.heap = heap;
    maker.stream = &stream;
    maker.quote = quote;
    maker.actions.reserve(previous.size());
    // At most a bid and an ask every QUOTE_EVERY snapshots: room for every id.
    maker.actionOf.assign(2 * static_cast<size_t>(stream.snapshots / QUOTE_EVERY + 1) + 16, -1);
    prepareOrder();
    long long steady = 0;
    const double seconds = bestSeconds(1, [&] {
        for (size_t t = 0; t < stream.tables.size(); ++t) {
            const long long before = g_allocations.load();
            engine->appendQuotationMsg(heap, stream.tables[t]);
            if (t > 0) steady += g_allocations.load() - before;
        }
    });
    engine->Uninitialize(heap);
    const long long steadyRows = stream.snapshots - std::min(stream.snapshots, ROWS_PER_TABLE);
    return {seconds, steadyRows > 0 ? static_cast<double>(steady) / steadyRows : 0.0, steady};
}

// ---- the bare feed -----------------------------------------------------------------------

double runBareFeed(Heap* heap, const Stream& stream, const std::vector<Action>& actions) {
    static int n = 0;
    // An engine of the same configuration makes the simulator; its fills go nowhere.
    SmartPointer<FutureBacktestEngine> owner(
        new FutureBacktestEngine(heap, "bench_bare" + std::to_string(++n), engineConfig(), reference()));
    ConstantSP handle = owner->createMatchEngineHelper(heap, "bench_bare_sim" + std::to_string(n), "commodity");
    auto* simulator = dynamic_cast<MatchingEnginePlugin::FuturesSnapshotEngine*>(
        MatchingEnginePlugin::SimulatorManager::findEngine(handle).get());
    struct Discard final : MatchingEnginePlugin::OrderEventSink {
        void onOrderEvent(const MatchingEnginePlugin::OrderEvent&) override {}
    };
    static Discard discard;
    simulator->setOrderEventSink(&discard);
    const double scale = simulator->priceScale();
    const NameTypeList& orderCols = futuresMatchingOrderCols();
    std::vector<ConstantSP> row;
    for (DATA_TYPE type : orderCols.types) row.push_back(Util::createVector(type, 1, 1));
    TableSP orderTable = Util::createTable(orderCols.names, row);
    row[0]->setString(0, SYMBOL);
    row[1]->setString(0, "CFFEX");
    row[5]->setDouble(0, 0);
    row[6]->setLong(0, 1);
    row[8]->setInt(0, 0);
    std::vector<ConstantSP> insertArgs{handle, orderTable, new Int(2)};
    std::vector<long long> matchingIds(actions.size(), 0);
    MatchingEnginePlugin::ExtraType::FuturesSnapshotInfo record{};
    auto scaled = [&](long long ticks) { return MatchingEnginePlugin::scalePrice(price(ticks), scale); };
    const std::string symbol = SYMBOL;
    size_t next = 0;
    const double seconds = bestSeconds(1, [&] {
        for (int i = 0; i < stream.snapshots; ++i) {
            const long long m = stream.mid[i];
            record.timestamp = timeOf(i);
            for (int lv = 0; lv < LEVELS; ++lv) {
                record.bidPrice[lv] = scaled(m - 1 - lv);
                record.bidQty[lv] = 50;
                record.offerPrice[lv] = scaled(m + 1 + lv);
                record.offerQty[lv] = 50;
            }
            record.bidDepth = record.offerDepth = LEVELS;
            record.totalBidQty = record.totalOfferQty = 50 * LEVELS;
            record.lastPrice = scaled(m);
            record.highPrice = scaled(m + 20);
            record.lowPrice = scaled(m - 20);
            record.upLimitPrice = scaled(m + 1000);
            record.downLimitPrice = scaled(m - 1000);
            simulator->insertMsg(symbol, record);
            for (; next < actions.size() && actions[next].snapshot == i; ++next) {
                const Action& a = actions[next];
                row[2]->setLong(0, timeOf(i));
                if (a.direction == 0) {
                    row[3]->setInt(0, 6);
                    row[9]->setLong(0, matchingIds[a.placedBy]);
                } else {
                    row[3]->setInt(0, 5);
                    row[4]->setDouble(0, price(a.ticks));
                    row[7]->setInt(0, a.direction);
                    row[9]->setLong(0, 0);
                }
                ConstantSP ids = simulatorPlugin().insertMsg(heap, insertArgs);
                if (a.direction != 0 && !ids.isNull() && ids->size() > 0) matchingIds[next] = ids->getLong(0);
            }
        }
    });
    std::vector<ConstantSP> stop{handle};
    simulatorPlugin().stopEngineOrSymbol(heap, stop);
    owner->Uninitialize(heap);
    return seconds;
}

}  // namespace

int main(int argc, char** argv) {
    const int n = argc > 1 ? std::atoi(argv[1]) : 1000000;
    SmartPointer<Session> session = KalveroLib::createSession();
    Heap* heap = session->getHeap();
    const Stream stream = makeStream(n);  // outside the clock
    writeStream(stream);
    if (std::getenv("KRV_BENCH_MAKER_ONLY")) {  // profiling aid: the market maker alone
        for (int r = 0; r < RUNS; ++r) std::printf("maker %.3f s\n", runEngine(heap, stream, true).seconds);
        return 0;
    }
    double engine = 1e100, empty = 1e100, bare = 1e100;
    double allocations = 0, emptyAllocations = 0;
    long long steady = 0, emptySteady = 0;
    for (int r = 0; r < RUNS; ++r) {
        EngineRun idle = runEngine(heap, stream, false);
        empty = std::min(empty, idle.seconds);
        emptyAllocations = idle.allocationsPerSnapshot;
        emptySteady = idle.steadyAllocations;
        EngineRun run = runEngine(heap, stream, true);
        engine = std::min(engine, run.seconds);
        allocations = run.allocationsPerSnapshot;
        steady = run.steadyAllocations;
        bare = std::min(bare, runBareFeed(heap, stream, maker.actions));
    }
    long long orders = 0, cancels = 0, steadyActions = 0;
    for (const Action& a : maker.actions) {
        (a.direction == 0 ? cancels : orders)++;
        if (a.snapshot >= ROWS_PER_TABLE) ++steadyActions;
    }
    const double perSnapshot = engine * 1e9 / n, barePerSnapshot = bare * 1e9 / n;
    std::printf("futures snapshots, market maker:  %8.1f ns/snapshot (%.3f s), %.4f allocations/snapshot\n",
                perSnapshot, engine, allocations);
    std::printf("futures snapshots, empty strategy: %7.1f ns/snapshot (%.3f s), %.4f allocations/snapshot\n",
                empty * 1e9 / n, empty, emptyAllocations);
    std::printf("bare feed (records and orders into the simulator): %.1f ns/snapshot (%.3f s)\n", barePerSnapshot,
                bare);
    std::printf("engine / bare feed: %.2f (target <= 2.5)\n", perSnapshot / barePerSnapshot);
    // What the orders add to the empty strategy's run, after the first table:
    // each order with its acceptance, fill and callbacks, and the cancels.
    std::printf("orders %lld, cancels %lld, fills %lld; allocations per order or cancel (after the first table): "
                "%.1f\n",
                orders, cancels, maker.fills,
                steadyActions > 0 ? static_cast<double>(steady - emptySteady) / steadyActions : 0.0);
    return 0;
}
