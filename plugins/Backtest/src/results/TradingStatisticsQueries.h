// What only the futures and option accounts answer: a symbol's trading
// statistics of the day. The manager asks an engine for this face instead
// of calling a base function every other kind refuses.
#pragma once

#include <string>

#include "krv/constant.h"

namespace krv {
namespace BacktestPlugin {

class TradingStatisticsQueries {
public:
    virtual ~TradingStatisticsQueries() = default;
    virtual ConstantSP getTodayTradingStatistics(const std::string& symbol) = 0;
};

}  // namespace BacktestPlugin
}  // namespace krv
