// Quotation intake of the multi-asset engine: the unified bar table (one
// table, its assetType column routing each row) runs through the base run
// loop; each row becomes a message and is fed to the account of its asset.
#include <cctype>

#include "Derivatives/DerivativeFeed.h"
#include "Multi/MultiBacktestEngine.h"
#include "krv/exceptions.h"
#include "krv/scalar.h"

namespace krv {
namespace BacktestPlugin {

namespace {

[[noreturn]] void refuse(const std::string& message) { throw RuntimeException("[PLUGIN::BACKTEST] " + message); }

constexpr int ASSET_TYPE_COLUMN = 11;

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

void MultiAssetBacktestEngine::appendMultiQuotationMsg(Heap* heap, const DictionarySP& msg) {
    // Snapshots are not built yet in either input form.
    if (config_.dataType != 3 && config_.dataType != 4) notImplemented("appendQuotationMsg");
    if (!config_.multiAssetQuoteUnifiedInput) {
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

void MultiAssetBacktestEngine::handleOnBar(Heap* heap, const TableSP& bars) {
    handleOnTime(heap, ConstantSP(), lastMsgTime, true);
    // The rows of an appended indicator table of this bar time, or the
    // accounts' subscribed bar indicators by symbol.
    ConstantSP indicator = voidArg;
    if (multiMsgDict.count > 0)
        indicator = multiMsgDict.getWrapperDict(true);
    else if (anyBarIndicators())
        indicator = parseIndicatorDict(bars);
    std::vector<ConstantSP> args{contextDict, config_.msgAsTable ? ConstantSP(bars) : barMsgs.getWrapperDict(true),
                                 indicator};
    callMultiCallback(heap, functions.onBar, args);
    computeAccountMaxMarginRatio();
}

void MultiAssetBacktestEngine::setDataSource(Heap*, const TableSP& table) {
    multiSource.setMultiDataSource(config_, table, accountEngines.count(OPTION_ACCOUNT) > 0, quotationBuffer);
    multiCachedRows = multiSource.cachedNum;
}

void MultiAssetBacktestEngine::parseQuotation(Heap* heap, int first, int end) {
    MultiQuotationSource& s = multiSource;
    const ConstantSP& symbolColumn = s.cols[BAR_COL_SYMBOL];
    const GeneralQuotationCache cache = barCacheOf(s, STOCK, true);
    for (int i = first; i < end; ++i) {
        const int row = s.batchStart + i;
        if (parseHelper(symbolColumn, 0, row, symbolText)) continue;
        const std::string& symbol = symbolText;
        if (!config_.msgAsTable) {
            if (barMsgs.count == barMsgs.capacity) {
                if (!barMsgs.initialized) barMsgs.init(quotationBuffer, false, false);
                barMsgs.expand();
            }
            barMsgs.appendMultiBar(s, symbol, row, i);
            multiMsgDict.appendIndicatorBar(indicatorSource, s.cachedLong(BAR_COL_TIME, i));
        }
        lastMsgTime = s.cachedLong(BAR_COL_TIME, i);
        const MultiAccountKind* kind = findAccountByAssetType(s.cachedInt(ASSET_TYPE_COLUMN, i));
        if (kind == nullptr) refuse("Invalid account type in quotation table.");
        auto account = accountEngines.find(kind->kind);
        if (account == accountEngines.end()) {
            std::string name = kind->singular;
            name[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(name[0])));
            refuse(name + " account engine has not been created.");
        }
        const MultiAccountOps& accountOps = ops(kind->kind);
        if (!accountOps.insertMultiBarData) refuse("The " + kind->singular + " account is not available in this version.");
        const double underlying = s.underlyingPrices != nullptr ? s.underlyingPrices[i] : NULL_DOUBLE;
        accountOps.insertMultiBarData(*account->second, heap, s, cache, underlying, symbol, i);
        if (accountOps.updateAccountCash) accountOps.updateAccountCash(*account->second);
        assetQuoted[kind->kind] = true;
    }
}

void MultiAssetBacktestEngine::updateBarQuotation(Heap* heap, const TableSP& table, int& first, int end,
                                                  bool untriggered) {
    MultiQuotationSource& s = multiSource;
    prepareUpdateQuotation(first, end, s.batchStart, s.cachedNum);
    parseCachedRange(
        s, first, end, [&] { cacheDataFromSource(); }, [&](int from, int to) { parseQuotation(heap, from, to); });
    if (untriggered) return;
    bool tailUsed = false;
    SnapshotTables tables = handleBarHelper(table, indicatorInfo.klineEngine, tailUsed);
    if (config_.dataType == 3 && !universe_.empty()) barSymbols.clear();
    const TableSP& bars = tables.barFirstRows;
    if (!bars.isNull() && bars->rows() > 0) handleOnBar(heap, bars);
    clearQuotationTail(tailUsed, false);
    first = end;
}

}  // namespace BacktestPlugin
}  // namespace krv
