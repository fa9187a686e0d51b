// Feeding the rows of a flush into the simulator's stock handlers: parsing
// up to the flush's row across the 1024-row blocks, the snapshot and bar
// records, and the batch's strategy callback.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <unordered_set>

#include "SimulatorPlugin.h"
#include "Stock/MidLowSnapshotEngine.h"
#include "Stock/StockEngine.h"
#include "Stock/StockFeed.h"
#include "Stock/StockSnapshotEngine.h"
#include "Stock/StockTickEngine.h"
#include "core/KindRules.h"
#include "krv/exceptions.h"
#include "util/TableHelpers.h"

namespace krv {
namespace BacktestPlugin {

using MatchingEnginePlugin::MidLowFreqHqInfo;
using MatchingEnginePlugin::ExtraType::MAX_SNAPSHOT_LEVELS;

namespace {

// Rows are parsed in blocks of this many. updateQuotationHelper turns a flush's row range into
// positions inside the cached block, and the parse for the feed kind walks those positions, adds
// the strategy's messages and passes each row to the simulator or, in matching mode three, to
// updatePriceTradeInfo. The batch functions run the strategy's callbacks only after their whole
// range is parsed. RowReader's arrays have this size too, so one parse may not span more rows than
// this.
constexpr int BLOCK = BACKTEST_BATCH;

// Schema positions of the snapshot and bar tables (stockSnapshotBufferCols,
// stockBarBufferCols).
enum SnapshotCol { S_TIME = 2, S_LAST = 3, S_UP = 4, S_DOWN = 5, S_TOTAL_BID = 6, S_TOTAL_OFFER = 7 };
// The two tables do not line up: time is at 1 here but at 2 in a snapshot table, and position 6 is
// the volume here but the total bid quantity there. Low also comes before high.
enum BarCol { B_TIME = 1, B_OPEN = 2, B_LOW = 3, B_HIGH = 4, B_CLOSE = 5, B_VOLUME = 6, B_UP = 7, B_DOWN = 8 };

// NaN compares unequal to everything, itself included, so the comparison with NULL_DOUBLE alone
// would let it through to llround.
bool isNullPrice(double price) { return price == NULL_DOUBLE || std::isnan(price); }

// Price x1000; null becomes 0.
long long scaled(double price) { return isNullPrice(price) ? 0 : std::llround(price * 1000); }
// Keeps the null marker out of the records, where it would count as a real quantity.
long long quantity(long long qty) { return qty == NULL_LONG ? 0 : qty; }

// Has to run before fillSide, which writes as many levels as it is told without checking a bound.
// A count equal to the maximum passes.
void checkLevels(int count, const std::string& symbol, int row, const char* side) {
    if (count <= MAX_SNAPSHOT_LEVELS) return;
    throw RuntimeException("[PLUGIN::BACKTEST] The snapshot of " + symbol + " in quotation row " +
                           std::to_string(row) + " has " + std::to_string(count) + " " + side +
                           " levels; at most " + std::to_string(MAX_SNAPSHOT_LEVELS) + " are supported.");
}

// Entries past the count keep what an earlier row left in them, so a reader of the record must
// stop at the returned level count.
int fillSide(long long* prices, long long* qtys, const double* rowPrices, const long long* rowQtys, int count) {
    for (int n = 0; n < count; ++n) {
        prices[n] = scaled(rowPrices[n]);
        qtys[n] = quantity(rowQtys[n]);
    }
    return count;
}

// A row's symbol into the text of the last row's: a symbol of 8 to 16
// characters, as long as the last one, goes as two overlapping words rather
// than through the string's general replace (1 ns per row of an empty onBar
// over day bars, bench/backtest/bench_jit_backtest.py).
inline void copySymbol(std::string_view from, std::string& to) {
    const size_t n = from.size();
    // Below 8 characters n - 8 would wrap around and the loads would run outside the text; above
    // 16 the middle characters would be left uncopied. The lengths must match because the words
    // are written in place and never resize the string.
    if (n != to.size() || n < 8 || n > 16) {
        to.assign(from);
        return;
    }
    // With 9 characters the head covers 0 to 7 and the tail 1 to 8, and the overlap gets the same
    // bytes twice. With 16 the two words just meet.
    uint64_t head, tail;
    std::memcpy(&head, from.data(), 8);
    std::memcpy(&tail, from.data() + n - 8, 8);
    std::memcpy(&to[0], &head, 8);
    std::memcpy(&to[n - 8], &tail, 8);
}

// The symbols of a parse's rows and the rows it selects. The block's texts
// are viewed in one call and the selected rows go to selectedRows in one
// append per block: a view and an append per row were 6% of an empty
// onBar's per-bar cost over day bars (bench/backtest/bench_jit_backtest.py).
// Rows are appended before anything else may read them (`flush`).
class RowReader {
public:
    // The engine and the symbol column are kept by reference and must outlive the reader. `from`
    // and `to` are block positions, with `to` exclusive.
    RowReader(BacktestEngine& engine, const ConstantSP& symbols, int offset, int from, int to)
        : engine_(engine), symbols_(symbols), offset_(offset), from_(from) {
        const DATA_TYPE type = symbols->getType();
        // When any of these conditions fails, the reader stays in its row-by-row mode. On success
        // views_[0] is the text of position `from`, not of position 0.
        viewed_ = to > from && symbols->isVector() && (type == DT_STRING || type == DT_SYMBOL) &&
                  static_cast<const Vector&>(*symbols).getStringView(static_cast<INDEX>(offset) + from, to - from,
                                                                      views_);
    }
    // Rows selected before an exception left the parse loop are still recorded here. A second
    // exception during unwinding would end the process, so it is swallowed.
    ~RowReader() {
        try {
            flush();
        } catch (...) {
        }
    }
    RowReader(const RowReader&) = delete;
    RowReader& operator=(const RowReader&) = delete;

    // Reads the symbol of block position i into `symbol`; true when the
    // universe skips the row, otherwise the row is selected.
    bool skip(int i, std::string& symbol) {
        // On this path count_ stays 0, which makes flush do nothing.
        if (!viewed_) return engine_.parseHelper(symbols_, offset_, i, symbol);
        // The symbol is overwritten even when the row then turns out to be skipped.
        copySymbol(views_[i - from_], symbol);
        const std::unordered_set<std::string>& universe = engine_.universe();
        // An empty universe means no filter.
        if (!universe.empty() && universe.find(symbol) == universe.end()) return true;
        // Stores the row's place in the whole source: position 5 of a block starting at 2048 is
        // kept as 2053. Each position is to be read once, or count_ could pass the end of the
        // array.
        selected_[count_++] = static_cast<INDEX>(offset_) + i;
        return false;
    }
    void flush() {
        if (count_ == 0) return;
        const int n = count_;
        // Reset before the append, so that if the append throws, the destructor does not try the
        // same rows a second time.
        count_ = 0;
        engine_.cursor().selectedRows()->appendIndex(selected_, n);
    }

private:
    BacktestEngine& engine_;
    const ConstantSP& symbols_;
    const int offset_;
    const int from_;
    bool viewed_ = false;
    int count_ = 0;
    std::string_view views_[BLOCK];
    INDEX selected_[BLOCK];
};

// Looks the engine up by its handle and keeps it together with a pointer of the wanted type.
// dynamic_cast gives null for an engine of another kind, and the feed functions test for that.
template <class E>
void holdEngine(HeldSimulator<E>& target, const ConstantSP& handle) {
    MatchingEnginePlugin::MatchEngineSP engine = MatchingEnginePlugin::SimulatorManager::findEngine(handle);
    // Taken before the move below, which gives the engine pointer away.
    E* view = dynamic_cast<E*>(engine.get());
    target.hold(std::move(engine), view);
}

}  // namespace

void holdStockSnapshotEngine(HeldSimulator<MatchingEnginePlugin::StockSnapshotEngine>& target,
                             const ConstantSP& handle) {
    holdEngine(target, handle);
}

void holdStockBarEngine(HeldSimulator<MatchingEnginePlugin::MidLowSnapshotEngine>& target, const ConstantSP& handle) {
    holdEngine(target, handle);
}

// Only the columns of the asked kind are set: a bar cache carries no last price or book totals,
// and a snapshot cache no open, low, high, close or volume. A reader must therefore match the
// `bars` it was made with.
GeneralQuotationCache stockBlockCache(const QuotationSource& s, bool bars) {
    GeneralQuotationCache cache;
    if (bars) {
        cache.timestamps = s.cachedLongs(B_TIME);
        cache.open = s.cachedDoubles(B_OPEN);
        cache.low = s.cachedDoubles(B_LOW);
        cache.high = s.cachedDoubles(B_HIGH);
        cache.close = s.cachedDoubles(B_CLOSE);
        cache.volume = s.cachedLongs(B_VOLUME);
        cache.upLimitPrice = s.cachedDoubles(B_UP);
        cache.downLimitPrice = s.cachedDoubles(B_DOWN);
    } else {
        cache.timestamps = s.cachedLongs(S_TIME);
        cache.lastPrice = s.cachedDoubles(S_LAST);
        cache.upLimitPrice = s.cachedDoubles(S_UP);
        cache.downLimitPrice = s.cachedDoubles(S_DOWN);
        cache.totalBidQty = s.cachedLongs(S_TOTAL_BID);
        cache.totalOfferQty = s.cachedLongs(S_TOTAL_OFFER);
    }
    return cache;
}

void fillStockSnapshotInfo(MatchingEnginePlugin::ExtraType::HqSnapshotInfo& info, QuotationSource& source,
                           const std::string& symbol, long long time, double lastPrice, double upLimit,
                           double downLimit, long long totalBid, long long totalOffer, int row, bool withTrades,
                           int position) {
    // The cursors must stand on this row before their counts and values are read below.
    source.nextTo(row);
    const int bidCount = source.bidPriceIter.count();
    const int offerCount = source.offerPriceIter.count();
    // fillSide reads prices and quantities side by side using the price count alone, so unequal
    // arrays would pair wrongly or be read past their end.
    if (bidCount != source.bidQtyIter.count())
        throw RuntimeException("[PLUGIN::BACKTEST] the size of bid price and bid qty must be equal");
    if (offerCount != source.offerQtyIter.count())
        throw RuntimeException("[PLUGIN::BACKTEST] the size of offer price and offer qty must be equal");
    checkLevels(bidCount, symbol, row, "bid");
    checkLevels(offerCount, symbol, row, "offer");
    info.timestamp = time;
    info.bidLevels = fillSide(info.bidPrice, info.bidQty, source.bidPriceIter.values(), source.bidQtyIter.values(),
                              bidCount);
    info.offerLevels = fillSide(info.offerPrice, info.offerQty, source.offerPriceIter.values(),
                                source.offerQtyIter.values(), offerCount);
    info.totalBidQty = totalBid;
    info.totalOfferQty = totalOffer;
    // Prices go in as whole thousandths, rounded to the nearest: 12.3456 becomes 12346, and a null
    // becomes 0.
    info.lastPrice = scaled(lastPrice);
    info.upLimitPrice = scaled(upLimit);
    info.downLimitPrice = scaled(downLimit);
    // The record is reused from row to row, so the previous row's trades have to go even when this
    // feed carries none.
    info.trades.tradePrice.clear();
    info.trades.tradeQty.clear();
    info.trades.matchedCount = 0;
    if (!withTrades) return;
    // The cast is unchecked: a caller that asks for trades must pass a StockQuotationSource.
    auto& stock = static_cast<StockQuotationSource&>(source);
    // tradeEnds holds running end offsets, and the first row of a block takes its start from
    // prevTradeOffset. With prevTradeOffset 100 and ends 103 and 107, position 0 has the 3 trades
    // from 100 and position 1 the 4 trades from 103.
    const int begin = position == 0 ? stock.prevTradeOffset : stock.tradeEnds[position - 1];
    const int count = stock.tradeEnds[position] - begin;
    if (count <= 0) return;
    stock.tradePriceScratch.resize(static_cast<size_t>(count));
    stock.tradeQtyScratch.resize(static_cast<size_t>(count));
    // The values must be read through the returned pointers, since the call may point into the
    // column itself and leave the scratch buffer unfilled.
    const double* prices = stock.tradePriceValues->getDoubleConst(begin, count, stock.tradePriceScratch.data());
    const long long* qtys = stock.tradeQtyValues->getLongConst(begin, count, stock.tradeQtyScratch.data());
    // A null first price is taken as a row without trades, and the rest of its entries are not
    // looked at.
    if (isNullPrice(prices[0])) return;
    for (int k = 0; k < count; ++k) {
        info.trades.tradePrice.push_back(scaled(prices[k]));
        info.trades.tradeQty.push_back(quantity(qtys[k]));
    }
}

// Prices are scaled to thousandths and null prices and volumes become 0, while the time is copied
// as it is. The cache must be one made for bars, and `row` is a position in the block.
void fillStockBar(MidLowFreqHqInfo& bar, const GeneralQuotationCache& cache, int row) {
    bar.tradeTime = cache.timestamps[row];
    bar.open = scaled(cache.open[row]);
    bar.low = scaled(cache.low[row]);
    bar.high = scaled(cache.high[row]);
    bar.close = scaled(cache.close[row]);
    bar.volume = quantity(cache.volume[row]);
    bar.reserved = 0;
    bar.upLimitPrice = scaled(cache.upLimitPrice[row]);
    bar.downLimitPrice = scaled(cache.downLimitPrice[row]);
}

void feedStockSnapshot(MatchingEnginePlugin::StockSnapshotEngine* engine, const std::string& symbol,
                       MatchingEnginePlugin::ExtraType::HqSnapshotInfo& info) {
    // Stops the run rather than dropping the row, which would leave the strategy's orders
    // unmatched without a sign.
    if (engine == nullptr) throw RuntimeException("[PLUGIN::BACKTEST] The snapshot matching engine is missing.");
    // The delivery time is read from the record, so the record has to be filled first.
    engine->deliverQuoteTo(symbol, info, info.timestamp);
}

void feedStockBar(MatchingEnginePlugin::MidLowSnapshotEngine* engine, const std::string& symbol,
                  MidLowFreqHqInfo& bar) {
    if (engine == nullptr) throw RuntimeException("[PLUGIN::BACKTEST] The bar matching engine is missing.");
    engine->insertMsg(symbol, bar);
}

// The single engine's handle is tried as both kinds, and the kind that does not fit is left empty.
// This has to run before the first row is fed, since the feeds throw on a missing engine.
void StockBacktestEngine::resolveMatchEngines() {
    holdStockSnapshotEngine(snapshotEngine, stockEngines().singleEngine);
    holdStockBarEngine(barEngine, stockEngines().singleEngine);
    holdEngine(xshgTickEngine, stockEngines().xshgEngine);
    holdEngine(xsheTickEngine, stockEngines().xsheEngine);
}

// Anything but the bar feed gets the snapshot columns. The tick parse does not use this and builds
// its own cache.
GeneralQuotationCache StockBacktestEngine::blockCache() const {
    return stockBlockCache(quotationSource, rules().stockFeed == StockFeed::BAR);
}

// Parses the rows from `cursor` up to but not including `target`, loading blocks as needed. With
// blocks of 1024, going from 1000 to 1030 parses positions 1000 to 1023, loads the next block and
// parses positions 0 to 5. It returns `parseOnly`, so a true result tells the caller to leave
// before any callback.
bool StockBacktestEngine::updateQuotationHelper(Heap* heap, int cursor, int target, bool parseOnly) {
    QuotationSource& source = quotationSource;
    int from = cursor;
    while (target >= source.cachedNum) {
        // The target is the end of the source, so there is no further block to load. A target of
        // 2048 gives remainder 0, which here means the full block and not an empty range.
        if (target == source.cachedNum && target == source.rowNum) {
            if (from < target) parseQuotation(heap, from % BLOCK, target % BLOCK == 0 ? BLOCK : target % BLOCK);
            return parseOnly;
        }
        // Finishes the cached block before the load below replaces it.
        if (from < source.cachedNum) parseQuotation(heap, from % BLOCK, BLOCK);
        // Shows whether the load brought any rows. Without the comparison a target beyond the end
        // of the source would keep the loop running forever.
        const int before = source.cachedNum;
        cacheDataFromSource();
        if (source.cachedNum == before) return parseOnly;  // nothing more to read
        from = source.batchStart;
    }
    // The target now lies inside the cached block. When it is exactly the block's first row,
    // nothing is left to parse and the test skips the call.
    if (from < target) parseQuotation(heap, from % BLOCK, target % BLOCK);
    return parseOnly;
}

// Both ends are positions in the cached block, with `to` exclusive. Both tick feeds share one
// parser, and a feed of kind NONE reads nothing.
void StockBacktestEngine::parseQuotation(Heap* heap, int from, int to) {
    switch (rules().stockFeed) {
        case StockFeed::SNAPSHOT: parseSnapshotQuotationAndUpdateStatus(heap, from, to); break;
        case StockFeed::BAR: parseMinuteOrDayQuotationAndUpdateStatus(heap, from, to); break;
        case StockFeed::TICK:
        case StockFeed::COMBINED_TICK: parseTickQuotationAndUpdateStatus(heap, from, to); break;
        case StockFeed::NONE: break;
    }
}

// Parses the batch first and then calls the strategy, so the callbacks see the state after the
// batch's last row.
void StockBacktestEngine::updateSnapshotQuotation(Heap* heap, int& cursor, int target, long long timestamp,
                                                  bool flag, bool parseOnly, long long period) {
    prepareUpdateQuotation(cursor, target, quotationSource.batchStart, quotationSource.cachedNum);
    if (updateQuotationHelper(heap, cursor, target, parseOnly)) return;
    bool quotationTail = false;
    bool indicatorTail = false;
    // In this mode the strategy gets only the bars built from the snapshots, so no snapshot table
    // is prepared.
    if (this->cursor().snapshotMode().callbackForSnapshot == 2) {
        SnapshotTables bars = handleSnapshotBarHelper(indicatorTail, period);
        handleOnBarOnFrequency(heap, bars.barFirstRows, bars.barLastRows);
    } else {
        SnapshotTables tables = handleSnapshotHelper(indicatorInfo().snapshotEngine, cursor, target, flag,
                                                     quotationTail, indicatorTail, period);
        handleSnapshot(heap, tables.snapshotTable, flag, tables.barFirstRows, tables.barLastRows, timestamp);
    }
    clearQuotationTail(quotationTail, indicatorTail);
    // Moved last because handleSnapshotHelper above still needs the old start of the range.
    cursor = target;
}

void StockBacktestEngine::updateBarQuotation(Heap* heap, const TableSP& table, int& cursor, int target,
                                             bool parseOnly) {
    prepareUpdateQuotation(cursor, target, quotationSource.batchStart, quotationSource.cachedNum);
    if (updateQuotationHelper(heap, cursor, target, parseOnly)) return;
    bool quotationTail = false;
    SnapshotTables tables = handleBarHelper(table, indicatorInfo().klineEngine, quotationTail);
    // currentBarTime was set by the parse to the time of the last selected row. If the universe
    // skipped the whole batch, it still holds an earlier time.
    handleOnBar(heap, tables.barFirstRows, currentBarTime);
    clearQuotationTail(quotationTail, false);
    cursor = target;
}

void StockBacktestEngine::fillSnapshotInfo(QuotationSource& source, const std::string& symbol, long long time,
                                           double lastPrice, double upLimit, double downLimit, long long totalBid,
                                           long long totalOffer, int row, bool withTrades, int position) {
    fillStockSnapshotInfo(snapshotInfo, source, symbol, time, lastPrice, upLimit, downLimit, totalBid, totalOffer,
                          row, withTrades, position);
}

// Sends whatever fillSnapshotInfo last put in snapshotInfo, so the two calls go in pairs.
// deliverEach follows each record, before the next row is fed.
void StockBacktestEngine::feedSnapshotInfo(const std::string& symbol) {
    feedStockSnapshot(snapshotEngine, symbol, snapshotInfo);
    orders().deliverEach();
}

void StockBacktestEngine::feedBar(const std::string& symbol, MidLowFreqHqInfo& bar) {
    feedStockBar(barEngine, symbol, bar);
    orders().deliverEach();
}

// For each selected row the message is appended first, then the prices are updated, then the row
// is matched, and last the algorithm orders are checked.
void StockBacktestEngine::parseSnapshotQuotationAndUpdateStatus(Heap* heap, int from, int to) {
    StockQuotationSource& source = quotationSource;
    const ConstantSP& symbols = source.cols[0];
    const bool withTrades = config().dataType == DATA_SNAPSHOT_TRADE;
    // Frequency mode makes its messages from the bars, not from the rows.
    const MessageForm form = cursor().snapshotMode().callbackForSnapshot != 2 ? callbackMode().messageForm(config())
                                                                              : MessageForm::TABLES;
    const GeneralQuotationCache cache = blockCache();
    RowReader rows(*this, symbols, source.batchStart, from, to);
    for (int i = from; i < to; ++i) {
        // `r` is the row in the whole source and `i` its position in the block: position 6 of the
        // block starting at 1024 is row 1030. Array columns and messages need the first, cached
        // columns the second.
        const int r = source.batchStart + i;
        if (rows.skip(i, rowSymbol)) continue;
        // Refers to the engine's own rowSymbol, so its text changes with the next row read.
        const std::string& symbol = rowSymbol;
        const long long time = source.cachedLong(S_TIME, i);
        updateBarMap(cursor().snapshotMode(), time, r, symbol);
        if (form == MessageForm::JIT_RECORDS) {
            if (withTrades)
                jit().snapshotMsgs().appendStockMarginSnapshot2(source, symbol, r, i);
            else
                jit().snapshotMsgs().appendStockMarginSnapshot1(source, symbol, r, i);
        } else if (form == MessageForm::DICTIONARIES) {
            // The append needs a free slot, so the store grows before it is used.
            if (callbacks().snapshotMsgs().count >= callbacks().snapshotMsgs().capacity) callbacks().snapshotMsgs().expand();
            if (withTrades)
                callbacks().snapshotMsgs().appendStockMarginSnapshot2(source, symbol, r, i);
            else
                callbacks().snapshotMsgs().appendStockMarginSnapshot1(source, symbol, r, i);
        }
        const double lastPrice = source.cachedDouble(S_LAST, i);
        // Matching mode three bypasses the simulator: the row's price goes to updatePriceTradeInfo
        // and no record is filled.
        if (isMatchingModeThree()) {
            updatePriceTradeInfo(storeLastPrice(symbol, lastPrice, true), symbol, cache, i);
        } else {
            fillSnapshotInfo(source, symbol, time, lastPrice, source.cachedDouble(S_UP, i),
                             source.cachedDouble(S_DOWN, i), source.cachedLong(S_TOTAL_BID, i),
                             source.cachedLong(S_TOTAL_OFFER, i), r, withTrades, i);
            // Done before the feed, so that whatever the matching sets off already sees this row's
            // price.
            updateLastPrice(symbol, lastPrice, true);
            feedSnapshotInfo(symbol);
        }
        if (config().enableAlgoOrder) {
            // The monitor must find this row among the selected ones, so the pending rows are
            // written out first.
            rows.flush();
            monitorAlgorithmOrder(heap, symbol, time, lastPrice);
        }
    }
    // Done explicitly although the destructor also flushes, because there an error would be
    // swallowed and here it reaches the caller.
    rows.flush();
}

// Works like the snapshot parse, with the close as the last price. Bars have no array columns, so
// the whole record comes from the cached block.
void StockBacktestEngine::parseMinuteOrDayQuotationAndUpdateStatus(Heap* heap, int from, int to) {
    StockQuotationSource& source = quotationSource;
    const ConstantSP& symbols = source.cols[0];
    const GeneralQuotationCache cache = blockCache();
    MidLowFreqHqInfo bar;
    RowReader rows(*this, symbols, source.batchStart, from, to);
    const MessageForm form = callbackMode().messageForm(config());
    for (int i = from; i < to; ++i) {
        const int r = source.batchStart + i;
        if (rows.skip(i, rowSymbol)) continue;
        const std::string& symbol = rowSymbol;
        if (form == MessageForm::JIT_RECORDS) {
            jit().barMsgs().appendStockBar(source, symbol, r, i);
        } else if (form == MessageForm::DICTIONARIES) {
            if (callbacks().barMsgs().count >= callbacks().barMsgs().capacity) callbacks().barMsgs().expand();
            callbacks().barMsgs().appendStockBar(source, symbol, r, i);
        }
        const long long time = source.cachedLong(B_TIME, i);
        currentBarTime = time;
        const double close = source.cachedDouble(B_CLOSE, i);
        // Stored ahead of both branches, and the slot saves mode three from looking the symbol up
        // again.
        const PriceBook::Slot priceSlot = storeLastPrice(symbol, close, true);
        if (isMatchingModeThree()) {
            updatePriceTradeInfo(priceSlot, symbol, cache, i);
        } else {
            fillStockBar(bar, cache, i);
            feedBar(symbol, bar);
        }
        if (config().enableAlgoOrder) {
            rows.flush();
            monitorAlgorithmOrder(heap, symbol, time, close);
        }
    }
    rows.flush();
}

// `row` is the position in the cached columns and `sourceRow` the row the array cursors move to.
// Interval trades are never passed on this path.
void StockBacktestEngine::insertMultiSnapData(QuotationSource& source, const GeneralQuotationCache& cache,
                                              const std::string& symbol, int row, int sourceRow) {
    const double lastPrice = cache.lastPrice[row];
    const PriceBook::Slot priceSlot = storeLastPrice(symbol, lastPrice, true);
    if (isMatchingModeThree()) {
        updatePriceTradeInfo(priceSlot, symbol, cache, row);
        return;
    }
    fillSnapshotInfo(source, symbol, cache.timestamps[row], lastPrice, cache.upLimitPrice[row],
                     cache.downLimitPrice[row], cache.totalBidQty[row], cache.totalOfferQty[row], sourceRow, false,
                     row);
    feedSnapshotInfo(symbol);
}

// Needs no source because a bar is complete in the cached columns. The cache must have been made
// for bars.
void StockBacktestEngine::insertMultiBarData(const GeneralQuotationCache& cache, const std::string& symbol, int row) {
    const double close = cache.close[row];
    const PriceBook::Slot priceSlot = storeLastPrice(symbol, close, true);
    if (isMatchingModeThree()) {
        updatePriceTradeInfo(priceSlot, symbol, cache, row);
        return;
    }
    MidLowFreqHqInfo bar;
    fillStockBar(bar, cache, row);
    feedBar(symbol, bar);
}

}  // namespace BacktestPlugin
}  // namespace krv
