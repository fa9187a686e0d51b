// The futures and options engines on bars with native callbacks (the
// engines' own cost): 1,000 contracts x 250 day bars and 100 contracts x 10
// days x 240 minute bars, matchingMode 3, an onBar that does nothing, so
// every bar is parsed, priced and handed to the strategy and every day
// settled; messages as dictionaries and as tables. Figures: nanoseconds per
// bar and per onBar call, the options engine's time over the futures one on
// the day bars, and heap allocations per bar over the second half of the
// bars (the table is appended in two halves); best of three runs.
#include <cstdio>
#include <cstdlib>
#include <unordered_map>
#include <string>
#include <vector>

#include "Derivatives/FutureEngine.h"
#include "Derivatives/OptionEngine.h"
#include "bench_util.h"
#include "krv/kalvero_lib.h"
#include "krv/session.h"
#include "krv/temporal.h"
#include "krv/util.h"
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include "support/allocation_counter.h"
#pragma GCC diagnostic pop

using namespace krv;
using namespace krv::BacktestPlugin;

namespace {

// Everything hangs on one path: main sets SYMBOLS, bars() builds the input once per workload, and
// best() calls runOnce(), which builds a new engine around reference(), installs the callbacks and
// times two appends. The contract names from symbols() tie together the reference table, the bars
// and the trader's index, so all three must be built under the same SYMBOLS. The trader is a
// global that runOnce() resets before the clock starts and reads afterwards for the order count.
// The report functions turn the resulting Run values into per-bar, per-call and per-order figures.
constexpr int RUNS = 3;
constexpr int FIRST_DATE = 19724;  // 2024-01-02
constexpr long long DAY_MS = 86400000LL;

// A callback that does nothing: what remains is the engine's own work.
class NoOp : public FunctionDef {
public:
    // The minimum and maximum argument counts are the same, so params must equal the number of
    // arguments the engine passes for the slot: 3 for the bar callback, 2 for the other two.
    explicit NoOp(int params) : FunctionDef(USER_DEFINED_FUNC, "noop", params, params, false, false, false, false) {}
    // One void result for every call: the strategy itself allocates nothing.
    ConstantSP call(Heap*, std::vector<ConstantSP>&) override { return result_; }

private:
    ConstantSP result_ = Util::createConstant(DT_VOID);
};

// A workload: contracts x days x bars a day (one bar a day at 15:00, or
// minute bars from 09:31).
struct Workload {
    const char* name;
    int symbols, days, barsPerDay;
    // The cast comes before the multiplication so that the product is computed in 64 bits: 1000 x
    // 250 x 1 = 250,000 day bars and 100 x 10 x 240 = 240,000 minute bars.
    long long bars() const { return static_cast<long long>(symbols) * days * barsPerDay; }
    // All contracts of one time step share one onBar call, so the count leaves the contracts out:
    // 250 for the day workload, 2,400 for the minute one.
    int calls() const { return days * barsPerDay; }
};
// Must be set before symbols(), reference(), bars() or Trader::reset() runs, since they size or
// fill their data from it.
int SYMBOLS = 0;  // contracts of the workload being run

std::vector<std::string> symbols() {
    std::vector<std::string> out;
    for (int s = 0; s < SYMBOLS; ++s) out.push_back("C" + std::to_string(s));
    return out;
}

// One row per contract, in symbols() order, with identical terms in every row; the two lambdas
// build columns that repeat one value.
TableSP reference(bool options) {
    const std::vector<std::string> s = symbols();
    auto doubles = [&](double v) {
        VectorSP c = Util::createVector(DT_DOUBLE, SYMBOLS);
        for (int i = 0; i < SYMBOLS; ++i) c->setDouble(i, v);
        return c;
    };
    // Also serves the date columns: a DT_DATE is set as an int day count, as with FIRST_DATE +
    // 400.
    auto ints = [&](int v, DATA_TYPE t = DT_INT) {
        VectorSP c = Util::createVector(t, SYMBOLS);
        for (int i = 0; i < SYMBOLS; ++i) c->setInt(i, v);
        return c;
    };
    VectorSP names = Util::createVector(DT_STRING, SYMBOLS);
    for (int i = 0; i < SYMBOLS; ++i) names->setString(i, s[i]);
    if (!options)
        return Util::createTable({"symbol", "multiplier", "marginRatio", "tradeUnit", "priceUnit", "priceTick",
                                  "commission", "deliveryCommissionMode"},
                                 {names, doubles(10), doubles(0.1), doubles(1), doubles(1), doubles(1),
                                  doubles(0.0001), ints(2)});
    // The three expiry dates lie 400 days after the first bar while the bars cover at most 250
    // days, so no option reaches its last trading day during a run. The strike of 100 equals the
    // constant underlying price that bars() writes.
    return Util::createTable({"symbol", "underlyingAssetType", "multiplier", "type", "strikePrice", "marginRatio",
                              "tradeUnit", "priceUnit", "priceTick", "commission", "deliveryCommissionMode",
                              "lastTradingDay", "exerciseDate", "exerciseSettlementDate"},
                             {names, ints(1), doubles(10), ints(1), doubles(100), doubles(0.1), doubles(1),
                              doubles(1), doubles(1), doubles(0.0001), ints(2), ints(FIRST_DATE + 400, DT_DATE),
                              ints(FIRST_DATE + 400, DT_DATE), ints(FIRST_DATE + 400, DT_DATE)});
}

// The bars of the workload in two halves by time, the END marker after the
// second.
std::vector<TableSP> bars(const Workload& w, bool options) {
    const std::vector<std::string> s = symbols();
    const int steps = w.calls();
    std::vector<TableSP> halves;
    for (int half = 0; half < 2; ++half) {
        // An odd step would go to the second half; report() divides the allocations by the same
        // split, so the two must change together.
        const int firstStep = half * (steps / 2), endStep = half == 0 ? steps / 2 : steps;
        const bool last = half == 1;
        // The extra row in the second half is the END marker. For the day workload the halves have
        // 125,000 and 125,001 rows.
        const int rows = (endStep - firstStep) * w.symbols + (last ? 1 : 0);
        VectorSP sym = Util::createVector(DT_STRING, rows), src = Util::createVector(DT_STRING, rows);
        VectorSP time = Util::createVector(DT_TIMESTAMP, rows), day = Util::createVector(DT_DATE, rows);
        std::vector<VectorSP> prices;
        for (int k = 0; k < 4; ++k) prices.push_back(Util::createVector(DT_DOUBLE, rows));
        VectorSP volume = Util::createVector(DT_LONG, rows);
        VectorSP up = Util::createVector(DT_DOUBLE, rows), down = Util::createVector(DT_DOUBLE, rows);
        VectorSP underlying = Util::createVector(DT_DOUBLE, rows);
        for (int r = 0; r < rows; ++r) {
            const bool end = last && r == rows - 1;
            // The END row lies one past the last full step, so the plain formula would give step
            // 250 and a day after the last one; it is pinned to the last step instead.
            const int step = end ? steps - 1 : firstStep + r / w.symbols;
            const int d = step / w.barsPerDay, minute = step % w.barsPerDay;
            // Offset within the day in milliseconds. Minute bars run from 09:31 (minute 0) to
            // 13:30 (minute 239).
            const long long at = w.barsPerDay == 1 ? 15 * 3600000LL : 9 * 3600000LL + (31 + minute) * 60000LL;
            sym->setString(r, end ? "END" : s[r % w.symbols]);
            src->setString(r, "X");
            // Days since the epoch times DAY_MS gives the date part. END is stamped one minute
            // after the last bar, which keeps the rows in time order.
            time->setLong(r, (FIRST_DATE + d) * DAY_MS + at + (end ? 60000 : 0));
            day->setInt(r, FIRST_DATE + d);
            // Prices cycle through 97 to 103, whole multiples of the tick of 1. A contract's next
            // bar is w.symbols rows later, so its price moves by that count modulo 7: with 1,000
            // contracts C0 goes 97, 103, 102, 101 and so on, which gives the trader both rises and
            // falls. The pattern restarts with each half.
            const double p = 100 + (r % 7) - 3;
            for (auto& c : prices) c->setDouble(r, p);
            volume->setLong(r, 100);
            up->setDouble(r, 0);
            down->setDouble(r, 0);
            underlying->setDouble(r, 100);
        }
        std::vector<std::string> names{"symbol", "symbolSource", "tradeTime", "tradingDay", "open", "low", "high",
                                       "close", "volume", "upLimitPrice", "downLimitPrice"};
        std::vector<ConstantSP> cols{sym, src, time, day, prices[0], prices[1], prices[2], prices[3], volume, up,
                                     down};
        // Name and column are added together because the table pairs them by position.
        if (options) names.push_back("underlyingPrice"), cols.push_back(underlying);
        halves.push_back(Util::createTable(names, cols));
    }
    return halves;
}

// A native trader: per call, buy-open one lot of every flat contract whose
// close rose since the previous bar and sell-close every held one whose close
// fell, all in one order table. The order path's own cost per order is this
// run's time less the empty onBar's, over the orders.
struct Trader {
    // Plain pointers that keep nothing alive: they are good only while the runOnce() that set them
    // is running.
    BacktestEngine* engine = nullptr;
    Heap* heap = nullptr;
    // Contract name to its position in prev and held.
    std::unordered_map<std::string, int> index;
    // Last close by contract; 0 means no bar has been seen yet, which works because the generated
    // prices never reach 0.
    std::vector<double> prev;
    // 1 from the moment a buy is written until a sell is written. It follows the orders sent, not
    // the fills, as the order and trade callbacks do nothing.
    std::vector<int> held;
    long long orders = 0;
    // Clears what the previous run left behind; without it the first bar would be compared with
    // the last close of another run.
    void reset(BacktestEngine* e, Heap* h) {
        engine = e, heap = h, orders = 0;
        index.clear();
        prev.assign(SYMBOLS, 0);
        held.assign(SYMBOLS, 0);
        const std::vector<std::string> s = symbols();
        for (int i = 0; i < SYMBOLS; ++i) index.emplace(s[i], i);
    }
};
Trader trader;

class NativeCross : public FunctionDef {
public:
    NativeCross() : FunctionDef(USER_DEFINED_FUNC, "cross", 3, 3, false, false, false, false) {}
    ConstantSP call(Heap*, std::vector<ConstantSP>& args) override {
        // The cast is unchecked, so this callback may only be installed when msgAsTable is true; a
        // dictionary message would be misread.
        Table* msg = static_cast<Table*>(args[1].get());
        const INDEX rows = msg->rows();
        ConstantSP sym = msg->getColumn("symbol"), close = msg->getColumn("close"), time = msg->getColumn("tradeTime");
        std::vector<INDEX> picked;
        std::vector<int> directions;
        for (INDEX r = 0; r < rows; ++r) {
            // at() throws on a name outside symbols(), rather than adding an entry that points to
            // contract 0.
            const int i = trader.index.at(sym->getString(r));
            const double c = close->getDouble(r);
            const double before = trader.prev[i];
            // Stored before the test below, so that a contract's first bar sets the reference
            // price and places no order.
            trader.prev[i] = c;
            if (before == 0) continue;
            // Direction 1 opens and 3 closes; an unchanged close does neither. For C0 in the day
            // workload, 97 then 103 buys, the following 102 sells, and the falls after that do
            // nothing until the next jump to 103.
            if (trader.held[i] == 0 && c > before) picked.push_back(r), directions.push_back(1), trader.held[i] = 1;
            else if (trader.held[i] == 1 && c < before) picked.push_back(r), directions.push_back(3), trader.held[i] = 0;
        }
        const INDEX k = static_cast<INDEX>(picked.size());
        // A bar without signals returns before any order column is allocated or submitted.
        if (k == 0) return Util::createConstant(DT_VOID);
        VectorSP os = Util::createVector(DT_STRING, k), src = Util::createVector(DT_STRING, k),
                 ts = Util::createVector(DT_TIMESTAMP, k), type = Util::createVector(DT_INT, k),
                 price = Util::createVector(DT_DOUBLE, k), stop = Util::createVector(DT_DOUBLE, k),
                 qty = Util::createVector(DT_LONG, k), dir = Util::createVector(DT_INT, k),
                 tif = Util::createVector(DT_INT, k);
        // Each order takes its time and its limit price from the bar that triggered it, through
        // the row number kept in picked.
        for (INDEX j = 0; j < k; ++j) {
            const INDEX r = picked[j];
            os->setString(j, sym->getString(r));
            src->setString(j, "X");
            ts->setLong(j, time->getLong(r));
            type->setInt(j, 5);
            price->setDouble(j, close->getDouble(r));
            stop->setDouble(j, 0);
            qty->setLong(j, 1);
            dir->setInt(j, directions[j]);
            tif->setInt(j, 0);
        }
        TableSP orders = Util::createTable({"symbol", "symbolSource", "timestamp", "orderType", "price", "stopPrice",
                                            "orderQty", "direction", "timeInForce"},
                                           {os, src, ts, type, price, stop, qty, dir, tif});
        trader.engine->capabilities().userOrders->submitUserOrder(trader.heap, "cross", orders, 0, "");
        // Counts order rows, not submissions, so the cost per order is not distorted by how many
        // orders share a table.
        trader.orders += k;
        return Util::createConstant(DT_VOID);
    }
};

struct Run {
    double seconds;
    long long steadyAllocations;  // over the second half
    long long orders = 0;
};

// Does one measured pass on a new engine, so no positions or warmed-up buffers carry over from an
// earlier pass. Engine construction, initialization and Uninitialize stay outside the timed
// lambda; halves is only read and can be shared between runs.
template <class Engine>
Run runOnce(Heap* heap, const Workload& w, bool options, bool asTable, const std::vector<TableSP>& halves,
            bool trade) {
    // Gives each run of the same engine type a new engine name.
    static int n = 0;
    BacktestConfig c;
    c.strategy = options ? OPTION_ACCOUNT : FUTURES_ACCOUNT;
    c.dataType = w.barsPerDay == 1 ? 4 : 3;
    c.matchingMode = 3;
    c.startDate = FIRST_DATE;
    c.endDate = FIRST_DATE + 400;
    c.cash = 1e9;
    c.maintenanceMargin = 0.75;
    c.msgAsTable = asTable;
    c.config = Util::createDictionary(DT_STRING, nullptr, DT_ANY, nullptr);
    SmartPointer<Engine> engine(new Engine(heap, "bench" + std::to_string(++n), c, reference(options)));
    // Callbacks are found by position: slot 2 receives the bars, 4 the order events and 5 the
    // trades. The other slots stay null.
    std::vector<FunctionDefSP> callbacks(9);
    callbacks[2] = trade ? FunctionDefSP(new NativeCross()) : FunctionDefSP(new NoOp(3));
    callbacks[4] = new NoOp(2);
    callbacks[5] = new NoOp(2);
    engine->initializeEngine(heap, callbacks, engine->callbacks().contextDict());
    // Also done for the empty callback, so that those runs report 0 orders instead of the count of
    // an earlier run.
    trader.reset(engine.get(), heap);
    long long steady = 0;
    // A single pass here; repeats are left to best(), which gets a new engine for each.
    const double seconds = bestSeconds(1, [&] {
        engine->appendQuotationMsg(heap, halves[0]);
        // Read between the appends, so allocations made while the engine first grows its buffers
        // in the first half are not counted.
        const long long before = g_allocations.load();
        engine->appendQuotationMsg(heap, halves[1]);
        steady = g_allocations.load() - before;
    });
    engine->Uninitialize(heap);
    return {seconds, steady, trader.orders};
}

template <class Engine>
Run best(Heap* heap, const Workload& w, bool options, bool asTable, const std::vector<TableSP>& halves,
         bool trade = false) {
    // The huge start value lets the first run replace it. Only the time is a minimum; allocations
    // and orders come from the last run.
    Run out{1e100, 0};
    for (int r = 0; r < RUNS; ++r) {
        const Run run = runOnce<Engine>(heap, w, options, asTable, halves, trade);
        out.seconds = std::min(out.seconds, run.seconds);
        out.steadyAllocations = run.steadyAllocations;
        out.orders = run.orders;
    }
    return out;
}

// The native trader against the empty onBar of the same engine and messages.
void reportOrders(const Workload& w, const char* engine, const Run& empty, const Run& traded) {
    // The subtraction isolates the order path only if both runs used the same engine, bars and
    // table messages. With no orders it prints 0 instead of dividing by zero.
    std::printf("%s %s bars, native trader (table messages): %.1f ns/bar (%.3f s), %lld orders, "
                "%.2f us/order over the empty onBar\n",
                engine, w.name, traded.seconds * 1e9 / w.bars(), traded.seconds, traded.orders,
                traded.orders > 0 ? (traded.seconds - empty.seconds) * 1e6 / traded.orders : 0.0);
}

void report(const Workload& w, const char* engine, bool asTable, const Run& run) {
    const double bars = static_cast<double>(w.bars());
    // Time is spread over all bars, but allocations only over those of the second half, where they
    // were counted: 1,200 steps x 100 contracts = 120,000 for the minute workload.
    const double secondHalf = static_cast<double>(w.calls() - w.calls() / 2) * w.symbols;
    std::printf("%s %s bars, %s messages: %.1f ns/bar, %.2f us/call (%.3f s), %.3f allocations/bar\n", engine,
                w.name, asTable ? "table" : "dictionary", run.seconds * 1e9 / bars, run.seconds * 1e6 / w.calls(),
                run.seconds, run.steadyAllocations / secondHalf);
}

}  // namespace

int main() {
    SmartPointer<Session> session = KalveroLib::createSession();
    Heap* heap = session->getHeap();
    const Workload workloads[] = {{"day", 1000, 250, 1}, {"minute", 100, 10, 240}};
    // Only the variable's presence matters, not its value.
    if (std::getenv("KRV_BENCH_OPTIONS_ONLY")) {  // profiling aid: the options day run alone, table messages
        SYMBOLS = workloads[0].symbols;
        report(workloads[0], "options", true, best<OptionBacktestEngine>(heap, workloads[0], true, true, bars(workloads[0], true)));
        return 0;
    }
    for (const Workload& w : workloads) {
        SYMBOLS = w.symbols;
        // Built once per workload, outside the clock, and shared by every futures run below.
        const std::vector<TableSP> futuresBars = bars(w, false);
        double futuresTable = 0;
        // Tables come second on purpose: the empty table run is the baseline that reportOrders()
        // needs.
        for (bool asTable : {false, true}) {
            const Run run = best<FutureBacktestEngine>(heap, w, false, asTable, futuresBars);
            report(w, "futures", asTable, run);
            if (asTable) {
                futuresTable = run.seconds;
                reportOrders(w, "futures", run, best<FutureBacktestEngine>(heap, w, false, true, futuresBars, true));
            }
        }
        // Options are measured on day bars only.
        if (w.barsPerDay != 1) continue;
        const std::vector<TableSP> optionBars = bars(w, true);
        // Declared outside the loop so that the table result, assigned last, remains for the order
        // report and the ratio, whose denominator futuresTable is a table run too.
        Run options{};
        for (bool asTable : {false, true}) {
            options = best<OptionBacktestEngine>(heap, w, true, asTable, optionBars);
            report(w, "options", asTable, options);
        }
        reportOrders(w, "options", options, best<OptionBacktestEngine>(heap, w, true, true, optionBars, true));
        std::printf("options / futures time, day bars, table messages, native callbacks: %.2f "
                    "(the 1.3 target is the Python day workload of bench_futures_bar_peers.py)\n",
                    options.seconds / futuresTable);
    }
    return 0;
}
