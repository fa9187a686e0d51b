// Installs the futures and option accounts' multi-asset operations.
#pragma once

namespace krv {
namespace BacktestPlugin {

void installDerivativeMultiAccountOps();

}  // namespace BacktestPlugin
}  // namespace krv
