// The backtest add-on's entry points: one engine function per operation,
// each a one-line forwarder to the engine manager, plus the JIT native
// entries and the add-on information. The only add-on header the binding
// includes.
#pragma once

#include <vector>

#include "krv/constant.h"

namespace krv {
class Heap;
namespace BacktestPlugin {

// Engine functions, in the order they are published (the first 39), then
// the seven that are not published.
ConstantSP setUniverse(Heap* heap, std::vector<ConstantSP>& args);
ConstantSP createBacktestEngine(Heap* heap, std::vector<ConstantSP>& args);
ConstantSP dropBacktestEngine(Heap* heap, std::vector<ConstantSP>& args);
ConstantSP submitOrder(Heap* heap, std::vector<ConstantSP>& args);
ConstantSP cancelOrder(Heap* heap, std::vector<ConstantSP>& args);
ConstantSP getPosition(Heap* heap, std::vector<ConstantSP>& args);
ConstantSP getDailyPosition(Heap* heap, std::vector<ConstantSP>& args);
ConstantSP appendQuotationMsg(Heap* heap, std::vector<ConstantSP>& args);
ConstantSP getAvailableCash(Heap* heap, std::vector<ConstantSP>& args);
ConstantSP getTodayPnl(Heap* heap, std::vector<ConstantSP>& args);
ConstantSP getTradeDetails(Heap* heap, std::vector<ConstantSP>& args);
ConstantSP getContextDict(Heap* heap, std::vector<ConstantSP>& args);
ConstantSP getDailyTotalPortfolios(Heap* heap, std::vector<ConstantSP>& args);
ConstantSP getReturnSummary(Heap* heap, std::vector<ConstantSP>& args);
ConstantSP backtestGetOpenOrders(Heap* heap, std::vector<ConstantSP>& args);
ConstantSP getBacktestEngineList(Heap* heap, std::vector<ConstantSP>& args);
ConstantSP subscribeIndicator(Heap* heap, std::vector<ConstantSP>& args);
ConstantSP getLastestPrices(Heap* heap, std::vector<ConstantSP>& args);
ConstantSP getTotalPortfolios(Heap* heap, std::vector<ConstantSP>& args);
ConstantSP getMarginSecuPosition(Heap* heap, std::vector<ConstantSP>& args);
ConstantSP getMarginTradingPosition(Heap* heap, std::vector<ConstantSP>& args);
ConstantSP getSecuLendingPosition(Heap* heap, std::vector<ConstantSP>& args);
ConstantSP setSecurityReferenceData(Heap* heap, std::vector<ConstantSP>& args);
ConstantSP endWaitAPI(Heap* heap, std::vector<ConstantSP>& args);
ConstantSP initialize(Heap* heap, std::vector<ConstantSP>& args);
ConstantSP setRealTimeOutputTable(Heap* heap, std::vector<ConstantSP>& args);
ConstantSP genIndicatorColumns(Heap* heap, std::vector<ConstantSP>& args);
ConstantSP createBacktester(Heap* heap, std::vector<ConstantSP>& args);
ConstantSP triggerDailySettlement(Heap* heap, std::vector<ConstantSP>& args);
ConstantSP getStockTotalPortfolios(Heap* heap, std::vector<ConstantSP>& args);
ConstantSP getFuturesTotalPortfolios(Heap* heap, std::vector<ConstantSP>& args);
ConstantSP getOptionTotalPortfolios(Heap* heap, std::vector<ConstantSP>& args);
ConstantSP setSimulatorTradingMode(Heap* heap, std::vector<ConstantSP>& args);
ConstantSP updatePosition(Heap* heap, std::vector<ConstantSP>& args);
ConstantSP getCryptocurrencyPosition(Heap* heap, std::vector<ConstantSP>& args);
ConstantSP getCryptocurrencyTotalPortfolios(Heap* heap, std::vector<ConstantSP>& args);
ConstantSP setPosition(Heap* heap, std::vector<ConstantSP>& args);
ConstantSP getConfig(Heap* heap, std::vector<ConstantSP>& args);
ConstantSP appendEndMarker(Heap* heap, std::vector<ConstantSP>& args);
ConstantSP getBacktestEngineStat(Heap* heap, std::vector<ConstantSP>& args);
ConstantSP stopBacktestEngine(Heap* heap, std::vector<ConstantSP>& args);
ConstantSP getTodayTradingStatistics(Heap* heap, std::vector<ConstantSP>& args);
ConstantSP getDailyTradingStatistics(Heap* heap, std::vector<ConstantSP>& args);
ConstantSP getEventCallbacks(Heap* heap, std::vector<ConstantSP>& args);
ConstantSP setStockDividend(Heap* heap, std::vector<ConstantSP>& args);
ConstantSP pluginInfo(Heap* heap, std::vector<ConstantSP>& args);

// The 39 published engine functions in publication order: (name, entry, and
// the native entry compiled strategies call instead, where there is one).
struct BacktestFunctionEntry {
    const char* name;
    ConstantSP (*entry)(Heap*, std::vector<ConstantSP>&);
    void (*native)(char* result, Heap* heap, char* args, int count) = nullptr;
    // Where there is one, the native entry taking the order message as a
    // vector literal's elements (VortanElementsEntry).
    bool (*elements)(char* result, Heap* heap, char* args, int count, char* elements, int elementCount) = nullptr;
};
const std::vector<BacktestFunctionEntry>& publishedBacktestFunctions();

// JIT native entries: write the result into the JIT value slot `result`.
void jitGetPosition(char* result, Heap* heap, char* args, int count);
void jitGetCryptocurrencyPosition(char* result, Heap* heap, char* args, int count);
void jitGetCryptocurrencyPortfolios(char* result, Heap* heap, char* args, int count);
void jitGetStockTotalPortfolios(char* result, Heap* heap, char* args, int count);
void jitGetFuturesTotalPortfolios(char* result, Heap* heap, char* args, int count);
void jitGetOptionTotalPortfolios(char* result, Heap* heap, char* args, int count);
// Order calls of compiled strategies: the engine functions Backtest::submitOrder
// and Backtest::cancelOrder over the values as they are (same results, same errors).
void jitSubmitOrder(char* result, Heap* heap, char* args, int count);
// submitOrder(engine, [symbol, time, type, price, qty, direction], label)
// with the literal's elements in their slots, filled without making the
// message; false where the call needs it made (the general native entry).
bool jitSubmitOrderElements(char* result, Heap* heap, char* args, int count, char* elements, int elementCount);
void jitCancelOrder(char* result, Heap* heap, char* args, int count);

// Drops every engine the manager lists, with the heap given (the shutdown of
// the runtime); the first failing drop ends it.
void dropAllBacktestEngines(Heap* heap);

}  // namespace BacktestPlugin
}  // namespace krv
