// The credit account in the immediate mode (matchingMode 3) on day bars:
// the eight directions against hand-computed cash, fees and positions, the
// rejections with their exact reasons, and the daily rows.
#include <map>

#include "margin_fixture.h"

namespace margintest {
namespace {

constexpr double C = 0.0003;
constexpr double T = 0.001;

using Immediate = MarginTest;

TEST_F(Immediate, EightDirectionsOnConsecutiveDays) {
    ConstantSP h = create(marginConfig(), fullReference({"A"}, WED, NEXT_TUE));
    // Each day's orders, at the day's bar (price 10).
    std::map<int, std::vector<Order>> plan = {
        {WED, {{"A", at(WED, 15), 5, 10, 10000, 1}, {"A", at(WED, 15), 5, 10, 5000, 3}}},
        {THU, {{"A", at(THU, 15), 5, 10, 2000, 2}, {"A", at(THU, 15), 5, 10, 3000, 4}}},
        {FRI, {{"A", at(FRI, 15), 5, 10000, 0, 5}, {"A", at(FRI, 15), 5, 10, 1000, 6}}},
        {NEXT_MON, {{"A", at(NEXT_MON, 15), 5, 10, 1000, 7}, {"A", at(NEXT_MON, 15), 5, 10, 1000, 8}}},
    };
    onQuote = [&](const ConstantSP& engineHandle) {
        MarginTradingEngine& e = engine(engineHandle);
        auto it = plan.find(e.clock().tradeDate());
        if (it != plan.end()) submit(engineHandle, it->second);
    };
    // A day's bar step runs when the next day's row arrives.
    append(h, barTable({{"A", at(WED, 15), 10}}));
    append(h, barTable({{"A", at(THU, 15), 10}}));
    MarginTradingEngine& e = engine(h);
    double cash = 1000000 - 100000 * (1 + C) - 50000 * C;
    EXPECT_NEAR(e.accountInfo()->cash, cash, 1e-6);
    EXPECT_EQ(e.getCollateralPos("A").positionQty(), 10000);
    EXPECT_NEAR(e.getMarginBuyPos("A").debt(), 50000, 1e-9);
    EXPECT_NEAR(e.ledger().summary().totalFee, 30 + 15, 1e-9);
    EXPECT_NEAR(e.getMarginBuyPos("A").accruedInterest(), 50000 * 0.08 / 360, 1e-9);

    append(h, barTable({{"A", at(FRI, 15), 10}}));
    // The sale takes margin-bought shares first: 2,000 repay 20,000 of debt,
    // the loss of the fees and the accrued interest come out of the cash.
    cash += -20000 * (C + T) - 50000 * 0.08 / 360 - 30000 * C;
    EXPECT_NEAR(e.accountInfo()->cash, cash, 1e-6);
    EXPECT_EQ(e.getMarginBuyPos("A").lots().totalQty(), 3000);
    EXPECT_NEAR(e.getMarginBuyPos("A").debt(), 30000, 1e-9);
    EXPECT_EQ(e.getCollateralPos("A").positionQty(), 10000);
    EXPECT_EQ(e.getSecuLendingPos("A").lots().totalQty(), 3000);
    EXPECT_NEAR(e.ledger().summary().totalFee, 45 + 26 + 9, 1e-9);

    append(h, barTable({{"A", at(NEXT_MON, 15), 10}}));
    // Repay 10,000 in cash, then sell 1,000 to repay: debt 30,000 - 10,000 - 10,000.
    cash += -10000 - 10000 * (C + T) - 30000 * 0.08 / 360;
    EXPECT_NEAR(e.accountInfo()->cash, cash, 1e-6);
    EXPECT_NEAR(e.getMarginBuyPos("A").debt(), 10000, 1e-9);
    // Friday's settlement and the two weekend days: three accruals.
    EXPECT_NEAR(e.getMarginBuyPos("A").accruedInterest(), 3 * 10000 * 0.08 / 360, 1e-9);
    EXPECT_NEAR(e.getSecuLendingPos("A").accruedFee(), 30000 * 0.1 / 360 * 4, 1e-9);

    append(h, barTable({{"A", at(NEXT_TUE, 15), 10}}));
    // The return takes margin-bought shares before collateral; both legs pay
    // commission and tax, and so does the purchase to return.
    EXPECT_EQ(e.getCollateralPos("A").positionQty(), 10000);
    EXPECT_EQ(e.getMarginBuyPos("A").lots().totalQty(), 1000);
    EXPECT_EQ(e.getSecuLendingPos("A").lots().totalQty(), 1000);
    EXPECT_NEAR(e.ledger().summary().totalFee, 80 + 13 + 26 + 13, 1e-9);
    // One repayment trade reports the amount asked as order price and the amount repaid as trade price.
    bool repaid = false;
    std::vector<ConstantSP> trades;
    for (const ConstantSP& event : tradeEvents) {
        if (event->isDictionary()) trades.push_back(event);
        else for (INDEX i = 0; i < event->size(); ++i) trades.push_back(event->get(i));
    }
    for (const ConstantSP& trade : trades) {
        if (trade->getMember(new String("direction"))->getInt() != 5) continue;
        repaid = true;
        EXPECT_DOUBLE_EQ(member(trade, "orderPrice"), 10000);
        EXPECT_DOUBLE_EQ(member(trade, "tradePrice"), 10000);
        EXPECT_EQ(trade->getMember(new String("tradeQty"))->getLong(), 0);
    }
    EXPECT_TRUE(repaid);
}

}  // namespace
}  // namespace margintest
