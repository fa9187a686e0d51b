// The stock account's operations for a multi-asset engine: feeding a cached
// bar or snapshot row to the account's own simulator feed.
#include "Multi/MultiKindOps.h"
#include "Stock/StockEngine.h"
#include "krv/exceptions.h"

namespace krv {
namespace BacktestPlugin {

namespace {

StockBacktestEngine& stockAccount(BacktestEngine& engine) {
    StockBacktestEngine* account = dynamic_cast<StockBacktestEngine*>(&engine);
    if (account == nullptr) throw RuntimeException("[PLUGIN::BACKTEST] The account engine is not of the expected kind.");
    return *account;
}

}  // namespace

MultiAccountOps stockAccountOps() {
    MultiAccountOps ops;
    ops.insertMultiBarData = [](BacktestEngine& e, Heap*, const QuotationSource&, const GeneralQuotationCache& cache,
                                double, const std::string& symbol, int position) {
        stockAccount(e).insertMultiBarData(cache, symbol, position);
    };
    ops.insertMultiSnapData = [](BacktestEngine& e, Heap*, QuotationSource& s, const GeneralQuotationCache& cache,
                                 double, const std::string& symbol, int position, int row) {
        stockAccount(e).insertMultiSnapData(s, cache, symbol, position, row);
    };
    return ops;
}

}  // namespace BacktestPlugin
}  // namespace krv
