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
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "BacktestEngine.h"
#include "bench_util.h"
#include "krv/exceptions.h"
#include "krv/kalvero_lib.h"
#include "krv/session.h"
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
class CountingEngine : public BacktestEngine {
public:
    using BacktestEngine::BacktestEngine;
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
        handFlushes = handLoop(tables, window.startTime, window.endTime, dataType == 3 ? 1 : 2);
    });
    const double handAllocations = (g_allocations.load() - handBefore) / static_cast<double>(RUNS);
    std::printf(
        "%-9s loops %6.2f ns/row, hand %6.2f ns/row, ratio %.2f; allocations/row loops %.5f, hand %.5f "
        "(flushes %lld/%lld)\n",
        label, loopSeconds * 1e9 / rows, handSeconds * 1e9 / rows, loopSeconds / handSeconds, allocations / rows,
        handAllocations / rows, loopFlushes, handFlushes);
}

}  // namespace

int main() {
    auto session = KalveroLib::createSession();
    Heap* heap = session->getHeap();
    try {
        measure(heap, 1, "snapshots");
        measure(heap, 3, "bars");
    } catch (const RuntimeException& e) {
        // The quotation schema pieces the loops use are built separately.
        if (std::string(e.what()) != "not built") throw;
        std::printf("skipped: the quotation schema pieces are not built yet\n");
    }
    return 0;
}
