// What a backtest run records for its results: the trade-details table and
// the row being built, the daily portfolio and position records, the onOrder
// and onTrade messages, the return-summary series, the run status, the
// real-time output tables and the dividends.
#pragma once

#include <string>
#include <vector>

#include "callbacks/OrderTradeCallbacks.h"
#include "core/DividendTable.h"
#include "core/EngineState.h"
#include "krv/table.h"
#include "results/RealTimeOutputTables.h"
#include "results/StatusResults.h"
#include "results/TotalPortfolios.h"
#include "results/TradeDetailRows.h"
#include "util/Lease.h"

namespace krv {
namespace BacktestPlugin {

class ResultLedger {
public:
    ResultLedger(Heap* heap, const std::string& name, const BacktestConfig& config)
        : status_(heap, name),
          portfolios_(config.strategy, config),
          positionResult_(config),
          intradayPosStat_(config),
          onOrderData_(config),
          onTradeData_(config) {}
    // The records of an unconfigured (per-account crypto) engine.
    ResultLedger()
        : portfolios_(CRYPTOCURRENCY, BacktestConfig()),
          positionResult_(BacktestConfig()),
          intradayPosStat_(BacktestConfig()) {}

    // The order-detail rows of the run, with every row written so far: the
    // rows waiting in detailRows() go to the table first.
    TableSP& tradeDetails() {
        flushDetailRows();
        return tradeDetails_;
    }
    const TableSP& tradeDetails() const {
        flushDetailRows();
        return tradeDetails_;
    }
    // Rows written but not yet in the table (while a run goes on); only the
    // writers of rows use it, readers go through tradeDetails().
    TradeDetailRows& detailRows() { return detailRows_; }
    void flushDetailRows() const {
        if (!detailRows_.empty() && !tradeDetails_.isNull()) detailRows_.flushInto(tradeDetails_);
    }
    std::vector<ConstantSP>& tradeDetailsRow() { return tradeDetailsRow_; }
    // Storage of the columns the trade-details append looks up, left empty
    // between rows.
    Scratch<std::vector<ConstantSP>>& detailColumnScratch() { return detailColumnScratch_; }
    // Storage of the trade-details row updateTradeData builds, left empty
    // between rows.
    Scratch<std::vector<ConstantSP>>& tradeDetailScratch() { return tradeDetailScratch_; }

    BacktestStatusData& status() { return status_; }
    const BacktestStatusData& status() const { return status_; }
    PortfoliosData& portfolios() { return portfolios_; }
    const PortfoliosData& portfolios() const { return portfolios_; }
    PositionResult& positionResult() { return positionResult_; }
    IntradayPosStat& intradayPosStat() { return intradayPosStat_; }
    OnOrderData& onOrderData() { return onOrderData_; }
    OnTradeData& onTradeData() { return onTradeData_; }
    DividendInfo& dividends() { return dividends_; }
    RealTimeOutputTables& realTimeTables() { return realTimeTables_; }
    const RealTimeOutputTables& realTimeTables() const { return realTimeTables_; }
    // The net-value and benchmark series of the return summary.
    SummaryData& summary() { return summary_; }
    const SummaryData& summary() const { return summary_; }

private:
    TableSP tradeDetails_;
    // Logically part of the table: a reader's flush changes no content.
    mutable TradeDetailRows detailRows_;
    std::vector<ConstantSP> tradeDetailsRow_;
    Scratch<std::vector<ConstantSP>> detailColumnScratch_;
    Scratch<std::vector<ConstantSP>> tradeDetailScratch_;
    BacktestStatusData status_;
    PortfoliosData portfolios_;
    PositionResult positionResult_;
    IntradayPosStat intradayPosStat_;
    OnOrderData onOrderData_;
    OnTradeData onTradeData_;
    DividendInfo dividends_;
    RealTimeOutputTables realTimeTables_;
    SummaryData summary_;
};

}  // namespace BacktestPlugin
}  // namespace krv
