// Log lines of the add-ons, written through the engine's logger. Each add-on
// keeps its own level (copied from the engine logger at load): error lines
// are written while it is below 4, warnings below 3, info below 2 and debug
// lines at 0 or less.
#pragma once

#include <string>

#include "krv/logger.h"

namespace krvplugin {

// " [<pluginName>] " + tag + text, when `pluginLevel` lets `severity` through.
void pluginLog(krv::severity_type severity, int pluginLevel, const std::string& pluginName, const char* tag,
               const std::string& text);

// Whether a line of `severity` is written at `pluginLevel`.
inline bool pluginLogEnabled(krv::severity_type severity, int pluginLevel) {
    return pluginLevel <= static_cast<int>(severity);
}

}  // namespace krvplugin
