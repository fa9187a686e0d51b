#include "BacktestEngine.h"

#include "krv/exceptions.h"

namespace krv {
namespace BacktestPlugin {

#define NOT_BUILT throw RuntimeException("not built")

void AccountBenchmark::updateLastPrice(const std::string&, double) { NOT_BUILT; }

void BacktestEngine::updateLastPrice(const std::string&, double, bool) { NOT_BUILT; }
void BacktestEngine::updatePriceTradeInfo(const std::string&, const GeneralQuotationCache&, int) { NOT_BUILT; }
double BacktestEngine::getPriceHelper(const std::string&, const std::unordered_map<std::string, double>&) const {
    NOT_BUILT;
}
void BacktestEngine::updateBenchmarkStartPrice(const std::string&) { NOT_BUILT; }
double BacktestEngine::computeBenchmarkNV(double) const { NOT_BUILT; }
void BacktestEngine::appendBenchmarkValue() { NOT_BUILT; }

}  // namespace BacktestPlugin
}  // namespace krv
