// The account side of an engine: its money (shared by the accounts of a
// multi-asset engine when they share cash), the portfolio figures and the
// benchmark it reports to, the symbols it holds and what it has settled.
#pragma once

#include <memory>
#include <string>
#include <unordered_set>

#include "engine/BacktestEngineState.h"

namespace krv {
namespace BacktestPlugin {

class AccountState {
public:
    std::shared_ptr<AccountInfo>& accountInfo() { return accountInfo_; }
    const std::shared_ptr<AccountInfo>& accountInfo() const { return accountInfo_; }
    std::shared_ptr<StrategyPortfoliosData>& portfoliosShared() { return portfoliosShared_; }
    const std::shared_ptr<StrategyPortfoliosData>& portfoliosShared() const { return portfoliosShared_; }
    double settledPnl() const { return settledPnl_; }
    std::shared_ptr<AccountBenchmark>& benchmark() { return benchmark_; }
    const std::shared_ptr<AccountBenchmark>& benchmark() const { return benchmark_; }
    // The symbols with a position.
    std::unordered_set<std::string>& positionSymbols() { return positionSymbols_; }
    const std::unordered_set<std::string>& positionSymbols() const { return positionSymbols_; }
    double& initialPositionValue() { return initialPositionValue_; }
    double initialPositionValue() const { return initialPositionValue_; }
    double& settledPnl() { return settledPnl_; }
    bool& separateAccountCash() { return separateAccountCash_; }
    bool separateAccountCash() const { return separateAccountCash_; }

private:
    std::shared_ptr<AccountInfo> accountInfo_ = std::make_shared<AccountInfo>();
    std::shared_ptr<StrategyPortfoliosData> portfoliosShared_;
    std::shared_ptr<AccountBenchmark> benchmark_;
    std::unordered_set<std::string> positionSymbols_;
    double initialPositionValue_ = 0.0;
    double settledPnl_ = 0.0;
    bool separateAccountCash_ = false;
};

}  // namespace BacktestPlugin
}  // namespace krv
