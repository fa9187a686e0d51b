// The exchange bond engine over one seeded day, strategy callbacks as native
// functions: 1,000,000 quote and trade rows (200 bonds, one trade per 20
// rows, 20 rows a millisecond) through aggregation, delivery to onSnapshot
// and onTransaction and the feed into the simulator's bond engine, appended
// in tables of 100,000.
// Baseline: the same rows only read into the aggregator's caches.
// Figures: events (rows) per second and heap allocations per event counted
// after the first table, best of three runs (the sides alternating), and the
// ratio of the two rates.
// An argument "engine" runs only the engine side ten times (for profiling).
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "Bond/BondEngine.h"
#include "Bond/DataSourceBond.h"
#include "bench_bond_support.h"
#include "bench_util.h"
#include "feed/DataSourceSources.h"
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

// Rows [first, first + n) of the day: 20 rows a time, the 20th a trade.
TableSP exchangeRows(int first, int n, const std::vector<std::string>& names) {
    std::vector<std::string> sym(n), party(n, getenv("BOND_PARTY") ? getenv("BOND_PARTY") : "p");
    std::vector<long long> time(n), qty(n, 100);
    std::vector<int> type(n), ids(n), vol(n, 100), tradeType(n, 1);
    std::vector<double> bid(n), ask(n), yield(n, 2.5), zero(n, 0.0), trade(n, 100.0);
    for (int i = 0; i < n; ++i) {
        const int r = first + i;
        sym[i] = names[r % names.size()];
        time[i] = T0 + r / 20;
        type[i] = r % 20 == 19 ? 1 : 0;
        ids[i] = r;
        bid[i] = 99.9 - 0.001 * (r % 7);
        ask[i] = 100.1 + 0.001 * (r % 5);
    }
    const std::vector<ConstantSP> cols{
        texts(sym),           column(DT_TIMESTAMP, time), column(DT_INT, type),       texts(sym),
        column(DT_INT, ids),  column(DT_TIMESTAMP, time), texts(party),               column(DT_DOUBLE, bid),
        column(DT_LONG, qty), column(DT_DOUBLE, bid),     column(DT_DOUBLE, yield),   column(DT_INT, ids),
        column(DT_TIMESTAMP, time), texts(party),         column(DT_DOUBLE, ask),     column(DT_LONG, qty),
        column(DT_DOUBLE, ask), column(DT_DOUBLE, yield), column(DT_DOUBLE, zero),    column(DT_TIMESTAMP, time),
        column(DT_DOUBLE, trade), column(DT_DOUBLE, zero), column(DT_DOUBLE, trade),  column(DT_DOUBLE, yield),
        column(DT_INT, vol),  column(DT_DOUBLE, trade),   column(DT_INT, tradeType)};
    return Util::createTable(cfetsBondQuoteCols().names, cols);
}

BacktestConfig exchangeConfig() { return bondConfig(1, 2, 1); }

std::vector<FunctionDefSP> callbacks() {
    FunctionDefSP one = Util::createSystemFunction("n1", &nothing, 1, 1, false);
    FunctionDefSP two = Util::createSystemFunction("n2", &nothing, 2, 2, false);
    FunctionDefSP three = Util::createSystemFunction("n3", &nothing, 3, 3, false);
    return {one, one, FunctionDefSP(), three, two, two, one, one, three};
}

}  // namespace

int main(int argc, char** argv) {
    const bool engineOnly = argc > 1 && std::string(argv[1]) == "engine";
    SmartPointer<Session> session = KalveroLib::createSession();
    Heap* heap = session->getHeap();
    const std::vector<std::string> names = symbols(200);
    std::vector<TableSP> tables;
    for (int first = 0; first < ROWS; first += CHUNK) tables.push_back(exchangeRows(first, CHUNK, names));
    int serial = 0;

    auto engineRun = [&] {
        auto e = std::make_unique<BondBacktestEngine>(heap, "bench_x" + std::to_string(++serial), exchangeConfig(),
                                                      reference(names));
        e->initializeEngine(heap, callbacks(), DictionarySP());
        long long allocs = 0;
        for (size_t t = 0; t < tables.size(); ++t) {
            const long long a0 = g_allocations.load();
            e->appendQuotationMsg(heap, tables[t]);
            if (t > 0) allocs += g_allocations.load() - a0;
        }
        e->Uninitialize(heap);
        return allocs;
    };
    auto baseRun = [&] {
        BondCffexQuotationHandler handler;
        QuotationBuffer schema;
        setBondQuotationBuffer(2, schema, BondMarket::EXCHANGE, true);
        const BacktestConfig config = exchangeConfig();
        SnapshotMode mode;
        BondCffexOffer bid, ask;
        long long allocs = 0;
        for (size_t t = 0; t < tables.size(); ++t) {
            BondQuotationSource source;
            schema.checkQuotationValid(tables[t], false, true);
            const long long a0 = g_allocations.load();
            source.setDataSource(config, mode, tables[t], schema);
            while (true) {
                const int rows = source.cachedNum - source.batchStart;
                for (int s = 0; s < rows; ++s) {
                    const std::string& symbol = source.cachedString(0, s);
                    if (source.cachedInt(2, s) == 0) {
                        bid.id = source.cachedInt(4, s);
                        bid.cleanPrice = source.cachedDouble(7, s);
                        bid.qty = source.cachedLong(8, s);
                        bid.party.assign(source.cachedString(6, s));
                        ask.id = source.cachedInt(11, s);
                        ask.cleanPrice = source.cachedDouble(14, s);
                        ask.qty = source.cachedLong(15, s);
                        ask.party.assign(source.cachedString(13, s));
                        handler.addQuote(symbol, source.cachedLong(1, s), source.cachedDouble(18, s), bid, ask);
                    } else {
                        handler.addTrade(symbol, source.cachedLong(1, s), source.cachedDouble(20, s),
                                         source.cachedInt(24, s), source.cachedDouble(23, s));
                    }
                    handler.clearFeeds();
                    handler.clearTotals();
                }
                if (source.cachedNum >= source.rowNum) break;
                source.cacheDataFromSource(config, mode);
            }
            if (t > 0) allocs += g_allocations.load() - a0;
        }
        return allocs;
    };
    // The two sides' runs alternate, so that neither is always measured
    // after the other or in a quieter moment of a shared machine.
    Figure engine, base;
    for (int r = 0; r < (engineOnly ? 10 : RUNS); ++r) {
        measure(engine, engineRun);
        if (!engineOnly) measure(base, baseRun);
    }
    report("exchange quotes (engine)", engine, ROWS);
    if (engineOnly) return 0;
    report("exchange quotes (caches only)", base, ROWS);
    std::printf("  ratio %.2f\n", base.seconds / engine.seconds);
    return 0;
}
