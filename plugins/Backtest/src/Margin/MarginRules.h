// The rules of the securities credit account as data: one row per order
// direction (1 to 8), the comparison tolerance and the concentration tiers.
// The direction dispatch, the fee of an order and the simulator side all
// read the direction table; no handler repeats a direction's rule in code.
#pragma once

#include <cmath>

#include "core/OrderCodes.h"
#include "core/PositionLedger.h"

namespace krv {
namespace BacktestPlugin {

// The eight order directions of the credit account, as its order rows give
// them in the order's direction.
enum class CreditDirection : int {
    SECU_BUY = 1,
    SECU_SELL = 2,
    MARGIN_BUY = 3,
    SECU_LENDING = 4,
    REPAY_AMOUNT = 5,
    SELL_SECU_REPAY_AMOUNT = 6,
    REPAY_SECU = 7,
    BUY_SECU_REPAY_SECU = 8,
};

inline CreditDirection creditDirection(Direction direction) { return static_cast<CreditDirection>(direction); }

// The reference date set an opening order must find today's date in.
enum class MarginDateSet { None, Marginable, MarginTrading, Lending };
// The concentration limit an order is checked against.
enum class ConcentrationSide { None, Long, Short };
// Where an order's price comes from.
enum class MarginPriceRule {
    OrderOrLatest,  // the order price of a limit order (type 5), else the latest price
    Latest,         // always the latest price
    Amount          // the price carries the amount to repay
};

struct MarginDirectionRule {
    CreditDirection direction;
    const char* handler;
    MarginDateSet dates;
    ConcentrationSide concentration;
    MarginPriceRule price;
    int simulatorSide;  // 1 buy, 2 sell
    bool alwaysAtOnce;  // settled inside the handler in every matching mode
    int commissionLegs;
    int taxLegs;
};

inline const MarginDirectionRule* marginDirectionRules() {
    static const MarginDirectionRule rules[8] = {
        {CreditDirection::SECU_BUY, "handleSecuBuy", MarginDateSet::Marginable, ConcentrationSide::Long, MarginPriceRule::OrderOrLatest, 1,
         false, 1, 0},
        {CreditDirection::SECU_SELL, "handleSecuSell", MarginDateSet::None, ConcentrationSide::None, MarginPriceRule::OrderOrLatest, 2, false,
         1, 1},
        {CreditDirection::MARGIN_BUY, "handleMarginBuy", MarginDateSet::MarginTrading, ConcentrationSide::Long, MarginPriceRule::OrderOrLatest,
         1, false, 1, 0},
        {CreditDirection::SECU_LENDING, "handleSecuLending", MarginDateSet::Lending, ConcentrationSide::Short, MarginPriceRule::OrderOrLatest, 2,
         false, 1, 0},
        {CreditDirection::REPAY_AMOUNT, "handleRepayAmount", MarginDateSet::None, ConcentrationSide::None, MarginPriceRule::Amount, 2, true, 1,
         1},
        {CreditDirection::SELL_SECU_REPAY_AMOUNT, "handleSellSecuRepayAmount", MarginDateSet::None, ConcentrationSide::None,
         MarginPriceRule::OrderOrLatest, 2, false, 1, 1},
        {CreditDirection::REPAY_SECU, "handleRepaySecu", MarginDateSet::None, ConcentrationSide::None, MarginPriceRule::Latest, 1, true, 2, 2},
        {CreditDirection::BUY_SECU_REPAY_SECU, "handleBuySecuRepaySecu", MarginDateSet::None, ConcentrationSide::None, MarginPriceRule::OrderOrLatest,
         1, false, 1, 1},
    };
    return rules;
}

// The row of `direction`, or null for a code that is none of the eight.
inline const MarginDirectionRule* marginDirectionRule(Direction direction) {
    const int row = toCode(direction) - toCode(CreditDirection::SECU_BUY);
    return row >= 0 && row < 8 ? &marginDirectionRules()[row] : nullptr;
}

// The fee rate of one unit of traded value: the commission and tax legs.
inline double marginFeeRate(const MarginDirectionRule& rule, double commission, double tax) {
    return rule.commissionLegs * commission + rule.taxLegs * tax;
}

// ---- comparisons with the account's tolerance ----------------------------------------

inline bool nearlyEqual(double a, double b) { return std::fabs(a - b) < CREDIT_PRICE_TOLERANCE; }
// a <= bound, a value within the tolerance of the bound counting as equal.
inline bool atMost(double a, double bound) { return a < bound || nearlyEqual(a, bound); }
// a >= bound, likewise.
inline bool atLeast(double a, double bound) { return a > bound || nearlyEqual(a, bound); }

// ---- concentration tiers -----------------------------------------------------------------

constexpr double CONCENTRATION_LOW_TIER = 1.8;
constexpr double CONCENTRATION_HIGH_TIER = 2.4;
// The long concentration of an account whose denominator is 0.
constexpr double CONCENTRATION_EMPTY_ACCOUNT = 10000;
// The maintenance ratio of an account without liabilities.
constexpr double MAINTENANCE_NO_LIABILITY = 1000;

// The limit of the tier the maintenance ratio falls in: the third value up to
// 1.8, the second up to 2.4, the first above.
inline double concentrationLimit(const double limits[3], double maintenanceRatio) {
    if (atMost(maintenanceRatio, CONCENTRATION_LOW_TIER)) return limits[2];
    if (atMost(maintenanceRatio, CONCENTRATION_HIGH_TIER)) return limits[1];
    return limits[0];
}

// Whether a concentration passes the limit of its tier.
inline bool concentrationPasses(const double limits[3], double maintenanceRatio, double concentration) {
    return atMost(concentration, concentrationLimit(limits, maintenanceRatio));
}

}  // namespace BacktestPlugin
}  // namespace krv
