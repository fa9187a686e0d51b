/*
 * Feeds tables of order and trade records to one handler per symbol and hands out snapshots of the
 * books those handlers keep. A quote message goes through checking passes first, for null prices,
 * then sides, prices and quantities, then traded orders; a table these refuse reaches no book.
 * After them the rows are delivered in table order. The passes share the engine's column buffers
 * and a running bound on the quantity in a book, which decides how closely the next table is
 * counted. The two exchange engines differ in the handlers they make and in the check of traded
 * orders.
 */
#include "Stock/StockTickEngine.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <unordered_map>
#include <unordered_set>

#include "krv/dictionary.h"
#include "krv/exceptions.h"
#include "krv/scalar.h"
#include "krv/symbol_base.h"
#include "krv/table.h"
#include "krv/util.h"
#include "krv/vector.h"

namespace krv {
namespace MatchingEnginePlugin {

namespace {

// Columns are read in blocks of this many rows, which is also the room in the buffers, so no
// single read may be longer.
constexpr int CHUNK = MatchEngine::SCRATCH_ROWS;

const StockTickEngine::Kind XSHE_KIND = {false, "XSHEStockTickEngine invalid Quote symbol vector",
                                         "XSHEStockTickEngine invalid UserOrder symbol vector"};
// The flag is what switches the check of traded orders off for Shanghai.
const StockTickEngine::Kind XSHG_KIND = {true, "XSHGStockTickEngine: invalid Quote symbol vector",
                                         "XSHGStockTickEngine::invalid UserOrder symbol vector"};

}  // namespace

StockTickEngine::StockTickEngine(const Kind& kind, EngineBuildContext& c)
    : HandlerMapEngine("MATCHING_ENGINE_TICK", c, kind.badUserOrderSymbols), kind_(kind) {
    revertConfig(getArgument().config);
}

StockTickEngine::~StockTickEngine() = default;

void StockTickEngine::handleQuote(const ConstantSP& msg) {
    // Lives to the end of the method, so it is also given up when one of the checks below throws.
    QuoteIntake intake(*this, readingQuotes_);
    const EngineArgument& arg = getArgument();
    const TickQuoteTableIndex& x = arg.tickQuoteIndex;
    // The message's columns stay referenced until the engine's next quote
    // message (QuoteIntake lets no quote message in while one is read).
    std::vector<ConstantSP>& tickColumns = quoteColumns_;
    getColumnForTick(tickColumns, msg, arg);
    auto col = [&](int position) -> const Vector& { return static_cast<const Vector&>(*tickColumns[position]); };
    const Vector& symbols = col(x.symbol);
    checkSymbolColumn(symbols, kind_.badQuoteSymbols);
    const Vector& times = col(x.timestamp);
    const Vector& sourceTypes = col(x.sourceType);
    const Vector& orderTypes = col(x.orderType);
    const Vector& prices = col(x.price);
    const Vector& qtys = col(x.qty);
    const Vector& buyNos = col(x.buyNo);
    const Vector& sellNos = col(x.sellNo);
    const Vector& directions = col(x.direction);
    const Vector& seqNums = col(x.seqNum);
    const INDEX rows = directions.size();
    const MESUtil::LongBlockReader readTimes = MESUtil::timeReaderOf(times);

    // Room that the column getters may use. The values are read only through the pointers the
    // getters return, not from these buffers directly.
    long long* tBuf = columnScratch<long long>(x.timestamp);
    long long* qBuf = columnScratch<long long>(x.qty);
    long long* bBuf = columnScratch<long long>(x.buyNo);
    long long* sBuf = columnScratch<long long>(x.sellNo);
    long long* nBuf = columnScratch<long long>(x.seqNum);
    int* stBuf = columnScratch<int>(x.sourceType);
    int* otBuf = columnScratch<int>(x.orderType);
    int* dBuf = columnScratch<int>(x.direction);
    double* pBuf = columnScratch<double>(x.price);
    KalvString** symBuf = columnScratch<KalvString*>(x.symbol);

    // A limit order or a trade without a price refuses the whole table before
    // anything of it is applied; on market orders and cancels a null price is 0.
    if (prices.hasNull()) {
        for (INDEX start = 0; start < rows; start += CHUNK) {
            const int len = static_cast<int>(std::min<INDEX>(CHUNK, rows - start));
            const int* st = sourceTypes.getIntConst(start, len, stBuf);
            const int* ot = orderTypes.getIntConst(start, len, otBuf);
            for (int i = 0; i < len; ++i) {
                // A limit order is source 0 with type 2 and a trade is source 1 with type 0, the
                // same pairs as in carriesPrice.
                const bool priced = (st[i] == 0 && ot[i] == 2) || (st[i] == 1 && ot[i] == 0);
                if (priced && prices.isNull(start + i))
                    throw RuntimeException("[PLUGIN::MatchingEngineSimulator]: The tick record of " +
                                           symbols.getString(start + i) + " in row " + std::to_string(start + i) +
                                           " has a null price; the quote table is refused.");
            }
        }
    }

    // Both checks must come before the first delivery and before the bound is raised: checkRecords
    // works with the old bound and may replace it with the exact value.
    const __int128 added = checkRecords(symbols, sourceTypes, orderTypes, qtys, prices, directions, rows);
    checkTradedOrders(symbols, sourceTypes, orderTypes, buyNos, sellNos, directions, seqNums, rows);
    // An upper bound for the quantity resting in one book, raised by the sum over all symbols and
    // not lowered by trades. Too high a bound only costs checkRecords an exact count, but too low
    // a one would let an overflow pass. The sum is made in 128 bits and capped at LLONG_MAX.
    restingBound_ = static_cast<long long>(std::min<__int128>(LLONG_MAX, restingBound_ + added));

    // The handlers of a SYMBOL column's symbols, by symbol id, for this message only.
    // A large shared base would cost more to index than it saves.
    SymbolBaseSP base = symbols.getType() == DT_SYMBOL ? symbols.getSymbolBase() : SymbolBaseSP();
    const bool bySymbolId = !base.isNull() && base->size() <= 65536;
    int idBuf[CHUNK];
    // The ids belong to this message's symbol base, so pointers cached for an earlier message have
    // to be wiped.
    if (bySymbolId) handlerCache_.assign(base->size(), nullptr);
    HqTickOrderInfo r;
    std::string symbol;
    StockTickHandler* last = nullptr;
    long long epoch = handlerEpoch_;
    for (INDEX start = 0; start < rows; start += CHUNK) {
        const int len = static_cast<int>(std::min<INDEX>(CHUNK, rows - start));
        const long long* t = readTimes(times, start, len, tBuf);
        const int* st = sourceTypes.getIntConst(start, len, stBuf);
        const int* ot = orderTypes.getIntConst(start, len, otBuf);
        const double* p = prices.getDoubleConst(start, len, pBuf);
        const long long* q = qtys.getLongConst(start, len, qBuf);
        const long long* b = buyNos.getLongConst(start, len, bBuf);
        const long long* s = sellNos.getLongConst(start, len, sBuf);
        const int* d = directions.getIntConst(start, len, dBuf);
        const long long* n = seqNums.getLongConst(start, len, nBuf);
        KalvString** sym = symbols.getStringConst(start, len, symBuf);
        const int* symbolIds = bySymbolId ? symbols.getIntConst(start, len, idBuf) : nullptr;
        for (int i = 0; i < len; ++i) {
            r.timestamp = t[i];
            r.sourceType = st[i];
            r.orderType = ot[i];
            r.price = toPriceX1000(p[i]);
            r.qty = q[i];
            r.buyNo = b[i];
            r.sellNo = s[i];
            // Whatever is not 1 counts as a sell; for the orders that add to the book,
            // checkRecords has let only 1 and 2 through.
            r.isBuy = d[i] == 1;
            r.seqNum = n[i];
            // The cast turns a negative value into a very large one, so a single comparison
            // refuses it along with values above 1.
            if (static_cast<unsigned>(r.sourceType) > 1u)
                throw RuntimeException("sourceType must be 0 for order or 1 for trade!");
            const unsigned type = static_cast<unsigned>(r.orderType);
            if (r.sourceType == 1 && type > 1u)
                throw RuntimeException("orderType must be 0 for deal or 1 for cancel order!");
            if (r.sourceType == 0 && type != 1u && type != 2u && type != 3u && type != 10u)
                throw RuntimeException("orderType must be 1,3 for market order or 2 for limit order or 10 for cancel order!");

            if (symbolIds != nullptr) {
                // SYMBOL columns: one lookup per distinct symbol of the message.
                StockTickHandler*& h = handlerCache_[symbolIds[i]];
                // h refers to the slot in the cache, so the handler found here is kept for the
                // symbol's later rows.
                if (h == nullptr) h = &handlerOf(*sym[i]);
                last = h;
            } else if (last == nullptr || *sym[i] != symbol) {
                // Rows of one symbol often come in runs: the previous row's handler is reused.
                symbol = *sym[i];
                last = &handlerOf(symbol);
            }
            deliverQuote(last, r, r.timestamp);
            // The cache and last hold raw pointers, which would dangle once their handlers are
            // gone. A changed epoch is the sign to drop them all.
            if (epoch != handlerEpoch_) {
                // Handlers left the map: look every symbol up again.
                epoch = handlerEpoch_;
                last = nullptr;
                if (bySymbolId) handlerCache_.assign(base->size(), nullptr);
            }
        }
    }
}

namespace {

// Order records of types 1, 2 and 3 add their quantity to the book and trade
// records of type 0 take theirs off it; cancels only name what they withdraw.
inline bool addsToBook(int sourceType, int orderType) { return sourceType == 0 && orderType >= 1 && orderType <= 3; }
// Cancels are left out, so the quantity check lets a null or 0 pass on them.
inline bool carriesQuantity(int sourceType, int orderType) {
    return addsToBook(sourceType, orderType) || (sourceType == 1 && orderType == 0);
}

// Limit orders and deals: the records whose price the book reads.
inline bool carriesPrice(int sourceType, int orderType) {
    return (sourceType == 0 && orderType == 2) || (sourceType == 1 && orderType == 0);
}

// Does not return, and the callers rely on that: the code after a call takes the row to have
// passed the test. The row named is counted from 0.
[[noreturn]] void refuseRecord(const Vector& symbols, INDEX row, const std::string& what) {
    throw RuntimeException("[PLUGIN::MatchingEngineSimulator]: The tick record of " + symbols.getString(row) +
                           " in row " + std::to_string(row) + " has " + what + "; the quote table is refused.");
}

}  // namespace

// Checks sides and prices in one pass and quantities in a second, so a bad price anywhere in the
// table is reported before a bad quantity. Returns the sum of what the order records add.
// restingBound_ may be rebuilt on the way, but no book changes.
__int128 StockTickEngine::checkRecords(const Vector& symbols, const Vector& sourceTypes, const Vector& orderTypes,
                                       const Vector& qtys, const Vector& prices, const Vector& directions,
                                       INDEX rows) {
    const TickQuoteTableIndex& x = getArgument().tickQuoteIndex;
    int* stBuf = columnScratch<int>(x.sourceType);
    int* otBuf = columnScratch<int>(x.orderType);
    long long* qBuf = columnScratch<long long>(x.qty);
    double* pBuf = columnScratch<double>(x.price);
    int* dBuf = columnScratch<int>(x.direction);
    // Calls f(row, sourceType, orderType, qty) for every row that carries a quantity.
    auto forEachQuantity = [&](auto f) {
        for (INDEX start = 0; start < rows; start += CHUNK) {
            const int len = static_cast<int>(std::min<INDEX>(CHUNK, rows - start));
            const int* st = sourceTypes.getIntConst(start, len, stBuf);
            const int* ot = orderTypes.getIntConst(start, len, otBuf);
            const long long* q = qtys.getLongConst(start, len, qBuf);
            for (int i = 0; i < len; ++i)
                if (carriesQuantity(st[i], ot[i])) f(start + i, st[i], ot[i], q[i]);
        }
    };
    // The side and the price of the records that carry them, in one pass
    // over whole blocks; a block without a bad record costs no branch per row.
    for (INDEX start = 0; start < rows; start += CHUNK) {
        const int len = static_cast<int>(std::min<INDEX>(CHUNK, rows - start));
        const int* st = sourceTypes.getIntConst(start, len, stBuf);
        const int* ot = orderTypes.getIntConst(start, len, otBuf);
        const double* p = prices.getDoubleConst(start, len, pBuf);
        const int* d = directions.getIntConst(start, len, dBuf);
        // The bitwise operators avoid a branch per condition; the operands are all bool, so the
        // result is the same as with the logical ones.
        auto badSide = [&](int i) { return addsToBook(st[i], ot[i]) & (d[i] != 1) & (d[i] != 2); };
        // A null price is refused before; NULL_DOUBLE is negative, so it is left out here.
        auto badPrice = [&](int i) { return carriesPrice(st[i], ot[i]) & (p[i] < 0) & (p[i] != NULL_DOUBLE); };
        unsigned any = 0;
        // Gathers the findings of the whole block. Only if one is set does the second loop look
        // for the row and the reason.
        for (int i = 0; i < len; ++i) any |= static_cast<unsigned>(badSide(i) | badPrice(i));
        if (any == 0) continue;
        for (int i = 0; i < len; ++i) {
            // A row that is wrong in both respects is refused for its price.
            if (badPrice(i)) refuseRecord(symbols, start + i, "a negative price");
            if (!badSide(i)) continue;
            // Has its own wording, because the null value would otherwise be printed as a plain
            // number.
            if (d[i] == NULL_INT) refuseRecord(symbols, start + i, "a null direction");
            refuseRecord(symbols, start + i,
                         "the direction " + std::to_string(d[i]) + ", which is not 1 (buy) or 2 (sell)");
        }
    }
    __int128 added = 0;
    forEachQuantity([&](INDEX row, int st, int ot, long long q) {
        if (q <= 0) {
            if (q == NULL_LONG) refuseRecord(symbols, row, "a null quantity");
            refuseRecord(symbols, row, "the quantity " + std::to_string(q) + ", which is not positive");
        }
        // Deals need a positive quantity too but are not counted, since they take from the book.
        if (addsToBook(st, ot)) added += q;
    });
    // If even the fullest book could take the whole table, no single book can overflow and the
    // work per symbol is spared. LLONG_MAX is about 9.2e18: with a bound of 5e18, a table adding
    // 3e18 passes here, while one adding 5e18 goes on to the exact count.
    if (added <= LLONG_MAX - static_cast<__int128>(restingBound_)) return added;

    // Worked out exactly: each book's resting quantity plus what the table adds to it.
    restingBound_ = 0;
    // Trades may have shrunk the books since the bound was raised, so the real maximum can be
    // enough to pass the same test again without counting by symbol.
    for (auto& kv : handlers()) restingBound_ = std::max(restingBound_, kv.second->restingQty());
    if (added <= LLONG_MAX - static_cast<__int128>(restingBound_)) return added;
    // One running total per symbol, starting from what its book holds, or from 0 without a
    // handler. Deals in the table are not deducted, so the total is the most the book could reach.
    std::unordered_map<std::string, __int128> totals;
    forEachQuantity([&](INDEX row, int st, int ot, long long q) {
        if (!addsToBook(st, ot)) return;
        const std::string symbol = symbols.getString(row);
        auto it = totals.find(symbol);
        if (it == totals.end()) {
            auto h = handlers().find(symbol);
            it = totals.emplace(symbol, h == handlers().end() ? 0 : h->second->restingQty()).first;
        }
        it->second += q;
        // The total was at most LLONG_MAX before this row, so the 128-bit sum cannot overflow
        // itself, and the row refused is the first one that goes over.
        if (it->second > LLONG_MAX)
            refuseRecord(symbols, row,
                         "the quantity " + std::to_string(q) + ", which would overflow the quantity total of its book");
    });
    // The sum over all symbols may be more than the bound leaves room for, though each book fits.
    // handleQuote then caps the bound at LLONG_MAX, and the next table that adds a quantity comes
    // back to the exact count.
    return added;
}

// Reads the rows in table order: an order's number counts from its own row on, so a trade listed
// before its order is refused unless the book already holds that order. Cancels are not looked at.
void StockTickEngine::checkTradedOrders(const Vector& symbols, const Vector& sourceTypes, const Vector& orderTypes,
                                        const Vector& buyNos, const Vector& sellNos, const Vector& directions,
                                        const Vector& seqNums, INDEX rows) {
    // Only the Shenzhen tape shows every order before it trades.
    if (kind_.shanghai) return;
    // What the table adds to one book: the numbers of its order records.
    struct Book {
        const StockOrderBook* held;  // null for a symbol without a handler yet
        std::unordered_set<long long> added;
        // The held book is as it was before this table, because nothing has been delivered yet.
        // Numbers are not removed again when the table fills or cancels their orders.
        bool holds(long long no) const { return (held != nullptr && held->findOrder(no) >= 0) || added.count(no) != 0; }
    };
    std::unordered_map<std::string, Book> books;
    int stBuf[CHUNK], otBuf[CHUNK], dBuf[CHUNK];
    long long bBuf[CHUNK], sBuf[CHUNK], nBuf[CHUNK];
    KalvString* symBuf[CHUNK];
    std::string symbol;
    // May be kept while other symbols are added, because an unordered_map does not move its
    // elements when it grows.
    Book* book = nullptr;
    for (INDEX start = 0; start < rows; start += CHUNK) {
        const int len = static_cast<int>(std::min<INDEX>(CHUNK, rows - start));
        const int* st = sourceTypes.getIntConst(start, len, stBuf);
        const int* ot = orderTypes.getIntConst(start, len, otBuf);
        const long long* b = buyNos.getLongConst(start, len, bBuf);
        const long long* s = sellNos.getLongConst(start, len, sBuf);
        const int* d = directions.getIntConst(start, len, dBuf);
        const long long* n = seqNums.getLongConst(start, len, nBuf);
        KalvString** sym = symbols.getStringConst(start, len, symBuf);
        for (int i = 0; i < len; ++i) {
            const bool order = addsToBook(st[i], ot[i]);
            const bool trade = st[i] == 1 && ot[i] == 0;
            if (!order && !trade) continue;
            // Consecutive order and trade rows of one symbol share the lookup.
            if (book == nullptr || *sym[i] != symbol) {
                symbol = *sym[i];
                auto it = books.find(symbol);
                if (it == books.end()) {
                    auto h = handlers().find(symbol);
                    it = books.emplace(symbol, Book{h == handlers().end() ? nullptr : &h->second->book(), {}}).first;
                }
                book = &it->second;
            }
            if (order) {
                // The number the book files the order under (handleHqOrder's).
                const long long no = d[i] == 1 ? b[i] : s[i];
                // An order with 0 as the number of its side goes under its sequence number: a buy
                // with buyNo 0 and seqNum 512 is filed as 512, and a later trade has to name 512.
                book->added.insert(no == 0 ? n[i] : no);
                continue;
            }
            // Both orders of the trade must be known; the message names the first one missing, buy
            // before sell.
            for (long long no : {b[i], s[i]})
                if (!book->holds(no))
                    refuseRecord(symbols, start + i,
                                 "a trade of the order " + std::to_string(no) + ", which its book does not hold");
        }
    }
}

// Makes one empty column for each column of the snapshot output table, with the same types in the
// same order, ready for appendSnapshot. Throws if outputOrderBook is off.
std::vector<ConstantSP> StockTickEngine::newSnapshotColumns() {
    LockGuard<GraphMutex> guard(&mutex);
    const EngineArgument& arg = getArgument();
    if (!arg.config.outputOrderBook)
        throw RuntimeException("The snapshot output table must be set up before getSnapshotTable. ");
    const TableSP& out = arg.outputTables.snapshotOutput;
    std::vector<ConstantSP> columns;
    for (INDEX i = 0; i < out->columns(); ++i) {
        DATA_TYPE t = out->getColumnType(i);
        columns.push_back(isArrayType(t) ? Util::createArrayVector(t, 0, 0, 0, 0) : Util::createVector(t, 0, 0));
    }
    return columns;
}

// The columns must have the layout that newSnapshotColumns gives. A symbol without a handler adds
// nothing, and one named twice is appended twice.
void StockTickEngine::appendSnapshots(const std::vector<const std::string*>& symbols,
                                      std::vector<ConstantSP>& columns) {
    LockGuard<GraphMutex> guard(&mutex);
    if (!getArgument().config.outputOrderBook)
        throw RuntimeException("The snapshot output table must be set up before getSnapshotTable. ");
    for (const std::string* symbol : symbols) {
        auto it = handlers().find(*symbol);
        if (it != handlers().end()) it->second->appendSnapshot(columns);
    }
}

ConstantSP StockTickEngine::getSnapshotTable(const ConstantSP& symbols, bool allSymbols) {
    // newSnapshotColumns locks the same mutex for itself and has released it before it is taken
    // here for the walk over the handlers.
    std::vector<ConstantSP> columns = newSnapshotColumns();
    LockGuard<GraphMutex> guard(&mutex);
    // allSymbols wins over the list. With neither, the table comes back without rows but with its
    // columns.
    if (allSymbols) {
        for (auto& kv : handlers()) kv.second->appendSnapshot(columns);
    } else if (!symbols.isNull()) {
        for (INDEX i = 0, n = symbols->size(); i < n; ++i) {
            auto it = handlers().find(symbols->getString(i));
            if (it != handlers().end()) it->second->appendSnapshot(columns);
        }
    }
    // Names and columns are paired by position, so the list of names must follow the layout of the
    // snapshot output table.
    return Util::createTable(SimulatorManager::SNAPSHOT_OUTPUT_NAMES, columns);
}

// ---- the two exchanges ----

XSHEStockTickEngine::XSHEStockTickEngine(EngineBuildContext& context) : StockTickEngine(XSHE_KIND, context) {}

// Only symbols that begin with 3 need a previous close; the others get 0. If the dictionary, the
// entry or its value is missing for such a symbol, this throws, and makeHandler makes no handler
// for it.
PriceX1000 XSHEStockTickEngine::getPreClose(const std::string& symbol) {
    LockGuard<GraphMutex> guard(&mutex);
    if (symbol.empty() || symbol[0] != '3') return 0;
    const std::string message = "Can't find the previous close price for " + symbol;
    if (prevCloseDict.isNull()) throw RuntimeException(message);
    ConstantSP key(new String(symbol));
    if (!prevCloseDict->contains(key)) throw RuntimeException(message);
    ConstantSP value = prevCloseDict->get(key);
    // The pointer is tested first, since the two other tests go through it.
    if (value.isNull() || value->isNothing() || value->isNull()) throw RuntimeException(message);
    // Rounds instead of truncating, because the product of two doubles may fall just short of the
    // whole number; 12.34 gives 12340.
    return std::llround(value->getDouble() * PRICE_SCALE_X1000);
}

StockTickEngine::HandlerSP XSHEStockTickEngine::makeHandler(const std::string& symbol) {
    EngineArgument& arg = getArgument();
    // The handler gets the address of the engine's config, not a copy, so the config must stay in
    // place as long as the handler uses it.
    return std::make_shared<XSHEStockTickHandler>(symbol, arg.exchange, &arg.config, arg.outputTables,
                                                  getPreClose(symbol), extraConfig, orderDetailsLayout, bookScratch_);
}

XSHGStockTickEngine::XSHGStockTickEngine(EngineBuildContext& context) : StockTickEngine(XSHG_KIND, context) {}

StockTickEngine::HandlerSP XSHGStockTickEngine::makeHandler(const std::string& symbol) {
    EngineArgument& arg = getArgument();
    // No previous close is looked up here, so a Shanghai symbol is not refused for lacking one.
    return std::make_shared<XSHGStockTickHandler>(symbol, arg.exchange, &arg.config, arg.outputTables, extraConfig,
                                                  orderDetailsLayout, bookScratch_);
}

// The interval and the depth are checked before an engine is constructed, so a refused setting
// creates none.
MatchEngineSP buildStockTickEngine(EngineBuildContext& context) {
    readStockColumnMaps(context);
    // The interval only schedules snapshot rows: without them any value goes.
    const long long interval = context.argument.config.outputInterval;
    if (context.argument.config.outputOrderBook && interval <= 0)
        throw IllegalArgumentException("createMatchEngine", "outputInterval must be a positive number of milliseconds, not " +
                                                                std::to_string(interval) + ".");
    const std::string badDepth = tickDepthRefusal(context.argument.config.depth);
    // tickDepthRefusal gives the objection as text, and an empty text lets the depth pass.
    if (!badDepth.empty()) throw IllegalArgumentException("createMatchEngine", badDepth);
    // Only the exact name XSHG gives the Shanghai engine; any other value gets the Shenzhen one.
    if (context.argument.exchange == "XSHG") return new XSHGStockTickEngine(context);
    return new XSHEStockTickEngine(context);
}

}  // namespace MatchingEnginePlugin
}  // namespace krv
