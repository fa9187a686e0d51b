// The multi-asset facet of an engine (account kind 6): the calls the manager
// hands to the multi-asset engine by account. The manager reaches it from the
// engine reference by a checked downcast.
#pragma once

#include <string>
#include <vector>

#include "engine/EngineBase.h"

namespace krv {
namespace BacktestPlugin {

class MultiBacktestEngine : public BacktestEngine {
public:
    using BacktestEngine::BacktestEngine;

    virtual void appendMultiQuotationMsg(Heap* heap, const DictionarySP& msg) = 0;
    virtual ConstantSP cancelAccountOrder(Heap* heap, const std::string& symbol, const std::vector<long>& orderIds,
                                          const std::string& label, const std::string& account) = 0;
    // Built for the call, not kept (as OpenOrdersQuery::getOpenOrders).
    virtual ConstantSP getAccountOpenOrders(Heap* heap, const std::string& symbol, const std::vector<long>& orderIds,
                                            const std::string& label, bool withQueuePosition,
                                            const std::string& account) = 0;
    virtual ConstantSP getAccountPosition(Heap* heap, const std::string& symbol, const std::string& account) = 0;
    virtual ConstantSP getAccountDailyPosition(const std::string& symbol, const std::string& account) = 0;
    virtual ConstantSP getAccountEnableCash(const std::string& account) = 0;
    virtual ConstantSP getAccountLastestPrices(const std::string& symbol, const std::string& account) = 0;
    virtual ConstantSP getAccountTradeDetails(Heap* heap, const std::string& account) = 0;
    virtual ConstantSP getAccountReturnSummary(Heap* heap, const std::string& account) = 0;
    virtual ConstantSP computeAccountRealTimeTotalPortfolios(const std::string& account) = 0;
    virtual void setMultiRealTimeOutputTable(Heap* heap, const RealTimeOutputTables& stock,
                                             const RealTimeOutputTables& futures,
                                             const RealTimeOutputTables& option) = 0;
    virtual void setAccountSecurityReferenceData(const TableSP& table, const std::string& account) = 0;
    virtual TableSP genAccountIndicatorColumns(const std::string& quoteType, const std::string& account) = 0;
};

// The facet of an engine of kind 6, or null for an engine of another kind.
MultiBacktestEngine* multiAssetFacet(BacktestEngine& engine);

// Checked downcast of an engine of kind 6; any other class is refused with
// "cast from type<...> to type<...> is not allowed".
MultiBacktestEngine& asMultiAsset(BacktestEngine& engine);

}  // namespace BacktestPlugin
}  // namespace krv
