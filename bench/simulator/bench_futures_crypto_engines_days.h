// The synthetic days of the futures and crypto engine benchmark: the quote
// and user-order messages, and the bare intakes that read them through the
// engines' conversion and cursors into quote records without a handler call.
#pragma once

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "FuturesCryptoRecords.h"
#include "MESUtil.h"
#include "MatchingEngineImp.h"
#include "QuoteRecords.h"
#include "SimulatorPlugin.h"
#include "bench_engine_support.h"
#include "krv/array_vector.h"
#include "krv/dictionary.h"
#include "krv/scalar.h"
#include "krv/table.h"
#include "krv/util.h"
#include "krv/vector.h"

namespace benchfc {

using namespace krv;
using namespace krv::MatchingEnginePlugin;
using benchsim::str;
using benchsim::stringDict;

constexpr long long kDay = 1704153600000LL;
// The offset is 9.5 hours in milliseconds (9.5 x 3,600,000), so the times built from it are
// millisecond timestamps.
constexpr long long kOpen = kDay + 34200000;  // 09:30
// Spread over the messages by cumulative integer division: the 10,000 snapshot messages get one
// order each, while the 240 bar messages get 41 or 42.
constexpr int kUserOrders = 10000;
// setPrice and setQty hold multipliers worked out for this scale (100000 and 100000000). A change
// here needs both changed with it.
constexpr int kScale = 8;

constexpr int kSnapSymbols = 200;
constexpr int kSnapshots = 5000;
constexpr int kRowsPerMessage = 100;
// 200 x 5000 / 100 = 10,000 messages. The symbol count must stay a multiple of the rows per
// message, because their quotient (2) is used as the number of messages per time step.
constexpr int kSnapMessages = kSnapSymbols * kSnapshots / kRowsPerMessage;
constexpr int kLevels = 10;
constexpr long long kSnapStep = 3000;  // ms between two snapshots of a symbol

constexpr int kBarSymbols = 5000;
constexpr int kBars = 240;

// Index 0 gives F1000 and index 199 gives F1199. The same index selects the symbol's entry in
// `mids`, which is how user orders land near the right symbol's price.
inline std::string symbolOf(int s) { return "F" + std::to_string(1000 + s); }

// A price in thousandths as a column value: a double, or a decimal at scale 8.
inline void setPrice(const VectorSP& v, INDEX i, long long milli, bool decimal) {
    if (!decimal) {
        v->setDouble(i, milli / 1000.0);
        return;
    }
    // A thousandth is 10^5 units at scale 8, so 4000000 (4000.000) becomes 400000000000. The cast
    // comes before the multiplication so that the product is formed in 128 bits.
    int128 raw = static_cast<int128>(milli) * 100000;
    v->setDecimal128(i, 1, kScale, &raw);
}
inline void setQty(const VectorSP& v, INDEX i, long long q, bool decimal) {
    if (!decimal) {
        v->setLong(i, q);
        return;
    }
    // Quantities are whole units, hence the factor 10^8, not the 10^5 of prices: 7 becomes
    // 700000000.
    int128 raw = static_cast<int128>(q) * 100000000;
    v->setDecimal128(i, 1, kScale, &raw);
}
// The column starts with n rows that the setters fill by index. The `decimal` passed here must be
// the one passed to setPrice, since it picks both the column type and the setter used on it.
inline VectorSP priceColumn(INDEX n, bool decimal) {
    return decimal ? Util::createVector(DT_DECIMAL128, n, n, true, kScale) : Util::createVector(DT_DOUBLE, n);
}
inline VectorSP qtyColumn(INDEX n, bool decimal) {
    return decimal ? Util::createVector(DT_DECIMAL128, n, n, true, kScale) : Util::createVector(DT_LONG, n);
}

// ---- user orders ----

struct OrderSchema {
    // `decimal` picks the price and quantity column types and whether the source column is mapped.
    // `withTif` adds the tif column, and names(), map() and message() must agree on it.
    bool decimal, withTif;
    std::vector<std::string> names() const {
        // The order must match `cols` in message(), because names and columns are paired by
        // position. tif comes last so that leaving it out shifts no other column.
        std::vector<std::string> n = {"sym", "src", "time", "type", "price", "qty", "dir", "id"};
        if (withTif) n.push_back("tif");
        return n;
    }
    TableSP empty() const {
        std::mt19937_64 rng(1);
        // With a count of 0 the row loop does not run, so the single mid price and the generator
        // are placeholders that go unread. Building the schema through message() keeps its column
        // types equal to those of the real orders.
        return message(0, 0, 1, {10000}, rng);
    }
    DictionarySP map() const {
        std::vector<std::pair<std::string, std::string>> m = {
            {"symbol", "sym"}, {"timestamp", "time"}, {"orderType", "type"}, {"price", "price"},
            {"qty", "qty"},    {"direction", "dir"},  {"orderId", "id"}};
        // The src column is in the table in both modes but is mapped just for the decimal engines.
        // Futures orders carry it as an extra, unmapped column.
        if (decimal) m.push_back({"symbolSource", "src"});
        if (withTif) m.push_back({"timeInForce", "tif"});
        return stringDict(m);
    }
    // User limit orders near each symbol's mid price, at `time`.
    TableSP message(int count, long long time, int symbols, const std::vector<long long>& mids,
                    std::mt19937_64& rng) const {
        VectorSP sym = Util::createVector(DT_SYMBOL, count), src = Util::createVector(DT_SYMBOL, count),
                 t = Util::createVector(DT_TIMESTAMP, count), type = Util::createVector(DT_INT, count),
                 price = priceColumn(count, decimal), qty = qtyColumn(count, decimal),
                 dir = Util::createVector(DT_INT, count), id = Util::createVector(DT_LONG, count),
                 tif = Util::createVector(DT_INT, count);
        for (int i = 0; i < count; ++i) {
            // An order takes its draws in a fixed sequence: symbol, side, price offset, quantity.
            // With a fixed seed this makes the orders repeatable, and adding or moving a draw
            // changes the ones after it. `mids` needs at least `symbols` entries.
            const int s = static_cast<int>(rng() % symbols);
            const bool isBuy = rng() % 2 == 0;
            // The cast to signed comes before the subtraction, as the generator's unsigned result
            // would wrap below zero. The offset runs from -20 to 50 thousandths in steps of 10: at
            // a mid of 10000, a buy is priced from 9950 to 10020 and a sell from 9980 to 10050. A
            // negative offset puts the order across the mid.
            const long long offset = (static_cast<long long>(rng() % 8) - 2) * 10;
            sym->setString(i, symbolOf(s));
            src->setString(i, "X");
            t->setLong(i, time);
            type->setInt(i, 5);
            // The mids are read as they stand now. The caller makes quote message i before the
            // orders of message i, so these prices follow the quotes just built.
            setPrice(price, i, isBuy ? mids[s] - offset : mids[s] + offset, decimal);
            setQty(qty, i, 1 + static_cast<long long>(rng() % 10), decimal);
            dir->setInt(i, isBuy ? 1 : 2);
            id->setLong(i, 0);
            tif->setInt(i, 0);
        }
        std::vector<ConstantSP> cols = {sym, src, t, type, price, qty, dir, id};
        if (withTif) cols.push_back(tif);
        return Util::createTable(names(), cols);
    }
};

// ---- snapshots ----

inline DictionarySP snapMap(bool decimal) {
    std::vector<std::pair<std::string, std::string>> m = {
        {"symbol", "sym"},        {"timestamp", "time"},     {"lastPrice", "last"}, {"upLimitPrice", "up"},
        {"downLimitPrice", "down"}, {"totalBidQty", "tb"},   {"totalOfferQty", "to"}, {"bidPrice", "bp"},
        {"bidQty", "bq"},         {"offerPrice", "op"},      {"offerQty", "oq"},    {"highPrice", "hi"},
        {"lowPrice", "lo"}};
    // As with the orders, the source column is present in both modes and mapped for crypto alone.
    if (decimal) m.push_back({"symbolSource", "src"});
    return stringDict(m);
}

// Packs rows of varying length into one flat value vector plus the running end of each row: row r
// covers values from ends[r-1] (0 for the first row) up to but not including ends[r]. With 10
// levels the ends are 10, 20, 30 and so on, and the last one must equal the number of values.
inline ConstantSP arrayColumn(const std::vector<int>& ends, VectorSP values) {
    VectorSP index = Util::createVector(DT_INT, 0, static_cast<INDEX>(ends.size()));
    index->appendInt(ends.data(), static_cast<INDEX>(ends.size()));
    return new FastArrayVector(index, values);
}

// Message i holds snapshot i / 2 of one half of the symbols; the mids walk.
struct SnapshotDay {
    // Must stay the first member, since the benchmark builds a day as SnapshotDay{decimal} and
    // leaves the others to their defaults.
    bool decimal;
    std::vector<long long> mids = std::vector<long long>(kSnapSymbols, 4000000);
    // The fixed seed lets two separate days produce identical messages, so the engine pass and the
    // bare pass read the same data. This holds when both ask for the same messages in the same
    // order, because a call advances the generator and the mids.
    std::mt19937_64 rng{11};

    TableSP message(int i, int rows = kRowsPerMessage) {
        const int n = rows;
        // Message 3 takes the second half (3 % 2 = 1, so symbols 100 to 199) at time step 3 / 2 =
        // 1, which is kOpen + 3000. `rows` may be smaller than the default, and 0 gives an empty
        // table without moving the walk, but a larger value would index past `mids` in the second
        // half.
        const int first = (i % (kSnapSymbols / kRowsPerMessage)) * kRowsPerMessage;
        const long long time = kOpen + (i / (kSnapSymbols / kRowsPerMessage)) * kSnapStep;
        VectorSP sym = Util::createVector(DT_SYMBOL, n), src = Util::createVector(DT_SYMBOL, n),
                 t = Util::createVector(DT_TIMESTAMP, n), last = priceColumn(n, decimal), up = priceColumn(n, decimal),
                 down = priceColumn(n, decimal), hi = priceColumn(n, decimal), lo = priceColumn(n, decimal),
                 tb = qtyColumn(n, decimal), to = qtyColumn(n, decimal);
        const INDEX levels = static_cast<INDEX>(n) * kLevels;
        VectorSP bp = priceColumn(levels, decimal), op = priceColumn(levels, decimal), bq = qtyColumn(levels, decimal),
                 oq = qtyColumn(levels, decimal);
        std::vector<int> ends;
        for (int r = 0; r < n; ++r) {
            const int s = first + r;
            long long& mid = mids[s];
            // Moves the mid by -2 to 2 steps of 1000. The floor of 100000 keeps the prices derived
            // from it positive: the deepest bid is mid - 10000 and the low is mid - 5000.
            mid = std::max(100000LL, mid + (static_cast<long long>(rng() % 5) - 2) * 1000);
            sym->setString(r, symbolOf(s));
            src->setString(r, "X");
            t->setLong(r, time);
            setPrice(last, r, mid, decimal);
            setPrice(up, r, 0, decimal);
            setPrice(down, r, 0, decimal);
            setPrice(hi, r, mid + 5000, decimal);
            setPrice(lo, r, mid - 5000, decimal);
            long long bids = 0, offers = 0;
            for (int l = 0; l < kLevels; ++l) {
                // Level l of row r sits at r * 10 + l in the flat vectors, best level first. At a
                // mid of 4000000 the bids run 3999000, 3998000 and down, and the offers 4001000,
                // 4002000 and up, so the book does not cross.
                const INDEX k = static_cast<INDEX>(r) * kLevels + l;
                const long long q = 1 + static_cast<long long>(rng() % 50);
                setPrice(bp, k, mid - 1000 * (l + 1), decimal);
                setQty(bq, k, q, decimal);
                setPrice(op, k, mid + 1000 * (l + 1), decimal);
                // Derived from the bid quantity instead of a second draw, so a level takes one
                // draw from the generator.
                setQty(oq, k, q + 1, decimal);
                bids += q;
                offers += q + 1;
            }
            // Three times the quoted sum, so the side's total exceeds what its ten levels show.
            setQty(tb, r, bids * 3, decimal);
            setQty(to, r, offers * 3, decimal);
            // A running end, not a row length, as arrayColumn expects: row 0 ends at 10 and row 1
            // at 20.
            ends.push_back((r + 1) * kLevels);
        }
        return Util::createTable({"sym", "src", "time", "last", "up", "down", "tb", "to", "bp", "bq", "op", "oq", "hi",
                                  "lo"},
                                 {sym, src, t, last, up, down, tb, to, arrayColumn(ends, bp), arrayColumn(ends, bq),
                                  arrayColumn(ends, op), arrayColumn(ends, oq), hi, lo});
    }
};

// The bare futures intake: the engine's conversion and the same cursors into one record.
struct FuturesSnapshotIntake {
    explicit FuturesSnapshotIntake(const MatchingEngineImp& e) : engine(e) {}

    const MatchingEngineImp& engine;
    // The cursors and the record are members so that they carry over between messages: a call
    // points the cursors at new columns and overwrites the one record. The benchmark passes the
    // intake by reference for the same reason.
    MESUtil::KRVVectorIter<KalvString*> symbol;
    MESUtil::KRVVectorIter<long long> time, totalBid, totalOffer;
    MESUtil::KRVVectorIter<double> last, high, low, up, down;
    MESUtil::KRVArrayVectorIter<double> bidPrice{50, "bid price"}, offerPrice{50, "offer price"};
    MESUtil::KRVArrayVectorIter<long long> bidQty{50, "bid qty"}, offerQty{50, "offer qty"};
    ExtraType::FuturesSnapshotInfo record;
    long long checksum = 0;

    void operator()(const TableSP& msg) {
        const EngineArgument& arg = engine.getArgument();
        const FuturesSnapshotQuoteTableIndex& x = arg.futuresQuoteIndex;
        TableSP table = MatchingEngineImp::createTableWithDataExtra(msg, arg.quoteColumnNames);
        // These lists are built once, on the first call, and later calls reuse them without
        // allocating. They hold the column positions seen by that first call, so the engines
        // measured in one process must share the same column layout. The category and array lists
        // below pair with them by position.
        static const std::vector<int> levelColumns = {x.symbol, x.timestamp, x.bidPrice, x.bidQty, x.offerPrice, x.offerQty};
        static const std::vector<int> scalarColumns = {x.totalBidQty, x.totalOfferQty, x.lastPrice, x.downLimitPrice,
                                                       x.upLimitPrice};
        static const std::vector<int> lastPriceColumn = {x.lastPrice};
        static const std::vector<DATA_CATEGORY> levelCategories = {LITERAL, TEMPORAL, FLOATING, INTEGRAL, FLOATING, INTEGRAL};
        static const std::vector<bool> levelArrays = {false, false, true, true, true, true};
        static const std::vector<DATA_CATEGORY> scalarCategories = {INTEGRAL, INTEGRAL, FLOATING, FLOATING, FLOATING};
        static const std::vector<bool> scalarArrays(5, false);
        checkColumnsType(table, levelColumns, levelCategories, levelArrays, -1);
        checkColumnsType(table, scalarColumns, scalarCategories, scalarArrays, -1);
        ConstantSP symbols = table->getColumn(x.symbol);
        // The symbol and required-price checks belong to the intake cost being measured and run
        // before a row is read.
        MatchingEngineImp::checkSymbolColumn(static_cast<const Vector&>(*symbols), "bad symbols");
        MatchingEngineImp::checkRequiredPrices(table, lastPriceColumn, x.symbol);
        symbol.setVector(symbols);
        time.setVector(table->getColumn(x.timestamp));
        totalBid.setVector(table->getColumn(x.totalBidQty));
        totalOffer.setVector(table->getColumn(x.totalOfferQty));
        last.setVector(table->getColumn(x.lastPrice));
        high.setVector(table->getColumn(x.highPrice));
        low.setVector(table->getColumn(x.lowPrice));
        up.setVector(table->getColumn(x.upLimitPrice));
        down.setVector(table->getColumn(x.downLimitPrice));
        bidPrice.setVector(table->getColumn(x.bidPrice));
        offerPrice.setVector(table->getColumn(x.offerPrice));
        bidQty.setVector(table->getColumn(x.bidQty));
        offerQty.setVector(table->getColumn(x.offerQty));
        // Brings prices back to thousandths, the unit that setPrice divided by 1000 when it built
        // the column.
        const double scale = 1000;
        for (INDEX row = 0, rows = symbols->size(); row < rows; ++row) {
            // A cursor must advance before its first value is read, hence next() at the top of the
            // loop. The cursors have no shared row number, so leaving one out would pair its
            // values with the wrong rows.
            symbol.next(), time.next(), totalBid.next(), totalOffer.next(), last.next(), high.next(), low.next();
            up.next(), down.next(), bidPrice.next(), offerPrice.next(), bidQty.next(), offerQty.next();
            record.timestamp = time.value();
            record.totalBidQty = totalBid.value();
            record.totalOfferQty = totalOffer.value();
            record.lastPrice = scalePrice(last.value(), scale);
            record.highPrice = scalePrice(high.value(), scale);
            record.lowPrice = scalePrice(low.value(), scale);
            record.upLimitPrice = scalePrice(up.value(), scale);
            record.downLimitPrice = scalePrice(down.value(), scale);
            // The price cursor's count also bounds the quantity reads, so both arrays of a side
            // need the same length in a row. SnapshotDay gives them ten levels each.
            for (int k = 0; k < bidPrice.count(); ++k) {
                record.bidPrice[k] = scalePrice(bidPrice.values()[k], scale);
                record.bidQty[k] = bidQty.values()[k];
            }
            for (int k = 0; k < offerPrice.count(); ++k) {
                record.offerPrice[k] = scalePrice(offerPrice.values()[k], scale);
                record.offerQty[k] = offerQty.values()[k];
            }
            // The record is reused from row to row and its level slots are not cleared. The depth
            // tells which entries belong to this row.
            record.bidDepth = bidPrice.count();
            record.offerDepth = offerPrice.count();
            // Draws on both the record and the symbol text, so the symbol is followed through its
            // pointer too. A row for F1000 with a first bid quantity of 7 adds 7 + 5 = 12.
            checksum += record.bidQty[0] + static_cast<long long>(symbol.value()->size());
        }
    }
};

// The bare crypto intake: the engine's conversion and block reads into one record.
struct CryptoSnapshotIntake {
    CryptoSnapshotIntake(MatchingEngineImp& e, const CryptoSnapshotQuoteTableIndex& x) : engine(e), x(x) {}

    // Not const, unlike in the futures intake, because the scratch buffers are borrowed from the
    // engine.
    MatchingEngineImp& engine;
    CryptoSnapshotQuoteTableIndex x;
    MESUtil::KRVVectorIter<KalvString*> symbol;
    CryptoSnapshotInfoExtra record;
    long long checksum = 0;

    void operator()(const TableSP& msg) {
        const int scale = kScale;
        TableSP table = MatchingEngineImp::createTableWithDataExtra(msg, engine.getArgument().quoteColumnNames);
        static const std::vector<int> levelColumns = {x.symbol, x.symbolSource, x.timestamp, x.bidPrice, x.bidQty,
                                                      x.offerPrice, x.offerQty};
        static const std::vector<int> scalarColumns = {x.totalBidQty, x.totalOfferQty, x.lastPrice, x.downLimitPrice,
                                                       x.upLimitPrice};
        static const std::vector<int> lastPriceColumn = {x.lastPrice};
        static const std::vector<DATA_CATEGORY> levelCategories = {LITERAL, LITERAL, TEMPORAL, DENARY,
                                                                   DENARY,  DENARY,  DENARY};
        static const std::vector<bool> levelArrays = {false, false, false, true, true, true, true};
        static const std::vector<DATA_CATEGORY> scalarCategories(5, DENARY);
        static const std::vector<bool> scalarArrays(5, false);
        checkColumnsType(table, levelColumns, levelCategories, levelArrays, scale);
        checkColumnsType(table, scalarColumns, scalarCategories, scalarArrays, scale);
        ConstantSP symbols = table->getColumn(x.symbol);
        MatchingEngineImp::checkSymbolColumn(static_cast<const Vector&>(*symbols), "bad symbols");
        MatchingEngineImp::checkRequiredPrices(table, lastPriceColumn, x.symbol);
        const int levelCols[4] = {x.bidPrice, x.bidQty, x.offerPrice, x.offerQty};
        std::vector<ScaledDecimal>* levelOut[4] = {&record.bidPrice, &record.bidQty, &record.offerPrice,
                                                  &record.offerQty};
        // Holding the value and end vectors here means the array columns are looked up once per
        // message and not again for each block. The cast below is unchecked and relies on columns
        // of the kind arrayColumn builds.
        VectorSP values[4], ends[4];
        for (int k = 0; k < 4; ++k) {
            const FastArrayVector& av = static_cast<const FastArrayVector&>(*table->getColumn(levelCols[k]));
            values[k] = av.getValueVector();
            ends[k] = av.getIndexVector();
        }
        const int scalarCols[7] = {x.lastPrice, x.highPrice, x.lowPrice, x.upLimitPrice, x.downLimitPrice,
                                   x.totalBidQty, x.totalOfferQty};
        const Vector& times = static_cast<const Vector&>(*table->getColumn(x.timestamp));
        const INDEX rows = times.size();
        symbol.setVector(symbols);
        // Reads columns in blocks no longer than the scratch buffers. If a block were 40 rows, 100
        // rows would be read from 0, 40 and 80 with lengths 40, 40 and 20.
        for (INDEX start = 0; start < rows; start += MatchEngine::SCRATCH_ROWS) {
            const int len = static_cast<int>(std::min<INDEX>(MatchEngine::SCRATCH_ROWS, rows - start));
            // Scratch slots 0 to 6 serve the scalar columns, 7 the times and 8 to 11 the level
            // ends. The block's pointers are in use together, so no two reads may share a slot.
            const long long* t = times.getLongConst(start, len, engine.columnScratch<long long>(7));
            const int128* scalars[7];
            for (int k = 0; k < 7; ++k)
                scalars[k] = static_cast<const Vector&>(*table->getColumn(scalarCols[k]))
                                 .getDecimal128Const(start, len, scale, engine.columnScratch<int128>(k));
            const int* e[4];
            int begins[4];
            for (int k = 0; k < 4; ++k) {
                e[k] = ends[k]->getIntConst(start, len, engine.columnScratch<int>(8 + k));
                // The first row of a later block begins where the row before the block ended. With
                // 10 levels and a block starting at row 40, row 39 ends at 400, so the first count
                // is 410 - 400 = 10.
                begins[k] = start == 0 ? 0 : ends[k]->getInt(start - 1);
            }
            for (int i = 0; i < len; ++i) {
                symbol.next();
                for (int k = 0; k < 4; ++k) {
                    const int count = e[k][i] - begins[k];
                    // Shrinking or refilling a vector within its capacity does not allocate, so
                    // once the deepest row has been seen these vectors are reused as they are. An
                    // empty row skips the read and leaves the vector empty.
                    levelOut[k]->resize(count);
                    if (count > 0) values[k]->getDecimal128(begins[k], count, scale, levelOut[k]->data());
                    for (ScaledDecimal& v : *levelOut[k])
                        if (v == NULL_INT128_DECIMAL) v = 0;
                    // This row's end is the next row's beginning, and it has to move on even when
                    // the row was empty.
                    begins[k] = e[k][i];
                }
                record.timestamp = t[i];
                record.lastPrice = scalars[0][i];
                record.highPrice = scalars[1][i];
                record.lowPrice = scalars[2][i];
                // Null limits and totals become 0, as null level values did above. The last, high
                // and low prices are copied as they come.
                auto zeroIfNull = [](int128 v) { return v == NULL_INT128_DECIMAL ? 0 : v; };
                record.upLimitPrice = zeroIfNull(scalars[3][i]);
                record.downLimitPrice = zeroIfNull(scalars[4][i]);
                record.totalBidQty = zeroIfNull(scalars[5][i]);
                record.totalOfferQty = zeroIfNull(scalars[6][i]);
                checksum += static_cast<long long>(record.bidQty[0]) + static_cast<long long>(symbol.value()->size());
            }
        }
    }
};

// ---- bars ----

inline DictionarySP barMap(bool decimal) {
    std::vector<std::pair<std::string, std::string>> m = {
        {"symbol", "sym"},   {"tradeTime", "time"}, {"open", "open"},     {"low", "low"},
        {"high", "high"},    {"close", "close"},    {"volume", "vol"},    {"amount", "amount"},
        {"upLimitPrice", "up"}, {"downLimitPrice", "down"}};
    // Bars map their time column as tradeTime where snapshots use timestamp. The source column is
    // again mapped for crypto alone.
    if (decimal) m.push_back({"symbolSource", "src"});
    return stringDict(m);
}

struct BarDay {
    bool decimal;
    // Starts at 10.000, with moves in steps of 0.010. Like SnapshotDay, the day keeps its walk
    // between calls, so messages must be asked for in minute order to repeat.
    std::vector<long long> mids = std::vector<long long>(kBarSymbols, 10000);
    std::mt19937_64 rng{13};

    TableSP message(int minute, int rows = kBarSymbols) {
        const int n = rows;
        VectorSP sym = Util::createVector(DT_SYMBOL, n), src = Util::createVector(DT_SYMBOL, n),
                 t = Util::createVector(DT_TIMESTAMP, n), open = priceColumn(n, decimal), low = priceColumn(n, decimal),
                 high = priceColumn(n, decimal), close = priceColumn(n, decimal), vol = qtyColumn(n, decimal),
                 amount = priceColumn(n, decimal), up = priceColumn(n, decimal), down = priceColumn(n, decimal);
        // A bar is stamped with the end of its minute: minute 0 carries kOpen + 60000. The
        // benchmark gives the orders sent after it the same time.
        const long long time = kOpen + 60000LL * (minute + 1);
        for (int s = 0; s < n; ++s) {
            long long& mid = mids[s];
            // The open is the previous bar's close, taken before the mid moves. From 10000 with a
            // move of +20, the bar opens at 10000, closes at 10020, and has a low of 9990 and a
            // high of 10030. The floor of 1000 keeps the low positive.
            const long long o = mid;
            mid = std::max(1000LL, mid + (static_cast<long long>(rng() % 5) - 2) * 10);
            sym->setString(s, symbolOf(s));
            src->setString(s, "X");
            t->setLong(s, time);
            setPrice(open, s, o, decimal);
            setPrice(low, s, std::min(o, mid) - 10, decimal);
            setPrice(high, s, std::max(o, mid) + 10, decimal);
            setPrice(close, s, mid, decimal);
            setQty(vol, s, 100 * (1 + static_cast<long long>(rng() % 100)), decimal);
            setPrice(amount, s, 0, decimal);
            setPrice(up, s, 0, decimal);
            setPrice(down, s, 0, decimal);
        }
        // The crypto branch of BarIntake reads these columns by fixed position, so a new order
        // here needs its numbers changed as well.
        return Util::createTable({"sym", "src", "time", "open", "low", "high", "close", "vol", "amount", "up", "down"},
                                 {sym, src, t, open, low, high, close, vol, amount, up, down});
    }
};

// The bare intake of bars: the engine's conversion and a row cursor into one record.
struct BarIntake {
    BarIntake(const MatchingEngineImp& e, bool d) : engine(e), decimal(d) {}

    const MatchingEngineImp& engine;
    // Must match the engine's mode, as it decides which conversion runs and which of the two
    // records is filled.
    bool decimal;
    MidLowFreqHqInfo bar;
    CryptoMidFreqHqInfo cbar;
    long long checksum = 0;

    void operator()(const TableSP& msg) {
        const EngineArgument& arg = engine.getArgument();
        const MidLowFreqTableIndex& x = arg.midLowQuoteIndex;
        if (!decimal) {
            TableSP table = engine.getTableForStockFuturesMinuteSnapshot(msg, arg);
            MatchingEngineImp::checkSymbolColumn(static_cast<const Vector&>(*table->getColumn(x.symbol)), "bad");
            ResultSet rs(table);
            // The result set starts on its first row and is tested before use, so an empty table
            // does no work. The snapshot cursors differ: they have to be advanced before the first
            // read.
            for (; rs.hasNext(); rs.next()) {
                const KalvString& symbol = rs.getString(x.symbol);
                bar.tradeTime = rs.column(x.tradeTime).longReader->at(static_cast<int>(rs.position));
                bar.open = scalePrice(rs.getDouble(x.open), 1000);
                bar.low = scalePrice(rs.getDouble(x.low), 1000);
                bar.high = scalePrice(rs.getDouble(x.high), 1000);
                bar.close = scalePrice(rs.getDouble(x.close), 1000);
                bar.volume = rs.getLong(x.volume);
                bar.upLimitPrice = scalePrice(rs.getDouble(x.upLimitPrice), 1000);
                bar.downLimitPrice = scalePrice(rs.getDouble(x.downLimitPrice), 1000);
                checksum += bar.close + static_cast<long long>(symbol.size());
            }
            return;
        }
        // Crypto bar columns: sym, src, time, open, low, high, close, vol, amount, up, down.
        TableSP table = MatchingEngineImp::createTableWithDataExtra(msg, arg.quoteColumnNames);
        // Position 8, the amount, is left out of the check and is not read below. The three lists
        // go together by position and must keep the same length of ten.
        checkColumnsType(table, {0, 1, 2, 3, 4, 5, 6, 7, 9, 10},
                         {LITERAL, LITERAL, TEMPORAL, DENARY, DENARY, DENARY, DENARY, DENARY, DENARY, DENARY},
                         std::vector<bool>(10, false), kScale);
        MatchingEngineImp::checkSymbolColumn(static_cast<const Vector&>(*table->getColumn(0)), "bad");
        // Positions 3 to 6 are the open, low, high and close, and 0 is the symbol column.
        MatchingEngineImp::checkRequiredPrices(table, {3, 4, 5, 6}, 0);
        ResultSet rs(table);
        for (; rs.hasNext(); rs.next()) {
            const KalvString& symbol = rs.getString(0);
            cbar.timestamp = rs.column(2).longReader->at(static_cast<int>(rs.position));
            cbar.open = rs.getDecimal128(3);
            cbar.low = rs.getDecimal128(4);
            cbar.high = rs.getDecimal128(5);
            cbar.close = rs.getDecimal128(6);
            cbar.volume = rs.getDecimal128(7);
            cbar.upLimitPrice = rs.getDecimal128(9);
            cbar.downLimitPrice = rs.getDecimal128(10);
            // The close is narrowed from 128 bits: 10.000 at scale 8 is 1000000000, well within a
            // long long.
            checksum += static_cast<long long>(cbar.close) + static_cast<long long>(symbol.size());
        }
    }
};

}  // namespace benchfc
