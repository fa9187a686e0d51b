// A set of symbols changed in place day after day: members taken out keep
// their nodes for later insertions, so a set that changes by a few symbols a
// day allocates nothing once it has grown.
#pragma once

#include <iterator>
#include <string>
#include <unordered_set>
#include <vector>

namespace krv {
namespace BacktestPlugin {

using SymbolSet = std::unordered_set<std::string>;
using SpareSymbolNodes = std::vector<SymbolSet::node_type>;

// Takes out the members `keep` refuses; their nodes go to `spare`.
template <class Keep>
void eraseSymbolsUnless(SymbolSet& set, SpareSymbolNodes& spare, Keep&& keep) {
    for (auto it = set.begin(); it != set.end();) {
        if (keep(*it)) {
            ++it;
            continue;
        }
        auto next = std::next(it);
        spare.push_back(set.extract(it));
        it = next;
    }
}

// Adds `symbol` unless present, in a spare node when there is one.
inline void insertSymbol(SymbolSet& set, SpareSymbolNodes& spare, const std::string& symbol) {
    if (set.count(symbol) != 0) return;
    if (spare.empty()) {
        set.insert(symbol);
        return;
    }
    SymbolSet::node_type node = std::move(spare.back());
    spare.pop_back();
    node.value() = symbol;
    set.insert(std::move(node));
}

}  // namespace BacktestPlugin
}  // namespace krv
