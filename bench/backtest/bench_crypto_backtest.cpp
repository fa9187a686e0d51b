// The cryptocurrency backtester on one perpetual contract: N snapshots
// (default 1,000,000; first argument) 100 ms apart, ten levels a side, tick
// 0.1, lot 0.001, a seeded random-walk mid, three funding entries a day, fed
// as DECIMAL128 snapshot tables of 100,000 rows (dataType 1). The strategy is
// a native onSnapshot: a bid of 0.01 at the best bid and an ask of 0.01 at
// the best ask, cancelled and placed again when its side's best price moves,
// a side left unquoted once the net position reaches +-1. Reports snapshots
// per second (best of three runs), the fills, heap allocations per snapshot
// after the first table, and the same run with an empty onSnapshot (the
// engine's own cost). The stream is also written once, outside the clock, to
// build-bench/data/ (or $KRV_BENCH_DATA) as two .npy files, which the peer
// benchmark (bench_crypto_peers.py) replays. A second argument, "empty" or
// "quoting", runs one strategy only.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "BacktestPlugin.h"
#include "bench_npy.h"
#include "bench_util.h"
#include "factory/KindFactory.h"
#include "krv/array_vector.h"
#include "krv/decimal.h"
#include "krv/kalvero_lib.h"
#include "krv/scalar.h"
#include "krv/session.h"
#include "krv/temporal.h"
#include "krv/util.h"
#include "manager/BacktestManagerImpl.h"
#include "support/allocation_counter.h"

using namespace krv;
using namespace krv::BacktestPlugin;

namespace {

constexpr int LEVELS = 10;
constexpr int ROWS_PER_TABLE = 100000;
constexpr long long STEP_MS = 100;
constexpr long long DAY_MS = 86400000LL;
constexpr int DAY0 = 19724;  // 2024.01.02
// Prices and quantities are raw int128 values at scale 8 throughout, so 1.0 is 100000000 and a
// tick of 0.1 is 10000000. Integer steps keep the walk and the price comparisons exact.
constexpr int128 ONE = 100000000;
constexpr int128 TICK = ONE / 10;    // 0.1
constexpr int128 QUOTE_QTY = ONE / 100;  // 0.01

// The tables go to the engine. The two price lists run over the whole stream, not per table, so
// the strategy can look up its best prices by snapshot number without unpacking the message.
struct Stream {
    std::vector<TableSP> tables;
    std::vector<int128> bestBid, bestAsk;  // per snapshot
};

// A DECIMAL128 column of scale 8 with n elements; decimals(0) gives an empty one to append to.
VectorSP decimals(INDEX n) { return Util::createVector(DT_DECIMAL128, n, n, true, 8); }

// The fixed seed gives the same walk for a given n, so the runs and the peer replay see the same
// market.
Stream makeStream(int n) {
    Stream s;
    std::mt19937_64 rng(42);
    std::uniform_int_distribution<int> step(-1, 1);
    int128 mid = 30000 * ONE;
    s.bestBid.reserve(n);
    s.bestAsk.reserve(n);
    for (int start = 0; start < n; start += ROWS_PER_TABLE) {
        // The last table takes what is left: n = 250,000 gives tables of 100,000, 100,000 and
        // 50,000 rows.
        const INDEX rows = std::min(ROWS_PER_TABLE, n - start);
        VectorSP sym = Util::createVector(DT_SYMBOL, rows), ct = Util::createVector(DT_INT, rows),
                 ts = Util::createVector(DT_TIMESTAMP, rows), day = Util::createVector(DT_DATE, rows);
        VectorSP last = decimals(rows), zero = decimals(rows), total = decimals(rows), hi = decimals(rows),
                 lo = decimals(rows);
        // Flat level values and their row ends, in the order bid price, bid quantity, offer price,
        // offer quantity. The values array and the table's column names below follow the same
        // order.
        VectorSP levels[4];
        VectorSP index[4];
        for (int k = 0; k < 4; ++k) {
            levels[k] = Util::createVector(DT_DECIMAL128, 0, rows * LEVELS, true, 8);
            index[k] = Util::createVector(DT_INT, 0, rows);
        }
        for (INDEX r = 0; r < rows; ++r) {
            // The row number counts from the start of the stream, so time runs on across table
            // borders.
            const long long time = DAY0 * DAY_MS + static_cast<long long>(start + r) * STEP_MS;
            mid += step(rng) * TICK;
            // Rounds half a tick below mid down to the tick grid. With mid at 30000.0, 29999.95
            // loses its remainder 0.05, giving a bid of 29999.9 and an ask of 30000.0, so the
            // spread is one tick.
            const int128 bid = mid - TICK / 2 - (mid - TICK / 2) % TICK, ask = bid + TICK;
            s.bestBid.push_back(bid);
            s.bestAsk.push_back(ask);
            sym->setString(r, "BTC-PERP");
            ct->setInt(r, 2);
            ts->setLong(r, time);
            // Whole days since the epoch. At 100 ms a step a day holds 864,000 snapshots, so the
            // default million runs into a second trading day.
            day->setInt(r, static_cast<int>(time / DAY_MS));
            int128 v = mid;
            last->setDecimal128(r, 1, 8, &v);
            int128 z = 0, t = 10 * ONE, h = ask + 10 * TICK, l = bid - 10 * TICK;
            zero->setDecimal128(r, 1, 8, &z);
            total->setDecimal128(r, 1, 8, &t);
            hi->setDecimal128(r, 1, 8, &h);
            lo->setDecimal128(r, 1, 8, &l);
            for (int lv = 0; lv < LEVELS; ++lv) {
                // Each level lies one tick further out with a quantity of 1: from a best bid of
                // 29999.9 and ask of 30000.0, level 2 holds 29999.7 and 30000.2.
                int128 values[4] = {bid - lv * TICK, ONE, ask + lv * TICK, ONE};
                for (int k = 0; k < 4; ++k) {
                    const INDEX at = levels[k]->size();
                    levels[k]->resize(at + 1);
                    levels[k]->setDecimal128(at, 1, 8, &values[k]);
                }
            }
            // The array vector's index holds cumulative ends, 10 after the first row and 20 after
            // the second. It uses r, not start + r, because each table has its own value vectors.
            int end = static_cast<int>((r + 1) * LEVELS);
            for (int k = 0; k < 4; ++k) index[k]->appendInt(&end, 1);
        }
        // One zero vector serves both limit prices and one total vector both total quantities, as
        // their values are equal.
        std::vector<ConstantSP> columns{sym, ct, ts, day, last, zero, zero, total, total};
        for (int k = 0; k < 4; ++k) columns.push_back(new FastArrayVector(index[k], levels[k]));
        columns.push_back(hi);
        columns.push_back(lo);
        s.tables.push_back(Util::createTable({"symbol", "contractType", "timestamp", "tradingDay", "lastPrice",
                                              "upLimitPrice", "downLimitPrice", "totalBidQty", "totalOfferQty",
                                              "bidPrice", "bidQty", "offerPrice", "offerQty", "highPrice",
                                              "lowPrice"},
                                             columns));
    }
    return s;
}

// Settlement times (ms) and rates of the funding entries, three a day.
struct Funding {
    long long time;
    double rate;
};

std::vector<Funding> fundingEntries(int n) {
    // The started day counts too: 1,000,000 snapshots last 100,000,000 ms, one whole day and a
    // part, so two days and six entries, at 0, 8 and 16 hours with rates +0.0001, -0.0001,
    // +0.0001.
    const int days = static_cast<int>(static_cast<long long>(n) * STEP_MS / DAY_MS) + 1;
    std::vector<Funding> out;
    for (int d = 0; d < days; ++d)
        for (int k = 0; k < 3; ++k)
            out.push_back({(DAY0 + d) * DAY_MS + k * 8 * 3600000LL, (k % 2 == 0 ? 1 : -1) * 1e-4});
    return out;
}

TableSP fundingTable(int n) {
    VectorSP sym = Util::createVector(DT_SYMBOL, 0), ts = Util::createVector(DT_TIMESTAMP, 0), rate = decimals(0);
    for (const Funding& entry : fundingEntries(n)) {
        std::string s = "BTC-PERP";
        sym->appendString(&s, 1);
        ts->appendLong(&entry.time, 1);
        // The cast truncates toward zero, so half a unit is first added away from zero. Without it
        // a product just under 10000 would become 9999.
        rate->append(new Decimal128(8, static_cast<int128>(entry.rate * 1e8 + (entry.rate < 0 ? -0.5 : 0.5))));
    }
    return Util::createTable({"symbol", "settlementTime", "lastFundingRate"}, {sym, ts, rate});
}

// Narrows to 64 bits first, so the raw value must fit a long long; a price of 30000 is 3e12 raw,
// far inside that range.
double toDouble(int128 raw) { return static_cast<double>(static_cast<long long>(raw)) / 1e8; }

// Writes the snapshots (timestamp in ms, then the ten levels of bid and
// offer prices and quantities) and the funding entries, unless a previous
// run already did.
void writeStream(const Stream& s, int n) {
    const std::filesystem::path dir = benchDataDir();
    // The row count is part of the name, so streams of different lengths lie side by side. After a
    // change to makeStream, delete the old files, or the peers go on replaying the former stream.
    const std::string base = (dir / ("crypto_perp_" + std::to_string(n))).string();
    if (!std::filesystem::exists(base + ".npy")) {
        // A record is 8 bytes of time and 40 doubles, 328 bytes. The type text spells out ten
        // levels, so it must change together with LEVELS.
        const bool ok = writeNpy(
            base + ".npy",
            "[('timestamp', '<i8'), ('bidPrice', '<f8', (10,)), ('bidQty', '<f8', (10,)), "
            "('offerPrice', '<f8', (10,)), ('offerQty', '<f8', (10,))]",
            static_cast<size_t>(n), 8 + 4 * LEVELS * 8, [&](size_t i, char* out) {
                const long long time = DAY0 * DAY_MS + static_cast<long long>(i) * STEP_MS;
                // Four blocks of ten values, one per field in the order of the type text: offer
                // prices, for example, start at index 20.
                double values[4 * LEVELS];
                for (int lv = 0; lv < LEVELS; ++lv) {
                    values[lv] = toDouble(s.bestBid[i] - lv * TICK);
                    values[LEVELS + lv] = toDouble(ONE);
                    values[2 * LEVELS + lv] = toDouble(s.bestAsk[i] + lv * TICK);
                    values[3 * LEVELS + lv] = toDouble(ONE);
                }
                std::memcpy(out, &time, 8);
                std::memcpy(out + 8, values, sizeof(values));
            });
        // A failed write is only reported, since the timed runs use the tables in memory.
        if (!ok) std::fprintf(stderr, "could not write %s.npy\n", base.c_str());
    }
    if (!std::filesystem::exists(base + "_funding.npy")) {
        const std::vector<Funding> entries = fundingEntries(n);
        writeNpy(base + "_funding.npy", "[('settlementTime', '<i8'), ('lastFundingRate', '<f8')]", entries.size(),
                 16, [&](size_t i, char* out) {
                     std::memcpy(out, &entries[i].time, 8);
                     std::memcpy(out + 8, &entries[i].rate, 8);
                 });
    }
}

TableSP securityTable() {
    // Wraps one raw value as a one-row column. In the table below 50000 therefore means a taker
    // rate of 0.0005, 20000 a maker rate of 0.0002 and ONE / 1000 a trade unit of 0.001.
    auto dec = [](int128 raw) {
        VectorSP v = decimals(0);
        v->append(new Decimal128(8, raw));
        return v;
    };
    VectorSP sym = Util::createVector(DT_SYMBOL, 0), ct = Util::createVector(DT_INT, 0),
             mode = Util::createVector(DT_INT, 0);
    std::string s = "BTC-PERP";
    int two = 2;
    sym->appendString(&s, 1);
    ct->appendInt(&two, 1);
    mode->appendInt(&two, 1);
    return Util::createTable({"symbol", "contractType", "contractSize", "marginRatio", "tradeUnit", "takerRate",
                              "makerRate", "deliveryCommissionMode"},
                             {sym, ct, dec(ONE), dec(ONE / 10), dec(ONE / 1000), dec(50000), dec(20000), mode});
}

// ---- the native strategy ---------------------------------------------------------------

// The strategy's own messages are built once and refilled for each call:
// the backtester reads an order, a cancel and a report's fields while it is
// called and keeps none of them.
struct Quoter {
    // Not owned: the stream must outlive the run.
    const Stream* stream = nullptr;
    ConstantSP engine;
    Heap* heap = nullptr;
    bool quote = true;
    size_t next = 0;  // snapshot index of the next onSnapshot call
    // 0 means the side has no order, -1 that its order is being submitted and has no known id yet;
    // another value is the id of the working order.
    long long bidId = 0, askId = 0;
    int128 bidPrice = 0, askPrice = 0;
    // Signed position at scale 8, changed by onTrade alone.
    int128 net = 0;
    long long fills = 0;
    ConstantSP price, direction;       // fields of `order`
    std::vector<ConstantSP> submitArgs;  // engine, order, label, 0, "futures"
    VectorSP cancelIds;
    std::vector<ConstantSP> cancelArgs;  // engine, symbol, ids, label, "futures"
};
// The callbacks are plain functions that receive only a heap and arguments, so their state has to
// be global. runOnce resets it before each run.
Quoter q;

// Keys of the order and trade reports.
struct Keys {
    ConstantSP orderId = new String("orderId"), status = new String("status"),
               direction = new String("direction"), tradeQty = new String("tradeQty");
};
const Keys& keys() {
    static const Keys k;
    return k;
}

// Needs q.engine to be set already, since both argument lists take it here.
void prepareMessages() {
    q.price = new Decimal128(8, 0);
    q.direction = new Int(1);
    // The order is positional with twelve fields. Only the price at index 4 and the direction at
    // index 8 change between orders, through q.price and q.direction.
    VectorSP order = Util::createVector(DT_ANY, 0, 12);
    for (ConstantSP v : {ConstantSP(new String("BTC-PERP")), ConstantSP(new String("")), ConstantSP(new Long(0)),
                         ConstantSP(new Int(5)), q.price, ConstantSP(new Decimal128(8, 0)),
                         ConstantSP(new Decimal128(8, 0)), ConstantSP(new Decimal128(8, QUOTE_QTY)), q.direction,
                         ConstantSP(new Decimal128(8, 0)), ConstantSP(new Int(0)), ConstantSP(new Long(0))})
        order->append(v);
    q.submitArgs = {q.engine, order, new String(""), new Int(0), new String("futures")};
    q.cancelIds = Util::createVector(DT_LONG, 1);
    q.cancelArgs = {q.engine, new String(""), q.cancelIds, new String(""), new String("futures")};
}

// The callbacks' result: one VOID, kept, as a native function that returns
// nothing would otherwise have the engine make a new one for every call.
const ConstantSP& nothing() {
    static const ConstantSP v = new Void();
    return v;
}

ConstantSP none(Heap*, std::vector<ConstantSP>&) { return nothing(); }

long long place(int128 price, int direction) {
    q.price->setDecimalRaw(price);
    q.direction->setInt(direction);
    ConstantSP ids = BacktestManagerImpl::getInstance().submitOrder(q.heap, q.submitArgs);
    // An empty answer becomes 0, which onSnapshot stores as no order, so the side is tried again
    // at the next snapshot.
    return ids->size() > 0 ? ids->getLong(0) : 0;
}

void cancel(long long id) {
    q.cancelIds->setLong(0, id);
    BacktestManagerImpl::getInstance().cancelOrder(q.heap, q.cancelArgs);
}

ConstantSP onSnapshot(Heap*, std::vector<ConstantSP>&) {
    // Counts the call even when nothing is quoted. The price lookup relies on one call per
    // snapshot in stream order; a skipped or doubled call would shift the prices that follow.
    const size_t i = q.next++;
    if (!q.quote) return nothing();
    const int128 bid = q.stream->bestBid[i], ask = q.stream->bestAsk[i];
    // Cancelling comes before placing. The id is not cleared here but by onOrder, so a side whose
    // cancel is reported during this call is quoted again at the new price below.
    if (q.bidId != 0 && q.bidPrice != bid) cancel(q.bidId);
    if (q.askId != 0 && q.askPrice != ask) cancel(q.askId);
    // At a net of 0.99 a bid still goes out; once its fill brings the net to 1.00, no new bid is
    // placed until a sale lowers it.
    if (q.bidId == 0 && q.net < ONE) {
        q.bidPrice = bid;
        // Marks the side as pending, because onOrder may run inside place, before the id is known
        // here.
        q.bidId = -1;
        const long long id = place(bid, 1);
        // If onOrder has already ended the order during place, bidId is 0 by now. Storing the id
        // regardless would leave the side blocked by a finished order.
        if (q.bidId == -1) q.bidId = id;
    }
    if (q.askId == 0 && q.net > -ONE) {
        q.askPrice = ask;
        q.askId = -1;
        const long long id = place(ask, 2);
        if (q.askId == -1) q.askId = id;
    }
    return nothing();
}

ConstantSP onOrder(Heap*, std::vector<ConstantSP>& args) {
    const Keys& k = keys();
    DictionarySP d = args[1]->get(0).staticCast<Dictionary>();
    const int status = d->getMember(k.status)->getInt();
    // These statuses free the order's side; any other leaves the order in place.
    if (status == 1 || status == 2 || status == -1) {
        const long long id = d->getMember(k.orderId)->getLong();
        // Matches by id, or by direction while the id is still pending. The direction test keeps
        // an ask's report from freeing a pending bid, and a report on an order no longer held
        // changes nothing.
        if (id == q.bidId || (q.bidId == -1 && d->getMember(k.direction)->getInt() == 1)) q.bidId = 0;
        if (id == q.askId || (q.askId == -1 && d->getMember(k.direction)->getInt() == 2)) q.askId = 0;
    }
    return nothing();
}

ConstantSP onTrade(Heap*, std::vector<ConstantSP>& args) {
    const Keys& k = keys();
    DictionarySP d = args[1]->get(0).staticCast<Dictionary>();
    // Read at scale 8, the raw unit of net: a buy of 0.01 adds 1000000.
    const int128 qty = d->getMember(k.tradeQty)->getDecimal128(8);
    q.net += d->getMember(k.direction)->getInt() == 1 ? qty : -qty;
    ++q.fills;
    return nothing();
}

// The same count serves as minimum and maximum, so the function takes exactly params arguments.
FunctionDefSP native(const char* name, SystemFunctionEntry entry, int params) {
    return new SystemFunction(0, name, entry, params, params, false);
}

struct Result {
    double seconds;
    double allocationsPerSnapshot;
};

Result runOnce(Heap* heap, const Stream& stream, int n, bool quote) {
    BacktestManagerImpl& manager = BacktestManagerImpl::getInstance();
    DictionarySP cfg = Util::createDictionary(DT_STRING, nullptr, DT_ANY, nullptr);
    DictionarySP cash = Util::createDictionary(DT_STRING, nullptr, DT_ANY, nullptr);
    for (const char* a : {"spot", "futures", "option"}) cash->set(new String(a), new Double(1e9));
    cfg->set(new String("startDate"), new Date(DAY0));
    cfg->set(new String("endDate"), new Date(DAY0 + 365));
    cfg->set(new String("dataType"), new Int(1));
    cfg->set(new String("strategyGroup"), new String("cryptocurrency"));
    cfg->set(new String("cash"), cash);
    cfg->set(new String("fundingRate"), fundingTable(n));
    // The callbacks are told apart by position, so an unused one keeps its place as an empty
    // ConstantSP.
    std::vector<ConstantSP> args{new String("bench_crypto"), cfg, securityTable(),
                                 native("initialize", none, 1), native("beforeTrading", none, 1), ConstantSP(),
                                 native("onSnapshot", onSnapshot, 3), native("onOrder", onOrder, 2),
                                 native("onTrade", onTrade, 2), ConstantSP(), native("finalize", none, 1)};
    // The order matters: the reset drops the last run's ids, position and snapshot count before a
    // new engine exists, and prepareMessages follows once the engine is known.
    q = Quoter();
    q.stream = &stream;
    q.heap = heap;
    q.quote = quote;
    q.engine = manager.createAndInitBacktestEngine(heap, args);
    prepareMessages();
    long long steadyAllocations = 0;
    // Runs the feed once only, since a second pass would carry q.next beyond the end of the price
    // lists.
    const double seconds = bestSeconds(1, [&] {
        for (size_t t = 0; t < stream.tables.size(); ++t) {
            // Built before the counter is read, so this vector's own allocation is not charged to
            // the engine.
            std::vector<ConstantSP> append{q.engine, stream.tables[t]};
            const long long before = g_allocations.load();
            manager.appendQuotationMsg(heap, append);
            if (t > 0) steadyAllocations += g_allocations.load() - before;
        }
    });
    std::vector<ConstantSP> end{q.engine};
    manager.appendEndMarker(heap, end);
    manager.destroyBacktestEngine(heap, end);
    // Rows after the first table: 900,000 of the default million. A stream of one table has none,
    // and the figure is then 0 instead of a division by zero.
    const long long steadyRows = n - std::min(n, ROWS_PER_TABLE);
    return {seconds, steadyRows > 0 ? static_cast<double>(steadyAllocations) / steadyRows : 0.0};
}

}  // namespace

int main(int argc, char** argv) {
    const int n = argc > 1 ? std::atoi(argv[1]) : 1000000;
    // A second argument, "empty" or "quoting", runs that strategy only.
    const std::string only = argc > 2 ? argv[2] : "";
    BacktestManagerImpl::getInstance();
    registerBacktestEngineKinds();
    SmartPointer<Session> session = KalveroLib::createSession();
    Heap* heap = session->getHeap();
    Stream stream = makeStream(n);  // outside the clock
    writeStream(stream, n);
    for (bool quote : {false, true}) {
        if (!only.empty() && only != (quote ? "quoting" : "empty")) continue;
        double best = 1e100, allocations = 0;
        long long fills = 0;
        for (int r = 0; r < 3; ++r) {
            Result result = runOnce(heap, stream, n, quote);
            best = std::min(best, result.seconds);
            // Only the time is the best of the runs; allocations and fills are those of the last
            // one. The fills must be read before the next runOnce resets q.
            allocations = result.allocationsPerSnapshot;
            fills = q.fills;
        }
        std::printf("%-20s %9.0f snapshots/s  %8.4f allocations/snapshot  (%d snapshots, %.3f s, %lld fills)\n",
                    quote ? "quoting onSnapshot" : "empty onSnapshot", n / best, allocations, n, best, fills);
    }
    return 0;
}
