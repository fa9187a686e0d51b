/*
 * Installs the stock, credit, futures, option, bond, crypto and multi-asset account kinds, once
 * per process however often it is called.
 */
#include "factory/KindFactory.h"

#include <mutex>

#include "Bond/BondPolicy.h"
#include "Crypto/CryptoPolicy.h"
#include "Derivatives/DerivativePolicy.h"
#include "Margin/MarginPolicy.h"
#include "Multi/MultiPolicy.h"
#include "Stock/StockPolicy.h"

namespace krv {
namespace BacktestPlugin {

void registerBacktestEngineKinds() {
    static std::once_flag once;
    // Concurrent callers wait until the list is done; if an install throws, the flag stays unset
    // and the next call starts again.
    std::call_once(once, [] {
        // The account kinds of this version, one line each:
        installAccountKind(stockAccountKind());
        installAccountKind(creditAccountKind());
        installAccountKind(futuresAccountKind());
        installAccountKind(optionAccountKind());
        installAccountKind(bondAccountKind());
        installAccountKind(cryptoAccountKind());
        installAccountKind(multiAssetAccountKind());
    });
}

}  // namespace BacktestPlugin
}  // namespace krv
