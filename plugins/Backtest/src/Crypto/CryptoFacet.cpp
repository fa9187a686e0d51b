#include "Crypto/CryptoFacet.h"

#include "krv/exceptions.h"

namespace krv {
namespace BacktestPlugin {

Cryptocurrency& asCryptocurrency(BacktestEngine& engine) {
    auto* crypto = dynamic_cast<Cryptocurrency*>(&engine);
    if (crypto == nullptr)
        throw RuntimeException(
            "cast from type<krv::BacktestPlugin::BacktestEngine> to type<krv::BacktestPlugin::Cryptocurrency> is "
            "not allowed");
    return *crypto;
}

Cryptocurrency* cryptoFacet(BacktestEngine& engine) { return dynamic_cast<Cryptocurrency*>(&engine); }

CryptoAccount& firstAccount(const std::vector<CryptoAccount*>& accounts, const std::string& account) {
    if (accounts.empty() || accounts.front() == nullptr)
        throw IllegalArgumentException("getAccount", "[PLUGIN::BACKTEST] unknown accountType: " + account);
    return *accounts.front();
}

}  // namespace BacktestPlugin
}  // namespace krv
