// The caller-owned tables an engine writes while it runs, one field per key
// of the output dictionary. A field holding a null value means no table.
#pragma once

#include "krv/constant.h"
#include "krv/types.h"

namespace krv {
namespace BacktestPlugin {

struct RealTimeOutputTables {
    ConstantSP position;
    ConstantSP totalPortfolios;
    ConstantSP tradeDetails;
    ConstantSP dailyPosition;
    ConstantSP dailyTotalPortfolios;
    ConstantSP snapshot;
    ConstantSP ohlc;
    ConstantSP snapshotOhlc;
    ConstantSP transaction;
    ConstantSP trade;
    ConstantSP entrust;
    ConstantSP tick;
    ConstantSP secuPosition;
    ConstantSP tradingPosition;
    ConstantSP secuLendingPosition;
};

}  // namespace BacktestPlugin
}  // namespace krv
