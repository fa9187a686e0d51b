// The kind list: every kind number has a complete entry (name, rules row,
// policies, engine factory) that the lookups hand out, every strategyGroup
// text finds its kind, and a text or number that names no kind is refused.
#include <set>

#include "core/AccountKinds.h"
#include "core/AccountPolicy.h"
#include "core/AccountRules.h"
#include "test_engines.h"

namespace bttest {
namespace {

TEST(AccountKinds, EveryKindNumberHasACompleteEntry) {
    std::set<std::string> names;
    for (int number = 0; number < STRATEGY_KINDS; ++number) {
        SCOPED_TRACE(number);
        const Strategy kind = static_cast<Strategy>(number);
        const KindEntry* entry = findKind(number);
        ASSERT_NE(entry, nullptr);
        EXPECT_EQ(entry->number, kind);
        ASSERT_NE(entry->name(), nullptr);
        EXPECT_TRUE(names.insert(entry->name()).second) << entry->name();
        ASSERT_NE(entry->rules, nullptr);
        ASSERT_NE(entry->policy, nullptr);
        // The lookups by kind hand out the entry's row and policies, and each
        // policy hands out that same row.
        EXPECT_EQ(&accountRules(kind), &entry->rules());
        EXPECT_EQ(&accountPolicy(kind, false), &entry->policy(false));
        EXPECT_EQ(&accountPolicy(kind, true), &entry->policy(true));
        EXPECT_FALSE(accountPolicy(kind, false).subAccount());
        EXPECT_TRUE(accountPolicy(kind, true).subAccount());
        EXPECT_EQ(&accountPolicy(kind, true).rules(), &entry->rules());
        EXPECT_TRUE(static_cast<bool>(getBacktestEngineFactory(number)));
        for (const StrategyGroupName& group : entry->groups) {
            const StrategyGroupName* found = nullptr;
            EXPECT_EQ(findKindByGroup(group.text, &found), entry) << group.text;
            EXPECT_EQ(found, &group) << group.text;
        }
    }
}

TEST(AccountKinds, EachStrategyGroupTextNamesItsKind) {
    const std::pair<const char*, Strategy> texts[] = {
        {"stock", STOCK},
        {"stocks", STOCK},
        {"securityCreditAccount", SECURITIES_CREDIT},
        {"futures", FUTURES_ACCOUNT},
        {"universal", FUTURES_ACCOUNT},
        {"option", OPTION_ACCOUNT},
        {"options", OPTION_ACCOUNT},
        {"CFETSBond", BOND},
        {"cfets_bond", BOND},
        {"XSHGBond", BOND},
        {"cryptocurrency", CRYPTOCURRENCY},
        {"multiAsset", MULTI_ASSET},
    };
    size_t known = 0;
    for (const auto& text : texts) {
        const KindEntry* entry = findKindByGroup(text.first, nullptr);
        ASSERT_NE(entry, nullptr) << text.first;
        EXPECT_EQ(entry->number, text.second) << text.first;
    }
    for (int number = 0; number < STRATEGY_KINDS; ++number) known += findKind(number)->groups.size();
    EXPECT_EQ(known, std::size(texts));  // no text beyond these
}

TEST(AccountKinds, ATextOrNumberThatNamesNoKindIsRefused) {
    SmartPointer<Session> session = KalveroLib::createSession();
    Heap* heap = session->getHeap();
    dropAll(heap);
    EXPECT_EQ(findKindByGroup("", nullptr), nullptr);  // the configuration refuses an empty text as no string
    for (const std::string text : {"Stock", "bond", "multiasset", "stock "}) {
        EXPECT_EQ(findKindByGroup(text, nullptr), nullptr) << text;
        std::vector<ConstantSP> args{ConstantSP(new String("nokind")), configDict(text)};
        Strategy kind = STOCK;
        EXPECT_EQ(krvtest::errorOf([&] {
                      BacktestManagerImpl::getInstance().createBacktestEngine(heap, args, kind, false, false);
                  }),
                  "[PLUGIN::BACKTEST] Invalid config: can't recognize strategyGroup " + text + ".");
    }
    EXPECT_EQ(BacktestManagerImpl::getInstance().getBacktestEngineList(heap)->size(), 0);
    // A number outside the list has no entry and no factory (the manager
    // refuses a kind without one), and takes none; the rule lookups read the
    // stock kind's row for it, as the rule table does.
    for (int number : {-1, STRATEGY_KINDS, 100}) {
        EXPECT_EQ(findKind(number), nullptr) << number;
        EXPECT_FALSE(static_cast<bool>(getBacktestEngineFactory(number))) << number;
        EXPECT_FALSE(static_cast<bool>(setBacktestEngineFactory(
            number, [](Heap*, const std::string&, const BacktestConfig&, const ConstantSP&) {
                return BacktestEngineSP();
            })));
        EXPECT_FALSE(static_cast<bool>(getBacktestEngineFactory(number))) << number;
        EXPECT_EQ(&accountRules(static_cast<Strategy>(number)), &stockRules()) << number;
        EXPECT_EQ(&kindEntry(static_cast<Strategy>(number)), findKind(STOCK)) << number;
    }
}

TEST(AccountKinds, EnteringAKindTwiceOrIncompleteIsRefused) {
    KindEntry stock = *findKind(STOCK);
    EXPECT_EQ(krvtest::errorOf([&] { enterKind(stock); }), "[PLUGIN::BACKTEST] Account kind 0 is entered twice.");
    KindEntry outside = stock;
    outside.number = static_cast<Strategy>(STRATEGY_KINDS);
    EXPECT_EQ(krvtest::errorOf([&] { enterKind(outside); }),
              "[PLUGIN::BACKTEST] Account kind " + std::to_string(STRATEGY_KINDS) + " is out of range.");
    KindEntry nameless = stock;
    nameless.groups.clear();
    EXPECT_EQ(krvtest::errorOf([&] { enterKind(nameless); }), "[PLUGIN::BACKTEST] Account kind 0 is incomplete.");
    // The table still holds the kind's own entry.
    EXPECT_EQ(findKind(STOCK)->name(), std::string("stock"));
}

}  // namespace
}  // namespace bttest
