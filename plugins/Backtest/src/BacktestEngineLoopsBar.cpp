#include "BacktestEngine.h"

#include "krv/exceptions.h"

namespace krv {
namespace BacktestPlugin {

#define NOT_BUILT throw RuntimeException("not built")

void BacktestEngine::appendQuotationMsgHelper(Heap*, const TableSP&, int&) { NOT_BUILT; }
void BacktestEngine::handleMinuteAndDayQuotationMsg(Heap*, const TableSP&, int&) { NOT_BUILT; }

}  // namespace BacktestPlugin
}  // namespace krv
