// The securities credit engine against the stock engine and the bare feed,
// each measured in the same run on the same rows (best of three):
// (1) the account valuation behind every order check with 20, 200 and 2,000
//     margin-buy positions of 20 daily batches (ns per batch);
// (2) snapshots: 100 symbols x 4,800 snapshots a day of 10 levels a side, a
//     Friday and the Monday after, matchingMode 1; at every 20th snapshot of
//     a symbol one limit order at the opposite best price (a lending sale at
//     the last price), directions 1 and 2 only, or cycling 1, 3, 2, 6, 4, 8
//     as holdings allow with one 5 and one 7 per symbol and day. Baselines:
//     the stock engine on the same rows with the same orders as buys and
//     sells, and the bare feed (the same records into a simulator snapshot
//     engine's handlers, the same orders inserted, no backtest). Rows, orders
//     and fills per second; heap allocations on the Monday per snapshot, per
//     order (inside the order call) and per fill (the rest, over the fills,
//     which includes the trade dictionary each onTrade call gets);
// (3) day bars: a 5/20 moving-average crossover over 1,000 symbols x 250 day
//     bars, matchingMode 3, as collateral (1, 2) and margin (3, 6) trades,
//     against the stock engine on the same bars and signals; allocations per
//     bar once the windows are full.
// The native strategies read prices from the generator's arrays, so the
// figures are the engines' own.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "BacktestManagerImpl.h"
#include "Margin/CreditAccount.h"
#include "Margin/MarginTradingEngine.h"
#include "Schema.h"
#include "Stock/StockSnapshotEngine.h"
#include "bench_util.h"
#include "krv/array_vector.h"
#include "krv/function_def.h"
#include "krv/kalvero_lib.h"
#include "krv/scalar.h"
#include "krv/session.h"
#include "krv/temporal.h"
#include "krv/util.h"
#include "simulator/bench_engine_support.h"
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

using Clock = std::chrono::steady_clock;
constexpr long long DAY_MS = 86400000LL;
constexpr int RUNS = 3;

double seconds(Clock::time_point from) { return std::chrono::duration<double>(Clock::now() - from).count(); }

DictionarySP newDict(DATA_TYPE key) { return Util::createDictionary(key, nullptr, DT_ANY, nullptr); }

// ---- (1) valuation ----

void benchValuation(int positions) {
    constexpr int DAY = 19723;
    DictionarySP refs = newDict(DT_STRING);
    std::vector<std::string> symbols;
    for (int i = 0; i < positions; ++i) {
        symbols.push_back("S" + std::to_string(i));
        DictionarySP days = newDict(DT_INT);
        for (int d = 0; d < 21; ++d) {
            DictionarySP values = newDict(DT_STRING);
            values->set(new String("conversionRatio"), new Double(0.5));
            values->set(new String("tradingMargin"), new Double(1.0));
            values->set(new String("lendingMargin"), new Double(1.0));
            days->set(new Int(DAY + d), values);
        }
        refs->set(new String(symbols.back()), days);
    }
    CreditPositions books;
    std::unordered_map<std::string, double> prices;
    for (const std::string& s : symbols) {
        MarginBuyPosition& p =
            *books.marginBuy.findOrCreate(s, [&] { return new MarginBuyPosition(s, refs, DAY, 0.08); });
        for (int d = 0; d < 20; ++d) {
            p.addTradeOrder(10, 0, 10 + d * 0.01, 100, 0);
            p.updateDate();
        }
        prices[s] = 10.5;
    }
    std::vector<const double*> slots;
    for (const auto& entry : books.marginBuy) slots.push_back(&prices.find(entry.first)->second);
    const auto price = [&](int, size_t i, const std::string&) { return *slots[i]; };
    const int rounds = 2000000 / positions;
    double sink = 0;
    long long allocations = 0;
    const double best = bestSeconds(RUNS, [&] {
        const long long before = g_allocations.load();
        for (int r = 0; r < rounds; ++r) {
            CreditAccountFigures f = valueCreditAccount(books, 1000000, 0, price);
            sink += f.maintenanceRatio() + f.marginGuarantee() + f.totalDebtWithInterestAndFee();
        }
        allocations = g_allocations.load() - before;
    });
    const double ns = best * 1e9 / rounds;
    std::printf("valuation %5d positions x 20 batches: %9.0f ns per pass, %5.2f ns per batch, %lld allocations (%g)\n",
                positions, ns, ns / (positions * 20.0), allocations, sink > 0 ? 0.0 : 1.0);
}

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

// Submits a step's orders in one call; returns the allocations inside the call.
long long submitOrders(Heap* heap, const ConstantSP& handle, const std::vector<std::string>& names,
                       const std::vector<Order>& orders, long long time) {
    if (orders.empty()) return 0;
    const INDEX n = static_cast<INDEX>(orders.size());
    VectorSP symbols = Util::createVector(DT_STRING, n), times = Util::createVector(DT_TIMESTAMP, n),
             types = Util::createVector(DT_INT, n), prices = Util::createVector(DT_DOUBLE, n),
             qtys = Util::createVector(DT_LONG, n), directions = Util::createVector(DT_INT, n);
    for (INDEX i = 0; i < n; ++i) {
        const Order& o = orders[i];
        symbols->setString(i, names[o.symbol]);
        times->setLong(i, time);
        types->setInt(i, 5);
        prices->setDouble(i, o.price);
        qtys->setLong(i, o.qty);
        directions->setInt(i, o.direction);
    }
    TableSP table = Util::createTable({"symbol", "timestamp", "orderType", "price", "orderQty", "direction"},
                                      {symbols, times, types, prices, qtys, directions});
    std::vector<ConstantSP> args{handle, table};
    const long long before = g_allocations.load();
    manager().submitOrder(heap, args);
    return g_allocations.load() - before;
}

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
                return p.positionQty - p.unfinishedCloseQty >= 100;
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
            if (k == 2400 + s && engine->getMarginBuyPos(symbol).debt > 1000) out.push_back({s, 1000, 0, 5});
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
        const long long inside = submitOrders(h, handle, stream.names, orders, stream.timeOf(g));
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

void keepBest(SnapshotRun& best, const SnapshotRun& run) {
    if (best.seconds == 0 || run.seconds < best.seconds) best = run;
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

// ---- (3) day bars: moving-average crossover ----

constexpr int BAR_SYMBOLS = 1000;
constexpr int BAR_DAYS = 250;

struct BarStream {
    std::vector<std::string> names;
    std::vector<int> days;
    std::vector<std::vector<double>> closes;  // [day][symbol]
    TableSP table;

    BarStream() {
        for (int s = 0; s < BAR_SYMBOLS; ++s) names.push_back("S" + std::to_string(100000 + s));
        for (int d = 19724; static_cast<int>(days.size()) < BAR_DAYS; ++d)
            if ((d + 3) % 7 < 5) days.push_back(d);  // Monday to Friday
        std::mt19937_64 rng(5);
        std::normal_distribution<double> step(0, 0.02);
        std::vector<double> close(BAR_SYMBOLS, 10);
        std::vector<std::string> sym;
        std::vector<long long> times, volumes;
        std::vector<double> c, ups, downs;
        for (int d = 0; d < BAR_DAYS; ++d) {
            for (int s = 0; s < BAR_SYMBOLS; ++s) {
                close[s] = std::max(1.0, std::round(close[s] * (1 + step(rng)) * 100) / 100);
                sym.push_back(names[s]);
                times.push_back(days[d] * DAY_MS + 54000000LL);
                c.push_back(close[s]);
                volumes.push_back(1000000);
                ups.push_back(close[s] * 1.1);
                downs.push_back(close[s] * 0.9);
            }
            closes.push_back(close);
        }
        const NameTypeList& cols = stockBarBufferCols();
        table = Util::createTable(cols.names, {krvtest::strings(sym), krvtest::longs(times, DT_TIMESTAMP),
                                               krvtest::doubles(c), krvtest::doubles(c), krvtest::doubles(c),
                                               krvtest::doubles(c), krvtest::longs(volumes), krvtest::doubles(ups),
                                               krvtest::doubles(downs)});
    }
};

struct BarRun {
    double seconds = 0;
    long long orders = 0;
    long long allocations = 0, orderAllocations = 0;  // from day 21 on
};

// The crossover: buy 100 when the 5-day mean crosses above the 20-day one,
// sell 100 on a cross below after a buy.
BarRun barRun(Heap* heap, const BarStream& stream, bool credit, int buy, int sell, const std::string& name) {
    BarRun run;
    ConstantSP handle;
    std::vector<double> sum5(BAR_SYMBOLS, 0), sum20(BAR_SYMBOLS, 0), previous(BAR_SYMBOLS, 0);
    std::vector<char> holding(BAR_SYMBOLS, 0);
    std::vector<Order> orders;
    int day = 0;
    long long windowsFull = 0;
    const auto onBar = [&](Heap* h, std::vector<ConstantSP>&) {
        const int d = day++;
        if (d == 20) windowsFull = g_allocations.load();
        orders.clear();
        const std::vector<double>& close = stream.closes[d];
        for (int s = 0; s < BAR_SYMBOLS; ++s) {
            sum5[s] += close[s] - (d >= 5 ? stream.closes[d - 5][s] : 0);
            sum20[s] += close[s] - (d >= 20 ? stream.closes[d - 20][s] : 0);
            if (d < 19) continue;
            const double diff = sum5[s] / 5 - sum20[s] / 20;
            if (d > 19 && previous[s] <= 1e-9 && diff > 1e-9 && !holding[s]) {
                orders.push_back({s, close[s], 100, buy});
                holding[s] = 1;
            } else if (d > 19 && previous[s] >= -1e-9 && diff < -1e-9 && holding[s]) {
                orders.push_back({s, close[s], 100, sell});
                holding[s] = 0;
            }
            previous[s] = diff;
        }
        const long long inside = submitOrders(h, handle, stream.names, orders, stream.days[d] * DAY_MS + 54000000LL);
        run.orders += static_cast<long long>(orders.size());
        if (d >= 20) run.orderAllocations += inside;
    };
    const int first = stream.days.front(), last = stream.days.back();
    std::vector<ConstantSP> args{new String(name), engineConfig(credit, 4, 3, first, last),
                                 credit ? ConstantSP(referenceTable(stream.names, first, last)) : ConstantSP(),
                                 new Native("initialize", 1), new Native("beforeTrading", 1),
                                 new Native("onBar", 3, onBar), ConstantSP(), new Native("onOrder", 2),
                                 new Native("onTrade", 2), new Native("afterTrading", 1), new Native("finalize", 1)};
    handle = manager().createAndInitBacktestEngine(heap, args);
    std::vector<ConstantSP> append{handle, stream.table};
    Clock::time_point start = Clock::now();
    manager().appendQuotationMsg(heap, append);
    run.seconds = seconds(start);
    run.allocations = g_allocations.load() - windowsFull;
    std::vector<ConstantSP> drop{handle};
    manager().destroyBacktestEngine(heap, drop);
    return run;
}

void benchDayBars(Heap* heap) {
    BarStream stream;
    const double bars = static_cast<double>(stream.table->rows());
    const double counted = static_cast<double>(BAR_SYMBOLS) * (BAR_DAYS - 20);
    struct Side {
        const char* label;
        bool credit;
        int buy, sell;
        BarRun best;
    };
    std::vector<Side> sides{{"stock engine (1, 3)", false, 1, 3, {}},
                            {"credit engine (1, 2)", true, 1, 2, {}},
                            {"credit engine (3, 6)", true, 3, 6, {}}};
    for (int attempt = 0; attempt < RUNS; ++attempt)
        for (Side& side : sides) {
            BarRun run = barRun(heap, stream, side.credit, side.buy, side.sell, "barBench");
            if (side.best.seconds == 0 || run.seconds < side.best.seconds) side.best = run;
        }
    std::printf("day bars: %d symbols x %d days, 5/20 crossover, matchingMode 3\n", BAR_SYMBOLS, BAR_DAYS);
    for (const Side& side : sides)
        std::printf("  %-22s %6.3f s, %7.0f bars/s, %6lld orders, %.1fx the stock engine's time; allocations per bar "
                    "from day 21: %.4f all, %.4f without the order calls\n",
                    side.label, side.best.seconds, bars / side.best.seconds, side.best.orders,
                    side.best.seconds / sides[0].best.seconds, side.best.allocations / counted,
                    (side.best.allocations - side.best.orderAllocations) / counted);
}

}  // namespace

int main(int argc, char** argv) {
    const std::string only = argc > 1 ? argv[1] : "";
    if (only.empty() || only == "valuation")
        for (int n : {20, 200, 2000}) benchValuation(n);
    SmartPointer<Session> session = KalveroLib::createSession();
    Heap* heap = session->getHeap();
    if (only.empty() || only == "bars") benchDayBars(heap);
    if (only.empty() || only == "snapshots") benchSnapshots(heap);
    return 0;
}
