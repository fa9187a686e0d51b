// SubTable windows: creating or re-pointing a window must cost the same over
// a 10-row table and a 10-million-row table (nothing is copied). Prints the
// ratios of the two costs, each the best of several runs in this process.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "krv/table.h"
#include "krv/util.h"

using namespace krv;

namespace {

constexpr int kRuns = 7;
constexpr int kOpsPerRun = 200000;

template <class F>
double bestNanosPerOp(F&& op) {
    double best = 1e300;
    for (int run = 0; run < kRuns; ++run) {
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < kOpsPerRun; ++i) op(i);
        const auto end = std::chrono::steady_clock::now();
        best = std::min(best, std::chrono::duration<double, std::nano>(end - start).count() / kOpsPerRun);
    }
    return best;
}

TableSP makeTable(INDEX rows) {
    return Util::createTable({"id", "price", "qty"}, {DT_LONG, DT_DOUBLE, DT_INT}, rows, rows);
}

volatile INDEX sink;

}  // namespace

int main() {
    TableSP small = makeTable(10);
    TableSP large = makeTable(10000000);

    auto create = [](const TableSP& base) {
        return bestNanosPerOp([&](int i) {
            TableSP w(new SubTable(base, i % 5, 5));
            sink = w->rows();
        });
    };
    auto reset = [](const TableSP& base) {
        SubTable* win = new SubTable(base, 0, 5);
        TableSP hold(win);
        return bestNanosPerOp([&](int i) {
            win->reset(i % 5, 5);
            sink = win->rows();
        });
    };

    const double createSmall = create(small);
    const double createLarge = create(large);
    const double resetSmall = reset(small);
    const double resetLarge = reset(large);

    std::printf("subtable_create 10: %.1f ns, 10M: %.1f ns\n", createSmall, createLarge);
    std::printf("subtable_create 10M/10: %.2f\n", createLarge / createSmall);
    std::printf("subtable_reset 10: %.1f ns, 10M: %.1f ns\n", resetSmall, resetLarge);
    std::printf("subtable_reset 10M/10: %.2f\n", resetLarge / resetSmall);
    return 0;
}
