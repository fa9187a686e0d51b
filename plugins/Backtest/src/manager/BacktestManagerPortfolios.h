// The kind check shared by the interpreted and JIT total-portfolio queries.
#pragma once

#include "engine/EngineBase.h"
#include "results/RealTimeOutputs.h"
#include "krv/exceptions.h"

namespace krv {
namespace BacktestPlugin {

inline constexpr const char* ONLY_STOCK = "[PLUGIN::BACKTEST] only stock engine support getStockTotalPortfolios";
inline constexpr const char* ONLY_FUTURES = "[PLUGIN::BACKTEST] only futures engine support getFuturesTotalPortfolios";
inline constexpr const char* ONLY_OPTION = "[PLUGIN::BACKTEST] only option engine support getOptionTotalPortfolios";

// The engine's current total portfolio when it is of `kind`, else `message`.
inline ConstantSP totalPortfoliosOf(BacktestEngine& engine, Strategy kind, const char* message) {
    if (engine.strategy() != kind) throw RuntimeException(message);
    return requireCapability(engine.capabilities().realTimeOutputs, "computeRealTimeTotalPortfolios")
        .computeRealTimeTotalPortfolios();
}

}  // namespace BacktestPlugin
}  // namespace krv
