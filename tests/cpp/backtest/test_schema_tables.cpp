#include <gtest/gtest.h>

#include <functional>
#include <tuple>
#include <utility>

#include "SimulatorPlugin.h"
#include "core/BacktestTypes.h"
#include "util/Schema.h"

using namespace krv;
using namespace krv::BacktestPlugin;

namespace {

using Types = std::vector<DATA_TYPE>;

std::vector<std::string> namesOf(const std::vector<Field>& f) { return getNames(f); }
Types typesOf(const std::vector<Field>& f) {
    Types out;
    for (const Field& x : f) out.push_back(x.type);
    return out;
}
template <class T> std::vector<T> without(std::vector<T> v, size_t at) {
    v.erase(v.begin() + static_cast<long>(at));
    return v;
}
template <class T> std::vector<T> head(const std::vector<T>& v, size_t n) { return std::vector<T>(v.begin(), v.begin() + static_cast<long>(n)); }

}  // namespace

TEST(SchemaTables, EveryTableIsConsistentAndHasItsCount) {
    const std::vector<std::pair<std::function<const NameTypeList&()>, size_t>> lists = {
        {stockUserOrderCols, 7}, {bondUserOrderCols, 11}, {futuresUserOrderCols, 10}, {algoUserOrderCols, 12},
        {matchingOrderCols, 7}, {futuresMatchingOrderCols, 10}, {bondMatchingOrderCols, 11},
        {optionUserOrderCols, 9}, {bondMDSnapshotCols, 13}, {bondMDSnapshotPartyCols, 15},
        {futuresSnapshotCols, 14}, {futuresBarCols, 10}, {stockSnapshotCols, 12}, {stockSnapshotTradeCols, 14},
        {stockBarCols, 10}, {stockTickCols, 11}, {stockSnapshotBufferCols, 12}, {stockSnapshotTradeBufferCols, 14},
        {stockBarBufferCols, 9}, {stockTickIntSourceCols, 12}, {stockTickSnapshotCols, 21},
        {futuresSnapshotBufferCols, 15}, {futuresBarBufferCols, 11}, {optionSnapshotBufferCols, 16},
        {optionSnapshotFullCols, 25}, {optionBarBufferCols, 12}, {optionBarFullCols, 22}, {xbondSnapshotCols, 15},
        {bondTradeCols, 8}, {cfetsBondQuoteCols, 27}, {multiSnapshotCols, 16}, {multiBarCols, 12},
        {stockTickChannelCols, 12}, {stockSnapshotSignalCols, 15}, {stockSnapshotTradeStatCols, 13},
        {xbondSnapshotPartyCols, 19}, {cffexBondTradeCols, 11}, {cffexBondSnapshotCols, 16},
        {stockDividendCols, 12}, {marginSecurityReferenceCols, 10}, {futuresReferenceCols, 8},
        {optionReferenceCols, 14}, {multiOptionReferenceCols, 14}, {tradeDetailCols, 11},
        {tradeDetailLabelCols, 11}, {tradeDetailOrderInfoCols, 12}, {openOrderCols, 8}, {matchingOpenOrderCols, 8},
        {openOrderQueueCols, 5}, {bondOpenOrderCols, 11}, {positionCols, 11}, {dailyPositionCols, 12},
        {bondPositionCols, 17}, {bondDailyPositionCols, 18}, {multiPositionCols, 13}, {marginDailyPositionCols, 18},
        {marginSecuPositionCols, 7}, {marginBuyPositionCols, 10}, {secuLendingPositionCols, 10}, {todayPnlCols, 3},
        {tradingStatisticsCols, 14}, {stockPortfoliosCols, 13}, {marginPortfoliosCols, 21},
        {futuresPortfoliosCols, 13}, {optionPortfoliosCols, 14}, {bondPortfoliosCols, 9},
        {multiPortfoliosCols, 16}, {multiReturnSummaryCols, 16}};
    for (auto& [table, count] : lists) {
        const NameTypeList& t = table();
        EXPECT_EQ(t.names.size(), count) << (t.names.empty() ? "" : t.names[0]);
        EXPECT_EQ(t.types.size(), t.names.size());
        EXPECT_EQ(&table(), &t) << "one definition";
    }
    const std::vector<std::pair<std::function<const std::vector<Field>&()>, size_t>> fieldLists = {
        {orderInfoFields, 11}, {queuePositionFields, 5}, {algoOrderInfoFields, 4}, {openOrderFields, 8},
        {returnSummaryFields, 14}, {futuresReturnSummaryFields, 15}, {marginReturnSummaryFields, 17},
        {marginReturnSummaryBottomFields, 19}, {cryptoReturnSummaryFields, 15},
        {gCryptocurrencyPositionFields, 12}, {gCryptocurrencyPositionHistoryFields, 13},
        {gCryptocurrencyEquityFields, 16}};
    for (auto& [list, count] : fieldLists) EXPECT_EQ(list().size(), count) << list()[0].name;
    for (const OrderCheckTable* c : {&algoUserOrderCheck(), &bilateralAlgoUserOrderCheck(), &userOrderCheck()})
        EXPECT_EQ(c->keys.size(), c->categories.size());
    EXPECT_EQ(algoUserOrderCheck().keys.size(), 12u);
    EXPECT_EQ(bilateralAlgoUserOrderCheck().keys.size(), 13u);
    EXPECT_EQ(userOrderCheck().keys.size(), 9u);
    EXPECT_EQ(oldQuotationColIdx().size(), 15u);
    EXPECT_EQ(strategyAccountName(), "strategy");
    EXPECT_EQ(serverVersion(), "3.00.3");
    EXPECT_EQ(pluginVersion(), "3.00.4.3");
    EXPECT_EQ(&simulatorPlugin(), &MatchingEnginePlugin::MatchingEngineSimulatorPlugin::getInstance());
}

TEST(SchemaTables, PositionalEqualities) {
    // Declared and one-row order tables line up by type.
    EXPECT_EQ(stockUserOrderCols().types, matchingOrderCols().types);
    EXPECT_EQ(futuresUserOrderCols().types, futuresMatchingOrderCols().types);
    EXPECT_EQ(bondUserOrderCols().types, bondMatchingOrderCols().types);
    EXPECT_EQ(algoUserOrderCols().types[7], DT_LONG);
    // Day-end order records line up with the trade details.
    EXPECT_EQ(typesOf(orderInfoFields()), tradeDetailLabelCols().types);
    EXPECT_EQ(typesOf(queuePositionFields()), openOrderQueueCols().types);
    EXPECT_EQ(namesOf(openOrderFields()), openOrderCols().names);
    EXPECT_EQ(typesOf(openOrderFields()), openOrderCols().types);
    EXPECT_EQ(head(tradeDetailCols().names, 10), head(tradeDetailLabelCols().names, 10));
    EXPECT_EQ(tradeDetailCols().types.back(), DT_NANOTIMESTAMP);
    EXPECT_EQ(head(matchingOpenOrderCols().types, 7), head(openOrderCols().types, 7));
    EXPECT_EQ(without(dailyPositionCols().names, 1), positionCols().names);
    EXPECT_EQ(without(bondDailyPositionCols().types, 1), bondPositionCols().types);
    EXPECT_EQ(head(tradeDetailOrderInfoCols().names, 11), tradeDetailLabelCols().names);
    // Return summaries share their leading statistics.
    const auto stats = head(namesOf(returnSummaryFields()), 11);
    EXPECT_EQ(head(namesOf(futuresReturnSummaryFields()), 14), namesOf(returnSummaryFields()));
    EXPECT_EQ(head(namesOf(marginReturnSummaryBottomFields()), 17), namesOf(marginReturnSummaryFields()));
    EXPECT_EQ(without(multiReturnSummaryCols().names, 0), namesOf(futuresReturnSummaryFields()));
    EXPECT_EQ(head(without(namesOf(cryptoReturnSummaryFields()), 0), 11), stats);
    EXPECT_EQ(namesOf(cryptoReturnSummaryFields())[12], "turnoverRate");
    EXPECT_EQ(without(optionPortfoliosCols().names, 5), futuresPortfoliosCols().names);
    EXPECT_EQ(without(namesOf(gCryptocurrencyPositionHistoryFields()), 2), namesOf(gCryptocurrencyPositionFields()));
    EXPECT_EQ(gCryptocurrencyPositionHistoryFields()[2].type, DT_DATE);
    const std::vector<Field> snapshot = BacktestPlugin::convertSchemaField(stockSnapshotCols());
    EXPECT_EQ(snapshot[8].type, DT_DOUBLE);
    EXPECT_EQ(snapshot[8].form, 1);
    EXPECT_EQ(namesOf(snapshot), stockSnapshotCols().names);
}

// The derivative engines write their portfolio rows by these positions; each
// must name the schema's column, and the benchmark pair follows the schema.
TEST(SchemaTables, PortfolioColumnPositionsNameTheirColumns) {
    const std::vector<std::pair<int, const char*>> futures{
        {FP_TRADE_DATE, "tradeDate"},   {FP_MARGIN, "margin"},         {FP_FLOATING_PNL, "floatingPnl"},
        {FP_REALIZED_PNL, "realizedPnl"}, {FP_TOTAL_PNL, "totalPnl"},   {FP_CASH, "cash"},
        {FP_TOTAL_EQUITY, "totalEquity"}, {FP_MARGIN_RATIO, "marginRatio"}, {FP_PNL, "pnl"},
        {FP_NET_VALUE, "netValue"},     {FP_TOTAL_RETURN, "totalReturn"}, {FP_RATIO, "ratio"},
        {FP_TOTAL_FEE, "totalFee"}};
    const std::vector<std::pair<int, const char*>> option{
        {OP_TRADE_DATE, "tradeDate"},     {OP_MARGIN, "margin"},
        {OP_FLOATING_PNL, "floatingPnl"}, {OP_REALIZED_PNL, "realizedPnl"},
        {OP_TOTAL_PNL, "totalPnl"},       {OP_TOTAL_MARKET_VALUE, "totalMarketValue"},
        {OP_CASH, "cash"},                {OP_TOTAL_EQUITY, "totalEquity"},
        {OP_MARGIN_RATIO, "marginRatio"}, {OP_PNL, "pnl"},
        {OP_NET_VALUE, "netValue"},       {OP_TOTAL_RETURN, "totalReturn"},
        {OP_RATIO, "ratio"},              {OP_TOTAL_FEE, "totalFee"}};
    for (const auto& [cols, positions, benchmark] :
         {std::make_tuple(&futuresPortfoliosCols(), &futures, static_cast<int>(FP_BENCHMARK_CLOSE)),
          std::make_tuple(&optionPortfoliosCols(), &option, static_cast<int>(OP_BENCHMARK_CLOSE))}) {
        ASSERT_EQ(cols->size(), positions->size());
        for (const auto& [position, name] : *positions) EXPECT_EQ(cols->names.at(position), name);
        EXPECT_EQ(benchmark, static_cast<int>(cols->size()));
    }
    EXPECT_EQ(FP_BENCHMARK_NV, FP_BENCHMARK_CLOSE + 1);
    EXPECT_EQ(OP_BENCHMARK_NV, OP_BENCHMARK_CLOSE + 1);
}
