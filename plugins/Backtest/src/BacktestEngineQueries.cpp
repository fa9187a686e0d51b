#include "BacktestEngine.h"

#include "krv/exceptions.h"

namespace krv {
namespace BacktestPlugin {

#define NOT_BUILT throw RuntimeException("not built")

ConstantSP BacktestEngine::getOpenOrdersTable(const std::string&, const std::vector<long long>&, const std::string&,
                                              int) {
    NOT_BUILT;
}
ConstantSP BacktestEngine::getOpenOrdersDict(const std::string&, const std::vector<long long>&, const std::string&,
                                             int) {
    NOT_BUILT;
}
ConstantSP BacktestEngine::getOpenOrdersFromMatchingEngineByJIT(const TableSP&, const KalvClassSP&) { NOT_BUILT; }
ConstantSP BacktestEngine::getLastestPrices(const std::string&) { notImplemented("getLastestPrices"); }
ConstantSP BacktestEngine::getDailyPosition(const std::string&) { notImplemented("getDailyPosition"); }
ConstantSP BacktestEngine::getDailyTradingStatistics(const std::string&) {
    notImplemented("getDailyTradingStatistics");
}

}  // namespace BacktestPlugin
}  // namespace krv
