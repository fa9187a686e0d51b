// A synthetic day of level-2 records through one tick engine: 2 million
// order, trade and cancel records over 100 symbols, with 10,000 user limit
// orders spread over the day, sent through insertMsg in messages of 200
// records and one user order each. Prints records per second, the cost per
// record against the bare order-book replay of the same records measured in
// the same run, and heap allocations per record and per message of each kind
// (the messages are built before the clock starts).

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

#include "SimulatorPlugin.h"
#include "Stock/XSHEStockOrderBook.h"
#include "Stock/XSHGStockOrderBook.h"
#include "krv/dictionary.h"
#include "krv/scalar.h"
#include "krv/table.h"
#include "krv/util.h"
#include "krv/vector.h"

using namespace krv;
using namespace krv::MatchingEnginePlugin;

// ---- allocation counting ----

static std::atomic<long long> g_allocations{0};

// Counts allocations made through plain new anywhere in the program, the engine's included.
// runEngine takes differences of this counter around each call. malloc is never asked for zero
// bytes, because a null answer to that would be taken for exhaustion.
void* operator new(std::size_t n) {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
    throw std::bad_alloc();
}
// Both forms release with free, matching the malloc in operator new.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

constexpr int kSymbols = 100;
constexpr int kRecords = 2000000;
constexpr int kUserOrders = 10000;
// 2,000,000 / 10,000 = 200 records. The division must stay exact, or the number of messages would
// no longer equal kUserOrders.
constexpr int kRecordsPerMessage = kRecords / kUserOrders;
constexpr long long kDay = 1704153600000LL;
constexpr long long kOpen = kDay + 34200000;   // 09:30
constexpr long long kClose = kDay + 53700000;  // 14:55, before the closing auction
// Prices are integers in thousandths, so this step of 10 becomes 0.01 once the message builders
// divide by 1000.
constexpr long long kTick = 10;

// A trade uses both numbers, no for the buyer and sellNo for the seller; an order or cancel uses
// no alone and takes its side from isBuy.
struct Record {
    int symbol;
    char kind;  // 'O' order, 'T' trade, 'C' cancel
    bool isBuy;
    long long time, price, qty, no, sellNo;
};

// A plain model book per symbol, only to produce consistent records: trades
// name resting orders in price-time order, cancels name live orders.
struct ModelSymbol {
    // Both maps sort by ascending price, so matching takes the first ask level or the last bid
    // level. No empty level is left behind.
    std::map<long long, std::deque<std::pair<long long, long long>>> bids, asks;  // price -> (orderNo, qty)
    long long mid;
    long long nextNo = 1;
    // May still list orders that have been filled; an order rests only while priceOf has its
    // number. Filled ones are dropped when a cancel happens to draw them.
    std::vector<std::pair<long long, bool>> live;
    std::map<long long, long long> priceOf;
};

// Fills mids in step with the returned records: mids[i] is the model's mid for that symbol when
// record i was made. Each push to out therefore needs a matching push to mids, since runEngine
// reads both by the same index.
std::vector<Record> makeDay(unsigned seed, std::vector<long long>& mids) {
    std::mt19937_64 rng(seed);
    std::vector<ModelSymbol> model(kSymbols);
    for (int s = 0; s < kSymbols; ++s) model[s].mid = 5000 + 100 * s;
    std::vector<Record> out;
    out.reserve(kRecords + 64);
    mids.reserve(kRecords + 64);
    while (static_cast<int>(out.size()) < kRecords) {
        const int s = static_cast<int>(rng() % kSymbols);
        ModelSymbol& m = model[s];
        const long long time = kOpen + (kClose - kOpen) * static_cast<long long>(out.size()) / kRecords;
        const int what = static_cast<int>(rng() % 100);
        // Draws below 25 try a cancel, 25 to 84 give a passive order and 85 to 99 an aggressive
        // one. With nothing live, a cancel draw falls through and becomes a passive order.
        if (what < 25 && !m.live.empty()) {
            const size_t i = rng() % m.live.size();
            const long long no = m.live[i].first;
            const bool isBuy = m.live[i].second;
            m.live[i] = m.live.back();
            m.live.pop_back();
            auto it = m.priceOf.find(no);
            // The drawn order was already filled, so no record is made and the loop draws again.
            if (it == m.priceOf.end()) continue;
            auto& side = isBuy ? m.bids : m.asks;
            auto& q = side[it->second];
            for (auto e = q.begin(); e != q.end(); ++e)
                if (e->first == no) {
                    out.push_back({s, 'C', isBuy, time, 0, e->second, no, 0});
                    mids.push_back(m.mid);
                    q.erase(e);
                    break;
                }
            // Must come before the priceOf entry is erased, because the level's key is read
            // through it.
            if (q.empty()) side.erase(it->second);
            m.priceOf.erase(it);
            continue;
        }
        const bool isBuy = rng() % 2 == 0;
        m.mid += (static_cast<long long>(rng() % 3) - 1) * kTick;
        const long long offset = static_cast<long long>(rng() % 10) * kTick;
        long long price = isBuy ? m.mid - kTick - offset : m.mid + kTick + offset;
        // Three ticks beyond the mid is enough to reach the nearest opposite levels: with mid 5000
        // a buy bids 5030, and passive sells start one tick above the mid of their time.
        if (what >= 85) price = isBuy ? m.mid + 3 * kTick : m.mid - 3 * kTick;
        long long qty = 100 * (1 + static_cast<long long>(rng() % 20));
        const long long no = m.nextNo++;
        out.push_back({s, 'O', isBuy, time, price, qty, no, 0});
        mids.push_back(m.mid);
        auto& opp = isBuy ? m.asks : m.bids;
        while (qty > 0 && !opp.empty()) {
            auto lvl = isBuy ? opp.begin() : std::prev(opp.end());
            if (isBuy ? lvl->first > price : lvl->first < price) break;
            auto& q = lvl->second;
            auto& front = q.front();
            const long long fill = std::min(qty, front.second);
            // Here isBuy is the side of the incoming order, which quoteMessage later writes as the
            // trade's direction. The price is that of the resting level.
            out.push_back({s, 'T', isBuy, time, lvl->first, fill, isBuy ? no : front.first, isBuy ? front.first : no});
            mids.push_back(m.mid);
            qty -= fill;
            front.second -= fill;
            if (front.second == 0) {
                // The entry is erased while front is still valid; pop_front ends the life of the
                // order it refers to, and erasing the level ends that of q.
                m.priceOf.erase(front.first);
                q.pop_front();
                if (q.empty()) opp.erase(lvl);
            }
        }
        if (qty > 0) {
            (isBuy ? m.bids : m.asks)[price].push_back({no, qty});
            m.priceOf[no] = price;
            m.live.push_back({no, isBuy});
        }
    }
    // The last order may have pushed trades past the target. Cutting to exactly kRecords gives
    // 10,000 full messages, and both vectors must be cut alike to stay in step.
    out.resize(kRecords);
    mids.resize(kRecords);
    return out;
}

// Adding 100 keeps the number at three digits for symbols 0 to 99, so each code has six
// characters.
std::string symbolOf(bool shanghai, int s) { return (shanghai ? "600" : "000") + std::to_string(100 + s); }

// ---- the bare books ----

double bareBookNs(bool shanghai, const std::vector<Record>& records) {
    // The baseline the engine's cost is divided by: the shortest of three replays, each on new
    // books that are built before the clock starts.
    double best = 1e300;
    for (int run = 0; run < 3; ++run) {
        std::vector<std::unique_ptr<StockOrderBook>> books;
        for (int s = 0; s < kSymbols; ++s) {
            if (shanghai)
                books.emplace_back(new XSHGStockOrderBook(symbolOf(true, s)));
            else
                books.emplace_back(new XSHEStockOrderBook(symbolOf(false, s), 0));
        }
        const auto start = std::chrono::steady_clock::now();
        // Record i gets sequence number i + 1, the same number quoteMessage gives it for the
        // engine.
        long long seq = 0;
        for (const Record& r : records) {
            StockOrderBook& b = *books[r.symbol];
            ++seq;
            switch (r.kind) {
                case 'O': b.addOrder(r.no, seq, r.time, r.price, r.qty, 2, r.isBuy); break;
                case 'T': b.addTrade(seq, r.time, r.price, r.qty, r.no, r.sellNo); break;
                default: b.cancelOrder(seq, r.time, r.qty, r.no); break;
            }
        }
        const auto end = std::chrono::steady_clock::now();
        best = std::min(best, std::chrono::duration<double, std::nano>(end - start).count() / records.size());
    }
    return best;
}

// ---- the engine ----

ConstantSP str(const std::string& s) { return new String(s); }

DictionarySP stringDict(const std::vector<std::pair<std::string, std::string>>& items) {
    DictionarySP d = Util::createDictionary(DT_STRING, SymbolBaseSP(), DT_STRING, SymbolBaseSP());
    for (auto& kv : items) d->set(str(kv.first), str(kv.second));
    return d;
}

// quoteMessage fills columns by position, so these names, the types below and its cols indices
// must change together. The names are local ones; runEngine passes a dictionary that maps the
// engine's names to them.
const std::vector<std::string> kQuoteNames = {"sym", "time", "src", "type", "price", "qty", "buyNo", "sellNo", "dir", "seq"};
const std::vector<DATA_TYPE> kQuoteTypes = {DT_SYMBOL, DT_TIMESTAMP, DT_INT, DT_INT, DT_DOUBLE,
                                            DT_LONG,   DT_LONG,      DT_LONG, DT_INT, DT_LONG};
// The same positional agreement holds between these two lists and userOrderMessage.
const std::vector<std::string> kOrderNames = {"sym", "time", "type", "price", "qty", "dir", "id"};
const std::vector<DATA_TYPE> kOrderTypes = {DT_SYMBOL, DT_TIMESTAMP, DT_INT, DT_DOUBLE, DT_LONG, DT_INT, DT_LONG};

// Builds one message from records [from, to). seq is taken by reference so that numbering runs on
// from one message to the next.
TableSP quoteMessage(bool shanghai, const std::vector<Record>& records, size_t from, size_t to, long long& seq) {
    const INDEX n = static_cast<INDEX>(to - from);
    std::vector<ConstantSP> cols;
    for (DATA_TYPE t : kQuoteTypes) cols.push_back(Util::createVector(t, n));
    for (INDEX i = 0; i < n; ++i) {
        const Record& r = records[from + i];
        // The defaults describe an 'O' record; trades and cancels override them below. An order or
        // cancel fills only its own side's number and leaves the other 0.
        int src = 0, type = 2;
        long long buyNo = r.isBuy ? r.no : 0, sellNo = r.isBuy ? 0 : r.no;
        if (r.kind == 'T') {
            src = 1;
            type = 0;
            buyNo = r.no;
            sellNo = r.sellNo;
        } else if (r.kind == 'C') {
            // Shanghai sends order cancels, Shenzhen cancel trades.
            src = shanghai ? 0 : 1;
            type = shanghai ? 10 : 1;
        }
        cols[0]->setString(i, symbolOf(shanghai, r.symbol));
        cols[1]->setLong(i, r.time);
        cols[2]->setInt(i, src);
        cols[3]->setInt(i, type);
        // The books take integer prices and the message a decimal one: 5000 becomes 5.0.
        cols[4]->setDouble(i, r.price / 1000.0);
        cols[5]->setLong(i, r.qty);
        cols[6]->setLong(i, buyNo);
        cols[7]->setLong(i, sellNo);
        cols[8]->setInt(i, r.isBuy ? 1 : 2);
        cols[9]->setLong(i, ++seq);
    }
    return Util::createTable(kQuoteNames, cols);
}

// Makes a one-row user order that borrows the symbol and time of the given record. The rng
// advances with each call, so orders depend on the sequence in which they are built.
TableSP userOrderMessage(bool shanghai, const Record& r, long long mid, std::mt19937_64& rng) {
    std::vector<ConstantSP> cols;
    for (DATA_TYPE t : kOrderTypes) cols.push_back(Util::createVector(t, 1));
    const bool isBuy = rng() % 2 == 0;
    // Near the market: some cross and fill, most rest and meet later records.
    const long long offset = (static_cast<long long>(rng() % 8) - 2) * kTick;
    // The offset runs from -2 to 5 ticks, and a negative one is the eager side: with mid 5000, a
    // buy ranges from 5020 down to 4950 and a sell from 4980 up to 5050.
    const long long price = isBuy ? mid - offset : mid + offset;
    cols[0]->setString(0, symbolOf(shanghai, r.symbol));
    cols[1]->setLong(0, r.time);
    cols[2]->setInt(0, 5);
    cols[3]->setDouble(0, price / 1000.0);
    cols[4]->setLong(0, 100 * (1 + static_cast<long long>(rng() % 10)));
    cols[5]->setInt(0, isBuy ? 1 : 2);
    cols[6]->setLong(0, 0);
    return Util::createTable(kOrderNames, cols);
}

// Figures of a single run. The time and allocations per record include the user-order messages,
// although only market records are counted in the divisor.
struct EngineResult {
    double nsPerRecord;
    double allocsPerRecord;
    double allocsPerQuoteMessage;  // a message of kRecordsPerMessage records
    double allocsPerOrderMessage;  // a message of one user order
    INDEX detailRows;
    long long fills;
};

EngineResult runEngine(bool shanghai, const std::vector<Record>& records, const std::vector<long long>& mids) {
    // Messages first, outside the clock.
    std::vector<ConstantSP> quoteMessages, orderMessages;
    long long seq = 0;
    // A fixed seed gives each run the same user orders, so the runs do equal work and the fastest
    // can stand for them.
    std::mt19937_64 rng(7);
    for (size_t from = 0; from < records.size(); from += kRecordsPerMessage) {
        size_t to = std::min(records.size(), from + kRecordsPerMessage);
        quoteMessages.push_back(quoteMessage(shanghai, records, from, to, seq));
        // Taking the last record of the slice means the user order is stamped no earlier than the
        // records sent just before it, and priced around the mid of that moment.
        orderMessages.push_back(userOrderMessage(shanghai, records[to - 1], mids[to - 1], rng));
    }

    std::vector<std::string> detailNames;
    Config probe;
    ExtraType::MESExtraConfig extra;
    std::vector<DATA_TYPE> detailTypes = MatchingEngineSimulatorPlugin::getOrderDetailsTypes(probe, "XSHE", extra);
    // The detail columns get placeholder names from their positions, as this benchmark reads them
    // by index.
    for (size_t i = 0; i < detailTypes.size(); ++i) detailNames.push_back("c" + std::to_string(i));
    // Starts empty with room reserved for 65,536 rows.
    TableSP details = Util::createTable(detailNames, detailTypes, 0, 1 << 16);
    // The dictionary holds doubles only, so flags and counts are passed as Double too.
    DictionarySP config = Util::createDictionary(DT_STRING, SymbolBaseSP(), DT_DOUBLE, SymbolBaseSP());
    config->set(str("dataType"), ConstantSP(new Double(0)));
    config->set(str("latency"), ConstantSP(new Double(-1)));
    config->set(str("depth"), ConstantSP(new Double(10)));
    config->set(str("registerStreamEngine"), ConstantSP(new Double(0)));
    // Arguments go by position. The two empty tables only show the layout of the messages, and
    // each is followed by the dictionary from the engine's column names to the table's.
    std::vector<ConstantSP> args = {
        str(shanghai ? "benchXSHG" : "benchXSHE"),
        str(shanghai ? "XSHG" : "XSHE"),
        config,
        Util::createTable(kQuoteNames, kQuoteTypes, 0, 1),
        stringDict({{"symbol", "sym"}, {"timestamp", "time"}, {"sourceType", "src"}, {"orderType", "type"},
                    {"price", "price"}, {"qty", "qty"}, {"buyNo", "buyNo"}, {"sellNo", "sellNo"},
                    {"direction", "dir"}, {"seqNum", "seq"}}),
        Util::createTable(kOrderNames, kOrderTypes, 0, 1),
        stringDict({{"symbol", "sym"}, {"timestamp", "time"}, {"orderType", "type"}, {"price", "price"},
                    {"qty", "qty"}, {"direction", "dir"}, {"orderId", "id"}}),
        details};
    ConstantSP engine = createMatchEngine(nullptr, args);

    // The argument vectors are reused, so that what is counted is the engine's.
    std::vector<ConstantSP> q{engine, ConstantSP(), new Int(1)};
    std::vector<ConstantSP> o{engine, ConstantSP(), new Int(2)};
    long long quoteAllocs = 0, orderAllocs = 0;
    const auto start = std::chrono::steady_clock::now();
    for (size_t i = 0; i < quoteMessages.size(); ++i) {
        // Three readings split the allocations: before to between belongs to the quote message,
        // and the rest to the user order. The loop pairs both lists by index, which holds because
        // they were built in the same loop.
        const long long before = g_allocations.load(std::memory_order_relaxed);
        q[1] = quoteMessages[i];
        insertMsg(nullptr, q);
        const long long between = g_allocations.load(std::memory_order_relaxed);
        o[1] = orderMessages[i];
        insertMsg(nullptr, o);
        quoteAllocs += between - before;
        orderAllocs += g_allocations.load(std::memory_order_relaxed) - between;
    }
    const auto end = std::chrono::steady_clock::now();
    const double n = static_cast<double>(records.size());
    EngineResult result{std::chrono::duration<double, std::nano>(end - start).count() / n,
                        static_cast<double>(quoteAllocs + orderAllocs) / n,
                        static_cast<double>(quoteAllocs) / quoteMessages.size(),
                        static_cast<double>(orderAllocs) / orderMessages.size(),
                        details->rows(),
                        0};
    // Rows with 0 or 1 in column 9 are counted as fills. This runs after the clock has stopped, so
    // the scan is not charged to the engine.
    ConstantSP status = details->getColumn(9);
    for (INDEX r = 0; r < details->rows(); ++r) {
        int s = status->getInt(r);
        if (s == 0 || s == 1) ++result.fills;
    }
    std::vector<ConstantSP> drop{engine};
    // Each run creates its engine under the same name for an exchange, so this one is dropped
    // before the next begins.
    dropMatchEngine(nullptr, drop);
    return result;
}

}  // namespace

int main() {
    std::vector<long long> mids;
    const std::vector<Record> records = makeDay(20240102, mids);
    long long orders = 0, trades = 0, cancels = 0;
    for (const Record& r : records) (r.kind == 'O' ? orders : r.kind == 'T' ? trades : cancels)++;
    std::printf("synthetic day: %zu records over %d symbols (%lld orders, %lld trades, %lld cancels), %d user orders\n",
                records.size(), kSymbols, orders, trades, cancels, kUserOrders);

    // Both exchanges get the same records; only symbol codes and the coding of cancels differ.
    // Bare books and engine are timed in one process so that their ratio is comparable.
    for (bool shanghai : {true, false}) {
        const char* name = shanghai ? "XSHG" : "XSHE";
        const double book = bareBookNs(shanghai, records);
        // The huge starting time makes the first run replace it. The whole result is copied, so
        // the printed allocations and fills come from the run whose time is shown.
        EngineResult best{1e300, 0, 0, 0, 0, 0};
        for (int run = 0; run < 3; ++run) {
            EngineResult r = runEngine(shanghai, records, mids);
            if (r.nsPerRecord < best.nsPerRecord) best = r;
        }
        std::printf("%s bare book:    %.1f ns/record, %.2f M records/s\n", name, book, 1e3 / book);
        // The ratio is engine time over book time, so 300 ns against 100 ns prints as 3.00x, and
        // lower is better. 1e3 / ns gives millions of records per second: 100 ns is 10 M.
        std::printf("%s tick engine:  %.1f ns/record, %.2f M records/s, %.2fx the bare book, %.5f allocations/record\n",
                    name, best.nsPerRecord, 1e3 / best.nsPerRecord, best.nsPerRecord / book, best.allocsPerRecord);
        std::printf("%s allocations per message: %.2f per quote message of %d records, %.2f per user-order message\n",
                    name, best.allocsPerQuoteMessage, kRecordsPerMessage, best.allocsPerOrderMessage);
        std::printf("%s order-detail rows: %lld (%lld fills)\n", name, static_cast<long long>(best.detailRows),
                    best.fills);
    }
    return 0;
}
