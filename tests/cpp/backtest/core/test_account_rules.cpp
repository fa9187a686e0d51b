// The rules row of each account kind: the kind finds its own row, its policy
// (own and as a sub-account) hands out that same row, and the bond-market
// rules answer per market.
#include <gtest/gtest.h>

#include "core/AccountPolicy.h"
#include "core/AccountRules.h"

namespace {

using namespace krv::BacktestPlugin;

TEST(AccountRules, EachKindReadsItsOwnRow) {
    struct Case {
        Strategy kind;
        const AccountRules& row;
        OrderForm form;
        const char* name;  // null: not an account of a multi-asset account
        int multiAssetType;
        ReferenceUpdate update;
    };
    const Case cases[] = {
        {STOCK, stockRules(), OrderForm::Basic, "stock", 0, ReferenceUpdate::Refused},
        {SECURITIES_CREDIT, creditRules(), OrderForm::Basic, nullptr, 2, ReferenceUpdate::Credit},
        {FUTURES_ACCOUNT, futuresRules(), OrderForm::Futures, "futures", 1, ReferenceUpdate::Plain},
        {OPTION_ACCOUNT, optionRules(), OrderForm::Futures, "option", 2, ReferenceUpdate::Refused},
        {BOND, bondRules(), OrderForm::Bond, nullptr, 2, ReferenceUpdate::Refused},
        {CRYPTOCURRENCY, cryptoRules(), OrderForm::None, nullptr, 2, ReferenceUpdate::Refused},
        {MULTI_ASSET, multiAssetRules(), OrderForm::None, nullptr, 2, ReferenceUpdate::PerAccount},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.kind));
        const AccountRules& row = accountRules(c.kind);
        EXPECT_EQ(&row, &c.row);
        EXPECT_EQ(&accountPolicy(c.kind, false).rules(), &row);
        EXPECT_EQ(&accountPolicy(c.kind, true).rules(), &row);
        EXPECT_EQ(row.orderForm, c.form);
        EXPECT_EQ(row.multiAssetType, c.multiAssetType);
        EXPECT_EQ(row.referenceUpdate, c.update);
        if (c.name == nullptr)
            EXPECT_EQ(row.nameOf(false), nullptr);
        else
            EXPECT_STREQ(row.nameOf(false), c.name);
    }
    EXPECT_STREQ(stockRules().nameOf(true), "stocks");
    EXPECT_STREQ(optionRules().nameOf(true), "options");
    // The option row is the futures row but for what the option account does differently.
    EXPECT_TRUE(optionRules().keepsSequenceAcrossDays);
    EXPECT_FALSE(futuresRules().keepsSequenceAcrossDays);
    EXPECT_FALSE(optionRules().takesStopOrders);
    EXPECT_TRUE(optionRules().valuesByContractMultiplier);
}

TEST(AccountRules, BondMarketRulesAnswerPerMarket) {
    const AccountRules& bond = bondRules();
    EXPECT_TRUE(bond.partyQuotes(BondMarket::EXCHANGE));
    EXPECT_FALSE(bond.partyQuotes(BondMarket::INTERBANK));
    EXPECT_TRUE(bond.takesTradeInLots(BondMarket::INTERBANK));
    EXPECT_FALSE(bond.takesTradeInLots(BondMarket::EXCHANGE));
    EXPECT_EQ(bond.snapshotTimeColumnOf(BondMarket::EXCHANGE), 1);
    EXPECT_EQ(bond.snapshotTimeColumnOf(BondMarket::INTERBANK), 2);
    EXPECT_EQ(stockRules().snapshotTimeColumnOf(BondMarket::EXCHANGE), 2);
    EXPECT_FALSE(stockRules().partyQuotes(BondMarket::EXCHANGE));
    EXPECT_TRUE(bond.twoSidedOrders());
    EXPECT_TRUE(multiAssetRules().namesSubAccount());
    EXPECT_TRUE(cryptoRules().takesAccountArgument());
    EXPECT_FALSE(cryptoRules().namesSubAccount());
}

}  // namespace
