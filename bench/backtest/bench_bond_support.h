// What the bond benchmarks share: the seeded day's constants, bond names,
// column builders, the reference table, a bond engine configuration,
// callbacks answering one shared void value, and the figures they report.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench_util.h"
#include "core/Config.h"
#include "core/EngineRecords.h"
#include "krv/util.h"

namespace bondbench {

using namespace krv;
using namespace krv::BacktestPlugin;

constexpr int ROWS = 1000000;
constexpr int CHUNK = 100000;
constexpr int RUNS = 3;
constexpr long long T0 = 1704189600000LL;  // 2024.01.02T10:00:00
constexpr int DAY0 = 19724;

inline std::vector<std::string> symbols(int n) {
    std::vector<std::string> out;
    for (int i = 0; i < n; ++i) out.push_back("B" + std::to_string(100000 + i));
    return out;
}

template <class T>
VectorSP column(DATA_TYPE type, std::vector<T> values) {
    return Util::createVector(type, static_cast<INDEX>(values.size()), 0, true, 0, values.data());
}
inline VectorSP texts(const std::vector<std::string>& values) {
    VectorSP v = Util::createVector(DT_STRING, static_cast<INDEX>(values.size()));
    for (size_t i = 0; i < values.size(); ++i) v->setString(static_cast<INDEX>(i), values[i]);
    return v;
}

inline TableSP reference(const std::vector<std::string>& names) {
    const int n = static_cast<int>(names.size());
    return Util::createTable({"symbol", "couponRate", "frequency", "valueDate", "maturityDate"},
                             {texts(names), column(DT_DOUBLE, std::vector<double>(n, 3.0)),
                              column(DT_INT, std::vector<int>(n, 1)), column(DT_DATE, std::vector<int>(n, 19000)),
                              column(DT_DATE, std::vector<int>(n, 22000))});
}

// A bond engine of `market` (0 interbank, 1 exchange) as createBacktester makes it.
inline BacktestConfig bondConfig(int market, int dataType, int mode) {
    BacktestConfig c;
    c.strategy = BOND;
    c.bondMarket = static_cast<BondMarket>(market);
    c.dataType = dataType;
    c.matchingMode = mode;
    c.createdByBacktester = true;
    c.startDate = DAY0 - 1;
    c.endDate = DAY0 + 400;
    c.cash = 1e15;
    c.commission = 0.0001;
    c.config = Util::createDictionary(DT_STRING, nullptr, DT_ANY, nullptr);
    return c;
}

// The callbacks answer one shared void value: their own allocations are not the engine's.
inline const ConstantSP& voidValue() {
    static const ConstantSP value = Util::createConstant(DT_VOID);
    return value;
}
inline ConstantSP nothing(Heap*, std::vector<ConstantSP>&) { return voidValue(); }

struct Figure {
    double seconds = 1e100;
    double allocs = 0;
};

// One timed run; the figure keeps the fastest.
template <class F>
void measure(Figure& f, F run) {
    long long allocs = 0;
    const double s = bestSeconds(1, [&] { allocs = run(); });
    if (s < f.seconds) f = Figure{s, static_cast<double>(allocs)};
}

inline void report(const char* name, const Figure& f, long long events) {
    std::printf("%-34s %12.0f events/s  %8.4f allocations/event\n", name, events / f.seconds, f.allocs / events);
}

}  // namespace bondbench
