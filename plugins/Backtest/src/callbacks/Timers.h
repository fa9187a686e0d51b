// The strategy's onTimer setting and each trading day's timer schedule.
//
// Intraday timers map a second of the day to a function and fire once a day;
// day-bar engines take a date list with one callback instead. Timers are kept
// in ascending time of day, so one day's entries fire in that order.
#pragma once

#include <map>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "krv/function_def.h"

namespace krv {
namespace BacktestPlugin {

struct OnTimeInfo {
    bool active = true;
    int timeOfDay = 0;  // milliseconds since midnight
    FunctionDefSP function;
};

struct OnTimeData {
    bool dateListMode = false;
    std::unordered_map<int, std::vector<OnTimeInfo>> schedule;
    std::unordered_set<int> dates;
    FunctionDefSP dateListCallback;
};

// Second of the day -> timer function, ascending.
using TimerMap = std::map<int, FunctionDefSP>;

// Timers at or after this time of day also fire on the evening before a
// first trading day: they are back-filled on the 20 dates before it.
constexpr int EVENING_SESSION_START_MS = 75300000;  // 20:55:00.000

TimerMap setOnTimeCallback(const ConstantSP& setting, bool dayFrequency, OnTimeData& timeData);
void updateOnTime(int date, std::unordered_map<int, std::vector<OnTimeInfo>>& schedule, const TimerMap& timers,
                  long long now);

}  // namespace BacktestPlugin
}  // namespace krv
