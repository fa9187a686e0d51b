// Quotation intake of the backtest engines over seeded tables: 1,000,000
// stock snapshot rows (100 symbols, 10 levels a side), 1,000,000 stock bar
// rows, 1,000,000 futures snapshot rows and 100,000 interbank bond snapshot
// rows (10 levels a side, up to 5 trades).
//
// Intake: bind, cache every block and position the cursors on every row,
// against a hand loop making the same typed block reads and walking the same
// array offsets. Messages: the interpreted and the JIT builders per row,
// against a hand loop copying the same cached values into plain structs; the
// interbank bond snapshot messages (twelve array cells a row) on their own.
// Bond feed: rows per second. Figures are ns and heap allocations per row
// after binding (the first batch's new slots included), best of three runs;
// a section's sides run in turn in each of the three rounds, so a change of
// the machine's load falls on all of them.
// An argument runs only the sections whose name contains it, and builds only
// the tables they read.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "Bond/DataSourceBond.h"
#include "bench_util.h"
#include "feed/DataSourceMessages.h"
#include "feed/DataSourceSources.h"
#include "jit/DataSourceJIT.h"
#include "krv/array_vector.h"
#include "krv/util.h"
#include "util/Schema.h"
// The counter's free() pairs with its own malloc-based operator new; gcc
// cannot see that through inlined vector destructors.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include "support/allocation_counter.h"
#pragma GCC diagnostic pop

using namespace krv;
using namespace krv::BacktestPlugin;

namespace {

int ROWS = 1000000;  // a second argument sets another row count
// The second argument does not change this count: the bond table and both bond measurements divide
// by this constant, whatever ROWS is.
constexpr int BOND_ROWS = 100000;
// Row r carries symbol r % SYMBOLS throughout. The time column, the batch ends in overRows and the
// slot count of the hand loops all rest on this one number, so rows 0 to 99 form the first batch.
constexpr int SYMBOLS = 100;
constexpr int LEVELS = 10;
constexpr int RUNS = 3;
// Milliseconds; timeColumn and the bond table count their times upward from here.
constexpr long long T0 = 1704159000000LL;

// The seed is fixed, so two runs with the same arguments build the same tables. All the columns
// draw from this one generator in build order, so choosing other sections or another row count
// changes the values that later columns get.
std::mt19937_64 g_rng(20240102);
// Filled at the start of main, before any table is built: symbolColumn and overRows index it with
// r % SYMBOLS and need all SYMBOLS entries.
std::vector<std::string> g_symbols;
// The timed loops end by writing a result here; the write is volatile, so the compiler cannot drop
// the work that led to it.
volatile double g_sink = 0;
// Seconds of the timed loop of the last run when it times itself (set-up
// outside the clock), else negative.
double g_loopSeconds = -1;

double uniform(double lo, double hi) { return std::uniform_real_distribution<double>(lo, hi)(g_rng); }

// Values are rounded to two decimals: a draw of 9.4567 becomes 945.67, then 946, then 9.46. Equal
// bounds give a constant column, which is how the limit price columns are made.
VectorSP doubleColumn(int n, double lo, double hi) {
    std::vector<double> v(n);
    for (double& x : v) x = std::round(uniform(lo, hi) * 100) / 100;
    return Util::createVector(DT_DOUBLE, n, 0, true, 0, v.data());
}
VectorSP longColumn(int n, DATA_TYPE type, long long base, long long step) {
    std::vector<long long> v(n);
    for (int i = 0; i < n; ++i) v[i] = base + step * i;
    return Util::createVector(type, n, 0, true, 0, v.data());
}
// One time per SYMBOLS rows, `step` ms apart.
VectorSP timeColumn(int n, long long step) {
    std::vector<long long> v(n);
    // The integer division gives a whole batch the same time: with a step of 3000, rows 0 to 99
    // get T0, rows 100 to 199 get T0 + 3000 and row 250 gets T0 + 6000.
    for (int i = 0; i < n; ++i) v[i] = T0 + step * (i / SYMBOLS);
    return Util::createVector(DT_TIMESTAMP, n, 0, true, 0, v.data());
}
VectorSP intColumn(int n, DATA_TYPE type, int value) {
    std::vector<int> v(n, value);
    return Util::createVector(type, n, 0, true, 0, v.data());
}
VectorSP symbolColumn(int n, DATA_TYPE type = DT_STRING) {
    VectorSP v = Util::createVector(type, n);
    for (int i = 0; i < n; ++i) v->setString(i, g_symbols[i % SYMBOLS]);
    return v;
}
VectorSP textColumn(int n, const std::string& text) {
    VectorSP v = Util::createVector(DT_STRING, n);
    for (int i = 0; i < n; ++i) v->setString(i, text);
    return v;
}
// An array column whose row i holds lengths(i) values.
template <class Len>
VectorSP arrayColumn(int n, DATA_TYPE element, Len lengths, double lo, double hi) {
    std::vector<int> ends(n);
    int end = 0;
    // The index holds running row ends, not lengths: lengths 0, 1, 2, 3 give ends 0, 1, 3, 6. Row
    // i covers the values from ends[i - 1] up to but excluding ends[i], so an empty row repeats
    // the end before it.
    for (int i = 0; i < n; ++i) ends[i] = end += lengths(i);
    VectorSP values;
    if (element == DT_DOUBLE) {
        std::vector<double> v(end);
        for (double& x : v) x = std::round(uniform(lo, hi) * 100) / 100;
        values = Util::createVector(DT_DOUBLE, end, 0, true, 0, v.data());
    } else if (element == DT_LONG) {
        std::vector<long long> v(end);
        for (long long& x : v) x = static_cast<long long>(uniform(lo, hi));
        values = Util::createVector(DT_LONG, end, 0, true, 0, v.data());
    } else {
        // Any element type other than double and long ends up here as an int array filled with 1;
        // lo and hi are not used, which is why callers pass 0, 0.
        std::vector<int> v(end, 1);
        values = Util::createVector(DT_INT, end, 0, true, 0, v.data());
    }
    return new FastArrayVector(Util::createVector(DT_INT, n, 0, true, 0, ends.data()), values);
}

// Only the names come from the schema. The columns must be given in the schema's order and number,
// and their types are those of the vectors passed in.
TableSP makeTable(const NameTypeList& schema, const std::vector<ConstantSP>& cols) {
    return Util::createTable(schema.names, cols);
}

// The hand loops in main address these columns by position: time is 2, the scalar prices and
// quantities are 3 to 7 and the four array columns are 8 to 11. Moving a column here means
// changing those numbers too.
TableSP stockSnapshots() {
    auto ten = [](int) { return LEVELS; };
    const int n = ROWS;
    return makeTable(stockSnapshotBufferCols(),
                     {symbolColumn(n), textColumn(n, "XSHE"), timeColumn(n, 3000),
                      doubleColumn(n, 9, 11), doubleColumn(n, 12, 12), doubleColumn(n, 8, 8),
                      longColumn(n, DT_LONG, 100000, 1), longColumn(n, DT_LONG, 200000, 1),
                      arrayColumn(n, DT_DOUBLE, ten, 9, 10), arrayColumn(n, DT_LONG, ten, 100, 1000),
                      arrayColumn(n, DT_DOUBLE, ten, 10, 11), arrayColumn(n, DT_LONG, ten, 100, 1000)});
}

// The ranges keep each bar consistent: column 3 stays within 8 to 9 and column 4 within 11 to 12,
// so the prices in columns 2 and 5, drawn from 9 to 11, lie between them, and all four lie between
// the limits 7 and 13.
TableSP stockBars() {
    const int n = ROWS;
    return makeTable(stockBarBufferCols(),
                     {symbolColumn(n), timeColumn(n, 60000), doubleColumn(n, 9, 11),
                      doubleColumn(n, 8, 9), doubleColumn(n, 11, 12), doubleColumn(n, 9, 11),
                      longColumn(n, DT_LONG, 1000, 1), doubleColumn(n, 13, 13), doubleColumn(n, 7, 7)});
}

// The date column at position 3 shifts the rest by one against the stock snapshots, so the four
// array columns are 9 to 12 here.
TableSP futuresSnapshots() {
    auto ten = [](int) { return LEVELS; };
    const int n = ROWS;
    return makeTable(futuresSnapshotBufferCols(),
                     {symbolColumn(n), textColumn(n, "CFFEX"), timeColumn(n, 500),
                      intColumn(n, DT_DATE, 19724), doubleColumn(n, 3000, 3100), doubleColumn(n, 3300, 3300),
                      doubleColumn(n, 2700, 2700), longColumn(n, DT_LONG, 100, 1), longColumn(n, DT_LONG, 200, 1),
                      arrayColumn(n, DT_DOUBLE, ten, 3000, 3050), arrayColumn(n, DT_LONG, ten, 1, 100),
                      arrayColumn(n, DT_DOUBLE, ten, 3050, 3100), arrayColumn(n, DT_LONG, ten, 1, 100),
                      doubleColumn(n, 3100, 3110), doubleColumn(n, 2990, 3000)});
}

TableSP bondSnapshots() {
    auto ten = [](int) { return LEVELS; };
    // Yields 0, 1, 2, 3, 4, 5 and then repeats, so every sixth row has no trades and the readers
    // meet empty array cells as well as filled ones.
    auto trades = [](int i) { return (i * 7) % 6; };
    const int n = BOND_ROWS;
    std::vector<ConstantSP> cols = {symbolColumn(n), textColumn(n, "X_BOND"), longColumn(n, DT_TIMESTAMP, T0, 100)};
    // Each side adds four array columns, int, long, double and double: columns 3 to 6 for the
    // first side and 7 to 10 for the second. The four trade arrays follow as 11 to 14, which makes
    // twelve.
    for (int side = 0; side < 2; ++side) {
        cols.push_back(arrayColumn(n, DT_INT, ten, 0, 0));
        cols.push_back(arrayColumn(n, DT_LONG, ten, 1000000, 5000000));
        cols.push_back(arrayColumn(n, DT_DOUBLE, ten, 99, 101));
        cols.push_back(arrayColumn(n, DT_DOUBLE, ten, 2, 3));
    }
    cols.push_back(arrayColumn(n, DT_DOUBLE, trades, 99, 101));
    cols.push_back(arrayColumn(n, DT_LONG, trades, 1000000, 5000000));
    cols.push_back(arrayColumn(n, DT_INT, trades, 0, 0));
    cols.push_back(arrayColumn(n, DT_DOUBLE, trades, 2, 3));
    return makeTable(xbondSnapshotCols(), cols);
}

struct Figure {
    // Larger than any real time, so the first run always replaces it. The allocation figure
    // travels with the fastest run and is not a minimum of its own.
    double ns = 1e100;
    double allocs = 0;
};

// One run of f(); f returns the allocation count it saw after binding.
template <class F>
Figure measure1(int rows, F f) {
    // Cleared before each run so that a time left by an earlier side cannot be taken for this
    // one's.
    g_loopSeconds = -1;
    auto t0 = std::chrono::steady_clock::now();
    long long allocs = f();
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // overRows and HandIntake::run time their own loop, and that time wins. intake and the bond
    // feed leave the value negative, so for them the outer clock counts, set-up and binding
    // included. For example, 0.25 s over 1,000,000 rows is reported as 250 ns per row.
    if (g_loopSeconds >= 0) s = g_loopSeconds;
    return {s * 1e9 / rows, static_cast<double>(allocs) / rows};
}

// Best of RUNS runs of f().
template <class F>
Figure measure(int rows, F f) {
    Figure best;
    for (int r = 0; r < RUNS; ++r) {
        const Figure one = measure1(rows, f);
        if (one.ns < best.ns) best = one;
    }
    return best;
}

// The same for several sides measured side by side: each round runs every
// side once, in turn, so a change of the machine's load falls on all of them;
// each side keeps its best of the RUNS rounds.
std::vector<Figure> measureTogether(int rows, const std::vector<std::function<long long()>>& sides) {
    // Results come back in the order of the sides, and main picks them by index. Each side is
    // called RUNS times, so it has to build its source and buffers afresh on every call, as the
    // lambdas in main do.
    std::vector<Figure> best(sides.size());
    for (int r = 0; r < RUNS; ++r) {
        for (size_t k = 0; k < sides.size(); ++k) {
            const Figure one = measure1(rows, sides[k]);
            if (one.ns < best[k].ns) best[k] = one;
        }
    }
    return best;
}

// The ratio is the engine's time over the hand loop's: 250 ns against 125 ns prints 2.00, and a
// value below 1 means the engine side was faster. The hand loop's allocations are not printed.
void report(const char* what, const Figure& mine, const Figure& hand) {
    std::printf("%-34s %8.1f ns/row  %.4f allocs/row   hand %8.1f ns/row   ratio %.2f\n", what, mine.ns, mine.allocs,
                hand.ns, mine.ns / hand.ns);
}

// ---- intake ---------------------------------------------------------------------------

struct Bound {
    QuotationBuffer buffer;
    BacktestConfig config;
    SnapshotMode mode;
};

template <class Source>
void bind(Source& source, Bound& b, const TableSP& table) {
    // The buffer's schema must already be set for the data type at this point; every caller does
    // that first. The table is checked against the buffer before the source is attached to it.
    b.buffer.checkQuotationValid(table, false, true);
    source.setDataSource(b.config, b.mode, table, b.buffer);
}

// Caches every block and positions the cursors on every row (data types 1 and 2).
template <class Source>
long long intake(Source& source, Bound& b, const TableSP& table, bool cursors) {
    bind(source, b, table);
    // Counting starts after the bind, so allocations made while binding are left out, although the
    // time of the bind is part of the figure.
    long long a0 = g_allocations.load();
    while (true) {
        if (cursors)
            for (int row = source.batchStart; row < source.cachedNum; ++row) source.nextTo(row);
        // Tested after a block has been handled and before the next is asked for: the bind leaves
        // the first block ready, and nothing more is requested once cachedNum has reached the last
        // row.
        if (source.cachedNum == source.rowNum) break;
        source.cacheDataFromSource(b.config, b.mode);
    }
    g_sink = g_sink + source.bidPriceIter.count();
    return g_allocations.load() - a0;
}

// The same typed block reads and array walks by hand.
struct HandIntake {
    // The outer index of these four is the table's column number and the inner one the row within
    // the block, so run() can serve tables of up to 32 columns and blocks of 1024 rows.
    std::vector<std::vector<long long>> longs;
    std::vector<std::vector<double>> doubles;
    std::vector<std::vector<int>> ints;
    std::vector<std::vector<KalvString*>> strings;
    // One array column taken apart: the row ends, the flat values of all rows, and room for one
    // block of each. A block may hold at most 1024 * 50 values, which is 50 a row on average; the
    // tables here use 10.
    struct Walk {
        VectorSP index, values;
        std::vector<int> ends;
        std::vector<double> dvals;
        std::vector<long long> lvals;
    };
    std::vector<Walk> walks;

    // With `walk`, reads each block's values and walks every row's offset and
    // count, as the cursors do; without, reads the blocks' row-end offsets only.
    long long run(const TableSP& table, const CachedColumnLayout& layout, const std::vector<int>& arrays, bool walk) {
        // All buffers are sized before the counter and the clock start, so the loop itself is
        // measured without this set-up.
        longs.assign(32, std::vector<long long>(1024));
        doubles.assign(32, std::vector<double>(1024));
        ints.assign(32, std::vector<int>(1024));
        strings.assign(32, std::vector<KalvString*>(1024));
        walks.assign(arrays.size(), Walk());
        for (size_t a = 0; a < arrays.size(); ++a) {
            // The cast is unchecked, so `arrays` may name only columns built by arrayColumn.
            auto* av = static_cast<FastArrayVector*>(table->getColumn(arrays[a]).get());
            walks[a].index = av->getIndexVector();
            walks[a].values = av->getValueVector();
            walks[a].ends.resize(1024);
            walks[a].dvals.resize(1024 * 50);
            walks[a].lvals.resize(1024 * 50);
        }
        long long a0 = g_allocations.load();
        auto t0 = std::chrono::steady_clock::now();
        const int rows = table->rows();
        double sum = 0;
        // For each array, the flat position where the current block's values begin. It has eight
        // entries and is touched only when `walk` is set, so a walking caller may pass at most
        // eight arrays; the bond run passes ten, but with `walk` off.
        int base[8] = {0};
        for (int start = 0; start < rows; start += 1024) {
            // The last block is usually short: 1,000,000 rows make 976 full blocks, 999,424 rows,
            // and a last one of 576.
            const int b = std::min(1024, rows - start);
            auto col = [&](int c) -> const Vector& { return static_cast<const Vector&>(*table->getColumn(c)); };
            // Values are read through the returned pointer, not through the buffer handed in.
            // Adding one element per call to the sum gives each read a use.
            for (int c : layout.ints) sum += col(c).getIntConst(start, b, ints[c].data())[0];
            for (int c : layout.longs) sum += col(c).getLongConst(start, b, longs[c].data())[0];
            for (int c : layout.doubles) sum += col(c).getDoubleConst(start, b, doubles[c].data())[0];
            for (int c : layout.strings) sum += col(c).getStringConst(start, b, strings[c].data())[0]->size();
            for (size_t a = 0; a < walks.size(); ++a) {
                Walk& w = walks[a];
                const int* ends = w.index->getIntConst(start, b, w.ends.data());
                if (!walk) {
                    sum += ends[b - 1];
                    continue;
                }
                // Row ends count from the start of the table, so the block's share is the
                // difference to the end of the block before. With ten levels the second block has
                // base 10240 and last end 20480, hence 10240 values.
                const int total = ends[b - 1] - base[a];
                const bool isDouble = w.values->getType() == DT_DOUBLE;
                const double* dv = isDouble ? w.values->getDoubleConst(base[a], total, w.dvals.data()) : nullptr;
                const long long* lv = isDouble ? nullptr : w.values->getLongConst(base[a], total, w.lvals.data());
                // Reads the first value of the block, so with `walk` set every block must hold at
                // least one; the snapshot arrays have ten a row.
                sum += isDouble ? dv[0] : static_cast<double>(lv[0]);
                int prev = base[a];
                for (int p = 0; p < b; ++p) {
                    // The offset is relative to the block's values, not to the whole column. With
                    // ten levels, row 3 of any block has offset 30 and count 10.
                    const int offset = prev - base[a];
                    const int count = ends[p] - prev;
                    sum += count + offset;
                    prev = ends[p];
                }
                // Carries the absolute end over to the next block; without it the next block's
                // total and offsets would be counted from the wrong place.
                base[a] = ends[b - 1];
            }
        }
        g_loopSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        g_sink = g_sink + sum;
        return g_allocations.load() - a0;
    }
};

// ---- messages -----------------------------------------------------------------------------

struct BarRow {
    std::string symbol;
    long long time, volume;
    double open, low, high, close, up, down;
};

struct SnapshotRow {
    std::string symbol;
    long long time, bidQty, offerQty;
    double last, up, down;
};

template <class Source>
Bound bound(Source& source, const TableSP& table, int dataType) {
    Bound b;
    // The data type has to be set before setStockSchema, which is given the config. The source
    // comes back already bound, so that a message store can be initialised from the buffer before
    // overRows starts.
    b.config.dataType = dataType;
    b.buffer.setStockSchema(b.config, b.mode);
    bind(source, b, table);
    return b;
}

// Runs `row` for every row, block by block; a batch is one time's rows (one
// per symbol), handed over and reset as the engines do.
template <class Source, class Row, class Reset>
long long overRows(Source& source, Bound& b, const TableSP& table, Row row, Reset reset) {
    // The callers have bound the source once already to set up their store. This second bind also
    // stays outside both the counter and the clock.
    bind(source, b, table);
    long long a0 = g_allocations.load();
    auto t0 = std::chrono::steady_clock::now();
    while (true) {
        // p counts within the cached block and selects cached values; r is the row in the whole
        // table and selects the symbol and the batch. The builders are given both.
        for (int p = 0; p < source.cachedNum - source.batchStart; ++p) {
            const int r = source.batchStart + p;
            row(g_symbols[r % SYMBOLS], r, p);
            // The batch ends by table row, not by block, so it may begin in one block and end in
            // the next. A last batch of fewer than SYMBOLS rows is not reset.
            if (r % SYMBOLS == SYMBOLS - 1) reset();
        }
        if (source.cachedNum == source.rowNum) break;
        source.cacheDataFromSource(b.config, b.mode);
    }
    g_loopSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    return g_allocations.load() - a0;
}

}  // namespace

// An argument runs only the sections whose name contains it.
int main(int argc, char** argv) {
    const std::string only = argc > 1 ? argv[1] : "";
    // Must come before the tables are built, as the table functions read ROWS and the figures are
    // divided by it. The row count is the second argument, so it can only be given together with a
    // section filter.
    if (argc > 2) ROWS = std::atoi(argv[2]);
    // The column tables are built on first use, before any clock starts.
    for (int k = 0; k < MSG_KIND_COUNT; ++k) messageLayout(static_cast<MessageKind>(k));
    // A plain, case-sensitive substring test: "bonds" selects "intake bonds" and "messages bonds"
    // but not "bond feed", while "bond" selects all three.
    auto want = [&](const char* section) { return std::string(section).find(only) != std::string::npos; };
    for (int i = 0; i < SYMBOLS; ++i) g_symbols.push_back(std::to_string(600000 + i) + ".XSHG");
    // Each table is built only when a chosen section needs it.
    const bool anyStock = want("intake snapshots") || want("messages snapshots");
    // The names listed here must agree with those tested at the sections below. A section that
    // reads a table but is not listed for it would run on a null TableSP.
    const bool anyBars = want("intake bars") || want("messages bars");
    const bool anyBonds = want("intake bonds") || want("messages bonds") || want("bond feed");
    std::printf("building tables...\n");
    TableSP snapshots = anyStock ? stockSnapshots() : TableSP();
    TableSP bars = anyBars ? stockBars() : TableSP();
    TableSP futures = want("intake futures") ? futuresSnapshots() : TableSP();
    TableSP bonds = anyBonds ? bondSnapshots() : TableSP();

    std::printf("== intake (bind, every block, cursors on every snapshot row)\n");
    if (want("intake snapshots"))
    {
        auto mineRun = [&]() -> long long {
            StockQuotationSource s;
            Bound b;
            b.config.dataType = 1;
            b.buffer.setStockSchema(b.config, b.mode);
            return intake(s, b, snapshots, true);
        };
        auto handRun = [&]() -> long long {
            HandIntake h;
            // The positions of the four array columns in stockSnapshots; four fits the eight bases
            // of the walk.
            return h.run(snapshots, cachedColumnLayout(LAYOUT_STOCK_SNAPSHOT1), {8, 9, 10, 11}, true);
        };
        const auto f = measureTogether(ROWS, {mineRun, handRun});
        report("stock snapshots", f[0], f[1]);
    }
    if (want("intake bars"))
    {
        auto mineRun = [&]() -> long long {
            StockQuotationSource s;
            Bound b;
            b.config.dataType = 3;
            b.buffer.setStockSchema(b.config, b.mode);
            // Bars have no array columns, so neither side positions cursors: the engine side
            // passes false and the hand side gets an empty array list.
            return intake(s, b, bars, false);
        };
        auto handRun = [&]() -> long long {
            HandIntake h;
            return h.run(bars, cachedColumnLayout(LAYOUT_STOCK_BAR), {}, false);
        };
        const auto f = measureTogether(ROWS, {mineRun, handRun});
        report("stock bars", f[0], f[1]);
    }
    if (want("intake futures"))
    {
        auto mineRun = [&]() -> long long {
            FutureQuotationSource s;
            Bound b;
            b.config.dataType = 1;
            // The futures and bond buffers have their own set-up functions that take the data type
            // directly; it has to match the one stored in the config.
            setFutureQuotationBuffer(1, b.mode, b.buffer);
            return intake(s, b, futures, true);
        };
        auto handRun = [&]() -> long long {
            HandIntake h;
            return h.run(futures, cachedColumnLayout(LAYOUT_FUTURES_SNAPSHOT), {9, 10, 11, 12}, true);
        };
        const auto f = measureTogether(ROWS, {mineRun, handRun});
        report("futures snapshots", f[0], f[1]);
    }
    if (want("intake bonds"))
    {
        auto mineRun = [&]() -> long long {
            BondQuotationSource s;
            Bound b;
            b.config.dataType = 2;
            setBondQuotationBuffer(2, b.buffer, BondMarket::INTERBANK, true);
            // No cursors are positioned here, so the hand side runs with `walk` off to match and
            // reads just the row ends of its ten arrays; columns 6 and 10 are not in its list.
            return intake(s, b, bonds, false);
        };
        auto handRun = [&]() -> long long {
            HandIntake h;
            return h.run(bonds, cachedColumnLayout(LAYOUT_CFETS_BOND_SNAPSHOT), {3, 4, 5, 7, 8, 9, 11, 12, 13, 14}, false);
        };
        const auto f = measureTogether(BOND_ROWS, {mineRun, handRun});
        report("bond snapshots (offsets only)", f[0], f[1]);
    }

    std::printf("== messages per row\n");
    if (want("messages bars"))
    {
        std::vector<BarRow> rowsOut(1024);
        auto handRun = [&]() -> long long {
            StockQuotationSource s;
            Bound b = bound(s, bars, 3);
            return overRows(
                s, b, bars,
                [&](const std::string& sym, int, int p) {
                    // The modulo only keeps the output within 100 slots. Blocks need not start on
                    // a batch, so the slot is not the symbol's number: in a block starting at row
                    // 1024, p = 0 belongs to symbol 24.
                    BarRow& o = rowsOut[p % SYMBOLS];
                    o.symbol = sym;
                    // The first argument is the column's position in stockBars, the second the row
                    // within the cached block.
                    o.time = s.cachedLong(1, p);
                    o.open = s.cachedDouble(2, p);
                    o.low = s.cachedDouble(3, p);
                    o.high = s.cachedDouble(4, p);
                    o.close = s.cachedDouble(5, p);
                    o.volume = s.cachedLong(6, p);
                    o.up = s.cachedDouble(7, p);
                    o.down = s.cachedDouble(8, p);
                },
                [] {});
        };
        auto dictRun = [&]() -> long long {
            StockQuotationSource s;
            Bound b = bound(s, bars, 3);
            BarMsgDict store;
            // The store is then expanded to at least 1024 slots before overRows starts counting,
            // so this growth is not in the figures. A batch needs 100 slots, and setting count to
            // 0 after each one lets the next fill the same slots again.
            store.init(b.buffer, false, false);
            while (store.capacity < 1024) store.expand();
            return overRows(
                s, b, bars, [&](const std::string& sym, int r, int p) { store.appendStockBar(s, sym, r, p); },
                [&] { store.count = 0; });
        };
        auto jitRun = [&]() -> long long {
            StockQuotationSource s;
            Bound b = bound(s, bars, 3);
            BarJITMsgInstances pool;
            // Unlike the dictionary store, the pool is not grown beforehand, so whatever it
            // allocates during the first appends counts in its figure.
            pool.init(b.buffer, "JITBarMsg");
            return overRows(
                s, b, bars, [&](const std::string& sym, int r, int p) { pool.appendStockBar(s, sym, r, p); },
                [&] { pool.count = 0; });
        };
        // The hand loop comes first and is the baseline f[0] for both builders.
        const auto f = measureTogether(ROWS, {handRun, dictRun, jitRun});
        report("bars, dictionaries", f[1], f[0]);
        report("bars, JIT instances", f[2], f[0]);
    }
    if (want("messages snapshots"))
    {
        std::vector<SnapshotRow> rowsOut(1024);
        auto handRun = [&]() -> long long {
            StockQuotationSource s;
            Bound b = bound(s, snapshots, 1);
            return overRows(
                s, b, snapshots,
                [&](const std::string& sym, int, int p) {
                    // The hand copy takes the symbol and the scalar columns 2 to 7 but none of the
                    // array columns 8 to 11, so the ratio also contains whatever the builders do
                    // for the arrays.
                    SnapshotRow& o = rowsOut[p % SYMBOLS];
                    o.symbol = sym;
                    o.time = s.cachedLong(2, p);
                    o.last = s.cachedDouble(3, p);
                    o.up = s.cachedDouble(4, p);
                    o.down = s.cachedDouble(5, p);
                    o.bidQty = s.cachedLong(6, p);
                    o.offerQty = s.cachedLong(7, p);
                },
                [] {});
        };
        auto dictRun = [&]() -> long long {
            StockQuotationSource s;
            Bound b = bound(s, snapshots, 1);
            SnapshotMsgDict store;
            store.init(b.buffer, false, false);
            while (store.capacity < 1024) store.expand();
            return overRows(
                s, b, snapshots,
                [&](const std::string& sym, int r, int p) { store.appendStockMarginSnapshot1(s, sym, r, p); },
                [&] { store.count = 0; });
        };
        auto jitRun = [&]() -> long long {
            StockQuotationSource s;
            Bound b = bound(s, snapshots, 1);
            SnapshotJITMsgInstances pool;
            pool.init(b.buffer, false, "JITSnapshotMsg");
            return overRows(
                s, b, snapshots,
                [&](const std::string& sym, int r, int p) { pool.appendStockMarginSnapshot1(s, sym, r, p); },
                [&] { pool.count = 0; });
        };
        const auto f = measureTogether(ROWS, {handRun, dictRun, jitRun});
        report("snapshots, dictionaries", f[1], f[0]);
        report("snapshots, JIT instances", f[2], f[0]);
    }

    if (want("messages bonds"))
    {
        // Interbank bond snapshots: twelve array cells a row.
        auto dict = measure(BOND_ROWS, [&] {
            BondQuotationSource s;
            Bound b;
            b.config.dataType = 2;
            setBondQuotationBuffer(2, b.buffer, BondMarket::INTERBANK, true);
            bind(s, b, bonds);
            SnapshotMsgDict store;
            store.init(b.buffer, false, false);
            while (store.capacity < 1024) store.expand();
            return overRows(
                s, b, bonds, [&](const std::string& sym, int r, int p) { store.appendCfetsBondSnapshot(s, sym, r, p); },
                [&] { store.count = 0; });
        });
        auto jit = measure(BOND_ROWS, [&] {
            BondQuotationSource s;
            Bound b;
            b.config.dataType = 2;
            setBondQuotationBuffer(2, b.buffer, BondMarket::INTERBANK, true);
            bind(s, b, bonds);
            SnapshotJITMsgInstances pool;
            pool.init(b.buffer, false, "JITSnapshotMsg");
            return overRows(
                s, b, bonds, [&](const std::string& sym, int r, int p) { pool.appendCfetsBondSnapshot(s, sym, r, p); },
                [&] { pool.count = 0; });
        });
        std::printf("%-34s %8.1f ns/row  %.4f allocs/row\n", "bond snapshots, dictionaries", dict.ns, dict.allocs);
        std::printf("%-34s %8.1f ns/row  %.4f allocs/row\n", "bond snapshots, JIT instances", jit.ns, jit.allocs);
    }

    std::printf("== bond feed\n");
    if (want("bond feed"))
    {
        auto feed = measure(BOND_ROWS, [&] {
            BondQuotationSource s;
            Bound b;
            b.config.dataType = 2;
            setBondQuotationBuffer(2, b.buffer, BondMarket::INTERBANK, true);
            bind(s, b, bonds);
            // One record and one buffer serve all rows, so room gained for one row can be used
            // again by those after it.
            MatchingEnginePlugin::XBondSnapshotExtraInfo record;
            CfetsVecBuffer buffer;
            long long allocs = 0;
            bool first = true;
            while (true) {
                // Taken anew for each block, so that allocations made by cacheDataFromSource
                // between blocks are not charged to the feed.
                long long a0 = g_allocations.load();
                for (int p = 0; p < s.cachedNum - s.batchStart; ++p)
                    feedCfetsSnapshot(false, s.arrays, s.cachedLongs(2), *s.cols[1], s.batchStart, record, buffer, p);
                // The first block is left out because the record and the buffer are still new
                // then. The sum is nevertheless divided by all BOND_ROWS rows, and the time covers
                // every block and the bind.
                if (!first) allocs += g_allocations.load() - a0;
                first = false;
                if (s.cachedNum == s.rowNum) break;
                s.cacheDataFromSource(b.config, b.mode);
            }
            g_sink = g_sink + record.bidPrices.size();
            return allocs;
        });
        // 1e3 / ns converts to millions of rows per second: 500 ns per row prints 2.00.
        std::printf("%-34s %8.1f ns/row  %.4f allocs/row after the first block  (%.2f M rows/s)\n", "bond feed",
                    feed.ns, feed.allocs, 1e3 / feed.ns);
    }
    return 0;
}
