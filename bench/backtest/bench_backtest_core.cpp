// The base run loops of the backtest engine against a hand-written loop.
//
// 10,000,000 snapshot rows (data type 1) and 10,000,000 minute-bar rows
// (data type 3) of 1,000 symbols, in ten appends of 1,000,000 rows, through
// the loops over a counting account engine (every flush and day step only
// counts). The peer reads the same columns in chunks of 1,024 rows into the
// same kind of buffers and does the same per-row tests: end marker, zero
// time, window, day change and time change. Figures: nanoseconds per row of
// both, their ratio, and heap allocations per row of the loops; best of
// three runs.
//
// (b) The workloads of the bar benchmark (1,000 symbols x 250 day bars; 100
// symbols x 10 days x 240 minute bars; seeded random walks) through the stock
// engine with the moving-average crossover as a native callback over table
// messages and kline mavg indicators: nanoseconds and heap allocations per
// bar after the first day and once the 20-bar windows are full, beside the
// same runs with a passive callback (also over the dictionary form) and
// without indicators; per order (inside
// submitOrder) and per fill (the rest of the difference to the passive run),
// in matching mode 3 (fills at once) and 1 (fills from the simulator's bar
// engine). Three runs each: times of the fastest, allocations of the run with
// the fewest (the first engine of a process also fills pools its thread
// keeps for later ones). The strategy sizes its per-symbol state at
// initialize, so the allocations counted are the engine's.
// KRV_BENCH_BARS_ONLY runs (b) alone.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "BacktestPlugin.h"
#include "bench_util.h"
#include "core/TradingDays.h"
#include "engine/EngineBase.h"
#include "factory/KindFactory.h"
#include "feed/QuotationFeed.h"
#include "feed/QuotationTables.h"
#include "krv/dictionary.h"
#include "krv/exceptions.h"
#include "krv/kalvero_lib.h"
#include "krv/scalar.h"
#include "krv/session.h"
#include "krv/temporal.h"
#include "krv/util.h"
// The counter's free() pairs with its own malloc-based operator new; gcc
// cannot see that through inlined vector destructors.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include "support/allocation_counter.h"
#pragma GCC diagnostic pop

using namespace krv;
using namespace krv::BacktestPlugin;

namespace {

constexpr int SYMBOLS = 1000;
constexpr int APPENDS = 10;
constexpr int ROWS_PER_APPEND = 1000000;
constexpr int RUNS = 3;
constexpr long long DAY_MS = 86400000LL;
constexpr int FIRST_DATE = 19724;  // 2024-01-02

// An account engine whose per-flush work is a count.
class CountingEngine : public BacktestEngine, public QuotationTables, public QuotationFeed, public TradingDays {
public:
    // The quotation schema is the benchmark table's few columns.
    CountingEngine(Heap* heap, const std::string& name, const BacktestConfig& config)
        : BacktestEngine(heap, name, config),
          QuotationTables(capabilityTable()),
          QuotationFeed(capabilityTable()),
          TradingDays(capabilityTable()) {
        if (config.dataType == 3)
            cursor().quotationBuffer().setSchema({"symbol", "tradeTime", "close"}, {DT_SYMBOL, DT_TIMESTAMP, DT_DOUBLE}, false);
        else
            cursor().quotationBuffer().setSchema({"symbol", "symbolSource", "timestamp", "lastPrice"},
                                      {DT_SYMBOL, DT_SYMBOL, DT_TIMESTAMP, DT_DOUBLE}, false);
    }
    void appendQuotationMsg(Heap* heap, const TableSP& table) override {
        appendQuotationMsgHelper(heap, table, cachedRows);
    }
    void setDataSource(Heap*, const TableSP& table) override { cachedRows = static_cast<int>(table->size()); }
    void cacheDataFromSource() override {}
    void clearDataSource() override {}
    void updateSnapshotQuotation(Heap*, int& first, int end, long long, bool, bool final, long long) override {
        ++flushes;
        if (!final) first = end;
    }
    void updateBarQuotation(Heap*, const TableSP&, int& first, int end, bool final) override {
        ++flushes;
        if (!final) first = end;
    }
    void handleAfterTrade(Heap*, bool) override { ++days; }
    void updateAllDates(int) override {}
    long long flushes = 0;
    long long days = 0;
    int cachedRows = 0;
};

// Ten appends: a row per symbol at each time step (3 s for snapshots, one
// minute for bars), 14,400 steps per day.
std::vector<TableSP> makeAppends(int dataType) {
    std::vector<std::string> names(SYMBOLS);
    for (int s = 0; s < SYMBOLS; ++s) names[s] = "S" + std::to_string(100000 + s);
    const long long step = dataType == 3 ? 60000 : 3000;
    const int stepsPerDay = dataType == 3 ? 240 : 4800;
    std::vector<TableSP> tables;
    long long row = 0;
    for (int a = 0; a < APPENDS; ++a) {
        VectorSP symbols = Util::createVector(DT_SYMBOL, 0, ROWS_PER_APPEND);
        VectorSP times = Util::createVector(DT_TIMESTAMP, 0, ROWS_PER_APPEND);
        VectorSP prices = Util::createVector(DT_DOUBLE, ROWS_PER_APPEND, ROWS_PER_APPEND);
        std::vector<std::string> symbolChunk;
        std::vector<long long> timeChunk;
        for (int i = 0; i < ROWS_PER_APPEND; ++i, ++row) {
            const long long stepIndex = row / SYMBOLS;
            const long long day = FIRST_DATE + stepIndex / stepsPerDay;
            symbolChunk.push_back(names[row % SYMBOLS]);
            timeChunk.push_back(day * DAY_MS + 9 * 3600000LL + (stepIndex % stepsPerDay) * step);
        }
        symbols->appendString(symbolChunk.data(), ROWS_PER_APPEND);
        times->appendLong(timeChunk.data(), ROWS_PER_APPEND);
        std::vector<std::string> columnNames =
            dataType == 3 ? std::vector<std::string>{"symbol", "tradeTime", "close"}
                          : std::vector<std::string>{"symbol", "symbolSource", "timestamp", "lastPrice"};
        std::vector<ConstantSP> columns{symbols};
        if (dataType != 3) {
            VectorSP sources = Util::createVector(DT_SYMBOL, 0, ROWS_PER_APPEND);
            std::vector<std::string> source(ROWS_PER_APPEND, "XSHE");
            sources->appendString(source.data(), ROWS_PER_APPEND);
            columns.push_back(sources);
        }
        columns.push_back(times);
        columns.push_back(prices);
        tables.push_back(Util::createTable(columnNames, columns));
    }
    return tables;
}

BacktestConfig makeConfig(int dataType) {
    BacktestConfig config;
    config.strategy = STOCK;
    config.dataType = dataType;
    config.startDate = FIRST_DATE;
    config.endDate = FIRST_DATE + 100;
    config.cash = 1e9;
    config.config = Util::createDictionary(DT_STRING, nullptr, DT_ANY, nullptr);
    return config;
}

// The same per-row tests by hand over the same columns.
long long handLoop(const std::vector<TableSP>& tables, long long startTime, long long endTime, int timeColumn) {
    static char* symbolBuffer[1024];
    static long long timeBuffer[1024];
    long long flushes = 0, lastTime = 0;
    int lastDay = 0;
    for (const TableSP& table : tables) {
        auto* symbols = static_cast<Vector*>(table->getColumn(0).get());
        auto* times = static_cast<Vector*>(table->getColumn(timeColumn).get());
        const int n = static_cast<int>(table->size());
        for (int start = 0; start < n; start += 1024) {
            const int length = std::min(1024, n - start);
            char** syms = symbols->getStringConst(start, length, symbolBuffer);
            const long long* ts = times->getLongConst(start, length, timeBuffer);
            for (int i = 0; i < length; ++i) {
                if (std::strcmp(syms[i], "END") == 0) return flushes;
                const long long t = ts[i];
                if (t == 0) throw RuntimeException("zero");
                if (t < startTime || t > endTime) continue;
                const int day = static_cast<int>(t / DAY_MS);
                if (day != lastDay) {
                    if (lastDay != 0) ++flushes;
                    lastDay = day;
                }
                if (lastTime != 0 && lastTime != t) ++flushes;
                lastTime = t;
            }
        }
        ++flushes;
    }
    return flushes;
}

void measure(Heap* heap, int dataType, const char* label) {
    std::vector<TableSP> tables = makeAppends(dataType);
    const double rows = static_cast<double>(APPENDS) * ROWS_PER_APPEND;
    long long loopFlushes = 0, allocations = 0;
    double loopSeconds = 1e100;
    for (int r = 0; r < RUNS; ++r) {
        CountingEngine engine(heap, "bench", makeConfig(dataType));
        const long long before = g_allocations.load();
        loopSeconds = std::min(loopSeconds, bestSeconds(1, [&] {
                                   for (const TableSP& table : tables) engine.appendQuotationMsg(heap, table);
                               }));
        allocations = g_allocations.load() - before;
        loopFlushes = engine.flushes;
    }
    CountingEngine window(heap, "window", makeConfig(dataType));
    long long handFlushes = 0;
    const long long handBefore = g_allocations.load();
    const double handSeconds = bestSeconds(RUNS, [&] {
        handFlushes = handLoop(tables, window.clock().startTime(), window.clock().endTime(), dataType == 3 ? 1 : 2);
    });
    const double handAllocations = (g_allocations.load() - handBefore) / static_cast<double>(RUNS);
    std::printf(
        "%-9s loops %6.2f ns/row, hand %6.2f ns/row, ratio %.2f; allocations/row loops %.5f, hand %.5f "
        "(flushes %lld/%lld)\n",
        label, loopSeconds * 1e9 / rows, handSeconds * 1e9 / rows, loopSeconds / handSeconds, allocations / rows,
        handAllocations / rows, loopFlushes, handFlushes);
}

// ---- (b) the bar crossover with a native callback ------------------------------------

constexpr int FAST = 5, SLOW = 20;
constexpr long long QTY = 100;  // the quantity of every order
constexpr double EPS = 1e-9;

// The two workloads of the bar benchmark: day bars and minute bars.
struct BarWorkload {
    const char* name;
    int symbols, days, barsPerDay, dataType;
    // The first day whose bars all have full 20-bar windows.
    int windowsFullDay() const { return (SLOW + barsPerDay - 1) / barsPerDay; }
};
constexpr BarWorkload DAILY{"daily", 1000, 250, 1, 4};
constexpr BarWorkload MINUTE{"minute", 100, 10, 240, 3};

// The workload's symbols: S0000, S0001, ...
std::vector<std::string> symbolNames(const BarWorkload& w) {
    std::vector<std::string> names(static_cast<size_t>(w.symbols));
    for (int s = 0; s < w.symbols; ++s) {
        char text[16];
        std::snprintf(text, sizeof text, "S%04d", s);
        names[s] = text;
    }
    return names;
}

// Bars (stockBarBufferCols) of a seeded random walk rounded to cents, all
// symbols of a time together, split into day 1, the days before the windows
// are full and the rest (parts may be empty). A time step's bars are handed
// to the strategy when the first row of the next step arrives, so each part
// but the last also holds the first step of the next part: every part then
// runs the bars of its own days (the last step of all is never run).
std::vector<TableSP> barAppends(const BarWorkload& w) {
    std::mt19937_64 random(7);
    std::uniform_real_distribution<double> start(10, 100), spread(0, 0.005);
    std::normal_distribution<double> move(0, 0.01);
    std::vector<double> level(static_cast<size_t>(w.symbols));
    for (double& l : level) l = start(random);
    const std::vector<std::string> names = symbolNames(w);
    auto cents = [](double v) { return std::max(0.01, std::round(v * 100) / 100); };
    std::vector<TableSP> tables;
    const int full = std::max(1, w.windowsFullDay());
    const int bounds[] = {0, 1, full, w.days};
    for (int part = 0; part < 3; ++part) {
        const int firstStep = bounds[part] * w.barsPerDay + (part > 0 ? 1 : 0);
        const int endStep = std::max(firstStep, bounds[part + 1] * w.barsPerDay + (part < 2 ? 1 : 0));
        const INDEX rows = static_cast<INDEX>(endStep - firstStep) * w.symbols;
        std::vector<std::string> symbols;
        std::vector<long long> times, volumes;
        std::vector<double> opens, lows, highs, closes, zeros(static_cast<size_t>(rows), 0.0);
        for (int step = firstStep; step < endStep; ++step) {
            const int d = step / w.barsPerDay;
            const long long timeOfDay =
                w.barsPerDay == 1 ? 15 * 3600000LL : 9 * 3600000LL + (31 + step % w.barsPerDay) * 60000LL;
            for (int s = 0; s < w.symbols; ++s) {
                const double open = cents(level[s]);
                level[s] *= std::exp(move(random));
                const double close = cents(level[s]);
                symbols.push_back(names[s]);
                times.push_back((FIRST_DATE + d) * DAY_MS + timeOfDay);
                opens.push_back(open);
                closes.push_back(close);
                highs.push_back(cents(std::max(open, close) * (1 + spread(random))));
                lows.push_back(cents(std::min(open, close) * (1 - spread(random))));
                volumes.push_back(1000 + static_cast<long long>(random() % 99000));
            }
        }
        auto doubles = [&](const std::vector<double>& v) {
            VectorSP out = Util::createVector(DT_DOUBLE, 0, rows);
            out->appendDouble(v.data(), rows);
            return out;
        };
        auto longs = [&](const std::vector<long long>& v, DATA_TYPE type) {
            VectorSP out = Util::createVector(type, 0, rows);
            out->appendLong(v.data(), rows);
            return out;
        };
        VectorSP symbolColumn = Util::createVector(DT_STRING, 0, rows);
        symbolColumn->appendString(symbols.data(), rows);
        tables.push_back(Util::createTable(
            {"symbol", "tradeTime", "open", "low", "high", "close", "volume", "upLimitPrice", "downLimitPrice"},
            {symbolColumn, longs(times, DT_TIMESTAMP), doubles(opens), doubles(lows), doubles(highs), doubles(closes),
             longs(volumes, DT_LONG), doubles(zeros), doubles(zeros)}));
    }
    return tables;
}

class Native : public FunctionDef {
public:
    Native(const std::string& name, int params, std::function<void(std::vector<ConstantSP>&)> body)
        : FunctionDef(USER_DEFINED_FUNC, name, params, params, false, false, false, false), body_(std::move(body)) {}
    ConstantSP call(Heap*, std::vector<ConstantSP>& args) override {
        if (body_) body_(args);
        return void_;  // the strategy's own allocations are not the engine's
    }
    using FunctionDef::call;

private:
    std::function<void(std::vector<ConstantSP>&)> body_;
    ConstantSP void_ = Util::createConstant(DT_VOID);
};

// The crossover over one table message: indicator row i belongs to message
// row i; holdings and previous differences per symbol slot. The order table
// is the strategy's own, refilled per call.
struct NativeCrossover {
    Heap* heap = nullptr;
    ConstantSP handle;
    bool active = true;
    long long calls = 0, orders = 0, fills = 0;
    // Time and heap allocations inside submitOrder, days after the first.
    bool measuring = false;
    double submitSeconds = 0;
    long long submitAllocations = 0, measuredOrders = 0;
    std::unordered_map<std::string, int> slots;
    std::vector<double> prev;
    std::vector<char> held;
    // The order table and its columns, refilled per call without allocating.
    TableSP orderTable;
    VectorSP symbols, times, types, prices, quantities, directions;
    std::vector<ConstantSP> orderColumns;
    ConstantSP label = new String("cross");
    std::vector<ConstantSP> submitArgs;

    NativeCrossover() {
        symbols = Util::createVector(DT_STRING, 0, 1000);
        times = Util::createVector(DT_TIMESTAMP, 0, 1000);
        types = Util::createVector(DT_INT, 0, 1000);
        prices = Util::createVector(DT_DOUBLE, 0, 1000);
        quantities = Util::createVector(DT_LONG, 0, 1000);
        directions = Util::createVector(DT_INT, 0, 1000);
        orderColumns = {symbols, times, types, prices, quantities, directions};
        orderTable = Util::createTable({"symbol", "timestamp", "orderType", "price", "orderQty", "direction"},
                                       {DT_STRING, DT_TIMESTAMP, DT_INT, DT_DOUBLE, DT_LONG, DT_INT}, 0,
                                       1000);
        submitArgs = {ConstantSP(), orderTable, label};
    }

    // The state of every symbol of the universe, made before the run (as a
    // strategy does in initialize), so that the figures count the engine's
    // allocations only; a symbol outside it still gets a slot on first sight.
    void prepare(const std::vector<std::string>& universe) {
        slots.reserve(universe.size());
        prev.reserve(universe.size());
        held.reserve(universe.size());
        for (const std::string& symbol : universe) slotOf(symbol.c_str());
    }

    int slotOf(const char* symbol) {
        std::string key(symbol);  // short symbols: no heap text
        auto found = slots.find(key);
        if (found != slots.end()) return found->second;
        const int slot = static_cast<int>(slots.size());
        slots.emplace(key, slot);
        prev.push_back(std::nan(""));
        held.push_back(0);
        return slot;
    }

    void onBar(std::vector<ConstantSP>& args) {
        ++calls;
        if (!active) return;
        auto* message = static_cast<Table*>(args[1].get());
        auto* indicator = static_cast<Table*>(args[2].get());
        const int n = static_cast<int>(message->rows());
        char* symbolBuffer[1024];
        double fastBuffer[1024], slowBuffer[1024], closeBuffer[1024];
        long long timeBuffer[1024];
        // A sub-table makes its column objects per call: keep them while read.
        const ConstantSP columns[] = {indicator->getColumn(0), indicator->getColumn(1), indicator->getColumn(2),
                                      message->getColumn(5), message->getColumn(1)};
        auto column = [&](int k) { return static_cast<Vector*>(columns[k].get()); };
        for (int start = 0; start < n; start += 1024) {
            const int count = std::min(1024, n - start);
            char** symbols = column(0)->getStringConst(start, count, symbolBuffer);
            const double* fast = column(1)->getDoubleConst(start, count, fastBuffer);
            const double* slow = column(2)->getDoubleConst(start, count, slowBuffer);
            const double* close = column(3)->getDoubleConst(start, count, closeBuffer);
            const long long* time = column(4)->getLongConst(start, count, timeBuffer);
            for (int i = 0; i < count; ++i) {
                if (fast[i] == NULL_DOUBLE || slow[i] == NULL_DOUBLE) continue;
                const double diff = fast[i] - slow[i];
                const int slot = slotOf(symbols[i]);
                const double before = prev[slot];
                prev[slot] = diff;
                if (std::isnan(before)) continue;
                int direction = 0;
                if (before <= EPS && diff > EPS && !held[slot]) direction = 1;
                else if (before >= -EPS && diff < -EPS && held[slot]) direction = 3;
                if (direction == 0) continue;
                held[slot] = direction == 1;
                const int five = 5;
                const char* symbol = symbols[i];
                this->symbols->appendString(&symbol, 1);
                times->appendLong(&time[i], 1);
                types->appendInt(&five, 1);
                prices->appendDouble(&close[i], 1);
                quantities->appendLong(&QTY, 1);
                directions->appendInt(&direction, 1);
            }
        }
        if (this->symbols->size() == 0) return;
        const long long ordersBefore = orders;
        orders += this->symbols->size();
        INDEX inserted = 0;
        std::string error;
        orderTable->clear();
        if (!orderTable->append(orderColumns, inserted, error)) throw RuntimeException(error);
        for (const ConstantSP& column : orderColumns) static_cast<Vector*>(column.get())->clear();
        submitArgs[0] = handle;
        const long long before = g_allocations.load();
        const auto start = std::chrono::steady_clock::now();
        submitOrder(heap, submitArgs);
        if (!measuring) return;
        submitSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        submitAllocations += g_allocations.load() - before;
        measuredOrders += orders - ordersBefore;
    }
};

struct DailyRun {
    double seconds[2] = {0, 0};  // days 2..250, days 21..250
    long long allocations[2] = {0, 0};
    long long orders = 0, fills = 0, calls = 0;
    double submitSeconds = 0;  // inside submitOrder, days 2..250
    long long submitAllocations = 0, measuredOrders = 0, measuredFills = 0;
};

// The engine alone (no indicators, an onBar that returns), with the kline
// indicators subscribed, and the crossover.
// The passive callback also over the dictionary form (msgAsTable false: a
// dictionary of bar messages and one of indicator rows per call).
enum Variant { BARE, PASSIVE, CROSSOVER, DICTIONARY };
const char* const VARIANT_NAMES[] = {"no indicators", "passive", "crossover", "passive, dicts"};

DailyRun runDaily(Heap* heap, const BarWorkload& w, const std::vector<TableSP>& appends, int matchingMode,
                  Variant variant, int index) {
    DictionarySP cfg = Util::createDictionary(DT_STRING, nullptr, DT_ANY, nullptr);
    auto set = [&](const char* key, const ConstantSP& value) { cfg->set(new String(key), value); };
    set("startDate", new Date(FIRST_DATE));
    set("endDate", new Date(FIRST_DATE + w.days));
    set("strategyGroup", new String("stock"));
    set("cash", new Double(1e12));
    set("dataType", new Int(w.dataType));
    set("msgAsTable", new Bool(variant != DICTIONARY));
    set("matchingMode", new Int(matchingMode));
    NativeCrossover strategy;
    strategy.heap = heap;
    strategy.active = variant == CROSSOVER;
    auto none = [](std::vector<ConstantSP>&) {};
    // onTrade gets the fills of one order (matching mode 3) or of a batch.
    auto onTrade = [&](std::vector<ConstantSP>& a) { strategy.fills += a[1]->isVector() ? a[1]->size() : 1; };
    auto initialize = [&](std::vector<ConstantSP>& context) {
        if (variant == CROSSOVER) strategy.prepare(symbolNames(w));
        if (variant == BARE) return;
        DictionarySP metrics = Util::createDictionary(DT_STRING, nullptr, DT_ANY, nullptr);
        FunctionDefSP parse = Util::getFuncDefFromHeap(heap, "parseExpr");
        const char* texts[][2] = {{"fast", "mavg(close, 5)"}, {"slow", "mavg(close, 20)"}};
        for (auto& text : texts) {
            std::vector<ConstantSP> parseArgs{new String(text[1])};
            metrics->set(new String(text[0]), parse->call(heap, parseArgs));
        }
        ConstantSP engine = static_cast<Dictionary*>(context[0].get())->getMember(new String("engine"));
        std::vector<ConstantSP> subscribe{engine, new String("kline"), metrics};
        subscribeIndicator(heap, subscribe);
    };
    std::vector<ConstantSP> args{new String(std::string("bench_") + w.name + "_" + std::to_string(index)),
                                 cfg,
                                 Util::createConstant(DT_VOID),
                                 new Native("initialize", 1, initialize),
                                 new Native("beforeTrading", 1, none),
                                 new Native("onBar", 3, [&](std::vector<ConstantSP>& a) { strategy.onBar(a); }),
                                 Util::createConstant(DT_VOID),
                                 new Native("onOrder", 2, none),
                                 new Native("onTrade", 2, onTrade),
                                 new Native("afterTrading", 1, none),
                                 new Native("finalize", 1, none)};
    strategy.handle = createBacktestEngine(heap, args);
    auto append = [&](const TableSP& table) {
        std::vector<ConstantSP> appendArgs{strategy.handle, table};
        appendQuotationMsg(heap, appendArgs);
    };
    DailyRun run;
    append(appends[0]);
    strategy.measuring = true;
    const long long firstDayFills = strategy.fills;
    for (int part = 1; part < 3; ++part) {
        if (appends[part]->rows() == 0) continue;
        const long long before = g_allocations.load();
        const double seconds = bestSeconds(1, [&] { append(appends[part]); });
        const long long allocations = g_allocations.load() - before;
        run.seconds[0] += seconds;
        run.allocations[0] += allocations;
        if (part == 2) {
            run.seconds[1] = seconds;
            run.allocations[1] = allocations;
        }
    }
    run.orders = strategy.orders;
    run.fills = strategy.fills;
    run.calls = strategy.calls;
    run.submitSeconds = strategy.submitSeconds;
    run.submitAllocations = strategy.submitAllocations;
    run.measuredOrders = strategy.measuredOrders;
    run.measuredFills = strategy.fills - firstDayFills;
    std::vector<ConstantSP> drop{strategy.handle};
    dropBacktestEngine(heap, drop);
    return run;
}

void measureBars(Heap* heap, const BarWorkload& w) {
    const std::vector<TableSP> appends = barAppends(w);
    const int full = std::max(1, w.windowsFullDay());
    const double perDay = static_cast<double>(w.symbols) * w.barsPerDay;
    // The bars run in parts 2 and 3: their days less the last step.
    const double bars[2] = {(w.days - 1) * perDay - w.symbols, (w.days - full) * perDay - w.symbols};
    static int index = 0;
    const char* modes = std::getenv("KRV_BENCH_MATCHING_MODES");
    for (int mode : {3, 1}) {
        if (modes != nullptr && std::strchr(modes, '0' + mode) == nullptr) continue;
        DailyRun best[4], fewest[4];
        for (Variant variant : {BARE, PASSIVE, CROSSOVER, DICTIONARY}) {
            if ((variant == BARE || variant == DICTIONARY) && mode != 3) continue;
            for (int r = 0; r < RUNS; ++r) {
                DailyRun run = runDaily(heap, w, appends, mode, variant, index++);
                if (r == 0 || run.seconds[0] < best[variant].seconds[0]) best[variant] = run;
                if (r == 0 || run.allocations[0] < fewest[variant].allocations[0]) fewest[variant] = run;
            }
            // Times of the fastest run, allocations of the run with the
            // fewest: the first run of a process also fills the pools its
            // thread shares with later engines.
            DailyRun& run = best[variant];
            run.allocations[0] = fewest[variant].allocations[0];
            run.allocations[1] = fewest[variant].allocations[1];
            run.submitAllocations = fewest[variant].submitAllocations;
            std::printf("%s, matchingMode %d, %-13s %7.3f s; per bar after day 1: %6.1f ns, %.4f allocations; "
                        "windows full (day %d on): %6.1f ns, %.4f allocations (%lld onBar, %lld orders, %lld fills)\n",
                        w.name, mode, VARIANT_NAMES[variant], run.seconds[0] + 0.0, run.seconds[0] * 1e9 / bars[0],
                        run.allocations[0] / bars[0], full + 1, run.seconds[1] * 1e9 / bars[1],
                        run.allocations[1] / bars[1], run.calls, run.orders, run.fills);
        }
        const DailyRun& a = best[CROSSOVER];
        const DailyRun& p = best[PASSIVE];
        if (a.measuredOrders == 0) continue;
        // An order's own cost is what submitOrder takes; in matching mode 3
        // that includes its fill. Otherwise a fill's cost is the rest of the
        // difference to the passive run (fills and the valuation of the
        // positions they leave).
        std::printf("%s, matchingMode %d: per order (inside submitOrder) %.0f ns, %.3f allocations", w.name, mode,
                    a.submitSeconds * 1e9 / a.measuredOrders,
                    static_cast<double>(a.submitAllocations) / a.measuredOrders);
        if (a.measuredFills > 0) {
            const double rest = a.seconds[0] - p.seconds[0] - a.submitSeconds;
            const long long restAllocations = a.allocations[0] - p.allocations[0] - a.submitAllocations;
            std::printf("; per fill%s %.0f ns, %.3f allocations", mode == 3 ? " (with the held positions' valuation)" : "",
                        rest * 1e9 / a.measuredFills, static_cast<double>(restAllocations) / a.measuredFills);
        }
        std::printf("\n");
    }
}

}  // namespace

int main() {
    auto session = KalveroLib::createSession();
    Heap* heap = session->getHeap();
    try {
        if (std::getenv("KRV_BENCH_BARS_ONLY") == nullptr) {
            measure(heap, 1, "snapshots");
            measure(heap, 3, "bars");
        }
        registerBacktestEngineKinds();
        measureBars(heap, DAILY);
        measureBars(heap, MINUTE);
    } catch (const RuntimeException& e) {
        // The quotation schema pieces the loops use are built separately.
        if (std::string(e.what()) != "not built") throw;
        std::printf("skipped: the quotation schema pieces are not built yet\n");
    }
    return 0;
}
