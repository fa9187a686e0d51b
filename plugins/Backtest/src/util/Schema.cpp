#include "util/Schema.h"

#include <initializer_list>
#include <utility>

#include "SimulatorPlugin.h"

namespace krv {
namespace BacktestPlugin {

namespace {

constexpr DATA_TYPE S = DT_STRING, SY = DT_SYMBOL, T = DT_TIMESTAMP, NT = DT_NANOTIMESTAMP, DA = DT_DATE, I = DT_INT,
                    L = DT_LONG, D = DT_DOUBLE, B = DT_BOOL;
constexpr DATA_TYPE arr(DATA_TYPE t) { return static_cast<DATA_TYPE>(ARRAY_TYPE_BASE + t); }
constexpr DATA_TYPE DV = arr(DT_DOUBLE), LV = arr(DT_LONG), IV = arr(DT_INT), SV = arr(DT_STRING);

using Column = std::pair<const char*, DATA_TYPE>;

NameTypeList cols(std::initializer_list<Column> columns, const NameTypeList* base = nullptr) {
    NameTypeList out;
    if (base) out = *base;
    for (const Column& c : columns) {
        out.names.emplace_back(c.first);
        out.types.push_back(c.second);
    }
    return out;
}

std::vector<Field> fieldList(std::initializer_list<Column> columns, const std::vector<Field>* base = nullptr) {
    std::vector<Field> out;
    if (base) out = *base;
    for (const Column& c : columns) out.push_back(Field{c.first, c.second, 0});
    return out;
}

OrderCheckTable check(const char* message, std::initializer_list<std::pair<OrderEnum, DATA_CATEGORY>> entries) {
    OrderCheckTable out;
    out.message = message;
    for (const auto& e : entries) {
        out.keys.push_back(e.first);
        out.categories.push_back(e.second);
    }
    return out;
}

}  // namespace

std::vector<Field> convertSchemaField(const NameTypeList& table) {
    return krv::convertSchemaField(table.names, table.types);
}

#define KRV_COLS(NAME, ...)                                  \
    const NameTypeList& NAME() {                             \
        static const NameTypeList table = cols(__VA_ARGS__); \
        return table;                                        \
    }
#define KRV_COLS_AFTER(NAME, BASE, ...)                               \
    const NameTypeList& NAME() {                                      \
        static const NameTypeList table = cols(__VA_ARGS__, &BASE()); \
        return table;                                                 \
    }
#define KRV_FIELDS(NAME, ...)                                      \
    const std::vector<Field>& NAME() {                             \
        static const std::vector<Field> table = fieldList(__VA_ARGS__); \
        return table;                                              \
    }
#define KRV_FIELDS_AFTER(NAME, BASE, ...)                                   \
    const std::vector<Field>& NAME() {                                      \
        static const std::vector<Field> table = fieldList(__VA_ARGS__, &BASE()); \
        return table;                                                       \
    }

// ---- user orders ---------------------------------------------------------------------------

KRV_COLS(stockUserOrderCols, {{"symbol", S}, {"timestamp", T}, {"orderType", I}, {"price", D}, {"orderQty", L},
                              {"direction", I}, {"orderId", L}})
KRV_COLS(bondUserOrderCols, {{"symbol", S}, {"timestamp", T}, {"orderType", I}, {"settlType", I}, {"bidPrice", D},
                             {"bidQty", L}, {"askPrice", D}, {"askQty", L}, {"direction", I}, {"orderId", L},
                             {"channel", S}})
KRV_COLS(futuresUserOrderCols, {{"symbol", S}, {"symbolSource", S}, {"timestamp", T}, {"orderType", I}, {"price", D},
                                {"stopPrice", D}, {"orderQty", L}, {"direction", I}, {"timeInForce", I},
                                {"orderId", L}})
KRV_COLS(algoUserOrderCols, {{"symbol", S}, {"symbolSource", S}, {"timestamp", T}, {"orderType", I}, {"price", D},
                             {"stopLossPrice", D}, {"takeProfitPrice", D}, {"orderQty", L}, {"direction", I},
                             {"slippage", D}, {"timeInForce", I}, {"expireTime", T}})
KRV_COLS(matchingOrderCols, {{"symbol", S}, {"time", T}, {"orderType", I}, {"price", D}, {"qty", L},
                             {"direction", I}, {"orderID", L}})
KRV_COLS(futuresMatchingOrderCols, {{"symbol", S}, {"symbolSource", S}, {"timestamp", T}, {"orderType", I},
                                    {"price", D}, {"stopPrice", D}, {"orderQty", L}, {"direction", I},
                                    {"timeInForce", I}, {"orderID", L}})
KRV_COLS(bondMatchingOrderCols, {{"symbol", S}, {"time", T}, {"orderType", I}, {"settlType", I}, {"bidPrice", D},
                                 {"bidQty", L}, {"askPrice", D}, {"askQty", L}, {"direction", I}, {"orderID", L},
                                 {"channel", S}})
KRV_COLS(optionUserOrderCols, {{"symbol", S}, {"symbolSource", S}, {"timestamp", T}, {"orderType", I}, {"price", D},
                               {"stopPrice", D}, {"orderQty", L}, {"direction", I}, {"timeInForce", I}})

const OrderCheckTable& algoUserOrderCheck() {
    static const OrderCheckTable table = check(
        "[PLUGIN::BACKTEST] Algorithm user order msg need symbol, symbolSource, timestamp, orderType, price, "
        "stopLossPrice, takeProfitPrice, orderQty, direction, slippage, timeInForce and expireTime these twelve "
        "fields.",
        {{ORDER_SYMBOL, LITERAL}, {ORDER_SYMBOL_SOURCE, LITERAL}, {ORDER_TIMESTAMP, TEMPORAL},
         {ORDER_TYPE, INTEGRAL}, {ORDER_PRICE, FLOATING}, {ORDER_STOP_PRICE, FLOATING},
         {ORDER_TAKE_PROFIT_PRICE, FLOATING}, {ORDER_QTY, INTEGRAL}, {ORDER_DIRECTION, INTEGRAL},
         {ORDER_SLIPPAGE, FLOATING}, {ORDER_TIME_IN_FORCE, INTEGRAL}, {ORDER_EXPIRE_TIME, TEMPORAL}});
    return table;
}

const OrderCheckTable& bilateralAlgoUserOrderCheck() {
    static const OrderCheckTable table = check(
        "[PLUGIN::BACKTEST] Algorithm user order msg need symbol, symbolSource, timestamp, orderType, bidOffsetFlag, "
        "bidPrice, bidQty, askOffsetFlag, askPrice, askQty, bidDifftolerance, askDifftolerance and quantityAllowed "
        "these thirteen fields.",
        {{ORDER_SYMBOL, LITERAL}, {ORDER_SYMBOL_SOURCE, LITERAL}, {ORDER_TIMESTAMP, TEMPORAL},
         {ORDER_TYPE, INTEGRAL}, {ORDER_BID_OFFSET_FLAG, INTEGRAL}, {ORDER_BID_PRICE, FLOATING},
         {ORDER_BID_QTY, INTEGRAL}, {ORDER_ASK_OFFSET_FLAG, INTEGRAL}, {ORDER_ASK_PRICE, FLOATING},
         {ORDER_ASK_QTY, INTEGRAL}, {ORDER_BID_DIFF_TOLERANCE, FLOATING}, {ORDER_ASK_DIFF_TOLERANCE, FLOATING},
         {ORDER_QUANTITY_ALLOWED, LOGICAL}});
    return table;
}

const OrderCheckTable& userOrderCheck() {
    static const OrderCheckTable table = check(
        "[PLUGIN::BACKTEST] User order msg need symbol, symbolSource, timestamp, orderType, price, stopPrice, "
        "orderQty, direction and timeInForce these nine fields.",
        {{ORDER_SYMBOL, LITERAL}, {ORDER_SYMBOL_SOURCE, LITERAL}, {ORDER_TIMESTAMP, TEMPORAL},
         {ORDER_TYPE, INTEGRAL}, {ORDER_PRICE, FLOATING}, {ORDER_STOP_PRICE, FLOATING}, {ORDER_QTY, INTEGRAL},
         {ORDER_DIRECTION, INTEGRAL}, {ORDER_TIME_IN_FORCE, INTEGRAL}});
    return table;
}

// ---- quotations ------------------------------------------------------------------------------

KRV_COLS(bondMDSnapshotCols, {{"symbol", S}, {"symbolSource", S}, {"timestamp", T}, {"bidMDEntryPx", DV},
                              {"bidMDEntrySize", LV}, {"askMDEntryPx", DV}, {"askMDEntrySize", LV},
                              {"tradePrice", DV}, {"tradeQty", LV}, {"bidSettlType", IV}, {"askSettlType", IV},
                              {"settlType", IV}, {"yield", DV}})
KRV_COLS_AFTER(bondMDSnapshotPartyCols, bondMDSnapshotCols, {{"bidParty", IV}, {"askParty", IV}})
KRV_COLS(futuresSnapshotCols, {{"symbol", S}, {"symbolSource", S}, {"timestamp", T}, {"lastPrice", D},
                               {"upLimitPrice", D}, {"downLimitPrice", D}, {"totalBidQty", L}, {"totalOfferQty", L},
                               {"bidPrice", DV}, {"bidQty", LV}, {"offerPrice", DV}, {"offerQty", LV},
                               {"highPrice", D}, {"lowPrice", D}})
KRV_COLS(futuresBarCols, {{"symbol", S}, {"tradeTime", T}, {"open", D}, {"low", D}, {"high", D}, {"close", D},
                          {"volume", L}, {"amount", D}, {"upLimitPrice", D}, {"downLimitPrice", D}})
KRV_COLS(stockSnapshotCols, {{"symbol", S}, {"symbolSource", S}, {"timestamp", T}, {"lastPrice", D},
                             {"upLimitPrice", D}, {"downLimitPrice", D}, {"totalBidQty", L}, {"totalOfferQty", L},
                             {"bidPrice", DV}, {"bidQty", LV}, {"offerPrice", DV}, {"offerQty", LV}})
KRV_COLS_AFTER(stockSnapshotTradeCols, stockSnapshotCols, {{"tradePrice", DV}, {"tradeQty", LV}})
KRV_COLS_AFTER(stockBarCols, futuresBarCols, {})
KRV_COLS(stockTickCols, {{"symbol", S}, {"symbolSource", S}, {"timestamp", T}, {"sourceType", I}, {"orderType", I},
                         {"price", D}, {"qty", L}, {"buyNo", L}, {"sellNo", L}, {"direction", I}, {"seqNum", L}})
KRV_COLS_AFTER(stockSnapshotBufferCols, stockSnapshotCols, {})
KRV_COLS_AFTER(stockSnapshotTradeBufferCols, stockSnapshotTradeCols, {})
KRV_COLS(stockBarBufferCols, {{"symbol", S}, {"tradeTime", T}, {"open", D}, {"low", D}, {"high", D}, {"close", D},
                              {"volume", L}, {"upLimitPrice", D}, {"downLimitPrice", D}})
KRV_COLS(stockTickIntSourceCols, {{"symbol", S}, {"symbolSource", I}, {"timestamp", T}, {"sourceType", I},
                                  {"orderType", I}, {"price", D}, {"qty", L}, {"buyNo", L}, {"sellNo", L},
                                  {"direction", I}, {"channelNo", I}, {"seqNum", L}})
KRV_COLS_AFTER(stockTickSnapshotCols, stockTickIntSourceCols,
               {{"lastPrice", D}, {"upLimitPrice", D}, {"downLimitPrice", D}, {"totalBidQty", L},
                {"totalOfferQty", L}, {"bidPrice", DV}, {"bidQty", LV}, {"offerPrice", DV}, {"offerQty", LV}})
KRV_COLS(futuresSnapshotBufferCols, {{"symbol", S}, {"symbolSource", S}, {"timestamp", T}, {"tradingDay", DA},
                                     {"lastPrice", D}, {"upLimitPrice", D}, {"downLimitPrice", D},
                                     {"totalBidQty", L}, {"totalOfferQty", L}, {"bidPrice", DV}, {"bidQty", LV},
                                     {"offerPrice", DV}, {"offerQty", LV}, {"highPrice", D}, {"lowPrice", D}})
KRV_COLS(futuresBarBufferCols, {{"symbol", S}, {"symbolSource", S}, {"tradeTime", T}, {"tradingDay", DA},
                                {"open", D}, {"low", D}, {"high", D}, {"close", D}, {"volume", L},
                                {"upLimitPrice", D}, {"downLimitPrice", D}})
KRV_COLS_AFTER(optionSnapshotBufferCols, futuresSnapshotBufferCols, {{"underlyingPrice", D}})
KRV_COLS_AFTER(optionSnapshotFullCols, futuresSnapshotBufferCols,
               {{"signal", DV}, {"prevClosePrice", D}, {"settlementPrice", D}, {"prevSettlementPrice", D},
                {"underlyingPrice", D}, {"Theta", D}, {"Vega", D}, {"Gamma", D}, {"Delta", D}, {"IV", D}})
KRV_COLS_AFTER(optionBarBufferCols, futuresBarBufferCols, {{"underlyingPrice", D}})
KRV_COLS(optionBarFullCols, {{"symbol", S}, {"symbolSource", S}, {"tradeTime", T}, {"tradingDay", DA}, {"open", D},
                             {"low", D}, {"high", D}, {"close", D}, {"volume", L}, {"amount", D},
                             {"upLimitPrice", D}, {"downLimitPrice", D}, {"signal", DV}, {"prevClosePrice", D},
                             {"settlementPrice", D}, {"prevSettlementPrice", D}, {"underlyingPrice", D},
                             {"Theta", D}, {"Vega", D}, {"Gamma", D}, {"Delta", D}, {"IV", D}})
KRV_COLS(xbondSnapshotCols, {{"symbol", S}, {"symbolSource", S}, {"timestamp", T}, {"bidSettlType", IV},
                             {"bidQty", LV}, {"bidPrice", DV}, {"bidYield", DV}, {"askSettlType", IV},
                             {"askQty", LV}, {"askPrice", DV}, {"askYield", DV}, {"tradePrice", DV},
                             {"tradeQty", LV}, {"settlType", IV}, {"yield", DV}})
KRV_COLS(bondTradeCols, {{"symbol", S}, {"symbolName", S}, {"tradeDate", T}, {"tradeClean", D}, {"tradeDirty", D},
                         {"tradeAccruedInterest", D}, {"yield", D}, {"tradeVolume", D}})
KRV_COLS(cfetsBondQuoteCols, {{"symbol", S}, {"timestamp", T}, {"msgType", I}, {"symbolName", S}, {"bidId", I},
                              {"bidTime", T}, {"bidParty", S}, {"bidClean", D}, {"bidQty", L}, {"bidDirty", D},
                              {"bidYield", D}, {"askId", I}, {"askTime", T}, {"askParty", S}, {"askClean", D},
                              {"askQty", L}, {"askDirty", D}, {"askYield", D}, {"accruedInterest", D},
                              {"tradeTime", T}, {"tradeClean", D}, {"tradeAccruedInterest", D}, {"tradeDirty", D},
                              {"yield", D}, {"tradeVolume", I}, {"tradeValue", D}, {"tradeType", I}})
KRV_COLS_AFTER(multiSnapshotCols, futuresSnapshotBufferCols, {{"assetType", I}})
KRV_COLS(multiBarCols, {{"symbol", SY}, {"symbolSource", SY}, {"tradeTime", T}, {"tradingDay", DA}, {"open", D},
                        {"low", D}, {"high", D}, {"close", D}, {"volume", L}, {"upLimitPrice", D},
                        {"downLimitPrice", D}, {"assetType", I}})
KRV_COLS(stockTickChannelCols, {{"symbol", S}, {"symbolSource", S}, {"timestamp", T}, {"sourceType", I},
                                {"orderType", I}, {"price", D}, {"qty", L}, {"buyNo", L}, {"sellNo", L},
                                {"direction", I}, {"channelNo", I}, {"seqNum", L}})
KRV_COLS_AFTER(stockSnapshotSignalCols, stockSnapshotCols, {{"signal", DV}, {"seqNum", L}, {"prevClosePrice", D}})
KRV_COLS(stockSnapshotTradeStatCols, {{"symbol", S}, {"timestamp", T}, {"avgTradePriceAtBid", D},
                                      {"avgTradePriceAtOffer", D}, {"totalTradeQtyAtBid", L},
                                      {"totalTradeQtyAtOffer", L}, {"bidPrice", DV}, {"bidQty", LV},
                                      {"offerPrice", DV}, {"offerQty", LV}, {"lastPrice", D}, {"highPrice", D},
                                      {"lowPrice", D}})
KRV_COLS(xbondSnapshotPartyCols, {{"symbol", S}, {"symbolSource", S}, {"timestamp", T}, {"bidSettlType", IV},
                                  {"bidQty", LV}, {"bidClean", DV}, {"bidDirty", DV}, {"bidYield", DV},
                                  {"bidParty", SV}, {"askSettlType", IV}, {"askQty", LV}, {"askClean", DV},
                                  {"askDirty", DV}, {"askYield", DV}, {"askParty", SV}, {"tradePrice", DV},
                                  {"tradeQty", LV}, {"settlType", IV}, {"yield", DV}})
KRV_COLS(cffexBondTradeCols, {{"symbol", S}, {"timestamp", T}, {"symbolName", S}, {"tradeTime", T},
                              {"tradeClean", D}, {"tradeAccruedInterest", D}, {"tradeDirty", D}, {"yield", D},
                              {"tradeVolume", I}, {"tradeValue", D}, {"tradeType", I}})
KRV_COLS(cffexBondSnapshotCols, {{"symbol", S}, {"timestamp", T}, {"bidSettlType", IV}, {"bidQty", LV},
                                 {"bidClean", DV}, {"bidDirty", DV}, {"bidYield", DV}, {"askSettlType", IV},
                                 {"askQty", LV}, {"askClean", DV}, {"askDirty", DV}, {"askYield", DV},
                                 {"tradePrice", DV}, {"tradeQty", LV}, {"settlType", IV}, {"yield", DV}})

// ---- reference data and constants ---------------------------------------------------------------

KRV_COLS(stockDividendCols, {{"symbol", S}, {"endDate", DA}, {"annDate", DA}, {"recordDate", DA}, {"exDate", DA},
                             {"payDate", DA}, {"divListDate", DA}, {"bonusRatio", D}, {"capitalConversion", D},
                             {"afterTaxCashDiv", D}, {"allotPrice", D}, {"allotRatio", D}})
KRV_COLS(marginSecurityReferenceCols, {{"symbol", S}, {"tradeDate", DA}, {"symbolSource", S},
                                       {"securityRating", S}, {"marginable", B}, {"conversionRatio", D},
                                       {"tradingMargin", D}, {"lendingMargin", D}, {"eligibleForMarginTrading", B},
                                       {"eligibleForLending", B}})
KRV_COLS(futuresReferenceCols, {{"symbol", S}, {"multiplier", D}, {"marginRatio", D}, {"tradeUnit", D},
                                {"priceUnit", D}, {"priceTick", D}, {"commission", D},
                                {"deliveryCommissionMode", I}})
KRV_COLS(optionReferenceCols, {{"symbol", S}, {"underlyingAssetType", I}, {"multiplier", D}, {"type", I},
                               {"strikePrice", D}, {"marginRatio", D}, {"tradeUnit", D}, {"priceUnit", D},
                               {"priceTick", D}, {"commission", D}, {"deliveryCommissionMode", I},
                               {"lastTradingDay", DA}, {"exerciseDate", DA}, {"exerciseSettlementDate", DA}})
KRV_COLS(multiOptionReferenceCols, {{"symbol", S}, {"assetType", I}, {"optType", I}, {"strikePrice", D},
                                    {"multiplier", D}, {"marginRatio", D}, {"tradeUnit", D}, {"priceUnit", D},
                                    {"priceTick", D}, {"commission", D}, {"deliveryCommissionMode", I},
                                    {"lastTradingDay", DA}, {"exerciseDate", DA}, {"exerciseSettlementDate", DA}})

const std::string& strategyAccountName() {
    static const std::string name = "strategy";
    return name;
}

const std::string& serverVersion() {
    static const std::string text = "3.00.3";
    return text;
}

const std::string& pluginVersion() {
    static const std::string text = "3.00.4.3";
    return text;
}

const std::map<int, int>& oldQuotationColIdx() {
    static const std::map<int, int> map = {{0, 1},  {1, 2},  {2, 0},   {3, 9},   {4, 7},
                                           {5, 5},  {6, 3},  {7, 10},  {8, 8},   {9, 6},
                                           {10, 4}, {11, 12}, {12, 14}, {13, 11}, {14, 13}};
    return map;
}

MatchingEnginePlugin::MatchingEngineSimulatorPlugin& simulatorPlugin() {
    return MatchingEnginePlugin::MatchingEngineSimulatorPlugin::getInstance();
}

// ---- orders, trades and positions -----------------------------------------------------------------

KRV_FIELDS(orderInfoFields, {{"id", L}, {"symbol", S}, {"direction", I}, {"time", T}, {"limitPrice", D},
                             {"volumeTotalOriginal", L}, {"tradeTime", T}, {"tradePrice", D}, {"volumeTraded", L},
                             {"orderStatus", I}, {"intention", S}})
KRV_FIELDS(queuePositionFields, {{"openOrderVolumeBetterThanQuote", L}, {"openOrderVolumeWorseThanQuote", L},
                                 {"openOrderVolumeEqualToQuote", L}, {"openOrderVolumeEqualToQuote2", L},
                                 {"depthWithBetterPrice", I}})
KRV_FIELDS(algoOrderInfoFields, {{"algoOrderType", I}, {"motherOrderId", L}, {"timeInForce", I}, {"expireTime", T}})
KRV_COLS(tradeDetailCols, {{"orderId", L}, {"symbol", S}, {"direction", I}, {"sendTime", T}, {"orderPrice", D},
                           {"orderQty", L}, {"tradeTime", T}, {"tradePrice", D}, {"tradeQty", L},
                           {"orderStatus", I}, {"sysReceiveTime", NT}})
KRV_COLS(tradeDetailLabelCols, {{"orderId", L}, {"symbol", S}, {"direction", I}, {"sendTime", T},
                                {"orderPrice", D}, {"orderQty", L}, {"tradeTime", T}, {"tradePrice", D},
                                {"tradeQty", L}, {"orderStatus", I}, {"label", S}})
KRV_COLS_AFTER(tradeDetailOrderInfoCols, tradeDetailLabelCols, {{"orderInfo", S}})
KRV_COLS(openOrderCols, {{"orderId", L}, {"timestamp", T}, {"symbol", S}, {"price", D}, {"totalQty", L},
                         {"openQty", L}, {"direction", I}, {"label", S}})
KRV_FIELDS(openOrderFields, {{"orderId", L}, {"timestamp", T}, {"symbol", S}, {"price", D}, {"totalQty", L},
                             {"openQty", L}, {"direction", I}, {"label", S}})
KRV_COLS(matchingOpenOrderCols, {{"orderId", L}, {"timestamp", T}, {"symbol", S}, {"price", D}, {"totalQty", L},
                                 {"openQty", L}, {"direction", I}, {"isMatching", I}})
KRV_COLS(openOrderQueueCols, {{"openVolumeWithBetterPrice", L}, {"openVolumeWithWorsePrice", L},
                              {"openVolumeAtOrderPrice", L}, {"priorOpenVolumeAtOrderPrice", L},
                              {"depthWithBetterPrice", I}})
KRV_COLS(bondOpenOrderCols, {{"orderId", L}, {"time", T}, {"symbol", S}, {"bidPrice", D}, {"bidTotalQty", L},
                             {"bidRemainQty", L}, {"askPrice", D}, {"askTotalQty", L}, {"askRemainQty", L},
                             {"direction", I}, {"label", S}})
KRV_COLS(positionCols, {{"symbol", S}, {"lastDayLongPosition", L}, {"lastDayShortPosition", L},
                        {"longPosition", L}, {"longPositionAvgPrice", D}, {"shortPosition", L},
                        {"shortPositionAvgPrice", D}, {"todayBuyVolume", L}, {"todayBuyValue", D},
                        {"todaySellVolume", L}, {"todaySellValue", D}})
KRV_COLS(dailyPositionCols, {{"symbol", S}, {"tradeDate", DA}, {"lastDayLongPosition", L},
                             {"lastDayShortPosition", L}, {"longPosition", L}, {"longPositionAvgPrice", D},
                             {"shortPosition", L}, {"shortPositionAvgPrice", D}, {"todayBuyVolume", L},
                             {"todayBuyValue", D}, {"todaySellVolume", L}, {"todaySellValue", D}})
KRV_COLS(bondPositionCols, {{"symbol", S}, {"lastDayLongPosition", L}, {"longPosition", L},
                            {"longPositionAvgPrice", D}, {"todayBuyVolume", L}, {"todayBuyValue", D},
                            {"totalValue", D}, {"accruedInterest", D}, {"fullBondPrice", D}, {"lastPrice", D},
                            {"yield", D}, {"interestIncome", D}, {"floatingProfit", D}, {"realizedProfit", D},
                            {"duration", D}, {"convexity", D}, {"DV01", D}})
KRV_COLS(bondDailyPositionCols, {{"symbol", S}, {"tradeDate", DA}, {"lastDayLongPosition", L}, {"longPosition", L},
                                 {"longPositionAvgPrice", D}, {"todayBuyVolume", L}, {"todayBuyValue", D},
                                 {"totalValue", D}, {"accruedInterest", D}, {"fullBondPrice", D}, {"lastPrice", D},
                                 {"yield", D}, {"interestIncome", D}, {"floatingProfit", D},
                                 {"realizedProfit", D}, {"duration", D}, {"convexity", D}, {"DV01", D}})
KRV_COLS(multiPositionCols, {{"symbol", S}, {"assetType", S}, {"tradeDate", DA}, {"lastDayLongPosition", L},
                             {"lastDayShortPosition", L}, {"longPosition", L}, {"longPositionAvgPrice", D},
                             {"shortPosition", L}, {"shortPositionAvgPrice", D}, {"todayBuyVolume", L},
                             {"todayBuyValue", D}, {"todaySellVolume", L}, {"todaySellValue", D}})
KRV_COLS(marginDailyPositionCols, {{"symbol", S}, {"tradeDate", DA}, {"lastDayMarginSecuPosition", L},
                                   {"lastDayMarginDebt", D}, {"lastDaySecuLendingDebt", D},
                                   {"marginSecuPosition", L}, {"marginSecuAvgPrice", D}, {"marginBuyPosition", L},
                                   {"marginBuyValue", D}, {"secuLendingPosition", L}, {"secuLendingSellValue", D},
                                   {"closePrice", D}, {"longConcentration", D}, {"shortConcentration", D},
                                   {"marginBuyProfit", D}, {"secuLendingProfit", D}, {"financialFee", D},
                                   {"secuLendingFee", D}})
KRV_COLS(marginSecuPositionCols, {{"symbol", S}, {"lastDayLongPosition", L}, {"lastDayBuyValue", D},
                                  {"longPosition", L}, {"buyValue", D}, {"todayBuyVolume", L},
                                  {"todayBuyValue", D}})
KRV_COLS(marginBuyPositionCols, {{"symbol", S}, {"lastDayLongPosition", L}, {"lastDayBuyValue", D},
                                 {"lastDayMarginDebt", D}, {"longPosition", L}, {"buyValue", D},
                                 {"todayBuyVolume", L}, {"todayBuyValue", D}, {"marginBuyProfit", D},
                                 {"financialFee", D}})
KRV_COLS(secuLendingPositionCols, {{"symbol", S}, {"lastDayShortPosition", L}, {"lastDayShortValue", D},
                                   {"lastDaySecuLendingDebt", D}, {"shortPosition", L}, {"shortValue", D},
                                   {"todayShortVolume", L}, {"todayShortValue", D}, {"secuLendingProfit", D},
                                   {"secuLendingFee", D}})
KRV_COLS(todayPnlCols, {{"symbol", S}, {"pnl", D}, {"todayPnl", D}})
KRV_COLS(tradingStatisticsCols, {{"symbol", S}, {"tradeDate", DA}, {"todayBuyOpenTradeVolume", L},
                                 {"todayBuyOpenTradeValue", D}, {"todayBuyOpenAvgPrice", D},
                                 {"todaySellOpenTradeVolume", L}, {"todaySellOpenTradeValue", D},
                                 {"todaySellOpenAvgPrice", D}, {"todaySellCloseTradeVolume", L},
                                 {"todaySellCloseTradeValue", D}, {"todaySellCloseAvgPrice", D},
                                 {"todayBuyCloseTradeVolume", L}, {"todayBuyCloseTradeValue", D},
                                 {"todayBuyCloseAvgPrice", D}})

// ---- portfolios and return summaries ------------------------------------------------------------------

KRV_COLS(stockPortfoliosCols, {{"tradeDate", DA}, {"floatingPnl", D}, {"realizedPnl", D}, {"totalPnl", D},
                               {"cash", D}, {"totalMarketValue", D}, {"totalEquity", D}, {"netValue", D},
                               {"totalReturn", D}, {"ratio", D}, {"pnl", D}, {"totalFee", D}, {"frozenFunds", D}})
KRV_COLS(marginPortfoliosCols, {{"tradeDate", DA}, {"lineOfCredit", D}, {"availableCash", D},
                                {"lastDayMarginDebt", D}, {"lastDaySecuLendingDebt", D},
                                {"marginSecuMarketValue", D}, {"marginDebt", D}, {"secuLendingSellValue", D},
                                {"marginBalance", D}, {"secuLendingDebt", D}, {"financialFee", D},
                                {"secuLendingFee", D}, {"maintenanceMargin", D}, {"availableMarginBalance", D},
                                {"totalMarketValue", D}, {"totalEquity", D}, {"netValue", D}, {"totalReturn", D},
                                {"yield", D}, {"pnl", D}, {"frozenFunds", D}})
KRV_COLS(futuresPortfoliosCols, {{"tradeDate", DA}, {"margin", D}, {"floatingPnl", D}, {"realizedPnl", D},
                                 {"totalPnl", D}, {"cash", D}, {"totalEquity", D}, {"marginRatio", D}, {"pnl", D},
                                 {"netValue", D}, {"totalReturn", D}, {"ratio", D}, {"totalFee", D}})
KRV_COLS(optionPortfoliosCols, {{"tradeDate", DA}, {"margin", D}, {"floatingPnl", D}, {"realizedPnl", D},
                                {"totalPnl", D}, {"totalMarketValue", D}, {"cash", D}, {"totalEquity", D},
                                {"marginRatio", D}, {"pnl", D}, {"netValue", D}, {"totalReturn", D}, {"ratio", D},
                                {"totalFee", D}})
KRV_COLS(bondPortfoliosCols, {{"tradeDate", DA}, {"cash", D}, {"totalMarketValue", D}, {"totalEquity", D},
                              {"netValue", D}, {"totalReturn", D}, {"ratio", D}, {"pnl", D}, {"totalProfit", D}})
KRV_COLS(multiPortfoliosCols, {{"tradeDate", DA}, {"assetType", S}, {"margin", D}, {"floatingPnl", D},
                               {"realizedPnl", D}, {"totalPnl", D}, {"cash", D}, {"totalMarketValue", D},
                               {"totalEquity", D}, {"marginRatio", D}, {"pnl", D}, {"netValue", D},
                               {"totalReturn", D}, {"ratio", D}, {"totalFee", D}, {"frozenFunds", D}})

#define KRV_SHARED_STATISTICS                                                                                   \
    {"totalReturn", D}, {"annualReturn", D}, {"annualVolatility", D}, {"annualSkew", D}, {"annualKur", D},      \
        {"sharpeRatio", D}, {"maxDrawdown", D}, {"drawdownRatio", D}, {"beta", D}, {"alpha", D},               \
        {"annualExcessReturn", D}

KRV_FIELDS(returnSummaryFields,
           {KRV_SHARED_STATISTICS, {"benchmarkReturn", D}, {"turnoverRate", D}, {"dailyWinningRate", D}})
KRV_FIELDS_AFTER(futuresReturnSummaryFields, returnSummaryFields, {{"maxMarginRatio", D}})
KRV_FIELDS_AFTER(marginReturnSummaryFields, returnSummaryFields,
                 {{"totalFee", D}, {"financialFee", D}, {"secuLendingFee", D}})
KRV_FIELDS_AFTER(marginReturnSummaryBottomFields, marginReturnSummaryFields,
                 {{"bottomRet", D}, {"bottomExcessRet", D}})
KRV_FIELDS(cryptoReturnSummaryFields, {{"accountType", S}, KRV_SHARED_STATISTICS, {"turnoverRate", D},
                                       {"dailyWinningRate", D}, {"maxMarginRatio", D}})
KRV_COLS(multiReturnSummaryCols, {{"assetType", S}, KRV_SHARED_STATISTICS, {"benchmarkReturn", D},
                                  {"turnoverRate", D}, {"dailyWinningRate", D}, {"maxMarginRatio", D}})

// ---- option strategy messages (array columns become vector fields) ---------------------------

const std::vector<Field>& optionOnBarFields() {
    static const std::vector<Field> table = convertSchemaField(
        cols({{"symbol", SY}, {"symbolSource", SY}, {"tradeTime", T}, {"tradingDay", DA}, {"open", D}, {"low", D},
              {"high", D}, {"close", D}, {"volume", L}, {"amount", D}, {"upLimitPrice", D}, {"downLimitPrice", D},
              {"signal", DV}, {"prevClosePrice", D}, {"settlementPrice", D}, {"prevSettlementPrice", D},
              {"underlyingPrice", D}, {"Theta", D}, {"Vega", D}, {"Gamma", D}, {"Delta", D}, {"IV", D}}));
    return table;
}
const std::vector<Field>& optionOnSnapshotFields() {
    static const std::vector<Field> table = convertSchemaField(
        cols({{"symbol", SY}, {"symbolSource", SY}, {"timestamp", T}, {"tradingDay", DA}, {"lastPrice", D},
              {"upLimitPrice", D}, {"downLimitPrice", D}, {"totalBidQty", L}, {"totalOfferQty", L},
              {"bidPrice", DV}, {"bidQty", LV}, {"offerPrice", DV}, {"offerQty", LV}, {"highPrice", D},
              {"lowPrice", D}, {"signal", DV}, {"prevClosePrice", D}, {"settlementPrice", D},
              {"prevSettlementPrice", D}, {"underlyingPrice", D}, {"Theta", D}, {"Vega", D}, {"Gamma", D},
              {"Delta", D}, {"IV", D}}));
    return table;
}
KRV_FIELDS(optionOnOrderFields, {{"orderId", L}, {"symbol", SY}, {"timestamp", T}, {"qty", L}, {"price", D},
                                 {"direction", I}, {"status", I}, {"tradeQty", L}, {"tradeValue", D},
                                 {"label", S}, {"updateTime", T}})
KRV_FIELDS(optionOnTradeFields, {{"orderId", L}, {"symbol", SY}, {"tradePrice", D}, {"tradeQty", L},
                                 {"tradeValue", D}, {"totalFee", D}, {"totalVolume", L}, {"totalValue", D},
                                 {"direction", I}, {"tradeTime", T}, {"orderPrice", D}, {"label", S}})

#undef KRV_SHARED_STATISTICS
#undef KRV_COLS
#undef KRV_COLS_AFTER
#undef KRV_FIELDS
#undef KRV_FIELDS_AFTER

}  // namespace BacktestPlugin
}  // namespace krv
