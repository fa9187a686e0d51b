// What the stock, futures, option and bond accounts do with a position given
// before the run (setPosition or the initial positions of the configuration).
#pragma once

#include <string>

#include "engine/EngineCapabilities.h"

namespace krv {
namespace BacktestPlugin {

class PositionSetting {
public:
    // `fromStrategy`: set by the strategy through setPosition; `second`: the
    // indicator subscriptions are still to be made again.
    virtual void setPositionImpl(const std::string& symbol, long long qty, double price, double lastPrice,
                                 bool fromStrategy, bool second) = 0;

protected:
    explicit PositionSetting(EngineCapabilities& table) { table.positionSetting = this; }
    ~PositionSetting() = default;
};

}  // namespace BacktestPlugin
}  // namespace krv
