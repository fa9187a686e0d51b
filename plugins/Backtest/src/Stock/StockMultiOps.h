// Installs the stock account's multi-asset operations.
#pragma once

namespace krv {
namespace BacktestPlugin {

void installStockMultiAccountOps();

}  // namespace BacktestPlugin
}  // namespace krv
