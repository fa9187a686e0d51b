#include "factory/KindFactory.h"

#include <mutex>

#include "Bond/BondEngine.h"
#include "Crypto/Cryptocurrency.h"
#include "Derivatives/OptionEngine.h"
#include "Margin/MarginTradingEngine.h"
#include "Multi/MultiAssetEngine.h"
#include "Stock/StockEngine.h"

namespace krv {
namespace BacktestPlugin {

void registerBacktestEngineKinds() {
    static std::once_flag once;
    std::call_once(once, [] {
        // The engine kinds available in this version, one line each:
        setBacktestEngineFactory(SECURITIES_CREDIT, makeMarginTradingEngine);
        setBacktestEngineFactory(STOCK, [](Heap* heap, const std::string& name, const BacktestConfig& config,
                                           const ConstantSP&) -> BacktestEngineSP {
            return BacktestEngineSP(new StockBacktestEngine(heap, name, config));
        });
        setBacktestEngineFactory(CRYPTOCURRENCY, makeCryptocurrencyBacktester);
        setBacktestEngineFactory(MULTI_ASSET, makeMultiBacktestEngine);
        setBacktestEngineFactory(FUTURES_ACCOUNT, [](Heap* h, const std::string& n, const BacktestConfig& c,
                                                     const ConstantSP& r) -> BacktestEngineSP {
            return BacktestEngineSP(new FutureBacktestEngine(h, n, c, r));
        });
        setBacktestEngineFactory(OPTION_ACCOUNT, [](Heap* h, const std::string& n, const BacktestConfig& c,
                                                    const ConstantSP& r) -> BacktestEngineSP {
            return BacktestEngineSP(new OptionBacktestEngine(h, n, c, r));
        });
        setBacktestEngineFactory(BOND, makeBondBacktestEngine);
    });
}

}  // namespace BacktestPlugin
}  // namespace krv
