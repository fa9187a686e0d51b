// The interbank bond engine over a synthetic day: 1,000,000 quotes of 500
// symbols (even symbols on "X_BOND", odd on "ESP"), five levels a side with
// settlement types 1 and 2, up to three reported trades each, sent through
// insertMsg in messages of 100 rows, with 10,000 user orders (one-sided and
// two-sided, tradeInLots on) spread over the day.
//
// Reports records per second, the cost per record against the bare quote
// intake measured in the same run (the same messages through the same
// conversion, validation pass and block reads into the same quote record,
// with no handler call), and heap allocations per quote record (once every
// handler exists) and per user-order message. Messages are built outside the
// clock and the allocation count; every figure is the best of three runs.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "SimulatorPlugin.h"
#include "XBond/XSHEXBondSnapshotEngine.h"
#include "krv/array_vector.h"
#include "krv/dictionary.h"
#include "krv/scalar.h"
#include "krv/table.h"
#include "krv/util.h"
#include "krv/vector.h"
#include "support/allocation_counter.h"

using namespace krv;
using namespace krv::MatchingEnginePlugin;

namespace {

// Base of the timestamps: timeOf adds whole steps of 1000 to it.
constexpr long long kOpen = 1704153600000LL + 34200000;
constexpr int kSymbols = 500;
// Must divide kSymbols evenly. The warm-up count below is an integer division, and with 550
// symbols the messages would cycle through the first 500 and leave the rest unquoted.
constexpr int kRowsPerMessage = 100;
constexpr int kMessages = 10000;  // 1,000,000 quotes
constexpr int kLevels = 5;
// Used only in the printed report. The send loop issues one order per message, so this has to stay
// equal to kMessages for the report to be true.
constexpr int kUserOrders = 10000;
// Every symbol has its handler once the first kSymbols / kRowsPerMessage messages are in.
constexpr int kWarmMessages = kSymbols / kRowsPerMessage;

ConstantSP str(const std::string& s) { return new String(s); }
std::string symbolOf(int s) { return "IB" + std::to_string(210000 + s); }
const char* channelOf(int s) { return s % 2 == 0 ? "X_BOND" : "ESP"; }

DictionarySP stringDict(const std::vector<std::pair<std::string, std::string>>& items) {
    DictionarySP d = Util::createDictionary(DT_STRING, SymbolBaseSP(), DT_STRING, SymbolBaseSP());
    for (auto& kv : items) d->set(str(kv.first), str(kv.second));
    return d;
}

const std::vector<std::string> kQuoteNames = {"sym", "src", "t", "bp", "bq", "bs", "ap", "aq", "as", "tp", "tq", "st", "y"};
const std::vector<std::string> kOrderNames = {"s", "t", "ty", "d", "id", "st", "bp", "bq", "ap", "aq", "ch"};
const std::vector<DATA_TYPE> kOrderTypes = {DT_SYMBOL, DT_TIMESTAMP, DT_INT,    DT_INT,  DT_LONG,  DT_INT,
                                            DT_DOUBLE, DT_LONG,      DT_DOUBLE, DT_LONG, DT_SYMBOL};

// Zero rows, passed to the engine as the quote schema. An array column's type is its element type
// plus ARRAY_TYPE_BASE, and the order of types must follow kQuoteNames, as must the columns that
// Day::message builds.
TableSP emptyQuoteTable() {
    const DATA_TYPE DA = static_cast<DATA_TYPE>(DT_DOUBLE + ARRAY_TYPE_BASE);
    const DATA_TYPE LA = static_cast<DATA_TYPE>(DT_LONG + ARRAY_TYPE_BASE);
    const DATA_TYPE IA = static_cast<DATA_TYPE>(DT_INT + ARRAY_TYPE_BASE);
    return Util::createTable(kQuoteNames, {DT_SYMBOL, DT_SYMBOL, DT_TIMESTAMP, DA, LA, IA, DA, LA, IA, DA, LA, IA, DA},
                             0, 1);
}

// Packs the rows' values into one flat vector plus cumulative end offsets. Rows holding 2, 0 and 3
// values give ends 2, 2, 5, the repeated 2 marking an empty row. The last end must equal v.size(),
// and T must match type, since T alone picks the append call.
template <class T>
ConstantSP arrayColumn(const std::vector<int>& ends, DATA_TYPE type, const std::vector<T>& v) {
    VectorSP index = Util::createVector(DT_INT, 0, static_cast<INDEX>(ends.size()));
    index->appendInt(ends.data(), static_cast<INDEX>(ends.size()));
    VectorSP values = Util::createVector(type, 0, static_cast<INDEX>(v.size()));
    if constexpr (std::is_same<T, double>::value)
        values->appendDouble(v.data(), static_cast<INDEX>(v.size()));
    else if constexpr (std::is_same<T, int>::value)
        values->appendInt(v.data(), static_cast<INDEX>(v.size()));
    else
        values->appendLong(v.data(), static_cast<INDEX>(v.size()));
    return new FastArrayVector(index, values);
}

// Message i holds quote i / 5 of 100 symbols; the symbols' mids walk in cents.
struct Day {
    // Whole cents keep the walk exact; prices become doubles only when they are written to a
    // column.
    std::vector<long long> mids = std::vector<long long>(kSymbols, 10000);  // price x 100
    // The fixed seed makes two Day objects produce identical data, provided message and orders are
    // called in the same sequence on both, because the two methods draw from this one generator.
    std::mt19937_64 rng{17};

    // Messages 0 to 4 share one timestamp and messages 5 to 9 get the next, so each full round
    // over the symbols has a single time.
    long long timeOf(int i) const { return kOpen + static_cast<long long>(i / kWarmMessages) * 1000; }

    TableSP message(int i) {
        const int n = kRowsPerMessage;
        // Message 7 starts at (7 % 5) * 100 = 200 and so quotes symbols 200 to 299.
        const int first = (i % kWarmMessages) * n;
        VectorSP sym = Util::createVector(DT_SYMBOL, n), src = Util::createVector(DT_SYMBOL, n),
                 t = Util::createVector(DT_TIMESTAMP, n);
        std::vector<double> bp, ap, tp, y;
        std::vector<long long> bq, aq, tq;
        std::vector<int> bs, as, ts, levelEnds, tradeEnds;
        for (int r = 0; r < n; ++r) {
            const int s = first + r;
            // A reference, so the step taken here persists into this symbol's next quote and is
            // visible to orders(i).
            long long& mid = mids[s];
            // Moves by -2 to +2 cents, with a floor of 5000 that keeps even the deepest bid, five
            // cents under the mid, well above zero.
            mid = std::max(5000LL, mid + static_cast<long long>(rng() % 5) - 2);
            sym->setString(r, symbolOf(s));
            src->setString(r, channelOf(s));
            t->setLong(r, timeOf(i));
            for (int l = 0; l < kLevels; ++l) {
                // Drawn once per level and stored on both sides, so the bid and ask of a level
                // have the same settlement type.
                const int settl = 1 + static_cast<int>(rng() % 2);
                // With mid 10000 the bids run from 99.99 down to 99.95 and the asks from 100.01 up
                // to 100.05, so a book is never crossed.
                bp.push_back((mid - l - 1) / 100.0);
                bq.push_back(1000000LL * (1 + static_cast<long long>(rng() % 5)));
                bs.push_back(settl);
                ap.push_back((mid + l + 1) / 100.0);
                aq.push_back(1000000LL * (1 + static_cast<long long>(rng() % 5)));
                as.push_back(settl);
            }
            // Both sides grow in step, so this one list of ends serves all six level columns.
            levelEnds.push_back(static_cast<int>(bq.size()));
            // Zero to three trades; with zero, the previous end is repeated and the row's trade
            // arrays are empty.
            const int trades = static_cast<int>(rng() % 4);
            for (int k = 0; k < trades; ++k) {
                // Trades print at the mid or one cent either side, which stays within the best bid
                // and ask.
                tp.push_back((mid + static_cast<long long>(rng() % 3) - 1) / 100.0);
                tq.push_back(500000LL * (1 + static_cast<long long>(rng() % 6)));
                ts.push_back(1 + static_cast<int>(rng() % 2));
                y.push_back(2.5);
            }
            tradeEnds.push_back(static_cast<int>(tq.size()));
        }
        return Util::createTable(
            kQuoteNames,
            {sym, src, t, arrayColumn(levelEnds, DT_DOUBLE, bp), arrayColumn(levelEnds, DT_LONG, bq),
             arrayColumn(levelEnds, DT_INT, bs), arrayColumn(levelEnds, DT_DOUBLE, ap),
             arrayColumn(levelEnds, DT_LONG, aq), arrayColumn(levelEnds, DT_INT, as),
             arrayColumn(tradeEnds, DT_DOUBLE, tp), arrayColumn(tradeEnds, DT_LONG, tq),
             arrayColumn(tradeEnds, DT_INT, ts), arrayColumn(tradeEnds, DT_DOUBLE, y)});
    }

    // One user order after message i: a third of them two-sided quotes.
    TableSP orders(int i) {
        std::vector<ConstantSP> cols;
        for (DATA_TYPE type : kOrderTypes) cols.push_back(Util::createVector(type, 1));
        // Picks among the 100 symbols that message i has just quoted, so message(i) must run first
        // for the order price to follow the current mid.
        const int s = (i % kWarmMessages) * kRowsPerMessage + static_cast<int>(rng() % kRowsPerMessage);
        const bool two = rng() % 3 == 0;
        // Drawn for two-sided orders as well, though unused there, so each call takes the same
        // number of values from the generator.
        const bool isBuy = rng() % 2 == 0;
        const long long mid = mids[s];
        const long long qty = 100000LL + 50000LL * static_cast<long long>(rng() % 40);
        cols[0]->setString(0, symbolOf(s));
        cols[1]->setLong(0, timeOf(i));
        cols[2]->setInt(0, 1);
        // Direction 1 is a buy, 2 a sell and 3 a two-sided quote.
        cols[3]->setInt(0, two ? 3 : (isBuy ? 1 : 2));
        cols[4]->setLong(0, 0);
        cols[5]->setInt(0, 1 + static_cast<int>(rng() % 2));
        // With mid 10000, a two-sided quote bids 99.99 and asks 100.01, joining the best levels. A
        // one-sided buy bids 100.01 and a sell asks 99.99, each reaching the best price of the
        // opposite side.
        cols[6]->setDouble(0, (mid + (two ? -1 : 1)) / 100.0);
        cols[7]->setLong(0, qty);
        cols[8]->setDouble(0, (mid - (two ? -1 : 1)) / 100.0);
        cols[9]->setLong(0, qty);
        cols[10]->setString(0, channelOf(s));
        return Util::createTable(kOrderNames, cols);
    }
};

using Clock = std::chrono::steady_clock;

// The two times cover all messages, while the allocation counts leave out the first kWarmMessages.
struct Pass {
    double seconds = 0, bareSeconds = 0;
    long long quoteAllocs = 0, orderAllocs = 0, bareAllocs = 0;
    long long rows = 0;
};

// Sends one whole day through a fresh engine, then replays the same day through that engine's
// quote reader alone, so both timings come from identical input.
Pass runOnce() {
    DictionarySP config = Util::createDictionary(DT_STRING, SymbolBaseSP(), DT_DOUBLE, SymbolBaseSP());
    config->set(str("dataType"), ConstantSP(new Double(3)));
    config->set(str("registerStreamEngine"), ConstantSP(new Double(0)));
    // Parsed here just to learn the order-detail column types, which depend on the config; the
    // engine receives the config dictionary itself.
    Config probe;
    getConfigFromArgument(config, probe);
    std::vector<DATA_TYPE> types = MatchingEngineSimulatorPlugin::getOrderDetailsTypes(probe, "XSHE", {});
    std::vector<std::string> names;
    for (size_t i = 0; i < types.size(); ++i) names.push_back("c" + std::to_string(i));
    TableSP details = Util::createTable(names, types, 0, 1 << 16);
    std::vector<ConstantSP> args = {
        str("benchBond"), str("XSHE"), config, emptyQuoteTable(),
        stringDict({{"symbol", "sym"}, {"symbolSource", "src"}, {"timestamp", "t"}, {"bidMDEntryPx", "bp"},
                    {"bidMDEntrySize", "bq"}, {"bidSettlType", "bs"}, {"askMDEntryPx", "ap"},
                    {"askMDEntrySize", "aq"}, {"askSettlType", "as"}, {"tradePrice", "tp"}, {"tradeQty", "tq"},
                    {"settlType", "st"}, {"yield", "y"}}),
        Util::createTable(kOrderNames, kOrderTypes, 0, 1),
        stringDict({{"symbol", "s"}, {"timestamp", "t"}, {"orderType", "ty"}, {"direction", "d"}, {"orderId", "id"},
                    {"settlType", "st"}, {"bidPrice", "bp"}, {"bidQty", "bq"}, {"askPrice", "ap"}, {"askQty", "aq"},
                    {"channel", "ch"}}),
        details};
    ConstantSP engine = createMatchEngine(nullptr, args);
    // An unchecked cast: the market and config passed above must yield this engine class, or the
    // direct calls in the second loop are undefined behaviour.
    auto& bond = static_cast<XSHEXBondSnapshotEngine&>(*engine);
    // Slot 1 is refilled for each message; the last argument marks the table as quotes (1) or user
    // orders (2).
    std::vector<ConstantSP> q{engine, ConstantSP(), new Int(1)};
    std::vector<ConstantSP> o{engine, ConstantSP(), new Int(2)};
    Pass p;
    Day day;
    for (int i = 0; i < kMessages; ++i) {
        // Both tables are built before the clock starts, and the quote comes first because the
        // order reads the mids it moves.
        q[1] = day.message(i);
        o[1] = day.orders(i);
        auto t0 = Clock::now();
        const long long a0 = g_allocations.load(std::memory_order_relaxed);
        insertMsg(nullptr, q);
        // Splits the count between the quote call and the order call, while the clock spans both.
        const long long a1 = g_allocations.load(std::memory_order_relaxed);
        insertMsg(nullptr, o);
        const long long a2 = g_allocations.load(std::memory_order_relaxed);
        p.seconds += std::chrono::duration<double>(Clock::now() - t0).count();
        // Placed after the time is added, so warm-up messages count towards seconds but not
        // towards allocations.
        if (i < kWarmMessages) continue;
        p.quoteAllocs += a1 - a0;
        p.orderAllocs += a2 - a1;
    }
    p.rows = details->rows();
    // The bare intake over the same messages: conversion, checks and reads, no handler.
    Day bareDay;
    long long checksum = 0;
    for (int i = 0; i < kMessages; ++i) {
        ConstantSP msg = bareDay.message(i);
        bareDay.orders(i);  // keeps the walk of the mids the same
        auto t0 = Clock::now();
        const long long a0 = g_allocations.load(std::memory_order_relaxed);
        {
            // This loop bypasses insertMsg and calls the engine directly, so it takes the engine's
            // mutex itself. The inner block releases it before the second counter reading, and the
            // locking is part of the bare time.
            LockGuard<Mutex> guard(&bond.mutex);
            bond.readQuoteMessage(
                msg,
                [](void* sum, SourceTypeExtra channel, const std::string& symbol, XBondSnapshotExtraInfo& quote) {
                    *static_cast<long long*>(sum) += channel + static_cast<long long>(symbol.size()) +
                                                     quote.askQtys.size() + quote.trades.tradeQty.size();
                },
                &checksum);
        }
        const long long a1 = g_allocations.load(std::memory_order_relaxed);
        p.bareSeconds += std::chrono::duration<double>(Clock::now() - t0).count();
        if (i >= kWarmMessages) p.bareAllocs += a1 - a0;
    }
    // Makes the sum observable, so the compiler cannot discard the callback's work as unused.
    if (checksum == 42) std::printf("!");
    std::vector<ConstantSP> drop{engine};
    // Each attempt creates an engine under the same name, so this one is dropped before the next
    // is made.
    dropMatchEngine(nullptr, drop);
    return p;
}

}  // namespace

int main() {
    Pass best;
    best.seconds = 1e300;
    double bestBare = 1e300;
    for (int attempt = 0; attempt < 3; ++attempt) {
        Pass p = runOnce();
        // The fastest bare time is chosen independently of the fastest engine pass, so the two may
        // come from different attempts; the allocation figures all belong to the fastest engine
        // pass.
        bestBare = std::min(bestBare, p.bareSeconds);
        if (p.seconds < best.seconds) best = p;
    }
    const double records = static_cast<double>(kMessages) * kRowsPerMessage;
    // 9,995 messages, the divisor for allocation figures; times are divided by the full 1,000,000
    // records instead.
    const double counted = kMessages - kWarmMessages;
    // The engine time includes the user orders, so their cost is spread over the quote records.
    const double ns = best.seconds * 1e9 / records, bareNs = bestBare * 1e9 / records;
    // Nanoseconds per record turn into millions per second as 1e3 / ns: 500 ns would print as 2.00
    // M records/s.
    std::printf("bond engine: %.1f ns/record, %.2f M records/s (with %d user orders); bare intake %.1f ns/record; "
                "%.2fx the bare intake\n",
                ns, 1e3 / ns, kUserOrders, bareNs, ns / bareNs);
    std::printf("bond engine: %.4f allocations per quote record (%.2f per message of %d; the bare intake %.2f), "
                "%.2f per user-order message; %lld order-detail rows\n",
                best.quoteAllocs / (counted * kRowsPerMessage), best.quoteAllocs / counted, kRowsPerMessage,
                best.bareAllocs / counted, best.orderAllocs / counted, best.rows);
    return 0;
}
