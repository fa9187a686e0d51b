#include "util/BacktestPluginLog.h"

__attribute__((visibility("default"))) int PluginBacktestPLUGIN_LOG_LEVEL =
    static_cast<int>(krv::log_inst.getLevel());

namespace krv {
namespace BacktestPlugin {

void backtestLog(severity_type severity, const std::string& text) {
    krvplugin::pluginLog(severity, PluginBacktestPLUGIN_LOG_LEVEL, "PluginBacktest", "", text);
}

}  // namespace BacktestPlugin
}  // namespace krv
