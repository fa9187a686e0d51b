// The account kinds of this version, one entry per kind number: the
// strategyGroup texts that name the kind, its row of account rules and its
// policies. Each kind makes its entry in its folder and the kind list
// (factory/KindFactory.cpp) installs it; the lookups by kind or by
// strategyGroup text read this table, so nothing picks by kind in a switch.
#pragma once

#include <string>
#include <vector>

#include "core/BacktestTypes.h"

namespace krv {
namespace BacktestPlugin {

struct AccountRules;
struct BacktestConfig;
class AccountPolicy;

// A strategyGroup text naming a kind, and what else the text sets in the
// configuration (null: nothing).
struct StrategyGroupName {
    const char* text = nullptr;
    void (*configure)(BacktestConfig& config) = nullptr;
};

struct KindEntry {
    Strategy number = STOCK;
    // The texts that name the kind, its own name first.
    std::vector<StrategyGroupName> groups;
    // The kind's row of account rules, made at compile time.
    const AccountRules& (*rules)() = nullptr;
    // The kind's policy; `subAccount` picks the one of an account of a
    // multi-asset account.
    const AccountPolicy& (*policy)(bool subAccount) = nullptr;

    const char* name() const { return groups.empty() ? nullptr : groups.front().text; }
};

// Enters the entry of a kind; refuses a number outside 0 to
// STRATEGY_KINDS - 1, one already entered or an entry without a name, rules
// or policy. Only the kind list calls it, while it runs.
void enterKind(const KindEntry& entry);

// The entry of kind `number`, or null when the number names no kind.
const KindEntry* findKind(int number);
// The entry of `kind`; a number that names no kind reads the stock kind's.
const KindEntry& kindEntry(Strategy kind);
// The entry the strategyGroup text names and, in `name`, the text's own
// record; null when no kind is named so.
const KindEntry* findKindByGroup(const std::string& text, const StrategyGroupName** name);

// Runs the kind list once (defined in factory/KindFactory.cpp). The lookups
// above run it before they read, so no reader finds the table unfilled,
// whatever runs first.
void registerBacktestEngineKinds();

}  // namespace BacktestPlugin
}  // namespace krv
