// A synthetic day of level-2 order, trade and cancel records over 100
// symbols and the bare order-book replay shared by the order-book and
// tick-engine benchmarks. The allocation counter is in allocation_counter.h.
#pragma once

#include <algorithm>
#include <deque>
#include <iterator>
#include <map>
#include <memory>
#include <random>
#include <utility>
#include <vector>

#include "bench_util.h"

// ---- the synthetic day ----

constexpr int kSymbols = 100;
constexpr int kRecords = 2000000;
constexpr long long kTick = 10;
constexpr long long kMorningOpen = 34200000;  // 09:30, in ms after midnight

struct Record {
    int symbol;
    char kind;    // 'O' order, 'T' trade, 'C' cancel
    bool isBuy;   // the order's side; for a trade, the side of the incoming order
    long long time, price, qty, no, sellNo;  // a trade's buy order is `no`
};

// A plain model book per symbol, only to produce consistent records: trades
// name resting orders in price-time order, cancels name live orders.
struct ModelSide {
    std::map<long long, std::deque<std::pair<long long, long long>>> levels;  // price -> (orderNo, qty)
};

struct ModelSymbol {
    ModelSide bids, asks;
    long long mid;
    long long nextNo = 1;
    std::vector<std::pair<long long, bool>> live;  // (orderNo, isBuy); may hold filled orders
    std::map<long long, long long> priceOf;        // orderNo -> price of live orders
};

// kRecords records of the day starting at `day` (midnight, epoch ms), spread
// evenly from 09:30 to `close` (epoch ms), over `symbols` symbols. If `mids`
// is given, it receives the model's mid price of the record's symbol at each
// record.
inline std::vector<Record> makeDay(unsigned seed, long long day, long long close,
                                   std::vector<long long>* mids = nullptr, int symbols = kSymbols) {
    const long long open = day + kMorningOpen;
    std::mt19937_64 rng(seed);
    std::vector<ModelSymbol> model(static_cast<size_t>(symbols));
    for (int s = 0; s < symbols; ++s) model[s].mid = 5000 + 100 * s;
    std::vector<Record> out;
    out.reserve(kRecords + 64);
    if (mids) mids->reserve(kRecords + 64);
    auto emit = [&](const Record& r, long long mid) {
        out.push_back(r);
        if (mids) mids->push_back(mid);
    };
    while (static_cast<int>(out.size()) < kRecords) {
        const int s = static_cast<int>(rng() % static_cast<unsigned>(symbols));
        ModelSymbol& m = model[s];
        const long long time = open + (close - open) * static_cast<long long>(out.size()) / kRecords;
        const int what = static_cast<int>(rng() % 100);
        if (what < 25 && !m.live.empty()) {
            // Cancel a live order.
            const size_t i = rng() % m.live.size();
            const long long no = m.live[i].first;
            const bool isBuy = m.live[i].second;
            m.live[i] = m.live.back();
            m.live.pop_back();
            auto it = m.priceOf.find(no);
            if (it == m.priceOf.end()) continue;  // already filled
            ModelSide& side = isBuy ? m.bids : m.asks;
            auto& q = side.levels[it->second];
            for (auto e = q.begin(); e != q.end(); ++e)
                if (e->first == no) {
                    emit({s, 'C', isBuy, time, 0, e->second, no, 0}, m.mid);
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
        long long price = isBuy ? m.mid - kTick - offset : m.mid + kTick + offset;
        if (aggressive) price = isBuy ? m.mid + 3 * kTick : m.mid - 3 * kTick;
        long long qty = 100 * (1 + static_cast<long long>(rng() % 20));
        const long long no = m.nextNo++;
        emit({s, 'O', isBuy, time, price, qty, no, 0}, m.mid);
        // Match against the opposite side as the exchange would.
        ModelSide& opp = isBuy ? m.asks : m.bids;
        while (qty > 0 && !opp.levels.empty()) {
            auto lvl = isBuy ? opp.levels.begin() : std::prev(opp.levels.end());
            if (isBuy ? lvl->first > price : lvl->first < price) break;
            auto& q = lvl->second;
            auto& front = q.front();
            const long long fill = std::min(qty, front.second);
            emit({s, 'T', isBuy, time, lvl->first, fill, isBuy ? no : front.first, isBuy ? front.first : no}, m.mid);
            qty -= fill;
            front.second -= fill;
            if (front.second == 0) {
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
    // The last order's trades may overrun; the day is exactly kRecords long.
    out.resize(kRecords);
    if (mids) mids->resize(kRecords);
    return out;
}

struct KindCounts {
    long long orders = 0, trades = 0, cancels = 0;
};

inline KindCounts countKinds(const std::vector<Record>& records) {
    KindCounts c;
    for (const Record& r : records) (r.kind == 'O' ? c.orders : r.kind == 'T' ? c.trades : c.cancels)++;
    return c;
}

// ---- the bare book replay ----

// Applies the records straight to one book per symbol.
template <class Book>
void replay(std::vector<std::unique_ptr<Book>>& books, const std::vector<Record>& records) {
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

// Nanoseconds per record of one replay.
template <class Book>
double replayNs(std::vector<std::unique_ptr<Book>>& books, const std::vector<Record>& records) {
    return bestSeconds(1, [&] { replay(books, records); }) * 1e9 / static_cast<double>(records.size());
}
