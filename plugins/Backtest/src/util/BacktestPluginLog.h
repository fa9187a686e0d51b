// The backtest add-on's log lines (" [PluginBacktest] " prefix), gated by its
// own level, copied from the engine logger when the add-on is loaded.
#pragma once

#include <string>

#include "krvplugin/PluginLogger.h"

extern int PluginBacktestPLUGIN_LOG_LEVEL;

namespace krv {
namespace BacktestPlugin {

void backtestLog(severity_type severity, const std::string& text);

}  // namespace BacktestPlugin
}  // namespace krv
