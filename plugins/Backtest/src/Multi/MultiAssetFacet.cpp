/*
 * Gives callers holding a BacktestEngine its multi-asset side through a checked dynamic cast, as a
 * pointer that may be null or as a reference.
 */
#include "engine/MultiAssetFacet.h"

#include "krv/exceptions.h"

namespace krv {
namespace BacktestPlugin {

MultiBacktestEngine* multiAssetFacet(BacktestEngine& engine) { return dynamic_cast<MultiBacktestEngine*>(&engine); }

// Throws where multiAssetFacet would return null.
MultiBacktestEngine& asMultiAsset(BacktestEngine& engine) {
    auto* multi = dynamic_cast<MultiBacktestEngine*>(&engine);
    if (multi == nullptr)
        throw RuntimeException(
            "cast from type<krv::BacktestPlugin::BacktestEngine> to type<krv::BacktestPlugin::MultiBacktestEngine> "
            "is not allowed");
    return *multi;
}

}  // namespace BacktestPlugin
}  // namespace krv
