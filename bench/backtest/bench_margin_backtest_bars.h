// The day-bar runs of the credit engine benchmark: a moving-average
// crossover through the credit and stock engines on the same bars.
#pragma once

#include <cstdlib>
#include <cstring>

#include "bench_margin_backtest_support.h"

namespace marginbench {

// ---- (3) day bars: moving-average crossover ----

constexpr int BAR_SYMBOLS = 1000;
constexpr int BAR_DAYS = 250;

// Holds the same prices twice: closes for the strategy to read by [day][symbol], and table for the
// engine. Table rows run day by day with the symbols in names order, so the bar of symbol s on day
// d is row d * 1000 + s.
struct BarStream {
    std::vector<std::string> names;
    std::vector<int> days;
    std::vector<std::vector<double>> closes;  // [day][symbol]
    TableSP table;

    BarStream() {
        for (int s = 0; s < BAR_SYMBOLS; ++s) names.push_back("S" + std::to_string(100000 + s));
        // Walks day numbers until 250 weekdays are collected. For 19724, 19727 % 7 is 1, a
        // Tuesday, and is kept; for 19728, 19731 % 7 is 5, a Saturday, and is skipped.
        for (int d = 19724; static_cast<int>(days.size()) < BAR_DAYS; ++d)
            if ((d + 3) % 7 < 5) days.push_back(d);  // Monday to Friday
        // The fixed seed gives the same bars on each execution of a build, so its timings and
        // digests can be compared.
        std::mt19937_64 rng(5);
        std::normal_distribution<double> step(0, 0.02);
        std::vector<double> close(BAR_SYMBOLS, 10);
        std::vector<std::string> sym;
        std::vector<long long> times, volumes;
        std::vector<double> c, ups, downs;
        for (int d = 0; d < BAR_DAYS; ++d) {
            for (int s = 0; s < BAR_SYMBOLS; ++s) {
                // Each close is the previous one moved by a random step, rounded to cents and kept
                // at 1.0 or more. From 10 with a step of 0.0123, 10.123 becomes 10.12.
                close[s] = std::max(1.0, std::round(close[s] * (1 + step(rng)) * 100) / 100);
                sym.push_back(names[s]);
                // 54000000 ms is 15:00 of the day. The strategy stamps its orders with the same
                // time.
                times.push_back(days[d] * DAY_MS + 54000000LL);
                c.push_back(close[s]);
                volumes.push_back(1000000);
                ups.push_back(close[s] * 1.1);
                downs.push_back(close[s] * 0.9);
            }
            closes.push_back(close);
        }
        const NameTypeList& cols = stockBarBufferCols();
        // The vectors must follow the column order of stockBarBufferCols(). The close fills four
        // price columns, so a bar has no price range of its own.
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

// Profiling aid: with KRV_BENCH_PERF_CTL naming perf's control fifo
// (perf record -D -1 --control fifo:PATH), only the timed runs are sampled.
void perfControl(const char* command) {
    // The variable is read once, on the first call; later changes to the environment have no
    // effect.
    static const char* path = std::getenv("KRV_BENCH_PERF_CTL");
    if (path == nullptr) return;
    // Opening a fifo for writing waits until some process has it open for reading. If the open
    // fails, the command is dropped and the benchmark goes on.
    if (FILE* fifo = std::fopen(path, "w")) {
        std::fprintf(fifo, "%s\n", command);
        std::fclose(fifo);
    }
}

// Verification aid: with KRV_BENCH_BARS_DIGEST set, a digest of each result
// table (every cell; doubles by their bits) after each run, to compare builds.
void printResultDigest(Heap* heap, const ConstantSP& handle, const std::string& name) {
    using Query = ConstantSP (BacktestManagerImpl::*)(Heap*, std::vector<ConstantSP>&);
    const std::pair<const char*, Query> queries[] = {
        {"dailyPosition", &BacktestManagerImpl::getDailyPosition},
        {"dailyTotalPortfolios", &BacktestManagerImpl::getDailyTotalPortfolios},
        {"tradeDetails", &BacktestManagerImpl::getTradeDetails},
        {"totalPortfolios", &BacktestManagerImpl::getTotalPortfolios},
        {"returnSummary", &BacktestManagerImpl::getReturnSummary}};
    for (const auto& query : queries) {
        std::vector<ConstantSP> args{handle};
        unsigned long long digest = 1469598103934665603ULL;
        // Xor followed by a multiplication makes the digest depend on the order of the cells, so
        // the same rows in another order give another digest.
        const auto mix = [&](unsigned long long v) { digest = (digest ^ v) * 1099511628211ULL; };
        // Stays -1 when the result is not a table or the query throws before the row count is
        // read.
        long long rows = -1;
        try {
            ConstantSP result = (manager().*query.second)(heap, args);
            if (result->isTable()) {
                TableSP table = result.staticCast<Table>();
                rows = table->rows();
                for (INDEX c = 0; c < table->columns(); ++c) {
                    ConstantSP column = table->getColumn(c);
                    for (INDEX i = 0; i < table->rows(); ++i) {
                        if (column->getType() == DT_DOUBLE) {
                            double v = column->getDouble(i);
                            unsigned long long bits;
                            // Copying the bits makes the comparison exact: a difference in the
                            // last bit shows, and so does 0.0 against -0.0.
                            std::memcpy(&bits, &v, sizeof bits);
                            mix(bits);
                        } else {
                            // std::hash may differ between standard libraries, so digests are
                            // comparable only between builds that use the same one.
                            mix(std::hash<std::string>()(column->getString(i)));
                        }
                    }
                }
            } else {
                mix(std::hash<std::string>()(result->getString()));
            }
        } catch (const std::exception& e) {
            // A failing query adds its message to the digest instead of ending the run, so a
            // changed error shows up too.
            mix(std::hash<std::string>()(e.what()));
        }
        std::printf("  digest %s %s rows %lld: %016llx\n", name.c_str(), query.first, rows, digest);
    }
}

// The crossover: buy 100 when the 5-day mean crosses above the 20-day one,
// sell 100 on a cross below after a buy.
BarRun barRun(Heap* heap, const BarStream& stream, bool credit, int buy, int sell, const std::string& name) {
    BarRun run;
    ConstantSP handle;
    std::vector<double> sum5(BAR_SYMBOLS, 0), sum20(BAR_SYMBOLS, 0), previous(BAR_SYMBOLS, 0);
    std::vector<char> holding(BAR_SYMBOLS, 0);
    std::vector<Order> orders;
    OrderSubmitter submitter;
    // Counts onBar calls and serves as the index into closes and days. This relies on one call per
    // day of the stream, in order.
    int day = 0;
    long long windowsFull = 0;
    const auto onBar = [&](Heap* h, std::vector<ConstantSP>&) {
        const int d = day++;
        // The baseline is read at the start of the 21st call, before that day's strategy work, so
        // the allocations made while the windows fill are left out.
        if (d == 20) windowsFull = g_allocations.load();
        orders.clear();
        const std::vector<double>& close = stream.closes[d];
        for (int s = 0; s < BAR_SYMBOLS; ++s) {
            // Running sums: the new close goes in and the one that leaves the window comes out. On
            // d = 5 the close of day 0 is removed, leaving days 1 to 5.
            sum5[s] += close[s] - (d >= 5 ? stream.closes[d - 5][s] : 0);
            sum20[s] += close[s] - (d >= 20 ? stream.closes[d - 20][s] : 0);
            // The 20-day sum is first complete at d = 19. That day only sets previous; orders can
            // start at d = 20, when there are two differences to compare.
            if (d < 19) continue;
            const double diff = sum5[s] / 5 - sum20[s] / 20;
            // The 1e-9 band treats rounding residue in the running sums as equality. With previous
            // -0.02 and diff 0.01 a buy goes out; holding then blocks a second buy until a sell is
            // issued. It follows the orders sent, not their fills.
            if (d > 19 && previous[s] <= 1e-9 && diff > 1e-9 && !holding[s]) {
                orders.push_back({s, close[s], 100, buy});
                holding[s] = 1;
            } else if (d > 19 && previous[s] >= -1e-9 && diff < -1e-9 && holding[s]) {
                orders.push_back({s, close[s], 100, sell});
                holding[s] = 0;
            }
            previous[s] = diff;
        }
        const long long inside = submitter.submit(h, handle, stream.names, orders, stream.days[d] * DAY_MS + 54000000LL);
        run.orders += static_cast<long long>(orders.size());
        if (d >= 20) run.orderAllocations += inside;
    };
    const int first = stream.days.front(), last = stream.days.back();
    std::vector<ConstantSP> args{new String(name), engineConfig(credit, 4, 3, first, last),
                                 credit ? ConstantSP(referenceTable(stream.names, first, last)) : ConstantSP(),
                                 new Native("initialize", 1), new Native("beforeTrading", 1),
                                 new Native("onBar", 3, onBar), ConstantSP(), new Native("onOrder", 2),
                                 new Native("onTrade", 2), new Native("afterTrading", 1), new Native("finalize", 1)};
    // onBar captured handle by reference while it was still empty, so it must be assigned here
    // before the first bars are appended.
    handle = manager().createAndInitBacktestEngine(heap, args);
    std::vector<ConstantSP> append{handle, stream.table};
    // Sampling and the clock enclose only the append, which leaves engine creation and destruction
    // out of the figures.
    perfControl("enable");
    Clock::time_point start = Clock::now();
    manager().appendQuotationMsg(heap, append);
    run.seconds = seconds(start);
    perfControl("disable");
    // Taken before the digest, whose queries and strings allocate as well and would otherwise be
    // counted.
    run.allocations = g_allocations.load() - windowsFull;
    if (std::getenv("KRV_BENCH_BARS_DIGEST") != nullptr) printResultDigest(heap, handle, name);
    std::vector<ConstantSP> drop{handle};
    manager().destroyBacktestEngine(heap, drop);
    return run;
}

void benchDayBars(Heap* heap) {
    BarStream stream;
    const double bars = static_cast<double>(stream.table->rows());
    // The bars from day 21 on, 1000 * 230 = 230000, matching the span over which barRun counts
    // allocations.
    const double counted = static_cast<double>(BAR_SYMBOLS) * (BAR_DAYS - 20);
    struct Side {
        const char* label;
        bool credit;
        int buy, sell;
        BarRun best;
    };
    // The stock engine must stay first: sides[0] is the base of the printed time ratio, and the
    // positions are the digits KRV_BENCH_BARS_SIDES selects.
    std::vector<Side> sides{{"stock engine (1, 3)", false, 1, 3, {}},
                            {"credit engine (1, 2)", true, 1, 2, {}},
                            {"credit engine (3, 6)", true, 3, 6, {}}};
    // Profiling aid: KRV_BENCH_BARS_SIDES lists the sides to run (0 stock,
    // 1 credit (1, 2), 2 credit (3, 6)); KRV_BENCH_BARS_RUNS the attempts.
    const char* only = std::getenv("KRV_BENCH_BARS_SIDES");
    const char* runsText = std::getenv("KRV_BENCH_BARS_RUNS");
    // Text that is not a number gives 0 from atoi and is raised to 1 run.
    const int runs = runsText != nullptr ? std::max(1, std::atoi(runsText)) : RUNS;
    // The sides take turns within each attempt, so a slow drift in the machine's speed falls on
    // all of them rather than on one.
    for (int attempt = 0; attempt < runs; ++attempt)
        for (Side& side : sides) {
            // The element's offset in the vector becomes a digit: with the variable set to "02",
            // the sides at 0 and 2 run and the one at 1 is skipped.
            if (only != nullptr && std::strchr(only, static_cast<char>('0' + (&side - sides.data()))) == nullptr)
                continue;
            BarRun run = barRun(heap, stream, side.credit, side.buy, side.sell, "barBench");
            if (runsText != nullptr) std::printf("  run %d %s %.4f s\n", attempt, side.label, run.seconds);
            // Zero seconds marks a side that has not run yet. The whole BarRun is replaced, so the
            // orders and allocations printed belong to the fastest run.
            if (side.best.seconds == 0 || run.seconds < side.best.seconds) side.best = run;
        }
    std::printf("day bars: %d symbols x %d days, 5/20 crossover, matchingMode 3\n", BAR_SYMBOLS, BAR_DAYS);
    for (const Side& side : sides)
        std::printf("  %-22s %6.3f s, %7.0f bars/s, %6lld orders, %.2fx the stock engine's time; allocations per bar "
                    "from day 21: %.4f all, %.4f without the order calls\n",
                    side.label, side.best.seconds, bars / side.best.seconds, side.best.orders,
                    side.best.seconds / sides[0].best.seconds, side.best.allocations / counted,
                    (side.best.allocations - side.best.orderAllocations) / counted);
}

}  // namespace marginbench
