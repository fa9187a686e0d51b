// What differs between account kinds and data types in the base loops,
// matching set-up and day handling, as one table of rows. The loops read the
// row of their engine; nothing in them switches on the kind.
#pragma once

#include "core/BacktestDataType.h"
#include "core/BacktestTypes.h"
#include "core/OrderCodes.h"
#include "util/Schema.h"

namespace krv {
namespace BacktestPlugin {

// The matching engines a kind resets at each day end and stops at teardown.
enum class EngineSet {
    SINGLE,           // matchingEngine
    STOCK_SINGLE,     // stockEngines.singleEngine
    STOCK_EXCHANGES,  // stockEngines.xshgEngine, then xsheEngine
};

// Where the buy (1) or sell (2) code of the stock-like order table comes
// from: the direction argument of the insert (stock), the order's own
// direction (securities credit), or nowhere (the table takes the direction).
enum class BuySellCode {
    FROM_ARGUMENT,
    FROM_ORDER_DIRECTION,
    NONE,
};

// How the stock engine feeds a data type into the matching engines and which
// run loop takes its tables.
enum class StockFeed {
    NONE,
    SNAPSHOT,       // data types 1 and 2: base snapshot loops
    BAR,            // data types 3 and 4: base minute and day loop
    TICK,           // data types 5 and 6: the stock tick loop
    COMBINED_TICK,  // data type 0: the encoded record loops
};

struct KindRules {
    // Backtest window: whole dates for kinds whose loops test trade dates,
    // else milliseconds with the end date's closing time added.
    bool windowInDays = true;
    long long windowEndMs = 0;
    // The loops take the row's date (and window test) from the trade-date
    // column: snapshot and bar loops, and the callbackForSnapshot 2 loop.
    bool tradeDateWindow = false;
    bool tradeDateWindowFrequency = false;
    // Skipped trading days are walked through the trading calendar.
    bool calendarCatchUp = false;
    // Per-row margin step (snapshot loop, callbackForSnapshot 2 loop).
    bool marginStep = false;
    bool marginStepFrequency = false;
    // Multi-asset account hooks (updateAccountDate, updateAccountLastMsgTime).
    bool accountHooks = false;
    // Reference data refreshed on every new day in the snapshot loop (besides
    // a change mark), on every new day in the bar loop, or in the bar loop
    // only when marked changed.
    bool refreshReferenceEveryDay = false;
    bool refreshReferenceEveryBarDay = false;
    bool refreshReferenceOnChangeBar = false;
    EngineSet engines = EngineSet::SINGLE;
    // User-order and quotation schemas handed to the simulator (null: the
    // kind has no user-order table).
    const NameTypeList* userOrderCols = nullptr;
    const NameTypeList* quotationCols = nullptr;
    // The simulator arguments the kind fixes: order-book matching ratio
    // default (used when the configured one is unset or negative), simulator
    // data type (MatchingEnginePlugin::QuotationDataType), matching mode (-1: the configured one), order-book output
    // (-1: 1 with a configured frequency, else 0).
    double defaultOrderBookRatio = 1;
    double simDataType = 1;
    double simMatchingMode = -1;
    double simOutputOrderBook = 0;
    // The configured orderBookMatchingRatio is ignored (bond).
    bool fixedOrderBookRatio = false;
    // outputQueuePosition must be 0 (bar data of stock, futures, option), and
    // the text it is refused with.
    bool noQueuePosition = false;
    const char* queuePositionRefusal =
        "[PLUGIN::BACKTEST] Invalid config: not support the outputQueuePosition config in minute or day frequency "
        "mode.";
    // The order-book depth the simulator keeps (0: the configured depth).
    int fixedDepth = 0;
    // The simulator also hands out a snapshot table per frequency period
    // (stock tick data).
    bool tickSnapshotOutput = false;
    // Trade rows carry the yield (bond).
    bool tradeYield = false;
    // Trade details name each row's asset type (multi-asset).
    bool assetTypeInTrades = false;
    // A new day adjusts the option reference data of the accounts (multi-asset).
    bool adjustsOptionReference = false;
    // Resubscribing indicators initializes the strategy object (option).
    bool initializesStrategyObject = false;
    // The kind accepts no simulator for this data type (futures, option).
    bool invalidDataType = false;
    // The one-row order table that carries an order into the matching engine,
    // the name of its time column and how its direction is written.
    const NameTypeList* matchingOrderCols = nullptr;
    const char* orderTimeColumn = "time";
    BuySellCode buySell = BuySellCode::NONE;
    StockFeed stockFeed = StockFeed::NONE;
};

// The buy (1) or sell (2) code of an order direction of the securities
// credit account, from its direction table; 1 for a code outside it. The
// credit account defines it (Margin/).
int creditSimulatorSide(Direction orderDirection);

// The direction code written into the order table: 1 buy or 2 sell for the
// stock-like tables, the order's direction otherwise.
int matchingDirection(const KindRules& rules, int directionArgument, Direction orderDirection);

// The rule row of a kind and data type (0 to 6 each; a BacktestDataType).
const KindRules& kindRules(Strategy kind, int dataType);

}  // namespace BacktestPlugin
}  // namespace krv
