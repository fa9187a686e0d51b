// What the stock account and the multi-asset engine (through its stock
// account) answer: the day's profit and loss of a symbol.
#pragma once

#include <string>

#include "core/EngineCapabilities.h"
#include "krv/types.h"

namespace krv {
namespace BacktestPlugin {

class TodayPnlQuery {
public:
    virtual ConstantSP getTodayPnl(const std::string& symbol, const std::string& account) = 0;

protected:
    explicit TodayPnlQuery(EngineCapabilities& table) { table.todayPnl = this; }
    ~TodayPnlQuery() = default;
};

}  // namespace BacktestPlugin
}  // namespace krv
