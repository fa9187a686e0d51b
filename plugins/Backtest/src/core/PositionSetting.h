// What the stock, futures, option and bond accounts do with a position given
// before the run (setPosition or the initial positions of the configuration):
// each kind's account sets it itself and enters itself in the engine's table.
#pragma once

#include <functional>
#include <string>

#include "core/EngineCapabilities.h"

namespace krv {
namespace BacktestPlugin {

// Enters a last price in the engine's price book (and the benchmark's start
// price): what a position set at a last price leaves behind.
using LastPriceNote = std::function<void(const std::string& symbol, double price)>;

class PositionSetting {
public:
    // `fromStrategy`: set by the strategy through setPosition; `second`: the
    // indicator subscriptions are still to be made again.
    virtual void setPositionImpl(const std::string& symbol, long long qty, double price, double lastPrice,
                                 bool fromStrategy, bool second) = 0;

protected:
    // An account no engine asks for (a test's).
    PositionSetting() = default;
    explicit PositionSetting(EngineCapabilities& table) { table.positionSetting = this; }
    ~PositionSetting() = default;
};

}  // namespace BacktestPlugin
}  // namespace krv
