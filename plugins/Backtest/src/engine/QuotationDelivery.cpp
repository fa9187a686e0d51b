// A quotation batch from the feed to the strategy: the per-symbol prices and
// benchmark series of the rows handled, the tables of a flush (the universe's
// rows, snapshot and bar views), and the interpreted onSnapshot, onBar and
// onTimer calls.

#include "engine/EngineBase.h"

#include <cmath>
#include <string_view>

#include "callbacks/StrategyCall.h"
#include "core/JitCapabilities.h"
#include "krv/exceptions.h"
#include "krv/type_traits.h"
#include "util/SymbolFilters.h"
#include "util/TableHelpers.h"

// ==========================================================================
// Per-symbol prices of the quotation rows an engine handles, and the
// benchmark series: start price, day-end prices and day-end net values.

namespace krv {
namespace BacktestPlugin {

namespace {

void appendDouble(const VectorSP& series, double value) {
    if (!std::isfinite(value)) value = NULL_DOUBLE;
    series->appendDouble(&value, 1);
}

void storePrice(PriceBook& prices, const std::string& symbol, double price) { prices.set(symbol, price); }

// Stores through a kept slot, finding it on the symbol's first price.
void storePrice(PriceBook& prices, PriceBook::Slot& slot, const std::string& symbol, double price) {
    if (slot == PriceBook::NO_SLOT)
        slot = prices.set(symbol, price);
    else
        prices.at(slot) = price;
}

}  // namespace

void AccountBenchmark::updateLastPrice(const std::string& quoted, double price) {
    if (quoted != symbol) return;
    if (startPrice < 0) startPrice = price;
    lastPrice = price;
}

void BacktestEngine::updateLastPrice(const std::string& symbol, double price, bool setBenchmarkStart) {
    if (config_.isMultiAssetAccount && benchmark()) benchmark()->updateLastPrice(symbol, price);
    storePrice(lastPrices(), symbol, price);
    if (setBenchmarkStart) updateBenchmarkStartPrice(symbol);
}

PriceBook::Slot BacktestEngine::storeLastPrice(const std::string& symbol, double price, bool setBenchmarkStart) {
    if (config_.isMultiAssetAccount && benchmark()) benchmark()->updateLastPrice(symbol, price);
    const PriceBook::Slot slot = lastPrices().set(symbol, price);
    if (setBenchmarkStart) updateBenchmarkStartPrice(symbol);
    return slot;
}

// The same prices as the symbol-keyed form below, each book's slot found once
// per symbol: four lookups per row were 5% of an empty onBar's per-bar cost
// over day bars (bench/backtest/bench_jit_backtest.py).
void BacktestEngine::updatePriceTradeInfo(PriceBook::Slot lastSlot, const std::string& symbol,
                                          const GeneralQuotationCache& cache, int position) {
    if (lastSlot >= rangeSlots_.size()) rangeSlots_.resize(lastPrices().size());
    RangeSlots& slots = rangeSlots_[lastSlot];
    const double up = cache.upLimitPrice[position];
    const double down = cache.downLimitPrice[position];
    storePrice(upLimitPrices(), slots.up, symbol, up);
    storePrice(downLimitPrices(), slots.down, symbol, down);
    if (isBar(config_.dataType)) {
        if (down > 0) storePrice(highPrices(), slots.high, symbol, cache.high[position]);
        if (up > 0) storePrice(lowPrices(), slots.low, symbol, cache.low[position]);
    }
}

void BacktestEngine::updatePriceTradeInfo(const std::string& symbol, const GeneralQuotationCache& cache,
                                          int position) {
    const double up = cache.upLimitPrice[position];
    const double down = cache.downLimitPrice[position];
    storePrice(upLimitPrices(), symbol, up);
    storePrice(downLimitPrices(), symbol, down);
    if (isBar(config_.dataType)) {
        // A bar's low is read only against its own limit up, its high against
        // its limit down (checkRejectLimitPrice): without the limit the
        // price is not needed, and the per-bar lookup is saved.
        if (down > 0) storePrice(highPrices(), symbol, cache.high[position]);
        if (up > 0) storePrice(lowPrices(), symbol, cache.low[position]);
    }
}

double BacktestEngine::getPriceHelper(const std::string& symbol,
                                      const std::unordered_map<std::string, double>& prices) const {
    auto it = prices.find(symbol);
    if (it == prices.end()) refuseUnpriced(symbol);
    return it->second;
}

double BacktestEngine::getPriceHelper(const std::string& symbol, const PriceBook& prices) const {
    return pricedOrRefused(prices, symbol);
}

void BacktestEngine::updateBenchmarkStartPrice(const std::string& symbol) {
    if (!ledger().summary().hasBenchmark || ledger().summary().benchmarkStartPrice != NULL_DOUBLE || symbol != config_.benchmark) return;
    const double price = getPriceHelper(symbol, lastPrices());
    // Only a real price starts the series: a zero or null price would leave
    // the start unset and be appended again on every update.
    if (!(price > 0)) return;
    ledger().summary().benchmarkStartPrice = price;
    appendDouble(ledger().summary().benchmarkPrices, price);
}

double BacktestEngine::computeBenchmarkNV(double price) const {
    if (!ledger().summary().hasBenchmark) return 0.0;
    if (!(price > 0)) price = getPriceHelper(config_.benchmark, lastPrices());
    if (ledger().summary().benchmarkStartPrice == NULL_DOUBLE) {
        throw RuntimeException("[PLUGIN::BACKTEST] Can't get the benchmark start price of " + config_.benchmark + ".");
    }
    if (ledger().summary().benchmarkPrices->size() != ledger().summary().benchmarkNetValues->size()) {
        throw RuntimeException("[PLUGIN::BACKTEST] Fatal error occurs in computing benchmark net value.");
    }
    // A null price has no net value (not a huge negative one).
    if (price == NULL_DOUBLE) return NULL_DOUBLE;
    // The net value compounds: the price relative to the start price.
    const double nv = price / ledger().summary().benchmarkStartPrice;
    return std::isfinite(nv) ? nv : NULL_DOUBLE;
}

void BacktestEngine::appendBenchmarkValue() {
    if (!ledger().summary().hasBenchmark) return;
    const double nv = computeBenchmarkNV(-1.0);
    appendDouble(ledger().summary().benchmarkPrices, getPriceHelper(config_.benchmark, lastPrices()));
    appendDouble(ledger().summary().benchmarkNetValues, nv);
}

}  // namespace BacktestPlugin
}  // namespace krv

// ==========================================================================
// The tables of a flush: the range check against the source's cached block,
// the selection of the universe's rows, and the snapshot, bar and closed-bar
// row views with the rows kept from the previous append in front.

namespace krv {
namespace BacktestPlugin {

namespace {

bool hasRows(const TableSP& table) { return table && table->rows() > 0; }

SubTable& view(const TableSP& table) { return static_cast<SubTable&>(*table); }

// Sets `slot` unless it holds `table` already: a group's tables are mostly
// the same views as the last group's, and each reference count change is an
// atomic operation.
void keepTable(TableSP& slot, const TableSP& table) {
    if (slot.get() != table.get()) slot = table;
}

void appendRow(const VectorSP& rows, long long row) { rows->appendLong(&row, 1); }
// A selected row goes to the INDEX vector as an INDEX value: the same unit
// type is copied without a conversion.
void appendIndex(const VectorSP& rows, INDEX row) { rows->appendIndex(&row, 1); }

}  // namespace

void BacktestEngine::prepareUpdateQuotation(int first, int end, int cacheStart, int cacheEnd) {
    if (first < cacheStart || first >= cacheEnd || end < cacheStart) {
        throw RuntimeException(
            "[PLUGIN::BACKTEST] Invalid cache quotation data, may due to the inserted quotation was not sorted by "
            "timestamp.");
    }
    cursor().selectedRows()->clear();
}

bool BacktestEngine::parseHelper(const ConstantSP& symbolColumn, int offset, int row, std::string& symbol) {
    const INDEX index = static_cast<INDEX>(offset) + row;
    const DATA_TYPE type = symbolColumn->getType();
    std::string_view text;
    if (symbolColumn->isVector() && (type == DT_STRING || type == DT_SYMBOL) &&
        static_cast<const Vector&>(*symbolColumn).getStringView(index, 1, &text)) {
        // A view of the column's text, copied into the caller's text, whose
        // storage is reused row after row.
        symbol.assign(text);
    } else {
        symbol = symbolColumn->getString(index);
    }
    return skipOrSelectRow(symbol, index);
}

bool BacktestEngine::skipOrSelectRow(const std::string& symbol, INDEX index) {
    if (!universe_.empty() && universe_.find(symbol) == universe_.end()) return true;
    appendIndex(cursor().selectedRows(), index);
    return false;
}

SnapshotTables BacktestEngine::handleSnapshotHelper(IndicatorEngine& snapshotIndicator, int& first, int end,
                                                    bool barEnd, bool& quotationTailUsed, bool& indicatorTailUsed,
                                                    long long barTime) {
    SnapshotTables tables;
    fillSnapshotTables(tables, snapshotIndicator, first, end, barEnd, quotationTailUsed, indicatorTailUsed, barTime);
    return tables;
}

void BacktestEngine::fillSnapshotTables(SnapshotTables& tables, IndicatorEngine& snapshotIndicator, int& first,
                                        int end, bool barEnd, bool& quotationTailUsed, bool& indicatorTailUsed,
                                        long long barTime) {
    if (!universe_.empty()) {
        view(cursor().quotationSubTable()).reset(cursor().selectedRows());
        resetIndicatorComputeTb(snapshotIndicator.computation, cursor().selectedRows());
    } else {
        view(cursor().quotationSubTable()).reset(first, end - first);
        resetIndicatorComputeTb(snapshotIndicator.computation, first, end - first);
    }
    const TableSP* snapshots = &cursor().quotationSubTable();
    if (hasRows(cursor().tail().quotation)) {
        appendTable(cursor().tail().quotation, cursor().quotationSubTable());
        snapshots = &cursor().tail().quotation;
        quotationTailUsed = true;
    }
    keepTable(tables.snapshotTable, *snapshots);
    if (cursor().snapshotMode().callbackForSnapshot == 1 && barEnd) {
        SnapshotTables bars = handleSnapshotBarHelper(indicatorTailUsed, barTime);
        tables.barFirstRows = bars.barFirstRows;
        tables.barLastRows = bars.barLastRows;
    } else {
        keepTable(tables.barFirstRows, TableSP());
        keepTable(tables.barLastRows, TableSP());
    }
}

SnapshotTables BacktestEngine::handleSnapshotBarHelper(bool& indicatorTailUsed, long long barTime) {
    cursor().indicatorRows()->clear();
    cursor().barRows()->clear();
    for (const auto& entry : cursor().snapshotMode().barIdx) {
        const SnapshotBarIdx& bar = entry.second;
        appendRow(cursor().indicatorRows(), bar.firstRow);
        // A symbol whose latest snapshot opened the given bar closes the
        // previous one with the row before it.
        appendRow(cursor().barRows(), bar.barTime == barTime ? bar.prevBarLastRow : bar.lastRow);
    }
    cursor().snapshotMode().barIdx.clear();
    view(cursor().indicatorSubTable()).reset(cursor().indicatorRows());
    view(cursor().indicatorTable()).reset(cursor().barRows());

    SnapshotTables tables;
    tables.barFirstRows = cursor().indicatorSubTable();
    tables.barLastRows = cursor().indicatorTable();
    if (hasRows(cursor().tail().indicator)) {
        appendTable(cursor().tail().secondIndicator, cursor().tail().indicator);
        appendTable(cursor().tail().secondIndicator, tables.barFirstRows);
        ConstantSP lastRows;
        tables.barFirstRows = filterTableWithIndicator(cursor().tail().secondIndicator, lastRows, true, tables.barLastRows);
        // The JIT records read the indicator rows by this index.
        callbackMode().prepareJit(
            [&] { cursor().indicatorRows() = VectorSP(static_cast<Vector*>(lastRows.get())); });
        indicatorTailUsed = true;
    }
    return tables;
}

SnapshotTables BacktestEngine::handleBarHelper(const TableSP& table, IndicatorEngine& klineIndicator,
                                               bool& quotationTailUsed) {
    // A new view of the step's rows every step: the view may be the message
    // itself, and a strategy that keeps it keeps the rows of its step. The
    // quotation rows it reads are never rewritten.
    // The selected rows ascend; when they leave no gap they are read as a
    // range, whose columns are slices rather than gathers.
    const INDEX count = cursor().selectedRows()->size();
    const INDEX start = count > 0 ? cursor().selectedRows()->getIndex(0) : 0;
    const bool range = count > 0 && cursor().selectedRows()->getIndex(count - 1) - start == count - 1;
    // A listed view gets its own copy of the list, which the next step refills.
    TableSP bars = range ? new SubTable(table, start, count) : new SubTable(table, cursor().selectedRows()->getValue());
    if (range)
        resetIndicatorComputeTb(klineIndicator.computation, start, count);
    else
        resetIndicatorComputeTb(klineIndicator.computation, cursor().selectedRows());
    if (hasRows(cursor().tail().quotation)) {
        appendTable(cursor().tail().quotation, bars);
        bars = cursor().tail().quotation;
        quotationTailUsed = true;
    }
    SnapshotTables tables;
    tables.barFirstRows = bars;
    return tables;
}

void BacktestEngine::clearQuotationTail(bool quotation, bool indicators) {
    if (quotation && cursor().tail().quotation) cursor().tail().quotation->clear();
    if (indicators) {
        if (cursor().tail().indicator) cursor().tail().indicator->clear();
        if (cursor().tail().secondIndicator) cursor().tail().secondIndicator->clear();
    }
}

}  // namespace BacktestPlugin
}  // namespace krv

// ==========================================================================
// Handing a matched quotation batch to the strategy in interpreted mode:
// onSnapshot, onBar (from bars, from snapshots closing a bar period, and at
// frequency boundaries) and the onTimer functions that fall due.
//
// Messages reach the strategy in one of three forms: the batch table itself
// (msgAsTable), one message dictionary per call (createBacktester snapshots
// unless msgAsPiecesOnSnapshot), or the symbol -> message wrapper dictionary;
// a JIT strategy's snapshots go to the kind's compiled calls instead.

namespace krv {
namespace BacktestPlugin {

namespace {

enum class SnapshotCall { JIT, TABLE, PER_MESSAGE, WRAPPER };

SnapshotCall snapshotCall(const CallbackMode& mode, const BacktestConfig& config) {
    switch (mode.messageForm(config)) {
        case MessageForm::JIT_RECORDS: return SnapshotCall::JIT;
        case MessageForm::TABLES: return SnapshotCall::TABLE;
        case MessageForm::DICTIONARIES: break;
    }
    if (config.createdByBacktester && !config.msgAsPiecesOnSnapshot) return SnapshotCall::PER_MESSAGE;
    return SnapshotCall::WRAPPER;
}

// !isEmptyCallback of `function`, checked again only when it is another object
// than the one kept.
bool callableKept(const FunctionDefSP& function, FunctionDefSP& checked, bool& callable) {
    if (checked.get() != function.get()) {
        checked = function;
        callable = !isEmptyCallback(function);
    }
    return callable;
}

INDEX rowCount(const ConstantSP& value) { return value.isNull() ? 0 : value->size(); }
INDEX rowCount(const TableSP& value) { return value.isNull() ? 0 : value->size(); }

// Sets a callback argument unless it holds `value` already: the arguments
// stay the same from one snapshot group to the next, and each reference
// count change is an atomic operation.
template <class Pointer>
void keepArg(ConstantSP& slot, const Pointer& value) {
    if (slot.get() != value.get()) slot = value;
}

TableSP asTable(const ConstantSP& value) {
    return value.isNull() || !value->isTable() ? TableSP() : TableSP(static_cast<Table*>(value.get()));
}

bool isActive(const IndicatorEngine& record) { return !record.engine.isNull() || record.computation.subscribed; }

}  // namespace

void BacktestEngine::handleSnapshot(Heap* heap, const TableSP& snapshots, bool barReady,
                                    const ConstantSP& barMessages, const TableSP& barTable, long long time) {
    callbacks().callbackArgs().resize(3);
    keepArg(callbacks().callbackArgs()[0], callbacks().contextDict());
    keepArg(callbacks().callbackArgs()[2], callbacks().voidArg());
    const SnapshotCall form = snapshotCall(callbackMode(), config_);
    if (rowCount(snapshots) > 0) {
        ConstantSP wrapper;
        IndicatorEngine& record = indicatorInfo().snapshotEngine;
        TableSP indicator;
        if (isActive(record)) {
            indicator = getIndicatorHelper(record, snapshots, false);
            appendRealtimeTable(ledger().realTimeTables().snapshot, indicator);
        }
        // The snapshots are those of the last quotation time (the loops hand
        // a group over at the next time, which `time` is).
        (void)time;
        if (hasTimers()) {
            std::vector<ConstantSP> timerArgs{callbacks().contextDict(), callbacks().voidArg(), callbacks().voidArg()};
            if (form == SnapshotCall::TABLE) {
                timerArgs[1] = snapshots;
                if (!indicator.isNull()) timerArgs[2] = indicator;
            } else if (form == SnapshotCall::WRAPPER) {
                wrapper = callbacks().snapshotMsgs().getWrapperDict(true);
                timerArgs[1] = wrapper;
                if (!indicator.isNull()) timerArgs[2] = parseTableMsgToDict(indicator);
            } else if (callbacks().snapshotMsgs().count > 0) {
                timerArgs[1] = callbacks().snapshotMsgs().msgDicts[0];
                if (!indicator.isNull()) timerArgs[2] = indicator->get(0);
            }
            fireSnapshotTimers(heap, clock().lastMsgTime(), timerArgs);
        }
        if (form == SnapshotCall::JIT) {
            requireCapability(capabilities().jitSnapshot, "callOnSnapshotJIT").callOnSnapshotJIT(heap, indicator);
        } else if (form == SnapshotCall::TABLE) {
            keepArg(callbacks().callbackArgs()[1], snapshots);
            if (!indicator.isNull()) callbacks().callbackArgs()[2] = indicator;
            if (callableKept(callbacks().functions().onSnapshot, checkedOnSnapshot, onSnapshotCallable))
                callbacks().functions().onSnapshot->call(heap, callbacks().callbackArgs());
        } else if (form == SnapshotCall::PER_MESSAGE) {
            // One check of the callback for the whole batch.
            const FunctionDefSP onSnapshot = callbacks().functions().onSnapshot;
            if (!isEmptyCallback(onSnapshot)) {
                for (int i = 0; i < callbacks().snapshotMsgs().count; ++i) {
                    callbacks().callbackArgs()[1] = callbacks().snapshotMsgs().msgDicts[i];
                    if (!indicator.isNull()) callbacks().callbackArgs()[2] = indicator->get(i);
                    onSnapshot->call(heap, callbacks().callbackArgs());
                }
            }
            callbacks().snapshotMsgs().count = 0;
        } else {
            // The batch's dictionary, made once (the timers may have taken it).
            callbacks().callbackArgs()[1] =
                wrapper.isNull() ? ConstantSP(callbacks().snapshotMsgs().getWrapperDict(true)) : wrapper;
            if (!indicator.isNull()) callbacks().callbackArgs()[2] = parseTableMsgToDict(indicator);
            callStrategy(heap, callbacks().functions().onSnapshot, callbacks().callbackArgs());
        }
        if (!indicator.isNull()) clearOutPutTable(record);
    }
    if (cursor().snapshotMode().callbackForSnapshot != 1 || !barReady) return;
    if (barMessages.isNull() || barTable.isNull())
        throw RuntimeException("[PLUGIN::BACKTEST] Can not get data for onBar.");
    if (rowCount(barMessages) != barTable->rows())
        throw RuntimeException("[PLUGIN::BACKTEST] Compute indicator failed.");
    // onBar never sees what onSnapshot left as its indicator.
    callbacks().callbackArgs()[2] = callbacks().voidArg();
    IndicatorEngine& kline = indicatorInfo().snapshotKlineEngine;
    if (!kline.engine.isNull()) {
        appendTable(asTable(kline.engine), barTable);
        appendRealtimeTable(ledger().realTimeTables().snapshotOhlc, kline.outputTable);
        if (form == SnapshotCall::JIT) {
            requireCapability(capabilities().jitBarInSnapshot, "callOnSnapshotJIT")
                .callOnBarInSnapshotModeJIT(heap, asTable(barMessages), kline.outputTable);
        } else {
            const bool asIs = form == SnapshotCall::TABLE;
            callbacks().callbackArgs()[1] = asIs ? barMessages : parseTableMsgToDict(asTable(barMessages));
            callbacks().callbackArgs()[2] = asIs ? ConstantSP(kline.outputTable) : parseTableMsgToDict(kline.outputTable);
            callStrategy(heap, callbacks().functions().onBar, callbacks().callbackArgs());
        }
        kline.outputTable->clear();
        return;
    }
    if (form == SnapshotCall::JIT) {
        requireCapability(capabilities().jitBarInSnapshot, "callOnSnapshotJIT")
            .callOnBarInSnapshotModeJIT(heap, asTable(barMessages), TableSP());
        return;
    }
    callbacks().callbackArgs()[1] = form == SnapshotCall::TABLE ? barMessages : parseTableMsgToDict(asTable(barMessages));
    callStrategy(heap, callbacks().functions().onBar, callbacks().callbackArgs());
}

void BacktestEngine::handleOnBarNonJIT(Heap* heap, const TableSP& bars, long long time) {
    callbacks().callbackArgs().resize(3);
    callbacks().callbackArgs()[0] = callbacks().contextDict();
    callbacks().callbackArgs()[1] = bars;
    callbacks().callbackArgs()[2] = callbacks().voidArg();
    IndicatorEngine& record = indicatorInfo().klineEngine;
    if (isActive(record)) {
        TableSP indicator = getIndicatorHelper(record, bars, false);
        appendRealtimeTable(ledger().realTimeTables().ohlc, indicator);
        handleOnTime(heap, indicator, time);
        if (config_.msgAsTable) {
            callbacks().callbackArgs()[2] = indicator;
        } else {
            callbacks().callbackArgs()[1] = callbacks().barMsgs().getWrapperDict(true);
            callbacks().callbackArgs()[2] = parseTableMsgToDict(indicator);
        }
        callStrategy(heap, callbacks().functions().onBar, callbacks().callbackArgs());
        clearOutPutTable(record);
        return;
    }
    handleOnTime(heap, ConstantSP(), time);
    if (!config_.msgAsTable) callbacks().callbackArgs()[1] = callbacks().barMsgs().getWrapperDict(true);
    callStrategy(heap, callbacks().functions().onBar, callbacks().callbackArgs());
}

void BacktestEngine::handleOnBarOnFrequencyNonJIT(Heap* heap, const ConstantSP& barMessages,
                                                  const ConstantSP& barTable) {
    callbacks().callbackArgs().resize(3);
    callbacks().callbackArgs()[0] = callbacks().contextDict();
    callbacks().callbackArgs()[2] = callbacks().voidArg();
    const bool asIs = config_.msgAsTable;
    IndicatorEngine& kline = indicatorInfo().snapshotKlineEngine;
    callbacks().callbackArgs()[1] = asIs ? barMessages : parseTableMsgToDict(asTable(barMessages));
    if (!kline.engine.isNull()) {
        appendTable(asTable(kline.engine), asTable(barTable));
        appendRealtimeTable(ledger().realTimeTables().snapshotOhlc, kline.outputTable);
        callbacks().callbackArgs()[2] = asIs ? ConstantSP(kline.outputTable) : parseTableMsgToDict(kline.outputTable);
        callStrategy(heap, callbacks().functions().onBar, callbacks().callbackArgs());
        kline.outputTable->clear();
        return;
    }
    callStrategy(heap, callbacks().functions().onBar, callbacks().callbackArgs());
}

void BacktestEngine::handleOnTime(Heap* heap, const ConstantSP& indicator, long long time) {
    if (time == 0) return;
    if (!callbacks().onTime().dateListMode && callbacks().onTime().schedule.empty()) return;  // no timer: no lookup per group
    const int day = static_cast<int>(time / MILLIS_PER_DAY);
    const int timeOfDay = static_cast<int>(time - day * MILLIS_PER_DAY);
    if (callbacks().onTime().dateListMode) {
        if (callbacks().onTime().dates.count(day) != 0) callOnTimeInBar(heap, indicator, callbacks().onTime().dateListCallback);
        return;
    }
    auto found = callbacks().onTime().schedule.find(day);
    if (found == callbacks().onTime().schedule.end()) return;
    // Index loop: a timer function may not add entries, but stay safe if the
    // vector is touched through the engine.
    std::vector<OnTimeInfo>& entries = found->second;
    for (size_t i = 0; i < entries.size(); ++i) {
        OnTimeInfo& entry = entries[i];
        if (!entry.active || entry.timeOfDay != timeOfDay) continue;
        entry.active = false;
        FunctionDefSP function = entry.function;
        callOnTimeInBar(heap, indicator, function);
    }
}

void BacktestEngine::fireSnapshotTimers(Heap* heap, long long time, const std::vector<ConstantSP>& args) {
    if (time == 0 || callbacks().onTime().dateListMode) return;
    const int day = static_cast<int>(time / MILLIS_PER_DAY);
    const int timeOfDay = static_cast<int>(time - day * MILLIS_PER_DAY);
    auto found = callbacks().onTime().schedule.find(day);
    if (found == callbacks().onTime().schedule.end()) return;
    std::vector<OnTimeInfo>& entries = found->second;
    for (size_t i = 0; i < entries.size(); ++i) {
        OnTimeInfo& entry = entries[i];
        if (!entry.active || entry.timeOfDay > timeOfDay) continue;
        entry.active = false;
        FunctionDefSP function = entry.function;
        std::vector<ConstantSP> call = args;
        callStrategy(heap, function, call);
    }
}

void BacktestEngine::callOnTimeInBar(Heap* heap, const ConstantSP& indicator, const FunctionDefSP& function) {
    std::vector<ConstantSP> args{callbacks().contextDict(), callbacks().barMsgs().getWrapperDict(false), parseTableMsgToDict(asTable(indicator))};
    callStrategy(heap, function, args);
}

}  // namespace BacktestPlugin
}  // namespace krv
