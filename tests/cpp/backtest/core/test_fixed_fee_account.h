// An account for the engine tests that drive the fill loop and the trade
// messages without the money of a kind: it books nothing, charges a fixed fee
// for every order, and lets a test watch the fills it is asked to check.
#pragma once

#include <functional>

#include "account/Account.h"

namespace bttest {

class FixedFeeAccount final : public krv::BacktestPlugin::Account {
public:
    FixedFeeAccount(krv::BacktestPlugin::EngineCapabilities& table, double fee) : Account(table), fee_(fee) {}

    const krv::BacktestPlugin::AccountRules& rules() const override { return krv::BacktestPlugin::stockRules(); }
    void checkFill(const krv::BacktestPlugin::Fill& fill, const krv::BacktestPlugin::GeneralOrderInfo*,
                   bool) override {
        if (onCheck) onCheck(fill);
    }
    krv::BacktestPlugin::BookedFill bookFill(const krv::BacktestPlugin::Fill&,
                                             krv::BacktestPlugin::GeneralOrderInfo&) override {
        return {};
    }
    double fee(const krv::BacktestPlugin::GeneralOrderInfo&) const override { return fee_; }
    void settleDay(const krv::BacktestPlugin::DayPrices&) override {}
    krv::BacktestPlugin::AccountValue value(const krv::BacktestPlugin::DayPrices&) const override { return {}; }

    // Called with each fill checked.
    std::function<void(const krv::BacktestPlugin::Fill&)> onCheck;

private:
    double fee_;
};

}  // namespace bttest
