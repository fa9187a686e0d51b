#include "BacktestEngine.h"

#include "BacktestEngineRules.h"
#include "krv/exceptions.h"

namespace krv {
namespace BacktestPlugin {

#define NOT_BUILT throw RuntimeException("not built")

DictionarySP BacktestEngine::getMatchConfig(double, double, double, double) const { NOT_BUILT; }
DictionarySP BacktestEngine::getUserOrderColMap() const { NOT_BUILT; }
DictionarySP BacktestEngine::getQuotationColMap() const { NOT_BUILT; }
TableSP BacktestEngine::createBacktestBasicTable(const TradeCallback&) { NOT_BUILT; }
ConstantSP BacktestEngine::createMatchEngineHelper(Heap*, const std::string&, const std::string&, TradeCallback) {
    NOT_BUILT;
}
void BacktestEngine::setTradeDetailTable() { NOT_BUILT; }
bool BacktestEngine::queueTradeRowIfInserting(const std::vector<ConstantSP>&) { NOT_BUILT; }
std::vector<ConstantSP> BacktestEngine::engineHandles() const { NOT_BUILT; }
const KindRules& BacktestEngine::rules() const { return kindRules(config_.strategy, config_.dataType); }

}  // namespace BacktestPlugin
}  // namespace krv
