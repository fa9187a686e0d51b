#include "callbacks/Timers.h"

#include "krv/dictionary.h"
#include "krv/exceptions.h"
#include "krv/scalar.h"
#include "krv/type_traits.h"

namespace krv {
namespace BacktestPlugin {

namespace {

[[noreturn]] void refuse(const char* message) { throw IllegalArgumentException("setOnTimeCallback", message); }

bool isFunction(const ConstantSP& value) {
    return !value.isNull() && !value->isNull() && value->getType() == DT_FUNCTIONDEF;
}

FunctionDefSP asFunction(const ConstantSP& value) { return FunctionDefSP(static_cast<FunctionDef*>(value.get())); }

}  // namespace

TimerMap setOnTimeCallback(const ConstantSP& setting, bool dayFrequency, OnTimeData& timeData) {
    TimerMap timers;
    if (setting.isNull() || setting->isNull()) return timers;
    if (dayFrequency) {
        if (!setting->isDictionary() || static_cast<Dictionary*>(setting.get())->getKeyType() != DT_STRING)
            refuse("[PLUGIN::BACKTEST] Callback onTimer should be a string key type dict in day frequency.");
        ConstantSP dateList = setting->getMember(new String("dateList"));
        bool listForm = !dateList.isNull() && !dateList->isNull() &&
                        (dateList->isVector() || dateList->getForm() == DF_PAIR || dateList->getForm() == DF_MATRIX);
        if (!listForm || dateList->getType() != DT_DATE)
            refuse("[PLUGIN::BACKTEST] The dateList should be a date type vector.");
        ConstantSP callback = setting->getMember(new String("onTimeCallback"));
        if (!isFunction(callback) || !callback->isScalar())
            refuse("[PLUGIN::BACKTEST] The onTimeCallback should be a function.");
        for (INDEX i = 0; i < dateList->size(); ++i) timeData.dates.insert(dateList->getInt(i));
        timeData.dateListCallback = asFunction(callback);
        timeData.dateListMode = true;
        return timers;
    }
    if (!setting->isDictionary() || static_cast<Dictionary*>(setting.get())->getKeyType() != DT_SECOND)
        refuse("[PLUGIN::BACKTEST] Callback onTimer should be a second key type dict.");
    ConstantSP keys = setting->keys();
    for (INDEX i = 0; i < keys->size(); ++i) {
        ConstantSP value = setting->getMember(keys->get(i));
        if (!isFunction(value)) refuse("[PLUGIN::BACKTEST] Callback onTimer value should be function.");
        timers[keys->getInt(i)] = asFunction(value);
    }
    return timers;
}

void updateOnTime(int date, std::unordered_map<int, std::vector<OnTimeInfo>>& schedule, const TimerMap& timers,
                  long long now) {
    if (timers.empty()) return;
    if (schedule.empty()) {
        for (const auto& timer : timers) {
            int timeOfDay = timer.first * 1000;
            if (timeOfDay < EVENING_SESSION_START_MS) continue;
            for (int day = date - 1; day >= date - 20; --day) schedule[day].push_back({true, timeOfDay, timer.second});
        }
    }
    std::vector<OnTimeInfo>& today = schedule[date];
    for (const auto& timer : timers) today.push_back({true, timer.first * 1000, timer.second});
    if (now == 0) return;
    auto found = schedule.find(static_cast<int>(now / MILLIS_PER_DAY));
    if (found == schedule.end()) return;
    int nowOfDay = static_cast<int>(now % MILLIS_PER_DAY);
    for (OnTimeInfo& entry : found->second)
        if (entry.timeOfDay < nowOfDay) entry.active = false;
}

}  // namespace BacktestPlugin
}  // namespace krv
