#include "BacktestEngine.h"

#include "krv/exceptions.h"

namespace krv {
namespace BacktestPlugin {

#define NOT_BUILT throw RuntimeException("not built")

void BacktestEngine::setTradeDate(int, const ConstantSP&) { NOT_BUILT; }
void BacktestEngine::setBarTime(long long, const ConstantSP&) { NOT_BUILT; }
void BacktestEngine::setTradeTime(long long, const ConstantSP&) { NOT_BUILT; }
void BacktestEngine::beforeTrade(Heap*, int, long long) { NOT_BUILT; }
bool BacktestEngine::prepareHandleAfterTrade(Heap*, bool) { NOT_BUILT; }
void BacktestEngine::triggerDailySettlement(Heap*) { notImplemented("triggerDailySettlement"); }
void BacktestEngine::computeMaxMarginRatioOnFrequency(long long) { NOT_BUILT; }

}  // namespace BacktestPlugin
}  // namespace krv
