// The bond engine's side of the run loop: intake and old-layout conversion,
// the chunked walk over a step's rows, interbank snapshot rows (fed to the
// simulator's bond engine) and trade bars, and the latest figures per bond.
#include "Bond/BondEngine.h"
#include "feed/QuotationNulls.h"
#include "XBond/XSHEXBondSnapshotEngine.h"
#include "krv/array_vector.h"
#include "krv/exceptions.h"
#include "krv/util.h"
#include "util/Schema.h"
#include "util/TableHelpers.h"

namespace krv {
namespace BacktestPlugin {

namespace {

// Width an old-layout table must have, and the number of columns parseOldQuotation produces.
constexpr int OLD_LAYOUT_COLUMNS = 15;

// Schema positions of xbondSnapshotCols and bondTradeCols the readers use.
constexpr int SNAPSHOT_BID_PRICE = 5;
constexpr int SNAPSHOT_BID_YIELD = 6;
constexpr int SNAPSHOT_ASK_PRICE = 9;
constexpr int SNAPSHOT_ASK_YIELD = 10;
// Positions in the bar table, read through the cached accessors in parseQuotation. A change in the
// schema's column order has to be repeated here.
constexpr int BAR_TRADE_DATE = 2;
constexpr int BAR_TRADE_CLEAN = 3;
constexpr int BAR_TRADE_DIRTY = 4;
constexpr int BAR_ACCRUED_INTEREST = 5;
constexpr int BAR_YIELD = 6;

// The first element of row `row` of an array column; 0 for an empty list or
// a null element.
double firstOfRow(const ConstantSP& column, INDEX row) {
    const auto* array = dynamic_cast<const FastArrayVector*>(column.get());
    if (array == nullptr) return 0.0;
    // The index holds the running end of each row's list. With ends {2, 2, 5}, row 0 starts at 0,
    // row 1 is empty and yields 0, and row 2 starts at 2.
    const VectorSP& index = array->getIndexVector();
    const int begin = row == 0 ? 0 : index->getInt(row - 1);
    if (index->getInt(row) <= begin) return 0.0;
    const double value = array->getValueVector()->getDouble(begin);
    return value == NULL_DOUBLE ? 0.0 : value;
}

// Slots of cfetsBest, not schema positions. setDataSource binds each one to its snapshot column.
constexpr int BEST_BID_PRICE = 0;
constexpr int BEST_ASK_PRICE = 1;
constexpr int BEST_BID_YIELD = 2;
constexpr int BEST_ASK_YIELD = 3;

}  // namespace

// Looks up the raw arrays once per table so that `at` can avoid virtual calls on each row. Where
// that isn't possible the pointers stay null and `at` falls back to firstOfRow.
void BondFirstElements::bind(const ConstantSP& arrays) {
    // The column is kept for the fallback, and also because the raw pointers below point into its
    // storage and are good only while it lives.
    column = arrays;
    ends = nullptr;
    values = nullptr;
    const auto* array = dynamic_cast<const FastArrayVector*>(arrays.get());
    if (array == nullptr) return;
    const VectorSP& index = array->getIndexVector();
    const VectorSP& elements = array->getValueVector();
    // The casts below are right for INT ends and DOUBLE values only, so other types take the
    // fallback.
    if (index->getType() != DT_INT || elements->getType() != DT_DOUBLE) return;
    ends = static_cast<const int*>(index->getDataArray());
    values = static_cast<const double*>(elements->getDataArray());
    // Both pointers are set or neither is, which is why `at` needs to test just one of them.
    if (ends == nullptr || values == nullptr) ends = nullptr, values = nullptr;
}

// Gives the same answer as firstOfRow, with 0 for an empty list or a null first element. `row`
// counts from the start of the bound table, not from the cached block.
double BondFirstElements::at(INDEX row) const {
    if (values == nullptr) return firstOfRow(column, row);
    const int begin = row == 0 ? 0 : ends[row - 1];
    if (ends[row] <= begin) return 0.0;
    const double value = values[begin];
    return value == NULL_DOUBLE ? 0.0 : value;
}

// Takes in a quotation table. Only interbank snapshots that the backtester did not create itself
// are converted from the old layout; other tables are passed on unchanged.
void BondBacktestEngine::appendQuotationMsg(Heap* heap, const TableSP& table) {
    initAgainToSubIndicator(heap, table);
    const int dataType = config().dataType;
    TableSP source = table;
    if (isSnapshot(dataType) && market_->bondMarket == BondMarket::INTERBANK && !config().createdByBacktester)
        source = parseOldQuotation(heap, table);
    appendQuotationMsgHelper(heap, source, quotationSource.cachedNum);
}

// Rebuilds an old-layout table in the order of xbondSnapshotCols. The map gives, for each new
// position, the old column to take, so columns are picked and reordered but no row is touched.
TableSP BondBacktestEngine::parseOldQuotation(Heap* heap, const TableSP& table) {
    if (table->columns() != OLD_LAYOUT_COLUMNS)
        throw RuntimeException(
            "[PLUGIN::BACKTEST] Old schema of bond backtest not support no order quotation and should has " +
            std::to_string(OLD_LAYOUT_COLUMNS) + " columns.");
    const std::map<int, int>& oldPositions = oldQuotationColIdx();
    std::vector<ConstantSP> cols;
    for (int i = 0; i < OLD_LAYOUT_COLUMNS; ++i) {
        const int old = oldPositions.at(i);
        ConstantSP column = table->getColumn(old);
        // Settlement types given as LONG lists become INT lists.
        if ((old == 9 || old == 10 || old == 11) && column->getType() == DT_LONG + ARRAY_TYPE_BASE) {
            std::vector<ConstantSP> args{column};
            column = callServerFunc(heap, "int", args);
        }
        cols.push_back(column);
    }
    return Util::createTable(xbondSnapshotCols().names, cols);
}

namespace {

// The day of row `row` of a time column: DATE as it is, a TIMESTAMP or
// DATETIME by its day.
int dayOfTime(const ConstantSP& times, INDEX row) {
    const DATA_TYPE type = times->getType();
    if (type == DT_DATE) return times->getInt(row);
    // Milliseconds in a day for TIMESTAMP, seconds for the other time type.
    const long long perDay = type == DT_TIMESTAMP ? 86400000LL : 86400LL;
    const long long t = times->getLong(row);
    // Rounds down for times before 1970 too. For a DATETIME of -1 this gives -((1 + 86399) /
    // 86400) = -1, the day before the epoch, where plain division would give 0.
    return static_cast<int>(t >= 0 ? t / perDay : -((-t + perDay - 1) / perDay));
}

}  // namespace

// Trade rows (bars, and the exchange's trades) price every fill and every
// day's value: a null clean or dirty price, accrued interest or yield is
// refused with the table, as the other kinds refuse null prices.
void BondBacktestEngine::refuseNullTradePrices(const TableSP& table) const {
    // A table with no tradeClean column, or with one that isn't DOUBLE, is left unchecked.
    if (!table->contain("tradeClean") || table->getColumn("tradeClean")->getType() != DT_DOUBLE) return;
    // Tables without a tradeDate column are dated by their timestamp. The day is needed because
    // the check is given the configured start and end dates.
    ConstantSP times = table->getColumn(table->contain("tradeDate") ? "tradeDate" : "timestamp");
    refuseNullQuotes(table, {"tradeClean", "tradeDirty", "tradeAccruedInterest", "yield"}, universe(),
                     config().startDate, config().endDate, [&](INDEX r) { return dayOfTime(times, r); });
}

// Binds a table as the source of the run. The null check comes first, so a refused table leaves
// the engine's source, cursor and bindings as they were.
void BondBacktestEngine::setDataSource(Heap* heap, const TableSP& table) {
    refuseNullTradePrices(table);
    if (config().enableIndicatorOptimize)
        batchComputeIndicator(heap, table, indicatorInfo().snapshotEngine.computation,
                              indicatorInfo().klineEngine.computation);
    cursor().quotationSubTable() = new SubTable(table, 0, 1);
    boundTable = table;
    quotationSource.setDataSource(config(), cursor().snapshotMode(), table, cursor().quotationBuffer());
    // Must follow quotationSource.setDataSource, since the columns are read from the source. Only
    // interbank snapshots use the book's mid, so nothing is bound for other data.
    if (market_->bondMarket == BondMarket::INTERBANK && isSnapshot(config().dataType)) {
        const std::vector<ConstantSP>& cols = quotationSource.cols;
        cfetsBest[BEST_BID_PRICE].bind(cols[SNAPSHOT_BID_PRICE]);
        cfetsBest[BEST_ASK_PRICE].bind(cols[SNAPSHOT_ASK_PRICE]);
        cfetsBest[BEST_BID_YIELD].bind(cols[SNAPSHOT_BID_YIELD]);
        cfetsBest[BEST_ASK_YIELD].bind(cols[SNAPSHOT_ASK_YIELD]);
    }
    // Chooses the JIT record layout by data type and market: interbank snapshots, exchange trades
    // or bars. Other data types throw here, before a row is read.
    callbackMode().prepareJit([&] {
        const int dataType = config().dataType;
        if (dataType == DATA_SNAPSHOT_TRADE && market_->bondMarket == BondMarket::INTERBANK)
            jit().snapshotMsgs().init(cursor().quotationBuffer(), false, "JITSnapshotMsg");
        else if (dataType == DATA_SNAPSHOT_TRADE)
            jit().snapshotMsgs().init(cffexBondTradeCols().names, cffexBondTradeCols().types, "JITTransactionMsg");
        else if (isBar(dataType))
            jit().barMsgs().init(cursor().quotationBuffer(), "JITBarMsg");
        else
            throw RuntimeException("[PLUGIN::BACKTEST] Jit for Bond only support dataType 2, 3, 4");
    });
}

void BondBacktestEngine::cacheDataFromSource() { quotationSource.cacheDataFromSource(config(), cursor().snapshotMode()); }

// The bound first elements are reset along with the source, because each holds on to a column of
// the old table.
void BondBacktestEngine::clearDataSource() {
    quotationSource.clear();
    boundTable = TableSP();
    for (BondFirstElements& best : cfetsBest) best = BondFirstElements();
}

// Parses rows [first, end) of the table even where they span several cached blocks. With blocks of
// 100 rows, a walk from 90 to 210 parses slots 90 to 100 of the first block, all of the second and
// slots 0 to 10 of the third. Rows are absolute; parseQuotation takes slots counted from
// batchStart.
void BondBacktestEngine::walkRows(int first, int end) {
    if (first >= end) {
        // An empty range (the end marker right after a flush) reads nothing.
        cursor().selectedRows()->clear();
        return;
    }
    prepareUpdateQuotation(first, end, quotationSource.batchStart, quotationSource.cachedNum);
    int row = first;
    // cachedNum is the absolute end of the cached block. Reaching it exactly also enters the loop,
    // so the next block is loaded ahead and the closing parse gets an empty range.
    while (end >= quotationSource.cachedNum) {
        const int start = quotationSource.batchStart;
        // The block ends with the table, so there is nothing further to load.
        if (end == quotationSource.cachedNum && end == quotationSource.rowNum) {
            parseQuotation(row - start, end - start);
            return;
        }
        parseQuotation(row - start, quotationSource.cachedNum - start);
        cacheDataFromSource();
        row = quotationSource.batchStart;
    }
    parseQuotation(row - quotationSource.batchStart, end - quotationSource.batchStart);
}

// Handles one step of snapshot rows: parse them, build the indicator tables, run the callbacks,
// then clear the used tails and move `first` to `end`. With parseOnly it returns early and leaves
// `first` for the caller to move.
void BondBacktestEngine::updateSnapshotQuotation(Heap* heap, int& first, int end, long long time, bool barEnd,
                                                 bool parseOnly, long long barTime) {
    walkRows(first, end);
    if (parseOnly) {
        if (market_->bondMarket == BondMarket::EXCHANGE) handleCFFEXSnapshot(heap);
        return;
    }
    bool quotationTailUsed = false;
    bool indicatorTailUsed = false;
    SnapshotTables tables = handleSnapshotHelper(indicatorInfo().snapshotEngine, first, end, barEnd, quotationTailUsed,
                                                 indicatorTailUsed, barTime);
    if (market_->bondMarket == BondMarket::INTERBANK) {
        handleSnapshot(heap, tables.snapshotTable, false, ConstantSP(), TableSP(), time);
    } else {
        handleCFFEXSnapshot(heap);
        // The transaction indicator takes the step's trade rows only; the view
        // is made only when one is subscribed.
        TableSP tradeRows;
        if (!indicatorInfo().transactionEngine.engine.isNull()) tradeRows = new SubTable(boundTable, cursor().selectedRows());
        handleTransaction(heap, tradeRows);
        // Taken from the tail itself on the exchange path, replacing the value
        // handleSnapshotHelper set.
        quotationTailUsed = !cursor().tail().quotation.isNull() && cursor().tail().quotation->rows() > 0;
    }
    clearQuotationTail(quotationTailUsed, indicatorTailUsed);
    first = end;
}

// The bar counterpart of updateSnapshotQuotation, with the same early return that leaves `first`
// unmoved.
void BondBacktestEngine::updateBarQuotation(Heap* heap, const TableSP& table, int& first, int end, bool parseOnly) {
    walkRows(first, end);
    if (parseOnly) return;
    bool quotationTailUsed = false;
    SnapshotTables tables = handleBarHelper(table, indicatorInfo().klineEngine, quotationTailUsed);
    // barTime_ was set while the rows were parsed and holds the time of the last row accepted, so
    // walkRows has to run first.
    handleOnBar(heap, tables.barFirstRows, barTime_);
    clearQuotationTail(quotationTailUsed, false);
    first = end;
}

void BondBacktestEngine::handleOnBar(Heap* heap, const TableSP& bars, long long barTime) {
    // Stands before the empty-table return, so the set of bar symbols is cleared even in a step
    // that calls no strategy.
    if (config().dataType == DATA_MINUTE_BAR && !universe().empty()) cursor().barSymbols().clear();
    if (bars.isNull() || bars->rows() == 0) return;
    callbackMode().strategyCall([&] { handleOnBarNonJIT(heap, bars, barTime); }, [&] { handleOnBarJIT(heap, bars); });
}

// Sends snapshot slots to the parser of their market and handles bars here. For each bar it queues
// the strategy's message, then stores the latest yield, interest and prices.
void BondBacktestEngine::parseQuotation(int firstSlot, int endSlot) {
    const int dataType = config().dataType;
    if (isSnapshot(dataType)) {
        if (market_->bondMarket == BondMarket::EXCHANGE)
            parseCffexSnapshotQuotationAndUpdateStatus(firstSlot, endSlot);
        else
            parseCfetsSnapshotQuotationAndUpdateStatus(firstSlot, endSlot);
        return;
    }
    const int batchStart = quotationSource.batchStart;
    const MessageForm form = callbackMode().messageForm(config());
    for (int s = firstSlot; s < endSlot; ++s) {
        // True means the row is not to be used: it then produces no message and changes no price.
        // Otherwise rowSymbol holds the row's bond for the lines below.
        if (parseHelper(quotationSource.cols[0], batchStart, s, rowSymbol)) continue;
        if (form == MessageForm::JIT_RECORDS) {
            jit().barMsgs().appendCfetsBondBar(quotationSource, rowSymbol, batchStart + s, s);
        } else if (form == MessageForm::DICTIONARIES) {
            // The message pool is full, so it is prepared again and enlarged before the next
            // record is added.
            if (callbacks().barMsgs().count == callbacks().barMsgs().capacity) {
                callbacks().barMsgs().init(cursor().quotationBuffer(), false, false);
                callbacks().barMsgs().expand();
            }
            callbacks().barMsgs().appendCfetsBondBar(quotationSource, rowSymbol, batchStart + s, s);
        }
        barTime_ = quotationSource.cachedLong(BAR_TRADE_DATE, s);
        BondLastestInfos& latest = getLastestInfo(rowSymbol, false);
        latest.hasTradePrice = true;
        latest.yield = quotationSource.cachedDouble(BAR_YIELD, s);  // as the bar gives it
        latest.accruedInterest = quotationSource.cachedDouble(BAR_ACCRUED_INTEREST, s);
        latest.fullPrice = quotationSource.cachedDouble(BAR_TRADE_DIRTY, s);
        // The clean price becomes the last price that orders are valued at; the dirty price is
        // kept only as fullPrice.
        updateLastPrice(rowSymbol, quotationSource.cachedDouble(BAR_TRADE_CLEAN, s), true);
    }
}

// Runs each interbank row through the message pool, the latest figures and the matching engine, in
// that order. A row's own prices are therefore stored before its quote can cause a fill.
void BondBacktestEngine::parseCfetsSnapshotQuotationAndUpdateStatus(int firstSlot, int endSlot) {
    const int batchStart = quotationSource.batchStart;
    // The range's known slots are found in one pass first, where the lookups
    // of successive rows overlap; a bond seen for the first time gets its
    // slot in the row loop, after the universe has let its row in.
    if (cfetsRowSlots.size() < static_cast<size_t>(endSlot)) cfetsRowSlots.resize(endSlot);
    for (int s = firstSlot; s < endSlot; ++s) {
        auto found = cfetsSlots.find(quotationSource.cachedString(0, s));
        // Null marks a bond not seen before. These pointers are held while cfetsSlot may add other
        // bonds, so the map must not move its elements on insertion.
        cfetsRowSlots[s] = found == cfetsSlots.end() ? nullptr : &found->second;
    }
    const MessageForm form = callbackMode().messageForm(config());
    for (int s = firstSlot; s < endSlot; ++s) {
        if (parseHelper(quotationSource.cols[0], batchStart, s, rowSymbol)) continue;
        if (form == MessageForm::JIT_RECORDS) {
            jit().snapshotMsgs().appendCfetsBondSnapshot(quotationSource, rowSymbol, batchStart + s, s);
        } else if (form == MessageForm::DICTIONARIES) {
            if (callbacks().snapshotMsgs().count == callbacks().snapshotMsgs().capacity) {
                callbacks().snapshotMsgs().init(cursor().quotationBuffer(), false, false);
                callbacks().snapshotMsgs().expand();
            }
            callbacks().snapshotMsgs().appendCfetsBondSnapshot(quotationSource, rowSymbol, batchStart + s, s);
        }
        // Fills cfetsQuote and cfetsBuffer from the slot, and returns the channel whose matcher
        // the quote belongs to.
        const int channel = parseCfetsSnapshotMatchingEngine(bondEngine, quotationSource, cfetsQuote, cfetsBuffer, s);
        // If a new bond appears twice in the range, both rows have a null entry; the second call
        // to cfetsSlot then finds what the first one made.
        CfetsSymbolSlots& slot = cfetsRowSlots[s] != nullptr ? *cfetsRowSlots[s] : cfetsSlot(rowSymbol);
        // Passes the absolute row, because cfetsBest is bound to whole columns while `s` counts
        // within the cached block.
        updateCfetsQuotation(slot, rowSymbol, cfetsBuffer.tradePrices, cfetsBuffer.tradeYields, batchStart + s);
        // What insertMsg(symbol, record, channel) does, through the kept
        // handler; the handler takes the record's lists, and the record gets
        // storage back for the next row.
        if (!isMatchingModeThree()) cfetsMatcher(slot, channel, rowSymbol).takeQuote(cfetsQuote);
        // Called after each row, so what a quote brings about is dealt with before the next row
        // changes prices.
        orders().deliverEach();
    }
}

// Finds or creates the bond's slot. A new one is tied to its latestInfos entry straight away, so
// updateCfetsQuotation can use `latest` without a null check.
CfetsSymbolSlots& BondBacktestEngine::cfetsSlot(const std::string& symbol) {
    auto found = cfetsSlots.find(symbol);
    if (found != cfetsSlots.end()) return found->second;
    CfetsSymbolSlots& slot = cfetsSlots[symbol];
    slot.latest = &getLastestInfo(symbol, false);
    return slot;
}

// Returns the matcher for a bond and channel, asking the engine only when none is kept or the kept
// one is out of date.
MatchingEnginePlugin::XSHEXBondSnapshotHandler& BondBacktestEngine::cfetsMatcher(CfetsSymbolSlots& slot, int channel,
                                                                                const std::string& symbol) {
    const long long epoch = bondEngine->handlersEpoch();
    auto& matcher = slot.matchers[channel];
    // A different epoch means the engine's handlers have changed since this pointer was stored, so
    // it must be fetched again before use.
    if (matcher == nullptr || slot.matcherEpochs[channel] != epoch) {
        matcher = bondEngine->findOrCreateHandler(channel, symbol);
        slot.matcherEpochs[channel] = epoch;
    }
    return *matcher;
}

// Sets the bond's last price and yield from the row's last trade, or from the middle of the book
// while the bond has not traded yet.
void BondBacktestEngine::updateCfetsQuotation(CfetsSymbolSlots& slot, const std::string& symbol,
                                              const std::vector<double>& tradePrices,
                                              const std::vector<double>& tradeYields, int row) {
    // An empty trade list counts as price 0 and so falls through to the book.
    const double lastTrade = tradePrices.empty() ? 0.0 : tradePrices.back();
    BondLastestInfos& latest = *slot.latest;
    // updateLastPrice through the kept entry: the stored price, then the
    // benchmark's start when asked (the multi-asset account's benchmark
    // takes the whole call).
    auto storeLastPrice = [&](double price, bool benchmarkStart) {
        if (config().isMultiAssetAccount) {
            updateLastPrice(symbol, price, benchmarkStart);
            return;
        }
        // The price entry is looked up once per bond and its address kept, which requires that
        // lastPrices() neither drops nor moves it while the slot is in use.
        if (slot.lastPrice == nullptr) slot.lastPrice = &lastPrices()[symbol];
        *slot.lastPrice = price;
        if (benchmarkStart && ledger().summary().hasBenchmark) updateBenchmarkStartPrice(symbol);
    };
    if (lastTrade > 0) {
        storeLastPrice(lastTrade, true);
        latest.hasTradePrice = true;
        // Yields arrive in percent and are stored as fractions: 2.5 becomes 0.025.
        latest.yield = (tradeYields.empty() ? 0.0 : tradeYields.back()) / 100;
        return;
    }
    // Once a trade price is known, a row without a usable trade changes nothing, so the mid never
    // overwrites a traded price.
    if (latest.hasTradePrice) return;
    // No usable trade (none, or a last price that is null or not positive):
    // the book's mid stands in until a trade is seen.
    const double price = bondMidValue(cfetsBest[BEST_BID_PRICE].at(row), cfetsBest[BEST_ASK_PRICE].at(row));
    // Rows with an empty or null best level feed 0 into this calculation. The mid price is then
    // stored without touching the benchmark's start, and hasTradePrice stays false so that later
    // rows keep refreshing it.
    const double yield = bondMidValue(cfetsBest[BEST_BID_YIELD].at(row), cfetsBest[BEST_ASK_YIELD].at(row));
    storeLastPrice(price, false);
    latest.yield = yield / 100;
}

// With mustExist a missing bond is an error; without it an entry is created and returned for the
// caller to fill.
BondLastestInfos& BondBacktestEngine::getLastestInfo(const std::string& symbol, bool mustExist) {
    auto found = latestInfos.find(symbol);
    if (found != latestInfos.end()) return found->second;
    if (mustExist) throw RuntimeException("[PLUGIN::BACKTEST] The lastest info of " + symbol + " is not exist.");
    return latestInfos[symbol];
}

void BondBacktestEngine::updateLatestInfo() { applyTransaction(lastCffexTransaction); }

// Takes one exchange trade into the latest figures. The yield is divided by 100 as for interbank
// snapshots, whereas bar yields are stored unchanged.
void BondBacktestEngine::applyTransaction(const CffexTransaction& trade) {
    updateLastPrice(trade.symbol, trade.tradeClean, true);
    BondLastestInfos& latest = getLastestInfo(trade.symbol, false);
    latest.yield = trade.yield / 100;
    latest.accruedInterest = trade.tradeAccruedInterest;
    latest.fullPrice = trade.tradeDirty;
    latest.hasTradePrice = true;
}

}  // namespace BacktestPlugin
}  // namespace krv
