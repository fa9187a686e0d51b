#include "BacktestEngine.h"

#include "krv/exceptions.h"

namespace krv {
namespace BacktestPlugin {

#define NOT_BUILT throw RuntimeException("not built")

void BacktestEngine::callOnOrder(Heap*, const GeneralOrderInfo&) { NOT_BUILT; }
void BacktestEngine::callOnTrade(Heap*, const TradeRecordList&) { NOT_BUILT; }
void BacktestEngine::triggerTradeOrderCallBack(Heap*, GeneralOrderInfo&, double, double) { NOT_BUILT; }

}  // namespace BacktestPlugin
}  // namespace krv
