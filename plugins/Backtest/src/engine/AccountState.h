// The account side of an engine: its money (one record shared by the
// accounts of a multi-asset engine that share cash), the portfolio figures
// and the benchmark it reports to, the symbols it holds, the value of the
// positions set before the run and the profit settled since.
//
// The record, the cash flag, the portfolio figures and the benchmark change
// together (share); the two amounts only accumulate.
#pragma once

#include <memory>
#include <string>
#include <unordered_set>

#include "core/EngineState.h"

namespace krv {
namespace BacktestPlugin {

class AccountState {
public:
    // An account of its own: a new zeroed money record, nothing shared.
    AccountState() : info_(std::make_shared<AccountInfo>()) {}

    const std::shared_ptr<AccountInfo>& info() const { return info_; }
    // Whether this account keeps cash of its own inside a multi-asset engine.
    bool separateCash() const { return separateCash_; }
    // The figures of a multi-asset engine (null for an account of its own).
    const std::shared_ptr<StrategyPortfoliosData>& portfoliosShared() const { return portfoliosShared_; }
    const std::shared_ptr<AccountBenchmark>& benchmark() const { return benchmark_; }
    void share(const std::shared_ptr<AccountInfo>& info, bool separateCash,
               const std::shared_ptr<StrategyPortfoliosData>& portfolios,
               const std::shared_ptr<AccountBenchmark>& benchmark) {
        info_ = info;
        separateCash_ = separateCash;
        portfoliosShared_ = portfolios;
        benchmark_ = benchmark;
    }

    std::unordered_set<std::string>& positionSymbols() { return positionSymbols_; }
    const std::unordered_set<std::string>& positionSymbols() const { return positionSymbols_; }

    double initialPositionValue() const { return initialPositionValue_; }
    void addInitialPositionValue(double value) { initialPositionValue_ += value; }
    double settledPnl() const { return settledPnl_; }
    void addSettledPnl(double amount) { settledPnl_ += amount; }

private:
    std::shared_ptr<AccountInfo> info_;
    std::shared_ptr<StrategyPortfoliosData> portfoliosShared_;
    std::shared_ptr<AccountBenchmark> benchmark_;
    std::unordered_set<std::string> positionSymbols_;
    double initialPositionValue_ = 0.0;
    double settledPnl_ = 0.0;
    bool separateCash_ = false;
};

}  // namespace BacktestPlugin
}  // namespace krv
