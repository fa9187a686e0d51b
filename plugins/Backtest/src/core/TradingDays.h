// What the kinds with a trading day of their own (stock, credit, futures,
// option, bond, multi-asset and its accounts) do when a day ends and when
// the next one starts.
#pragma once

#include "core/EngineCapabilities.h"
#include "krv/types.h"

namespace krv {
namespace BacktestPlugin {

class TradingDays {
public:
    // The day end; `forced` when the strategy triggers the daily settlement.
    virtual void handleAfterTrade(Heap* heap, bool forced) = 0;
    virtual void updateAllDates(int date) = 0;

protected:
    explicit TradingDays(EngineCapabilities& table) { table.tradingDays = this; }
    ~TradingDays() = default;
};

}  // namespace BacktestPlugin
}  // namespace krv
