#include "core/AccountKinds.h"

#include <array>

#include "krv/exceptions.h"

namespace krv {
namespace BacktestPlugin {

namespace {

// Written only while the kind list runs (under its once flag); read after it.
std::array<KindEntry, STRATEGY_KINDS>& kinds() {
    static std::array<KindEntry, STRATEGY_KINDS> table;
    return table;
}

bool entered(const KindEntry& entry) { return entry.rules != nullptr; }

// The table once the kind list has run: the first caller, on any thread, runs
// it; later ones only test the static's guard.
const std::array<KindEntry, STRATEGY_KINDS>& installedKinds() {
    static const bool installed = (registerBacktestEngineKinds(), true);
    (void)installed;
    return kinds();
}

}  // namespace

void enterKind(const KindEntry& entry) {
    const int number = entry.number;
    if (number < 0 || number >= STRATEGY_KINDS)
        throw RuntimeException("[PLUGIN::BACKTEST] Account kind " + std::to_string(number) + " is out of range.");
    if (entry.name() == nullptr || entry.rules == nullptr || entry.policy == nullptr)
        throw RuntimeException("[PLUGIN::BACKTEST] Account kind " + std::to_string(number) + " is incomplete.");
    KindEntry& slot = kinds()[number];
    if (entered(slot))
        throw RuntimeException("[PLUGIN::BACKTEST] Account kind " + std::to_string(number) + " is entered twice.");
    slot = entry;
}

const KindEntry* findKind(int number) {
    const std::array<KindEntry, STRATEGY_KINDS>& table = installedKinds();
    if (number < 0 || number >= STRATEGY_KINDS) return nullptr;
    const KindEntry& entry = table[number];
    return entered(entry) ? &entry : nullptr;
}

const KindEntry& kindEntry(Strategy kind) {
    const KindEntry* entry = findKind(kind);
    if (entry == nullptr) entry = findKind(STOCK);
    if (entry == nullptr) throw RuntimeException("[PLUGIN::BACKTEST] The stock account kind is not installed.");
    return *entry;
}

const KindEntry* findKindByGroup(const std::string& text, const StrategyGroupName** name) {
    for (const KindEntry& entry : installedKinds()) {
        for (const StrategyGroupName& group : entry.groups) {
            if (text == group.text) {
                if (name != nullptr) *name = &group;
                return &entry;
            }
        }
    }
    return nullptr;
}

}  // namespace BacktestPlugin
}  // namespace krv
