/*
 * Checks the credit rules and the account arithmetic without an engine, against sums worked by
 * hand. Account makes positions on first use from one day of reference values and keeps them in
 * its books; trades or the probe then bring them to a starting state. Valuation and daily accrual
 * take those books together with a Prices lookup, so positions and prices are the only inputs
 * besides cash, funds and totals. Accrual and repayment change cash through references, so the
 * order of calls within a test matters.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <unordered_map>

#include "Margin/CreditAccountFigures.h"
#include "Margin/MarginRules.h"
#include "backtest/margin/position_probe.h"
#include "krv/scalar.h"
#include "krv/util.h"
#include "support/test_helpers.h"

using namespace krv;
using namespace krv::BacktestPlugin;
using krvtest::errorOf;

namespace {

// Both the only key in the reference data and the date positions are made with; the two must agree
// for a new position to find its values.
constexpr int DAY = 19723;  // 2024-01-01

DictionarySP newDict(DATA_TYPE key) { return Util::createDictionary(key, nullptr, DT_ANY, nullptr); }

// Nested as symbol, then date, then field name. Each symbol gets the same three values.
DictionarySP references(const std::vector<std::string>& symbols, double ratio = 0.5, double trading = 0.2,
                        double lending = 0.3) {
    DictionarySP refs = newDict(DT_STRING);
    for (const auto& symbol : symbols) {
        DictionarySP days = newDict(DT_INT);
        DictionarySP values = newDict(DT_STRING);
        values->set(new String("conversionRatio"), new Double(ratio));
        values->set(new String("tradingMargin"), new Double(trading));
        values->set(new String("lendingMargin"), new Double(lending));
        days->set(new Int(DAY), values);
        refs->set(new String(symbol), days);
    }
    return refs;
}

// Throws for an unlisted symbol instead of returning 0, so valuing an unpriced position shows up
// as an error rather than a wrong sum. The first two arguments are ignored.
struct Prices {
    std::unordered_map<std::string, double> last;
    double operator()(int, size_t, const std::string& symbol) const {
        auto it = last.find(symbol);
        if (it == last.end()) throw std::runtime_error("no price of " + symbol);
        return it->second;
    }
};

// Repeated calls for a symbol must reach the same position, since tests build up its state one
// call at a time. Yearly rates are 0.08 on margin debt and 0.1 on lent shares.
struct Account {
    DictionarySP refs = references({"A", "B"});
    CreditPositions books;
    CollateralPosition& collateral(const std::string& s) {
        return *books.collateral.findOrCreate(s, [&] { return new CollateralPosition(s, refs, DAY); });
    }
    MarginBuyPosition& marginBuy(const std::string& s) {
        return *books.marginBuy.findOrCreate(s, [&] { return new MarginBuyPosition(s, refs, DAY, 0.08); });
    }
    SecuLendingPosition& lending(const std::string& s) {
        return *books.secuLending.findOrCreate(s, [&] { return new SecuLendingPosition(s, refs, DAY, 0.1); });
    }
};

}  // namespace

TEST(MarginRules, DirectionTableFeesAndSides) {
    // Traded value 100,000 at commission 0.0003 and tax 0.001.
    struct Case {
        int direction;
        // Commission alone gives 100,000 x 0.0003 = 30, with tax 130; direction 7 is charged both
        // twice, 260.
        double fee;
        int side;
        bool atOnce;
    } cases[] = {{1, 30, 1, false}, {2, 130, 2, false}, {3, 30, 1, false}, {4, 30, 2, false},
                 {5, 130, 2, true}, {6, 130, 2, false}, {7, 260, 1, true}, {8, 130, 1, false}};
    for (const auto& c : cases) {
        const MarginDirectionRule* rule = marginDirectionRule(static_cast<Direction>(c.direction));
        ASSERT_NE(rule, nullptr);
        EXPECT_EQ(toCode(rule->direction), c.direction);
        EXPECT_NEAR(100000 * marginFeeRate(*rule, 0.0003, 0.001), c.fee, 1e-9) << c.direction;
        EXPECT_EQ(rule->simulatorSide, c.side) << c.direction;
        EXPECT_EQ(rule->alwaysAtOnce, c.atOnce) << c.direction;
    }
    // The codes just outside 1 to 8 have no rule, so callers must be ready for null.
    EXPECT_EQ(marginDirectionRule(static_cast<Direction>(0)), nullptr);
    EXPECT_EQ(marginDirectionRule(static_cast<Direction>(9)), nullptr);
}

TEST(MarginRules, ConcentrationTiersAndTolerance) {
    const double limits[3] = {0.5, 0.4, 0.3};
    struct Case {
        double ratio, limit;
    } tiers[] = {{3.0, 0.5}, {2.4, 0.4}, {2.400001, 0.4}, {2.41, 0.5}, {1.8, 0.3}, {1.80001, 0.4}, {0.5, 0.3}};
    // Each boundary belongs to the lower tier, with a small tolerance: 2.400001 still counts as
    // 2.4, while 1.80001 is already above 1.8.
    for (const auto& c : tiers) EXPECT_DOUBLE_EQ(concentrationLimit(limits, c.ratio), c.limit) << c.ratio;
    // Ratio 1.0 has the limit 0.3. An excess of 0.000005 is tolerated, one of 0.00002 is not.
    EXPECT_TRUE(concentrationPasses(limits, 1.0, 0.300005));
    EXPECT_FALSE(concentrationPasses(limits, 1.0, 0.30002));
    EXPECT_TRUE(concentrationPasses(limits, 1.0, 0.3));
}

TEST(CreditAccount, EmptyAccountFigures) {
    Account a;
    Prices prices;
    CreditAccountFigures f = valueCreditAccount(a.books, 1000, 50, prices);
    EXPECT_DOUBLE_EQ(f.availableCash, 1000);
    EXPECT_DOUBLE_EQ(f.marginGuarantee(), 1050);
    // With no liabilities the ratio is a fixed 1000, not a quotient; that it equals the cash here
    // is chance.
    EXPECT_DOUBLE_EQ(f.maintenanceRatio(), 1000);
    EXPECT_DOUBLE_EQ(f.totalMarketValue(), 0);
    EXPECT_DOUBLE_EQ(f.totalEquity(f.availableCash, f.totalMarketValue(), 7), 1007);
}

TEST(CreditAccount, ValuesEveryBookAtLastPrices) {
    Account a;
    Prices prices{{{"A", 12}, {"B", 20}}};
    a.collateral("A").initPosition(1000, 10, 0.5);
    MarginPositionProbe::setFrozenQty(a.collateral("A"), 100);  // bonus shares not yet credited
    MarginPositionProbe::setShortfall(a.collateral("A"), 30);
    a.marginBuy("A").addTradeOrder(10, 0, 10, 500, 0);  // 5,000 of debt
    MarginPositionProbe::setAccruedInterest(a.marginBuy("A"), 4);
    a.lending("B").addTradeOrder(25, 0, 25, 100, 0);  // 100 sold at 25
    MarginPositionProbe::setAccruedFee(a.lending("B"), 2);
    CreditAccountFigures f = valueCreditAccount(a.books, 10000, 100, prices);

    // Frozen bonus shares count at the price too: (1000 + 100) x 12 = 13,200.
    EXPECT_DOUBLE_EQ(f.collateralMarketValue, 1100 * 12);
    EXPECT_DOUBLE_EQ(f.availableCash, 10000 - 30);
    EXPECT_DOUBLE_EQ(f.cashWithFunds, 10100 - 30);
    EXPECT_DOUBLE_EQ(f.marginDebt, 5000);
    EXPECT_DOUBLE_EQ(f.secuLendingSellValue, 2500);
    EXPECT_DOUBLE_EQ(f.secuLendingDebt, 2000);
    EXPECT_DOUBLE_EQ(f.totalDebtWithInterestAndFee(), 5000 + 4 + 2000 + 2);
    // Margin-bought shares count net of their debt, and lent shares as sale value less the cost at
    // today's price: 13,200 + 1,000 + 500 = 14,700.
    EXPECT_DOUBLE_EQ(f.totalMarketValue(), 13200 + (6000 - 5000) + (2500 - 2000));
    EXPECT_DOUBLE_EQ(f.collateralMarginBuyMarketValue(), 13200 + 6000);
    // Interest 4 and fee 2 come off here because the market value leaves them out. The 100 of
    // funds is absent since availableCash is passed.
    EXPECT_DOUBLE_EQ(f.totalEquity(f.availableCash, f.totalMarketValue(), 0), 9970 + 14700 - 6);
    // Assets: cash and funds, held shares, the lent sale value; liabilities:
    // open batches' purchase value, interest, lent shares at the price.
    double assets = 10070 + 13200 + 6000 + 2500;
    double liabilities = (4 + 0 + 5000) + (2 + 0 + 2000);
    // 31,770 / 7,006, about 4.53.
    EXPECT_DOUBLE_EQ(f.maintenanceRatio(), assets / liabilities);
    EXPECT_DOUBLE_EQ(f.marginGuarantee(), 10070 + a.collateral("A").computeMargin(12) +
                                              a.marginBuy("A").computeMargin(12) + a.lending("B").computeMargin(20));

    // A cash repayment lowers the debt but not the maintenance liability.
    double cash = 10000;
    // Takes the 1,000 out of cash by reference, so the next valuation sees 9,000. Assets fall
    // while liabilities stay, and the ratio drops to about 4.39.
    a.marginBuy("A").repayAmount(cash, 1000);
    CreditAccountFigures after = valueCreditAccount(a.books, cash, 100, prices);
    EXPECT_DOUBLE_EQ(after.marginDebt, 4000);
    EXPECT_DOUBLE_EQ(after.maintenanceRatio(), (assets - 1000) / liabilities);
}

TEST(CreditAccount, NearZeroLiabilitiesAndMissingPrices) {
    Account a;
    MarginPositionProbe::setUnfinishedBalance(a.marginBuy("A"), 0.000001);
    Prices prices{{{"A", 10}}};
    // Liabilities this close to zero are treated as none; dividing by 0.000001 would give a huge
    // ratio instead of 1000.
    EXPECT_DOUBLE_EQ(valueCreditAccount(a.books, 100, 0, prices).maintenanceRatio(), 1000);
    // Merely making the position is enough: valuation asks for its price even though it has no
    // lots.
    a.lending("B");
    EXPECT_EQ(errorOf([&] { valueCreditAccount(a.books, 100, 0, prices); }), "no price of B");
}

TEST(CreditAccount, DailyAccrual) {
    Account a;
    Prices prices{{{"A", 10}, {"B", 20}}};
    a.marginBuy("A").addTradeOrder(10, 0, 10, 10000, 0);  // 100,000 of debt at 0.08
    MarginPositionProbe::setShortfall(a.marginBuy("A"), 500);
    a.lending("B").addTradeOrder(20, 0, 20, 100, 0);  // 2,000 at 0.1
    double cash = 200, interest = 0, fees = 0;
    // The first day's cash of 200 goes to the shortfall before that day's interest, leaving 300 to
    // grow.
    for (int day = 0; day < 3; ++day) accrueCreditDay(a.books, cash, interest, fees, prices);
    EXPECT_NEAR(a.marginBuy("A").accruedInterest(), 3 * 100000 * 0.08 / 360, 1e-9);
    EXPECT_NEAR(100000 * 0.08 / 360, 22.22, 0.01);
    // Interest on the debt is simple, the same amount each day, and the shortfall's growth is not
    // part of this total.
    EXPECT_NEAR(interest, 3 * 100000 * 0.08 / 360, 1e-9);
    EXPECT_NEAR(fees, 3 * 2000 * 0.1 / 360, 1e-9);
    EXPECT_DOUBLE_EQ(cash, 0);
    // Unlike the debt, the shortfall compounds: three daily factors on 300 give about 300.20.
    double shortfall = 300 * (1 + 0.08 / 360);
    shortfall *= 1 + 0.08 / 360;
    shortfall *= 1 + 0.08 / 360;
    EXPECT_NEAR(a.marginBuy("A").insufficientCash(), shortfall, 1e-9);
}

TEST(CreditAccount, PositionsFlatForDaysStillValueLaterLots) {
    Account a;
    MarginBuyPosition& p = a.marginBuy("A");
    p.addTradeOrder(10, 0, 10, 100, 0);
    p.updateDate();
    double cash = 0, funds = 0;
    // Closes the whole first lot, so the following days pass with no lots held.
    p.addCloseOrder(10, 100, 0, cash, funds);
    for (int day = 0; day < 3; ++day) p.updateDate();  // flat days
    p.addTradeOrder(12, 0, 12, 50, 0);
    p.updateDate();
    p.addTradeOrder(13, 0, 13, 30, 0);
    EXPECT_EQ(p.lots().totalQty(), 80);
    // Today's 30 shares are closable along with the older 50.
    EXPECT_EQ(p.getClosableTotalQty(), 80);
    long long qty;
    double balance;
    p.getTotalBuyQtyAndBalance(qty, balance);
    // Only the open lots count, 600 + 390 = 990; the closed lot at 10 must leave nothing behind.
    EXPECT_DOUBLE_EQ(balance, 50 * 12 + 30 * 13);
    p.addCloseOrder(14, 60, 0, cash, funds);  // 50 of the older lot first, then 10 of today's
    EXPECT_EQ(p.lots().totalQty(), 20);
    CollateralPosition& c = a.collateral("A");
    for (int day = 0; day < 3; ++day) c.updateDate();
    c.updatePosition(1, 10, 10);
    c.updateDate();
    // Ten shares at 10 with the conversion ratio 0.5 give 50, even though the position stood empty
    // for days before the purchase.
    EXPECT_DOUBLE_EQ(c.computeMargin(10), 10 * 10 * 0.5);
}
