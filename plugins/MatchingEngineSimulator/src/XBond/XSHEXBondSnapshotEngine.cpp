/*
 * Turns tables of bond quotes and user orders into records and hands each one to the handler of
 * its symbol and channel, which is made on first use. A quote message has its column types
 * checked, then its trade lists compared over all rows, and only then are rows built and passed to
 * a sink. Orders, whether from a table or submitted singly, go through one routine that numbers
 * them, marks those to be refused and splits two-sided quotes into a bid and an ask. The read
 * buffers, iterators and records belong to the engine and are reused from row to row, so a
 * receiver must take what it needs before it returns.
 */
#include "XBond/XSHEXBondSnapshotEngine.h"

#include <algorithm>
#include <cmath>
#include <climits>
#include <memory>

#include "MESUtil.h"
#include "krv/array_vector.h"
#include "krv/exceptions.h"
#include "krv/table.h"
#include "krv/util.h"
#include "krv/vector.h"

namespace krv {
namespace MatchingEnginePlugin {

namespace {

// Serves both as the starting size of the value buffers and as the most levels a book side may
// have: 1024 pass, 1025 throw. Trade lists have no such limit, so the buffers can still grow.
constexpr int LEVEL_LIMIT = 1024;
// Tied to the engine's scratch size because the row ends of a block are read into buffers obtained
// from columnScratch.
constexpr int BLOCK = MatchEngine::SCRATCH_ROWS;

// The rows of one array-vector column, read block by block: the cumulative
// end positions of a block of rows land in a fixed buffer.
class ArrayRows {
public:
    ArrayRows() = default;
    // The scratch buffer is borrowed, not owned, and has to stay usable for as long as blocks are
    // read. A column that is not an array vector throws before any state changes.
    void set(const ConstantSP& column, int* scratch) {
        const auto* av = dynamic_cast<const FastArrayVector*>(column.get());
        if (av == nullptr) throw RuntimeException("an array vector column was expected");
        index_ = av->getIndexVector();
        values_ = av->getValueVector();
        scratch_ = scratch;
        lastEnd_ = 0;
    }
    // Reads the ends of rows [start, start + len); blocks come in order from row 0.
    void block(INDEX start, int len) {
        // Ends are cumulative: rows of 2, 0 and 3 values have ends 2, 2, 5, so the second row is
        // empty and the third spans 2 to 5. The last end is carried over as the next block's first
        // begin, which is why blocks must follow each other. Starting at row 0 again resets it and
        // allows a second read. len must be at least 1.
        if (start == 0) lastEnd_ = 0;
        firstBegin_ = lastEnd_;
        // The row ends are read through the returned pointer and not through scratch_, and they
        // hold only until the next call of block.
        ends_ = index_->getIntConst(start, len, scratch_);
        lastEnd_ = ends_[len - 1];
    }
    int end(int i) const { return ends_[i]; }
    int begin(int i) const { return i == 0 ? firstBegin_ : ends_[i - 1]; }
    int count(int i) const { return end(i) - begin(i); }
    const Vector& values() const { return *values_; }

private:
    VectorSP index_;
    VectorSP values_;
    int* scratch_ = nullptr;
    const int* ends_ = nullptr;
    int firstBegin_ = 0;
    int lastEnd_ = 0;
};

const std::string& textOf(KalvString* s) {
    // Static, so that the reference returned for a null pointer stays valid after the call.
    static const std::string empty;
    return s == nullptr ? empty : *s;
}

// A party cell of a row: a vector of text.
const Vector& partyCell(const ConstantSP& cell) {
    // The returned reference points into the cell, so the caller must keep the cell's smart
    // pointer alive while using it.
    if (cell.isNull() || !cell->isVector() || (cell->getType() != DT_STRING && cell->getType() != DT_SYMBOL))
        throw RuntimeException("bidParty and askParty must be string type");
    return static_cast<const Vector&>(*cell);
}

std::string equalCounts(const char* a, const char* b) {
    return std::string("the number of ") + a + " and " + b + " must be equal. ";
}

// Bond order types that trade at their own price: 1 limit, 7 and 8 (2, the
// two-sided quote, makes legs of type 1); 3 and 4 are market orders.
bool bondTypeHasOwnPrice(int type) { return type == 1 || type == 7 || type == 8; }

// Whether a bond value as given (`value`, scaled to `scaled`) can stand as an
// order's price: a finite number within the scale's range, and, where the
// values are prices rather than yields, above 0.
bool usableBondPrice(double value, PriceX100000 scaled, bool byPrice) {
    // The comparison is written negated so that NaN, for which every comparison is false, is
    // refused too. The bound is 2 to the power 63, the first value that no longer fits into a long
    // long.
    if (value == NULL_DOUBLE || !(std::fabs(value) * PRICE_SCALE_X100000 < 9223372036854775808.0)) return false;
    // A yield may have either sign. A price must still be above 0 after scaling, so a positive
    // price too small for the scale is refused as well.
    return !byPrice || scaled > 0;
}

}  // namespace

// quoteColumns_, quoteCategories_ and quoteArrays_ run in parallel: the entry at one position
// describes the same column in all three, so a new column needs an entry in each. The yield column
// has lists of its own because it is checked only when configured. Party columns are in none of
// them; partyCell checks their cells as the rows are read.
XSHEXBondSnapshotEngine::XSHEXBondSnapshotEngine(EngineBuildContext& c, const XBondColumnMaps& maps)
    // The engine reads its own user orders (handleUserOrder): no stock user-order symbol text.
    : HandlerMapEngine("MATCHING_ENGINE_SNAP", c, nullptr),
      isCFFEX(c.argument.exchange == "CFFEX"),
      quoteTableIndex(maps.quoteIndex),
      userOrderTableIndex(maps.userOrderIndex),
      xbondConfig(maps.config),
      quoteColumns_{maps.quoteIndex.symbol,   maps.quoteIndex.symbolSource, maps.quoteIndex.timestamp,
                    maps.quoteIndex.bidPrice, maps.quoteIndex.bidQty,       maps.quoteIndex.bidSettlType,
                    maps.quoteIndex.askPrice, maps.quoteIndex.askQty,       maps.quoteIndex.askSettlType,
                    maps.quoteIndex.tradePrice, maps.quoteIndex.tradeQty,   maps.quoteIndex.settlType},
      quoteCategories_{LITERAL,  LITERAL,  TEMPORAL, FLOATING, INTEGRAL, INTEGRAL,
                       FLOATING, INTEGRAL, INTEGRAL, FLOATING, INTEGRAL, INTEGRAL},
      quoteArrays_{false, false, false, true, true, true, true, true, true, true, true, true},
      yieldColumn_{maps.quoteIndex.yield},
      yieldCategory_{FLOATING},
      yieldArray_{true},
      doubles_(LEVEL_LIMIT),
      longs_(LEVEL_LIMIT),
      ints_(LEVEL_LIMIT) {
    revertConfig(getArgument().config);
}

XSHEXBondSnapshotEngine::~XSHEXBondSnapshotEngine() = default;

XSHEXBondSnapshotEngine::HandlerSP XSHEXBondSnapshotEngine::makeHandler(const std::string& symbol) {
    EngineArgument& arg = getArgument();
    // The handler receives a pointer to the engine's own configuration, so the configuration must
    // outlive it.
    return std::make_shared<XSHEXBondSnapshotHandler>(symbol, arg.exchange, &arg.config, arg.outputTables,
                                                      xbondConfig, isCFFEX, extraConfig, orderDetailsLayout);
}

// The handler is held while it is called: an output callback may stop its symbol meanwhile.
void XSHEXBondSnapshotEngine::insertMsg(const std::string& symbol, XBondSnapshotExtraInfo& quote,
                                        SourceTypeExtra sourceType) {
    findOrCreateHandler(sourceType, symbol)->insertQuote(quote);
}

void XSHEXBondSnapshotEngine::appendToHandles(XBondUserOrderExtraInfo& order, const std::string& symbol,
                                              SourceTypeExtra sourceType) {
    findOrCreateHandler(sourceType, symbol)->insertUserOrder(order);
}

void XSHEXBondSnapshotEngine::setLimitDataWithSymbol(const std::string& symbol, double upLimitPrice,
                                                     double downLimitPrice) {
    // An upper limit that rounds to 0 means no upper limit: 0 with 98 gives a band from 98 up to
    // LLONG_MAX, and the order of the pair is not tested. Equal limits are accepted.
    long long up = std::llround(upLimitPrice * PRICE_SCALE_X100000);
    const long long down = std::llround(downLimitPrice * PRICE_SCALE_X100000);
    // The pair is checked before any handler is made or changed.
    if (up == 0)
        up = LLONG_MAX;
    else if (up < down)
        throw RuntimeException("upLimitPrice must be not less than downLimitPrice");
    setPriceBand(symbol, up, down);
}

// ---- quote intake ----

void XSHEXBondSnapshotEngine::handleQuote(const ConstantSP& msg) {
    // Stays in scope for the entire read, while the engine's shared iterators and quote record are
    // in use.
    QuoteIntake intake(*this, readingQuotes_);
    readQuoteMessage(
        msg,
        [](void* self, SourceTypeExtra channel, const std::string& symbol, XBondSnapshotExtraInfo& quote) {
            // The lambda captures nothing, so the engine travels as the context pointer and is
            // cast back here.
            static_cast<XSHEXBondSnapshotEngine*>(self)->findOrCreateHandler(channel, symbol)->insertQuote(quote);
        },
        this);
}

// All checks on column types and symbols come before the first row is read. The sink keeps the
// reading apart from the delivery, so rows can be sent elsewhere without touching the reader.
void XSHEXBondSnapshotEngine::readQuoteMessage(const ConstantSP& msg, QuoteSink sink, void* context) {
    const EngineArgument& arg = getArgument();
    TableSP table = createTableWithDataExtra(msg, arg.quoteColumnNames);
    checkColumnsType(table, quoteColumns_, quoteCategories_, quoteArrays_, -1);
    if (arg.config.bondYieldColumn) checkColumnsType(table, yieldColumn_, yieldCategory_, yieldArray_, -1);
    checkSymbolColumn(static_cast<const Vector&>(*table->getColumn(quoteTableIndex.symbol)),
                      "XSHEXBondSnapshotEngine invalid Quote symbol vector");
    readQuoteRows(table, sink, context);
}

// Reads the trade columns twice: once to compare their lengths over the entire table, and once to
// build the rows together with the bid and ask columns.
void XSHEXBondSnapshotEngine::readQuoteRows(const TableSP& table, QuoteSink sink, void* context) {
    const XBondSnapshotQuoteTableExtraIndex& x = quoteTableIndex;
    const bool withYield = getArgument().config.bondYieldColumn;
    const INDEX rows = table->getColumn(x.timestamp)->size();
    ArrayRows tp, tq, ts, ty;
    tp.set(table->getColumn(x.tradePrice), columnScratch<int>(x.tradePrice));
    tq.set(table->getColumn(x.tradeQty), columnScratch<int>(x.tradeQty));
    ts.set(table->getColumn(x.settlType), columnScratch<int>(x.settlType));
    if (withYield) ty.set(table->getColumn(x.yield), columnScratch<int>(x.yield));

    // Every row's trade lists agree before any row is delivered.
    for (INDEX start = 0; start < rows; start += BLOCK) {
        const int len = static_cast<int>(std::min<INDEX>(BLOCK, rows - start));
        tp.block(start, len);
        tq.block(start, len);
        ts.block(start, len);
        if (withYield) ty.block(start, len);
        for (int i = 0; i < len; ++i) {
            // Comparing cumulative ends finds the first row whose lengths differ: counts 2, 3
            // against 3, 2 already fail at the first row, with ends 2 and 3, although both add up
            // to 5.
            if (tp.end(i) != tq.end(i)) throw RuntimeException(equalCounts("tradePrice", "tradeQty"));
            if (tp.end(i) != ts.end(i)) throw RuntimeException(equalCounts("tradePrice", "tradeSettlType"));
            if (withYield && tp.end(i) != ty.end(i)) throw RuntimeException(equalCounts("tradePrice", "tradeYield"));
        }
    }

    ArrayRows bp, bq, bs, ap, aq, as;
    bp.set(table->getColumn(x.bidPrice), columnScratch<int>(x.bidPrice));
    bq.set(table->getColumn(x.bidQty), columnScratch<int>(x.bidQty));
    bs.set(table->getColumn(x.bidSettlType), columnScratch<int>(x.bidSettlType));
    ap.set(table->getColumn(x.askPrice), columnScratch<int>(x.askPrice));
    aq.set(table->getColumn(x.askQty), columnScratch<int>(x.askQty));
    as.set(table->getColumn(x.askSettlType), columnScratch<int>(x.askSettlType));
    MESUtil::KRVVectorIter<KalvString*>& symbols = symbols_;
    MESUtil::KRVVectorIter<KalvString*>& sources = sources_;
    MESUtil::KRVVectorIter<long long>& times = times_;
    symbols.setVector(table->getColumn(x.symbol));
    sources.setVector(table->getColumn(x.symbolSource));
    ConstantSP timeColumn = table->getColumn(x.timestamp);
    times.setVector(timeColumn, MESUtil::timeReaderOf(timeColumn));
    // Party columns are looked up for CFFEX only. Elsewhere both pointers stay null, and every use
    // below is guarded by isCFFEX.
    ConstantSP bidParties = isCFFEX ? table->getColumn(x.bidParty) : ConstantSP();
    ConstantSP askParties = isCFFEX ? table->getColumn(x.askParty) : ConstantSP();
    XBondSnapshotExtraInfo& r = quoteRecord_;

    // The three readers append to their list and so rely on the record having been cleared for the
    // row. Values are copied out at once, which lets the same buffer serve the next column.
    auto readPrices = [&](const ArrayRows& col, int i, std::vector<PriceX100000>& out) {
        const int n = col.count(i);
        if (static_cast<int>(doubles_.size()) < n) doubles_.resize(n);
        const double* v = col.values().getDoubleConst(col.begin(i), n, doubles_.data());
        for (int k = 0; k < n; ++k) out.push_back(toPriceX100000(v[k]));
    };
    auto readQtys = [&](const ArrayRows& col, int i, std::vector<long long>& out) {
        const int n = col.count(i);
        if (static_cast<int>(longs_.size()) < n) longs_.resize(n);
        const long long* v = col.values().getLongConst(col.begin(i), n, longs_.data());
        // A null quantity is stored as 0, so that the null marker never enters the matching
        // arithmetic as a number.
        for (int k = 0; k < n; ++k) out.push_back(v[k] == NULL_LONG ? 0 : v[k]);
    };
    auto readInts = [&](const ArrayRows& col, int i, std::vector<int>& out) {
        const int n = col.count(i);
        if (static_cast<int>(ints_.size()) < n) ints_.resize(n);
        const int* v = col.values().getIntConst(col.begin(i), n, ints_.data());
        out.insert(out.end(), v, v + n);
    };

    for (INDEX start = 0; start < rows; start += BLOCK) {
        const int len = static_cast<int>(std::min<INDEX>(BLOCK, rows - start));
        // All columns move to the same block together. The trade columns begin again at row 0,
        // which resets the ends left over from the checking pass.
        for (ArrayRows* c : {&tp, &tq, &ts, &bp, &bq, &bs, &ap, &aq, &as}) c->block(start, len);
        if (withYield) ty.block(start, len);
        for (int i = 0; i < len; ++i) {
            const INDEX row = start + i;
            // The three iterators advance exactly once per row, before their values are read, to
            // stay in step with the row index used for the array columns.
            symbols.next();
            sources.next();
            times.next();
            // The record is shared by all rows; without clearing it, the levels and trades of the
            // row before would stay in front of the new ones.
            r.clear();
            r.timestamp = times.value();
            const int bids = bp.count(i), asks = ap.count(i);
            const Vector* bidParty = nullptr;
            const Vector* askParty = nullptr;
            // These hold the party cells for the rest of the row, because bidParty and askParty
            // point into them.
            ConstantSP bidCell, askCell;
            if (isCFFEX) {
                bidCell = bidParties->get(row);
                askCell = askParties->get(row);
                bidParty = &partyCell(bidCell);
                askParty = &partyCell(askCell);
                if (bidParty->size() != bids) throw RuntimeException(equalCounts("bidPrice", "bidParty"));
                if (askParty->size() != asks) throw RuntimeException(equalCounts("offerPrice", "askParty"));
            }
            // Unlike the trade lists, book lengths are checked as each row is read, so when a row
            // throws, the rows before it have already been delivered.
            if (bids != bq.count(i)) throw RuntimeException(equalCounts("bidPrice", "bidQty"));
            if (asks != aq.count(i)) throw RuntimeException(equalCounts("offerPrice", "offerQty"));
            if (bids != bs.count(i)) throw RuntimeException(equalCounts("bidPrice", "bidSettlType"));
            if (asks != as.count(i)) throw RuntimeException(equalCounts("offerPrice", "offerSettlType"));
            if (bids > LEVEL_LIMIT || asks > LEVEL_LIMIT)
                throw RuntimeException("the number of bidPrice, offerPrice, bidQty, offerQty must be less than " +
                                       std::to_string(LEVEL_LIMIT));
            readPrices(bp, i, r.bidPrices);
            readQtys(bq, i, r.bidQtys);
            readInts(bs, i, r.bidSettlTypes);
            readPrices(ap, i, r.askPrices);
            readQtys(aq, i, r.askQtys);
            readInts(as, i, r.askSettlTypes);
            if (isCFFEX) {
                for (INDEX k = 0; k < bids; ++k) r.bidParties.push_back(bidParty->getString(k));
                for (INDEX k = 0; k < asks; ++k) r.askParties.push_back(askParty->getString(k));
            }
            const SourceTypeExtra channel = bondChannelOf(textOf(sources.value()));
            if (channel == SOURCE_NONE) throw RuntimeException("symbolSource must be X_BOND, ESP or CFFEX_BOND");
            const int trades = tp.count(i);
            // A row whose first trade has no price reports no trades.
            const bool dropped =
                trades > 0 && tp.values().getDoubleConst(tp.begin(i), 1, doubles_.data())[0] == NULL_DOUBLE;
            // Only the first trade price decides. A row that loses its trades this way still
            // delivers its bids and asks.
            if (trades > 0 && !dropped) {
                readPrices(tp, i, r.trades.tradePrice);
                readQtys(tq, i, r.trades.tradeQty);
                readInts(ts, i, r.trades.tradeSettlType);
                if (withYield) {
                    // Yields are kept as plain doubles, not scaled like prices. Sharing doubles_
                    // with readPrices works because the prices have already been copied out.
                    if (static_cast<int>(doubles_.size()) < trades) doubles_.resize(trades);
                    const double* v = ty.values().getDoubleConst(ty.begin(i), trades, doubles_.data());
                    r.trades.tradeYield.insert(r.trades.tradeYield.end(), v, v + trades);
                }
            }
            // Called only once the record is complete, so a row that fails a check above never
            // reaches a handler.
            sink(context, channel, textOf(symbols.value()), r);
        }
    }
}

// ---- user-order intake ----

ConstantSP XSHEXBondSnapshotEngine::handleUserOrder(const ConstantSP& msg, bool returnOrderIds) {
    // Both ways in, this one and submit, take this hold before calling takeBondOrder; another
    // caller needs to do the same.
    OutputsThenEngine hold(*this);
    const EngineArgument& arg = getArgument();
    const XBondUserOrderTableIndex& x = userOrderTableIndex;
    TableSP table = createTableWithDataExtra(msg, arg.userOrderColumnNames);
    // The categories follow the order in which the positions are assigned below, so a column added
    // to one list needs its entry at the same place in the other.
    static const std::vector<DATA_CATEGORY> categories = {LITERAL,  TEMPORAL, INTEGRAL, INTEGRAL, INTEGRAL, INTEGRAL,
                                                          FLOATING, INTEGRAL, FLOATING, INTEGRAL, LITERAL};
    static const std::vector<bool> arrays(categories.size(), false);
    auto check = columnChecks_.lend();
    std::vector<int>& positions = check->positions;
    positions.assign({x.symbol, x.timestamp, x.orderType, x.direction, x.orderId, x.settlType, x.bidPrice, x.bidQty,
                      x.askPrice, x.askQty, x.channel});
    checkColumnsType(table, positions, categories, arrays, -1);
    // The cursor and the order record are the engine's, kept between
    // messages; a message inserted by an output callback of this one reads
    // through its own.
    XBondUserOrderExtraInfo nestedRecord;
    OrderCursorScope scope(orderRows_, readingOrders_, table);
    const bool nested = scope.nested();
    ResultSet& rs = scope.cursor();
    // Each row adds one id, so ids line up with rows. A two-sided row gives a single id for both
    // legs, and a cancel row gives back the id it names.
    VectorSP ids = returnOrderIds ? orderIdsResult(rs.rowCount) : VectorSP();
    XBondUserOrderExtraInfo& order = nested ? nestedRecord : orderRecord_;
    UserOrder nestedRow;
    UserOrder& row = nested ? nestedRow : orderRow_;
    for (; rs.hasNext(); rs.next()) {
        row.symbol = rs.getString(x.symbol);
        row.orderType = rs.getInt(x.orderType);
        row.time = rs.getTime(x.timestamp);
        row.direction = rs.getInt(x.direction);
        row.userOrderId = rs.getLong(x.orderId);
        row.channel = rs.getString(x.channel);
        row.settlType = rs.getInt(x.settlType);
        row.bidPrice = rs.getDouble(x.bidPrice);
        row.bidQty = rs.getLong(x.bidQty);
        row.askPrice = rs.getDouble(x.askPrice);
        row.askQty = rs.getLong(x.askQty);
        const long long id = takeBondOrder(row, order);
        if (returnOrderIds) ids->appendLong(&id, 1);
    }
    return returnOrderIds ? ConstantSP(ids) : MatchEngine::void_;
}

// Takes the same path as a table row but with a record of its own, so the engine's cursor and
// shared record are left untouched.
long long XSHEXBondSnapshotEngine::submit(const UserOrder& order) {
    OutputsThenEngine hold(*this);
    XBondUserOrderExtraInfo record;
    return takeBondOrder(order, record);
}

// Some faults throw and others mark the order. An unknown channel, or a direction of 3 with a type
// other than 1 or cancel, throws and ends the message, while rows taken earlier stand. A bad
// direction or price sets a refusal and the order goes on to its handler. The return value is the
// id shared by everything made from the row.
long long XSHEXBondSnapshotEngine::takeBondOrder(const UserOrder& row, XBondUserOrderExtraInfo& order) {
    const EngineArgument& arg = getArgument();
    // Bond values are prices, or yields, which may be 0 or below.
    const bool byPrice = arg.config.bondQuoteByPrice;
    // The record may be the engine's reused one, so it is reset; otherwise a refusal or user id of
    // the previous row would carry over.
    order = XBondUserOrderExtraInfo();
    const std::string& symbol = row.symbol;
    order.orderType = row.orderType;
    order.timestamp = row.time;
    const int direction = row.direction;
    order.isBuy = direction == 1;
    order.receiveTime = Util::getNanoEpochTime() + localTimeOffset;
    if (order.orderType == CANCEL_ORDER) {
        // A cancel gets no new number: the row's order id names the order to be cancelled.
        order.orderId = row.userOrderId;
    } else {
        // The number is drawn before the checks that can throw, so the sequence of ids may have
        // gaps.
        order.orderId = nextOrderId++;
        if (arg.config.outputUserOrderId) order.userOrderId = row.userOrderId;
    }
    const SourceTypeExtra channel = bondChannelOf(row.channel);
    if (channel == SOURCE_NONE) throw RuntimeException("channel must be X_BOND, ESP, CFFEX_BOND");
    order.settlType = row.settlType;
    bool twoSided;
    // A two-sided quote arrives in two forms: direction 3 with type 1, or type 2 with another
    // direction. Direction 3 with type 2 throws.
    if (direction == 3) {
        if (order.orderType != 1 && order.orderType != CANCEL_ORDER)
            throw RuntimeException("order type must be 1 when direction is 3");
        twoSided = order.orderType == 1;
    } else {
        twoSided = order.orderType == 2;
    }
    // A row that cannot be taken still reaches its handler, which refuses it.
    if (order.orderType != CANCEL_ORDER && direction != 1 && direction != 2 && direction != 3)
        order.refusal = BOND_DIRECTION_REFUSAL;
    // Market orders carry no price of their own, so the price test is left out for them and a null
    // value in the price column does no harm.
    const bool priced = twoSided || bondTypeHasOwnPrice(order.orderType);
    // Builds one side as a copy of the common record, including a refusal already set, so a bad
    // direction takes precedence over a bad price. price and orderPrice start out equal, as do qty
    // and remainingQty.
    auto leg = [&](bool isBuy, double value, long long qty) {
        XBondUserOrderExtraInfo l = order;
        l.isBuy = isBuy;
        l.price = l.orderPrice = toPriceX100000(value);
        l.qty = l.remainingQty = qty;
        if (l.refusal == nullptr && priced && !usableBondPrice(value, l.price, byPrice)) l.refusal = PRICE_REFUSAL;
        return l;
    };
    if (order.orderType == CANCEL_ORDER) {
        XBondUserOrderExtraInfo cancel = order;
        appendToHandles(cancel, symbol, channel);
    } else if (twoSided) {
        XBondUserOrderExtraInfo bid = leg(true, row.bidPrice, row.bidQty);
        // Each leg becomes an ordinary limit order. Both carry the same order id, and isBidLeg
        // together with isBuy tells them apart.
        bid.orderType = 1;
        bid.isTwoSided = bid.isBidLeg = true;
        XBondUserOrderExtraInfo ask = leg(false, row.askPrice, row.askQty);
        ask.orderType = 1;
        ask.isTwoSided = true;
        // A quote is refused whole: one leg never stands without the other.
        if (bid.refusal == nullptr) bid.refusal = ask.refusal;
        // By now bid.refusal is set if either leg had one, so copying it back covers both cases.
        // This has to happen before the first leg is handed over, since the bid may already be
        // processed when the ask follows.
        if (ask.refusal == nullptr) ask.refusal = bid.refusal;
        appendToHandles(bid, symbol, channel);
        appendToHandles(ask, symbol, channel);
    } else {
        // Any direction other than 1 reads the ask columns, including an invalid one, whose
        // refusal is already set.
        XBondUserOrderExtraInfo one = order.isBuy ? leg(true, row.bidPrice, row.bidQty) : leg(false, row.askPrice, row.askQty);
        appendToHandles(one, symbol, channel);
    }
    return order.orderId;
}

// The returned smart pointer takes ownership of the new engine.
MatchEngineSP buildXBondSnapshotEngine(EngineBuildContext& context) {
    XBondColumnMaps maps = readXBondColumnMaps(context);
    return new XSHEXBondSnapshotEngine(context, maps);
}

}  // namespace MatchingEnginePlugin
}  // namespace krv
