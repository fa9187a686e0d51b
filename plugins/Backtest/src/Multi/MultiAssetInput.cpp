// Per-asset quotation input of the multi-asset engine: one table per asset
// in that asset's own schema, merged step by step by time. An asset's rows of
// one time are parsed, fed to its account and delivered to the strategy when
// the asset's next time arrives, at its END row, or (rows of an append's last
// time) fed at the end of the append and delivered with the next one.
#include <climits>

#include "Derivatives/DerivativeFeed.h"
#include "Multi/MultiAssetEngine.h"
#include "krv/exceptions.h"
#include "krv/scalar.h"
#include "krv/type_traits.h"
#include "krv/util.h"
#include "util/SymbolFilters.h"
#include "util/TableHelpers.h"

namespace krv {
namespace BacktestPlugin {

namespace {

[[noreturn]] void refuse(const std::string& message) { throw RuntimeException("[PLUGIN::BACKTEST] " + message); }

// The final test keeps a longer symbol such as ENDX from matching, and a shorter one stops the
// comparison at its own terminator.
bool isEndSymbol(const char* symbol) {
    return symbol[0] == 'E' && symbol[1] == 'N' && symbol[2] == 'D' && symbol[3] == '\0';
}

// The last slot of the store's current batch holding `symbol`; -1 if none.
int lastSlotOf(const MsgDict& messages, const std::string& symbol) {
    // Searches from the newest message back, because the last message of a symbol is the one that
    // counts in a hand-over by symbol.
    for (int slot = messages.count - 1; slot >= 0; --slot)
        if (messages.msgSymbols[slot] == symbol) return slot;
    return -1;
}

}  // namespace

void MultiAssetBacktestEngine::createAssetMsgData() {
    if (config().multiAssetQuoteUnifiedInput) return;
    for (const auto& entry : accountEngines) {
        std::unique_ptr<MsgData> data(new MsgData());
        data->strategy = entry.first;
        setMultiQuotationBuffer(entry.first, config().dataType, config().isJIT, cursor().snapshotMode(), data->buffer);
        data->source = findAccountKind(entry.first)->makeSource();
        data->rowIndex = Util::createIndexVector(0, 0);
        assetMsgData[entry.first] = std::move(data);
    }
}

// Runs one append. The dictionary is parsed before any running flag is raised, so a refusal there
// leaves no flag to lower; from then on the flags are lowered on both the normal and the exception
// path.
void MultiAssetBacktestEngine::appendAssetQuotationMsg(Heap* heap, const DictionarySP& msg) {
    parseMsgDict(heap, msg);
    for (auto& entry : accountEngines) entry.second->updateCallbackHeap(heap);
    for (auto& entry : accountEngines) entry.second->setIsRunning(true);
    setIsRunning(true);
    setCallbackHeap(heap);
    try {
        handleAssetQuotationDictMsg(heap);
    } catch (...) {
        setIsRunning(false);
        for (auto& entry : accountEngines) entry.second->setIsRunning(false);
        throw;
    }
    setIsRunning(false);
    for (auto& entry : accountEngines) entry.second->setIsRunning(false);
}

// Sorts the tables into the per-asset states by account name. All positions are reset first, so an
// asset missing from this dictionary stays inactive and takes no part in the merge. At least one
// asset table is required; the indicator table alone is refused.
void MultiAssetBacktestEngine::parseMsgDict(Heap* heap, const DictionarySP& msg) {
    for (auto& entry : assetMsgData) entry.second->resetPositions();
    if (msg->getKeyType() != DT_STRING) refuse("The key type of msg should be string.");
    ConstantSP keys = msg->keys();
    TableSP last;
    TableSP indicator;
    for (INDEX i = 0; i < keys->size(); ++i) {
        const std::string key = keys->getString(i);
        ConstantSP value = msg->getMember(new String(key));
        if (value.isNull() || !value->isTable()) refuse("The value form of msg should be table.");
        if (key == "indicator") {
            indicator = value.staticCast<Table>();
            continue;
        }
        const Strategy kind = getStrategyFromAccount(key, false);
        auto found = assetMsgData.find(kind);
        if (found == assetMsgData.end()) refuse("Doesn't support asset type " + key + ".");
        MsgData& data = *found->second;
        data.table = value.staticCast<Table>();
        data.active = true;
        data.buffer.checkQuotationValid(data.table, false, true);
        if (data.tail.isNull()) data.tail = getEmptyQuotationSchema(data.table);
        last = data.table;
    }
    if (last.isNull()) refuse("Failed to get quotation table from stock, option or futures.");
    initAgainToSubIndicator(heap, last);
    setIndicatorSource(indicator);
}

// Merges the active tables by time. Each pass finds the smallest current time, lets every asset
// take its rows of that time, and then moves the clock. Taking rows of a new time first delivers
// the asset's previous ones, so callbacks run before the clock moves: with one asset and rows at
// 09:30 and 09:31, the 09:30 rows go out in the 09:31 pass while the context still shows 09:30.
void MultiAssetBacktestEngine::handleAssetQuotationDictMsg(Heap* heap) {
    std::vector<ConstantSP> finalizeArgs{callbacks().contextDict()};
    tradeDateValue = callbacks().contextDict()->getMember(new String("tradeDate"));
    tradeTimeValue = callbacks().contextDict()->getMember(new String("tradeTime"));
    std::vector<MsgData*> active;
    for (auto& entry : assetMsgData)
        if (entry.second->active) active.push_back(entry.second.get());
    for (MsgData* data : active) prepareSingleAssetMsg(*data);

    while (true) {
        // The step is the smallest time among the assets; on ties the first
        // asset in kind order gives the date.
        long long stepTime = LLONG_MAX;
        int stepDate = 0;
        for (MsgData* data : active) {
            const std::pair<long long, int> current = getCurrentTimestamp(*data);
            if (current.first < stepTime) {
                stepTime = current.first;
                stepDate = current.second;
            }
        }
        // The tables are used up without an END row, so the run stays open: waiting rows are fed
        // now and kept for the next append.
        if (stepTime == LLONG_MAX) {
            nextStepTime = LLONG_MAX;
            for (MsgData* data : active) handleUntriggeredAssetQuotation(heap, *data);
            indicatorSource.clear();
            return;
        }
        nextStepTime = stepTime;
        bool ended = false;
        // The loop does not stop at the first END row, so the remaining assets still take their
        // rows of this step before the run is closed.
        for (MsgData* data : active)
            if (parseSingleAssetQuotation(heap, *data, stepDate)) ended = true;
        if (isBar(config().dataType))
            handleAssetBar(heap);
        else if (config().msgAsPiecesOnSnapshot)
            handleMsgAsPieceSnapshot(heap);
        if (ended) {
            handleAfterTrade(heap, false);
            finalize(heap, finalizeArgs);
            for (MsgData* data : active) handleUntriggeredAssetQuotation(heap, *data);
            indicatorSource.clear();
            return;
        }
        if (clock().tradeDate() > stepDate) refuse("The order of market trading date should be increasive.");
        // On a new date the old day is closed while the clock still shows it; then the clock and
        // accounts move on, and beforeTrade runs with the new date and time already set.
        // lastStepDate is 0 before the first step, so no day is closed then.
        if (stepDate != lastStepDate) {
            if (lastStepDate != 0) {
                handleAfterTrade(heap, false);
                updateAllDates(clock().tradeDate());
            }
            const int previous = clock().tradeDate();
            clock().tradeDate() = stepDate;
            updateAccountDate(stepDate);
            initBottomPositionHelper(heap);
            if (!config().stockDividend.isNull()) account_.handleStockDiviend(previous);
            setTradeDate(stepDate, tradeDateValue);
            setTradeTime(stepTime, tradeTimeValue);
            beforeTrade(heap, stepDate, stepTime);
            if (referenceDataChanged()) {
                updateAllDatesSecurityReferenceData(stepDate);
                setReferenceDataChanged(false);
            }
        }
        lastStepDate = clock().tradeDate();
        for (auto& entry : accountEngines)
            if (entry.first != STOCK) entry.second->computeMaxMarginRatioOnFrequency(stepTime);
        updateAccountLastMsgTime(stepTime);
        setTradeTime(stepTime, tradeTimeValue);
    }
}

// Has to run before the first step, since getCurrentTimestamp reads through the column map and row
// count set here.
void MultiAssetBacktestEngine::prepareSingleAssetMsg(MsgData& data) {
    const std::vector<ConstantSP> columns = splitTableCols(data.table);
    data.source->setDataSource(config(), cursor().snapshotMode(), data.table, data.buffer);
    const int dataType = config().dataType;
    data.colMap = parseQuotationColMap(columns, data.strategy, data.buffer, true, isSnapshot(dataType),
                                       isBar(dataType), false, config().bondMarket);
    data.rowCount = columns.empty() ? 0 : static_cast<int>(columns[0]->size());
}

// Returns the time and date of the row at the cursor, loading the next chunk when the current one
// is used up. If BACKTEST_BATCH were 1000, a table of 2500 rows would load as 1000, 1000 and 500,
// and the next load would return LLONG_MAX. chunkSize is then 0, so repeated calls give the same
// answer.
std::pair<long long, int> MultiAssetBacktestEngine::getCurrentTimestamp(MsgData& data) {
    if (data.cursor >= data.chunkSize) {
        data.chunkStart += data.chunkSize;
        const int size = std::min(BACKTEST_BATCH, data.rowCount - data.chunkStart);
        if (size <= 0) {
            data.chunkSize = 0;
            return {LLONG_MAX, 0};
        }
        data.chunkSize = size;
        data.symbols = static_cast<Vector*>(data.colMap.symbolCol.get())
                           ->getStringConst(data.chunkStart, size, data.symbolBuf);
        data.times = static_cast<Vector*>(data.colMap.timeCol.get())->getLongConst(data.chunkStart, size, data.timeBuf);
        data.dates = data.colMap.tradingDayCol.isNull()
                         ? nullptr
                         : static_cast<Vector*>(data.colMap.tradingDayCol.get())
                               ->getIntConst(data.chunkStart, size, data.dateBuf);
        data.cursor = 0;
    }
    const long long time = data.times[data.cursor];
    // Zero cannot be a row's time because pendingTime uses 0 to mean that nothing is waiting.
    if (time == 0) refuse("The value of market data's timestamp can't be zero.");
    return {time, data.dates != nullptr ? data.dates[data.cursor] : static_cast<int>(time / MILLIS_PER_DAY)};
}

// Takes the asset's rows whose time equals nextStepTime and returns true on an END row. Rows are
// not parsed as they are read: they wait from nextRow on until a row of another time, or END,
// triggers updateAssetQuotation.
bool MultiAssetBacktestEngine::parseSingleAssetQuotation(Heap* heap, MsgData& data, int stepDate) {
    while (true) {
        if (data.cursor >= data.chunkSize && getCurrentTimestamp(data).first == LLONG_MAX) return false;
        const char* symbol = data.symbols[data.cursor];
        const int row = data.chunkStart + data.cursor;
        // Tested before the time, so an END row takes effect as soon as the cursor reaches it,
        // even if its time is later than the step's. An endRow already set by a row past endDate
        // is kept, so rows beyond that date stay out of the last delivery.
        if (isEndSymbol(symbol)) {
            setEnd(false, "");
            if (data.endRow == -1) data.endRow = row;
            updateAssetQuotation(heap, data, data.endRow, false);
            return true;
        }
        if (data.times[data.cursor] != nextStepTime) return false;
        if (universe().empty() || universe().count(symbol) != 0) {
            // Rows before startDate are left out by moving nextRow past them. The first row after
            // endDate fixes endRow, and later ones do not change it.
            if (stepDate < config().startDate) {
                data.nextRow = row + 1;
                if (data.nextRow == data.source->cachedNum) data.source->cacheDataFromSource(config(), cursor().snapshotMode());
            } else if (stepDate > config().endDate) {
                if (data.endRow == -1) data.endRow = row;
            } else {
                // With rows 0 to 2 at 09:30 and row 3 at 09:31, reaching row 3 delivers rows 0 to
                // 2 and sets pendingTime to 09:31, so further 09:31 rows trigger nothing. At the
                // start of an append the range can be empty, and the call then delivers just the
                // carried rows.
                if (data.pendingTime != 0 && data.pendingTime != nextStepTime)
                    updateAssetQuotation(heap, data, row, false);
                data.pendingTime = nextStepTime;
            }
        }
        ++data.cursor;
    }
}

// Parses the rows from nextRow up to but not including end, then hands on snapshots or computes
// bar indicators for handleAssetBar. Parsing comes first, so the account has been fed the rows
// before the strategy is called with them.
void MultiAssetBacktestEngine::updateAssetQuotation(Heap* heap, MsgData& data, int end, bool untriggered) {
    QuotationSource& s = *data.source;
    data.rowIndex->clear();
    if (data.nextRow < end) {
        if (data.nextRow < s.batchStart || data.nextRow >= s.cachedNum || s.batchStart > end)
            refuse("Invalid cache quotation data, may due to the inserted quotation was not sorted by timestamp.");
        parseCachedRange(
            s, data.nextRow, end, [&] { s.cacheDataFromSource(config(), cursor().snapshotMode()); },
            [&](int from, int to) { parseAssetQuotation(heap, data, from, to); });
    }
    // Returning before nextRow moves leaves the range marked as undelivered, which is how
    // handleUntriggeredAssetQuotation finds the rows to carry over.
    if (untriggered) return;
    const bool barData = isBar(config().dataType);
    IndicatorEngine& bars = accountIndicators[data.strategy].bar;
    if (!barData || !bars.engine.isNull()) {
        // The step's rows, after those carried over from the last append.
        TableSP step = new SubTable(data.table, data.rowIndex);
        const bool tailUsed = data.tail->rows() > 0;
        if (tailUsed) {
            appendTable(data.tail, step);
            step = data.tail;
        }
        if (!barData)
            handleAssetSnapshot(heap, step, data);
        else if (step->rows() > 0)
            data.barIndicators = getIndicatorHelper(bars, step, false);
        // step is the tail itself in this case, so the clearing must wait until step has been
        // used.
        if (tailUsed) data.tail->clear();
    }
    data.nextRow = end;
}

// Handles positions first up to last of the cached batch, where p counts within the batch and row
// within the whole table. A row that passes the universe filter is stored as a message, if
// dictionaries are in use, and then fed to the account.
void MultiAssetBacktestEngine::parseAssetQuotation(Heap* heap, MsgData& data, int first, int last) {
    QuotationSource& s = *data.source;
    const bool bars = isBar(config().dataType);
    const ConstantSP& symbolColumn = s.cols[0];
    const MultiAccountKind& kind = *findAccountKind(data.strategy);
    const MultiAccountOps* feed = nullptr;  // checked at the range's first row
    const GeneralQuotationCache cache = feedCache(s, data.strategy, false);
    const bool indicatorRows = indicatorSource.isLoaded;
    // The step's row list feeds only the step table of snapshots and of
    // bar indicators (updateAssetQuotation).
    auto indicators = accountIndicators.find(data.strategy);
    const bool stepRows = !bars || (indicators != accountIndicators.end() && !indicators->second.bar.engine.isNull());
    // Bars and snapshots delivered as pieces reach the strategy as one
    // dictionary by symbol; other snapshots one call per message.
    const bool keyedBatch = bars || config().msgAsPiecesOnSnapshot;
    const bool dictionaries = callbackMode().messageForm(config()) != MessageForm::JIT_RECORDS;
    for (int p = first; p < last; ++p) {
        const int row = s.batchStart + p;
        KalvString* text[1];
        symbolText.assign(*static_cast<const Vector&>(*symbolColumn).getStringConst(row, 1, text)[0]);
        if (!universe().empty() && universe().count(symbolText) == 0) continue;
        if (stepRows) data.rowIndex->appendInt(&row, 1);
        if (dictionaries) {
            MsgDict& messages = bars ? static_cast<MsgDict&>(data.barMsgs) : data.snapshotMsgs;
            // A full store of a batch handed over by symbol (two steps
            // delivered together): the row's message takes the slot of the
            // symbol's last message, which it replaces in the hand-over
            // anyway, so the store grows only for a new symbol.
            int slot = -1;
            // With a capacity of 4 holding A, B, A, C, another A finds slot 2; count is set to 2
            // for the append and then restored to 4. Snapshots delivered one by one must not
            // replace each other, so for them the store grows instead.
            if (messages.count == messages.capacity) {
                if (keyedBatch) slot = lastSlotOf(messages, symbolText);
                if (slot < 0) {
                    if (!messages.initialized) messages.init(data.buffer, false, true);
                    messages.expand();
                }
            }
            const int count = messages.count;
            if (slot >= 0) messages.count = slot;
            if (bars)
                data.barMsgs.appendMultiBar(s, data.strategy, symbolText, row, p);
            else
                data.snapshotMsgs.appendMultiSnapshot(s, data.strategy, symbolText, row, p);
            if (slot >= 0) messages.count = count;
            if (bars && indicatorRows) multiMsgDict.appendIndicatorBar(indicatorSource, data.pendingTime);
        }
        const int underlyingColumn = bars ? static_cast<int>(BAR_COL_UNDERLYING) : static_cast<int>(SNAP_COL_UNDERLYING);
        const double underlying = data.strategy == OPTION_ACCOUNT ? s.cachedDouble(underlyingColumn, p) : NULL_DOUBLE;
        if (feed == nullptr) feed = &feedOps(kind);
        feedAccount(heap, kind, *feed, s, cache, underlying, symbolText, p, row);
    }
    refreshAccountCash();
}

// Closes the asset's part of an append. With 10 rows, no limit set and nextRow at 7, endRow
// becomes 10, rows 7 to 9 are fed to the account, nextRow stays at 7, and the same rows are copied
// to the tail.
void MultiAssetBacktestEngine::handleUntriggeredAssetQuotation(Heap* heap, MsgData& data) {
    if (data.endRow == -1) data.endRow = data.rowCount;
    if (data.nextRow != data.endRow) updateAssetQuotation(heap, data, data.endRow, true);
    // The rows of the unfinished step reach the strategy with the next
    // append's first delivery, at the head of its step table.
    if (data.endRow > data.nextRow) {
        // Uses the same universe filter as parseAssetQuotation, so the carried rows match the
        // messages already stored for them.
        data.rowIndex->clear();
        const ConstantSP& symbols = data.colMap.symbolCol;
        for (int row = data.nextRow; row < data.endRow; ++row)
            if (universe().empty() || universe().count(symbols->getString(row)) != 0) data.rowIndex->appendInt(&row, 1);
        appendTable(data.tail, new SubTable(data.table, data.rowIndex));
    }
    data.source->clear();
}

// In pieces mode this just adds the step's indicators to the shared dictionary; otherwise it calls
// onSnapshot once per stored message.
void MultiAssetBacktestEngine::handleAssetSnapshot(Heap* heap, const TableSP& step, MsgData& data) {
    if (step->rows() == 0) return;
    if (callbackMsgDict.isNull()) {
        callbackMsgDict = Util::createDictionary(DT_STRING, nullptr, DT_ANY, nullptr);
        callbackIndicatorDict = Util::createDictionary(DT_STRING, nullptr, DT_ANY, nullptr);
    }
    IndicatorEngine& snapshots = accountIndicators[data.strategy].snapshot;
    const bool withIndicators = !snapshots.engine.isNull();
    TableSP results = withIndicators ? getIndicatorHelper(snapshots, step, false) : TableSP();
    if (config().msgAsPiecesOnSnapshot) {
        // The call follows once per step, with every asset's messages.
        if (withIndicators) {
            parseTableMsgToDict(results, callbackIndicatorDict);
            clearOutPutTable(snapshots);
        }
        return;
    }
    auto call = keptCallbackArgs.lend();
    call->assign({callbacks().contextDict(), ConstantSP(), callbacks().voidArg()});
    std::vector<ConstantSP>& args = *call;
    const int messages = data.snapshotMsgs.count;
    // Emptied before the callbacks, so an exception in one does not leave the messages to be sent
    // again; the loop runs on the count saved above.
    data.snapshotMsgs.count = 0;
    for (int i = 0; i < messages; ++i) {
        args[1] = data.snapshotMsgs.msgDicts[i];
        // Row i of the results belongs to message i because the step table lists carried rows
        // before new ones, the order in which their messages were stored.
        if (withIndicators) args[2] = results->get(i);
        callMultiCallback(heap, callbacks().functions().onSnapshot, args);
    }
    if (withIndicators) clearOutPutTable(snapshots);
}

// Gathers the waiting messages of all assets into one dictionary for a single onSnapshot call, and
// makes no call when nothing is waiting. The dictionaries are reused, so they are cleared after
// the call.
void MultiAssetBacktestEngine::handleMsgAsPieceSnapshot(Heap* heap) {
    if (callbackMsgDict.isNull()) {
        callbackMsgDict = Util::createDictionary(DT_STRING, nullptr, DT_ANY, nullptr);
        callbackIndicatorDict = Util::createDictionary(DT_STRING, nullptr, DT_ANY, nullptr);
    }
    for (auto& entry : assetMsgData) entry.second->snapshotMsgs.setAssetWrapperDict(callbackMsgDict);
    if (callbackMsgDict->size() == 0) return;
    auto call = keptCallbackArgs.lend();
    call->assign({callbacks().contextDict(), callbackMsgDict,
                  callbackIndicatorDict->size() > 0 ? ConstantSP(callbackIndicatorDict) : callbacks().voidArg()});
    callMultiCallback(heap, callbacks().functions().onSnapshot, *call);
    callbackMsgDict->clear();
    callbackIndicatorDict->clear();
}

// Gathers the bars and bar indicators of all assets for a single onBar call. Without waiting bars
// it returns early, which also skips the margin ratio update at the end.
void MultiAssetBacktestEngine::handleAssetBar(Heap* heap) {
    if (callbackMsgDict.isNull()) {
        callbackMsgDict = Util::createDictionary(DT_STRING, nullptr, DT_ANY, nullptr);
        callbackIndicatorDict = Util::createDictionary(DT_STRING, nullptr, DT_ANY, nullptr);
    }
    for (auto& entry : assetMsgData) {
        MsgData& data = *entry.second;
        data.barMsgs.setAssetWrapperDict(callbackMsgDict);
        IndicatorEngine& bars = accountIndicators[data.strategy].bar;
        if (!bars.engine.isNull() && !data.barIndicators.isNull()) {
            parseTableMsgToDict(data.barIndicators, callbackIndicatorDict);
            clearOutPutTable(bars);
            // Dropped once merged, so a later pass in which this asset delivers nothing does not
            // merge the same rows again.
            data.barIndicators = TableSP();
        }
    }
    if (callbackMsgDict->size() == 0) return;
    // Indicators computed from the bars take precedence over rows of the supplied indicator table;
    // with neither, the strategy gets the void argument.
    ConstantSP indicator = callbacks().voidArg();
    if (callbackIndicatorDict->size() > 0)
        indicator = callbackIndicatorDict;
    else if (multiMsgDict.count > 0)
        indicator = multiMsgDict.getWrapperDict(true);
    auto call = keptCallbackArgs.lend();
    call->assign({callbacks().contextDict(), callbackMsgDict, indicator});
    callMultiCallback(heap, callbacks().functions().onBar, *call);
    callbackMsgDict->clear();
    callbackIndicatorDict->clear();
    computeAccountMaxMarginRatio();
}

}  // namespace BacktestPlugin
}  // namespace krv
