// The configuration's dataType: which quotation rows a backtest replays.
//
// The configuration keeps the code as the user gave it (an int checked to be
// 0 to 6); code compares it with these names and asks the three family
// helpers below. The matching engine simulator numbers its own data types
// differently (MatchingEnginePlugin::QuotationDataType); the backtest maps
// one onto the other in its per-kind rule table.
#pragma once

namespace krv {
namespace BacktestPlugin {

enum BacktestDataType : int {
    DATA_TICK = 0,            // order and trade ticks, replayed by the exchange tick engines
    DATA_SNAPSHOT = 1,        // level-2 snapshots
    DATA_SNAPSHOT_TRADE = 2,  // snapshots with trade statistics
    DATA_MINUTE_BAR = 3,      // minute bars
    DATA_DAY_BAR = 4,         // day bars
    DATA_TICK_FREQUENCY = 5,  // coded tick rows, called back at a frequency
    DATA_TICK_SNAPSHOT = 6,   // coded tick rows with snapshot rows among them
};

// The number of data type codes (0 to DATA_TYPE_COUNT - 1).
constexpr int DATA_TYPE_COUNT = 7;

// Snapshot data: 1 and 2.
constexpr bool isSnapshot(int dataType) { return dataType == DATA_SNAPSHOT || dataType == DATA_SNAPSHOT_TRADE; }
// Bar data: 3 and 4.
constexpr bool isBar(int dataType) { return dataType == DATA_MINUTE_BAR || dataType == DATA_DAY_BAR; }
// Tick data: 0, 5 and 6.
constexpr bool isTick(int dataType) {
    return dataType == DATA_TICK || dataType == DATA_TICK_FREQUENCY || dataType == DATA_TICK_SNAPSHOT;
}

}  // namespace BacktestPlugin
}  // namespace krv
