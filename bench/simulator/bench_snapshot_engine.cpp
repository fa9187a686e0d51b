// The stock snapshot and bar engines over synthetic days.
//
// Snapshots: 100 symbols x 4,800 snapshots of 10 levels a side (up to five
// interval trades each), sent through insertMsg in messages of 100 rows, with
// 10,000 user limit orders spread over the day; both exchanges, matching
// modes 1 and 2. Bars: 5,000 symbols x 240 minute bars in messages of one
// minute (5,000 rows), with 10,000 user orders.
//
// For each: records per second, the cost per record against the bare quote
// intake measured in the same run (the same messages read through the same
// conversion and cursors into the same quote records, with no handler
// call), and heap allocations per quote record and per user-order message.
// Messages are built outside the clock and the allocation count; every
// figure is the best of three runs.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "MESUtil.h"
#include "MatchingEngineImp.h"
#include "QuoteRecords.h"
#include "SimulatorPlugin.h"
#include "krv/array_vector.h"
#include "krv/dictionary.h"
#include "krv/scalar.h"
#include "krv/table.h"
#include "krv/util.h"
#include "krv/vector.h"
#include "support/allocation_counter.h"
#include "bench_engine_support.h"

using namespace krv;
using namespace krv::MatchingEnginePlugin;
using benchsim::str;
using benchsim::stringDict;

namespace {

// A whole number of days in epoch milliseconds (19724 x 86400000), so adding 34200000 lands
// exactly on 09:30 of that day.
constexpr long long kDay = 1704153600000LL;
constexpr long long kOpen = kDay + 34200000;  // 09:30
// A total for the whole run, not a count per message. The feeds below split it over their messages
// so that the parts add up to exactly this number.
constexpr int kUserOrders = 10000;

constexpr int kSnapSymbols = 100;
constexpr int kSnapshots = 4800;
constexpr int kLevels = 10;
// 4,800 steps of 3,000 ms cover four hours without a midday break, so the last snapshot is stamped
// 13:29:57.
constexpr long long kSnapStep = 3000;  // ms between two snapshots of a symbol

constexpr int kBarSymbols = 5000;
constexpr int kBars = 240;

// The suffix starts at 100, so indexes below 900 give six characters and larger ones seven (899
// gives 600999, 900 gives 6001000). No two indexes share a symbol.
std::string symbolOf(int s) { return "600" + std::to_string(100 + s); }

// Names, types and the cols[0] to cols[6] writes in userOrderMessage are matched by position only.
// Moving or adding a column means changing all three, and the mapping in createEngine if a name
// changes.
const std::vector<std::string> kOrderNames = {"sym", "time", "type", "price", "qty", "dir", "id"};
const std::vector<DATA_TYPE> kOrderTypes = {DT_SYMBOL, DT_TIMESTAMP, DT_INT, DT_DOUBLE, DT_LONG, DT_INT, DT_LONG};

// User limit orders near each symbol's mid price, at `time`.
TableSP userOrderMessage(int count, long long time, int symbols, const std::vector<long long>& mids,
                         std::mt19937_64& rng) {
    // Columns are made at their full length and then filled by index, so every column must be set
    // for every i. Each order takes four draws from rng (symbol, side, offset, quantity), and
    // changing their number or order changes all later orders.
    std::vector<ConstantSP> cols;
    for (DATA_TYPE t : kOrderTypes) cols.push_back(Util::createVector(t, count));
    for (int i = 0; i < count; ++i) {
        const int s = static_cast<int>(rng() % symbols);
        const bool isBuy = rng() % 2 == 0;
        // The offset runs from -20 to 50 in thousandths, and a negative one makes the order more
        // aggressive. With a mid of 10000, offset -20 gives a buy at 10.020, above the best
        // snapshot offer of 10.010, while 50 gives 9.950, deep in the book. The cast comes before
        // the subtraction because rng() is unsigned and 0 - 2 would wrap.
        const long long offset = (static_cast<long long>(rng() % 8) - 2) * 10;
        const long long price = isBuy ? mids[s] - offset : mids[s] + offset;
        cols[0]->setString(i, symbolOf(s));
        cols[1]->setLong(i, time);
        cols[2]->setInt(i, 5);
        cols[3]->setDouble(i, price / 1000.0);
        cols[4]->setLong(i, 100 * (1 + static_cast<long long>(rng() % 10)));
        cols[5]->setInt(i, isBuy ? 1 : 2);
        cols[6]->setLong(i, 0);
    }
    return Util::createTable(kOrderNames, cols);
}

// Adds the fixed user-order schema and its column mapping to what the caller chooses for the
// quotes. The caller passes an empty `details` by reference and reads its row count once the pass
// is over.
ConstantSP createEngine(const std::string& name, const std::string& exchange,
                        const std::vector<std::pair<std::string, double>>& settings, const TableSP& quotes,
                        const DictionarySP& quoteMap, TableSP& details) {
    return benchsim::createEngine(name, exchange, settings, quotes, quoteMap,
                                  Util::createTable(kOrderNames, kOrderTypes, 0, 1),
                                  stringDict({{"symbol", "sym"}, {"timestamp", "time"}, {"orderType", "type"},
                                              {"price", "price"}, {"qty", "qty"}, {"direction", "dir"},
                                              {"orderId", "id"}}),
                                  details);
}

// ---- a day's messages, made one at a time outside the clock ----

using benchsim::Feed;

// What one pass measured. Allocations are counted from the second message
// on, once every symbol has its handler (every message holds every symbol).
struct Pass {
    // Covers every message, the first included, unlike the quote and order allocation counts.
    double seconds = 0;
    // firstMessageAllocs holds quotes and orders of message 0 together. orderMessages counts only
    // later messages that really carried orders, which makes it the right divisor for orderAllocs.
    long long quoteAllocs = 0, orderAllocs = 0, orderMessages = 0, firstMessageAllocs = 0;
};

using Clock = std::chrono::steady_clock;

// Sends the feed through the engine (or, with `bare`, only through the intake).
Pass run(const Feed& feed, const std::function<void(const TableSP&)>& quoteSink,
         const std::function<void(const TableSP&)>& orderSink) {
    Pass p;
    for (int i = 0; i < feed.messages; ++i) {
        // The quotes must be built before the orders: building them moves the mid prices, and the
        // orders of the same message are priced from the moved values.
        TableSP quotes = feed.quotes(i);
        // Without an order sink feed.orders is never called, so a bare feed may leave that
        // function empty.
        TableSP orders = orderSink ? feed.orders(i) : TableSP();
        // Both tables exist by now, so building them costs neither time nor counted allocations.
        // The counter is read between the two sinks to split one timed stretch into a quote share
        // and an order share.
        auto t0 = Clock::now();
        const long long a0 = g_allocations.load(std::memory_order_relaxed);
        quoteSink(quotes);
        const long long a1 = g_allocations.load(std::memory_order_relaxed);
        if (!orders.isNull()) orderSink(orders);
        const long long a2 = g_allocations.load(std::memory_order_relaxed);
        p.seconds += std::chrono::duration<double>(Clock::now() - t0).count();
        if (i == 0) {
            // Message 0 is kept apart because its allocations include setting up the handlers. Its
            // time has already been added to p.seconds above.
            p.firstMessageAllocs = a2 - a0;
            continue;
        }
        p.quoteAllocs += a1 - a0;
        if (!orders.isNull()) {
            p.orderAllocs += a2 - a1;
            ++p.orderMessages;
        }
    }
    return p;
}

// ---- snapshots ----

const std::vector<std::string> kSnapNames = {"sym", "time", "last", "up", "down", "tb", "to",
                                             "bp",  "bq",   "op",   "oq", "tp",   "tq"};

// Keys are the engine's field names and values are the column names of the quote table, so each
// value has to appear in kSnapNames.
DictionarySP snapMap() {
    return stringDict({{"symbol", "sym"}, {"timestamp", "time"}, {"lastPrice", "last"}, {"upLimitPrice", "up"},
                       {"downLimitPrice", "down"}, {"totalBidQty", "tb"}, {"totalOfferQty", "to"},
                       {"bidPrice", "bp"}, {"bidQty", "bq"}, {"offerPrice", "op"}, {"offerQty", "oq"},
                       {"tradePrice", "tp"}, {"tradeQty", "tq"}});
}

// A table without rows that gives the engine its quote schema. Adding ARRAY_TYPE_BASE to an
// element type gives the type of a column whose rows each hold a list of values. The type order
// must follow kSnapNames.
TableSP emptySnapTable() {
    const DATA_TYPE DA = static_cast<DATA_TYPE>(DT_DOUBLE + ARRAY_TYPE_BASE);
    const DATA_TYPE LA = static_cast<DATA_TYPE>(DT_LONG + ARRAY_TYPE_BASE);
    return Util::createTable(kSnapNames,
                             {DT_SYMBOL, DT_TIMESTAMP, DT_DOUBLE, DT_DOUBLE, DT_DOUBLE, DT_LONG, DT_LONG, DA, LA, DA, LA,
                              DA, LA},
                             0, 1);
}

// Builds a column of lists from one flat value vector. ends[i] is the running total after row i,
// so row i covers ends[i-1] up to but not including ends[i]. Rows of 2, 0 and 3 values give ends
// 2, 2, 5, and the repeated 2 marks the empty row.
ConstantSP arrayColumn(const std::vector<int>& ends, VectorSP values) {
    // The index starts at length 0 with room reserved, because appendInt adds behind whatever
    // elements are already there.
    VectorSP index = Util::createVector(DT_INT, 0, static_cast<INDEX>(ends.size()));
    index->appendInt(ends.data(), static_cast<INDEX>(ends.size()));
    return new FastArrayVector(index, values);
}

// Message i holds snapshot i of every symbol; the symbols' mids walk.
struct SnapshotDay {
    // Prices in thousandths, so every symbol starts at 10.000. The values carry over from one
    // message to the next, so messages must be asked for once each and in order.
    std::vector<long long> mids = std::vector<long long>(kSnapSymbols, 10000);
    // The fixed seed makes two SnapshotDay objects produce identical messages, which lets the
    // engine and the bare intake be measured on the same data.
    std::mt19937_64 rng{11};

    TableSP message(int i) {
        const int n = kSnapSymbols;
        const long long time = kOpen + i * kSnapStep;
        VectorSP sym = Util::createVector(DT_SYMBOL, n), t = Util::createVector(DT_TIMESTAMP, n),
                 last = Util::createVector(DT_DOUBLE, n), up = Util::createVector(DT_DOUBLE, n),
                 down = Util::createVector(DT_DOUBLE, n), tb = Util::createVector(DT_LONG, n),
                 to = Util::createVector(DT_LONG, n);
        std::vector<double> bp, op, tp;
        std::vector<long long> bq, oq, tq;
        std::vector<int> levelEnds, tradeEnds;
        for (int s = 0; s < n; ++s) {
            long long& mid = mids[s];
            // Moves the mid by -20, -10, 0, 10 or 20. The floor of 1000 on the next line keeps all
            // bid levels positive: the tenth lies 100 below the mid, at 0.900 in the lowest case.
            mid += (static_cast<long long>(rng() % 5) - 2) * 10;
            mid = std::max(mid, 1000LL);
            sym->setString(s, symbolOf(s));
            t->setLong(s, time);
            last->setDouble(s, mid / 1000.0);
            up->setDouble(s, 0);
            down->setDouble(s, 0);
            long long bids = 0, offers = 0;
            // With a mid of 10000 the bids run from 9.990 down to 9.900 and the offers from 10.010
            // up to 10.100. The offer quantity is 100 more than the bid quantity of the same
            // level.
            for (int l = 0; l < kLevels; ++l) {
                const long long q = 100 * (1 + static_cast<long long>(rng() % 50));
                bp.push_back((mid - 10 * (l + 1)) / 1000.0);
                bq.push_back(q);
                op.push_back((mid + 10 * (l + 1)) / 1000.0);
                oq.push_back(q + 100);
                bids += q;
                offers += q + 100;
            }
            // Three times the visible depth, so the totals are larger than the sum of the ten
            // levels.
            tb->setLong(s, bids * 3);
            to->setLong(s, offers * 3);
            // The four level vectors grow in step, so one list of ends (10, 20, 30 and so on)
            // serves them all.
            levelEnds.push_back(static_cast<int>(bq.size()));
            // Zero to five trades. With zero nothing is pushed and the end recorded below repeats
            // the previous one, leaving this row's list empty.
            const int trades = static_cast<int>(rng() % 6);
            for (int k = 0; k < trades; ++k) {
                // One of the best bid, the mid or the best offer: 9.990, 10.000 or 10.010 for a
                // mid of 10000.
                tp.push_back((mid + (static_cast<long long>(rng() % 3) - 1) * 10) / 1000.0);
                tq.push_back(100 * (1 + static_cast<long long>(rng() % 20)));
            }
            tradeEnds.push_back(static_cast<int>(tq.size()));
        }
        auto doubles = [](const std::vector<double>& v) {
            VectorSP out = Util::createVector(DT_DOUBLE, 0, static_cast<INDEX>(v.size()));
            out->appendDouble(v.data(), static_cast<INDEX>(v.size()));
            return out;
        };
        auto longs = [](const std::vector<long long>& v) {
            VectorSP out = Util::createVector(DT_LONG, 0, static_cast<INDEX>(v.size()));
            out->appendLong(v.data(), static_cast<INDEX>(v.size()));
            return out;
        };
        // The column order must be that of kSnapNames and of the types in emptySnapTable.
        return Util::createTable(kSnapNames, {sym, t, last, up, down, tb, to, arrayColumn(levelEnds, doubles(bp)),
                                              arrayColumn(levelEnds, longs(bq)), arrayColumn(levelEnds, doubles(op)),
                                              arrayColumn(levelEnds, longs(oq)), arrayColumn(tradeEnds, doubles(tp)),
                                              arrayColumn(tradeEnds, longs(tq))});
    }
};

// The bare intake: the engine's conversion and the same cursors into one record.
struct SnapshotIntake {
    // Holds only a reference, so the engine must outlive the intake. `trades` decides whether the
    // trade columns are read at all.
    SnapshotIntake(const MatchingEngineImp& e, bool trades) : engine(e), withTrades(trades) {}

    const MatchingEngineImp& engine;
    bool withTrades;
    MESUtil::KRVVectorIter<KalvString*> symbol;
    MESUtil::KRVVectorIter<long long> time, totalBid, totalOffer;
    MESUtil::KRVVectorIter<double> last, up, down;
    MESUtil::KRVArrayVectorIter<double> bidPrice{50, "bid price"}, offerPrice{50, "offer price"},
        tradePrice{1000000, "trade price"};
    MESUtil::KRVArrayVectorIter<long long> bidQty{50, "bid qty"}, offerQty{50, "offer qty"},
        tradeQty{1000000, "trade qty"};
    // One record is overwritten row after row, so a field that is not written again still holds
    // the previous row's value.
    ExtraType::HqSnapshotInfo record;
    long long checksum = 0;

    // Handles one message: convert the table, check the symbol column, point every cursor at its
    // new column, then walk the rows. The cursors are members and serve all messages, so each one
    // must be pointed at the new table before the loop.
    void operator()(const TableSP& msg) {
        const EngineArgument& arg = engine.getArgument();
        const SnapshotQuoteTableIndex& x = arg.snapshotQuoteIndex;
        // The indexes in x are applied to the converted table, not to msg. The local `table` keeps
        // the converted columns alive while the cursors read them.
        TableSP table = engine.getStockTableForSnapshot(msg, arg);
        ConstantSP symbols = table->getColumn(x.symbol);
        MatchingEngineImp::checkSymbolColumn(static_cast<const Vector&>(*symbols), "bad symbols");
        symbol.setVector(symbols);
        time.setVector(table->getColumn(x.timestamp));
        totalBid.setVector(table->getColumn(x.totalBidQty));
        totalOffer.setVector(table->getColumn(x.totalOfferQty));
        last.setVector(table->getColumn(x.lastPrice));
        up.setVector(table->getColumn(x.upLimitPrice));
        down.setVector(table->getColumn(x.downLimitPrice));
        bidPrice.setVector(table->getColumn(x.bidPrice));
        offerPrice.setVector(table->getColumn(x.offerPrice));
        bidQty.setVector(table->getColumn(x.bidQty));
        offerQty.setVector(table->getColumn(x.offerQty));
        // Must agree with the condition on the next() calls in the loop, or a cursor would be
        // advanced without a column.
        if (withTrades) {
            tradePrice.setVector(table->getColumn(x.tradePrice));
            tradeQty.setVector(table->getColumn(x.tradeQty));
        }
        for (INDEX row = 0, rows = symbols->size(); row < rows; ++row) {
            // The cursors start before the first row, so next() comes before value(). Each must
            // advance exactly once per row, even if its value were not needed, to stay on the same
            // row as the others.
            symbol.next(), time.next(), totalBid.next(), totalOffer.next(), last.next();
            bidPrice.next(), offerPrice.next(), bidQty.next(), offerQty.next(), up.next(), down.next();
            if (withTrades) tradePrice.next(), tradeQty.next();
            record.timestamp = time.value();
            record.totalBidQty = totalBid.value();
            record.totalOfferQty = totalOffer.value();
            record.lastPrice = toPriceX1000(last.value());
            record.upLimitPrice = toPriceX1000(up.value());
            record.downLimitPrice = toPriceX1000(down.value());
            ExtraType::fillSnapshotLevels(record, *symbol.value(), bidPrice.values(), bidQty.values(), bidPrice.count(),
                                          offerPrice.values(), offerQty.values(), offerPrice.count());
            if (withTrades) {
                // The price count also bounds the quantities, which works because both columns are
                // built from the same tradeEnds. Resizing on every row, also to 0, keeps the
                // previous row's trades from lingering in the reused record.
                const int n = tradePrice.count();
                record.trades.tradePrice.resize(n);
                record.trades.tradeQty.resize(n);
                for (int k = 0; k < n; ++k) {
                    record.trades.tradePrice[k] = toPriceX1000(tradePrice.values()[k]);
                    record.trades.tradeQty[k] = tradeQty.values()[k];
                }
            }
            // Takes something from both the filled record and the symbol string, so each row's
            // reading feeds a result.
            checksum += record.bidQty[0] + static_cast<long long>(symbol.value()->size());
        }
    }
};

struct Figures {
    // The huge starting values make the first attempt replace them.
    double nsPerRecord = 1e300, bareNsPerRecord = 1e300;
    double allocsPerRecord = 0, allocsPerQuoteMessage = 0, allocsPerOrderMessage = 0;
    double bareAllocsPerQuoteMessage = 0;
    long long firstMessageAllocs = 0;
    long long rows = 0;
};

// Keeps the fastest of several attempts. The bare time is minimised on its own, so the printed
// ratio may combine two different attempts, while the allocation figures and the row count come
// from the attempt with the fastest engine pass.
void keepBest(Figures& best, const Pass& engine, const Pass& bare, long long records, int messages, long long rows) {
    const double ns = engine.seconds * 1e9 / records;
    best.bareNsPerRecord = std::min(best.bareNsPerRecord, bare.seconds * 1e9 / records);
    if (ns >= best.nsPerRecord) return;
    best.nsPerRecord = ns;
    // run() leaves message 0 out of the quote counts, so the divisors leave it out too. At least
    // two messages are needed, or this is zero.
    const double counted = messages - 1;
    // records / messages is the number of rows in a message: 480000 / 4800 = 100, times 4799
    // counted messages gives 479900 records.
    best.allocsPerRecord = static_cast<double>(engine.quoteAllocs) / (records / messages * counted);
    best.allocsPerQuoteMessage = static_cast<double>(engine.quoteAllocs) / counted;
    best.bareAllocsPerQuoteMessage = static_cast<double>(bare.quoteAllocs) / counted;
    best.firstMessageAllocs = engine.firstMessageAllocs;
    // If no message after the first carried orders, there is nothing to divide by and the figure
    // is 0.
    best.allocsPerOrderMessage =
        engine.orderMessages == 0 ? 0 : static_cast<double>(engine.orderAllocs) / engine.orderMessages;
    best.rows = rows;
}

// 1e3 divided by nanoseconds per record gives millions of records per second: 250 ns is 4.00 M
// records/s. recordsPerMessage only labels the output and enters no calculation.
void print(const std::string& name, const Figures& f, int recordsPerMessage) {
    std::printf("%s: %.1f ns/record, %.2f M records/s; bare intake %.1f ns/record; %.2fx the bare intake\n",
                name.c_str(), f.nsPerRecord, 1e3 / f.nsPerRecord, f.bareNsPerRecord, f.nsPerRecord / f.bareNsPerRecord);
    std::printf("%s: %.4f allocations per quote record (%.2f per quote message of %d, the bare intake %.2f), %.2f per "
                "user-order message; %lld in the first message, which makes the handlers; %lld order-detail rows\n",
                name.c_str(), f.allocsPerRecord, f.allocsPerQuoteMessage, recordsPerMessage,
                f.bareAllocsPerQuoteMessage, f.allocsPerOrderMessage, f.firstMessageAllocs, f.rows);
}

// Each attempt makes a new engine, a new day and a new order generator, so all three repeat the
// same work and differ only in timing.
Figures snapshotFigures(const std::string& exchange, int mode) {
    Figures best;
    for (int attempt = 0; attempt < 3; ++attempt) {
        TableSP details;
        ConstantSP engine = createEngine("benchSnap", exchange, {{"dataType", 1}, {"matchingMode", mode}},
                                         emptySnapTable(), snapMap(), details);
        MatchEngine& e = static_cast<MatchEngine&>(*engine);
        // Argument lists for insertMsg, reused for the whole pass: the sinks put each message into
        // slot 1, and the last entry is 1 for quotes and 2 for user orders.
        std::vector<ConstantSP> q{engine, ConstantSP(), new Int(1)};
        std::vector<ConstantSP> o{engine, ConstantSP(), new Int(2)};
        // Both feed functions hold this day by reference: one moves its mids, the other prices
        // orders from them. It has to outlive the feed.
        SnapshotDay day;
        std::mt19937_64 orderRng(7);
        // kUserOrders spread evenly over the messages.
        Feed feed{[&](int i) { return day.message(i); },
                  [&](int i) {
                      // The difference of two rounded-down running totals. 10000 / 4800 is about
                      // 2.08, so most messages get 2 orders and every twelfth gets 3, and the sum
                      // is exactly 10000 with no rounding loss.
                      const int count = static_cast<int>((static_cast<long long>(i + 1) * kUserOrders) / kSnapshots -
                                                         (static_cast<long long>(i) * kUserOrders) / kSnapshots);
                      // A null table makes run() skip the order sink, so a message without orders
                      // is not counted as an order message. Orders carry the time of the snapshot
                      // sent just before them.
                      return count == 0 ? TableSP()
                                        : userOrderMessage(count, kOpen + i * kSnapStep, kSnapSymbols, day.mids, orderRng);
                  },
                  kSnapshots, static_cast<long long>(kSnapshots) * kSnapSymbols};
        Pass engined = run(
            feed, [&](const TableSP& m) { q[1] = m; insertMsg(nullptr, q); },
            [&](const TableSP& m) { o[1] = m; insertMsg(nullptr, o); });
        // A fresh day replays the same messages. The orders draw from orderRng and not from the
        // day's own generator, so leaving them out does not change the quotes.
        SnapshotDay bareDay;
        // The trade columns are read only for matching mode 2.
        SnapshotIntake intake(static_cast<MatchingEngineImp&>(e), mode == 2);
        Feed bareFeed{[&](int i) { return bareDay.message(i); }, nullptr, kSnapshots, feed.records};
        // std::function copies what it is given. std::ref makes it call this very intake, so its
        // cursors and record are used in place.
        Pass bare = run(bareFeed, std::ref(intake), nullptr);
        keepBest(best, engined, bare, feed.records, kSnapshots, details->rows());
        // Every attempt creates its engine under the same name, so this one is dropped before the
        // next is made. It comes after the bare pass, which still uses the engine, and after the
        // detail rows are read.
        std::vector<ConstantSP> drop{engine};
        dropMatchEngine(nullptr, drop);
    }
    return best;
}

// ---- bars ----

const std::vector<std::string> kBarNames = {"sym", "time", "open", "low", "high", "close", "vol", "amount", "up", "down"};
// Matched by position with kBarNames and with the cols[0] to cols[9] writes in BarDay::message.
const std::vector<DATA_TYPE> kBarTypes = {DT_SYMBOL, DT_TIMESTAMP, DT_DOUBLE, DT_DOUBLE, DT_DOUBLE,
                                          DT_DOUBLE, DT_LONG,      DT_DOUBLE, DT_DOUBLE, DT_DOUBLE};

DictionarySP barMap() {
    return stringDict({{"symbol", "sym"}, {"tradeTime", "time"}, {"open", "open"}, {"low", "low"}, {"high", "high"},
                       {"close", "close"}, {"volume", "vol"}, {"amount", "amount"}, {"upLimitPrice", "up"},
                       {"downLimitPrice", "down"}});
}

// Like SnapshotDay, it carries prices and generator state from message to message, so minutes must
// be requested once each and in order.
struct BarDay {
    std::vector<long long> mids = std::vector<long long>(kBarSymbols, 10000);
    std::mt19937_64 rng{13};

    TableSP message(int minute) {
        const int n = kBarSymbols;
        std::vector<ConstantSP> cols;
        for (DATA_TYPE t : kBarTypes) cols.push_back(Util::createVector(t, n));
        // A bar is stamped with the end of its minute: minute 0 gives 09:31 and minute 239 gives
        // 13:30.
        const long long time = kOpen + 60000LL * (minute + 1);
        for (int s = 0; s < n; ++s) {
            long long& mid = mids[s];
            // Taken before the mid moves, so each bar opens at the previous bar's close.
            const long long open = mid;
            mid = std::max(1000LL, mid + (static_cast<long long>(rng() % 5) - 2) * 10);
            // Puts both extremes 10 outside the body: open 10000 and close 10020 give low 9990 and
            // high 10030. With the floor of 1000 on the mid, the low stays at 990 or above.
            const long long low = std::min(open, mid) - 10, high = std::max(open, mid) + 10;
            cols[0]->setString(s, symbolOf(s));
            cols[1]->setLong(s, time);
            cols[2]->setDouble(s, open / 1000.0);
            cols[3]->setDouble(s, low / 1000.0);
            cols[4]->setDouble(s, high / 1000.0);
            cols[5]->setDouble(s, mid / 1000.0);
            cols[6]->setLong(s, 100 * (1 + static_cast<long long>(rng() % 100)));
            cols[7]->setDouble(s, 0);
            cols[8]->setDouble(s, 0);
            cols[9]->setDouble(s, 0);
        }
        return Util::createTable(kBarNames, cols);
    }
};

// The bare intake of bars: the engine's conversion and a row cursor into one record.
struct BarIntake {
    explicit BarIntake(const MatchingEngineImp& e) : engine(e) {}

    const MatchingEngineImp& engine;
    MidLowFreqHqInfo bar;
    long long checksum = 0;

    // Takes the same steps as SnapshotIntake, but one row cursor reads all columns by index. The
    // amount column is not read.
    void operator()(const TableSP& msg) {
        const EngineArgument& arg = engine.getArgument();
        const MidLowFreqTableIndex& x = arg.midLowQuoteIndex;
        TableSP table = engine.getTableForStockFuturesMinuteSnapshot(msg, arg);
        MatchingEngineImp::checkSymbolColumn(static_cast<const Vector&>(*table->getColumn(x.symbol)), "bad symbols");
        ResultSet rs(table);
        for (; rs.hasNext(); rs.next()) {
            const KalvString& symbol = rs.getString(x.symbol);
            ResultSet::ReaderSet& times = rs.column(x.tradeTime);
            // The timestamp comes from the column's own reader, which is not tied to the cursor
            // and therefore needs the row position passed in.
            bar.tradeTime = times.longReader->at(static_cast<int>(rs.position));
            bar.open = toPriceX1000(rs.getDouble(x.open));
            bar.low = toPriceX1000(rs.getDouble(x.low));
            bar.high = toPriceX1000(rs.getDouble(x.high));
            bar.close = toPriceX1000(rs.getDouble(x.close));
            bar.volume = rs.getLong(x.volume);
            bar.upLimitPrice = toPriceX1000(rs.getDouble(x.upLimitPrice));
            bar.downLimitPrice = toPriceX1000(rs.getDouble(x.downLimitPrice));
            checksum += bar.close + static_cast<long long>(symbol.size());
        }
    }
};

// The same procedure as snapshotFigures, with larger messages: 5,000 rows each, 240 per attempt.
Figures barFigures() {
    Figures best;
    for (int attempt = 0; attempt < 3; ++attempt) {
        TableSP details;
        ConstantSP engine = createEngine("benchBar", "XSHG", {{"dataType", 4}},
                                         Util::createTable(kBarNames, kBarTypes, 0, 1), barMap(), details);
        std::vector<ConstantSP> q{engine, ConstantSP(), new Int(1)};
        std::vector<ConstantSP> o{engine, ConstantSP(), new Int(2)};
        BarDay day;
        std::mt19937_64 orderRng(7);
        Feed feed{[&](int i) { return day.message(i); },
                  [&](int i) {
                      // 10000 / 240 is about 41.67, so messages get 41 or 42 orders (41, 42, 42
                      // for the first three). The count is never 0, so no null table is needed
                      // here.
                      const int count = static_cast<int>((static_cast<long long>(i + 1) * kUserOrders) / kBars -
                                                         (static_cast<long long>(i) * kUserOrders) / kBars);
                      // Uses the same end-of-minute time as the bar message just sent, and
                      // day.mids now holds that bar's closes.
                      return userOrderMessage(count, kOpen + 60000LL * (i + 1), kBarSymbols, day.mids, orderRng);
                  },
                  kBars, static_cast<long long>(kBars) * kBarSymbols};
        Pass engined = run(
            feed, [&](const TableSP& m) { q[1] = m; insertMsg(nullptr, q); },
            [&](const TableSP& m) { o[1] = m; insertMsg(nullptr, o); });
        BarDay bareDay;
        BarIntake intake(static_cast<MatchingEngineImp&>(*engine));
        Feed bareFeed{[&](int i) { return bareDay.message(i); }, nullptr, kBars, feed.records};
        Pass bare = run(bareFeed, std::ref(intake), nullptr);
        // Reads details while the engine still exists, as it is dropped just below.
        keepBest(best, engined, bare, feed.records, kBars, details->rows());
        std::vector<ConstantSP> drop{engine};
        dropMatchEngine(nullptr, drop);
    }
    return best;
}

}  // namespace

// With an argument "snapshots" or "bars", only that half runs.
int main(int argc, char** argv) {
    // Without an argument, or with one that is neither word, both halves run.
    const std::string only = argc > 1 ? argv[1] : "";
    if (only != "bars") {
    std::printf("snapshots: %d symbols x %d snapshots, %d levels a side, messages of %d rows, %d user orders\n",
                kSnapSymbols, kSnapshots, kLevels, kSnapSymbols, kUserOrders);
    for (const char* exchange : {"XSHE", "XSHG"})
        for (int mode : {1, 2})
            print(std::string(exchange) + " snapshots, mode " + std::to_string(mode), snapshotFigures(exchange, mode),
                  kSnapSymbols);
    }
    // Reached with "snapshots" once that half has printed its results; the bars are then left out.
    if (only == "snapshots") return 0;
    std::printf("bars: %d symbols x %d minute bars, messages of %d rows, %d user orders\n", kBarSymbols, kBars,
                kBarSymbols, kUserOrders);
    print("minute bars", barFigures(), kBarSymbols);
    return 0;
}
