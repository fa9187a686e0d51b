// What the accounts holding stock do when the trading date changes and a
// stockDividend table is set: book the dividends and splits due.
#pragma once

#include "core/EngineCapabilities.h"

namespace krv {
namespace BacktestPlugin {

class StockDividends {
public:
    // `date` is the trading date before the change.
    virtual void handleStockDiviend(int date) = 0;

protected:
    // An account no engine asks for (a test's).
    StockDividends() = default;
    explicit StockDividends(EngineCapabilities& table) { table.stockDividends = this; }
    ~StockDividends() = default;
};

}  // namespace BacktestPlugin
}  // namespace krv
