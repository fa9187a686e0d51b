/*
 * Builds one row of settings for every pair of account kind and data type, and answers lookups
 * with a reference into that table. Each row starts from shared stock-like values, which the
 * branch for its kind then overwrites where the kind differs. The table is filled on the first
 * lookup and is constant afterwards, so callers can keep the reference. Turning an order direction
 * into the code for the order table depends on the row passed in, so that row must be the engine's
 * own.
 */
#include "core/KindRules.h"

#include <array>

#include "krv/matching_engine.h"

namespace krv {
namespace BacktestPlugin {

namespace {

// Both closing times are milliseconds since midnight: 15.5 hours x 3,600,000 = 55,800,000.
constexpr long long STOCK_CLOSE_MS = 55800000LL;  // 15:30
constexpr long long BOND_CLOSE_MS = 72000000LL;   // 20:00

namespace sim = MatchingEnginePlugin;  // the simulator's QuotationDataType names

// A data type that is neither snapshot nor bar falls through to the tick columns.
const NameTypeList* stockQuotationCols(int dataType) {
    if (dataType == DATA_SNAPSHOT) return &stockSnapshotCols();
    if (dataType == DATA_SNAPSHOT_TRADE) return &stockSnapshotTradeCols();
    if (isBar(dataType)) return &stockBarCols();
    return &stockTickCols();
}

// The assignments ahead of the switch must stay there, since the cases overwrite some of them. A
// field set in neither place keeps its initializer from the struct.
KindRules makeRow(Strategy kind, int dataType) {
    KindRules row;
    row.matchingOrderCols = &bondMatchingOrderCols();
    row.quotationCols = stockQuotationCols(dataType);
    // Simulator data type and order-book ratio default of the stock-like kinds.
    row.defaultOrderBookRatio = isBar(dataType) ? 0.2 : 1;
    row.simDataType = dataType == DATA_MINUTE_BAR ? sim::STOCK_MINUTE
                      : dataType == DATA_DAY_BAR  ? sim::STOCK_DAY
                      : isTick(dataType)          ? sim::STOCK_TICK
                                                  : sim::STOCK_SNAPSHOT;
    // Holds for bars of every kind unless its case clears it, as credit and bond do.
    row.noQueuePosition = isBar(dataType);
    switch (kind) {
        case STOCK:
            row.windowInDays = false;
            row.windowEndMs = STOCK_CLOSE_MS;
            row.engines = isTick(dataType) ? EngineSet::STOCK_EXCHANGES : EngineSet::STOCK_SINGLE;
            row.userOrderCols = &stockUserOrderCols();
            row.matchingOrderCols = &matchingOrderCols();
            row.buySell = BuySellCode::FROM_ARGUMENT;
            // Ticks and plain snapshots get mode 1, snapshots with trades mode 2; bars get -1,
            // which leaves the configured mode in force.
            row.simMatchingMode = isTick(dataType) || dataType == DATA_SNAPSHOT ? 1
                                  : dataType == DATA_SNAPSHOT_TRADE               ? 2
                                                                                  : -1;
            row.simOutputOrderBook = isTick(dataType) ? -1 : 0;
            row.tickSnapshotOutput = isTick(dataType);
            // DATA_TICK is tested ahead of isTick so that it gets the combined feed whatever
            // isTick answers for it.
            row.stockFeed = dataType == DATA_TICK ? StockFeed::COMBINED_TICK
                            : isTick(dataType)    ? StockFeed::TICK
                            : isBar(dataType)     ? StockFeed::BAR
                                                  : StockFeed::SNAPSHOT;
            break;
        case SECURITIES_CREDIT:
            row.windowInDays = false;
            row.windowEndMs = STOCK_CLOSE_MS;
            row.calendarCatchUp = true;
            row.refreshReferenceEveryDay = true;
            row.refreshReferenceEveryBarDay = true;
            row.userOrderCols = &stockUserOrderCols();
            row.matchingOrderCols = &matchingOrderCols();
            row.buySell = BuySellCode::FROM_ORDER_DIRECTION;
            // Unlike the shared choice above, this has no tick branch: tick data types end up as
            // STOCK_SNAPSHOT.
            row.simDataType = dataType == DATA_MINUTE_BAR ? sim::STOCK_MINUTE
                              : dataType == DATA_DAY_BAR  ? sim::STOCK_DAY
                                                          : sim::STOCK_SNAPSHOT;
            row.noQueuePosition = false;
            break;
        case FUTURES_ACCOUNT:
        case OPTION_ACCOUNT:
            // Options take the trade-date window only in the callbackForSnapshot 2 loop, futures
            // in the other loops too.
            row.tradeDateWindow = kind == FUTURES_ACCOUNT;
            row.tradeDateWindowFrequency = true;
            row.marginStep = kind == FUTURES_ACCOUNT;
            row.marginStepFrequency = kind == FUTURES_ACCOUNT;
            row.refreshReferenceEveryBarDay = kind == FUTURES_ACCOUNT;
            row.userOrderCols = &futuresUserOrderCols();
            row.matchingOrderCols = &futuresMatchingOrderCols();
            row.orderTimeColumn = "timestamp";
            row.quotationCols = isSnapshot(dataType) ? &futuresSnapshotCols() : &futuresBarCols();
            // Refused data types still get a complete row, for example FUTURES_DAY from the last
            // branch below, so the other fields count only while this is false.
            row.invalidDataType = dataType != DATA_SNAPSHOT && !isBar(dataType);
            row.simDataType = dataType == DATA_SNAPSHOT     ? sim::FUTURES_SNAPSHOT
                              : dataType == DATA_MINUTE_BAR ? sim::FUTURES_MINUTE
                                                            : sim::FUTURES_DAY;
            row.simMatchingMode = dataType == DATA_SNAPSHOT ? 1 : -1;
            row.queuePositionRefusal =
                "[PLUGIN::BACKTEST] Invalid config: not support the outputQueuePosition in minute or day frequency "
                "mode.";
            row.initializesStrategyObject = kind == OPTION_ACCOUNT;
            break;
        case BOND:
            row.windowInDays = false;
            row.windowEndMs = BOND_CLOSE_MS;
            row.userOrderCols = &bondUserOrderCols();
            row.quotationCols = &bondMDSnapshotCols();
            row.fixedOrderBookRatio = true;
            // Replaces the 0.2 that bar data types received above, so the ratio is 1 for every
            // data type.
            row.defaultOrderBookRatio = 1;
            row.simDataType = sim::XBOND_SNAPSHOT;
            row.simMatchingMode = 2;
            row.noQueuePosition = false;
            row.fixedDepth = 6;
            row.tradeYield = true;
            break;
        // Runs on the shared values alone, so userOrderCols stays null.
        case CRYPTOCURRENCY:
            break;
        case MULTI_ASSET:
            row.tradeDateWindow = true;
            row.tradeDateWindowFrequency = true;
            row.marginStep = true;
            row.accountHooks = true;
            row.refreshReferenceOnChangeBar = true;
            row.assetTypeInTrades = true;
            row.adjustsOptionReference = true;
            break;
    }
    return row;
}

}  // namespace

// With FROM_ARGUMENT the order's own direction is ignored: argument 3 (CLOSE_LONG) gives 2,
// argument 4 (CLOSE_SHORT) gives 1, and an unknown code also gives 1. With NONE the direction
// passes through unchanged, so CLOSE_LONG goes out as 3.
int matchingDirection(const KindRules& rules, int directionArgument, Direction orderDirection) {
    switch (rules.buySell) {
        case BuySellCode::FROM_ARGUMENT: {
            const Direction argument = static_cast<Direction>(directionArgument);
            return argument == Direction::OPEN_SHORT || argument == Direction::CLOSE_LONG ? 2 : 1;
        }
        case BuySellCode::FROM_ORDER_DIRECTION:
            return creditSimulatorSide(orderDirection);
        case BuySellCode::NONE:
            break;
    }
    return toCode(orderDirection);
}

const KindRules& kindRules(Strategy kind, int dataType) {
    // A function-local static is initialized once even when several threads make the first call.
    // Rows are indexed by the enum's number, so a new kind must lie below STRATEGY_KINDS.
    static const std::array<std::array<KindRules, DATA_TYPE_COUNT>, STRATEGY_KINDS> table = [] {
        std::array<std::array<KindRules, DATA_TYPE_COUNT>, STRATEGY_KINDS> rows;
        for (int k = 0; k < STRATEGY_KINDS; ++k)
            for (int d = 0; d < DATA_TYPE_COUNT; ++d) rows[k][d] = makeRow(static_cast<Strategy>(k), d);
        return rows;
    }();
    // An out-of-range kind or data type falls back to index 0, each on its own, so the lookup
    // stays inside the table but raises no error.
    const int k = kind >= 0 && kind < STRATEGY_KINDS ? kind : 0;
    const int d = dataType >= 0 && dataType < DATA_TYPE_COUNT ? dataType : 0;
    return table[k][d];
}

}  // namespace BacktestPlugin
}  // namespace krv
