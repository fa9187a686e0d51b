/*
 * Collects the configuration keys that readers name and warns about dictionary keys outside that
 * list. Each ConfigKey adds its name when constructed, and the first call of knownConfigKeys
 * freezes a sorted copy, so a ConfigKey made later would not count as known. Configuration and
 * callback dictionaries go through the same search, which pairs each unrecognised key with the
 * nearest known one for the warning.
 */
#include "core/ConfigKeys.h"

#include <algorithm>
#include <cctype>

#include "krv/vector.h"
#include "util/BacktestPluginLog.h"

namespace krv {
namespace BacktestPlugin {

namespace {

// Filled during static initialisation only; read after it.
std::vector<std::string>& registeredKeys() {
    // Created on first use, so it exists whichever source file's ConfigKey is constructed first.
    // It is never deleted, which keeps it usable while other statics are being destroyed.
    static std::vector<std::string>* keys = new std::vector<std::string>();
    return *keys;
}

// Edit distance in which a change of letter case alone costs 1 of 3, so that
// "Cash" is nearer to "cash" than "case" is.
int distance(const std::string& a, const std::string& b) {
    std::vector<int> previous(b.size() + 1), current(b.size() + 1);
    // The first row is the cost of building each prefix of b from nothing, at 3 per inserted
    // letter.
    for (size_t j = 0; j <= b.size(); ++j) previous[j] = static_cast<int>(3 * j);
    for (size_t i = 1; i <= a.size(); ++i) {
        current[0] = static_cast<int>(3 * i);
        for (size_t j = 1; j <= b.size(); ++j) {
            const char x = a[i - 1], y = b[j - 1];
            const int change = x == y ? 0
                               : std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y))
                                   ? 1
                                   : 3;
            // Takes the cheapest of dropping a letter, inserting one, or changing one. "Tax" to
            // "tax" costs 1, "taxs" to "tax" costs 3, and "Cash" to "case" costs 1 + 3 = 4.
            current[j] = std::min({previous[j] + 3, current[j - 1] + 3, previous[j - 1] + change});
        }
        // The finished row is now in previous, which is why the result is read from there, also
        // when a is empty and the loop never runs.
        std::swap(previous, current);
    }
    return previous[b.size()];
}

// The keys of `dict` (in its order) that are not in `known` (sorted), each
// with the key of `known` nearest to it.
std::vector<std::pair<std::string, std::string>> unknownKeys(const DictionarySP& dict,
                                                             const std::vector<std::string>& known) {
    std::vector<std::pair<std::string, std::string>> unknown;
    if (dict.isNull()) return unknown;
    ConstantSP keys = dict->keys();
    for (INDEX i = 0; i < keys->size(); ++i) {
        const std::string key = keys->getString(i);
        // Needs known in sorted order. The match is exact, so a key that differs only in case
        // counts as unknown.
        if (std::binary_search(known.begin(), known.end(), key)) continue;
        const std::string* nearest = nullptr;
        int best = 0;
        for (const std::string& candidate : known) {
            const int d = distance(key, candidate);
            // The strict comparison keeps the first candidate in sorted order when two are equally
            // near.
            if (nearest == nullptr || d < best) {
                nearest = &candidate;
                best = d;
            }
        }
        unknown.emplace_back(key, nearest == nullptr ? std::string() : *nearest);
    }
    return unknown;
}

}  // namespace

// The member keeps only the pointer, so the name must outlive the object, while the list takes its
// own copy. Repeated names are accepted and merged later.
ConfigKey::ConfigKey(const char* name) : name_(name) { registeredKeys().emplace_back(name); }

const std::vector<std::string>& knownConfigKeys() {
    static const std::vector<std::string> keys = [] {
        // Sorts a copy and leaves the registration list as it was; std::unique removes only
        // adjacent duplicates, so the sort has to come first.
        std::vector<std::string> sorted = registeredKeys();
        std::sort(sorted.begin(), sorted.end());
        sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
        return sorted;
    }();
    return keys;
}

std::vector<std::pair<std::string, std::string>> unknownConfigKeys(const DictionarySP& dict) {
    return unknownKeys(dict, knownConfigKeys());
}

void warnUnknownConfigKeys(const std::string& name, const DictionarySP& dict) {
    for (const auto& [key, nearest] : unknownConfigKeys(dict))
        backtestLog(severity_type::warning, "The configuration of backtest engine " + name + " has the key " + key +
                                                ", which no backtest reads: it is ignored. The nearest known key is " +
                                                nearest + ".");
}

// A new callback name must be inserted in sorted position, or the binary search in unknownKeys may
// miss it and warn about a valid key.
const std::vector<std::string>& callbackKeys() {
    // Sorted. onTick is read for tick data, onBar for the others.
    static const std::vector<std::string> keys{"afterTrading", "beforeTrading", "finalize", "initialize",
                                               "onBar",        "onOrder",       "onSnapshot", "onTick",
                                               "onTimer",      "onTrade",       "onTransaction"};
    return keys;
}

void warnUnknownCallbackKeys(const std::string& name, const DictionarySP& dict) {
    for (const auto& [key, nearest] : unknownKeys(dict, callbackKeys()))
        backtestLog(severity_type::warning, "The callbacks of backtest engine " + name + " have the key " + key +
                                                ", which names no callback: it is ignored. The nearest known key is " +
                                                nearest + ".");
}

}  // namespace BacktestPlugin
}  // namespace krv
