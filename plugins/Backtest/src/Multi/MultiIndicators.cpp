#include "Multi/MultiBacktestEngine.h"

#include "krv/exceptions.h"

namespace krv {
namespace BacktestPlugin {

void MultiAssetBacktestEngine::setMultiRealTimeOutputTable(Heap* heap, const RealTimeOutputTables& stock,
                                                           const RealTimeOutputTables& futures,
                                                           const RealTimeOutputTables& option) {
    if (accountShared) 
        throw RuntimeException("[PLUGIN::BACKTEST] Not support setRealTimeOutputTable interface  when share the same account.");
    const std::map<Strategy, const RealTimeOutputTables*> tables{
        {STOCK, &stock}, {FUTURES_ACCOUNT, &futures}, {OPTION_ACCOUNT, &option}};
    for (auto& entry : accountEngines) entry.second->setRealTimeOutputTable(heap, *tables.at(entry.first));
}

TableSP MultiAssetBacktestEngine::genAccountIndicatorColumns(const std::string& quoteType, const std::string& account) {
    return getAccountEngine(getStrategyFromAccount(account, false), "getIndicatorColumns")
        ->genIndicatorColumns(createHeap, quoteType);
}

}  // namespace BacktestPlugin
}  // namespace krv
