// The bond backtest engine over seeded tables, strategy callbacks as native
// functions:
//   interbank snapshots: 1,000,000 xbondSnapshotCols rows (500 bonds over
//     "X_BOND" and "ESP", five levels a side, up to three trades a row),
//     appended in tables of 100,000, one two-sided quote every 100 rows;
//     baseline: the same rows parsed and sent straight to a bond engine with
//     insertMsg(symbol, record, channel).
//   interbank day bars, matching mode 3: 500 bonds x 250 days; then position
//     queries (three host calls each); baseline of both: the host's three
//     bond functions alone, as many times as the day ends and queries call them.
// The exchange quotes run is bench_bond_exchange.cpp.
// Figures: events (rows) per second and heap allocations per event counted
// after the first table, best of three runs (the two interbank sides
// alternating). BOND_MSG_AS_TABLE set: the strategy takes tables instead of
// message dictionaries; BOND_NO_QUOTES set: no quotes, to show the engine's
// own allocations apart from the orders'.
// An argument runs one part: "interbank", "bars", or "engine" (the engine
// side of the interbank snapshots alone, ten times, for profiling).
#include <cmath>
#include <cstdlib>
#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "Bond/BondEngine.h"
#include "Bond/DataSourceBond.h"
#include "XBond/XSHEXBondSnapshotEngine.h"
#include "bench_bond_support.h"
#include "bench_util.h"
#include "feed/DataSourceSources.h"
#include "krv/array_vector.h"
#include "krv/kalvero_lib.h"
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

using namespace bondbench;

constexpr long long M = 10000000;

std::mt19937_64 g_rng(20240102);
double uniform(double lo, double hi) { return std::uniform_real_distribution<double>(lo, hi)(g_rng); }

template <class Len, class Value>
VectorSP arrays(int n, DATA_TYPE element, Len length, Value value) {
    std::vector<int> ends(n);
    int end = 0;
    for (int i = 0; i < n; ++i) ends[i] = end += length(i);
    VectorSP values;
    if (element == DT_DOUBLE) {
        std::vector<double> v(end);
        for (int k = 0; k < end; ++k) v[k] = value(k);
        values = column(DT_DOUBLE, v);
    } else if (element == DT_LONG) {
        std::vector<long long> v(end);
        for (int k = 0; k < end; ++k) v[k] = static_cast<long long>(value(k));
        values = column(DT_LONG, v);
    } else {
        std::vector<int> v(end);
        for (int k = 0; k < end; ++k) v[k] = static_cast<int>(value(k));
        values = column(DT_INT, v);
    }
    return new FastArrayVector(column(DT_INT, ends), values);
}

// Rows [first, first + n) of the interbank snapshot day.
TableSP interbankRows(int first, int n, const std::vector<std::string>& names) {
    std::vector<std::string> sym(n), src(n);
    std::vector<long long> time(n);
    for (int i = 0; i < n; ++i) {
        const int r = first + i;
        sym[i] = names[r % names.size()];
        src[i] = r % 2 == 0 ? "X_BOND" : "ESP";
        time[i] = T0 + r / 50;
    }
    auto five = [](int) { return 5; };
    auto trades = [first](int i) { return (first + i) % 4; };
    std::vector<ConstantSP> cols{texts(sym), texts(src), column(DT_TIMESTAMP, time)};
    for (int side = 0; side < 2; ++side) {
        const double base = side == 0 ? 99.9 : 100.1;
        const double step = side == 0 ? -0.01 : 0.01;
        cols.push_back(arrays(n, DT_INT, five, [](int) { return 1; }));
        cols.push_back(arrays(n, DT_LONG, five, [](int) { return 5 * M; }));
        cols.push_back(arrays(n, DT_DOUBLE, five, [=](int k) { return base + step * (k % 5); }));
        cols.push_back(arrays(n, DT_DOUBLE, five, [](int) { return 2.5; }));
    }
    cols.push_back(arrays(n, DT_DOUBLE, trades, [](int) { return 100.0; }));
    cols.push_back(arrays(n, DT_LONG, trades, [](int) { return M; }));
    cols.push_back(arrays(n, DT_INT, trades, [](int) { return 1; }));
    cols.push_back(arrays(n, DT_DOUBLE, trades, [](int) { return 2.5; }));
    return Util::createTable(xbondSnapshotCols().names, cols);
}

TableSP barRows(const std::vector<std::string>& names, int days) {
    const int n = static_cast<int>(names.size()) * days;
    std::vector<std::string> sym(n);
    std::vector<long long> time(n);
    std::vector<double> clean(n), dirty(n), accrued(n, 1.0), yield(n, 0.025), volume(n, 100.0);
    for (int i = 0; i < n; ++i) {
        sym[i] = names[i % names.size()];
        time[i] = (DAY0 + i / static_cast<int>(names.size())) * 86400000LL + 54000000LL;
        clean[i] = 100 + uniform(-1, 1);
        dirty[i] = clean[i] + 1;
    }
    return Util::createTable(bondTradeCols().names,
                             {texts(sym), texts(sym), column(DT_TIMESTAMP, time), column(DT_DOUBLE, clean),
                              column(DT_DOUBLE, dirty), column(DT_DOUBLE, accrued), column(DT_DOUBLE, yield),
                              column(DT_DOUBLE, volume)});
}

// The bond configuration, with table messages when BOND_MSG_AS_TABLE is set.
BacktestConfig interbankConfig(int dataType, int mode) {
    BacktestConfig c = bondConfig(0, dataType, mode);
    c.msgAsTable = getenv("BOND_MSG_AS_TABLE") != nullptr;
    return c;
}

BondBacktestEngine* g_engine = nullptr;
TableSP g_quote;
long long g_rowsSeen = 0;
long long g_quotes = 0;

// The snapshot rows a callback brings: a table's rows, or one row as a message
// dictionary (an engine made by createBacktester, as here, calls onSnapshot
// once per message in the dictionary form).
long long rowsOf(const ConstantSP& msg) { return msg->isTable() ? msg->rows() : 1; }

// One two-sided quote every 100 snapshot rows, whether a call brings one row
// or a batch.
ConstantSP quoting(Heap* heap, std::vector<ConstantSP>& args) {
    // BOND_NO_QUOTES set: no quotes, to see the engine's own allocations apart from the orders'.
    static const bool quotes = getenv("BOND_NO_QUOTES") == nullptr;
    const long long rows = rowsOf(args[1]);
    if (!quotes) {
        g_rowsSeen += rows;
        return voidValue();
    }
    const long long before = g_rowsSeen / 100;
    g_rowsSeen += rows;
    for (long long q = before; q < g_rowsSeen / 100; ++q) {
        g_engine->submitUserOrder(heap, "", g_quote, 0, "");
        ++g_quotes;
    }
    return voidValue();
}

std::vector<FunctionDefSP> callbacks(ConstantSP (*snapshot)(Heap*, std::vector<ConstantSP>&), bool bars) {
    FunctionDefSP one = Util::createSystemFunction("n1", &nothing, 1, 1, false);
    FunctionDefSP two = Util::createSystemFunction("n2", &nothing, 2, 2, false);
    FunctionDefSP three = Util::createSystemFunction("s", snapshot, 3, 3, false);
    FunctionDefSP none;
    return {one, one, bars ? three : none, bars ? none : three, two, two, one, one,
            bars ? none : Util::createSystemFunction("t", &nothing, 3, 3, false)};
}

template <class F>
Figure best(F run) {
    Figure f;
    for (int r = 0; r < RUNS; ++r) measure(f, run);
    return f;
}

}  // namespace

int main(int argc, char** argv) {
    auto want = [&](const char* part) { return argc < 2 || std::string(argv[1]) == part; };
    const bool engineOnly = argc > 1 && std::string(argv[1]) == "engine";
    SmartPointer<Session> session = KalveroLib::createSession();
    Heap* heap = session->getHeap();
    const std::vector<std::string> interbankNames = symbols(500);
    std::vector<TableSP> interbank;
    for (int first = 0; first < ROWS; first += CHUNK) interbank.push_back(interbankRows(first, CHUNK, interbankNames));
    g_quote = Util::createTable(bondUserOrderCols().names,
                                {texts({interbankNames[0]}), column(DT_TIMESTAMP, std::vector<long long>{T0}),
                                 column(DT_INT, std::vector<int>{1}), column(DT_INT, std::vector<int>{1}),
                                 column(DT_DOUBLE, std::vector<double>{99.0}), column(DT_LONG, std::vector<long long>{M}),
                                 column(DT_DOUBLE, std::vector<double>{101.0}), column(DT_LONG, std::vector<long long>{M}),
                                 column(DT_INT, std::vector<int>{3}), column(DT_LONG, std::vector<long long>{0}),
                                 texts({"X_BOND"})});
    int serial = 0;
    auto name = [&](const char* base) { return std::string(base) + std::to_string(++serial); };

    // ---- interbank snapshots ----
    if (want("interbank") || engineOnly) {
    auto engineSide = [&] {
        auto e = std::make_unique<BondBacktestEngine>(heap, name("bench_ib"), interbankConfig(2, 1),
                                                      reference(interbankNames));
        e->capabilities().positionSetting->setPositionImpl(interbankNames[0], 100 * M, 100.0, 100.0, false, true);
        g_engine = e.get();
        g_rowsSeen = g_quotes = 0;
        e->initializeEngine(heap, callbacks(&quoting, false), DictionarySP());
        long long allocs = 0;
        for (size_t t = 0; t < interbank.size(); ++t) {
            const long long a0 = g_allocations.load();
            e->appendQuotationMsg(heap, interbank[t]);
            if (t > 0) allocs += g_allocations.load() - a0;
        }
        e->Uninitialize(heap);
        return allocs;
    };
    if (engineOnly) {
        Figure f;
        for (int r = 0; r < 10; ++r) measure(f, engineSide);
        report("interbank snapshots (engine)", f, ROWS);
        return 0;
    }
    auto directSide = [&] {
        BondBacktestEngine holder(heap, name("bench_ibd"), interbankConfig(2, 1), reference(interbankNames));
        MatchingEnginePlugin::XBondSnapshotExtraInfo record;
        CfetsVecBuffer buffer;
        QuotationBuffer schema;
        setBondQuotationBuffer(2, schema, BondMarket::INTERBANK, true);
        long long allocs = 0;
        SnapshotMode mode;
        for (size_t t = 0; t < interbank.size(); ++t) {
            BondQuotationSource source;
            schema.checkQuotationValid(interbank[t], false, true);
            const long long a0 = g_allocations.load();
            source.setDataSource(holder.config(), mode, interbank[t], schema);
            std::string symbol;
            while (true) {
                const int rows = source.cachedNum - source.batchStart;
                for (int s = 0; s < rows; ++s) {
                    symbol.assign(source.cachedString(0, s));
                    const int channel =
                        parseCfetsSnapshotMatchingEngine(holder.simulatorEngine(), source, record, buffer, s);
                    holder.simulatorEngine()->insertMsg(symbol, record,
                                                 static_cast<MatchingEnginePlugin::SourceTypeExtra>(channel));
                }
                if (source.cachedNum >= source.rowNum) break;
                source.cacheDataFromSource(holder.config(), mode);
            }
            if (t > 0) allocs += g_allocations.load() - a0;
        }
        holder.Uninitialize(heap);
        return allocs;
    };
    // The two sides' runs alternate, so that neither is always measured
    // after the other or in a quieter moment of a shared machine.
    Figure engineRun, direct;
    for (int r = 0; r < RUNS; ++r) {
        measure(engineRun, engineSide);
        measure(direct, directSide);
    }
    std::printf("interbank snapshots: %s messages, %lld rows reached the strategy, %lld quotes placed\n",
                getenv("BOND_MSG_AS_TABLE") != nullptr ? "table" : "dictionary", g_rowsSeen, g_quotes);
    report("interbank snapshots (engine)", engineRun, ROWS);
    report("interbank snapshots (insertMsg)", direct, ROWS);
    std::printf("  ratio %.2f\n", direct.seconds / engineRun.seconds);
    }

    // ---- interbank day bars, matching mode 3 ----
    if (!want("bars")) return 0;
    const int days = 250;
    TableSP bars = barRows(interbankNames, days);
    std::unique_ptr<BondBacktestEngine> barEngine;
    Figure barRun = best([&] {
        barEngine = std::make_unique<BondBacktestEngine>(heap, name("bench_bar"), interbankConfig(4, 3),
                                                         reference(interbankNames));
        for (const std::string& s : interbankNames)
            barEngine->capabilities().positionSetting->setPositionImpl(s, 1000, 100.0, 100.0, false, true);
        barEngine->initializeEngine(heap, callbacks(&nothing, true), DictionarySP());
        const long long a0 = g_allocations.load();
        barEngine->appendQuotationMsg(heap, bars);
        const long long allocs = g_allocations.load() - a0;
        barEngine->Uninitialize(heap);
        return allocs;
    });
    // Baseline of both: the host's three bond functions alone (dirty price,
    // duration, convexity), as each day end calls them per held bond and
    // each position query per bond.
    BondAnalytics host(heap);
    BondSecuRefData ref;
    ref.couponRate = 0.03;
    ref.valueDate = 19000;
    ref.maturityDate = 22000;
    auto hostCalls = [&](long long n) {
        double sink = 0;
        for (long long i = 0; i < n; ++i) {
            sink += host.fullPrice(heap, ref, 0.025 + 1e-9 * static_cast<double>(i % 7));
            sink += host.durationAndConvexity(heap, ref, 0.025).first;
        }
        return sink;
    };
    const long long barEvents = static_cast<long long>(interbankNames.size()) * days;
    Figure hostBars = best([&] {
        const long long h0 = g_allocations.load();
        hostCalls(barEvents);
        return g_allocations.load() - h0;
    });
    report("interbank day bars (500 x 250)", barRun, barEvents);
    report("host calls alone (3 per bond-day)", hostBars, barEvents);
    std::printf("  ratio %.2f\n", hostBars.seconds / barRun.seconds);
    const int queries = 20000;
    const double q = bestSeconds(RUNS, [&] {
        for (int i = 0; i < queries; ++i) barEngine->getPosition(heap, interbankNames[i % interbankNames.size()]);
    });
    const double hostQueries = bestSeconds(RUNS, [&] { hostCalls(queries); });
    std::printf("%-34s %12.0f queries/s\n", "position queries", queries / q);
    std::printf("%-34s %12.0f queries/s\n  ratio %.2f\n", "host calls alone (3 per query)", queries / hostQueries,
                hostQueries / q);
    return 0;
}
