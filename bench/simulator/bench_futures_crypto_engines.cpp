// The futures and crypto engines over synthetic days.
//
// Snapshots: 200 symbols x 5,000 snapshots of 10 levels a side (1,000,000
// records) in messages of 100 rows, with 10,000 user limit orders spread over
// the day, through the futures snapshot engine ("commodity") and the crypto
// snapshot engine (DECIMAL128 at scale 8). Bars: 5,000 symbols x 240 minute
// bars in messages of one minute (5,000 rows), with 10,000 user orders,
// through the futures and the crypto bar engines.
//
// For each: records per second, the cost per record against the bare quote
// intake measured in the same run (the same messages read through the same
// conversion and cursors into the same quote records, with no handler
// call), and heap allocations per quote record and per user-order message.
// Messages are built outside the clock and the allocation count; every
// figure is the best of three runs.

#include <chrono>
#include <cstdio>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "bench_futures_crypto_engines_days.h"
// The counter's operator delete frees what its operator new took with
// malloc; GCC 12 takes the pair for a mismatch once it inlines both.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include "support/allocation_counter.h"

using namespace krv;
using namespace krv::MatchingEnginePlugin;
using namespace benchfc;

namespace {

ConstantSP createEngine(const std::string& name, const std::string& exchange,
                        const std::vector<std::pair<std::string, double>>& settings, const TableSP& quotes,
                        const DictionarySP& quoteMap, const OrderSchema& orders, TableSP& details) {
    return benchsim::createEngine(name, exchange, settings, quotes, quoteMap, orders.empty(), orders.map(), details,
                                  kScale);
}

// ---- a day's messages, made one at a time outside the clock ----

using benchsim::Feed;

// What one pass measured. Allocations are counted once every symbol has its
// handler (from message `warm` on).
struct Pass {
    double seconds = 0;
    long long quoteAllocs = 0, orderAllocs = 0, orderMessages = 0, warmupAllocs = 0, countedRecords = 0;
};

using Clock = std::chrono::steady_clock;

Pass run(const Feed& feed, int warm, const std::function<void(const TableSP&)>& quoteSink,
         const std::function<void(const TableSP&)>& orderSink) {
    Pass p;
    for (int i = 0; i < feed.messages; ++i) {
        TableSP quotes = feed.quotes(i);
        TableSP orders = orderSink ? feed.orders(i) : TableSP();
        auto t0 = Clock::now();
        const long long a0 = g_allocations.load(std::memory_order_relaxed);
        quoteSink(quotes);
        const long long a1 = g_allocations.load(std::memory_order_relaxed);
        if (!orders.isNull()) orderSink(orders);
        const long long a2 = g_allocations.load(std::memory_order_relaxed);
        p.seconds += std::chrono::duration<double>(Clock::now() - t0).count();
        if (i < warm) {
            p.warmupAllocs += a2 - a0;
            continue;
        }
        p.quoteAllocs += a1 - a0;
        p.countedRecords += quotes->rows();
        if (!orders.isNull()) {
            p.orderAllocs += a2 - a1;
            ++p.orderMessages;
        }
    }
    return p;
}

struct Figures {
    double nsPerRecord = 1e300, bareNsPerRecord = 1e300;
    double allocsPerRecord = 0, allocsPerOrderMessage = 0, bareAllocsPerRecord = 0;
    long long warmupAllocs = 0, rows = 0;
};

void keepBest(Figures& best, const Pass& engine, const Pass& bare, long long records, long long rows) {
    const double ns = engine.seconds * 1e9 / records;
    best.bareNsPerRecord = std::min(best.bareNsPerRecord, bare.seconds * 1e9 / records);
    if (ns >= best.nsPerRecord) return;
    best.nsPerRecord = ns;
    best.allocsPerRecord = static_cast<double>(engine.quoteAllocs) / engine.countedRecords;
    best.bareAllocsPerRecord = static_cast<double>(bare.quoteAllocs) / bare.countedRecords;
    best.warmupAllocs = engine.warmupAllocs;
    best.allocsPerOrderMessage =
        engine.orderMessages == 0 ? 0 : static_cast<double>(engine.orderAllocs) / engine.orderMessages;
    best.rows = rows;
}

void print(const std::string& name, const Figures& f) {
    std::printf("%s: %.1f ns/record, %.2f M records/s; bare intake %.1f ns/record; %.2fx the bare intake\n",
                name.c_str(), f.nsPerRecord, 1e3 / f.nsPerRecord, f.bareNsPerRecord, f.nsPerRecord / f.bareNsPerRecord);
    std::printf("%s: %.4f allocations per quote record (the bare intake %.4f), %.2f per user-order message; %lld "
                "while the handlers are made; %lld order-detail rows\n",
                name.c_str(), f.allocsPerRecord, f.bareAllocsPerRecord, f.allocsPerOrderMessage, f.warmupAllocs,
                f.rows);
}

Figures snapshotFigures(bool decimal) {
    Figures best;
    const OrderSchema orders{decimal, true};
    for (int attempt = 0; attempt < 3; ++attempt) {
        TableSP details;
        SnapshotDay probe{decimal};
        ConstantSP engine = createEngine(decimal ? "benchCryptoSnap" : "benchFuturesSnap", decimal ? "X" : "commodity",
                                         {{"dataType", decimal ? 13.0 : 6.0}}, probe.message(0, 0),
                                         snapMap(decimal), orders, details);
        std::vector<ConstantSP> q{engine, ConstantSP(), new Int(1)};
        std::vector<ConstantSP> o{engine, ConstantSP(), new Int(2)};
        SnapshotDay day{decimal};
        std::mt19937_64 orderRng(7);
        // kUserOrders spread evenly over the messages.
        Feed feed{[&](int i) { return day.message(i); },
                  [&](int i) {
                      const int count =
                          static_cast<int>((static_cast<long long>(i + 1) * kUserOrders) / kSnapMessages -
                                           (static_cast<long long>(i) * kUserOrders) / kSnapMessages);
                      const long long time = kOpen + (i / (kSnapSymbols / kRowsPerMessage)) * kSnapStep;
                      return count == 0 ? TableSP() : orders.message(count, time, kSnapSymbols, day.mids, orderRng);
                  },
                  kSnapMessages, static_cast<long long>(kSnapMessages) * kRowsPerMessage};
        const int warm = kSnapSymbols / kRowsPerMessage;
        Pass engined = run(
            feed, warm, [&](const TableSP& m) { q[1] = m; insertMsg(nullptr, q); },
            [&](const TableSP& m) { o[1] = m; insertMsg(nullptr, o); });
        SnapshotDay bareDay{decimal};
        MatchingEngineImp& imp = static_cast<MatchingEngineImp&>(*engine);
        Feed bareFeed{[&](int i) { return bareDay.message(i); }, nullptr, kSnapMessages, feed.records};
        Pass bare;
        if (decimal) {
            CryptoSnapshotQuoteTableIndex x;
            const std::vector<std::string>& names = imp.getArgument().quoteColumnNames;
            auto pos = [&](const char* n) {
                return static_cast<int>(std::find(names.begin(), names.end(), n) - names.begin());
            };
            x.symbol = pos("sym"), x.symbolSource = pos("src"), x.timestamp = pos("time"), x.lastPrice = pos("last");
            x.upLimitPrice = pos("up"), x.downLimitPrice = pos("down"), x.totalBidQty = pos("tb");
            x.totalOfferQty = pos("to"), x.bidPrice = pos("bp"), x.bidQty = pos("bq"), x.offerPrice = pos("op");
            x.offerQty = pos("oq"), x.highPrice = pos("hi"), x.lowPrice = pos("lo");
            CryptoSnapshotIntake intake(imp, x);
            bare = run(bareFeed, warm, std::ref(intake), nullptr);
        } else {
            FuturesSnapshotIntake intake(imp);
            bare = run(bareFeed, warm, std::ref(intake), nullptr);
        }
        keepBest(best, engined, bare, feed.records, details->rows());
        std::vector<ConstantSP> drop{engine};
        dropMatchEngine(nullptr, drop);
    }
    return best;
}

Figures barFigures(bool decimal) {
    Figures best;
    const OrderSchema orders{decimal, false};
    for (int attempt = 0; attempt < 3; ++attempt) {
        TableSP details;
        BarDay probe{decimal};
        ConstantSP engine = createEngine(decimal ? "benchCryptoBar" : "benchFuturesBar", decimal ? "X" : "commodity",
                                         {{"dataType", decimal ? 14.0 : 7.0}}, probe.message(0, 0), barMap(decimal),
                                         orders, details);
        std::vector<ConstantSP> q{engine, ConstantSP(), new Int(1)};
        std::vector<ConstantSP> o{engine, ConstantSP(), new Int(2)};
        BarDay day{decimal};
        std::mt19937_64 orderRng(7);
        Feed feed{[&](int i) { return day.message(i); },
                  [&](int i) {
                      const int count = static_cast<int>((static_cast<long long>(i + 1) * kUserOrders) / kBars -
                                                         (static_cast<long long>(i) * kUserOrders) / kBars);
                      return orders.message(count, kOpen + 60000LL * (i + 1), kBarSymbols, day.mids, orderRng);
                  },
                  kBars, static_cast<long long>(kBars) * kBarSymbols};
        Pass engined = run(
            feed, 1, [&](const TableSP& m) { q[1] = m; insertMsg(nullptr, q); },
            [&](const TableSP& m) { o[1] = m; insertMsg(nullptr, o); });
        BarDay bareDay{decimal};
        BarIntake intake(static_cast<MatchingEngineImp&>(*engine), decimal);
        Feed bareFeed{[&](int i) { return bareDay.message(i); }, nullptr, kBars, feed.records};
        Pass bare = run(bareFeed, 1, std::ref(intake), nullptr);
        keepBest(best, engined, bare, feed.records, details->rows());
        std::vector<ConstantSP> drop{engine};
        dropMatchEngine(nullptr, drop);
    }
    return best;
}

}  // namespace

// With an argument "snapshots" or "bars", only that half runs.
int main(int argc, char** argv) {
    const std::string only = argc > 1 ? argv[1] : "";
    if (only != "bars") {
        std::printf("snapshots: %d symbols x %d snapshots, %d levels a side, messages of %d rows, %d user orders\n",
                    kSnapSymbols, kSnapshots, kLevels, kRowsPerMessage, kUserOrders);
        print("futures snapshots (commodity)", snapshotFigures(false));
        print("crypto snapshots (DECIMAL128, scale 8)", snapshotFigures(true));
    }
    if (only == "snapshots") return 0;
    std::printf("bars: %d symbols x %d minute bars, messages of %d rows, %d user orders\n", kBarSymbols, kBars,
                kBarSymbols, kUserOrders);
    print("futures minute bars", barFigures(false));
    print("crypto minute bars", barFigures(true));
    return 0;
}
