// Quotation rows of the credit account: messages for the strategy, last
// prices, the quote maps of the immediate mode, the stock feed's records into
// the simulator's handlers and the onSnapshot and onBar steps; and indicator
// subscriptions.
#include <algorithm>
#include <cstdio>

#include "Margin/MarginTradingEngine.h"
#include "Stock/StockFeed.h"
#include "indicators/IndicatorUtil.h"
#include "jit/JitBridge.h"
#include "krv/array_vector.h"
#include "krv/exceptions.h"
#include "krv/scalar.h"
#include "krv/util.h"
#include "util/Schema.h"

namespace krv {
namespace BacktestPlugin {

namespace {

// Checks a quotation table before use, then replays its rows into strategy messages, last prices
// and order matching. The bar and snapshot update methods walk the rows from the cursor up to an
// exclusive end, one cached block of CHUNK rows at a time, and hand each stretch to
// parseQuotation. They then compute indicators, call the strategy, clear the tail and move the
// cursor. The walk depends on quotationSource, whose batchStart and cachedNum change as blocks are
// loaded, so row offsets hold for the current block only. Pending indicator subscriptions are
// turned into computations or engines separately.
constexpr int CHUNK = BACKTEST_BATCH;
// The refusal message spells out 50 by itself, so a change here must be made there too.
constexpr int MAX_LEVELS = 50;

}  // namespace

// Two whole-column tests decide first whether rows need scanning at all. A row that breaks a rule
// refuses the table only if its time lies in the clock's window, both ends included, and its
// symbol is in the universe; an empty universe admits every symbol.
void MarginTradingEngine::checkQuotationTable(const TableSP& table) {
    const bool bar = isBar(config().dataType);
    static const char* const BAR_PRICES[] = {"open", "low", "high", "close"};
    static const char* const SNAPSHOT_PRICES[] = {"lastPrice"};
    const char* const* priced = bar ? BAR_PRICES : SNAPSHOT_PRICES;
    const int pricedCount = bar ? 4 : 1;
    ConstantSP symbols = table->getColumn("symbol");
    ConstantSP times = table->getColumn(bar ? "tradeTime" : "timestamp");
    if (symbols.isNull() || times.isNull()) return;  // the schema check reports it
    ConstantSP columns[4];
    bool anyNull = false;
    for (int c = 0; c < pricedCount; ++c) {
        columns[c] = table->getColumn(priced[c]);
        // The cast gives a null pointer for a column that is missing or no vector, and such a
        // column then counts as having no nulls.
        const auto* column = dynamic_cast<const Vector*>(columns[c].get());
        anyNull = anyNull || (column != nullptr && column->hasNull());
    }
    // Row ends of the bid and offer price arrays, when some row may hold more than 50 levels.
    VectorSP levelEnds[2];
    // Entries are packed from the front, so index 0 is not always the bid side: if only offerPrice
    // is large enough, it takes slot 0.
    int levelCount = 0;
    if (!bar) {
        for (const char* name : {"bidPrice", "offerPrice"}) {
            auto* levels = dynamic_cast<FastArrayVector*>(table->getColumn(name).get());
            // The value vector holds the levels of all rows end to end, so a total of 50 or fewer
            // proves that no single row exceeds the limit.
            if (levels != nullptr && levels->getValueVector()->size() > MAX_LEVELS)
                levelEnds[levelCount++] = levels->getIndexVector();
        }
    }
    if (!anyNull && levelCount == 0) return;
    const INDEX rows = table->size();
    // Rows are read a block at a time; a row is placed (window, universe)
    // only when it breaks a rule.
    constexpr int BLOCK = 1024;
    // One buffer per column, because both columns' row ends are in use at the same time while a
    // block is scanned.
    INDEX endBuffers[2][BLOCK];
    for (INDEX first = 0; first < rows; first += BLOCK) {
        const int n = static_cast<int>(std::min<INDEX>(BLOCK, rows - first));
        const INDEX* ends[2] = {nullptr, nullptr};
        for (int e = 0; e < levelCount; ++e) ends[e] = levelEnds[e]->getIndexConst(first, n, endBuffers[e]);
        for (int k = 0; k < n; ++k) {
            const INDEX i = first + k;
            int nullColumn = -1;
            // Stops at the first null column, which is the one the message names; without any
            // nulls the loop does not run.
            for (int c = 0; c < pricedCount && anyNull && nullColumn < 0; ++c)
                if (!columns[c].isNull() && columns[c]->isNull(i)) nullColumn = c;
            bool deep = false;
            for (int e = 0; e < levelCount; ++e) {
                // Row ends are cumulative, so a row's depth is its end minus the previous row's
                // end: ends 10 and 70 give row 1 a depth of 60, which is too deep. At the start of
                // a later block, say row 1024, the previous end lies outside the buffer and is
                // fetched singly.
                const INDEX start = i == 0 ? 0 : (k == 0 ? levelEnds[e]->getIndex(i - 1) : ends[e][k - 1]);
                deep = deep || ends[e][k] - start > MAX_LEVELS;
            }
            if (nullColumn < 0 && !deep) continue;
            const long long time = times->getLong(i);
            if (time < clock().startTime() || time > clock().endTime()) continue;
            const std::string symbol = symbols->getString(i);
            if (!universe().empty() && universe().count(symbol) == 0) continue;
            // A row that has both a null price and too many levels is reported for the null.
            if (nullColumn >= 0)
                throw RuntimeException(std::string("[PLUGIN::BACKTEST] Null ") + priced[nullColumn] +
                                       " in quotation row " + std::to_string(i) + " of symbol " + symbol +
                                       "; the table is refused.");
            throw RuntimeException("[PLUGIN::BACKTEST] More than 50 levels in quotation row " + std::to_string(i) +
                                   " of symbol " + symbol + "; the table is refused.");
        }
    }
}

// Replays rows from cursor to end, then runs the onBar step. With a CHUNK of 1000, cursor 900, end
// 2300 and 1000 rows cached, it parses offsets 900 to 1000, loads a block and parses 0 to 1000,
// loads again and parses 0 to 300, provided each load raises cachedNum by 1000.
void MarginTradingEngine::updateBarQuotation(Heap* heap, const TableSP& table, int& cursor, int end, bool final) {
    StockQuotationSource& source = quotationSource;
    prepareUpdateQuotation(cursor, end, source.batchStart, source.cachedNum);
    int c = cursor;
    bool done = false;
    while (end >= source.cachedNum) {
        // The range ends exactly where the source does, so there is no further block to load. An
        // end that is a multiple of CHUNK has remainder 0 and must be read as a full block, or its
        // rows would be skipped.
        if (end == source.cachedNum && end == source.rowNum) {
            parseQuotation(heap, c % CHUNK, end % CHUNK == 0 ? CHUNK : end % CHUNK);
            done = true;
            break;
        }
        parseQuotation(heap, c % CHUNK, CHUNK);
        cacheDataFromSource();
        c = source.batchStart;
    }
    // When end fell exactly on a block border and another block was loaded, end % CHUNK is 0 and
    // this call parses nothing.
    if (!done && end < source.cachedNum) parseQuotation(heap, c % CHUNK, end % CHUNK);
    // A final call only parses: no indicators, no callback, and the cursor is not set to end.
    if (final) return;
    bool tailUsed = false;
    SnapshotTables tables = handleBarHelper(table, indicatorInfo().klineEngine, tailUsed);
    handleOnBar(heap, tables.barFirstRows, clock().lastMsgTime());
    clearQuotationTail(tailUsed, false);
    cursor = end;
}

// Uses the same block walk as updateBarQuotation, but one handleSnapshot call receives the
// snapshot table together with the first and last rows of bars, so a step that closes a bar is
// handled along with its snapshots.
void MarginTradingEngine::updateSnapshotQuotation(Heap* heap, int& cursor, int end, long long time, bool barEnd,
                                                  bool final, long long barTime) {
    StockQuotationSource& source = quotationSource;
    prepareUpdateQuotation(cursor, end, source.batchStart, source.cachedNum);
    int c = cursor;
    bool done = false;
    while (end >= source.cachedNum) {
        if (end == source.cachedNum && end == source.rowNum) {
            parseQuotation(heap, c % CHUNK, end % CHUNK == 0 ? CHUNK : end % CHUNK);
            done = true;
            break;
        }
        parseQuotation(heap, c % CHUNK, CHUNK);
        cacheDataFromSource();
        c = source.batchStart;
    }
    if (!done && end < source.cachedNum) parseQuotation(heap, c % CHUNK, end % CHUNK);
    if (final) return;
    bool tailUsed = false, extraUsed = false;
    // The helper needs the unmoved cursor as the start of the range, which is why the cursor is
    // set to end last.
    SnapshotTables tables =
        handleSnapshotHelper(indicatorInfo().snapshotEngine, cursor, end, barEnd, tailUsed, extraUsed, barTime);
    handleSnapshot(heap, tables.snapshotTable, barEnd, tables.barFirstRows, tables.barLastRows, time);
    clearQuotationTail(tailUsed, extraUsed);
    cursor = end;
}

// Takes each row through a fixed sequence: message, last price, matching, delivery of fills. The
// bounds are offsets within the cached block; with batchStart 2000, offset 5 is source row 2005.
// Cached columns are indexed by the offset, while the source takes the row as well.
void MarginTradingEngine::parseQuotation(Heap* heap, int first, int last) {
    (void)heap;
    StockQuotationSource& source = quotationSource;
    const bool bar = isBar(config().dataType);
    const ConstantSP& symbols = source.cols[0];
    const GeneralQuotationCache cache = stockBlockCache(source, bar);
    MatchingEnginePlugin::MidLowFreqHqInfo barRecord;
    const MessageForm form = callbackMode().messageForm(config());
    for (int i = first; i < last; ++i) {
        // A true result drops the row before it can leave a message, a price or a match.
        if (parseHelper(symbols, source.batchStart, i, rowSymbol)) continue;
        const std::string& symbol = rowSymbol;
        const int row = source.batchStart + i;
        // With neither of these two forms no message is built, yet prices and matching still go
        // ahead.
        if (form == MessageForm::JIT_RECORDS) {
            if (bar)
                jit().barMsgs().appendStockBar(source, symbol, row, i);
            else
                jit().snapshotMsgs().appendStockMarginSnapshot1(source, symbol, row, i);
        } else if (form == MessageForm::DICTIONARIES) {
            MsgDict& messages = bar ? static_cast<MsgDict&>(callbacks().barMsgs()) : static_cast<MsgDict&>(callbacks().snapshotMsgs());
            // Room is made before the append, so the message being added always finds the
            // dictionary list already expanded.
            if (messages.count >= messages.capacity) {
                messages.init(cursor().quotationBuffer(), false, false);
                messages.expand();
            }
            if (bar)
                callbacks().barMsgs().appendStockBar(source, symbol, row, i);
            else
                callbacks().snapshotMsgs().appendStockMarginSnapshot1(source, symbol, row, i);
        }
        if (bar) {
            // updateBarQuotation passes this time to handleOnBar, so the callback gets the time of
            // the last bar parsed here, not that of a skipped row.
            clock().lastMsgTime() = cache.timestamps[i];
            if (!isMatchingModeThree()) fillStockBar(barRecord, cache, i);
            notePrice(symbol, cache.close[i]);
        } else {
            if (!isMatchingModeThree())
                fillStockSnapshotInfo(snapshotInfo, source, symbol, cache.timestamps[i], cache.lastPrice[i],
                                      cache.upLimitPrice[i], cache.downLimitPrice[i], cache.totalBidQty[i],
                                      cache.totalOfferQty[i], row, false, i);
            notePrice(symbol, cache.lastPrice[i]);
        }
        // Matching mode three works from prices alone: the row updates the price trade data, and
        // neither the handler feed nor deliverEach is reached.
        if (isMatchingModeThree()) {
            updatePriceTradeInfo(symbol, cache, i);
            continue;
        }
        // Straight into the symbol's handler, so the orders it fills see the
        // quote of their own row.
        if (bar)
            feedStockBar(barEngine, symbol, barRecord);
        else
            feedStockSnapshot(snapshotEngine, symbol, snapshotInfo);
        // Runs within the loop, so this row's fills are delivered before the next row is parsed.
        orders().deliverEach();
    }
}

// Works through the pending subscriptions: prepares the output table, the classes for JIT mode,
// then either a direct computation or a reactive state engine.
void MarginTradingEngine::subscribeIndicatorImpl(Heap* heap, const ConstantSP& quotationTable) {
    TableSP source = quotationTable.staticCast<Table>();
    std::vector<SubIndicatorArg>& pending = indicatorInfo().subArgs;
    for (size_t k = 0; k < pending.size(); ++k) {
        const SubIndicatorArg& arg = pending[k];
        DictionarySP indicators = arg.metricDict.staticCast<Dictionary>();
        TableSP output = prepareIndicatorOutput(heap, indicators);
        // Both kline kinds share the bar indicator class, just as they share klineEngine below.
        callbackMode().prepareJit([&] {
            if (arg.kind == "kline" || arg.kind == "snapshot_kline")
                prepareIndicatorJIT(jitField.barIndicatorClass, "MarginOnBarIndicator", output,
                                    jitField.barIndicatorInstances);
            else if (arg.kind == "snapshot")
                prepareIndicatorJIT(jitField.snapshotIndicatorClass, "MarginOnSnapshotIndicator", output,
                                    jitField.snapshotIndicatorInstances);
        });
        // When the computation accepts the subscription, the validity check and the engine are
        // skipped for it; with the option off, the computation is never tried.
        if (config().enableIndicatorOptimize &&
            subscribeIndicatorByComputation(arg.kind, indicators, config().dataType, indicatorInfo().windowSize,
                                            indicatorInfo().snapshotEngine.computation,
                                            indicatorInfo().klineEngine.computation, config().isJIT, ledger().status()))
            continue;
        checkValidSubscribeIndicator(arg.kind);
        if (arg.kind == "snapshot")
            subscribeIndicatorHelper(heap, name() + "_reactiveState_snapshot", indicatorInfo().snapshotEngine, source,
                                     output, indicators, -1);
        else
            subscribeIndicatorHelper(heap, name() + "_reactiveState_kline", indicatorInfo().klineEngine, source, output,
                                     indicators, -1);
    }
    // Emptied so that a later call does not subscribe the same indicators twice.
    pending.clear();
}

}  // namespace BacktestPlugin
}  // namespace krv
