// What the kinds run by the base quotation loops do with the indicator
// subscriptions the strategy made: create their indicator engines over the
// first quotation table.
#pragma once

#include "core/EngineCapabilities.h"
#include "krv/types.h"

namespace krv {
namespace BacktestPlugin {

class IndicatorSubscriptions {
public:
    virtual void subscribeIndicatorImpl(Heap* heap, const ConstantSP& quotationTable) = 0;

protected:
    explicit IndicatorSubscriptions(EngineCapabilities& table) { table.indicatorSubscriptions = this; }
    ~IndicatorSubscriptions() = default;
};

}  // namespace BacktestPlugin
}  // namespace krv
