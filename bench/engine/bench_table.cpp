// SubTable windows: creating or re-pointing a window must cost the same for a
// window of 10 rows and one of 10 million rows, and over a 10-row table and a
// 10-million-row table (nothing is copied). Prints the ratios of the costs,
// each the best of several runs in this process.

#include <cstdio>
#include <vector>

#include "krv/table.h"
#include "krv/util.h"

#include "bench_util.h"

using namespace krv;

namespace {

constexpr int kRuns = 7;
constexpr int kOpsPerRun = 200000;

template <class F>
double bestNanosPerOp(F&& op) {
    return bestSeconds(kRuns, [&] {
               for (int i = 0; i < kOpsPerRun; ++i) op(i);
           }) * 1e9 / kOpsPerRun;
}

TableSP makeTable(INDEX rows) {
    return Util::createTable({"id", "price", "qty"}, {DT_LONG, DT_DOUBLE, DT_INT}, rows, rows);
}

volatile INDEX sink;

}  // namespace

int main() {
    TableSP small = makeTable(10);
    TableSP large = makeTable(10000000);

    auto create = [](const TableSP& base, INDEX length) {
        const INDEX slack = base->rows() - length;
        return bestNanosPerOp([&](int i) {
            TableSP w(new SubTable(base, slack > 0 ? i % slack : 0, length));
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

    const double createSmall = create(small, 5);
    const double createLarge = create(large, 5);
    const double windowSmall = create(large, 10);
    const double windowLarge = create(large, 10000000);
    const double resetSmall = reset(small);
    const double resetLarge = reset(large);

    std::printf("subtable_window 10 rows: %.1f ns, 10M rows: %.1f ns\n", windowSmall, windowLarge);
    std::printf("subtable_window 10M/10: %.2f\n", windowLarge / windowSmall);
    std::printf("subtable_create over 10 rows: %.1f ns, over 10M rows: %.1f ns\n", createSmall, createLarge);
    std::printf("subtable_create 10M/10: %.2f\n", createLarge / createSmall);
    std::printf("subtable_reset 10: %.1f ns, 10M: %.1f ns\n", resetSmall, resetLarge);
    std::printf("subtable_reset 10M/10: %.2f\n", resetLarge / resetSmall);
    return 0;
}
