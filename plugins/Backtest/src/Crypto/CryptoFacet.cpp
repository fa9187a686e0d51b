#include "engine/CryptoFacet.h"

#include "krv/exceptions.h"

namespace krv {
namespace BacktestPlugin {

Cryptocurrency& asCryptocurrency(BacktestEngine& engine) {
    Cryptocurrency* crypto = engine.capabilities().cryptocurrency;
    if (crypto == nullptr)
        throw RuntimeException(
            "cast from type<krv::BacktestPlugin::BacktestEngine> to type<krv::BacktestPlugin::Cryptocurrency> is "
            "not allowed");
    return *crypto;
}

// One pointer load: a cast through the engine's many capability bases cost
// about a thousand instructions on every order a strategy submits.
Cryptocurrency* cryptoFacet(BacktestEngine& engine) { return engine.capabilities().cryptocurrency; }

CryptoAccount& firstAccount(const std::vector<CryptoAccount*>& accounts, const std::string& account) {
    if (accounts.empty() || accounts.front() == nullptr)
        throw IllegalArgumentException("getAccount", "[PLUGIN::BACKTEST] unknown accountType: " + account);
    return *accounts.front();
}

}  // namespace BacktestPlugin
}  // namespace krv
