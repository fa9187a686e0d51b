// Scripted exchange records for the level-2 order book tests: record
// builders, a replay, levels as plain values and a stderr capture.
#pragma once

#include <gtest/gtest.h>

#include <climits>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "Stock/XSHEStockOrderBook.h"
#include "Stock/XSHGStockOrderBook.h"
#include "krv/exceptions.h"
#include "krv/logger.h"

using namespace krv;
using namespace krv::MatchingEnginePlugin;

namespace {

constexpr long long DAY = 1704067200000LL;  // 2024-01-01 00:00:00.000
constexpr long long T0925 = DAY + 33900000;
constexpr long long T0931 = DAY + 34260000;

// One exchange record: 'O' order, 'T' trade, 'C' cancel.
struct Rec {
    char kind;
    long long no;     // order number (O, C) or buy order number (T)
    long long price;  // O, T
    long long qty;
    bool isBuy = false;  // O
    int type = 2;        // O: 1 market, 2 limit, 3 own-side best
    long long sellNo = 0;  // T
    long long time = T0931;
};

inline Rec buy(long long no, long long price, long long qty, long long time = T0931) {
    return {'O', no, price, qty, true, 2, 0, time};
}
inline Rec sell(long long no, long long price, long long qty, long long time = T0931) {
    return {'O', no, price, qty, false, 2, 0, time};
}
inline Rec market(long long no, bool isBuy, long long qty, int type = 1) {
    return {'O', no, 0, qty, isBuy, type, 0, T0931};
}
inline Rec trade(long long buyNo, long long sellNo, long long price, long long qty) {
    return {'T', buyNo, price, qty, false, 0, sellNo, T0931};
}
inline Rec cancel(long long no, long long qty) { return {'C', no, 0, qty}; }

inline void replay(StockOrderBook& book, const std::vector<Rec>& recs) {
    long long seq = 0;
    for (const Rec& r : recs) {
        ++seq;
        if (r.kind == 'O')
            book.addOrder(r.no, seq, r.time, r.price, r.qty, r.type, r.isBuy);
        else if (r.kind == 'T')
            book.addTrade(seq, r.time, r.price, r.qty, r.no, r.sellNo);
        else
            book.cancelOrder(seq, r.time, r.qty, r.no);
    }
}

struct Lvl {
    long long price, qty;
    int count;
};

inline std::vector<Lvl> levelsOf(const std::vector<OrderBookLevel>& side) {
    std::vector<Lvl> out;
    for (const OrderBookLevel& l : side) out.push_back({l.price, l.qty, l.orderCount});
    return out;
}

inline bool operator==(const Lvl& a, const Lvl& b) {
    return a.price == b.price && a.qty == b.qty && a.count == b.count;
}
inline std::ostream& operator<<(std::ostream& os, const Lvl& l) {
    return os << "{" << l.price << "," << l.qty << "," << l.count << "}";
}

// Captures what the books log on stderr.
class LogCapture {
public:
    LogCapture() { testing::internal::CaptureStderr(); }
    std::string text() { return testing::internal::GetCapturedStderr(); }
};

constexpr const char* LOG_TAG = " [PluginMatchingEngineSimulator] [PLUGIN::MatchingEngineSimulator]: ";

}  // namespace
