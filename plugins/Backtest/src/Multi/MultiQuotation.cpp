// Quotation intake of the multi-asset engine: the unified bar table (one
// table, its assetType column routing each row) runs through the base run
// loop; each row becomes a message and is fed to the account of its asset.
#include <cctype>

#include "Derivatives/DerivativeFeed.h"
#include "Multi/MultiAssetEngine.h"
#include "krv/exceptions.h"
#include "krv/scalar.h"
#include "util/TableHelpers.h"

namespace krv {
namespace BacktestPlugin {

namespace {

[[noreturn]] void refuse(const std::string& message) { throw RuntimeException("[PLUGIN::BACKTEST] " + message); }

// The assetType column of the unified bar and snapshot tables.
constexpr int BAR_ASSET_TYPE_COLUMN = 11;
constexpr int SNAPSHOT_ASSET_TYPE_COLUMN = 15;

}  // namespace

GeneralQuotationCache barCacheOf(const QuotationSource& s, Strategy kind, bool unified) {
    // Positions of time, open, low, high, close, volume, upLimitPrice and
    // downLimitPrice: the stock bar layout, then the derivative and unified one.
    static const int stockBar[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    static const int otherBar[8] = {2, 4, 5, 6, 7, 8, 9, 10};
    const int* c = !unified && kind == STOCK ? stockBar : otherBar;
    GeneralQuotationCache cache;
    cache.timestamps = s.cachedLongs(c[0]);
    cache.open = s.cachedDoubles(c[1]);
    cache.low = s.cachedDoubles(c[2]);
    cache.high = s.cachedDoubles(c[3]);
    cache.close = s.cachedDoubles(c[4]);
    cache.volume = s.cachedLongs(c[5]);
    cache.upLimitPrice = s.cachedDoubles(c[6]);
    cache.downLimitPrice = s.cachedDoubles(c[7]);
    return cache;
}

GeneralQuotationCache snapshotCacheOf(const QuotationSource& s, Strategy kind, bool unified) {
    // Positions of timestamp, lastPrice, upLimitPrice, downLimitPrice,
    // totalBidQty and totalOfferQty: the stock snapshot layout of an asset
    // table, then the derivative and unified one.
    static const int stockSnapshot[6] = {2, 3, 4, 5, 6, 7};
    static const int otherSnapshot[6] = {2, 4, 5, 6, 7, 8};
    const int* c = !unified && kind == STOCK ? stockSnapshot : otherSnapshot;
    GeneralQuotationCache cache;
    cache.timestamps = s.cachedLongs(c[0]);
    cache.lastPrice = s.cachedDoubles(c[1]);
    cache.upLimitPrice = s.cachedDoubles(c[2]);
    cache.downLimitPrice = s.cachedDoubles(c[3]);
    cache.totalBidQty = s.cachedLongs(c[4]);
    cache.totalOfferQty = s.cachedLongs(c[5]);
    return cache;
}

const MultiAccountOps& MultiAssetBacktestEngine::feedOps(const MultiAccountKind& kind) const {
    const AccountRoute& route = routes_[kind.assetType];
    if (route.account == nullptr) {
        std::string name = kind.singular;
        name[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(name[0])));
        refuse(name + " account engine has not been created.");
    }
    const bool bars = isBar(config().dataType);
    if (bars ? !route.ops->insertMultiBarData : !route.ops->insertMultiSnapData)
        refuse("The " + kind.singular + " account is not available in this version.");
    return *route.ops;
}

void MultiAssetBacktestEngine::feedAccount(Heap* heap, const MultiAccountKind& kind, const MultiAccountOps& accountOps,
                                           QuotationSource& source, const GeneralQuotationCache& cache,
                                           double underlying, const std::string& symbol, int position, int row) {
    AccountRoute& route = routes_[kind.assetType];
    if (isBar(config().dataType))
        accountOps.insertMultiBarData(*route.account, heap, source, cache, underlying, symbol, position);
    else
        accountOps.insertMultiSnapData(*route.account, heap, source, cache, underlying, symbol, position, row);
    *route.quoted = true;
    route.fed = true;
}

GeneralQuotationCache MultiAssetBacktestEngine::feedCache(const QuotationSource& source, Strategy kind,
                                                          bool unified) const {
    return isBar(config().dataType) ? barCacheOf(source, kind, unified)
                                                          : snapshotCacheOf(source, kind, unified);
}

void MultiAssetBacktestEngine::refreshAccountCash() {
    // The futures and option accounts' shares of the cash record, once per
    // parsed range rather than per row: nothing reads them in between (a
    // callback's cash query recomputes them itself). Only an account fed in
    // the range can have moved: its orders refresh the share as they are
    // placed, and its fills come with its own rows.
    for (AccountRoute& route : routes_) {
        if (!route.fed) continue;
        route.fed = false;
        if (route.kind != STOCK && route.ops->updateAccountCash) route.ops->updateAccountCash(*route.account);
    }
}

void MultiAssetBacktestEngine::appendMultiQuotationMsg(Heap* heap, const DictionarySP& msg) {
    if (!config().multiAssetQuoteUnifiedInput) {
        appendAssetQuotationMsg(heap, msg);
        return;
    }
    ConstantSP keys = msg->keys();
    for (INDEX i = 0; i < keys->size(); ++i) {
        const std::string key = keys->getString(i);
        if (key != "multiAsset" && key != "indicator")
            refuse("Can't recognize the key '" + key +
                   "', only support key 'multiAsset' and 'indicator' when multiAssetQuoteUnifiedInput is true.");
    }
    ConstantSP table = msg->getMember(new String("multiAsset"));
    if (table.isNull() || table->isNull()) refuse("Failed to get the quotation table for key multiAsset.");
    if (!table->isTable()) refuse("The value for key multiAsset should be a table.");
    ConstantSP indicator = msg->getMember(new String("indicator"));
    setIndicatorSource(!indicator.isNull() && indicator->isTable() ? indicator.staticCast<Table>() : TableSP());

    TableSP quotation = table.staticCast<Table>();
    initAgainToSubIndicator(heap, quotation);
    for (auto& entry : accountEngines) entry.second->updateCallbackHeap(heap);
    for (auto& entry : accountEngines) entry.second->setIsRunning(true);
    try {
        appendQuotationMsgHelper(heap, quotation, multiCachedRows);
    } catch (...) {
        indicatorSource.clear();
        setIsRunning(false);
        for (auto& entry : accountEngines) entry.second->setIsRunning(false);
        throw;
    }
    indicatorSource.clear();
    for (auto& entry : accountEngines) entry.second->setIsRunning(false);
}

void MultiAssetBacktestEngine::updateSnapshotQuotation(Heap* heap, int& first, int end, long long, bool barEnd,
                                                      bool untriggered, long long barTime) {
    MultiQuotationSource& s = multiSource;
    if (first < end) {
        prepareUpdateQuotation(first, end, s.batchStart, s.cachedNum);
        parseCachedRange(
            s, first, end, [&] { cacheDataFromSource(); }, [&](int from, int to) { parseQuotation(heap, from, to); });
    } else {
        // An empty range (the end marker right after a group) reads nothing.
        cursor().selectedRows()->clear();
    }
    if (untriggered) return;
    bool quotationTailUsed = false;
    bool indicatorTailUsed = false;
    SnapshotTables tables = handleSnapshotHelper(indicatorInfo().snapshotEngine, first, end, barEnd, quotationTailUsed,
                                                 indicatorTailUsed, barTime);
    if (!tables.snapshotTable.isNull()) handleSnapshot(heap, tables.snapshotTable);
    clearQuotationTail(quotationTailUsed, indicatorTailUsed);
    first = end;
}

void MultiAssetBacktestEngine::handleSnapshot(Heap* heap, const TableSP& snapshots) {
    if (snapshots->rows() == 0) return;
    static const Strategy kinds[] = {STOCK, FUTURES_ACCOUNT, OPTION_ACCOUNT};
    IndicatorEngine* engines[3];
    bool prepared = false;
    for (int a = 0; a < 3; ++a) {
        engines[a] = &accountIndicators[kinds[a]].snapshot;
        if (engines[a]->engine.isNull()) continue;
        appendTable(engines[a]->engine.staticCast<Table>(), snapshots);
        prepared = true;
    }
    if (prepared) appendRealtimeIndicatorTable(0);
    if (callbackMsgDict.isNull()) {
        callbackMsgDict = Util::createDictionary(DT_STRING, nullptr, DT_ANY, nullptr);
        callbackIndicatorDict = Util::createDictionary(DT_STRING, nullptr, DT_ANY, nullptr);
    }
    auto call = keptCallbackArgs.lend();
    call->assign({callbacks().contextDict(), ConstantSP(), callbacks().voidArg()});
    std::vector<ConstantSP>& args = *call;
    if (config().msgAsPiecesOnSnapshot) {
        callbacks().snapshotMsgs().setAssetWrapperDict(callbackMsgDict);
        args[1] = callbackMsgDict;
        if (prepared) {
            for (IndicatorEngine* engine : engines) {
                if (engine->engine.isNull()) continue;
                parseTableMsgToDict(engine->outputTable, callbackIndicatorDict);
                clearOutPutTable(*engine);
            }
            args[2] = callbackIndicatorDict;
        }
        callMultiCallback(heap, callbacks().functions().onSnapshot, args);
        callbackMsgDict->clear();
        callbackIndicatorDict->clear();
        return;
    }
    // One call per message; with indicators, the n-th message of an account
    // gets the n-th output row of that account's engine.
    INDEX counters[3] = {0, 0, 0};
    const int messages = callbacks().snapshotMsgs().count;
    callbacks().snapshotMsgs().count = 0;
    for (int i = 0; i < messages; ++i) {
        args[1] = callbacks().snapshotMsgs().msgDicts[i];
        args[2] = callbacks().voidArg();
        if (prepared) {
            const int assetType = callbacks().snapshotMsgs().colValues[i][SNAPSHOT_ASSET_TYPE_COLUMN]->getInt();
            const int a = assetType == 0 ? 0 : assetType == 1 ? 1 : 2;
            if (!engines[a]->engine.isNull()) args[2] = engines[a]->outputTable->get(counters[a]++);
        }
        callMultiCallback(heap, callbacks().functions().onSnapshot, args);
    }
    for (IndicatorEngine* engine : engines)
        if (!engine->engine.isNull()) clearOutPutTable(*engine);
}

void MultiAssetBacktestEngine::handleOnBar(Heap* heap, const TableSP& bars) {
    handleOnTime(heap, ConstantSP(), clock().lastMsgTime());
    // The rows of an appended indicator table of this bar time, or the
    // accounts' subscribed bar indicators by symbol.
    ConstantSP indicator = callbacks().voidArg();
    if (multiMsgDict.count > 0)
        indicator = multiMsgDict.getWrapperDict(true);
    else if (anyBarIndicators())
        indicator = parseIndicatorDict(bars);
    auto call = keptCallbackArgs.lend();
    call->assign({callbacks().contextDict(), config().msgAsTable ? ConstantSP(bars) : callbacks().barMsgs().getWrapperDict(true), indicator});
    callMultiCallback(heap, callbacks().functions().onBar, *call);
    computeAccountMaxMarginRatio();
}

void MultiAssetBacktestEngine::setDataSource(Heap*, const TableSP& table) {
    cursor().quotationSubTable() = new SubTable(table, 0, 1);
    cursor().indicatorSubTable() = new SubTable(table, 0, 1);
    cursor().indicatorTable() = new SubTable(table, 0, 1);
    multiSource.setMultiDataSource(config(), table, accountEngines.count(OPTION_ACCOUNT) > 0, cursor().quotationBuffer());
    multiCachedRows = multiSource.cachedNum;
}

void MultiAssetBacktestEngine::parseQuotation(Heap* heap, int first, int end) {
    MultiQuotationSource& s = multiSource;
    const bool bars = isBar(config().dataType);
    const int assetColumn = bars ? BAR_ASSET_TYPE_COLUMN : SNAPSHOT_ASSET_TYPE_COLUMN;
    const MessageForm form = callbackMode().messageForm(config());
    const bool barMessages = bars && form == MessageForm::DICTIONARIES;
    const bool snapshotMessages = !bars && form != MessageForm::JIT_RECORDS;
    // Every asset reads the unified block through the same columns: one
    // view of them serves the whole range.
    const GeneralQuotationCache cache = feedCache(s, STOCK, true);
    // Per assetType: its account kind, and the feed operations, checked at
    // the range's first row of that asset.
    const MultiAccountKind* kinds[3];
    const MultiAccountOps* feeds[3] = {nullptr, nullptr, nullptr};
    for (int a = 0; a < 3; ++a) kinds[a] = findAccountByAssetType(a);
    const bool indicatorRows = indicatorSource.isLoaded;
    for (int i = first; i < end; ++i) {
        const int row = s.batchStart + i;
        // The block holds the symbols already; the universe skips a row
        // before it joins the step's selected rows. The text is copied into
        // one reused string, which stays in cache for the lookups after it.
        symbolText.assign(s.cachedString(BAR_COL_SYMBOL, i));
        const std::string& symbol = symbolText;
        if (!universe().empty() && universe().find(symbol) == universe().end()) continue;
        const long long index = row;
        cursor().selectedRows()->appendLong(&index, 1);
        if (barMessages) {
            if (callbacks().barMsgs().count == callbacks().barMsgs().capacity) {
                if (!callbacks().barMsgs().initialized) callbacks().barMsgs().init(cursor().quotationBuffer(), false, false);
                callbacks().barMsgs().expand();
            }
            callbacks().barMsgs().appendMultiBar(s, symbol, row, i);
            if (indicatorRows) multiMsgDict.appendIndicatorBar(indicatorSource, s.cachedLong(BAR_COL_TIME, i));
        } else if (snapshotMessages) {
            if (callbacks().snapshotMsgs().count == callbacks().snapshotMsgs().capacity) {
                if (!callbacks().snapshotMsgs().initialized) callbacks().snapshotMsgs().init(cursor().quotationBuffer(), false, false);
                callbacks().snapshotMsgs().expand();
            }
            callbacks().snapshotMsgs().appendMultiSnapshot(s, symbol, row, i);
        }
        clock().lastMsgTime() = s.cachedLong(BAR_COL_TIME, i);
        const int assetType = s.cachedInt(assetColumn, i);
        const MultiAccountKind* kind = assetType >= 0 && assetType < 3 ? kinds[assetType] : nullptr;
        if (kind == nullptr) refuse("Invalid account type in quotation table.");
        if (feeds[assetType] == nullptr) feeds[assetType] = &feedOps(*kind);
        const double underlying = s.underlyingPrices != nullptr ? s.underlyingPrices[i] : NULL_DOUBLE;
        feedAccount(heap, *kind, *feeds[assetType], s, cache, underlying, symbol, i, row);
    }
    refreshAccountCash();
}

void MultiAssetBacktestEngine::updateBarQuotation(Heap* heap, const TableSP& table, int& first, int end,
                                                  bool untriggered) {
    MultiQuotationSource& s = multiSource;
    prepareUpdateQuotation(first, end, s.batchStart, s.cachedNum);
    parseCachedRange(
        s, first, end, [&] { cacheDataFromSource(); }, [&](int from, int to) { parseQuotation(heap, from, to); });
    if (untriggered) return;
    bool tailUsed = false;
    SnapshotTables tables = handleBarHelper(table, indicatorInfo().klineEngine, tailUsed);
    if (config().dataType == DATA_MINUTE_BAR && !universe().empty()) cursor().barSymbols().clear();
    const TableSP& bars = tables.barFirstRows;
    if (!bars.isNull() && bars->rows() > 0) handleOnBar(heap, bars);
    clearQuotationTail(tailUsed, false);
    first = end;
}

}  // namespace BacktestPlugin
}  // namespace krv
