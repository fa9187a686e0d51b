// The futures and option accounts: orders with a symbol source, stop price and
// time in force, bilateral quotes and algorithm orders. Option orders take
// types 0 and 5 only, and a fifth direction inside a multi-asset account.
#include "Derivatives/DerivativePolicy.h"

#include <string>

#include "Derivatives/OptionEngine.h"
#include "core/AccountPolicy.h"
#include "core/Config.h"
#include "engine/EngineFactories.h"
#include "feed/QuotationBuffer.h"
#include "jit/DataSourceJIT.h"
#include "krv/exceptions.h"
#include "util/Schema.h"

namespace krv {
namespace BacktestPlugin {

namespace {

constexpr AccountRules makeFuturesRules() {
    AccountRules r;
    r.orderForm = OrderForm::Futures;
    r.takesBilateralOrders = true;
    r.takesAlgoOrders = true;
    r.takesShortInitialPositions = true;
    r.keepsDailyTradingStatistics = true;
    r.valuesByContractMultiplier = true;
    r.takesSetPosition = true;
    r.reportsSymbolSource = true;
    r.barTimeColumn = 2;
    r.quotationsCarryTradingDay = true;
    r.accountName = "futures";
    r.accountNamePlural = "futures";
    r.multiAssetType = 1;
    r.referenceUpdate = ReferenceUpdate::Plain;
    return r;
}
constexpr AccountRules FUTURES_RULES = makeFuturesRules();

// The futures row but for sequence numbers, stop orders, reference updates,
// symbol sources and names.
constexpr AccountRules makeOptionRules() {
    AccountRules r = makeFuturesRules();
    r.keepsSequenceAcrossDays = true;
    r.takesStopOrders = false;
    r.referenceUpdate = ReferenceUpdate::Refused;
    r.reportsSymbolSource = false;
    r.accountName = "option";
    r.accountNamePlural = "options";
    r.multiAssetType = 2;
    return r;
}
constexpr AccountRules OPTION_RULES = makeOptionRules();

class FuturesPolicy : public AccountPolicy {
public:
    using AccountPolicy::AccountPolicy;
    void setMultiAssetQuotationBuffer(int dataType, bool, const SnapshotMode& mode,
                                      QuotationBuffer& buffer) const override {
        setFutureQuotationBuffer(dataType, mode, buffer);
    }
    std::vector<JITPoolClass> jitMessagePools(int dataType, BondMarket, bool) const override {
        return snapshotOrBarJitPools(dataType, "[PLUGIN::BACKTEST] Jit for future only support dataType 1, 3, 4");
    }
    PortfolioLayout portfolioLayout() const override {
        PortfolioLayout layout;
        layout.columns = &futuresPortfoliosCols();
        layout.totalEquityCol = 6;
        layout.forwardedToMultiAsset = true;
        return layout;
    }
    void readMarginTerms(BacktestConfig& config, const DictionarySP& dict) const override {
        config.readMaintenanceMargin(dict);
    }
};

class OptionPolicy final : public FuturesPolicy {
public:
    using FuturesPolicy::FuturesPolicy;
    bool bilateralOrderTypeOk(int orderType) const override { return orderType == 0 || orderType == 5; }
    // The option layout and messages, not the futures ones.
    void setMultiAssetQuotationBuffer(int dataType, bool jit, const SnapshotMode& mode,
                                      QuotationBuffer& buffer) const override {
        AccountPolicy::setMultiAssetQuotationBuffer(dataType, jit, mode, buffer);
    }
    std::vector<JITPoolClass> jitMessagePools(int dataType, BondMarket bondType, bool hasFrequency) const override {
        return AccountPolicy::jitMessagePools(dataType, bondType, hasFrequency);
    }
    PortfolioLayout portfolioLayout() const override {
        PortfolioLayout layout;
        layout.columns = &optionPortfoliosCols();
        layout.totalEquityCol = 7;
        layout.forwardedToMultiAsset = true;
        return layout;
    }

    void checkOrderRow(const char* /*symbol*/, int direction, int orderType, double price,
                       long long qty) const override {
        // The exercise of an option comes only through a multi-asset account.
        const bool exercise = subAccount() && static_cast<Direction>(direction) == Direction::EXERCISE;
        if (!isDirectionCode(direction) && !exercise)
            throw RuntimeException("[PLUGIN::BACKTEST] Invalid order direction " + std::to_string(direction) + ".");
        const OrderTypeCode type = static_cast<OrderTypeCode>(orderType);
        if (type != OrderTypeCode::MARKET && type != OrderTypeCode::LIMIT)
            throw RuntimeException("[PLUGIN::BACKTEST] Invalid order type " + std::to_string(orderType) + ".");
        // The multi-asset account checks the quantity itself (an exercise
        // carries none); every order's price is checked here.
        if (subAccount()) {
            if (!exercise) checkOrderPrice(price, type == OrderTypeCode::LIMIT);
            return;
        }
        checkQtyAndPrice(price, qty, orderType);
    }
};

}  // namespace

const AccountRules& futuresRules() { return FUTURES_RULES; }
const AccountRules& optionRules() { return OPTION_RULES; }

const AccountPolicy& futuresPolicy(bool subAccount) {
    static const FuturesPolicy own(futuresRules(), false), sub(futuresRules(), true);
    return subAccount ? sub : own;
}

const AccountPolicy& optionPolicy(bool subAccount) {
    static const OptionPolicy own(optionRules(), false), sub(optionRules(), true);
    return subAccount ? sub : own;
}

// The futures and option kinds' entries: their names ("universal" names
// futures of the universal type), rules, policies and engines.
AccountKind futuresAccountKind() {
    return {{FUTURES_ACCOUNT,
             {{"futures"}, {"universal", [](BacktestConfig& config) { config.futuresType = "universal"; }}},
             futuresRules,
             futuresPolicy},
            [](Heap* heap, const std::string& name, const BacktestConfig& config, const ConstantSP& reference) {
                return BacktestEngineSP(new FutureBacktestEngine(heap, name, config, reference));
            }};
}

AccountKind optionAccountKind() {
    return {{OPTION_ACCOUNT, {{"option"}, {"options"}}, optionRules, optionPolicy},
            [](Heap* heap, const std::string& name, const BacktestConfig& config, const ConstantSP& reference) {
                return BacktestEngineSP(new OptionBacktestEngine(heap, name, config, reference));
            }};
}

}  // namespace BacktestPlugin
}  // namespace krv
