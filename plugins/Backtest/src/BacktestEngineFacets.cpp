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

MultiBacktestEngine& asMultiAsset(BacktestEngine& engine) {
    auto* multi = dynamic_cast<MultiBacktestEngine*>(&engine);
    if (multi == nullptr) castRefused("MultiBacktestEngine");
    return *multi;
}

}  // namespace BacktestPlugin
}  // namespace krv
