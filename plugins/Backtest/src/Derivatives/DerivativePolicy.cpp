// The futures and option accounts: orders with a symbol source, stop price and
// time in force, bilateral quotes and algorithm orders. Option orders take
// types 0 and 5 only, and a fifth direction inside a multi-asset account.
#include <string>

#include "engine/AccountPolicy.h"
#include "engine/Config.h"
#include "feed/QuotationBuffer.h"
#include "jit/DataSourceJIT.h"
#include "krv/exceptions.h"
#include "util/Schema.h"

namespace krv {
namespace BacktestPlugin {

namespace {

class FuturesPolicy : public AccountPolicy {
public:
    using AccountPolicy::AccountPolicy;
    OrderForm orderForm() const override { return OrderForm::Futures; }
    bool takesBilateralOrders() const override { return true; }
    bool takesAlgoOrders() const override { return true; }
    bool takesShortInitialPositions() const override { return true; }
    bool keepsDailyTradingStatistics() const override { return true; }
    bool valuesByContractMultiplier() const override { return true; }
    bool takesSetPosition() const override { return true; }
    bool reportsSymbolSource() const override { return true; }
    int barTimeColumn() const override { return 2; }
    bool quotationsCarryTradingDay() const override { return true; }
    const char* accountName(bool /*plural*/) const override { return "futures"; }
    void setMultiAssetQuotationBuffer(int dataType, bool, const SnapshotMode& mode,
                                      QuotationBuffer& buffer) const override {
        setFutureQuotationBuffer(dataType, mode, buffer);
    }
    int multiAssetType() const override { return 1; }
    std::vector<JITPoolClass> jitMessagePools(int dataType, BondMarket, bool) const override {
        return snapshotOrBarJitPools(dataType, "[PLUGIN::BACKTEST] Jit for future only support dataType 1, 3, 4");
    }
    ReferenceUpdate referenceUpdate() const override { return ReferenceUpdate::Plain; }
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
    bool keepsSequenceAcrossDays() const override { return true; }
    bool takesStopOrders() const override { return false; }
    ReferenceUpdate referenceUpdate() const override { return ReferenceUpdate::Refused; }
    bool reportsSymbolSource() const override { return false; }
    const char* accountName(bool plural) const override { return plural ? "options" : "option"; }
    // The option layout and messages, not the futures ones.
    void setMultiAssetQuotationBuffer(int dataType, bool jit, const SnapshotMode& mode,
                                      QuotationBuffer& buffer) const override {
        AccountPolicy::setMultiAssetQuotationBuffer(dataType, jit, mode, buffer);
    }
    int multiAssetType() const override { return 2; }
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
        // The multi-asset account checks quantity and price itself.
        if (subAccount()) return;
        checkQtyAndPrice(price, qty);
    }
};

}  // namespace

const AccountPolicy& futuresPolicy(bool subAccount) {
    static const FuturesPolicy own(false), sub(true);
    return subAccount ? sub : own;
}

const AccountPolicy& optionPolicy(bool subAccount) {
    static const OptionPolicy own(false), sub(true);
    return subAccount ? sub : own;
}

}  // namespace BacktestPlugin
}  // namespace krv
