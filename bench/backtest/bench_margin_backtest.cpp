// The securities credit engine against the stock engine and the bare feed,
// each measured in the same run on the same rows (best of three; allocations
// from the run with the fewest):
// (1) the full account valuation (a day end, the checks after positions were
//     reset; an order's checks otherwise revalue only the positions changed
//     since) with 20, 200 and 2,000 margin-buy positions of 20 daily batches
//     (ns per batch);
// (2) snapshots: 100 symbols x 4,800 snapshots a day of 10 levels a side, a
//     Friday and the Monday after, matchingMode 1; at every 20th snapshot of
//     a symbol one limit order at the opposite best price (a lending sale at
//     the last price), directions 1 and 2 only, or cycling 1, 3, 2, 6, 4, 8
//     as holdings allow with one 5 and one 7 per symbol and day. Baselines:
//     the stock engine on the same rows with the same orders as buys and
//     sells, and the bare feed (the same records into a simulator snapshot
//     engine's handlers, the same orders inserted, no backtest). Rows, orders
//     and fills per second; heap allocations on the Monday per snapshot, per
//     order (inside the order call) and per fill (the rest, over the fills,
//     which includes the trade dictionary each onTrade call gets);
// (3) day bars: a 5/20 moving-average crossover over 1,000 symbols x 250 day
//     bars, matchingMode 3, as collateral (1, 2) and margin (3, 6) trades,
//     against the stock engine on the same bars and signals; allocations per
//     bar once the windows are full.
// The native strategies read prices from the generator's arrays, so the
// figures are the engines' own.
#include "bench_margin_backtest_bars.h"
#include "bench_margin_backtest_snapshots.h"
#include "bench_margin_backtest_support.h"

using namespace marginbench;

namespace {

// ---- (1) valuation ----

void benchValuation(int positions) {
    constexpr int DAY = 19723;
    DictionarySP refs = newDict(DT_STRING);
    std::vector<std::string> symbols;
    for (int i = 0; i < positions; ++i) {
        symbols.push_back("S" + std::to_string(i));
        DictionarySP days = newDict(DT_INT);
        for (int d = 0; d < 21; ++d) {
            DictionarySP values = newDict(DT_STRING);
            values->set(new String("conversionRatio"), new Double(0.5));
            values->set(new String("tradingMargin"), new Double(1.0));
            values->set(new String("lendingMargin"), new Double(1.0));
            days->set(new Int(DAY + d), values);
        }
        refs->set(new String(symbols.back()), days);
    }
    CreditPositions books;
    std::unordered_map<std::string, double> prices;
    for (const std::string& s : symbols) {
        MarginBuyPosition& p =
            *books.marginBuy.findOrCreate(s, [&] { return new MarginBuyPosition(s, refs, DAY, 0.08); });
        for (int d = 0; d < 20; ++d) {
            p.addTradeOrder(10, 0, 10 + d * 0.01, 100, 0);
            p.updateDate();
        }
        prices[s] = 10.5;
    }
    std::vector<const double*> slots;
    for (const auto& entry : books.marginBuy) slots.push_back(&prices.find(entry.first)->second);
    const auto price = [&](int, size_t i, const std::string&) { return *slots[i]; };
    const int rounds = 2000000 / positions;
    double sink = 0;
    long long allocations = 0;
    const double best = bestSeconds(RUNS, [&] {
        const long long before = g_allocations.load();
        for (int r = 0; r < rounds; ++r) {
            CreditAccountFigures f = valueCreditAccount(books, 1000000, 0, price);
            sink += f.maintenanceRatio() + f.marginGuarantee() + f.totalDebtWithInterestAndFee();
        }
        allocations = g_allocations.load() - before;
    });
    const double ns = best * 1e9 / rounds;
    std::printf("valuation %5d positions x 20 batches: %9.0f ns per pass, %5.2f ns per batch, %lld allocations (%g)\n",
                positions, ns, ns / (positions * 20.0), allocations, sink > 0 ? 0.0 : 1.0);
}

}  // namespace

int main(int argc, char** argv) {
    const std::string only = argc > 1 ? argv[1] : "";
    if (only.empty() || only == "valuation")
        for (int n : {20, 200, 2000}) benchValuation(n);
    SmartPointer<Session> session = KalveroLib::createSession();
    Heap* heap = session->getHeap();
    if (only.empty() || only == "bars") benchDayBars(heap);
    if (only.empty() || only == "snapshots") benchSnapshots(heap);
    return 0;
}
