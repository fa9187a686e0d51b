// The simulator side of a credit order direction, as the rule table of the
// engine kinds asks for it.
#include "Margin/MarginRules.h"
#include "core/KindRules.h"

namespace krv {
namespace BacktestPlugin {

int creditSimulatorSide(Direction orderDirection) {
    if (const MarginDirectionRule* rule = marginDirectionRule(orderDirection)) return rule->simulatorSide;
    return 1;
}

}  // namespace BacktestPlugin
}  // namespace krv
