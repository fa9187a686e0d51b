// The futures account's minute and day bar feed on the base run loop: each
// cached row updates the last and limit prices, reaches the simulator's bar
// handler (unless orders fill at once) and the algorithm-order monitor, and
// each group of rows ends in onBar.
#include <cmath>

#include "Derivatives/DerivativeFeed.h"
#include "Derivatives/FutureEngine.h"
#include "feed/QuotationNulls.h"
#include "Futures/FuturesMidLowSnapshotEngine.h"
#include "indicators/IndicatorUtil.h"
#include "jit/DataSourceJIT.h"
#include "krv/matching_engine.h"

namespace krv {
namespace BacktestPlugin {

void FutureBacktestEngine::appendQuotationMsg(Heap* heap, const TableSP& table) {
    if (!isBar(config().dataType) && config().dataType != DATA_SNAPSHOT) notImplemented("appendQuotationMsg");
    // Subscriptions made in initialize are made again over the first table.
    initAgainToSubIndicator(heap, table);
    appendQuotationMsgHelper(heap, table, cachedRows_);
}

// Drains the pending subscriptions in the order they were made. Each one goes either to a
// whole-table computation or to one of three reactive state engines picked by its kind. The table
// argument is cast without a check, so callers must pass a real table.
void FutureBacktestEngine::subscribeIndicatorImpl(Heap* heap, const ConstantSP& table) {
    TableSP dummy(static_cast<Table*>(table.get()));
    IndicatorInfo& info = indicatorInfo();
    std::vector<SubIndicatorArg>& pending = info.subArgs;
    while (!pending.empty()) {
        // Taken off the list before it is handled: subscriptions made before
        // a failing one stay live, and the failure is raised once.
        SubIndicatorArg arg = pending.front();
        pending.erase(pending.begin());
        DictionarySP metrics(static_cast<Dictionary*>(arg.metricDict.get()));
        TableSP output = prepareIndicatorOutput(heap, metrics);
        callbackMode().prepareJit([&] { prepareIndicatorClass(output); });
        // Whole-table computations take snapshot and kline subscriptions.
        if (config().enableIndicatorOptimize &&
            subscribeIndicatorByComputation(arg.kind, metrics, config().dataType, info.windowSize,
                                            info.snapshotEngine.computation, info.klineEngine.computation,
                                            config().isJIT, ledger().status()))
            continue;
        checkValidSubscribeIndicator(arg.kind);
        if (arg.kind == "snapshot")
            subscribeIndicatorHelper(heap, name() + "_reactiveState_snapshot", info.snapshotEngine, dummy, output,
                                     metrics, -1);
        else if (arg.kind == "snapshot_kline")
            subscribeIndicatorHelper(heap, name() + "_reactiveState_snapshot_kline", info.snapshotKlineEngine, dummy,
                                     output, metrics, -1);
        else
            subscribeIndicatorHelper(heap, name() + "_reactiveState_kline", info.klineEngine, dummy, output, metrics,
                                     -1);
    }
}

void checkBarRows(const TableSP& table, const std::unordered_set<std::string>& universe, int startDate,
                  int endDate) {
    // The row's day for the startDate to endDate window comes from the tradingDay column, found by
    // name rather than by its buffer position.
    ConstantSP days = table->getColumn("tradingDay");
    refuseNullQuotes(table, {"open", "low", "high", "close"}, universe, startDate, endDate,
                     [&](INDEX r) { return days->getInt(r); });
}

// Only the four bar prices are checked. A null volume or limit price is allowed through, because
// fillBarRecord turns it into 0.
void FutureBacktestEngine::checkNullPrices(const TableSP& table) const {
    checkBarRows(table, universe(), config().startDate, config().endDate);
}

// Checks the table, computes the batch indicators, binds the table to the source and last sets up
// the JIT message pools, which use the same quotation buffer the source was given.
void FutureBacktestEngine::setDataSource(Heap* heap, const TableSP& table) {
    // The JIT message pools of the data type; refuses the others before anything is bound.
    const std::vector<JITPoolClass> pools =
        callbackMode().messagePools(FUTURES_ACCOUNT, config().dataType, BondMarket::INTERBANK, false);
    if (isBar(config().dataType)) {
        checkNullPrices(table);
    } else {
        checkSnapshotDepth(table);
        // The one-row windows the base's snapshot and bar sub-tables reuse.
        cursor().quotationSubTable() = new SubTable(table, 0, 1);
        cursor().indicatorSubTable() = new SubTable(table, 0, 1);
        cursor().indicatorTable() = new SubTable(table, 0, 1);
    }
    // Batch indicators of the whole table, once it is known to be sound.
    if (config().enableIndicatorOptimize)
        batchComputeIndicator(heap, table, indicatorInfo().snapshotEngine.computation,
                              indicatorInfo().klineEngine.computation);
    quotationSource.setDataSource(config(), cursor().snapshotMode(), table, cursor().quotationBuffer());
    // This copy of cachedNum is what appendQuotationMsg hands to the run loop, so it has to be
    // refreshed after each block load, as cacheDataFromSource also does.
    cachedRows_ = quotationSource.cachedNum;
    for (const JITPoolClass& pool : pools) {
        if (pool.pool == JIT_POOL_BAR)
            jit().barMsgs().init(cursor().quotationBuffer(), pool.className);
        else
            jit().snapshotMsgs().init(cursor().quotationBuffer(), cursor().snapshotMode().callbackForSnapshot != 0, pool.className);
    }
}

void FutureBacktestEngine::cacheDataFromSource() {
    quotationSource.cacheDataFromSource(config(), cursor().snapshotMode());
    cachedRows_ = quotationSource.cachedNum;
}

void FutureBacktestEngine::clearDataSource() { quotationSource.clear(); }

// Null when orders fill at once. parseBarRows and feedBarPrices take that null as the sign to
// store prices directly instead of sending a bar record.
MatchingEnginePlugin::FuturesMidLowSnapshotEngine* FutureBacktestEngine::barSimulator() const {
    return barHandle_.get(isMatchingModeThree(), matchingEngine());
}

void FutureBacktestEngine::feedBarRow(Heap* heap, const QuotationSource& s,
                                      MatchingEnginePlugin::FuturesMidLowSnapshotEngine* bars,
                                      const std::string& symbol, int i) {
    const long long time = s.cachedLong(BAR_COL_TIME, i);
    // Overwritten by each row, so after a group it holds the time of the last row fed, which
    // updateBarQuotation passes to onBar.
    lastBarTime_ = time;
    const double close = s.cachedDouble(BAR_COL_CLOSE, i);
    notePrice(symbol, close);
    feedBarPrices(*this, bars, barRecord_, s, symbol, i);
    // Comes last, when the row's prices are stored and, with a simulator, its order results for
    // this bar have been delivered.
    monitorAlgorithmOrder(heap, symbol, time, close);
}

// Feeds a single row. The position counts within the cached block, not within the table, and the
// simulator is fetched on each call.
void FutureBacktestEngine::insertMultiBarData(Heap* heap, const QuotationSource& s, const std::string& symbol,
                                              int position) {
    feedBarRow(heap, s, barSimulator(), symbol, position);
}

// The quick path for orders that fill at once. False means nothing was stored, for instance when
// the row has an upper limit of 3500, and the caller must feed the same row through feedBarRow.
// Algorithm orders are left to the caller.
bool FutureBacktestEngine::feedBarRowBySlots(const QuotationSource& s, const std::string& symbol, int i) {
    if (!storeBarPricesBySlots(*this, barSlots_, s, symbol, i, BarLayout(), nullptr, 0)) return false;
    lastBarTime_ = s.cachedLong(BAR_COL_TIME, i);
    holdingsChanged();
    return true;
}

// Both bounds are positions in the cached block. Cached values are read at i, while the symbol
// needs the table row: with batchStart 1024, position 5 is row 1029.
void FutureBacktestEngine::parseBarRows(Heap* heap, int first, int end) {
    FutureQuotationSource& s = quotationSource;
    const ConstantSP& symbolColumn = s.cols[BAR_COL_SYMBOL];
    MatchingEnginePlugin::FuturesMidLowSnapshotEngine* bars = barSimulator();
    const MessageForm form = callbackMode().messageForm(config());
    for (int i = first; i < end; ++i) {
        const int row = s.batchStart + i;
        if (parseHelper(symbolColumn, 0, row, symbolText_)) continue;
        const std::string& symbol = symbolText_;
        if (form == MessageForm::JIT_RECORDS) {
            jit().barMsgs().appendFutureBar(s, symbol, row, i);
        } else if (form == MessageForm::DICTIONARIES) {
            // The pool is set up only on reaching this point with count equal to capacity; init
            // must come before expand, and both before the append.
            if (callbacks().barMsgs().count == callbacks().barMsgs().capacity) {
                if (!callbacks().barMsgs().initialized) callbacks().barMsgs().init(cursor().quotationBuffer(), false, false);
                callbacks().barMsgs().expand();
            }
            callbacks().barMsgs().appendFutureBar(s, symbol, row, i);
        }
        // The null test comes first, so the slot path is never tried with a simulator present.
        // Either branch monitors algorithm orders exactly once per row.
        if (bars == nullptr && feedBarRowBySlots(s, symbol, i))
            monitorAlgorithmOrder(heap, symbol, lastBarTime_, s.cachedDouble(BAR_COL_CLOSE, i));
        else
            feedBarRow(heap, s, bars, symbol, i);
    }
}

// Feeds the group's rows, then runs onBar and moves first to end for the next group. With
// skipCallbacks it returns after the feeding, before onBar, the tail clearing and that move.
void FutureBacktestEngine::updateBarQuotation(Heap* heap, const TableSP& table, int& first, int end,
                                              bool skipCallbacks) {
    FutureQuotationSource& s = quotationSource;
    // Row k of this group is compared with row k of the previous one. After A, B, C, a group of A,
    // C reuses slot 0 and looks C up again at slot 1.
    barSlots_.next = 0;
    prepareUpdateQuotation(first, end, s.batchStart, s.cachedNum);
    // Rows 1020 to 1030 with 1024 cached are parsed as positions 1020 to 1024, then, after the
    // next load, 0 to 6. An end exactly on a block edge before the table's end loads the next
    // block and parses an empty range.
    parseCachedRange(
        s, first, end, [&] { cacheDataFromSource(); }, [&](int from, int to) { parseBarRows(heap, from, to); });
    if (skipCallbacks) return;
    bool tailUsed = false;
    SnapshotTables tables = handleBarHelper(table, indicatorInfo().klineEngine, tailUsed);
    if (config().dataType == DATA_MINUTE_BAR && !universe().empty()) cursor().barSymbols().clear();
    const TableSP& bars = tables.barFirstRows;
    // A group that yields no bar rows gets neither onBar nor a new margin ratio.
    if (!bars.isNull() && bars->rows() > 0) {
        callbackMode().strategyCall([&] { handleOnBarNonJIT(heap, bars, lastBarTime_); },
                                    [&] { handleOnBarJIT(heap, bars); });
        // Follows onBar, so the ratio reflects what the strategy's callback did to the account.
        computeMaxMarginRatio();
    }
    clearQuotationTail(tailUsed, false);
    first = end;
}

}  // namespace BacktestPlugin
}  // namespace krv
