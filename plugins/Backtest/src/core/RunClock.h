// The time of a backtest run: its window, the trade date and the time of the
// last message, when the margin ratio was last taken, and whether the
// strategy's initialize is still running.
#pragma once

namespace krv {
namespace BacktestPlugin {

class RunClock {
public:
    // The run's window: dates for the kinds that count in days, otherwise
    // milliseconds.
    long long& startTime() { return startTime_; }
    long long startTime() const { return startTime_; }
    long long& endTime() { return endTime_; }
    long long endTime() const { return endTime_; }
    long long& lastMsgTime() { return lastMsgTime_; }
    long long lastMsgTime() const { return lastMsgTime_; }
    int& tradeDate() { return tradeDate_; }
    int tradeDate() const { return tradeDate_; }
    long long& lastMarginRatioTime() { return lastMarginRatioTime_; }
    bool& inInitialize() { return inInitialize_; }
    bool inInitialize() const { return inInitialize_; }

private:
    long long startTime_ = 0;
    long long endTime_ = 0;
    long long lastMsgTime_ = 0;
    int tradeDate_ = 0;
    long long lastMarginRatioTime_ = 0;
    bool inInitialize_ = true;
};

}  // namespace BacktestPlugin
}  // namespace krv
