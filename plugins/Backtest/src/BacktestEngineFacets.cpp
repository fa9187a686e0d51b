#include "BacktestEngineFacets.h"

#include "krv/exceptions.h"

namespace krv {
namespace BacktestPlugin {

namespace {

[[noreturn]] void castRefused(const char* target) {
    throw RuntimeException(std::string("cast from type<krv::BacktestPlugin::BacktestEngine> to type<krv::BacktestPlugin::") +
                           target + "> is not allowed");
}

}  // namespace

Cryptocurrency& asCryptocurrency(BacktestEngine& engine) {
    auto* crypto = dynamic_cast<Cryptocurrency*>(&engine);
    if (crypto == nullptr) castRefused("Cryptocurrency");
    return *crypto;
}

Cryptocurrency* cryptoFacet(BacktestEngine& engine) { return dynamic_cast<Cryptocurrency*>(&engine); }

MultiBacktestEngine* multiAssetFacet(BacktestEngine& engine) { return dynamic_cast<MultiBacktestEngine*>(&engine); }

CryptoAccount& firstAccount(const std::vector<CryptoAccount*>& accounts, const std::string& account) {
    if (accounts.empty() || accounts.front() == nullptr)
        throw IllegalArgumentException("getAccount", "[PLUGIN::BACKTEST] unknown accountType: " + account);
    return *accounts.front();
}

MultiBacktestEngine& asMultiAsset(BacktestEngine& engine) {
    auto* multi = dynamic_cast<MultiBacktestEngine*>(&engine);
    if (multi == nullptr) castRefused("MultiBacktestEngine");
    return *multi;
}

}  // namespace BacktestPlugin
}  // namespace krv
