// The constant schema tables of the backtest add-on: user-order messages and
// their validation tables, quotation tables, reference data, output tables
// and the add-on's other constants.
//
// Each table is one definition behind an accessor returning a function-local
// constant, so it is usable from any static initialiser and read without
// locks from any thread. A "Cols" table is a pair of parallel lists (names,
// types; an array vector column is ARRAY_TYPE_BASE plus its element type); a "Fields"
// table is a Field list. Consumers that need a variant copy the constant.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "krvplugin/FieldSchema.h"

namespace krv {

namespace MatchingEnginePlugin {
class MatchingEngineSimulatorPlugin;
}

// Keys of the fields of user-order messages.
enum OrderEnum : int {
    ORDER_SYMBOL = 0,
    ORDER_SYMBOL_SOURCE = 1,
    ORDER_TIMESTAMP = 2,
    ORDER_TYPE = 3,
    ORDER_PRICE = 4,
    ORDER_STOP_PRICE = 5,  // stopPrice, or stopLossPrice of algorithm orders
    ORDER_QTY = 6,
    ORDER_DIRECTION = 7,
    ORDER_TIME_IN_FORCE = 8,
    ORDER_TAKE_PROFIT_PRICE = 9,
    ORDER_SLIPPAGE = 10,
    ORDER_EXPIRE_TIME = 11,
    ORDER_SETTL_TYPE = 12,
    ORDER_BID_OFFSET_FLAG = 13,
    ORDER_BID_PRICE = 14,
    ORDER_BID_QTY = 15,
    ORDER_ASK_OFFSET_FLAG = 16,
    ORDER_ASK_PRICE = 17,
    ORDER_ASK_QTY = 18,
    ORDER_ID = 19,
    ORDER_CHANNEL = 20,
    ORDER_BID_DIFF_TOLERANCE = 21,
    ORDER_ASK_DIFF_TOLERANCE = 22,
    ORDER_QUANTITY_ALLOWED = 23,
};

namespace BacktestPlugin {

struct NameTypeList {
    std::vector<std::string> names;
    std::vector<DATA_TYPE> types;
    size_t size() const { return names.size(); }
};

// A validation table: the count error's message, then one key and one
// expected category per field position.
struct OrderCheckTable {
    std::string message;
    std::vector<OrderEnum> keys;
    std::vector<DATA_CATEGORY> categories;
};

// The Field list of a names-and-types table (convertSchemaField over its lists).
std::vector<Field> convertSchemaField(const NameTypeList& table);

// ---- user orders ---------------------------------------------------------------------
const NameTypeList& stockUserOrderCols();
const NameTypeList& bondUserOrderCols();
const NameTypeList& futuresUserOrderCols();
const NameTypeList& algoUserOrderCols();
const NameTypeList& matchingOrderCols();
const NameTypeList& futuresMatchingOrderCols();
const NameTypeList& bondMatchingOrderCols();
const NameTypeList& optionUserOrderCols();
const OrderCheckTable& algoUserOrderCheck();
const OrderCheckTable& bilateralAlgoUserOrderCheck();
const OrderCheckTable& userOrderCheck();

// ---- quotations ------------------------------------------------------------------------
const NameTypeList& bondMDSnapshotCols();
const NameTypeList& bondMDSnapshotPartyCols();
const NameTypeList& futuresSnapshotCols();
const NameTypeList& futuresBarCols();
const NameTypeList& stockSnapshotCols();
const NameTypeList& stockSnapshotTradeCols();
const NameTypeList& stockBarCols();
const NameTypeList& stockTickCols();
const NameTypeList& stockSnapshotBufferCols();
const NameTypeList& stockSnapshotTradeBufferCols();
const NameTypeList& stockBarBufferCols();
const NameTypeList& stockTickIntSourceCols();
const NameTypeList& stockTickSnapshotCols();
const NameTypeList& futuresSnapshotBufferCols();
const NameTypeList& futuresBarBufferCols();
const NameTypeList& optionSnapshotBufferCols();
const NameTypeList& optionSnapshotFullCols();
const NameTypeList& optionBarBufferCols();
const NameTypeList& optionBarFullCols();
const NameTypeList& xbondSnapshotCols();
const NameTypeList& bondTradeCols();
const NameTypeList& cfetsBondQuoteCols();
const NameTypeList& multiSnapshotCols();
const NameTypeList& multiBarCols();
const NameTypeList& stockTickChannelCols();
const NameTypeList& stockSnapshotSignalCols();
const NameTypeList& stockSnapshotTradeStatCols();
const NameTypeList& xbondSnapshotPartyCols();
const NameTypeList& cffexBondTradeCols();
const NameTypeList& cffexBondSnapshotCols();

// ---- reference data and constants -----------------------------------------------------------
const NameTypeList& stockDividendCols();
const NameTypeList& marginSecurityReferenceCols();
const NameTypeList& futuresReferenceCols();
const NameTypeList& optionReferenceCols();
const NameTypeList& multiOptionReferenceCols();
// The account name of a multi-asset strategy as a whole.
const std::string& strategyAccountName();
// The server version text ("3.00.3") and the add-on's version text ("3.00.4.3").
const std::string& serverVersion();
const std::string& pluginVersion();
// Position in xbondSnapshotCols -> position of that column in the old bond order.
const std::map<int, int>& oldQuotationColIdx();
// The simulator plugin object the backtest engines call: the simulator's own
// single instance (one manager mutex, one registry).
MatchingEnginePlugin::MatchingEngineSimulatorPlugin& simulatorPlugin();

// ---- orders, trades and positions --------------------------------------------------------
const std::vector<Field>& orderInfoFields();
const std::vector<Field>& queuePositionFields();
const std::vector<Field>& algoOrderInfoFields();
const NameTypeList& tradeDetailCols();
const NameTypeList& tradeDetailLabelCols();
const NameTypeList& tradeDetailOrderInfoCols();
const NameTypeList& openOrderCols();
const std::vector<Field>& openOrderFields();
const NameTypeList& matchingOpenOrderCols();
const NameTypeList& openOrderQueueCols();
const NameTypeList& bondOpenOrderCols();
const NameTypeList& positionCols();
const NameTypeList& dailyPositionCols();
const NameTypeList& bondPositionCols();
const NameTypeList& bondDailyPositionCols();
const NameTypeList& multiPositionCols();
const NameTypeList& marginDailyPositionCols();
const NameTypeList& marginSecuPositionCols();
const NameTypeList& marginBuyPositionCols();
const NameTypeList& secuLendingPositionCols();
const NameTypeList& todayPnlCols();
const NameTypeList& tradingStatisticsCols();

// ---- portfolios and return summaries ---------------------------------------------------------
const NameTypeList& stockPortfoliosCols();
const NameTypeList& marginPortfoliosCols();
const NameTypeList& futuresPortfoliosCols();
const NameTypeList& optionPortfoliosCols();
// Column positions of futuresPortfoliosCols and optionPortfoliosCols, then of
// the benchmark close and net value a daily table with a benchmark appends.
enum FuturesPortfolioCol : int {
    FP_TRADE_DATE,
    FP_MARGIN,
    FP_FLOATING_PNL,
    FP_REALIZED_PNL,
    FP_TOTAL_PNL,
    FP_CASH,
    FP_TOTAL_EQUITY,
    FP_MARGIN_RATIO,
    FP_PNL,
    FP_NET_VALUE,
    FP_TOTAL_RETURN,
    FP_RATIO,
    FP_TOTAL_FEE,
    FP_BENCHMARK_CLOSE,
    FP_BENCHMARK_NV,
};
enum OptionPortfolioCol : int {
    OP_TRADE_DATE,
    OP_MARGIN,
    OP_FLOATING_PNL,
    OP_REALIZED_PNL,
    OP_TOTAL_PNL,
    OP_TOTAL_MARKET_VALUE,
    OP_CASH,
    OP_TOTAL_EQUITY,
    OP_MARGIN_RATIO,
    OP_PNL,
    OP_NET_VALUE,
    OP_TOTAL_RETURN,
    OP_RATIO,
    OP_TOTAL_FEE,
    OP_BENCHMARK_CLOSE,
    OP_BENCHMARK_NV,
};
const NameTypeList& bondPortfoliosCols();
const NameTypeList& multiPortfoliosCols();
const std::vector<Field>& returnSummaryFields();
const std::vector<Field>& futuresReturnSummaryFields();
const std::vector<Field>& marginReturnSummaryFields();
const std::vector<Field>& marginReturnSummaryBottomFields();
const std::vector<Field>& cryptoReturnSummaryFields();
const NameTypeList& multiReturnSummaryCols();

// ---- option strategy messages ------------------------------------------------------------
// Bar (22 fields) and snapshot (25) messages, and the order (11) and trade (12)
// messages of an options engine; constants: an engine that needs the
// snapshot list with the frequency fields builds its own copy.
const std::vector<Field>& optionOnBarFields();
const std::vector<Field>& optionOnSnapshotFields();
const std::vector<Field>& optionOnOrderFields();
const std::vector<Field>& optionOnTradeFields();

}  // namespace BacktestPlugin
}  // namespace krv
