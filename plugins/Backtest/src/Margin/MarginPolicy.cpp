// The securities credit account: basic orders with the eight credit
// directions; repayments (directions 3 and 4) repay their own quantity.
#include "Margin/MarginPolicy.h"

#include <string>

#include "Margin/MarginRules.h"
#include "Margin/MarginTradingEngine.h"
#include "core/AccountPolicy.h"
#include "core/Config.h"
#include "core/SymbolRules.h"
#include "engine/EngineFactories.h"
#include "jit/DataSourceJIT.h"
#include "krv/exceptions.h"
#include "util/Schema.h"

namespace krv {
namespace BacktestPlugin {

namespace {

// Describes the securities credit account to the rest of the plugin: constant rules, table
// layouts, order checks and the entry that ties them to the engine's factory. The rules are built
// at compile time, and both policy objects refer to them. The layouts name columns by number, so
// they must stay in step with the code that writes the portfolio rows.
constexpr AccountRules makeCreditRules() {
    AccountRules r;
    r.orderForm = OrderForm::Basic;
    r.reportsKeptOrderPrice = true;
    r.takesSnapshotCallbackModes = false;
    r.takesStockDividends = true;
    r.initialPositions = InitialPositions::Credit;
    r.takesCreditQueries = true;
    r.referenceUpdate = ReferenceUpdate::Credit;
    return r;
}
constexpr AccountRules CREDIT_RULES = makeCreditRules();

class CreditPolicy final : public AccountPolicy {
public:
    using AccountPolicy::AccountPolicy;
    // True for the two directions that create a debt, in cash or in securities.
    bool repaysQuantity(Direction direction) const override {
        const CreditDirection credit = creditDirection(direction);
        return credit == CreditDirection::MARGIN_BUY || credit == CreditDirection::SECU_LENDING;
    }
    std::vector<JITPoolClass> jitMessagePools(int dataType, BondMarket, bool) const override {
        return snapshotOrBarJitPools(dataType,
                                     "[PLUGIN::BACKTEST] Jit for securityCreditAccount only support dataType 1, 3, 4");
    }
    PortfolioLayout portfolioLayout() const override {
        PortfolioLayout layout;
        layout.columns = &marginPortfoliosCols();
        // Column 0 is the trade date, so a value's column is its index plus one: total equity,
        // value 14, is in column 15. The frozen funds take column 20, which puts bottomNetValue in
        // 21.
        layout.totalEquityCol = 15;
        layout.bottomNetValue = true;
        layout.bottomNetValueCol = 21;
        return layout;
    }
    // Credit positions are answered from the credit ledger: no single-row tables.
    PositionLayout positionLayout() const override {
        // Starts from the base layout and changes two members, so other defaults of AccountPolicy
        // carry over.
        PositionLayout layout = AccountPolicy::positionLayout();
        layout.dailyPositions = &marginDailyPositionCols();
        layout.positionTables = false;
        return layout;
    }
    void readMarginTerms(BacktestConfig& config, const DictionarySP& dict) const override {
        config.getMarginTradingConfig(dict);
    }

    // Checks the row's raw codes in turn and throws at the first failure. Order type and direction
    // are verified first, so the later comparisons work on known codes.
    void checkBasicOrderRow(const char* symbol, int direction, int orderType, double price,
                            long long qty) const override {
        if (!isOrderTypeCode(orderType))
            throw RuntimeException("[PLUGIN::BACKTEST] Invalid order type " + std::to_string(orderType) + ".");
        if (marginDirectionRule(static_cast<Direction>(direction)) == nullptr)
            throw RuntimeException("[PLUGIN::BACKTEST] Invalid order flag " + std::to_string(direction) + ".");
        if (static_cast<OrderTypeCode>(orderType) == OrderTypeCode::XSHE_MARKET && isXSHGSymbol(symbol, false))
            throw RuntimeException("[PLUGIN::BACKTEST] xshg stock doesn't support order type 4.");
        // REPAY_AMOUNT is exempt, so a quantity of zero passes there, while a margin buy of zero
        // is refused.
        if (qty <= 0 && static_cast<CreditDirection>(direction) != CreditDirection::REPAY_AMOUNT)
            throw RuntimeException("[PLUGIN::BACKTEST] Order qty must greater than zero in direction " +
                                   std::to_string(direction) + ".");
        // A repayment of an amount carries no price of its own.
        const auto credit = static_cast<CreditDirection>(direction);
        // The flag is true for a limit order unless it repays an amount: a limit margin buy sets
        // it, a limit REPAY_AMOUNT does not.
        checkOrderPrice(price, static_cast<OrderTypeCode>(orderType) == OrderTypeCode::LIMIT &&
                                   credit != CreditDirection::REPAY_AMOUNT);
    }
};

}  // namespace

const AccountRules& creditRules() { return CREDIT_RULES; }

// Both policies are built on the first call and last as long as the program, so callers may keep
// the reference. They differ only in the sub-account flag.
const AccountPolicy& creditPolicy(bool subAccount) {
    static const CreditPolicy own(creditRules(), false), sub(creditRules(), true);
    return subAccount ? sub : own;
}

// The securities credit kind's entry: its name, rules, policies and engine.
AccountKind creditAccountKind() {
    // The rules and policy are passed as functions, not as built objects, so creating the entry
    // does not construct a policy.
    return {{SECURITIES_CREDIT, {{"securityCreditAccount"}}, creditRules, creditPolicy}, makeMarginTradingEngine};
}

}  // namespace BacktestPlugin
}  // namespace krv
