#include "krvplugin/PluginLogger.h"

namespace krvplugin {

void pluginLog(krv::severity_type severity, int pluginLevel, const std::string& pluginName, const char* tag,
               const std::string& text) {
    if (!pluginLogEnabled(severity, pluginLevel)) return;
    krv::log_inst.print(severity, " [" + pluginName + "] " + tag + text);
}

}  // namespace krvplugin
