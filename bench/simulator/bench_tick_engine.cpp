// A synthetic day of level-2 records through one tick engine: 2 million
// order, trade and cancel records over 100 symbols, with 10,000 user limit
// orders spread over the day, sent through insertMsg in messages of 200
// records and one user order each. Prints records per second, the cost per
// record against the bare order-book replay of the same records measured in
// the same run, and heap allocations per record and per message of each kind
// (the messages are built before the clock starts).

#include <algorithm>
#include <cstdio>
#include <memory>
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
#include "support/allocation_counter.h"
#include "support/level2_day.h"

using namespace krv;
using namespace krv::MatchingEnginePlugin;

namespace {

// Times the same records along two paths, once per exchange: straight into per-symbol order books,
// and as tables through a matching engine. main builds the records and mid prices once, and
// bareBookNs and runEngine replay them against fresh state on each run, so no run inherits
// another's resting orders. runEngine turns the records into quote messages and draws one user
// order per message, then feeds them alternately to the engine. The fastest run of three stands
// for each path, and the ratio of the two is the engine's overhead.
constexpr int kUserOrders = 10000;
// Integer division: 2,000,000 / 10,000 = 200 records, and since runEngine pairs one user order
// with each message, this also fixes how many user orders are sent.
constexpr int kRecordsPerMessage = kRecords / kUserOrders;
// Midnight of 2024-01-02 in epoch milliseconds, the unit of the DT_TIMESTAMP columns; kClose adds
// 14 h 55 min = 53,700 s to it.
constexpr long long kDay = 1704153600000LL;
constexpr long long kClose = kDay + 53700000;  // 14:55, before the closing auction

// Symbol 7 becomes "600107" for Shanghai and "000107" for Shenzhen. The books and both kinds of
// message take their names from here, so a user order meets the records of its own symbol.
std::string symbolOf(bool shanghai, int s) { return (shanghai ? "600" : "000") + std::to_string(100 + s); }

// ---- the bare books ----

double bareBookNs(bool shanghai, const std::vector<Record>& records) {
    // A sentinel above any real timing, so the first run replaces it.
    double best = 1e300;
    for (int run = 0; run < 3; ++run) {
        // Built anew for each run, because a replay leaves its orders in the books. The position
        // in the vector is the symbol index, so books must be added in order of s.
        std::vector<std::unique_ptr<StockOrderBook>> books;
        for (int s = 0; s < kSymbols; ++s) {
            if (shanghai)
                books.emplace_back(new XSHGStockOrderBook(symbolOf(true, s)));
            else
                books.emplace_back(new XSHEStockOrderBook(symbolOf(false, s), 0));
        }
        best = std::min(best, replayNs(books, records));
    }
    return best;
}

// ---- the engine ----

ConstantSP str(const std::string& s) { return new String(s); }

// Maps the engine's field names to this benchmark's column names, for instance "symbol" to "sym".
DictionarySP stringDict(const std::vector<std::pair<std::string, std::string>>& items) {
    DictionarySP d = Util::createDictionary(DT_STRING, SymbolBaseSP(), DT_STRING, SymbolBaseSP());
    for (auto& kv : items) d->set(str(kv.first), str(kv.second));
    return d;
}

// Names and types match by position, and quoteMessage fills the columns by the same indexes 0 to
// 9; a reordering has to be made in all three places.
const std::vector<std::string> kQuoteNames = {"sym", "time", "src", "type", "price", "qty", "buyNo", "sellNo", "dir", "seq"};
const std::vector<DATA_TYPE> kQuoteTypes = {DT_SYMBOL, DT_TIMESTAMP, DT_INT, DT_INT, DT_DOUBLE,
                                            DT_LONG,   DT_LONG,      DT_LONG, DT_INT, DT_LONG};
// Parallel to kOrderTypes, and userOrderMessage writes by these positions.
const std::vector<std::string> kOrderNames = {"sym", "time", "type", "price", "qty", "dir", "id"};
const std::vector<DATA_TYPE> kOrderTypes = {DT_SYMBOL, DT_TIMESTAMP, DT_INT, DT_DOUBLE, DT_LONG, DT_INT, DT_LONG};

// Converts records [from, to) into one table. seq belongs to the caller and is carried from
// message to message, so sequence numbers keep rising through the whole day, starting at 1.
TableSP quoteMessage(bool shanghai, const std::vector<Record>& records, size_t from, size_t to, long long& seq) {
    const INDEX n = static_cast<INDEX>(to - from);
    std::vector<ConstantSP> cols;
    for (DATA_TYPE t : kQuoteTypes) cols.push_back(Util::createVector(t, n));
    for (INDEX i = 0; i < n; ++i) {
        const Record& r = records[from + i];
        // The defaults describe an order record; trades and cancels override them below.
        int src = 0, type = 2;
        // An order or a cancel carries its number on its own side and 0 on the other. A buy with
        // no = 57 gives buyNo 57 and sellNo 0, while a trade names both orders.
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
        // Record prices are integers in thousandths: 10010 is sent as 10.01.
        cols[4]->setDouble(i, r.price / 1000.0);
        cols[5]->setLong(i, r.qty);
        cols[6]->setLong(i, buyNo);
        cols[7]->setLong(i, sellNo);
        cols[8]->setInt(i, r.isBuy ? 1 : 2);
        cols[9]->setLong(i, ++seq);
    }
    return Util::createTable(kQuoteNames, cols);
}

// Builds a one-row order stamped with the time of r, the last record of the quote message sent
// just before it, so it never arrives ahead of the market data it is priced from. The draws from
// rng happen in a fixed order (side, offset, quantity); changing that order changes the whole
// order flow.
TableSP userOrderMessage(bool shanghai, const Record& r, long long mid, std::mt19937_64& rng) {
    std::vector<ConstantSP> cols;
    for (DATA_TYPE t : kOrderTypes) cols.push_back(Util::createVector(t, 1));
    const bool isBuy = rng() % 2 == 0;
    // Near the market: some cross and fill, most rest and meet later records.
    const long long offset = (static_cast<long long>(rng() % 8) - 2) * kTick;
    // The offset runs from -2 to 5 ticks and is positive on the passive side. A buy that draws 0
    // is priced two ticks above mid, one that draws 7 five ticks below; a sell mirrors this.
    const long long price = isBuy ? mid - offset : mid + offset;
    cols[0]->setString(0, symbolOf(shanghai, r.symbol));
    cols[1]->setLong(0, r.time);
    cols[2]->setInt(0, 5);
    cols[3]->setDouble(0, price / 1000.0);
    // Round lots from 100 to 1000.
    cols[4]->setLong(0, 100 * (1 + static_cast<long long>(rng() % 10)));
    cols[5]->setInt(0, isBuy ? 1 : 2);
    cols[6]->setLong(0, 0);
    return Util::createTable(kOrderNames, cols);
}

// Filled positionally in runEngine and main, so the order of the fields matters.
struct EngineResult {
    double nsPerRecord;
    double allocsPerRecord;
    double allocsPerQuoteMessage;  // a message of kRecordsPerMessage records
    double allocsPerOrderMessage;  // a message of one user order
    INDEX detailRows;
    long long fills;
};

// Runs one new engine over the whole day. mids is indexed like records, one mid price per record.
EngineResult runEngine(bool shanghai, const std::vector<Record>& records, const std::vector<long long>& mids) {
    // Messages first, outside the clock.
    std::vector<ConstantSP> quoteMessages, orderMessages;
    long long seq = 0;
    // The fixed seed gives repeated runs identical user orders, which keeps their timings and fill
    // counts comparable.
    std::mt19937_64 rng(7);
    for (size_t from = 0; from < records.size(); from += kRecordsPerMessage) {
        // Clamped so that a last, shorter message stays within the records.
        size_t to = std::min(records.size(), from + kRecordsPerMessage);
        quoteMessages.push_back(quoteMessage(shanghai, records, from, to, seq));
        orderMessages.push_back(userOrderMessage(shanghai, records[to - 1], mids[to - 1], rng));
    }

    std::vector<std::string> detailNames;
    Config probe;
    ExtraType::MESExtraConfig extra;
    // The column types come from the plugin, so the output table follows its layout; the column
    // names are mere placeholders, as the result is read by position.
    std::vector<DATA_TYPE> detailTypes = MatchingEngineSimulatorPlugin::getOrderDetailsTypes(probe, "XSHE", extra);
    for (size_t i = 0; i < detailTypes.size(); ++i) detailNames.push_back("c" + std::to_string(i));
    // Starts empty with room for 65,536 rows, which spares early appends from growing the table
    // inside the clock.
    TableSP details = Util::createTable(detailNames, detailTypes, 0, 1 << 16);
    DictionarySP config = Util::createDictionary(DT_STRING, SymbolBaseSP(), DT_DOUBLE, SymbolBaseSP());
    config->set(str("dataType"), ConstantSP(new Double(0)));
    config->set(str("latency"), ConstantSP(new Double(-1)));
    config->set(str("depth"), ConstantSP(new Double(10)));
    config->set(str("registerStreamEngine"), ConstantSP(new Double(0)));
    // Arguments are positional: name, exchange, config, then an empty table showing the layout and
    // a column map for quotes, the same pair for user orders, and last the table that receives
    // order details.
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
    // The last argument tells insertMsg which stream the table belongs to: 1 for quotes, 2 for
    // user orders.
    std::vector<ConstantSP> o{engine, ConstantSP(), new Int(2)};
    long long quoteAllocs = 0, orderAllocs = 0;
    // One pass only: a second would feed the day again to an engine that already holds it, and
    // would count the allocations twice.
    const double seconds = bestSeconds(1, [&] {
        for (size_t i = 0; i < quoteMessages.size(); ++i) {
            // Three readings of the counter split each pair of calls: before to between is the
            // quote message, between to the final reading is the user order. The messages stay
            // owned by their vectors, so swapping them into q and o frees nothing.
            const long long before = g_allocations.load(std::memory_order_relaxed);
            q[1] = quoteMessages[i];
            insertMsg(nullptr, q);
            const long long between = g_allocations.load(std::memory_order_relaxed);
            o[1] = orderMessages[i];
            insertMsg(nullptr, o);
            quoteAllocs += between - before;
            orderAllocs += g_allocations.load(std::memory_order_relaxed) - between;
        }
    });
    // Time and allocations of the user orders are included but divided by the market records
    // alone, so their cost is spread over about 200 records each.
    const double n = static_cast<double>(records.size());
    EngineResult result{seconds * 1e9 / n,
                        static_cast<double>(quoteAllocs + orderAllocs) / n,
                        static_cast<double>(quoteAllocs) / quoteMessages.size(),
                        static_cast<double>(orderAllocs) / orderMessages.size(),
                        details->rows(),
                        0};
    // Column 9 holds the status; rows with 0 or 1 are counted as fills, after the clock has
    // stopped.
    ConstantSP status = details->getColumn(9);
    for (INDEX r = 0; r < details->rows(); ++r) {
        int s = status->getInt(r);
        if (s == 0 || s == 1) ++result.fills;
    }
    // The next run for this exchange creates an engine under the same name, so this one is dropped
    // first.
    std::vector<ConstantSP> drop{engine};
    dropMatchEngine(nullptr, drop);
    return result;
}

}  // namespace

int main() {
    std::vector<long long> mids;
    // One day serves both exchanges; only the symbols and the encoding of cancels differ between
    // them.
    const std::vector<Record> records = makeDay(20240102, kDay, kClose, &mids);
    const KindCounts counts = countKinds(records);
    std::printf("synthetic day: %zu records over %d symbols (%lld orders, %lld trades, %lld cancels), %d user orders\n",
                records.size(), kSymbols, counts.orders, counts.trades, counts.cancels, kUserOrders);

    for (bool shanghai : {true, false}) {
        const char* name = shanghai ? "XSHG" : "XSHE";
        const double book = bareBookNs(shanghai, records);
        // Replaced as a whole by the fastest run, so the printed allocations and fills belong to
        // the run whose time is shown.
        EngineResult best{1e300, 0, 0, 0, 0, 0};
        for (int run = 0; run < 3; ++run) {
            EngineResult r = runEngine(shanghai, records, mids);
            if (r.nsPerRecord < best.nsPerRecord) best = r;
        }
        // 1e3 / ns gives millions per second: 50 ns per record is 20 M records/s.
        std::printf("%s bare book:    %.1f ns/record, %.2f M records/s\n", name, book, 1e3 / book);
        std::printf("%s tick engine:  %.1f ns/record, %.2f M records/s, %.2fx the bare book, %.5f allocations/record\n",
                    name, best.nsPerRecord, 1e3 / best.nsPerRecord, best.nsPerRecord / book, best.allocsPerRecord);
        std::printf("%s allocations per message: %.2f per quote message of %d records, %.2f per user-order message\n",
                    name, best.allocsPerQuoteMessage, kRecordsPerMessage, best.allocsPerOrderMessage);
        std::printf("%s order-detail rows: %lld (%lld fills)\n", name, static_cast<long long>(best.detailRows),
                    best.fills);
    }
    return 0;
}
