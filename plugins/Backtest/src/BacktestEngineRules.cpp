#include "BacktestEngineRules.h"

namespace krv {
namespace BacktestPlugin {

const KindRules& kindRules(Strategy kind, int dataType) {
    static const KindRules defaults{};
    (void)kind;
    (void)dataType;
    return defaults;
}

}  // namespace BacktestPlugin
}  // namespace krv
