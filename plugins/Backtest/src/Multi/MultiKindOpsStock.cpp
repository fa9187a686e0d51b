// The stock account's operations for a multi-asset engine: feeding a cached
// bar or snapshot row to the account's own simulator feed.
#include "Multi/MultiKindOps.h"
#include "Stock/StockEngine.h"
#include "krv/exceptions.h"

namespace krv {
namespace BacktestPlugin {

MultiAccountOps stockAccountOps() {
    MultiAccountOps ops;
    ops.insertMultiBarData = [](BacktestEngine& e, Heap*, const QuotationSource&, const GeneralQuotationCache& cache,
                                double, const std::string& symbol, int position) {
        accountAs<StockBacktestEngine>(e).insertMultiBarData(cache, symbol, position);
    };
    ops.insertMultiSnapData = [](BacktestEngine& e, Heap*, QuotationSource& s, const GeneralQuotationCache& cache,
                                 double, const std::string& symbol, int position, int row) {
        accountAs<StockBacktestEngine>(e).insertMultiSnapData(s, cache, symbol, position, row);
    };
    return ops;
}

}  // namespace BacktestPlugin
}  // namespace krv
