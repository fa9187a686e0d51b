// The keys of the configuration dictionary that some reader reads. Every
// reader of a key names it through a ConfigKey defined at namespace scope
// beside the reader: made as the add-on is loaded, they are together the
// keys of every account kind, and a key of the dictionary that none of them
// names is reported when the engine is created (it would be ignored). The
// keys of the callback dictionary are checked the same way.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "krv/dictionary.h"

namespace krv {
namespace BacktestPlugin {

class ConfigKey {
public:
    // Enters `name` (a literal) in the list of known keys.
    explicit ConfigKey(const char* name);
    const char* name() const { return name_; }
    operator const char*() const { return name_; }

private:
    const char* name_;
};

// Every key a reader names, sorted, each once.
const std::vector<std::string>& knownConfigKeys();

// The keys of `dict` (in its order) that no reader names, each with the
// known key nearest to it by edit distance (case counted as a small change).
std::vector<std::pair<std::string, std::string>> unknownConfigKeys(const DictionarySP& dict);

// Logs a warning for each unknown key of the configuration of engine `name`,
// naming the nearest known key.
void warnUnknownConfigKeys(const std::string& name, const DictionarySP& dict);

// The keys a callback dictionary is read for (createBacktester), sorted.
const std::vector<std::string>& callbackKeys();
// Logs a warning for each key of the callback dictionary of engine `name`
// that names no callback (it would be ignored), naming the nearest one.
void warnUnknownCallbackKeys(const std::string& name, const DictionarySP& dict);

}  // namespace BacktestPlugin
}  // namespace krv
