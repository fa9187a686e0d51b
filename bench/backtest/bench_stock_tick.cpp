// The stock engine over one symbol's synthetic level-2 day (2,000,000
// records): data type 5 with frequency 1000 ms and a native market maker
// that, at each onSnapshot, bids 100 at the best bid, offers 100 at the best
// ask (direction 3 while long, else 2) and cancels quotes that left the best
// price; the same with a passive callback; then data type 0 over the same
// records as encoded bodies, and data type 1 over 100 symbols x 4,800
// snapshots. Reports source records (rows) per second, best of three, and
// heap allocations per record; each configuration runs in its own child
// process, from the same heap.
//
// It also writes the day to build-bench/data (or $KRV_BENCH_DATA) for
// bench_stock_tick_peers.py, outside any clock: as market-by-order events in
// hftbacktest's event layout (level2_day_mbo.npy) and as the data type 5
// columns (level2_day_ticks.npy).
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <unordered_map>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "BacktestPlugin.h"
#include "Stock/StockEngine.h"
#include "bench_npy.h"
#include "bench_util.h"
#include "factory/KindFactory.h"
#include "krv/array_vector.h"
#include "krv/dictionary.h"
#include "krv/kalvero_lib.h"
#include "krv/scalar.h"
#include "krv/session.h"
#include "krv/temporal.h"
#include "krv/util.h"
#include "manager/BacktestManagerImpl.h"
#include "support/level2_day.h"
#include "support/test_helpers.h"
// The counter's free() pairs with its own malloc-based operator new; gcc
// cannot see that through inlined vector destructors.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include "support/allocation_counter.h"
#pragma GCC diagnostic pop

using namespace krv;
using namespace krv::BacktestPlugin;

namespace {

// Days since 1970.01.01, so DAY * DAY_MS is that day's midnight in milliseconds, the base of the
// timestamps built below. The product is computed in long long because DAY_MS is one; in int it
// would overflow.
constexpr int DAY = 19724;  // 2024.01.02
constexpr long long DAY_MS = 86400000LL;
const std::string SYMBOL = "600000.XSHG";

// Lets a C++ lambda stand where createBacktestEngine takes a callback function. runOnce builds one
// for each callback it passes, and most of them have an empty body.
class Native : public FunctionDef {
public:
    Native(const std::string& name, int params, std::function<void(std::vector<ConstantSP>&)> body)
        : FunctionDef(USER_DEFINED_FUNC, name, params, params, false, false, false, false), body_(std::move(body)) {}
    // Hands the caller's argument vector to body_ by reference, without copying it. The result is
    // the one void constant made with the object, so returning it creates no new constant that
    // would show up in the allocation count.
    ConstantSP call(Heap*, std::vector<ConstantSP>& args) override {
        if (body_) body_(args);
        return result_;
    }
    using FunctionDef::call;

private:
    std::function<void(std::vector<ConstantSP>&)> body_;
    ConstantSP result_ = Util::createConstant(DT_VOID);
};

// The market maker reads the message's first row in place and reuses its
// order table and cancel arguments while the engine keeps no reference to
// them, so that it allocates nothing of its own.
struct MarketMaker {
    Heap* heap = nullptr;
    ConstantSP handle;
    StockBacktestEngine* engine = nullptr;
    // The prices of the last quotes sent. Both stay 0 until the first submission, which onSnapshot
    // takes to mean that there is nothing to cancel.
    double bid = 0, ask = 0;
    // calls counts each callback, also those of a passive run; orders grows by two with each
    // submission, whatever the engine then does with the quotes.
    long long calls = 0, orders = 0;
    bool active = true;
    TableSP quotes;
    std::vector<ConstantSP> submitArgs, cancelArgs;

    // Reads the best price of the message's first row. The index vector of an array vector holds
    // cumulative end offsets, so its first entry is the number of levels in row 0. With no level
    // there, value 0 would belong to a later row or not exist, so 0 is returned and onSnapshot
    // takes it as "no price". The cast is unchecked: the column must be an array vector.
    static double firstLevel(const Table& table, const char* name) {
        // Held here: a window's column is made for the call.
        const ConstantSP column = table.getColumn(name);
        auto* levels = static_cast<FastArrayVector*>(column.get());
        if (levels->getIndexVector()->getInt(0) == 0) return 0;
        return levels->getValueVector()->getDouble(0);
    }

    // Quotes again only when the best bid or ask has moved: it cancels, remembers the new prices,
    // rewrites the two-row order table in place and submits it. A passive run returns right after
    // counting, so what remains is the engine's own cost plus that of the call.
    void onSnapshot(std::vector<ConstantSP>& args) {
        ++calls;
        if (!active) return;
        const ConstantSP& message = args[1];
        if (!message->isTable() || message->size() == 0) return;
        auto* table = static_cast<Table*>(message.get());
        const double bestBid = firstLevel(*table, "bidPrice");
        const double bestAsk = firstLevel(*table, "offerPrice");
        // Nothing is sent when a side is empty or both prices still match the last quotes. With
        // quotes at 9.99 and 10.01, a snapshot of 9.99 and 10.02 passes on, and both sides are
        // replaced although only the ask moved. The doubles can be compared exactly because they
        // are earlier readings of the same column, not results of arithmetic.
        if (bestBid <= 0 || bestAsk <= 0 || (bestBid == bid && bestAsk == ask)) return;
        if (bid != 0 || ask != 0) {
            // Built at the first cancel and reused after that. The handle exists by then, since
            // runOnce sets it before it appends any data.
            if (cancelArgs.empty()) cancelArgs = {handle, new String(SYMBOL)};
            cancelOrder(heap, cancelArgs);
        }
        bid = bestBid;
        ask = bestAsk;
        const StockPosition* position = engine->account().find(SYMBOL);
        // A sell quote is for 100, so the position counts as long only when at least that much is
        // free; a holding of 60 still gives direction 2.
        const bool isLong = position != nullptr && position->getFreePositionQty(true) >= 100;
        const long long time = table->getColumn(1)->getLong(0);
        // A count of 1 means that this member holds the only reference, so the table may be
        // overwritten. If a callee kept the last one, changing it here would change that callee's
        // data too, so a new table is made instead.
        if (quotes.isNull() || quotes.count() != 1) {
            quotes = Util::createTable(
                {"symbol", "timestamp", "orderType", "price", "orderQty", "direction"},
                {krvtest::strings({SYMBOL, SYMBOL}), krvtest::longs({0, 0}, DT_TIMESTAMP), krvtest::ints({5, 5}),
                 krvtest::doubles({0, 0}), krvtest::longs({100, 100}), krvtest::ints({1, 2})});
        }
        // Just the times, the two prices and the ask's direction differ between submissions.
        // Symbol, order type, quantity and the bid's direction keep the values given at creation.
        quotes->getColumn(1)->setLong(0, time);
        quotes->getColumn(1)->setLong(1, time);
        quotes->getColumn(3)->setDouble(0, bid);
        quotes->getColumn(3)->setDouble(1, ask);
        quotes->getColumn(5)->setInt(1, isLong ? 3 : 2);
        if (submitArgs.empty()) submitArgs = {handle, quotes};
        // Set at each submission because the slot is emptied after the call below, and because
        // quotes may be a new table.
        submitArgs[1] = quotes;
        submitOrder(heap, submitArgs);
        // Drops the argument's reference. Left in place, it would hold quotes.count() at 2 or
        // more, and the next quote would have to build a new table.
        submitArgs[1] = ConstantSP();
        orders += 2;
    }
};

// Turns the records into the data type 5 columns, one row each, plus a closing row with symbol
// "END". The column order matters: dataType0Table and writePeerData read these columns by number.
TableSP dataType5Table(const std::vector<Record>& day) {
    const INDEX n = static_cast<INDEX>(day.size()) + 1;
    std::vector<std::string> names{"symbol", "symbolSource", "timestamp", "sourceType", "orderType", "price",
                                   "qty",    "buyNo",        "sellNo",    "direction",  "channelNo", "seqNum"};
    std::vector<DATA_TYPE> types{DT_STRING, DT_INT,  DT_TIMESTAMP, DT_INT, DT_INT, DT_DOUBLE,
                                 DT_LONG,   DT_LONG, DT_LONG,      DT_INT, DT_INT, DT_LONG};
    TableSP table = Util::createTable(names, types, n, n);
    auto col = [&](int i) { return static_cast<Vector*>(table->getColumn(i).get()); };
    for (INDEX i = 0; i < n; ++i) {
        const bool end = i + 1 == n;
        // The closing row has no record of its own and borrows the last one's fields, so day must
        // hold at least one record. Its time is one millisecond later, which keeps the column in
        // order.
        const Record& r = day[static_cast<size_t>(end ? i - 1 : i)];
        col(0)->setString(i, end ? "END" : SYMBOL);
        col(1)->setInt(i, 0);
        col(2)->setLong(i, end ? r.time + 1 : r.time);
        const bool trade = r.kind == 'T';
        col(3)->setInt(i, trade ? 1 : 0);
        // A trade has order type 0, a cancel 10 and an order 2; column 3 tells trades (1) from the
        // other two (0).
        col(4)->setInt(i, trade ? 0 : r.kind == 'C' ? 10 : 2);
        // Record prices are whole thousandths: 10010 becomes 10.01.
        col(5)->setDouble(i, r.price / 1000.0);
        col(6)->setLong(i, r.qty);
        // A trade names both orders, the buyer in no and the seller in sellNo. An order or a
        // cancel has one number, which goes to the column of its side and leaves 0 in the other:
        // buy order 57 gives buyNo 57 and sellNo 0.
        col(7)->setLong(i, trade ? r.no : (r.isBuy ? r.no : 0));
        col(8)->setLong(i, trade ? r.sellNo : (r.isBuy ? 0 : r.no));
        col(9)->setInt(i, r.isBuy ? 1 : 2);
        col(10)->setInt(i, 1);
        col(11)->setLong(i, i + 1);
    }
    return table;
}

// The same rows as data type 0 records: time, msgType, body, symbol.
TableSP dataType0Table(const TableSP& ticks) {
    const INDEX n = ticks->rows();
    VectorSP times = Util::createVector(DT_TIMESTAMP, n);
    VectorSP kinds = Util::createVector(DT_STRING, n);
    VectorSP bodies = Util::createVector(DT_STRING, n);
    VectorSP symbols = Util::createVector(DT_STRING, n);
    char text[256];
    for (INDEX i = 0; i < n; ++i) {
        const long long t = ticks->getColumn(2)->getLong(i);
        times->setLong(i, t);
        symbols->setString(i, ticks->getColumn(0)->getString(i));
        // The last row is the end marker. It gets a time, a symbol and a message type, but no
        // encoded body.
        if (i + 1 == n) {
            kinds->setString(i, "END");
            continue;
        }
        const int sourceType = ticks->getColumn(3)->getInt(i);
        kinds->setString(i, sourceType == 0 ? "entrust" : "trade");
        // The fields follow the column order of the data type 5 table, with the literal 1 in the
        // place of column 10, which is 1 in each row there. Three decimals hold a price in
        // thousandths exactly, so 10.01 is written as 10.010.
        std::snprintf(text, sizeof text, "%s,XSHG,%lld,%d,%d,%.3f,%lld,%lld,%lld,%d,1,%lld", SYMBOL.c_str(), t,
                      sourceType, ticks->getColumn(4)->getInt(i), ticks->getColumn(5)->getDouble(i),
                      ticks->getColumn(6)->getLong(i), ticks->getColumn(7)->getLong(i),
                      ticks->getColumn(8)->getLong(i), ticks->getColumn(9)->getInt(i),
                      ticks->getColumn(11)->getLong(i));
        bodies->setString(i, text);
    }
    return Util::createTable({"time", "msgType", "record", "symbol"}, {times, kinds, bodies, symbols});
}

// Data type 1: `symbols` symbols x `count` snapshots of ten levels, three
// seconds apart over the two trading sessions, all symbols at each time, a
// seeded random walk per symbol; then an "END" row.
TableSP dataType1Table(int symbols, int count) {
    // The bid and offer columns are array vectors: a flat value vector plus, in ends, the running
    // total of levels after each row. With ten levels a side, rows 0, 1 and 2 end at 10, 20 and
    // 30.
    constexpr int LEVELS = 10;
    const INDEX n = static_cast<INDEX>(symbols) * count + 1;
    std::vector<std::string> names(static_cast<size_t>(symbols));
    for (int s = 0; s < symbols; ++s) {
        char text[16];
        std::snprintf(text, sizeof text, "%06d.XSHG", 600000 + s);
        names[static_cast<size_t>(s)] = text;
    }
    VectorSP symbol = Util::createVector(DT_STRING, n), source = Util::createVector(DT_STRING, n);
    VectorSP time = Util::createVector(DT_TIMESTAMP, n), last = Util::createVector(DT_DOUBLE, n);
    VectorSP up = Util::createVector(DT_DOUBLE, n), down = Util::createVector(DT_DOUBLE, n);
    VectorSP totalBid = Util::createVector(DT_LONG, n), totalOffer = Util::createVector(DT_LONG, n);
    std::vector<double> bidPx, askPx;
    std::vector<long long> bidQty, askQty;
    std::vector<int> ends;
    std::vector<long long> mids(static_cast<size_t>(symbols));
    // Mid prices start 0.05 apart, from 10.000 for symbol 0 to 14.950 for symbol 99, and are kept
    // as integers so that the walk gathers no rounding error.
    for (int s = 0; s < symbols; ++s) mids[static_cast<size_t>(s)] = 10000 + 50 * s;  // in 0.001
    // The seed is fixed, so each run of the program gets the same table. The draws are shared by
    // all symbols in loop order, so another symbol count changes each walk.
    std::mt19937_64 rng(11);
    const long long day = DAY * DAY_MS;
    INDEX row = 0;
    for (int k = 0; k < count; ++k) {
        // The first half of the snapshots falls in the morning and the rest in the afternoon. For
        // count 4,800 that is 2,400 each, or two hours at three seconds: 09:30:00 to 11:29:57,
        // then from 13:00:00.
        const long long session = k < count / 2 ? 34200000LL : 46800000LL;  // 09:30, 13:00
        const long long t = day + session + 3000LL * (k < count / 2 ? k : k - count / 2);
        for (int s = 0; s < symbols; ++s, ++row) {
            long long& mid = mids[static_cast<size_t>(s)];
            // One step is -0.01, 0 or +0.01, as rng() % 3 is 0, 1 or 2.
            mid += (static_cast<long long>(rng() % 3) - 1) * 10;
            symbol->setString(row, names[static_cast<size_t>(s)]);
            source->setString(row, "XSHG");
            time->setLong(row, t);
            last->setDouble(row, mid / 1000.0);
            // The price limits are 10% either side of the current mid, so they move with the walk.
            up->setDouble(row, mid * 1.1 / 1000.0);
            down->setDouble(row, mid * 0.9 / 1000.0);
            totalBid->setLong(row, 100000);
            totalOffer->setLong(row, 100000);
            for (int lv = 0; lv < LEVELS; ++lv) {
                // Levels lie 0.01 apart, starting 0.01 from the mid. A mid of 10000 gives bids
                // 9.99, 9.98 and so on, and asks 10.01, 10.02 and so on. Quantities are round lots
                // from 100 to 5,000.
                bidPx.push_back((mid - 10 * (lv + 1)) / 1000.0);
                askPx.push_back((mid + 10 * (lv + 1)) / 1000.0);
                bidQty.push_back(100 * (1 + static_cast<long long>(rng() % 50)));
                askQty.push_back(100 * (1 + static_cast<long long>(rng() % 50)));
            }
            ends.push_back(static_cast<int>((row + 1) * LEVELS));
        }
    }
    // The end marker, one second after the last snapshot, with one level a side.
    symbol->setString(row, "END");
    source->setString(row, "XSHG");
    time->setLong(row, time->getLong(row - 1) + 1000);
    for (VectorSP v : {last, up, down}) v->setDouble(row, last->getDouble(row - 1));
    totalBid->setLong(row, 0);
    totalOffer->setLong(row, 0);
    bidPx.push_back(bidPx.back());
    askPx.push_back(askPx.back());
    bidQty.push_back(100);
    askQty.push_back(100);
    // The marker adds one level a side, not LEVELS, so its end is the previous one plus 1. The
    // last end must equal the length of each value vector.
    ends.push_back(ends.back() + 1);
    // The four level columns share the same offsets, which holds because the loops push one value
    // to each of the four vectors per level.
    auto arr = [&](const VectorSP& values) { return ConstantSP(new FastArrayVector(krvtest::ints(ends), values)); };
    return Util::createTable({"symbol", "symbolSource", "timestamp", "lastPrice", "upLimitPrice", "downLimitPrice",
                              "totalBidQty", "totalOfferQty", "bidPrice", "bidQty", "offerPrice", "offerQty"},
                             {symbol, source, time, last, up, down, totalBid, totalOffer, arr(krvtest::doubles(bidPx)),
                              arr(krvtest::longs(bidQty)), arr(krvtest::doubles(askPx)), arr(krvtest::longs(askQty))});
}

// ---- the day for the peer harness ----

// hftbacktest's event flags and kinds.
constexpr uint64_t EXCH_EVENT = 1ULL << 31, LOCAL_EVENT = 1ULL << 30, BUY_EVENT = 1ULL << 29, SELL_EVENT = 1ULL << 28;
constexpr uint64_t ADD_ORDER = 10, CANCEL_ORDER = 11, MODIFY_ORDER = 12, FILL = 13;

// One event as it lies in the file. writePeerData copies the struct's bytes straight into a row,
// so the order and width of the fields must match the dtype text given there.
struct MboEvent {
    uint64_t ev;
    int64_t exchTs, localTs;
    double px, qty;
    uint64_t orderId;
    int64_t ival;
    double fval;
};
static_assert(sizeof(MboEvent) == 64, "hftbacktest's event layout");

// The day as market-by-order events, timestamps in ns. An incoming order
// rests with what its trades leave of it, added once its trades are done;
// each trade is a fill of the resting order it names followed by the
// resting order's cancel (filled) or its new quantity (partly filled), as
// market-by-order feeds report them.
std::vector<MboEvent> mboEvents(const std::vector<Record>& day) {
    struct Resting {
        bool isBuy;
        long long price, qty;
    };
    // Orders that rest in the book, by order number. Entries come from flush alone and leave when
    // filled or cancelled.
    std::unordered_map<long long, Resting> book;
    std::vector<MboEvent> out;
    // An upper bound that avoids regrowth: a trade gives two events, an order or a cancel at most
    // one.
    out.reserve(day.size() * 2);
    bool pending = false;
    long long pendingNo = 0, pendingTime = 0;
    // The order that arrived last, held back with its remaining quantity while its trades are
    // read. pending tells whether it is in use.
    Resting incoming{};
    // Stamps both clocks with the same time, so the peer sees no feed latency. Milliseconds become
    // nanoseconds and thousandths become a price.
    auto push = [&](uint64_t kind, bool isBuy, long long timeMs, long long price, long long qty, long long no) {
        const int64_t ns = timeMs * 1000000LL;
        out.push_back({kind | EXCH_EVENT | LOCAL_EVENT | (isBuy ? BUY_EVENT : SELL_EVENT), ns, ns, price / 1000.0,
                       static_cast<double>(qty), static_cast<uint64_t>(no), 0, 0.0});
    };
    // Adds the held order to the events and the book with what its trades left, under its own
    // arrival time. An order filled at once gets no add event and never enters the book.
    auto flush = [&] {
        if (pending && incoming.qty > 0) {
            push(ADD_ORDER, incoming.isBuy, pendingTime, incoming.price, incoming.qty, pendingNo);
            book[pendingNo] = incoming;
        }
        pending = false;
    };
    for (const Record& r : day) {
        if (r.kind == 'T') {
            // isBuy is the incoming side of a trade, so the resting order is the seller of a buy
            // and the buyer of a sell. Say buy order 9 for 300 meets resting sell order 4 for 100:
            // this gives a fill and a cancel of 4, and the later flush adds 9 with 200.
            const long long restingNo = r.isBuy ? r.sellNo : r.no;
            auto it = book.find(restingNo);
            if (it == book.end()) continue;
            Resting& resting = it->second;
            push(FILL, resting.isBuy, r.time, resting.price, r.qty, restingNo);
            resting.qty -= r.qty;
            if (resting.qty <= 0) {
                push(CANCEL_ORDER, resting.isBuy, r.time, resting.price, 0, restingNo);
                book.erase(it);
            } else {
                push(MODIFY_ORDER, resting.isBuy, r.time, resting.price, resting.qty, restingNo);
            }
            if (pending) incoming.qty -= r.qty;
            continue;
        }
        // An order or a cancel ends the trades of the held order. The flush must come first, as a
        // cancel may name that very order, which is found only once it is in the book.
        flush();
        if (r.kind == 'O') {
            pending = true;
            pendingNo = r.no;
            pendingTime = r.time;
            incoming = {r.isBuy, r.price, r.qty};
        } else {
            auto it = book.find(r.no);
            // A cancel of an order that is not in the book gives no event.
            if (it == book.end()) continue;
            push(CANCEL_ORDER, it->second.isBuy, r.time, it->second.price, 0, r.no);
            book.erase(it);
        }
    }
    flush();
    return out;
}

// Writes the two files of the peer harness unless a previous run did.
void writePeerData(const std::vector<Record>& day, const TableSP& ticks) {
    // A file that already exists is kept as it is, so after a change to the day or to either
    // layout it has to be deleted to be written again.
    const std::filesystem::path dir = benchDataDir();
    const std::string mbo = (dir / "level2_day_mbo.npy").string();
    if (!std::filesystem::exists(mbo)) {
        const std::vector<MboEvent> events = mboEvents(day);
        if (!writeNpy(mbo,
                      "[('ev', '<u8'), ('exch_ts', '<i8'), ('local_ts', '<i8'), ('px', '<f8'), ('qty', '<f8'), "
                      "('order_id', '<u8'), ('ival', '<i8'), ('fval', '<f8')]",
                      events.size(), sizeof(MboEvent),
                      [&](size_t i, char* out) { std::memcpy(out, &events[i], sizeof(MboEvent)); }))
            std::fprintf(stderr, "could not write %s\n", mbo.c_str());
    }
    const std::string rows = (dir / "level2_day_ticks.npy").string();
    if (!std::filesystem::exists(rows)) {
        const INDEX n = ticks->rows() - 1;  // without the end marker
        auto column = [&](int c) { return ticks->getColumn(c); };
        if (!writeNpy(rows,
                      "[('timestamp', '<i8'), ('sourceType', '<i4'), ('orderType', '<i4'), ('price', '<f8'), "
                      "('qty', '<i8'), ('buyNo', '<i8'), ('sellNo', '<i8'), ('direction', '<i4'), ('seqNum', '<i8')]",
                      static_cast<size_t>(n), 60, [&](size_t i, char* out) {
                          const INDEX r = static_cast<INDEX>(i);
                          const long long t = column(2)->getLong(r), q = column(6)->getLong(r),
                                          b = column(7)->getLong(r), sn = column(8)->getLong(r),
                                          seq = column(11)->getLong(r);
                          const int st = column(3)->getInt(r), ot = column(4)->getInt(r), d = column(9)->getInt(r);
                          const double p = column(5)->getDouble(r);
                          std::memcpy(out, &t, 8);
                          std::memcpy(out + 8, &st, 4);
                          std::memcpy(out + 12, &ot, 4);
                          std::memcpy(out + 16, &p, 8);
                          std::memcpy(out + 24, &q, 8);
                          std::memcpy(out + 32, &b, 8);
                          std::memcpy(out + 40, &sn, 8);
                          std::memcpy(out + 48, &d, 4);
                          std::memcpy(out + 52, &seq, 8);
                      }))
            std::fprintf(stderr, "could not write %s\n", rows.c_str());
    }
}

// ---- the engine runs ----

struct Run {
    double seconds = 0;
    long long allocations = 0;
    long long snapshots = 0;
    long long orders = 0;
};

// Measures one append of the whole table to a new engine, then drops the engine. Creation and drop
// lie outside both the clock and the allocation count.
Run runOnce(Heap* heap, int dataType, int frequency, const TableSP& table, int index, bool active) {
    DictionarySP cfg = Util::createDictionary(DT_STRING, nullptr, DT_ANY, nullptr);
    auto set = [&](const char* key, const ConstantSP& value) { cfg->set(new String(key), value); };
    set("startDate", new Date(DAY));
    set("endDate", new Date(DAY));
    set("strategyGroup", new String("stock"));
    set("cash", new Double(1e8));
    set("commission", new Double(0.0001));
    set("tax", new Double(0.001));
    set("dataType", new Int(dataType));
    set("frequency", new Int(frequency));
    set("msgAsTable", new Bool(true));
    // The onSnapshot lambda below refers to this object, so it has to live until the engine is
    // dropped at the end.
    MarketMaker mm;
    mm.heap = heap;
    mm.active = active;
    auto none = [](std::vector<ConstantSP>&) {};
    // The arguments are positional, so void constants hold the places where no callback is given.
    // The name carries the data type and the run index, which keeps the engines of different runs
    // apart.
    std::vector<ConstantSP> args{new String("bench_stock_tick_" + std::to_string(dataType) + "_" + std::to_string(index)),
                                 cfg,
                                 Util::createConstant(DT_VOID),
                                 new Native("initialize", 1, none),
                                 new Native("beforeTrading", 1, none),
                                 Util::createConstant(DT_VOID),
                                 new Native("onSnapshot", 3, [&](std::vector<ConstantSP>& a) { mm.onSnapshot(a); }),
                                 new Native("onOrder", 2, none),
                                 new Native("onTrade", 2, none),
                                 new Native("afterTrading", 1, none),
                                 new Native("finalize", 1, none)};
    mm.handle = createBacktestEngine(heap, args);
    {
        // The inner block ends the life of locked before the append starts. The plain pointer
        // taken here is used in callbacks during the append, before dropBacktestEngine.
        LockedEngine locked(BacktestManagerImpl::getInstance(), mm.handle);
        mm.engine = dynamic_cast<StockBacktestEngine*>(locked.engine.get());
    }
    Run run;
    std::vector<ConstantSP> append{mm.handle, table};
    const long long before = g_allocations.load();
    // One pass only: a second append would feed the day again to an engine that has already seen
    // its end marker. report repeats whole runs instead.
    run.seconds = bestSeconds(1, [&] { appendQuotationMsg(heap, append); });
    run.allocations = g_allocations.load() - before;
    run.snapshots = mm.calls;
    run.orders = mm.orders;
    std::vector<ConstantSP> drop{mm.handle};
    dropBacktestEngine(heap, drop);
    return run;
}

// Runs `f` in a child process, so that every configuration starts from the
// same heap (the runs before it leave their memory fragmented); returns what
// `f` returns, or 0 when the child failed.
template <class F>
double isolated(F f) {
    // Text still buffered at the fork would be printed by both processes, so it is flushed first.
    std::fflush(stdout);
    int channel[2];
    // Without a pipe or a child, f runs in this process: the result is still reported, just not
    // from a fresh heap.
    if (pipe(channel) != 0) return f();
    const pid_t child = fork();
    if (child < 0) return f();
    if (child == 0) {
        close(channel[0]);
        const double value = f();
        // _exit neither flushes stdio nor runs destructors and exit handlers. The report's text
        // therefore needs this flush, and the state inherited from the parent is not torn down in
        // the child.
        std::fflush(stdout);
        if (write(channel[1], &value, sizeof value) != sizeof value) _exit(1);
        _exit(0);
    }
    // The parent has to close its write end before reading. Otherwise a child that died without
    // writing would leave the read waiting forever instead of returning end of file, which becomes
    // 0 here.
    close(channel[1]);
    double value = 0;
    if (read(channel[0], &value, sizeof value) != sizeof value) value = 0;
    close(channel[0]);
    int status = 0;
    // Reaps the child, so the configurations run one after another and do not compete for the
    // processor.
    waitpid(child, &status, 0);
    return value;
}

// Best of three; returns the rate.
double report(const char* label, const char* unit, Heap* heap, int dataType, int frequency, const TableSP& table,
              long long records, bool active) {
    Run best;
    for (int i = 0; i < 3; ++i) {
        // Each try gets its own engine. The allocations and counts printed come from the fastest
        // try, not from an average.
        Run run = runOnce(heap, dataType, frequency, table, i, active);
        if (i == 0 || run.seconds < best.seconds) best = run;
    }
    std::printf("%-50s %8.3f s %12.0f %s/s %8.4f allocations/%s (%lld onSnapshot, %lld orders)\n", label,
                best.seconds, records / best.seconds, unit, static_cast<double>(best.allocations) / records, unit,
                best.snapshots, best.orders);
    return records / best.seconds;
}

}  // namespace

int main(int argc, char** argv) {
    // Line buffering shows each result as soon as it is done, also when the output goes to a file
    // or a pipe.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    // An argument picks one run: 5, 5p, 5p100, 0, 0p or 1.
    const std::string only = argc > 1 ? argv[1] : "";
    // The key must match exactly, so "5" does not also run "5p". An argument that matches no key
    // runs nothing.
    auto want = [&](const char* key) { return only.empty() || only == key; };
    SmartPointer<Session> session = KalveroLib::createSession();
    Heap* heap = session->getHeap();
    registerBacktestEngineKinds();
    const long long day = DAY * DAY_MS;
    // The two times are midnight and 15:00 of the day.
    const std::vector<Record> records = makeDay(7, day, day + 54000000LL, nullptr, 1);
    TableSP ticks = dataType5Table(records);
    // A run picked by argument skips the peer files.
    if (only.empty()) writePeerData(records, ticks);
    const long long n = static_cast<long long>(records.size());
    // A rate stays 0 when its run was not asked for or its child failed, and the comparison below
    // is then left out.
    double rate5 = 0, rate0 = 0;
    if (want("5"))
        rate5 = isolated([&] { return report("dataType 5, native market maker", "record", heap, 5, 1000, ticks, n, true); });
    // The source records' own path: the callback places no orders.
    if (want("5p"))
        isolated([&] { return report("dataType 5, passive native callback", "record", heap, 5, 1000, ticks, n, false); });
    // Ten times the callbacks: with the run above, the native cost of one more onSnapshot.
    if (want("5p100"))
        isolated([&] {
            return report("dataType 5, passive native callback, 100 ms", "record", heap, 5, 100, ticks, n, false);
        });
    if (want("0") || want("0p")) {
        // Encoded once in the parent, before the forks, so both runs read the same table and its
        // cost stays off their clocks.
        TableSP bodies = dataType0Table(ticks);
        if (want("0"))
            rate0 = isolated([&] {
                return report("dataType 0 (encoded bodies), native market maker", "record", heap, 0, 1000, bodies, n,
                              true);
            });
        if (want("0p"))
            isolated([&] {
                return report("dataType 0 (encoded bodies), passive callback", "record", heap, 0, 1000, bodies, n,
                              false);
            });
    }
    // This compares rates, not times: 0.50x means that encoded bodies go through at half the speed
    // of the columns.
    if (rate5 > 0 && rate0 > 0) std::printf("dataType 0 / dataType 5 (market maker): %.2fx\n", rate0 / rate5);
    if (want("1")) {
        constexpr int SYMBOLS = 100, SNAPSHOTS = 4800;
        TableSP snapshots = dataType1Table(SYMBOLS, SNAPSHOTS);
        isolated([&] {
            // The rate is over 480,000 rows; as in the other runs, the end marker is not counted.
            return report("dataType 1, 100 symbols x 4,800 snapshots, passive", "row", heap, 1, 0, snapshots,
                          static_cast<long long>(SYMBOLS) * SNAPSHOTS, false);
        });
    }
    return 0;
}
