// Bare replay cost of the stock order books: a synthetic day of level-2
// order, trade and cancel records over 100 symbols, applied straight to one
// book per symbol with nothing else around it. Prints records per second,
// nanoseconds per record and heap allocations per record, for fresh books
// and for books reused after clear(). The tick engines are measured against
// this figure.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>
#include <memory>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "Stock/XSHEStockOrderBook.h"
#include "Stock/XSHGStockOrderBook.h"

using namespace krv::MatchingEnginePlugin;

// ---- allocation counting ----

static std::atomic<long long> g_allocations{0};

// Replaces the program's global allocator, so plain new calls made inside the books and their
// containers are counted. Relaxed order is enough because only the total is read. A zero-byte
// request asks malloc for one byte, since malloc(0) may return null and would look like a failure
// here.
void* operator new(std::size_t n) {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
    throw std::bad_alloc();
}
// Memory from the replaced operator new comes from malloc, so both delete forms must hand it to
// free.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

constexpr int kSymbols = 100;
constexpr int kRecords = 2000000;
constexpr long long kDay = 1704067200000LL;
constexpr long long kOpen = kDay + 34200000;   // 09:30
constexpr long long kClose = kDay + 54000000;  // 15:00
constexpr long long kTick = 10;

// For 'O' and 'C', no is the order's own number and sellNo is 0; for 'T', no is the buyer's order
// and sellNo the seller's. A cancel carries price 0.
struct Record {
    int symbol;
    char kind;  // 'O' order, 'T' trade, 'C' cancel
    bool isBuy;
    long long time, price, qty, no, sellNo;
};

// A plain model book per symbol, only to produce consistent records: trades
// name resting orders in price-time order, cancels name live orders.
struct ModelSide {
    // Keys ascend, so the best ask is the first level and the best bid the last. Emptied levels
    // are erased at once, which lets makeDay take front() of a level without a check.
    std::map<long long, std::deque<std::pair<long long, long long>>> levels;  // price -> (orderNo, qty)
};

struct ModelSymbol {
    ModelSide bids, asks;
    long long mid;
    long long nextNo = 1;
    std::vector<std::pair<long long, bool>> live;  // (orderNo, isBuy); may hold filled orders
    // Decides whether an order still rests: a full fill or a cancel removes its entry here.
    std::map<long long, long long> priceOf;        // orderNo -> price of live orders
};

// Using the generator's raw output with % makes a seed give the same day with any standard
// library. The result may run a little past kRecords, because an order's trades are appended
// together with it.
std::vector<Record> makeDay(unsigned seed) {
    std::mt19937_64 rng(seed);
    std::vector<ModelSymbol> model(kSymbols);
    for (int s = 0; s < kSymbols; ++s) model[s].mid = 5000 + 100 * s;
    std::vector<Record> out;
    out.reserve(kRecords + 64);
    long long seq = 0;
    while (static_cast<int>(out.size()) < kRecords) {
        const int s = static_cast<int>(rng() % kSymbols);
        ModelSymbol& m = model[s];
        // Spreads the records evenly over the session by index, multiplying first so the division
        // loses less than a millisecond: record 1,000,000 falls 9,900,000 ms after the open.
        const long long time = kOpen + (kClose - kOpen) * static_cast<long long>(out.size()) / kRecords;
        ++seq;
        const int what = static_cast<int>(rng() % 100);
        if (what < 25 && !m.live.empty()) {
            // Cancel a live order.
            const size_t i = rng() % m.live.size();
            const long long no = m.live[i].first;
            const bool isBuy = m.live[i].second;
            // Filling the gap with the last entry removes in constant time; the order of live does
            // not matter, as entries are drawn at random.
            m.live[i] = m.live.back();
            m.live.pop_back();
            auto it = m.priceOf.find(no);
            if (it == m.priceOf.end()) continue;  // already filled
            ModelSide& side = isBuy ? m.bids : m.asks;
            auto& q = side.levels[it->second];
            for (auto e = q.begin(); e != q.end(); ++e)
                if (e->first == no) {
                    // The cancelled quantity is what partial fills have left, not the original
                    // size.
                    out.push_back({s, 'C', isBuy, time, 0, e->second, no, 0});
                    q.erase(e);
                    break;
                }
            if (q.empty()) side.levels.erase(it->second);
            m.priceOf.erase(it);
            continue;
        }
        const bool isBuy = rng() % 2 == 0;
        const bool aggressive = what >= 85;
        m.mid += (static_cast<long long>(rng() % 3) - 1) * kTick;
        const long long offset = static_cast<long long>(rng() % 10) * kTick;
        // With mid at 5000 a passive buy lands between 4900 and 4990, while an aggressive one bids
        // 5030 and can cross resting asks.
        long long price = isBuy ? m.mid - kTick - offset : m.mid + kTick + offset;
        if (aggressive) price = isBuy ? m.mid + 3 * kTick : m.mid - 3 * kTick;
        long long qty = 100 * (1 + static_cast<long long>(rng() % 20));
        const long long no = m.nextNo++;
        // Recorded at full size ahead of its trades, so a book knows the order before a trade
        // names it.
        out.push_back({s, 'O', isBuy, time, price, qty, no, 0});
        // Match against the opposite side as the exchange would.
        ModelSide& opp = isBuy ? m.asks : m.bids;
        while (qty > 0 && !opp.levels.empty()) {
            auto lvl = isBuy ? opp.levels.begin() : std::prev(opp.levels.end());
            if (isBuy ? lvl->first > price : lvl->first < price) break;
            auto& q = lvl->second;
            auto& front = q.front();
            const long long fill = std::min(qty, front.second);
            // Trades print at the resting order's price. An incoming 500 against resting 300 and
            // 400 gives trades of 300 and 200, leaving 200 at the front.
            out.push_back({s, 'T', false, time, lvl->first, fill, isBuy ? no : front.first, isBuy ? front.first : no});
            qty -= fill;
            front.second -= fill;
            if (front.second == 0) {
                // front points into q and q into the level, so the clean-up must run in this
                // order.
                m.priceOf.erase(front.first);
                q.pop_front();
                if (q.empty()) opp.levels.erase(lvl);
            }
        }
        if (qty > 0) {
            (isBuy ? m.bids : m.asks).levels[price].push_back({no, qty});
            m.priceOf[no] = price;
            m.live.push_back({no, isBuy});
        }
    }
    return out;
}

template <class Book>
void replay(std::vector<std::unique_ptr<Book>>& books, const std::vector<Record>& records) {
    // One sequence runs over all symbols, so a single book sees rising numbers with gaps. It
    // restarts at 1 on each replay, and order numbers repeat too, so a book must be cleared before
    // it is replayed again.
    long long seq = 0;
    for (const Record& r : records) {
        Book& b = *books[r.symbol];
        ++seq;
        switch (r.kind) {
            case 'O': b.addOrder(r.no, seq, r.time, r.price, r.qty, 2, r.isBuy); break;
            case 'T': b.addTrade(seq, r.time, r.price, r.qty, r.no, r.sellNo); break;
            default: b.cancelOrder(seq, r.time, r.qty, r.no); break;
        }
    }
}

struct Result {
    double nsPerRecord;
    double allocsPerRecord;
};

template <class Book>
Result measure(std::vector<std::unique_ptr<Book>>& books, const std::vector<Record>& records) {
    const long long allocs = g_allocations.load();
    const auto start = std::chrono::steady_clock::now();
    replay(books, records);
    const auto end = std::chrono::steady_clock::now();
    const double n = static_cast<double>(records.size());
    // The counter is read after the clock has stopped, and only its growth since the start is
    // charged to the replay.
    return {std::chrono::duration<double, std::nano>(end - start).count() / n,
            static_cast<double>(g_allocations.load() - allocs) / n};
}

template <class Book, class Make>
void run(const char* name, const std::vector<Record>& records, Make make) {
    constexpr int kRuns = 5;
    Result cold{1e300, 0}, warm{1e300, 0};
    for (int run = 0; run < kRuns; ++run) {
        std::vector<std::unique_ptr<Book>> books;
        for (int s = 0; s < kSymbols; ++s) books.emplace_back(make(s));
        Result c = measure(books, records);
        // Emptying the books happens between the two measurements, so its cost is in neither
        // figure.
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
    const std::vector<Record> records = makeDay(20240101);
    long long orders = 0, trades = 0, cancels = 0;
    for (const Record& r : records) (r.kind == 'O' ? orders : r.kind == 'T' ? trades : cancels)++;
    std::printf("synthetic day: %zu records over %d symbols (%lld orders, %lld trades, %lld cancels)\n",
                records.size(), kSymbols, orders, trades, cancels);

    run<XSHEStockOrderBook>("XSHE", records, [](int s) {
        // Every other symbol is a "3..." symbol with the price cage.
        std::string symbol = (s % 2 ? "300" : "000") + std::to_string(100 + s);
        // The second argument equals the symbol's starting mid in makeDay; change both together.
        return new XSHEStockOrderBook(symbol, 5000 + 100 * s);
    });
    run<XSHGStockOrderBook>("XSHG", records,
                            [](int s) { return new XSHGStockOrderBook("600" + std::to_string(100 + s)); });
    return 0;
}
