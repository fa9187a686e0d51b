// The stock account's operations for a multi-asset engine: feeding a row of
// the unified quotation table to the account's own simulator feed.
#include "Stock/StockMultiOps.h"

#include "Multi/MultiAccounts.h"
#include "Stock/StockBacktestEngine.h"
#include "krv/exceptions.h"

namespace krv {
namespace BacktestPlugin {

namespace {

// Positions of the unified bar table's columns (multiBarCols).
enum MultiBarColumn { MB_TIME = 2, MB_OPEN = 4, MB_LOW = 5, MB_HIGH = 6, MB_CLOSE = 7, MB_VOLUME = 8, MB_UP = 9, MB_DOWN = 10 };

StockBacktestEngine& stockAccount(BacktestEngine& engine) {
    StockBacktestEngine* account = dynamic_cast<StockBacktestEngine*>(&engine);
    if (account == nullptr) throw RuntimeException("[PLUGIN::BACKTEST] The account engine is not of the expected kind.");
    return *account;
}

// The bar columns of the unified table's current block, as the stock feed reads them.
GeneralQuotationCache unifiedBarCache(const MultiQuotationSource& s) {
    GeneralQuotationCache cache;
    cache.timestamps = s.cachedLongs(MB_TIME);
    cache.open = s.cachedDoubles(MB_OPEN);
    cache.low = s.cachedDoubles(MB_LOW);
    cache.high = s.cachedDoubles(MB_HIGH);
    cache.close = s.cachedDoubles(MB_CLOSE);
    cache.volume = s.cachedLongs(MB_VOLUME);
    cache.upLimitPrice = s.cachedDoubles(MB_UP);
    cache.downLimitPrice = s.cachedDoubles(MB_DOWN);
    return cache;
}

}  // namespace

void installStockMultiAccountOps() {
    MultiAccountOps ops;
    ops.insertMultiBarData = [](BacktestEngine& e, Heap*, const MultiQuotationSource& s, const std::string& symbol,
                                int position) {
        stockAccount(e).insertMultiBarData(unifiedBarCache(s), symbol, position);
    };
    setMultiAccountOps(STOCK, ops);
}

}  // namespace BacktestPlugin
}  // namespace krv
