// Bare replay cost of the stock order books: a synthetic day of level-2
// order, trade and cancel records over 100 symbols, applied straight to one
// book per symbol with nothing else around it. Prints records per second,
// nanoseconds per record and heap allocations per record, for fresh books
// and for books reused after clear(). The tick engines are measured against
// this figure.

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "Stock/XSHEStockOrderBook.h"
#include "Stock/XSHGStockOrderBook.h"
#include "support/allocation_counter.h"
#include "support/level2_day.h"

using namespace krv::MatchingEnginePlugin;

namespace {

constexpr long long kDay = 1704067200000LL;
constexpr long long kClose = kDay + 54000000;  // 15:00

struct Result {
    double nsPerRecord;
    double allocsPerRecord;
};

template <class Book>
Result measure(std::vector<std::unique_ptr<Book>>& books, const std::vector<Record>& records) {
    const long long allocs = g_allocations.load();
    const double ns = replayNs(books, records);
    return {ns, static_cast<double>(g_allocations.load() - allocs) / static_cast<double>(records.size())};
}

template <class Book, class Make>
void run(const char* name, const std::vector<Record>& records, Make make) {
    constexpr int kRuns = 5;
    Result cold{1e300, 0}, warm{1e300, 0};
    for (int run = 0; run < kRuns; ++run) {
        std::vector<std::unique_ptr<Book>> books;
        for (int s = 0; s < kSymbols; ++s) books.emplace_back(make(s));
        Result c = measure(books, records);
        for (auto& b : books) b->clear();
        Result w = measure(books, records);
        if (c.nsPerRecord < cold.nsPerRecord) cold = c;
        if (w.nsPerRecord < warm.nsPerRecord) warm = w;
    }
    std::printf("%s fresh books:  %.1f ns/record, %.2f M records/s, %.5f allocations/record\n", name, cold.nsPerRecord,
                1e3 / cold.nsPerRecord, cold.allocsPerRecord);
    std::printf("%s after clear:  %.1f ns/record, %.2f M records/s, %.5f allocations/record\n", name, warm.nsPerRecord,
                1e3 / warm.nsPerRecord, warm.allocsPerRecord);
}

}  // namespace

int main() {
    const std::vector<Record> records = makeDay(20240101, kDay, kClose);
    const KindCounts counts = countKinds(records);
    std::printf("synthetic day: %zu records over %d symbols (%lld orders, %lld trades, %lld cancels)\n",
                records.size(), kSymbols, counts.orders, counts.trades, counts.cancels);

    run<XSHEStockOrderBook>("XSHE", records, [](int s) {
        // Every other symbol is a "3..." symbol with the price cage.
        std::string symbol = (s % 2 ? "300" : "000") + std::to_string(100 + s);
        return new XSHEStockOrderBook(symbol, 5000 + 100 * s);
    });
    run<XSHGStockOrderBook>("XSHG", records,
                            [](int s) { return new XSHGStockOrderBook("600" + std::to_string(100 + s)); });
    return 0;
}
