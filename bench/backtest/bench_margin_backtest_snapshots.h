// The snapshot runs of the credit engine benchmark: the stream, the credit
// and stock engine runs with their strategies, and the bare feed.
#pragma once

#include "bench_margin_backtest_support.h"

namespace marginbench {

// ---- (2) snapshots ----

constexpr int SNAP_SYMBOLS = 100;
constexpr int SNAPSHOTS = 4800;
constexpr int LEVELS = 10;
constexpr int FRIDAY = 19727;  // 2024.01.05
constexpr int MONDAY = 19730;
constexpr int STEPS_PER_APPEND = 100;

struct SnapshotStream {
    std::vector<std::string> names;
    std::vector<int> days{FRIDAY, MONDAY};
    std::vector<std::vector<long long>> mids;  // [step][symbol], price x 1000
    std::vector<TableSP> appends[2];           // per day
    long long rows = 0;

    long long timeOf(int step) const {
        return days[step / SNAPSHOTS] * DAY_MS + 34200000LL + (step % SNAPSHOTS) * 3000LL;
    }

    SnapshotStream() {
        for (int s = 0; s < SNAP_SYMBOLS; ++s) names.push_back(std::to_string(600100 + s) + ".XSHG");
        std::mt19937_64 rng(29);
        std::vector<long long> mid(SNAP_SYMBOLS);
        for (int s = 0; s < SNAP_SYMBOLS; ++s) mid[s] = 10000 + s * 100;
        const int steps = SNAPSHOTS * 2;
        mids.resize(steps);
        for (int g = 0; g < steps; ++g) {
            for (int s = 0; s < SNAP_SYMBOLS; ++s)
                mid[s] = std::max(2000LL, mid[s] + (static_cast<long long>(rng() % 3) - 1) * 10);
            mids[g] = mid;
        }
        const NameTypeList& cols = stockSnapshotBufferCols();
        for (int g0 = 0; g0 < steps; g0 += STEPS_PER_APPEND) {
            const int n = STEPS_PER_APPEND * SNAP_SYMBOLS;
            std::vector<std::string> sym, src;
            std::vector<long long> t, totals, bq, oq;
            std::vector<double> last, up, down, bp, op;
            std::vector<int> ends;
            for (int g = g0; g < g0 + STEPS_PER_APPEND; ++g)
                for (int s = 0; s < SNAP_SYMBOLS; ++s) {
                    const long long m = mids[g][s];
                    sym.push_back(names[s]);
                    src.push_back("XSHG");
                    t.push_back(timeOf(g));
                    last.push_back(m / 1000.0);
                    up.push_back(m * 1.1 / 1000.0);
                    down.push_back(m * 0.9 / 1000.0);
                    totals.push_back(100000);
                    for (int l = 0; l < LEVELS; ++l) {
                        bp.push_back((m - 10 * (l + 1)) / 1000.0);
                        op.push_back((m + 10 * (l + 1)) / 1000.0);
                        bq.push_back(1000 * (1 + static_cast<long long>(rng() % 10)));
                        oq.push_back(1000 * (1 + static_cast<long long>(rng() % 10)));
                    }
                    ends.push_back(static_cast<int>(bp.size()));
                }
            auto arrays = [&](const VectorSP& values) {
                return ConstantSP(new FastArrayVector(krvtest::ints(ends), values));
            };
            TableSP table = Util::createTable(
                cols.names, {krvtest::strings(sym), krvtest::strings(src), krvtest::longs(t, DT_TIMESTAMP),
                             krvtest::doubles(last), krvtest::doubles(up), krvtest::doubles(down),
                             krvtest::longs(totals), krvtest::longs(totals), arrays(krvtest::doubles(bp)),
                             arrays(krvtest::longs(bq)), arrays(krvtest::doubles(op)), arrays(krvtest::longs(oq))});
            appends[g0 / SNAPSHOTS].push_back(table);
            rows += n;
        }
    }
};

// TableMessages: no orders, messages as one table (no per-row message).
enum class Mix { None, BuySell, Full, TableMessages };

// What one run measured; allocations are the Monday's.
struct SnapshotRun {
    double seconds = 0;
    long long orders = 0, fills = 0, steps = 0;
    long long mondayAllocations = 0, mondayOrderAllocations = 0, mondayOrders = 0, mondayFills = 0;
};

long long filledRows(const ConstantSP& details) {
    TableSP table = details.staticCast<Table>();
    ConstantSP qty = table->getColumn("tradeQty");
    long long fills = 0;
    for (INDEX i = 0; i < table->rows(); ++i) fills += qty->getLong(i) > 0;
    return fills;
}

// The credit engine's strategy: picks the orders of step `g` from holdings.
struct CreditStrategy {
    Mix mix;
    MarginTradingEngine* engine = nullptr;
    std::vector<int> cycle = std::vector<int>(SNAP_SYMBOLS, 0);

    bool allowed(int direction, const std::string& symbol) {
        switch (direction) {
            case 2: {
                CollateralPosition& p = engine->getCollateralPos(symbol);
                return p.positionQty() - p.unfinishedCloseQty() >= 100;
            }
            case 6: return engine->getMarginBuyPos(symbol).getClosableTotalQty() >= 100;
            case 8: return engine->getSecuLendingPos(symbol).getClosableTotalQty() >= 100;
            default: return true;
        }
    }

    void ordersOf(const SnapshotStream& stream, int g, std::vector<Order>& out) {
        static const int full[] = {1, 3, 2, 6, 4, 8};
        static const int buySell[] = {1, 2};
        const int k = g % SNAPSHOTS;
        for (int s = 0; s < SNAP_SYMBOLS; ++s) {
            const std::string& symbol = stream.names[s];
            const long long m = stream.mids[g][s];
            if ((k + s) % 20 == 0) {
                const int* directions = mix == Mix::Full ? full : buySell;
                const int count = mix == Mix::Full ? 6 : 2;
                for (int tries = 0; tries < count; ++tries) {
                    const int d = directions[cycle[s]++ % count];
                    if (!allowed(d, symbol)) continue;
                    const bool buy = d == 1 || d == 3 || d == 8;
                    const double price = d == 4 ? m / 1000.0 : (buy ? m + 10 : m - 10) / 1000.0;
                    out.push_back({s, price, 100, d});
                    break;
                }
            }
            if (mix != Mix::Full) continue;
            if (k == 2400 + s && engine->getMarginBuyPos(symbol).debt() > 1000) out.push_back({s, 1000, 0, 5});
            if (k == 2410 + s && engine->getSecuLendingPos(symbol).getClosableTotalQty() >= 100 && allowed(2, symbol))
                out.push_back({s, m / 1000.0, 100, 7});
        }
    }
};

// Runs the stream through a credit or stock engine. A credit run records its
// orders per step; a stock run replays `recorded` as buys (1) and sells (3).
SnapshotRun snapshotEngineRun(Heap* heap, const SnapshotStream& stream, bool credit, Mix mix,
                              std::vector<std::vector<Order>>& recorded, const std::string& name) {
    SnapshotRun run;
    ConstantSP handle;
    CreditStrategy strategy{mix};
    std::vector<Order> orders;
    OrderSubmitter submitter;
    bool monday = false;
    const auto onSnapshot = [&](Heap* h, std::vector<ConstantSP>&) {
        const int g = static_cast<int>(run.steps++);
        if (mix == Mix::None || mix == Mix::TableMessages) return;
        orders.clear();
        if (credit) {
            strategy.ordersOf(stream, g, orders);
            recorded[g] = orders;
        } else {
            for (const Order& o : recorded[g]) {
                if (o.direction == 5 || o.direction == 7) continue;
                const bool buy = o.direction == 1 || o.direction == 3 || o.direction == 8;
                orders.push_back({o.symbol, o.price, o.qty, buy ? 1 : 3});
            }
        }
        const long long inside = submitter.submit(h, handle, stream.names, orders, stream.timeOf(g));
        run.orders += static_cast<long long>(orders.size());
        if (monday) {
            run.mondayOrderAllocations += inside;
            run.mondayOrders += static_cast<long long>(orders.size());
        }
    };
    DictionarySP config = engineConfig(credit, 1, 1, FRIDAY, MONDAY);
    if (mix == Mix::TableMessages) config->set(new String("msgAsTable"), new Bool(true));
    std::vector<ConstantSP> args{new String(name), config,
                                 credit ? ConstantSP(referenceTable(stream.names, FRIDAY, MONDAY)) : ConstantSP(),
                                 new Native("initialize", 1), new Native("beforeTrading", 1), ConstantSP(),
                                 new Native("onSnapshot", 3, onSnapshot), new Native("onOrder", 2),
                                 new Native("onTrade", 2), new Native("afterTrading", 1), new Native("finalize", 1)};
    handle = manager().createAndInitBacktestEngine(heap, args);
    {
        LockedEngine locked(manager(), handle);
        strategy.engine = dynamic_cast<MarginTradingEngine*>(locked.engine.get());
    }
    const auto appendAll = [&](const std::vector<TableSP>& tables) {
        for (const TableSP& table : tables) {
            std::vector<ConstantSP> append{handle, table};
            manager().appendQuotationMsg(heap, append);
        }
    };
    Clock::time_point start = Clock::now();
    appendAll(stream.appends[0]);
    const double friday = seconds(start);
    long long fridayFills = 0;
    {
        LockedEngine locked(manager(), handle);
        fridayFills = filledRows(locked.engine->getTradeDetails());
    }
    monday = true;
    const long long before = g_allocations.load();
    start = Clock::now();
    appendAll(stream.appends[1]);
    run.seconds = friday + seconds(start);
    run.mondayAllocations = g_allocations.load() - before;
    {
        LockedEngine locked(manager(), handle);
        run.fills = filledRows(locked.engine->getTradeDetails());
    }
    run.mondayFills = run.fills - fridayFills;
    std::vector<ConstantSP> drop{handle};
    manager().destroyBacktestEngine(heap, drop);
    return run;
}

// The bare feed: the same records into a simulator snapshot engine's handlers
// and the recorded orders inserted after their step, no backtest.
double bareFeedRun(Heap* heap, const SnapshotStream& stream, const std::vector<TableSP>& orderTables) {
    using namespace krv::MatchingEnginePlugin;
    TableSP details;
    const NameTypeList& quoteCols = stockSnapshotBufferCols();
    DictionarySP quoteMap = benchsim::stringDict({});
    for (const std::string& column : quoteCols.names) quoteMap->set(new String(column), new String(column));
    ConstantSP engine = benchsim::createEngine(
        "bareFeed", "XSHG", {{"dataType", 1}, {"matchingMode", 1}},
        Util::createTable(quoteCols.names, quoteCols.types, 0, 1),
        quoteMap, Util::createTable({"sym", "time", "type", "price", "qty", "dir", "id"},
                                    {DT_SYMBOL, DT_TIMESTAMP, DT_INT, DT_DOUBLE, DT_LONG, DT_INT, DT_LONG}, 0, 1),
        benchsim::stringDict({{"symbol", "sym"}, {"timestamp", "time"}, {"orderType", "type"}, {"price", "price"},
                              {"qty", "qty"}, {"direction", "dir"}, {"orderId", "id"}}),
        details);
    auto* snapshots = dynamic_cast<StockSnapshotEngine*>(engine.get());
    ExtraType::HqSnapshotInfo record;
    std::vector<ConstantSP> insert{engine, ConstantSP(), new Int(2)};
    char* symbolBuffer[1024];
    long long timeBuffer[1024], totalBuffer[1024], totalOfferBuffer[1024];
    double lastBuffer[1024], upBuffer[1024], downBuffer[1024];
    std::vector<double> bidPrices, offerPrices;
    std::vector<long long> bidQtys, offerQtys;
    Clock::time_point start = Clock::now();
    int g = 0;
    for (const std::vector<TableSP>& day : stream.appends)
        for (const TableSP& table : day) {
            const auto column = [&](int c) { return static_cast<const Vector*>(table->getColumn(c).get()); };
            const auto values = [&](int c) {
                return static_cast<FastArrayVector*>(table->getColumn(c).get())->getValueVector();
            };
            const int rows = static_cast<int>(table->rows());
            VectorSP bp = values(8), bq = values(9), op = values(10), oq = values(11);
            for (int first = 0; first < rows; first += 1024) {
                const int n = std::min(1024, rows - first);
                char** symbols = column(0)->getStringConst(first, n, symbolBuffer);
                const long long* times = column(2)->getLongConst(first, n, timeBuffer);
                const double* last = column(3)->getDoubleConst(first, n, lastBuffer);
                const double* up = column(4)->getDoubleConst(first, n, upBuffer);
                const double* down = column(5)->getDoubleConst(first, n, downBuffer);
                const long long* totalBid = column(6)->getLongConst(first, n, totalBuffer);
                const long long* totalOffer = column(7)->getLongConst(first, n, totalOfferBuffer);
                bidPrices.resize(n * LEVELS), offerPrices.resize(n * LEVELS);
                bidQtys.resize(n * LEVELS), offerQtys.resize(n * LEVELS);
                const double* bids = bp->getDoubleConst(first * LEVELS, n * LEVELS, bidPrices.data());
                const double* offers = op->getDoubleConst(first * LEVELS, n * LEVELS, offerPrices.data());
                const long long* bidQ = bq->getLongConst(first * LEVELS, n * LEVELS, bidQtys.data());
                const long long* offerQ = oq->getLongConst(first * LEVELS, n * LEVELS, offerQtys.data());
                for (int i = 0; i < n; ++i) {
                    record.timestamp = times[i];
                    record.totalBidQty = totalBid[i];
                    record.totalOfferQty = totalOffer[i];
                    record.lastPrice = toPriceX1000(last[i]);
                    record.upLimitPrice = toPriceX1000(up[i]);
                    record.downLimitPrice = toPriceX1000(down[i]);
                    const std::string symbol(symbols[i]);
                    ExtraType::fillSnapshotLevels(record, symbol, bids + i * LEVELS, bidQ + i * LEVELS, LEVELS,
                                                  offers + i * LEVELS, offerQ + i * LEVELS, LEVELS);
                    snapshots->deliverQuoteTo(symbol, record, record.timestamp);
                    // A step is complete with its last symbol: its orders follow.
                    if ((first + i + 1) % SNAP_SYMBOLS == 0) {
                        if (!orderTables[g].isNull()) {
                            insert[1] = orderTables[g];
                            MatchingEngineSimulatorPlugin::getInstance().insertMsg(heap, insert);
                        }
                        ++g;
                    }
                }
            }
        }
    return seconds(start);
}

std::vector<TableSP> bareOrderTables(const SnapshotStream& stream, const std::vector<std::vector<Order>>& recorded) {
    std::vector<TableSP> tables(recorded.size());
    for (size_t g = 0; g < recorded.size(); ++g) {
        std::vector<std::string> symbols;
        std::vector<long long> times, qtys, ids;
        std::vector<int> types, directions;
        std::vector<double> prices;
        for (const Order& o : recorded[g]) {
            if (o.direction == 5 || o.direction == 7) continue;
            symbols.push_back(stream.names[o.symbol]);
            times.push_back(stream.timeOf(static_cast<int>(g)));
            types.push_back(5);
            prices.push_back(o.price);
            qtys.push_back(o.qty);
            directions.push_back(o.direction == 1 || o.direction == 3 || o.direction == 8 ? 1 : 2);
            ids.push_back(0);
        }
        if (symbols.empty()) continue;
        VectorSP sym = Util::createVector(DT_SYMBOL, 0, static_cast<INDEX>(symbols.size()));
        sym->appendString(symbols.data(), static_cast<INDEX>(symbols.size()));
        tables[g] = Util::createTable({"sym", "time", "type", "price", "qty", "dir", "id"},
                                      {sym, krvtest::longs(times, DT_TIMESTAMP), krvtest::ints(types),
                                       krvtest::doubles(prices), krvtest::longs(qtys), krvtest::ints(directions),
                                       krvtest::longs(ids)});
    }
    return tables;
}

// Times from the fastest run, allocations from the run with the fewest: the
// first engine of a process also fills the spare pools its thread keeps for
// later engines.
void keepBest(SnapshotRun& best, const SnapshotRun& run) {
    if (best.seconds == 0) {
        best = run;
        return;
    }
    const SnapshotRun previous = best;
    if (run.seconds < best.seconds) best = run;
    const SnapshotRun& fewer = run.mondayAllocations < previous.mondayAllocations ? run : previous;
    best.mondayAllocations = fewer.mondayAllocations;
    best.mondayOrderAllocations = fewer.mondayOrderAllocations;
    best.mondayOrders = fewer.mondayOrders;
    best.mondayFills = fewer.mondayFills;
}

void printRun(const char* label, const SnapshotRun& r, double rows) {
    const double perSnapshot = r.mondayAllocations - r.mondayOrderAllocations;
    std::printf("%-26s %6.3f s, %7.0f k rows/s, %6.0f orders/s, %6.0f fills/s; Monday allocations: %.4f per snapshot "
                "(all but the order calls), %.1f per order, %lld orders, %lld fills\n",
                label, r.seconds, rows / r.seconds / 1e3, r.orders / r.seconds, r.fills / r.seconds,
                perSnapshot / (rows / 2), r.mondayOrders ? double(r.mondayOrderAllocations) / r.mondayOrders : 0.0,
                r.orders, r.fills);
}

void benchSnapshots(Heap* heap) {
    SnapshotStream stream;
    const double rows = static_cast<double>(stream.rows);
    std::printf("snapshots: %lld rows (%d symbols x %d a day x 2 days, %d levels), matchingMode 1\n", stream.rows,
                SNAP_SYMBOLS, SNAPSHOTS, LEVELS);
    std::vector<std::vector<Order>> recorded[4];
    for (auto& r : recorded) r.resize(SNAPSHOTS * 2);
    SnapshotRun credit[4], stock[4];
    double bare = 0;
    std::vector<TableSP> bareOrders;
    for (int attempt = 0; attempt < RUNS; ++attempt) {
        for (Mix mix : {Mix::None, Mix::BuySell, Mix::Full, Mix::TableMessages}) {
            const int m = static_cast<int>(mix);
            keepBest(credit[m], snapshotEngineRun(heap, stream, true, mix, recorded[m], "creditSnap"));
            keepBest(stock[m], snapshotEngineRun(heap, stream, false, mix, recorded[m], "stockSnap"));
        }
        if (bareOrders.empty()) bareOrders = bareOrderTables(stream, recorded[2]);
        const double b = bareFeedRun(heap, stream, bareOrders);
        bare = attempt == 0 ? b : std::min(bare, b);
    }
    const char* names[] = {"no orders", "directions 1, 2", "full mix", "no orders, messages as one table (msgAsTable)"};
    for (int m = 0; m < 4; ++m) {
        std::printf("-- %s\n", names[m]);
        printRun("  credit engine", credit[m], rows);
        printRun("  stock engine (same rows)", stock[m], rows);
        std::printf("  credit / stock rows per second: %.2fx\n", stock[m].seconds / credit[m].seconds);
        const auto perFill = [&](const SnapshotRun* runs) {
            return (runs[m].mondayAllocations - runs[m].mondayOrderAllocations - runs[0].mondayAllocations) /
                   static_cast<double>(runs[m].mondayFills);
        };
        if (credit[m].mondayFills > 0 && stock[m].mondayFills > 0)
            std::printf("  allocations per Monday fill beyond the no-order run (with the trade dictionary of each "
                        "onTrade call): credit %.1f, stock %.1f\n",
                        perFill(credit), perFill(stock));
    }
    std::printf("bare feed (records into the handlers, full-mix orders inserted): %.3f s, %.0f ns per snapshot; "
                "credit full mix %.0f ns per snapshot, %.2fx the bare feed\n",
                bare, bare * 1e9 / rows, credit[2].seconds * 1e9 / rows, credit[2].seconds / bare);
}

}  // namespace marginbench
